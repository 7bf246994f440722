// The analysis of halftones no model knows: the cell it settles on, and
// what it measures of pages whose lattice is strong.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "analysis.h"
#include "restore_page.h"
#include "turned_dots.h"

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

std::vector<uint8_t> turnedDots(int side, double period, double degrees)
{
    std::vector<uint8_t> bits(static_cast<size_t>(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            bits[static_cast<size_t>(y) * side + x] = greyAt(y, x, 10, 245) >= turnedDotThreshold(y, x, period, degrees);
    return bits;
}

// Error diffusion of a flat grey with a kernel of (dy, dx, weight) over
// the divisor, which need not pass on the whole error.
struct Share {
    int dy, dx, weight;
};
std::vector<uint8_t> diffusedFlat(int side, int grey, const std::vector<Share> &kernel, int divisor)
{
    std::vector<double> work(static_cast<size_t>(side + 2) * (side + 4), grey);
    std::vector<uint8_t> bits(static_cast<size_t>(side) * side);
    auto at = [&](int y, int x) -> double & { return work[static_cast<size_t>(y) * (side + 4) + x + 2]; };
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            bool set = at(y, x) >= 128.0;
            double e = at(y, x) - (set ? 255.0 : 0.0);
            for (const Share &k : kernel)
                at(y + k.dy, x + k.dx) += e * k.weight / divisor;
            bits[static_cast<size_t>(y) * side + x] = set;
        }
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

// A dither that sets its pixels in clumps along a Hilbert curve, carrying
// each clump's error on, looks white at lag 1 as a random threshold does;
// its windows along the curve follow the grey, laid either way round, and
// a random threshold's do not.
TEST(DehalftoneAnalysis, ClumpsAlongAHilbertCurveAreToldFromARandomThreshold)
{
    const int side = 256;
    auto grey = [](int x, int y) { return (40.0 + 170.0 * (x + y) / (2.0 * side) + 30.0 * std::sin(x / 9.0)) / 255.0; };
    struct Case {
        const char *name;
        bool clumped, transposed;
    };
    for (const Case &c : {Case{"clumps", true, false}, Case{"clumps, transposed", true, true},
                          Case{"random threshold", false, false}}) {
        std::vector<uint8_t> bits(static_cast<size_t>(side) * side);
        uint32_t state = 1;
        double error = 0.0;
        std::vector<size_t> clump;
        for (int d = 0; d < side * side; ++d) {
            auto [x, y] = hilbertPoint(side, d);
            if (c.transposed)
                std::swap(x, y);
            size_t i = static_cast<size_t>(y) * side + x;
            if (!c.clumped) {
                state = state * 1664525u + 1013904223u;
                bits[i] = (state >> 8) / 16777216.0 < grey(x, y);
                continue;
            }
            clump.push_back(i);
            error += grey(x, y);
            if (clump.size() < 5)
                continue;
            int set = static_cast<int>(std::floor(error + 0.5));
            error -= set;
            for (int k = 0; k < 5; ++k)
                bits[clump[static_cast<size_t>(k)]] = k < set;
            clump.clear();
        }
        double spread = curveWindowSpread(bits.data(), side, side);
        if (c.clumped)
            EXPECT_LT(spread, CLUMP_SPREAD_LIMIT) << c.name;
        else
            EXPECT_GT(spread, CLUMP_SPREAD_LIMIT) << c.name;
    }
}

// A turned screen's lattice is strong from the first pass; its noise
// measures must still be taken, not left at the defaults of a page too
// small to measure (which -v reported on every turned screen).
TEST(DehalftoneAnalysis, AStrongLatticeKeepsTheNoiseMeasures)
{
    struct TurnedCase {
        const char *name;
        double period, degrees;
    };
    const TurnedCase cases[] = {{"period 6 at 15 degrees", 6.0, 15.0}, {"period 8 at 45 degrees", 8.0, 45.0}};
    for (const TurnedCase &c : cases) {
        const int side = 384;
        std::vector<uint8_t> bits = turnedDots(side, c.period, c.degrees);
        Analysis a = analyseHalftone(bits.data(), side, side);
        EXPECT_EQ(a.kind, KIND_SCREEN_OFF_GRID) << c.name;
        std::string said = describeAnalysis(a, a.kind, false);
        EXPECT_EQ(said.find("not measured"), std::string::npos) << c.name << "\n" << said;
        EXPECT_NE(said.find("not used: the lattice found a screen"), std::string::npos) << c.name << "\n" << said;
    }
}

// Error diffusion of a flat grey lays a texture that repeats a pixel or
// two apart, strongly enough to name a lattice whose lag is too short for
// a screen: the page falls through to error diffusion, and its kernel is
// told by the residuals two apart as on any other page. Atkinson's
// kernel at three quarters grey was sent to the Floyd-Steinberg model by
// the defaults of a page too small to measure.
TEST(DehalftoneAnalysis, ShortLatticeOfErrorDiffusionTakesTheModelOfItsKernel)
{
    const std::vector<Share> floydSteinberg = {{0, 1, 7}, {1, -1, 3}, {1, 0, 5}, {1, 1, 1}};
    const std::vector<Share> atkinson = {{0, 1, 1}, {0, 2, 1}, {1, -1, 1}, {1, 0, 1}, {1, 1, 1}, {2, 0, 1}};
    struct KernelCase {
        const char *name;
        std::vector<uint8_t> bits;
        int model;
    };
    const int side = 256;
    const KernelCase cases[] = {
        {"Floyd-Steinberg, grey 132", diffusedFlat(side, 132, floydSteinberg, 16), KIND_ERROR_DIFFUSION},
        {"Atkinson, grey 192", diffusedFlat(side, 192, atkinson, 8), WIDE_KERNEL_MODEL},
    };
    for (const KernelCase &c : cases) {
        Analysis a = analyseHalftone(c.bits.data(), side, side);
        EXPECT_GE(a.latticePeak, LATTICE_LIMIT) << c.name;
        EXPECT_EQ(a.kind, KIND_ERROR_DIFFUSION) << c.name;
        EXPECT_EQ(planRun(RestoreSettings{}, a).model, c.model) << c.name;
    }
}

namespace {

// The ink measures by their definition, a pixel at a time: the fewer
// colour's share, its pixels with no like 4-neighbour, and the colour
// changes along rows and down columns.
InkMeasures inkByDefinition(const std::vector<uint8_t> &h, int w, int hh)
{
    auto at = [&](int y, int x) { return h[static_cast<size_t>(y) * w + x]; };
    int64_t set = 0, changes = 0, alone[2] = {0, 0};
    for (int y = 0; y < hh; ++y)
        for (int x = 0; x < w; ++x) {
            int v = at(y, x);
            set += v;
            changes += (x + 1 < w && at(y, x + 1) != v) + (y + 1 < hh && at(y + 1, x) != v);
            bool like = (x > 0 && at(y, x - 1) == v) || (x + 1 < w && at(y, x + 1) == v) ||
                        (y > 0 && at(y - 1, x) == v) || (y + 1 < hh && at(y + 1, x) == v);
            alone[v] += !like;
        }
    InkMeasures m;
    int64_t pixels = int64_t{w} * hh, fewer = std::min(set, pixels - set);
    if (fewer == 0)
        return m;
    m.fewerShare = static_cast<double>(fewer) / static_cast<double>(pixels);
    m.alone = static_cast<double>(alone[set <= pixels - set ? 1 : 0]) / static_cast<double>(fewer);
    m.changes = static_cast<double>(changes) / static_cast<double>(fewer);
    return m;
}

}  // namespace

// The counts run without a branch inside each row and by themselves at its
// ends and on the first and last rows: every shape from a single pixel up,
// sparse and dense pictures, and lone pixels at the corners and edges.
TEST(InkMeasures, CountsOfTheirDefinitionOnEveryShape)
{
    std::mt19937 rng(5);
    for (int w : {1, 2, 3, 4, 17, 70})
        for (int hh : {1, 2, 3, 5, 33})
            for (int density : {0, 3, 50, 97, 100}) {
                std::vector<uint8_t> h(static_cast<size_t>(w) * hh);
                for (uint8_t &b : h)
                    b = static_cast<int>(rng() % 100) < density;
                for (int k = 0; density == 3 && k < 4; ++k)
                    h[(k & 1 ? w - 1 : 0) + static_cast<size_t>(k & 2 ? hh - 1 : 0) * w] = 1;
                InkMeasures want = inkByDefinition(h, w, hh), got = inkMeasures(h.data(), w, hh);
                std::string at = std::to_string(w) + " x " + std::to_string(hh) + ", " + std::to_string(density) + "%";
                EXPECT_EQ(got.fewerShare, want.fewerShare) << at;
                EXPECT_EQ(got.alone, want.alone) << at;
                EXPECT_EQ(got.changes, want.changes) << at;
            }
}

namespace {

// The share of order breaks by its definition: in each block with c of
// its n pixels set (0 < c < n), the c-th lowest threshold is the level;
// pixels set above it or clear below it break the order.
double breaksByDefinition(const std::vector<uint8_t> &h, int w, int hh, const std::vector<int> &t, int cy, int cx)
{
    int block = std::max({16, cy, cx}), n = block * block;
    int64_t breaks = 0, mixed = 0, blocks = int64_t{hh / block} * (w / block);
    for (int by = 0; by + block <= hh; by += block)
        for (int bx = 0; bx + block <= w; bx += block) {
            std::vector<int> levels;
            int set = 0;
            for (int y = by; y < by + block; ++y)
                for (int x = bx; x < bx + block; ++x) {
                    levels.push_back(t[static_cast<size_t>(y % cy) * cx + x % cx]);
                    set += h[static_cast<size_t>(y) * w + x];
                }
            if (set == 0 || set == n)
                continue;
            ++mixed;
            std::vector<int> sorted = levels;
            std::sort(sorted.begin(), sorted.end());
            int level = sorted[static_cast<size_t>(set - 1)];
            for (int y = by, k = 0; y < by + block; ++y)
                for (int x = bx; x < bx + block; ++x, ++k)
                    breaks += h[static_cast<size_t>(y) * w + x] ? levels[k] > level : levels[k] < level;
        }
    if (blocks == 0 || mixed == 0 || mixed < 0.2 * static_cast<double>(blocks))
        return 1.0;
    return static_cast<double>(breaks) / (static_cast<double>(mixed) * n);
}

}  // namespace

// Blocks that hold whole cells share one table of levels, the others
// count their own: cells that divide the block and cells that do not, a
// cell larger than the block, pictures that end within a block, and a
// screen with noise so that the order holds only in part.
TEST(OrderBreaks, ShareOfTheirDefinitionForEveryCell)
{
    std::mt19937 rng(3);
    struct Cell {
        int cy, cx;
    };
    for (Cell c : {Cell{8, 8}, Cell{2, 4}, Cell{16, 16}, Cell{5, 5}, Cell{3, 7}, Cell{20, 20}, Cell{32, 32}})
        for (auto [w, hh] : {std::pair{70, 50}, std::pair{128, 96}, std::pair{15, 40}}) {
            int n = c.cy * c.cx;
            std::vector<int> t(static_cast<size_t>(n));
            for (int k = 0; k < n; ++k)
                t[static_cast<size_t>(k)] = (256 * static_cast<int>((k * 7 + 3) % n) + 128) / n;
            std::vector<uint8_t> h(static_cast<size_t>(w) * hh);
            for (int y = 0; y < hh; ++y)
                for (int x = 0; x < w; ++x) {
                    int grey = (x * 3 + y * 2) % 256;
                    bool on = grey > t[static_cast<size_t>(y % c.cy) * c.cx + x % c.cx];
                    h[static_cast<size_t>(y) * w + x] = rng() % 10 == 0 ? !on : on;
                }
            double want = breaksByDefinition(h, w, hh, t, c.cy, c.cx);
            EXPECT_EQ(orderBreaks(h.data(), w, hh, t, c.cy, c.cx), want)
                << c.cy << " x " << c.cx << " cell on " << w << " x " << hh;
        }
}

namespace {

// An error-diffusion kernel: where the error goes (rows below, columns
// right of the pixel) and in what share of the divisor.
struct Kernel {
    std::vector<Share> shares;
    int divisor;
};
const Kernel FLOYD_STEINBERG = {{{0, 1, 7}, {1, -1, 3}, {1, 0, 5}, {1, 1, 1}}, 16};
const Kernel STUCKI = {{{0, 1, 8}, {0, 2, 4}, {1, -2, 2}, {1, -1, 4}, {1, 0, 8}, {1, 1, 4}, {1, 2, 2},
                        {2, -2, 1}, {2, -1, 2}, {2, 0, 4}, {2, 1, 2}, {2, 2, 1}},
                       42};
const Kernel SIERRA_TWO_ROW = {{{0, 1, 4}, {0, 2, 3}, {1, -2, 1}, {1, -1, 2}, {1, 0, 3}, {1, 1, 2}, {1, 2, 1}}, 16};

// greyAt's picture diffused by the kernel, row by row from the left.
std::vector<uint8_t> diffused(const Kernel &k, int lo, int hi)
{
    std::vector<double> grey(static_cast<size_t>(SIDE) * SIDE);
    for (int y = 0; y < SIDE; ++y)
        for (int x = 0; x < SIDE; ++x)
            grey[static_cast<size_t>(y) * SIDE + x] = greyAt(y, x, lo, hi);
    std::vector<uint8_t> bits(grey.size());
    for (int y = 0; y < SIDE; ++y)
        for (int x = 0; x < SIDE; ++x) {
            double g = grey[static_cast<size_t>(y) * SIDE + x];
            bool set = g >= 128.0;
            bits[static_cast<size_t>(y) * SIDE + x] = set;
            double error = g - (set ? 255.0 : 0.0);
            for (const Share &s : k.shares) {
                int yy = y + s.dy, xx = x + s.dx;
                if (yy < SIDE && xx >= 0 && xx < SIDE)
                    grey[static_cast<size_t>(yy) * SIDE + xx] += error * s.weight / k.divisor;
            }
        }
    return bits;
}

struct DiffusionCase {
    std::string name;
    Kernel kernel;
    int lo, hi;
    bool wide;  // restored by the model of the wider kernels
};

}  // namespace

// Each kernel goes to the model that restores it: Floyd-Steinberg's own,
// or the one fitted across the wider kernels. At low contrast Stucki's
// residuals two pixels apart correlate as Floyd-Steinberg's do, and
// Sierra's two-row kernel lays stripes three pixels apart along the rows
// that repeat as strongly as a screen's dots, though only along the rows:
// neither may be taken for what it is not.
TEST(DehalftoneAnalysis, EachKernelTakesTheModelThatRestoresIt)
{
    const std::vector<DiffusionCase> cases = {
        {"Floyd-Steinberg, full range", FLOYD_STEINBERG, 10, 245, false},
        {"Floyd-Steinberg, low contrast", FLOYD_STEINBERG, 70, 159, false},
        {"Stucki, full range", STUCKI, 10, 245, true},
        {"Stucki, low contrast", STUCKI, 70, 159, true},
        {"Sierra two-row, full range", SIERRA_TWO_ROW, 10, 245, true},
        {"Sierra two-row, low contrast", SIERRA_TWO_ROW, 70, 159, true},
        {"Sierra two-row, a flat grey", SIERRA_TWO_ROW, 100, 130, true},
        {"Sierra two-row, a flat light grey", SIERRA_TWO_ROW, 150, 180, true},
        {"Floyd-Steinberg, a flat grey", FLOYD_STEINBERG, 100, 130, false},
        {"Stucki, a flat grey", STUCKI, 100, 130, true},
    };
    for (const DiffusionCase &c : cases) {
        std::vector<uint8_t> bits = diffused(c.kernel, c.lo, c.hi);
        Analysis a = analyseHalftone(bits.data(), SIDE, SIDE);
        EXPECT_EQ(a.kind, KIND_ERROR_DIFFUSION) << c.name << " peak " << a.latticePeak;
        EXPECT_EQ(diffusedByWideKernel(a), c.wide) << c.name << ": two apart " << a.lagTwoCorrelation
                                                   << ", diagonals " << a.diagonalSpread;
    }
}
