// The analysis of ordered screens no model knows: the cell it settles on.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis.h"

namespace {

constexpr int SIDE = 512;

// The recursive dispersed matrix of side n (a power of two): the matrix of
// n / 2 with every position split into four, the finest position giving
// the highest bits.
std::vector<int> bayerRanks(int n)
{
    if (n == 1)
        return {0};
    const int two[4] = {0, 2, 3, 1};
    std::vector<int> half = bayerRanks(n / 2), rank(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            rank[static_cast<size_t>(i) * n + j] =
                4 * half[static_cast<size_t>(i % (n / 2)) * (n / 2) + j % (n / 2)] + two[(i / (n / 2)) * 2 + j / (n / 2)];
    return rank;
}

std::vector<int> transposed(const std::vector<int> &rank, int n)
{
    std::vector<int> t(rank.size());
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            t[static_cast<size_t>(j) * n + i] = rank[static_cast<size_t>(i) * n + j];
    return t;
}

// A smooth picture with some detail, its grey within lo .. hi.
int greyAt(int y, int x, int lo, int hi)
{
    double v = 0.5 + 0.3 * std::sin(0.031 * x + 0.017 * y) * std::cos(0.023 * y) + 0.1 * std::sin(0.21 * x) +
               0.1 * std::cos(0.13 * y + 0.05 * x);
    return lo + static_cast<int>(std::lround(v * (hi - lo)));
}

std::vector<uint8_t> dithered(const std::vector<int> &rank, int n, int lo, int hi)
{
    std::vector<uint8_t> bits(static_cast<size_t>(SIDE) * SIDE);
    for (int y = 0; y < SIDE; ++y)
        for (int x = 0; x < SIDE; ++x)
            bits[static_cast<size_t>(y) * SIDE + x] =
                greyAt(y, x, lo, hi) >= (256 * rank[static_cast<size_t>(y % n) * n + x % n] + 128) / (n * n);
    return bits;
}

struct CellCase {
    std::string name;
    std::vector<int> rank;
    int side;
    int lo, hi;
    int cell;  // the cell the analysis must settle on, or a multiple of it for a fine matrix
    bool fine;
};

}  // namespace

// A fine dispersed matrix on a picture that uses few of its levels keeps
// the order of its 2 x 2 and 4 x 4 parts too; the analysis must still
// find the fine cell (or a multiple of it), whose thresholds set the right
// bounds, and must not split a coarse screen into a finer cell it does not
// have.
TEST(DehalftoneAnalysis, ADispersedMatrixIsFoundWholeNotAsItsPart)
{
    const std::vector<CellCase> cases = {
        {"8x8 transposed, low contrast", transposed(bayerRanks(8), 8), 8, 70, 159, 8, true},
        {"8x8 transposed, full range", transposed(bayerRanks(8), 8), 8, 10, 245, 8, true},
        {"16x16, low contrast", bayerRanks(16), 16, 70, 159, 16, true},
        {"2x2, low contrast", bayerRanks(2), 2, 70, 159, 2, false},
        {"2x2, full range", bayerRanks(2), 2, 10, 245, 2, false},
        {"3x3 dispersed", {6, 8, 4, 1, 0, 3, 5, 2, 7}, 3, 40, 215, 3, false},
    };
    for (const CellCase &c : cases) {
        std::vector<uint8_t> bits = dithered(c.rank, c.side, c.lo, c.hi);
        Analysis a = analyseHalftone(bits.data(), SIDE, SIDE);
        EXPECT_EQ(a.kind, KIND_SCREEN_ESTIMATED) << c.name;
        EXPECT_EQ(a.cellY, a.cellX) << c.name;
        if (c.fine) {
            // A multiple of the matrix is the same screen.
            EXPECT_GE(a.cellY, c.cell) << c.name;
            EXPECT_EQ(a.cellY % c.cell, 0) << c.name;
        } else {
            EXPECT_EQ(a.cellY, c.cell) << c.name;
        }
    }
}
