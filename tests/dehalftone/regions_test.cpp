// Pages of more than one kind: text above an error-diffused photograph, a
// Bayer-dithered photograph beside a clustered-dot one, a photograph with
// a caption. Each region must come out about as well as when restored
// alone and better than its best Gaussian; text comes out as it went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fallback.h"
#include "restore_page.h"
#include "scan.h"
#include "screens.h"
#include "test_support.h"
#include "turned_dots.h"

namespace {

constexpr int SIDE = 512;  // of the camera sample

std::vector<uint8_t> cameraOriginal()
{
    const std::string header = "P5\n512 512\n255\n";
    std::string file = readFile(samplePath("camera.pgm"));
    EXPECT_EQ(file.compare(0, header.size(), header), 0);
    return std::vector<uint8_t>(file.begin() + static_cast<ptrdiff_t>(header.size()), file.end());
}

// A grey picture and its halftone, both width x height.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> grey, bits;
};

Picture floydSteinberg(const std::vector<uint8_t> &grey, int width, int height)
{
    Picture p{width, height, grey, std::vector<uint8_t>(grey.size())};
    std::vector<double> err(static_cast<size_t>(width) * (height + 1), 0.0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            size_t i = static_cast<size_t>(y) * width + x;
            double v = grey[i] + err[i];
            bool set = v >= 128.0;
            double e = v - (set ? 255.0 : 0.0);
            if (x + 1 < width)
                err[i + 1] += e * 7 / 16;
            if (x > 0)
                err[i + width - 1] += e * 3 / 16;
            err[i + width] += e * 5 / 16;
            if (x + 1 < width)
                err[i + width + 1] += e * 1 / 16;
            p.bits[i] = set;
        }
    return p;
}

Picture screened(const std::vector<uint8_t> &grey, int width, int height, int screen)
{
    Picture p{width, height, grey, std::vector<uint8_t>(grey.size())};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            size_t i = static_cast<size_t>(y) * width + x;
            p.bits[i] = grey[i] >= screenThreshold(screenMatrix(screen)[y & 7][x & 7]);
        }
    return p;
}

// A screen no model knows, of n x n thresholds ranked by rank (row-major),
// laid from the page's origin for a picture placed at (y0, x0).
Picture ranked(const std::vector<uint8_t> &grey, int width, int height, const std::vector<int> &rank, int n, int y0,
               int x0)
{
    Picture p{width, height, grey, std::vector<uint8_t>(grey.size())};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            size_t i = static_cast<size_t>(y) * width + x;
            int t = rank[static_cast<size_t>((y0 + y) % n) * n + (x0 + x) % n];
            p.bits[i] = grey[i] >= (256 * t + 128) / (n * n);
        }
    return p;
}

// Round dots of the period turned by the angle, laid from the page's
// origin for a picture placed at row y0.
Picture turnedDots(const std::vector<uint8_t> &grey, int width, int height, double period, double degrees, int y0)
{
    Picture p{width, height, grey, std::vector<uint8_t>(grey.size())};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            size_t i = static_cast<size_t>(y) * width + x;
            p.bits[i] = grey[i] >= turnedDotThreshold(y0 + y, x, period, degrees);
        }
    return p;
}

// The 8 x 8 Bayer matrix transposed (as two common tools lay it), which no
// model knows.
std::vector<int> bayerTransposed()
{
    std::vector<int> rank(64);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            rank[static_cast<size_t>(y) * 8 + x] = screenMatrix(SCREEN_BAYER)[x][y];
    return rank;
}

// A 6 x 6 clustered dot: positions ranked by their distance from the
// cell's centre, ties by position.
std::vector<int> clusteredSix()
{
    std::vector<int> order(36), rank(36);
    for (int i = 0; i < 36; ++i)
        order[static_cast<size_t>(i)] = i;
    auto distance = [](int i) { return (2 * (i / 6) - 5) * (2 * (i / 6) - 5) + (2 * (i % 6) - 5) * (2 * (i % 6) - 5); };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return distance(a) < distance(b); });
    for (int k = 0; k < 36; ++k)
        rank[static_cast<size_t>(order[static_cast<size_t>(k)])] = k;
    return rank;
}

// Lines of text in a blocky 5 x 7 font drawn 3 pixels to a dot (strokes 3
// pixels wide, as a page scanned at 300 dpi has), black on white.
Picture text(int width, int height)
{
    static const char *const glyphs[][7] = {
        {"01110", "10001", "10001", "11111", "10001", "10001", "10001"},  // A
        {"11110", "10001", "11110", "10001", "10001", "10001", "11110"},  // B
        {"01111", "10000", "10000", "10000", "10000", "10000", "01111"},  // C
        {"11111", "10000", "11110", "10000", "10000", "10000", "11111"},  // E
        {"10001", "10001", "11111", "10001", "10001", "10001", "10001"},  // H
        {"10000", "10000", "10000", "10000", "10000", "10000", "11111"},  // L
        {"10001", "11011", "10101", "10001", "10001", "10001", "10001"},  // M
        {"01110", "10001", "10001", "10001", "10001", "10001", "01110"},  // O
        {"11111", "00100", "00100", "00100", "00100", "00100", "00100"},  // T
    };
    constexpr int dot = 3, advance = 6 * dot, line = 11 * dot;
    Picture p{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height, 255), {}};
    uint32_t seed = 7;
    for (int top = 2 * dot; top + 7 * dot <= height; top += line)
        for (int left = 2 * dot; left + 5 * dot <= width; left += advance) {
            seed = seed * 1103515245u + 12345u;
            int g = static_cast<int>((seed >> 16) % 12);
            if (g >= 9)
                continue;  // a space
            for (int r = 0; r < 7 * dot; ++r)
                for (int c = 0; c < 5 * dot; ++c)
                    if (glyphs[g][r / dot][c / dot] == '1')
                        p.grey[static_cast<size_t>(top + r) * width + left + c] = 0;
        }
    for (uint8_t g : p.grey)
        p.bits.push_back(g != 0);
    return p;
}

// The camera sample mirrored left to right: another photograph's content
// for the second region of a page.
std::vector<uint8_t> mirrored(const std::vector<uint8_t> &grey)
{
    std::vector<uint8_t> m(grey.size());
    for (int y = 0; y < SIDE; ++y)
        for (int x = 0; x < SIDE; ++x)
            m[static_cast<size_t>(y) * SIDE + x] = grey[static_cast<size_t>(y) * SIDE + SIDE - 1 - x];
    return m;
}

// A page of parts laid at their places.
struct Part {
    Picture picture;
    int y0, x0;
    bool isText;
};

Picture page(const std::vector<Part> &parts)
{
    Picture p;
    for (const Part &q : parts) {
        p.width = std::max(p.width, q.x0 + q.picture.width);
        p.height = std::max(p.height, q.y0 + q.picture.height);
    }
    p.grey.assign(static_cast<size_t>(p.width) * p.height, 255);
    p.bits.assign(p.grey.size(), 1);
    for (const Part &q : parts)
        for (int y = 0; y < q.picture.height; ++y)
            for (int x = 0; x < q.picture.width; ++x) {
                size_t from = static_cast<size_t>(y) * q.picture.width + x;
                size_t to = static_cast<size_t>(q.y0 + y) * p.width + q.x0 + x;
                p.grey[to] = q.picture.grey[from];
                p.bits[to] = q.picture.bits[from];
            }
    return p;
}

// The restoration of a halftone by the page machinery, in memory.
std::vector<uint8_t> restored(const std::vector<uint8_t> &bits, int width, int height, int threads,
                              std::string *report = nullptr)
{
    RestoreSettings s;
    s.threads = threads;
    s.modelDir = DEHALFTONE_MODELS_DIR;
    static LoadedModels loaded;
    size_t next = 0;
    PageInput in{width, height, "page", [&](int count, uint8_t *rows) {
                     size_t n = static_cast<size_t>(count) * width;
                     std::copy(bits.begin() + static_cast<ptrdiff_t>(next),
                               bits.begin() + static_cast<ptrdiff_t>(next + n), rows);
                     next += n;
                     return IoResult{};
                 }};
    std::vector<uint8_t> out;
    PageOutput sink{[](int, int) { return IoResult{}; },
                    [&](int w, int count, const uint8_t *grey) {
                        out.insert(out.end(), grey, grey + static_cast<size_t>(w) * count);
                        return IoResult{};
                    }};
    ModelSource models = [&](int kind, const Model **model) {
        std::string why = ensureModel(s, kind, loaded);
        *model = &loaded.model[kind];
        return why;
    };
    IoResult r = restorePage(s, in, sink, models, [&](const PageReport &p) {
        if (report != nullptr)
            *report = describeMethod(p.plan, false) + describeRegions(p.plan);
    });
    EXPECT_TRUE(r.ok) << r.message;
    return out;
}

std::vector<uint8_t> region(const std::vector<uint8_t> &v, int width, int y0, int x0, int w, int h)
{
    std::vector<uint8_t> out;
    for (int y = y0; y < y0 + h; ++y)
        out.insert(out.end(), v.begin() + static_cast<ptrdiff_t>(y) * width + x0,
                   v.begin() + static_cast<ptrdiff_t>(y) * width + x0 + w);
    return out;
}

double bestGaussian(const Picture &p)
{
    double best = 0.0;
    std::vector<uint8_t> out(p.bits.size());
    for (int tenths = 6; tenths <= 40; tenths += 2) {
        gaussianRows(gaussianTaps(tenths), HalftoneRows{p.bits.data(), p.width, p.height, p.height}, 0, p.height,
                     out.data());
        best = std::max(best, psnr(p.grey.data(), out.data(), out.size()));
    }
    return best;
}

// What restoring a region within the page may lose against restoring it
// alone: its seams with the other regions and the page's kind judged
// from another region's rows.
constexpr double REGION_MARGIN = 0.3;

TEST(DehalftoneRegions, EachRegionAsGoodAsAloneAndAboveItsBestGaussian)
{
    std::vector<uint8_t> camera = cameraOriginal(), other = mirrored(camera);
    struct Case {
        const char *name;
        std::vector<Part> parts;
        const char *found;  // in the report
    };
    const Case cases[] = {
        {"text above an error-diffused photograph",
         {{text(SIDE, 256), 0, 0, true}, {floydSteinberg(camera, SIDE, SIDE), 256, 0, false}},
         "text or line art"},
        {"a Bayer photograph beside a clustered-dot one",
         {{screened(camera, SIDE, SIDE, SCREEN_BAYER), 0, 0, false},
          {screened(other, SIDE, SIDE, SCREEN_CLUSTER), 0, SIDE, false}},
         "clustered"},
        {"a clustered-dot photograph with a caption",
         {{screened(camera, SIDE, SIDE, SCREEN_CLUSTER), 0, 0, false}, {text(SIDE, 256), SIDE, 0, true}},
         "text or line art"},
        // Taller than the rows held before the kind is chosen: streamed.
        {"text, an error-diffused photograph, text and a Bayer one down a page",
         {{text(SIDE, 256), 0, 0, true},
          {floydSteinberg(camera, SIDE, SIDE), 256, 0, false},
          {text(SIDE, 256), 768, 0, true},
          {screened(other, SIDE, SIDE, SCREEN_BAYER), 1024, 0, false}},
         "dispersed"},
    };
    for (const Case &c : cases) {
        Picture p = page(c.parts);
        std::string report;
        std::vector<uint8_t> out = restored(p.bits, p.width, p.height, 3, &report);
        ASSERT_EQ(out.size(), p.bits.size()) << c.name;
        EXPECT_NE(report.find(c.found), std::string::npos) << c.name << ":\n" << report;
        for (const Part &q : c.parts) {
            const Picture &alone = q.picture;
            std::vector<uint8_t> got = region(out, p.width, q.y0, q.x0, alone.width, alone.height);
            if (q.isText) {
                // Not a halftone: its pixels are the picture.
                EXPECT_EQ(got, alone.grey) << c.name;
                continue;
            }
            double inPage = psnr(alone.grey.data(), got.data(), got.size());
            std::vector<uint8_t> own = restored(alone.bits, alone.width, alone.height, 1);
            double byItself = psnr(alone.grey.data(), own.data(), own.size());
            double blur = bestGaussian(alone);
            EXPECT_GE(inPage, byItself - REGION_MARGIN) << c.name << " at " << q.y0 << ", " << q.x0;
            EXPECT_GT(inPage, blur) << c.name << " at " << q.y0 << ", " << q.x0;
            printf("%s, region at %d, %d: %.2f dB in the page, %.2f alone, %.2f the best Gaussian\n", c.name, q.y0,
                   q.x0, inPage, byItself, blur);
        }
        // The same bytes on any thread count.
        EXPECT_EQ(restored(p.bits, p.width, p.height, 1), out) << c.name;
    }
}

// A photograph screened off the grid and one diffused, one above the
// other: the page's own analysis, of its centre, may see the two mixed
// and take the page for white noise, so each must be found by its tiles,
// and come out no worse than its best Gaussian. (A diffused photograph
// found as a region takes its kernel's model from its first tile alone,
// which here chooses the wider kernels' and keeps it 0.6 dB above the
// Gaussian where the page's own choice gains 1.9.)
TEST(DehalftoneRegions, AScreenOffTheGridBesideErrorDiffusionIsFoundByItsTiles)
{
    std::vector<uint8_t> camera = cameraOriginal(), other = mirrored(camera);
    struct Case {
        const char *name;
        std::vector<Part> parts;
    };
    const Case cases[] = {
        {"dots turned 15 degrees, period 6, below Floyd-Steinberg",
         {{floydSteinberg(camera, SIDE, SIDE), 0, 0, false}, {turnedDots(other, SIDE, SIDE, 6.0, 15.0, SIDE), SIDE, 0, false}}},
        {"dots at 45 degrees, period 8, above Floyd-Steinberg",
         {{turnedDots(other, SIDE, SIDE, 8.0, 45.0, 0), 0, 0, false}, {floydSteinberg(camera, SIDE, SIDE), SIDE, 0, false}}},
    };
    for (const Case &c : cases) {
        Picture p = page(c.parts);
        std::string report;
        std::vector<uint8_t> out = restored(p.bits, p.width, p.height, 3, &report);
        ASSERT_EQ(out.size(), p.bits.size()) << c.name;
        EXPECT_NE(report.find("kinds by region"), std::string::npos) << c.name << ":\n" << report;
        EXPECT_NE(report.find("kind: screen off the pixel grid"), std::string::npos) << c.name << ":\n" << report;
        EXPECT_NE(report.find("method: learned"), std::string::npos) << c.name << ":\n" << report;
        for (const Part &q : c.parts) {
            const Picture &alone = q.picture;
            std::vector<uint8_t> got = region(out, p.width, q.y0, q.x0, alone.width, alone.height);
            double inPage = psnr(alone.grey.data(), got.data(), got.size());
            std::vector<uint8_t> own = restored(alone.bits, alone.width, alone.height, 1);
            double byItself = psnr(alone.grey.data(), own.data(), own.size());
            double blur = bestGaussian(alone);
            EXPECT_GE(inPage, blur - 0.2) << c.name << " at " << q.y0 << ", " << q.x0;
            printf("%s, region at %d, %d: %.2f dB in the page, %.2f alone, %.2f the best Gaussian\n", c.name, q.y0,
                   q.x0, inPage, byItself, blur);
        }
        EXPECT_EQ(restored(p.bits, p.width, p.height, 1), out) << c.name;
    }
}

TEST(DehalftoneRegions, PureTextComesOutAsItWent)
{
    for (int height : {300, 1300}) {  // held whole, and streamed
        Picture t = text(700, height);
        std::string report;
        std::vector<uint8_t> out = restored(t.bits, t.width, t.height, 2, &report);
        EXPECT_EQ(out, t.grey) << height << " rows";
        EXPECT_NE(report.find("not a halftone"), std::string::npos) << report;
    }
}

// Error diffusion lays near-regular textures in flat greys, which a tile's
// few cells may take for a screen's order: a page of it, several tiles
// each way and cut at its edges, must be restored as one kind.
TEST(DehalftoneRegions, ErrorDiffusionStaysOneKind)
{
    std::vector<uint8_t> camera = cameraOriginal(), other = mirrored(camera);
    Picture fs = page({{floydSteinberg(camera, SIDE, SIDE), 0, 0, false},
                       {floydSteinberg(other, SIDE, SIDE), 0, SIDE, false},
                       {floydSteinberg(region(other, SIDE, 0, 0, SIDE, 200), SIDE, 200), SIDE, 0, false},
                       {floydSteinberg(region(camera, SIDE, 100, 50, 400, 200), 400, 200), SIDE, SIDE, false}});
    std::string report;
    restored(fs.bits, fs.width, fs.height, 3, &report);
    EXPECT_NE(report.find("learned"), std::string::npos) << report;
    EXPECT_EQ(report.find("kinds by region"), std::string::npos) << report;
}

// Screens no model knows are restored band by band with each band's rows
// cut into parts for the threads, and every tile's fit with the page is
// judged on the threads: the bytes must not depend on the count, on a
// page of one such screen (dispersed, then clustered) and on one of both,
// tall enough to stream and wide enough for several tiles a band.
TEST(DehalftoneRegions, ScreensNoModelKnowsGiveTheSameBytesOnAnyThreadCount)
{
    std::vector<uint8_t> camera = cameraOriginal(), other = mirrored(camera);
    const std::vector<int> dispersed = bayerTransposed(), clustered = clusteredSix();
    struct Case {
        const char *name;
        std::vector<Part> parts;
    };
    const Case cases[] = {
        {"a transposed Bayer screen",
         {{ranked(camera, SIDE, SIDE, dispersed, 8, 0, 0), 0, 0, false},
          {ranked(other, SIDE, SIDE, dispersed, 8, 0, SIDE), 0, SIDE, false},
          {ranked(other, SIDE, SIDE, dispersed, 8, SIDE, 0), SIDE, 0, false},
          {ranked(camera, SIDE, SIDE, dispersed, 8, SIDE, SIDE), SIDE, SIDE, false}}},
        {"a clustered screen of 6",
         {{ranked(camera, SIDE, SIDE, clustered, 6, 0, 0), 0, 0, false},
          {ranked(other, SIDE, SIDE, clustered, 6, 0, SIDE), 0, SIDE, false},
          {ranked(other, SIDE, SIDE, clustered, 6, SIDE, 0), SIDE, 0, false},
          {ranked(camera, SIDE, SIDE, clustered, 6, SIDE, SIDE), SIDE, SIDE, false}}},
        {"the two side by side, down a page",
         {{ranked(camera, SIDE, SIDE, clustered, 6, 0, 0), 0, 0, false},
          {ranked(other, SIDE, SIDE, dispersed, 8, 0, SIDE), 0, SIDE, false},
          {ranked(other, SIDE, SIDE, clustered, 6, SIDE, 0), SIDE, 0, false},
          {ranked(camera, SIDE, SIDE, dispersed, 8, SIDE, SIDE), SIDE, SIDE, false},
          {ranked(camera, SIDE, SIDE, clustered, 6, 2 * SIDE, 0), 2 * SIDE, 0, false}}},
    };
    for (const Case &c : cases) {
        Picture p = page(c.parts);
        std::string report;
        std::vector<uint8_t> one = restored(p.bits, p.width, p.height, 1, &report);
        EXPECT_NE(report.find("bounds"), std::string::npos) << c.name << ":\n" << report;
        for (int threads : {2, 3, 7, 16})
            EXPECT_EQ(restored(p.bits, p.width, p.height, threads), one) << c.name << " on " << threads << " threads";
    }
}

}  // namespace
