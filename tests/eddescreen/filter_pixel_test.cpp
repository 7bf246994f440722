// The pixel filter: results on blocks worked out by hand, the parameter map
// and the taps, and the fast form against the plain one on every
// instruction set the CPU can run.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "eddescreen.h"
#include "edfilter_steps.h"

namespace {

using Block = std::array<pixel, 49>;  // 7x7, row-major, stride 7

Block makeBlock(const std::function<bool(int i, int j)> &set)
{
    Block b{};
    for (int i = 0; i < 7; i++)
        for (int j = 0; j < 7; j++)
            b[i * 7 + j] = set(i, j) ? 1 : 0;
    return b;
}

struct BlockCase {
    const char *name;
    std::function<bool(int, int)> set;
    int expected;
};

void PrintTo(const BlockCase &c, std::ostream *os) { *os << c.name; }

class BlockResult : public testing::TestWithParam<BlockCase> {};

TEST_P(BlockResult, FilterGivesTheWorkedOutByte)
{
    Block b = makeBlock(GetParam().set);
    EXPECT_EQ(filter_pixel(b.data(), 7, 0), GetParam().expected);
    EXPECT_EQ(filter_pixel_plain(b.data(), 7, 0), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    HandBlocks, BlockResult,
    testing::Values(BlockCase{"Empty", [](int, int) { return false; }, 0},
                    BlockCase{"Full", [](int, int) { return true; }, 255},
                    BlockCase{"CentreOnly", [](int i, int j) { return i == 3 && j == 3; }, 15},
                    BlockCase{"CheckerEven", [](int i, int j) { return (i + j) % 2 == 0; }, 127},
                    BlockCase{"CheckerOdd", [](int i, int j) { return (i + j) % 2 == 1; }, 127},
                    BlockCase{"LeftThreeColumns", [](int, int j) { return j < 3; }, 52},
                    BlockCase{"LeftFourColumns", [](int, int j) { return j < 4; }, 203},
                    BlockCase{"TopThreeRows", [](int i, int) { return i < 3; }, 52}),
    [](const testing::TestParamInfo<BlockCase> &tpi) { return std::string(tpi.param.name); });

TEST(MaskedSums, LeftThreeColumnsGiveTheLargestHorizontalGradient)
{
    Block b = makeBlock([](int, int j) { return j < 3; });
    masked_sums t = masked_sums_plain(b.data(), 7, 0);
    EXPECT_EQ(t.t2x, 588);
    EXPECT_EQ(t.t3x, 1232);
    EXPECT_EQ(filter_parameter(gradient_measure(t.t2x, t.t3x)), 1.95f);
    EXPECT_EQ(filter_parameter(gradient_measure(t.t2y, t.t3y)), 3.33f);
}

TEST(MaskedSums, OnlyZeroBytesAreClear)
{
    // Any non-zero byte is a set pixel, whatever its value.
    Block ones = makeBlock([](int i, int j) { return (i * 3 + j) % 4 == 0; });
    Block other = ones;
    for (pixel &p : other)
        if (p != 0)
            p = 200;
    EXPECT_EQ(filter_pixel(other.data(), 7, 0), filter_pixel(ones.data(), 7, 0));
    EXPECT_EQ(filter_pixel_plain(other.data(), 7, 0), filter_pixel_plain(ones.data(), 7, 0));
}

struct ParameterCase {
    const char *name;
    float measure;
    float expected;
};

void PrintTo(const ParameterCase &c, std::ostream *os) { *os << c.name; }

class ParameterMap : public testing::TestWithParam<ParameterCase> {};

TEST_P(ParameterMap, MapsTheMeasureToItsParameter)
{
    EXPECT_EQ(filter_parameter(GetParam().measure), GetParam().expected);
    // Only the magnitude of the measure counts.
    EXPECT_EQ(filter_parameter(-GetParam().measure), GetParam().expected);
}

// The largest single-precision value not above the threshold 0.0141909899,
// found by stepping down rather than written out, so that the test shows
// the comparison is strict and made in double.
float largestBelowThreshold()
{
    float x = 0.0142f;
    while (static_cast<double>(x) > 0.0141909899)
        x = std::nextafter(x, 0.0f);
    return x;
}

INSTANTIATE_TEST_SUITE_P(
    Measures, ParameterMap,
    testing::Values(ParameterCase{"Flat", 0.0f, 3.33f},
                    // Two Newton steps only: an exact cube root would give 3.3265.
                    ParameterCase{"OneUnit", 0x1p-32f, 3.2615981f},
                    ParameterCase{"Hundreds", 0.00023283064f, 2.9786317f},
                    ParameterCase{"JustBelowThreshold", largestBelowThreshold(), 1.9499942f},
                    ParameterCase{"JustAboveThreshold",
                                  std::nextafter(largestBelowThreshold(), 1.0f), 1.95f},
                    ParameterCase{"Steep", 1000.0f, 1.95f}),
    [](const testing::TestParamInfo<ParameterCase> &tpi) { return std::string(tpi.param.name); });

TEST(ParameterMap, MeasureOfTheMaskedSums)
{
    EXPECT_EQ(gradient_measure(1, 1), 0x1p-32f);
    EXPECT_EQ(gradient_measure(100, 100), 0.00023283064f);
    EXPECT_EQ(gradient_measure(-100, 100), -0.00023283064f);
}

struct TapCase {
    const char *name;
    float c1;
    float c2;
    std::array<int32_t, 7> taps;
};

void PrintTo(const TapCase &c, std::ostream *os) { *os << c.name; }

class Taps : public testing::TestWithParam<TapCase> {};

TEST_P(Taps, FollowFromTheFirstParameter)
{
    const TapCase &tc = GetParam();
    float c2 = second_parameter(tc.c1);
    EXPECT_EQ(c2, tc.c2);
    std::array<int32_t, 7> taps{};
    filter_taps(tc.c1, c2, taps.data());
    EXPECT_EQ(taps, tc.taps);
}

INSTANTIATE_TEST_SUITE_P(
    ParameterRange, Taps,
    testing::Values(TapCase{"Flat", 3.33f, 2.1017067f, {790, 2152, 3409, 4096, 3409, 2152, 790}},
                    TapCase{"Steep", 1.95f, -0.31667301f, {-273, -324, 1996, 4096, 1996, -324, -273}},
                    TapCase{"Between", 2.9786317f, second_parameter(2.9786317f),
                            {2, 1004, 3050, 4096, 3050, 1004, 2}}),
    [](const testing::TestParamInfo<TapCase> &tpi) { return std::string(tpi.param.name); });

TEST(Normalise, ClampsAndRoundsHalfUp)
{
    // A fully set flat block: 16798^2 lands just below 255 and rounds up.
    EXPECT_EQ(normalise_output(16798 * 16798, 2.1017067f, 2.1017067f), 255);
    EXPECT_EQ(normalise_output(0, 2.1017067f, 2.1017067f), 0);
    EXPECT_EQ(normalise_output(-1000000, 2.1017067f, 2.1017067f), 0);
    EXPECT_EQ(normalise_output(1 << 29, 2.1017067f, 2.1017067f), 255);
}

// ---- The fast form, on every instruction set this CPU can run ----

class FastForm : public testing::TestWithParam<int64_t> {
protected:
    void SetUp() override
    {
        use_filter_target(GetParam());
        ASSERT_EQ(filter_target_in_use(), GetParam());
    }
    void TearDown() override { use_filter_target(0); }
};

// Every pair of masked sums a block can give, with either sign: the whole
// domain of the parameter map, both ends and the cube-root path between,
// so every comparison at the thresholds is met with the values it meets.
TEST_P(FastForm, ShapesEqualPlainForEveryPairOfMaskedSums)
{
    std::vector<fout> t2, t3;
    for (int a = -588; a <= 588; a++)
        for (int b = -1232; b <= 1232; b++) {
            t2.push_back(static_cast<fout>(a));
            t3.push_back(static_cast<fout>(b));
        }
    int n = static_cast<int>(t2.size());
    std::vector<float> c1(n), c2(n);
    std::vector<std::array<int32_t, 3>> taps(n);
    filter_shapes(t2.data(), t3.data(), n, c1.data(), c2.data(),
                  reinterpret_cast<int32_t(*)[3]>(taps.data()));
    for (int k = 0; k < n; k++) {
        float p1 = filter_parameter(gradient_measure(t2[k], t3[k]));
        float p2 = second_parameter(p1);
        int32_t plain[7];
        filter_taps(p1, p2, plain);
        ASSERT_EQ(std::bit_cast<uint32_t>(c1[k]), std::bit_cast<uint32_t>(p1))
            << "t2 " << t2[k] << " t3 " << t3[k];
        ASSERT_EQ(std::bit_cast<uint32_t>(c2[k]), std::bit_cast<uint32_t>(p2))
            << "t2 " << t2[k] << " t3 " << t3[k];
        ASSERT_EQ(taps[k], (std::array<int32_t, 3>{plain[0], plain[1], plain[2]}))
            << "t2 " << t2[k] << " t3 " << t3[k];
    }
}

// Blocks drawn at several densities, and with edges, so that both ends of
// the parameter map, the negative taps and the clamping are met.
Block randomBlock(std::mt19937 &rng, int density, int n)
{
    std::bernoulli_distribution on(density / 100.0);
    std::uniform_int_distribution<int> byte(0, 255);
    Block b{};
    int edgeKind = n % 3;  // 0 none, 1 vertical edge, 2 horizontal edge
    int edgeAt = n % 7;
    for (int i = 0; i < 7; i++)
        for (int j = 0; j < 7; j++) {
            bool set = on(rng);
            if (edgeKind == 1 && j < edgeAt)
                set = true;
            if (edgeKind == 2 && i < edgeAt)
                set = false;
            b[i * 7 + j] = set ? static_cast<pixel>(byte(rng) | 1) : 0;
        }
    return b;
}

TEST_P(FastForm, AgreesWithPlainOnRandomBlocks)
{
    std::mt19937 rng(12345);
    for (int density : {2, 10, 30, 50, 70, 90, 98})
        for (int n = 0; n < 20000; n++) {
            Block b = randomBlock(rng, density, n);
            ASSERT_EQ(filter_pixel(b.data(), 7, 0), filter_pixel_plain(b.data(), 7, 0))
                << "density " << density << " block " << n;
        }
}

TEST_P(FastForm, AgreesWithPlainOnEveryRowPatternInEachRow)
{
    // Each row in turn runs through all 128 patterns over a fixed random
    // background.
    std::mt19937 rng(7);
    std::bernoulli_distribution on(0.5);
    for (int row = 0; row < 7; row++) {
        Block base{};
        for (pixel &p : base)
            p = on(rng) ? 1 : 0;
        for (int pattern = 0; pattern < 128; pattern++) {
            Block b = base;
            for (int j = 0; j < 7; j++)
                b[row * 7 + j] = (pattern >> j & 1) ? 1 : 0;
            ASSERT_EQ(filter_pixel(b.data(), 7, 0), filter_pixel_plain(b.data(), 7, 0))
                << "row " << row << " pattern " << pattern;
        }
    }
}

// Whole rows of every width up to a few vectors (16 to 64 bytes of lanes,
// so up to 32 pixels) and of every width across two of the widest vectors
// on both sides of the ends of the first two chunks of 256 pixels, where a
// row's last pixels are filtered from a copy of the bytes left; and one
// wide row. The window ends where its last row does, so that a read past
// position xsize + 5 shows in the sanitizer build.
TEST_P(FastForm, AgreesWithPlainOnRowsOfEveryWidth)
{
    const int chunk = 256;
    const int reach = 2 * 32;
    std::vector<int> widths;
    for (int xsize = 1; xsize <= 2 * 32 + 3; xsize++)
        widths.push_back(xsize);
    for (int end : {chunk, 2 * chunk})
        for (int xsize = end - reach; xsize <= end + reach + 3; xsize++)
            widths.push_back(xsize);
    widths.push_back(1000);
    std::mt19937 rng(99);
    for (int xsize : widths) {
        for (int density : {5, 50, 95}) {
            SCOPED_TRACE("width " + std::to_string(xsize) + " density " + std::to_string(density));
            int xpadsize = xsize + 6;
            std::vector<pixel> window(7 * static_cast<size_t>(xpadsize));
            std::bernoulli_distribution on(density / 100.0);
            for (size_t k = 0; k < window.size(); k++) {
                bool edge = (k % xpadsize) / 11 % 3 == 0;  // stripes of set pixels
                window[k] = on(rng) || (density == 50 && edge) ? 255 : 0;
            }
            std::vector<pixel> fast(xsize, 77), plain(xsize);
            filter_row(window.data(), xpadsize, xsize, fast.data());
            filter_row_plain(window.data(), xpadsize, xsize, plain.data());
            ASSERT_EQ(fast, plain);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryTarget, FastForm, testing::ValuesIn(filter_row_targets()),
                         [](const testing::TestParamInfo<int64_t> &tpi) {
                             return std::string(filter_target_name(tpi.param));
                         });

}  // namespace
