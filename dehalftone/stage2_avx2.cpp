// Stage 2 with AVX2: the eight lanes of stage2Plain's sums are the eight
// lanes of a vector, so every product and sum is the one the plain form
// makes, in the same order (multiply, then add: no fused multiply-add).
// Halftone lanes 12 to 15 have zero weights (prepareCascade), so their sums
// stay +0 and adding them changes nothing: they are left out (the compact
// weights do not hold them), and lanes 8 to 11 are one 4-wide vector. Four pixels are summed side by side so that
// their chains of additions overlap; each pixel's own order is unchanged.
#include <immintrin.h>

#include "cascade.h"

namespace {

constexpr int BLOCK = 4;

inline float finish(__m256 lo, __m128 hi, __m256 es, const float *w)
{
    __m256 v = _mm256_add_ps(_mm256_add_ps(lo, _mm256_zextps128_ps256(hi)), es);
    // (v0 + v4, v1 + v5, v2 + v6, v3 + v7), then pairs 0 + 2 and 1 + 3, then those two.
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    __m128 u = _mm_add_ss(t, _mm_shuffle_ps(t, t, 1));
    return _mm_cvtss_f32(u) + w[COMPACT_CONSTANT];
}

}  // namespace

void stage2RowAvx2(const float *lanes, int width, const float *const halftoneRows[11],
                   const float *const estimateRows[5], const uint16_t *classes, float *out)
{
    int x = 0;
    for (; x + BLOCK <= width; x += BLOCK) {
        const float *w[BLOCK];
        __m256 lo[BLOCK], es[BLOCK];
        __m128 hi[BLOCK];
        for (int p = 0; p < BLOCK; ++p) {
            w[p] = lanes + static_cast<size_t>(classes[x + p]) * COMPACT_WEIGHTS;
            lo[p] = _mm256_setzero_ps();
            hi[p] = _mm_setzero_ps();
            es[p] = _mm256_setzero_ps();
        }
        for (int r = 0; r < 11; ++r) {
            const float *h = halftoneRows[r] + x;
            for (int p = 0; p < BLOCK; ++p) {
                lo[p] = _mm256_add_ps(lo[p], _mm256_mul_ps(_mm256_loadu_ps(w[p] + r * COMPACT_ROW),
                                                           _mm256_loadu_ps(h + p)));
                hi[p] = _mm_add_ps(hi[p], _mm_mul_ps(_mm_loadu_ps(w[p] + r * COMPACT_ROW + 8),
                                                     _mm_loadu_ps(h + p + 8)));
            }
        }
        for (int r = 0; r < 5; ++r) {
            const float *e = estimateRows[r] + x;
            for (int p = 0; p < BLOCK; ++p)
                es[p] = _mm256_add_ps(es[p], _mm256_mul_ps(_mm256_loadu_ps(w[p] + COMPACT_ESTIMATE + r * EST_LANE_ROW),
                                                           _mm256_loadu_ps(e + p)));
        }
        for (int p = 0; p < BLOCK; ++p)
            out[x + p] = finish(lo[p], hi[p], es[p], w[p]);
    }
    for (; x < width; ++x) {
        const float *w = lanes + static_cast<size_t>(classes[x]) * COMPACT_WEIGHTS;
        __m256 lo = _mm256_setzero_ps();
        __m128 hi = _mm_setzero_ps();
        __m256 es = _mm256_setzero_ps();
        for (int r = 0; r < 11; ++r) {
            const float *h = halftoneRows[r] + x;
            lo = _mm256_add_ps(lo, _mm256_mul_ps(_mm256_loadu_ps(w + r * COMPACT_ROW), _mm256_loadu_ps(h)));
            hi = _mm_add_ps(hi, _mm_mul_ps(_mm_loadu_ps(w + r * COMPACT_ROW + 8), _mm_loadu_ps(h + 8)));
        }
        for (int r = 0; r < 5; ++r)
            es = _mm256_add_ps(es, _mm256_mul_ps(_mm256_loadu_ps(w + COMPACT_ESTIMATE + r * EST_LANE_ROW),
                                                 _mm256_loadu_ps(estimateRows[r] + x)));
        out[x] = finish(lo, hi, es, w);
    }
}
