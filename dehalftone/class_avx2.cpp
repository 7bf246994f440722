// The classes with AVX2, four pixels at a time in doubles: the same
// subtractions, products, quotient and comparisons as classOf, each the
// correctly rounded one of its operands, so every comparison comes out the
// same. The counts are summed as doubles, which hold them exactly.
#include <immintrin.h>

#include "cascade.h"

namespace {

// 1.0 where the mask is set, else 0.0.
inline __m256d one(__m256d mask)
{
    // A mask lane is all ones or all zeros, so the AND leaves either the bits of 1.0 or +0.0. That
    // turns comparisons into numbers that can be added up as counts.
    return _mm256_and_pd(mask, _mm256_set1_pd(1.0));
}

inline __m256d atLeast(__m256d v, double edge)
{
    return one(_mm256_cmp_pd(v, _mm256_set1_pd(edge), _CMP_GE_OQ));
}

}  // namespace

// A class index is ((angle * 3 + strength) * 3 + coherence) * 4 + level, with angle 0..15,
// strength and coherence 0..2 and level 0..3. Each part is the number of edges its value reaches,
// so no lane needs a branch.
void classRowAvx2(const Model &model, const double *jxx, const double *jxy, const double *jyy,
                  const int32_t *estimate, int width, uint16_t *classes)
{
    const __m256d zero = _mm256_setzero_pd();
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        __m256d xx = _mm256_loadu_pd(jxx + x), xy = _mm256_loadu_pd(jxy + x), yy = _mm256_loadu_pd(jyy + x);
        // (a, b) is the gradient direction at twice its angle, as a vector: opposite gradients
        // give the same one. t, the trace, is the gradient energy that the strength is taken from.
        __m256d a = _mm256_sub_pd(xx, yy);
        __m256d b = _mm256_mul_pd(_mm256_set1_pd(2.0), xy);
        __m256d t = _mm256_add_pd(xx, yy);
        // The mix of strict and non-strict comparisons gives each half-axis to one quadrant: a =
        // 0, b > 0 goes to q1, a < 0, b = 0 to q2, a = 0, b < 0 to q3. Where no mask is set, the
        // lane is in quadrant 0.
        __m256d aLe = _mm256_cmp_pd(a, zero, _CMP_LE_OQ), aLt = _mm256_cmp_pd(a, zero, _CMP_LT_OQ);
        __m256d aGe = _mm256_cmp_pd(a, zero, _CMP_GE_OQ);
        __m256d bGt = _mm256_cmp_pd(b, zero, _CMP_GT_OQ), bLe = _mm256_cmp_pd(b, zero, _CMP_LE_OQ);
        __m256d bLt = _mm256_cmp_pd(b, zero, _CMP_LT_OQ);
        // The three quadrants exclude each other, so one selection each.
        __m256d q1 = _mm256_and_pd(aLe, bGt), q2 = _mm256_and_pd(aLt, bLe), q3 = _mm256_and_pd(aGe, bLt);
        // Quarter turns bring (a, b) into the first quadrant as (u, v), both non-negative, so one
        // set of edges serves all four. For a = -3, b = 4 the lane is in q1 and gets u = 4, v = 3.
        __m256d minusA = _mm256_sub_pd(zero, a), minusB = _mm256_sub_pd(zero, b);
        __m256d u = _mm256_blendv_pd(a, minusB, q3);
        u = _mm256_blendv_pd(u, minusA, q2);
        u = _mm256_blendv_pd(u, b, q1);
        __m256d v = _mm256_blendv_pd(b, a, q3);
        v = _mm256_blendv_pd(v, minusB, q2);
        v = _mm256_blendv_pd(v, minusA, q1);
        __m256d quad = _mm256_add_pd(_mm256_add_pd(one(q1), _mm256_mul_pd(_mm256_set1_pd(2.0), one(q2))),
                                     _mm256_mul_pd(_mm256_set1_pd(3.0), one(q3)));
        // Comparing v with a tangent times u needs no division, so u = 0 is no special case. With
        // u = 4, v = 3 only the first edge (about 1.66) is reached: sub is 1 and, in quadrant 1,
        // angle is 4 + 1 = 5. With a = b = 0 all three comparisons hold and angle is 3.
        __m256d sub = _mm256_add_pd(
            _mm256_add_pd(one(_mm256_cmp_pd(v, _mm256_mul_pd(_mm256_set1_pd(TAN_PI_8), u), _CMP_GE_OQ)),
                          one(_mm256_cmp_pd(v, u, _CMP_GE_OQ))),
            one(_mm256_cmp_pd(v, _mm256_mul_pd(_mm256_set1_pd(TAN_3PI_8), u), _CMP_GE_OQ)));
        __m256d angle = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(4.0), quad), sub);
        // The squared coherence, (a * a + b * b) / (t * t), so no square root is taken. In a flat
        // area t is 0 and the quotient is not a number; the mask on den makes it 0 there.
        __m256d num = _mm256_add_pd(_mm256_mul_pd(a, a), _mm256_mul_pd(b, b));
        __m256d den = _mm256_mul_pd(t, t);
        // The quotient is made for every lane but kept only where den > 0.
        __m256d coherence = _mm256_and_pd(_mm256_div_pd(num, den), _mm256_cmp_pd(den, zero, _CMP_GT_OQ));
        __m256d strength = _mm256_add_pd(atLeast(t, model.strengthEdges[0]), atLeast(t, model.strengthEdges[1]));
        __m256d coh =
            _mm256_add_pd(atLeast(coherence, model.coherenceEdges[0]), atLeast(coherence, model.coherenceEdges[1]));
        __m256d e = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i *>(estimate + x)));
        __m256d level = _mm256_add_pd(_mm256_add_pd(atLeast(e, model.levelEdges[0]), atLeast(e, model.levelEdges[1])),
                                      atLeast(e, model.levelEdges[2]));
        // The largest index is ((15 * 3 + 2) * 3 + 2) * 4 + 3 = 575, the last of the 576 classes.
        __m256d k = _mm256_add_pd(
            _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(angle, _mm256_set1_pd(3.0)), strength),
                                                      _mm256_set1_pd(3.0)),
                                        coh),
                          _mm256_set1_pd(4.0)),
            level);
        // k is already whole, so truncation changes nothing, and below 576 it cannot saturate when
        // packed to 16 bits. The low half of the pack holds the four classes, and the 8-byte store
        // writes just those.
        __m128i k32 = _mm256_cvttpd_epi32(k);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(classes + x), _mm_packus_epi32(k32, k32));
    }
    // The last one to three pixels go to the plain form, since a full load or store there could
    // run past the row's end.
    if (x < width)
        classRowPlain(model, jxx + x, jxy + x, jyy + x, estimate + x, width - x, classes + x);
}

// Each lane makes sobelRowPlain's sums and products in its order.
void sobelRowAvx2(const double *up, const double *mid, const double *down, int width, double *const products[3])
{
    const __m256d two = _mm256_set1_pd(2.0);
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        const double *a = up + x, *b = mid + x, *c = down + x;
        // The rows start with a padding column, so index x is the left neighbour of pixel x and x
        // + 1 its own column. The loads at + 2 reach index width + 1 at most, which is the right
        // padding column. The middle row's own column has weight 0 in both gradients and is not
        // loaded.
        __m256d a0 = _mm256_loadu_pd(a), a1 = _mm256_loadu_pd(a + 1), a2 = _mm256_loadu_pd(a + 2);
        __m256d b0 = _mm256_loadu_pd(b), b2 = _mm256_loadu_pd(b + 2);
        __m256d c0 = _mm256_loadu_pd(c), c1 = _mm256_loadu_pd(c + 1), c2 = _mm256_loadu_pd(c + 2);
        __m256d right = _mm256_add_pd(_mm256_add_pd(a2, _mm256_mul_pd(two, b2)), c2);
        __m256d left = _mm256_add_pd(_mm256_add_pd(a0, _mm256_mul_pd(two, b0)), c0);
        __m256d below = _mm256_add_pd(_mm256_add_pd(c0, _mm256_mul_pd(two, c1)), c2);
        __m256d above = _mm256_add_pd(_mm256_add_pd(a0, _mm256_mul_pd(two, a1)), a2);
        __m256d gx = _mm256_sub_pd(right, left), gy = _mm256_sub_pd(below, above);
        _mm256_storeu_pd(products[0] + x, _mm256_mul_pd(gx, gx));
        _mm256_storeu_pd(products[1] + x, _mm256_mul_pd(gx, gy));
        _mm256_storeu_pd(products[2] + x, _mm256_mul_pd(gy, gy));
    }
    if (x < width) {
        // All pointers move on by x together, so the rest of the row sees the same one-column
        // padding offset.
        double *const rest[3] = {products[0] + x, products[1] + x, products[2] + x};
        sobelRowPlain(up + x, mid + x, down + x, width - x, rest);
    }
}

void binomialRowAvx2(const double *const rows[5], int width, double *out)
{
    const __m256d four = _mm256_set1_pd(4.0), six = _mm256_set1_pd(6.0);
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        // The sum is built from the left in binomialRowPlain's order. The weights add up to 16 and
        // the result is not divided by it, so the output is 16 times a weighted mean.
        __m256d v = _mm256_add_pd(_mm256_loadu_pd(rows[0] + x), _mm256_mul_pd(four, _mm256_loadu_pd(rows[1] + x)));
        v = _mm256_add_pd(v, _mm256_mul_pd(six, _mm256_loadu_pd(rows[2] + x)));
        v = _mm256_add_pd(v, _mm256_mul_pd(four, _mm256_loadu_pd(rows[3] + x)));
        v = _mm256_add_pd(v, _mm256_loadu_pd(rows[4] + x));
        _mm256_storeu_pd(out + x, v);
    }
    if (x < width) {
        const double *const rest[5] = {rows[0] + x, rows[1] + x, rows[2] + x, rows[3] + x, rows[4] + x};
        binomialRowPlain(rest, width - x, out + x);
    }
}
