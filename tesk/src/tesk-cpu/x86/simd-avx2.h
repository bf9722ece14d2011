// The vector vocabulary of the CPU kernels in the AVX2 build: 8-lane floats
// with fused multiply-add, halves widened and narrowed by F16C. Included
// through simd-mappings.h only.
#pragma once

#include <immintrin.h>

#include "tesk-cpu-impl.h"

#define TESK_SIMD_NAME "avx2"
#define TESK_SIMD_HAS_FMA 1
#define TESK_SIMD_HAS_F16_CONVERT 1     // one instruction widens a vector of halves
#define TESK_SIMD_HAS_BROADCAST_LOAD 1  // a float in memory to every lane in one load
#define TESK_F32_EPR 8
// bfloat16 dot products have a vector part in this build.
#define TESK_BF16_VEC_DOT 1

typedef __m256 tesk_f32x;

// A hint only: an address past the end of a buffer is harmless.
inline void tesk_prefetch(const void *p) {
    _mm_prefetch((const char *)p, _MM_HINT_T0);
}

inline tesk_f32x tesk_f32x_zero() {
    return _mm256_setzero_ps();
}
inline tesk_f32x tesk_f32x_set1(float v) {
    return _mm256_set1_ps(v);
}
inline tesk_f32x tesk_f32x_load(const float *p) {
    return _mm256_loadu_ps(p);
}
inline void tesk_f32x_store(float *p, tesk_f32x v) {
    _mm256_storeu_ps(p, v);
}
inline tesk_f32x tesk_f32x_add(tesk_f32x a, tesk_f32x b) {
    return _mm256_add_ps(a, b);
}
inline tesk_f32x tesk_f32x_sub(tesk_f32x a, tesk_f32x b) {
    return _mm256_sub_ps(a, b);
}
inline tesk_f32x tesk_f32x_mul(tesk_f32x a, tesk_f32x b) {
    return _mm256_mul_ps(a, b);
}
inline tesk_f32x tesk_f32x_div(tesk_f32x a, tesk_f32x b) {
    return _mm256_div_ps(a, b);
}
inline tesk_f32x tesk_f32x_min(tesk_f32x a, tesk_f32x b) {
    return _mm256_min_ps(a, b);
}
inline tesk_f32x tesk_f32x_max(tesk_f32x a, tesk_f32x b) {
    return _mm256_max_ps(a, b);
}

// a * b + c with one rounding.
inline tesk_f32x tesk_f32x_fma(tesk_f32x a, tesk_f32x b, tesk_f32x c) {
    return _mm256_fmadd_ps(a, b, c);
}

// Upper four lanes onto the lower four, then (l0 + l1) + (l2 + l3): the
// closing sum of the dot products.
inline float tesk_f32x_hadd_pairs(tesk_f32x v) {
    __m128 t = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    t = _mm_hadd_ps(t, t);
    t = _mm_hadd_ps(t, t);
    return _mm_cvtss_f32(t);
}

// Upper four lanes onto the lower four, then (l0 + l2) + (l1 + l3): the
// per-group sum of the row routines (variance, soft-max) and of the
// bfloat16 dot product.
inline float tesk_f32x_hadd_row(tesk_f32x v) {
    __m128 t = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    t = _mm_add_ps(t, _mm_movehl_ps(t, t));
    t = _mm_add_ss(t, _mm_movehdup_ps(t));
    return _mm_cvtss_f32(t);
}

// The lane sums of four vectors into p[0..3], each formed as
// ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)): the closing sums of the
// blocked matrix products.
inline void tesk_f32x_hadd4_store(float *p, tesk_f32x a, tesk_f32x b, tesk_f32x c, tesk_f32x d) {
    const __m256 t = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
    _mm_storeu_ps(p, _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1)));
}

// Eight halves widened exactly.
inline tesk_f32x tesk_f16x_load(const tesk_fp16_t *p) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)p));
}

// Eight floats narrowed to halves, round to nearest even; a NaN stays a
// (quiet) NaN with its top payload bits.
inline void tesk_f16x_store(tesk_fp16_t *p, tesk_f32x v) {
    _mm_storeu_si128((__m128i *)p, _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
}

// Eight bfloat16 values widened: their bits become the upper half of a float.
inline tesk_f32x tesk_bf16x_load(const tesk_bf16_t *p) {
    const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *)p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
}

// An 8 x 8 block of 16-bit values transposed: value i of source row j (at
// src + j * src_stride) becomes value j of destination row i (at
// dst + i * dst_stride).
inline void tesk_u16_transpose8x8(const uint16_t *src, size_t src_stride, uint16_t *dst, size_t dst_stride) {
    __m128i r[8];
    for (int j = 0; j < 8; j++) r[j] = _mm_loadu_si128((const __m128i *)(src + j * src_stride));
    __m128i a[8], b[8];
    for (int j = 0; j < 4; j++) {
        a[2 * j] = _mm_unpacklo_epi16(r[2 * j], r[2 * j + 1]);
        a[2 * j + 1] = _mm_unpackhi_epi16(r[2 * j], r[2 * j + 1]);
    }
    // b[0..3]: columns (0,1), (2,3), (4,5), (6,7) of rows 0-3; b[4..7] of rows 4-7.
    for (int h = 0; h < 2; h++) {
        b[4 * h + 0] = _mm_unpacklo_epi32(a[4 * h + 0], a[4 * h + 2]);
        b[4 * h + 1] = _mm_unpackhi_epi32(a[4 * h + 0], a[4 * h + 2]);
        b[4 * h + 2] = _mm_unpacklo_epi32(a[4 * h + 1], a[4 * h + 3]);
        b[4 * h + 3] = _mm_unpackhi_epi32(a[4 * h + 1], a[4 * h + 3]);
    }
    for (int i = 0; i < 4; i++) {
        _mm_storeu_si128((__m128i *)(dst + (2 * i) * dst_stride), _mm_unpacklo_epi64(b[i], b[i + 4]));
        _mm_storeu_si128((__m128i *)(dst + (2 * i + 1) * dst_stride), _mm_unpackhi_epi64(b[i], b[i + 4]));
    }
}

namespace tesk_simd_detail {

inline __m256 f32_const(uint32_t bits) {
    return _mm256_castsi256_ps(_mm256_set1_epi32((int)bits));
}

// Eight floats to bfloat16 bit patterns in the low half of each 32-bit lane.
inline __m256i bf16_bits(__m256 v) {
    const __m256i w = _mm256_castps_si256(v);
    const __m256i top = _mm256_srli_epi32(w, 16);
    const __m256i nan =
        _mm256_cmpgt_epi32(_mm256_and_si256(w, _mm256_set1_epi32(0x7FFFFFFF)), _mm256_set1_epi32(0x7F800000));
    const __m256i bias =
        _mm256_add_epi32(_mm256_and_si256(top, _mm256_set1_epi32(1)), _mm256_set1_epi32(0x7FFF));
    const __m256i rounded = _mm256_srli_epi32(_mm256_add_epi32(w, bias), 16);
    const __m256i quiet = _mm256_or_si256(top, _mm256_set1_epi32(0x40));
    return _mm256_blendv_epi8(rounded, quiet, nan);
}

}  // namespace tesk_simd_detail

// e^x per lane without a library call: a degree-5 polynomial on the reduced
// argument, scaled by 2^n through the exponent bits. The wide-range repair
// runs only when some lane's |n| exceeds 126, so that results go cleanly to
// zero and to infinity.
inline tesk_f32x tesk_v_expf(tesk_f32x x) {
    using tesk_simd_detail::f32_const;
    const __m256 r = f32_const(0x4B400000u);  // 1.5 * 2^23
    const __m256 z = _mm256_fmadd_ps(x, f32_const(0x3FB8AA3Bu), r);
    const __m256 n = _mm256_sub_ps(z, r);
    const __m256 b =
        _mm256_fnmadd_ps(n, f32_const(0x35BFBE8Eu), _mm256_fnmadd_ps(n, f32_const(0x3F317200u), x));
    const __m256i e = _mm256_slli_epi32(_mm256_castps_si256(z), 23);
    const __m256 k = _mm256_castsi256_ps(_mm256_add_epi32(e, _mm256_set1_epi32(0x3F800000)));
    const __m256 abs_n = _mm256_andnot_ps(f32_const(0x80000000u), n);
    const __m256 c = _mm256_cmp_ps(abs_n, _mm256_set1_ps(126.0f), _CMP_GT_OQ);
    const __m256 u = _mm256_mul_ps(b, b);
    const __m256 j =
        _mm256_fmadd_ps(_mm256_fmadd_ps(_mm256_fmadd_ps(f32_const(0x3C072010u), b, f32_const(0x3D2B9F17u)), u,
                                        _mm256_fmadd_ps(f32_const(0x3E2AAF33u), b, f32_const(0x3EFFFEDBu))),
                        u, _mm256_mul_ps(f32_const(0x3F7FFFF6u), b));
    if (!_mm256_movemask_ps(c)) return _mm256_fmadd_ps(j, k, k);
    const __m256i g = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(n, _mm256_setzero_ps(), _CMP_LE_OQ)),
                                       _mm256_set1_epi32((int)0x82000000u));
    const __m256 s1 = _mm256_castsi256_ps(_mm256_add_epi32(g, _mm256_set1_epi32(0x7F000000)));
    const __m256 s2 = _mm256_castsi256_ps(_mm256_sub_epi32(e, g));
    const __m256 d = _mm256_cmp_ps(abs_n, _mm256_set1_ps(192.0f), _CMP_GT_OQ);
    return _mm256_or_ps(
        _mm256_and_ps(d, _mm256_mul_ps(s1, s1)),
        _mm256_andnot_ps(d, _mm256_or_ps(_mm256_and_ps(c, _mm256_mul_ps(_mm256_fmadd_ps(s2, j, s2), s1)),
                                         _mm256_andnot_ps(c, _mm256_fmadd_ps(k, j, k)))));
}

// ---- row converters: the vector share; each returns how many values it did ----

inline int64_t tesk_simd_fp16_to_fp32_row(const tesk_fp16_t *x, float *y, int64_t n) {
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256 a = tesk_f16x_load(x + i);
        const __m256 b = tesk_f16x_load(x + i + 8);
        const __m256 c = tesk_f16x_load(x + i + 16);
        const __m256 d = tesk_f16x_load(x + i + 24);
        _mm256_storeu_ps(y + i, a);
        _mm256_storeu_ps(y + i + 8, b);
        _mm256_storeu_ps(y + i + 16, c);
        _mm256_storeu_ps(y + i + 24, d);
    }
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, tesk_f16x_load(x + i));
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(y + i, _mm_cvtph_ps(_mm_loadl_epi64((const __m128i *)(x + i))));
    return i;
}

inline int64_t tesk_simd_fp32_to_fp16_row(const float *x, tesk_fp16_t *y, int64_t n) {
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256 a = _mm256_loadu_ps(x + i);
        const __m256 b = _mm256_loadu_ps(x + i + 8);
        const __m256 c = _mm256_loadu_ps(x + i + 16);
        const __m256 d = _mm256_loadu_ps(x + i + 24);
        tesk_f16x_store(y + i, a);
        tesk_f16x_store(y + i + 8, b);
        tesk_f16x_store(y + i + 16, c);
        tesk_f16x_store(y + i + 24, d);
    }
    for (; i + 8 <= n; i += 8) tesk_f16x_store(y + i, _mm256_loadu_ps(x + i));
    for (; i + 4 <= n; i += 4) {
        _mm_storel_epi64((__m128i *)(y + i), _mm_cvtps_ph(_mm_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT));
    }
    return i;
}

inline int64_t tesk_simd_bf16_to_fp32_row(const tesk_bf16_t *x, float *y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, tesk_bf16x_load(x + i));
    return i;
}

inline int64_t tesk_simd_fp32_to_bf16_row(const float *x, tesk_bf16_t *y, int64_t n) {
    using tesk_simd_detail::bf16_bits;
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i lo = bf16_bits(_mm256_loadu_ps(x + i));
        const __m256i hi = bf16_bits(_mm256_loadu_ps(x + i + 8));
        // The pack works per 128-bit half; the permute puts the quarters in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
        _mm256_storeu_si256((__m256i *)(y + i), packed);
    }
    for (; i + 8 <= n; i += 8) {
        const __m256i v = bf16_bits(_mm256_loadu_ps(x + i));
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(v, v), 0xD8);
        _mm_storeu_si128((__m128i *)(y + i), _mm256_castsi256_si128(packed));
    }
    return i;
}
