// Re-laid K-quant weights: the 8-row super-block layouts of q2_K, q4_K, q5_K
// and q6_K, the four-row q8_K activation quantizers, every layout's kernels
// against a double-precision reference (and the AVX2 forms against the
// portable ones), and MUL_MAT / MUL_MAT_ID over q4_K weights in CPU_REPACK
// against the same weights in a plain CPU buffer on 1..8 threads.
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <random>
#include <vector>

#include "cpu_compute.h"
#include "repack/repack-k.h"
#include "tesk-alloc.h"
#include "tesk-backend-impl.h"
#include "tesk-backend.h"
#include "tesk-cpu-impl.h"
#include "tesk-cpu.h"
#include "test_cpu_repack_common.h"
#include "type-traits.h"

namespace {

using repack_fn = int (*)(tesk_tensor *, const void *, size_t);
using quant_fn = void (*)(const float *, void *, int64_t);

// One layout: its repack routine, activation interleaver and kernels. The
// "isa" kernels are the AVX2 names where they exist, else the portable ones.
struct KLayout {
    // Display name for SCOPED_TRACE; each table entry's name is its type and piece layout, such as
    // q4_K_8x4.
    const char *name;
    tesk_type type;
    // Piece width in bytes (4 or 8) used to weave rows together; woven() and code_at() take it to
    // find a byte in a tile or an activation group.
    int P;
    // Returns 0 once it has re-laid the plain rows into the tensor's data, and -1 with the data
    // untouched when the row count is not a multiple of 8 (see
    // ShapesThatDoNotDivideAreRefusedUntouched).
    repack_fn repack;
    // Quantizes four float rows of k values into k/256 interleaved block_q8_Kx4 records, the
    // activation form the gemm kernels read.
    quant_fn quant;
    // Kernels are called as (k, out, out row stride, weights, activations, activation rows, weight
    // rows); gemv takes plain q8_K activations, gemm takes four-row groups.
    kernel_fn gemv, gemm, gemv_isa, gemm_isa;
};

// The lambdas fix P for the q4_K, q5_K and q6_K repack routines, which take the piece width as an
// argument; q2_K's routine has no such argument and is stored directly, with 8-byte pieces only.
const KLayout kLayouts[] = {
    {"q4_K_8x4", TESK_TYPE_Q4_K, 4,
     [](tesk_tensor *t, const void *d, size_t n) { return tesk_repack_q4_K_8_rows(t, 4, d, n); },
     tesk_quantize_mat_q8_K_4x4, tesk_gemv_q4_K_8x4_q8_K, tesk_gemm_q4_K_8x4_q8_K, tesk_gemv_q4_K_8x4_q8_K,
     tesk_gemm_q4_K_8x4_q8_K},
    {"q4_K_8x8", TESK_TYPE_Q4_K, 8,
     [](tesk_tensor *t, const void *d, size_t n) { return tesk_repack_q4_K_8_rows(t, 8, d, n); },
     tesk_quantize_mat_q8_K_4x8_generic, tesk_gemv_q4_K_8x8_q8_K_generic, tesk_gemm_q4_K_8x8_q8_K_generic,
     tesk_gemv_q4_K_8x8_q8_K, tesk_gemm_q4_K_8x8_q8_K},
    {"q5_K_8x4", TESK_TYPE_Q5_K, 4,
     [](tesk_tensor *t, const void *d, size_t n) { return tesk_repack_q5_K_8_rows(t, 4, d, n); },
     tesk_quantize_mat_q8_K_4x4, tesk_gemv_q5_K_8x4_q8_K, tesk_gemm_q5_K_8x4_q8_K, tesk_gemv_q5_K_8x4_q8_K,
     tesk_gemm_q5_K_8x4_q8_K},
    {"q5_K_8x8", TESK_TYPE_Q5_K, 8,
     [](tesk_tensor *t, const void *d, size_t n) { return tesk_repack_q5_K_8_rows(t, 8, d, n); },
     tesk_quantize_mat_q8_K_4x8_generic, tesk_gemv_q5_K_8x8_q8_K, tesk_gemm_q5_K_8x8_q8_K,
     tesk_gemv_q5_K_8x8_q8_K, tesk_gemm_q5_K_8x8_q8_K},
    {"q6_K_8x4", TESK_TYPE_Q6_K, 4,
     [](tesk_tensor *t, const void *d, size_t n) { return tesk_repack_q6_K_8_rows(t, 4, d, n); },
     tesk_quantize_mat_q8_K_4x4, tesk_gemv_q6_K_8x4_q8_K, tesk_gemm_q6_K_8x4_q8_K, tesk_gemv_q6_K_8x4_q8_K,
     tesk_gemm_q6_K_8x4_q8_K},
    {"q6_K_8x8", TESK_TYPE_Q6_K, 8,
     [](tesk_tensor *t, const void *d, size_t n) { return tesk_repack_q6_K_8_rows(t, 8, d, n); },
     tesk_quantize_mat_q8_K_4x8_generic, tesk_gemv_q6_K_8x8_q8_K, tesk_gemm_q6_K_8x8_q8_K,
     tesk_gemv_q6_K_8x8_q8_K, tesk_gemm_q6_K_8x8_q8_K},
    {"q2_K_8x8", TESK_TYPE_Q2_K, 8, tesk_repack_q2_K_8_rows, tesk_quantize_mat_q8_K_4x8_generic,
     tesk_gemv_q2_K_8x8_q8_K_generic, tesk_gemm_q2_K_8x8_q8_K_generic, tesk_gemv_q2_K_8x8_q8_K,
     tesk_gemm_q2_K_8x8_q8_K},
};

// Byte b of row j's array in an array woven in pieces of P over 8 rows.
size_t woven(int b, int j, int P) {
    // Pieces of P bytes cycle over the 8 rows before the next piece starts. For example, P = 4, b
    // = 5, j = 2: piece 1 starts at 32, row 2 adds 8, and b % P adds 1, giving byte 41.
    return (size_t)(b / P) * 8 * P + (size_t)j * P + b % P;
}

// Reference floats for a weight: runs the type's own to_float over all n values of the plain rows,
// in row-major order, so value p of row c is out[c * k + p].
std::vector<float> dequantized(tesk_type type, const std::vector<uint8_t> &plain, int64_t n) {
    std::vector<float> out((size_t)n);
    tesk_get_type_traits(type)->to_float(plain.data(), out.data(), n);
    return out;
}

// ---- layouts ----------------------------------------------------------------------

// Every field of the first tile of the second row group, at the place the
// layout gives it, from 16 rows x 512 values.
TEST(RepackKLayout, EveryFieldLandsAtItsWovenPlace) {
    // k = 512 gives nb = 2 super-blocks per row, so each row group spans two tiles; checking group
    // 1 rather than group 0 also tests the group offset.
    const int64_t k = 512, rows = 16, nb = 2;
    for (const KLayout &L : kLayouts) {
        SCOPED_TRACE(L.name);
        const std::vector<uint8_t> plain = quantized_rows(L.type, k, rows, 1);
        LooseTensor w(L.type, k, rows);
        ASSERT_EQ(L.repack(&w.t, plain.data(), plain.size()), 0);
        // A tile holds the eight rows' blocks for one super-block column and takes as many bytes
        // as eight plain blocks.
        const size_t src_size = tesk_type_size(L.type), tile_size = 8 * src_size;
        for (int x = 0; x < nb; x++) {
            // Tiles are ordered by row group, then super-block column: group 1, column x is tile
            // nb + x.
            const uint8_t *tile = w.mem.data() + (1 * nb + x) * tile_size;
            for (int j = 0; j < 8; j++) {
                // Source block x of row 8 + j, the j-th row of the second group.
                const uint8_t *src = plain.data() + ((8 + j) * nb + x) * src_size;
                switch (L.type) {
                    case TESK_TYPE_Q4_K:
                    case TESK_TYPE_Q5_K: {
                        const block_q4_K &s4 = *(const block_q4_K *)src;  // q5_K starts the same way
                        const block_q4_Kx8 &t4 = *(const block_q4_Kx8 *)tile;
                        EXPECT_EQ(t4.d[j], s4.d);
                        EXPECT_EQ(t4.dmin[j], s4.dmin);
                        for (int g = 0; g < 8; g++) {
                            uint8_t sc, mn, want_sc, want_mn;
                            // Each sub-block g has 12 bytes in the tile, holding the eight rows'
                            // scale and min in the same packing a plain block uses for its eight
                            // sub-blocks; row j is read from there.
                            q4_K_scale_min(t4.scales + 12 * g, j, &sc, &mn);
                            q4_K_scale_min(s4.scales, g, &want_sc, &want_mn);
                            EXPECT_EQ(sc, want_sc) << "group " << g;
                            EXPECT_EQ(mn, want_mn) << "group " << g;
                        }
                        if (L.type == TESK_TYPE_Q4_K) {
                            for (int b = 0; b < 128; b++) EXPECT_EQ(t4.qs[woven(b, j, L.P)], s4.qs[b]);
                        } else {
                            const block_q5_K &s5 = *(const block_q5_K *)src;
                            const block_q5_Kx8 &t5 = *(const block_q5_Kx8 *)tile;
                            for (int b = 0; b < 32; b++) EXPECT_EQ(t5.qh[woven(b, j, L.P)], s5.qh[b]);
                            for (int b = 0; b < 128; b++) EXPECT_EQ(t5.qs[woven(b, j, L.P)], s5.qs[b]);
                        }
                        break;
                    }
                    case TESK_TYPE_Q6_K: {
                        const block_q6_K &s6 = *(const block_q6_K *)src;
                        const block_q6_Kx8 &t6 = *(const block_q6_Kx8 *)tile;
                        EXPECT_EQ(t6.d[j], s6.d);
                        // q6_K scales are byte-interleaved: scale s of row j sits at 8 * s + j.
                        for (int s = 0; s < 16; s++) EXPECT_EQ(t6.scales[8 * s + j], s6.scales[s]);
                        for (int b = 0; b < 128; b++) EXPECT_EQ(t6.ql[woven(b, j, L.P)], s6.ql[b]);
                        for (int b = 0; b < 64; b++) EXPECT_EQ(t6.qh[woven(b, j, L.P)], s6.qh[b]);
                        break;
                    }
                    default: {
                        const block_q2_K &s2 = *(const block_q2_K *)src;
                        const block_q2_Kx8 &t2 = *(const block_q2_Kx8 *)tile;
                        EXPECT_EQ(t2.d[j], s2.d);
                        EXPECT_EQ(t2.dmin[j], s2.dmin);
                        for (int t = 0; t < 8; t++) {
                            // q2_K keeps each row's scale bytes in pairs: pair t of row j lands at
                            // 16 * t + 2 * j.
                            EXPECT_EQ(t2.scales[16 * t + 2 * j], s2.scales[2 * t]);
                            EXPECT_EQ(t2.scales[16 * t + 2 * j + 1], s2.scales[2 * t + 1]);
                        }
                        // q2_K's quant bytes are always woven in 8-byte pieces, whatever the table
                        // entry's P.
                        for (int b = 0; b < 64; b++) EXPECT_EQ(t2.qs[woven(b, j, 8)], s2.qs[b]);
                    }
                }
            }
        }
    }
}

// Scale 63 and min 1 in sub-block 0 of every row: the regrouped bytes carry
// the top bits of rows 4-7 in rows 0-3's bytes.
TEST(RepackKLayout, Q4_KScaleGroupPacksRowsLikeSubBlocks) {
    // Eight zeroed q4_K blocks, one per row, so only the two set bytes affect the packed scales.
    std::vector<uint8_t> plain(8 * sizeof(block_q4_K), 0);
    for (int r = 0; r < 8; r++) {
        block_q4_K &b = ((block_q4_K *)plain.data())[r];
        b.scales[0] = 63;  // S[0] = 63
        b.scales[4] = 1;   // M[0] = 1
    }
    LooseTensor w(TESK_TYPE_Q4_K, 256, 8);
    ASSERT_EQ(tesk_repack_q4_K_8_rows(&w.t, 8, plain.data(), plain.size()), 0);
    const block_q4_Kx8 &t = *(const block_q4_Kx8 *)w.mem.data();
    for (int i = 0; i < 4; i++) {
        // Bytes 0-3 get rows 0-3's scale 63 (0x3F) in the low six bits and the top two bits of
        // rows 4-7's scale (63 >> 4 = 3) in bits 6-7: 0x3F | 0xC0 = 0xFF.
        EXPECT_EQ(t.scales[i], 0xFF);
        // Rows 0-3's min 1, with rows 4-7's min contributing no top bits (1 >> 4 = 0).
        EXPECT_EQ(t.scales[4 + i], 0x01);
        // Low nibble of rows 4-7's scale (63 & 15 = 15) and of their min (1) shifted up four: 0x0F
        // | 0x10 = 0x1F.
        EXPECT_EQ(t.scales[8 + i], 0x1F);
    }
}

// Four rows cannot fill an 8-row tile, so every layout must refuse them.
TEST(RepackKLayout, ShapesThatDoNotDivideAreRefusedUntouched) {
    for (const KLayout &L : kLayouts) {
        SCOPED_TRACE(L.name);
        const std::vector<uint8_t> plain = quantized_rows(L.type, 256, 4, 3);
        LooseTensor w(L.type, 256, 4);
        // Copy of the tensor's bytes before the call, so the check below can show that a refused
        // repack writes nothing.
        const std::vector<uint8_t> before = w.mem;
        EXPECT_EQ(L.repack(&w.t, plain.data(), plain.size()), -1);
        EXPECT_EQ(w.mem, before);
    }
}

TEST(RepackKLayoutDeathTest, WrongTypeOrSizeStops) {
    const std::vector<uint8_t> plain = quantized_rows(TESK_TYPE_Q4_K, 256, 8, 4);
    LooseTensor w(TESK_TYPE_Q4_K, 256, 8);
    // One byte short of the plain size trips the size assertion; the regex escapes the '*' and
    // parentheses of the assertion text.
    EXPECT_DEATH(tesk_repack_q4_K_8_rows(&w.t, 8, plain.data(), plain.size() - 1),
                 "data_size == nrow \\* nblocks \\* sizeof\\(block_q4_K\\)");
    // A q4_K tensor handed to the q6_K and the q2_K routines dies on the type check.
    EXPECT_DEATH(tesk_repack_q6_K_8_rows(&w.t, 8, plain.data(), plain.size()), "TESK_TYPE_Q6_K");
    EXPECT_DEATH(tesk_repack_q2_K_8_rows(&w.t, plain.data(), plain.size()), "TESK_TYPE_Q2_K");
}

// ---- activation quantizers ---------------------------------------------------------------

int code_at(const block_q8_Kx4 &b, int P, int m, int p) {
    // Four activation rows interleaved in pieces of P codes. For example, P = 8, row m = 2,
    // position p = 10: piece 1 of row 2 starts at (1 * 4 + 2) * 8 = 48, and 10 % 8 adds 2, giving
    // qs[50].
    return b.qs[((p / P) * 4 + m) * P + p % P];
}

// Each interleaved row holds the plain q8_K row quantizer's codes, scale and
// sums, in both piece widths; the AVX2 form writes the same blocks.
TEST(RepackKActivations, FourRowGroupsHoldThePlainRowsCodes) {
    const int64_t k = 512;
    std::vector<float> x = random_floats(4 * k, 5);
    // An all-zero super-block must give d = 0 rather than dividing by a zero peak.
    for (int j = 0; j < 256; j++) x[k + j] = 0.0f;  // row 1, super-block 0: all zero
    for (int j = 0; j < 256; j++) x[2 * k + j] = 0.0f;
    // With peak magnitude 2 the inverse scale is 127 / 2 = 63.5 and d = 1 / 63.5, checked exactly
    // below; the peak itself maps to -127.
    x[2 * k + 10] = -2.0f;   // row 2's peak: iscale 63.5
    x[2 * k + 11] = 1.0f;    // 63.5 rounds to even: 64
    x[2 * k + 12] = 1e-39f;  // a denormal value beside a normal peak
    // The reference: each row is quantized on its own by the plain q8_K from_float, so block b of
    // row m is plain[m * 2 + b].
    std::vector<block_q8_K> plain(4 * k / 256);
    for (int m = 0; m < 4; m++)
        tesk_get_type_traits_cpu(TESK_TYPE_Q8_K)->from_float(&x[m * k], &plain[m * k / 256], k);
    for (int P : {4, 8}) {
        std::vector<block_q8_Kx4> g(k / 256), v(k / 256);
        (P == 4 ? tesk_quantize_mat_q8_K_4x4 : tesk_quantize_mat_q8_K_4x8_generic)(x.data(), g.data(), k);
        tesk_quantize_mat_q8_K_4x8(x.data(), v.data(), k);
        for (size_t b = 0; b < g.size(); b++)
            for (int m = 0; m < 4; m++) {
                SCOPED_TRACE(testing::Message() << "P=" << P << " block " << b << " row " << m);
                const block_q8_K &r = plain[m * g.size() + b];
                EXPECT_EQ(g[b].d[m], r.d);
                for (int p = 0; p < 256; p++) ASSERT_EQ(code_at(g[b], P, m, p), r.qs[p]) << p;
                for (int grp = 0; grp < 16; grp++)
                    EXPECT_EQ(g[b].bsums[(grp / 4) * 16 + m * 4 + grp % 4], r.bsums[grp]);
                if (P == 8) {
                    EXPECT_EQ(v[b].d[m], g[b].d[m]);
                    EXPECT_EQ(memcmp(v[b].bsums, g[b].bsums, sizeof(g[b].bsums)), 0);
                    for (int p = 0; p < 256; p++)
                        ASSERT_EQ(code_at(v[b], 8, m, p), code_at(g[b], 8, m, p)) << p;
                }
            }
        EXPECT_EQ(g[0].d[1], 0.0f);
        EXPECT_EQ(g[0].d[2], 1.0f / 63.5f);
        EXPECT_EQ(code_at(g[0], P, 2, 10), -127);
        EXPECT_EQ(code_at(g[0], P, 2, 11), 64);
        // Entry 17: row 0's sum over positions 80..95.
        int sum = 0;
        for (int p = 80; p < 96; p++) sum += code_at(g[0], P, 0, p);
        // Index 17 = 1 * 16 + 0 * 4 + 1, i.e. row 0, sum 5, which covers positions 5 * 16 = 80
        // through 95.
        EXPECT_EQ(g[0].bsums[17], sum);
    }
}

// Both signs at the peak: the portable form sends the first to -127, the AVX2
// form the positive one; a denormal-sized peak quantizes to zero in both.
TEST(RepackKActivations, PeakSignAndTinyPeaks) {
    // One super-block; row 0 holds +3 and -3, equal in magnitude, and row 1 holds only a denormal.
    const int64_t k = 256;
    for (bool positive_first : {true, false}) {
        std::vector<float> x(4 * k, 0.0f);
        x[3] = positive_first ? 3.0f : -3.0f;
        x[9] = -x[3];
        x[k + 5] = 1e-40f;
        block_q8_Kx4 g, v;
        tesk_quantize_mat_q8_K_4x8_generic(x.data(), &g, k);
        tesk_quantize_mat_q8_K_4x8(x.data(), &v, k);
        // In the portable form the first element with the peak magnitude always gets code -127 and
        // its opposite +127, whichever sign it has.
        EXPECT_EQ(code_at(g, 8, 0, 3), -127);
        EXPECT_EQ(code_at(g, 8, 0, 9), 127);
        // In AVX2 builds the AVX2 form gives -127 to the positive peak, so when -3 comes first the
        // codes and d flip sign relative to the portable form; other builds match exactly.
        const float sign = kAvx2Build && !positive_first ? -1.0f : 1.0f;
        EXPECT_EQ(code_at(v, 8, 0, 3), sign * -127);
        EXPECT_EQ(v.d[0], sign * g.d[0]);
        // A peak of 1e-40 yields d = 0 and code 0 in both forms.
        EXPECT_EQ(g.d[1], 0.0f);
        EXPECT_EQ(v.d[1], 0.0f);
        EXPECT_EQ(code_at(g, 8, 1, 5), 0);
        EXPECT_EQ(code_at(v, 8, 1, 5), 0);
    }
}

// ---- kernels ----------------------------------------------------------------------------

// Every kernel output against a double sum over dequantized weights and the
// quantized activations; AVX2 forms against the portable ones; bytes outside
// the result rectangle untouched.
TEST(RepackKKernels, EveryLayoutMatchesTheReference) {
    struct Shape {
        int k, rows, nr;
    };
    // Shapes include nr not divisible by 4 (5, 17) so a trailing partial group exists, and rows up
    // to 40 so several 8-row tiles are used.
    const Shape shapes[] = {{256, 8, 4}, {512, 16, 5}, {256, 24, 17}, {768, 40, 20}, {256, 8, 36}};
    for (const KLayout &L : kLayouts) {
        for (const Shape &sh : shapes) {
            SCOPED_TRACE(testing::Message()
                         << L.name << " k=" << sh.k << " rows=" << sh.rows << " nr=" << sh.nr);
            const std::vector<uint8_t> plain = quantized_rows(L.type, sh.k, sh.rows, 7);
            const std::vector<float> wf = dequantized(L.type, plain, (int64_t)sh.k * sh.rows);
            LooseTensor w(L.type, sh.k, sh.rows);
            ASSERT_EQ(L.repack(&w.t, plain.data(), plain.size()), 0);
            const std::vector<float> xf = random_floats((size_t)sh.k * sh.nr, 8);
            const int groups = sh.nr / 4, nb = sh.k / 256;

            // Three spare columns per output row, left at -7, reveal writes past the weight rows.
            const size_t bs = (size_t)sh.rows + 3;
            // At least one block is kept even when there are no whole groups of four.
            std::vector<block_q8_Kx4> ag((size_t)std::max(1, groups * nb));
            // Only whole groups of four activation rows are quantized; the leftover rows of a
            // partial group are left for the harness to verify as untouched.
            for (int g = 0; g < groups; g++) L.quant(&xf[(size_t)g * 4 * sh.k], &ag[(size_t)g * nb], sh.k);
            std::vector<float> s_gen(bs * sh.nr, -7.0f), s_isa(bs * sh.nr, -7.0f);
            L.gemm(sh.k, s_gen.data(), bs, w.mem.data(), ag.data(), sh.nr, sh.rows);
            L.gemm_isa(sh.k, s_isa.data(), bs, w.mem.data(), ag.data(), sh.nr, sh.rows);
            expect_gemm_outputs(
                s_gen, s_isa, bs, sh.nr, sh.rows, sh.k, wf,
                [&](int r, int p) {
                    // The reference activation is the interleaved group's scale for row r % 4
                    // times its code, so the check isolates the kernel arithmetic from
                    // quantization error.
                    const block_q8_Kx4 &a = ag[(size_t)(r / 4) * nb + p / 256];
                    return (double)a.d[r % 4] * code_at(a, L.P, r % 4, p % 256);
                },
                2e-5);

            // The gemv path is checked on up to three rows, each quantized alone by the plain q8_K
            // row quantizer.
            const size_t rb = tesk_row_size(TESK_TYPE_Q8_K, sh.k);
            std::vector<uint8_t> arow(rb);
            for (int r = 0; r < std::min(sh.nr, 3); r++) {
                tesk_get_type_traits_cpu(TESK_TYPE_Q8_K)
                    ->from_float(&xf[(size_t)r * sh.k], arow.data(), sh.k);
                // One extra sentinel slot after the rows checks that gemv stops at nc.
                std::vector<float> g1(sh.rows + 1, -7.0f), v1(sh.rows + 1, -7.0f);
                L.gemv(sh.k, g1.data(), sh.rows, w.mem.data(), arow.data(), 1, sh.rows);
                L.gemv_isa(sh.k, v1.data(), sh.rows, w.mem.data(), arow.data(), 1, sh.rows);
                EXPECT_EQ(g1[sh.rows], -7.0f);
                EXPECT_EQ(v1[sh.rows], -7.0f);
                const block_q8_K *ab = (const block_q8_K *)arow.data();
                for (int c = 0; c < sh.rows; c++) {
                    double ref = 0.0, mag = 0.0;
                    for (int p = 0; p < sh.k; p++) {
                        const double t =
                            (double)wf[(size_t)c * sh.k + p] * ab[p / 256].d * ab[p / 256].qs[p % 256];
                        ref += t;
                        mag += std::fabs(t);
                    }
                    // Tolerance scales with the summed magnitudes of the terms, so cancellation
                    // does not tighten the bound.
                    ASSERT_NEAR(g1[c], ref, 2e-5 * mag) << "col " << c;
                    ASSERT_NEAR(v1[c], g1[c], 2e-5 * mag) << "col " << c;
                }
            }
        }
    }
}

// The matrix-vector kernel gives every row of the matrix-matrix kernel run on
// 500 copies of that row (more than one block of activation rows, and passes
// of 32, 16 and 4 rows): same integer sums, same float steps; in the portable
// and the processor forms (but q2_K's processor gemm, which steps per half
// super-block).
TEST(RepackKKernels, GemvEqualsEveryGemmRow) {
    const int64_t k = 512;
    // 500 rows make 125 four-row groups: more than one block of activation rows, with passes of
    // 32, 16 and 4 rows.
    const int nr = 500;
    for (const KLayout &L : kLayouts) {
        SCOPED_TRACE(L.name);
        const std::vector<uint8_t> plain = quantized_rows(L.type, k, 16, 9);
        LooseTensor w(L.type, k, 16);
        ASSERT_EQ(L.repack(&w.t, plain.data(), plain.size()), 0);
        const std::vector<float> row = random_floats(k, 10);
        std::vector<float> four(4 * k);
        // Four copies of one row, so every row of every group carries identical codes and scales.
        for (int m = 0; m < 4; m++) memcpy(&four[m * k], row.data(), k * sizeof(float));
        std::vector<block_q8_Kx4> g(k / 256);
        L.quant(four.data(), g.data(), k);
        std::vector<block_q8_Kx4> groups;
        for (int i = 0; i < nr / 4; i++) groups.insert(groups.end(), g.begin(), g.end());
        std::vector<block_q8_K> a(k / 256);
        // gemv reads the same row quantized by the plain q8_K quantizer, which the activation
        // tests show gives the same codes, scales and sums as the interleaver.
        tesk_get_type_traits_cpu(TESK_TYPE_Q8_K)->from_float(row.data(), a.data(), k);
        const std::pair<kernel_fn, kernel_fn> forms[] = {{L.gemv, L.gemm}, {L.gemv_isa, L.gemm_isa}};
        for (const auto &f : forms) {
            // q2_K's processor forms are left out, because its processor gemm steps per half
            // super-block.
            if (L.type == TESK_TYPE_Q2_K && f.first == L.gemv_isa) continue;
            float sv[16];
            std::vector<float> sm((size_t)nr * 16);
            f.first((int)k, sv, 16, w.mem.data(), a.data(), 1, 16);
            f.second((int)k, sm.data(), 16, w.mem.data(), groups.data(), nr, 16);
            for (int r = 0; r < nr; r++)
                for (int c = 0; c < 16; c++) ASSERT_EQ(sm[r * 16 + c], sv[c]) << "row " << r << " col " << c;
        }
    }
}

// Hand-made tiles whose sums are exact integers: every form gives the exact
// value; short rows write zeros, a partial last group is left alone.
TEST(RepackKKernels, ExactIntegerCases) {
    struct Case {
        const char *what;
        tesk_type type;
        // q2_K codes are 2 bits and q4_K 4 bits; q5_K adds a high bit and q6_K a 2-bit high part.
        int code;        // every stored code (q6_K: the 6-bit code before the -32)
        int scale, min;  // every sub-block scale and min code
        int act;         // every activation code
        // Expected sum over one 256-value super-block with d = dmin = 1 and activation scale 1:
        // 256 * act * (code * scale - min), and for q6_K 256 * act * (code - 32) * scale; for
        // example, 256 * 15 * 1 = 3840.
        float want;
    };
    const Case cases[] = {
        {"q4_K codes 15, scale 1", TESK_TYPE_Q4_K, 15, 1, 0, 1, 3840.0f},
        {"q4_K codes 0, min 1", TESK_TYPE_Q4_K, 0, 1, 1, 1, -256.0f},
        {"q4_K extremes, act -128", TESK_TYPE_Q4_K, 15, 63, 63, -128, 256.0f * (-128) * (15 * 63 - 63)},
        {"q5_K codes 31, scale 2, min 3", TESK_TYPE_Q5_K, 31, 2, 3, 1, 256.0f * (31 * 2 - 3)},
        {"q6_K stored 32 gives zero", TESK_TYPE_Q6_K, 32, 1, 0, 99, 0.0f},
        {"q6_K stored 0, scale 1", TESK_TYPE_Q6_K, 0, 1, 0, 1, -8192.0f},
        {"q2_K codes 3, scale 15, min 15, act -128", TESK_TYPE_Q2_K, 3, 15, 15, -128,
         256.0f * (-128) * (3 * 15 - 15)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t bsz = tesk_type_size(c.type);
        std::vector<uint8_t> plain(8 * bsz, 0);
        for (int r = 0; r < 8; r++) {
            uint8_t *b = plain.data() + r * bsz;
            const tesk_fp16_t one = tesk_fp32_to_fp16(1.0f);
            if (c.type == TESK_TYPE_Q2_K) {
                block_q2_K &q = *(block_q2_K *)b;
                q.d = q.dmin = one;
                // q2_K packs scale in the low nibble and min in the high one; 15 | 15 << 4 = 0xFF.
                memset(q.scales, c.scale | (c.min << 4), 16);
                // Multiplying a 2-bit code by 0x55 repeats it in all four fields of a byte; code 3
                // gives 0xFF.
                memset(q.qs, c.code * 0x55, 64);
            } else if (c.type == TESK_TYPE_Q6_K) {
                block_q6_K &q = *(block_q6_K *)b;
                q.d = one;
                memset(q.scales, c.scale, 16);
                // Multiplying by 0x11 puts the low nibble in both halves of each ql byte; the
                // code's top two bits go into all four fields of each qh byte, so stored 32 gives
                // ql 0 and qh 0xAA.
                memset(q.ql, (c.code & 15) * 0x11, 128);
                memset(q.qh, (c.code >> 4) * 0x55, 64);
            } else {
                block_q4_K &q = *(block_q4_K *)b;  // q5_K shares the head
                q.d = q.dmin = one;
                // The same 6-bit scale and min in all eight sub-blocks, 12-byte packing.
                for (int j = 0; j < 4; j++) {
                    // The same 12-byte packing as a plain block: bytes 0-3 take sub-blocks 0-3's
                    // low six bits plus the top two bits of 4-7; bytes 8-11 take the low nibbles
                    // of 4-7's scale and min.
                    q.scales[j] = (uint8_t)(c.scale & 63) | (uint8_t)((c.scale >> 4) << 6);
                    q.scales[4 + j] = (uint8_t)(c.min & 63) | (uint8_t)((c.min >> 4) << 6);
                    q.scales[8 + j] = (uint8_t)((c.scale & 15) | ((c.min & 15) << 4));
                }
                if (c.type == TESK_TYPE_Q5_K) {
                    block_q5_K &q5 = *(block_q5_K *)b;
                    // q5_K code 31 is low nibble 15 with the high bit set in every position, hence
                    // qh all ones.
                    memset(q5.qh, (c.code >> 4) ? 0xFF : 0, 32);
                    memset(q5.qs, (c.code & 15) * 0x11, 128);
                } else {
                    memset(q.qs, (c.code & 15) * 0x11, 128);
                }
            }
        }
        for (int P : {4, 8}) {
            // q2_K has no 4-byte layout.
            if (c.type == TESK_TYPE_Q2_K && P == 4) continue;
            const KLayout *L = nullptr;
            for (const KLayout &l : kLayouts)
                if (l.type == c.type && l.P == P) L = &l;
            ASSERT_NE(L, nullptr);
            LooseTensor w(c.type, 256, 8);
            ASSERT_EQ(L->repack(&w.t, plain.data(), plain.size()), 0);
            block_q8_K a;
            a.d = 1.0f;
            memset(a.qs, c.act, 256);
            // Each bsum is the sum of 16 codes, so 16 * act; at act -128 that is -2048, within
            // int16.
            for (int g = 0; g < 16; g++) a.bsums[g] = (int16_t)(16 * c.act);
            block_q8_Kx4 g4;
            for (int m = 0; m < 4; m++) g4.d[m] = 1.0f;
            memset(g4.qs, c.act, sizeof(g4.qs));
            for (int i = 0; i < 64; i++) g4.bsums[i] = (int16_t)(16 * c.act);
            for (kernel_fn gemv : {L->gemv, L->gemv_isa}) {
                float s[12];
                for (float &v : s) v = -7.0f;
                // nc = 12 is one whole 8-row tile plus four, and only the whole tile is written;
                // outputs 8-11 must stay at -7.
                gemv(256, s, 12, w.mem.data(), &a, 1, 12);
                for (int j = 0; j < 8; j++) EXPECT_EQ(s[j], c.want) << L->name << " gemv " << j;
                for (int j = 8; j < 12; j++) EXPECT_EQ(s[j], -7.0f);
                // k = 200 holds no whole super-block, so every output is zero.
                gemv(200, s, 12, w.mem.data(), &a, 1, 8);  // no whole super-block
                for (int j = 0; j < 8; j++) EXPECT_EQ(s[j], 0.0f);
            }
            for (kernel_fn gemm : {L->gemm, L->gemm_isa}) {
                float s[7 * 8];
                for (float &v : s) v = -7.0f;
                // Seven activation rows make one whole group of four, which fills outputs 0-31 at
                // stride 8; the partial group's three rows (32-55) must stay untouched.
                gemm(256, s, 8, w.mem.data(), &g4, 7, 8);
                for (int i = 0; i < 32; i++) EXPECT_EQ(s[i], c.want) << L->name << " gemm " << i;
                for (int i = 32; i < 56; i++) EXPECT_EQ(s[i], -7.0f);
            }
        }
    }
}

// ---- MUL_MAT through CPU_REPACK ----------------------------------------------------------

TEST(RepackKBufferType, LayoutChoiceByTypeShapeAndBuild) {
    // Whether tesk_repack_choose_layout returns a layout for a given weight; a layout is expected
    // only where the case says so and the build has AVX2.
    struct Case {
        tesk_type type;
        int64_t k, rows;
        bool avx2_layout;
    };
    // Only q4_K with k 256 and 384 rows gets a layout here; 12 and 1020 rows (not multiples of 8),
    // zero rows, and q2_K, q5_K and q6_K weights all get none.
    const Case cases[] = {{TESK_TYPE_Q4_K, 256, 384, true},   {TESK_TYPE_Q4_K, 512, 12, false},
                          {TESK_TYPE_Q4_K, 256, 1020, false}, {TESK_TYPE_Q2_K, 256, 64, false},
                          {TESK_TYPE_Q5_K, 256, 64, false},   {TESK_TYPE_Q6_K, 256, 64, false},
                          {TESK_TYPE_Q4_K, 256, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << tesk_type_name(c.type) << " rows " << c.rows);
        LooseTensor w(c.type, c.k, c.rows);
        EXPECT_EQ(tesk_repack_choose_layout(&w.t) != nullptr, kAvx2Build && c.avx2_layout);
    }
}

// The same q4_K weight in a plain buffer and in CPU_REPACK, one graph per
// column count, every thread count; the plain side takes the tiled path from
// 8 columns on, the dot products below.
TEST(RepackKMulMat, Q4_KMatchesThePlainProductOnEveryThreadCountAndWidth) {
    // With no AVX2, CPU_REPACK chooses no layout for q4_K, so there is nothing to compare.
    if (!kAvx2Build) GTEST_SKIP() << "no layout without AVX2";
    const int64_t k = 512, rows = 72;
    const std::vector<uint8_t> q = quantized_rows(TESK_TYPE_Q4_K, k, rows, 11);
    RepackWeight rw(TESK_TYPE_Q4_K, k, rows);
    // A non-null extra shows the buffer chose a layout for the weight.
    ASSERT_NE(rw.w->extra, nullptr);
    tesk_backend_tensor_set(rw.w, q.data(), 0, q.size());
    // 519 columns: on several threads, blocks of 256 activation rows, the last
    // with one group of four and three single rows.
    for (int64_t n : {1, 2, 3, 4, 5, 6, 7, 8, 15, 22, 29, 36, 519}) {
        tesk_init_params p = {8 * 1024 * 1024, nullptr, false};
        tesk_context *ctx = tesk_context_create(p);
        tesk_tensor *wp = tesk_new_tensor_2d(ctx, TESK_TYPE_Q4_K, k, rows);
        memcpy(wp->data, q.data(), q.size());
        tesk_tensor *x = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, k, n);
        // The seed varies with n, so each width sees different activations.
        const std::vector<float> xf = random_floats((size_t)(k * n), 12 + (uint32_t)n);
        memcpy(x->data, xf.data(), xf.size() * sizeof(float));
        tesk_tensor *a = tesk_mul_mat(ctx, wp, x);
        tesk_tensor *b = tesk_mul_mat(ctx, rw.w, x);
        tesk_cgraph *g = tesk_new_graph(ctx);
        tesk_build_forward_expand(g, a);
        tesk_build_forward_expand(g, b);
        std::vector<float> first;
        for (int nth = 1; nth <= 8; nth++) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " threads=" << nth);
            ASSERT_EQ(compute_graph(g, nth), TESK_STATUS_SUCCESS);
            const float *pa = (const float *)a->data, *pb = (const float *)b->data;
            double mag = 0.0;
            // Tolerance is relative to the largest plain output, since single outputs can be near
            // zero.
            for (int64_t i = 0; i < rows * n; i++) mag = std::max(mag, (double)std::fabs(pa[i]));
            for (int64_t i = 0; i < rows * n; i++) ASSERT_NEAR(pb[i], pa[i], 1e-4 * mag) << i;
            // Thread count 1 sets the reference, so any later thread count must reproduce it bit
            // for bit.
            if (nth == 1) first.assign(pb, pb + rows * n);
            // The split over threads never changes a result.
            ASSERT_EQ(std::vector<float>(pb, pb + rows * n), first);
        }
        // A fresh context per width; the CPU_REPACK weight outlives the loop and is shared by
        // every graph.
        tesk_context_free(ctx);
    }
}

TEST(RepackKMulMat, Q4_KExpertProductsMatchThePlainOnes) {
    if (!kAvx2Build) GTEST_SKIP() << "no layout without AVX2";
    // Three experts of 256 x 16 q4_K weights, compared with the plain product on 1, 3 and 8
    // threads.
    expect_expert_products_match(TESK_TYPE_Q4_K, 256);
}

}  // namespace
