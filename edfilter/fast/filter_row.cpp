// The pixel filter's fast form: a row of pixels at a time, several in the
// lanes of each SIMD vector, built once for every instruction set that
// Highway targets and chosen at run time by what the CPU offers.
//
// Every lane goes through the operations of filter_pixel_plain in the same
// order and precision (single where it is single, double where it is
// double, no fused multiply-add), so each output byte is the plain one on
// every target. The integer sums are exact and may be regrouped freely:
//
// 1. Masked sums and tap-class counts, 16-bit lanes. The masks are
//    antisymmetric across their gradient direction and symmetric along
//    the other, so a mask sum is a few multiples of differences of set
//    pixels on mirrored positions. The filter sum needs only how many set
//    pixels fall in each of the 4 x 4 tap classes (taps 0 and 6, 1 and 5,
//    2 and 4, the centre), since fx and fy are symmetric.
// 2. Shape and taps, in lanes as wide as a vector of doubles, the float and
//    int32 vectors having the same lane count.
// 3. The filter sum from the counts and taps, in 32-bit lanes as wide as
//    the CPU has.
// 4. The normalisation to the output byte, as step 2's lanes.
// Each step runs over a chunk of a row before the next, so that every loop
// is short and the core overlaps its iterations.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "fast/filter_row.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstring>
#include <iterator>

#include "edfilter_steps.h"
#include "fast/cpu_targets.h"

#if HWY_ARCH_X86
#endif

#ifndef EDDESCREEN_FILTER_ROW_ONCE
#define EDDESCREEN_FILTER_ROW_ONCE

namespace eddescreen_fast {

// Pixels filtered per pass over the intermediate rows: step 1's 20 rows of
// 16-bit values (10 KiB) and step 2's taps and divisors (8 KiB) stay in
// the first-level cache between the steps. A multiple of every target's
// 16-bit lane count.
constexpr int CHUNK = 256;

// Indices of the intermediate rows: the four masked sums, then the count
// of set pixels in row class l and column class k at COUNTS + 4 * l + k.
enum { T2X, T2Y, T3X, T3Y, COUNTS, SUM_ROWS = COUNTS + 16 };

// The folding in step 1 relies on these symmetries of the masks; f2y's one
// departure from them (its -71) is added back on its own.
constexpr bool masks_fold()
{
    for (int i = 0; i < 7; i++)
        for (int j = 0; j < 7; j++) {
            if (f3x[i][j] != -f3x[i][6 - j] || f3x[i][j] != f3x[6 - i][j])
                return false;
            if (f3y[i][j] != -f3y[6 - i][j] || f3y[i][j] != f3y[i][6 - j])
                return false;
        }
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 5; j++) {
            if (f2x[i][j] != -f2x[i][4 - j] || f2x[i][j] != f2x[4 - i][j])
                return false;
            if (i < 2 && f2y[i][j] != f2y[i][4 - j])
                return false;
        }
    for (int j = 0; j < 5; j++)
        if (f2y[2][j] != 0)
            return false;
    return true;
}
static_assert(masks_fold(), "the fast filter's folding needs the masks' symmetries");

}  // namespace eddescreen_fast

#endif  // EDDESCREEN_FILTER_ROW_ONCE

HWY_BEFORE_NAMESPACE();
namespace eddescreen_fast {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// The loops over mask entries are unrolled whole, so that every mask
// coefficient is a constant of the code and a zero one costs nothing.
#define UNROLL _Pragma("GCC unroll 16")

// ---- Step 1: masked sums and tap-class counts ----

using D16 = hn::ScalableTag<int16_t>;
using V16 = hn::Vec<D16>;

// One per set pixel, zero per clear one, for the lanes' positions j of
// block row i.
HWY_INLINE V16 set_pixels(const pixel *top, size_t stride, int i, int j)
{
    const D16 d16;
    const hn::Rebind<uint8_t, D16> d8;
    return hn::Min(hn::PromoteTo(d16, hn::LoadU(d8, top + i * stride + j)), hn::Set(d16, 1));
}

// Of one block row: cc[k] = set pixels in column class k (positions k and
// 6 - k, the centre alone for k = 3), dx[k] = position k minus 6 - k.
struct row_parts {
    V16 cc[4];
    V16 dx[3];
};

HWY_INLINE row_parts block_row(const pixel *top, size_t stride, int i)
{
    row_parts r;
    UNROLL
    for (int k = 0; k < 3; k++) {
        V16 left = set_pixels(top, stride, i, k);
        V16 right = set_pixels(top, stride, i, 6 - k);
        r.cc[k] = left + right;
        r.dx[k] = left - right;
    }
    r.cc[3] = set_pixels(top, stride, i, 3);
    return r;
}

HWY_INLINE V16 add_multiple(V16 sum, int coefficient, V16 v)
{
    const D16 d16;
    if (coefficient == 0)
        return sum;
    return sum + hn::Set(d16, static_cast<int16_t>(coefficient)) * v;
}

// The sums of the lanes' blocks, whose top-left pixels start at top, into
// sums[row][at ...].
HWY_INLINE void block_sums(const pixel *top, size_t stride, int16_t (*sums)[CHUNK], int at)
{
    const D16 d16;
    V16 t2x = hn::Zero(d16), t2y = hn::Zero(d16), t3x = hn::Zero(d16), t3y = hn::Zero(d16);
    UNROLL
    for (int l = 0; l < 4; l++) {
        row_parts up = block_row(top, stride, l);
        // Rows l and 6 - l together: x masks are symmetric in the rows, y
        // masks antisymmetric. Row 3 stands alone and has no y weight.
        V16 ex[3], wy[4], n[4];
        if (l < 3) {
            row_parts down = block_row(top, stride, 6 - l);
            UNROLL
            for (int k = 0; k < 3; k++)
                ex[k] = up.dx[k] + down.dx[k];
            UNROLL
            for (int k = 0; k < 4; k++) {
                n[k] = up.cc[k] + down.cc[k];
                wy[k] = up.cc[k] - down.cc[k];
            }
        } else {
            UNROLL
            for (int k = 0; k < 3; k++)
                ex[k] = up.dx[k];
            UNROLL
            for (int k = 0; k < 4; k++)
                n[k] = up.cc[k];
        }
        UNROLL
        for (int k = 0; k < 4; k++)
            hn::StoreU(n[k], d16, &sums[COUNTS + 4 * l + k][at]);
        UNROLL
        for (int k = 0; k < 3; k++) {
            t3x = add_multiple(t3x, f3x[l][k], ex[k]);
            if (l >= 1 && k >= 1)
                t2x = add_multiple(t2x, f2x[l - 1][k - 1], ex[k]);
        }
        if (l < 3)
            UNROLL
            for (int k = 0; k < 4; k++) {
                t3y = add_multiple(t3y, f3y[l][k], wy[k]);
                if (l >= 1 && k >= 1)
                    t2y = add_multiple(t2y, f2y[l - 1][k - 1], wy[k]);
            }
    }
    // The folding above weighed block rows 4 and 5 with the negated
    // weights of rows 2 and 1; add what f2y gives them beyond that.
    UNROLL
    for (int i = 4; i <= 5; i++)
        UNROLL
        for (int j = 1; j <= 5; j++)
            t2y = add_multiple(t2y, f2y[i - 1][j - 1] + f2y[5 - i][j - 1],
                               set_pixels(top, stride, i, j));
    hn::StoreU(t2x, d16, &sums[T2X][at]);
    hn::StoreU(t2y, d16, &sums[T2Y][at]);
    hn::StoreU(t3x, d16, &sums[T3X][at]);
    hn::StoreU(t3y, d16, &sums[T3Y][at]);
}

// Step 1 for pixels [0, count) of a chunk whose first block starts at top,
// and for the lanes after them up to padded (a whole number of vectors). Those lanes take their blocks from a zeroed copy of
// what is left, so no byte beyond the chunk's blocks is read.
HWY_INLINE void chunk_sums(const pixel *top, size_t stride, int count, int padded,
                           int16_t (*sums)[CHUNK])
{
    const D16 d16;
    const int lanes = static_cast<int>(hn::Lanes(d16));
    int c = 0;
    for (; c + lanes <= count; c += lanes)
        block_sums(top + c, stride, sums, c);
    for (; c < padded; c += lanes) {
        constexpr size_t tailStride = HWY_MAX_BYTES + 6;
        pixel tail[7][tailStride] = {};
        if (c < count)
            for (int i = 0; i < 7; i++)
                memcpy(tail[i], top + i * stride + c, static_cast<size_t>(count - c + 6));
        block_sums(&tail[0][0], tailStride, sums, c);
    }
}

// ---- Step 2: shape, taps, filter sum and normalisation ----

using D64 = hn::ScalableTag<double>;
using D32 = hn::Rebind<float, D64>;
using DI32 = hn::Rebind<int32_t, D64>;
using DI16 = hn::Rebind<int16_t, D64>;
using DU8 = hn::Rebind<uint8_t, D64>;
using V64 = hn::Vec<D64>;
using V32 = hn::Vec<D32>;
using VI32 = hn::Vec<DI32>;

HWY_INLINE V32 to_single(V64 v)
{
    return hn::DemoteTo(D32(), v);
}

HWY_INLINE V64 to_double(V32 v)
{
    return hn::PromoteTo(D64(), v);
}

// Truncation toward zero, as a cast of float to int does, for values well
// inside the int32 range (taps within +-4096, output bytes 0 to 255): on
// x86 a single instruction, without the saturation of out-of-range values
// that ConvertTo adds.
template <class V>  // a template, so that only the branch of its width is compiled
HWY_INLINE VI32 truncate_small(V v)
{
#if HWY_ARCH_X86 && HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128
    if constexpr (sizeof(v.raw) == 16)
        return VI32{_mm_cvttps_epi32(v.raw)};
#if HWY_TARGET <= HWY_AVX2
    else if constexpr (sizeof(v.raw) == 32)
        return VI32{_mm256_cvttps_epi32(v.raw)};
#endif
#if HWY_TARGET <= HWY_AVX3
    else if constexpr (sizeof(v.raw) == 64)
        return VI32{_mm512_cvttps_epi32(v.raw)};
#endif
    else
#endif
        return hn::ConvertTo(DI32(), v);
}

HWY_INLINE VI32 load_sum(const int16_t *p)
{
    return hn::PromoteTo(DI32(), hn::LoadU(DI16(), p));
}

// The steps below work on M vectors at once, each one's chain of
// dependent operations interleaved with the others': one pixel's shape is
// a long chain (two divisions, a dozen conversions), and a core keeps its
// units busy only with several such chains in flight.

// gradient_measure: ((t2 * t3) * t3) * filtscale.
HWY_INLINE V32 gradient_measure_lanes(VI32 t2, VI32 t3)
{
    const D32 d32;
    V32 f2 = hn::ConvertTo(d32, t2);
    V32 f3 = hn::ConvertTo(d32, t3);
    return f2 * f3 * f3 * hn::Set(d32, filtscale);
}

// filter_parameter, in place: both first guesses are made and the right
// one kept, and the two ends of the map replace the cube-root path where
// they apply.
template <int M>
HWY_INLINE void filter_parameter_lanes(V32 (&c)[M])
{
    const D64 d64;
    const D32 d32;
    V64 x[M];
    V32 y[M], x3[M];
    for (int m = 0; m < M; m++) {
        x[m] = to_double(hn::Abs(c[m]));
        V64 guessSmall = hn::Set(d64, 98.87505) * x[m] + hn::Set(d64, 0.027);
        V64 guessLarge = hn::Set(d64, 9.6742) * x[m] + hn::Set(d64, 0.116165);
        y[m] = to_single(hn::IfThenElse(hn::Le(x[m], hn::Set(d64, 0.001)), guessSmall, guessLarge));
        x3[m] = to_single(x[m] * hn::Set(d64, 0.3333333333));
    }
    for (int step = 0; step < 2; step++)
        for (int m = 0; m < M; m++) {
            V32 q = x3[m] / (y[m] * y[m]);
            y[m] = to_single(hn::Set(d64, 0.66666666) * to_double(y[m]) + to_double(q));
        }
    for (int m = 0; m < M; m++) {
        V64 p = hn::Set(d64, 3.33) - hn::Set(d64, 5.7) * to_double(y[m]);
        p = hn::IfThenElse(hn::Gt(x[m], hn::Set(d64, 0.0141909899)), to_double(hn::Set(d32, 1.95f)),
                           p);
        p = hn::IfThenElse(hn::Eq(x[m], hn::Zero(d64)), to_double(hn::Set(d32, 3.33f)), p);
        c[m] = to_single(p);
    }
}

// second_parameter: the cubic by Horner's rule in double.
HWY_INLINE V32 second_parameter_lanes(V32 c1)
{
    const D64 d64;
    V64 d = to_double(c1);
    return to_single(((hn::Set(d64, 0.4630577) * d - hn::Set(d64, 2.426115)) * d +
                      hn::Set(d64, 4.659894)) *
                         d -
                     hn::Set(d64, 3.611679));
}

// filter_taps, taps 0 to 2 (tap 3 is 4096, the rest mirror these).
struct taps_lanes {
    VI32 t[3];
};

HWY_INLINE taps_lanes filter_taps_lanes(V32 c1, V32 c2)
{
    const D32 d32;
    const V32 one = hn::Set(d32, static_cast<float>(FIXED_ONE));
    V32 s = c2 + hn::Set(d32, 2.0f);
    return {{truncate_small((s - c1) * one), truncate_small(c2 * one), truncate_small(c1 * one)}};
}

// What the shape step leaves for the two steps after it: the taps 0 to 2
// of fx, then of fy, and the normalisation's divisor, per pixel of a chunk.
struct chunk_shapes {
    int32_t taps[6][CHUNK];
    float divisor[CHUNK];
    int32_t out[CHUNK];  // the filter sums
};

// Vectors of pixels whose shapes are computed together; at most 4, so that
// a group never spans more pixels than one vector of 16-bit sums (4 double
// lanes each).
constexpr int GROUP = 4;

// Step 2: the shapes of the GROUP vectors of pixels from at.
HWY_INLINE void shape_group(const int16_t (*sums)[CHUNK], int at, chunk_shapes &shapes)
{
    const D32 d32;
    const DI32 di32;
    const int lanes = static_cast<int>(hn::Lanes(d32));
    // c[m] for the x direction of vector m, c[GROUP + m] for its y.
    V32 c1[2 * GROUP];
    for (int m = 0; m < GROUP; m++) {
        int a = at + m * lanes;
        c1[m] = gradient_measure_lanes(load_sum(&sums[T2X][a]), load_sum(&sums[T3X][a]));
        c1[GROUP + m] = gradient_measure_lanes(load_sum(&sums[T2Y][a]), load_sum(&sums[T3Y][a]));
    }
    filter_parameter_lanes(c1);
    V32 c2[2 * GROUP];
    for (int m = 0; m < 2 * GROUP; m++) {
        c2[m] = second_parameter_lanes(c1[m]);
        taps_lanes taps = filter_taps_lanes(c1[m], c2[m]);
        int a = at + (m % GROUP) * lanes;
        int first = m < GROUP ? 0 : 3;
        for (int k = 0; k < 3; k++)
            hn::Store(taps.t[k], di32, &shapes.taps[first + k][a]);
    }
    const V32 two = hn::Set(d32, 2.0f);
    for (int m = 0; m < GROUP; m++)
        hn::Store((c2[m] + two) * (c2[GROUP + m] + two), d32, &shapes.divisor[at + m * lanes]);
}

// Step 3, in vectors of 32-bit lanes as wide as the CPU has: the filter sum
// from the class counts, row class l of fy times the sum over column
// classes k of fx times the count. The centre taps are a shift.
static_assert(CENTRE_TAP == 1 << 12);
HWY_INLINE void filter_sums(const int16_t (*sums)[CHUNK], int padded, chunk_shapes &shapes)
{
    const hn::ScalableTag<int32_t> d;
    const hn::Rebind<int16_t, decltype(d)> d16;
    const int lanes = static_cast<int>(hn::Lanes(d));
    auto count = [&](int l, int k, int at) {
        return hn::PromoteTo(d, hn::Load(d16, &sums[COUNTS + 4 * l + k][at]));
    };
    for (int at = 0; at < padded; at += lanes) {
        auto out = hn::Zero(d);
        for (int l = 0; l < 4; l++) {
            auto outrow = hn::ShiftLeft<12>(count(l, 3, at));
            for (int k = 0; k < 3; k++)
                outrow = outrow + hn::Load(d, &shapes.taps[k][at]) * count(l, k, at);
            out = out + (l < 3 ? hn::Load(d, &shapes.taps[3 + l][at]) * outrow
                               : hn::ShiftLeft<12>(outrow));
        }
        hn::Store(out, d, &shapes.out[at]);
    }
}

// Step 4: normalise_output, the bytes of the pixels [0, count) into dest.
HWY_INLINE void normalise_outputs(const chunk_shapes &shapes, int count, pixel *dest)
{
    const D64 d64;
    const D32 d32;
    const DU8 du8;
    const int lanes = static_cast<int>(hn::Lanes(d32));
    for (int at = 0; at < count; at += lanes) {
        V32 out2 = hn::Set(d32, filtscale2) * hn::ConvertTo(d32, hn::Load(DI32(), &shapes.out[at])) /
                   hn::Load(d32, &shapes.divisor[at]);
        out2 = to_single(to_double(out2) + hn::Set(d64, 0.5));
        out2 = hn::Min(hn::Max(out2, hn::Zero(d32)), hn::Set(d32, 255.0f));
        auto bytes = hn::DemoteTo(du8, truncate_small(out2));
        if (at + lanes <= count) {
            hn::StoreU(bytes, du8, dest + at);
        } else {
            // Only the bytes of real pixels are kept.
            HWY_ALIGN pixel last[HWY_MAX_BYTES];
            hn::Store(bytes, du8, last);
            memcpy(dest + at, last, static_cast<size_t>(count - at));
        }
    }
}

void filter_row_lanes(const pixel *window, int xpadsize, int xsize, pixel *out)
{
    const int group = GROUP * static_cast<int>(hn::Lanes(D64()));
    const int lanes16 = static_cast<int>(hn::Lanes(D16()));
    // Steps 1 to 3 run over whole vectors of 16-bit lanes and whole groups;
    // the lanes past the last pixel are computed and dropped.
    const int step = lanes16 > group ? lanes16 : group;
    HWY_ALIGN int16_t sums[SUM_ROWS][CHUNK];
    HWY_ALIGN chunk_shapes shapes;
    for (int c0 = 0; c0 < xsize; c0 += CHUNK) {
        int count = xsize - c0 < CHUNK ? xsize - c0 : CHUNK;
        int padded = (count + step - 1) / step * step;
        chunk_sums(window + c0, static_cast<size_t>(xpadsize), count, padded, sums);
        for (int at = 0; at < padded; at += group)
            shape_group(sums, at, shapes);
        filter_sums(sums, padded, shapes);
        normalise_outputs(shapes, count, out + c0);
    }
}

void filter_shapes_lanes(const fout *t2, const fout *t3, int n, float *c1, float *c2,
                         int32_t (*taps)[3])
{
    const D32 d32;
    const DI32 di32;
    const int lanes = static_cast<int>(hn::Lanes(d32));
    for (int i = 0; i < n; i += lanes) {
        // Whole vectors through copies, so n need not be a multiple.
        HWY_ALIGN int16_t a2[HWY_MAX_BYTES] = {}, a3[HWY_MAX_BYTES] = {};
        HWY_ALIGN float b1[HWY_MAX_BYTES], b2[HWY_MAX_BYTES];
        HWY_ALIGN int32_t t[3][HWY_MAX_BYTES];
        int m = n - i < lanes ? n - i : lanes;
        memcpy(a2, t2 + i, m * sizeof(fout));
        memcpy(a3, t3 + i, m * sizeof(fout));
        V32 c[1] = {gradient_measure_lanes(load_sum(a2), load_sum(a3))};
        filter_parameter_lanes(c);
        V32 second = second_parameter_lanes(c[0]);
        taps_lanes tl = filter_taps_lanes(c[0], second);
        hn::Store(c[0], d32, b1);
        hn::Store(second, d32, b2);
        for (int k = 0; k < 3; k++)
            hn::Store(tl.t[k], di32, t[k]);
        for (int j = 0; j < m; j++) {
            c1[i + j] = b1[j];
            c2[i + j] = b2[j];
            for (int k = 0; k < 3; k++)
                taps[i + j][k] = t[k][j];
        }
    }
}

int64_t filter_row_target()
{
    return HWY_TARGET;
}

}  // namespace HWY_NAMESPACE
}  // namespace eddescreen_fast
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

// The choice among the forms is made by the unit shared by every
// program's kernels (fast/cpu_targets.h, which says why not Highway's own
// dispatch).
namespace eddescreen_fast {

using row_function = void (*)(const pixel *, int, int, pixel *);

struct simd_form {
    int64_t target;  // Highway's bit for the instruction set
    row_function filter;
    decltype(&HWY_NAMESPACE::filter_shapes_lanes) shapes;
    int64_t (*target_of_code)();
};

#define FORM(TARGET, NS) \
    {TARGET, &NS::filter_row_lanes, &NS::filter_shapes_lanes, &NS::filter_row_target}

// Best first. The last one is the code built for the compiler's baseline,
// which runs wherever the program runs.
static const simd_form forms[] = {
#if HWY_ARCH_X86
#if (HWY_TARGETS & HWY_AVX3) && HWY_AVX3 != HWY_STATIC_TARGET
    FORM(HWY_AVX3, N_AVX3),
#endif
#if (HWY_TARGETS & HWY_AVX2) && HWY_AVX2 != HWY_STATIC_TARGET
    FORM(HWY_AVX2, N_AVX2),
#endif
#if (HWY_TARGETS & HWY_SSE4) && HWY_SSE4 != HWY_STATIC_TARGET
    FORM(HWY_SSE4, N_SSE4),
#endif
#if (HWY_TARGETS & HWY_SSSE3) && HWY_SSSE3 != HWY_STATIC_TARGET
    FORM(HWY_SSSE3, N_SSSE3),
#endif
#endif
    FORM(HWY_STATIC_TARGET, HWY_NAMESPACE),
};

#undef FORM

static FormChoice choice;

constexpr int baseline_form = static_cast<int>(std::size(forms)) - 1;

// Whether this CPU runs form i; the baseline form runs wherever the
// program does.
static bool runs(int i)
{
    return i == baseline_form || cpuRunsTarget(forms[i].target);
}

static const simd_form &form_in_use()
{
    return formInUse(choice, forms);
}

}  // namespace eddescreen_fast

void filter_row(const pixel *window, int xpadsize, int xsize, pixel *out)
{
    eddescreen_fast::form_in_use().filter(window, xpadsize, xsize, out);
}

pixel filter_pixel(const pixel *window, int xpadsize, int c)
{
    pixel out;
    filter_row(window + c, xpadsize, 1, &out);
    return out;
}

void filter_shapes(const fout *t2, const fout *t3, int n, float *c1, float *c2,
                   int32_t (*taps)[3])
{
    eddescreen_fast::form_in_use().shapes(t2, t3, n, c1, c2, taps);
}

std::vector<int64_t> filter_row_targets()
{
    std::vector<int64_t> targets;
    for (int i = 0; i <= eddescreen_fast::baseline_form; i++)
        if (eddescreen_fast::runs(i))
            targets.push_back(eddescreen_fast::forms[i].target);
    return targets;
}

void use_filter_target(int64_t target)
{
    using eddescreen_fast::forms;
    for (int k = 0; k < static_cast<int>(std::size(forms)); k++)
        if (forms[k].target == target && eddescreen_fast::runs(k)) {
            useSimdTarget(target);
            return;
        }
    useSimdTarget(0);
}

int64_t filter_target_in_use()
{
    return eddescreen_fast::form_in_use().target_of_code();
}

const char *filter_target_name(int64_t target)
{
    return hwy::TargetName(target);
}

#endif  // HWY_ONCE
