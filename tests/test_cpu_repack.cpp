// Re-laid CPU weights: the CPU_REPACK buffer type and its layout choice, the
// 8-row tile layouts, the four-row activation quantizer, the tile kernels
// (portable forms against a scalar reference and against the AVX2 forms), and
// MUL_MAT / MUL_MAT_ID over re-laid weights against the same weights in a
// plain CPU buffer on 1..8 threads.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "cpu_compute.h"
#include "extra-buffer.h"
#include "log_capture.h"
#include "repack/repack.h"
#include "tesk-alloc.h"
#include "tesk-backend-impl.h"
#include "tesk-backend.h"
#include "tesk-cpu-impl.h"
#include "tesk-cpu.h"
#include "test_cpu_repack_common.h"
#include "type-traits.h"

namespace {

const tesk_type kTileTypes[] = {TESK_TYPE_Q4_0, TESK_TYPE_IQ4_NL, TESK_TYPE_MXFP4};

// Dispatches on the tensor's type. Any type other than Q4_0 and IQ4_NL goes to the mxfp4 routine,
// so callers pass only the types in kTileTypes. The routine's return code is passed through: 0
// when the rows were woven, -1 when the shape is refused.
int repack_rows(tesk_tensor *t, const std::vector<uint8_t> &plain) {
    switch (t->type) {
        case TESK_TYPE_Q4_0:
            return tesk_repack_q4_0_8_rows(t, plain.data(), plain.size());
        case TESK_TYPE_IQ4_NL:
            return tesk_repack_iq4_nl_8_rows(t, plain.data(), plain.size());
        default:
            return tesk_repack_mxfp4_8_rows(t, plain.data(), plain.size());
    }
}

// Portable and vector gemv and gemm of one weight type, so both forms can run on the same tiles
// and be compared.
struct Kernels {
    kernel_fn gemv_generic, gemm_generic, gemv, gemm;
};

// Looks up the four 8x8 kernels for a tile type; the default branch serves MXFP4.
Kernels kernels_of(tesk_type type) {
    switch (type) {
        case TESK_TYPE_Q4_0:
            return {tesk_gemv_q4_0_8x8_q8_0_generic, tesk_gemm_q4_0_8x8_q8_0_generic, tesk_gemv_q4_0_8x8_q8_0,
                    tesk_gemm_q4_0_8x8_q8_0};
        case TESK_TYPE_IQ4_NL:
            return {tesk_gemv_iq4_nl_8x8_q8_0_generic, tesk_gemm_iq4_nl_8x8_q8_0_generic,
                    tesk_gemv_iq4_nl_8x8_q8_0, tesk_gemm_iq4_nl_8x8_q8_0};
        default:
            return {tesk_gemv_mxfp4_8x8_q8_0_generic, tesk_gemm_mxfp4_8x8_q8_0_generic,
                    tesk_gemv_mxfp4_8x8_q8_0, tesk_gemm_mxfp4_8x8_q8_0};
    }
}

// Weight value j of a plain row, from the type's dequantizer.
std::vector<float> dequantized(tesk_type type, const std::vector<uint8_t> &plain, int64_t k, int64_t rows) {
    // Plain rows are contiguous blocks, so one to_float call over k * rows values dequantizes
    // every row at once.
    std::vector<float> out((size_t)(k * rows));
    tesk_get_type_traits(type)->to_float(plain.data(), out.data(), k * rows);
    return out;
}

// Activation value p of row m of a block_q8_0x4 group (P = 8).
float group_value(const block_q8_0x4 &b, int m, int p) {
    // The four rows' 32 codes are cut into pieces of eight bytes, and the rows' pieces alternate.
    // For row m = 1 and value p = 10: piece 1, byte (1 * 4 + 1) * 8 + 2 = 42. The value is row m's
    // half-float scale times that code.
    return TESK_CPU_FP16_TO_FP32(b.d[m]) * (float)b.qs[((p / 8) * 4 + m) * 8 + p % 8];
}

// ---- layouts ----------------------------------------------------------------------

TEST(RepackLayout, Q4_0TilesInterleaveEightRowsAndFlipTheCodes) {
    // k = 64 gives two blocks per row; eight rows make a single group, so the output is two tiles.
    const int64_t k = 64, rows = 8;
    const std::vector<uint8_t> plain = quantized_rows(TESK_TYPE_Q4_0, k, rows, 1);
    LooseTensor w(TESK_TYPE_Q4_0, k, rows);
    ASSERT_EQ(tesk_repack_q4_0_8_rows(&w.t, plain.data(), plain.size()), 0);
    const block_q4_0 *src = (const block_q4_0 *)plain.data();
    // Tile x gathers block x of all eight rows.
    const block_q4_0x8 *tiles = (const block_q4_0x8 *)w.mem.data();
    for (int x = 0; x < 2; x++) {
        for (int r = 0; r < 8; r++) {
            // Scales sit in row order. Row r's block x is plain block r * 2 + x, because each row
            // has two blocks.
            EXPECT_EQ(tiles[x].d[r], src[r * 2 + x].d);
            // Each row's 16 code bytes split into halves of eight; half h of row r lands at byte
            // 64 * h + 8 * r. Example: h = 1, r = 3, t = 2 puts source byte 10 at tile byte 90.
            // XOR with 0x88 flips the top bit of both nibbles.
            for (int h = 0; h < 2; h++)
                for (int t = 0; t < 8; t++)
                    EXPECT_EQ(tiles[x].qs[64 * h + 8 * r + t], src[r * 2 + x].qs[8 * h + t] ^ 0x88);
        }
    }
    // A stored 0x80 (low value -8, high value 0) becomes 0x08.
    EXPECT_EQ(0x80 ^ 0x88, 0x08);
}

// Same interleave as q4_0 but without the XOR; the two types differ only in how wide the scale is.
TEST(RepackLayout, Iq4NlAndMxfp4AreWovenWithoutTheFlip) {
    for (tesk_type type : {TESK_TYPE_IQ4_NL, TESK_TYPE_MXFP4}) {
        SCOPED_TRACE(tesk_type_name(type));
        // k = 96 is three blocks per row and 16 rows are two groups, so tile (g, x) is tile g * 3
        // + x.
        const int64_t k = 96, rows = 16;
        const std::vector<uint8_t> plain = quantized_rows(type, k, rows, 2);
        LooseTensor w(type, k, rows);
        ASSERT_EQ(repack_rows(&w.t, plain), 0);
        const size_t bsz = tesk_type_size(type);
        const size_t tsz = type == TESK_TYPE_MXFP4 ? sizeof(block_mxfp4x8) : sizeof(block_iq4_nlx8);
        // Total bytes of the eight scales in a tile: eight one-byte scales for mxfp4, eight
        // two-byte ones for iq4_nl.
        const size_t scale_bytes = type == TESK_TYPE_MXFP4 ? 8 : 16;
        for (int g = 0; g < 2; g++)
            for (int x = 0; x < 3; x++)
                for (int r = 0; r < 8; r++) {
                    // Source is plain row g * 8 + r, block x, with rows three blocks long.
                    const uint8_t *in = plain.data() + ((g * 8 + r) * 3 + x) * bsz;
                    const uint8_t *tile = w.mem.data() + (g * 3 + x) * tsz;
                    // sb is one row's scale width; scales are copied unchanged in row order.
                    const size_t sb = scale_bytes / 8;
                    EXPECT_EQ(memcmp(tile + r * sb, in, sb), 0);
                    // Code bytes begin after all eight scales and follow the same half and row
                    // rule as q4_0.
                    for (int h = 0; h < 2; h++)
                        for (int t = 0; t < 8; t++)
                            EXPECT_EQ(tile[scale_bytes + 64 * h + 8 * r + t], in[sb + 8 * h + t]);
                }
    }
}

// Twelve rows do not form whole 8-row groups. The call must fail with -1 and leave the tensor's
// bytes as they were.
TEST(RepackLayout, RowCountsNotAMultipleOfEightAreRefused) {
    const std::vector<uint8_t> plain = quantized_rows(TESK_TYPE_Q4_0, 32, 12, 3);
    LooseTensor w(TESK_TYPE_Q4_0, 32, 12);
    std::vector<uint8_t> before = w.mem;
    EXPECT_EQ(tesk_repack_q4_0_8_rows(&w.t, plain.data(), plain.size()), -1);
    EXPECT_EQ(w.mem, before);
    // Rows shorter than a block: nothing to weave, success.
    LooseTensor empty(TESK_TYPE_Q4_0, 0, 8);
    // With k = 0 a row holds no block, so a null pointer with size 0 is accepted.
    EXPECT_EQ(tesk_repack_q4_0_8_rows(&empty.t, nullptr, 0), 0);
}

// The routines assert their inputs. Data one byte short trips the size check, and a Q4_0 tensor
// handed to the iq4_nl routine trips the type check.
TEST(RepackLayoutDeathTest, WrongTypeOrSizeStops) {
    const std::vector<uint8_t> plain = quantized_rows(TESK_TYPE_Q4_0, 32, 8, 4);
    LooseTensor w(TESK_TYPE_Q4_0, 32, 8);
    EXPECT_DEATH(tesk_repack_q4_0_8_rows(&w.t, plain.data(), plain.size() - 1), "data_size ==");
    EXPECT_DEATH(tesk_repack_iq4_nl_8_rows(&w.t, plain.data(), plain.size()), "TESK_TYPE_IQ4_NL");
}

// ---- activation quantizer ------------------------------------------------------------------

TEST(RepackActivations, FourRowGroupsMatchTheirRowsInBothForms) {
    // Three blocks per row and four rows: exactly one call of each quantizer.
    const int64_t k = 96;
    std::vector<float> x = random_floats(4 * k, 5);
    // Block 0 of row 1 all zero; row 2 holds 1.0 and -0.5 there.
    for (int j = 0; j < 32; j++) x[k + j] = 0.0f;
    for (int j = 0; j < 32; j++) x[2 * k + j] = 0.0f;
    // Row 2's amax is 1.0, so 1.0 maps to 127 and -0.5 to -63.5, the rounding case checked below.
    x[2 * k + 3] = 1.0f;
    x[2 * k + 7] = -0.5f;
    // Row 3, block 0: amax 127 makes the multiplier 1, so these products are exact halves.
    const float halves[4] = {127.0f, 2.5f, -2.5f, 3.5f};
    // With amax 127 both d and its inverse are exactly 1, so 2.5, -2.5 and 3.5 stay exact halves
    // when scaled.
    for (int j = 0; j < 32; j++) x[3 * k + j] = j < 4 ? halves[j] : 0.0f;
    // One block_q8_0x4 per 32-value block column, shared by all four rows.
    std::vector<block_q8_0x4> gen(k / 32), vec(k / 32);
    tesk_quantize_mat_q8_0_4x8_generic(x.data(), gen.data(), k);
    tesk_quantize_mat_q8_0_4x8(x.data(), vec.data(), k);
    // Zero bits are a half-float zero, the scale of row 1's empty block.
    EXPECT_EQ(gen[0].d[1], 0);
    for (int p = 0; p < 32; p++) EXPECT_EQ(gen[0].qs[((p / 8) * 4 + 1) * 8 + p % 8], 0);
    // Byte (0 * 4 + 2) * 8 + 3 = 19 is row 2, value 3.
    EXPECT_EQ(gen[0].qs[(0 * 4 + 2) * 8 + 3], 127);
    EXPECT_EQ(gen[0].qs[(0 * 4 + 2) * 8 + 7], -64);  // -63.5 away from zero
    for (size_t b = 0; b < gen.size(); b++)
        for (int m = 0; m < 4; m++) {
            EXPECT_EQ(gen[b].d[m], vec[b].d[m]);
            for (int p = 0; p < 32; p++) {
                const float want = x[m * k + b * 32 + p];
                // Each code must lie within about half a step of the input. The 0.51 factor and
                // the small constant leave room for the half-float rounding of the scale.
                EXPECT_NEAR(group_value(gen[b], m, p), want,
                            TESK_CPU_FP16_TO_FP32(gen[b].d[m]) * 0.51f + 2e-3f);
                const int a = gen[b].qs[((p / 8) * 4 + m) * 8 + p % 8];
                const int c = vec[b].qs[((p / 8) * 4 + m) * 8 + p % 8];
                // Vector codes may differ from portable ones by one step at most.
                EXPECT_LE(std::abs(a - c), 1);  // the two forms may round a half differently
            }
        }
    // The vector form multiplies by 127 / amax and rounds half to even; the
    // portable form rounds half away from zero.
    const int8_t *r3 = &gen[0].qs[3 * 8];
    // 2.5 and -2.5 round away from zero to 3 and -3.
    EXPECT_EQ(r3[1], 3);
    EXPECT_EQ(r3[2], -3);
    // The vector rounding is checked only when kAvx2Build is set.
    if (kAvx2Build) {
        const int8_t *v3 = &vec[0].qs[3 * 8];
        // Half to even: 2.5 gives 2, -2.5 gives -2, 3.5 gives 4.
        EXPECT_EQ(v3[1], 2);
        EXPECT_EQ(v3[2], -2);
        EXPECT_EQ(v3[3], 4);
        for (size_t b = 0; b < vec.size(); b++)
            for (int m = 0; m < 4; m++) {
                const float *v = &x[m * k + b * 32];
                float amax = 0.0f;
                for (int p = 0; p < 32; p++) amax = std::max(amax, std::fabs(v[p]));
                // Mirrors the vector form: multiplier 127 / amax, zero for an all-zero block.
                // nearbyint rounds with the current mode, to nearest-even by default, so every
                // code must match bit for bit.
                const float mul = amax != 0.0f ? 127.0f / amax : 0.0f;
                for (int p = 0; p < 32; p++)
                    EXPECT_EQ(vec[b].qs[((p / 8) * 4 + m) * 8 + p % 8], (int8_t)std::nearbyint(v[p] * mul));
            }
    }

    // The P = 4 weave puts row 0's values 4..7 at bytes 16..19.
    std::vector<block_q8_0x4> p4(k / 32);
    // With pieces of four bytes, row 0's values 4..7 are its piece 1, at byte (1 * 4 + 0) * 4 =
    // 16. The 8-byte form keeps them at bytes 4..7.
    tesk_quantize_mat_q8_0_4x4(x.data(), p4.data(), k);
    for (int i = 0; i < 4; i++) EXPECT_EQ(p4[0].qs[16 + i], gen[0].qs[4 + i]);

    // Both portable forms against the scalar row form: scale d = amax / 127,
    // codes round(x / d) half away from zero, at byte ((p / P) * 4 + m) * P + p % P.
    for (int P : {4, 8}) {
        // The P = 4 and P = 8 results are each checked against the same scalar rule.
        const std::vector<block_q8_0x4> &got = P == 4 ? p4 : gen;
        for (size_t b = 0; b < got.size(); b++)
            for (int m = 0; m < 4; m++) {
                const float *v = &x[m * k + b * 32];
                float amax = 0.0f;
                for (int p = 0; p < 32; p++) amax = std::max(amax, std::fabs(v[p]));
                // The inverse is guarded so an all-zero block gives codes 0. std::round rounds
                // half away from zero: in row 3's block 0, d = 1 and 2.5 becomes 3.
                const float d = amax / 127.0f, id = d != 0.0f ? 1.0f / d : 0.0f;
                // The stored scale must be the half-float conversion of amax / 127 exactly.
                EXPECT_EQ(got[b].d[m], tesk_fp32_to_fp16(d)) << "P=" << P << " block " << b << " row " << m;
                for (int p = 0; p < 32; p++)
                    EXPECT_EQ(got[b].qs[((p / P) * 4 + m) * P + p % P], (int8_t)std::round(v[p] * id))
                        << "P=" << P << " block " << b << " row " << m << " value " << p;
            }
    }
}

// ---- kernels --------------------------------------------------------------------------

// Every kernel output against a double sum over dequantized weights and the
// quantized activations; the portable and AVX2 forms against each other.
TEST(RepackKernels, TileKernelsMatchTheScalarReferenceAndEachOther) {
    // k values per row, rows weight rows, nr activation rows.
    struct Shape {
        int k, rows, nr;
    };
    // nr of 5 and 17 leave rows outside whole groups that gemm must skip. 28 is seven groups, and
    // k = 0 has no blocks at all.
    const Shape shapes[] = {{32, 8, 4}, {64, 16, 5}, {96, 24, 17}, {256, 40, 20}, {32, 8, 28}, {0, 8, 4}};
    for (tesk_type type : kTileTypes) {
        const Kernels kern = kernels_of(type);
        for (const Shape &sh : shapes) {
            SCOPED_TRACE(testing::Message()
                         << tesk_type_name(type) << " k=" << sh.k << " rows=" << sh.rows << " nr=" << sh.nr);
            const std::vector<uint8_t> plain = quantized_rows(type, sh.k, sh.rows, 7);
            const std::vector<float> wf = dequantized(type, plain, sh.k, sh.rows);
            LooseTensor w(type, sh.k, sh.rows);
            ASSERT_EQ(repack_rows(&w.t, plain), 0);
            const std::vector<float> xf = random_floats((size_t)sh.k * sh.nr, 8);
            // Only whole groups of four are quantized: nr = 17 gives four groups, and its last row
            // takes no part in gemm.
            const int groups = sh.nr / 4, nb = sh.k / 32;

            // gemm over the whole groups, result stride wider than the row.
            const size_t bs = (size_t)sh.rows + 3;
            // At least one element, so data() is a usable pointer even when k = 0 leaves no
            // blocks.
            std::vector<block_q8_0x4> ag((size_t)std::max(1, groups * nb));
            for (int g = 0; g < groups; g++)
                tesk_quantize_mat_q8_0_4x8(xf.data() + (size_t)g * 4 * sh.k, &ag[(size_t)g * nb], sh.k);
            // -7 marks slots no kernel has written.
            std::vector<float> s_gen(bs * sh.nr, -7.0f), s_vec(bs * sh.nr, -7.0f);
            // gemm is given all nr rows, including any left over past the last whole group.
            kern.gemm_generic(sh.k, s_gen.data(), bs, w.mem.data(), ag.data(), sh.nr, sh.rows);
            kern.gemm(sh.k, s_vec.data(), bs, w.mem.data(), ag.data(), sh.nr, sh.rows);
            expect_gemm_outputs(
                s_gen, s_vec, bs, sh.nr, sh.rows, sh.k, wf,
                [&](int r, int p) { return group_value(ag[(size_t)(r / 4) * nb + p / 32], r % 4, p % 32); },
                1e-5);

            // gemv over single plain rows.
            const size_t rb = tesk_row_size(TESK_TYPE_Q8_0, sh.k);
            std::vector<uint8_t> arow(std::max<size_t>(rb, 1));
            for (int r = 0; r < std::min(sh.nr, 5); r++) {
                // Quantizes one activation row into plain q8_0 blocks, the form gemv reads.
                tesk_get_type_traits_cpu(TESK_TYPE_Q8_0)
                    ->from_float(xf.data() + (size_t)r * sh.k, arow.data(), sh.k);
                // One slot past the row count stays -7 if gemv writes only sh.rows results.
                std::vector<float> g1(sh.rows + 1, -7.0f), v1(sh.rows + 1, -7.0f);
                kern.gemv_generic(sh.k, g1.data(), sh.rows, w.mem.data(), arow.data(), 1, sh.rows);
                kern.gemv(sh.k, v1.data(), sh.rows, w.mem.data(), arow.data(), 1, sh.rows);
                EXPECT_EQ(g1[sh.rows], -7.0f);
                EXPECT_EQ(v1[sh.rows], -7.0f);
                const block_q8_0 *ab = (const block_q8_0 *)arow.data();
                for (int c = 0; c < sh.rows; c++) {
                    // ref is the exact double sum. mag, the sum of absolute terms, scales the
                    // tolerance, and 1e-30 keeps the bound positive when k = 0 makes both 0.
                    double ref = 0.0, mag = 0.0;
                    for (int p = 0; p < sh.k; p++) {
                        const double t = (double)wf[(size_t)c * sh.k + p] *
                                         TESK_CPU_FP16_TO_FP32(ab[p / 32].d) * ab[p / 32].qs[p % 32];
                        ref += t;
                        mag += std::fabs(t);
                    }
                    EXPECT_NEAR(g1[c], ref, 1e-5 * mag + 1e-30);
                    EXPECT_NEAR(v1[c], g1[c], 1e-5 * mag + 1e-30);
                }
            }
        }
    }
}

// A q4_0 code 0 is -8: against activation codes 1 with scale 1 every output is -256.
TEST(RepackKernels, Q4_0ExtremesAreExact) {
    // Eight rows of one block with scale 1 and all code bytes 0. Both nibbles then decode to -8.
    std::vector<uint8_t> plain(sizeof(block_q4_0) * 8);
    for (int r = 0; r < 8; r++) {
        block_q4_0 *b = (block_q4_0 *)plain.data() + r;
        b->d = tesk_fp32_to_fp16(1.0f);
        memset(b->qs, 0, sizeof(b->qs));
    }
    LooseTensor w(TESK_TYPE_Q4_0, 32, 8);
    ASSERT_EQ(tesk_repack_q4_0_8_rows(&w.t, plain.data(), plain.size()), 0);
    // Activation scale 1, every code 1: each output is 32 x -8 = -256.
    block_q8_0 a;
    a.d = tesk_fp32_to_fp16(1.0f);
    memset(a.qs, 1, sizeof(a.qs));
    float s[8], v[8];
    tesk_gemv_q4_0_8x8_q8_0_generic(32, s, 8, w.mem.data(), &a, 1, 8);
    tesk_gemv_q4_0_8x8_q8_0(32, v, 8, w.mem.data(), &a, 1, 8);
    for (int j = 0; j < 8; j++) {
        EXPECT_EQ(s[j], -256.0f);
        EXPECT_EQ(v[j], -256.0f);
    }
    // -8 x -128 in every position of a four-row group.
    block_q8_0x4 g;
    for (int m = 0; m < 4; m++) g.d[m] = tesk_fp32_to_fp16(1.0f);
    // 0x80 reads as int8 -128: 32 x -8 x -128 = 32768 for each of 4 rows x 8 columns.
    memset(g.qs, 0x80, sizeof(g.qs));
    float sg[32], vg[32];
    tesk_gemm_q4_0_8x8_q8_0_generic(32, sg, 8, w.mem.data(), &g, 4, 8);
    // Only the portable form is checked with -128.
    for (int i = 0; i < 32; i++) EXPECT_EQ(sg[i], 32768.0f);
    // The activation quantizers stop at -127, the bound the vector form relies on.
    memset(g.qs, 0x81, sizeof(g.qs));
    tesk_gemm_q4_0_8x8_q8_0_generic(32, sg, 8, w.mem.data(), &g, 4, 8);
    tesk_gemm_q4_0_8x8_q8_0(32, vg, 8, w.mem.data(), &g, 4, 8);
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(sg[i], 32512.0f);
        EXPECT_EQ(vg[i], 32512.0f);
    }
}

// ---- every layout through its own routine and kernels ------------------------------------

using weave_fn = int (*)(tesk_tensor *, const void *, size_t);
using quantize_fn = void (*)(const float *, void *, int64_t);

// One layout: rows per group, piece width, weave routine, kernels and the activation quantizer
// whose piece width matches.
struct LayoutCase {
    const char *name;
    tesk_type type;
    int G, P;  // rows per group; piece width in bytes (bits for q1_0), also the activations'
    weave_fn weave;
    kernel_fn gemv, gemm;
    quantize_fn quantize;
};

// clang-format off
const LayoutCase kLayouts[] = {
    {"q1_0_4x4", TESK_TYPE_Q1_0, 4, 4,
     [](tesk_tensor *t, const void *d, size_t n) { return tesk_repack_q1_0_4_rows(t, 4, d, n); },
     tesk_gemv_q1_0_4x4_q8_0, tesk_gemm_q1_0_4x4_q8_0, tesk_quantize_mat_q8_0_4x4},
    {"q1_0_4x8", TESK_TYPE_Q1_0, 4, 8,
     [](tesk_tensor *t, const void *d, size_t n) { return tesk_repack_q1_0_4_rows(t, 8, d, n); },
     tesk_gemv_q1_0_4x8_q8_0, tesk_gemm_q1_0_4x8_q8_0, tesk_quantize_mat_q8_0_4x8_generic},
    {"q4_0_4x4", TESK_TYPE_Q4_0, 4, 4,
     [](tesk_tensor *t, const void *d, size_t n) { return tesk_repack_q4_0_4_rows(t, 4, d, n); },
     tesk_gemv_q4_0_4x4_q8_0, tesk_gemm_q4_0_4x4_q8_0, tesk_quantize_mat_q8_0_4x4},
    {"q4_0_4x8", TESK_TYPE_Q4_0, 4, 8,
     [](tesk_tensor *t, const void *d, size_t n) { return tesk_repack_q4_0_4_rows(t, 8, d, n); },
     tesk_gemv_q4_0_4x8_q8_0, tesk_gemm_q4_0_4x8_q8_0, tesk_quantize_mat_q8_0_4x8_generic},
    {"q4_0_8x8 portable", TESK_TYPE_Q4_0, 8, 8, tesk_repack_q4_0_8_rows,
     tesk_gemv_q4_0_8x8_q8_0_generic, tesk_gemm_q4_0_8x8_q8_0_generic, tesk_quantize_mat_q8_0_4x8_generic},
    {"q4_0_8x8", TESK_TYPE_Q4_0, 8, 8, tesk_repack_q4_0_8_rows,
     tesk_gemv_q4_0_8x8_q8_0, tesk_gemm_q4_0_8x8_q8_0, tesk_quantize_mat_q8_0_4x8},
    {"q8_0_4x4", TESK_TYPE_Q8_0, 4, 4,
     [](tesk_tensor *t, const void *d, size_t n) { return tesk_repack_q8_0_4_rows(t, 4, d, n); },
     tesk_gemv_q8_0_4x4_q8_0, tesk_gemm_q8_0_4x4_q8_0, tesk_quantize_mat_q8_0_4x4},
    {"q8_0_4x8", TESK_TYPE_Q8_0, 4, 8,
     [](tesk_tensor *t, const void *d, size_t n) { return tesk_repack_q8_0_4_rows(t, 8, d, n); },
     tesk_gemv_q8_0_4x8_q8_0, tesk_gemm_q8_0_4x8_q8_0, tesk_quantize_mat_q8_0_4x8_generic},
    {"mxfp4_4x4", TESK_TYPE_MXFP4, 4, 4, tesk_repack_mxfp4_4_rows,
     tesk_gemv_mxfp4_4x4_q8_0, tesk_gemm_mxfp4_4x4_q8_0, tesk_quantize_mat_q8_0_4x4},
    {"mxfp4_8x8 portable", TESK_TYPE_MXFP4, 8, 8, tesk_repack_mxfp4_8_rows,
     tesk_gemv_mxfp4_8x8_q8_0_generic, tesk_gemm_mxfp4_8x8_q8_0_generic, tesk_quantize_mat_q8_0_4x8_generic},
    {"mxfp4_8x8", TESK_TYPE_MXFP4, 8, 8, tesk_repack_mxfp4_8_rows,
     tesk_gemv_mxfp4_8x8_q8_0, tesk_gemm_mxfp4_8x8_q8_0, tesk_quantize_mat_q8_0_4x8},
    {"iq4_nl_4x4", TESK_TYPE_IQ4_NL, 4, 4, tesk_repack_iq4_nl_4_rows,
     tesk_gemv_iq4_nl_4x4_q8_0, tesk_gemm_iq4_nl_4x4_q8_0, tesk_quantize_mat_q8_0_4x4},
    {"iq4_nl_8x8 portable", TESK_TYPE_IQ4_NL, 8, 8, tesk_repack_iq4_nl_8_rows,
     tesk_gemv_iq4_nl_8x8_q8_0_generic, tesk_gemm_iq4_nl_8x8_q8_0_generic, tesk_quantize_mat_q8_0_4x8_generic},
    {"iq4_nl_8x8", TESK_TYPE_IQ4_NL, 8, 8, tesk_repack_iq4_nl_8_rows,
     tesk_gemv_iq4_nl_8x8_q8_0, tesk_gemm_iq4_nl_8x8_q8_0, tesk_quantize_mat_q8_0_4x8},
};
// clang-format on

// Bytes of a block's scale: one E8M0 byte for mxfp4, a half float otherwise.
size_t scale_bytes_of(tesk_type type) {
    // Mxfp4 keeps a single scale byte; the other types keep a two-byte half float.
    return type == TESK_TYPE_MXFP4 ? 1 : 2;
}

// Every block's scale set to 1 (E8M0 128 is 2^0 in the halved table), so
// every product is an integer and the kernels must be exact.
void unit_scales(tesk_type type, std::vector<uint8_t> &plain) {
    // The scale is the first field of each block, so stepping by the block size reaches every
    // scale.
    const size_t bsz = tesk_type_size(type);
    for (size_t off = 0; off < plain.size(); off += bsz) {
        if (type == TESK_TYPE_MXFP4) {
            plain[off] = 128;
        } else {
            // Writes the half-float bits of 1.0 over the two leading bytes of the block.
            const tesk_fp16_t one = tesk_fp32_to_fp16(1.0f);
            memcpy(&plain[off], &one, 2);
        }
    }
}

// The weaving rule read bit by bit: piece k of the output holds piece k / G
// of row k % G; scales come first in row order; q4_0 data bytes are XORed with 0x88.
TEST(RepackLayout, EveryLayoutWeavesByThePieceRule) {
    for (const LayoutCase &L : kLayouts) {
        // Two blocks per row and three groups per layout.
        const int64_t qk = tesk_blck_size(L.type), k = 2 * qk, rows = 3 * L.G;
        SCOPED_TRACE(L.name);
        const std::vector<uint8_t> plain = quantized_rows(L.type, k, rows, 41);
        LooseTensor w(L.type, k, rows);
        ASSERT_EQ(L.weave(&w.t, plain.data(), plain.size()), 0);
        // ss is the scale bytes and data the code bytes of one block.
        const size_t bsz = tesk_type_size(L.type), ss = scale_bytes_of(L.type), data = bsz - ss;
        // For q1_0, P counts bits; for the other types it counts bytes, so pieces are 8 * P bits
        // wide.
        const int nb = 2, piece_bits = L.type == TESK_TYPE_Q1_0 ? L.P : 8 * L.P;
        // Only q4_0 flips its nibbles.
        const uint8_t flip = L.type == TESK_TYPE_Q4_0 ? 0x88 : 0x00;
        int bad = 0;
        for (int g = 0; g < 3; g++)
            for (int x = 0; x < nb; x++) {
                // Tile (g, x) holds G blocks, so tiles are G * bsz bytes apart, group by group and
                // block by block within a group.
                const uint8_t *out = w.mem.data() + (size_t)(g * nb + x) * L.G * bsz;
                // Source for tile row r is plain row g * G + r, block x.
                auto src = [&](int r) { return plain.data() + ((size_t)(g * L.G + r) * nb + x) * bsz; };
                // Counts mismatches among the G scales, which lead the tile in row order.
                for (int r = 0; r < L.G; r++) bad += memcmp(out + r * ss, src(r), ss) != 0;
                const uint8_t *od = out + L.G * ss;
                // Walks every output bit of the tile's code area.
                for (size_t ob = 0; ob < (size_t)L.G * data * 8; ob++) {
                    const size_t piece = ob / piece_bits, i = ob % piece_bits;
                    // Output piece n came from row n % G, piece n / G. Example for q4_0_4x8 (G 4,
                    // 64-bit pieces): bit 300 is piece 4 offset 44, which is row 0, source bit
                    // 108, byte 13 bit 4.
                    const size_t sb = (piece / L.G) * piece_bits + i;
                    const uint8_t sbyte = src((int)(piece % L.G))[ss + sb / 8] ^ flip;
                    // Counts a mismatch for each output bit that differs from its source bit.
                    bad += ((od[ob / 8] >> (ob % 8)) & 1) != ((sbyte >> (sb % 8)) & 1);
                }
            }
        EXPECT_EQ(bad, 0);
    }
}

// Shapes that leave a partial group or a partial piece must be refused, with the tensor's bytes
// left untouched.
TEST(RepackLayout, ShapesThatDoNotDivideAreRefusedUntouched) {
    struct Case {
        const char *layout;
        int64_t k, rows;
        int want;
    };
    // Two of the eleven cases expect success on a whole-group shape: q8_0_4x8 with 8 rows and
    // q1_0_4x8 with 4 rows. iq4_nl_8x8 with k = 36 is also accepted, while q4_0_4x4 and iq4_nl_4x4
    // refuse the same k. Every other case expects -1.
    const Case cases[] = {{"q8_0_4x4", 32, 6, -1},   {"q8_0_4x8", 32, 6, -1},  {"q8_0_4x8", 32, 8, 0},
                          {"q1_0_4x4", 128, 6, -1},  {"q4_0_4x4", 36, 4, -1},  {"iq4_nl_4x4", 36, 4, -1},
                          {"mxfp4_4x4", 64, 10, -1}, {"iq4_nl_8x8", 36, 8, 0}, {"mxfp4_8x8", 64, 12, -1},
                          {"q4_0_8x8", 64, 4, -1},   {"q1_0_4x8", 64, 4, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.layout << " k " << c.k << " rows " << c.rows);
        const LayoutCase *L = nullptr;
        // The case names a layout; the loop looks it up in kLayouts by that name.
        for (const LayoutCase &l : kLayouts)
            if (strcmp(l.name, c.layout) == 0) L = &l;
        ASSERT_NE(L, nullptr);
        LooseTensor w(L->type, c.k, c.rows);
        // Whole blocks only: a row of 36 values holds one block of 32.
        const std::vector<uint8_t> plain(
            (size_t)(c.rows * (c.k / tesk_blck_size(L->type))) * tesk_type_size(L->type), 0x5A);
        // Filled with 0xEE so any write by a refused call shows.
        memset(w.mem.data(), 0xEE, w.mem.size());
        EXPECT_EQ(L->weave(&w.t, plain.data(), plain.size()), c.want);
        if (c.want != 0) {
            // A refused weave must leave every byte at 0xEE.
            EXPECT_EQ(std::count(w.mem.begin(), w.mem.end(), 0xEE), (long)w.mem.size());
        }
    }
}

// A group of four interleaved activation rows back into plain q8_0 rows.
std::vector<block_q8_0> plain_rows_of(const block_q8_0x4 *groups, int n_groups, int nb, int P) {
    // Undoes the activation weave. Block l of group y supplies block l of rows y * 4 .. y * 4 + 3.
    std::vector<block_q8_0> out((size_t)n_groups * 4 * nb);
    for (int y = 0; y < n_groups; y++)
        for (int l = 0; l < nb; l++)
            for (int m = 0; m < 4; m++) {
                const block_q8_0x4 &g = groups[(size_t)y * nb + l];
                block_q8_0 &b = out[((size_t)y * 4 + m) * nb + l];
                b.d = g.d[m];
                // Row m's value p sits at byte ((p / P) * 4 + m) * P + p % P, the rule of
                // group_value with P in place of 8.
                for (int p = 0; p < 32; p++) b.qs[p] = g.qs[((p / P) * 4 + m) * P + p % P];
            }
    return out;
}

// Each layout as the multiplication uses it, for 1..36 activation rows:
// complete groups of four through gemm, the rest through gemv, weight rows
// split into chunks of whole groups as 1..8 threads would take them. Every
// result equals the plain dot product of the same rows (exactly when all
// scales are 1, so every sum is an integer).
TEST(RepackKernels, EveryLayoutMatchesThePlainDotProduct) {
    // 36 rows make nine groups of four.
    const int kMaxRows = 36;
    for (const LayoutCase &L : kLayouts) {
        const int64_t qk = tesk_blck_size(L.type);
        // The plain vec_dot of the weight type is the reference. Its activation type must be q8_0
        // so it reads the same activation blocks as the tile kernels.
        const tesk_vec_dot_t vec_dot = tesk_get_type_traits_cpu(L.type)->vec_dot;
        ASSERT_EQ(tesk_get_type_traits_cpu(L.type)->vec_dot_type, TESK_TYPE_Q8_0);
        for (int64_t k : {qk, 3 * qk}) {
            for (int groups : {1, 3}) {
                for (bool unit : {false, true}) {
                    // nb counts q8_0 blocks of 32 per activation row, whatever the weight type's
                    // block size qk is.
                    const int rows = groups * L.G, nb = (int)(k / 32);
                    SCOPED_TRACE(testing::Message() << L.name << " k=" << k << " rows=" << rows
                                                    << (unit ? " unit scales" : " random scales"));
                    std::vector<uint8_t> plain = quantized_rows(L.type, k, rows, 51);
                    // Weight scales set to 1 for the exact run.
                    if (unit) unit_scales(L.type, plain);
                    LooseTensor w(L.type, k, rows);
                    ASSERT_EQ(L.weave(&w.t, plain.data(), plain.size()), 0);
                    const size_t row_bytes = tesk_row_size(L.type, k);

                    // Activations: every row both as part of a group and as a plain row.
                    const std::vector<float> xf = random_floats((size_t)k * kMaxRows, 52);
                    std::vector<block_q8_0x4> grouped((size_t)kMaxRows / 4 * nb);
                    for (int y = 0; y < kMaxRows / 4; y++)
                        L.quantize(xf.data() + (size_t)y * 4 * k, &grouped[(size_t)y * nb], k);
                    std::vector<block_q8_0> single((size_t)kMaxRows * nb);
                    for (int r = 0; r < kMaxRows; r++)
                        tesk_get_type_traits_cpu(TESK_TYPE_Q8_0)
                            ->from_float(xf.data() + (size_t)r * k, &single[(size_t)r * nb], k);
                    // Activation scales of 1 as well make every product a product of integer
                    // codes, so sums must match exactly.
                    if (unit) {
                        for (block_q8_0x4 &g : grouped)
                            for (tesk_fp16_t &d : g.d) d = tesk_fp32_to_fp16(1.0f);
                        for (block_q8_0 &b : single) b.d = tesk_fp32_to_fp16(1.0f);
                    }
                    // The grouped codes rewritten as plain rows. vec_dot then sees exactly what
                    // gemm sees, since the grouped and plain quantizers may round differently.
                    const std::vector<block_q8_0> from_groups =
                        plain_rows_of(grouped.data(), kMaxRows / 4, nb, L.P);

                    // The plain path's answer and the size of its terms, per row form.
                    // The plain path's answer and the size of its terms, for both
                    // forms of every activation row: [form][r * rows + c].
                    std::vector<float> ref[2];
                    std::vector<double> mag[2];
                    std::vector<float> wf((size_t)k * rows);
                    // Dequantized weights serve only to size each sum's terms for the tolerance.
                    tesk_get_type_traits(L.type)->to_float(plain.data(), wf.data(), k * rows);
                    for (int form = 0; form < 2; form++) {
                        const std::vector<block_q8_0> &act = form == 0 ? from_groups : single;
                        ref[form].resize((size_t)kMaxRows * rows);
                        mag[form].resize((size_t)kMaxRows * rows);
                        for (int r = 0; r < kMaxRows; r++)
                            for (int c = 0; c < rows; c++) {
                                const size_t i = (size_t)r * rows + c;
                                // One dot product of weight row c and activation row r over k
                                // values.
                                vec_dot((int)k, &ref[form][i], 0, plain.data() + c * row_bytes, 0,
                                        &act[(size_t)r * nb], 0, 1);
                                double m = 0.0;
                                for (int p = 0; p < k; p++) {
                                    const block_q8_0 &b = act[(size_t)r * nb + p / 32];
                                    m += std::fabs((double)wf[(size_t)c * k + p] *
                                                   TESK_CPU_FP16_TO_FP32(b.d) * b.qs[p % 32]);
                                }
                                mag[form][i] = m;
                            }
                    }

                    for (int n = 1; n <= kMaxRows; n++) {
                        // nth runs through 1..8 as n grows. n4 is the largest multiple of four not
                        // above n, the rows gemm covers.
                        const int nth = n % 8 + 1, n4 = n - n % 4;
                        // Two padding columns that must stay -7.
                        const size_t bs = (size_t)rows + 2;
                        std::vector<float> s(bs * n, -7.0f);
                        // Chunks of whole groups, the way the threads split the rows.
                        const int per = (rows / L.G + nth - 1) / nth * L.G;
                        for (int start = 0; start < rows; start += per) {
                            const int nc = std::min(per, rows - start);
                            // A tile group spans the same bytes as its plain rows, so weight row
                            // start is at start * row_bytes.
                            const uint8_t *vx = w.mem.data() + start * row_bytes;
                            // gemm is handed all n rows: it must ignore the n % 4 left over.
                            if (n4 > 0) L.gemm((int)k, s.data() + start, bs, vx, grouped.data(), n, nc);
                            // Every gemm row has a value in the chunk's first column.
                            for (int r = 0; r < n4; r++) ASSERT_NE(s[r * bs + start], -7.0f);
                            for (int r = n4; r < n; r++) {
                                ASSERT_EQ(s[r * bs + start], -7.0f) << "gemm wrote row " << r;
                                // A trailing part group of weight rows is neither read nor written.
                                const int nc_part = start + nc == rows ? nc + L.G - 1 : nc;
                                // gemv gets a single activation row, so the stride argument is 0.
                                L.gemv((int)k, s.data() + r * bs + start, 0, vx, &single[(size_t)r * nb], 1,
                                       nc_part);
                            }
                        }
                        for (int r = 0; r < n; r++) {
                            for (int c = 0; c < rows; c++) {
                                // Rows gemm computed are checked against the grouped form, the
                                // rest against the plain form.
                                const int form = r < n4 ? 0 : 1;
                                const float want = ref[form][(size_t)r * rows + c];
                                const double size = mag[form][(size_t)r * rows + c];
                                const float got = s[r * bs + c];
                                if (unit) {
                                    ASSERT_EQ(got, want) << "n=" << n << " row " << r << " col " << c;
                                } else {
                                    // Scaled tolerance for random scales.
                                    ASSERT_NEAR(got, want, 1e-5 * size + 1e-6)
                                        << "n=" << n << " row " << r << " col " << c;
                                }
                            }
                            // The padding columns past the weight rows must still be -7.
                            for (size_t c = rows; c < bs; c++) ASSERT_EQ(s[r * bs + c], -7.0f);
                        }
                    }
                }
            }
        }
    }
}

// Rows shorter than a block: every result of every complete group is 0.
TEST(RepackKernels, RowsShorterThanABlockGiveZeros) {
    for (const LayoutCase &L : kLayouts) {
        SCOPED_TRACE(L.name);
        // One dummy byte stands in for weights and activations, since with k = 0 no block is read.
        const uint8_t none[1] = {0};
        std::vector<float> s(8 * 10, -7.0f);
        // G + 1 columns: one whole group is zeroed, the extra column of a part group untouched.
        L.gemv(0, s.data(), 0, none, none, 1, L.G + 1);
        for (int c = 0; c < 10; c++) EXPECT_EQ(s[c], c < L.G ? 0.0f : -7.0f);
        std::fill(s.begin(), s.end(), -7.0f);
        // Five activation rows at stride 10: only the first group of four and the first G columns
        // are written.
        L.gemm(0, s.data(), 10, none, none, 5, L.G);
        for (int r = 0; r < 8; r++)
            for (int c = 0; c < 10; c++) EXPECT_EQ(s[r * 10 + c], r < 4 && c < L.G ? 0.0f : -7.0f);
    }
}

// ---- buffer type, choice and MUL_MAT -----------------------------------------------------

TEST(RepackBufferType, NameAlignmentAndPlaceInTheExtraList) {
    tesk_backend_buffer_type_t buft = tesk_backend_cpu_repack_buffer_type();
    ASSERT_NE(buft, nullptr);
    // Repeated calls return the same buffer type.
    EXPECT_EQ(buft, tesk_backend_cpu_repack_buffer_type());
    EXPECT_STREQ(tesk_backend_buft_name(buft), "CPU_REPACK");
    EXPECT_EQ(tesk_backend_buft_get_alignment(buft), 32u);
    EXPECT_FALSE(tesk_backend_buft_is_host(buft));
    EXPECT_EQ(buft->device, tesk_backend_reg_dev_get(tesk_backend_cpu_reg(), 0));
    // The CPU's extra buffer types hold only this one.
    const auto &extra = tesk_backend_cpu_get_extra_buffer_types();
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_EQ(extra[0], buft);
}

TEST(RepackBufferType, LayoutChoiceByTypeRowsAndBuild) {
    struct Case {
        tesk_type type;
        int64_t k, rows;
        bool avx2_layout;
    };
    const Case cases[] = {{TESK_TYPE_Q4_0, 256, 1536, true},
                          {TESK_TYPE_Q4_0, 256, 12, false},
                          {TESK_TYPE_Q4_0, 256, 1020, false},
                          {TESK_TYPE_IQ4_NL, 256, 64, true},
                          {TESK_TYPE_MXFP4, 256, 64, true},
                          {TESK_TYPE_Q8_0, 256, 64, false},
                          {TESK_TYPE_Q2_K, 256, 64, false},
                          {TESK_TYPE_Q5_K, 256, 64, false},
                          {TESK_TYPE_F32, 256, 64, false},
                          {TESK_TYPE_Q1_0, 256, 64, false},
                          {TESK_TYPE_Q4_0, 256, 0, false},
                          {TESK_TYPE_Q4_0, 0, 64, false},
                          // Rows that are not whole blocks are never woven.
                          {TESK_TYPE_Q4_0, 40, 64, false},
                          {TESK_TYPE_MXFP4, 48, 64, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << tesk_type_name(c.type) << " k " << c.k << " rows " << c.rows);
        LooseTensor w(c.type, c.k, c.rows);
        // A layout exists only in an AVX2 build, and only for cases marked true.
        EXPECT_EQ(tesk_repack_choose_layout(&w.t) != nullptr, kAvx2Build && c.avx2_layout);
    }
}

// A weight context of one tensor placed in a CPU_REPACK buffer.
TEST(RepackBufferType, SupportsOnlyMultiplicationsByChosenWeightsWithFloatActivations) {
    tesk_backend_dev_t dev = tesk_backend_reg_dev_get(tesk_backend_cpu_reg(), 0);
    // Room for 64 tensor headers; the tensors here are described, not filled.
    tesk_init_params p = {64 * tesk_tensor_overhead(), nullptr, true};
    tesk_context *ctx = tesk_context_create(p);
    struct Case {
        tesk_type type;
        int64_t rows;
        tesk_type act;
        bool act_off_host;  // activations in memory the CPU cannot read as plain
        bool accepted;
    };
    const Case cases[] = {{TESK_TYPE_Q4_0, 1024, TESK_TYPE_F32, false, true},
                          {TESK_TYPE_Q4_0, 1020, TESK_TYPE_F32, false, false},
                          {TESK_TYPE_Q4_0, 1024, TESK_TYPE_F16, false, false},
                          {TESK_TYPE_Q4_0, 1024, TESK_TYPE_F32, true, false},
                          {TESK_TYPE_Q8_0, 1024, TESK_TYPE_F32, false, false}};
    for (const Case &c : cases) {
        tesk_tensor *w = tesk_new_tensor_2d(ctx, c.type, 64, c.rows);
        tesk_tensor *x = tesk_new_tensor_2d(ctx, c.act, 64, 3);
        tesk_tensor *mm = tesk_mul_mat(ctx, w, x);
        // A zero-byte buffer of the repack type marks the weight's placement for supports_op.
        w->buffer = tesk_backend_buft_alloc_buffer(tesk_backend_cpu_repack_buffer_type(), 0);
        // The re-laid weight type is itself not host memory.
        if (c.act_off_host)
            x->buffer = tesk_backend_buft_alloc_buffer(tesk_backend_cpu_repack_buffer_type(), 0);
        // Accepted only in an AVX2 build, for Q4_0 with 1024 rows and F32 activations that are not
        // in a repack buffer.
        EXPECT_EQ(tesk_backend_dev_supports_op(dev, mm), kAvx2Build && c.accepted)
            << tesk_type_name(c.type) << " " << c.rows << (c.act_off_host ? " off host" : "");
        // Buffers are freed and detached so each case sees only its own placement.
        tesk_backend_buffer_free(w->buffer);
        w->buffer = nullptr;
        if (c.act_off_host) {
            tesk_backend_buffer_free(x->buffer);
            x->buffer = nullptr;
        }
    }
    // Three-dimensional weights are not a MUL_MAT here; get_tensor_traits
    // ignores operations other than the two multiplications.
    tesk_tensor *w3 = tesk_new_tensor_3d(ctx, TESK_TYPE_Q4_0, 64, 16, 2);
    tesk_tensor *x3 = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, 64, 3, 2);
    tesk_tensor *mm3 = tesk_mul_mat(ctx, w3, x3);
    tesk_tensor *w2 = tesk_new_tensor_2d(ctx, TESK_TYPE_Q4_0, 64, 16);
    tesk_tensor *rows = tesk_get_rows(ctx, w2, tesk_new_tensor_1d(ctx, TESK_TYPE_I32, 2));
    w2->buffer = tesk_backend_buft_alloc_buffer(tesk_backend_cpu_repack_buffer_type(), 0);
    w3->buffer = tesk_backend_buft_alloc_buffer(tesk_backend_cpu_repack_buffer_type(), 0);
    EXPECT_FALSE(tesk_backend_dev_supports_op(dev, mm3));
    // Queries the buffer type's context directly for GET_ROWS, which supports_op alone would not
    // isolate.
    auto *extra = (tesk::cpu::extra_buffer_type *)tesk_backend_cpu_repack_buffer_type()->context;
    EXPECT_EQ(extra->get_tensor_traits(rows), nullptr);
    tesk_backend_buffer_free(w2->buffer);
    w2->buffer = nullptr;
    tesk_backend_buffer_free(w3->buffer);
    w3->buffer = nullptr;
    tesk_context_free(ctx);
}

TEST(RepackBufferType, CompatBuildPlacesNothing) {
    if (kAvx2Build) GTEST_SKIP() << "the AVX2 build re-lays weights";
    RepackWeight rw(TESK_TYPE_Q4_0, 64, 16);
    // Without AVX2 no layout is chosen, so the tensor gets no extra.
    EXPECT_EQ(rw.w->extra, nullptr);
}

// Plain product of w (plain rows) and x, and the re-laid one, in one graph.
struct Products {
    // rows * n floats of each product, in the same order.
    std::vector<float> plain, repacked;
};

Products multiply(tesk_type type, int64_t k, int64_t rows, int64_t n, int n_threads, uint32_t seed,
                  bool log_lines = false, std::vector<std::string> *lines = nullptr) {
    // The same quantized bytes feed the repack buffer and a plain tensor.
    const std::vector<uint8_t> q = quantized_rows(type, k, rows, seed);
    RepackWeight rw(type, k, rows);
    {
        // tensor_set's log lines are captured inside this scope and copied out only when asked.
        LogCapture capture;
        tesk_backend_tensor_set(rw.w, q.data(), 0, q.size());
        if (log_lines && lines) *lines = capture.lines();
    }
    // 64 MiB with allocation, so the plain tensors' data pointers can be written.
    tesk_init_params p = {64 * 1024 * 1024, nullptr, false};
    tesk_context *ctx = tesk_context_create(p);
    tesk_tensor *wp = tesk_new_tensor_2d(ctx, type, k, rows);
    memcpy(wp->data, q.data(), q.size());
    tesk_tensor *x = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, k, n);
    const std::vector<float> xf = random_floats((size_t)(k * n), seed + 1);
    memcpy(x->data, xf.data(), xf.size() * sizeof(float));
    // Both products read the same x and are built into one graph.
    tesk_tensor *a = tesk_mul_mat(ctx, wp, x);
    tesk_tensor *b = tesk_mul_mat(ctx, rw.w, x);
    tesk_cgraph *g = tesk_new_graph(ctx);
    tesk_build_forward_expand(g, a);
    tesk_build_forward_expand(g, b);
    EXPECT_EQ(compute_graph(g, n_threads), TESK_STATUS_SUCCESS);
    Products out;
    out.plain.assign((float *)a->data, (float *)a->data + rows * n);
    out.repacked.assign((float *)b->data, (float *)b->data + rows * n);
    tesk_context_free(ctx);
    return out;
}

TEST(RepackMulMat, MatchesThePlainProductOnEveryThreadCount) {
    if (!kAvx2Build) GTEST_SKIP() << "no layout without AVX2";
    for (tesk_type type : kTileTypes) {
        // 519: blocks of 256 activation rows on several threads, the last
        // with one group of four and three single rows.
        for (int64_t n : {1, 3, 4, 5, 17, 519}) {
            // The one-thread result, against which the other thread counts are compared bit for
            // bit.
            std::vector<float> first;
            for (int nth = 1; nth <= 8; nth++) {
                SCOPED_TRACE(testing::Message() << tesk_type_name(type) << " n=" << n << " threads=" << nth);
                const Products pr = multiply(type, 256, 72, n, nth, 11);
                double mag = 0.0;
                // Tolerance relative to the largest plain result.
                for (float v : pr.plain) mag = std::max(mag, (double)std::fabs(v));
                for (size_t i = 0; i < pr.plain.size(); i++)
                    EXPECT_NEAR(pr.repacked[i], pr.plain[i], 1e-4 * mag);
                // The split over threads never changes a result.
                if (nth == 1) first = pr.repacked;
                EXPECT_EQ(pr.repacked, first);
            }
        }
    }
}

// A product of at most four activation rows (each thread converts them and
// takes a fixed share of the weight rows) gives the same bits as the same rows
// inside a seven-row product: rows 0-3 there go through the 4-row kernel, rows
// 4-6 one at a time, as a 4-row product and smaller ones do on their own.
TEST(RepackMulMat, FewActivationRowsEqualTheSameRowsOfALargerProduct) {
    if (!kAvx2Build) GTEST_SKIP() << "no layout without AVX2";
    // k is one 256-value block for Q4_K as well.
    const int64_t k = 256, n = 7;
    struct Part {
        // ne1 x ne2 lets a part come as several slices of one row.
        int64_t first, ne1, ne2;  // rows first.. of the seven, as ne1 x ne2
    };
    // Rows 0-3 as one group; rows 4-5; row 6; rows 4-6 as three slices; rows 4-5 as two slices.
    const Part parts[] = {{0, 4, 1}, {4, 2, 1}, {6, 1, 1}, {4, 1, 3}, {4, 1, 2}};
    for (tesk_type type : {TESK_TYPE_Q4_0, TESK_TYPE_IQ4_NL, TESK_TYPE_MXFP4, TESK_TYPE_Q4_K}) {
        // Weight rows: one 8-row group, shares of 16 that split unevenly or
        // leave threads without rows, and a longer run.
        for (int64_t rows : {8, 24, 40, 72, 200}) {
            const std::vector<uint8_t> q = quantized_rows(type, k, rows, 31);
            RepackWeight rw(type, k, rows);
            // Every type listed, Q4_K included, must get a layout here.
            ASSERT_NE(rw.w->extra, nullptr);
            {
                LogCapture quiet;  // the layout line
                tesk_backend_tensor_set(rw.w, q.data(), 0, q.size());
            }
            tesk_init_params p = {16 * 1024 * 1024, nullptr, false};
            tesk_context *ctx = tesk_context_create(p);
            tesk_tensor *x = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, k, n);
            const std::vector<float> xf = random_floats((size_t)(k * n), 32);
            memcpy(x->data, xf.data(), xf.size() * sizeof(float));
            tesk_tensor *whole = tesk_mul_mat(ctx, rw.w, x);
            tesk_cgraph *g = tesk_new_graph(ctx);
            tesk_build_forward_expand(g, whole);
            std::vector<tesk_tensor *> outs;
            for (const Part &pt : parts) {
                tesk_tensor *xs = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, k, pt.ne1, pt.ne2);
                // Each part copies its rows of the seven; they are contiguous.
                memcpy(xs->data, xf.data() + pt.first * k, (size_t)(k * pt.ne1 * pt.ne2) * sizeof(float));
                outs.push_back(tesk_mul_mat(ctx, rw.w, xs));
                tesk_build_forward_expand(g, outs.back());
            }
            for (int nth = 1; nth <= 8; nth++) {
                SCOPED_TRACE(testing::Message()
                             << tesk_type_name(type) << " rows=" << rows << " threads=" << nth);
                // 0xff bytes, so any value a run fails to write differs from the reference.
                for (tesk_tensor *o : outs) memset(o->data, 0xff, tesk_nbytes(o));
                ASSERT_EQ(compute_graph(g, nth), TESK_STATUS_SUCCESS);
                const float *ref = (const float *)whole->data;
                for (size_t i = 0; i < outs.size(); i++) {
                    const float *got = (const float *)outs[i]->data;
                    const int64_t count = rows * parts[i].ne1 * parts[i].ne2;
                    for (int64_t j = 0; j < count; j++) {
                        // Part i's value j matches row first of the whole product at offset j,
                        // rows values per activation row.
                        const float want = ref[parts[i].first * rows + j];
                        // Compares bits, so even a sign of zero or a different NaN counts as a
                        // mismatch.
                        ASSERT_EQ(memcmp(&got[j], &want, sizeof(float)), 0)
                            << "part " << i << " value " << j << ": " << got[j] << " against " << want;
                    }
                }
            }
            tesk_context_free(ctx);
        }
    }
}

TEST(RepackMulMat, TensorSetLogsTheLayout) {
    if (!kAvx2Build) GTEST_SKIP() << "no layout without AVX2";
    std::vector<std::string> lines;
    // 64 x 16 Q4_0 weight, one activation row, one thread, with the log kept.
    multiply(TESK_TYPE_Q4_0, 64, 16, 1, 1, 3, true, &lines);
    bool found = false;
    // Matches the whole line, trailing newline included.
    for (const std::string &l : lines) found |= l == "repack: repack tensor w with q4_0_8x8\n";
    EXPECT_TRUE(found);
}

TEST(RepackMulMatDeathTest, PartialWritesStop) {
    if (!kAvx2Build) GTEST_SKIP() << "no layout without AVX2";
    RepackWeight rw(TESK_TYPE_Q4_0, 64, 16);
    const std::vector<uint8_t> q = quantized_rows(TESK_TYPE_Q4_0, 64, 16, 3);
    // An offset of 16 and a size 18 short each trip an assertion: the weight must be set whole,
    // from offset 0.
    EXPECT_DEATH(tesk_backend_tensor_set(rw.w, q.data(), 16, q.size() - 16), "offset == 0");
    EXPECT_DEATH(tesk_backend_tensor_set(rw.w, q.data(), 0, q.size() - 18), "size == tesk_nbytes");
}

// Re-laid bytes are never handed out as if they were plain rows.
TEST(RepackMulMatDeathTest, ReadingBackOrCopyingOutIsRefused) {
    // Built in every configuration, so the refusals hold with or without AVX2.
    RepackWeight rw(TESK_TYPE_Q4_0, 64, 16);
    std::vector<uint8_t> out(tesk_nbytes(rw.w));
    EXPECT_DEATH(tesk_backend_tensor_get(rw.w, out.data(), 0, out.size()), "buffer cannot be read back");
    tesk_init_params p = {4 * tesk_tensor_overhead(), nullptr, true};
    tesk_context *ctx = tesk_context_create(p);
    tesk_tensor *host = tesk_new_tensor_2d(ctx, TESK_TYPE_Q4_0, 64, 16);
    // A plain CPU buffer for the host tensor, the copy target.
    tesk_backend_buffer_t buf = tesk_backend_alloc_ctx_tensors_from_buft(ctx, tesk_backend_cpu_buffer_type());
    EXPECT_DEATH(tesk_backend_tensor_copy(rw.w, host), "buffer cannot be read back");
    // Nor does the buffer copy tensors in on its own behalf.
    EXPECT_FALSE(tesk_backend_buffer_copy_tensor(host, rw.w));
    tesk_backend_buffer_free(buf);
    tesk_context_free(ctx);
}

// Set through the buffer, then read the tiles back into plain rows.
TEST(RepackMulMat, TensorSetRoundTripsThroughTheTiles) {
    if (!kAvx2Build) GTEST_SKIP() << "no layout without AVX2";
    const int64_t k = 128, rows = 24;
    const std::vector<uint8_t> q = quantized_rows(TESK_TYPE_Q4_0, k, rows, 9);
    RepackWeight rw(TESK_TYPE_Q4_0, k, rows);
    ASSERT_NE(rw.w->extra, nullptr);
    tesk_backend_tensor_set(rw.w, q.data(), 0, q.size());
    // The buffer gives no get_tensor, which is why reading back dies.
    EXPECT_EQ(rw.buffer->iface.get_tensor, nullptr);
    // data points at the tiles themselves.
    const block_q4_0x8 *tiles = (const block_q4_0x8 *)rw.w->data;
    std::vector<uint8_t> back(q.size());
    block_q4_0 *out = (block_q4_0 *)back.data();
    const int nb = k / 32;
    // Reverses the weave: tile (g, x) scale r is row g * 8 + r's block x. A second XOR with 0x88
    // restores the code byte.
    for (int g = 0; g < rows / 8; g++)
        for (int x = 0; x < nb; x++)
            for (int r = 0; r < 8; r++) {
                block_q4_0 &b = out[(g * 8 + r) * nb + x];
                b.d = tiles[g * nb + x].d[r];
                for (int h = 0; h < 2; h++)
                    for (int t = 0; t < 8; t++)
                        b.qs[8 * h + t] = tiles[g * nb + x].qs[64 * h + 8 * r + t] ^ 0x88;
            }
    EXPECT_EQ(back, q);
}

TEST(RepackMulMat, ExpertProductsMatchThePlainOnes) {
    if (!kAvx2Build) GTEST_SKIP() << "no layout without AVX2";
    expect_expert_products_match(TESK_TYPE_Q4_0, 64);
}

// A bad expert index, or a token naming one expert twice, fails the graph as
// in the plain path: logged, nothing written, later nodes not run.
TEST(RepackMulMat, BadExpertIndicesFailTheGraph) {
    if (!kAvx2Build) GTEST_SKIP() << "no layout without AVX2";
    // Three experts of 16 rows; each of three tokens picks two.
    const int64_t k = 64, rows = 16, n_as = 3, tokens = 3;
    // All experts' rows stacked: 48 plain rows.
    const std::vector<uint8_t> q = quantized_rows(TESK_TYPE_Q4_0, k, rows * n_as, 31);
    RepackWeight rw(TESK_TYPE_Q4_0, k, rows, n_as);
    ASSERT_NE(rw.w->extra, nullptr);
    tesk_backend_tensor_set(rw.w, q.data(), 0, q.size());
    struct Case {
        int32_t picks[2 * tokens];
        const char *message;
    };
    // Index 3 is past the three experts; -1 is below zero. In the third case token 0 names expert
    // 2 twice, and expert 2 appears four times among six picks.
    const Case cases[] = {{{0, 1, 3, 0, 2, 1}, "expert index 3 of token 1"},
                          {{0, 1, -1, 0, 2, 1}, "expert index -1 of token 1"},
                          {{2, 2, 2, 0, 2, 1}, "expert 2 is chosen more than 3 times"}};
    for (const Case &c : cases) {
        for (int nth : {1, 4}) {
            SCOPED_TRACE(testing::Message() << c.message << " threads " << nth);
            tesk_init_params p = {4 << 20, nullptr, false};
            tesk_context *ctx = tesk_context_create(p);
            // One activation row per pick: two per token.
            tesk_tensor *x = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, k, 2, tokens);
            const std::vector<float> xf = random_floats((size_t)(k * 2 * tokens), 32);
            memcpy(x->data, xf.data(), xf.size() * sizeof(float));
            tesk_tensor *ids = tesk_new_tensor_2d(ctx, TESK_TYPE_I32, 2, tokens);
            memcpy(ids->data, c.picks, sizeof(c.picks));
            tesk_tensor *d = tesk_mul_mat_id(ctx, rw.w, x, ids);
            // A node after the failing product, which must not run.
            tesk_tensor *after = tesk_scale(ctx, d, 2.0f);
            tesk_cgraph *g = tesk_new_graph(ctx);
            tesk_build_forward_expand(g, after);
            float *out = (float *)after->data;
            // -7 in every output of the later node, to show nothing is written.
            for (int64_t i = 0; i < tesk_nelements(after); i++) out[i] = -7.0f;
            LogCapture log;
            // The graph fails on one thread and on four.
            EXPECT_EQ(compute_graph(g, nth), TESK_STATUS_FAILED);
            // The log must name the bad index.
            EXPECT_NE(log.all().find(c.message), std::string::npos) << log.all();
            for (int64_t i = 0; i < tesk_nelements(after); i++) ASSERT_EQ(out[i], -7.0f);
            tesk_context_free(ctx);
        }
    }
}

}  // namespace
