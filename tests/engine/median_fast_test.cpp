#include "engine_test_support.h"
#include "fast/median_networks.h"
#include "inverse_halftone.h"
#include "inverse_halftone_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>

namespace {

// A comparator network selects the k-th smallest of any input exactly when
// it does so for every input of zeros and ones, since min and max commute
// with every threshold. Bit l of word v[e] is entry e of input base + l;
// the six lowest input bits change within a word, the others are constant.
template <std::size_t Length>
void expectSelectsOnAllBinaryInputs(const Exchange (&network)[Length], int entries, int middle)
{
    const std::uint64_t lowBits[6] = {0xAAAAAAAAAAAAAAAAull, 0xCCCCCCCCCCCCCCCCull,
                                      0xF0F0F0F0F0F0F0F0ull, 0xFF00FF00FF00FF00ull,
                                      0xFFFF0000FFFF0000ull, 0xFFFFFFFF00000000ull};
    const std::uint64_t inputs = std::uint64_t{1} << entries;
    int failures = 0;
    for (std::uint64_t base = 0; base < inputs && failures == 0; base += 64) {
        std::uint64_t v[32];
        for (int e = 0; e < entries; e++)
            v[e] = e < 6 ? lowBits[e] : ((base >> e) & 1) != 0 ? ~std::uint64_t{0} : 0;
        for (const Exchange &x : network) {
            std::uint64_t low = v[x.low] & v[x.high];
            v[x.high] = v[x.low] | v[x.high];
            v[x.low] = low;
        }
        // The k-th smallest (counting from 0) is 1 when at most k are 0.
        for (int l = 0; l < 64 && base + l < inputs; l++) {
            int ones = std::popcount(base + l);
            std::uint64_t expected = ones >= entries - middle ? 1 : 0;
            if (((v[middle] >> l) & 1) != expected) {
                ADD_FAILURE() << "wrong median for the binary input " << std::hex << base + l;
                failures++;
            }
        }
    }
}

TEST(MedianNetwork, SelectsTheMedianOfEveryInput)
{
    expectSelectsOnAllBinaryInputs(median9Network, 9, 4);
    expectSelectsOnAllBinaryInputs(median25Network, 25, 12);
}

// Runs a network on small integers in place.
template <std::size_t Length>
void runNetwork(const Exchange (&network)[Length], int *v)
{
    for (const Exchange &x : network) {
        int low = std::min(v[x.low], v[x.high]);
        v[x.high] = std::max(v[x.low], v[x.high]);
        v[x.low] = low;
    }
}

TEST(MedianNetwork, SortFiveSortsEveryInput)
{
    for (int bits = 0; bits < 32; bits++) {
        int v[5];
        for (int e = 0; e < 5; e++)
            v[e] = (bits >> e) & 1;
        runNetwork(sortFiveNetwork, v);
        for (int e = 0; e < 5; e++)
            EXPECT_EQ(v[e], e >= 5 - std::popcount(static_cast<unsigned>(bits)) ? 1 : 0)
                << "input " << bits << " entry " << e;
    }
}

// The network for sorted columns sees only windows whose columns ascend:
// by the same threshold argument it is right on all of them when it is on
// every such window of zeros and ones, column c holding zeros[c] zeros
// below its ones.
TEST(MedianNetwork, SelectsTheMedianFromEverySortedColumns)
{
    int zeros[5] = {0, 0, 0, 0, 0};
    for (int input = 0; input < 6 * 6 * 6 * 6 * 6; input++) {
        int v[25];
        int allZeros = 0;
        for (int c = 0, code = input; c < 5; c++, code /= 6) {
            zeros[c] = code % 6;
            allZeros += zeros[c];
            for (int r = 0; r < 5; r++)
                v[5 * c + r] = r < zeros[c] ? 0 : 1;
        }
        runNetwork(sortedColumnsMedianNetwork, v);
        ASSERT_EQ(v[sortedColumnsMedianEntry], allZeros <= 12 ? 1 : 0)
            << "zeros per column " << zeros[0] << zeros[1] << zeros[2] << zeros[3] << zeros[4];
    }
}

// How the random samples are drawn: the byte values the pipeline produces,
// few distinct values (ties everywhere, which is where selection and a
// network could part), and fractions of all magnitudes. Never NaN or -0.0.
enum class Values { Bytes, FewDistinct, Fractions };

float drawValue(Values kind, std::mt19937 &rng)
{
    switch (kind) {
    case Values::Bytes:
        return static_cast<float>(std::uniform_int_distribution<int>(0, 255)(rng));
    case Values::FewDistinct: {
        static const float levels[] = {0.0f, 1.0f, 1.5f, 7.0f, 255.0f};
        return levels[std::uniform_int_distribution<int>(0, 4)(rng)];
    }
    case Values::Fractions:
        break;
    }
    float f = std::uniform_real_distribution<float>(-300.0f, 300.0f)(rng);
    float scale = std::ldexp(1.0f, std::uniform_int_distribution<int>(-20, 20)(rng));
    float value = f * scale;
    return value == 0.0f ? 0.5f : value;
}

using GreyMedian = float **(*)(int, int, float **, float **);

struct FastGreyCase {
    const char *name;
    GreyMedian fast;
    GreyMedian plain;
    int smallest;
};

const FastGreyCase fastGreyCases[] = {
    {"3x3", median3x3GreyImage, median3x3GreyImagePlain, 2},
    {"5x5", median5x5GreyImage, median5x5GreyImagePlain, 3}};

// Random sizes from the smallest accepted up to beyond several lane blocks
// (so that full blocks, the single-lane tail and the reflected edge columns
// all occur, and narrow images where they overlap).
TEST(FastGreyMedian, MatchesSelectionBitForBit)
{
    std::mt19937 rng(7151);
    for (const FastGreyCase &c : fastGreyCases)
        for (Values kind : {Values::Bytes, Values::FewDistinct, Values::Fractions})
            for (int trial = 0; trial < 120; trial++) {
                std::uniform_int_distribution<int> size(c.smallest, 70);
                int m = trial < 4 ? c.smallest + trial % 2 : size(rng);
                int n = trial < 4 ? c.smallest + trial / 2 : size(rng);
                TestMatrix x(m, n);
                for (int i = 0; i < m; i++)
                    for (int j = 0; j < n; j++)
                        x[i][j] = drawValue(kind, rng);
                TestMatrix fast(m, n);
                TestMatrix plain(m, n);
                ASSERT_EQ(c.fast(m, n, x.a, fast.a), fast.a);
                ASSERT_EQ(c.plain(m, n, x.a, plain.a), plain.a);
                ASSERT_EQ(std::memcmp(fast.a[0], plain.a[0], sizeof(float) * m * n), 0)
                    << c.name << " " << m << "x" << n << " values " << static_cast<int>(kind)
                    << " trial " << trial;
            }
}

// Takes over the matrix that a binary median returns.
struct OwnedResult {
    float **a;
    ~OwnedResult() { freeFloatMatrix(a); }
};

// Sizes from 1 x 1, with thin strips whose windows are cut on both sides,
// and densities around the threshold of 13 in 25 as well as sparse and
// dense ones. Any nonzero value counts, negative ones and -0.0 (zero) too.
TEST(FastBinaryMedian, MatchesCountingBitForBit)
{
    std::mt19937 rng(9203);
    const int fixedSizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {4, 4}, {1, 40}, {40, 1},
                                 {2, 37}, {5, 5}, {3, 70}};
    const double densities[] = {0.1, 0.45, 0.52, 0.6, 0.95};
    for (int trial = 0; trial < 300; trial++) {
        std::uniform_int_distribution<int> size(1, 70);
        int m = trial < 10 ? fixedSizes[trial][0] : size(rng);
        int n = trial < 10 ? fixedSizes[trial][1] : size(rng);
        std::bernoulli_distribution set(densities[trial % 5]);
        std::uniform_int_distribution<int> which(0, 3);
        const float nonzero[] = {1.0f, 255.0f, -2.0f, 1e-30f};
        TestMatrix x(m, n);
        for (int i = 0; i < m; i++)
            for (int j = 0; j < n; j++)
                x[i][j] = set(rng) ? nonzero[which(rng)] : (which(rng) == 0 ? -0.0f : 0.0f);
        OwnedResult fast{median5x5BinaryImage(m, n, x.a)};
        OwnedResult plain{median5x5BinaryImagePlain(m, n, x.a)};
        ASSERT_NE(fast.a, nullptr);
        ASSERT_EQ(std::memcmp(fast.a[0], plain.a[0], sizeof(float) * m * n), 0)
            << m << "x" << n << " trial " << trial;
    }
}

} // namespace
