#include "fallback.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <numeric>

#include "analysis.h"
#include "parallel.h"

namespace {

// e^-t for 0 <= t <= 10 from the series of e^(-t / 32), squared five
// times: only additions, multiplications and divisions, each correctly
// rounded, so every machine gets the same taps (a library exp may not).
double expNegative(double t)
{
    double u = -t / 32.0;
    double term = 1.0, sum = 1.0;
    for (int k = 1; k <= 12; ++k) {
        term = term * u / k;
        sum = sum + term;
    }
    for (int k = 0; k < 5; ++k)
        sum = sum * sum;
    return sum;
}

const uint8_t *rowOf(const HalftoneRows &h, int q)
{
    return h.rows + static_cast<size_t>(reflectIndex(q, h.height) % h.ringRows) * h.width;
}

}  // namespace

GaussianTaps gaussianTaps(int sigmaTenths)
{
    GaussianTaps g;
    double sigma = sigmaTenths / 10.0;
    int radius = std::min(MAX_GAUSSIAN_RADIUS, (3 * sigmaTenths + 9) / 10);
    for (int k = -radius; k <= radius; ++k) {
        double t = static_cast<double>(k) * k / (2.0 * sigma * sigma);
        int32_t tap = static_cast<int32_t>(GAUSSIAN_TAP_SCALE * expNegative(t) + 0.5);
        g.taps.push_back(tap);
        g.sum += tap;
    }
    return g;
}

namespace {

// sum over t of taps[t] * rows[t][x] into out, by the row kernel pass in
// pieces of at most the taps it takes (whole numbers: the pieces add up to
// the same sums).
void weightedRows(FallbackRowFn pass, const int32_t *taps, int count, const int32_t *const rows[], int width,
                  int32_t *out, std::vector<int32_t> &part)
{
    constexpr int PIECE = 2 * MAX_FALLBACK_RADIUS + 1;
    part.resize(static_cast<size_t>(width));
    for (int t0 = 0; t0 < count; t0 += PIECE) {
        int n = std::min(PIECE, count - t0);
        pass(taps + t0, n, rows + t0, width, false, t0 == 0 ? out : part.data());
        if (t0 > 0)
            for (int x = 0; x < width; ++x)
                out[x] += part[x];
    }
}

}  // namespace

void gaussianColumnsBy(FallbackRowFn pass, const GaussianTaps &g, const HalftoneRows &h, int y0, int y1, int x0, int x1,
                       uint8_t *out, int step)
{
    int width = h.width;
    int count = static_cast<int>(g.taps.size());
    int radius = count / 2;
    int64_t total = static_cast<int64_t>(g.sum) * g.sum;
    if (x1 <= x0)
        return;
    // The columns the window reads, reflected at the edges: the column
    // pass runs over these only.
    int c0 = width, c1 = 0;
    for (int x = x0 - radius; x < x1 + radius; ++x) {
        int q = reflectIndex(x, width);
        c0 = std::min(c0, q);
        c1 = std::max(c1, q + 1);
    }
    int span = c1 - c0, columns = x1 - x0;
    // The halftone rows the window needs, as whole numbers, kept by their
    // row number: a window's rows, reflected at the edges, are distinct
    // modulo its length, so each has its own slot.
    std::vector<std::vector<int32_t>> slots(static_cast<size_t>(count), std::vector<int32_t>(span));
    std::vector<int> held(static_cast<size_t>(count), -1);
    std::vector<const int32_t *> rows(static_cast<size_t>(count));
    // Sums of 0/1 samples by taps, twice: below 2^31 for every radius.
    std::vector<int32_t> column(static_cast<size_t>(span)), part;
    std::vector<int32_t> padded(static_cast<size_t>(columns) + 2 * radius), acc(static_cast<size_t>(columns));
    for (int y = y0; y < y1; y += step) {
        // Down the column first (0/1 samples), then along the row.
        for (int k = -radius; k <= radius; ++k) {
            int q = reflectIndex(y + k, h.height);
            size_t slot = static_cast<size_t>(q % count);
            if (held[slot] != q) {
                const uint8_t *row = rowOf(h, q);
                std::copy(row + c0, row + c1, slots[slot].begin());
                held[slot] = q;
            }
            rows[static_cast<size_t>(k + radius)] = slots[slot].data();
        }
        weightedRows(pass, g.taps.data(), count, rows.data(), span, column.data(), part);
        int inside0 = std::max(0, x0 - radius), inside1 = std::min(width, x1 + radius);
        for (int x = x0 - radius; x < x1 + radius; ++x) {
            if (x == inside0 && inside0 < inside1) {
                std::copy(column.begin() + (inside0 - c0), column.begin() + (inside1 - c0),
                          padded.begin() + (inside0 - x0 + radius));
                x = inside1 - 1;
                continue;
            }
            padded[static_cast<size_t>(x - x0 + radius)] = column[static_cast<size_t>(reflectIndex(x, width) - c0)];
        }
        for (int k = 0; k < count; ++k)
            rows[static_cast<size_t>(k)] = padded.data() + k;
        weightedRows(pass, g.taps.data(), count, rows.data(), columns, acc.data(), part);
        // (255 acc + total / 2) / total, rounded down: numerator and total
        // are whole numbers below 2^40, so the double quotient is exact to
        // far better than the 1 / total that parts it from a whole number,
        // and its floor is the integer one. It runs in lanes where an
        // integer division would not.
        uint8_t *dst = out + static_cast<size_t>((y - y0) / step) * width + x0;
        double t = static_cast<double>(total), half = static_cast<double>(total / 2);
        for (int x = 0; x < columns; ++x)
            dst[x] = static_cast<uint8_t>((255.0 * acc[x] + half) / t);
    }
}

void gaussianRowsBy(FallbackRowFn pass, const GaussianTaps &g, const HalftoneRows &h, int y0, int y1, uint8_t *out,
                    int step)
{
    gaussianColumnsBy(pass, g, h, y0, y1, 0, h.width, out, step);
}

void gaussianColumns(const GaussianTaps &g, const HalftoneRows &h, int y0, int y1, int x0, int x1, uint8_t *out,
                     int step)
{
    gaussianColumnsBy(bestFallbackRow(), g, h, y0, y1, x0, x1, out, step);
}

void gaussianRows(const GaussianTaps &g, const HalftoneRows &h, int y0, int y1, uint8_t *out, int step)
{
    gaussianRowsBy(bestFallbackRow(), g, h, y0, y1, out, step);
}

void projectRows(const std::vector<int> &thresholds, int cellY, int cellX, const HalftoneRows &h, int y0, int y1,
                 uint8_t *out)
{
    // Each position's rank k of n among the thresholds: its threshold lies
    // within [256 k / n, 256 (k + 1) / n) for a matrix whose thresholds are
    // spread evenly, whatever finer matrix the cell is a part of.
    int width = h.width;
    int n = cellY * cellX;
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return thresholds[a] < thresholds[b]; });
    std::vector<int> low(static_cast<size_t>(n)), high(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        low[static_cast<size_t>(order[k])] = 256 * k / n;
        high[static_cast<size_t>(order[k])] = 256 * (k + 1) / n;
    }
    // Each row of the cell's bounds laid over the width once (both within
    // 0 .. 255), so that a row is bounded without a division a pixel.
    int laidRows = std::min(cellY, std::max(0, y1 - y0));
    std::vector<uint8_t> laidLow(static_cast<size_t>(laidRows) * width), laidHigh(laidLow.size());
    for (int i = 0; i < laidRows; ++i) {
        size_t row = static_cast<size_t>((y0 + i) % cellY) * cellX;
        for (int x = 0; x < width; ++x) {
            laidLow[static_cast<size_t>(i) * width + x] = static_cast<uint8_t>(low[row + x % cellX]);
            laidHigh[static_cast<size_t>(i) * width + x] = static_cast<uint8_t>(high[row + x % cellX] - 1);
        }
    }
    for (int y = y0; y < y1; ++y) {
        const uint8_t *hin = rowOf(h, y);
        const uint8_t *lo = laidLow.data() + static_cast<size_t>((y - y0) % cellY) * width;
        const uint8_t *hi = laidHigh.data() + static_cast<size_t>((y - y0) % cellY) * width;
        uint8_t *dst = out + static_cast<size_t>(y - y0) * width;
        for (int x = 0; x < width; ++x)
            dst[x] = hin[x] ? std::max(dst[x], lo[x]) : std::min(dst[x], hi[x]);
    }
}

namespace {

// A weight of GUARD_ONE at or below low, 0 at or above high, linear
// between, for a value v / scale with the limits in units of 1 / unit.
int rampDown(int64_t v, int64_t scale, int low, int high, int unit)
{
    if (scale == 0)
        return v == 0 ? GUARD_ONE : 0;
    int64_t num = static_cast<int64_t>(high) * scale - unit * v;
    int64_t span = static_cast<int64_t>(high - low) * scale;
    return static_cast<int>(std::clamp<int64_t>(GUARD_ONE * num / span, 0, GUARD_ONE));
}

// The weight between the tile before (wBefore) and this one (w) at offset
// d into this tile: the mix moves over the first GUARD_SEAM pixels.
int seamWeight(int wBefore, int w, int d)
{
    if (d >= GUARD_SEAM)
        return w;
    int f = 2 * d + 1;
    return (f * w + (2 * GUARD_SEAM - f) * wBefore + GUARD_SEAM) / (2 * GUARD_SEAM);
}

}  // namespace

int seamedWeight(const std::vector<int> &row, const std::vector<int> &up, int x, int y)
{
    int j = x / GUARD_TILE, d = x - j * GUARD_TILE;
    int here = seamWeight(j > 0 ? row[j - 1] : row[j], row[j], d);
    int over = seamWeight(j > 0 ? up[j - 1] : up[j], up[j], d);
    return seamWeight(over, here, y);
}

namespace {

// The mean absolute difference of a and b by tile of a tile row, as sums.
std::vector<int64_t> tileDifferences(const uint8_t *a, const uint8_t *b, int rows, int width)
{
    std::vector<int64_t> sum(static_cast<size_t>((width + GUARD_TILE - 1) / GUARD_TILE), 0);
    for (int y = 0; y < rows; ++y)
        for (size_t j = 0; j < sum.size(); ++j) {
            // A tile's part of a row at a time, summed in 32 bits (at most
            // 255 GUARD_TILE), so that it runs in vector lanes.
            int x0 = static_cast<int>(j) * GUARD_TILE, x1 = std::min(width, x0 + GUARD_TILE);
            const uint8_t *pa = a + static_cast<size_t>(y) * width, *pb = b + static_cast<size_t>(y) * width;
            uint32_t part = 0;
            for (int x = x0; x < x1; ++x)
                part += static_cast<uint32_t>(std::abs(static_cast<int>(pa[x]) - static_cast<int>(pb[x])));
            sum[j] += part;
        }
    return sum;
}

int64_t tilePixels(int rows, int width, int j)
{
    return static_cast<int64_t>(rows) * (std::min(width, (j + 1) * GUARD_TILE) - j * GUARD_TILE);
}

}  // namespace

ErrorDiffusionGuard guardFor(const Analysis &a)
{
    ErrorDiffusionGuard g;
    bool mask = a.kind == KIND_ERROR_DIFFUSION && a.maskRepeat >= MASK_REPEAT_LIMIT;
    bool curve = a.kind == KIND_ERROR_DIFFUSION && diffusedAlongCurve(a);
    if (curve || mask) {
        g.curve = true;
        g.curveLearned = curve ? 0 : MASK_LEARNED_WEIGHT;
        g.fallback = gaussianTaps(CURVE_SIGMA_TENTHS);
        g.fallbackWide = gaussianTaps(CURVE_SMOOTH_SIGMA_TENTHS);
        g.flatTenths = CURVE_COARSE_SIGMA_TENTHS;
        g.flatTaps = g.coarse;
        g.flatWeight = GUARD_ONE;
        g.flatLow = curve ? CURVE_FLAT_LOW_TENTHS : MASK_FLAT_LOW_TENTHS;
        g.flatHigh = curve ? CURVE_FLAT_HIGH_TENTHS : MASK_FLAT_HIGH_TENTHS;
    }
    return g;
}

namespace {

// The weight of the wider fallback Gaussian of each tile of a tile row,
// from the sampled rows of the two Gaussians that measure its detail.
std::vector<int> smoothWeights(const uint8_t *a, const uint8_t *b, int sampled, int width, int low, int high)
{
    std::vector<int64_t> detail = tileDifferences(a, b, sampled, width);
    std::vector<int> ws(detail.size());
    for (size_t j = 0; j < ws.size(); ++j)
        ws[j] = rampDown(detail[j], tilePixels(sampled, width, static_cast<int>(j)), low, high, 10);
    return ws;
}

}  // namespace

void restartGuardSeams(ErrorDiffusionGuard &guard)
{
    guard.above.clear();
    guard.aboveWide.clear();
    guard.aboveDetailed.clear();
    guard.aboveFlat.clear();
}

namespace {

// A Gaussian of the guard's: its taps, where its rows go, and which rows.
struct GaussianJob {
    const GaussianTaps *taps;
    uint8_t *out;
    int step;
};

// Output rows a task of gaussiansOver makes: enough that a task pays the
// window's first rows again only a few times over a tile, few enough that
// a tile's Gaussians spread over many threads.
constexpr int GAUSSIAN_TASK_ROWS = 16;

// The Gaussians of rows y0 .. y1 - 1, each into its own rows, over up to
// threads threads in blocks of rows: a row is made by the same code
// whichever thread makes it.
void gaussiansOver(int threads, const std::vector<GaussianJob> &jobs, const HalftoneRows &h, int y0, int y1)
{
    std::vector<std::pair<size_t, int>> tasks;  // the job, its first output row
    for (size_t j = 0; j < jobs.size(); ++j) {
        int made = (y1 - y0 + jobs[j].step - 1) / jobs[j].step;
        for (int k = 0; k < made; k += GAUSSIAN_TASK_ROWS)
            tasks.push_back({j, k});
    }
    runBands(static_cast<int>(tasks.size()), threads, [&](int t) {
        const GaussianJob &g = jobs[tasks[static_cast<size_t>(t)].first];
        int k = tasks[static_cast<size_t>(t)].second;
        int from = y0 + k * g.step, to = std::min(y1, y0 + (k + GAUSSIAN_TASK_ROWS) * g.step);
        gaussianRows(*g.taps, h, from, to, g.out + static_cast<size_t>(k) * h.width, g.step);
    });
}

// Runs of columns [x0, x1) of a tile row, left to right.
using ColumnRuns = std::vector<std::pair<int, int>>;

// The columns of a tile row where the seamed weight of the tile weights
// row (below the tile row's weights up) may differ from neutral: in the
// rows within the seam with the tile row above (within) or below them. A
// tile's weight reaches its own columns and the seam of its right
// neighbour; a mix by the neutral weight leaves the bytes as they are, so
// nothing else need be made.
ColumnRuns weightedColumns(const std::vector<int> &row, const std::vector<int> &up, int width, bool within, int neutral)
{
    ColumnRuns runs;
    auto add = [&](int a, int b) {
        if (!runs.empty() && runs.back().second == a)
            runs.back().second = b;
        else
            runs.push_back({a, b});
    };
    auto weighted = [&](size_t j) { return row[j] != neutral || (within && up[j] != neutral); };
    for (size_t j = 0; j < row.size(); ++j) {
        int x0 = static_cast<int>(j) * GUARD_TILE, x1 = std::min(width, x0 + GUARD_TILE);
        if (weighted(j))
            add(x0, x1);
        else if (j > 0 && weighted(j - 1))
            add(x0, std::min(x1, x0 + GUARD_SEAM));
    }
    return runs;
}

// A block of a tile row's rows [y0, y1) (from its first) and columns
// [x0, x1) that a pass of the guard works on at once.
struct GuardBlock {
    int y0, y1, x0, x1;
};

// The blocks of a tile row of rows rows where the seamed weights (row,
// up) differ from neutral, or of every column with everyColumn: the
// seam's rows and those below it apart, each cut into parts of rows for
// the threads.
std::vector<GuardBlock> weightedBlocks(const std::vector<int> &row, const std::vector<int> &up, int width, int rows,
                                       int neutral, bool everyColumn, int threads)
{
    std::vector<GuardBlock> blocks;
    int seam = std::min(rows, GUARD_SEAM);
    int part = std::max(GAUSSIAN_TASK_ROWS, (rows + std::max(1, threads) - 1) / std::max(1, threads));
    for (bool within : {true, false}) {
        int a = within ? 0 : seam, b = within ? seam : rows;
        ColumnRuns runs = everyColumn ? ColumnRuns{{0, width}} : weightedColumns(row, up, width, within, neutral);
        for (auto [x0, x1] : runs)
            for (int y = a; y < b; y += part)
                blocks.push_back({y, std::min(b, y + part), x0, x1});
    }
    return blocks;
}

// The seamed weights (ws below up) of columns x0 .. x1 - 1 of row y of a
// tile row, into weight.
void seamedWeights(const std::vector<int> &ws, const std::vector<int> &up, int y, int x0, int x1, int *weight)
{
    for (int x = x0; x < x1; ++x)
        weight[x - x0] = seamedWeight(ws, up, x, y);
}

}  // namespace

namespace {

// Sampled rows of a tile the flat measure makes at a time.
constexpr int FLAT_CHUNK_ROWS = 16;

// The weight smoothWeights gives tile j of the tile row t0 .. t1 - 1 from
// the 3- and 4-pixel Gaussians of its sampled rows (made into fine and
// coarse, rows of the picture's width), without the rows past the point
// where the tile's difference already holds the weight at 0: it only
// grows, and most tiles are far from flat.
int flatTileWeight(const ErrorDiffusionGuard &g, const HalftoneRows &h, int t0, int t1, int j, uint8_t *fine,
                   uint8_t *coarse)
{
    int width = h.width, x0 = j * GUARD_TILE, x1 = std::min(width, x0 + GUARD_TILE);
    int sampled = (t1 - t0 + GUARD_SAMPLE_STEP - 1) / GUARD_SAMPLE_STEP;
    int64_t pixels = tilePixels(sampled, width, j), sum = 0;
    for (int k = 0; k < sampled; k += FLAT_CHUNK_ROWS) {
        int end = std::min(sampled, k + FLAT_CHUNK_ROWS);
        int ya = t0 + k * GUARD_SAMPLE_STEP, yb = std::min(t1, t0 + end * GUARD_SAMPLE_STEP);
        size_t offset = static_cast<size_t>(k) * width;
        gaussianColumns(g.detail, h, ya, yb, x0, x1, fine + offset, GUARD_SAMPLE_STEP);
        gaussianColumns(g.coarse, h, ya, yb, x0, x1, coarse + offset, GUARD_SAMPLE_STEP);
        for (int i = k; i < end; ++i) {
            const uint8_t *a = fine + static_cast<size_t>(i) * width, *b = coarse + static_cast<size_t>(i) * width;
            for (int x = x0; x < x1; ++x)
                sum += std::abs(static_cast<int>(a[x]) - static_cast<int>(b[x]));
        }
        if (10 * sum >= static_cast<int64_t>(g.flatHigh) * pixels)
            return 0;
    }
    return rampDown(sum, pixels, g.flatLow, g.flatHigh, 10);
}

}  // namespace

void guardRows(ErrorDiffusionGuard &guard, const HalftoneRows &h, int y0, int y1, int threads, uint8_t *out)
{
    int width = h.width;
    int tileCols = (width + GUARD_TILE - 1) / GUARD_TILE;
    std::vector<uint8_t> blur(static_cast<size_t>(GUARD_TILE) * width), wide(blur.size()), learned(blur.size());
    for (int t0 = y0; t0 < y1; t0 += GUARD_TILE) {
        int t1 = std::min(y1, t0 + GUARD_TILE);
        int rows = t1 - t0;
        uint8_t *r = out + static_cast<size_t>(t0 - y0) * width;
        // Per tile, on every GUARD_SAMPLE_STEP-th row (plenty for a mean
        // over a tile, at a fraction of the cost): how far the learned
        // result is from the Gaussians, and the two Gaussians from each
        // other. A good restoration of a smooth tile is as smooth as the
        // wider Gaussian, and of a detailed one as sharp as the narrower:
        // it is judged by the nearer of the two.
        int sampled = (rows + GUARD_SAMPLE_STEP - 1) / GUARD_SAMPLE_STEP;
        for (int k = 0; k < sampled; ++k)
            std::copy(r + static_cast<size_t>(k) * GUARD_SAMPLE_STEP * width,
                      r + (static_cast<size_t>(k) * GUARD_SAMPLE_STEP + 1) * width,
                      learned.begin() + static_cast<ptrdiff_t>(k) * width);
        uint8_t *fine = blur.data() + static_cast<size_t>(sampled) * width;
        uint8_t *coarse = wide.data() + static_cast<size_t>(sampled) * width;
        std::vector<GaussianJob> sampledRows = {{&guard.gauss, blur.data(), GUARD_SAMPLE_STEP},
                                                {&guard.wide, wide.data(), GUARD_SAMPLE_STEP}};
        // The coarse detail: for a curve's diffusion what its Gaussians are
        // chosen by, over every tile; for the other kernels only whether a
        // tile is flat, which each tile settles by itself (below).
        bool everyTilesDetail = guard.curve || guard.everyColumn;
        if (everyTilesDetail) {
            sampledRows.push_back({&guard.detail, fine, GUARD_SAMPLE_STEP});
            sampledRows.push_back({&guard.coarse, coarse, GUARD_SAMPLE_STEP});
        }
        gaussiansOver(threads, sampledRows, h, t0, t1);
        std::vector<int64_t> apart = tileDifferences(learned.data(), blur.data(), sampled, width);
        std::vector<int64_t> apartWide = tileDifferences(learned.data(), wide.data(), sampled, width);
        for (size_t j = 0; j < apart.size(); ++j)
            apart[j] = std::min(apart[j], apartWide[j]);
        std::vector<int64_t> detail = tileDifferences(blur.data(), wide.data(), sampled, width);
        std::vector<int> w(static_cast<size_t>(tileCols));
        for (int j = 0; j < tileCols; ++j)
            w[j] = rampDown(apart[j], detail[j], GUARD_RATIO_LOW, GUARD_RATIO_HIGH, 100);
        std::vector<int> ws, wd(w.size(), 0), wf(w.size(), 0);
        if (guard.curve) {
            // The sampled rows of the detail Gaussians go below those of
            // the two above, in the same tiles of rows. The learned model
            // knows no such diffusion, and restores a mask well only in
            // detail: every tile falls back, wholly or but for a share.
            ws = smoothWeights(fine, coarse, sampled, width, CURVE_SMOOTH_LOW_TENTHS, CURVE_SMOOTH_HIGH_TENTHS);
            wd = smoothWeights(fine, coarse, sampled, width, CURVE_DETAILED_LOW_TENTHS, CURVE_DETAILED_HIGH_TENTHS);
            for (size_t j = 0; j < w.size(); ++j) {
                w[j] = guard.curveLearned;
                wd[j] = GUARD_ONE - wd[j];
            }
        } else {
            ws = smoothWeights(blur.data(), wide.data(), sampled, width, GUARD_SMOOTH_LOW_TENTHS,
                               GUARD_SMOOTH_HIGH_TENTHS);
        }
        if (everyTilesDetail)
            wf = smoothWeights(fine, coarse, sampled, width, guard.flatLow, guard.flatHigh);
        else
            runBands(tileCols, threads, [&](int j) {
                wf[static_cast<size_t>(j)] = flatTileWeight(guard, h, t0, t1, j, fine, coarse);
            });
        for (int &x : wf)
            x = x * guard.flatWeight / GUARD_ONE;
        for (int j = 0; j < tileCols; ++j) {
            guard.tiles += 1;
            guard.fellBack += w[j] == 0;
            guard.mixed += w[j] > 0 && w[j] < GUARD_ONE;
            guard.smooth += w[j] < GUARD_ONE && ws[j] > 0;
            guard.flat += wf[j] > 0;
        }
        const std::vector<int> &above = guard.above.empty() ? w : guard.above;
        const std::vector<int> &aboveWide = guard.aboveWide.empty() ? ws : guard.aboveWide;
        const std::vector<int> &aboveDetailed = guard.aboveDetailed.empty() ? wd : guard.aboveDetailed;
        const std::vector<int> &aboveFlat = guard.aboveFlat.empty() ? wf : guard.aboveFlat;
        auto learnedOnly = [](const std::vector<int> &v) {
            return std::all_of(v.begin(), v.end(), [](int x) { return x == GUARD_ONE; });
        };
        auto none = [](const std::vector<int> &v) { return std::all_of(v.begin(), v.end(), [](int x) { return x == 0; }); };
        bool flat = !none(wf) || !none(aboveFlat);
        if (learnedOnly(w) && learnedOnly(above) && !flat) {
            // Every weight is the learned result's: the rows stay as they are.
            guard.above = w;
            guard.aboveWide = ws;
            guard.aboveDetailed = wd;
            guard.aboveFlat = wf;
            continue;
        }
        if (!learnedOnly(w) || !learnedOnly(above)) {
            // The fallback where the learned result's weight is not whole.
            // With the curve, the narrowest Gaussian too, for the detailed
            // tiles (in the learned rows' place, no longer needed).
            std::vector<GuardBlock> blocks =
                weightedBlocks(w, above, width, rows, GUARD_ONE, guard.everyColumn, threads);
            runBands(static_cast<int>(blocks.size()), threads, [&](int k) {
                auto [ya, yb, xa, xb] = blocks[static_cast<size_t>(k)];
                size_t offset = static_cast<size_t>(ya) * width;
                gaussianColumns(guard.fallback, h, t0 + ya, t0 + yb, xa, xb, blur.data() + offset);
                gaussianColumns(guard.fallbackWide, h, t0 + ya, t0 + yb, xa, xb, wide.data() + offset);
                if (guard.curve)
                    gaussianColumns(guard.gauss, h, t0 + ya, t0 + yb, xa, xb, learned.data() + offset);
                for (int y = ya; y < yb; ++y)
                    for (int x = xa; guard.curve && x < xb; ++x) {
                        // The narrowest Gaussian mixed into the narrower one.
                        int wt = seamedWeight(wd, aboveDetailed, x, y);
                        size_t i = static_cast<size_t>(y) * width + x;
                        blur[i] = static_cast<uint8_t>((wt * learned[i] + (GUARD_ONE - wt) * blur[i] + GUARD_ONE / 2) /
                                                       GUARD_ONE);
                    }
                for (int y = ya; y < yb; ++y)
                    for (int x = xa; x < xb; ++x) {
                        int64_t wl = seamedWeight(w, above, x, y), wide_ = seamedWeight(ws, aboveWide, x, y);
                        size_t i = static_cast<size_t>(y) * width + x;
                        int64_t fallback = wide_ * wide[i] + (GUARD_ONE - wide_) * blur[i];
                        int64_t v = wl * GUARD_ONE * r[i] + (GUARD_ONE - wl) * fallback;
                        r[i] = static_cast<uint8_t>((v + GUARD_ONE * GUARD_ONE / 2) / (GUARD_ONE * GUARD_ONE));
                    }
            });
        }
        if (flat) {
            // The flat tiles' Gaussian where a flat tile's share reaches (in
            // the learned rows' place, no longer needed), mixed in.
            std::vector<GuardBlock> blocks = weightedBlocks(wf, aboveFlat, width, rows, 0, guard.everyColumn, threads);
            runBands(static_cast<int>(blocks.size()), threads, [&](int k) {
                auto [ya, yb, xa, xb] = blocks[static_cast<size_t>(k)];
                gaussianColumns(guard.flatTaps, h, t0 + ya, t0 + yb, xa, xb, learned.data() + static_cast<size_t>(ya) * width);
                std::vector<int> weight(static_cast<size_t>(xb - xa));
                for (int y = ya; y < yb; ++y) {
                    // The weights of a row change only within the seam.
                    if (y == ya || y <= GUARD_SEAM)
                        seamedWeights(wf, aboveFlat, y, xa, xb, weight.data());
                    size_t i = static_cast<size_t>(y) * width + xa;
                    const uint8_t *smooth = learned.data() + i;
                    uint8_t *o = r + i;
                    for (int x = 0; x < xb - xa; ++x) {
                        int wt = weight[static_cast<size_t>(x)];
                        o[x] = static_cast<uint8_t>((wt * smooth[x] + (GUARD_ONE - wt) * o[x] + GUARD_ONE / 2) / GUARD_ONE);
                    }
                }
            });
        }
        guard.above = w;
        guard.aboveWide = ws;
        guard.aboveDetailed = wd;
        guard.aboveFlat = wf;
    }
}

int smoothTenthsOf(const Analysis &a)
{
    return a.smoothTenths > 0 ? a.smoothTenths : smoothSigmaTenths(a.sigmaTenths);
}

int threadRows(int count, int threads)
{
    int parts = std::max(1, threads);
    return std::max(MIN_THREAD_ROWS, (count + parts - 1) / parts);
}

void runRowParts(int y0, int y1, int threads, const std::function<void(int, int)> &task)
{
    if (y1 <= y0)
        return;
    int rows = threadRows(y1 - y0, threads);
    int parts = (y1 - y0 + rows - 1) / rows;
    if (parts == 1) {
        task(y0, y1);
        return;
    }
    runBands(parts, threads, [&](int k) { task(y0 + k * rows, std::min(y1, y0 + (k + 1) * rows)); });
}

std::vector<int> smoothTileWeights(const GaussianTaps &narrow, const GaussianTaps &wider, const HalftoneRows &h, int t0,
                                   int t1, uint8_t *narrowOut, uint8_t *widerOut, int low, int high, int step)
{
    int rows = (t1 - t0 + step - 1) / step, width = h.width;
    gaussianRows(narrow, h, t0, t1, narrowOut, step);
    gaussianRows(wider, h, t0, t1, widerOut, step);
    std::vector<int64_t> detail = tileDifferences(narrowOut, widerOut, rows, width);
    std::vector<int> ws(detail.size());
    for (size_t j = 0; j < ws.size(); ++j)
        ws[j] = rampDown(detail[j], tilePixels(rows, width, static_cast<int>(j)), low, high, 10);
    return ws;
}

void blendFrom(const std::vector<int> &ws, const std::vector<int> &up, const uint8_t *smooth, const uint8_t *detailed,
               uint8_t *out, int y0, int rows, int width)
{
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < width; ++x) {
            int wt = seamedWeight(ws, up, x, y0 + y);
            size_t i = static_cast<size_t>(y) * width + x;
            out[i] = static_cast<uint8_t>((wt * smooth[i] + (GUARD_ONE - wt) * detailed[i] + GUARD_ONE / 2) / GUARD_ONE);
        }
}

void blendByTile(const std::vector<int> &ws, const std::vector<int> &up, const uint8_t *smooth, const uint8_t *detailed,
                 uint8_t *out, int rows, int width)
{
    blendFrom(ws, up, smooth, detailed, out, 0, rows, width);
}

void restoreUnknownScreenRows(const Analysis &a, UnknownScreenState &state, const HalftoneRows &h, int y0, int y1,
                              uint8_t *out, const uint8_t *bounds, int threads)
{
    // The Gaussian the screen calls for leaves the most detail; where the
    // picture holds little of it (it differs little from a wider one) the
    // wider one restores better, as for error diffusion, where the screen
    // is dispersed or has few levels: the steps between its levels leave
    // contours in a smooth grey that only a wider Gaussian fills in. A
    // clustered screen of many levels has no such steps, its Gaussian is
    // already wide for its period, and wider only loses detail (0.2 to 1.3
    // dB on smooth pictures).
    int width = h.width;
    bool widen = a.kind != KIND_SCREEN_ESTIMATED || a.thresholdSpread >= DISPERSED_SPREAD ||
                 a.cellY * a.cellX <= FEW_LEVELS;
    GaussianTaps narrow = gaussianTaps(a.sigmaTenths);
    GaussianTaps wider = gaussianTaps(smoothTenthsOf(a));
    bool blend = widen || bounds;
    std::vector<uint8_t> wide(blend ? static_cast<size_t>(GUARD_TILE) * width : 0);
    // Each pass over parts of a tile's rows, on the threads; the projection
    // of a row follows its blend.
    auto project = [&](uint8_t *r, int p0, int p1) {
        if (a.kind == KIND_SCREEN_ESTIMATED)
            projectRows(a.thresholds, a.cellY, a.cellX, h, p0, p1, r);
    };
    for (int t0 = y0; t0 < y1; t0 += GUARD_TILE) {
        int t1 = std::min(y1, t0 + GUARD_TILE);
        int rows = t1 - t0;
        uint8_t *r = out + static_cast<size_t>(t0 - y0) * width;
        auto at = [&](uint8_t *base, int y) { return base + static_cast<size_t>(y - t0) * width; };
        runRowParts(t0, t1, threads, [&](int p0, int p1) {
            gaussianRows(narrow, h, p0, p1, at(r, p0));
            if (blend)
                gaussianRows(wider, h, p0, p1, at(wide.data(), p0));
            else
                project(at(r, p0), p0, p1);
        });
        if (!blend)
            continue;
        std::vector<int64_t> detail = tileDifferences(r, wide.data(), rows, width);
        std::vector<int> ws(detail.size());
        for (size_t j = 0; j < ws.size(); ++j)
            ws[j] = rampDown(detail[j], tilePixels(rows, width, static_cast<int>(j)), GUARD_SMOOTH_LOW_TENTHS,
                             GUARD_SMOOTH_HIGH_TENTHS, 10);
        const std::vector<int> &up = state.above.empty() ? ws : state.above;
        const uint8_t *b = bounds ? bounds + static_cast<size_t>(t0 - y0) * width : nullptr;
        const uint8_t *smooth = widen ? wide.data() : r;
        runRowParts(t0, t1, threads, [&](int p0, int p1) {
            // The weights of a row change only over the seam with the tile
            // row above.
            std::vector<int> weight(static_cast<size_t>(width));
            for (int y = p0 - t0; y < p1 - t0; ++y) {
                if (y == p0 - t0 || y <= GUARD_SEAM)
                    for (int x = 0; x < width; ++x)
                        weight[static_cast<size_t>(x)] = seamedWeight(ws, up, x, y);
                for (int x = 0; x < width; ++x) {
                    int wt = weight[static_cast<size_t>(x)];
                    size_t i = static_cast<size_t>(y) * width + x;
                    int detailed = b ? b[i] : r[i];
                    r[i] = static_cast<uint8_t>((wt * smooth[i] + (GUARD_ONE - wt) * detailed + GUARD_ONE / 2) /
                                                GUARD_ONE);
                }
            }
            project(at(r, p0), p0, p1);
        });
        state.above = ws;
    }
}

void restoreUnknownScreen(const Analysis &a, const HalftoneRows &h, uint8_t *out)
{
    UnknownScreenState state;
    restoreUnknownScreenRows(a, state, h, 0, h.height, out);
}

std::string describeGuard(const ErrorDiffusionGuard &g)
{
    bool mask = g.curve && g.curveLearned > 0;
    char line[400];
    snprintf(line, sizeof line,
             "dehalftone: regions: %lld of %lld tiles of %d x %d fell back to a Gaussian, %lld mixed with it "
             "(%s); %lld of these smooth, where "
             "the Gaussian is %.1f wide, not %.1f%s; %lld flat, which took %sthe %.1f-pixel Gaussian\n",
             static_cast<long long>(g.fellBack), static_cast<long long>(g.tiles), GUARD_TILE, GUARD_TILE,
             static_cast<long long>(g.mixed),
             mask ? "every tile of a tiled mask, which the learned result restores well only in detail"
                  : "there the learned result strayed from the halftone's local means",
             static_cast<long long>(g.smooth),
             (g.curve ? CURVE_SMOOTH_SIGMA_TENTHS : GUARD_SMOOTH_SIGMA_TENTHS) / 10.0,
             (g.curve ? CURVE_SIGMA_TENTHS : GUARD_SIGMA_TENTHS) / 10.0,
             mask ? " (for a tiled mask)" : g.curve ? " (for error diffusion along a curve)" : "",
             static_cast<long long>(g.flat), g.flatWeight < GUARD_ONE ? "a share of " : "", g.flatTenths / 10.0);
    return line;
}
