// The AVX2 forms of the q8_0 and q8_1 activation quantizers: a whole block of
// 32 floats per step in four 256-bit registers. Only the AVX2 build has them.
#if defined(__AVX2__)

#include <immintrin.h>

#include "tesk-quants.h"
#include "type-traits.h"

namespace {

// The 32 quants of one block in input order, and the unrounded scale amax / 127.
inline float quantize_block_q8_avx2(const float *x, int8_t *qs, __m256i *sums) {
    // Unaligned loads, so x needs 32 readable floats but no alignment.
    __m256 v0 = _mm256_loadu_ps(x);
    __m256 v1 = _mm256_loadu_ps(x + 8);
    __m256 v2 = _mm256_loadu_ps(x + 16);
    __m256 v3 = _mm256_loadu_ps(x + 24);

    // Clearing the sign bit gives |x|; the maxima then fold 32 lanes to 8, then 8 to 4, 2 and 1.
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 m = _mm256_andnot_ps(sign, v0);
    m = _mm256_max_ps(m, _mm256_andnot_ps(sign, v1));
    m = _mm256_max_ps(m, _mm256_andnot_ps(sign, v2));
    m = _mm256_max_ps(m, _mm256_andnot_ps(sign, v3));
    __m128 m4 = _mm_max_ps(_mm256_extractf128_ps(m, 1), _mm256_castps256_ps128(m));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
    const float amax = _mm_cvtss_f32(m4);

    const float d = amax / 127.0f;
    // An all-zero block gets id 0, so every quant and d are 0 with no division by zero; amax 2.54
    // gives id 50, so 1.0 becomes 50 and -2.54 becomes -127.
    const __m256 id = _mm256_set1_ps(amax != 0.0f ? 127.0f / amax : 0.0f);
    // Ties round to even, so 0.5 becomes 0 and 1.5 becomes 2.
    v0 = _mm256_round_ps(_mm256_mul_ps(v0, id), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v1 = _mm256_round_ps(_mm256_mul_ps(v1, id), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v2 = _mm256_round_ps(_mm256_mul_ps(v2, id), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v3 = _mm256_round_ps(_mm256_mul_ps(v3, id), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256i i0 = _mm256_cvtps_epi32(v0);
    const __m256i i1 = _mm256_cvtps_epi32(v1);
    const __m256i i2 = _mm256_cvtps_epi32(v2);
    const __m256i i3 = _mm256_cvtps_epi32(v3);
    // Each lane adds one position across the four registers, so the eight lanes together hold the
    // total of all 32 quants.
    if (sums) *sums = _mm256_add_epi32(_mm256_add_epi32(i0, i1), _mm256_add_epi32(i2, i3));

    // The packs work per 128-bit half; the permutation restores input order.
    const __m256i p16a = _mm256_packs_epi32(i0, i1);
    const __m256i p16b = _mm256_packs_epi32(i2, i3);
    const __m256i p8 = _mm256_packs_epi16(p16a, p16b);
    // After the packs the dwords hold the lower quarters of i0, i1, i2, i3, then their upper
    // quarters; picking 0,4,1,5,... interleaves them back.
    const __m256i ordered = _mm256_permutevar8x32_epi32(p8, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256((__m256i *)qs, ordered);
    return d;
}

inline int32_t hsum_i32(__m256i v) {
    // Folds the upper half onto the lower, then adds swapped 64-bit and 32-bit neighbours, so lane
    // 0 ends with the sum of all eight.
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

}  // namespace

void tesk_cpu_quantize_row_q8_0(const float *x, void *vy, int64_t k) {
    block_q8_0 *y = (block_q8_0 *)vy;
    // Only whole blocks are written; a tail of k % QK8_0 floats gives no output.
    for (int64_t i = 0; i < k / QK8_0; i++) {
        const float d = quantize_block_q8_avx2(x + i * QK8_0, y[i].qs, nullptr);
        y[i].d = TESK_CPU_FP32_TO_FP16(d);
    }
}

void tesk_cpu_quantize_row_q8_1(const float *x, void *vy, int64_t k) {
    block_q8_1 *y = (block_q8_1 *)vy;
    for (int64_t i = 0; i < k / QK8_1; i++) {
        __m256i sums;
        const float d = quantize_block_q8_avx2(x + i * QK8_1, y[i].qs, &sums);
        y[i].d = TESK_CPU_FP32_TO_FP16(d);
        // s is d times the quant sum, using d before it is narrowed: quants summing to 100 with d
        // 0.02 give s 2.0.
        y[i].s = TESK_CPU_FP32_TO_FP16((float)hsum_i32(sums) * d);
    }
}

#endif  // __AVX2__
