// ADD, SUB, MUL and DIV on the CPU engine against a scalar reference written
// here: every accepted type combination, broadcast shapes, sources with rows
// apart, strided or permuted, in-place nodes and thread counts 1 to 8; the
// narrowing of special results; the refusals; the vector rows against their
// scalar twins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binary-ops.h"
#include "elementwise_test.h"

namespace {

using namespace ew;
using testing::HasSubstr;

constexpr tesk_type F32 = TESK_TYPE_F32;
constexpr tesk_type F16 = TESK_TYPE_F16;
constexpr tesk_type BF16 = TESK_TYPE_BF16;

// Combinations the kernels accept. Each names dst's type first, then src0's and src1's.
struct TypeCombo {
    tesk_type dst, src0, src1;
};
const TypeCombo kCombos[] = {
    {F32, F32, F32},    {F16, F16, F16},   {F16, F16, F32},  {F32, F16, F32},
    {BF16, BF16, BF16}, {BF16, BF16, F32}, {F32, BF16, F32},
};

struct Shapes {
    int64_t a[4];
    int64_t b[4];
    const char *what;
};
// Each b dimension divides the matching a dimension, which broadcasting requires. In "a third of a
// row", a row of 12 repeats a b row of 4 three times.
const Shapes kShapes[] = {
    {{7, 3, 2, 2}, {7, 3, 2, 2}, "same shape"},
    {{33, 5, 1, 1}, {33, 1, 1, 1}, "one bias row"},
    {{9, 4, 3, 1}, {1, 1, 1, 1}, "one element"},
    {{12, 2, 1, 1}, {4, 1, 1, 1}, "a third of a row"},
    {{5, 3, 4, 2}, {5, 3, 1, 2}, "ne12 = 1"},
    {{1000, 1, 1, 1}, {1000, 1, 1, 1}, "one long row"},
    {{6, 4, 6, 3}, {3, 2, 3, 1}, "repeated in every dimension"},
};

// The values are consecutive, so the test loops over them as ints from kPacked to kInPlace.
enum Layout { kPacked, kSrc0RowsApart, kSrc1Strided, kSrc0Permuted, kInPlace };
const char *const kLayoutNames[] = {"packed", "src0 rows apart", "src1 strided", "src0 permuted", "in place"};

const tesk_op kOps[] = {TESK_OP_ADD, TESK_OP_SUB, TESK_OP_MUL, TESK_OP_DIV};

// DIV and any op not listed fall to division. Callers pass only the four ops in kOps.
float apply(tesk_op op, float a, float b) {
    switch (op) {
        case TESK_OP_ADD:
            return a + b;
        case TESK_OP_SUB:
            return a - b;
        case TESK_OP_MUL:
            return a * b;
        default:
            return a / b;
    }
}

// ADD maps to the non-quantized add kernel. The other three ops have one kernel each.
tesk_compute_forward_t kernel_of(tesk_op op) {
    switch (op) {
        case TESK_OP_ADD:
            return tesk_compute_forward_add_non_quantized;
        case TESK_OP_SUB:
            return tesk_compute_forward_sub;
        case TESK_OP_MUL:
            return tesk_compute_forward_mul;
        default:
            return tesk_compute_forward_div;
    }
}

tesk_tensor *make_source(tesk_context *ctx, tesk_type type, const int64_t ne[4], Layout layout,
                         bool is_src0) {
    // Only src0 is given padded rows or a permuted layout, and only src1 a stride; any other
    // request gives a packed tensor.
    if (is_src0 && layout == kSrc0RowsApart) return padded_rows(ctx, type, ne, 3);
    if (is_src0 && layout == kSrc0Permuted) {
        // The base holds ne1 and ne2 swapped, and permuting axes 1 and 2 swaps them back. The view
        // then has shape ne but non-contiguous strides.
        tesk_tensor *base = tesk_new_tensor_4d(ctx, type, ne[0], ne[2], ne[1], ne[3]);
        return tesk_permute(ctx, base, 0, 2, 1, 3);
    }
    if (!is_src0 && layout == kSrc1Strided) {
        // The base rows are twice as long as ne0, and strided_view takes every second element of
        // them.
        tesk_tensor *base = tesk_new_tensor_4d(ctx, type, 2 * ne[0], ne[1], ne[2], ne[3]);
        return strided_view(ctx, base, ne, 2);
    }
    return tesk_new_tensor(ctx, type, 4, ne);
}

// A node built by hand, so that every type combination can be given.
tesk_tensor *make_node(tesk_context *ctx, tesk_op op, tesk_type dst_type, tesk_tensor *a, tesk_tensor *b,
                       bool inplace) {
    // In place, dst is a view of a and shares its data, so the kernel overwrites src0. Otherwise
    // dst is a fresh tensor of a's shape in dst_type.
    tesk_tensor *dst = inplace ? tesk_view_tensor(ctx, a) : tesk_new_tensor(ctx, dst_type, 4, a->ne);
    dst->op = op;
    dst->src[0] = a;
    dst->src[1] = b;
    return dst;
}

// The expected bits of dst(i) from the inputs as they were before the computation.
std::vector<uint32_t> expected(const tesk_tensor *dst, tesk_type dst_type, tesk_op op, const tesk_tensor *a,
                               const tesk_tensor *b) {
    std::vector<uint32_t> want;
    // The reference is computed before any run, so in-place nodes compare against src0's original
    // values.
    for_each_index(dst, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const float v = apply(op, get(a, i0, i1, i2, i3),
                              get(b, i0 % b->ne[0], i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3]));
        // F16 and BF16 results are narrowed by the test's own converters, and F32 keeps its bits.
        if (dst_type == F16) {
            want.push_back(float_to_half(v));
        } else if (dst_type == BF16) {
            want.push_back(float_to_bf16(v));
        } else {
            want.push_back(bits(v));
        }
    });
    return want;
}

void expect_bits(const tesk_tensor *dst, const std::vector<uint32_t> &want, const std::string &label) {
    size_t k = 0;
    int failures = 0;
    // The walk order matches expected's, so want[k] lines up with each element.
    for_each_index(dst, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const uint32_t got = raw(dst, i0, i1, i2, i3);
        const uint32_t w = want[k++];
        // F32 goes through same_value, while the narrow types must match bit for bit.
        const bool ok = dst->type == F32 ? same_value(from_bits(got), from_bits(w)) : got == w;
        // Only the first three mismatches per call are reported, so a broken kernel gives short
        // output.
        if (!ok && failures++ < 3) {
            ADD_FAILURE() << label << ": dst(" << i0 << "," << i1 << "," << i2 << "," << i3 << ") bits 0x"
                          << std::hex << got << ", expected 0x" << w << std::dec << " (seed " << kSeed << ")";
        }
    });
}

TEST(CpuBinary, EveryTypeShapeLayoutAndThreadCount) {
    std::mt19937 rng(kSeed);
    for (const Shapes &s : kShapes) {
        for (const TypeCombo &tc : kCombos) {
            for (int layout = kPacked; layout <= kInPlace; layout++) {
                // In place needs dst in src0's type.
                if (layout == kInPlace && tc.dst != tc.src0) continue;
                for (tesk_op op : kOps) {
                    Context c(8u << 20);
                    tesk_tensor *a = make_source(c.ctx, tc.src0, s.a, (Layout)layout, true);
                    tesk_tensor *b = make_source(c.ctx, tc.src1, s.b, (Layout)layout, false);
                    fill_random(a, rng);
                    fill_random(b, rng, 0.25f, 2.0f);
                    // The snapshot records both inputs so they can be restored. The in-place
                    // layout overwrites a on every run.
                    Snapshot inputs;
                    inputs.add(a);
                    inputs.add(b);
                    tesk_tensor *dst = make_node(c.ctx, op, tc.dst, a, b, layout == kInPlace);
                    const std::vector<uint32_t> want = expected(dst, tc.dst, op, a, b);
                    const std::string label = std::string(tesk_op_name(op)) + " " + s.what + " " +
                                              tesk_type_name(tc.dst) + "=" + tesk_type_name(tc.src0) + "," +
                                              tesk_type_name(tc.src1) + " " + kLayoutNames[layout];
                    // Each thread count runs the whole node. for_splits then calls the op's kernel
                    // directly on dst for each split.
                    for_threads(c.ctx, dst, inputs, [&](int nth) {
                        expect_bits(dst, want, label + " threads " + std::to_string(nth));
                    });
                    for_splits(kernel_of(op), dst, inputs, [&](int nth) {
                        expect_bits(dst, want, label + " split " + std::to_string(nth));
                    });
                    // Stops at the first failing combination rather than running all the rest.
                    if (HasFailure()) return;
                }
            }
        }
    }
}

// The forms the speech graphs build: F32 residual sums and bias rows through
// the constructors, in place and not.
TEST(CpuBinary, ConstructorNodesOfTheSpeechGraphs) {
    std::mt19937 rng(kSeed);
    Context c;
    // x and res are 384 × 37, while bias and gain are single rows of 384 broadcast over all 37
    // rows.
    tesk_tensor *x = tesk_new_tensor_2d(c.ctx, F32, 384, 37);
    tesk_tensor *bias = tesk_new_tensor_1d(c.ctx, F32, 384);
    tesk_tensor *gain = tesk_new_tensor_1d(c.ctx, F32, 384);
    tesk_tensor *res = tesk_new_tensor_2d(c.ctx, F32, 384, 37);
    for (tesk_tensor *t : {x, bias, gain, res}) fill_random(t, rng);
    Snapshot inputs;
    for (tesk_tensor *t : {x, bias, gain, res}) inputs.add(t);

    struct Case {
        tesk_tensor *node;
        tesk_op op;
        tesk_tensor *a, *b;
    } cases[] = {
        {tesk_add(c.ctx, x, bias), TESK_OP_ADD, x, bias},
        {tesk_mul(c.ctx, x, gain), TESK_OP_MUL, x, gain},
        {tesk_add(c.ctx, x, res), TESK_OP_ADD, x, res},
        {tesk_add_inplace(c.ctx, x, bias), TESK_OP_ADD, x, bias},
        {tesk_mul_inplace(c.ctx, x, gain), TESK_OP_MUL, x, gain},
    };
    for (const Case &k : cases) {
        // Restored before each case, since the in-place cases overwrite x. The expected values are
        // taken from x's restored contents.
        inputs.restore();
        const std::vector<uint32_t> want = expected(k.node, F32, k.op, k.a, k.b);
        for_threads(c.ctx, k.node, inputs, [&](int nth) {
            expect_bits(k.node, want, std::string(tesk_op_name(k.op)) + " threads " + std::to_string(nth));
        });
    }
}

// Results at the edges of the narrowing rules, with src0 = 0 so that the
// F32 operand is the result before narrowing.
TEST(CpuBinary, NarrowingOfSpecialResults) {
    Context c;
    // src0 is zeroed, so each result equals its F32 addend before narrowing.
    const float nan = std::nanf("");
    struct Case {
        tesk_type type;
        std::vector<float> addend;
        std::vector<uint32_t> want;
    } cases[] = {
        {F16,
         {65519.0f, 65520.0f, -65520.0f, nan, -nan, 0x1p-24f, 0x1p-25f, 1.0f + 0x1p-11f},
         {0x7BFF, 0x7C00, 0xFC00, 0x7E00, 0xFE00, 0x0001, 0x0000, 0x3C00}},
        {BF16,
         {1.0f + 0x1p-8f, 1.0f + 3 * 0x1p-8f, from_bits(0x7F800001u), 3.4e38f, -nan},
         {0x3F80, 0x3F82, 0x7FC0, 0x7F80, 0xFFC0}},
    };
    for (const Case &k : cases) {
        const int64_t n = (int64_t)k.addend.size();
        tesk_tensor *a = tesk_new_tensor_1d(c.ctx, k.type, n);
        tesk_tensor *b = tesk_new_tensor_1d(c.ctx, F32, n);
        memset(a->data, 0, tesk_nbytes(a));
        memcpy(b->data, k.addend.data(), (size_t)n * 4);
        tesk_tensor *dst = tesk_add(c.ctx, a, b);
        ASSERT_EQ(dst->type, k.type);
        Snapshot inputs;
        inputs.add(a);
        inputs.add(b);
        // The same expected bits hold at every thread count, so nth is unused.
        for_threads(c.ctx, dst, inputs, [&](int) {
            for (int64_t i = 0; i < n; i++)
                EXPECT_EQ(raw(dst, i), k.want[(size_t)i]) << tesk_type_name(k.type) << " " << i;
        });
    }
}

TEST(CpuBinary, OperandOrderAndDivisionByZero) {
    Context c;
    tesk_tensor *a = tesk_new_tensor_1d(c.ctx, F32, 4);
    tesk_tensor *b = tesk_new_tensor_1d(c.ctx, F32, 4);
    fill_values(a, {5.0f, 5.0f, -1.0f, 0.0f});
    fill_values(b, {2.0f, 2.0f, 0.0f, 0.0f});
    tesk_tensor *sub = tesk_sub(c.ctx, a, b);
    tesk_tensor *div = tesk_div(c.ctx, a, b);
    tesk_cgraph *graph = tesk_new_graph(c.ctx);
    tesk_build_forward_expand(graph, sub);
    tesk_build_forward_expand(graph, div);
    // Computes the two nodes in one graph with 2 threads.
    ASSERT_EQ(compute_graph(graph, 2), TESK_STATUS_SUCCESS);
    // 5 - 2 = 3 and 5 / 2 = 2.5 show src0 is the left operand. -1 / 0 gives -infinity, and 0 / 0
    // gives NaN.
    EXPECT_EQ(get(sub, 0), 3.0f);
    EXPECT_EQ(get(div, 1), 2.5f);
    EXPECT_EQ(get(div, 2), -INFINITY);
    EXPECT_TRUE(std::isnan(get(div, 3)));
}

// A src1 view with one element per row takes the dense path whatever its stride.
TEST(CpuBinary, OneElementRowsIgnoreTheirStride) {
    Context c;
    std::mt19937 rng(kSeed);
    tesk_tensor *a = tesk_new_tensor_2d(c.ctx, F32, 17, 6);
    tesk_tensor *base = tesk_new_tensor_2d(c.ctx, F32, 3, 6);
    fill_random(a, rng);
    fill_random(base, rng);
    // b has one element per row over 6 rows, so each row of a is multiplied by a single value.
    const int64_t ne[4] = {1, 6, 1, 1};
    tesk_tensor *b = strided_view(c.ctx, base, ne, 7);
    tesk_tensor *dst = tesk_mul(c.ctx, a, b);
    Snapshot inputs;
    inputs.add(a);
    inputs.add(base);
    const std::vector<uint32_t> want = expected(dst, F32, TESK_OP_MUL, a, b);
    for_threads(c.ctx, dst, inputs,
                [&](int nth) { expect_bits(dst, want, "threads " + std::to_string(nth)); });
}

// ---- refusals --------------------------------------------------------------------------

void run_alone(void (*kernel)(const tesk_compute_params *, tesk_tensor *), tesk_tensor *dst) {
    // Calls the kernel directly with this fixed parameter block, outside any graph, so the
    // kernel's own checks are what end the process.
    tesk_compute_params params = {0, 1, 0, nullptr, nullptr, false};
    kernel(&params, dst);
}

TEST(CpuBinaryDeathTest, RefusesOtherTypeCombinations) {
    Context c;
    tesk_tensor *a = tesk_new_tensor_1d(c.ctx, F32, 4);
    tesk_tensor *b = tesk_new_tensor_1d(c.ctx, F16, 4);
    // make_node skips the constructors' checks, so the kernel sees an F32 × F16 pair that is not
    // in its table.
    tesk_tensor *dst = make_node(c.ctx, TESK_OP_MUL, F32, a, b, false);
    EXPECT_DEATH(run_alone(tesk_compute_forward_mul, dst),
                 HasSubstr("binary_op: unsupported types: dst: f32, src0: f32, src1: f16"));
    tesk_tensor *a2 = tesk_new_tensor_1d(c.ctx, F32, 4);
    tesk_tensor *b2 = tesk_new_tensor_1d(c.ctx, F32, 4);
    tesk_tensor *dst2 = make_node(c.ctx, TESK_OP_ADD, F16, a2, b2, false);
    EXPECT_DEATH(run_alone(tesk_compute_forward_add_non_quantized, dst2),
                 HasSubstr("binary_op: unsupported types: dst: f16, src0: f32, src1: f32"));
}

TEST(CpuBinaryDeathTest, RefusesShapesAndLayoutsItCannotWalk) {
    Context c;
    tesk_tensor *a = tesk_new_tensor_2d(c.ctx, F32, 6, 4);
    // 6 is not a multiple of 4, so b cannot repeat across a row of a.
    tesk_tensor *b = tesk_new_tensor_2d(c.ctx, F32, 4, 4);  // 4 does not divide 6
    tesk_tensor *dst = make_node(c.ctx, TESK_OP_SUB, F32, a, b, false);
    EXPECT_DEATH(run_alone(tesk_compute_forward_sub, dst),
                 HasSubstr("tesk_can_repeat(src1, src0) && tesk_are_same_shape(src0, dst)"));

    tesk_tensor *t = tesk_transpose(c.ctx, tesk_new_tensor_2d(c.ctx, F32, 4, 6));
    tesk_tensor *row = tesk_new_tensor_1d(c.ctx, F32, 6);
    tesk_tensor *dst2 = make_node(c.ctx, TESK_OP_DIV, F32, t, row, false);
    // The transposed src0 has an element stride different from its type size, which the kernel
    // asserts against.
    EXPECT_DEATH(run_alone(tesk_compute_forward_div, dst2), HasSubstr("nb00 == sizeof(src0_t)"));

    tesk_tensor *dst3 = make_node(c.ctx, TESK_OP_MUL, F32, a, row, false);
    // dst is built with a's shape, then shortened, so only the shape check can refuse it.
    dst3->ne[1] = 2;  // dst shorter than src0
    EXPECT_DEATH(run_alone(tesk_compute_forward_mul, dst3),
                 HasSubstr("tesk_can_repeat(src1, src0) && tesk_are_same_shape(src0, dst)"));
}

// ---- vector rows against their twins -------------------------------------------------------

TEST(CpuBinaryRows, VectorRowsMatchTheScalarTwinsBitForBit) {
    std::mt19937 rng(kSeed);
    std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
    const tesk_binary_kind kinds[] = {TESK_BINARY_ADD, TESK_BINARY_SUB, TESK_BINARY_MUL, TESK_BINARY_DIV};
    // The sizes include zero and values on each side of 8, 32 and 64, so every partial-block
    // remainder is exercised.
    for (int64_t n : {0, 1, 3, 7, 8, 9, 31, 32, 33, 64, 100, 1027}) {
        // Each buffer is one longer than n. The extra element stays -1 in both outputs, so the
        // memcmp over n + 1 catches any write past n.
        std::vector<float> x((size_t)n + 1), y((size_t)n + 1);
        for (auto &v : x) v = dist(rng);
        for (auto &v : y) v = dist(rng);
        for (tesk_binary_kind k : kinds) {
            std::vector<float> got((size_t)n + 1, -1.0f), want((size_t)n + 1, -1.0f);
            tesk_vec_binary_f32(k, n, got.data(), x.data(), y.data());
            tesk_vec_binary_f32_generic(k, n, want.data(), x.data(), y.data());
            EXPECT_EQ(0, memcmp(got.data(), want.data(), got.size() * 4)) << "kind " << k << " n " << n;

            // The scalar variant takes one broadcast value, y[0], in place of a second row.
            tesk_vec_binary_scalar_f32(k, n, got.data(), x.data(), y[0]);
            tesk_vec_binary_scalar_f32_generic(k, n, want.data(), x.data(), y[0]);
            EXPECT_EQ(0, memcmp(got.data(), want.data(), got.size() * 4))
                << "scalar kind " << k << " n " << n;

            // In place: z is x.
            std::vector<float> inplace = x;
            // Destination and source are the same buffer. The result must still match the
            // out-of-place generic result on the first n elements.
            tesk_vec_binary_f32(k, n, inplace.data(), inplace.data(), y.data());
            tesk_vec_binary_f32_generic(k, n, want.data(), x.data(), y.data());
            EXPECT_EQ(0, memcmp(inplace.data(), want.data(), (size_t)n * 4))
                << "in place kind " << k << " n " << n;
        }
    }
}

}  // namespace
