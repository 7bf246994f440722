/*
 * Decides what kind of halftone a 0/1 picture is from how pixels differ from their surroundings.
 * forEachResidual feeds 64 times a pixel's difference from its 8 x 8 mean to two paths.
 * residualTable folds those values onto positions modulo 8, and the table is compared with the
 * known screens at every phase and measured for how much a pattern of period 8 explains.
 * screenPeriod correlates the residuals of the central region with shifted copies of themselves.
 * detectHalftone weighs both, and a period above SCREEN_SIZE overrides any screen match.
 */
#include "detect.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr int BOX = 8;
constexpr int BOX_ABOVE = 4;  // the box covers rows y - 4 .. y + 3 (and so for columns)
// The period is measured on the centre of the picture only: a screen repeats
// everywhere, and this keeps the cost bounded on large pages.
constexpr int PERIOD_REGION = 512;

// Runs fn(y, x, r) for every pixel whose box lies inside the picture, in
// row-major order. Column sums of the box rows slide down the picture, so
// the work per pixel is constant.
template <typename Fn>
void forEachResidual(const uint8_t *h, int width, int height, int y0, int y1, int x0, int x1, Fn fn)
{
    if (width < BOX || height < BOX)
        return;
    std::vector<int> column(static_cast<size_t>(width), 0);
    for (int y = y0; y < y1; ++y) {
        // The box must fit: for height 16 the rows kept are 4 to 12, as the box of row 12 reaches
        // down to 15. Other rows give no call, so callers see no residual for the border.
        if (y < BOX_ABOVE || y > height - BOX + BOX_ABOVE)
            continue;
        std::fill(column.begin(), column.end(), 0);
        for (int k = y - BOX_ABOVE; k < y - BOX_ABOVE + BOX; ++k) {
            const uint8_t *row = h + static_cast<size_t>(k) * width;
            for (int x = 0; x < width; ++x)
                column[x] += row[x];
        }
        const uint8_t *row = h + static_cast<size_t>(y) * width;
        int xs = std::max(x0, BOX_ABOVE);
        int xe = std::min(x1, width - BOX + BOX_ABOVE + 1);
        if (xs >= xe)
            continue;
        int box = 0;
        for (int k = xs - BOX_ABOVE; k < xs - BOX_ABOVE + BOX; ++k)
            box += column[k];
        for (int x = xs; x < xe; ++x) {
            // For samples of 0 and 1 with 16 set in the box, a set pixel gives 64 - 16 = 48 and a
            // clear one -16. The pixel lies in its own box, so the range is -63 to 63.
            fn(y, x, BOX * BOX * row[x] - box);
            // The test keeps the slide from reading one column past the end after the last pixel.
            if (x + 1 < xe)
                box += column[x + 1 - BOX_ABOVE + BOX - 1] - column[x - BOX_ABOVE];
        }
    }
}

// Normalised autocorrelations of the residual image for lags 2..MAX_PERIOD,
// along one direction (step 1 along x, step width along y).
int periodOf(const std::vector<int16_t> &r, int w, int h, bool alongY)
{
    double energy = 0.0;
    for (int v : r)
        energy += static_cast<double>(v) * v;
    if (energy == 0.0)
        return 0;
    double a[MAX_PERIOD + 1] = {};
    double best = 0.0;
    ResidualProductsFn products = bestResidualProducts();
    for (int lag = 2; lag <= MAX_PERIOD; ++lag) {
        int ys = alongY ? h - lag : h;
        int xs = alongY ? w : w - lag;
        int64_t sum = products(r.data(), r.data() + (alongY ? static_cast<size_t>(lag) * w : lag), w, ys, xs);
        a[lag] = static_cast<double>(sum) / energy;
        best = std::max(best, a[lag]);
    }
    if (best < PERIODIC_LIMIT)
        return 0;
    // A screen also repeats at multiples of its period, so the shortest lag near the best is
    // taken: with 0.90 at lag 4 and 0.95 at lag 8 the bar is 0.76 and 4 is returned.
    for (int lag = 2; lag <= MAX_PERIOD; ++lag)
        if (a[lag] >= 0.8 * best)
            return lag;
    return 0;
}

}  // namespace

void residualTable(const uint8_t *h, int width, int height, ResidualTable *t)
{
    *t = ResidualTable{};
    int64_t energy = 0;
    forEachResidual(h, width, height, 0, height, 0, width, [&](int y, int x, int r) {
        t->sum[y % 8][x % 8] += r;
        t->count[y % 8][x % 8] += 1;
        energy += static_cast<int64_t>(r) * r;
    });
    t->energy = static_cast<double>(energy);
}

double patternEnergy(const ResidualTable &t)
{
    if (t.energy == 0.0)
        return 0.0;
    double explained = 0.0;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            if (t.count[i][j] > 0)
                explained += static_cast<double>(t.sum[i][j]) * static_cast<double>(t.sum[i][j]) /
                             static_cast<double>(t.count[i][j]);
    // Lies between 0 and 1: the energy that the means of the 64 positions account for, over the
    // whole. It is 1 when the residual depends on nothing but the position modulo 8.
    return explained / t.energy;
}

double screenCorrelation(const int64_t table[8][8], int screen, int py, int px)
{
    const ScreenMatrix &m = screenMatrix(screen);
    double mean = 0.0;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            mean += static_cast<double>(table[i][j]);
    mean /= 64.0;
    double cross = 0.0, tt = 0.0, ss = 0.0;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            double t = static_cast<double>(table[i][j]) - mean;
            // A phase moves the matrix with wrap-around: with py = 3, table row 6 meets matrix row
            // 1.
            double s = m[(i + py) % 8][(j + px) % 8] - 31.5;
            cross += t * s;
            tt += t * t;
            ss += s * s;
        }
    if (tt == 0.0)
        return 0.0;
    return cross / std::sqrt(tt * ss);
}

std::vector<int16_t> residualRegion(const uint8_t *h, int width, int height, int y0, int x0, int rows, int cols)
{
    // Positions whose box leaves the picture keep this 0 and add nothing to later sums.
    std::vector<int16_t> r(static_cast<size_t>(rows) * cols, 0);
    forEachResidual(h, width, height, y0, y0 + rows, x0, x0 + cols, [&](int y, int x, int v) {
        r[static_cast<size_t>(y - y0) * cols + (x - x0)] = static_cast<int16_t>(v);
    });
    return r;
}

int64_t residualProductsPlain(const int16_t *a, const int16_t *b, size_t stride, int rows, int n)
{
    int64_t total = 0;
    for (int y = 0; y < rows; ++y) {
        const int16_t *ra = a + y * stride, *rb = b + y * stride;
        for (int x0 = 0; x0 < n; x0 += RESIDUAL_RUN) {
            // No product of two residuals exceeds 63 * 63 = 3969 in size, so 32 bits hold a run of
            // up to 541064 terms; the 64-bit total takes over between runs.
            int32_t sum = 0;
            int end = std::min(n, x0 + RESIDUAL_RUN);
            for (int x = x0; x < end; ++x)
                sum += ra[x] * rb[x];
            total += sum;
        }
    }
    return total;
}

void screenPeriod(const uint8_t *h, int width, int height, int *periodY, int *periodX)
{
    *periodY = *periodX = 0;
    int w = std::min(width, PERIOD_REGION);
    int hh = std::min(height, PERIOD_REGION);
    int x0 = (width - w) / 2, y0 = (height - hh) / 2;
    std::vector<int16_t> r = residualRegion(h, width, height, y0, x0, hh, w);
    r.resize(r.size() + RESIDUAL_PAD, 0);  // read past the rows by the vector forms
    *periodX = periodOf(r, w, hh, false);
    *periodY = periodOf(r, w, hh, true);
}

Detection detectHalftone(const uint8_t *h, int width, int height)
{
    Detection d;
    ResidualTable table;
    residualTable(h, width, height, &table);
    d.patternEnergy = patternEnergy(table);
    double best = 0.0;
    int bestScreen = -1;
    for (int s = 0; s < SCREEN_COUNT; ++s) {
        d.correlation[s] = 0.0;
        for (int py = 0; py < 8; ++py)
            for (int px = 0; px < 8; ++px) {
                double c = screenCorrelation(table.sum, s, py, px);
                // A position with a low threshold is set more often, so a matching screen
                // correlates negatively and the lowest value wins. Starting from 0, a screen with
                // no negative phase keeps 0 and cannot become the best.
                if (c < d.correlation[s]) {
                    d.correlation[s] = c;
                    d.bestPhase[s][0] = py;
                    d.bestPhase[s][1] = px;
                }
            }
        if (d.correlation[s] < best) {
            best = d.correlation[s];
            bestScreen = s;
        }
    }
    screenPeriod(h, width, height, &d.periodY, &d.periodX);
    if (std::max(d.periodY, d.periodX) > SCREEN_SIZE) {
        d.kind = KIND_COARSE;
    } else if (bestScreen >= 0 && best < SCREEN_CORRELATION_LIMIT && d.patternEnergy >= PATTERN_ENERGY_LIMIT) {
        d.kind = bestScreen == SCREEN_BAYER ? KIND_DISPERSED : KIND_CLUSTERED;
        d.phaseY = d.bestPhase[bestScreen][0];
        d.phaseX = d.bestPhase[bestScreen][1];
    }
    return d;
}
