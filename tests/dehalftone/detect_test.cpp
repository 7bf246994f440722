// Detection of the halftone kind and screen phase, on the shipped samples
// cropped at every phase offset and on screens made here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "analysis.h"
#include "dehalftone_io.h"
#include "detect.h"
#include "screens.h"
#include "test_support.h"

namespace {

Halftone sample(const std::string &name)
{
    Halftone h;
    std::string why = readHalftone(samplePath(name), &h);
    EXPECT_EQ(why, "");
    return h;
}

std::vector<uint8_t> crop(const Halftone &h, int oy, int ox, int w, int ht)
{
    std::vector<uint8_t> out(static_cast<size_t>(w) * ht);
    for (int y = 0; y < ht; ++y)
        for (int x = 0; x < w; ++x)
            out[static_cast<size_t>(y) * w + x] = h.bits[static_cast<size_t>(y + oy) * h.width + x + ox];
    return out;
}

// A smooth picture: a diagonal ramp with a slow ripple, so that every grey
// level and both directions of change occur.
int smoothGrey(int y, int x, int size)
{
    double v = 255.0 * (x + y) / (2.0 * size) + 30.0 * std::sin(y * 0.05) * std::cos(x * 0.04);
    return std::min(255, std::max(0, static_cast<int>(v)));
}

TEST(Screens, BayerIsTheRecursiveMatrix)
{
    // The rows of the 8x8 recursive matrix (4 m, 4 m + 2; 4 m + 3, 4 m + 1).
    const int expected[8][8] = {
        {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
        {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
        {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
        {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21},
    };
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(screenMatrix(SCREEN_BAYER)[y][x], expected[y][x]) << y << "," << x;
}

TEST(Screens, EachIsAPermutation)
{
    for (int s = 0; s < SCREEN_COUNT; ++s) {
        std::vector<int> seen(64, 0);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                ++seen[screenMatrix(s)[y][x]];
        EXPECT_EQ(seen, std::vector<int>(64, 1)) << "screen " << s;
    }
}

struct SampleCase {
    const char *file;
    int kind;
};

void PrintTo(const SampleCase &c, std::ostream *os) { *os << c.file; }

class DetectSample : public testing::TestWithParam<SampleCase> {};

// Every one of the 64 crops must give the kind, and for a screen the phase
// the crop moved it to.
TEST_P(DetectSample, RightAtEveryPhaseOffset)
{
    Halftone h = sample(GetParam().file);
    int w = h.width - 8, ht = h.height - 8;
    for (int oy = 0; oy < 8; ++oy)
        for (int ox = 0; ox < 8; ++ox) {
            std::vector<uint8_t> c = crop(h, oy, ox, w, ht);
            Detection d = detectHalftone(c.data(), w, ht);
            ASSERT_EQ(d.kind, GetParam().kind) << "offset " << oy << "," << ox;
            if (d.kind != KIND_ERROR_DIFFUSION) {
                EXPECT_EQ(d.phaseY, oy);
                EXPECT_EQ(d.phaseX, ox);
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Samples, DetectSample,
                         testing::Values(SampleCase{"camera_fs.pgm", KIND_ERROR_DIFFUSION},
                                         SampleCase{"camera_bayer8.pgm", KIND_DISPERSED},
                                         SampleCase{"camera_cluster8.pgm", KIND_CLUSTERED}),
                         [](const testing::TestParamInfo<SampleCase> &i) {
                             std::string n = i.param.file;
                             return n.substr(0, n.find('.'));
                         });

TEST(Detect, ErrorDiffusionFaintCheckerboardIsNotAScreen)
{
    // The sample's checkerboard bias correlates with the Bayer matrix beyond
    // the correlation limit; only the pattern energy tells it apart.
    Halftone h = sample("camera_fs.pgm");
    Detection d = detectHalftone(h.bits.data(), h.width, h.height);
    EXPECT_LT(d.correlation[SCREEN_BAYER], SCREEN_CORRELATION_LIMIT);
    EXPECT_LT(d.patternEnergy, PATTERN_ENERGY_LIMIT);
    EXPECT_EQ(d.kind, KIND_ERROR_DIFFUSION);
}

// A 16x16 clustered-dot screen: one dot per cell growing from its centre.
std::vector<uint8_t> coarseScreen(int size, int period)
{
    std::vector<std::pair<double, int>> order;
    for (int y = 0; y < period; ++y)
        for (int x = 0; x < period; ++x) {
            double dy = y + 0.5 - period / 2.0, dx = x + 0.5 - period / 2.0;
            order.push_back({dy * dy + dx * dx + 1e-3 * (y * period + x), y * period + x});
        }
    std::sort(order.begin(), order.end());
    std::vector<int> threshold(static_cast<size_t>(period) * period);
    for (int k = 0; k < period * period; ++k)
        threshold[order[k].second] = (256 * k) / (period * period);
    std::vector<uint8_t> h(static_cast<size_t>(size) * size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            h[static_cast<size_t>(y) * size + x] =
                smoothGrey(y, x, size) > threshold[(y % period) * period + x % period];
    return h;
}

TEST(Detect, CoarserScreenIsFoundByItsPeriod)
{
    std::vector<uint8_t> h = coarseScreen(256, 16);
    Detection d = detectHalftone(h.data(), 256, 256);
    EXPECT_EQ(d.kind, KIND_COARSE);
    EXPECT_EQ(d.periodY, 16);
    EXPECT_EQ(d.periodX, 16);
}

TEST(Detect, EightByEightScreensAreNotCoarse)
{
    for (const char *f : {"camera_bayer8.pgm", "camera_cluster8.pgm"}) {
        Halftone h = sample(f);
        Detection d = detectHalftone(h.bits.data(), h.width, h.height);
        EXPECT_LE(d.periodY, SCREEN_SIZE) << f;
        EXPECT_LE(d.periodX, SCREEN_SIZE) << f;
    }
}

TEST(Detect, PicturesTooSmallOrFlatCountAsErrorDiffusion)
{
    struct Case {
        int w, h;
        uint8_t fill;
    };
    for (Case c : {Case{1, 1, 1}, Case{7, 40, 1}, Case{40, 7, 0}, Case{64, 64, 0}, Case{64, 64, 1}}) {
        std::vector<uint8_t> pic(static_cast<size_t>(c.w) * c.h, c.fill);
        Detection d = detectHalftone(pic.data(), c.w, c.h);
        EXPECT_EQ(d.kind, KIND_ERROR_DIFFUSION) << c.w << "x" << c.h;
        EXPECT_EQ(d.patternEnergy, 0.0);
    }
}

// Every number of an analysis, each exactly.
std::string fingerprint(const Analysis &a)
{
    std::string s = describeAnalysis(a, a.kind, false);
    char line[128];
    auto add = [&](double v) {
        snprintf(line, sizeof line, " %a", v);
        s += line;
    };
    const Detection &d = a.detection;
    for (int v : {a.kind, a.phaseY, a.phaseX, a.cellY, a.cellX, a.latticeY, a.latticeX, a.sigmaTenths, d.kind,
                  d.phaseY, d.phaseX, d.periodY, d.periodX})
        add(v);
    for (int k = 0; k < SCREEN_COUNT; ++k)
        for (double v : {d.correlation[k], static_cast<double>(d.bestPhase[k][0]), static_cast<double>(d.bestPhase[k][1])})
            add(v);
    for (double v : {a.orderBreaks, a.fewestBreaks, a.knownMatch, a.latticePeak, a.neighbourCorrelation,
                     a.lagTwoCorrelation, a.ink.fewerShare, a.ink.alone, a.ink.changes, a.ink.strokes,
                     a.thresholdSpread, a.lowFrequencyNoise, a.maskRepeat, d.patternEnergy})
        add(v);
    for (int t : a.thresholds)
        add(t);
    return s;
}

// The analysis on several threads makes its measures at once, some that
// one thread skips among them: it must come out the same, on each kind it
// tells (the samples, a white-noise threshold, strokes, a flat page) and
// on pictures wider than tall, narrow or too small to measure.
TEST(Analysis, SameOnEveryThreadCount)
{
    struct Case {
        std::string name;
        std::vector<uint8_t> bits;
        int w, h;
    };
    std::vector<Case> cases;
    for (const char *name : {"camera_fs.pgm", "camera_bayer8.pgm", "camera_cluster8.pgm"}) {
        Halftone s = sample(name);
        cases.push_back({name, s.bits, s.width, s.height});
        cases.push_back({std::string(name) + " 301 x 77", crop(s, 13, 29, 301, 77), 301, 77});
        cases.push_back({std::string(name) + " 5 x 40", crop(s, 100, 100, 5, 40), 5, 40});
    }
    std::mt19937 random(7);
    std::vector<uint8_t> noise(200 * 150), strokes(200 * 150, 0), flat(64 * 64, 1);
    for (uint8_t &b : noise)
        b = random() % 2;
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 200; ++x)
            strokes[static_cast<size_t>(y) * 200 + x] = (y % 37 < 3) || (x % 53 < 2);
    cases.push_back({"white noise", noise, 200, 150});
    cases.push_back({"strokes", strokes, 200, 150});
    cases.push_back({"flat", flat, 64, 64});
    for (const Case &c : cases) {
        std::string one = fingerprint(analyseHalftone(c.bits.data(), c.w, c.h, 1));
        EXPECT_EQ(one, fingerprint(analyseHalftone(c.bits.data(), c.w, c.h)));
        for (int threads : {2, 3, 7})
            EXPECT_EQ(fingerprint(analyseHalftone(c.bits.data(), c.w, c.h, threads)), one) << c.name << ", " << threads;
    }
}

}  // namespace
