// The scan restoration on simulated print-and-scan pairs of the shipped
// sample: the screen found, and the restoration above the best Gaussian
// blur and a notch filter at the screen found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "image_input.h"
#include "print_scan.h"
#include "scan.h"
#include "test_support.h"

namespace {

struct Grey {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

Grey readSample(const std::string &relative)
{
    Grey g;
    std::string path = samplePath(relative);
    ImageInput *in = openImageInput(path.c_str());
    if (in == nullptr)
        return g;
    setImageInputGreyLevels(in, true);
    int w = 0, h = 0;
    if (probeImageInput(in, &w, &h) == FORM_PGM) {
        setRawImageSize(in, h, w);
        g.width = w;
        g.height = h;
        g.pixels.resize(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y)
            readImageRow(in, g.pixels.data() + static_cast<size_t>(y) * w);
    }
    closeImageInput(in);
    return g;
}

// A central crop: small enough for a quick test, large enough to hold
// twenty periods of the coarsest screen.
constexpr int CROP = 192;

Grey crop(const Grey &g, int size)
{
    Grey c;
    c.width = c.height = size;
    int x0 = (g.width - size) / 2, y0 = (g.height - size) / 2;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            c.pixels.push_back(g.pixels[static_cast<size_t>(y0 + y) * g.width + x0 + x]);
    return c;
}

const Grey &camera()
{
    static const Grey c = crop(readSample("camera.pgm"), CROP);
    return c;
}

double restored(const Grey &orig, const std::vector<uint8_t> &scan, const ScreenEstimate &s,
                const ScreenFilterParams &f)
{
    std::vector<uint8_t> out(scan.size());
    removeScreen(scan.data(), orig.width, orig.height, s, f, out.data());
    return psnr(orig.pixels.data(), out.data(), out.size());
}

double gaussian(const Grey &orig, const std::vector<uint8_t> &scan, const ScreenEstimate &s, double sigma)
{
    ScreenFilterParams g;
    g.kind = FILTER_GAUSSIAN;
    g.sigma = sigma;
    return restored(orig, scan, s, g);
}

// The best Gaussian over sigma in steps of 0.1: its PSNR rises to one peak
// and falls, so the sweep climbs from a third of the period (near the peak
// on every screen measured) until the next step is worse.
double bestGaussian(const Grey &orig, const std::vector<uint8_t> &scan, const ScreenEstimate &s, double period)
{
    double sigma = std::round(period * 3.6) / 10;
    double best = gaussian(orig, scan, s, sigma);
    for (double step : {0.1, -0.1})
        for (double q; (q = gaussian(orig, scan, s, sigma + step)) > best; sigma += step)
            best = q;
    return best;
}

// The angle difference modulo the screen's quarter turn.
double angleError(double a, double b)
{
    double d = std::fmod(std::fabs(a - b), 90.0);
    return std::min(d, 90 - d);
}

TEST(ScanRestoration, BeatsTheBestGaussianAndANotchAtEveryPeriodAndAngle)
{
    ASSERT_EQ(camera().pixels.size(), static_cast<size_t>(CROP) * CROP);
    double gainSum = 0;
    int cases = 0;
    for (double period : {4.0, 5.0, 6.0, 7.0, 8.5})
        for (double angle : {0.0, 15.0, 45.0, 75.0}) {
            SCOPED_TRACE(testing::Message() << "period " << period << ", angle " << angle);
            PrintScanParams p;
            p.period = period;
            p.angle = angle;
            p.seed = static_cast<uint64_t>(cases + 1);
            std::vector<uint8_t> scan = simulatePrintScan(camera().pixels.data(), CROP, CROP, p);
            ASSERT_TRUE(hasGreyLevels(scan.data(), scan.size()));
            ScreenEstimate s = findScreen(scan.data(), CROP, CROP);
            ASSERT_TRUE(s.found);
            EXPECT_NEAR(s.period, period, 0.03 * period);
            EXPECT_LT(angleError(s.angle, angle), 1.0);
            double gauss = bestGaussian(camera(), scan, s, period);
            ScreenFilterParams notch;
            notch.kind = FILTER_NOTCH;
            double ours = restored(camera(), scan, s, defaultScreenFilter());
            EXPECT_GT(ours, gauss + 0.3);
            EXPECT_GT(ours, restored(camera(), scan, s, notch) + 0.3);
            gainSum += ours - gauss;
            ++cases;
        }
    EXPECT_GE(gainSum / cases, 1.0);
}

// A photograph has no screen: nothing is found, and the page the program
// writes for it is the scan itself.
TEST(ScanRestoration, APhotographHasNoScreen)
{
    ScreenEstimate s = findScreen(camera().pixels.data(), CROP, CROP);
    EXPECT_FALSE(s.found) << "contrast " << s.contrast;
    Grey whole = readSample("camera.pgm");
    EXPECT_FALSE(findScreen(whole.pixels.data(), whole.width, whole.height).found);
    // Stripes at a screen's period (a staircase, shutters) repeat along
    // one axis only: not a screen.
    Grey striped = camera();
    for (int y = 0; y < CROP; ++y)
        for (int x = 0; x < CROP; ++x) {
            uint8_t &v = striped.pixels[static_cast<size_t>(y) * CROP + x];
            v = static_cast<uint8_t>(std::clamp(v + 40 * std::sin(2 * 3.14159265358979 * (x + 0.5 * y) / 6), 0.0, 255.0));
        }
    EXPECT_FALSE(findScreen(striped.pixels.data(), CROP, CROP).found);
}

// A colour picture from the grey sample: red the crop, green the crop
// turned on its diagonal, blue the crop mirrored, so that each channel
// differs and the inks mix.
std::vector<uint8_t> colourPicture()
{
    std::vector<uint8_t> rgb;
    for (int y = 0; y < CROP; ++y)
        for (int x = 0; x < CROP; ++x) {
            rgb.push_back(camera().pixels[static_cast<size_t>(y) * CROP + x]);
            rgb.push_back(camera().pixels[static_cast<size_t>(x) * CROP + y]);
            rgb.push_back(camera().pixels[static_cast<size_t>(y) * CROP + CROP - 1 - x]);
        }
    return rgb;
}

Grey channelOf(const std::vector<uint8_t> &rgb, int c)
{
    Grey g;
    g.width = g.height = CROP;
    for (size_t i = c; i < rgb.size(); i += 3)
        g.pixels.push_back(rgb[i]);
    return g;
}

// Each channel of a colour print holds the screens of its ink and of
// black at another angle; the restoration finds them (both, where the ink
// stands out enough) and beats the best Gaussian of the channel.
TEST(ScanRestoration, ColourScanEveryChannelBeatsTheBestGaussian)
{
    std::vector<uint8_t> original = colourPicture();
    for (double period : {4.0, 6.0, 8.5}) {
        SCOPED_TRACE(testing::Message() << "period " << period);
        PrintScanParams p;
        p.period = period;
        std::vector<uint8_t> scan = simulateColourPrintScan(original.data(), CROP, CROP, p);
        std::vector<uint8_t> out(scan.size());
        ScreenEstimate screens[3];
        removeColourScreens(scan.data(), CROP, CROP, defaultScreenFilter(), out.data(), screens);
        for (int c = 0; c < 3; ++c) {
            SCOPED_TRACE(testing::Message() << "channel " << c);
            Grey orig = channelOf(original, c), in = channelOf(scan, c), got = channelOf(out, c);
            ASSERT_TRUE(screens[c].found);
            EXPECT_NEAR(screens[c].period, period, 0.03 * period);
            double ours = psnr(orig.pixels.data(), got.pixels.data(), got.pixels.size());
            double gauss = bestGaussian(orig, in.pixels, screens[c], period);
            // Two cell filters cut more of the picture than one: the gain
            // over the blur is smaller than on grey (0.05 to 0.9 dB here).
            EXPECT_GT(ours, gauss);
        }
    }
}

TEST(ScanRestoration, TwoLevelsAreNotAScan)
{
    const uint8_t bilevel[] = {0, 255, 255, 0, 0}, grey[] = {0, 255, 128};
    EXPECT_FALSE(hasGreyLevels(bilevel, sizeof bilevel));
    EXPECT_FALSE(hasGreyLevels(bilevel, 1));
    EXPECT_TRUE(hasGreyLevels(grey, sizeof grey));
}

// The tiles overlap by their halo: a page of several tiles restores as
// the same filter over the whole page would, with no seams. Measured as
// the restoration of a page cut into many tiles against one tile.
TEST(ScanRestoration, TilesLeaveNoSeams)
{
    Grey whole = readSample("camera.pgm");
    PrintScanParams p;
    p.period = 6;
    std::vector<uint8_t> scan = simulatePrintScan(whole.pixels.data(), whole.width, whole.height, p);
    ScreenEstimate s = findScreen(scan.data(), whole.width, whole.height);
    ASSERT_TRUE(s.found);
    std::vector<uint8_t> out(scan.size());
    removeScreen(scan.data(), whole.width, whole.height, s, defaultScreenFilter(), out.data());
    // Rows and columns next to a tile edge (every 448 pixels) fare as
    // well as the rest.
    double edgeError = 0, innerError = 0;
    int edgeCount = 0, innerCount = 0;
    for (int y = 64; y < whole.height - 64; ++y)
        for (int x = 440; x < 456; ++x) {
            double d = static_cast<double>(out[static_cast<size_t>(y) * whole.width + x]) -
                       whole.pixels[static_cast<size_t>(y) * whole.width + x];
            bool edge = x == 447 || x == 448;
            (edge ? edgeError : innerError) += d * d;
            ++(edge ? edgeCount : innerCount);
        }
    EXPECT_LT(edgeError / edgeCount, 1.5 * innerError / innerCount);
}

}  // namespace
