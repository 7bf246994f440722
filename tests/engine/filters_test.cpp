#include "engine_test_support.h"
#include "inverse_halftone.h"
#include "inverse_halftone_internal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using GreyFilter = float **(*)(int, int, float **, float **, const int *, float);

struct GreyFilterCase {
    const char *name;
    GreyFilter filter;
    int radius;
    const int *taps;
};

// Every table the engine passes to a grey filter or the binary filter,
// with the grey filter that takes its length.
const GreyFilterCase greyFilterCases[] = {
    {"9x9 hD2", separable9x9FIRGreyImage, 4, hD2}, {"9x9 hD3", separable9x9FIRGreyImage, 4, hD3},
    {"9x9 h1", separable9x9FIRGreyImage, 4, h1},   {"9x9 hd", separable9x9FIRGreyImage, 4, hd},
    {"9x9 hc", separable9x9FIRGreyImage, 4, hc},   {"7x7 h2", separable7x7FIRGreyImage, 3, h2},
    {"7x7 h3", separable7x7FIRGreyImage, 3, h3},
};

TEST(GreyLowPass, ConstantImageComesOutUnchangedAndSourceIsLeftAlone)
{
    const float levels[] = {0.0f, 1.0f, 37.0f, 128.0f, 254.0f, 255.0f};
    for (const GreyFilterCase &c : greyFilterCases) {
        // The smallest size the filter takes, and a larger one that is not square.
        const int sizes[][2] = {{c.radius + 1, c.radius + 1}, {11, 17}};
        for (const auto &size : sizes)
            for (float level : levels) {
                SCOPED_TRACE(testing::Message() << c.name << " " << size[0] << "x" << size[1]
                                                << " level " << level);
                TestMatrix source(size[0], size[1], level);
                TestMatrix dest(size[0], size[1]);
                EXPECT_EQ(c.filter(size[0], size[1], source.a, dest.a, c.taps, LOW_PASS_NORM), dest.a);
                EXPECT_TRUE(sameMatrix(dest, source)) << "every sample equals the level";
                for (float v : source.values())
                    ASSERT_EQ(v, level);
            }
    }
}

// With only the centre tap set, each pass multiplies by it and nothing
// else enters the sum, so the stored value is round(x * centre^2 / norm).
struct RoundingCase {
    float sample;
    int centre;
    float norm;
    float expected;
};

const RoundingCase roundingCases[] = {
    {2.5f, 1, 1.0f, 3.0f},
    {2.49f, 1, 1.0f, 2.0f},
    {5.0f, 3, 18.0f, 3.0f},  // 45 / 18 = 2.5 is rounded up
    {4.98f, 1, 2.0f, 2.0f},  // 2.49
    {-0.7f, 1, 1.0f, 0.0f},  // the half is added, then truncated toward zero
    {-1.7f, 1, 1.0f, -1.0f},
    {-2.5f, 1, 1.0f, -2.0f},
    {300.0f, 1, 1.0f, 300.0f},  // not clamped
    // The half is added in double: in float 0.49999997 + 0.5 would be 1.
    {0.49999997f, 1, 1.0f, 0.0f},
};

TEST(GreyLowPass, QuotientIsRoundedHalfUpThenTruncatedTowardZero)
{
    for (const RoundingCase &r : roundingCases)
        for (int radius : {3, 4}) {
            SCOPED_TRACE(testing::Message() << "sample " << r.sample << " radius " << radius);
            int taps[9] = {};
            taps[radius] = r.centre;
            GreyFilter filter = radius == 4 ? separable9x9FIRGreyImage : separable7x7FIRGreyImage;
            TestMatrix source(6, 7, r.sample);
            TestMatrix dest(6, 7);
            filter(6, 7, source.a, dest.a, taps, r.norm);
            EXPECT_TRUE(sameMatrix(dest, TestMatrix(6, 7, r.expected)));
        }
}

// Taps that are powers of two tell from a single output which offsets saw
// a sample: offsets -4..+4 of the 9x9 table and -3..+3 of the 7x7 one.
// The folded sum reads only taps 0..centre, so the table is symmetric.
const int binaryRowTaps[9] = {1, 2, 4, 8, 16, 32, 64, 128, 256};

// The binary row pass at column `at` for a halftone whose only nonzero
// column is `lone`. All rows are equal, so the column pass multiplies by
// the folded tap sum 16 + 2 * (1 + 2 + 4 + 8) = 46, divided out by norm
// together with the 255.
float binaryRowCount(int lone, int at, int n)
{
    const int m = 5;
    TestMatrix source(m, n, 0.0f);
    for (int i = 0; i < m; i++)
        source[i][lone] = 1.0f;
    TestMatrix dest(m, n);
    separable9x9FIRBinaryImage(m, n, source.a, dest.a, binaryRowTaps, 46.0f * 255.0f);
    for (int i = 1; i < m; i++)
        EXPECT_EQ(dest[i][at], dest[0][at]);
    return dest[0][at];
}

TEST(BinaryLowPass, RowPassReflectsOnceAboutTheEdgeSample)
{
    const int n = 9;
    struct {
        int lone;
        int at;
        float taps;  // sum of the powers of two whose offsets reach `lone`
    } cases[] = {
        {1, 0, 8 + 32},      // offsets -1 and +1: counted twice
        {0, 0, 16},          // the edge sample itself, counted once
        {0, 1, 8},           // offset -1
        {4, 0, 1 + 256},     // offsets -4 and +4
        {2, 0, 4 + 64},      // offsets -2 and +2
        {7, 8, 8 + 32},      // the same at the high edge
        {8, 8, 16},
        {4, 8, 1 + 256},
        {5, 1, 256},         // offset +4, inside
    };
    for (const auto &c : cases)
        EXPECT_EQ(binaryRowCount(c.lone, c.at, n), c.taps) << "lone column " << c.lone << " at " << c.at;
}

// The grey filters' reflection, along rows and along columns: a lone line
// of ones (a column, or a row) and the output on the line at the edge.
// Taps 1, 2, 4, 8 and centre 32: the pass across the line multiplies by the
// folded sum 62, which the norm divides out.
TEST(GreyLowPass, BothPassesReflectOnceAboutTheEdgeSample)
{
    const int taps[9] = {1, 2, 4, 8, 32, 8, 4, 2, 1};
    const float norm = 62.0f;
    struct {
        int lone;
        int at;
        float weight;  // the taps that reach the line, both offsets counted
    } cases[] = {{0, 0, 32}, {1, 0, 16}, {2, 0, 8}, {4, 0, 2}, {7, 8, 16}, {8, 8, 32},
                 {1, 2, 8 + 2}};  // offset -1, and -3 reflected to column 1
    for (bool alongRows : {true, false})
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << (alongRows ? "column " : "row ") << c.lone << " at "
                                            << c.at);
            const int size = 9;
            TestMatrix source(size, size, 0.0f);
            for (int k = 0; k < size; k++) {
                if (alongRows)
                    source[k][c.lone] = 1.0f;
                else
                    source[c.lone][k] = 1.0f;
            }
            TestMatrix dest(size, size);
            separable9x9FIRGreyImage(size, size, source.a, dest.a, taps, norm);
            for (int k = 0; k < size; k++)
                EXPECT_EQ(alongRows ? dest[k][c.at] : dest[c.at][k], c.weight);
        }
}

// The order of the single-precision sum shows when its terms differ
// widely. Centre tap 2^24 on a sample of 1 gives 2^24; the outermost pair
// (2^23 twice, tap 1) brings the sum to 2^25, where a step of 2 is a tie
// that rounds back to 2^25, so the three inner pairs of ones are lost:
// 2^25 / 8 = 4194304. Adding the inner pairs first would keep them and give
// 2^25 + 8 and 4194305. A lone line of such samples tests each pass: the
// other pass multiplies by the centre tap alone, exactly.
TEST(GreyLowPass, PairsAreAddedFromTheOutermostInward)
{
    const float big = 8388608.0f;  // 2^23
    for (int radius : {3, 4}) {
        int taps[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        taps[radius] = 16777216;  // 2^24
        GreyFilter filter = radius == 4 ? separable9x9FIRGreyImage : separable7x7FIRGreyImage;
        const int size = 11;
        const int centre = 5;
        for (bool alongRows : {true, false}) {
            TestMatrix source(size, size, 0.0f);
            for (int d = -radius; d <= radius; d++) {
                float v = (d == -radius || d == radius) ? big : 1.0f;
                if (alongRows)
                    source[centre][centre + d] = v;
                else
                    source[centre + d][centre] = v;
            }
            TestMatrix dest(size, size);
            filter(size, size, source.a, dest.a, taps, 134217728.0f);  // 2^27
            EXPECT_EQ(dest[centre][centre], 4194304.0f)
                << "radius " << radius << (alongRows ? " row pass" : " column pass");
        }
    }
}

// Each pair of samples is added before it is multiplied: with tap 3 on
// 2^24 + 2 and 2^24, the pair sum rounds to 2^25 and the product is
// 3 * 2^25 = 100663296, while the two products added would round to
// 100663304. Divided by 8: 12582912 against 12582913.
TEST(GreyLowPass, PairIsAddedBeforeItIsMultiplied)
{
    for (int radius : {3, 4}) {
        int taps[9] = {};
        taps[0] = taps[2 * radius] = 3;
        taps[radius] = 1;
        GreyFilter filter = radius == 4 ? separable9x9FIRGreyImage : separable7x7FIRGreyImage;
        const int size = 11;
        const int centre = 5;
        for (bool alongRows : {true, false}) {
            TestMatrix source(size, size, 0.0f);
            float &low = alongRows ? source[centre][centre - radius] : source[centre - radius][centre];
            float &high = alongRows ? source[centre][centre + radius] : source[centre + radius][centre];
            low = 16777218.0f;
            high = 16777216.0f;
            TestMatrix dest(size, size);
            filter(size, size, source.a, dest.a, taps, 8.0f);
            EXPECT_EQ(dest[centre][centre], 12582912.0f)
                << "radius " << radius << (alongRows ? " row pass" : " column pass");
        }
    }
}

TEST(BinaryLowPass, SeesOnlyWhetherSamplesAreZero)
{
    const int m = 23;
    const int n = 31;
    // Without zeros: 255 everywhere, whatever the nonzero values.
    for (const int *taps : {h1, hd, hc}) {
        for (float level : {1.0f, 255.0f, 0.25f, -3.0f}) {
            TestMatrix set(m, n, level);
            TestMatrix dest(m, n);
            separable9x9FIRBinaryImage(m, n, set.a, dest.a, taps, LOW_PASS_NORM);
            EXPECT_TRUE(sameMatrix(dest, TestMatrix(m, n, 255.0f))) << "level " << level;
        }
        TestMatrix clear(m, n, 0.0f);
        TestMatrix dest(m, n);
        separable9x9FIRBinaryImage(m, n, clear.a, dest.a, taps, LOW_PASS_NORM);
        EXPECT_TRUE(sameMatrix(dest, clear));
    }

    // The same zeros with 1, 255 or a mix elsewhere give the same output.
    for (unsigned seed = 1; seed <= 5; seed++) {
        std::vector<unsigned char> ones = randomHalftone(m, n, seed, 1);
        std::vector<unsigned char> full = randomHalftone(m, n, seed, 255);
        TestMatrix a(m, n);
        TestMatrix b(m, n);
        TestMatrix c(m, n);
        for (int i = 0; i < m; i++)
            for (int j = 0; j < n; j++) {
                a[i][j] = ones[i * n + j];
                b[i][j] = full[i * n + j];
                c[i][j] = full[i * n + j] ? static_cast<float>((i + j) % 7 + 1) : 0.0f;
            }
        TestMatrix outA(m, n);
        TestMatrix outB(m, n);
        TestMatrix outC(m, n);
        separable9x9FIRBinaryImage(m, n, a.a, outA.a, h1, LOW_PASS_NORM);
        separable9x9FIRBinaryImage(m, n, b.a, outB.a, h1, LOW_PASS_NORM);
        separable9x9FIRBinaryImage(m, n, c.a, outC.a, h1, LOW_PASS_NORM);
        EXPECT_TRUE(sameMatrix(outA, outB)) << "seed " << seed;
        EXPECT_TRUE(sameMatrix(outA, outC)) << "seed " << seed;
        for (float v : outA.values())
            ASSERT_TRUE(v >= 0.0f && v <= 255.0f && v == static_cast<float>(static_cast<int>(v)));
    }
}

// Below the size a single reflection covers, nothing is read or written.
TEST(LowPassFilters, RefuseImagesTooSmallForOneReflection)
{
    struct {
        const char *name;
        GreyFilter filter;
        int minimum;
    } filters[] = {{"binary 9x9", separable9x9FIRBinaryImage, 5},
                   {"grey 9x9", separable9x9FIRGreyImage, 5},
                   {"grey 7x7", separable7x7FIRGreyImage, 4}};
    for (const auto &f : filters) {
        const int sizes[][2] = {{1, 1}, {f.minimum - 1, 20}, {20, f.minimum - 1}};
        for (const auto &size : sizes) {
            SCOPED_TRACE(testing::Message() << f.name << " " << size[0] << "x" << size[1]);
            TestMatrix source(size[0], size[1], 1.0f);
            TestMatrix dest(size[0], size[1], -9.0f);
            EXPECT_EQ(f.filter(size[0], size[1], source.a, dest.a, h1, LOW_PASS_NORM), nullptr);
            EXPECT_TRUE(sameMatrix(dest, TestMatrix(size[0], size[1], -9.0f)));
        }
        // At the minimum size the filter runs (and stays inside the matrix).
        TestMatrix source(f.minimum, f.minimum, 1.0f);
        TestMatrix dest(f.minimum, f.minimum);
        EXPECT_EQ(f.filter(f.minimum, f.minimum, source.a, dest.a, h1, LOW_PASS_NORM), dest.a);
    }
}

} // namespace
