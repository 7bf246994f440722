#include "bounds.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "analysis.h"
#include "fallback.h"

namespace {

// What a pixel that bounds nothing on a side holds there: beyond every
// threshold (0 .. 255), so that it never moves a maximum or a minimum.
constexpr int16_t NO_LOWER = -1;
constexpr int16_t NO_UPPER = 257;
// A bracket with no bound on a side ends at black or white.
constexpr int LOWEST = 0;
constexpr int HIGHEST = 256;

// The windows reach half the cell each way: over the sample and the corpus
// larger ones agree too seldom to change a result.
int radiusOf(int cellY, int cellX)
{
    return (std::max(cellY, cellX) + 1) / 2;
}
static_assert((MAX_CELL + 1) / 2 + BOUNDS_SMOOTH_RADIUS <= RESTORE_HALO, "a band reads only the rows its halo holds");

// The bounds of rows first .. first + count - 1 of the picture (a row
// outside it bounds nothing), each with radius columns of nothing on both
// sides: a set pixel's threshold in lower, a clear one's in upper.
struct BoundRows {
    int stride = 0;
    std::vector<int16_t> lower, upper;
};

BoundRows boundRows(const Analysis &a, const HalftoneRows &h, int first, int count, int radius)
{
    BoundRows b;
    b.stride = h.width + 2 * radius;
    size_t size = static_cast<size_t>(count) * b.stride;
    b.lower.assign(size, NO_LOWER);
    b.upper.assign(size, NO_UPPER);
    for (int i = 0; i < count; ++i) {
        int q = first + i;
        if (q < 0 || q >= h.height)
            continue;
        const uint8_t *row = h.rows + static_cast<size_t>(q % h.ringRows) * h.width;
        const int *t = a.thresholds.data() + static_cast<size_t>(q % a.cellY) * a.cellX;
        int16_t *lo = b.lower.data() + static_cast<size_t>(i) * b.stride + radius;
        int16_t *hi = b.upper.data() + static_cast<size_t>(i) * b.stride + radius;
        for (int x = 0; x < h.width; ++x) {
            int16_t tx = static_cast<int16_t>(t[x % a.cellX]);
            (row[x] ? lo[x] : hi[x]) = tx;
        }
    }
    return b;
}

// Twice the middle of the bracket of the largest agreeing window of every
// pixel of rows e0 .. e0 + count - 1, or -1 where even the 3 x 3 window's
// bounds contradict each other. The windows grow one ring at a time: the
// ring of radius r is the rows r above and below, at full width (a row's
// running bound over 2 r + 1 columns), and the columns r left and right
// between them (a column's running bound over the 2 r - 1 rows of the
// window before).
struct Brackets {
    std::vector<int32_t> middle;     // twice the middle, or -1
    std::vector<int16_t> low, high;  // the bracket, where middle is not -1
};

Brackets bracketsOf(const Analysis &a, const HalftoneRows &h, int e0, int count)
{
    int radius = radiusOf(a.cellY, a.cellX), width = h.width;
    BoundRows b = boundRows(a, h, e0 - radius, count + 2 * radius, radius);
    int stride = b.stride;
    std::vector<int16_t> rowLo = b.lower, rowHi = b.upper;
    auto bandRows = [&](const std::vector<int16_t> &v) {
        return std::vector<int16_t>(v.begin() + static_cast<std::ptrdiff_t>(radius) * stride,
                                    v.begin() + static_cast<std::ptrdiff_t>(radius + count) * stride);
    };
    std::vector<int16_t> colLo = bandRows(b.lower), colHi = bandRows(b.upper);
    std::vector<int16_t> lo = colLo, hi = colHi;
    Brackets br;
    std::vector<int32_t> &middle = br.middle;
    middle.assign(static_cast<size_t>(count) * width, -1);
    br.low.assign(middle.size(), 0);
    br.high.assign(middle.size(), 0);
    std::vector<uint8_t> agree(middle.size(), 1);
    for (int r = 1; r <= radius; ++r) {
        for (int i = 0; i < count + 2 * radius; ++i) {
            size_t o = static_cast<size_t>(i) * stride + radius;
            for (int x = 0; x < width; ++x) {
                rowLo[o + x] = std::max({rowLo[o + x], b.lower[o + x - r], b.lower[o + x + r]});
                rowHi[o + x] = std::min({rowHi[o + x], b.upper[o + x - r], b.upper[o + x + r]});
            }
        }
        bool any = false;
        for (int j = 0; j < count; ++j) {
            size_t c = static_cast<size_t>(j) * stride + radius;
            size_t up = static_cast<size_t>(j + radius - r) * stride + radius;
            size_t down = static_cast<size_t>(j + radius + r) * stride + radius;
            int16_t *l = lo.data() + c, *u = hi.data() + c;
            for (int x = 0; x < width; ++x) {
                l[x] = std::max({l[x], rowLo[up + x], rowLo[down + x], colLo[c + x - r], colLo[c + x + r]});
                u[x] = std::min({u[x], rowHi[up + x], rowHi[down + x], colHi[c + x - r], colHi[c + x + r]});
            }
            int32_t *mid = middle.data() + static_cast<size_t>(j) * width;
            uint8_t *ok = agree.data() + static_cast<size_t>(j) * width;
            int16_t *bl = br.low.data() + static_cast<size_t>(j) * width;
            int16_t *bh = br.high.data() + static_cast<size_t>(j) * width;
            int still = 0;
            for (int x = 0; x < width; ++x) {
                int a0 = std::max<int>(l[x], LOWEST), b0 = std::min<int>(u[x], HIGHEST);
                uint8_t holds = ok[x] & static_cast<uint8_t>(a0 < b0);
                mid[x] = holds ? a0 + b0 : mid[x];
                bl[x] = holds ? static_cast<int16_t>(a0) : bl[x];
                bh[x] = holds ? static_cast<int16_t>(b0) : bh[x];
                ok[x] = holds;
                still |= holds;
            }
            any = any || still != 0;
            for (int x = 0; x < width; ++x) {
                colLo[c + x] = std::max({colLo[c + x], b.lower[up + x], b.lower[down + x]});
                colHi[c + x] = std::min({colHi[c + x], b.upper[up + x], b.upper[down + x]});
            }
        }
        if (!any)
            break;
    }
    return br;
}

// The pass down the columns of smoothRows (across: the rows already
// smoothed along, from row e0), summed in Sum, and the grey it gives.
template <typename Sum>
void smoothColumns(const GaussianTaps &g, const std::vector<int32_t> &across, int e0, int y0, int y1, int width,
                   int height, int64_t total, uint8_t *out)
{
    int radius = static_cast<int>(g.taps.size()) / 2;
    std::vector<Sum> sum(static_cast<size_t>(width));
    // (sum + total) / (2 total), rounded toward zero as the integer
    // quotient is, then clamped: the numerator is a whole number below
    // 2^53 in size, so the double quotient never crosses a whole number
    // the true one does not reach (clamping it first changes nothing), and
    // it runs in lanes where an integer division would not.
    double twice = 2.0 * static_cast<double>(total);
    for (int y = y0; y < y1; ++y) {
        std::fill(sum.begin(), sum.end(), 0);
        for (int k = -radius; k <= radius; ++k) {
            Sum t = static_cast<Sum>(g.taps[static_cast<size_t>(k + radius)]);
            const int32_t *p = across.data() + static_cast<size_t>(reflectIndex(y + k, height) - e0) * width;
            for (int x = 0; x < width; ++x)
                sum[static_cast<size_t>(x)] += t * static_cast<Sum>(p[x]);
        }
        uint8_t *dst = out + static_cast<size_t>(y - y0) * width;
        for (int x = 0; x < width; ++x) {
            double q = (static_cast<double>(sum[static_cast<size_t>(x)]) + static_cast<double>(total)) / twice;
            dst[x] = static_cast<uint8_t>(static_cast<int>(std::clamp(q, 0.0, 255.0)));
        }
    }
}

// The Gaussian of twice-grey values m (rows e0 .. of the band, width
// each) at rows y0 .. y1 - 1, reflected at the picture's edges, as grey
// rounded half up.
void smoothRows(const GaussianTaps &g, const std::vector<int32_t> &m, int e0, int y0, int y1, int width, int height,
                uint8_t *out)
{
    int radius = static_cast<int>(g.taps.size()) / 2;
    int count = static_cast<int>(m.size()) / width;
    std::vector<int32_t> across(m.size()), padded(static_cast<size_t>(width + 2 * radius));
    for (int j = 0; j < count; ++j) {
        const int32_t *src = m.data() + static_cast<size_t>(j) * width;
        padReflected(src, width, radius, padded.data());
        int32_t *dst = across.data() + static_cast<size_t>(j) * width;
        std::fill(dst, dst + width, 0);
        for (int k = 0; k <= 2 * radius; ++k) {
            int32_t t = g.taps[static_cast<size_t>(k)];
            const int32_t *p = padded.data() + k;
            for (int x = 0; x < width; ++x)
                dst[x] += t * p[x];
        }
    }
    int64_t total = static_cast<int64_t>(g.sum) * g.sum;
    // The values are twice a grey (0 .. 2 HIGHEST), so the sums down the
    // columns are at most 2 HIGHEST total: within 32 bits unsigned for the
    // smoothing Gaussian, where they run in twice the lanes of 64.
    if (2 * HIGHEST * total + total < (int64_t{1} << 32))
        smoothColumns<uint32_t>(g, across, e0, y0, y1, width, height, total, out);
    else
        smoothColumns<int64_t>(g, across, e0, y0, y1, width, height, total, out);
}

}  // namespace

int heldSigmaTenths(const Analysis &a)
{
    return std::min(smoothSigmaTenths(a.sigmaTenths), 10 * BOUNDS_STAND_IN_RADIUS / 3);
}

void restoreByBoundsRows(const Analysis &a, const HalftoneRows &h, int y0, int y1, uint8_t *out,
                         uint8_t *clampedOut)
{
    int width = h.width, height = h.height;
    GaussianTaps g = gaussianTaps(BOUNDS_SIGMA_TENTHS);
    int e0 = std::max(0, y0 - BOUNDS_SMOOTH_RADIUS), e1 = std::min(height, y1 + BOUNDS_SMOOTH_RADIUS);
    // The stand-in: the Gaussian the screen calls for, projected.
    std::vector<uint8_t> standIn(static_cast<size_t>(e1 - e0) * width);
    gaussianRows(gaussianTaps(std::min(a.sigmaTenths, 10 * BOUNDS_STAND_IN_RADIUS / 3)), h, e0, e1, standIn.data());
    projectRows(a.thresholds, a.cellY, a.cellX, h, e0, e1, standIn.data());
    Brackets br = bracketsOf(a, h, e0, e1 - e0);
    if (clampedOut) {
        // The stand-in held within each pixel's bracket: the local mean
        // wherever the bounds allow it, the nearer bound where they do not.
        std::vector<int32_t> c(br.middle.size());
        std::vector<uint8_t> target(standIn.size());
        gaussianRows(gaussianTaps(heldSigmaTenths(a)), h, e0, e1, target.data());
        for (size_t i = 0; i < c.size(); ++i)
            c[i] = br.middle[i] < 0 ? 2 * standIn[i] : 2 * std::clamp<int>(target[i], br.low[i], br.high[i] - 1);
        smoothRows(g, c, e0, y0, y1, width, height, clampedOut);
        projectRows(a.thresholds, a.cellY, a.cellX, h, y0, y1, clampedOut);
    }
    std::vector<int32_t> &m = br.middle;
    for (size_t i = 0; i < m.size(); ++i)
        if (m[i] < 0)
            m[i] = 2 * standIn[i];
    smoothRows(g, m, e0, y0, y1, width, height, out);
    projectRows(a.thresholds, a.cellY, a.cellX, h, y0, y1, out);
}

void restoreClusteredRows(const Analysis &a, UnknownScreenState &state, const HalftoneRows &h, int y0, int y1,
                          uint8_t *out, int threads)
{
    int width = h.width;
    GaussianTaps narrow = gaussianTaps(a.sigmaTenths);
    GaussianTaps wider = gaussianTaps(smoothSigmaTenths(a.sigmaTenths));
    std::vector<uint8_t> n(static_cast<size_t>(GUARD_TILE) * width), w(n.size());
    std::vector<std::vector<int>> weights;
    bool anySmooth = false;
    for (int t0 = y0; t0 < y1; t0 += GUARD_TILE) {
        weights.push_back(smoothTileWeights(narrow, wider, h, t0, std::min(y1, t0 + GUARD_TILE), n.data(), w.data(),
                                            CLUSTERED_SMOOTH_LOW_TENTHS, CLUSTERED_SMOOTH_HIGH_TENTHS, GUARD_SAMPLE_STEP));
        for (const std::vector<int> *v : {&weights.back(), &state.above})
            anySmooth = anySmooth || std::any_of(v->begin(), v->end(), [](int x) { return x > 0; });
        for (int x : weights.back()) {
            state.tiles += 1;
            state.held += x == GUARD_ONE;
            state.mixed += x > 0 && x < GUARD_ONE;
        }
    }
    std::vector<uint8_t> held(anySmooth ? static_cast<size_t>(y1 - y0) * width : 0);
    runRowParts(y0, y1, threads, [&](int p0, int p1) {
        size_t offset = static_cast<size_t>(p0 - y0) * width;
        // Where every tile takes the middles the held Gaussian is not needed.
        restoreByBoundsRows(a, h, p0, p1, out + offset, anySmooth ? held.data() + offset : nullptr);
    });
    if (!anySmooth) {
        state.above = weights.back();
        return;
    }
    for (size_t k = 0; k < weights.size(); ++k) {
        int t0 = y0 + static_cast<int>(k) * GUARD_TILE;
        const std::vector<int> &ws = weights[k];
        const std::vector<int> &up = state.above.empty() ? ws : state.above;
        // Both are within the bounds every pixel sets, and so is any mix.
        size_t offset = static_cast<size_t>(t0 - y0) * width;
        blendByTile(ws, up, held.data() + offset, out + offset, out + offset, std::min(y1, t0 + GUARD_TILE) - t0, width);
        state.above = ws;
    }
}

void restoreEstimatedScreenRows(const Analysis &a, UnknownScreenState &state, const HalftoneRows &h, int y0, int y1,
                                uint8_t *out, int threads)
{
    auto byBounds = [&](uint8_t *to) {
        runRowParts(y0, y1, threads, [&](int p0, int p1) {
            restoreByBoundsRows(a, h, p0, p1, to + static_cast<size_t>(p0 - y0) * h.width);
        });
    };
    if (a.thresholdSpread < DISPERSED_SPREAD) {
        restoreClusteredRows(a, state, h, y0, y1, out, threads);
        return;
    }
    std::vector<uint8_t> bounds(static_cast<size_t>(y1 - y0) * h.width);
    byBounds(bounds.data());
    restoreUnknownScreenRows(a, state, h, y0, y1, out, bounds.data(), threads);
}

std::string describeHeldTiles(const Analysis &a, const UnknownScreenState &s)
{
    char line[300];
    snprintf(line, sizeof line,
             "dehalftone: regions: %lld of %lld tiles of %d x %d were smooth and took the Gaussian, sigma %.1f, "
             "held within each pixel's bracket, %lld mixed it with the brackets' middles, the rest the middles "
             "alone\n",
             static_cast<long long>(s.held), static_cast<long long>(s.tiles), GUARD_TILE, GUARD_TILE,
             heldSigmaTenths(a) / 10.0, static_cast<long long>(s.mixed));
    return line;
}

size_t boundsWorkingBytes(int width, int rows)
{
    size_t radius = (MAX_CELL + 1) / 2;
    size_t stride = static_cast<size_t>(width) + 2 * radius;
    size_t band = static_cast<size_t>(rows) + 2 * BOUNDS_SMOOTH_RADIUS;
    // Four rows of bounds with the windows' reach, four without, and per
    // pixel the stand-in, the middle, the agreement and the first pass of
    // the Gaussian; for a clustered screen also the bracket, the held
    // Gaussian's target, its doubled value and its result.
    return (band + 2 * radius) * stride * 4 * sizeof(int16_t) + band * stride * 4 * sizeof(int16_t) +
           band * static_cast<size_t>(width) * (2 * sizeof(int32_t) + 2) +
           band * static_cast<size_t>(width) * (2 * sizeof(int16_t) + sizeof(int32_t) + 2);
}

size_t boundsWorkingBytes(int width, int rows, int threads)
{
    int part = std::min(rows, threadRows(rows, threads));
    int parts = (rows + part - 1) / part;
    return static_cast<size_t>(std::min(parts, std::max(1, threads))) * boundsWorkingBytes(width, part);
}
