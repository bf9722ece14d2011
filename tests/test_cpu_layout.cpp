// The CPU reductions (SUM, SUM_ROWS, MEAN, ARGMAX, CUMSUM, COUNT_EQUAL) and
// layout kernels (REPEAT, REPEAT_BACK, CONCAT, FILL, TRI) against scalar
// references over odd shapes, strided inputs and 1 to 8 threads, plus their
// documented values and refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cpu_compute.h"
#include "kernel_fixture.h"
#include "ops-layout.h"

using ::testing::HasSubstr;

namespace {

// Each row is {ne0, ne1, ne2, ne3} with ne0 the row length; the set takes in a single element,
// rows of one value, a 130-value row and several outer dimensions, so reductions and threads meet
// uneven splits.
const int64_t kShapes[][4] = {{1, 1, 1, 1},   {7, 3, 2, 1}, {33, 4, 3, 2},
                              {130, 5, 1, 1}, {1, 9, 2, 1}, {16, 1, 1, 3}};

// With transposed set, a tensor with ne0 and ne1 swapped is filled and then transposed, so the
// result still has shape ne but its elements no longer lie one after another along a row.
tesk_tensor *make_input(tesk_context *ctx, tesk_type type, const int64_t ne[4], bool transposed,
                        std::mt19937 &rng) {
    // The base is allocated with its first two sizes swapped so that the transpose below restores
    // the shape asked for.
    tesk_tensor *base = transposed ? tesk_new_tensor_4d(ctx, type, ne[1], ne[0], ne[2], ne[3])
                                   : tesk_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
    kt::fill_uniform(base, rng, -3.0f, 3.0f);
    return transposed ? tesk_transpose(ctx, base) : base;
}

// Computes for 1..8 threads; every run must give the bits of the first.
std::vector<uint8_t> compute_all_threads(tesk_cgraph *gf, tesk_tensor *out) {
    std::vector<uint8_t> first;
    // Thread counts run 1 to 8 on the same graph, and only the one-thread bytes are returned.
    for (int nth = 1; nth <= 8; nth++) {
        // Refilling before each run means an element that a later thread count fails to write
        // keeps 0xA5 rather than the previous run's value, so the comparison below catches it.
        kt::fill_bytes(out, 0xA5);
        EXPECT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
        std::vector<uint8_t> got = kt::bytes_of(out);
        if (nth == 1) {
            first = got;
        } else {
            EXPECT_TRUE(got == first) << nth << " threads differ from one";
        }
    }
    return first;
}

// ---- reductions -------------------------------------------------------------------------

TEST(CpuReduce, SumsAndMeansMatchDoubleReferences) {
    std::mt19937 rng(1);
    for (const auto &ne : kShapes) {
        for (bool transposed : {false, true}) {
            kt::Ctx ctx;
            tesk_tensor *x = make_input(ctx, TESK_TYPE_F32, ne, transposed, rng);
            tesk_tensor *sum = tesk_sum(ctx, x);
            tesk_tensor *mean = tesk_mean(ctx, x);
            // SUM_ROWS on the transposed input is left out, so the row-sum checks run only when
            // rows is set.
            tesk_tensor *rows = transposed ? nullptr : tesk_sum_rows(ctx, x);  // dense rows only
            tesk_cgraph *gf = tesk_new_graph(ctx);
            tesk_build_forward_expand(gf, sum);
            tesk_build_forward_expand(gf, mean);
            if (rows) tesk_build_forward_expand(gf, rows);
            // Runs on 1, 4 and 7 threads; each run is checked against the same references.
            for (int nth = 1; nth <= 8; nth += 3) {
                ASSERT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
                // Each row is summed in double and narrowed to float only once, and equality is
                // asserted, so the kernel must give that same rounded value on every thread count.
                double total = 0;
                for (int64_t i3 = 0; i3 < ne[3]; i3++) {
                    for (int64_t i2 = 0; i2 < ne[2]; i2++) {
                        for (int64_t i1 = 0; i1 < ne[1]; i1++) {
                            double r = 0;
                            for (int64_t j = 0; j < ne[0]; j++) r += kt::get_f(x, j, i1, i2, i3);
                            total += r;
                            // The mean is checked as the float row sum divided by the float row
                            // length; for shape {130, 5, 1, 1} that is each row's sum over 130.
                            ASSERT_EQ(kt::get_f(mean, 0, i1, i2, i3), (float)r / (float)ne[0]);
                            if (rows) {
                                ASSERT_EQ(kt::get_f(rows, 0, i1, i2, i3), (float)r);
                            }
                        }
                    }
                }
                // SUM writes one float: the double total of all rows, narrowed once.
                ASSERT_EQ(*(float *)sum->data, (float)total);
            }
        }
    }
}

TEST(CpuReduce, HalfAndBfloatSumsNarrowTheTotal) {
    for (tesk_type type : {TESK_TYPE_F16, TESK_TYPE_BF16}) {
        kt::Ctx ctx;
        tesk_tensor *x = tesk_new_tensor_2d(ctx, type, 7, 10);
        // Fills the 7 x 10 matrix, i % 7 giving the column and i / 7 the row, so 70 values of 1000
        // add up to 70000.
        for (int64_t i = 0; i < 70; i++) kt::set_f(x, 1000.0f, i % 7, i / 7);
        tesk_tensor *sum = tesk_sum(ctx, x);
        ASSERT_EQ(kt::run(kt::graph_of(ctx, sum), 2), TESK_STATUS_SUCCESS);
        // The result is compared as raw 16-bit patterns so that infinity and the bfloat16 rounding
        // are checked exactly.
        const uint16_t got = *(const uint16_t *)sum->data;
        // 70000 is past the half range; bfloat16 keeps 8 bits of it.
        EXPECT_EQ(got, type == TESK_TYPE_F16 ? 0x7C00 : kt::f32_to_bf16(70000.0f)) << tesk_type_name(type);
    }
}

TEST(CpuReduce, ArgmaxTakesTheLastLargestAndStepsOverNan) {
    struct Case {
        std::vector<float> row;
        int32_t want;
    };
    // The cases cover a tie between two largest values, a NaN among numbers, a row of only NaN, a
    // single negative infinity and an all-negative row whose largest value, -0.5, sits at index 2.
    const Case cases[] = {
        {{1, 3, 3, 2}, 2}, {{5, NAN, 3}, 2}, {{NAN, NAN}, 0}, {{-INFINITY}, 0}, {{-1, -2, -0.5}, 2}};
    for (const Case &c : cases) {
        kt::Ctx ctx;
        const int64_t n = (int64_t)c.row.size();
        tesk_tensor *x = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, n, 3);
        // The same case row is copied into each of the three rows, row r starting at float r * n,
        // so every output entry must equal want.
        for (int64_t r = 0; r < 3; r++) memcpy((float *)x->data + r * n, c.row.data(), n * sizeof(float));
        tesk_tensor *out = tesk_argmax(ctx, x);
        ASSERT_EQ(kt::run(kt::graph_of(ctx, out), 4), TESK_STATUS_SUCCESS);
        for (int r = 0; r < 3; r++) EXPECT_EQ(((int32_t *)out->data)[r], c.want);
    }
}

TEST(CpuReduce, CumsumRunsInSinglePrecision) {
    std::mt19937 rng(2);
    for (const auto &ne : kShapes) {
        kt::Ctx ctx;
        tesk_tensor *x = make_input(ctx, TESK_TYPE_F32, ne, false, rng);
        tesk_tensor *out = tesk_cumsum(ctx, x);
        compute_all_threads(kt::graph_of(ctx, out), out);
        // The reference reads x as dense, which holds because make_input is called without
        // transposing here; tesk_nrows gives ne1 * ne2 * ne3 rows.
        for (int64_t r = 0; r < tesk_nrows(x); r++) {
            float acc = 0;
            for (int64_t j = 0; j < ne[0]; j++) {
                // The running sum is kept in float and added in index order, so equality demands
                // the kernel round after each step in that same order.
                acc = j == 0 ? ((float *)x->data)[r * ne[0]] : acc + ((float *)x->data)[r * ne[0] + j];
                ASSERT_EQ(((float *)out->data)[r * ne[0] + j], acc);
            }
        }
    }
}

TEST(CpuReduce, CountEqualAddsEveryThreadsShare) {
    std::mt19937 rng(3);
    for (const auto &ne : kShapes) {
        kt::Ctx ctx;
        tesk_tensor *a = tesk_new_tensor_4d(ctx, TESK_TYPE_I32, ne[0], ne[1], ne[2], ne[3]);
        tesk_tensor *b = tesk_new_tensor_4d(ctx, TESK_TYPE_I32, ne[0], ne[1], ne[2], ne[3]);
        int64_t want = 0;
        // Values drawn from 0 to 2 make roughly a third of the pairs equal, so the count is
        // neither zero nor everything.
        std::uniform_int_distribution<int> d(0, 2);
        for (int64_t i = 0; i < tesk_nelements(a); i++) {
            ((int32_t *)a->data)[i] = d(rng);
            ((int32_t *)b->data)[i] = d(rng);
            want += ((int32_t *)a->data)[i] == ((int32_t *)b->data)[i];
        }
        tesk_tensor *out = tesk_count_equal(ctx, a, b);
        tesk_cgraph *gf = kt::graph_of(ctx, out);
        for (int nth = 1; nth <= 8; nth++) {
            ASSERT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
            // The output is a single int64, and each thread count must give the full total, so
            // every thread's partial count has to be added in.
            ASSERT_EQ(*(int64_t *)out->data, want) << nth << " threads";
        }
    }
}

TEST(CpuReduceDeathTest, RefusedInputs) {
    auto run = [](int which) {
        kt::Ctx ctx;
        tesk_tensor *x = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 4, 2);
        // The data is zeroed so that reaching the kernel never reads uninitialised values.
        memset(x->data, 0, tesk_nbytes(x));
        tesk_tensor *out = which == 0   ? tesk_sum(ctx, x)
                           : which == 1 ? tesk_sum_rows(ctx, x)
                                        : tesk_cumsum(ctx, x);
        // Types the constructors already refuse; the kernels refuse them too.
        x->type = which == 0 ? TESK_TYPE_I32 : TESK_TYPE_F16;
        // Only the type check inside the kernel is left to refuse: the constructor accepted the
        // node before x's type was changed.
        compute_graph(kt::graph_of(ctx, out), 1);
    };
    EXPECT_DEATH(run(0), HasSubstr("fatal error"));
    EXPECT_DEATH(run(1), HasSubstr("fatal error"));
    EXPECT_DEATH(run(2), HasSubstr("fatal error"));

    auto run_rows = [] {
        kt::Ctx ctx;
        tesk_tensor *x = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 4, 2);
        tesk_tensor *out = tesk_sum_rows(ctx, x);
        // Widening the output after construction leaves the shape check inside the SUM_ROWS kernel
        // as the only thing that can stop the run.
        out->ne[0] = 2;
        compute_graph(kt::graph_of(ctx, out), 1);
    };
    EXPECT_DEATH(run_rows(), HasSubstr("TESK_ASSERT(ne0 == 1) failed"));
}

// ---- repetition -------------------------------------------------------------------------

TEST(CpuLayout, RepeatTilesAndRepeatBackSumsTheTiles) {
    std::mt19937 rng(4);
    struct Case {
        tesk_type type;
        int64_t ne[4], rep[4];
    };
    const Case cases[] = {{TESK_TYPE_F32, {2, 1, 1, 1}, {2, 2, 1, 1}},
                          {TESK_TYPE_F32, {3, 2, 1, 2}, {1, 3, 2, 1}},
                          {TESK_TYPE_F16, {5, 3, 2, 1}, {2, 1, 3, 2}},
                          {TESK_TYPE_BF16, {1, 1, 1, 1}, {7, 3, 1, 1}},
                          {TESK_TYPE_I32, {4, 1, 3, 1}, {1, 2, 1, 3}}};
    for (const Case &c : cases) {
        kt::Ctx ctx;
        tesk_tensor *x = make_input(ctx, c.type, c.ne, false, rng);
        // Each output size is the source size times the repeat count, so the output holds whole
        // tiles; for {2,1,1,1} with {2,2,1,1} it is 4 x 2.
        tesk_tensor *out = tesk_repeat_4d(ctx, x, c.ne[0] * c.rep[0], c.ne[1] * c.rep[1], c.ne[2] * c.rep[2],
                                          c.ne[3] * c.rep[3]);
        // REPEAT_BACK is built only for float cases; other types check REPEAT alone.
        tesk_tensor *back = c.type == TESK_TYPE_F32 ? tesk_repeat_back(ctx, out, x) : nullptr;
        tesk_cgraph *gf = tesk_new_graph(ctx);
        tesk_build_forward_expand(gf, out);
        if (back) tesk_build_forward_expand(gf, back);
        // Runs on 1 and then 8 threads.
        for (int nth = 1; nth <= 8; nth += 7) {
            ASSERT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
            for (int64_t i = 0; i < tesk_nelements(out); i++) {
                int64_t o[4];
                kt::coords(out, i, o);
                // Each output element must be byte-for-byte the source element at its coordinates
                // taken modulo the source sizes, which covers the half, bfloat16 and integer cases
                // exactly.
                ASSERT_EQ(
                    memcmp(kt::elem_addr(out, o[0], o[1], o[2], o[3]),
                           kt::elem_addr(x, o[0] % c.ne[0], o[1] % c.ne[1], o[2] % c.ne[2], o[3] % c.ne[3]),
                           tesk_type_size(c.type)),
                    0);
            }
            if (!back) continue;
            // Each source element lands in every tile, so summing the tiles back gives tiles times
            // its value; for the first case that is 4 * x.
            const int64_t tiles = c.rep[0] * c.rep[1] * c.rep[2] * c.rep[3];
            for (int64_t i = 0; i < tesk_nelements(x); i++) {
                ASSERT_NEAR(((float *)back->data)[i], tiles * ((float *)x->data)[i], 1e-5 * tiles);
            }
        }
    }

    // The documented values: [1, 2] into [4, 2], and [4, 2] of 1..8 back into [2].
    kt::Ctx ctx;
    tesk_tensor *v = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 4, 2);
    for (int i = 0; i < 8; i++) ((float *)v->data)[i] = (float)(i + 1);
    tesk_tensor *two = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 2);
    tesk_tensor *back = tesk_repeat_back(ctx, v, two);
    ASSERT_EQ(kt::run(kt::graph_of(ctx, back), 1), TESK_STATUS_SUCCESS);
    // Element 0 of the [2] result collects positions with even index along dim 0, that is 1 + 3 +
    // 5 + 7 = 16, and element 1 collects 2 + 4 + 6 + 8 = 20.
    EXPECT_EQ(((float *)back->data)[0], 16.0f);
    EXPECT_EQ(((float *)back->data)[1], 20.0f);
}

// ---- concatenation ----------------------------------------------------------------------

TEST(CpuLayout, ConcatJoinsAlongEveryDimension) {
    std::mt19937 rng(5);
    for (tesk_type type : {TESK_TYPE_F32, TESK_TYPE_F16, TESK_TYPE_I32, TESK_TYPE_BF16}) {
        for (int dim = 0; dim < 4; dim++) {
            for (bool transposed : {false, true}) {
                kt::Ctx ctx;
                const int64_t na[4] = {5, 3, 2, 2};
                int64_t nb[4] = {5, 3, 2, 2};
                // b matches a except along dim, where it has 7 values when joining rows and 1
                // otherwise.
                nb[dim] = dim == 0 ? 7 : 1;
                // Only a is ever transposed, so the kernel must read a strided first input next to
                // a dense second one.
                tesk_tensor *a = make_input(ctx, type, na, transposed, rng);
                tesk_tensor *b = make_input(ctx, type, nb, false, rng);
                tesk_tensor *out = tesk_concat(ctx, a, b, dim);
                compute_all_threads(kt::graph_of(ctx, out), out);
                for (int64_t i = 0; i < tesk_nelements(out); i++) {
                    int64_t o[4];
                    kt::coords(out, i, o);
                    const bool from_a = o[dim] < na[dim];
                    int64_t s[4] = {o[0], o[1], o[2], o[3]};
                    // Coordinates past a's size along dim index into b shifted back; with dim 0
                    // and na[0] = 5, output o0 = 6 comes from b at s0 = 1.
                    if (!from_a) s[dim] -= na[dim];
                    const tesk_tensor *src = from_a ? a : b;
                    ASSERT_EQ(memcmp(kt::elem_addr(out, o[0], o[1], o[2], o[3]),
                                     kt::elem_addr(src, s[0], s[1], s[2], s[3]), tesk_type_size(type)),
                              0)
                        << tesk_type_name(type) << " dim " << dim;
                }
            }
        }
    }
}

TEST(CpuLayout, ConcatOfBlockRowsCopiesWholeBlocks) {
    kt::Ctx ctx;
    tesk_tensor *a = tesk_new_tensor_2d(ctx, TESK_TYPE_Q4_0, 64, 3);
    tesk_tensor *b = tesk_new_tensor_2d(ctx, TESK_TYPE_Q4_0, 32, 3);
    // Distinct byte patterns for a and b let the check tell which input each copied block came
    // from.
    for (size_t i = 0; i < tesk_nbytes(a); i++) ((uint8_t *)a->data)[i] = (uint8_t)i;
    for (size_t i = 0; i < tesk_nbytes(b); i++) ((uint8_t *)b->data)[i] = (uint8_t)(200 + i);
    tesk_tensor *out = tesk_concat(ctx, a, b, 0);
    // 64 and 32 values join into rows of 96.
    ASSERT_EQ(out->ne[0], 96);
    compute_all_threads(kt::graph_of(ctx, out), out);
    for (int r = 0; r < 3; r++) {
        // The 36 bytes are a's two blocks at the start of each output row; the single 18-byte
        // block of b follows them.
        EXPECT_EQ(memcmp(kt::elem_addr(out, 0, r), kt::elem_addr(a, 0, r), 36), 0);
        EXPECT_EQ(memcmp(kt::elem_addr(out, 2, r), kt::elem_addr(b, 0, r), 18), 0);  // third block
    }
}

// ---- fill and triangle --------------------------------------------------------------------

TEST(CpuLayout, FillSetsEveryValue) {
    for (tesk_type type : {TESK_TYPE_F32, TESK_TYPE_F16}) {
        kt::Ctx ctx;
        // An odd 13 x 5 x 3 shape gives uneven thread splits.
        tesk_tensor *x = tesk_new_tensor_3d(ctx, type, 13, 5, 3);
        tesk_tensor *out = tesk_fill(ctx, x, 65520.0f);
        compute_all_threads(kt::graph_of(ctx, out), out);
        for (int64_t i = 0; i < tesk_nelements(out); i++) {
            if (type == TESK_TYPE_F32) {
                ASSERT_EQ(((float *)out->data)[i], 65520.0f);
            } else {
                ASSERT_EQ(((uint16_t *)out->data)[i], 0x7C00);  // past the half range
            }
        }
    }
}

TEST(CpuLayout, TriKeepsOneTriangle) {
    // Kept counts per matrix for the four types over a 3 x 3 matrix: 6 with the diagonal and 3
    // without it, on each side.
    const int counts[4] = {6, 3, 6, 3};
    for (int type = 0; type < 4; type++) {
        kt::Ctx ctx;
        tesk_tensor *x = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, 3, 3, 2);
        // All ones, so the nonzero count equals the number of elements kept.
        for (int i = 0; i < 18; i++) ((float *)x->data)[i] = 1.0f;
        tesk_tensor *out = tesk_tri(ctx, x, (tesk_tri_type)type);
        compute_all_threads(kt::graph_of(ctx, out), out);
        for (int m = 0; m < 2; m++) {
            int kept = 0;
            for (int i = 0; i < 3; i++) {
                for (int j = 0; j < 3; j++) {
                    // Index m * 9 + i * 3 + j reads matrix m, row i and column j.
                    const float v = ((float *)out->data)[m * 9 + i * 3 + j];
                    const bool keep = type == 0 ? j >= i : type == 1 ? j > i : type == 2 ? j <= i : j < i;
                    EXPECT_EQ(v, keep ? 1.0f : 0.0f) << "type " << type;
                    kept += v != 0.0f;
                }
            }
            EXPECT_EQ(kept, counts[type]);
        }
    }
}

TEST(CpuLayoutDeathTest, RefusedLayouts) {
    auto concat_dim4 = [] {
        kt::Ctx ctx;
        tesk_tensor *a = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 3, 2);
        tesk_tensor *out = tesk_concat(ctx, a, a, 1);
        // The concat dimension sits in op_params[0], as the failed assertion shows; 4 is past the
        // last dimension.
        out->op_params[0] = 4;
        compute_graph(kt::graph_of(ctx, out), 1);
    };
    EXPECT_DEATH(concat_dim4(), HasSubstr("TESK_ASSERT(dim >= 0 && dim < 4) failed"));
    auto tri_bad = [] {
        kt::Ctx ctx;
        tesk_tensor *x = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 3, 3);
        tesk_tensor *out = tesk_tri(ctx, x, TESK_TRI_TYPE_LOWER);
        // The tri type parameter is set past the four types checked in TriKeepsOneTriangle.
        out->op_params[0] = 4;
        compute_graph(kt::graph_of(ctx, out), 1);
    };
    EXPECT_DEATH(tri_bad(), HasSubstr("invalid tri type"));
    auto fill_i32 = [] {
        kt::Ctx ctx;
        tesk_tensor *x = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 3);
        tesk_tensor *out = tesk_fill(ctx, x, 1.0f);
        // Both tensors are retyped after construction so only the fill kernel's type check can
        // refuse.
        x->type = out->type = TESK_TYPE_I32;
        compute_graph(kt::graph_of(ctx, out), 1);
    };
    EXPECT_DEATH(fill_i32(), HasSubstr("unsupported type for tesk_compute_forward_fill: i32"));
    auto repeat_i8 = [] {
        kt::Ctx ctx;
        tesk_tensor *x = tesk_new_tensor_1d(ctx, TESK_TYPE_I8, 3);
        // An 8-bit integer source has no repeat kernel, so the run dies with a fatal error.
        compute_graph(kt::graph_of(ctx, tesk_repeat_4d(ctx, x, 6, 1, 1, 1)), 1);
    };
    EXPECT_DEATH(repeat_i8(), HasSubstr("fatal error"));
}

}  // namespace
