#include "scan_colour.h"

#include <vector>

void removeColourScreens(const uint8_t *pixels, int width, int height, int channels,
                         const ScreenFilterParams &params, uint8_t *out, ColourChannelScreen channelsFound[3])
{
    size_t n = static_cast<size_t>(width) * height;
    std::vector<uint8_t> channel(n), restored(n);
    for (size_t i = 0; i < n * channels; ++i)
        out[i] = pixels[i];
    // A grey picture (a grey JPEG) has one channel and one ink.
    int colours = channels >= 3 ? 3 : 1;
    for (int c = 0; c < colours; ++c) {
        for (size_t i = 0; i < n; ++i)
            channel[i] = pixels[channels * i + c];
        ColourChannelScreen &found = channelsFound[c];
        found.screen = findScreen(channel.data(), width, height, colours == 3);
        found.restored = found.screen.found;
        if (!found.restored)
            continue;
        removeScreen(channel.data(), width, height, found.screen, params, restored.data());
        for (size_t i = 0; i < n; ++i)
            out[channels * i + c] = restored[i];
    }
}
