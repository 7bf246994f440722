#include "cascade.h"

#include <algorithm>

#include <atomic>
#include <new>

#include "parallel.h"
#include "screens.h"

namespace {

constexpr int LANE_CONSTANT = 11 * LANE_ROW + 5 * EST_LANE_ROW;

// Working rows of one thread, kept from band to band so that a band does
// not pay for fresh zeroed pages. Grown when a band needs more; what is in
// it from an earlier band is overwritten before it is read (or, in the
// padding that only meets zero weights, is a finite value).
template <typename T>
T *scratch(std::vector<T> &v, size_t n)
{
    if (v.size() < n)
        v.resize(n);
    return v.data();
}

const uint8_t *halftoneRow(const HalftoneRows &h, int q)
{
    return h.rows + static_cast<size_t>(q % h.ringRows) * h.width;
}

// Copies picture row q (reflected) with pad reflected columns on each side.
template <typename T>
void paddedRow(const HalftoneRows &h, int q, int pad, T *dst)
{
    int width = h.width;
    const uint8_t *src = halftoneRow(h, reflectIndex(q, h.height));
    for (int x = -pad; x < 0; ++x)
        dst[x + pad] = static_cast<T>(src[reflectIndex(x, width)]);
    for (int x = 0; x < width; ++x)
        dst[x + pad] = static_cast<T>(src[x]);
    for (int x = width; x < width + pad; ++x)
        dst[x + pad] = static_cast<T>(src[reflectIndex(x, width)]);
}

// The Gaussian stand-in of rows r0 .. r1 - 1, grey * 256. Both passes stay
// within 32 bits: a pass adds at most 4096 times its input.
void fallbackRows(const Model &model, const HalftoneRows &h, int r0, int r1, std::vector<int32_t> &g)
{
    int width = h.width;
    const std::vector<int32_t> &taps = model.fallbackTaps;
    int radius = static_cast<int>(taps.size()) / 2;
    int count = 2 * radius + 1;
    // The rows smoothed along the row, for the last count rows made (row k
    // is picture row r0 - radius + k, reflected): the pass down the column
    // reads just those, and so few stay in cache.
    thread_local std::vector<int32_t> horizRows;
    int32_t *ring = scratch(horizRows, static_cast<size_t>(count) * width);
    auto slot = [&](int k) { return ring + static_cast<size_t>(k % count) * width; };
    FallbackRowFn pass = bestFallbackRow();
    std::vector<int32_t> src(static_cast<size_t>(width) + 2 * radius);
    const int32_t *in[2 * MAX_FALLBACK_RADIUS + 1];
    auto smoothRow = [&](int k) {
        paddedRow(h, r0 - radius + k, radius, src.data());
        for (int t = 0; t < count; ++t)
            in[t] = src.data() + t;
        pass(taps.data(), count, in, width, false, slot(k));
    };
    for (int k = 0; k < count - 1; ++k)
        smoothRow(k);
    g.resize(static_cast<size_t>(r1 - r0) * width);
    for (int y = 0; y < r1 - r0; ++y) {
        smoothRow(y + count - 1);
        for (int t = 0; t < count; ++t)
            in[t] = slot(y + t);
        pass(taps.data(), count, in, width, true, g.data() + static_cast<size_t>(y) * width);
    }
}

// The bits of the four pixels x .. x + 3 of a row, pixel x + j at bit j,
// for the origins x of a row's windows. Made once a picture row, it
// serves the four window rows that read that row.
void nibbleRow(const uint8_t *r, int origins, uint8_t *nibbles)
{
    for (int x = 0; x < origins; ++x)
        nibbles[x] = static_cast<uint8_t>((r[x] != 0 ? 1 : 0) | (r[x + 1] != 0 ? 2 : 0) | (r[x + 2] != 0 ? 4 : 0) |
                                          (r[x + 3] != 0 ? 8 : 0));
}

// Table row + 1 (0: not in the table) of every 4x4 window whose origin is on
// a row of the picture; nibbles[i] holds nibbleRow of the row i below it.
// The window's code has bit 4 i + j set when pixel (i, x + j) is set, and
// its key is phase * 65536 + code. A screen's windows are looked up a
// phase at a time: one phase's part of the index is 16 KB, and taken in
// turn it stays in L1 where the row's eight phases together do not.
// The index's lookups count bits: where the processor has an instruction
// for it, a form that uses it is taken at load time (the same counts).
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("popcnt", "default")))
#endif
void windowRow(const Model &model, const ScreenPlacement &placement, const uint8_t *const nibbles[4], int y,
               int origins, uint16_t *codes, uint32_t *rowOf)
{
    const uint8_t *n0 = nibbles[0], *n1 = nibbles[1], *n2 = nibbles[2], *n3 = nibbles[3];
    for (int x = 0; x < origins; ++x)
        codes[x] = static_cast<uint16_t>(n0[x] | n1[x] << 4 | n2[x] << 8 | n3[x] << 12);
    if (model.phases == 1) {
        for (int x = 0; x < origins; ++x)
            rowOf[x] = tableRow(model, codes[x]);
        return;
    }
    uint32_t phaseRow = static_cast<uint32_t>((y + placement.phaseY) & 7) * 8;
    for (int k = 0; k < 8; ++k) {
        uint32_t phase = (phaseRow + static_cast<uint32_t>((k + placement.phaseX) & 7)) * CODES;
        for (int x = k; x < origins; x += 8)
            rowOf[x] = tableRow(model, phase + codes[x]);
    }
}

// A row of a tile: STAGE2_STRIDE values of the picture row src from
// column first on, reflected into the picture up to pad columns past
// either edge and zero beyond (where only zero weights meet them).
template <typename T, typename Out, typename Value>
void tileRow(const T *src, int width, int first, int pad, Out *dst, Value value)
{
    int inside0 = std::max(0, first), inside1 = std::min(width, first + STAGE2_STRIDE);
    for (int c = first; c < inside0; ++c)
        dst[c - first] = value(src[reflectIndex(c, width)]);
    for (int c = inside0; c < inside1; ++c)
        dst[c - first] = value(src[c]);
    for (int c = std::max(inside0, inside1); c < first + STAGE2_STRIDE; ++c)
        dst[c - first] = c < width + pad ? value(src[reflectIndex(c, width)]) : Out{0};
}

// Row k of a tile's halftone masks: picture row q reflected, columns x0 - 5 on.
void halftoneTileRow(const HalftoneRows &h, int q, int x0, uint32_t *dst)
{
    tileRow(halftoneRow(h, reflectIndex(q, h.height)), h.width, x0 - HALFTONE_PAD_LEFT, HALFTONE_PAD_LEFT, dst,
            [](uint8_t v) { return v != 0 ? HALFTONE_SET : 0u; });
}

// Row k of a tile's estimate from the estimate row src (grey * 4096),
// columns x0 - 2 on.
void estimateTileRow(const int32_t *src, int width, int x0, float *dst)
{
    tileRow(src, width, x0 - ESTIMATE_PAD_LEFT, ESTIMATE_PAD_LEFT, dst,
            [](int32_t v) { return static_cast<float>(v) * (1.0f / 4096.0f); });
}

// The pixels of columns x0 .. x1 - 1 of the rows of classes (width a
// row), as a tile numbers them, sorted by class by counting: class k's are
// pixels[start[k] .. start[k + 1] - 1].
void groupByClass(const uint16_t *classes, int width, int rows, int x0, int x1, int start[CLASS_COUNT + 1],
                  uint32_t *pixels)
{
    std::fill(start, start + CLASS_COUNT + 1, 0);
    for (int y = 0; y < rows; ++y)
        for (int x = x0; x < x1; ++x)
            ++start[classes[static_cast<size_t>(y) * width + x] + 1];
    for (int k = 0; k < CLASS_COUNT; ++k)
        start[k + 1] += start[k];
    int next[CLASS_COUNT];
    std::copy(start, start + CLASS_COUNT, next);
    for (int y = 0; y < rows; ++y)
        for (int x = x0; x < x1; ++x)
            pixels[next[classes[static_cast<size_t>(y) * width + x]]++] =
                static_cast<uint32_t>(y * STAGE2_STRIDE + (x - x0));
}

// What a screen's projection allows over a tile's columns, for each of
// the eight rows of its period (row r for picture rows y with (y + phaseY)
// % 8 = r): a set pixel is at least its threshold, a clear one at most
// one below it. Laid out a byte a column, so that the projection of a row
// is a few vector operations on bytes.
struct ScreenBounds {
    uint8_t least[8][STAGE2_TILE];
    uint8_t most[8][STAGE2_TILE];
};
static_assert(STAGE2_TILE % 8 == 0, "every tile starts on the screen's first column");

void screenBounds(const ScreenPlacement &placement, ScreenBounds *b)
{
    const ScreenMatrix &sm = screenMatrix(placement.screen);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < STAGE2_TILE; ++c) {
            int t = screenThreshold(sm[r][(c + placement.phaseX) & 7]);
            b->least[r][c] = static_cast<uint8_t>(t);
            b->most[r][c] = static_cast<uint8_t>(t - 1);
        }
}

// Stage 2's sums plus a half, rounded down and clamped to a byte, and for
// a screen projected onto what its thresholds allow; columns x0 .. x1 - 1
// of picture row y, whose sums start at column x0.
void finishRow(const ScreenPlacement &placement, const ScreenBounds &bounds, const HalftoneRows &h, int y, int x0,
               int x1, const float *sums, uint8_t *dst)
{
    for (int x = x0; x < x1; ++x) {
        float v = sums[x - x0] + 0.5f;
        dst[x] = static_cast<uint8_t>(!(v >= 0.0f) ? 0 : !(v < 256.0f) ? 255 : static_cast<int>(v));
    }
    if (placement.screen >= 0) {
        int r = (y + placement.phaseY) & 7;
        const uint8_t *least = bounds.least[r], *most = bounds.most[r];
        const uint8_t *hin = halftoneRow(h, y) + x0;
        uint8_t *d = dst + x0;
        for (int c = 0; c < x1 - x0; ++c) {
            uint8_t up = std::max(d[c], least[c]), down = std::min(d[c], most[c]);
            d[c] = hin[c] ? up : down;
        }
    }
}

// Rows y0 .. y1 - 1 into out, which holds picture rows from outFirst on.
void restoreBand(const Cascade &c, const ScreenPlacement &placement, const HalftoneRows &h, int y0, int y1,
                 Stage2GroupFn stage2Group, uint8_t *out, int outFirst)
{
    int width = h.width, height = h.height;
    const Model &m = *c.model;
    int e0 = std::max(0, y0 - 3), e1 = std::min(height, y1 + 3);
    thread_local std::vector<int32_t> eRowsBuf;
    thread_local std::vector<uint16_t> classBuf;
    thread_local std::vector<float> efBuf, sumBuf;
    thread_local std::vector<uint32_t> hfBuf, pixelBuf;
    int32_t *e = scratch(eRowsBuf, static_cast<size_t>(e1 - e0) * width);
    stage1RowsOf(m, placement, h, e0, e1, e);
    int rows = y1 - y0;
    uint16_t *classes = scratch(classBuf, static_cast<size_t>(rows) * width);
    classRows(m, e, e0, width, height, y0, y1, classes);

    // Stage 2 a tile at a time: the tile's rows stay in L2 and each
    // class's weights in L1 while its pixels are summed.
    uint32_t *hf = scratch(hfBuf, static_cast<size_t>(rows + 10) * STAGE2_STRIDE);
    float *ef = scratch(efBuf, static_cast<size_t>(rows + 4) * STAGE2_STRIDE);
    float *sums = scratch(sumBuf, static_cast<size_t>(rows) * STAGE2_STRIDE);
    uint32_t *pixels = scratch(pixelBuf, static_cast<size_t>(rows) * STAGE2_TILE);
    const float *weights = stage2Weights(c, stage2Group);
    int start[CLASS_COUNT + 1];
    ScreenBounds bounds;
    if (placement.screen >= 0)
        screenBounds(placement, &bounds);
    for (int x0 = 0; x0 < width; x0 += STAGE2_TILE) {
        int x1 = std::min(width, x0 + STAGE2_TILE);
        for (int k = 0; k < rows + 10; ++k)
            halftoneTileRow(h, y0 - 5 + k, x0, hf + static_cast<size_t>(k) * STAGE2_STRIDE);
        for (int k = 0; k < rows + 4; ++k)
            estimateTileRow(e + static_cast<size_t>(reflectIndex(y0 - 2 + k, height) - e0) * width, width, x0,
                            ef + static_cast<size_t>(k) * STAGE2_STRIDE);
        groupByClass(classes, width, rows, x0, x1, start, pixels);
        for (int k = 0; k < CLASS_COUNT; ++k)
            if (start[k + 1] > start[k])
                stage2Group(weights, k, hf, ef, pixels + start[k], start[k + 1] - start[k], sums);
        for (int y = y0; y < y1; ++y)
            finishRow(placement, bounds, h, y, x0, x1, sums + static_cast<size_t>(y - y0) * STAGE2_STRIDE,
                      out + static_cast<size_t>(y - outFirst) * width);
    }
}

// The class of one pixel from its smoothed tensor and its estimate. The
// tensor sums are whole numbers below 2^53, so doubles hold them exactly.
int classOf(const Model &m, double jxx, double jxy, double jyy, int32_t estimate)
{
    double a = jxx - jyy;
    double b = 2.0 * jxy;
    double t = jxx + jyy;
    // The quadrant of the doubled angle (a = b = 0 counts as quadrant 0),
    // written as selections rather than branches: on a noisy picture the
    // branches would be mispredicted half the time.
    bool q1 = a <= 0.0 && b > 0.0;
    bool q2 = a < 0.0 && b <= 0.0;
    bool q3 = a >= 0.0 && b < 0.0;
    int quad = q1 ? 1 : q2 ? 2 : q3 ? 3 : 0;
    // Turned into the first quadrant, where u >= 0, so the three edges
    // tan(pi / 8) u <= u <= tan(3 pi / 8) u are in order and the sub-bin is
    // the number of them that v reaches.
    double u = q1 ? b : q2 ? -a : q3 ? -b : a;
    double v = q1 ? -a : q2 ? -b : q3 ? a : b;
    int sub = (v >= TAN_PI_8 * u) + (v >= u) + (v >= TAN_3PI_8 * u);
    int angle = 4 * quad + sub;
    double num = a * a + b * b;
    double den = t * t;
    double coherence = den > 0.0 ? num / den : 0.0;
    int strength = (t >= m.strengthEdges[0]) + (t >= m.strengthEdges[1]);
    int coh = (coherence >= m.coherenceEdges[0]) + (coherence >= m.coherenceEdges[1]);
    double e = static_cast<double>(estimate);
    int level = (e >= m.levelEdges[0]) + (e >= m.levelEdges[1]) + (e >= m.levelEdges[2]);
    return ((angle * 3 + strength) * 3 + coh) * 4 + level;
}

}  // namespace

void fallbackRowPlain(const int32_t *taps, int count, const int32_t *const rows[], int width, bool toGrey,
                      int32_t *out)
{
    for (int x = 0; x < width; ++x) {
        int32_t acc = 0;
        for (int t = 0; t < count; ++t)
            acc += taps[t] * rows[t][x];
        out[x] = toGrey ? static_cast<int32_t>((acc * FALLBACK_SCALE + FALLBACK_TOTAL / 2) / FALLBACK_TOTAL) : acc;
    }
}

void sobelRowPlain(const double *up, const double *mid, const double *down, int width, double *const products[3])
{
    for (int x = 0; x < width; ++x) {
        const double *a = up + x, *b = mid + x, *c = down + x;
        double gx = (a[2] + 2.0 * b[2] + c[2]) - (a[0] + 2.0 * b[0] + c[0]);
        double gy = (c[0] + 2.0 * c[1] + c[2]) - (a[0] + 2.0 * a[1] + a[2]);
        products[0][x] = gx * gx;
        products[1][x] = gx * gy;
        products[2][x] = gy * gy;
    }
}

void binomialRowPlain(const double *const rows[5], int width, double *out)
{
    for (int x = 0; x < width; ++x)
        out[x] = rows[0][x] + 4.0 * rows[1][x] + 6.0 * rows[2][x] + 4.0 * rows[3][x] + rows[4][x];
}

void classRowPlain(const Model &model, const double *jxx, const double *jxy, const double *jyy,
                   const int32_t *estimate, int width, uint16_t *classes)
{
    for (int x = 0; x < width; ++x)
        classes[x] = static_cast<uint16_t>(classOf(model, jxx[x], jxy[x], jyy[x], estimate[x]));
}

int reflectIndex(int q, int n)
{
    if (n == 1)
        return 0;
    int period = 2 * n - 2;
    q %= period;
    if (q < 0)
        q += period;
    return q > n - 1 ? period - q : q;
}

Cascade prepareCascade(const Model &model)
{
    Cascade c;
    c.model = &model;
    c.lanes.assign(static_cast<size_t>(CLASS_COUNT) * LANE_WEIGHTS, 0.0f);
    for (int k = 0; k < CLASS_COUNT; ++k) {
        const float *w = model.weights.data() + static_cast<size_t>(k) * TAP_COUNT;
        float *l = c.lanes.data() + static_cast<size_t>(k) * LANE_WEIGHTS;
        for (int r = 0; r < 11; ++r)
            for (int j = 0; j < 11; ++j)
                l[r * LANE_ROW + j] = w[r * 11 + j];
        for (int r = 0; r < 5; ++r)
            for (int j = 0; j < 5; ++j)
                l[11 * LANE_ROW + r * EST_LANE_ROW + j] = w[HALFTONE_TAPS + r * 5 + j];
        l[LANE_CONSTANT] = w[TAP_COUNT - 1];
    }
    c.compact.assign(static_cast<size_t>(CLASS_COUNT) * COMPACT_WEIGHTS, 0.0f);
    for (int k = 0; k < CLASS_COUNT; ++k) {
        const float *l = c.lanes.data() + static_cast<size_t>(k) * LANE_WEIGHTS;
        float *d = c.compact.data() + static_cast<size_t>(k) * COMPACT_WEIGHTS;
        for (int r = 0; r < 11; ++r)
            std::copy(l + r * LANE_ROW, l + r * LANE_ROW + COMPACT_ROW, d + r * COMPACT_ROW);
        std::copy(l + 11 * LANE_ROW, l + LANE_CONSTANT, d + COMPACT_ESTIMATE);
        d[COMPACT_CONSTANT] = l[LANE_CONSTANT];
    }
    return c;
}

const float *stage2Weights(const Cascade &c, Stage2RowFn fn)
{
    return fn == stage2RowPlain ? c.lanes.data() : c.compact.data();
}

const float *stage2Weights(const Cascade &c, Stage2GroupFn fn)
{
    return fn == stage2GroupPlain ? c.lanes.data() : c.compact.data();
}

float stage2Plain(const float *lanes, const float *const halftoneRows[11], const float *const estimateRows[5])
{
    float hs[LANE_ROW] = {};
    for (int r = 0; r < 11; ++r)
        for (int j = 0; j < LANE_ROW; ++j)
            hs[j] = hs[j] + lanes[r * LANE_ROW + j] * halftoneRows[r][j];
    float es[EST_LANE_ROW] = {};
    const float *we = lanes + 11 * LANE_ROW;
    for (int r = 0; r < 5; ++r)
        for (int j = 0; j < EST_LANE_ROW; ++j)
            es[j] = es[j] + we[r * EST_LANE_ROW + j] * estimateRows[r][j];
    float v[8];
    for (int j = 0; j < 8; ++j)
        v[j] = (hs[j] + hs[j + 8]) + es[j];
    float sum = ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]));
    return sum + lanes[LANE_CONSTANT];
}

void stage2RowPlain(const float *lanes, int width, const float *const halftoneRows[11],
                    const float *const estimateRows[5], const uint16_t *classes, float *out)
{
    for (int x = 0; x < width; ++x) {
        const float *hr[11];
        const float *er[5];
        // Window column 0 is picture column x - 5 (x - 2 for the estimate),
        // which the padding puts at index x of the padded row.
        for (int r = 0; r < 11; ++r)
            hr[r] = halftoneRows[r] + x;
        for (int r = 0; r < 5; ++r)
            er[r] = estimateRows[r] + x;
        out[x] = stage2Plain(lanes + static_cast<size_t>(classes[x]) * LANE_WEIGHTS, hr, er);
    }
}

void stage2GroupPlain(const float *lanes, int cls, const uint32_t *halftone, const float *estimate,
                      const uint32_t *pixels, int count, float *out)
{
    const float *w = lanes + static_cast<size_t>(cls) * LANE_WEIGHTS;
    for (int i = 0; i < count; ++i) {
        // The window's halftone as 0.0 and 1.0, the values stage2Plain multiplies.
        float window[11][LANE_ROW];
        const float *hr[11];
        const float *er[5];
        for (int r = 0; r < 11; ++r) {
            const uint32_t *masks = halftone + pixels[i] + r * STAGE2_STRIDE;
            for (int j = 0; j < LANE_ROW; ++j)
                window[r][j] = masks[j] != 0 ? 1.0f : 0.0f;
            hr[r] = window[r];
        }
        for (int r = 0; r < 5; ++r)
            er[r] = estimate + pixels[i] + r * STAGE2_STRIDE;
        out[pixels[i]] = stage2Plain(w, hr, er);
    }
}

void stage1Rows(const Model &model, const ScreenPlacement &placement, const uint8_t *h, int width,
                int height, int r0, int r1, int32_t *e)
{
    stage1RowsOf(model, placement, HalftoneRows{h, width, height, height}, r0, r1, e);
}

void stage1RowsOf(const Model &model, const ScreenPlacement &placement, const HalftoneRows &h, int r0, int r1,
                  int32_t *e)
{
    int width = h.width, height = h.height;
    thread_local std::vector<int32_t> g;
    fallbackRows(model, h, r0, r1, g);
    // Window rows r0 - 3 .. r1 - 1, columns -3 .. width - 1, made as the
    // sums need them into a ring of the last four (row y in slot y % 4), so
    // that they are read back from L1: entries for origins whose window
    // leaves the picture are 0 (not in the table).
    constexpr int WINDOW_RING = 4;
    int gridW = width + 3;
    thread_local std::vector<uint32_t> winBuf;
    uint32_t *win = scratch(winBuf, static_cast<size_t>(WINDOW_RING) * gridW);
    auto windowsOf = [&](int y) { return win + static_cast<size_t>((y + WINDOW_RING) % WINDOW_RING) * gridW; };
    int origins = std::max(0, width - 3);
    // The nibbles of the last four picture rows, row q in slot q % 4.
    thread_local std::vector<uint8_t> nibbleBuf;
    thread_local std::vector<uint16_t> codeBuf;
    uint8_t *nibbleRing = scratch(nibbleBuf, 4 * static_cast<size_t>(origins));
    uint16_t *codes = scratch(codeBuf, static_cast<size_t>(origins));
    auto nibblesOf = [&](int q) { return nibbleRing + static_cast<size_t>(q % 4) * origins; };
    int nextNibbles = std::max(0, r0 - 3);
    const uint16_t *values = model.values.data();
    Stage1RowFn sumRow = bestStage1Row();
    for (int y = r0 - 3; y < r1; ++y) {
        uint32_t *row = windowsOf(y);
        if (width >= 4 && y >= 0 && y < height - 3) {
            for (; nextNibbles <= y + 3; ++nextNibbles)
                nibbleRow(halftoneRow(h, nextNibbles), origins, nibblesOf(nextNibbles));
            const uint8_t *nibbles[4] = {nibblesOf(y), nibblesOf(y + 1), nibblesOf(y + 2), nibblesOf(y + 3)};
            std::fill(row, row + 3, 0u);
            windowRow(model, placement, nibbles, y, origins, codes, row + 3);
            std::fill(row + 3 + origins, row + gridW, 0u);
        } else {
            std::fill(row, row + gridW, 0u);
        }
        if (y >= r0) {
            const uint32_t *w[4];
            for (int i = 0; i < 4; ++i)
                w[i] = windowsOf(y - i) + 3;
            sumRow(values, w, g.data() + static_cast<size_t>(y - r0) * width, width,
                   e + static_cast<size_t>(y - r0) * width);
        }
    }
}

void stage1RowPlain(const uint16_t *values, const uint32_t *const windows[4], const int32_t *fallback, int width,
                    int32_t *e)
{
    for (int x = 0; x < width; ++x) {
        int32_t sum = 0, found = 0;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                uint32_t row = windows[i][x - j];
                sum += values[static_cast<size_t>(row) * 16 + 4 * i + j];
                found += row != 0;
            }
        e[x] = sum + (16 - found) * fallback[x];
    }
}

namespace {

// The classes of columns x0 .. x1 - 1 of rows y0 .. y1 - 1 (see classRows).
// A strip's rows are short enough that the working rows of the tensor,
// reread by every pass, stay in L1.
void classStrip(const Model &model, const TensorKernels &kernels, const int32_t *e, int e0, int width, int height,
                int y0, int y1, int x0, int x1, uint16_t *classes)
{
    int columns = x1 - x0;
    // The smoothing along the row reads the products two columns either
    // side of the strip: made by the gradients inside the picture (which
    // read the estimate a column further, reflected at the edges), and
    // past its edges the products of the columns they mirror.
    int p0 = std::max(0, x0 - 2), p1 = std::min(width, x1 + 2);
    int made = p1 - p0;
    thread_local std::vector<double> work;
    size_t padded = static_cast<size_t>(made) + 2, row = static_cast<size_t>(columns);
    constexpr int RING = 5;
    double *base = scratch(work, 3 * padded + 3 * (row + 4) + 3 * RING * row + 3 * row);
    // The estimate rows the gradients read, row r in slot r % 3: each is
    // made once for the three rows of gradients that read it.
    double *estimates = base;
    double *prod = estimates + 3 * padded;  // three rows of columns + 4: columns x0 - 2 ..
    double *smooth = prod + 3 * (row + 4);
    double *j = smooth + 3 * RING * row;
    auto estimateRow = [&](int r) { return estimates + static_cast<size_t>((r + 3) % 3) * padded; };
    auto makeEstimateRow = [&](int r) {
        const int32_t *src = e + static_cast<size_t>(reflectIndex(r, height) - e0) * width;
        double *dst = estimateRow(r) - (p0 - 1);  // column c at dst[c]
        dst[p0 - 1] = src[reflectIndex(p0 - 1, width)];
        for (int c = p0; c < p1; ++c)
            dst[c] = src[c];
        dst[p1] = src[reflectIndex(p1, width)];
    };
    // The products smoothed along the row, for the last five rows made: a
    // reflected row lies as near its pixel as the row it mirrors, so the
    // five rows a pixel's smoothing down the column reads are among them.
    auto slot = [&](int q, int r) { return smooth + (static_cast<size_t>(q) * RING + r % RING) * row; };
    auto smoothRow = [&](int r) {
        makeEstimateRow(r + 1);
        double *products[3];
        for (int q = 0; q < 3; ++q)
            products[q] = prod + q * (row + 4) + (p0 - (x0 - 2));
        kernels.sobel(estimateRow(r - 1), estimateRow(r), estimateRow(r + 1), made, products);
        for (int q = 0; q < 3; ++q) {
            double *p = prod + q * (row + 4);  // column c at p[c - (x0 - 2)]
            for (int c = x0 - 2; c < p0; ++c)
                p[c - (x0 - 2)] = p[reflectIndex(c, width) - (x0 - 2)];
            for (int c = p1; c < x1 + 2; ++c)
                p[c - (x0 - 2)] = p[reflectIndex(c, width) - (x0 - 2)];
            const double *taps[5] = {p, p + 1, p + 2, p + 3, p + 4};
            kernels.binomial(taps, columns, slot(q, r));
        }
    };
    int next = std::max(0, y0 - 2);
    makeEstimateRow(next - 1);
    makeEstimateRow(next);
    for (int y = y0; y < y1; ++y) {
        for (; next <= std::min(height - 1, y + 2); ++next)
            smoothRow(next);
        int rows[5];
        for (int k = 0; k < 5; ++k)
            rows[k] = reflectIndex(y + k - 2, height);
        for (int q = 0; q < 3; ++q) {
            const double *taps[5] = {slot(q, rows[0]), slot(q, rows[1]), slot(q, rows[2]), slot(q, rows[3]),
                                     slot(q, rows[4])};
            kernels.binomial(taps, columns, j + q * row);
        }
        kernels.classes(model, j, j + row, j + 2 * row, e + static_cast<size_t>(y - e0) * width + x0, columns,
                        classes + static_cast<size_t>(y - y0) * width + x0);
    }
}

}  // namespace

void classRows(const Model &model, const int32_t *e, int e0, int width, int height, int y0, int y1,
               uint16_t *classes)
{
    // Sobel sums stay below 2^23 and the smoothed products below 2^53, so
    // all of this is exact in doubles, whatever the order of the sums.
    TensorKernels kernels = bestTensorKernels();
    for (int x0 = 0; x0 < width; x0 += TENSOR_STRIP)
        classStrip(model, kernels, e, e0, width, height, y0, y1, x0, std::min(width, x0 + TENSOR_STRIP), classes);
}

size_t learnedWorkingBytes(int width, int rows, int threads)
{
    const size_t w = static_cast<size_t>(width);
    const size_t estimateRows = RESTORE_BAND_ROWS + 6;  // three rows above and below the band
    const size_t radius = MAX_FALLBACK_RADIUS;
    // Stage 1 over those rows: the fallback's ring and padded row, its
    // result, the ring of window rows, their nibbles and codes, and the
    // five rows of sums the vector form keeps.
    size_t stage1 = ((2 * radius + 1) * w + w + 2 * radius + estimateRows * w) * sizeof(int32_t) +
                    4 * (w + 3) * sizeof(uint32_t) + 4 * w + w * sizeof(uint16_t) + 5 * (w + 18) * sizeof(int32_t);
    // The classes: three padded rows, the smoothed ring of five rows of
    // three products, the products and the sums of a row.
    size_t classes = (3 * (w + 2) + 3 * 5 * w + 3 * (w + 4) + 3 * w) * sizeof(double);
    // The band: its estimates and classes; a tile's float rows of
    // halftone and estimate, its sums and its pixels grouped by class.
    size_t band = estimateRows * w * sizeof(int32_t) + RESTORE_BAND_ROWS * w * sizeof(uint16_t) +
                  (3 * RESTORE_BAND_ROWS + 14) * STAGE2_STRIDE * sizeof(float) +
                  RESTORE_BAND_ROWS * STAGE2_TILE * sizeof(uint32_t);
    int bands = (rows + RESTORE_BAND_ROWS - 1) / RESTORE_BAND_ROWS;
    size_t working = static_cast<size_t>(std::max(1, std::min(threads, bands)));
    return working * (stage1 + classes + band);
}

void restoreLearned(const Cascade &cascade, const ScreenPlacement &placement, const uint8_t *h,
                    int width, int height, int threads, uint8_t *out)
{
    restoreLearnedRows(cascade, placement, HalftoneRows{h, width, height, height}, 0, height, threads, out);
}

namespace {

// The fewest rows a band of the learned restoration is cut to: each band
// makes stage 1 for three rows beyond it on either side, which at fewer
// rows costs more than a thread left idle saves.
constexpr int MIN_LEARNED_BAND_ROWS = 16;

// Rows of each band of count rows: RESTORE_BAND_ROWS, or fewer when that
// would leave threads without a band (a streamed block of 256 rows is
// only 8 bands of 32). Every row comes out the same whatever its band.
int learnedBandRows(int count, int threads)
{
    int even = (count + std::max(threads, 1) - 1) / std::max(threads, 1);
    return std::clamp(even, MIN_LEARNED_BAND_ROWS, RESTORE_BAND_ROWS);
}

}  // namespace

void restoreLearnedRows(const Cascade &cascade, const ScreenPlacement &placement, const HalftoneRows &h,
                        int first, int end, int threads, uint8_t *out)
{
    Stage2GroupFn fn = bestStage2Group();
    int rows = learnedBandRows(end - first, threads);
    int bands = (end - first + rows - 1) / rows;
    // A band's buffers may not fit in memory; the worker threads must not
    // throw, so the failure is carried out of them and raised here.
    std::atomic<bool> outOfMemory{false};
    runBands(bands, threads, [&](int b) {
        int y0 = first + b * rows;
        int y1 = std::min(end, y0 + rows);
        try {
            if (!outOfMemory)
                restoreBand(cascade, placement, h, y0, y1, fn, out, first);
        } catch (const std::bad_alloc &) {
            outOfMemory = true;
        }
    });
    if (outOfMemory)
        throw std::bad_alloc();
}
