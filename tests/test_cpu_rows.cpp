// The CPU row kernels: GET_ROWS from plain, half, bfloat16 and block-quantized
// tables, SET_ROWS into plain and block types through 32- and 64-bit indices
// with broadcast index planes, and GET_ROWS_BACK's accumulation; each against
// a scalar reference for 1 to 8 threads, and the refusals of bad indices and
// types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cpu_compute.h"
#include "kernel_fixture.h"
#include "ops-layout.h"
#include "type-traits.h"

using ::testing::HasSubstr;

namespace {

// Random rows of a table of any type: plain types directly, block types
// through their reference quantizer.
void fill_table(tesk_tensor *t, std::mt19937 &rng) {
    // Tests gathering rows from a table (GET_ROWS), scattering rows into one (SET_ROWS) and
    // summing gradients back onto gathered rows (GET_ROWS_BACK) on the CPU. fill_table() fills a
    // table of any type, through the type's reference quantizer for block types. table_row_bits()
    // decodes a stored row into 32-bit patterns, so gathers are compared bit for bit. Each
    // positive test runs one graph for 1 to 8 threads after refilling the output with a sentinel;
    // SET_ROWS expectations are precomputed with the destination type's own converter. Death tests
    // cover index range asserts and type refusals, and the last test checks the can_get_rows and
    // can_set_rows predicates against them.
    if (!tesk_is_quantized(t->type)) {
        kt::fill_uniform(t, rng, -4.0f, 4.0f);
        return;
    }
    // Block types are written one row at a time: a full row of floats goes through from_float_ref
    // into that row's storage.
    std::uniform_real_distribution<float> d(-4.0f, 4.0f);
    std::vector<float> row(t->ne[0]);
    for (int64_t r = 0; r < tesk_nrows(t); r++) {
        for (float &v : row) v = d(rng);
        int64_t c[4];
        // coords() turns the flat index of the row's first element into its row, plane and batch
        // indices, which locate the row's storage.
        kt::coords(t, r * t->ne[0], c);
        tesk_get_type_traits(t->type)->from_float_ref(row.data(), kt::elem_addr(t, 0, c[1], c[2], c[3]),
                                                      t->ne[0]);
    }
}

// Row i01 of plane (i02, i03) of a table as floats (I32 as its bits).
std::vector<uint32_t> table_row_bits(const tesk_tensor *t, int64_t i01, int64_t i02, int64_t i03) {
    std::vector<uint32_t> out(t->ne[0]);
    const char *p = kt::elem_addr(t, 0, i01, i02, i03);
    // Copied as raw bits, so an I32 table is compared as integers, not floats.
    if (t->type == TESK_TYPE_F32 || t->type == TESK_TYPE_I32) {
        memcpy(out.data(), p, out.size() * 4);
    } else if (t->type == TESK_TYPE_F16) {
        // F16 widens to F32 exactly; BF16 widens by moving its 16 bits into the upper half of an
        // F32.
        for (size_t j = 0; j < out.size(); j++)
            out[j] = kt::f32_bits(kt::half_to_f32(((const uint16_t *)p)[j]));
    } else if (t->type == TESK_TYPE_BF16) {
        for (size_t j = 0; j < out.size(); j++) out[j] = (uint32_t)((const uint16_t *)p)[j] << 16;
    } else {
        // Block types decode through the CPU to_float path, and the gather must reproduce those
        // values bit for bit.
        std::vector<float> f(t->ne[0]);
        tesk_get_type_traits(t->type)->to_float(p, f.data(), t->ne[0]);
        for (size_t j = 0; j < out.size(); j++) out[j] = kt::f32_bits(f[j]);
    }
    return out;
}

struct GetRowsCase {
    tesk_type type;
    int64_t ne00, ne01, ne02, ne03;  // table
    // Indices per table plane; the index tensor is n_idx × ne02 × ne03, one list per plane.
    int64_t n_idx;                   // indices per plane
};

const GetRowsCase kGetRows[] = {
    {TESK_TYPE_F32, 7, 10, 1, 1, 3},    {TESK_TYPE_F32, 33, 6, 3, 2, 5},   {TESK_TYPE_I32, 5, 4, 2, 1, 9},
    {TESK_TYPE_F16, 384, 51, 1, 1, 17}, {TESK_TYPE_F16, 13, 8, 2, 3, 4},   {TESK_TYPE_BF16, 40, 9, 1, 2, 6},
    {TESK_TYPE_Q4_0, 64, 10, 1, 1, 3},  {TESK_TYPE_Q8_0, 96, 12, 2, 1, 7}, {TESK_TYPE_Q5_1, 32, 5, 1, 1, 11},
    {TESK_TYPE_Q4_K, 256, 6, 1, 2, 4},  {TESK_TYPE_Q6_K, 512, 3, 1, 1, 2}, {TESK_TYPE_IQ4_NL, 64, 9, 1, 1, 5},
    {TESK_TYPE_MXFP4, 64, 4, 2, 1, 3},  {TESK_TYPE_Q1_0, 128, 5, 1, 1, 6}, {TESK_TYPE_TQ2_0, 256, 3, 1, 1, 3},
};

TEST(CpuRows, GetRowsGathersEveryTableType) {
    std::mt19937 rng(21);
    for (const GetRowsCase &gc : kGetRows) {
        kt::Ctx ctx;
        tesk_tensor *table = tesk_new_tensor_4d(ctx, gc.type, gc.ne00, gc.ne01, gc.ne02, gc.ne03);
        fill_table(table, rng);
        tesk_tensor *idx = tesk_new_tensor_3d(ctx, TESK_TYPE_I32, gc.n_idx, gc.ne02, gc.ne03);
        std::uniform_int_distribution<int32_t> pick(0, (int32_t)gc.ne01 - 1);
        int32_t *iv = (int32_t *)idx->data;
        for (int64_t i = 0; i < tesk_nelements(idx); i++) iv[i] = pick(rng);
        // Forcing the last row tests the upper edge of the range, and repeating it tests that one
        // row can be gathered twice.
        iv[0] = (int32_t)gc.ne01 - 1;  // the last row, and a repeat of it
        if (gc.n_idx > 1) iv[1] = iv[0];

        tesk_tensor *out = tesk_get_rows(ctx, table, idx);
        // I32 tables keep their type; every other table, quantized ones included, gathers into
        // F32.
        ASSERT_EQ(out->type, gc.type == TESK_TYPE_I32 ? TESK_TYPE_I32 : TESK_TYPE_F32);
        tesk_cgraph *gf = kt::graph_of(ctx, out);
        for (int nth = 1; nth <= 8; nth++) {
            // The 0xA5 fill makes any value the kernel fails to write show up as a mismatch.
            kt::fill_bytes(out, 0xA5);
            ASSERT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
            for (int64_t i12 = 0; i12 < gc.ne03; i12++) {
                for (int64_t i11 = 0; i11 < gc.ne02; i11++) {
                    for (int64_t i10 = 0; i10 < gc.n_idx; i10++) {
                        // Indices are contiguous, so index i10 of plane (i11, i12) is at i10 +
                        // n_idx·(i11 + ne02·i12).
                        const int32_t r = iv[i10 + gc.n_idx * (i11 + gc.ne02 * i12)];
                        const std::vector<uint32_t> want = table_row_bits(table, r, i11, i12);
                        const uint32_t *got = (const uint32_t *)kt::elem_addr(out, 0, i10, i11, i12);
                        for (int64_t j = 0; j < gc.ne00; j++) {
                            ASSERT_EQ(got[j], want[j]) << tesk_type_name(gc.type) << " row " << r << " value "
                                                       << j << ", " << nth << " threads";
                        }
                    }
                }
            }
        }
    }
}

TEST(CpuRowsDeathTest, GetRowsRefusesBadIndicesAndTypes) {
    // Gathers rows 0 and index from a 4-row table; ne00 is passed per type so block types get
    // whole blocks.
    auto run = [](tesk_type type, int64_t ne00, int32_t index) {
        kt::Ctx ctx;
        tesk_tensor *table = tesk_new_tensor_2d(ctx, type, ne00, 4);
        memset(table->data, 0, tesk_nbytes(table));
        tesk_tensor *idx = tesk_new_tensor_1d(ctx, TESK_TYPE_I32, 2);
        ((int32_t *)idx->data)[0] = 0;
        ((int32_t *)idx->data)[1] = index;
        compute_graph(kt::graph_of(ctx, tesk_get_rows(ctx, table, idx)), 1);
    };
    // Both ends of the range and a far-out index stop at the same assertion.
    EXPECT_DEATH(run(TESK_TYPE_I32, 8, -1), HasSubstr("TESK_ASSERT(i01 >= 0 && i01 < ne01) failed"));
    EXPECT_DEATH(run(TESK_TYPE_F32, 8, 4), HasSubstr("TESK_ASSERT(i01 >= 0 && i01 < ne01) failed"));
    EXPECT_DEATH(run(TESK_TYPE_Q4_0, 32, 1 << 30), HasSubstr("TESK_ASSERT(i01 >= 0 && i01 < ne01) failed"));
    // Q8_K and I16 tables stop with a generic fatal error, while Q8_1 gets a message naming the
    // type.
    EXPECT_DEATH(run(TESK_TYPE_Q8_K, 256, 0), HasSubstr("fatal error"));
    EXPECT_DEATH(run(TESK_TYPE_Q8_1, 32, 0), HasSubstr("unsupported type q8_1"));
    EXPECT_DEATH(run(TESK_TYPE_I16, 8, 0), HasSubstr("fatal error"));
}

// ---- SET_ROWS -----------------------------------------------------------------------------

struct SetRowsCase {
    tesk_type src, idx, dst;
    int64_t ne00, ne01, ne02, ne03;  // rows to store
    // Must be at least ne01, so each index plane can name ne01 distinct rows.
    int64_t ne1;                     // destination rows per plane
    // The index plane for (i02, i03) is (i02 mod idx_planes[0], i03 mod idx_planes[1]).
    int64_t idx_planes[2];           // index planes (broadcast by remainder)
};

// Index planes range from one shared by every row plane ({1, 1}) to one per plane ({2, 3} over 2 ×
// 3); cases such as {1, 2} share along one axis only.
const SetRowsCase kSetRows[] = {
    {TESK_TYPE_F32, TESK_TYPE_I64, TESK_TYPE_F16, 24, 2, 1, 1, 7, {1, 1}},
    {TESK_TYPE_F32, TESK_TYPE_I32, TESK_TYPE_F32, 17, 5, 2, 3, 9, {2, 3}},
    {TESK_TYPE_F32, TESK_TYPE_I32, TESK_TYPE_BF16, 40, 3, 2, 2, 5, {1, 1}},
    {TESK_TYPE_F32, TESK_TYPE_I64, TESK_TYPE_Q8_0, 64, 4, 1, 2, 6, {1, 2}},
    {TESK_TYPE_F32, TESK_TYPE_I32, TESK_TYPE_Q4_K, 256, 3, 2, 1, 4, {2, 1}},
    {TESK_TYPE_F16, TESK_TYPE_I32, TESK_TYPE_F16, 33, 6, 2, 1, 11, {1, 1}},
    {TESK_TYPE_F16, TESK_TYPE_I64, TESK_TYPE_F32, 33, 6, 1, 2, 8, {1, 2}},
    {TESK_TYPE_F16, TESK_TYPE_I32, TESK_TYPE_Q4_0, 96, 2, 3, 1, 3, {3, 1}},
};

TEST(CpuRows, SetRowsScattersIntoIndexedRowsOnly) {
    std::mt19937 rng(31);
    for (const SetRowsCase &sc : kSetRows) {
        // Expected bytes come from the destination type's own CPU converter, so the comparison
        // below can be byte-exact.
        const tesk_from_float_t from_float = tesk_get_type_traits_cpu(sc.dst)->from_float;
        // F16 to F16 needs no converter because those rows are copied bit for bit.
        if (from_float == nullptr && !(sc.src == TESK_TYPE_F16 && sc.dst == TESK_TYPE_F16)) {
            // Refused by the kernel; the refusal has its own test.
            printf("note: no CPU row converter into %s in this build\n", tesk_type_name(sc.dst));
            continue;
        }
        kt::Ctx ctx;
        tesk_tensor *dst = tesk_new_tensor_4d(ctx, sc.dst, sc.ne00, sc.ne1, sc.ne02, sc.ne03);
        tesk_tensor *rows = tesk_new_tensor_4d(ctx, sc.src, sc.ne00, sc.ne01, sc.ne02, sc.ne03);
        kt::fill_uniform(rows, rng, -5.0f, 5.0f);
        tesk_tensor *idx = tesk_new_tensor_3d(ctx, sc.idx, sc.ne01, sc.idx_planes[0], sc.idx_planes[1]);
        // Each index plane names distinct destination rows.
        std::vector<int64_t> perm(sc.ne1);
        // Each plane shuffles 0..ne1-1 afresh and takes the first ne01 values, so no destination
        // row is written twice within a plane and thread order cannot change the result.
        for (int64_t p = 0; p < sc.idx_planes[0] * sc.idx_planes[1]; p++) {
            for (int64_t i = 0; i < sc.ne1; i++) perm[i] = i;
            std::shuffle(perm.begin(), perm.end(), rng);
            for (int64_t i = 0; i < sc.ne01; i++) {
                if (sc.idx == TESK_TYPE_I64) {
                    ((int64_t *)idx->data)[p * sc.ne01 + i] = perm[i];
                } else {
                    ((int32_t *)idx->data)[p * sc.ne01 + i] = (int32_t)perm[i];
                }
            }
        }
        tesk_tensor *out = tesk_set_rows(ctx, dst, rows, idx);

        // Expected: the sentinel everywhere, the stored rows where indexed.
        kt::fill_bytes(dst, 0x5A);
        // The snapshot is taken after the sentinel fill, so rows that no index names must stay
        // 0x5A bytes.
        std::vector<uint8_t> expected = kt::bytes_of(dst);
        std::vector<float> row(sc.ne00);
        for (int64_t i03 = 0; i03 < sc.ne03; i03++) {
            for (int64_t i02 = 0; i02 < sc.ne02; i02++) {
                for (int64_t i01 = 0; i01 < sc.ne01; i01++) {
                    // For case {2, 3}, i02 = 1 and i03 = 2 read plane 1 + 2·2 = 5, the last of
                    // six; for {1, 2} every i02 shares plane i03 mod 2.
                    const int64_t plane =
                        (i02 % sc.idx_planes[0]) + sc.idx_planes[0] * (i03 % sc.idx_planes[1]);
                    const int64_t k = plane * sc.ne01 + i01;
                    const int64_t r =
                        sc.idx == TESK_TYPE_I64 ? ((int64_t *)idx->data)[k] : ((int32_t *)idx->data)[k];
                    // Destination row r of plane (i02, i03) is placed by dst's byte strides, so
                    // block types land at the start of a block row.
                    char *to = (char *)expected.data() + r * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3];
                    if (sc.src == TESK_TYPE_F16 && sc.dst == TESK_TYPE_F16) {
                        memcpy(to, kt::elem_addr(rows, 0, i01, i02, i03), sc.ne00 * 2);
                        continue;
                    }
                    // Other type pairs go through float: F16 sources are widened, then encoded
                    // with from_float.
                    for (int64_t j = 0; j < sc.ne00; j++) row[j] = kt::get_f(rows, j, i01, i02, i03);
                    from_float(row.data(), to, sc.ne00);
                }
            }
        }

        tesk_cgraph *gf = kt::graph_of(ctx, out);
        for (int nth = 1; nth <= 8; nth++) {
            // SET_ROWS writes into dst itself, so dst is reset to the sentinel before every run.
            kt::fill_bytes(dst, 0x5A);
            ASSERT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
            // The whole buffer is compared, sentinel rows included.
            ASSERT_TRUE(kt::bytes_of(dst) == expected)
                << tesk_type_name(sc.src) << " -> " << tesk_type_name(sc.dst) << ", " << nth << " threads";
        }
    }
}

TEST(CpuRowsDeathTest, SetRowsRefusesBadIndicesAndTypes) {
    auto run = [](tesk_type idx_type, tesk_type dst_type, int64_t index) {
        kt::Ctx ctx;
        // One block for block types and 8 values otherwise, so a single row is valid for every
        // destination type.
        const int64_t n = tesk_blck_size(dst_type) > 1 ? tesk_blck_size(dst_type) : 8;
        tesk_tensor *dst = tesk_new_tensor_2d(ctx, dst_type, n, 4);
        tesk_tensor *rows = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, n, 1);
        memset(rows->data, 0, tesk_nbytes(rows));
        tesk_tensor *idx = tesk_new_tensor_1d(ctx, idx_type, 1);
        if (idx_type == TESK_TYPE_I64) {
            *(int64_t *)idx->data = index;
        } else {
            *(int32_t *)idx->data = (int32_t)index;
        }
        tesk_tensor *out = tesk_set_rows(ctx, dst, rows, idx);
        compute_graph(kt::graph_of(ctx, out), 1);
    };
    // dst has 4 rows, so 4 and -1 sit just outside the range; 2^40 would become 0 if cut to 32
    // bits, so its failure shows the full 64-bit index is range-checked.
    EXPECT_DEATH(run(TESK_TYPE_I64, TESK_TYPE_F16, 4), HasSubstr("TESK_ASSERT(i1 >= 0 && i1 < ne1) failed"));
    EXPECT_DEATH(run(TESK_TYPE_I64, TESK_TYPE_F16, -1), HasSubstr("TESK_ASSERT(i1 >= 0 && i1 < ne1) failed"));
    EXPECT_DEATH(run(TESK_TYPE_I64, TESK_TYPE_F32, 1ll << 40),
                 HasSubstr("TESK_ASSERT(i1 >= 0 && i1 < ne1) failed"));
    // IQ2_XXS destinations are refused by type name.
    EXPECT_DEATH(run(TESK_TYPE_I32, TESK_TYPE_IQ2_XXS, 0), HasSubstr("unsupported type iq2_xxs"));
}

TEST(CpuRowsDeathTest, SetRowsNamesUnsupportedOperandTypes) {
    // Swaps in a source the constructor would refuse: a BF16 row source, or an I16 index tensor.
    auto run = [](bool bad_src) {
        kt::Ctx ctx;
        tesk_tensor *dst = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 8, 4);
        tesk_tensor *rows = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 8, 1);
        tesk_tensor *idx = tesk_new_tensor_1d(ctx, TESK_TYPE_I32, 1);
        memset(idx->data, 0, 4);
        tesk_tensor *out = tesk_set_rows(ctx, dst, rows, idx);
        // The constructor refuses these types; the kernel names them too.
        if (bad_src) {
            out->src[0] = tesk_new_tensor_2d(ctx, TESK_TYPE_BF16, 8, 1);
        } else {
            out->src[1] = tesk_new_tensor_1d(ctx, TESK_TYPE_I16, 1);
        }
        compute_graph(kt::graph_of(ctx, out), 1);
    };
    // The kernel's message gives each offending type's number and name.
    EXPECT_DEATH(run(false), HasSubstr("src1->type = 25 (i16) not supported"));
    EXPECT_DEATH(run(true), HasSubstr("src0->type = 30 (bf16) not supported"));
}

// ---- GET_ROWS_BACK ------------------------------------------------------------------------

TEST(CpuRows, GetRowsBackSumsRepeatedIndices) {
    std::mt19937 rng(41);
    for (tesk_type type : {TESK_TYPE_F32, TESK_TYPE_F16}) {
        kt::Ctx ctx;
        // 13 columns; 7 gradient rows summed onto 5 output rows.
        const int64_t nc = 13, n_idx = 7, n_rows = 5;
        tesk_tensor *grad = tesk_new_tensor_2d(ctx, type, nc, n_idx);
        kt::fill_uniform(grad, rng);
        tesk_tensor *idx = tesk_new_tensor_1d(ctx, TESK_TYPE_I32, n_idx);
        // Row 1 is picked three times, row 4 twice and row 3 never, so row 3 must come out zeroed
        // rather than left at the 0xA5 fill.
        const int32_t picks[n_idx] = {1, 1, 4, 0, 1, 4, 2};
        memcpy(idx->data, picks, sizeof(picks));
        // Gives the output its nc × n_rows shape.
        tesk_tensor *shape = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, nc, n_rows);
        tesk_tensor *out = tesk_get_rows_back(ctx, grad, idx, shape);
        tesk_cgraph *gf = kt::graph_of(ctx, out);
        for (int nth = 1; nth <= 8; nth++) {
            kt::fill_bytes(out, 0xA5);
            ASSERT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
            for (int64_t r = 0; r < n_rows; r++) {
                for (int64_t j = 0; j < nc; j++) {
                    float want = 0.0f;
                    // Sums in index order in float; the exact ASSERT_EQ below relies on the kernel
                    // adding the repeats in the same order.
                    for (int64_t i = 0; i < n_idx; i++) {
                        if (picks[i] == r) want += kt::get_f(grad, j, i);
                    }
                    ASSERT_EQ(kt::get_f(out, j, r), want) << "row " << r << ", " << nth << " threads";
                }
            }
        }
    }
}

TEST(CpuRowsDeathTest, GetRowsBackRefusesOutOfRangeRows) {
    auto run = [] {
        kt::Ctx ctx;
        tesk_tensor *grad = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 4, 2);
        tesk_tensor *idx = tesk_new_tensor_1d(ctx, TESK_TYPE_I32, 2);
        ((int32_t *)idx->data)[0] = 0;
        ((int32_t *)idx->data)[1] = 3;
        // Three output rows, so index 3 is one past the end.
        tesk_tensor *shape = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 4, 3);
        compute_graph(kt::graph_of(ctx, tesk_get_rows_back(ctx, grad, idx, shape)), 1);
    };
    EXPECT_DEATH(run(), HasSubstr("TESK_ASSERT(r >= 0 && r < dst->ne[1]) failed"));
}

// Types accepted here match those the gather and scatter tests run, and those rejected match the
// ones the death tests stop on.
TEST(CpuRows, PredicatesMatchTheKernels) {
    EXPECT_TRUE(tesk_cpu_can_get_rows(TESK_TYPE_F16));
    EXPECT_TRUE(tesk_cpu_can_get_rows(TESK_TYPE_I32));
    EXPECT_TRUE(tesk_cpu_can_get_rows(TESK_TYPE_Q4_K));
    EXPECT_FALSE(tesk_cpu_can_get_rows(TESK_TYPE_Q8_K));
    EXPECT_FALSE(tesk_cpu_can_get_rows(TESK_TYPE_Q8_1));
    EXPECT_FALSE(tesk_cpu_can_get_rows(TESK_TYPE_I16));
    EXPECT_TRUE(tesk_cpu_can_set_rows(TESK_TYPE_F32, TESK_TYPE_I64, TESK_TYPE_F16));
    EXPECT_TRUE(tesk_cpu_can_set_rows(TESK_TYPE_F16, TESK_TYPE_I32, TESK_TYPE_Q4_K));
    EXPECT_TRUE(tesk_cpu_can_set_rows(TESK_TYPE_F16, TESK_TYPE_I64, TESK_TYPE_F16));
    EXPECT_FALSE(tesk_cpu_can_set_rows(TESK_TYPE_BF16, TESK_TYPE_I32, TESK_TYPE_F32));
    EXPECT_FALSE(tesk_cpu_can_set_rows(TESK_TYPE_F32, TESK_TYPE_I16, TESK_TYPE_F32));
    EXPECT_FALSE(tesk_cpu_can_set_rows(TESK_TYPE_F32, TESK_TYPE_I32, TESK_TYPE_IQ2_XXS));
}

}  // namespace
