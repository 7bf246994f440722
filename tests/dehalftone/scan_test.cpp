// The scan restoration on simulated print-and-scan pairs of the shipped
// sample: the screen found, and the restoration above the best Gaussian
// blur and a notch filter at the screen found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "image_input.h"
#include "print_scan.h"
#include "scan.h"
#include "scan_colour.h"
#include "test_support.h"
#include "tone.h"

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
    for (double period : {5.0, 6.0, 7.0})
        for (double angle : {15.0, 75.0}) {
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

// Restores simulated colour scans of original at each period and checks
// every channel: its screen found, whether it was blended with a blur, and
// its PSNR above its best Gaussian plus margin.
void expectChannelsAboveTheirGaussian(const std::vector<uint8_t> &original, std::initializer_list<double> periods,
                                      bool blended, double margin)
{
    for (double period : periods) {
        SCOPED_TRACE(testing::Message() << "period " << period);
        PrintScanParams p;
        p.period = period;
        std::vector<uint8_t> scan = simulateColourPrintScan(original.data(), CROP, CROP, p);
        std::vector<uint8_t> out(scan.size());
        ColourChannelScreen found[3];
        removeColourScreens(scan.data(), CROP, CROP, 3, defaultScreenFilter(), out.data(), found);
        for (int c = 0; c < 3; ++c) {
            SCOPED_TRACE(testing::Message() << "channel " << c);
            const ScreenEstimate &screen = found[c].screen;
            Grey orig = channelOf(original, c), in = channelOf(scan, c), got = channelOf(out, c);
            ASSERT_TRUE(screen.found);
            EXPECT_NEAR(screen.period, period, 0.03 * period);
            EXPECT_EQ(found[c].blended, blended);
            double ours = psnr(orig.pixels.data(), got.pixels.data(), got.pixels.size());
            EXPECT_GT(ours, bestGaussian(orig, in.pixels, screen, period) + margin);
        }
    }
}

// Each channel of a colour print holds the screens of its ink and of
// black at another angle; the restoration finds them (both, where the ink
// stands out enough) and beats the best Gaussian of the channel. Two cell
// filters and the notches of their product cut more of the picture than
// one cell: the gain over the blur is smaller than on grey (0.05 to 0.85
// dB here).
TEST(ScanRestoration, ColourScanEveryChannelBeatsTheBestGaussian)
{
    expectChannelsAboveTheirGaussian(colourPicture(), {4.0, 6.0, 8.5}, false, 0.0);
}

// Heavy ink everywhere (cyan, yellow and black all heavy, magenta light):
// the dots of two heavy inks in one channel spread noise over the
// picture's own frequencies, which the cells pass, and red fell up to 0.4
// dB below its best Gaussian. Such a channel is told by its own ink's
// screen outweighing black's, which all three share; then every channel
// holding that black is blended with a blur (green too fell below its
// Gaussian alone).
TEST(ScanRestoration, HeavyInkChannelsHoldTheirBestGaussian)
{
    std::vector<uint8_t> original;
    for (uint8_t v : camera().pixels) {
        original.push_back(static_cast<uint8_t>(80 + 0.4 * v));
        original.push_back(static_cast<uint8_t>(255 - v / 2));
        original.push_back(static_cast<uint8_t>(64 + v / 2));
    }
    expectChannelsAboveTheirGaussian(original, {5.0, 7.0, 8.5}, true, -0.2);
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

// A page of the given size cut from a simulated scan of the sample, the
// sample mirrored to cover it: pages of any shape that hold a screen.
std::vector<uint8_t> scanOfSize(int width, int height, double period, double angle)
{
    Grey whole = readSample("camera.pgm");
    int w = std::max(width, 64), h = std::max(height, 64);
    std::vector<uint8_t> picture(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int sx = x % (2 * whole.width), sy = y % (2 * whole.height);
            sx = sx < whole.width ? sx : 2 * whole.width - 1 - sx;
            sy = sy < whole.height ? sy : 2 * whole.height - 1 - sy;
            picture[static_cast<size_t>(y) * w + x] = whole.pixels[static_cast<size_t>(sy) * whole.width + sx];
        }
    PrintScanParams p;
    p.period = period;
    p.angle = angle;
    std::vector<uint8_t> scan = simulatePrintScan(picture.data(), w, h, p), page;
    for (int y = 0; y < height; ++y)
        page.insert(page.end(), scan.begin() + static_cast<long>(y) * w, scan.begin() + static_cast<long>(y) * w + width);
    return page;
}

// The page streamed: rows taken as the restoration asks for them, checked
// never to run past the page, and the finished rows gathered.
std::vector<uint8_t> streamed(const std::vector<uint8_t> &page, int width, int height, const ScreenFilterParams &f,
                              int threads, PageScreens *found)
{
    size_t read = 0;
    std::vector<uint8_t> out;
    bool ok = streamScreens(
        width, height, f, threads,
        [&](int count, uint8_t *rows) {
            size_t bytes = static_cast<size_t>(count) * width;
            EXPECT_LE(read + bytes, page.size());
            if (read + bytes > page.size())
                return false;
            std::copy(page.begin() + static_cast<long>(read), page.begin() + static_cast<long>(read + bytes), rows);
            read += bytes;
            return true;
        },
        [&](int count, const uint8_t *rows) {
            out.insert(out.end(), rows, rows + static_cast<size_t>(count) * width);
            return true;
        },
        found);
    EXPECT_TRUE(ok);
    EXPECT_EQ(read, page.size());
    return out;
}

// Streaming holds a band of rows, not the page: the bytes are those of the
// page restored whole, for pages of one row or column, pages that are not
// a multiple of the tiles, several tiles each way, and any thread count.
TEST(ScanRestoration, StreamedPagesGiveTheBytesOfWholePagesOnEveryThreadCount)
{
    struct Size {
        int width, height;
        bool twoScreens;  // the right part of the page printed with another screen
    };
    for (Size size : {Size{1, 1, false}, Size{1, 700, false}, Size{700, 1, false}, Size{37, 53, false},
                      Size{448, 449, false}, Size{1100, 950, true}, Size{300, 1400, false}}) {
        std::vector<uint8_t> page = scanOfSize(size.width, size.height, 6, 45);
        if (size.twoScreens) {
            std::vector<uint8_t> other = scanOfSize(size.width, size.height, 8, 15);
            for (size_t i = 0; i < page.size(); ++i)
                if (static_cast<int>(i % size.width) >= size.width * 5 / 9)
                    page[i] = other[i];
        }
        for (bool linear : {false, true}) {
            SCOPED_TRACE(testing::Message() << size.width << " x " << size.height << (linear ? ", linear" : ""));
            ScreenFilterParams f = defaultScreenFilter();
            f.linearLight = linear;
            std::vector<uint8_t> whole(page.size());
            PageScreens wholeFound;
            removeScreens(page.data(), size.width, size.height, f, 1, whole.data(), &wholeFound);
            if (size.width >= 300 && size.height >= 300) {
                ASSERT_EQ(wholeFound.screens.size(), size.twoScreens ? 2u : 1u);
                EXPECT_EQ(wholeFound.mixedTiles > 0, size.twoScreens);
                EXPECT_NE(whole, page);
            }
            for (int threads : {1, 2, 5}) {
                SCOPED_TRACE(testing::Message() << threads << " threads");
                PageScreens found;
                EXPECT_EQ(streamed(page, size.width, size.height, f, threads, &found), whole);
                EXPECT_EQ(found.tile, wholeFound.tile);
                std::vector<uint8_t> again(page.size());
                removeScreens(page.data(), size.width, size.height, f, threads, again.data(), &found);
                EXPECT_EQ(again, whole);
            }
        }
    }
}

// A colour scan's channels run side by side and their tiles on the
// threads: the bytes are those of one thread (and of a result written over
// the picture), channel for channel those of the grey filter with the
// screen found, and alpha is copied.
TEST(ScanRestoration, ColourScansGiveTheSameBytesOnEveryThreadCount)
{
    struct Size {
        int width, height, channels;
    };
    for (Size size : {Size{1000, 700, 3}, Size{470, 300, 4}, Size{37, 53, 4}, Size{600, 500, 1}}) {
        SCOPED_TRACE(testing::Message() << size.width << " x " << size.height << " x " << size.channels);
        // Each ink its own screen, alpha a ramp.
        const double periods[] = {6, 5, 7}, angles[] = {15, 75, 45};
        size_t pixels = static_cast<size_t>(size.width) * size.height;
        std::vector<uint8_t> page(pixels * size.channels);
        for (int c = 0; c < std::min(size.channels, 3); ++c) {
            std::vector<uint8_t> ink = scanOfSize(size.width, size.height, periods[c], angles[c]);
            for (size_t i = 0; i < pixels; ++i)
                page[i * size.channels + c] = ink[i];
        }
        if (size.channels == 4)
            for (size_t i = 0; i < pixels; ++i)
                page[i * 4 + 3] = static_cast<uint8_t>(i * 7);
        std::vector<uint8_t> one(page.size());
        ColourChannelScreen oneFound[3];
        removeColourScreens(page.data(), size.width, size.height, size.channels, defaultScreenFilter(), one.data(),
                            oneFound, 1);
        for (int c = 0; c < std::min(size.channels, 3); ++c) {
            std::vector<uint8_t> channel(pixels), expected(pixels);
            for (size_t i = 0; i < pixels; ++i)
                channel[i] = page[i * size.channels + c];
            if (size.width >= 300) {
                ASSERT_TRUE(oneFound[c].restored) << "channel " << c;
            }
            // The channel's own filter, or the blur it took in place of it.
            ScreenFilterParams own = oneFound[c].blurred ? fallbackBlur(oneFound[c].screen, defaultScreenFilter())
                                                         : defaultScreenFilter();
            if (oneFound[c].restored)
                removeScreen(channel.data(), size.width, size.height, oneFound[c].screen, own, expected.data());
            else
                expected = channel;
            for (size_t i = 0; i < pixels; ++i)
                ASSERT_EQ(one[i * size.channels + c], expected[i]) << "channel " << c << " at " << i;
        }
        for (size_t i = 0; size.channels == 4 && i < pixels; ++i)
            ASSERT_EQ(one[i * 4 + 3], page[i * 4 + 3]) << "alpha at " << i;
        for (int threads : {2, 7}) {
            // On 7 threads in place, the result over the picture.
            bool inPlace = threads == 7;
            SCOPED_TRACE(testing::Message() << threads << " threads" << (inPlace ? ", in place" : ""));
            std::vector<uint8_t> out = inPlace ? page : std::vector<uint8_t>(page.size());
            ColourChannelScreen found[3];
            removeColourScreens(inPlace ? out.data() : page.data(), size.width, size.height, size.channels,
                                defaultScreenFilter(), out.data(), found, threads);
            EXPECT_EQ(out, one);
            for (int c = 0; c < std::min(size.channels, 3); ++c)
                EXPECT_EQ(found[c].screen.period, oneFound[c].screen.period);
        }
    }
}

// What is held for a scan grows with its width, not its height.
TEST(ScanRestoration, WorkingMemoryIsBoundedByTheWidth)
{
    EXPECT_EQ(scanWorkingBytes(4096, 4096, 1), scanWorkingBytes(4096, 400000, 1));
    EXPECT_LT(scanWorkingBytes(4096, 400000, 1), size_t{4096} * 400000 / 10);
    EXPECT_GT(scanWorkingBytes(8192, 4096, 1), scanWorkingBytes(4096, 4096, 1));
}

struct Part {
    int x0, y0, width, height;
};

std::vector<uint8_t> partOf(const std::vector<uint8_t> &page, int pageWidth, const Part &p)
{
    std::vector<uint8_t> out;
    for (int y = p.y0; y < p.y0 + p.height; ++y)
        out.insert(out.end(), page.begin() + static_cast<long>(y) * pageWidth + p.x0,
                   page.begin() + static_cast<long>(y) * pageWidth + p.x0 + p.width);
    return out;
}

void putPart(std::vector<uint8_t> &page, int pageWidth, const Part &p, const std::vector<uint8_t> &part)
{
    for (int y = 0; y < p.height; ++y)
        std::copy(part.begin() + static_cast<long>(y) * p.width, part.begin() + static_cast<long>(y + 1) * p.width,
                  page.begin() + static_cast<long>(p.y0 + y) * pageWidth + p.x0);
}

// Pages of two pictures, side by side or stacked, each scanned with its
// own screen or none (a photograph beside a printed picture), their
// boundary off the tiles' seams: each part comes out about as well as it
// does restored alone, above its best Gaussian where it has a screen, and
// close to itself where it has none.
TEST(ScanRestoration, EachRegionOfAPageGetsItsOwnScreen)
{
    Grey whole = readSample("camera.pgm");
    int size = whole.width;
    std::vector<uint8_t> turned(whole.pixels.size());
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            turned[static_cast<size_t>(x) * size + y] = whole.pixels[static_cast<size_t>(y) * size + x];
    struct Case {
        bool sideBySide;
        double period[2], angle[2];  // period 0: a photograph, no screen
    };
    for (Case c : {Case{true, {5, 8}, {15, 45}}, Case{false, {4.5, 7}, {45, 75}}, Case{true, {6, 0}, {45, 0}},
                   Case{false, {0, 5}, {0, 0}}, Case{false, {7, 0}, {15, 0}}}) {
        SCOPED_TRACE(testing::Message() << (c.sideBySide ? "side by side" : "stacked") << ", periods " << c.period[0]
                                        << " and " << c.period[1]);
        int pageWidth = c.sideBySide ? 2 * size : size, pageHeight = c.sideBySide ? size : 2 * size;
        Part parts[2] = {{0, 0, size, size}, c.sideBySide ? Part{size, 0, size, size} : Part{0, size, size, size}};
        const std::vector<uint8_t> *originals[2] = {&whole.pixels, &turned};
        std::vector<uint8_t> page(static_cast<size_t>(pageWidth) * pageHeight), scans[2];
        for (int k = 0; k < 2; ++k) {
            PrintScanParams p;
            p.period = c.period[k];
            p.angle = c.angle[k];
            p.seed = static_cast<uint64_t>(k + 7);
            scans[k] = c.period[k] > 0 ? simulatePrintScan(originals[k]->data(), size, size, p) : *originals[k];
            putPart(page, pageWidth, parts[k], scans[k]);
        }
        std::vector<uint8_t> out(page.size());
        PageScreens found;
        removeScreens(page.data(), pageWidth, pageHeight, defaultScreenFilter(), 1, out.data(), &found);
        EXPECT_EQ(found.screens.size(), static_cast<size_t>(c.period[0] > 0) + (c.period[1] > 0));
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(testing::Message() << "part " << k);
            std::vector<uint8_t> got = partOf(out, pageWidth, parts[k]), alone(got.size());
            PageScreens aloneFound;
            removeScreens(scans[k].data(), size, size, defaultScreenFilter(), 1, alone.data(), &aloneFound);
            double ours = psnr(originals[k]->data(), got.data(), got.size());
            double byItself = psnr(originals[k]->data(), alone.data(), alone.size());
            if (c.period[k] == 0) {
                EXPECT_TRUE(aloneFound.screens.empty());
                EXPECT_GT(ours, 35.0);
                continue;
            }
            ASSERT_EQ(aloneFound.screens.size(), 1u);
            Grey orig{size, size, *originals[k]};
            double gauss = bestGaussian(orig, scans[k], aloneFound.screens[0], c.period[k]);
            EXPECT_GT(ours, byItself - 0.3);
            EXPECT_GT(ours, gauss);
        }
    }
}

// A scanner that encodes its levels (sRGB) averages the dots of a print
// in encoded levels, which darkens the mid-tones; with linearLight the
// screen is taken out in linear light and the picture's tones come back.
TEST(ScanRestoration, LinearLightRestoresAnEncodingScannersTones)
{
    const Grey &orig = camera();
    // The print's light, linear; the scan of it encoded as the scanner does.
    std::vector<uint8_t> light(orig.pixels.size());
    for (size_t i = 0; i < light.size(); ++i) {
        double e = orig.pixels[i] / 255.0;
        double l = e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
        light[i] = static_cast<uint8_t>(std::lround(255 * l));
    }
    PrintScanParams p;
    p.period = 6;
    std::vector<uint8_t> scan = simulatePrintScan(light.data(), CROP, CROP, p);
    encodeLinearToSrgb(scan.data(), scan.size());
    ScreenEstimate s = findScreen(scan.data(), CROP, CROP);
    ASSERT_TRUE(s.found);
    ScreenFilterParams f = defaultScreenFilter();
    double plain = restored(orig, scan, s, f);
    f.linearLight = true;
    double linear = restored(orig, scan, s, f);
    EXPECT_GT(linear, plain + 1) << "plain " << plain;
    // A page with no screen passes through linear light unchanged.
    std::vector<uint8_t> out(orig.pixels.size());
    PageScreens found;
    removeScreens(orig.pixels.data(), CROP, CROP, f, 1, out.data(), &found);
    EXPECT_EQ(out, orig.pixels);
}

// A smooth mid-tone picture leaves its screen's fundamental and sidebands
// standing above what detail it has, and the cell passes part of them:
// such a page takes the blur of the screen's size (with the filter it fell
// 6 to 7 dB below its best Gaussian here), while a picture with detail
// keeps the filter. The blur is a fixed 0.6 periods wide: this picture
// at period 4, or at 45 degrees, wants a wider one (0.1 to 1.4 dB more).
TEST(ScanRestoration, SmoothPicturesTakeTheBlurAndDetailedOnesKeepTheFilter)
{
    // The camera crop blurred well past any screen and pressed into the
    // mid-tones: a smooth picture like a photograph of an eye's fundus.
    ScreenFilterParams wide;
    wide.kind = FILTER_GAUSSIAN;
    wide.sigma = 3;
    Grey smooth = camera();
    removeScreen(camera().pixels.data(), CROP, CROP, ScreenEstimate{}, wide, smooth.pixels.data());
    for (uint8_t &v : smooth.pixels)
        v = static_cast<uint8_t>(96 + v / 3);
    struct Case {
        const char *name;
        const Grey &picture;
        bool blurred;
    };
    const Case cases[] = {{"smooth", smooth, true}, {"camera", camera(), false}};
    int seed = 0;
    for (const Case &c : cases)
        for (double period : {5.0, 6.0, 7.0})
            for (double angle : {15.0, 75.0}) {
                SCOPED_TRACE(testing::Message() << c.name << ", period " << period << ", angle " << angle);
                PrintScanParams p;
                p.period = period;
                p.angle = angle;
                p.seed = static_cast<uint64_t>(++seed);
                std::vector<uint8_t> scan = simulatePrintScan(c.picture.pixels.data(), CROP, CROP, p), out(scan.size());
                PageScreens found;
                removeScreens(scan.data(), CROP, CROP, defaultScreenFilter(), 1, out.data(), &found);
                ASSERT_EQ(found.screens.size(), 1u);
                EXPECT_EQ(found.blurredTiles > 0, c.blurred) << "residual " << found.residual[0];
                double ours = psnr(c.picture.pixels.data(), out.data(), out.size());
                EXPECT_GE(ours, bestGaussian(c.picture, scan, found.screens[0], period) - 0.2);
            }
}

}  // namespace
