// Portable half of the re-laid K-quant weights: weaving plain q2_K, q4_K,
// q5_K and q6_K rows into 8-row super-blocks, the four-row q8_K activation
// quantizers, and the scalar matrix-vector and matrix-matrix kernels.
#include <math.h>
#include <string.h>

#include <type_traits>

#include "../tesk-cpu-impl.h"
#include "repack-k.h"

namespace {

// Byte b of row j's array, woven in pieces of P bytes over 8 rows.
inline size_t woven(int b, int j, int P) {
    // Byte b of row j lands in chunk b / P, each chunk holding P bytes from each of the 8 rows in
    // row order: with P = 4, b = 5 and j = 3 give 1 * 32 + 3 * 4 + 1 = 45.
    return (size_t)(b / P) * 8 * P + (size_t)j * P + b % P;
}

template <typename SRC>
void weave(uint8_t *dst, const SRC *const rows[8], size_t offset, int len, int P) {
    for (int j = 0; j < 8; j++) {
        const uint8_t *src = (const uint8_t *)rows[j] + offset;
        for (int b = 0; b < len; b++) dst[woven(b, j, P)] = src[b];
    }
}

// Scales and mins of sub-block g of 8 rows in the q4_K 12-byte packing, with
// the row in the place of the sub-block.
void pack_scale_group(uint8_t *out, const uint8_t S[8], const uint8_t M[8]) {
    // Uses the q4_K 12-byte form with the 8 rows as its entries: entries 0..3 keep 6 bits in bytes
    // r and 4 + r; for entries 4..7 the low 4 bits go to byte 8 + r and the top 2 bits to bits
    // 6..7 of bytes r and 4 + r. q4_K_scale_min reads it back with the row as index.
    for (int r = 0; r < 4; r++) {
        out[r] = (uint8_t)((S[r] & 63) | ((S[r + 4] >> 4) << 6));
        out[4 + r] = (uint8_t)((M[r] & 63) | ((M[r + 4] >> 4) << 6));
        out[8 + r] = (uint8_t)((S[r + 4] & 15) | ((M[r + 4] & 15) << 4));
    }
}

template <typename SRC>
void regroup_scales(uint8_t out[96], const SRC *const rows[8]) {
    for (int g = 0; g < 8; g++) {
        uint8_t S[8], M[8];
        for (int r = 0; r < 8; r++) q4_K_scale_min(rows[r]->scales, g, &S[r], &M[r]);
        pack_scale_group(out + 12 * g, S, M);
    }
}

// Groups of 8 rows, each its interleaved super-blocks in block order.
template <typename SRC, typename DST, typename MAKE>
int repack_k_rows(tesk_tensor *t, const void *data, MAKE make) {
    const int64_t nrow = tesk_nrows(t);
    const int64_t nblocks = t->ne[0] / QK_K;
    // Both the row length and the row count must be multiples of 8; -1 leaves t->data unwritten.
    // Data size is checked by the callers before this.
    if (t->ne[0] % 8 != 0 || t->ne[1] % 8 != 0) return -1;
    if (nrow == 0 || nblocks == 0) return 0;
    const SRC *src = (const SRC *)data;
    DST *dst = (DST *)t->data;
    for (int64_t b = 0; b < nrow; b += 8) {
        for (int64_t x = 0; x < nblocks; x++) {
            const SRC *rows[8];
            for (int r = 0; r < 8; r++) rows[r] = &src[(b + r) * nblocks + x];
            // make builds one interleaved super-block from block x of rows b..b+7, and dst
            // advances by one super-block per call.
            make(*dst++, rows);
        }
    }
    return 0;
}

}  // namespace

int tesk_repack_q4_K_8_rows(tesk_tensor *t, int P, const void *data, size_t data_size) {
    TESK_ASSERT(t->type == TESK_TYPE_Q4_K);
    const size_t nrow = (size_t)tesk_nrows(t), nblocks = (size_t)(t->ne[0] / QK_K);
    TESK_ASSERT(data_size == nrow * nblocks * sizeof(block_q4_K));
    return repack_k_rows<block_q4_K, block_q4_Kx8>(t, data,
                                                   [P](block_q4_Kx8 &o, const block_q4_K *const *rows) {
                                                       for (int r = 0; r < 8; r++) {
                                                           o.d[r] = rows[r]->d;
                                                           o.dmin[r] = rows[r]->dmin;
                                                       }
                                                       regroup_scales(o.scales, rows);
                                                       weave(o.qs, rows, offsetof(block_q4_K, qs), 128, P);
                                                   });
}

int tesk_repack_q5_K_8_rows(tesk_tensor *t, int P, const void *data, size_t data_size) {
    TESK_ASSERT(t->type == TESK_TYPE_Q5_K);
    const size_t nrow = (size_t)tesk_nrows(t), nblocks = (size_t)(t->ne[0] / QK_K);
    TESK_ASSERT(data_size == nrow * nblocks * sizeof(block_q5_K));
    return repack_k_rows<block_q5_K, block_q5_Kx8>(t, data,
                                                   [P](block_q5_Kx8 &o, const block_q5_K *const *rows) {
                                                       for (int r = 0; r < 8; r++) {
                                                           o.d[r] = rows[r]->d;
                                                           o.dmin[r] = rows[r]->dmin;
                                                       }
                                                       regroup_scales(o.scales, rows);
                                                       // The 32 bytes of fifth bits in qh and the 128
                                                       // low-nibble bytes in qs are woven separately with
                                                       // the same P.
                                                       weave(o.qh, rows, offsetof(block_q5_K, qh), 32, P);
                                                       weave(o.qs, rows, offsetof(block_q5_K, qs), 128, P);
                                                   });
}

int tesk_repack_q6_K_8_rows(tesk_tensor *t, int P, const void *data, size_t data_size) {
    TESK_ASSERT(t->type == TESK_TYPE_Q6_K);
    const size_t nrow = (size_t)tesk_nrows(t), nblocks = (size_t)(t->ne[0] / QK_K);
    TESK_ASSERT(data_size == nrow * nblocks * sizeof(block_q6_K));
    return repack_k_rows<block_q6_K, block_q6_Kx8>(t, data,
                                                   [P](block_q6_Kx8 &o, const block_q6_K *const *rows) {
                                                       for (int r = 0; r < 8; r++) {
                                                           o.d[r] = rows[r]->d;
                                                           // Row r's sub-block scale s goes to scales[8 * s +
                                                           // r], so sub-block s's 8 rows are adjacent; the q6_K
                                                           // piece sum reads x.scales[8 * g + j].
                                                           for (int s = 0; s < 16; s++)
                                                               o.scales[8 * s + r] = rows[r]->scales[s];
                                                       }
                                                       weave(o.ql, rows, offsetof(block_q6_K, ql), 128, P);
                                                       weave(o.qh, rows, offsetof(block_q6_K, qh), 64, P);
                                                   });
}

int tesk_repack_q2_K_8_rows(tesk_tensor *t, const void *data, size_t data_size) {
    TESK_ASSERT(t->type == TESK_TYPE_Q2_K);
    const size_t nrow = (size_t)tesk_nrows(t), nblocks = (size_t)(t->ne[0] / QK_K);
    TESK_ASSERT(data_size == nrow * nblocks * sizeof(block_q2_K));
    return repack_k_rows<block_q2_K, block_q2_Kx8>(
        t, data, [](block_q2_Kx8 &o, const block_q2_K *const *rows) {
            for (int r = 0; r < 8; r++) {
                o.d[r] = rows[r]->d;
                o.dmin[r] = rows[r]->dmin;
                // Scale bytes keep sub-block pairs together: sub-blocks 2t and 2t+1 of row r go to
                // bytes 16t + 2r and 16t + 2r + 1, e.g. row 3, sub-block 5 to byte 32 + 6 + 1 =
                // 39; q2_K_layout::scale_byte reads this order.
                for (int s = 0; s < 16; s++) o.scales[16 * (s / 2) + 2 * r + s % 2] = rows[r]->scales[s];
            }
            // q2_K qs is always woven in 8-byte pieces, matching q2_K_layout's width of 8.
            weave(o.qs, rows, offsetof(block_q2_K, qs), 64, 8);
        });
}

// ---- activation quantizers ----------------------------------------------------------

namespace {

// The plain q8_K row quantizer's steps (first value of largest magnitude gets
// -127, halves to even), so an interleaved row holds the codes its plain row would.
void quantize_mat_q8_K_4xP(const float *x, void *vy, int64_t k, int P) {
    // Reads four rows k floats apart in x; only k / QK_K whole super-blocks are produced.
    block_q8_Kx4 *y = (block_q8_Kx4 *)vy;
    const int64_t nb = k / QK_K;
    for (int64_t b = 0; b < nb; b++) {
        // bsums gather codes from all four rows by +=, so they are cleared before the row loop.
        memset(y[b].bsums, 0, sizeof(y[b].bsums));
        for (int m = 0; m < 4; m++) {
            float v[QK_K];
            memcpy(v, x + m * k + b * QK_K, sizeof(v));
            float amax = 0.0f, max = 0.0f;
            for (int j = 0; j < QK_K; j++) {
                // The strict > keeps the first value of largest magnitude, and max keeps its sign.
                if (fabsf(v[j]) > amax) {
                    amax = fabsf(v[j]);
                    max = v[j];
                }
            }
            // iscale is negative for a positive peak, so d = 1 / iscale is negative too; the peak
            // maps to -127 and every other value lands between -127 and 127 before rounding.
            const float iscale = amax > 0.0f ? -127.0f / max : 0.0f;
            // A denormal-sized peak would overflow the reciprocal: quantize as zero.
            const bool zero = amax == 0.0f || !isfinite(iscale);
            y[b].d[m] = zero ? 0.0f : 1.0f / iscale;
            for (int j = 0; j < QK_K; j++) {
                int q = zero ? 0 : nearest_int(tesk_cpu_mul_unfused(iscale, v[j]));
                q = q < 127 ? q : 127;
                // Same interleave as the q8_0 quantizer: value j of row m at ((j / P) * 4 + m) * P
                // + j % P.
                y[b].qs[((j / P) * 4 + m) * P + j % P] = (int8_t)q;
                const int g = j / 16;
                // Each 16-value group g of row m sums its codes into bsums[(g / 4) * 16 + m * 4 +
                // g % 4]: four groups of one row sit together, then the next row's; e.g. m = 1, g
                // = 6 give 16 + 4 + 2 = 22.
                y[b].bsums[(g / 4) * 16 + m * 4 + g % 4] += (int16_t)q;
            }
        }
    }
}

}  // namespace

void tesk_quantize_mat_q8_K_4x4(const float *x, void *vy, int64_t k) {
    quantize_mat_q8_K_4xP(x, vy, k, 4);
}

void tesk_quantize_mat_q8_K_4x8_generic(const float *x, void *vy, int64_t k) {
    quantize_mat_q8_K_4xP(x, vy, k, 8);
}

// ---- scalar kernels ---------------------------------------------------------------------
// Every kernel walks pieces of P positions (and their partners) per super-block,
// forms an exact integer sum per activation row and weight row, and adds
// (float(sumi) * d[j]) * da[m] in that order; mins are summed apart per
// sub-block and subtracted at the end.

namespace {

// Activations: one plain q8_K row, or a block_q8_Kx4 group of pieces of P.
struct act_row {
    // One plain q8_K row; the row argument is ignored.
    const block_q8_K *b;
    static constexpr int rows = 1;
    float d(int, int l) const { return b[l].d; }
    int q(int, int l, int p) const { return b[l].qs[p]; }
    int bsum(int, int l, int g) const { return b[l].bsums[g]; }
};

template <int P>
struct act_x4 {
    // Four interleaved rows; q and bsum decode the positions the quantizer writes.
    const block_q8_Kx4 *b;
    static constexpr int rows = 4;
    float d(int m, int l) const { return b[l].d[m]; }
    int q(int m, int l, int p) const { return b[l].qs[((p / P) * 4 + m) * P + p % P]; }
    int bsum(int m, int l, int g) const { return b[l].bsums[(g / 4) * 16 + m * 4 + g % 4]; }
};

// Weight layouts: value w(j, p), scale and min per position's sub-block.
template <int P>
struct q4_K_layout {
    using block = block_q4_Kx8;
    // P is both the weave piece width and the activation piece width.
    static constexpr int width = P;
    static constexpr int pieces = 128 / P;
    static constexpr bool has_min = true;
    // Pieces cover the first 32 values of each 64-value chunk and piece_sum adds the partner 32
    // later. With P = 8, k = 5 gives 64 + 8 = 72, so the piece covers 72..79 and its partner
    // 104..111, in sub-blocks 2 and 3.
    static int base(int k) { return (k / (32 / P)) * 64 + (k % (32 / P)) * P; }
    static int w(const block &x, int j, int p) {
        // Position p uses qs byte 32 * (p / 64) + p % 32: the low nibble for the first 32 values
        // of each 64, the high nibble for the next 32.
        const uint8_t q = x.qs[woven(32 * (p / 64) + p % 32, j, P)];
        return (p % 64) < 32 ? (q & 15) : (q >> 4);
    }
};

template <int P>
struct q5_K_layout {
    using block = block_q5_Kx8;
    static constexpr int width = P;
    static constexpr int pieces = 128 / P;
    static constexpr bool has_min = true;
    static int base(int k) { return q4_K_layout<P>::base(k); }
    static int w(const block &x, int j, int p) {
        const uint8_t q = x.qs[woven(32 * (p / 64) + p % 32, j, P)];
        const int low = (p % 64) < 32 ? (q & 15) : (q >> 4);
        // The fifth bit of position p is bit p / 32 of qh byte p % 32, giving codes 0..31; e.g. p
        // = 100 reads bit 3 of qh byte 4.
        return low | (((x.qh[woven(p % 32, j, P)] >> (p / 32)) & 1) << 4);
    }
};

template <int P>
struct q6_K_layout {
    using block = block_q6_Kx8;
    static constexpr int width = P;
    static constexpr int pieces = 128 / P;
    static constexpr bool has_min = false;
    // 64 / P pieces start in the first 64 positions of each 128-value half; the partner lies 64
    // positions later.
    static int base(int k) { return (k / (64 / P)) * 128 + (k % (64 / P)) * P; }
    static int w(const block &x, int j, int p) {
        // h picks the 128-value half; ql byte 64h + r % 64 gives the low 4 bits (low nibble when r
        // < 64) and 2-bit field r / 32 of qh byte 32h + p % 32 the high 2, and subtracting 32
        // gives -32..31.
        const int h = p / 128, r = p % 128;
        const uint8_t l = x.ql[woven(64 * h + r % 64, j, P)];
        const int low = r < 64 ? (l & 15) : (l >> 4);
        const int high = (x.qh[woven(32 * h + p % 32, j, P)] >> (2 * (r / 32))) & 3;
        return (low | (high << 4)) - 32;
    }
};

struct q2_K_layout {
    using block = block_q2_Kx8;
    static constexpr int width = 8;
    static constexpr int pieces = 8;
    static constexpr bool has_min = true;
    // k = 0..7 gives starts 0, 8, 16, 24, 128, 136, 144, 152; piece_sum takes each start at
    // offsets 0, 32, 64 and 96, so the 8 pieces cover all 256 positions.
    static int base(int k) { return (k / 4) * 128 + (k % 4) * 8; }
    static int w(const block &x, int j, int p) {
        const uint8_t q = x.qs[woven(32 * (p / 128) + p % 32, j, 8)];
        // Position p is 2-bit field (p % 128) / 32 of qs byte 32 * (p / 128) + p % 32.
        return (q >> (2 * ((p % 128) / 32))) & 3;
    }
    // The low nibble is the scale and the high nibble the min of row j's 16-value group g.
    static int scale_byte(const block &x, int j, int g) { return x.scales[16 * (g / 2) + 2 * j + g % 2]; }
};

// Scales and mins of the eight 32-value sub-blocks of all 8 rows.
inline void unpack_scales(const uint8_t scales[96], uint8_t sc[8][8], uint8_t mn[8][8]) {
    // sc[sb][j] and mn[sb][j] are sub-block sb's scale and min for row j.
    for (int sb = 0; sb < 8; sb++) {
        for (int j = 0; j < 8; j++) q4_K_scale_min(scales + 12 * sb, j, &sc[sb][j], &mn[sb][j]);
    }
}

// Integer sum of piece k for weight row j and activation row m.
template <typename L, typename A>
int piece_sum(const typename L::block &x, const uint8_t sc[8][8], const A &a, int m, int l, int k, int j) {
    const int p0 = L::base(k);
    constexpr int P = L::width;
    // q2_K applies its 4-bit scale per 16-value group inside the integer sum, so the returned sum
    // is already scaled.
    if constexpr (std::is_same<L, q2_K_layout>::value) {
        int sumi = 0;
        for (int i = 0; i < 8; i++) {
            for (int q = 0; q < 4; q++) {
                const int p = p0 + i + 32 * q;
                sumi += L::w(x, j, p) * a.q(m, l, p) * (L::scale_byte(x, j, p / 16) & 15);
            }
        }
        return sumi;
    } else if constexpr (L::has_min) {
        int lo = 0, hi = 0;
        for (int i = 0; i < P; i++) {
            lo += L::w(x, j, p0 + i) * a.q(m, l, p0 + i);
            hi += L::w(x, j, p0 + i + 32) * a.q(m, l, p0 + i + 32);
        }
        // Positions p0.. and p0 + 32.. fall in sub-blocks 2g and 2g + 1 of 64-value chunk g, each
        // with its own 6-bit scale.
        const int g = p0 / 64;
        return sc[2 * g][j] * lo + sc[2 * g + 1][j] * hi;
    } else {
        int lo = 0, hi = 0;
        for (int i = 0; i < P; i++) {
            lo += L::w(x, j, p0 + i) * a.q(m, l, p0 + i);
            hi += L::w(x, j, p0 + i + 64) * a.q(m, l, p0 + i + 64);
        }
        // The piece lies in 16-value group g and its partner, 64 positions on, in group g + 4.
        const int g = p0 / 16;
        return x.scales[8 * g + j] * lo + x.scales[8 * (g + 4) + j] * hi;
    }
}

// Integer min term of sub-block sb (32 values) for weight row j and activation row m.
template <typename L, typename A>
int min_sum(const typename L::block &x, const uint8_t mn[8][8], const A &a, int m, int l, int sb, int j) {
    if constexpr (std::is_same<L, q2_K_layout>::value) {
        // q2_K has a min per 16 values, matched with the activation sum of that 16-value group.
        return (L::scale_byte(x, j, 2 * sb) >> 4) * a.bsum(m, l, 2 * sb) +
               (L::scale_byte(x, j, 2 * sb + 1) >> 4) * a.bsum(m, l, 2 * sb + 1);
    } else {
        // Other layouts have one min per 32-value sub-block, matched with the sum of its two
        // 16-value activation sums.
        return mn[sb][j] * (a.bsum(m, l, 2 * sb) + a.bsum(m, l, 2 * sb + 1));
    }
}

template <typename L>
const uint8_t *scale_bytes(const typename L::block &x) {
    // q2_K and q6_K have no 12-byte packed scales; nullptr makes kernel_group skip unpacking, and
    // sc and mn stay zero and unread.
    if constexpr (std::is_same<L, q2_K_layout>::value ||
                  std::is_same<typename L::block, block_q6_Kx8>::value) {
        (void)x;
        return nullptr;
    } else {
        return x.scales;
    }
}

// One activation group (one plain row or four rows) against nc / 8 weight groups;
// row m, column c of the result goes to s[m * bs + c].
template <typename L, typename A>
void kernel_group(int nb, float *s, size_t bs, const typename L::block *vx, const A &a, int nc) {
    // R is 1 for a gemv row and 4 for a gemm group.
    constexpr int R = A::rows;
    for (int x = 0; x < nc / 8; x++) {
        const typename L::block *w = vx + (size_t)x * nb;
        // Min terms are summed apart and subtracted once after all blocks, as the result line
        // shows.
        float sum[R][8] = {}, sum_min[R][8] = {};
        for (int l = 0; l < nb; l++) {
            uint8_t sc[8][8] = {}, mn[8][8] = {};
            if (const uint8_t *packed = scale_bytes<L>(w[l])) unpack_scales(packed, sc, mn);
            float d[8], dmin[8];
            for (int j = 0; j < 8; j++) {
                d[j] = TESK_CPU_FP16_TO_FP32(w[l].d[j]);
                // dmin is read only for layouts with mins.
                if constexpr (L::has_min) dmin[j] = TESK_CPU_FP16_TO_FP32(w[l].dmin[j]);
            }
            for (int k = 0; k < L::pieces; k++) {
                for (int m = 0; m < R; m++) {
                    for (int j = 0; j < 8; j++) {
                        const int sumi = piece_sum<L>(w[l], sc, a, m, l, k, j);
                        sum[m][j] += tesk_cpu_mul_unfused(tesk_cpu_mul_unfused((float)sumi, d[j]), a.d(m, l));
                    }
                }
            }
            if constexpr (L::has_min) {
                for (int sb = 0; sb < 8; sb++) {
                    for (int m = 0; m < R; m++) {
                        for (int j = 0; j < 8; j++) {
                            const int mi = min_sum<L>(w[l], mn, a, m, l, sb, j);
                            sum_min[m][j] +=
                                tesk_cpu_mul_unfused(tesk_cpu_mul_unfused((float)mi, dmin[j]), a.d(m, l));
                        }
                    }
                }
            }
        }
        for (int m = 0; m < R; m++) {
            // gemv passes bs = 0 with R = 1, so it writes s[8x + j].
            for (int j = 0; j < 8; j++) s[(size_t)m * bs + 8 * x + j] = sum[m][j] - sum_min[m][j];
        }
    }
}

template <typename L>
void gemv_k(int n, float *s, const void *vx, const void *vy, int nc) {
    // vy is one q8_K row of n / QK_K blocks.
    kernel_group<L>(n / QK_K, s, 0, (const typename L::block *)vx, act_row{(const block_q8_K *)vy}, nc);
}

template <typename L, int P>
void gemm_k(int n, float *s, size_t bs, const void *vx, const void *vy, int nr, int nc) {
    const int nb = n / QK_K;
    for (int y = 0; y < nr / 4; y++) {
        // Activation group y is nb block_q8_Kx4 entries, and its output starts at row 4y.
        const act_x4<P> a{(const block_q8_Kx4 *)vy + (size_t)y * nb};
        kernel_group<L>(nb, s + (size_t)(4 * y) * bs, bs, (const typename L::block *)vx, a, nc);
    }
}

}  // namespace

// The gemv form writes one row, so bs and nr go unused.
#define TESK_REPACK_K_PORTABLE(GEMV, GEMM, LAYOUT, P) \
    TESK_REPACK_KERNEL(GEMV) {                        \
        (void)bs, (void)nr;                           \
        gemv_k<LAYOUT>(n, s, vx, vy, nc);             \
    }                                                 \
    TESK_REPACK_KERNEL(GEMM) {                        \
        gemm_k<LAYOUT, P>(n, s, bs, vx, vy, nr, nc);  \
    }

// The last argument is the activation piece width the gemm reads, matching the layout's own P on
// every line.
TESK_REPACK_K_PORTABLE(tesk_gemv_q4_K_8x4_q8_K, tesk_gemm_q4_K_8x4_q8_K, q4_K_layout<4>, 4)
TESK_REPACK_K_PORTABLE(tesk_gemv_q4_K_8x8_q8_K_generic, tesk_gemm_q4_K_8x8_q8_K_generic, q4_K_layout<8>, 8)
TESK_REPACK_K_PORTABLE(tesk_gemv_q5_K_8x4_q8_K, tesk_gemm_q5_K_8x4_q8_K, q5_K_layout<4>, 4)
TESK_REPACK_K_PORTABLE(tesk_gemv_q5_K_8x8_q8_K, tesk_gemm_q5_K_8x8_q8_K, q5_K_layout<8>, 8)
TESK_REPACK_K_PORTABLE(tesk_gemv_q6_K_8x4_q8_K, tesk_gemm_q6_K_8x4_q8_K, q6_K_layout<4>, 4)
TESK_REPACK_K_PORTABLE(tesk_gemv_q6_K_8x8_q8_K, tesk_gemm_q6_K_8x8_q8_K, q6_K_layout<8>, 8)
TESK_REPACK_K_PORTABLE(tesk_gemv_q2_K_8x8_q8_K_generic, tesk_gemm_q2_K_8x8_q8_K_generic, q2_K_layout, 8)
#undef TESK_REPACK_K_PORTABLE
