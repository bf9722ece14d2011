// Four floats narrowed to half bit patterns with SSE4.1, by the scalar rule's
// own integer and float steps: round to nearest even, overflow to infinity,
// subnormal halves produced, every NaN made 0x7E00 with its sign. Shared by
// the compat build's vector vocabulary and the copy kernels of both builds.
#pragma once

#include <smmintrin.h>

#include <cstdint>

// The half patterns in the low 16 bits of each 32-bit lane.
inline __m128i tesk_f32x4_to_f16_bits(__m128 v) {
    const __m128i w = _mm_castps_si128(v);
    const __m128i shl1 = _mm_add_epi32(w, w);
    const __m128i sign = _mm_srli_epi32(_mm_and_si128(w, _mm_set1_epi32((int)0x80000000u)), 16);
    const __m128i bias =
        _mm_max_epu32(_mm_and_si128(shl1, _mm_set1_epi32((int)0xFF000000u)), _mm_set1_epi32(0x71000000));
    const __m128 magnitude = _mm_castsi128_ps(_mm_and_si128(w, _mm_set1_epi32(0x7FFFFFFF)));
    const __m128 scaled =
        _mm_mul_ps(_mm_mul_ps(magnitude, _mm_set1_ps(0x1.0p+112f)), _mm_set1_ps(0x1.0p-110f));
    const __m128 base = _mm_add_ps(
        scaled, _mm_castsi128_ps(_mm_add_epi32(_mm_srli_epi32(bias, 1), _mm_set1_epi32(0x07800000))));
    const __m128i b = _mm_castps_si128(base);
    const __m128i nonsign = _mm_add_epi32(_mm_and_si128(_mm_srli_epi32(b, 13), _mm_set1_epi32(0x7C00)),
                                          _mm_and_si128(b, _mm_set1_epi32(0x0FFF)));
    // 2u > 0xFF000000 unsigned, by flipping the top bit into a signed compare.
    const __m128i nan =
        _mm_cmpgt_epi32(_mm_xor_si128(shl1, _mm_set1_epi32((int)0x80000000u)), _mm_set1_epi32(0x7F000000));
    return _mm_or_si128(sign, _mm_blendv_epi8(nonsign, _mm_set1_epi32(0x7E00), nan));
}

// Values [0, n rounded down to 8) of a row; returns how many it did.
inline int64_t tesk_f32_to_f16_row_sse(const float *x, uint16_t *y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i lo = tesk_f32x4_to_f16_bits(_mm_loadu_ps(x + i));
        const __m128i hi = tesk_f32x4_to_f16_bits(_mm_loadu_ps(x + i + 4));
        _mm_storeu_si128((__m128i *)(y + i), _mm_packus_epi32(lo, hi));
    }
    return i;
}
