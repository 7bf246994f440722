// The pixel filter: results on blocks worked out by hand, the parameter map
// and the taps, and the fast filter against the plain one.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>

#include "eddescreen.h"
#include "eddescreen_internal.h"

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
    float c1;
    float c2;
    std::array<int32_t, 7> taps;
};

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
    testing::Values(TapCase{3.33f, 2.1017067f, {790, 2152, 3409, 4096, 3409, 2152, 790}},
                    TapCase{1.95f, -0.31667301f, {-273, -324, 1996, 4096, 1996, -324, -273}},
                    TapCase{2.9786317f, second_parameter(2.9786317f),
                            {2, 1004, 3050, 4096, 3050, 1004, 2}}));

TEST(Normalise, ClampsAndRoundsHalfUp)
{
    // A fully set flat block: 16798^2 lands just below 255 and rounds up.
    EXPECT_EQ(normalise_output(16798 * 16798, 2.1017067f, 2.1017067f), 255);
    EXPECT_EQ(normalise_output(0, 2.1017067f, 2.1017067f), 0);
    EXPECT_EQ(normalise_output(-1000000, 2.1017067f, 2.1017067f), 0);
    EXPECT_EQ(normalise_output(1 << 29, 2.1017067f, 2.1017067f), 255);
}

// The fast filter reads rows as bit patterns and sums from tables; it must
// agree with the plain one on every block. Blocks are drawn at several
// densities, and with edges, so that both extremes of the parameter map
// and the negative taps are exercised.
TEST(FastFilter, AgreesWithPlainOnRandomBlocks)
{
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int density : {2, 10, 30, 50, 70, 90, 98}) {
        std::bernoulli_distribution on(density / 100.0);
        for (int n = 0; n < 20000; n++) {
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
            ASSERT_EQ(filter_pixel(b.data(), 7, 0), filter_pixel_plain(b.data(), 7, 0))
                << "density " << density << " block " << n;
        }
    }
}

TEST(FastFilter, AgreesWithPlainOnEveryRowPatternInEachRow)
{
    // Each row in turn runs through all 128 patterns over a fixed random
    // background: every table entry is used.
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

}  // namespace
