// The row kernels, compiled once per instruction set by Highway's
// foreach_target: this file includes itself for every target. Only Add,
// Sub, Mul and Div touch floats, never MulAdd, and -ffp-contract=off keeps
// the compiler from fusing them, so every target rounds as the plain code.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "fast/stream_kernels.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h
#include <hwy/highway.h>

#include "fast/stream_kernels.h"
#include "fast/cpu_targets.h"
#include "fast/median_networks.h"
#include "inverse_halftone_internal.h"

#include <atomic>
#include <cstddef>
#include <utility>

HWY_BEFORE_NAMESPACE();
namespace stream_kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DB = hn::Rebind<std::uint8_t, DF>;  // one byte per float lane
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;

// The plain form adds the float taps of the present samples one by one.
// The taps are whole numbers totalling less than 2^15, so every partial
// sum is a whole number below 2^24, each addition is exact and the total
// is the integer sum in any order: here 16-bit lanes add it, twice as many
// a vector as floats, and only the total is converted and scaled by 255.
void PresenceRow(const std::uint8_t *row, int count, const float *taps, float *ws)
{
    const DF df;
#if HWY_TARGET == HWY_SCALAR
    const DI di;
    const DB db;
    VF tap[9];
    for (int k = 0; k < 9; k++)
        tap[k] = hn::Set(df, taps[k]);
    for (int j = 0; j < count; j++) {
        // Adding +0.0 where the sample is zero leaves the (never negative)
        // sum as it is, so the branch of the plain form is not needed.
        VF accumulator = hn::Zero(df);
        for (int k = 0; k < 9; k++) {
            VI sample = hn::PromoteTo(di, hn::LoadU(db, row + j - 4 + k));
            auto present = hn::RebindMask(df, sample != hn::Zero(di));
            accumulator = hn::Add(accumulator, hn::IfThenElseZero(present, tap[k]));
        }
        hn::StoreU(hn::Mul(accumulator, hn::Set(df, 255.0f)), df, ws + j);
    }
#else
    const hn::ScalableTag<std::int16_t> d16;
    const hn::Rebind<std::uint8_t, decltype(d16)> d8;
    const hn::Half<decltype(d16)> dh;
    const hn::Rebind<std::int32_t, decltype(dh)> d32;
    using V16 = hn::Vec<decltype(d16)>;
    V16 tap[9];
    for (int k = 0; k < 9; k++)
        tap[k] = hn::Set(d16, static_cast<std::int16_t>(taps[k]));
    const VF scale = hn::Set(df, 255.0f);
    const int lanes = static_cast<int>(hn::Lanes(d16));
    const int half = lanes / 2;
    for (int j = 0; j < count; j += lanes) {
        V16 total = hn::Zero(d16);
        for (int k = 0; k < 9; k++) {
            const V16 sample = hn::BitCast(d16, hn::PromoteTo(hn::RebindToUnsigned<decltype(d16)>(),
                                                              hn::LoadU(d8, row + j - 4 + k)));
            total = hn::Add(total, hn::IfThenZeroElse(sample == hn::Zero(d16), tap[k]));
        }
        const VF low = hn::ConvertTo(df, hn::PromoteTo(d32, hn::LowerHalf(dh, total)));
        const VF high = hn::ConvertTo(df, hn::PromoteTo(d32, hn::UpperHalf(dh, total)));
        hn::StoreU(hn::Mul(low, scale), df, ws + j);
        hn::StoreU(hn::Mul(high, scale), df, ws + j + half);
    }
#endif
}

// The taps of a folded table as vectors, set once per row: the kernels
// write through pointers the compiler cannot tell apart from the table's.
template <int R>
struct FoldedTaps {
    VF tap[R + 1];
    FoldedTaps(const DF df, const float *taps)
    {
        for (int k = 0; k <= R; k++)
            tap[k] = hn::Set(df, taps[k]);
    }
};

// The folded sum of a symmetric table around the centre sample at(0):
// the centre product first, then each pair of samples at distance R - k
// added before it is multiplied by tap k, from the outermost pair inward.
template <int R, typename Load>
HWY_INLINE VF FoldedSum(const FoldedTaps<R> &t, const Load &at)
{
    VF sum = hn::Mul(t.tap[R], at(0));
    for (int k = 0; k < R; k++) {
        int d = R - k;
        sum = hn::Add(sum, hn::Mul(t.tap[k], hn::Add(at(-d), at(d))));
    }
    return sum;
}

template <int R>
void FoldedRowR(const float *row, int count, const float *taps, float *ws)
{
    const DF df;
    const FoldedTaps<R> t(df, taps);
    const int lanes = static_cast<int>(hn::Lanes(df));
    for (int j = 0; j < count; j += lanes) {
        auto at = [&](int d) { return hn::LoadU(df, row + j + d); };
        hn::StoreU(FoldedSum<R>(t, at), df, ws + j);
    }
}

void FoldedRow(int radius, const float *row, int count, const float *taps, float *ws)
{
    if (radius == 3)
        FoldedRowR<3>(row, count, taps, ws);
    else
        FoldedRowR<4>(row, count, taps, ws);
}

// Bytes to floats, exactly (every byte value is a float).
void WidenBytes(const std::uint8_t *bytes, int count, float *out)
{
    const DF df;
    const DI di;
    const DB db;
    const int lanes = static_cast<int>(hn::Lanes(df));
    for (int j = 0; j < count; j += lanes)
        hn::StoreU(hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(db, bytes + j))), df, out + j);
}

// sum / norm in float, widened to double, plus 0.5, truncated to int32:
// the plain filter's rounding, kept for the vectors that the estimate
// below cannot decide.
HWY_INLINE VI RoundQuotients(const DF df, VF sum, float norm)
{
    const VF quotient = hn::Div(sum, hn::Set(df, norm));
#if HWY_TARGET == HWY_SCALAR
    const double widened = static_cast<double>(hn::GetLane(quotient)) + 0.5;
    return hn::Set(DI(), static_cast<std::int32_t>(widened));
#else
    const hn::Half<DF> dh;
    const hn::Rebind<double, decltype(dh)> dd;
    const hn::Rebind<std::int32_t, decltype(dd)> dih;
    const auto half = hn::Set(dd, 0.5);
    auto low = hn::DemoteTo(dih, hn::Add(hn::PromoteTo(dd, hn::LowerHalf(dh, quotient)), half));
    auto high = hn::DemoteTo(dih, hn::Add(hn::PromoteTo(dd, hn::UpperHalf(dh, quotient)), half));
    return hn::Combine(DI(), high, low);
#endif
}

// The rounding without the division. With the correctly rounded
// reciprocal 1 / norm, the estimate p = fl(sum * (1 / norm)) carries two
// roundings of relative error at most 2^-24 each, and the plain quotient
// q = fl(sum / norm) one, so |p - q| < 4 * 2^-24 * p: below 2^-13 for
// p < 512. Adding 1.5 * 2^23 to p in [-0.25, 512) lands in a binade of
// whole numbers, so that this sum less 1.5 * 2^23 is the whole number n
// nearest p, and p - n (at most 0.5 in magnitude, n within half of p) is
// exact. Where -0.25 <= p < FAST_QUOTIENT_LIMIT and |p - n| < 0.5 - 2^-12,
// q lies within 0.5 - 2^-13 of n, so the plain form's q + 0.5 in double
// lies strictly between n and n + 1 and truncates to n. A vector with any
// lane outside that (a quotient within 2^-12 of a half, a negative or
// large sum; NaN fails every comparison) is rounded by the plain form
// instead, which on real pages is a few vectors in a thousand.
constexpr float ROUNDING_SHIFTER = 12582912.0f;  // 1.5 * 2^23
constexpr float FAST_QUOTIENT_LIMIT = 511.0f;    // every sample of the chain is at most 255
constexpr float ROUNDING_CLEARANCE = 0.5f - 1.0f / 4096.0f;

// The estimate of a vector of sums, and whether it decides every lane.
struct QuotientEstimate {
    VF shifted;  // p + 1.5 * 2^23: n in the low bits
    VF nearest;  // n, as a float
    bool decided;
};

HWY_INLINE QuotientEstimate EstimateQuotients(const DF df, VF sum, VF reciprocal,
                                              float limit = FAST_QUOTIENT_LIMIT)
{
    const VF estimate = hn::Mul(sum, reciprocal);
    const VF shifter = hn::Set(df, ROUNDING_SHIFTER);
    QuotientEstimate e;
    e.shifted = hn::Add(estimate, shifter);
    e.nearest = hn::Sub(e.shifted, shifter);
    const VF offset = hn::Abs(hn::Sub(estimate, e.nearest));
    const auto clear = hn::And(offset < hn::Set(df, ROUNDING_CLEARANCE),
                               hn::And(estimate >= hn::Set(df, -0.25f),
                                       estimate < hn::Set(df, limit)));
    e.decided = hn::AllTrue(df, clear);
    return e;
}

// The rounded quotients as whole-number floats, exactly as RoundQuotients.
HWY_INLINE VF RoundedQuotientFloats(const DF df, VF sum, VF reciprocal, float norm)
{
    const QuotientEstimate e = EstimateQuotients(df, sum, reciprocal);
    if (HWY_LIKELY(e.decided))
        return e.nearest;
    return hn::ConvertTo(df, RoundQuotients(df, sum, norm));
}

// As bytes, saturated as the int32 -> byte demotion does. Below 255.5 the
// estimate decides only n <= 255, which is the lowest byte of the shifted
// estimate (the shifter's low 22 bits are zero).
HWY_INLINE hn::Vec<DB> RoundedQuotientBytes(const DF df, VF sum, VF reciprocal, float norm)
{
    const DB db;
    const QuotientEstimate e = EstimateQuotients(df, sum, reciprocal, 255.5f);
    if (HWY_LIKELY(e.decided))
        return hn::TruncateTo(db, hn::BitCast(hn::RebindToUnsigned<DF>(), e.shifted));
    return hn::DemoteTo(db, RoundQuotients(df, sum, norm));
}

// The rows of a column window, copied so that the loop keeps them in
// registers, and the sum down column j rounded as the plain filter does.
template <int R>
struct ColumnWindow {
    const float *row[2 * R + 1];
    explicit ColumnWindow(const float *const *rows)
    {
        for (int k = 0; k <= 2 * R; k++)
            row[k] = rows[k];
    }
};

template <int R>
HWY_INLINE VF ColumnSum(const DF df, const ColumnWindow<R> &w, int j, const FoldedTaps<R> &t)
{
    auto at = [&](int d) { return hn::LoadU(df, w.row[R + d] + j); };
    return FoldedSum<R>(t, at);
}

template <int R>
void FoldedColumnR(const float *const *rows, int count, const float *taps, float norm, float *out)
{
    const DF df;
    const FoldedTaps<R> t(df, taps);
    const ColumnWindow<R> w(rows);
    const VF reciprocal = hn::Set(df, 1.0f / norm);
    const int lanes = static_cast<int>(hn::Lanes(df));
    for (int j = 0; j < count; j += lanes)
        hn::StoreU(RoundedQuotientFloats(df, ColumnSum<R>(df, w, j, t), reciprocal, norm), df,
                   out + j);
}

void FoldedColumn(int radius, const float *const *rows, int count, const float *taps, float norm,
                  float *out)
{
    if (radius == 3)
        FoldedColumnR<3>(rows, count, taps, norm, out);
    else
        FoldedColumnR<4>(rows, count, taps, norm, out);
}

// Only the opening 9x9 low-pass writes bytes: its sums round into 0..255,
// where the int32 -> byte step changes no value.
void FoldedColumnBytes(int radius, const float *const *rows, int count, const float *taps,
                       float norm, std::uint8_t *out)
{
    (void)radius;  // always 4
    const DF df;
    const DB db;
    const FoldedTaps<4> t(df, taps);
    const ColumnWindow<4> w(rows);
    const VF reciprocal = hn::Set(df, 1.0f / norm);
    const int lanes = static_cast<int>(hn::Lanes(df));
    for (int j = 0; j < count; j += lanes)
        hn::StoreU(RoundedQuotientBytes(df, ColumnSum<4>(df, w, j, t), reciprocal, norm), db, out + j);
}

// The min/max network on whole vectors of bytes, one window per lane. The
// exchanges are spelled out at compile time so that every entry index is a
// constant and the entries can live in registers.
using D8 = hn::ScalableTag<std::uint8_t>;
using V8 = hn::Vec<D8>;

template <std::uint8_t Low, std::uint8_t High>
HWY_INLINE void ExchangeEntries(V8 *v)
{
    const V8 a = v[Low];
    const V8 b = v[High];
    v[Low] = hn::Min(a, b);
    v[High] = hn::Max(a, b);
}

template <std::size_t Length, const Exchange (&Network)[Length], std::size_t... E>
HWY_INLINE void RunExchanges(V8 *v, std::index_sequence<E...>)
{
    (ExchangeEntries<Network[E].low, Network[E].high>(v), ...);
}

template <std::size_t Length, const Exchange (&Network)[Length]>
HWY_INLINE void RunNetwork(V8 *v)
{
    RunExchanges<Length, Network>(v, std::make_index_sequence<Length>());
}

// The 3x3 median: the general network on each window.
void Median3x3Bytes(const std::uint8_t *const *rows, int count, std::uint8_t *out)
{
    const D8 d8;
    const int lanes = static_cast<int>(hn::Lanes(d8));
    for (int j = 0; j < count; j += lanes) {
        V8 v[9];
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++)
                v[r * 3 + c] = hn::LoadU(d8, rows[r] + j + c - 1);
        RunNetwork<19, median9Network>(v);
        hn::StoreU(v[4], d8, out + j);
    }
}

// Columns of a chunk of the 5x5 median, sorted once for the five windows
// that hold each: 5 KiB, which stays in the first-level cache beside the
// rows being read.
constexpr int MEDIAN_CHUNK_COLUMNS = 1024;

// The 5x5 median (fast/median_networks.h): each column of five sorted
// into five rows of ranks, then every window selected from its five
// sorted columns.
void Median5x5Bytes(const std::uint8_t *const *rows, int count, std::uint8_t *out)
{
    const D8 d8;
    const int lanes = static_cast<int>(hn::Lanes(d8));
    HWY_ALIGN std::uint8_t sorted[5][MEDIAN_CHUNK_COLUMNS + 4];
    for (int first = 0; first < count; first += MEDIAN_CHUNK_COLUMNS) {
        // A multiple of ROW_ALIGNMENT, so of the vector, and at least one.
        const int width = count - first < MEDIAN_CHUNK_COLUMNS ? count - first : MEDIAN_CHUNK_COLUMNS;
        // sorted[r][p]: the r-th smallest of column first - 2 + p, for the
        // columns the windows reach, the very ones the rows are read at.
        const int span = width + 4;
        auto sortColumns = [&](int p) {
            V8 v[5];
            for (int r = 0; r < 5; r++)
                v[r] = hn::LoadU(d8, rows[r] + first - 2 + p);
            RunNetwork<9, sortFiveNetwork>(v);
            for (int r = 0; r < 5; r++)
                hn::StoreU(v[r], d8, sorted[r] + p);
        };
        int p = 0;
        for (; p + lanes <= span; p += lanes)
            sortColumns(p);
        if (p < span)
            sortColumns(span - lanes);  // the last few again, with those before
        for (int q = 0; q < width; q += lanes) {
            V8 v[25];
            for (int c = 0; c < 5; c++)
                for (int r = 0; r < 5; r++)
                    v[5 * c + r] = hn::LoadU(d8, sorted[r] + q + c);
            RunNetwork<61, sortedColumnsMedianNetwork>(v);
            hn::StoreU(v[sortedColumnsMedianEntry], d8, out + first + q);
        }
    }
}

void MedianBytes(int radius, const std::uint8_t *const *rows, int count, std::uint8_t *out)
{
    if (radius == 1)
        Median3x3Bytes(rows, count, out);
    else
        Median5x5Bytes(rows, count, out);
}

// The edge test of the plain form: pixel > T or pixel < -T, where -T is
// the negated integer threshold converted to float.
HWY_INLINE auto IsEdge(const DF df, VF pixel, int threshold)
{
    return hn::Or(pixel > hn::Set(df, static_cast<float>(threshold)),
                  pixel < hn::Set(df, static_cast<float>(-threshold)));
}

void EdgeIndicator(const float *y2, const float *z, int count, int threshold, std::uint8_t *edge)
{
    const DF df;
    const DI di;
    const DB db;
    const int lanes = static_cast<int>(hn::Lanes(df));
    for (int j = 0; j < count; j += lanes) {
        VF pixel = hn::Sub(hn::LoadU(df, y2 + j), hn::LoadU(df, z + j));
        VI one = hn::IfThenElseZero(hn::RebindMask(di, IsEdge(df, pixel, threshold)), hn::Set(di, 1));
        hn::StoreU(hn::DemoteTo(db, one), db, edge + j);
    }
}

void GainedOutput(const std::uint8_t *const *edge, const float *y2, const float *z,
                  const std::uint8_t *y1, int count, int gain,
                  std::uint8_t *counts, std::uint8_t *out)
{
    // Per-column counts of the five indicator rows over [-EDGE_ROW_REACH,
    // count + EDGE_ROW_REACH), so that the five-wide sums below can read
    // two columns past each end; integer counts are exact in any order.
    const D8 d8;
    const hn::RebindToSigned<D8> ds8;
    const int byteLanes = static_cast<int>(hn::Lanes(d8));
    const std::uint8_t *rows[5] = {edge[0], edge[1], edge[2], edge[3], edge[4]};  // kept in registers
    for (int j = -EDGE_ROW_REACH; j < count + EDGE_ROW_REACH; j += byteLanes) {
        V8 sum = hn::LoadU(d8, rows[0] + j);
        for (int r = 1; r < 5; r++)
            sum = hn::Add(sum, hn::LoadU(d8, rows[r] + j));
        hn::StoreU(sum, d8, counts + j);
    }
    // Where the detail is kept: this row's indicator set and at least
    // BINARY_MEDIAN_MAJORITY of the 25 around it (at most 25, so the byte
    // sums neither wrap nor reach the sign bit). All ones or zero, held in
    // out until the last pass overwrites each vector after reading it.
    const auto majority = hn::Set(ds8, static_cast<std::int8_t>(BINARY_MEDIAN_MAJORITY - 1));
    for (int j = 0; j < count; j += byteLanes) {
        V8 window = hn::LoadU(d8, counts + j - 2);
        for (int d = -1; d <= 2; d++)
            window = hn::Add(window, hn::LoadU(d8, counts + j + d));
        const auto most = hn::RebindMask(d8, hn::BitCast(ds8, window) > majority);
        const auto set = hn::LoadU(d8, rows[2] + j) != hn::Zero(d8);
        hn::StoreU(hn::VecFromMask(d8, hn::And(most, set)), d8, out + j);
    }

    const DF df;
    const DI di;
    const DB db;
    const int lanes = static_cast<int>(hn::Lanes(df));
    const VF gainAsFloat = hn::Set(df, static_cast<float>(gain));
    const VF one = hn::Set(df, 1.0f);
    for (int j = 0; j < count; j += lanes) {
        // The plain form's indicator times the median's, 1.0 or 0.0.
        const auto kept = hn::RebindMask(df, hn::PromoteTo(di, hn::LoadU(db, out + j)) != hn::Zero(di));
        const VF pixel = hn::Sub(hn::LoadU(df, y2 + j), hn::LoadU(df, z + j));
        const VF hie = hn::Mul(pixel, hn::IfThenElseZero(kept, one));
        const VF base = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(db, y1 + j)));
        const VF outputValue = hn::Add(hn::Add(hn::Mul(gainAsFloat, hie), base), hn::Set(df, 0.5f));
        // Below 0 gives 0 and above 255 gives 255, as the comparisons of the
        // plain form do; in between the value is truncated. Truncation to
        // int32 (beyond its range: its nearest end) and the saturating
        // demotion to bytes do both: a value in (-1, 0) truncates to 0, one
        // in (255, 256) to 255. The sum is never NaN: every term is finite.
        hn::StoreU(hn::DemoteTo(db, hn::ConvertTo(di, outputValue)), db, out + j);
    }
}

} // namespace HWY_NAMESPACE
} // namespace stream_kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
// Dispatch with the CPU check shared by every program's kernels
// (fast/cpu_targets.h says why not Highway's own).
namespace {

struct Kernels {
    std::int64_t target;
    void (*presenceRow)(const std::uint8_t *, int, const float *, float *);
    void (*foldedRow)(int, const float *, int, const float *, float *);
    void (*widenBytes)(const std::uint8_t *, int, float *);
    void (*foldedColumn)(int, const float *const *, int, const float *, float, float *);
    void (*foldedColumnBytes)(int, const float *const *, int, const float *, float, std::uint8_t *);
    void (*medianBytes)(int, const std::uint8_t *const *, int, std::uint8_t *);
    void (*edgeIndicator)(const float *, const float *, int, int, std::uint8_t *);
    void (*gainedOutput)(const std::uint8_t *const *, const float *, const float *,
                         const std::uint8_t *, int, int, std::uint8_t *, std::uint8_t *);
};

#define STREAM_KERNELS_OF(NS, TARGET)                                                          \
    Kernels                                                                                    \
    {                                                                                          \
        TARGET, &stream_kernels::NS::PresenceRow, &stream_kernels::NS::FoldedRow,              \
            &stream_kernels::NS::WidenBytes,                                                   \
            &stream_kernels::NS::FoldedColumn, &stream_kernels::NS::FoldedColumnBytes,         \
            &stream_kernels::NS::MedianBytes, &stream_kernels::NS::EdgeIndicator,              \
            &stream_kernels::NS::GainedOutput                                                  \
    }

// Best first; the last one (plain scalar code, or its 128-bit emulation,
// whichever the compiler builds) runs anywhere.
const Kernels compiledKernels[] = {
#if HWY_TARGETS & HWY_AVX3
    STREAM_KERNELS_OF(N_AVX3, HWY_AVX3),
#endif
#if HWY_TARGETS & HWY_AVX2
    STREAM_KERNELS_OF(N_AVX2, HWY_AVX2),
#endif
#if HWY_TARGETS & HWY_SSE4
    STREAM_KERNELS_OF(N_SSE4, HWY_SSE4),
#endif
#if HWY_TARGETS & HWY_SSSE3
    STREAM_KERNELS_OF(N_SSSE3, HWY_SSSE3),
#endif
#if HWY_TARGETS & HWY_EMU128
    STREAM_KERNELS_OF(N_EMU128, HWY_EMU128),
#endif
#if HWY_TARGETS & HWY_SCALAR
    STREAM_KERNELS_OF(N_SCALAR, HWY_SCALAR),
#endif
};

FormChoice choice;

const Kernels &kernels()
{
    return formInUse(choice, compiledKernels);
}

} // namespace

const char *streamKernelTarget()
{
    return hwy::TargetName(kernels().target);
}

bool useStreamKernelTarget(std::int64_t target)
{
    if (target == 0)
        return useSimdTarget(0);
    for (const Kernels &k : compiledKernels)
        if (k.target == target)
            return useSimdTarget(target);
    return false;
}

void presenceRowFast(const std::uint8_t *row, int count, const float *taps, float *ws)
{
    kernels().presenceRow(row, count, taps, ws);
}

void foldedRowFast(int radius, const float *row, int count, const float *taps, float *ws)
{
    kernels().foldedRow(radius, row, count, taps, ws);
}

void widenBytesFast(const std::uint8_t *bytes, int count, float *out)
{
    kernels().widenBytes(bytes, count, out);
}

void foldedColumnFast(int radius, const float *const *rows, int count, const float *taps,
                      float norm, float *out)
{
    kernels().foldedColumn(radius, rows, count, taps, norm, out);
}

void foldedColumnBytesFast(int radius, const float *const *rows, int count, const float *taps,
                           float norm, std::uint8_t *out)
{
    kernels().foldedColumnBytes(radius, rows, count, taps, norm, out);
}

void medianBytesFast(int radius, const std::uint8_t *const *rows, int count, std::uint8_t *out)
{
    kernels().medianBytes(radius, rows, count, out);
}

void edgeIndicatorFast(const float *y2, const float *z, int count, int threshold,
                       std::uint8_t *edge)
{
    kernels().edgeIndicator(y2, z, count, threshold, edge);
}

void gainedOutputFast(const std::uint8_t *const *edge, const float *y2, const float *z,
                      const std::uint8_t *y1, int count, int gain,
                      std::uint8_t *counts, std::uint8_t *out)
{
    kernels().gainedOutput(edge, y2, z, y1, count, gain, counts, out);
}
#endif  // HWY_ONCE
