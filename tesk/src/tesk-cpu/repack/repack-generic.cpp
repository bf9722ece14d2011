// Portable half of the re-laid weights: weaving plain q4_0, iq4_nl and mxfp4
// rows into 8-row tiles, the four-row activation quantizers, and the scalar
// matrix-vector and matrix-matrix kernels over the tiles.
#include <math.h>
#include <string.h>

#include "../tesk-cpu-impl.h"
#include "repack.h"

namespace {

// Weaves groups of 8 rows; SRC and DST share the scale-then-16-data-bytes shape.
template <typename SRC, typename DST, typename SCALE_COPY>
int repack_8_rows(tesk_tensor *t, const void *data, size_t data_size, int qk, uint8_t xor_mask,
                  bool need_row_len_8, SCALE_COPY copy_scale) {
    const int64_t nrow = tesk_nrows(t);
    const int64_t nblocks = t->ne[0] / qk;
    TESK_ASSERT(data_size == (size_t)(nrow * nblocks) * sizeof(SRC));
    if (t->ne[1] % 8 != 0 || (need_row_len_8 && t->ne[0] % 8 != 0)) return -1;
    if (nblocks == 0) return 0;
    const SRC *src = (const SRC *)data;
    DST *dst = (DST *)t->data;
    for (int64_t b = 0; b < nrow; b += 8) {
        for (int64_t x = 0; x < nblocks; x++) {
            DST out;
            for (int r = 0; r < 8; r++) {
                const SRC &in = src[(b + r) * nblocks + x];
                copy_scale(out, r, in);
                for (int h = 0; h < 2; h++) {
                    for (int i = 0; i < 8; i++) out.qs[64 * h + 8 * r + i] = in.qs[8 * h + i] ^ xor_mask;
                }
            }
            *dst++ = out;
        }
    }
    return 0;
}

}  // namespace

int tesk_repack_q4_0_8_rows(tesk_tensor *t, const void *data, size_t data_size) {
    TESK_ASSERT(t->type == TESK_TYPE_Q4_0);
    return repack_8_rows<block_q4_0, block_q4_0x8>(
        t, data, data_size, QK4_0, 0x88, true,
        [](block_q4_0x8 &o, int r, const block_q4_0 &in) { o.d[r] = in.d; });
}

int tesk_repack_iq4_nl_8_rows(tesk_tensor *t, const void *data, size_t data_size) {
    TESK_ASSERT(t->type == TESK_TYPE_IQ4_NL);
    return repack_8_rows<block_iq4_nl, block_iq4_nlx8>(
        t, data, data_size, QK4_NL, 0x00, false,
        [](block_iq4_nlx8 &o, int r, const block_iq4_nl &in) { o.d[r] = in.d; });
}

int tesk_repack_mxfp4_8_rows(tesk_tensor *t, const void *data, size_t data_size) {
    TESK_ASSERT(t->type == TESK_TYPE_MXFP4);
    return repack_8_rows<block_mxfp4, block_mxfp4x8>(
        t, data, data_size, QK_MXFP4, 0x00, false,
        [](block_mxfp4x8 &o, int r, const block_mxfp4 &in) { o.e[r] = in.e; });
}

// ---- activation quantizers ----------------------------------------------------------

namespace {

void quantize_mat_q8_0_4xP(const float *x, void *vy, int64_t k, int P) {
    block_q8_0x4 *y = (block_q8_0x4 *)vy;
    const int64_t nb = k / QK8_0;
    for (int64_t b = 0; b < nb; b++) {
        for (int m = 0; m < 4; m++) {
            float v[QK8_0];
            memcpy(v, x + m * k + b * QK8_0, sizeof(v));
            float amax = 0.0f;
            for (int j = 0; j < QK8_0; j++) amax = fmaxf(amax, fabsf(v[j]));
            const float d = amax / 127.0f;
            const float id = d != 0.0f ? 1.0f / d : 0.0f;
            y[b].d[m] = TESK_CPU_FP32_TO_FP16(d);
            for (int j = 0; j < QK8_0; j++) {
                y[b].qs[((j / P) * 4 + m) * P + j % P] = (int8_t)roundf(v[j] * id);
            }
        }
    }
}

}  // namespace

void tesk_quantize_mat_q8_0_4x4(const float *x, void *vy, int64_t k) {
    quantize_mat_q8_0_4xP(x, vy, k, 4);
}

void tesk_quantize_mat_q8_0_4x8_generic(const float *x, void *vy, int64_t k) {
    quantize_mat_q8_0_4xP(x, vy, k, 8);
}

// ---- scalar kernels over 8-row tiles of 4-bit codes --------------------------------------

namespace {

struct q4_0_codes {
    using block = block_q4_0x8;
    static float scale(const block &b, int j) { return TESK_CPU_FP16_TO_FP32(b.d[j]); }
    // Sixteen times the nibble's two's-complement value, so the caller shifts by 4.
    static int lo(uint8_t q) { return (int8_t)(uint8_t)(q << 4); }
    static int hi(uint8_t q) { return (int8_t)(q & 0xF0); }
    static constexpr int shift = 4;
};

struct iq4_nl_codes {
    using block = block_iq4_nlx8;
    static float scale(const block &b, int j) { return TESK_CPU_FP16_TO_FP32(b.d[j]); }
    static int lo(uint8_t q) { return kvalues_iq4nl[q & 15]; }
    static int hi(uint8_t q) { return kvalues_iq4nl[q >> 4]; }
    static constexpr int shift = 0;
};

struct mxfp4_codes {
    using block = block_mxfp4x8;
    static float scale(const block &b, int j) { return tesk_table_f32_e8m0_half[b.e[j]]; }
    static int lo(uint8_t q) { return kvalues_mxfp4[q & 15]; }
    static int hi(uint8_t q) { return kvalues_mxfp4[q >> 4]; }
    static constexpr int shift = 0;
};

// Integer sum of piece k (8 bytes) of weight row j against activation values a(p).
template <typename C, typename A>
inline int piece_sum(const typename C::block &w, int k, int j, A a) {
    int sumi = 0;
    for (int i = 0; i < 8; i++) {
        const uint8_t q = w.qs[(k * 8 + j) * 8 + i];
        sumi += (C::lo(q) * a(k * 8 + i) + C::hi(q) * a(k * 8 + i + 16)) >> C::shift;
    }
    return sumi;
}

template <typename C>
void gemv_8x8(int n, float *s, const void *vx, const void *vy, int nc) {
    const int nb = n / 32;
    const block_q8_0 *a = (const block_q8_0 *)vy;
    for (int x = 0; x < nc / 8; x++) {
        const typename C::block *w = (const typename C::block *)vx + (size_t)x * nb;
        float sum[8] = {0};
        for (int l = 0; l < nb; l++) {
            const float da = TESK_CPU_FP16_TO_FP32(a[l].d);
            const int8_t *aq = a[l].qs;
            for (int k = 0; k < 2; k++) {
                for (int j = 0; j < 8; j++) {
                    const int sumi = piece_sum<C>(w[l], k, j, [aq](int p) { return (int)aq[p]; });
                    sum[j] += tesk_cpu_mul_unfused(tesk_cpu_mul_unfused((float)sumi, C::scale(w[l], j)), da);
                }
            }
        }
        for (int j = 0; j < 8; j++) s[x * 8 + j] = sum[j];
    }
}

template <typename C>
void gemm_8x8(int n, float *s, size_t bs, const void *vx, const void *vy, int nr, int nc) {
    const int nb = n / 32;
    for (int y = 0; y < nr / 4; y++) {
        const block_q8_0x4 *a = (const block_q8_0x4 *)vy + (size_t)y * nb;
        for (int x = 0; x < nc / 8; x++) {
            const typename C::block *w = (const typename C::block *)vx + (size_t)x * nb;
            float sum[4][8] = {{0}};
            for (int l = 0; l < nb; l++) {
                for (int k = 0; k < 2; k++) {
                    for (int m = 0; m < 4; m++) {
                        const int8_t *aq = a[l].qs;
                        // Row m's value p sits at ((p / 8) * 4 + m) * 8 + p % 8.
                        auto act = [aq, m](int p) { return (int)aq[((p >> 3) * 4 + m) * 8 + (p & 7)]; };
                        const float da = TESK_CPU_FP16_TO_FP32(a[l].d[m]);
                        for (int j = 0; j < 8; j++) {
                            const int sumi = piece_sum<C>(w[l], k, j, act);
                            sum[m][j] += tesk_cpu_mul_unfused(
                                tesk_cpu_mul_unfused((float)sumi, C::scale(w[l], j)), da);
                        }
                    }
                }
            }
            for (int m = 0; m < 4; m++) {
                for (int j = 0; j < 8; j++) s[(size_t)(4 * y + m) * bs + x * 8 + j] = sum[m][j];
            }
        }
    }
}

}  // namespace

TESK_REPACK_KERNEL(tesk_gemv_q4_0_8x8_q8_0_generic) {
    (void)bs, (void)nr;
    gemv_8x8<q4_0_codes>(n, s, vx, vy, nc);
}
TESK_REPACK_KERNEL(tesk_gemm_q4_0_8x8_q8_0_generic) {
    gemm_8x8<q4_0_codes>(n, s, bs, vx, vy, nr, nc);
}
TESK_REPACK_KERNEL(tesk_gemv_iq4_nl_8x8_q8_0_generic) {
    (void)bs, (void)nr;
    gemv_8x8<iq4_nl_codes>(n, s, vx, vy, nc);
}
TESK_REPACK_KERNEL(tesk_gemm_iq4_nl_8x8_q8_0_generic) {
    gemm_8x8<iq4_nl_codes>(n, s, bs, vx, vy, nr, nc);
}
TESK_REPACK_KERNEL(tesk_gemv_mxfp4_8x8_q8_0_generic) {
    (void)bs, (void)nr;
    gemv_8x8<mxfp4_codes>(n, s, vx, vy, nc);
}
TESK_REPACK_KERNEL(tesk_gemm_mxfp4_8x8_q8_0_generic) {
    gemm_8x8<mxfp4_codes>(n, s, bs, vx, vy, nr, nc);
}

#if !defined(__AVX2__)
// Without AVX2 the processor-specific names are the portable forms.
void tesk_quantize_mat_q8_0_4x8(const float *x, void *vy, int64_t k) {
    tesk_quantize_mat_q8_0_4x8_generic(x, vy, k);
}
TESK_REPACK_KERNEL(tesk_gemv_q4_0_8x8_q8_0) {
    tesk_gemv_q4_0_8x8_q8_0_generic(n, s, bs, vx, vy, nr, nc);
}
TESK_REPACK_KERNEL(tesk_gemm_q4_0_8x8_q8_0) {
    tesk_gemm_q4_0_8x8_q8_0_generic(n, s, bs, vx, vy, nr, nc);
}
TESK_REPACK_KERNEL(tesk_gemv_iq4_nl_8x8_q8_0) {
    tesk_gemv_iq4_nl_8x8_q8_0_generic(n, s, bs, vx, vy, nr, nc);
}
TESK_REPACK_KERNEL(tesk_gemm_iq4_nl_8x8_q8_0) {
    tesk_gemm_iq4_nl_8x8_q8_0_generic(n, s, bs, vx, vy, nr, nc);
}
TESK_REPACK_KERNEL(tesk_gemv_mxfp4_8x8_q8_0) {
    tesk_gemv_mxfp4_8x8_q8_0_generic(n, s, bs, vx, vy, nr, nc);
}
TESK_REPACK_KERNEL(tesk_gemm_mxfp4_8x8_q8_0) {
    tesk_gemm_mxfp4_8x8_q8_0_generic(n, s, bs, vx, vy, nr, nc);
}
#endif
