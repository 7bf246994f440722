// The row kernels of the learned restoration, and the analysis' lag sums,
// in vector form, written once for SIMD lanes and compiled for every
// instruction set Highway targets (AVX-512, AVX2, SSE4, SSSE3 on x86); the
// plain forms in cascade.cpp and detect.cpp stand below them, and the
// shared unit (fast/cpu_targets.h) chooses.
//
// Each lane does its pixel's operations of the plain form, in the same
// order and precision: integer sums that are exact (in any order),
// double arithmetic on whole numbers that doubles hold exactly, and stage
// 2's single-precision sums in the plain form's order (multiply, then add:
// no fused multiply-add). So every form gives the plain form's values, bit
// for bit. Pixels past the last whole vector of a row go through the plain
// form or the same integer sums one at a time (stage 2, which takes a
// pixel at a time, through its own vectors).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "fast/row_kernels.cpp"
#include <algorithm>
#include <vector>

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "cascade.h"
#include "detect.h"
#include "fast/cpu_targets.h"

HWY_BEFORE_NAMESPACE();
namespace dehalftone_fast {
namespace HWY_NAMESPACE {

// Highway's one-lane scalar build is left out: the plain forms are that.
#if HWY_TARGET != HWY_SCALAR

namespace hn = hwy::HWY_NAMESPACE;

// ---- Stage 1 ----

// A pixel's 16 values come from the windows of the four origins at and
// left of it: origin o gives pixel o + j, for each of its four window rows
// i, the value 4 i + j, so R(o)[j] = the sum over i of those values, four
// whole 8-byte pieces of the table (one cache line a window) rather than
// 16 lone values, and e[x] = R(x)[0] + R(x - 1)[1] + R(x - 2)[2] +
// R(x - 3)[3]. The windows found are counted the same way: C(o), the
// window rows of origin o in the table, summed over the four origins.
// The sums are the plain form's, exact in any order.
void Stage1Row(const uint16_t *values, const uint32_t *const windows[4], const int32_t *fallback, int width,
               int32_t *e)
{
    const hn::Full128<int32_t> d4;
    const hn::Full64<uint16_t> d4u16;
    const hn::Repartition<int64_t, decltype(d4)> d64;
    // R of origins -3 .. width - 1, its four values in four rows (value j
    // of origin o at column o + 3 of row j), then C in a fifth, and room
    // for whole vectors.
    int columns = (width + 3 + 15) / 16 * 16;
    thread_local std::vector<int32_t> byValue;
    if (byValue.size() < 5 * static_cast<size_t>(columns))
        byValue.resize(5 * static_cast<size_t>(columns));
    int32_t *rt[5];
    for (int j = 0; j < 5; ++j)
        rt[j] = byValue.data() + static_cast<size_t>(j) * columns;
    auto origin = [&](int o) {
        auto piece = [&](int i) {
            return hn::PromoteTo(d4, hn::LoadU(d4u16, values + static_cast<size_t>(windows[i][o]) * 16 + 4 * i));
        };
        return (piece(0) + piece(1)) + (piece(2) + piece(3));
    };
    int o = -3;
    for (; o + 4 <= width; o += 4) {
        auto r0 = origin(o), r1 = origin(o + 1), r2 = origin(o + 2), r3 = origin(o + 3);
        // Turned so that each vector holds one value of the four origins.
        auto t0 = hn::BitCast(d64, hn::InterleaveLower(d4, r0, r1));
        auto t1 = hn::BitCast(d64, hn::InterleaveLower(d4, r2, r3));
        auto t2 = hn::BitCast(d64, hn::InterleaveUpper(d4, r0, r1));
        auto t3 = hn::BitCast(d64, hn::InterleaveUpper(d4, r2, r3));
        hn::StoreU(hn::BitCast(d4, hn::InterleaveLower(d64, t0, t1)), d4, rt[0] + o + 3);
        hn::StoreU(hn::BitCast(d4, hn::InterleaveUpper(d64, t0, t1)), d4, rt[1] + o + 3);
        hn::StoreU(hn::BitCast(d4, hn::InterleaveLower(d64, t2, t3)), d4, rt[2] + o + 3);
        hn::StoreU(hn::BitCast(d4, hn::InterleaveUpper(d64, t2, t3)), d4, rt[3] + o + 3);
    }
    for (; o < width; ++o) {
        alignas(16) int32_t r[4];
        hn::Store(origin(o), d4, r);
        for (int j = 0; j < 4; ++j)
            rt[j][o + 3] = r[j];
    }
    const hn::ScalableTag<int32_t> d;
    const hn::RebindToUnsigned<decltype(d)> du;
    const int lanes = static_cast<int>(hn::Lanes(d));
    int c = 0;
    for (; c + lanes <= width + 3; c += lanes) {
        // A window found is a mask of -1: the count is minus their sum.
        auto count = hn::Zero(d);
        for (int i = 0; i < 4; ++i)
            count = count - hn::VecFromMask(d, hn::RebindMask(d, hn::Ne(hn::LoadU(du, windows[i] + c - 3), hn::Zero(du))));
        hn::StoreU(count, d, rt[4] + c);
    }
    for (; c < width + 3; ++c)
        rt[4][c] = (windows[0][c - 3] != 0) + (windows[1][c - 3] != 0) + (windows[2][c - 3] != 0) +
                   (windows[3][c - 3] != 0);
    const int32_t *counts = rt[4];
    const auto sixteen = hn::Set(d, 16);
    int x = 0;
    for (; x + lanes <= width; x += lanes) {
        auto sum = (hn::LoadU(d, rt[0] + x + 3) + hn::LoadU(d, rt[1] + x + 2)) +
                   (hn::LoadU(d, rt[2] + x + 1) + hn::LoadU(d, rt[3] + x));
        auto found = (hn::LoadU(d, counts + x + 3) + hn::LoadU(d, counts + x + 2)) +
                     (hn::LoadU(d, counts + x + 1) + hn::LoadU(d, counts + x));
        hn::StoreU(sum + (sixteen - found) * hn::LoadU(d, fallback + x), d, e + x);
    }
    for (; x < width; ++x) {
        int32_t sum = rt[0][x + 3] + rt[1][x + 2] + rt[2][x + 1] + rt[3][x];
        int32_t found = counts[x + 3] + counts[x + 2] + counts[x + 1] + counts[x];
        e[x] = sum + (16 - found) * fallback[x];
    }
}

// M vectors of the fallback pass from x, their sums side by side: the loop
// over the taps then carries M independent chains and pays its own cost
// once for all of them.
template <int M>
HWY_INLINE void FallbackVectors(const int32_t *taps, int count, const int32_t *const rows[], int x, bool toGrey,
                                int32_t *out)
{
    const hn::ScalableTag<int32_t> d;
    const hn::Half<decltype(d)> dh;
    const hn::Rebind<double, decltype(dh)> dd;
    const int lanes = static_cast<int>(hn::Lanes(d));
    // acc * FALLBACK_SCALE + FALLBACK_TOTAL / 2 stays below 2^48 in size,
    // so doubles hold it exactly, the quotient by the power of two
    // FALLBACK_TOTAL too, and truncation rounds it toward zero as the
    // integer quotient does.
    auto grey = [&](hn::Vec<decltype(dh)> acc) {
        auto v = hn::PromoteTo(dd, acc) * hn::Set(dd, static_cast<double>(FALLBACK_SCALE)) +
                 hn::Set(dd, static_cast<double>(FALLBACK_TOTAL / 2));
        return hn::DemoteTo(dh, v / hn::Set(dd, static_cast<double>(FALLBACK_TOTAL)));
    };
    hn::Vec<decltype(d)> acc[M];
    for (int m = 0; m < M; ++m)
        acc[m] = hn::Zero(d);
    for (int t = 0; t < count; ++t) {
        auto tap = hn::Set(d, taps[t]);
        const int32_t *row = rows[t] + x;
        for (int m = 0; m < M; ++m)
            acc[m] = acc[m] + tap * hn::LoadU(d, row + m * lanes);
    }
    for (int m = 0; m < M; ++m) {
        if (toGrey)
            acc[m] = hn::Combine(d, grey(hn::UpperHalf(dh, acc[m])), grey(hn::LowerHalf(dh, acc[m])));
        hn::StoreU(acc[m], d, out + x + m * lanes);
    }
}

void FallbackRow(const int32_t *taps, int count, const int32_t *const rows[], int width, bool toGrey, int32_t *out)
{
    const int lanes = static_cast<int>(hn::Lanes(hn::ScalableTag<int32_t>()));
    int x = 0;
    for (; x + 2 * lanes <= width; x += 2 * lanes)
        FallbackVectors<2>(taps, count, rows, x, toGrey, out);
    for (; x + lanes <= width; x += lanes)
        FallbackVectors<1>(taps, count, rows, x, toGrey, out);
    if (x < width) {
        const int32_t *rest[2 * MAX_FALLBACK_RADIUS + 1];
        for (int t = 0; t < count; ++t)
            rest[t] = rows[t] + x;
        fallbackRowPlain(taps, count, rest, width - x, toGrey, out + x);
    }
}

// ---- The classes ----

// The same subtractions, products, quotient and comparisons as classOf,
// each the correctly rounded one of its operands, so every comparison comes
// out the same. The counts are summed as doubles, which hold them exactly.
void ClassRow(const Model &model, const double *jxx, const double *jxy, const double *jyy, const int32_t *estimate,
              int width, uint16_t *classes)
{
    const hn::ScalableTag<double> d;
    const hn::Rebind<int32_t, decltype(d)> di;
    const hn::Rebind<uint16_t, decltype(d)> du16;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const auto zero = hn::Zero(d);
    const auto one = hn::Set(d, 1.0);
    auto ones = [&](hn::Mask<decltype(d)> m) { return hn::IfThenElseZero(m, one); };
    auto atLeast = [&](hn::Vec<decltype(d)> v, double edge) { return ones(hn::Ge(v, hn::Set(d, edge))); };
    int x = 0;
    for (; x + lanes <= width; x += lanes) {
        auto xx = hn::LoadU(d, jxx + x), xy = hn::LoadU(d, jxy + x), yy = hn::LoadU(d, jyy + x);
        auto a = xx - yy;
        auto b = hn::Set(d, 2.0) * xy;
        auto t = xx + yy;
        // The three quadrants exclude each other, so one selection each.
        auto q1 = hn::And(hn::Le(a, zero), hn::Gt(b, zero));
        auto q2 = hn::And(hn::Lt(a, zero), hn::Le(b, zero));
        auto q3 = hn::And(hn::Ge(a, zero), hn::Lt(b, zero));
        auto minusA = zero - a, minusB = zero - b;
        auto u = hn::IfThenElse(q1, b, hn::IfThenElse(q2, minusA, hn::IfThenElse(q3, minusB, a)));
        auto v = hn::IfThenElse(q1, minusA, hn::IfThenElse(q2, minusB, hn::IfThenElse(q3, a, b)));
        auto quad = (ones(q1) + hn::Set(d, 2.0) * ones(q2)) + hn::Set(d, 3.0) * ones(q3);
        auto sub = (ones(hn::Ge(v, hn::Set(d, TAN_PI_8) * u)) + ones(hn::Ge(v, u))) +
                   ones(hn::Ge(v, hn::Set(d, TAN_3PI_8) * u));
        auto angle = hn::Set(d, 4.0) * quad + sub;
        auto num = a * a + b * b;
        auto den = t * t;
        // The quotient is made for every lane but kept only where den > 0.
        auto coherence = hn::IfThenElseZero(hn::Gt(den, zero), num / den);
        auto strength = atLeast(t, model.strengthEdges[0]) + atLeast(t, model.strengthEdges[1]);
        auto coh = atLeast(coherence, model.coherenceEdges[0]) + atLeast(coherence, model.coherenceEdges[1]);
        auto e = hn::PromoteTo(d, hn::LoadU(di, estimate + x));
        auto level = (atLeast(e, model.levelEdges[0]) + atLeast(e, model.levelEdges[1])) +
                     atLeast(e, model.levelEdges[2]);
        auto k = ((angle * hn::Set(d, 3.0) + strength) * hn::Set(d, 3.0) + coh) * hn::Set(d, 4.0) + level;
        hn::StoreU(hn::DemoteTo(du16, hn::DemoteTo(di, k)), du16, classes + x);
    }
    if (x < width)
        classRowPlain(model, jxx + x, jxy + x, jyy + x, estimate + x, width - x, classes + x);
}

// Each lane makes sobelRowPlain's sums and products in its order. At most
// four lanes: with AVX-512's eight the row took about 1.5 times as long
// on the development machine (AMD Zen 4), where most of its unaligned
// 64-byte loads straddle two cache lines.
void SobelRow(const double *up, const double *mid, const double *down, int width, double *const products[3])
{
    const hn::CappedTag<double, 4> d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const auto two = hn::Set(d, 2.0);
    int x = 0;
    for (; x + lanes <= width; x += lanes) {
        const double *a = up + x, *b = mid + x, *c = down + x;
        auto a0 = hn::LoadU(d, a), a1 = hn::LoadU(d, a + 1), a2 = hn::LoadU(d, a + 2);
        auto b0 = hn::LoadU(d, b), b2 = hn::LoadU(d, b + 2);
        auto c0 = hn::LoadU(d, c), c1 = hn::LoadU(d, c + 1), c2 = hn::LoadU(d, c + 2);
        auto gx = ((a2 + two * b2) + c2) - ((a0 + two * b0) + c0);
        auto gy = ((c0 + two * c1) + c2) - ((a0 + two * a1) + a2);
        hn::StoreU(gx * gx, d, products[0] + x);
        hn::StoreU(gx * gy, d, products[1] + x);
        hn::StoreU(gy * gy, d, products[2] + x);
    }
    if (x < width) {
        double *const rest[3] = {products[0] + x, products[1] + x, products[2] + x};
        sobelRowPlain(up + x, mid + x, down + x, width - x, rest);
    }
}

void BinomialRow(const double *const rows[5], int width, double *out)
{
    const hn::CappedTag<double, 4> d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const auto four = hn::Set(d, 4.0), six = hn::Set(d, 6.0);
    int x = 0;
    for (; x + lanes <= width; x += lanes) {
        auto v = hn::LoadU(d, rows[0] + x) + four * hn::LoadU(d, rows[1] + x);
        v = v + six * hn::LoadU(d, rows[2] + x);
        v = v + four * hn::LoadU(d, rows[3] + x);
        v = v + hn::LoadU(d, rows[4] + x);
        hn::StoreU(v, d, out + x);
    }
    if (x < width) {
        const double *const rest[5] = {rows[0] + x, rows[1] + x, rows[2] + x, rows[3] + x, rows[4] + x};
        binomialRowPlain(rest, width - x, out + x);
    }
}

// ---- The residual's lag sums ----

// Pairs of 16-bit products summed into 32-bit lanes, handed to the
// 64-bit total before a run's length; a row's last vector is cut to the
// row by a mask.
int64_t ResidualProducts(const int16_t *a, const int16_t *b, size_t stride, int rows, int n)
{
    const hn::ScalableTag<int16_t> d16;
    const hn::RepartitionToWide<decltype(d16)> d32;
    const int lanes = static_cast<int>(hn::Lanes(d16));
    static_assert(hn::MaxLanes(d16) <= RESIDUAL_PAD, "the padding covers a vector");
    const auto tail = hn::FirstN(d16, static_cast<size_t>(n % lanes));
    int64_t total = 0;
    auto sum0 = hn::Zero(d32), sum1 = hn::Zero(d32);
    int pending = 0;
    for (int y = 0; y < rows; ++y) {
        if (pending + n > RESIDUAL_RUN) {
            total += hn::GetLane(hn::SumOfLanes(d32, hn::RearrangeToOddPlusEven(sum0, sum1)));
            sum0 = sum1 = hn::Zero(d32);
            pending = 0;
        }
        const int16_t *ra = a + y * stride, *rb = b + y * stride;
        int x = 0;
        for (; x + lanes <= n; x += lanes)
            sum0 = hn::ReorderWidenMulAccumulate(d32, hn::LoadU(d16, ra + x), hn::LoadU(d16, rb + x), sum0, sum1);
        if (x < n)
            sum0 = hn::ReorderWidenMulAccumulate(d32, hn::IfThenElseZero(tail, hn::LoadU(d16, ra + x)),
                                                 hn::LoadU(d16, rb + x), sum0, sum1);
        pending += n;
    }
    return total + hn::GetLane(hn::SumOfLanes(d32, hn::RearrangeToOddPlusEven(sum0, sum1)));
}

// ---- Stage 2 ----
//
// The eight lanes of stage2Plain's sums are the lanes of vectors, on the
// compact weights (prepareCascade). Halftone lanes 12 to 15 have zero
// weights, so their sums stay +0; a sum that starts at +0 never becomes
// -0 (round to nearest), so adding them changes nothing and they are left
// out. The sums of a pixel end as two vectors of four lanes, v0..3 and
// v4..7, whatever the width of the vectors that made them.

using D4 = hn::CappedTag<float, 4>;
using V4 = hn::Vec<D4>;

// ((v0 + v4) + (v2 + v6)) + ((v1 + v5) + (v3 + v7)), plus the constant.
HWY_INLINE float finish(V4 low, V4 high, const float *w)
{
    const hn::Half<D4> d2;
    V4 s = low + high;
    auto t = hn::LowerHalf(d2, s) + hn::UpperHalf(d2, s);
    return (hn::GetLane(t) + hn::ExtractLane(t, 1)) + w[COMPACT_CONSTANT];
}

// The windows of P pixels of a row: pixel p is column x + p. The products
// of the weights wr and the halftone of window row r from column j on.
struct RowWindows {
    const float *const *halftoneRows;
    const float *const *estimateRows;
    int x;
    template <class D>
    HWY_INLINE hn::Vec<D> products(D d, const float *wr, int p, int r, int j) const
    {
        return hn::LoadU(d, wr) * hn::LoadU(d, halftoneRows[r] + x + p + j);
    }
    const float *estimate(int p, int r) const { return estimateRows[r] + x + p; }
};

// The windows of P pixels of a tile, each at its own place; a window's
// rows lie STAGE2_STRIDE apart. The halftone is masks, so a product is
// the weight where the pixel is set and +0 where it is clear.
template <int P>
struct TileWindows {
    const uint32_t *halftoneAt[P];
    const float *estimateAt[P];
    template <class D>
    HWY_INLINE hn::Vec<D> products(D d, const float *wr, int p, int r, int j) const
    {
        const hn::RebindToUnsigned<D> du;
        return hn::And(hn::LoadU(d, wr), hn::BitCast(d, hn::LoadU(du, halftoneAt[p] + r * STAGE2_STRIDE + j)));
    }
    const float *estimate(int p, int r) const { return estimateAt[p] + r * STAGE2_STRIDE; }
};

// P pixels side by side, so that their chains of additions overlap; each
// pixel's own order is unchanged. w[p] holds pixel p's compact weights,
// win gives its window rows; the sums go to sum[p].
template <int P, typename Windows>
HWY_INLINE void Stage2Pixels(const float *const w[P], const Windows &win, float sum[P])
{
    const D4 d4;
    const hn::CappedTag<float, 8> d8;
    V4 low[P], high[P];
    if constexpr (hn::MaxLanes(hn::ScalableTag<float>()) >= 16) {
        // A halftone row in one vector of 16: lanes 12 to 15 read the next
        // row's weights (the estimate's after the last row; the padded rows
        // are long enough) and are dropped.
        const hn::CappedTag<float, 16> d16;
        hn::Vec<decltype(d16)> h[P];
        hn::Vec<decltype(d8)> e[P];
        for (int p = 0; p < P; ++p) {
            h[p] = hn::Zero(d16);
            e[p] = hn::Zero(d8);
        }
        for (int r = 0; r < 11; ++r)
            for (int p = 0; p < P; ++p)
                h[p] = h[p] + win.products(d16, w[p] + r * COMPACT_ROW, p, r, 0);
        for (int r = 0; r < 5; ++r)
            for (int p = 0; p < P; ++p)
                e[p] = e[p] + hn::LoadU(d8, w[p] + COMPACT_ESTIMATE + r * EST_LANE_ROW) *
                                  hn::LoadU(d8, win.estimate(p, r));
        for (int p = 0; p < P; ++p) {
            auto h07 = hn::LowerHalf(d8, h[p]), h815 = hn::UpperHalf(d8, h[p]);
            low[p] = (hn::LowerHalf(d4, h07) + hn::LowerHalf(d4, h815)) + hn::LowerHalf(d4, e[p]);
            high[p] = hn::UpperHalf(d4, h07) + hn::UpperHalf(d4, e[p]);
        }
    } else if constexpr (hn::MaxLanes(hn::ScalableTag<float>()) >= 8) {
        hn::Vec<decltype(d8)> h07[P], e[P];
        V4 h811[P];
        for (int p = 0; p < P; ++p) {
            h07[p] = hn::Zero(d8);
            h811[p] = hn::Zero(d4);
            e[p] = hn::Zero(d8);
        }
        for (int r = 0; r < 11; ++r)
            for (int p = 0; p < P; ++p) {
                h07[p] = h07[p] + win.products(d8, w[p] + r * COMPACT_ROW, p, r, 0);
                h811[p] = h811[p] + win.products(d4, w[p] + r * COMPACT_ROW + 8, p, r, 8);
            }
        for (int r = 0; r < 5; ++r)
            for (int p = 0; p < P; ++p)
                e[p] = e[p] + hn::LoadU(d8, w[p] + COMPACT_ESTIMATE + r * EST_LANE_ROW) *
                                  hn::LoadU(d8, win.estimate(p, r));
        for (int p = 0; p < P; ++p) {
            low[p] = (hn::LowerHalf(d4, h07[p]) + h811[p]) + hn::LowerHalf(d4, e[p]);
            high[p] = hn::UpperHalf(d4, h07[p]) + hn::UpperHalf(d4, e[p]);
        }
    } else {
        V4 h03[P], h47[P], h811[P], e03[P], e47[P];
        for (int p = 0; p < P; ++p)
            h03[p] = h47[p] = h811[p] = e03[p] = e47[p] = hn::Zero(d4);
        for (int r = 0; r < 11; ++r)
            for (int p = 0; p < P; ++p) {
                const float *wr = w[p] + r * COMPACT_ROW;
                h03[p] = h03[p] + win.products(d4, wr, p, r, 0);
                h47[p] = h47[p] + win.products(d4, wr + 4, p, r, 4);
                h811[p] = h811[p] + win.products(d4, wr + 8, p, r, 8);
            }
        for (int r = 0; r < 5; ++r)
            for (int p = 0; p < P; ++p) {
                const float *er = win.estimate(p, r);
                const float *wr = w[p] + COMPACT_ESTIMATE + r * EST_LANE_ROW;
                e03[p] = e03[p] + hn::LoadU(d4, wr) * hn::LoadU(d4, er);
                e47[p] = e47[p] + hn::LoadU(d4, wr + 4) * hn::LoadU(d4, er + 4);
            }
        for (int p = 0; p < P; ++p) {
            low[p] = (h03[p] + h811[p]) + e03[p];
            high[p] = h47[p] + e47[p];
        }
    }
    for (int p = 0; p < P; ++p)
        sum[p] = finish(low[p], high[p], w[p]);
}

// Pixels summed side by side.
constexpr int STAGE2_BLOCK = 4;

template <int P>
HWY_INLINE void Stage2RowPixels(const float *lanes, int x, const float *const halftoneRows[11],
                                const float *const estimateRows[5], const uint16_t *classes, float *out)
{
    const float *w[P];
    for (int p = 0; p < P; ++p)
        w[p] = lanes + static_cast<size_t>(classes[x + p]) * COMPACT_WEIGHTS;
    Stage2Pixels<P>(w, RowWindows{halftoneRows, estimateRows, x}, out + x);
}

void Stage2Row(const float *lanes, int width, const float *const halftoneRows[11], const float *const estimateRows[5],
               const uint16_t *classes, float *out)
{
    int x = 0;
    for (; x + STAGE2_BLOCK <= width; x += STAGE2_BLOCK)
        Stage2RowPixels<STAGE2_BLOCK>(lanes, x, halftoneRows, estimateRows, classes, out);
    for (; x < width; ++x)
        Stage2RowPixels<1>(lanes, x, halftoneRows, estimateRows, classes, out);
}

// P pixels of one class from pixels[0], all with the weights w.
template <int P>
HWY_INLINE void Stage2GroupPixels(const float *w, const uint32_t *halftone, const float *estimate,
                                  const uint32_t *pixels, float *out)
{
    const float *ws[P];
    TileWindows<P> win;
    for (int p = 0; p < P; ++p) {
        ws[p] = w;
        win.halftoneAt[p] = halftone + pixels[p];
        win.estimateAt[p] = estimate + pixels[p];
    }
    float sum[P];
    Stage2Pixels<P>(ws, win, sum);
    for (int p = 0; p < P; ++p)
        out[pixels[p]] = sum[p];
}

void Stage2Group(const float *weights, int cls, const uint32_t *halftone, const float *estimate, const uint32_t *pixels,
                 int count, float *out)
{
    // A copy that the stores of the sums cannot alias, so that the
    // compiler may keep the weights in registers from pixel to pixel. The
    // 16-lane loads of the last halftone row read 4 past it, and the
    // estimate's 8-lane loads the padding.
    alignas(64) float w[COMPACT_WEIGHTS];
    std::copy(weights + static_cast<size_t>(cls) * COMPACT_WEIGHTS,
              weights + static_cast<size_t>(cls + 1) * COMPACT_WEIGHTS, w);
    int i = 0;
    for (; i + STAGE2_BLOCK <= count; i += STAGE2_BLOCK)
        Stage2GroupPixels<STAGE2_BLOCK>(w, halftone, estimate, pixels + i, out);
    for (; i < count; ++i)
        Stage2GroupPixels<1>(w, halftone, estimate, pixels + i, out);
}

#endif  // HWY_TARGET != HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace dehalftone_fast
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace {

struct RowKernels {
    std::int64_t target;  // Highway's bit for the instruction set, or PLAIN_FORM
    Stage1RowFn stage1;
    FallbackRowFn fallback;
    Stage2RowFn stage2;
    Stage2GroupFn stage2Group;
    TensorKernels tensor;
    ResidualProductsFn residualProducts;
};

#define ROW_KERNELS_OF(NS, TARGET)                                                                              \
    RowKernels                                                                                                  \
    {                                                                                                           \
        TARGET, &dehalftone_fast::NS::Stage1Row, &dehalftone_fast::NS::FallbackRow,                            \
            &dehalftone_fast::NS::Stage2Row, &dehalftone_fast::NS::Stage2Group,                                 \
            TensorKernels{&dehalftone_fast::NS::SobelRow, &dehalftone_fast::NS::BinomialRow,                    \
                          &dehalftone_fast::NS::ClassRow},                                                      \
            &dehalftone_fast::NS::ResidualProducts,                                                             \
    }

// Best first; the plain forms last, which run anywhere.
const RowKernels forms[] = {
#if HWY_TARGETS & HWY_AVX3
    ROW_KERNELS_OF(N_AVX3, HWY_AVX3),
#endif
#if HWY_TARGETS & HWY_AVX2
    ROW_KERNELS_OF(N_AVX2, HWY_AVX2),
#endif
#if HWY_TARGETS & HWY_SSE4
    ROW_KERNELS_OF(N_SSE4, HWY_SSE4),
#endif
#if HWY_TARGETS & HWY_SSSE3
    ROW_KERNELS_OF(N_SSSE3, HWY_SSSE3),
#endif
#if HWY_TARGETS & HWY_EMU128
    ROW_KERNELS_OF(N_EMU128, HWY_EMU128),
#endif
    RowKernels{PLAIN_FORM, stage1RowPlain, fallbackRowPlain, stage2RowPlain, stage2GroupPlain,
               TensorKernels{sobelRowPlain, binomialRowPlain, classRowPlain}, residualProductsPlain},
};

#undef ROW_KERNELS_OF

FormChoice choice;

const RowKernels &inUse()
{
    return formInUse(choice, forms);
}

}  // namespace

Stage1RowFn bestStage1Row()
{
    return inUse().stage1;
}

FallbackRowFn bestFallbackRow()
{
    return inUse().fallback;
}

Stage2RowFn bestStage2Row()
{
    return inUse().stage2;
}

Stage2GroupFn bestStage2Group()
{
    return inUse().stage2Group;
}

ResidualProductsFn bestResidualProducts()
{
    return inUse().residualProducts;
}

TensorKernels bestTensorKernels()
{
    return inUse().tensor;
}

const char *rowKernelTarget()
{
    std::int64_t target = inUse().target;
    return target == PLAIN_FORM ? "plain" : hwy::TargetName(target);
}

#endif  // HWY_ONCE
