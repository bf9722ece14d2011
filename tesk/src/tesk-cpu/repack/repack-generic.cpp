// Portable half of the re-laid weights: weaving plain q4_0, q8_0, iq4_nl,
// mxfp4 and q1_0 rows into groups of 4 or 8 rows, the four-row activation
// quantizers, and the scalar matrix-vector and matrix-matrix kernels over them.
#include <math.h>
#include <string.h>

#include "../tesk-cpu-impl.h"
#include "repack.h"

namespace {

// ---- weaving ----------------------------------------------------------------------------

// Weaves groups of G rows whose blocks are a scale then a data area; piece k
// of P bytes of the output holds piece k / G of row k % G. need_len8 adds the
// row-length test some layouts make.
// The size check reports its condition in the source's own words.
#define SIZE_TEXT(BLOCK) "data_size == nrow * nblocks * sizeof(" #BLOCK ")"

// Aborts through tesk_abort with the caller's condition text when ok is false, so a caller that
// gets past this call has a matching size.
void check_size(bool ok, const char *text) {
    if (!ok) tesk_abort(__FILE__, __LINE__, "TESK_ASSERT(%s) failed", text);
}

// Each output DST holds block x of G consecutive rows: their G scales, placed by copy_scale, and
// their qs bytes interleaved in pieces of p bytes, each byte XORed with xor_mask. For q4_0 with G
// = 4 and p = 8, a row's 16 qs bytes form two pieces, so output pieces 0 to 3 are bytes 0..7 of
// rows 0..3 and pieces 4 to 7 are bytes 8..15 of rows 0..3.
template <typename SRC, typename DST, int G, typename SCALE_COPY>
int weave_rows(tesk_tensor *t, const void *data, size_t data_size, int qk, int p, uint8_t xor_mask,
               bool need_len8, const char *size_text, SCALE_COPY copy_scale) {
    const int64_t nrow = tesk_nrows(t);
    const int64_t nblocks = t->ne[0] / qk;
    // The size test comes before the shape test, so a wrong data_size aborts even for a tensor
    // that would otherwise be refused with -1.
    check_size(data_size == (size_t)(nrow * nblocks) * sizeof(SRC), size_text);
    // -1 tells the caller this tensor can't take the layout; nothing has been written to t->data
    // yet.
    if (t->ne[1] % G != 0 || (need_len8 && t->ne[0] % 8 != 0)) return -1;
    // A row shorter than one block writes nothing and still reports success.
    if (nblocks == 0) return 0;
    // bytes is the per-row qs size; each row contributes bytes / p pieces of p bytes.
    constexpr int bytes = (int)sizeof(SRC::qs);
    const SRC *src = (const SRC *)data;
    DST *dst = (DST *)t->data;
    // Row b + r's block x sits at src[(b + r) * nblocks + x], since the source is row-major with
    // nblocks blocks per row; output blocks follow row group first, then block order.
    for (int64_t b = 0; b < nrow; b += G) {
        for (int64_t x = 0; x < nblocks; x++) {
            DST out;
            for (int r = 0; r < G; r++) {
                const SRC &in = src[(b + r) * nblocks + x];
                copy_scale(out, r, in);
                for (int k = 0; k < bytes / p; k++) {
                    // Input piece k of row r goes to output piece k * G + r, so the k-th pieces of
                    // the G rows lie side by side.
                    for (int i = 0; i < p; i++) out.qs[(k * G + r) * p + i] = in.qs[k * p + i] ^ xor_mask;
                }
            }
            *dst++ = out;
        }
    }
    return 0;
}

// Puts row r's scale d into slot r of the group's d array.
template <typename DST, typename SRC>
void copy_d(DST &o, int r, const SRC &in) {
    o.d[r] = in.d;
}

// mxfp4 blocks carry an exponent byte e rather than d; it goes to slot r of the group's e array.
template <typename DST>
void copy_e(DST &o, int r, const block_mxfp4 &in) {
    o.e[r] = in.e;
}

}  // namespace

int tesk_repack_q4_0_4_rows(tesk_tensor *t, int p, const void *data, size_t data_size) {
    TESK_ASSERT(t->type == TESK_TYPE_Q4_0);
    // 0x88 flips bit 3 of both nibbles, turning each offset-by-8 code into the 4-bit
    // two's-complement form of the same value: code 3 (value 3 - 8 = -5) becomes 11, which read as
    // signed 4 bits is -5. q4_0_codes reads the nibbles in this form.
    return weave_rows<block_q4_0, block_q4_0x4, 4>(t, data, data_size, QK4_0, p, 0x88, true,
                                                   SIZE_TEXT(block_q4_0), copy_d<block_q4_0x4, block_q4_0>);
}

int tesk_repack_q4_0_8_rows(tesk_tensor *t, const void *data, size_t data_size) {
    TESK_ASSERT(t->type == TESK_TYPE_Q4_0);
    // The eight-row form always uses 8-byte pieces.
    return weave_rows<block_q4_0, block_q4_0x8, 8>(t, data, data_size, QK4_0, 8, 0x88, true,
                                                   SIZE_TEXT(block_q4_0), copy_d<block_q4_0x8, block_q4_0>);
}

int tesk_repack_q8_0_4_rows(tesk_tensor *t, int p, const void *data, size_t data_size) {
    TESK_ASSERT(t->type == TESK_TYPE_Q8_0);
    // q8_0 bytes are already signed values, so the mask is zero and bytes are copied as they are.
    return weave_rows<block_q8_0, block_q8_0x4, 4>(t, data, data_size, QK8_0, p, 0x00, true,
                                                   SIZE_TEXT(block_q8_0), copy_d<block_q8_0x4, block_q8_0>);
}

int tesk_repack_iq4_nl_4_rows(tesk_tensor *t, const void *data, size_t data_size) {
    TESK_ASSERT(t->type == TESK_TYPE_IQ4_NL);
    return weave_rows<block_iq4_nl, block_iq4_nlx4, 4>(t, data, data_size, QK4_NL, 4, 0x00, true,
                                                       SIZE_TEXT(block_iq4_nl),
                                                       copy_d<block_iq4_nlx4, block_iq4_nl>);
}

int tesk_repack_iq4_nl_8_rows(tesk_tensor *t, const void *data, size_t data_size) {
    TESK_ASSERT(t->type == TESK_TYPE_IQ4_NL);
    // Unlike the four-row form, the eight-row iq4_nl weave sets no row-length test.
    return weave_rows<block_iq4_nl, block_iq4_nlx8, 8>(t, data, data_size, QK4_NL, 8, 0x00, false,
                                                       SIZE_TEXT(block_iq4_nl),
                                                       copy_d<block_iq4_nlx8, block_iq4_nl>);
}

int tesk_repack_mxfp4_4_rows(tesk_tensor *t, const void *data, size_t data_size) {
    TESK_ASSERT(t->type == TESK_TYPE_MXFP4);
    return weave_rows<block_mxfp4, block_mxfp4x4, 4>(t, data, data_size, QK_MXFP4, 4, 0x00, true,
                                                     SIZE_TEXT(block_mxfp4), copy_e<block_mxfp4x4>);
}

int tesk_repack_mxfp4_8_rows(tesk_tensor *t, const void *data, size_t data_size) {
    TESK_ASSERT(t->type == TESK_TYPE_MXFP4);
    // As with iq4_nl, the eight-row mxfp4 weave sets no row-length test.
    return weave_rows<block_mxfp4, block_mxfp4x8, 8>(t, data, data_size, QK_MXFP4, 8, 0x00, false,
                                                     SIZE_TEXT(block_mxfp4), copy_e<block_mxfp4x8>);
}

// q1_0 pieces are counted in sign bits: 8-bit pieces are whole bytes, 4-bit
// pieces put two rows' nibbles in one byte.
int tesk_repack_q1_0_4_rows(tesk_tensor *t, int p, const void *data, size_t data_size) {
    TESK_ASSERT(t->type == TESK_TYPE_Q1_0);
    // With 8-bit pieces each one-byte piece holds eight sign bits of one row, so the generic weave
    // with p = 1 produces the layout.
    if (p == 8) {
        return weave_rows<block_q1_0, block_q1_0x4, 4>(t, data, data_size, QK1_0, 1, 0x00, false,
                                                       SIZE_TEXT(block_q1_0),
                                                       copy_d<block_q1_0x4, block_q1_0>);
    }
    // The 4-bit path repeats weave_rows' checks by hand, with no row-length test, because its
    // pieces are smaller than a byte.
    const int64_t nrow = tesk_nrows(t);
    const int64_t nblocks = t->ne[0] / QK1_0;
    check_size(data_size == (size_t)(nrow * nblocks) * sizeof(block_q1_0), SIZE_TEXT(block_q1_0));
    if (t->ne[1] % 4 != 0) return -1;
    if (nblocks == 0) return 0;
    const block_q1_0 *src = (const block_q1_0 *)data;
    block_q1_0x4 *dst = (block_q1_0x4 *)t->data;
    for (int64_t b = 0; b < nrow; b += 4) {
        for (int64_t x = 0; x < nblocks; x++) {
            block_q1_0x4 out;
            // Nibbles are ORed into place, so the output bytes must start at zero.
            memset(out.qs, 0, sizeof(out.qs));
            for (int r = 0; r < 4; r++) {
                const block_q1_0 &in = src[(b + r) * nblocks + x];
                out.d[r] = in.d;
                // Each row's 16 qs bytes are read as 32 four-bit pieces, low nibble first.
                for (int piece = 0; piece < 32; piece++) {
                    const int nib = (in.qs[piece / 2] >> (4 * (piece % 2))) & 0x0F;
                    // The four rows' piece-th nibbles end up adjacent: for row 2 and piece 5, k =
                    // 22 is the low nibble of output byte 11, taken from the high nibble of input
                    // byte 2.
                    const int k = piece * 4 + r;  // output nibble
                    out.qs[k / 2] |= (uint8_t)(nib << (4 * (k % 2)));
                }
            }
            *dst++ = out;
        }
    }
    return 0;
}

// ---- activation quantizers ----------------------------------------------------------

namespace {

// Quantizes four activation rows, k floats apart in x, into block_q8_0x4 groups with one fp16
// scale per row; only k / QK8_0 whole blocks are written. Value j of row m goes to ((j / P) * 4 +
// m) * P + j % P, the interleave the gemm kernels read back: with P = 8, j = 10 and m = 2 give (1
// * 4 + 2) * 8 + 2 = 50.
void quantize_mat_q8_0_4xP(const float *x, void *vy, int64_t k, int P) {
    block_q8_0x4 *y = (block_q8_0x4 *)vy;
    const int64_t nb = k / QK8_0;
    for (int64_t b = 0; b < nb; b++) {
        for (int m = 0; m < 4; m++) {
            float v[QK8_0];
            memcpy(v, x + m * k + b * QK8_0, sizeof(v));
            float amax = 0.0f;
            for (int j = 0; j < QK8_0; j++) amax = fmaxf(amax, fabsf(v[j]));
            // d maps the block's largest magnitude to 127; an all-zero block gets d = 0 and id =
            // 0, so every code is 0 and no division by zero occurs.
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

// Piece width 4, for gemm kernels instantiated with P = 4.
void tesk_quantize_mat_q8_0_4x4(const float *x, void *vy, int64_t k) {
    quantize_mat_q8_0_4xP(x, vy, k, 4);
}

// Piece width 8; the non-AVX2 tesk_quantize_mat_q8_0_4x8 at the end forwards here.
void tesk_quantize_mat_q8_0_4x8_generic(const float *x, void *vy, int64_t k) {
    quantize_mat_q8_0_4xP(x, vy, k, 8);
}

// ---- scalar kernels over groups of 32-value blocks ---------------------------------------

namespace {

// How a layout's codes become integers. piece_sum forms the integer sum of
// piece k of weight row j against activation values a(p); K pieces cover a block.
template <typename BLOCK, int G, int P>
struct q4_0_codes {
    using block = BLOCK;
    // In a q4_0 row's 16 qs bytes, byte i carries value i in its low nibble and value i + 16 in
    // its high nibble, so K = 16 / P pieces of P bytes cover all 32 values.
    static constexpr int K = 16 / P;
    static float scale(const block &b, int j) { return TESK_CPU_FP16_TO_FP32(b.d[j]); }
    template <typename A>
    static int piece_sum(const block &w, int k, int j, A a) {
        int sumi = 0;
        for (int i = 0; i < P; i++) {
            // Row j's piece k starts at (k * G + j) * P, the position weave_rows writes it to.
            const uint8_t q = w.qs[(k * G + j) * P + i];
            // Sixteen times each nibble's two's-complement value; the shift is exact.
            const int lo = (int8_t)(uint8_t)(q << 4);
            const int hi = (int8_t)(q & 0xF0);
            // Example: q = 0xB3 gives lo = 48 (3 times 16) and hi = (int8_t)0xB0 = -80 (-5 times
            // 16).
            sumi += (lo * a(k * P + i) + hi * a(k * P + i + 16)) >> 4;
        }
        return sumi;
    }
};

// Piece sum for layouts whose 4-bit codes index a 16-entry int8 table; the codes are used
// unsigned, which is why these weaves pass a zero mask. Each derived struct supplies scale.
template <typename BLOCK, int G, int P, const int8_t *TABLE>
struct table_codes {
    using block = BLOCK;
    static constexpr int K = 16 / P;
    template <typename A>
    static int piece_sum(const block &w, int k, int j, A a) {
        int sumi = 0;
        for (int i = 0; i < P; i++) {
            const uint8_t q = w.qs[(k * G + j) * P + i];
            // The low nibble indexes value k * P + i and the high nibble value k * P + i + 16, the
            // same pairing as q4_0.
            sumi += TABLE[q & 15] * a(k * P + i) + TABLE[q >> 4] * a(k * P + i + 16);
        }
        return sumi;
    }
};

template <typename BLOCK, int G, int P>
struct iq4_nl_codes : table_codes<BLOCK, G, P, kvalues_iq4nl> {
    static float scale(const BLOCK &b, int j) { return TESK_CPU_FP16_TO_FP32(b.d[j]); }
};

template <typename BLOCK, int G, int P>
struct mxfp4_codes : table_codes<BLOCK, G, P, kvalues_mxfp4> {
    // Row j's e8m0 exponent byte is turned into a float through tesk_table_f32_e8m0_half.
    static float scale(const BLOCK &b, int j) { return tesk_table_f32_e8m0_half[b.e[j]]; }
};

// q8_0 weights come only in groups of 4, and each of a row's 32 signed bytes is one value, so K =
// 32 / P pieces.
template <int P>
struct q8_0_codes {
    using block = block_q8_0x4;
    static constexpr int K = 32 / P;
    static float scale(const block &b, int j) { return TESK_CPU_FP16_TO_FP32(b.d[j]); }
    template <typename A>
    static int piece_sum(const block &w, int k, int j, A a) {
        int sumi = 0;
        for (int i = 0; i < P; i++) sumi += w.qs[(k * 4 + j) * P + i] * a(k * P + i);
        return sumi;
    }
};

// One plain q8_0 activation row against nc / G weight groups.
template <typename C, int G>
void gemv_blocks(int n, float *s, const void *vx, const void *vy, int nc) {
    // n values per row form nb = n / 32 blocks; weight group x's nb blocks are consecutive in vx,
    // as the weave leaves them.
    const int nb = n / 32;
    const block_q8_0 *a = (const block_q8_0 *)vy;
    for (int x = 0; x < nc / G; x++) {
        const typename C::block *w = (const typename C::block *)vx + (size_t)x * nb;
        float sum[G] = {0};
        for (int l = 0; l < nb; l++) {
            const float da = TESK_CPU_FP16_TO_FP32(a[l].d);
            const int8_t *aq = a[l].qs;
            for (int k = 0; k < C::K; k++) {
                for (int j = 0; j < G; j++) {
                    // The lambda hands piece_sum the plain q8_0 activation value at position p.
                    const int sumi = C::piece_sum(w[l], k, j, [aq](int p) { return (int)aq[p]; });
                    // One float term per piece and row, formed as (sumi times weight scale) times
                    // activation scale with unfused multiplies; regrouping these products or the
                    // loop order changes the rounding of every result.
                    sum[j] += tesk_cpu_mul_unfused(tesk_cpu_mul_unfused((float)sumi, C::scale(w[l], j)), da);
                }
            }
        }
        // Only nc / G whole groups are computed; column x * G + j of the single output row is s[x
        // * G + j].
        for (int j = 0; j < G; j++) s[x * G + j] = sum[j];
    }
}

// nr / 4 groups of block_q8_0x4 (piece width P) against nc / G weight groups.
template <typename C, int G, int P>
void gemm_blocks(int n, float *s, size_t bs, const void *vx, const void *vy, int nr, int nc) {
    // vy holds nr / 4 activation groups of nb block_q8_0x4 each; activation row 4y + m against
    // weight column x * G + j goes to s[(4y + m) * bs + x * G + j], so bs is the output row stride
    // in floats.
    const int nb = n / 32;
    for (int y = 0; y < nr / 4; y++) {
        const block_q8_0x4 *a = (const block_q8_0x4 *)vy + (size_t)y * nb;
        for (int x = 0; x < nc / G; x++) {
            const typename C::block *w = (const typename C::block *)vx + (size_t)x * nb;
            float sum[4][G] = {{0}};
            for (int l = 0; l < nb; l++) {
                for (int k = 0; k < C::K; k++) {
                    for (int m = 0; m < 4; m++) {
                        const int8_t *aq = a[l].qs;
                        // Row m's value p sits at ((p / P) * 4 + m) * P + p % P.
                        auto act = [aq, m](int p) { return (int)aq[((p / P) * 4 + m) * P + p % P]; };
                        // Each of the four activation rows has its own fp16 scale.
                        const float da = TESK_CPU_FP16_TO_FP32(a[l].d[m]);
                        for (int j = 0; j < G; j++) {
                            const int sumi = C::piece_sum(w[l], k, j, act);
                            sum[m][j] += tesk_cpu_mul_unfused(
                                tesk_cpu_mul_unfused((float)sumi, C::scale(w[l], j)), da);
                        }
                    }
                }
            }
            for (int m = 0; m < 4; m++) {
                for (int j = 0; j < G; j++) s[(size_t)(4 * y + m) * bs + x * G + j] = sum[m][j];
            }
        }
    }
}

// ---- q1_0: sign bits, accumulated per value -------------------------------------------

// Sign of row j's value p (0..127) in a group woven with P-bit pieces.
template <int P>
inline bool q1_0_bit(const block_q1_0x4 &w, int j, int p) {
    // With 8-bit pieces each byte holds eight signs of one row and rows alternate byte by byte, so
    // value p of row j is bit p % 8 of byte 4 * (p / 8) + j.
    if (P == 8) return (w.qs[4 * (p / 8) + j] >> (p % 8)) & 1;
    // With 4-bit pieces a byte holds two rows' nibbles: value p of row j is bit p % 4 of nibble j
    // % 2 in byte 2 * (p / 4) + j / 2; e.g. j = 3, p = 9 is bit 1 of the high nibble of byte 5.
    return (w.qs[2 * (p / 4) + j / 2] >> (p % 4 + 4 * (j % 2))) & 1;
}

// A block_q1_0x4 covers 128 values per row, so weight block l meets activation blocks 4l..4l+3. A
// set bit adds +d times the activation code and a clear bit adds -d times it, where d is the
// weight scale times the activation scale.
template <int P>
void gemv_q1_0(int n, float *s, const void *vx, const void *vy, int nc) {
    const int nb = n / QK1_0;
    const block_q8_0 *a = (const block_q8_0 *)vy;
    for (int x = 0; x < nc / 4; x++) {
        const block_q1_0x4 *w = (const block_q1_0x4 *)vx + (size_t)x * nb;
        float sum[4] = {0};
        for (int l = 0; l < nb; l++) {
            for (int q = 0; q < 4; q++) {
                // Activation block 4 * l + q supplies values 32q..32q+31 of weight block l, read
                // at index p % 32.
                const block_q8_0 &ab = a[4 * l + q];
                const float da = TESK_CPU_FP16_TO_FP32(ab.d);
                for (int p = 32 * q; p < 32 * q + 32; p++) {
                    for (int j = 0; j < 4; j++) {
                        const float d = tesk_cpu_mul_unfused(TESK_CPU_FP16_TO_FP32(w[l].d[j]), da);
                        sum[j] +=
                            tesk_cpu_mul_unfused(q1_0_bit<P>(w[l], j, p) ? d : -d, (float)ab.qs[p % 32]);
                    }
                }
            }
        }
        for (int j = 0; j < 4; j++) s[x * 4 + j] = sum[j];
    }
}

template <int P>
void gemm_q1_0(int n, float *s, size_t bs, const void *vx, const void *vy, int nr, int nc) {
    const int nb = n / QK1_0;
    for (int y = 0; y < nr / 4; y++) {
        // Each weight block consumes four activation groups, so group row y starts 4 * nb
        // block_q8_0x4 entries into vy.
        const block_q8_0x4 *a = (const block_q8_0x4 *)vy + (size_t)y * 4 * nb;
        for (int x = 0; x < nc / 4; x++) {
            const block_q1_0x4 *w = (const block_q1_0x4 *)vx + (size_t)x * nb;
            float sum[4][4] = {{0}};
            for (int l = 0; l < nb; l++) {
                for (int q = 0; q < 4; q++) {
                    const block_q8_0x4 &ab = a[4 * l + q];
                    for (int p = 32 * q; p < 32 * q + 32; p++) {
                        const int pa = p % 32;
                        for (int m = 0; m < 4; m++) {
                            // Row m's value pa inside its 32-value block, in the interleave the
                            // activation quantizer writes for piece width P.
                            const int av = ab.qs[((pa / P) * 4 + m) * P + pa % P];
                            const float da = TESK_CPU_FP16_TO_FP32(ab.d[m]);
                            for (int j = 0; j < 4; j++) {
                                const float v = (float)(q1_0_bit<P>(w[l], j, p) ? av : -av);
                                sum[m][j] += tesk_cpu_mul_unfused(
                                    tesk_cpu_mul_unfused(v, TESK_CPU_FP16_TO_FP32(w[l].d[j])), da);
                            }
                        }
                    }
                }
            }
            for (int m = 0; m < 4; m++) {
                for (int j = 0; j < 4; j++) s[(size_t)(4 * y + m) * bs + x * 4 + j] = sum[m][j];
            }
        }
    }
}

}  // namespace

namespace {
using q4_0_4x4 = q4_0_codes<block_q4_0x4, 4, 4>;
using q4_0_4x8 = q4_0_codes<block_q4_0x4, 4, 8>;
using q4_0_8x8 = q4_0_codes<block_q4_0x8, 8, 8>;
using iq4_nl_4x4 = iq4_nl_codes<block_iq4_nlx4, 4, 4>;
using iq4_nl_8x8 = iq4_nl_codes<block_iq4_nlx8, 8, 8>;
using mxfp4_4x4 = mxfp4_codes<block_mxfp4x4, 4, 4>;
using mxfp4_8x8 = mxfp4_codes<block_mxfp4x8, 8, 8>;
}  // namespace

// gemv and gemm share one kernel signature; the gemv form writes a single row, so bs and nr go
// unused.
#define TESK_REPACK_PORTABLE(GEMV, GEMM, CODES, G, P)       \
    TESK_REPACK_KERNEL(GEMV) {                              \
        (void)bs, (void)nr;                                 \
        gemv_blocks<CODES, G>(n, s, vx, vy, nc);            \
    }                                                       \
    TESK_REPACK_KERNEL(GEMM) {                              \
        gemm_blocks<CODES, G, P>(n, s, bs, vx, vy, nr, nc); \
    }

// Each line binds a codes type, group size G and piece width P; the gemm's P is the piece width
// the activation rows were quantized with.
TESK_REPACK_PORTABLE(tesk_gemv_q4_0_4x4_q8_0, tesk_gemm_q4_0_4x4_q8_0, q4_0_4x4, 4, 4)
TESK_REPACK_PORTABLE(tesk_gemv_q4_0_4x8_q8_0, tesk_gemm_q4_0_4x8_q8_0, q4_0_4x8, 4, 8)
TESK_REPACK_PORTABLE(tesk_gemv_q4_0_8x8_q8_0_generic, tesk_gemm_q4_0_8x8_q8_0_generic, q4_0_8x8, 8, 8)
TESK_REPACK_PORTABLE(tesk_gemv_q8_0_4x4_q8_0, tesk_gemm_q8_0_4x4_q8_0, q8_0_codes<4>, 4, 4)
TESK_REPACK_PORTABLE(tesk_gemv_q8_0_4x8_q8_0, tesk_gemm_q8_0_4x8_q8_0, q8_0_codes<8>, 4, 8)
TESK_REPACK_PORTABLE(tesk_gemv_iq4_nl_4x4_q8_0, tesk_gemm_iq4_nl_4x4_q8_0, iq4_nl_4x4, 4, 4)
TESK_REPACK_PORTABLE(tesk_gemv_iq4_nl_8x8_q8_0_generic, tesk_gemm_iq4_nl_8x8_q8_0_generic, iq4_nl_8x8, 8, 8)
TESK_REPACK_PORTABLE(tesk_gemv_mxfp4_4x4_q8_0, tesk_gemm_mxfp4_4x4_q8_0, mxfp4_4x4, 4, 4)
TESK_REPACK_PORTABLE(tesk_gemv_mxfp4_8x8_q8_0_generic, tesk_gemm_mxfp4_8x8_q8_0_generic, mxfp4_8x8, 8, 8)
#undef TESK_REPACK_PORTABLE

TESK_REPACK_KERNEL(tesk_gemv_q1_0_4x4_q8_0) {
    (void)bs, (void)nr;
    // Sign-bit kernels over 4-bit pieces, which tesk_repack_q1_0_4_rows writes for any p other
    // than 8.
    gemv_q1_0<4>(n, s, vx, vy, nc);
}
TESK_REPACK_KERNEL(tesk_gemm_q1_0_4x4_q8_0) {
    gemm_q1_0<4>(n, s, bs, vx, vy, nr, nc);
}
TESK_REPACK_KERNEL(tesk_gemv_q1_0_4x8_q8_0) {
    (void)bs, (void)nr;
    // 8-bit pieces, matching the p == 8 weave.
    gemv_q1_0<8>(n, s, vx, vy, nc);
}
TESK_REPACK_KERNEL(tesk_gemm_q1_0_4x8_q8_0) {
    gemm_q1_0<8>(n, s, bs, vx, vy, nr, nc);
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
