// The restoration of an ordered screen from the bounds its estimated
// thresholds set: a flat grey comes back within the screen's level step
// whatever the matrix, and bands of any height give the whole picture's
// bytes; a dispersed screen takes its bounds only in detailed tiles, a
// clustered one its bracket middles only there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "analysis.h"
#include "bounds.h"
#include "fallback.h"

namespace {

constexpr int SIDE = 240;

// A 6 x 6 clustered dot no model knows: positions ranked by their distance
// from the cell's centre, ties by position.
std::vector<int> clusteredRanks()
{
    std::vector<int> order(36), rank(36);
    for (int i = 0; i < 36; ++i)
        order[i] = i;
    auto distance = [](int i) { return (2 * (i / 6) - 5) * (2 * (i / 6) - 5) + (2 * (i % 6) - 5) * (2 * (i % 6) - 5); };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return distance(a) < distance(b); });
    for (int k = 0; k < 36; ++k)
        rank[order[k]] = k;
    return rank;
}

int thresholdOf(int rank)
{
    return (256 * rank + 128) / 36;
}

// What the analysis gives for the screen: its thresholds and the Gaussian
// that stands in at edges.
Analysis screenOf(const std::vector<int> &rank)
{
    Analysis a;
    a.kind = KIND_SCREEN_ESTIMATED;
    a.cellY = a.cellX = 6;
    for (int r : rank)
        a.thresholds.push_back(thresholdOf(r));
    a.sigmaTenths = 20;
    return a;
}

std::vector<uint8_t> dither(const std::vector<uint8_t> &grey, const std::vector<int> &rank)
{
    std::vector<uint8_t> bits(grey.size());
    for (int y = 0; y < SIDE; ++y)
        for (int x = 0; x < SIDE; ++x) {
            int t = thresholdOf(rank[(y % 6) * 6 + x % 6]);
            bits[y * SIDE + x] = grey[y * SIDE + x] >= t;
        }
    return bits;
}

std::vector<uint8_t> restored(const Analysis &a, const std::vector<uint8_t> &bits, int band)
{
    std::vector<uint8_t> out(bits.size());
    HalftoneRows rows{bits.data(), SIDE, SIDE, SIDE};
    for (int y0 = 0; y0 < SIDE; y0 += band)
        restoreByBoundsRows(a, rows, y0, std::min(SIDE, y0 + band), out.data() + static_cast<size_t>(y0) * SIDE);
    return out;
}

TEST(DehalftoneBounds, FlatGreysComeBackWithinALevelOfTheScreen)
{
    // Four flat quarters of different greys.
    const int greys[4] = {40, 101, 163, 222};
    std::vector<uint8_t> grey(SIDE * SIDE);
    for (int y = 0; y < SIDE; ++y)
        for (int x = 0; x < SIDE; ++x)
            grey[y * SIDE + x] = static_cast<uint8_t>(greys[2 * (y >= SIDE / 2) + (x >= SIDE / 2)]);
    std::vector<uint8_t> bits = dither(grey, clusteredRanks());
    Analysis a = screenOf(clusteredRanks());
    std::vector<uint8_t> out = restored(a, bits, SIDE);
    // Away from the quarters' edges (where the bounds contradict each
    // other), within the 256 / 36 levels of the screen.
    for (int y = 0; y < SIDE; ++y)
        for (int x = 0; x < SIDE; ++x) {
            if (std::abs(y - SIDE / 2) < 12 || std::abs(x - SIDE / 2) < 12)
                continue;
            ASSERT_LE(std::abs(out[y * SIDE + x] - grey[y * SIDE + x]), 256 / 36) << y << " " << x;
        }
}

TEST(DehalftoneBounds, BandsOfAnyHeightGiveTheWholePicturesBytes)
{
    std::vector<uint8_t> grey(SIDE * SIDE);
    for (int y = 0; y < SIDE; ++y)
        for (int x = 0; x < SIDE; ++x)
            grey[y * SIDE + x] = static_cast<uint8_t>(x < SIDE / 3 ? 30 + y : (x * 7 + y * 3) % 256);
    std::vector<uint8_t> bits = dither(grey, clusteredRanks());
    Analysis a = screenOf(clusteredRanks());
    std::vector<uint8_t> whole = restored(a, bits, SIDE);
    for (int band : {1, 7, 64, 100})
        EXPECT_EQ(restored(a, bits, band), whole) << "bands of " << band;
}

// The restoration of an estimated screen over the whole picture, checked
// to be what bands of a tile row each give, and to count the same tiles
// (those of the whole picture left in kept).
std::vector<uint8_t> estimatedByTileRows(const Analysis &a, const HalftoneRows &rows,
                                         UnknownScreenState *kept = nullptr)
{
    size_t size = static_cast<size_t>(rows.width) * rows.height;
    std::vector<uint8_t> whole(size), banded(size);
    UnknownScreenState state, bandState;
    restoreEstimatedScreenRows(a, state, rows, 0, rows.height, whole.data());
    for (int y0 = 0; y0 < rows.height; y0 += GUARD_TILE)
        restoreEstimatedScreenRows(a, bandState, rows, y0, std::min(rows.height, y0 + GUARD_TILE),
                                   banded.data() + static_cast<size_t>(y0) * rows.width);
    EXPECT_EQ(banded, whole);
    EXPECT_EQ(bandState.tiles, state.tiles);
    EXPECT_EQ(bandState.held, state.held);
    EXPECT_EQ(bandState.mixed, state.mixed);
    if (kept)
        *kept = state;
    return whole;
}

TEST(DehalftoneBounds, ADispersedScreenTakesItsBoundsInDetailedTilesOnly)
{
    // The 4 x 4 Bayer matrix over two columns of tiles: a gentle ramp on
    // the left, hard stripes on the right.
    const int rank[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};
    const int width = 2 * GUARD_TILE, height = 2 * GUARD_TILE;
    Analysis a;
    a.kind = KIND_SCREEN_ESTIMATED;
    a.cellY = a.cellX = 4;
    for (int r : rank)
        a.thresholds.push_back((256 * r + 128) / 16);
    a.thresholdSpread = thresholdSpread(a.thresholds, 4, 4);
    ASSERT_GE(a.thresholdSpread, DISPERSED_SPREAD);
    a.sigmaTenths = 12;
    std::vector<uint8_t> bits(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int grey = x < GUARD_TILE ? 90 + (x + y) / 16 : ((x / 5 + y / 7) % 2 ? 230 : 20);
            bits[static_cast<size_t>(y) * width + x] = grey >= a.thresholds[(y % 4) * 4 + x % 4];
        }
    HalftoneRows rows{bits.data(), width, height, height};
    std::vector<uint8_t> bounds(bits.size()), gaussian(bits.size());
    restoreByBoundsRows(a, rows, 0, height, bounds.data());
    restoreUnknownScreen(a, rows, gaussian.data());
    std::vector<uint8_t> whole = estimatedByTileRows(a, rows);
    // Past the seams, which blend the two over GUARD_SEAM columns.
    int smoothDiffer = 0, detailedDiffer = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            size_t i = static_cast<size_t>(y) * width + x;
            if (x < GUARD_TILE)
                smoothDiffer += whole[i] != gaussian[i];
            else if (x >= GUARD_TILE + GUARD_SEAM)
                detailedDiffer += whole[i] != bounds[i];
        }
    EXPECT_EQ(smoothDiffer, 0);
    EXPECT_EQ(detailedDiffer, 0);
    // The two differ, so each part of the picture shows which it took.
    EXPECT_NE(bounds, gaussian);
}

TEST(DehalftoneBounds, AClusteredScreenHoldsTheGaussianWithinItsBracketsInSmoothTiles)
{
    // The 6 x 6 clustered dot over two columns of tiles: a gentle ramp of
    // a few of the screen's levels on the left, whose brackets' middles
    // are the levels themselves (contours), hard stripes on the right.
    const int width = 2 * GUARD_TILE, height = 2 * GUARD_TILE;
    std::vector<int> rank = clusteredRanks();
    Analysis a = screenOf(rank);
    // As wide as the analysis makes it for this cell: no pattern left.
    a.sigmaTenths = 28;
    ASSERT_LT(a.thresholdSpread, DISPERSED_SPREAD);
    auto greyAt = [](int x, int y) { return x < GUARD_TILE ? 100 + (x + y) / 24 : ((x / 5 + y / 7) % 2 ? 230 : 20); };
    std::vector<uint8_t> bits(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            bits[static_cast<size_t>(y) * width + x] = greyAt(x, y) >= thresholdOf(rank[(y % 6) * 6 + x % 6]);
    HalftoneRows rows{bits.data(), width, height, height};
    std::vector<uint8_t> middles(bits.size()), held(bits.size());
    restoreByBoundsRows(a, rows, 0, height, middles.data(), held.data());
    UnknownScreenState state;
    std::vector<uint8_t> whole = estimatedByTileRows(a, rows, &state);
    // -v counts the ramp's tiles as the held Gaussian's (the lower one
    // wholly, the upper at 251 of 256 parts, so mixed), the stripes' as
    // the middles'.
    EXPECT_EQ(state.tiles, 4);
    EXPECT_EQ(state.held, 1);
    EXPECT_EQ(state.mixed, 1);
    EXPECT_EQ(describeHeldTiles(a, state),
              "dehalftone: regions: 1 of 4 tiles of 256 x 256 were smooth and took the Gaussian, sigma 4.7, held "
              "within each pixel's bracket, 1 mixed it with the brackets' middles, the rest the middles alone\n");
    // Past the seam the stripes keep the middles; on the ramp the result
    // comes nearer the grey than the middles, whose contours cost 40 % more.
    int detailedDiffer = 0;
    double error = 0, middleError = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            size_t i = static_cast<size_t>(y) * width + x;
            if (x >= 12 && x < GUARD_TILE - 12 && y >= 12 && y < height - 12) {
                int g = greyAt(x, y);
                error += (whole[i] - g) * (whole[i] - g);
                middleError += (middles[i] - g) * (middles[i] - g);
            } else if (x >= GUARD_TILE + GUARD_SEAM) {
                detailedDiffer += whole[i] != middles[i];
            }
        }
    EXPECT_EQ(detailedDiffer, 0);
    EXPECT_LT(error, 0.8 * middleError);
    EXPECT_NE(held, middles);
}

}  // namespace
