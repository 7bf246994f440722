#include "cascade.h"

#include <algorithm>

#include "bands.h"
#include "screens.h"

namespace {

// Rows per band: large enough that the 6 rows of halo each band recomputes
// cost little, small enough that the band's buffers stay in cache.
constexpr int BAND_ROWS = 64;
constexpr int LANE_CONSTANT = 11 * LANE_ROW + 5 * EST_LANE_ROW;
// The fallback Gaussian as grey * 256, rounded: full / 4096^2 * 255 * 256.
constexpr int64_t FALLBACK_SCALE = 255 * 256;
constexpr int64_t FALLBACK_TOTAL = int64_t{FALLBACK_SUM} * FALLBACK_SUM;
// tan(pi / 8) and tan(3 pi / 8): the orientation bins' edges within a quadrant.
constexpr double TAN_PI_8 = 0.41421356237309503;
constexpr double TAN_3PI_8 = 2.414213562373095;
constexpr int64_t BINOMIAL[5] = {1, 4, 6, 4, 1};

// The Gaussian stand-in of rows r0 .. r1 - 1, grey * 256.
void fallbackRows(const Model &model, const uint8_t *h, int width, int height, int r0, int r1,
                  std::vector<int32_t> &g)
{
    const std::vector<int32_t> &taps = model.fallbackTaps;
    int radius = static_cast<int>(taps.size()) / 2;
    int rows = r1 - r0 + 2 * radius;
    std::vector<int32_t> horiz(static_cast<size_t>(rows) * width);
    std::vector<int> col(static_cast<size_t>(width) + 2 * radius);
    for (int x = -radius; x < width + radius; ++x)
        col[x + radius] = reflectIndex(x, width);
    for (int k = 0; k < rows; ++k) {
        const uint8_t *src = h + static_cast<size_t>(reflectIndex(r0 - radius + k, height)) * width;
        int32_t *dst = horiz.data() + static_cast<size_t>(k) * width;
        for (int x = 0; x < width; ++x) {
            int32_t s = 0;
            for (int t = 0; t <= 2 * radius; ++t)
                s += taps[t] * src[col[x + t]];
            dst[x] = s;
        }
    }
    g.resize(static_cast<size_t>(r1 - r0) * width);
    for (int y = 0; y < r1 - r0; ++y)
        for (int x = 0; x < width; ++x) {
            int64_t s = 0;
            for (int t = 0; t <= 2 * radius; ++t)
                s += static_cast<int64_t>(taps[t]) * horiz[static_cast<size_t>(y + t) * width + x];
            g[static_cast<size_t>(y) * width + x] =
                static_cast<int32_t>((s * FALLBACK_SCALE + FALLBACK_TOTAL / 2) / FALLBACK_TOTAL);
        }
}

// Table row + 1 (0: not in the table) of every 4x4 window whose origin is on
// row y of the picture. The window's code has bit 4 i + j set when pixel
// (y + i, x + j) is set; each row's four bits slide along the row.
void windowRow(const Model &model, const ScreenPlacement &placement, const uint8_t *h, int width,
               int y, uint32_t *rowOf)
{
    const uint8_t *r[4];
    for (int i = 0; i < 4; ++i)
        r[i] = h + static_cast<size_t>(y + i) * width;
    uint32_t nib[4];
    for (int i = 0; i < 4; ++i)
        nib[i] = (r[i][0] ? 1u : 0u) | (r[i][1] ? 2u : 0u) | (r[i][2] ? 4u : 0u);
    uint32_t phaseRow = model.phases == 1 ? 0u : static_cast<uint32_t>((y + placement.phaseY) & 7) * 8;
    for (int x = 0; x + 3 < width; ++x) {
        uint32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            nib[i] |= r[i][x + 3] ? 8u : 0u;
            code |= nib[i] << (4 * i);
        }
        uint32_t phase = model.phases == 1 ? 0u : phaseRow + static_cast<uint32_t>((x + placement.phaseX) & 7);
        rowOf[x] = model.rowOf[phase * CODES + code];
        for (int i = 0; i < 4; ++i)
            nib[i] >>= 1;
    }
}

struct Tensor {
    int64_t xx, xy, yy;
};

// The class of one pixel from its smoothed tensor and its estimate.
int classOf(const Model &m, const Tensor &j, int32_t estimate)
{
    double a = static_cast<double>(j.xx - j.yy);
    double b = static_cast<double>(2 * j.xy);
    double t = static_cast<double>(j.xx + j.yy);
    int quad;
    if (a == 0.0 && b == 0.0)
        quad = 0;
    else if (a > 0.0 && b >= 0.0)
        quad = 0;
    else if (a <= 0.0 && b > 0.0)
        quad = 1;
    else if (a < 0.0 && b <= 0.0)
        quad = 2;
    else
        quad = 3;
    // Turn the doubled angle into the first quadrant.
    double u = quad == 0 ? a : quad == 1 ? b : quad == 2 ? -a : -b;
    double v = quad == 0 ? b : quad == 1 ? -a : quad == 2 ? -b : a;
    int sub = v < TAN_PI_8 * u ? 0 : v < u ? 1 : v < TAN_3PI_8 * u ? 2 : 3;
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

// The padded float row of halftone row q (reflected into the picture).
void halftoneFloatRow(const uint8_t *h, int width, int height, int q, float *dst)
{
    const uint8_t *src = h + static_cast<size_t>(reflectIndex(q, height)) * width;
    for (int x = -HALFTONE_PAD_LEFT; x < width + HALFTONE_PAD_RIGHT; ++x) {
        // Columns past the right pad are only read against zero weights.
        bool inside = x < width + HALFTONE_PAD_LEFT;
        dst[x + HALFTONE_PAD_LEFT] = inside && src[reflectIndex(x, width)] ? 1.0f : 0.0f;
    }
}

void restoreBand(const Cascade &c, const ScreenPlacement &placement, const uint8_t *h, int width,
                 int height, int y0, int y1, Stage2RowFn stage2Row, uint8_t *out)
{
    const Model &m = *c.model;
    int e0 = std::max(0, y0 - 3), e1 = std::min(height, y1 + 3);
    std::vector<int32_t> e(static_cast<size_t>(e1 - e0) * width);
    stage1Rows(m, placement, h, width, height, e0, e1, e.data());
    std::vector<uint16_t> classes(static_cast<size_t>(y1 - y0) * width);
    classRows(m, e.data(), e0, e1, width, height, y0, y1, classes.data());

    int hStride = width + HALFTONE_PAD_LEFT + HALFTONE_PAD_RIGHT;
    int hRows = y1 - y0 + 10;
    std::vector<float> hf(static_cast<size_t>(hRows) * hStride);
    for (int k = 0; k < hRows; ++k)
        halftoneFloatRow(h, width, height, y0 - 5 + k, hf.data() + static_cast<size_t>(k) * hStride);
    int eStride = width + ESTIMATE_PAD_LEFT + ESTIMATE_PAD_RIGHT;
    int eRows = y1 - y0 + 4;
    std::vector<float> ef(static_cast<size_t>(eRows) * eStride, 0.0f);
    for (int k = 0; k < eRows; ++k) {
        const int32_t *src = e.data() + static_cast<size_t>(reflectIndex(y0 - 2 + k, height) - e0) * width;
        float *dst = ef.data() + static_cast<size_t>(k) * eStride;
        for (int x = -ESTIMATE_PAD_LEFT; x < width + ESTIMATE_PAD_LEFT; ++x)
            dst[x + ESTIMATE_PAD_LEFT] = static_cast<float>(src[reflectIndex(x, width)]) * (1.0f / 4096.0f);
    }

    std::vector<float> row(static_cast<size_t>(width));
    for (int y = y0; y < y1; ++y) {
        const float *hr[11];
        const float *er[5];
        for (int r = 0; r < 11; ++r)
            hr[r] = hf.data() + static_cast<size_t>(y - y0 + r) * hStride;
        for (int r = 0; r < 5; ++r)
            er[r] = ef.data() + static_cast<size_t>(y - y0 + r) * eStride;
        stage2Row(c.lanes.data(), width, hr, er, classes.data() + static_cast<size_t>(y - y0) * width, row.data());
        const uint8_t *hin = h + static_cast<size_t>(y) * width;
        uint8_t *dst = out + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            float v = row[x] + 0.5f;
            int q = !(v >= 0.0f) ? 0 : !(v < 256.0f) ? 255 : static_cast<int>(v);
            if (placement.screen >= 0) {
                const ScreenMatrix &sm = screenMatrix(placement.screen);
                int t = screenThreshold(sm[(y + placement.phaseY) & 7][(x + placement.phaseX) & 7]);
                q = hin[x] ? std::max(q, t) : std::min(q, t - 1);
            }
            dst[x] = static_cast<uint8_t>(q);
        }
    }
}

}  // namespace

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
    return c;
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

void stage1Rows(const Model &model, const ScreenPlacement &placement, const uint8_t *h, int width,
                int height, int r0, int r1, int32_t *e)
{
    std::vector<int32_t> g;
    fallbackRows(model, h, width, height, r0, r1, g);
    int w0 = std::max(0, r0 - 3);
    int w1 = std::min(height - 3, r1);  // origins whose window lies inside
    int ww = width - 3;
    std::vector<uint32_t> win;
    if (w1 > w0 && ww > 0) {
        win.resize(static_cast<size_t>(w1 - w0) * ww);
        for (int y = w0; y < w1; ++y)
            windowRow(model, placement, h, width, y, win.data() + static_cast<size_t>(y - w0) * ww);
    }
    for (int y = r0; y < r1; ++y)
        for (int x = 0; x < width; ++x) {
            int32_t fb = g[static_cast<size_t>(y - r0) * width + x];
            int32_t sum = 0;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    int oy = y - i, ox = x - j;
                    uint32_t row = 0;
                    if (oy >= w0 && oy < w1 && ox >= 0 && ox < ww)
                        row = win[static_cast<size_t>(oy - w0) * ww + ox];
                    sum += row ? model.values[static_cast<size_t>(row - 1) * 16 + 4 * i + j] : fb;
                }
            e[static_cast<size_t>(y - r0) * width + x] = sum;
        }
}

void classRows(const Model &model, const int32_t *e, int e0, int e1, int width, int height, int y0,
               int y1, uint16_t *classes)
{
    (void)e1;
    auto at = [&](int y, int x) {
        return static_cast<int64_t>(e[static_cast<size_t>(reflectIndex(y, height) - e0) * width + reflectIndex(x, width)]);
    };
    // Tensor products of rows p0 .. p1 - 1, smoothed along the row.
    int p0 = std::max(0, y0 - 2), p1 = std::min(height, y1 + 2);
    std::vector<Tensor> prod(static_cast<size_t>(width));
    std::vector<Tensor> smooth(static_cast<size_t>(p1 - p0) * width);
    for (int r = p0; r < p1; ++r) {
        for (int x = 0; x < width; ++x) {
            int64_t gx = (at(r - 1, x + 1) + 2 * at(r, x + 1) + at(r + 1, x + 1)) -
                         (at(r - 1, x - 1) + 2 * at(r, x - 1) + at(r + 1, x - 1));
            int64_t gy = (at(r + 1, x - 1) + 2 * at(r + 1, x) + at(r + 1, x + 1)) -
                         (at(r - 1, x - 1) + 2 * at(r - 1, x) + at(r - 1, x + 1));
            prod[x] = Tensor{gx * gx, gx * gy, gy * gy};
        }
        Tensor *dst = smooth.data() + static_cast<size_t>(r - p0) * width;
        for (int x = 0; x < width; ++x) {
            Tensor s{0, 0, 0};
            for (int k = 0; k < 5; ++k) {
                const Tensor &p = prod[reflectIndex(x + k - 2, width)];
                s.xx += BINOMIAL[k] * p.xx;
                s.xy += BINOMIAL[k] * p.xy;
                s.yy += BINOMIAL[k] * p.yy;
            }
            dst[x] = s;
        }
    }
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < width; ++x) {
            Tensor j{0, 0, 0};
            for (int k = 0; k < 5; ++k) {
                const Tensor &s = smooth[static_cast<size_t>(reflectIndex(y + k - 2, height) - p0) * width + x];
                j.xx += BINOMIAL[k] * s.xx;
                j.xy += BINOMIAL[k] * s.xy;
                j.yy += BINOMIAL[k] * s.yy;
            }
            int32_t est = e[static_cast<size_t>(y - e0) * width + x];
            classes[static_cast<size_t>(y - y0) * width + x] = static_cast<uint16_t>(classOf(model, j, est));
        }
}

void restoreLearned(const Cascade &cascade, const ScreenPlacement &placement, const uint8_t *h,
                    int width, int height, int threads, uint8_t *out)
{
    Stage2RowFn fn = bestStage2Row();
    int bands = (height + BAND_ROWS - 1) / BAND_ROWS;
    runBands(bands, threads, [&](int b) {
        int y0 = b * BAND_ROWS;
        int y1 = std::min(height, y0 + BAND_ROWS);
        restoreBand(cascade, placement, h, width, height, y0, y1, fn, out);
    });
}
