// Operation constructors of arithmetic, reductions, repetition, activations,
// normalisation, matrix products, scaling, region writes, copies, reshapes, views
// and permutations: the node each records (type, sizes, strides, kind, parameter
// words, sources, name) and the conditions that refuse their operands.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <array>
#include <string>
#include <vector>

#include "tesk-impl.h"

namespace {

// Capacity, in tensor headers, of every no-alloc context in this file. The largest single test
// here, the unary-forms one, builds 41 tensors (1 input, 21 plain results and 19 in-place
// results).
constexpr size_t kMaxTensors = 64;

// Sizes the context for 64 tensor headers only, with the third parameter set. With that flag
// tensors get no data, as the checks on `data` in the node table and in the no-alloc view test
// expect. Each test must stay under 64 tensors or creation runs out of room.
tesk_context *no_alloc_ctx() {
    tesk_init_params params = {kMaxTensors * tesk_tensor_overhead(), nullptr, true};
    return tesk_context_create(params);
}

// A named input tensor with the given sizes (missing sizes are 1).
tesk_tensor *in(tesk_context *ctx, const char *name, tesk_type type, std::initializer_list<int64_t> sizes) {
    // Every entry starts at 1, so a shape like {768} becomes a 768-long row with the later sizes
    // at 1. `n` counts the given sizes and becomes the dimension count, so callers pass at most
    // four.
    int64_t ne[TESK_MAX_DIMS] = {1, 1, 1, 1};
    int n = 0;
    for (int64_t s : sizes) ne[n++] = s;
    tesk_tensor *t = tesk_new_tensor(ctx, type, n, ne);
    // Each input is named so that the node table can identify sources by `name` and derived names
    // such as "x (view)" have a known stem.
    tesk_set_name(t, name);
    return t;
}

// Returns the bit pattern of a float as an int32, which is how float parameters appear in
// `op_params`. Expected words are therefore compared bit for bit, not numerically.
int32_t w(float f) {
    int32_t i;
    memcpy(&i, &f, sizeof(i));
    return i;
}

// The text the assertion reporter prints for a failed condition, as a pattern.
std::string assert_text(const std::string &cond) {
    // Builds the regular expression EXPECT_DEATH matches against the child's output. Regex
    // metacharacters in the condition are backslash-escaped so the condition text matches
    // literally. For "tesk_can_repeat(b, a)" the pattern is TESK_ASSERT\(tesk_can_repeat\(b, a\)\)
    // failed. Characters such as '-', '>', '=' and '!' are left as they are.
    std::string re = "TESK_ASSERT\\(";
    for (char c : cond) {
        if (strchr("()[]{}.*+?^$|\\", c) != nullptr) re += '\\';
        re += c;
    }
    return re + "\\) failed";
}

// Checks that strides are those of a freshly laid-out tensor. The node table applies it only to
// results that are not views. For F32 {768, 1500, 1, 1} the expected strides are 4, 3072, 4608000
// and 4608000.
void expect_dense(const tesk_tensor *t) {
    const size_t ts = tesk_type_size(t->type);
    EXPECT_EQ(t->nb[0], ts);
    // The row stride counts blocks, not elements: `tesk_type_size` is per block and `ne[0]` is
    // divided by the block size. For unblocked types the block size is 1 and this reduces to ts *
    // ne[0].
    EXPECT_EQ(t->nb[1], ts * (size_t)(t->ne[0] / tesk_blck_size(t->type)));
    EXPECT_EQ(t->nb[2], t->nb[1] * (size_t)t->ne[1]);
    EXPECT_EQ(t->nb[3], t->nb[2] * (size_t)t->ne[2]);
}

// ---- the node table ---------------------------------------------------------------------

constexpr const char *kSelf = "(self)";

// One expected node: a builder that makes the inputs and the operation in a given context, and the
// result's type, sizes, kind, parameter words, sources, name and view root.
struct NodeRow {
    // Becomes the instance name, so it must be unique and use only letters, digits and
    // underscores.
    const char *label;
    // A plain function pointer, so the builders are capture-free lambdas. They create every input
    // through `in` so the source names are known.
    tesk_tensor *(*build)(tesk_context *ctx);
    tesk_type type;
    // All four sizes, with unused dimensions at 1.
    std::array<int64_t, 4> ne;
    tesk_op op;
    std::vector<int32_t> words;      // the leading words; all later ones must be zero
    std::vector<const char *> srcs;  // names of the sources in order, kSelf for the node itself
    // The full expected name of the result. It is "" where the constructor gives the result no
    // derived name.
    const char *name;
    const char *view_of;  // name of the root the result views, or null for a new tensor
};

// Lets gtest print a row as its label instead of as raw bytes when a parameterised test fails.
void PrintTo(const NodeRow &row, std::ostream *os) {
    *os << row.label;
}

// Builds the table fresh on each call. It holds only pointers to string literals and capture-free
// lambdas, so copies are cheap.
std::vector<NodeRow> node_rows() {
    constexpr tesk_type F32 = TESK_TYPE_F32, F16 = TESK_TYPE_F16, I32 = TESK_TYPE_I32;
    return {
        // element-wise arithmetic
        {"add_bias_over_rows",
         [](tesk_context *c) {
             // `bias` {768} repeats 1500 times along dimension 1 to cover `x`. The result takes
             // `x`'s shape and type and gets no name.
             return tesk_add(c, in(c, "x", F32, {768, 1500}), in(c, "bias", F32, {768}));
         },
         F32,
         {768, 1500, 1, 1},
         TESK_OP_ADD,
         {},
         {"x", "bias"},
         "",
         nullptr},
        {"add_inplace",
         [](tesk_context *c) {
             // The in-place form returns a view of `x` with x's shape. The name is x's name plus "
             // (view)".
             return tesk_add_inplace(c, in(c, "x", F32, {8, 3}), in(c, "y", F32, {8, 3}));
         },
         F32,
         {8, 3, 1, 1},
         TESK_OP_ADD,
         {},
         {"x", "y"},
         "x (view)",
         "x"},
        {"add_both_empty",
         [](tesk_context *c) {
             // Both operands empty is accepted: zero rows repeat into zero rows. An empty `b`
             // against a non-empty `a` is refused in the death table.
             return tesk_add(c, in(c, "x", F32, {4, 0}), in(c, "y", F32, {4, 0}));
         },
         F32,
         {4, 0, 1, 1},
         TESK_OP_ADD,
         {},
         {"x", "y"},
         "",
         nullptr},
        {"add_cast_f16_to_f32",
         [](tesk_context *c) {
             // The result type is the third argument, F32 here, not the F16 type of `h`. `r` {64}
             // repeats over h's 4 rows.
             return tesk_add_cast(c, in(c, "h", F16, {64, 4}), in(c, "r", F32, {64}), TESK_TYPE_F32);
         },
         F32,
         {64, 4, 1, 1},
         TESK_OP_ADD,
         {},
         {"h", "r"},
         "",
         nullptr},
        {"add_id",
         [](tesk_context *c) {
             // `ids` {3, 2} matches a's ne[1] = 3 and ne[2] = 2, and `b` has a's row length 16.
             // The result keeps a's shape.
             return tesk_add_id(c, in(c, "a", F32, {16, 3, 2}), in(c, "b", F32, {16, 5}),
                                in(c, "ids", I32, {3, 2}));
         },
         F32,
         {16, 3, 2, 1},
         TESK_OP_ADD_ID,
         {},
         {"a", "b", "ids"},
         "",
         nullptr},
        {"add1",
         [](tesk_context *c) {
             // `s` has a single element, which the death row for add1 requires of the second
             // operand.
             return tesk_add1(c, in(c, "a", F32, {5, 3}), in(c, "s", F32, {1}));
         },
         F32,
         {5, 3, 1, 1},
         TESK_OP_ADD1,
         {},
         {"a", "s"},
         "",
         nullptr},
        {"add1_impl_inplace",
         [](tesk_context *c) {
             // The impl with `true` records the same node as the in-place wrapper: a view of `a`
             // named "a (view)".
             return tesk_add1_impl(c, in(c, "a", F32, {5, 3}), in(c, "s", F32, {1}), true);
         },
         F32,
         {5, 3, 1, 1},
         TESK_OP_ADD1,
         {},
         {"a", "s"},
         "a (view)",
         "a"},
        {"acc",
         [](tesk_context *c) {
             // Words 0 to 3 record nb1, nb2, nb3 and the offset in bytes as passed. Word 4 is 0
             // for the copying form. The result keeps a's shape.
             return tesk_acc(c, in(c, "a", F32, {8, 4}), in(c, "b", F32, {4, 2}), 32, 128, 128, 8);
         },
         F32,
         {8, 4, 1, 1},
         TESK_OP_ACC,
         {32, 128, 128, 8, 0},
         {"a", "b"},
         "",
         nullptr},
        {"acc_inplace",
         [](tesk_context *c) {
             // Only word 4 differs from the copying form. It becomes 1, and the result is a view
             // of `a`.
             return tesk_acc_inplace(c, in(c, "a", F32, {8, 4}), in(c, "b", F32, {4, 2}), 32, 128, 128, 8);
         },
         F32,
         {8, 4, 1, 1},
         TESK_OP_ACC,
         {32, 128, 128, 8, 1},
         {"a", "b"},
         "a (view)",
         "a"},
        {"sub",
         [](tesk_context *c) {
             // `b` {6, 2} repeats twice along dimension 1 to fill a's {6, 4}, and the F16 type
             // carries into the result.
             return tesk_sub(c, in(c, "a", F16, {6, 4}), in(c, "b", F16, {6, 2}));
         },
         F16,
         {6, 4, 1, 1},
         TESK_OP_SUB,
         {},
         {"a", "b"},
         "",
         nullptr},
        {"mul_scale_of_norm",
         [](tesk_context *c) {
             return tesk_mul(c, in(c, "n", F32, {384, 1500}), in(c, "g", F32, {384}));
         },
         F32,
         {384, 1500, 1, 1},
         TESK_OP_MUL,
         {},
         {"n", "g"},
         "",
         nullptr},
        {"mul_impl_inplace",
         [](tesk_context *c) {
             // `b` {1, 4} broadcasts along dimension 0. Its single column repeats 6 times per row.
             return tesk_mul_impl(c, in(c, "a", F32, {6, 4}), in(c, "b", F32, {1, 4}), true);
         },
         F32,
         {6, 4, 1, 1},
         TESK_OP_MUL,
         {},
         {"a", "b"},
         "a (view)",
         "a"},
        {"div",
         [](tesk_context *c) {
             // `b` {1, 1, 2} broadcasts over both of a's inner dimensions.
             return tesk_div(c, in(c, "a", F32, {6, 4, 2}), in(c, "b", F32, {1, 1, 2}));
         },
         F32,
         {6, 4, 2, 1},
         TESK_OP_DIV,
         {},
         {"a", "b"},
         "",
         nullptr},
        {"div_inplace",
         [](tesk_context *c) {
             return tesk_div_inplace(c, in(c, "a", F32, {6, 4}), in(c, "b", F32, {6}));
         },
         F32,
         {6, 4, 1, 1},
         TESK_OP_DIV,
         {},
         {"a", "b"},
         "a (view)",
         "a"},
        {"dup",
         [](tesk_context *c) {
             // `dup` keeps the operand's type and shape and makes a new dense tensor, not a view.
             return tesk_dup(c, in(c, "a", F16, {7, 3}));
         },
         F16,
         {7, 3, 1, 1},
         TESK_OP_DUP,
         {},
         {"a"},
         "",
         nullptr},
        {"sqr",
         [](tesk_context *c) {
             return tesk_sqr(c, in(c, "a", F32, {7, 3}));
         },
         F32,
         {7, 3, 1, 1},
         TESK_OP_SQR,
         {},
         {"a"},
         "",
         nullptr},
        {"sqrt_inplace",
         [](tesk_context *c) {
             // In-place unary forms with a dedicated kind, such as SQRT here and COS below, are
             // views named with " (view)", like the arithmetic ones.
             return tesk_sqrt_inplace(c, in(c, "a", F32, {7, 3}));
         },
         F32,
         {7, 3, 1, 1},
         TESK_OP_SQRT,
         {},
         {"a"},
         "a (view)",
         "a"},
        {"log",
         [](tesk_context *c) { return tesk_log(c, in(c, "a", F32, {7})); },
         F32,
         {7, 1, 1, 1},
         TESK_OP_LOG,
         {},
         {"a"},
         "",
         nullptr},
        {"sin",
         [](tesk_context *c) { return tesk_sin(c, in(c, "a", F32, {7})); },
         F32,
         {7, 1, 1, 1},
         TESK_OP_SIN,
         {},
         {"a"},
         "",
         nullptr},
        {"cos_inplace",
         [](tesk_context *c) { return tesk_cos_inplace(c, in(c, "a", F32, {7})); },
         F32,
         {7, 1, 1, 1},
         TESK_OP_COS,
         {},
         {"a"},
         "a (view)",
         "a"},

        // reductions
        {"sum_keeps_type",
         [](tesk_context *c) {
             // Sums to a single element and keeps the F16 input type.
             return tesk_sum(c, in(c, "a", F16, {5, 3, 2}));
         },
         F16,
         {1, 1, 1, 1},
         TESK_OP_SUM,
         {},
         {"a"},
         "",
         nullptr},
        {"sum_rows_keeps_type",
         [](tesk_context *c) {
             // Only ne[0] collapses to 1. Each row of `a` yields one sum, and the type stays F16.
             return tesk_sum_rows(c, in(c, "a", F16, {5, 3, 2}));
         },
         F16,
         {1, 3, 2, 1},
         TESK_OP_SUM_ROWS,
         {},
         {"a"},
         "",
         nullptr},
        {"cumsum",
         [](tesk_context *c) {
             return tesk_cumsum(c, in(c, "a", F32, {5, 3}));
         },
         F32,
         {5, 3, 1, 1},
         TESK_OP_CUMSUM,
         {},
         {"a"},
         "",
         nullptr},
        {"mean_is_f32",
         [](tesk_context *c) {
             // Unlike the sums, the mean is always F32 here even for an F16 input. Each row
             // collapses to one element.
             return tesk_mean(c, in(c, "a", F16, {5, 3, 2}));
         },
         F32,
         {1, 3, 2, 1},
         TESK_OP_MEAN,
         {},
         {"a"},
         "",
         nullptr},
        {"argmax",
         [](tesk_context *c) {
             // Gives one I32 index per row: a's 3 rows become ne[0] = 3, so ne[0] of the result is
             // a's ne[1].
             return tesk_argmax(c, in(c, "a", F32, {5, 3}));
         },
         I32,
         {3, 1, 1, 1},
         TESK_OP_ARGMAX,
         {},
         {"a"},
         "",
         nullptr},
        {"count_equal",
         [](tesk_context *c) {
             // The equal-element count comes out as a single I64 value. Operands must match in
             // shape, as the death table shows.
             return tesk_count_equal(c, in(c, "a", I32, {7, 2}), in(c, "b", I32, {7, 2}));
         },
         TESK_TYPE_I64,
         {1, 1, 1, 1},
         TESK_OP_COUNT_EQUAL,
         {},
         {"a", "b"},
         "",
         nullptr},

        // repetition and joining
        {"repeat_b_only_shapes",
         [](tesk_context *c) {
             // Only the shape of `b` is used. The result is {4, 6}, and `b` is not recorded as a
             // source.
             return tesk_repeat(c, in(c, "a", F32, {1, 3}), in(c, "b", F32, {4, 6}));
         },
         F32,
         {4, 6, 1, 1},
         TESK_OP_REPEAT,
         {},
         {"a"},
         "",
         nullptr},
        {"repeat_4d",
         [](tesk_context *c) {
             // Takes the target sizes directly. {2, 3} repeats twice along each of the first two
             // dimensions to give {4, 6}.
             return tesk_repeat_4d(c, in(c, "a", F16, {2, 3}), 4, 6, 1, 1);
         },
         F16,
         {4, 6, 1, 1},
         TESK_OP_REPEAT,
         {},
         {"a"},
         "",
         nullptr},
        {"repeat_back",
         [](tesk_context *c) {
             // Reduces back to b's shape {2, 3}. As with `repeat`, only `a` is a source.
             return tesk_repeat_back(c, in(c, "a", F32, {4, 6}), in(c, "b", F32, {2, 3}));
         },
         F32,
         {2, 3, 1, 1},
         TESK_OP_REPEAT_BACK,
         {},
         {"a"},
         "",
         nullptr},
        {"concat_dim1",
         [](tesk_context *c) {
             // Sizes add along the chosen dimension, 10 + 7 = 17. Word 0 records that dimension.
             return tesk_concat(c, in(c, "a", F32, {64, 10}), in(c, "b", F32, {64, 7}), 1);
         },
         F32,
         {64, 17, 1, 1},
         TESK_OP_CONCAT,
         {1},
         {"a", "b"},
         "",
         nullptr},
        {"concat_dim3",
         [](tesk_context *c) {
             // Joining along the last dimension: 5 + 1 = 6, with the other three sizes equal.
             return tesk_concat(c, in(c, "a", F32, {2, 3, 4, 5}), in(c, "b", F32, {2, 3, 4, 1}), 3);
         },
         F32,
         {2, 3, 4, 6},
         TESK_OP_CONCAT,
         {3},
         {"a", "b"},
         "",
         nullptr},

        // activations
        {"gelu_stem",
         [](tesk_context *c) {
             // Named activations are recorded as TESK_OP_UNARY with the activation kind in word 0.
             return tesk_gelu(c, in(c, "conv", F32, {3000, 384}));
         },
         F32,
         {3000, 384, 1, 1},
         TESK_OP_UNARY,
         {TESK_UNARY_OP_GELU},
         {"conv"},
         "",
         nullptr},
        {"gelu_inplace",
         [](tesk_context *c) {
             return tesk_gelu_inplace(c, in(c, "a", F32, {16, 2}));
         },
         F32,
         {16, 2, 1, 1},
         TESK_OP_UNARY,
         {TESK_UNARY_OP_GELU},
         {"a"},
         "a (view)",
         "a"},
        {"gelu_rows_apart",
         [](tesk_context *c) {
             // The view has rows of 8 floats set 64 bytes apart, so its rows are padded. gelu
             // accepts that, and its result is a new dense {8, 4} tensor whose source is the view.
             return tesk_gelu(c, tesk_view_2d(c, in(c, "a", F32, {16, 4}), 8, 4, 64, 0));
         },
         F32,
         {8, 4, 1, 1},
         TESK_OP_UNARY,
         {TESK_UNARY_OP_GELU},
         {"a (view)"},
         "",
         nullptr},
        {"unary_impl",
         [](tesk_context *c) { return tesk_unary_impl(c, in(c, "a", F16, {6}), TESK_UNARY_OP_SIGMOID); },
         F16,
         {6, 1, 1, 1},
         TESK_OP_UNARY,
         {TESK_UNARY_OP_SIGMOID},
         {"a"},
         "",
         nullptr},
        {"xielu_large_c1",
         [](tesk_context *c) { return tesk_xielu(c, in(c, "a", F32, {6}), 30.0f, 25.0f, 0.5f, 1e-6f); },
         F32,
         {6, 1, 1, 1},
         TESK_OP_UNARY,
         {TESK_UNARY_OP_XIELU, w(30.5f), w(25.0f), w(0.5f), w(1e-6f)},
         {"a"},
         "",
         nullptr},
        {"xielu_zero_c1",
         [](tesk_context *c) { return tesk_xielu(c, in(c, "a", F32, {6}), 0.0f, 0.0f, -1.0f, 2.0f); },
         F32,
         {6, 1, 1, 1},
         TESK_OP_UNARY,
         {TESK_UNARY_OP_XIELU, w(logf(2.0f) - 1.0f), w(logf(2.0f)), w(-1.0f), w(2.0f)},
         {"a"},
         "",
         nullptr},
        {"leaky_relu",
         [](tesk_context *c) {
             // The slope is the only word. The in-place flag changes only whether the result is a
             // view, as the next row shows.
             return tesk_leaky_relu(c, in(c, "a", F32, {6, 2}), 0.1f, false);
         },
         F32,
         {6, 2, 1, 1},
         TESK_OP_LEAKY_RELU,
         {w(0.1f)},
         {"a"},
         "",
         nullptr},
        {"leaky_relu_inplace",
         [](tesk_context *c) {
             return tesk_leaky_relu(c, in(c, "a", F32, {6, 2}), 0.1f, true);
         },
         F32,
         {6, 2, 1, 1},
         TESK_OP_LEAKY_RELU,
         {w(0.1f)},
         {"a"},
         "a (view)",
         "a"},
        {"silu_back",
         [](tesk_context *c) {
             // Sources keep argument order: the incoming gradient first, then the input.
             return tesk_silu_back(c, in(c, "grad", F32, {6, 2}), in(c, "x", F32, {6, 2}));
         },
         F32,
         {6, 2, 1, 1},
         TESK_OP_SILU_BACK,
         {},
         {"grad", "x"},
         "",
         nullptr},
        {"swiglu_even",
         [](tesk_context *c) {
             // A single-operand GLU halves the row, 10 becoming 5. Word 0 is the GLU kind and word
             // 1 the swapped flag.
             return tesk_swiglu(c, in(c, "a", F32, {10, 4}));
         },
         F32,
         {5, 4, 1, 1},
         TESK_OP_GLU,
         {TESK_GLU_OP_SWIGLU, 0},
         {"a"},
         "",
         nullptr},
        {"swiglu_odd_drops_last",
         [](tesk_context *c) {
             // An odd row length halves by integer division, 11 giving 5, so the last column has
             // no partner and is not in the result.
             return tesk_swiglu(c, in(c, "a", F32, {11, 4}));
         },
         F32,
         {5, 4, 1, 1},
         TESK_OP_GLU,
         {TESK_GLU_OP_SWIGLU, 0},
         {"a"},
         "",
         nullptr},
        {"swiglu_swapped",
         [](tesk_context *c) {
             // The swapped form differs only in word 1, which becomes 1.
             return tesk_swiglu_swapped(c, in(c, "a", F32, {10, 4}));
         },
         F32,
         {5, 4, 1, 1},
         TESK_OP_GLU,
         {TESK_GLU_OP_SWIGLU, 1},
         {"a"},
         "",
         nullptr},
        {"swiglu_split",
         [](tesk_context *c) {
             // With two operands the row is not halved: the result keeps the shared shape {10, 4}
             // and both operands are sources.
             return tesk_swiglu_split(c, in(c, "a", F32, {10, 4}), in(c, "b", F32, {10, 4}));
         },
         F32,
         {10, 4, 1, 1},
         TESK_OP_GLU,
         {TESK_GLU_OP_SWIGLU, 0},
         {"a", "b"},
         "",
         nullptr},
        {"reglu",
         [](tesk_context *c) {
             return tesk_reglu(c, in(c, "a", F16, {8, 2}));
         },
         F16,
         {4, 2, 1, 1},
         TESK_OP_GLU,
         {TESK_GLU_OP_REGLU, 0},
         {"a"},
         "",
         nullptr},
        {"reglu_swapped",
         [](tesk_context *c) {
             return tesk_reglu_swapped(c, in(c, "a", F16, {8, 2}));
         },
         F16,
         {4, 2, 1, 1},
         TESK_OP_GLU,
         {TESK_GLU_OP_REGLU, 1},
         {"a"},
         "",
         nullptr},
        {"geglu",
         [](tesk_context *c) {
             return tesk_geglu(c, in(c, "a", F32, {8, 2}));
         },
         F32,
         {4, 2, 1, 1},
         TESK_OP_GLU,
         {TESK_GLU_OP_GEGLU, 0},
         {"a"},
         "",
         nullptr},
        {"geglu_split",
         [](tesk_context *c) {
             return tesk_geglu_split(c, in(c, "a", F32, {8, 2}), in(c, "b", F32, {8, 2}));
         },
         F32,
         {8, 2, 1, 1},
         TESK_OP_GLU,
         {TESK_GLU_OP_GEGLU, 0},
         {"a", "b"},
         "",
         nullptr},
        {"geglu_erf_swapped",
         [](tesk_context *c) {
             return tesk_geglu_erf_swapped(c, in(c, "a", F32, {8, 2}));
         },
         F32,
         {4, 2, 1, 1},
         TESK_OP_GLU,
         {TESK_GLU_OP_GEGLU_ERF, 1},
         {"a"},
         "",
         nullptr},
        {"geglu_quick_split",
         [](tesk_context *c) {
             return tesk_geglu_quick_split(c, in(c, "a", F32, {8, 2}), in(c, "b", F32, {8, 2}));
         },
         F32,
         {8, 2, 1, 1},
         TESK_OP_GLU,
         {TESK_GLU_OP_GEGLU_QUICK, 0},
         {"a", "b"},
         "",
         nullptr},
        {"glu_generic_swapped",
         [](tesk_context *c) {
             // The generic entry takes the kind and the swapped flag as arguments. With `true` it
             // records word 1 = 1 like the named swapped forms.
             return tesk_glu(c, in(c, "a", F32, {8, 2}), TESK_GLU_OP_GEGLU_QUICK, true);
         },
         F32,
         {4, 2, 1, 1},
         TESK_OP_GLU,
         {TESK_GLU_OP_GEGLU_QUICK, 1},
         {"a"},
         "",
         nullptr},
        {"glu_split_generic",
         [](tesk_context *c) {
             return tesk_glu_split(c, in(c, "a", F32, {8, 2}), in(c, "b", F32, {8, 2}), TESK_GLU_OP_REGLU);
         },
         F32,
         {8, 2, 1, 1},
         TESK_OP_GLU,
         {TESK_GLU_OP_REGLU, 0},
         {"a", "b"},
         "",
         nullptr},
        {"swiglu_oai",
         [](tesk_context *c) {
             // Two float parameters follow the kind and the swapped flag, in words 2 and 3.
             return tesk_swiglu_oai(c, in(c, "a", F32, {8, 2}), in(c, "b", F32, {8, 2}), 1.702f, 7.0f);
         },
         F32,
         {8, 2, 1, 1},
         TESK_OP_GLU,
         {TESK_GLU_OP_SWIGLU_OAI, 0, w(1.702f), w(7.0f)},
         {"a", "b"},
         "",
         nullptr},
        {"swiglu_clamp_leaves_word2",
         [](tesk_context *c) {
             // This form takes only one float. It goes to word 3 and leaves word 2 zero.
             return tesk_swiglu_clamp(c, in(c, "a", F32, {8, 2}), in(c, "b", F32, {8, 2}), 7.0f);
         },
         F32,
         {8, 2, 1, 1},
         TESK_OP_GLU,
         {TESK_GLU_OP_SWIGLU_CLAMP, 0, 0, w(7.0f)},
         {"a", "b"},
         "",
         nullptr},

        // normalisations
        {"norm",
         [](tesk_context *c) {
             // Each normalisation records its epsilon as float bits in word 0.
             return tesk_norm(c, in(c, "x", F32, {384, 1500}), 1e-5f);
         },
         F32,
         {384, 1500, 1, 1},
         TESK_OP_NORM,
         {w(1e-5f)},
         {"x"},
         "",
         nullptr},
        {"norm_inplace",
         [](tesk_context *c) {
             return tesk_norm_inplace(c, in(c, "x", F32, {384, 4}), 1e-5f);
         },
         F32,
         {384, 4, 1, 1},
         TESK_OP_NORM,
         {w(1e-5f)},
         {"x"},
         "x (view)",
         "x"},
        {"rms_norm",
         [](tesk_context *c) {
             return tesk_rms_norm(c, in(c, "x", F32, {64, 4}), 1e-6f);
         },
         F32,
         {64, 4, 1, 1},
         TESK_OP_RMS_NORM,
         {w(1e-6f)},
         {"x"},
         "",
         nullptr},
        {"rms_norm_inplace",
         [](tesk_context *c) {
             return tesk_rms_norm_inplace(c, in(c, "x", F32, {64, 4}), 1e-6f);
         },
         F32,
         {64, 4, 1, 1},
         TESK_OP_RMS_NORM,
         {w(1e-6f)},
         {"x"},
         "x (view)",
         "x"},
        {"rms_norm_back",
         [](tesk_context *c) {
             // Sources are kept in argument order, `x` first and then `dy`.
             return tesk_rms_norm_back(c, in(c, "x", F32, {64, 4}), in(c, "dy", F32, {64, 4}), 1e-6f);
         },
         F32,
         {64, 4, 1, 1},
         TESK_OP_RMS_NORM_BACK,
         {w(1e-6f)},
         {"x", "dy"},
         "",
         nullptr},
        {"group_norm_int_then_eps",
         [](tesk_context *c) {
             // The group count is stored as a plain integer in word 0, ahead of the epsilon bits
             // in word 1.
             return tesk_group_norm(c, in(c, "x", F32, {8, 8, 64}), 32, 1e-6f);
         },
         F32,
         {8, 8, 64, 1},
         TESK_OP_GROUP_NORM,
         {32, w(1e-6f)},
         {"x"},
         "",
         nullptr},
        {"group_norm_inplace",
         [](tesk_context *c) {
             return tesk_group_norm_inplace(c, in(c, "x", F32, {8, 8, 64}), 32, 1e-6f);
         },
         F32,
         {8, 8, 64, 1},
         TESK_OP_GROUP_NORM,
         {32, w(1e-6f)},
         {"x"},
         "x (view)",
         "x"},
        {"l2_norm",
         [](tesk_context *c) {
             return tesk_l2_norm(c, in(c, "x", F32, {64, 4}), 1e-12f);
         },
         F32,
         {64, 4, 1, 1},
         TESK_OP_L2_NORM,
         {w(1e-12f)},
         {"x"},
         "",
         nullptr},
        {"l2_norm_inplace",
         [](tesk_context *c) {
             return tesk_l2_norm_inplace(c, in(c, "x", F32, {64, 4}), 1e-12f);
         },
         F32,
         {64, 4, 1, 1},
         TESK_OP_L2_NORM,
         {w(1e-12f)},
         {"x"},
         "x (view)",
         "x"},

        // matrix products
        {"mul_mat_quantized_weight",
         [](tesk_context *c) {
             // The result has b's batch sizes and a row per column of the weight: ne[0] is the
             // weight's ne[1], 512. It is F32 even though the weight is a quantized type.
             return tesk_mul_mat(c, in(c, "w", TESK_TYPE_Q4_0, {4096, 512}),
                                 in(c, "x", F32, {4096, 3, 2, 1}));
         },
         F32,
         {512, 3, 2, 1},
         TESK_OP_MUL_MAT,
         {},
         {"w", "x"},
         "",
         nullptr},
        {"mul_mat_f16_weight",
         [](tesk_context *c) {
             // {384, 1152} times {384, 1500} shares the 384-long rows and gives {1152, 1500}.
             return tesk_mul_mat(c, in(c, "w", F16, {384, 1152}), in(c, "x", F32, {384, 1500}));
         },
         F32,
         {1152, 1500, 1, 1},
         TESK_OP_MUL_MAT,
         {},
         {"w", "x"},
         "",
         nullptr},
        {"mul_mat_broadcast_dims_2_3",
         [](tesk_context *c) {
             // a's ne[2] = 2 divides b's 6 and a's ne[3] = 1 divides 3, so `k` is broadcast. The
             // result takes b's batch sizes.
             return tesk_mul_mat(c, in(c, "k", F16, {64, 10, 2, 1}), in(c, "q", F32, {64, 7, 6, 3}));
         },
         F32,
         {10, 7, 6, 3},
         TESK_OP_MUL_MAT,
         {},
         {"k", "q"},
         "",
         nullptr},
        {"mul_mat_transposed_b",
         [](tesk_context *c) {
             // A transposed second operand is accepted. `x` {3, 4} transposed is {4, 3}, which
             // gives {5, 3}. A transposed first operand is refused in the death table.
             return tesk_mul_mat(c, in(c, "w", F32, {4, 5}), tesk_transpose(c, in(c, "x", F32, {3, 4})));
         },
         F32,
         {5, 3, 1, 1},
         TESK_OP_MUL_MAT,
         {},
         {"w", "x (transposed)"},
         "",
         nullptr},
        {"mul_mat_empty_batch",
         [](tesk_context *c) {
             // A zero batch in both operands is allowed and gives a zero-sized result. A zero
             // batch only in `a` is refused.
             return tesk_mul_mat(c, in(c, "w", F32, {4, 5, 0}), in(c, "x", F32, {4, 3, 0}));
         },
         F32,
         {5, 3, 0, 1},
         TESK_OP_MUL_MAT,
         {},
         {"w", "x"},
         "",
         nullptr},
        {"mul_mat_id",
         [](tesk_context *c) {
             // The result is {as ne[1], ids ne[0], b ne[2]}, which is {8, 4, 5}. Every operand is
             // recorded as a source.
             return tesk_mul_mat_id(c, in(c, "as", F16, {16, 8, 4}), in(c, "b", F32, {16, 2, 5}),
                                    in(c, "ids", I32, {4, 5}));
         },
         F32,
         {8, 4, 5, 1},
         TESK_OP_MUL_MAT_ID,
         {},
         {"as", "b", "ids"},
         "",
         nullptr},
        {"out_prod",
         [](tesk_context *c) {
             // ne[0] comes from a's ne[0] (5), ne[1] from b's ne[0] (3), and the batch from b (2).
             // Both share the 7-long dimension 1.
             return tesk_out_prod(c, in(c, "a", F32, {5, 7}), in(c, "b", F32, {3, 7, 2}));
         },
         F32,
         {5, 3, 2, 1},
         TESK_OP_OUT_PROD,
         {},
         {"a", "b"},
         "",
         nullptr},

        // scaling
        {"scale_attention",
         [](tesk_context *c) {
             // Scale stores the factor in word 0 and a bias in word 1. The bias is 0.0f here,
             // whose bits are all zero.
             return tesk_scale(c, in(c, "kq", F32, {1500, 1500, 6}), 0.125f);
         },
         F32,
         {1500, 1500, 6, 1},
         TESK_OP_SCALE,
         {w(0.125f), w(0.0f)},
         {"kq"},
         "",
         nullptr},
        {"scale_inplace",
         [](tesk_context *c) { return tesk_scale_inplace(c, in(c, "a", F32, {4}), 2.0f); },
         F32,
         {4, 1, 1, 1},
         TESK_OP_SCALE,
         {w(2.0f), w(0.0f)},
         {"a"},
         "a (view)",
         "a"},
        {"scale_bias",
         [](tesk_context *c) { return tesk_scale_bias(c, in(c, "a", F32, {4}), 2.0f, -1.5f); },
         F32,
         {4, 1, 1, 1},
         TESK_OP_SCALE,
         {w(2.0f), w(-1.5f)},
         {"a"},
         "",
         nullptr},
        {"scale_bias_inplace",
         [](tesk_context *c) { return tesk_scale_bias_inplace(c, in(c, "a", F32, {4}), 2.0f, -1.5f); },
         F32,
         {4, 1, 1, 1},
         TESK_OP_SCALE,
         {w(2.0f), w(-1.5f)},
         {"a"},
         "a (view)",
         "a"},
        {"scale_padded_rows",
         [](tesk_context *c) {
             // The padded-row view from the gelu row passes scale's operand check too, and its
             // result is dense.
             return tesk_scale(c, tesk_view_2d(c, in(c, "a", F32, {16, 4}), 8, 4, 64, 0), 3.0f);
         },
         F32,
         {8, 4, 1, 1},
         TESK_OP_SCALE,
         {w(3.0f), w(0.0f)},
         {"a (view)"},
         "",
         nullptr},

        // region writes
        {"set",
         [](tesk_context *c) {
             // Words follow acc's layout: nb1, nb2, nb3 and offset as passed, then the in-place
             // flag.
             return tesk_set(c, in(c, "a", F32, {8, 4}), in(c, "b", F32, {4, 2}), 32, 128, 128, 16);
         },
         F32,
         {8, 4, 1, 1},
         TESK_OP_SET,
         {32, 128, 128, 16, 0},
         {"a", "b"},
         "",
         nullptr},
        {"set_inplace",
         [](tesk_context *c) {
             return tesk_set_inplace(c, in(c, "a", F32, {8, 4}), in(c, "b", F32, {4, 2}), 32, 128, 128, 16);
         },
         F32,
         {8, 4, 1, 1},
         TESK_OP_SET,
         {32, 128, 128, 16, 1},
         {"a", "b"},
         "a (view)",
         "a"},
        {"set_1d_takes_a_strides",
         [](tesk_context *c) {
             // set_1d fills in a's own strides. F32 {8, 4, 2} gives nb1 = 32, nb2 = 128 and nb3 =
             // 256 ahead of the offset 12.
             return tesk_set_1d(c, in(c, "a", F32, {8, 4, 2}), in(c, "b", F32, {5}), 12);
         },
         F32,
         {8, 4, 2, 1},
         TESK_OP_SET,
         {32, 128, 256, 12, 0},
         {"a", "b"},
         "",
         nullptr},
        {"set_1d_offset_just_below_limit",
         [](tesk_context *c) {
             // An offset of 2^30 - 1 is accepted. The death table shows 2^30 refused. For a
             // one-row {8} F32 tensor all three strides are 32.
             return tesk_set_1d_inplace(c, in(c, "a", F32, {8}), in(c, "b", F32, {5}), (1u << 30) - 1);
         },
         F32,
         {8, 1, 1, 1},
         TESK_OP_SET,
         {32, 32, 32, (1 << 30) - 1, 1},
         {"a", "b"},
         "a (view)",
         "a"},
        {"set_2d",
         [](tesk_context *c) {
             // set_2d takes nb1 from its argument (64) and nb2 and nb3 from `a` (128, 256).
             return tesk_set_2d(c, in(c, "a", F32, {8, 4, 2}), in(c, "b", F32, {3, 2}), 64, 4);
         },
         F32,
         {8, 4, 2, 1},
         TESK_OP_SET,
         {64, 128, 256, 4, 0},
         {"a", "b"},
         "",
         nullptr},
        {"set_2d_inplace",
         [](tesk_context *c) {
             return tesk_set_2d_inplace(c, in(c, "a", F32, {8, 4, 2}), in(c, "b", F32, {3, 2}), 64, 4);
         },
         F32,
         {8, 4, 2, 1},
         TESK_OP_SET,
         {64, 128, 256, 4, 1},
         {"a", "b"},
         "a (view)",
         "a"},

        // copies
        {"cpy_into_named",
         [](tesk_context *c) {
             // The result is a view of the destination and has its type and shape: F16 {12}. 4 × 3
             // = 12 elements match. The name joins both operands' names.
             return tesk_cpy(c, in(c, "kcur", F32, {4, 3}), in(c, "cache", F16, {12}));
         },
         F16,
         {12, 1, 1, 1},
         TESK_OP_CPY,
         {},
         {"kcur", "cache"},
         "cache (copy of kcur)",
         "cache"},
        {"cpy_into_unnamed",
         [](tesk_context *c) {
             // With an unnamed destination the name is built from the source alone. The result is
             // still a view of the destination, whose name is "".
             return tesk_cpy(c, in(c, "kcur", F32, {4, 3}), in(c, "", F16, {6, 2}));
         },
         F16,
         {6, 2, 1, 1},
         TESK_OP_CPY,
         {},
         {"kcur", ""},
         "kcur (copy)",
         ""},
        {"cast_src1_is_itself",
         [](tesk_context *c) {
             // cast records a CPY whose second source is the result itself. Unlike cpy the result
             // is a new tensor, not a view.
             return tesk_cast(c, in(c, "a", F32, {4, 3}), F16);
         },
         F16,
         {4, 3, 1, 1},
         TESK_OP_CPY,
         {},
         {"a", kSelf},
         "a (copy)",
         nullptr},
        {"cont",
         [](tesk_context *c) {
             // cont makes a dense copy of the transposed {3, 4} view and appends " (cont)" to the
             // operand's name.
             return tesk_cont(c, tesk_transpose(c, in(c, "a", F32, {4, 3})));
         },
         F32,
         {3, 4, 1, 1},
         TESK_OP_CONT,
         {},
         {"a (transposed)"},
         "a (transposed) (cont)",
         nullptr},
        {"cont_1d",
         [](tesk_context *c) {
             // The sized cont forms require the same element count, 12 = 4 × 3, and lay the result
             // out densely.
             return tesk_cont_1d(c, in(c, "a", F32, {4, 3}), 12);
         },
         F32,
         {12, 1, 1, 1},
         TESK_OP_CONT,
         {},
         {"a"},
         "a (cont)",
         nullptr},
        {"cont_2d",
         [](tesk_context *c) {
             return tesk_cont_2d(c, in(c, "a", F32, {4, 3}), 6, 2);
         },
         F32,
         {6, 2, 1, 1},
         TESK_OP_CONT,
         {},
         {"a"},
         "a (cont)",
         nullptr},
        {"cont_3d",
         [](tesk_context *c) {
             return tesk_cont_3d(c, in(c, "a", F32, {4, 3}), 2, 3, 2);
         },
         F32,
         {2, 3, 2, 1},
         TESK_OP_CONT,
         {},
         {"a"},
         "a (cont)",
         nullptr},
        {"cont_4d",
         [](tesk_context *c) {
             return tesk_cont_4d(c, in(c, "a", F16, {4, 3}), 1, 2, 3, 2);
         },
         F16,
         {1, 2, 3, 2},
         TESK_OP_CONT,
         {},
         {"a"},
         "a (cont)",
         nullptr},

        // reshapes: views of the operand with dense strides
        {"reshape_like_b",
         [](tesk_context *c) {
             // Only b's sizes are used. The result keeps a's F32 type though `shape` is F16, and
             // `b` is not a source.
             return tesk_reshape(c, in(c, "a", F32, {4, 3}), in(c, "shape", F16, {2, 6}));
         },
         F32,
         {2, 6, 1, 1},
         TESK_OP_RESHAPE,
         {},
         {"a"},
         "a (reshaped)",
         "a"},
        {"reshape_1d",
         [](tesk_context *c) {
             return tesk_reshape_1d(c, in(c, "a", F32, {4, 3}), 12);
         },
         F32,
         {12, 1, 1, 1},
         TESK_OP_RESHAPE,
         {},
         {"a"},
         "a (reshaped)",
         "a"},
        {"reshape_2d",
         [](tesk_context *c) { return tesk_reshape_2d(c, in(c, "a", F32, {12}), 4, 3); },
         F32,
         {4, 3, 1, 1},
         TESK_OP_RESHAPE,
         {},
         {"a"},
         "a (reshaped)",
         "a"},
        {"reshape_3d_heads",
         [](tesk_context *c) {
             return tesk_reshape_3d(c, in(c, "q", F32, {384, 1500}), 64, 6, 1500);
         },
         F32,
         {64, 6, 1500, 1},
         TESK_OP_RESHAPE,
         {},
         {"q"},
         "q (reshaped)",
         "q"},
        {"reshape_4d_quantized",
         [](tesk_context *c) {
             // A quantized operand reshapes as long as the element count is unchanged: 64 × 4 = 32
             // × 2 × 2 × 2 = 256.
             return tesk_reshape_4d(c, in(c, "w", TESK_TYPE_Q8_0, {64, 4}), 32, 2, 2, 2);
         },
         TESK_TYPE_Q8_0,
         {32, 2, 2, 2},
         TESK_OP_RESHAPE,
         {},
         {"w"},
         "w (reshaped)",
         "w"},
        {"reshape_of_view_resolves_root",
         [](tesk_context *c) {
             // Reshaping a view records the view as the source. The view root resolves past it to
             // "a".
             return tesk_reshape_2d(c, tesk_view_1d(c, in(c, "a", F32, {16}), 8, 16), 2, 4);
         },
         F32,
         {2, 4, 1, 1},
         TESK_OP_RESHAPE,
         {},
         {"a (view)"},
         "a (view) (reshaped)",
         "a"},

        // views with dense strides; words 0 and 1 hold the offset
        {"view_1d",
         [](tesk_context *c) { return tesk_view_1d(c, in(c, "a", F32, {12}), 4, 8); },
         F32,
         {4, 1, 1, 1},
         TESK_OP_VIEW,
         {8, 0},
         {"a"},
         "a (view)",
         "a"},
        {"view_impl",
         [](tesk_context *c) {
             // view_impl takes the sizes array and an offset of 6 bytes into the F16 root.
             const int64_t ne[4] = {2, 2, 1, 1};
             return tesk_view_impl(c, in(c, "a", F16, {12}), ne, 6);
         },
         F16,
         {2, 2, 1, 1},
         TESK_OP_VIEW,
         {6, 0},
         {"a"},
         "a (view)",
         "a"},
        {"view_offset_above_4g",
         [](tesk_context *c) {
             // The offset 2^33 + 4 splits into word 0 = 4 (the low 32 bits) and word 1 = 2 (the
             // high bits). The root has 2^34 one-byte elements, which costs nothing in a no-alloc
             // context.
             return tesk_view_1d(c, in(c, "big", TESK_TYPE_I8, {INT64_C(1) << 33, 2}), 16,
                                 (size_t(1) << 33) + 4);
         },
         TESK_TYPE_I8,
         {16, 1, 1, 1},
         TESK_OP_VIEW,
         {4, 2},
         {"big"},
         "big (view)",
         "big"},

        // permutations
        {"permute_heads",
         [](tesk_context *c) {
             // The axes are stored in words 0 to 3. Source dimension 1 (6) moves to position 2 and
             // dimension 2 (1500) to position 1.
             return tesk_permute(c, in(c, "q", F32, {64, 6, 1500}), 0, 2, 1, 3);
         },
         F32,
         {64, 1500, 6, 1},
         TESK_OP_PERMUTE,
         {0, 2, 1, 3},
         {"q"},
         "q (permuted)",
         "q"},
        {"transpose",
         [](tesk_context *c) {
             // A transpose swaps the first two sizes and records no words.
             return tesk_transpose(c, in(c, "a", F32, {4, 3}));
         },
         F32,
         {3, 4, 1, 1},
         TESK_OP_TRANSPOSE,
         {},
         {"a"},
         "a (transposed)",
         "a"},
    };
}

class NodeTable : public ::testing::TestWithParam<NodeRow> {};

// Builds one row's node in a fresh context and checks each recorded field against the row.
TEST_P(NodeTable, RecordsTheNode) {
    const NodeRow &row = GetParam();
    tesk_context *ctx = no_alloc_ctx();
    tesk_tensor *t = row.build(ctx);

    EXPECT_EQ(t->type, row.type);
    for (int i = 0; i < 4; i++) EXPECT_EQ(t->ne[i], row.ne[i]) << "ne[" << i << "]";
    EXPECT_EQ(t->op, row.op) << tesk_op_name(t->op);

    // All 16 parameter words are checked. Words past the row's list must be zero, so stray writes
    // are caught.
    for (size_t i = 0; i < 16; i++) {
        const int32_t want = i < row.words.size() ? row.words[i] : 0;
        EXPECT_EQ(t->op_params[i], want) << "word " << i;
    }

    // Sources past the row's list must be null. kSelf marks a source that points back at the node.
    for (size_t i = 0; i < TESK_MAX_SRC; i++) {
        if (i >= row.srcs.size()) {
            EXPECT_EQ(t->src[i], nullptr) << "src[" << i << "]";
        } else if (strcmp(row.srcs[i], kSelf) == 0) {
            EXPECT_EQ(t->src[i], t) << "src[" << i << "]";
        } else {
            // ASSERT stops before `name` is read through a null source.
            ASSERT_NE(t->src[i], nullptr) << "src[" << i << "]";
            EXPECT_STREQ(t->src[i]->name, row.srcs[i]) << "src[" << i << "]";
        }
    }

    EXPECT_STREQ(t->name, row.name);
    // A result that is not a view has no offset and dense strides. A view's root must not itself
    // be a view, so chains of views always collapse to their root.
    if (row.view_of == nullptr) {
        EXPECT_EQ(t->view_src, nullptr);
        EXPECT_EQ(t->view_offs, 0u);
        expect_dense(t);
    } else {
        ASSERT_NE(t->view_src, nullptr);
        EXPECT_STREQ(t->view_src->name, row.view_of);
        EXPECT_EQ(t->view_src->view_src, nullptr);
    }
    // Constructors compute nothing: in a no_alloc context no result has data.
    EXPECT_EQ(t->data, nullptr);
    // No constructor here sets any flag on its result.
    EXPECT_EQ(t->flags, 0);
    tesk_context_free(ctx);
}

// Uses each row's label as the instance name.
INSTANTIATE_TEST_SUITE_P(Ops, NodeTable, ::testing::ValuesIn(node_rows()),
                         [](const ::testing::TestParamInfo<NodeRow> &info) {
                             return std::string(info.param.label);
                         });

// ---- the named unary activations --------------------------------------------------------

struct UnaryForm {
    // The copying form. Every form here takes just the context and one operand.
    tesk_tensor *(*plain)(tesk_context *, tesk_tensor *);
    tesk_tensor *(*inplace)(tesk_context *, tesk_tensor *);  // null where there is none
    tesk_unary_op kind;
};

// Checks, for each named unary wrapper, that the plain form records UNARY with its kind and that
// the in-place form, where there is one, is a view of the same input.
TEST(UnaryForms, EachNamedFormRecordsItsSubKind) {
    const UnaryForm forms[] = {
        {tesk_abs, tesk_abs_inplace, TESK_UNARY_OP_ABS},
        {tesk_sgn, tesk_sgn_inplace, TESK_UNARY_OP_SGN},
        {tesk_neg, tesk_neg_inplace, TESK_UNARY_OP_NEG},
        {tesk_step, tesk_step_inplace, TESK_UNARY_OP_STEP},
        {tesk_tanh, tesk_tanh_inplace, TESK_UNARY_OP_TANH},
        {tesk_elu, tesk_elu_inplace, TESK_UNARY_OP_ELU},
        {tesk_relu, tesk_relu_inplace, TESK_UNARY_OP_RELU},
        {tesk_sigmoid, tesk_sigmoid_inplace, TESK_UNARY_OP_SIGMOID},
        {tesk_gelu, tesk_gelu_inplace, TESK_UNARY_OP_GELU},
        {tesk_gelu_quick, tesk_gelu_quick_inplace, TESK_UNARY_OP_GELU_QUICK},
        {tesk_silu, tesk_silu_inplace, TESK_UNARY_OP_SILU},
        {tesk_hardswish, nullptr, TESK_UNARY_OP_HARDSWISH},
        {tesk_hardsigmoid, nullptr, TESK_UNARY_OP_HARDSIGMOID},
        {tesk_exp, tesk_exp_inplace, TESK_UNARY_OP_EXP},
        {tesk_expm1, tesk_expm1_inplace, TESK_UNARY_OP_EXPM1},
        {tesk_softplus, tesk_softplus_inplace, TESK_UNARY_OP_SOFTPLUS},
        {tesk_gelu_erf, tesk_gelu_erf_inplace, TESK_UNARY_OP_GELU_ERF},
        {tesk_floor, tesk_floor_inplace, TESK_UNARY_OP_FLOOR},
        {tesk_ceil, tesk_ceil_inplace, TESK_UNARY_OP_CEIL},
        {tesk_round, tesk_round_inplace, TESK_UNARY_OP_ROUND},
        {tesk_trunc, tesk_trunc_inplace, TESK_UNARY_OP_TRUNC},
    };
    tesk_context *ctx = no_alloc_ctx();
    tesk_tensor *a = in(ctx, "a", TESK_TYPE_F16, {7, 3});
    // Every form reads the same `a`. In-place forms return new view nodes and leave a's own fields
    // alone, so `a` can be reused across iterations.
    for (const UnaryForm &f : forms) {
        SCOPED_TRACE(tesk_unary_op_name(f.kind));
        tesk_tensor *plain = f.plain(ctx, a);
        EXPECT_EQ(plain->op, TESK_OP_UNARY);
        EXPECT_EQ(tesk_get_unary_op(plain), f.kind);
        EXPECT_EQ(plain->type, TESK_TYPE_F16);
        EXPECT_TRUE(tesk_are_same_shape(plain, a));
        EXPECT_EQ(plain->src[0], a);
        EXPECT_EQ(plain->src[1], nullptr);
        EXPECT_EQ(plain->view_src, nullptr);
        // Word 0 holds the kind, checked through `tesk_get_unary_op`. No named form writes any
        // later word.
        for (int i = 1; i < 16; i++) EXPECT_EQ(plain->op_params[i], 0);
        if (f.inplace == nullptr) continue;
        tesk_tensor *inpl = f.inplace(ctx, a);
        EXPECT_EQ(inpl->op, TESK_OP_UNARY);
        EXPECT_EQ(tesk_get_unary_op(inpl), f.kind);
        EXPECT_EQ(inpl->view_src, a);
        EXPECT_EQ(inpl->src[0], a);
        EXPECT_STREQ(inpl->name, "a (view)");
    }
    tesk_context_free(ctx);
}

// ---- views, strides and names -----------------------------------------------------------

TEST(Views, ViewOfViewResolvesToTheRootWithSummedOffsets) {
    // A data-allocating context of 16 KiB. With the third parameter false, tensors get storage,
    // which the data-pointer checks below need.
    tesk_init_params params = {16 * 1024, nullptr, false};
    tesk_context *ctx = tesk_context_create(params);
    tesk_tensor *a = in(ctx, "a", TESK_TYPE_F32, {16, 8});  // 512 bytes
    ASSERT_NE(a->data, nullptr);

    // Rows of 8 floats, 64 bytes apart, from byte 16. nb[2] and nb[3] follow as nb1 × ne1 = 64 × 4
    // = 256.
    tesk_tensor *v1 = tesk_view_2d(ctx, a, 8, 4, 64, 16);
    EXPECT_EQ(v1->view_src, a);
    EXPECT_EQ(v1->view_offs, 16u);
    EXPECT_EQ(v1->data, (char *)a->data + 16);
    const size_t v1_nb[4] = {4, 64, 256, 256};
    for (int i = 0; i < 4; i++) EXPECT_EQ(v1->nb[i], v1_nb[i]) << i;

    // A view of a view still points at the root. Its total offset is 16 + 32 = 48, while word 0
    // keeps only the 32 passed here.
    tesk_tensor *v2 = tesk_view_1d(ctx, v1, 4, 32);
    EXPECT_EQ(v2->view_src, a);
    EXPECT_EQ(v2->view_offs, 48u);
    EXPECT_EQ(v2->src[0], v1);        // the direct operand, not the root
    EXPECT_EQ(v2->op_params[0], 32);  // only the last offset
    EXPECT_EQ(v2->op_params[1], 0);
    EXPECT_EQ(v2->data, (char *)a->data + 48);
    EXPECT_STREQ(v2->name, "a (view) (view)");

    // Offsets keep adding: 48 + 4 = 52. nb[3] is derived from nb2 × ne2 = 8 × 1.
    tesk_tensor *v3 = tesk_view_3d(ctx, v2, 2, 1, 1, 8, 8, 4);
    EXPECT_EQ(v3->view_src, a);
    EXPECT_EQ(v3->view_offs, 52u);
    const size_t v3_nb[4] = {4, 8, 8, 8};
    for (int i = 0; i < 4; i++) EXPECT_EQ(v3->nb[i], v3_nb[i]) << i;

    // All three given strides are taken as passed, even out of order (64, 8, 128). The span 100 +
    // 4 + 2×64 + 8 + 128 = 368 stays within the 512 bytes.
    tesk_tensor *v4 = tesk_view_4d(ctx, a, 2, 3, 2, 2, 64, 8, 128, 100);
    const size_t v4_nb[4] = {4, 64, 8, 128};
    for (int i = 0; i < 4; i++) EXPECT_EQ(v4->nb[i], v4_nb[i]) << i;
    EXPECT_EQ(v4->view_offs, 100u);

    // Transposing or permuting a view keeps the root and the offset.
    tesk_tensor *t = tesk_transpose(ctx, v1);
    EXPECT_EQ(t->view_src, a);
    EXPECT_EQ(t->view_offs, 16u);
    EXPECT_EQ(t->src[0], v1);
    tesk_context_free(ctx);
}

// In a no-alloc context a view's data is null while the root has none, and is set from root data
// plus offset once the root has storage.
TEST(Views, ViewsInANoAllocContextGetDataOnceTheRootHasIt) {
    tesk_context *ctx = no_alloc_ctx();
    tesk_tensor *a = in(ctx, "a", TESK_TYPE_F32, {16});
    EXPECT_EQ(tesk_view_1d(ctx, a, 4, 8)->data, nullptr);
    // Static storage stands in for an allocation. It outlives the context, so the views' pointers
    // into it stay valid until the test ends.
    alignas(16) static float storage[16];
    a->data = storage;
    // Offset 8 bytes is two floats, hence storage + 2.
    EXPECT_EQ(tesk_view_1d(ctx, a, 4, 8)->data, (void *)(storage + 2));
    EXPECT_EQ(tesk_reshape_2d(ctx, a, 4, 4)->data, (void *)storage);
    tesk_context_free(ctx);
}

TEST(Views, StridedViewsMayReachExactlyTheEndOfTheRoot) {
    tesk_context *ctx = no_alloc_ctx();
    tesk_tensor *a = in(ctx, "a", TESK_TYPE_F32, {16});  // 64 bytes
    // Rows of 2 floats, 24 bytes apart, from byte 8: the last element ends at 8 + 2*24 + 2*4 = 64.
    tesk_tensor *v = tesk_view_2d(ctx, a, 2, 3, 24, 8);
    EXPECT_EQ(tesk_nbytes(v) + v->view_offs, 64u);
    // Zero sizes span nothing: any offset and stride passes.
    tesk_tensor *e = tesk_view_2d(ctx, a, 2, 0, 1000, 4096);
    EXPECT_TRUE(tesk_is_empty(e));
    EXPECT_EQ(e->view_offs, 4096u);
    // Overlapping rows (stride smaller than a row) span less than their dense size.
    tesk_tensor *o = tesk_view_2d(ctx, a, 8, 2, 4, 0);
    EXPECT_EQ(tesk_nbytes(o), 36u);
    tesk_context_free(ctx);
}

TEST(Views, PermuteAndTransposeMoveSizesAndStrides) {
    tesk_context *ctx = no_alloc_ctx();
    tesk_tensor *a = in(ctx, "a", TESK_TYPE_F32, {4, 3, 2, 5});  // nb 4, 16, 48, 96

    // One permutation with the sizes and strides it should give. Strides start from the dense 4,
    // 16, 48, 96 of `a`.
    struct Case {
        int axes[4];
        int64_t ne[4];
        size_t nb[4];
    };
    // axes[i] is where source dimension i goes. For {2, 0, 1, 3}, dim 0 (4) lands at 2, dim 1 (3)
    // at 0 and dim 2 (2) at 1, giving {3, 2, 4, 5}.
    const Case cases[] = {
        {{0, 2, 1, 3}, {4, 2, 3, 5}, {4, 48, 16, 96}}, {{1, 0, 2, 3}, {3, 4, 2, 5}, {16, 4, 48, 96}},
        {{2, 0, 1, 3}, {3, 2, 4, 5}, {16, 48, 4, 96}},  // source dim 0 goes to position 2
        {{3, 2, 1, 0}, {5, 2, 3, 4}, {96, 48, 16, 4}}, {{0, 1, 2, 3}, {4, 3, 2, 5}, {4, 16, 48, 96}},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(::testing::Message() << cs.axes[0] << cs.axes[1] << cs.axes[2] << cs.axes[3]);
        tesk_tensor *p = tesk_permute(ctx, a, cs.axes[0], cs.axes[1], cs.axes[2], cs.axes[3]);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(p->ne[i], cs.ne[i]) << i;
            EXPECT_EQ(p->nb[i], cs.nb[i]) << i;
            // The axes are also recorded as words 0 to 3.
            EXPECT_EQ(p->op_params[i], cs.axes[i]) << i;
        }
        EXPECT_EQ(p->op, TESK_OP_PERMUTE);
        EXPECT_STREQ(p->name, "a (permuted)");
        EXPECT_EQ(p->view_src, a);
    }

    // Swapping the first two axes by permute gives transpose's layout, but its own kind and name.
    tesk_tensor *t = tesk_transpose(ctx, a);
    tesk_tensor *p = tesk_permute(ctx, a, 1, 0, 2, 3);
    EXPECT_TRUE(tesk_are_same_shape(t, p));
    EXPECT_TRUE(tesk_are_same_stride(t, p));
    EXPECT_EQ(t->op, TESK_OP_TRANSPOSE);
    EXPECT_STREQ(t->name, "a (transposed)");
    // Unlike permute, transpose records no words.
    for (int i = 0; i < 16; i++) EXPECT_EQ(t->op_params[i], 0);
    EXPECT_TRUE(tesk_is_transposed(t));
    EXPECT_FALSE(tesk_is_contiguous(t));

    // A transpose of a transpose is dense again.
    tesk_tensor *tt = tesk_transpose(ctx, t);
    EXPECT_TRUE(tesk_are_same_stride(tt, a));
    EXPECT_TRUE(tesk_is_contiguous(tt));
    EXPECT_STREQ(tt->name, "a (transposed) (transposed)");
    // A vector's transpose stays contiguous.
    EXPECT_TRUE(tesk_is_contiguous(tesk_transpose(ctx, in(ctx, "v", TESK_TYPE_F32, {1, 6}))));
    tesk_context_free(ctx);
}

// Copy into a slot of a key cache. The slot is 384 × 3 = 1152 F16 elements starting at byte 2 ×
// 384 × 10 = 7680, that is ten 384-element F16 rows in.
TEST(Views, CpyIntoACacheViewIsAViewOfTheCacheRoot) {
    tesk_context *ctx = no_alloc_ctx();
    tesk_tensor *cache = in(ctx, "cache_k", TESK_TYPE_F16, {64 * 6 * 448});
    tesk_tensor *kcur = in(ctx, "Kcur", TESK_TYPE_F32, {384, 3});
    tesk_tensor *slot = tesk_view_1d(ctx, cache, 384 * 3, 2 * 384 * 10);
    tesk_tensor *c = tesk_cpy(ctx, kcur, slot);
    // The name starts from the slot's own name "cache_k (view)", not the root's.
    EXPECT_STREQ(c->name, "cache_k (view) (copy of Kcur)");
    EXPECT_EQ(c->view_src, cache);
    // The result views the cache root directly at the slot's offset, and keeps the destination's
    // F16 type and strides.
    EXPECT_EQ(c->view_offs, 2u * 384 * 10);
    EXPECT_EQ(c->src[0], kcur);
    EXPECT_EQ(c->src[1], slot);
    EXPECT_TRUE(tesk_are_same_stride(c, slot));
    EXPECT_EQ(c->type, TESK_TYPE_F16);
    tesk_context_free(ctx);
}

// A 60-character name plus a suffix exceeds the limit. For " (cont)" the 67 characters are cut to
// the first 63, ending in " (co".
TEST(Names, LongNamesKeepTheirFirst63Characters) {
    tesk_context *ctx = no_alloc_ctx();
    const std::string long_name(60, 'n');
    tesk_tensor *a = in(ctx, long_name.c_str(), TESK_TYPE_F32, {4, 3});
    // Each entry builds one named result from the same long-named input.
    const char *(*names[])(tesk_context *, tesk_tensor *) = {
        [](tesk_context *c, tesk_tensor *t) { return (const char *)tesk_cont(c, t)->name; },
        [](tesk_context *c, tesk_tensor *t) { return (const char *)tesk_reshape_1d(c, t, 12)->name; },
        [](tesk_context *c, tesk_tensor *t) { return (const char *)tesk_permute(c, t, 1, 0, 2, 3)->name; },
        [](tesk_context *c, tesk_tensor *t) { return (const char *)tesk_transpose(c, t)->name; },
        [](tesk_context *c, tesk_tensor *t) { return (const char *)tesk_cast(c, t, TESK_TYPE_F16)->name; },
    };
    const char *suffixes[] = {" (cont)", " (reshaped)", " (permuted)", " (transposed)", " (copy)"};
    for (size_t i = 0; i < 5; i++) {
        const std::string full = long_name + suffixes[i];
        EXPECT_EQ(std::string(names[i](ctx, a)), full.substr(0, 63));
    }
    tesk_context_free(ctx);
}

// ---- speech-graph chains ----------------------------------------------------------------

TEST(Chains, ConvolutionStemAsOneProduct) {
    tesk_context *ctx = no_alloc_ctx();
    // First stem convolution: kernel [3, 80, 384] over a [3000, 80] spectrogram,
    // unrolled by im2col into [240, 3000, 1] and multiplied as one product.
    tesk_tensor *kernel = in(ctx, "conv1.weight", TESK_TYPE_F16, {3, 80, 384});
    tesk_tensor *cols = in(ctx, "im2col", TESK_TYPE_F16, {240, 3000, 1});
    // The columns become {240, 3000 × 1} and the kernel {3 × 80 = 240, 384}. The product shares
    // the 240-long rows.
    tesk_tensor *lhs = tesk_reshape_2d(ctx, cols, cols->ne[0], cols->ne[2] * cols->ne[1]);
    tesk_tensor *rhs = tesk_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
    // ne[0] is the columns' ne[1] (3000) and ne[1] is the kernel's ne[1] (384). The result is F32
    // though both operands are F16.
    tesk_tensor *prod = tesk_mul_mat(ctx, lhs, rhs);
    EXPECT_EQ(prod->type, TESK_TYPE_F32);
    EXPECT_EQ(prod->ne[0], 3000);
    EXPECT_EQ(prod->ne[1], 384);
    // Reshaping the product to {3000, 384, 1} is a view of `prod`, not a copy.
    tesk_tensor *out = tesk_reshape_3d(ctx, prod, cols->ne[1], kernel->ne[2], cols->ne[2]);
    EXPECT_EQ(out->ne[0], 3000);
    EXPECT_EQ(out->ne[1], 384);
    EXPECT_EQ(out->ne[2], 1);
    EXPECT_EQ(out->view_src, prod);
    // The bias {1, 384} broadcasts its single column across the 3000 positions.
    tesk_tensor *bias = in(ctx, "conv1.bias", TESK_TYPE_F32, {1, 384});
    tesk_tensor *act = tesk_gelu(ctx, tesk_add(ctx, out, bias));
    EXPECT_EQ(act->ne[0], 3000);
    EXPECT_EQ(act->ne[1], 384);
    EXPECT_EQ(act->src[0]->op, TESK_OP_ADD);

    // Second convolution, stride 2: [1152, 1500] columns against [3, 384, 384].
    tesk_tensor *k2 = in(ctx, "conv2.weight", TESK_TYPE_F16, {3, 384, 384});
    tesk_tensor *cols2 = in(ctx, "im2col2", TESK_TYPE_F16, {1152, 1500, 1});
    // 1152 = 3 × 384 on both sides, so the product is {1500, 384}.
    tesk_tensor *prod2 =
        tesk_mul_mat(ctx, tesk_reshape_2d(ctx, cols2, 1152, 1500), tesk_reshape_2d(ctx, k2, 1152, 384));
    EXPECT_EQ(prod2->ne[0], 1500);
    EXPECT_EQ(prod2->ne[1], 384);
    // Back to [384, 1500] for the encoder: a transposed view made dense.
    tesk_tensor *enc_in = tesk_cont(ctx, tesk_transpose(ctx, prod2));
    EXPECT_EQ(enc_in->ne[0], 384);
    EXPECT_EQ(enc_in->ne[1], 1500);
    EXPECT_TRUE(tesk_is_contiguous(enc_in));
    tesk_context_free(ctx);
}

TEST(Chains, AttentionHeadsSplitPermuteAndMultiply) {
    tesk_context *ctx = no_alloc_ctx();
    const int64_t n_state = 384, n_head = 6, d = 64, n_ctx = 1500;
    tesk_tensor *qcur = in(ctx, "Qcur", TESK_TYPE_F32, {n_state, n_ctx});
    tesk_tensor *kcur = in(ctx, "Kcur", TESK_TYPE_F32, {n_state, n_ctx});
    // Reshaping {384, 1500} to {64, 6, 1500} splits each row into 6 heads of 64. The permute gives
    // {64, 1500, 6}.
    tesk_tensor *q = tesk_permute(ctx, tesk_reshape_3d(ctx, qcur, d, n_head, n_ctx), 0, 2, 1, 3);
    tesk_tensor *k = tesk_permute(ctx, tesk_reshape_3d(ctx, kcur, d, n_head, n_ctx), 0, 2, 1, 3);
    EXPECT_FALSE(tesk_is_contiguous(q));
    // After the permute, nb[1] is the old dimension-2 stride, 384 × 4 = 1536, and nb[2] the old
    // dimension-1 stride, 64 × 4 = 256.
    EXPECT_EQ(q->nb[1], (size_t)(n_state * 4));
    EXPECT_EQ(q->nb[2], (size_t)(d * 4));
    // Both operands are {64, 1500, 6}, so the product is {1500, 1500, 6}: one score matrix per
    // head.
    tesk_tensor *kq = tesk_mul_mat(ctx, k, q);
    EXPECT_EQ(kq->ne[0], n_ctx);
    EXPECT_EQ(kq->ne[1], n_ctx);
    EXPECT_EQ(kq->ne[2], n_head);
    tesk_tensor *scaled = tesk_scale(ctx, kq, 0.125f);
    EXPECT_EQ(scaled->src[0], kq);
    // The permuted operand must be made dense before it can be reshaped back.
    tesk_tensor *merged = tesk_cont_2d(ctx, q, n_state, n_ctx);
    EXPECT_EQ(merged->ne[0], n_state);
    tesk_context_free(ctx);
}

// ---- parameter setters --------------------------------------------------------------------

TEST(Setters, PrecisionModeAndHintsWriteOnlyTheirWords) {
    tesk_context *ctx = no_alloc_ctx();
    tesk_tensor *w = in(ctx, "w", TESK_TYPE_F32, {8, 4});
    tesk_tensor *x = in(ctx, "x", TESK_TYPE_F32, {8, 2});
    tesk_tensor *mm = tesk_mul_mat(ctx, w, x);

    // The mode goes to word 1 and the precision to word 0. Neither touches the other.
    tesk_mul_mat_set_mode(mm, 1);
    EXPECT_EQ(mm->op_params[1], 1);
    tesk_mul_mat_set_prec(mm, 10);
    EXPECT_EQ(mm->op_params[0], 10);
    EXPECT_TRUE(tesk_set_op_prec(mm, 0));
    EXPECT_EQ(mm->op_params[0], 0);
    // The third argument is the source index. A hint for source 0 is refused with false and leaves
    // word 3 untouched. For source 1 it is stored in word 3.
    EXPECT_FALSE(tesk_set_src_hint(mm, 7, 0));
    EXPECT_EQ(mm->op_params[3], 0);
    EXPECT_TRUE(tesk_set_src_hint(mm, 7, 1));
    EXPECT_EQ(mm->op_params[3], 7);
    EXPECT_EQ(mm->op_params[1], 1);

    // For an ADD both setters return false and leave all 16 words as they were.
    tesk_tensor *add = tesk_add(ctx, x, x);
    int32_t before[16];
    memcpy(before, add->op_params, sizeof(before));
    EXPECT_FALSE(tesk_set_op_prec(add, 10));
    EXPECT_FALSE(tesk_set_src_hint(add, 7, 1));
    EXPECT_EQ(memcmp(before, add->op_params, sizeof(before)), 0);

    tesk_tensor *fa = tesk_dup_tensor(ctx, x);
    // Changing the kind by hand shows that the precision word depends on the kind: word 3 for
    // FLASH_ATTN_EXT, word 0 for the matrix products.
    fa->op = TESK_OP_FLASH_ATTN_EXT;
    EXPECT_TRUE(tesk_set_op_prec(fa, 10));
    EXPECT_EQ(fa->op_params[3], 10);
    EXPECT_EQ(fa->op_params[0], 0);

    tesk_tensor *mmid =
        tesk_mul_mat_id(ctx, in(ctx, "as", TESK_TYPE_F32, {8, 4, 3}), in(ctx, "b", TESK_TYPE_F32, {8, 1, 2}),
                        in(ctx, "ids", TESK_TYPE_I32, {2, 2}));
    // set_op_prec accepts MUL_MAT_ID, while mul_mat_set_prec on the same kind is refused in the
    // death table.
    EXPECT_TRUE(tesk_set_op_prec(mmid, 10));
    EXPECT_EQ(mmid->op_params[0], 10);
    EXPECT_TRUE(tesk_set_src_hint(mmid, 3, 1));
    EXPECT_EQ(mmid->op_params[3], 3);
    tesk_context_free(ctx);
}

// A zero bias is stored as the bits of 0.0f, so both nodes have identical words and the same kind.
TEST(Setters, ScaleWithoutBiasEqualsScaleWithZeroBias) {
    tesk_context *ctx = no_alloc_ctx();
    tesk_tensor *a = in(ctx, "a", TESK_TYPE_F32, {8, 4});
    tesk_tensor *s = tesk_scale(ctx, a, 0.5f);
    tesk_tensor *sb = tesk_scale_bias(ctx, a, 0.5f, 0.0f);
    EXPECT_EQ(memcmp(s->op_params, sb->op_params, sizeof(s->op_params)), 0);
    EXPECT_EQ(s->op, sb->op);
    tesk_context_free(ctx);
}

// ---- refused operands -------------------------------------------------------------------

struct DeathRow {
    // Instance name. Like NodeRow's label it must be a valid, unique test name.
    const char *label;
    // Builds operands and the call that must stop. It returns nothing because the call is expected
    // never to return.
    void (*build)(tesk_context *ctx);
    // The exact condition text the assertion reports. assert_text turns it into the expected
    // message pattern.
    const char *condition;
};

void PrintTo(const DeathRow &row, std::ostream *os) {
    *os << row.label;
}

std::vector<DeathRow> death_rows() {
    constexpr tesk_type F32 = TESK_TYPE_F32, F16 = TESK_TYPE_F16, I32 = TESK_TYPE_I32;
    // Bounds a view by its byte count: a zero-sized view passes, otherwise count plus offset must
    // fit the root's bytes.
    const char *kViewBound =
        "view_src == NULL || data_size == 0 || data_size + view_offs <= tesk_nbytes(view_src)";
    return {
        // arithmetic
        {"add_operands_swapped",
         [](tesk_context *c) {
             // Swapped operands: `bias` {768} cannot hold repeats of x {768, 1500}, since the
             // second operand must repeat into the first.
             tesk_add(c, in(c, "bias", F32, {768}), in(c, "x", F32, {768, 1500}));
         },
         "tesk_can_repeat(b, a)"},
        {"add_empty_b",
         [](tesk_context *c) {
             // An empty `b` cannot repeat into a non-empty `a`, though both empty is accepted.
             tesk_add(c, in(c, "a", F32, {4, 2}), in(c, "b", F32, {4, 0}));
         },
         "tesk_can_repeat(b, a)"},
        {"mul_not_a_multiple",
         [](tesk_context *c) {
             // 4 does not divide 6, so `b` cannot repeat along dimension 0.
             tesk_mul(c, in(c, "a", F32, {6, 4}), in(c, "b", F32, {4}));
         },
         "tesk_can_repeat(b, a)"},
        {"sub_inplace",
         [](tesk_context *c) { tesk_sub_inplace(c, in(c, "a", F32, {6}), in(c, "b", F32, {4})); },
         "tesk_can_repeat(b, a)"},
        {"div_impl",
         [](tesk_context *c) { tesk_div_impl(c, in(c, "a", F32, {6}), in(c, "b", F32, {4}), false); },
         "tesk_can_repeat(b, a)"},
        {"add_cast_rows_differ",
         [](tesk_context *c) {
             // b {1, 4} would pass the plain repeat rule, but add_cast needs whole rows: b's
             // 1-long rows do not match a's 64.
             tesk_add_cast(c, in(c, "a", F16, {64, 4}), in(c, "b", F32, {1, 4}), F32);
         },
         "tesk_can_repeat_rows(b, a)"},
        {"add_cast_of_f32",
         [](tesk_context *c) {
             // add_cast refuses an F32 first operand. Only quantized, F16 or BF16 are allowed.
             tesk_add_cast(c, in(c, "a", F32, {64, 4}), in(c, "b", F32, {64}), F16);
         },
         "tesk_is_quantized(a->type) || a->type == TESK_TYPE_F16 || a->type == TESK_TYPE_BF16"},
        {"add_id_row_length",
         [](tesk_context *c) {
             // b's rows are 8 long against a's 16.
             tesk_add_id(c, in(c, "a", F32, {16, 3, 2}), in(c, "b", F32, {8, 5}), in(c, "ids", I32, {3, 2}));
         },
         "a->ne[0] == b->ne[0]"},
        {"add_id_ids_rows",
         [](tesk_context *c) {
             // `ids` has 2 entries per column but `a` has 3 rows.
             tesk_add_id(c, in(c, "a", F32, {16, 3, 2}), in(c, "b", F32, {16, 5}), in(c, "ids", I32, {2, 2}));
         },
         "a->ne[1] == ids->ne[0]"},
        {"add_id_ids_type",
         [](tesk_context *c) {
             tesk_add_id(c, in(c, "a", F32, {16, 3, 2}), in(c, "b", F32, {16, 5}), in(c, "ids", F32, {3, 2}));
         },
         "ids->type == TESK_TYPE_I32"},
        {"add1_scalar_tested_first",
         [](tesk_context *c) {
             // Both operands are bad here, and the reported condition is the scalar one, so `b` is
             // checked before a's layout.
             tesk_add1(c, tesk_transpose(c, in(c, "a", F32, {4, 3})), in(c, "b", F32, {2}));
         },
         "tesk_is_scalar(b)"},
        {"add1_permuted_a",
         [](tesk_context *c) {
             // A permuted three-dimensional `a` fails the padded-1d layout check.
             tesk_add1(c, tesk_permute(c, in(c, "a", F32, {4, 3, 2}), 0, 2, 1, 3), in(c, "b", F32, {1}));
         },
         "tesk_is_padded_1d(a)"},
        {"acc_too_many_elements",
         [](tesk_context *c) { tesk_acc(c, in(c, "a", F32, {4}), in(c, "b", F32, {5}), 16, 16, 16, 0); },
         "tesk_nelements(b) <= tesk_nelements(a)"},
        {"acc_not_contiguous",
         [](tesk_context *c) {
             tesk_acc(c, tesk_transpose(c, in(c, "a", F32, {4, 3})), in(c, "b", F32, {2}), 16, 16, 16, 0);
         },
         "tesk_is_contiguous(a)"},
        {"acc_f16_a",
         [](tesk_context *c) { tesk_acc(c, in(c, "a", F16, {8}), in(c, "b", F32, {2}), 16, 16, 16, 0); },
         "a->type == TESK_TYPE_F32"},
        {"acc_f16_b",
         [](tesk_context *c) { tesk_acc(c, in(c, "a", F32, {8}), in(c, "b", F16, {2}), 16, 16, 16, 0); },
         "b->type == TESK_TYPE_F32"},
        {"acc_stride_beyond_word",
         [](tesk_context *c) {
             // Each stride must fit in a signed 32-bit word, and 2^31 is one past INT32_MAX.
             tesk_acc(c, in(c, "a", F32, {8}), in(c, "b", F32, {2}), size_t(1) << 31, 16, 16, 0);
         },
         "nb1 <= INT32_MAX"},
        {"acc_inplace_offset_beyond_word",
         [](tesk_context *c) {
             // The offset must fit in a signed word too. 2^32 does not.
             tesk_acc_inplace(c, in(c, "a", F32, {8}), in(c, "b", F32, {2}), 16, 16, 16, size_t(1) << 32);
         },
         "offset <= INT32_MAX"},

        // reductions, repetition, joining
        {"cumsum_f16", [](tesk_context *c) { tesk_cumsum(c, in(c, "a", F16, {8})); },
         "a->type == TESK_TYPE_F32"},
        {"argmax_3d",
         [](tesk_context *c) {
             tesk_argmax(c, in(c, "a", F32, {5, 3, 2}));
         },
         "tesk_is_matrix(a)"},
        {"argmax_long_rows",
         [](tesk_context *c) {
             // Rows of 2^31 elements exceed INT32_MAX. The I8 type and the no-alloc context keep
             // this tensor metadata-only.
             tesk_argmax(c, in(c, "a", TESK_TYPE_I8, {INT64_C(1) << 31, 1}));
         },
         "a->ne[0] <= INT32_MAX"},
        {"count_equal_shapes",
         [](tesk_context *c) {
             // 7 × 2 and 14 have the same count, but the shapes differ.
             tesk_count_equal(c, in(c, "a", I32, {7, 2}), in(c, "b", I32, {14}));
         },
         "tesk_are_same_shape(a, b)"},
        {"repeat_empty_into_full",
         [](tesk_context *c) {
             tesk_repeat(c, in(c, "a", F32, {0}), in(c, "b", F32, {4, 4}));
         },
         "tesk_can_repeat(a, b)"},
        {"repeat_4d_not_multiple",
         [](tesk_context *c) {
             // 3 does not divide 5, so the {2, 3} operand cannot repeat into 5 rows.
             tesk_repeat_4d(c, in(c, "a", F32, {2, 3}), 4, 5, 1, 1);
         },
         "can_repeat"},
        {"repeat_4d_empty_into_full",
         [](tesk_context *c) {
             tesk_repeat_4d(c, in(c, "a", F32, {2, 0}), 4, 4, 1, 1);
         },
         "can_repeat"},
        {"repeat_back_not_multiple",
         [](tesk_context *c) {
             // b {3, 3} cannot repeat into a {4, 6}, because 3 does not divide 4.
             tesk_repeat_back(c, in(c, "a", F32, {4, 6}), in(c, "b", F32, {3, 3}));
         },
         "tesk_can_repeat(b, a)"},
        {"concat_negative_dim_before_types",
         [](tesk_context *c) { tesk_concat(c, in(c, "a", F32, {4}), in(c, "b", F16, {5}), -1); },
         "dim >= 0 && dim < TESK_MAX_DIMS"},
        {"concat_dim_4",
         [](tesk_context *c) { tesk_concat(c, in(c, "a", F32, {4}), in(c, "b", F32, {4}), 4); },
         "dim >= 0 && dim < TESK_MAX_DIMS"},
        {"concat_types",
         [](tesk_context *c) { tesk_concat(c, in(c, "a", F32, {4}), in(c, "b", F16, {4}), 0); },
         "a->type == b->type"},
        {"concat_other_dim",
         [](tesk_context *c) {
             // Sizes off the joined dimension must match: 64 against 32.
             tesk_concat(c, in(c, "a", F32, {64, 10}), in(c, "b", F32, {32, 7}), 1);
         },
         "a->ne[d] == b->ne[d]"},

        // activations
        {"gelu_transposed",
         [](tesk_context *c) {
             // A transposed operand fails the contiguous-rows rule, while the padded-row view in
             // the node table passes it.
             tesk_gelu(c, tesk_transpose(c, in(c, "a", F32, {4, 3})));
         },
         "tesk_is_contiguous_rows(a)"},
        {"silu_inplace_transposed",
         [](tesk_context *c) {
             tesk_silu_inplace(c, tesk_transpose(c, in(c, "a", F32, {4, 3})));
         },
         "tesk_is_contiguous_rows(a)"},
        {"hardswish_transposed",
         [](tesk_context *c) {
             tesk_hardswish(c, tesk_transpose(c, in(c, "a", F32, {4, 3})));
         },
         "tesk_is_contiguous_rows(a)"},
        {"swiglu_transposed",
         [](tesk_context *c) {
             // GLU forms check the contiguous_1 condition instead of contiguous rows.
             tesk_swiglu(c, tesk_transpose(c, in(c, "a", F32, {4, 3})));
         },
         "tesk_is_contiguous_1(a)"},
        {"swiglu_split_shapes",
         [](tesk_context *c) {
             tesk_swiglu_split(c, in(c, "a", F32, {8, 2}), in(c, "b", F32, {8, 3}));
         },
         "tesk_are_same_shape(a, b)"},
        {"swiglu_split_types",
         [](tesk_context *c) {
             tesk_swiglu_split(c, in(c, "a", F32, {8, 2}), in(c, "b", F16, {8, 2}));
         },
         "a->type == b->type"},

        // products
        {"mul_mat_batch_not_multiple",
         [](tesk_context *c) {
             // a's batch of 4 does not divide b's 6.
             tesk_mul_mat(c, in(c, "a", F32, {8, 4, 4}), in(c, "b", F32, {8, 2, 6}));
         },
         "tesk_can_mul_mat(a, b)"},
        {"mul_mat_inner_size",
         [](tesk_context *c) {
             // The shared row length differs: 8 against 7.
             tesk_mul_mat(c, in(c, "a", F32, {8, 4}), in(c, "b", F32, {7, 2}));
         },
         "tesk_can_mul_mat(a, b)"},
        {"mul_mat_dim3_not_multiple",
         [](tesk_context *c) {
             tesk_mul_mat(c, in(c, "a", F32, {8, 4, 1, 2}), in(c, "b", F32, {8, 2, 1, 3}));
         },
         "tesk_can_mul_mat(a, b)"},
        {"mul_mat_zero_batch_of_a",
         [](tesk_context *c) {
             // a's zero batch cannot broadcast onto b's 3, though zero against zero passes in the
             // node table.
             tesk_mul_mat(c, in(c, "a", F32, {8, 4, 0}), in(c, "b", F32, {8, 2, 3}));
         },
         "tesk_can_mul_mat(a, b)"},
        {"mul_mat_transposed_a",
         [](tesk_context *c) {
             // A transposed first operand is refused, unlike a transposed second operand.
             tesk_mul_mat(c, tesk_transpose(c, in(c, "a", F32, {4, 8})), in(c, "b", F32, {8, 2}));
         },
         "!tesk_is_transposed(a)"},
        {"mul_mat_id_transposed",
         [](tesk_context *c) {
             tesk_mul_mat_id(c, tesk_transpose(c, in(c, "as", F32, {8, 16})), in(c, "b", F32, {16, 2, 5}),
                             in(c, "ids", I32, {4, 5}));
         },
         "!tesk_is_transposed(as)"},
        {"mul_mat_id_ids_type",
         [](tesk_context *c) {
             tesk_mul_mat_id(c, in(c, "as", F32, {16, 8, 4}), in(c, "b", F32, {16, 2, 5}),
                             in(c, "ids", F32, {4, 5}));
         },
         "ids->type == TESK_TYPE_I32"},
        {"mul_mat_id_as_4d",
         [](tesk_context *c) {
             tesk_mul_mat_id(c, in(c, "as", F32, {16, 8, 4, 2}), in(c, "b", F32, {16, 2, 5}),
                             in(c, "ids", I32, {4, 5}));
         },
         "as->ne[3] == 1"},
        {"mul_mat_id_b_4d",
         [](tesk_context *c) {
             tesk_mul_mat_id(c, in(c, "as", F32, {16, 8, 4}), in(c, "b", F32, {16, 2, 5, 2}),
                             in(c, "ids", I32, {4, 5}));
         },
         "b->ne[3] == 1"},
        {"mul_mat_id_ids_3d",
         [](tesk_context *c) {
             tesk_mul_mat_id(c, in(c, "as", F32, {16, 8, 4}), in(c, "b", F32, {16, 2, 5}),
                             in(c, "ids", I32, {4, 5, 2}));
         },
         "ids->ne[2] == 1 && ids->ne[3] == 1"},
        {"mul_mat_id_ids_cols",
         [](tesk_context *c) {
             tesk_mul_mat_id(c, in(c, "as", F32, {16, 8, 4}), in(c, "b", F32, {16, 2, 5}),
                             in(c, "ids", I32, {4, 4}));
         },
         "ids->ne[1] == b->ne[2]"},
        {"mul_mat_id_inner",
         [](tesk_context *c) {
             tesk_mul_mat_id(c, in(c, "as", F32, {16, 8, 4}), in(c, "b", F32, {8, 2, 5}),
                             in(c, "ids", I32, {4, 5}));
         },
         "as->ne[0] == b->ne[0]"},
        {"mul_mat_id_b_rows_zero",
         [](tesk_context *c) {
             // b must have at least one row per batch entry.
             tesk_mul_mat_id(c, in(c, "as", F32, {16, 8, 4}), in(c, "b", F32, {16, 0, 5}),
                             in(c, "ids", I32, {4, 5}));
         },
         "b->ne[1] > 0"},
        {"mul_mat_id_ids_not_multiple",
         [](tesk_context *c) {
             // ids' 4 entries per column are not a multiple of b's 3 rows.
             tesk_mul_mat_id(c, in(c, "as", F32, {16, 8, 4}), in(c, "b", F32, {16, 3, 5}),
                             in(c, "ids", I32, {4, 5}));
         },
         "ids->ne[0] % b->ne[1] == 0"},
        {"out_prod_sizes",
         [](tesk_context *c) {
             // Outer products need a shared ne[1]: 7 against 6.
             tesk_out_prod(c, in(c, "a", F32, {5, 7}), in(c, "b", F32, {3, 6}));
         },
         "tesk_can_out_prod(a, b)"},
        {"out_prod_zero_batch",
         [](tesk_context *c) {
             tesk_out_prod(c, in(c, "a", F32, {5, 7, 0}), in(c, "b", F32, {3, 7, 2}));
         },
         "tesk_can_out_prod(a, b)"},
        {"out_prod_transposed_a",
         [](tesk_context *c) {
             tesk_out_prod(c, tesk_transpose(c, in(c, "a", F32, {7, 5})), in(c, "b", F32, {3, 7}));
         },
         "!tesk_is_transposed(a)"},
        {"set_mode_on_add",
         [](tesk_context *c) {
             tesk_tensor *a = in(c, "a", F32, {4});
             // The mode setter asserts on a non-MUL_MAT node instead of returning false.
             tesk_mul_mat_set_mode(tesk_add(c, a, a), 1);
         },
         "a->op == TESK_OP_MUL_MAT"},
        {"set_prec_on_mul_mat_id",
         [](tesk_context *c) {
             // mul_mat_set_prec asserts for MUL_MAT_ID, though set_op_prec accepts that kind.
             tesk_mul_mat_set_prec(tesk_mul_mat_id(c, in(c, "as", F32, {16, 8, 4}),
                                                   in(c, "b", F32, {16, 2, 5}), in(c, "ids", I32, {4, 5})),
                                   10);
         },
         "a->op == TESK_OP_MUL_MAT"},
        {"src_hint_index_10",
         [](tesk_context *c) {
             tesk_tensor *a = in(c, "a", F32, {4, 4});
             // Index 10 is past TESK_MAX_SRC and asserts instead of returning false.
             tesk_set_src_hint(tesk_mul_mat(c, a, a), 1, 10);
         },
         "idx >= 0 && idx < TESK_MAX_SRC"},
        {"src_hint_index_negative",
         [](tesk_context *c) {
             tesk_tensor *a = in(c, "a", F32, {4, 4});
             // Even on an ADD, which would otherwise just return false, a bad index asserts. The
             // index is checked before the kind.
             tesk_set_src_hint(tesk_add(c, a, a), 1, -1);
         },
         "idx >= 0 && idx < TESK_MAX_SRC"},

        // scaling and region writes
        {"scale_permuted",
         [](tesk_context *c) {
             tesk_scale(c, tesk_permute(c, in(c, "a", F32, {4, 3, 2}), 0, 2, 1, 3), 2.0f);
         },
         "tesk_is_padded_1d(a)"},
        {"scale_bias_inplace_transposed",
         [](tesk_context *c) {
             tesk_scale_bias_inplace(c, tesk_transpose(c, in(c, "a", F32, {4, 3})), 2.0f, 1.0f);
         },
         "tesk_is_padded_1d(a)"},
        {"set_b_larger",
         [](tesk_context *c) { tesk_set_1d(c, in(c, "a", F32, {4}), in(c, "b", F32, {5}), 0); },
         "tesk_nelements(a) >= tesk_nelements(b)"},
        {"set_1d_offset_2_30",
         [](tesk_context *c) { tesk_set_1d(c, in(c, "a", F32, {8}), in(c, "b", F32, {5}), size_t(1) << 30); },
         "offset < (size_t)(1 << 30)"},
        {"set_stride_beyond_word",
         [](tesk_context *c) {
             tesk_set_inplace(c, in(c, "a", F32, {8}), in(c, "b", F32, {2}), 32, size_t(1) << 31, 64, 0);
         },
         "nb2 <= INT32_MAX"},
        {"set_1d_of_huge_tensor",
         [](tesk_context *c) {
             // set_1d takes a's strides. For I8 {2^16, 2^14, 2} these are nb1 = 2^16, nb2 = 2^30
             // and nb3 = 2^31, and nb3 fails the word limit.
             tesk_set_1d(c, in(c, "a", TESK_TYPE_I8, {INT64_C(1) << 16, INT64_C(1) << 14, 2}),
                         in(c, "b", F32, {2}), 0);
         },
         "nb3 <= INT32_MAX"},

        // copies and reshapes
        {"cpy_counts",
         [](tesk_context *c) {
             // 12 elements against 13.
             tesk_cpy(c, in(c, "a", F32, {4, 3}), in(c, "b", F16, {13}));
         },
         "tesk_nelements(a) == tesk_nelements(b)"},
        {"cont_2d_counts",
         [](tesk_context *c) {
             // 5 × 2 = 10 against 12.
             tesk_cont_2d(c, in(c, "a", F32, {4, 3}), 5, 2);
         },
         "tesk_nelements(a) == (ne0*ne1*ne2*ne3)"},
        {"cont_1d_counts",
         [](tesk_context *c) {
             tesk_cont_1d(c, in(c, "a", F32, {4, 3}), 11);
         },
         "tesk_nelements(a) == (ne0*ne1*ne2*ne3)"},
        {"reshape_transposed",
         [](tesk_context *c) {
             tesk_reshape_2d(c, tesk_transpose(c, in(c, "a", F32, {4, 3})), 2, 6);
         },
         "tesk_is_contiguous(a)"},
        {"reshape_permuted",
         [](tesk_context *c) {
             tesk_reshape_3d(c, tesk_permute(c, in(c, "q", F32, {64, 6, 10}), 0, 2, 1, 3), 64, 6, 10);
         },
         "tesk_is_contiguous(a)"},
        {"reshape_padded_rows_view",
         [](tesk_context *c) {
             // Padded rows pass scale and gelu but not reshape, which needs a fully contiguous
             // operand.
             tesk_reshape_1d(c, tesk_view_2d(c, in(c, "a", F32, {16, 4}), 8, 4, 64, 0), 32);
         },
         "tesk_is_contiguous(a)"},
        {"reshape_like_counts",
         [](tesk_context *c) {
             tesk_reshape(c, in(c, "a", F32, {4, 3}), in(c, "b", F32, {5, 2}));
         },
         "tesk_nelements(a) == tesk_nelements(b)"},
        {"reshape_1d_counts",
         [](tesk_context *c) {
             tesk_reshape_1d(c, in(c, "a", F32, {4, 3}), 13);
         },
         "tesk_nelements(a) == ne0"},
        {"reshape_2d_counts",
         [](tesk_context *c) {
             tesk_reshape_2d(c, in(c, "a", F32, {4, 3}), 5, 2);
         },
         "tesk_nelements(a) == ne0*ne1"},
        {"reshape_3d_counts",
         [](tesk_context *c) {
             tesk_reshape_3d(c, in(c, "a", F32, {4, 3}), 2, 2, 2);
         },
         "tesk_nelements(a) == ne0*ne1*ne2"},
        {"reshape_4d_counts",
         [](tesk_context *c) {
             tesk_reshape_4d(c, in(c, "a", F32, {4, 3}), 2, 2, 2, 2);
         },
         "tesk_nelements(a) == ne0*ne1*ne2*ne3"},

        // views and permutations
        {"view_1d_past_root", [](tesk_context *c) { tesk_view_1d(c, in(c, "a", F32, {16}), 10, 32); },
         kViewBound},
        {"view_of_view_past_root",
         [](tesk_context *c) { tesk_view_1d(c, tesk_view_1d(c, in(c, "a", F32, {16}), 8, 32), 8, 4); },
         kViewBound},
        {"view_2d_strides_past_root",
         [](tesk_context *c) { tesk_view_2d(c, in(c, "a", F32, {16}), 4, 4, 32, 0); },
         "view_within_root(result)"},
        {"view_3d_strides_past_root",
         [](tesk_context *c) { tesk_view_3d(c, in(c, "a", F32, {16}), 2, 2, 2, 8, 60, 0); },
         "view_within_root(result)"},
        {"view_4d_strides_past_root",
         [](tesk_context *c) {
             // a {4, 4} has 64 bytes. The span is 4 + 4 + 8 + 16 + 64 = 96.
             tesk_view_4d(c, in(c, "a", F32, {4, 4}), 2, 2, 2, 2, 8, 16, 64, 0);
         },
         "view_within_root(result)"},
        {"view_of_view_strides_past_root",
         [](tesk_context *c) { tesk_view_2d(c, tesk_view_1d(c, in(c, "a", F32, {16}), 8, 16), 2, 2, 40, 4); },
         "view_within_root(result)"},
        {"view_2d_stride_overflows",
         [](tesk_context *c) { tesk_view_2d(c, in(c, "a", F32, {16}), 1, 3, SIZE_MAX / 2 + 1, 0); },
         "view_within_root(result)"},
        {"view_4d_quantized_rows_past_root",
         [](tesk_context *c) {
             // A quantized root is held to the same strided bound.
             tesk_view_4d(c, in(c, "w", TESK_TYPE_Q4_0, {64, 2}), 32, 2, 1, 1, 60, 120, 120, 0);
         },
         "view_within_root(result)"},
        {"permute_axis_range",
         [](tesk_context *c) {
             // Axis 4 is out of range for four dimensions.
             tesk_permute(c, in(c, "a", F32, {4, 3}), 0, 1, 4, 3);
         },
         "axis2 >= 0 && axis2 < TESK_MAX_DIMS"},
        {"permute_axis_negative",
         [](tesk_context *c) {
             tesk_permute(c, in(c, "a", F32, {4, 3}), -1, 1, 2, 3);
         },
         "axis0 >= 0 && axis0 < TESK_MAX_DIMS"},
        {"permute_axis_repeated",
         [](tesk_context *c) {
             // Axis value 1 appears twice, in the second and fourth places. It is reported as
             // axis1 != axis3.
             tesk_permute(c, in(c, "a", F32, {4, 3}), 0, 1, 2, 1);
         },
         "axis1 != axis3"},
        {"permute_ranges_before_repeats",
         [](tesk_context *c) {
             // Here a repeat (0, 0) and an out-of-range 7 are both present. The range failure is
             // reported, so all ranges are checked before repeats.
             tesk_permute(c, in(c, "a", F32, {4, 3}), 0, 0, 2, 7);
         },
         "axis3 >= 0 && axis3 < TESK_MAX_DIMS"},
    };
}

// Fixture for the parameterised death tests.
class RefusedOperands : public ::testing::TestWithParam<DeathRow> {};

TEST_P(RefusedOperands, StopWithTheConditionText) {
    // The threadsafe style runs each death statement in a freshly started copy of the test binary
    // instead of a plain fork of the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const DeathRow &row = GetParam();
    // The context is created inside the statement, so only the child that is expected to stop
    // makes it. Since the child dies, the context is never freed.
    EXPECT_DEATH(
        {
            tesk_context *ctx = no_alloc_ctx();
            row.build(ctx);
        },
        assert_text(row.condition));
}

// Instance names come from the row labels, as in the node table.
INSTANTIATE_TEST_SUITE_P(Ops, RefusedOperands, ::testing::ValuesIn(death_rows()),
                         [](const ::testing::TestParamInfo<DeathRow> &info) {
                             return std::string(info.param.label);
                         });

}  // namespace
