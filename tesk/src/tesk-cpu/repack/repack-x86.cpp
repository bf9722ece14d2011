// AVX2 forms of the re-laid weight kernels (8-row tiles of 4-bit codes read
// through a 16-entry value table) and of the four-row activation quantizer;
// the build without AVX2 binds these names to the portable forms.
#include <string.h>

#include "../tesk-cpu-impl.h"
#include "repack.h"

#if defined(__AVX2__)
#include <immintrin.h>

// ---- four-row activation quantizer -----------------------------------------------------

void tesk_quantize_mat_q8_0_4x8(const float *x, void *vy, int64_t k) {
    block_q8_0x4 *y = (block_q8_0x4 *)vy;
    const int64_t nb = k / QK8_0;
    const __m256 sign_bit = _mm256_set1_ps(-0.0f);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int64_t b = 0; b < nb; b++) {
        for (int m = 0; m < 4; m++) {
            const float *src = x + m * k + b * QK8_0;
            __m256 v[4];
            __m256 maxv = _mm256_setzero_ps();
            for (int i = 0; i < 4; i++) {
                v[i] = _mm256_loadu_ps(src + 8 * i);
                maxv = _mm256_max_ps(maxv, _mm256_andnot_ps(sign_bit, v[i]));
            }
            __m128 m4 = _mm_max_ps(_mm256_extractf128_ps(maxv, 1), _mm256_castps256_ps128(maxv));
            m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
            m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
            const float amax = _mm_cvtss_f32(m4);
            y[b].d[m] = TESK_CPU_FP32_TO_FP16(amax / 127.0f);
            const __m256 mul = _mm256_set1_ps(amax != 0.0f ? 127.0f / amax : 0.0f);
            __m256i q[4];
            for (int i = 0; i < 4; i++) {
                const __m256 r =
                    _mm256_round_ps(_mm256_mul_ps(v[i], mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
                q[i] = _mm256_cvtps_epi32(r);
            }
            const __m256i p01 = _mm256_packs_epi32(q[0], q[1]);
            const __m256i p23 = _mm256_packs_epi32(q[2], q[3]);
            const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(p01, p23), order);
            alignas(32) int8_t tmp[32];
            _mm256_store_si256((__m256i *)tmp, bytes);
            // Eight values of the row per 32-byte chunk.
            for (int c = 0; c < 4; c++) memcpy(&y[b].qs[32 * c + 8 * m], tmp + 8 * c, 8);
        }
    }
}

namespace {

// ---- tiles of 4-bit codes -----------------------------------------------------------------

// One tile decoded into the table values of its codes: w[0] rows 0-3 values
// 0..7, w[1] rows 4-7 values 0..7, w[2] / w[3] values 16..23, w[4] / w[5]
// values 8..15, w[6] / w[7] values 24..31 (8 bytes per row in each).
struct decoded_tile {
    __m256i w[8];
    __m256i aw[8];  // magnitudes, for the unsigned side of the byte products
};

inline void decode_tile(const uint8_t *qs, __m256i lut, decoded_tile &t) {
    const __m256i low = _mm256_set1_epi8(0x0F);
    for (int h = 0; h < 2; h++) {
        for (int half = 0; half < 2; half++) {
            const __m256i v = _mm256_loadu_si256((const __m256i *)(qs + 64 * h + 32 * half));
            const __m256i lo = _mm256_shuffle_epi8(lut, _mm256_and_si256(v, low));
            const __m256i hi = _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(v, 4), low));
            t.w[4 * h + half] = lo;
            t.w[4 * h + 2 + half] = hi;
        }
    }
    for (int i = 0; i < 8; i++) t.aw[i] = _mm256_sign_epi8(t.w[i], t.w[i]);
}

// Sums of 8 weight values x 8 activation bytes (a broadcast to every row) as
// two 32-bit lanes per row.
inline __m256i dot8(const decoded_tile &t, int i, __m256i a) {
    const __m256i ones = _mm256_set1_epi16(1);
    return _mm256_madd_epi16(_mm256_maddubs_epi16(t.aw[i], _mm256_sign_epi8(a, t.w[i])), ones);
}

inline __m256i bcast8(const int8_t *p) {
    int64_t v;
    memcpy(&v, p, 8);
    return _mm256_set1_epi64x(v);
}

// Exact integer sums of one block for the 8 rows, in row order, from the four
// activation pieces (values 0..7, 8..15, 16..23, 24..31).
inline __m256i block_sums(const decoded_tile &t, __m256i a0, __m256i a1, __m256i a2, __m256i a3) {
    const __m256i s03 = _mm256_add_epi32(_mm256_add_epi32(dot8(t, 0, a0), dot8(t, 2, a2)),
                                         _mm256_add_epi32(dot8(t, 4, a1), dot8(t, 6, a3)));
    const __m256i s47 = _mm256_add_epi32(_mm256_add_epi32(dot8(t, 1, a0), dot8(t, 3, a2)),
                                         _mm256_add_epi32(dot8(t, 5, a1), dot8(t, 7, a3)));
    // hadd gives rows 0, 1, 4, 5 | 2, 3, 6, 7.
    return _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(s03, s47),
                                       _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
}

struct half_scales {
    static __m256 load(const void *tile) { return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)tile)); }
};

struct e8m0_scales {
    static __m256 load(const void *tile) {
        const uint8_t *e = (const uint8_t *)tile;
        return _mm256_setr_ps(tesk_table_f32_e8m0_half[e[0]], tesk_table_f32_e8m0_half[e[1]],
                              tesk_table_f32_e8m0_half[e[2]], tesk_table_f32_e8m0_half[e[3]],
                              tesk_table_f32_e8m0_half[e[4]], tesk_table_f32_e8m0_half[e[5]],
                              tesk_table_f32_e8m0_half[e[6]], tesk_table_f32_e8m0_half[e[7]]);
    }
};

template <typename TILE, typename SCALES>
void gemv_nibble_lut_8x8(int n, float *s, size_t bs, const void *vx, const void *vy, int nr, int nc,
                         const int8_t *table) {
    const int nb = n / 32;
    if (nr < 1 || nc < 8) return;
    const __m256i lut = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)table));
    for (int y = 0; y < nr; y++) {
        const block_q8_0 *a = (const block_q8_0 *)vy + (size_t)y * nb;
        for (int x = 0; x < nc / 8; x++) {
            const TILE *w = (const TILE *)vx + (size_t)x * nb;
            __m256 acc = _mm256_setzero_ps();
            for (int l = 0; l < nb; l++) {
                decoded_tile t;
                decode_tile(w[l].qs, lut, t);
                const __m256i isum = block_sums(t, bcast8(a[l].qs), bcast8(a[l].qs + 8), bcast8(a[l].qs + 16),
                                                bcast8(a[l].qs + 24));
                const __m256 scale =
                    _mm256_mul_ps(_mm256_set1_ps(TESK_CPU_FP16_TO_FP32(a[l].d)), SCALES::load(&w[l]));
                acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), scale, acc);
            }
            _mm256_storeu_ps(s + (size_t)y * bs + 8 * x, acc);
        }
    }
}

// Up to NG four-row groups per pass share each decoded tile.
template <typename TILE, typename SCALES, int NG>
void gemm_pass(int nb, float *s, size_t bs, const TILE *w, const block_q8_0x4 *a, __m256i lut) {
    __m256 acc[NG * 4];
    for (int i = 0; i < NG * 4; i++) acc[i] = _mm256_setzero_ps();
    for (int l = 0; l < nb; l++) {
        decoded_tile t;
        decode_tile(w[l].qs, lut, t);
        const __m256 dw = SCALES::load(&w[l]);
        for (int g = 0; g < NG; g++) {
            const block_q8_0x4 &ab = a[(size_t)g * nb + l];
            for (int m = 0; m < 4; m++) {
                const __m256i isum = block_sums(t, bcast8(ab.qs + 8 * m), bcast8(ab.qs + 32 + 8 * m),
                                                bcast8(ab.qs + 64 + 8 * m), bcast8(ab.qs + 96 + 8 * m));
                const __m256 scale = _mm256_mul_ps(_mm256_set1_ps(TESK_CPU_FP16_TO_FP32(ab.d[m])), dw);
                acc[4 * g + m] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), scale, acc[4 * g + m]);
            }
        }
    }
    for (int i = 0; i < NG * 4; i++) _mm256_storeu_ps(s + (size_t)i * bs, acc[i]);
}

template <typename TILE, typename SCALES>
void gemm_nibble_lut_8x8(int n, float *s, size_t bs, const void *vx, const void *vy, int nr, int nc,
                         const int8_t *table) {
    const int nb = n / 32;
    const int groups = nr / 4;
    const int groups16 = groups - groups % 4;
    const __m256i lut = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)table));
    const block_q8_0x4 *a = (const block_q8_0x4 *)vy;
    // Activation rows outer: sixteen rows' blocks stay in the first-level
    // cache while the chunk's weight tiles stream past them.
    int y = 0;
    for (; y < groups16; y += 4) {
        for (int x = 0; x < nc / 8; x++) {
            gemm_pass<TILE, SCALES, 4>(nb, s + (size_t)(4 * y) * bs + 8 * x, bs,
                                       (const TILE *)vx + (size_t)x * nb, a + (size_t)y * nb, lut);
        }
    }
    for (; y < groups; y++) {
        for (int x = 0; x < nc / 8; x++) {
            gemm_pass<TILE, SCALES, 1>(nb, s + (size_t)(4 * y) * bs + 8 * x, bs,
                                       (const TILE *)vx + (size_t)x * nb, a + (size_t)y * nb, lut);
        }
    }
}

// Code q of a q4_0 tile is stored as q XOR 8, so index i reads value (i XOR 8) - 8.
const int8_t kvalues_q4_0[16] = {0, 1, 2, 3, 4, 5, 6, 7, -8, -7, -6, -5, -4, -3, -2, -1};

}  // namespace

TESK_REPACK_KERNEL(tesk_gemv_q4_0_8x8_q8_0) {
    gemv_nibble_lut_8x8<block_q4_0x8, half_scales>(n, s, bs, vx, vy, nr, nc, kvalues_q4_0);
}
TESK_REPACK_KERNEL(tesk_gemm_q4_0_8x8_q8_0) {
    gemm_nibble_lut_8x8<block_q4_0x8, half_scales>(n, s, bs, vx, vy, nr, nc, kvalues_q4_0);
}
TESK_REPACK_KERNEL(tesk_gemv_iq4_nl_8x8_q8_0) {
    gemv_nibble_lut_8x8<block_iq4_nlx8, half_scales>(n, s, bs, vx, vy, nr, nc, kvalues_iq4nl);
}
TESK_REPACK_KERNEL(tesk_gemm_iq4_nl_8x8_q8_0) {
    gemm_nibble_lut_8x8<block_iq4_nlx8, half_scales>(n, s, bs, vx, vy, nr, nc, kvalues_iq4nl);
}
TESK_REPACK_KERNEL(tesk_gemv_mxfp4_8x8_q8_0) {
    gemv_nibble_lut_8x8<block_mxfp4x8, e8m0_scales>(n, s, bs, vx, vy, nr, nc, kvalues_mxfp4);
}
TESK_REPACK_KERNEL(tesk_gemm_mxfp4_8x8_q8_0) {
    gemm_nibble_lut_8x8<block_mxfp4x8, e8m0_scales>(n, s, bs, vx, vy, nr, nc, kvalues_mxfp4);
}
#endif
