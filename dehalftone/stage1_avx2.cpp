// Stage 1 with AVX2: eight pixels at a time, each of the 16 table values a
// pixel adds fetched by one gather. All of it is 32-bit integer arithmetic
// (sums, mask, shift, multiply), which gives the plain form's values in any
// order; the order kept is the plain one all the same.
#include <immintrin.h>

#include "cascade.h"

void stage1RowAvx2(const int32_t *tagged, const uint32_t *const windows[4], const int32_t *fallback, int width,
                   int32_t *e)
{
    const __m256i low = _mm256_set1_epi32(TAG_ONE - 1);
    const __m256i sixteen = _mm256_set1_epi32(16);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        __m256i sum = _mm256_setzero_si256();
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                __m256i row = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(windows[i] + x - j));
                // Table rows are far fewer than 2^27, so row * 16 + 15 fits a signed index.
                __m256i index = _mm256_add_epi32(_mm256_slli_epi32(row, 4), _mm256_set1_epi32(4 * i + j));
                sum = _mm256_add_epi32(sum, _mm256_i32gather_epi32(tagged, index, 4));
            }
        __m256i found = _mm256_srai_epi32(sum, TAG_SHIFT);
        __m256i fb = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(fallback + x));
        __m256i v = _mm256_add_epi32(_mm256_and_si256(sum, low),
                                     _mm256_mullo_epi32(_mm256_sub_epi32(sixteen, found), fb));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(e + x), v);
    }
    if (x < width) {
        const uint32_t *rest[4];
        for (int i = 0; i < 4; ++i)
            rest[i] = windows[i] + x;
        stage1RowPlain(tagged, rest, fallback + x, width - x, e + x);
    }
}

void fallbackRowAvx2(const int32_t *taps, int count, const int32_t *const rows[], int width, bool toGrey,
                     int32_t *out)
{
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        __m256i acc = _mm256_setzero_si256();
        for (int t = 0; t < count; ++t)
            acc = _mm256_add_epi32(acc, _mm256_mullo_epi32(_mm256_set1_epi32(taps[t]),
                                                           _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[t] + x))));
        if (toGrey) {
            // acc * FALLBACK_SCALE + FALLBACK_TOTAL / 2 stays below 2^48 in
            // size, so doubles hold it exactly, the quotient by the power of
            // two FALLBACK_TOTAL too, and truncation rounds it toward zero
            // as the integer quotient does.
            const __m256d scale = _mm256_set1_pd(static_cast<double>(FALLBACK_SCALE));
            const __m256d half = _mm256_set1_pd(static_cast<double>(FALLBACK_TOTAL / 2));
            const __m256d total = _mm256_set1_pd(static_cast<double>(FALLBACK_TOTAL));
            __m128i parts[2] = {_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1)};
            for (__m128i &p : parts) {
                __m256d v = _mm256_div_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(p), scale), half), total);
                p = _mm256_cvttpd_epi32(v);
            }
            acc = _mm256_set_m128i(parts[1], parts[0]);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x), acc);
    }
    if (x < width) {
        const int32_t *rest[2 * MAX_FALLBACK_RADIUS + 1];
        for (int t = 0; t < count; ++t)
            rest[t] = rows[t] + x;
        fallbackRowPlain(taps, count, rest, width - x, toGrey, out + x);
    }
}
