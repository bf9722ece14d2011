// The vector vocabulary of the CPU kernels in the compat build: 4-lane SSE
// floats, every product rounded before its addition, halves widened through
// the lookup table. Included through simd-mappings.h only.
#pragma once

#include <smmintrin.h>

#include "f16-bits-sse.h"
#include "tesk-cpu-impl.h"

#define TESK_SIMD_NAME "sse4.1"
#define TESK_SIMD_HAS_FMA 0
#define TESK_SIMD_HAS_F16_CONVERT 0  // halves widen through a table, one value at a time
// A float goes to every lane by a load and a shuffle on the arithmetic ports.
#define TESK_SIMD_HAS_BROADCAST_LOAD 0
#define TESK_SIMD_HAS_SPREAD4 1  // tesk_f32x_spread4_store
#define TESK_F32_EPR 4
// bfloat16 dot products are plain scalar loops in this build.
#define TESK_BF16_VEC_DOT 0

typedef __m128 tesk_f32x;

// A hint only: an address past the end of a buffer is harmless.
inline void tesk_prefetch(const void *p) {
    _mm_prefetch((const char *)p, _MM_HINT_T0);
}

inline tesk_f32x tesk_f32x_zero() {
    return _mm_setzero_ps();
}
inline tesk_f32x tesk_f32x_set1(float v) {
    return _mm_set1_ps(v);
}
// x[0..3], each over a whole vector at p + i * stride: one load, then per
// value a shuffle that writes a register of its own (no copy, no reload).
inline void tesk_f32x_spread4_store(const float *x, float *p, ptrdiff_t stride) {
    const __m128i v = _mm_castps_si128(_mm_loadu_ps(x));
    _mm_storeu_si128((__m128i *)p, _mm_shuffle_epi32(v, 0x00));
    _mm_storeu_si128((__m128i *)(p + stride), _mm_shuffle_epi32(v, 0x55));
    _mm_storeu_si128((__m128i *)(p + 2 * stride), _mm_shuffle_epi32(v, 0xAA));
    _mm_storeu_si128((__m128i *)(p + 3 * stride), _mm_shuffle_epi32(v, 0xFF));
}
inline tesk_f32x tesk_f32x_load(const float *p) {
    return _mm_loadu_ps(p);
}
inline void tesk_f32x_store(float *p, tesk_f32x v) {
    _mm_storeu_ps(p, v);
}
inline tesk_f32x tesk_f32x_add(tesk_f32x a, tesk_f32x b) {
    return _mm_add_ps(a, b);
}
inline tesk_f32x tesk_f32x_sub(tesk_f32x a, tesk_f32x b) {
    return _mm_sub_ps(a, b);
}
inline tesk_f32x tesk_f32x_mul(tesk_f32x a, tesk_f32x b) {
    return _mm_mul_ps(a, b);
}
inline tesk_f32x tesk_f32x_div(tesk_f32x a, tesk_f32x b) {
    return _mm_div_ps(a, b);
}
inline tesk_f32x tesk_f32x_min(tesk_f32x a, tesk_f32x b) {
    return _mm_min_ps(a, b);
}
inline tesk_f32x tesk_f32x_max(tesk_f32x a, tesk_f32x b) {
    return _mm_max_ps(a, b);
}

// a * b + c, the product rounded first.
inline tesk_f32x tesk_f32x_fma(tesk_f32x a, tesk_f32x b, tesk_f32x c) {
    return _mm_add_ps(_mm_mul_ps(a, b), c);
}

// (l0 + l1) + (l2 + l3).
inline float tesk_f32x_hadd_pairs(tesk_f32x v) {
    v = _mm_hadd_ps(v, v);
    v = _mm_hadd_ps(v, v);
    return _mm_cvtss_f32(v);
}

// The per-group sum of the row routines: in this build the same pairwise order.
inline float tesk_f32x_hadd_row(tesk_f32x v) {
    return tesk_f32x_hadd_pairs(v);
}

// The lane sums of four vectors into p[0..3], each (l0 + l1) + (l2 + l3).
inline void tesk_f32x_hadd4_store(float *p, tesk_f32x a, tesk_f32x b, tesk_f32x c, tesk_f32x d) {
    _mm_storeu_ps(p, _mm_hadd_ps(_mm_hadd_ps(a, b), _mm_hadd_ps(c, d)));
}

// Four halves widened exactly through the table.
inline tesk_f32x tesk_f16x_load(const tesk_fp16_t *p) {
    return _mm_setr_ps(tesk_table_f32_f16[p[0]], tesk_table_f32_f16[p[1]], tesk_table_f32_f16[p[2]],
                       tesk_table_f32_f16[p[3]]);
}

// Four bfloat16 values widened: their bits become the upper half of a float.
inline tesk_f32x tesk_bf16x_load(const tesk_bf16_t *p) {
    const __m128i w = _mm_cvtepu16_epi32(_mm_loadl_epi64((const __m128i *)p));
    return _mm_castsi128_ps(_mm_slli_epi32(w, 16));
}

namespace tesk_simd_detail {

inline __m128 f32_const(uint32_t bits) {
    return _mm_castsi128_ps(_mm_set1_epi32((int)bits));
}

// Four floats to bfloat16 bit patterns in the low half of each 32-bit lane.
inline __m128i bf16_bits(__m128 v) {
    const __m128i w = _mm_castps_si128(v);
    const __m128i top = _mm_srli_epi32(w, 16);
    const __m128i nan =
        _mm_cmpgt_epi32(_mm_and_si128(w, _mm_set1_epi32(0x7FFFFFFF)), _mm_set1_epi32(0x7F800000));
    const __m128i bias = _mm_add_epi32(_mm_and_si128(top, _mm_set1_epi32(1)), _mm_set1_epi32(0x7FFF));
    const __m128i rounded = _mm_srli_epi32(_mm_add_epi32(w, bias), 16);
    const __m128i quiet = _mm_or_si128(top, _mm_set1_epi32(0x40));
    return _mm_blendv_epi8(rounded, quiet, nan);
}

}  // namespace tesk_simd_detail

// Four floats narrowed to halves, the bits of the scalar conversion.
inline void tesk_f16x_store(tesk_fp16_t *p, tesk_f32x v) {
    const __m128i h = tesk_f32x4_to_f16_bits(v);
    _mm_storel_epi64((__m128i *)p, _mm_packus_epi32(h, h));
}

// e^x per lane, the same steps as the AVX2 form with every fused
// multiply-add split into a rounded product and an addition.
inline tesk_f32x tesk_v_expf(tesk_f32x x) {
    using tesk_simd_detail::f32_const;
    const __m128 r = f32_const(0x4B400000u);  // 1.5 * 2^23
    const __m128 z = _mm_add_ps(_mm_mul_ps(x, f32_const(0x3FB8AA3Bu)), r);
    const __m128 n = _mm_sub_ps(z, r);
    const __m128 b = _mm_sub_ps(_mm_sub_ps(x, _mm_mul_ps(n, f32_const(0x3F317200u))),
                                _mm_mul_ps(n, f32_const(0x35BFBE8Eu)));
    const __m128i e = _mm_slli_epi32(_mm_castps_si128(z), 23);
    const __m128 k = _mm_castsi128_ps(_mm_add_epi32(e, _mm_set1_epi32(0x3F800000)));
    const __m128 abs_n = _mm_andnot_ps(f32_const(0x80000000u), n);
    const __m128 c = _mm_cmpgt_ps(abs_n, _mm_set1_ps(126.0f));
    const __m128 u = _mm_mul_ps(b, b);
    const __m128 j = _mm_add_ps(
        _mm_mul_ps(
            _mm_add_ps(
                _mm_mul_ps(_mm_add_ps(_mm_mul_ps(f32_const(0x3C072010u), b), f32_const(0x3D2B9F17u)), u),
                _mm_add_ps(_mm_mul_ps(f32_const(0x3E2AAF33u), b), f32_const(0x3EFFFEDBu))),
            u),
        _mm_mul_ps(f32_const(0x3F7FFFF6u), b));
    if (!_mm_movemask_ps(c)) return _mm_add_ps(_mm_mul_ps(j, k), k);
    const __m128i g =
        _mm_and_si128(_mm_castps_si128(_mm_cmple_ps(n, _mm_setzero_ps())), _mm_set1_epi32((int)0x82000000u));
    const __m128 s1 = _mm_castsi128_ps(_mm_add_epi32(g, _mm_set1_epi32(0x7F000000)));
    const __m128 s2 = _mm_castsi128_ps(_mm_sub_epi32(e, g));
    const __m128 d = _mm_cmpgt_ps(abs_n, _mm_set1_ps(192.0f));
    return _mm_or_ps(
        _mm_and_ps(d, _mm_mul_ps(s1, s1)),
        _mm_andnot_ps(d, _mm_or_ps(_mm_and_ps(c, _mm_mul_ps(_mm_add_ps(_mm_mul_ps(s2, j), s2), s1)),
                                   _mm_andnot_ps(c, _mm_add_ps(_mm_mul_ps(k, j), k)))));
}

// ---- row converters: the vector share; each returns how many values it did ----

// Halves go through the table value by value in this build.
inline int64_t tesk_simd_fp16_to_fp32_row(const tesk_fp16_t *, float *, int64_t) {
    return 0;
}

// The scalar conversion's steps, four lanes at a time (the same bits).
inline int64_t tesk_simd_fp32_to_fp16_row(const float *x, tesk_fp16_t *y, int64_t n) {
    return tesk_f32_to_f16_row_sse(x, y, n);
}

inline int64_t tesk_simd_bf16_to_fp32_row(const tesk_bf16_t *x, float *y, int64_t n) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(y + i, tesk_bf16x_load(x + i));
    return i;
}

inline int64_t tesk_simd_fp32_to_bf16_row(const float *x, tesk_bf16_t *y, int64_t n) {
    using tesk_simd_detail::bf16_bits;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i lo = bf16_bits(_mm_loadu_ps(x + i));
        const __m128i hi = bf16_bits(_mm_loadu_ps(x + i + 4));
        _mm_storeu_si128((__m128i *)(y + i), _mm_packus_epi32(lo, hi));
    }
    return i;
}
