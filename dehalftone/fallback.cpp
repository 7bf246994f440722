#include "fallback.h"

#include <algorithm>
#include <cstdio>

#include "analysis.h"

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
        int64_t tap = static_cast<int64_t>(65536.0 * expNegative(t) + 0.5);
        g.taps.push_back(tap);
        g.sum += tap;
    }
    return g;
}

void gaussianRows(const GaussianTaps &g, const HalftoneRows &h, int y0, int y1, uint8_t *out)
{
    int width = h.width;
    int radius = static_cast<int>(g.taps.size()) / 2;
    int64_t total = g.sum * g.sum;
    std::vector<int64_t> column(static_cast<size_t>(width));
    std::vector<int64_t> padded(static_cast<size_t>(width) + 2 * radius);
    for (int y = y0; y < y1; ++y) {
        // Down the column first (0/1 samples), then along the row.
        std::fill(column.begin(), column.end(), 0);
        for (int k = -radius; k <= radius; ++k) {
            const uint8_t *row = rowOf(h, y + k);
            int64_t tap = g.taps[static_cast<size_t>(k + radius)];
            for (int x = 0; x < width; ++x)
                column[x] += tap * row[x];
        }
        for (int x = -radius; x < width + radius; ++x)
            padded[static_cast<size_t>(x + radius)] = column[reflectIndex(x, width)];
        uint8_t *dst = out + static_cast<size_t>(y - y0) * width;
        for (int x = 0; x < width; ++x) {
            int64_t acc = 0;
            for (int k = 0; k <= 2 * radius; ++k)
                acc += g.taps[static_cast<size_t>(k)] * padded[static_cast<size_t>(x + k)];
            dst[x] = static_cast<uint8_t>((255 * acc + total / 2) / total);
        }
    }
}

void projectRows(const std::vector<int> &thresholds, int cellY, int cellX, const HalftoneRows &h, int y0, int y1,
                 uint8_t *out)
{
    int width = h.width;
    for (int y = y0; y < y1; ++y) {
        const uint8_t *hin = rowOf(h, y);
        const int *t = thresholds.data() + static_cast<size_t>(y % cellY) * cellX;
        uint8_t *dst = out + static_cast<size_t>(y - y0) * width;
        for (int x = 0; x < width; ++x) {
            int v = dst[x], tx = t[x % cellX];
            v = hin[x] ? std::max(v, tx) : std::min(v, tx - 1);
            dst[x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    }
}

namespace {

// The learned weight of a tile from its mean absolute difference sum / count.
int tileWeight(int64_t sum, int64_t count)
{
    int64_t high = GUARD_HIGH_TENTHS * count - 10 * sum;
    int64_t span = static_cast<int64_t>(GUARD_HIGH_TENTHS - GUARD_LOW_TENTHS) * count;
    return static_cast<int>(std::clamp<int64_t>(GUARD_ONE * high / span, 0, GUARD_ONE));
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

void guardRows(ErrorDiffusionGuard &guard, const HalftoneRows &h, int y0, int y1, uint8_t *out)
{
    int width = h.width;
    int tileCols = (width + GUARD_TILE - 1) / GUARD_TILE;
    std::vector<uint8_t> blur(static_cast<size_t>(GUARD_TILE) * width);
    for (int t0 = y0; t0 < y1; t0 += GUARD_TILE) {
        int t1 = std::min(y1, t0 + GUARD_TILE);
        int rows = t1 - t0;
        uint8_t *r = out + static_cast<size_t>(t0 - y0) * width;
        gaussianRows(guard.gauss, h, t0, t1, blur.data());
        std::vector<int64_t> sum(static_cast<size_t>(tileCols), 0);
        for (size_t i = 0; i < static_cast<size_t>(rows) * width; ++i)
            sum[(i % width) / GUARD_TILE] += std::abs(static_cast<int>(r[i]) - static_cast<int>(blur[i]));
        std::vector<int> w(static_cast<size_t>(tileCols));
        for (int j = 0; j < tileCols; ++j) {
            int cols = std::min(width, (j + 1) * GUARD_TILE) - j * GUARD_TILE;
            w[j] = tileWeight(sum[j], static_cast<int64_t>(rows) * cols);
            guard.tiles += 1;
            guard.fellBack += w[j] == 0;
            guard.mixed += w[j] > 0 && w[j] < GUARD_ONE;
        }
        const std::vector<int> &above = guard.above.empty() ? w : guard.above;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < width; ++x) {
                int j = x / GUARD_TILE, d = x - j * GUARD_TILE;
                int here = seamWeight(j > 0 ? w[j - 1] : w[j], w[j], d);
                int up = seamWeight(j > 0 ? above[j - 1] : above[j], above[j], d);
                int wt = seamWeight(up, here, y);
                size_t i = static_cast<size_t>(y) * width + x;
                r[i] = static_cast<uint8_t>((wt * r[i] + (GUARD_ONE - wt) * blur[i] + GUARD_ONE / 2) / GUARD_ONE);
            }
        guard.above = w;
    }
}

void restoreUnknownScreen(const Analysis &a, const HalftoneRows &h, uint8_t *out)
{
    gaussianRows(gaussianTaps(a.sigmaTenths), h, 0, h.height, out);
    if (a.kind == KIND_SCREEN_ESTIMATED)
        projectRows(a.thresholds, a.cellY, a.cellX, h, 0, h.height, out);
}

std::string describeGuard(const ErrorDiffusionGuard &g)
{
    char line[256];
    snprintf(line, sizeof line,
             "dehalftone: regions: %lld of %lld tiles of %d x %d fell back to a Gaussian (sigma %.1f), %lld mixed "
             "with it: there the learned result strayed from the halftone's local means\n",
             static_cast<long long>(g.fellBack), static_cast<long long>(g.tiles), GUARD_TILE, GUARD_TILE,
             GUARD_SIGMA_TENTHS / 10.0, static_cast<long long>(g.mixed));
    return line;
}
