// x86 forms of the F32 to F16 row conversion of the copy kernels: round to
// nearest even, overflow to infinity, subnormal halves produced, every NaN
// made 0x7E00 with its sign. All forms give the bits of the scalar rule.
#include <smmintrin.h>
#include <string.h>
#if defined(__AVX2__) && defined(__F16C__)
#include <immintrin.h>
#endif

#include "f16-bits-sse.h"
#include "ops-layout.h"

void tesk_cpu_copy_row_f32_f16_generic(const float *x, tesk_fp16_t *y, int64_t n) {
    for (int64_t i = 0; i < n; i++) y[i] = tesk_cpu_compute_fp32_to_fp16(x[i]);
}

void tesk_cpu_copy_row_f32_f16_sse(const float *x, tesk_fp16_t *y, int64_t n) {
    int64_t i = tesk_f32_to_f16_row_sse(x, y, n);
    for (; i + 4 <= n; i += 4) {
        const __m128i v = tesk_f32x4_to_f16_bits(_mm_loadu_ps(x + i));
        _mm_storel_epi64((__m128i *)(y + i), _mm_packus_epi32(v, v));
    }
    if (i < n) {
        // The last one to three values through a padded vector: short rows
        // (the convolution columns' spans) end in one more conversion, not
        // a scalar one per value.
        float in[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        uint16_t out[8];
        memcpy(in, x + i, sizeof(float) * (size_t)(n - i));
        const __m128i v = tesk_f32x4_to_f16_bits(_mm_loadu_ps(in));
        _mm_storeu_si128((__m128i *)out, _mm_packus_epi32(v, v));
        memcpy(y + i, out, sizeof(uint16_t) * (size_t)(n - i));
    }
}

#if defined(__AVX2__) && defined(__F16C__)

namespace {

// The processor's conversion rounds the same way; only its NaNs keep their
// payload, so lanes holding a NaN are replaced by 0x7E00 with the sign.
inline __m128i f32_to_f16_bits_avx2(__m256 v) {
    __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
    const __m256 nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
    if (_mm256_movemask_ps(nan)) {
        const __m256i sign = _mm256_srli_epi32(
            _mm256_and_si256(_mm256_castps_si256(v), _mm256_set1_epi32((int)0x80000000u)), 16);
        const __m256i quiet = _mm256_or_si256(sign, _mm256_set1_epi32(0x7E00));
        const __m128i quiet16 =
            _mm_packus_epi32(_mm256_castsi256_si128(quiet), _mm256_extracti128_si256(quiet, 1));
        const __m256i mask = _mm256_castps_si256(nan);
        const __m128i mask16 =
            _mm_packs_epi32(_mm256_castsi256_si128(mask), _mm256_extracti128_si256(mask, 1));
        h = _mm_blendv_epi8(h, quiet16, mask16);
    }
    return h;
}

}  // namespace

void tesk_cpu_copy_row_f32_f16(const float *x, tesk_fp16_t *y, int64_t n) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = f32_to_f16_bits_avx2(_mm256_loadu_ps(x + i));
        const __m128i b = f32_to_f16_bits_avx2(_mm256_loadu_ps(x + i + 8));
        _mm_storeu_si128((__m128i *)(y + i), a);
        _mm_storeu_si128((__m128i *)(y + i + 8), b);
    }
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128((__m128i *)(y + i), f32_to_f16_bits_avx2(_mm256_loadu_ps(x + i)));
    if (i < n) {
        // The last one to seven values through a padded vector (see the SSE
        // form); unaligned accesses, as some Windows compilers do not align
        // 32-byte stack arrays.
        float in[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        uint16_t out[8];
        memcpy(in, x + i, sizeof(float) * (size_t)(n - i));
        _mm_storeu_si128((__m128i *)out, f32_to_f16_bits_avx2(_mm256_loadu_ps(in)));
        memcpy(y + i, out, sizeof(uint16_t) * (size_t)(n - i));
    }
}

#else

void tesk_cpu_copy_row_f32_f16(const float *x, tesk_fp16_t *y, int64_t n) {
    tesk_cpu_copy_row_f32_f16_sse(x, y, n);
}

#endif
