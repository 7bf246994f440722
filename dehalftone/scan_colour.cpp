#include "scan_colour.h"

#include <algorithm>
#include <vector>

#include "parallel.h"

namespace {

// A channel whose own ink's screen outweighs the screen all the channels
// share (black's, under every ink), with a weak product of the two, has
// both inks heavy: the dots' interplay spreads into noise over the
// picture's own frequencies, which the cells pass. On the pictures
// measured (scan_measure --colour) such channels fell up to 0.42 dB below
// their best Gaussian; their products stood at 0.016 to 0.032 of their
// screens. Elsewhere black was the stronger screen but in coffee's green
// at period 4 (magenta first, product 0.048, which the blend would have
// cost 0.6 dB) and in a smooth dark picture's green and blue (products
// 0.07 to 0.125).
constexpr double HEAVY_INK_PRODUCT_STRENGTH = 0.04;
// The blur such a channel is mixed with, in periods of its stronger
// screen, and its share: the best Gaussians of heavy-ink channels are
// 0.53 to 0.56 periods wide (0.4 elsewhere), and half of it kept every
// such channel above its best Gaussian, by 0.25 dB at the least.
constexpr double HEAVY_INK_BLUR_PERIODS = 0.55, HEAVY_INK_BLUR_SHARE = 0.5;

bool hasLattice(const ScreenEstimate &s, double period, double angle)
{
    return (s.found && sameLattice(s.period, s.angle, period, angle)) ||
           (s.second && sameLattice(s.period2, s.angle2, period, angle));
}

// The screen every colour channel holds, as its first or second, if any.
bool sharedScreen(const ColourChannelScreen found[3], double *period, double *angle)
{
    const ScreenEstimate &red = found[0].screen;
    const double candidates[2][2] = {{red.period, red.angle}, {red.period2, red.angle2}};
    for (int k = 0; k < (red.second ? 2 : 1); ++k)
        if (red.found && hasLattice(found[1].screen, candidates[k][0], candidates[k][1]) &&
            hasLattice(found[2].screen, candidates[k][0], candidates[k][1])) {
            *period = candidates[k][0];
            *angle = candidates[k][1];
            return true;
        }
    return false;
}

// Whether a channel's inks are heavy (see HEAVY_INK_PRODUCT_STRENGTH).
bool heavyInks(const ColourChannelScreen &c, double sharedPeriod, double sharedAngle)
{
    const ScreenEstimate &s = c.screen;
    return s.second && !sameLattice(s.period, s.angle, sharedPeriod, sharedAngle) &&
           sameLattice(s.period2, s.angle2, sharedPeriod, sharedAngle) && c.productStrength >= 0 &&
           c.productStrength < HEAVY_INK_PRODUCT_STRENGTH;
}

std::vector<uint8_t> channelOf(const uint8_t *pixels, size_t n, int channels, int c)
{
    std::vector<uint8_t> channel(n);
    for (size_t i = 0; i < n; ++i)
        channel[i] = pixels[channels * i + c];
    return channel;
}

}  // namespace

int colourChannelsAtOnce(int channels, int threads)
{
    int colours = channels >= 3 ? 3 : 1;
    return std::min(colours, std::max(1, threads));
}

void removeColourScreens(const uint8_t *pixels, int width, int height, int channels,
                         const ScreenFilterParams &params, uint8_t *out, ColourChannelScreen channelsFound[3],
                         int threads)
{
    size_t n = static_cast<size_t>(width) * height;
    // A grey picture (a grey JPEG) has one channel and one ink.
    int colours = channels >= 3 ? 3 : 1;
    // The channels run side by side, each with its share of the threads
    // for its tiles; a channel's bytes do not depend on either count.
    int atOnce = colourChannelsAtOnce(channels, threads);
    int share = std::max(1, threads) / atOnce, extra = std::max(1, threads) % atOnce;
    runBands(colours, atOnce, [&](int c) {
        std::vector<uint8_t> channel = channelOf(pixels, n, channels, c);
        ColourChannelScreen &found = channelsFound[c];
        found.screen = findScreen(channel.data(), width, height, colours == 3);
        found.restored = found.screen.found;
        if (!found.restored)
            return;
        found.productStrength = productPeakStrength(channel.data(), width, height, found.screen, params);
        found.residual = screenResidual(channel.data(), width, height, found.screen, params);
        found.blurred = found.residual > SCREEN_RESIDUAL_LIMIT;
    });
    // A page where a channel has heavy inks blends every channel that holds
    // the shared screen: the other channels hold the same heavy black,
    // and kept alone fell up to 0.37 dB below their best Gaussian.
    double sharedPeriod = 0, sharedAngle = 0;
    bool shared = colours == 3 && sharedScreen(channelsFound, &sharedPeriod, &sharedAngle), heavy = false;
    for (int c = 0; shared && c < colours; ++c) {
        ColourChannelScreen &found = channelsFound[c];
        found.heavyInks = found.restored && heavyInks(found, sharedPeriod, sharedAngle);
        heavy = heavy || found.heavyInks;
    }
    // Each channel reads only its own samples and writes them back, so out
    // may be pixels; the alpha and the channels without a screen are copied
    // first.
    if (out != pixels)
        std::copy(pixels, pixels + n * channels, out);
    runBands(colours, atOnce, [&](int c) {
        ColourChannelScreen &found = channelsFound[c];
        if (!found.restored)
            return;
        ScreenFilterParams own = params;
        if (found.blurred) {
            own = fallbackBlur(found.screen, params);
            found.blurSigma = own.sigma;
        } else if (heavy && hasLattice(found.screen, sharedPeriod, sharedAngle)) {
            found.blended = true;
            found.blurSigma = HEAVY_INK_BLUR_PERIODS * found.screen.period;
            own.blurShare = HEAVY_INK_BLUR_SHARE;
            own.blurSigma = found.blurSigma;
        }
        std::vector<uint8_t> channel = channelOf(out, n, channels, c), restored(n);
        int tileThreads = share + (c % atOnce < extra ? 1 : 0);
        removeScreen(channel.data(), width, height, found.screen, own, restored.data(), tileThreads);
        for (size_t i = 0; i < n; ++i)
            out[channels * i + c] = restored[i];
    });
}
