#include "engine_test_support.h"
#include "inverse_halftone.h"
#include "inverse_halftone_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Entry 0 of a selection array is not part of it; a sentinel there shows
// that it is neither read into the result nor written.
const float sentinel = -1234.5f;

TEST(SelectElement, ShortArrays)
{
    float one[2] = {sentinel, 7.0f};
    EXPECT_EQ(selectElement(1, 1, one), 7.0f);
    EXPECT_EQ(one[0], sentinel);
    EXPECT_EQ(one[1], 7.0f);

    for (float first : {3.0f, 8.0f}) {
        for (std::uint32_t k : {1u, 2u}) {
            float two[3] = {sentinel, first, 11.0f - first};
            EXPECT_EQ(selectElement(k, 2, two), k == 1 ? 3.0f : 8.0f);
            EXPECT_EQ(two[0], sentinel);
            EXPECT_EQ(two[1], 3.0f) << "left in ascending order";
            EXPECT_EQ(two[2], 8.0f);
        }
    }
}

TEST(SelectElement, MedianOfNine)
{
    float equal[10] = {sentinel, 4, 4, 4, 4, 4, 4, 4, 4, 4};
    EXPECT_EQ(selectElement(5, 9, equal), 4.0f);
    float descending[10] = {sentinel, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(selectElement(5, 9, descending), 5.0f);
    EXPECT_EQ(descending[0], sentinel);
}

// Any k of arrays of the lengths the medians use and others, with many
// repeated values (which stop both scans): the k-th smallest, entry k holds
// it, the entries are partitioned around it and are a permutation.
TEST(SelectElement, PartitionsRandomArraysAroundTheKthSmallest)
{
    std::mt19937 rng(2024);
    for (std::uint32_t len = 1; len <= 26; len++)
        for (int trial = 0; trial < 40; trial++) {
            int spread = trial % 2 == 0 ? 3 : 1000;
            std::uniform_int_distribution<int> value(0, spread);
            std::vector<float> original(len + 1, sentinel);
            for (std::uint32_t e = 1; e <= len; e++)
                original[e] = static_cast<float>(value(rng));
            std::vector<float> sorted(original.begin() + 1, original.end());
            std::sort(sorted.begin(), sorted.end());
            for (std::uint32_t k = 1; k <= len; k++) {
                std::vector<float> data = original;
                float result = selectElement(k, len, data.data());
                ASSERT_EQ(result, sorted[k - 1]) << "len " << len << " k " << k;
                ASSERT_EQ(data[k], result);
                ASSERT_EQ(data[0], sentinel);
                for (std::uint32_t e = 1; e < k; e++)
                    ASSERT_LE(data[e], result);
                for (std::uint32_t e = k + 1; e <= len; e++)
                    ASSERT_GE(data[e], result);
                std::vector<float> permuted(data.begin() + 1, data.end());
                std::sort(permuted.begin(), permuted.end());
                ASSERT_EQ(permuted, sorted);
            }
        }
}

using GreyMedian = float **(*)(int, int, float **, float **);

struct GreyMedianCase {
    const char *name;
    GreyMedian median;
    int radius;
};

const GreyMedianCase greyMedians[] = {{"3x3", median3x3GreyImage, 1},
                                      {"5x5", median5x5GreyImage, 2}};

// Corner windows: with the edge sample not repeated, the 3x3 window at
// (0, 0) reads (1, 1) four times, (0, 1) and (1, 0) twice and (0, 0) once.
// Values 0 at the corner, 1 and 2 beside it and 3 diagonally give the
// sorted window 0 1 1 2 2 3 3 3 3, median 2; a window that repeated the
// edge would read 0 0 0 0 1 1 2 2 3, median 1.
TEST(GreyMedian, CornerWindowsReflectAboutTheEdgeSample)
{
    const int m = 5;
    const int n = 6;
    // The same pattern at each corner in turn, mirrored into it.
    struct Corner {
        int i, j, di, dj;
    } corners[] = {{0, 0, 1, 1}, {0, n - 1, 1, -1}, {m - 1, 0, -1, 1}, {m - 1, n - 1, -1, -1}};
    for (const Corner &c : corners) {
        TestMatrix x(m, n, 100.0f);
        x[c.i][c.j] = 0.0f;
        x[c.i][c.j + c.dj] = 1.0f;
        x[c.i + c.di][c.j] = 2.0f;
        x[c.i + c.di][c.j + c.dj] = 3.0f;
        TestMatrix x1(m, n);
        median3x3GreyImage(m, n, x.a, x1.a);
        EXPECT_EQ(x1[c.i][c.j], 2.0f) << "corner " << c.i << "," << c.j;
    }

    // 5x5 at (0, 0): rows and columns 2 1 0 1 2. With 0 in the 2 x 2
    // corner block and 9 elsewhere, 3 x 3 = 9 window places are zero and
    // the median is 9; repeating the edge sample (rows 0 0 0 1 2) would
    // make 16 places zero and the median 0.
    TestMatrix x(m, n, 9.0f);
    for (int r = 0; r < 2; r++)
        for (int c = 0; c < 2; c++)
            x[r][c] = 0.0f;
    TestMatrix x1(m, n);
    median5x5GreyImage(m, n, x.a, x1.a);
    EXPECT_EQ(x1[0][0], 9.0f);
}

TEST(GreyMedian, RemovesLoneOutlierAndKeepsConstantImage)
{
    for (const GreyMedianCase &c : greyMedians) {
        const int m = 7;
        const int n = 8;
        TestMatrix constant(m, n, 42.0f);
        TestMatrix out(m, n);
        EXPECT_EQ(c.median(m, n, constant.a, out.a), out.a);
        EXPECT_TRUE(sameMatrix(out, constant)) << c.name;

        // Wherever the outlier is, edges and corners included.
        for (int i = 0; i < m; i++)
            for (int j = 0; j < n; j++) {
                TestMatrix x(m, n, 42.0f);
                x[i][j] = 250.0f;
                TestMatrix y(m, n);
                c.median(m, n, x.a, y.a);
                EXPECT_TRUE(sameMatrix(y, constant)) << c.name << " outlier at " << i << "," << j;
                EXPECT_EQ(x[i][j], 250.0f) << "source left alone";
            }
    }
}

TEST(GreyMedian, RefusesImagesTooSmallForOneReflection)
{
    for (const GreyMedianCase &c : greyMedians) {
        const int sizes[][2] = {{1, 1}, {c.radius, 9}, {9, c.radius}};
        for (const auto &size : sizes) {
            TestMatrix x(size[0], size[1], 1.0f);
            TestMatrix x1(size[0], size[1], -9.0f);
            EXPECT_EQ(c.median(size[0], size[1], x.a, x1.a), nullptr) << c.name;
            EXPECT_TRUE(sameMatrix(x1, TestMatrix(size[0], size[1], -9.0f)));
        }
        // The smallest size it takes.
        int least = c.radius + 1;
        TestMatrix x(least, least, 5.0f);
        TestMatrix x1(least, least);
        EXPECT_EQ(c.median(least, least, x.a, x1.a), x1.a) << c.name;
        EXPECT_TRUE(sameMatrix(x1, x));
    }
}

// Takes over the matrix that median5x5BinaryImage returns.
struct OwnedResult {
    float **a;
    ~OwnedResult() { freeFloatMatrix(a); }
};

TEST(BinaryMedian, FullMatrixLosesOnlyThreeSamplesAtEachCorner)
{
    const int sizes[][2] = {{5, 5}, {6, 9}, {12, 7}};
    for (const auto &size : sizes) {
        int m = size[0];
        int n = size[1];
        // Any nonzero value counts, the negative and the tiny included.
        TestMatrix x(m, n, 1.0f);
        x[m / 2][n / 2] = -2.0f;
        x[m - 1][n / 2] = 1e-30f;
        OwnedResult t{median5x5BinaryImage(m, n, x.a)};
        for (int i = 0; i < m; i++)
            for (int j = 0; j < n; j++) {
                int fromTop = std::min(i, m - 1 - i);
                int fromSide = std::min(j, n - 1 - j);
                bool nearCorner = fromTop + fromSide <= 1;
                EXPECT_EQ(t.a[i][j], nearCorner ? 0.0f : 1.0f)
                    << m << "x" << n << " at " << i << "," << j;
            }
    }
}

TEST(BinaryMedian, NeedsThirteenSetSamplesInsideTheWindow)
{
    const int m = 9;
    const int n = 9;
    // Twelve set samples anywhere: zero everywhere.
    TestMatrix twelve(m, n, 0.0f);
    for (int k = 0; k < 12; k++)
        twelve[2 + k / 4][2 + k % 4] = 1.0f;
    OwnedResult none{median5x5BinaryImage(m, n, twelve.a)};
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++)
            EXPECT_EQ(none.a[i][j], 0.0f) << i << "," << j;

    // One more inside the window of (4, 4) sets it.
    twelve[6][6] = 255.0f;
    OwnedResult one{median5x5BinaryImage(m, n, twelve.a)};
    EXPECT_EQ(one.a[4][4], 1.0f);
    EXPECT_EQ(one.a[3][3], 0.0f) << "(6, 6) lies outside its window";

    // At the edge, positions outside the image are not counted: with the
    // whole image set, (0, 2) sees 3 x 5 = 15 and (0, 1) sees 3 x 4 = 12.
    TestMatrix full(m, n, 1.0f);
    OwnedResult edge{median5x5BinaryImage(m, n, full.a)};
    EXPECT_EQ(edge.a[0][2], 1.0f);
    EXPECT_EQ(edge.a[0][1], 0.0f);
    EXPECT_EQ(edge.a[1][1], 1.0f) << "4 x 4 = 16";
}

TEST(BinaryMedian, WorksOnImagesSmallerThanItsWindow)
{
    for (int size : {1, 2, 3}) {
        TestMatrix x(size, size, 1.0f);
        OwnedResult t{median5x5BinaryImage(size, size, x.a)};
        for (int i = 0; i < size; i++)
            for (int j = 0; j < size; j++)
                EXPECT_EQ(t.a[i][j], 0.0f) << "at most 9 samples in any window";
    }
}

} // namespace
