// Colour scans of printed pictures, restored channel by channel. Each of
// red, green and blue holds the screens of two inks (red: cyan's at 15
// degrees and black's at 45; green: magenta's and black's; blue: yellow's
// and black's), so each channel's two screens are found and both taken
// out.
#pragma once

#include <cstdint>

#include "scan.h"

// A channel's screens, whether the filter was applied to it, and whether
// it was mixed half and half with a blur (see removeColourScreens).
struct ColourChannelScreen {
    ScreenEstimate screen;
    bool restored = false;
    bool blended = false;
    bool heavyInks = false;       // its own ink's screen outweighs the shared one, with a weak product
    double productStrength = -1;  // productPeakStrength of the channel's screens
    double blurSigma = 0;         // pixels, where blended or blurred
    double residual = 0;          // screenResidual of the channel's filter
    bool blurred = false;         // the fallback blur taken in place of the filter (residual above the limit)
};

// Restores a scan of width x height pixels of channels samples each (3:
// red, green, blue; 4: and alpha, which is copied unchanged; 1: a grey
// picture, as a grey scan is restored) into out, in the same layout. Each
// colour channel's screens are found (two where the second stands out) and
// taken out; a channel without a screen is copied. A channel of two
// screens whose own ink outweighs the screen all three share (black's)
// and whose product stands weak against them (heavy inks on both: the
// dots' interplay spreads into noise over the picture's own frequencies,
// which the cells pass) takes the filter mixed half and half with a blur
// that takes that noise out. A channel whose filter would leave more of
// its screen in than SCREEN_RESIDUAL_LIMIT (a smooth picture) takes the
// fallback blur instead. channelsFound receives the
// findings (the first only for one channel). out may be pixels: each
// channel is taken out before its result goes back. The channels run side by
// side on threads threads, and each channel's tiles on its share of them;
// the bytes are the same for every count.
void removeColourScreens(const uint8_t *pixels, int width, int height, int channels,
                         const ScreenFilterParams &params, uint8_t *out, ColourChannelScreen channelsFound[3],
                         int threads = 1);

// How many channels removeColourScreens restores at once on threads
// threads: each holds a plane of the channel and one of its result (two
// bytes a pixel) while it runs.
int colourChannelsAtOnce(int channels, int threads);
