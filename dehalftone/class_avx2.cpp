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
    return _mm256_and_pd(mask, _mm256_set1_pd(1.0));
}

inline __m256d atLeast(__m256d v, double edge)
{
    return one(_mm256_cmp_pd(v, _mm256_set1_pd(edge), _CMP_GE_OQ));
}

}  // namespace

void classRowAvx2(const Model &model, const double *jxx, const double *jxy, const double *jyy,
                  const int32_t *estimate, int width, uint16_t *classes)
{
    const __m256d zero = _mm256_setzero_pd();
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        __m256d xx = _mm256_loadu_pd(jxx + x), xy = _mm256_loadu_pd(jxy + x), yy = _mm256_loadu_pd(jyy + x);
        __m256d a = _mm256_sub_pd(xx, yy);
        __m256d b = _mm256_mul_pd(_mm256_set1_pd(2.0), xy);
        __m256d t = _mm256_add_pd(xx, yy);
        __m256d aLe = _mm256_cmp_pd(a, zero, _CMP_LE_OQ), aLt = _mm256_cmp_pd(a, zero, _CMP_LT_OQ);
        __m256d aGe = _mm256_cmp_pd(a, zero, _CMP_GE_OQ);
        __m256d bGt = _mm256_cmp_pd(b, zero, _CMP_GT_OQ), bLe = _mm256_cmp_pd(b, zero, _CMP_LE_OQ);
        __m256d bLt = _mm256_cmp_pd(b, zero, _CMP_LT_OQ);
        // The three quadrants exclude each other, so one selection each.
        __m256d q1 = _mm256_and_pd(aLe, bGt), q2 = _mm256_and_pd(aLt, bLe), q3 = _mm256_and_pd(aGe, bLt);
        __m256d minusA = _mm256_sub_pd(zero, a), minusB = _mm256_sub_pd(zero, b);
        __m256d u = _mm256_blendv_pd(a, minusB, q3);
        u = _mm256_blendv_pd(u, minusA, q2);
        u = _mm256_blendv_pd(u, b, q1);
        __m256d v = _mm256_blendv_pd(b, a, q3);
        v = _mm256_blendv_pd(v, minusB, q2);
        v = _mm256_blendv_pd(v, minusA, q1);
        __m256d quad = _mm256_add_pd(_mm256_add_pd(one(q1), _mm256_mul_pd(_mm256_set1_pd(2.0), one(q2))),
                                     _mm256_mul_pd(_mm256_set1_pd(3.0), one(q3)));
        __m256d sub = _mm256_add_pd(
            _mm256_add_pd(one(_mm256_cmp_pd(v, _mm256_mul_pd(_mm256_set1_pd(TAN_PI_8), u), _CMP_GE_OQ)),
                          one(_mm256_cmp_pd(v, u, _CMP_GE_OQ))),
            one(_mm256_cmp_pd(v, _mm256_mul_pd(_mm256_set1_pd(TAN_3PI_8), u), _CMP_GE_OQ)));
        __m256d angle = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(4.0), quad), sub);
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
        __m256d k = _mm256_add_pd(
            _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(angle, _mm256_set1_pd(3.0)), strength),
                                                      _mm256_set1_pd(3.0)),
                                        coh),
                          _mm256_set1_pd(4.0)),
            level);
        __m128i k32 = _mm256_cvttpd_epi32(k);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(classes + x), _mm_packus_epi32(k32, k32));
    }
    if (x < width)
        classRowPlain(model, jxx + x, jxy + x, jyy + x, estimate + x, width - x, classes + x);
}
