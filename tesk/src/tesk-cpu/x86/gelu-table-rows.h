// The vector share of the table-driven GELU and quick-GELU rows: in the AVX2
// build eight floats are narrowed to halves by F16C and looked up by one
// gather in a table of the results widened to float (made by the caller from
// the half table); the compat build narrows four lanes at once and looks the
// four values up one by one in the same table.
#pragma once

#include "tesk-cpu-impl.h"

#if defined(__AVX2__) && defined(__F16C__)
#include <immintrin.h>

namespace tesk_gelu_detail {

// The half pattern of each lane as the software conversion gives it: round to
// nearest even, and a NaN as 0x7E00 with its sign (F16C would keep payload bits).
inline __m256i half_index(__m256 x) {
    const __m256i idx = _mm256_cvtepu16_epi32(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT));
    const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(x, x, _CMP_UNORD_Q));
    const __m256i sign =
        _mm256_srli_epi32(_mm256_and_si256(_mm256_castps_si256(x), _mm256_set1_epi32((int)0x80000000u)), 16);
    return _mm256_blendv_epi8(idx, _mm256_or_si256(sign, _mm256_set1_epi32(0x7E00)), nan);
}

// table[idx]: idx is at most 0xFE00 (a negative NaN), inside the 65,536 entries.
inline __m256 widened_table(const float *table, __m256i idx) {
    return _mm256_i32gather_ps(table, idx, 4);
}

}  // namespace tesk_gelu_detail

// Whether the build has the vector rows (and so uses the widened tables).
constexpr bool kTeskSimdGeluRows = true;

// GELU through the table for -10 < x < 10, +0 at or below -10, x at or above 10;
// table[h] is the GELU table's entry for half h widened to float.
inline int64_t tesk_simd_gelu_f32_row(const float *x, float *y, int64_t n, const float *table) {
    using namespace tesk_gelu_detail;
    const __m256 lo = _mm256_set1_ps(-10.0f);
    const __m256 hi = _mm256_set1_ps(10.0f);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        __m256 r = widened_table(table, half_index(v));
        r = _mm256_blendv_ps(r, v, _mm256_cmp_ps(v, hi, _CMP_GE_OQ));
        r = _mm256_andnot_ps(_mm256_cmp_ps(v, lo, _CMP_LE_OQ), r);
        _mm256_storeu_ps(y + i, r);
    }
    return i;
}

// Quick GELU through the table for every x, without a clamp.
inline int64_t tesk_simd_gelu_quick_f32_row(const float *x, float *y, int64_t n, const float *table) {
    using namespace tesk_gelu_detail;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        _mm256_storeu_ps(y + i, widened_table(table, half_index(v)));
    }
    return i;
}

#elif defined(__SSE4_1__)
#include "simd-sse.h"

namespace tesk_gelu_detail {

// table[h] for the half pattern h of each lane (the scalar conversion's bits).
inline __m128 widened_table(const float *table, __m128 x) {
    alignas(16) int32_t h[4];
    _mm_store_si128((__m128i *)h, tesk_f32x4_to_f16_bits(x));
    return _mm_setr_ps(table[h[0]], table[h[1]], table[h[2]], table[h[3]]);
}

}  // namespace tesk_gelu_detail

constexpr bool kTeskSimdGeluRows = true;

// As the AVX2 rows, four lanes at a time, the lookups one by one.
inline int64_t tesk_simd_gelu_f32_row(const float *x, float *y, int64_t n, const float *table) {
    const __m128 lo = _mm_set1_ps(-10.0f);
    const __m128 hi = _mm_set1_ps(10.0f);
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(x + i);
        __m128 r = tesk_gelu_detail::widened_table(table, v);
        r = _mm_blendv_ps(r, v, _mm_cmpge_ps(v, hi));
        r = _mm_andnot_ps(_mm_cmple_ps(v, lo), r);
        _mm_storeu_ps(y + i, r);
    }
    return i;
}

inline int64_t tesk_simd_gelu_quick_f32_row(const float *x, float *y, int64_t n, const float *table) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(y + i, tesk_gelu_detail::widened_table(table, _mm_loadu_ps(x + i)));
    return i;
}

#else

constexpr bool kTeskSimdGeluRows = false;

inline int64_t tesk_simd_gelu_f32_row(const float *, float *, int64_t, const float *) {
    return 0;
}

inline int64_t tesk_simd_gelu_quick_f32_row(const float *, float *, int64_t, const float *) {
    return 0;
}

#endif
