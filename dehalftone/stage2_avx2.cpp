// Stage 2 with AVX2: the eight lanes of stage2Plain's sums are the eight
// lanes of a vector, so every product and sum is the one the plain form
// makes, in the same order (multiply, then add: no fused multiply-add).
#include <immintrin.h>

#include "cascade.h"

void stage2RowAvx2(const float *lanes, int width, const float *const halftoneRows[11],
                   const float *const estimateRows[5], const uint16_t *classes, float *out)
{
    constexpr int constant = 11 * LANE_ROW + 5 * EST_LANE_ROW;
    for (int x = 0; x < width; ++x) {
        const float *w = lanes + static_cast<size_t>(classes[x]) * LANE_WEIGHTS;
        __m256 lo = _mm256_setzero_ps();
        __m256 hi = _mm256_setzero_ps();
        for (int r = 0; r < 11; ++r) {
            const float *h = halftoneRows[r] + x;
            lo = _mm256_add_ps(lo, _mm256_mul_ps(_mm256_loadu_ps(w + r * LANE_ROW), _mm256_loadu_ps(h)));
            hi = _mm256_add_ps(hi, _mm256_mul_ps(_mm256_loadu_ps(w + r * LANE_ROW + 8), _mm256_loadu_ps(h + 8)));
        }
        const float *we = w + 11 * LANE_ROW;
        __m256 es = _mm256_setzero_ps();
        for (int r = 0; r < 5; ++r)
            es = _mm256_add_ps(es, _mm256_mul_ps(_mm256_loadu_ps(we + r * EST_LANE_ROW),
                                                 _mm256_loadu_ps(estimateRows[r] + x)));
        __m256 v = _mm256_add_ps(_mm256_add_ps(lo, hi), es);
        // (v0 + v4, v1 + v5, v2 + v6, v3 + v7), then pairs 0 + 2 and 1 + 3, then those two.
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
        __m128 u = _mm_add_ss(t, _mm_shuffle_ps(t, t, 1));
        out[x] = _mm_cvtss_f32(u) + w[constant];
    }
}
