// UNARY kinds and SQR, SQRT, LOG, SIN, COS on the CPU engine against scalar
// references written here: every kind and accepted type pair, rows apart and
// in place, thread counts 1 to 8; the values the GELU tables and the edge
// rules give; the refusals; the vector GELU rows against their twins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elementwise_test.h"
#include "unary-ops.h"

namespace {

using namespace ew;
using testing::HasSubstr;

// Short names for the three float types used throughout the tables below.
constexpr tesk_type F32 = TESK_TYPE_F32;
constexpr tesk_type F16 = TESK_TYPE_F16;
constexpr tesk_type BF16 = TESK_TYPE_BF16;

// Mirrors the kernels' multiply-add: one fused rounding in the AVX2 build, otherwise the product
// is forced to float through the volatile before the add, so the compiler cannot fuse it.
float madd(float a, float b, float c) {
    if (kAvx2Build) return std::fma(a, b, c);
    volatile float p = a * b;
    return p + c;
}

// Computes the exponential in double and narrows once to float; the references below use it
// wherever the kernel's exponential is expected to match to the bit.
float exp_d(float v) {
    return (float)std::exp((double)v);
}

// xIELU parameters of the nodes below: alpha_n, alpha_p, beta, eps.
const float kXielu[4] = {0.8f, 1.3f, 0.5f, -1e-6f};

// Rounds x to half, uses those 16 bits as the index into a 65536-entry table of halves and widens
// the entry, the way the table kernels look up a value.
float half_table(const tesk_fp16_t *table, float x) {
    return half_to_float(table[float_to_half(x)]);
}

// ---- the references ------------------------------------------------------------------------

struct Kind {
    tesk_op op;
    int kind;  // unary kind, or -1 for an operation of its own
    const char *name;
    // Scalar reference on the input's widened float value; expected() narrows its result to the
    // dst type.
    float (*ref)(float);
};

// One reference per kind. NaN makes both comparisons false, so sgn, step and relu give 0 for it,
// while softplus returns x itself above 20.
const Kind kKinds[] = {
    {TESK_OP_UNARY, TESK_UNARY_OP_ABS, "abs", [](float x) { return std::fabs(x); }},
    {TESK_OP_UNARY, TESK_UNARY_OP_SGN, "sgn", [](float x) { return x > 0   ? 1.0f
                                                                   : x < 0 ? -1.0f
                                                                           : 0.0f; }},
    {TESK_OP_UNARY, TESK_UNARY_OP_NEG, "neg", [](float x) { return -x; }},
    {TESK_OP_UNARY, TESK_UNARY_OP_STEP, "step", [](float x) { return x > 0 ? 1.0f : 0.0f; }},
    {TESK_OP_UNARY, TESK_UNARY_OP_TANH, "tanh", [](float x) { return (float)std::tanh((double)x); }},
    {TESK_OP_UNARY, TESK_UNARY_OP_ELU, "elu", [](float x) { return x > 0 ? x : std::expm1(x); }},
    {TESK_OP_UNARY, TESK_UNARY_OP_RELU, "relu", [](float x) { return x > 0 ? x : 0.0f; }},
    {TESK_OP_UNARY, TESK_UNARY_OP_SIGMOID, "sigmoid", [](float x) { return 1.0f / (exp_d(-x) + 1.0f); }},
    {TESK_OP_UNARY, TESK_UNARY_OP_HARDSWISH, "hardswish",
     [](float x) { return x * std::fmin(std::fmax((x + 3.0f) / 6.0f, 0.0f), 1.0f); }},
    {TESK_OP_UNARY, TESK_UNARY_OP_HARDSIGMOID, "hardsigmoid",
     [](float x) { return std::fmin(std::fmax((x + 3.0f) / 6.0f, 0.0f), 1.0f); }},
    {TESK_OP_UNARY, TESK_UNARY_OP_EXP, "exp", exp_d},
    {TESK_OP_UNARY, TESK_UNARY_OP_EXPM1, "expm1", [](float x) { return exp_d(x) - 1.0f; }},
    {TESK_OP_UNARY, TESK_UNARY_OP_SOFTPLUS, "softplus",
     [](float x) { return x > 20.0f ? x : (float)std::log((double)(exp_d(x) + 1.0f)); }},
    {TESK_OP_UNARY, TESK_UNARY_OP_XIELU, "xielu",
     [](float x) {
         // Positive branch: x * (alpha_p * x) + beta * x with the kernel's rounding; for x = 2
         // that is 2 * 2.6 + 1 = 6.2, the value the edge test expects.
         if (x > 0) return madd(x, kXielu[1] * x, kXielu[2] * x);
         // Negative branch: x is clamped at eps before expm1, so x = 0 uses expm1(-1e-6); the
         // result is (expm1 - x) * alpha_n + beta * x, which is alpha_n * expm1(eps) at x = 0.
         return madd(std::expm1(std::fmin(kXielu[3], x)) - x, kXielu[0], kXielu[2] * x);
     }},
    {TESK_OP_UNARY, TESK_UNARY_OP_FLOOR, "floor", [](float x) { return std::floor(x); }},
    {TESK_OP_UNARY, TESK_UNARY_OP_CEIL, "ceil", [](float x) { return std::ceil(x); }},
    {TESK_OP_UNARY, TESK_UNARY_OP_ROUND, "round", [](float x) { return std::round(x); }},
    {TESK_OP_UNARY, TESK_UNARY_OP_TRUNC, "trunc", [](float x) { return std::trunc(x); }},
    {TESK_OP_SQR, -1, "sqr", [](float x) { return x * x; }},
    {TESK_OP_SQRT, -1, "sqrt", [](float x) { return std::sqrt(x); }},
    {TESK_OP_LOG, -1, "log", [](float x) { return (float)std::log((double)x); }},
    {TESK_OP_SIN, -1, "sin", [](float x) { return (float)std::sin((double)x); }},
    {TESK_OP_COS, -1, "cos", [](float x) { return (float)std::cos((double)x); }},
};

struct TypePair {
    tesk_type src, dst;
};
// Same-type rows in each float format, plus widening from BF16 and F16 into F32; only same-type
// pairs can run in place.
const TypePair kTypePairs[] = {{F32, F32}, {F16, F16}, {BF16, BF16}, {BF16, F32}, {F16, F32}};

// Values every input starts with; random values follow.
const std::vector<float> kSpecials = {0.0f,  -0.0f, std::nanf(""), INFINITY, -INFINITY, 20.0f, 20.5f, -10.0f,
                                      10.0f, 2.5f,  -2.5f,         -0.5f,    1.0f,      -3.0f, 3.0f,  1e-8f};

// Builds the node by hand so the test can choose any dst type and op. In place, dst is a view of a
// and shares its data; otherwise it is a new 4-dimensional tensor of a's shape.
tesk_tensor *unary_node(tesk_context *ctx, tesk_op op, int kind, tesk_type dst_type, tesk_tensor *a,
                        bool inplace) {
    tesk_tensor *dst = inplace ? tesk_view_tensor(ctx, a) : tesk_new_tensor(ctx, dst_type, 4, a->ne);
    dst->op = op;
    dst->src[0] = a;
    // op_params[0] carries the unary kind only for UNARY; the own operations take none.
    if (op == TESK_OP_UNARY) dst->op_params[0] = kind;
    if (kind == TESK_UNARY_OP_XIELU) {
        // The four xIELU floats are copied bit for bit into the integer slots 1 to 4, with no
        // conversion.
        for (int k = 0; k < 4; k++) memcpy(&dst->op_params[1 + k], &kXielu[k], 4);
    }
    return dst;
}

// Fills a with random values in [lo, hi), then overwrites the first kSpecials.size() elements
// visited by for_each_index with the special values; k counts every visit, so later elements keep
// their random values.
void fill_input(tesk_tensor *a, std::mt19937 &rng, float lo = -4.0f, float hi = 4.0f) {
    fill_random(a, rng, lo, hi);
    int64_t k = 0;
    for_each_index(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        if (k < (int64_t)kSpecials.size()) set(a, i0, i1, i2, i3, kSpecials[(size_t)k]);
        k++;
    });
}

// The expected stored bits of every dst element.
std::vector<uint32_t> expected(const tesk_tensor *dst, const tesk_tensor *a, float (*ref)(float)) {
    // Walks dst in the same for_each_index order that expect_values reads want back in, reading
    // each input element as float and storing the reference result's bits in dst's format.
    std::vector<uint32_t> want;
    for_each_index(dst, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const float v = ref(get(a, i0, i1, i2, i3));
        if (dst->type == F16) {
            want.push_back(float_to_half(v));
        } else if (dst->type == BF16) {
            want.push_back(float_to_bf16(v));
        } else {
            want.push_back(bits(v));
        }
    });
    return want;
}

// Bit-exact, except that any NaN matches any NaN in F32 (payloads follow the
// processor) and eps > 0 allows a relative error.
void expect_values(const tesk_tensor *dst, const std::vector<uint32_t> &want, const std::string &label,
                   float eps = 0.0f) {
    // k follows the order expected() filled want in; failures caps the reports at three per call
    // while still checking every element.
    size_t k = 0;
    int failures = 0;
    for_each_index(dst, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const uint32_t got = raw(dst, i0, i1, i2, i3);
        const uint32_t w = want[k++];
        bool ok;
        // F32 compares by value, with NaN matching NaN and an optional relative error; half and
        // bfloat16 results must match bit for bit, NaNs included.
        if (dst->type == F32) {
            ok = eps > 0 ? close_value(from_bits(got), from_bits(w), eps)
                         : same_value(from_bits(got), from_bits(w));
        } else {
            ok = got == w;
        }
        if (!ok && failures++ < 3) {
            ADD_FAILURE() << label << ": dst(" << i0 << "," << i1 << "," << i2 << "," << i3 << ") bits 0x"
                          << std::hex << got << ", expected 0x" << w << std::dec << " (seed " << kSeed << ")";
        }
    });
}

// Maps each operation that has its own forward kernel to it; COS and anything else not listed fall
// to the default. Only the non-UNARY kinds of kKinds are passed in.
tesk_compute_forward_t kernel_of(tesk_op op) {
    switch (op) {
        case TESK_OP_SQR:
            return tesk_compute_forward_sqr;
        case TESK_OP_SQRT:
            return tesk_compute_forward_sqrt;
        case TESK_OP_LOG:
            return tesk_compute_forward_log;
        case TESK_OP_SIN:
            return tesk_compute_forward_sin;
        default:
            return tesk_compute_forward_cos;
    }
}

// 37 is a multiple of neither 4 nor 8, so each row ends with elements past its last full vector.
const int64_t kShape[4] = {37, 3, 2, 2};

TEST(CpuUnary, EveryKindTypePairAndLayout) {
    std::mt19937 rng(kSeed);
    for (const Kind &kind : kKinds) {
        for (const TypePair &tp : kTypePairs) {
            for (int layout = 0; layout < 3; layout++) {  // packed, rows apart, in place
                // In place, dst is a view of a, so only pairs whose two types are equal can run
                // that way.
                if (layout == 2 && tp.src != tp.dst) continue;
                Context c(4u << 20);
                // Layout 1 gives a with rows that are not packed, so the kernels must follow the
                // row strides.
                tesk_tensor *a = layout == 1 ? padded_rows(c.ctx, tp.src, kShape, 5)
                                             : tesk_new_tensor(c.ctx, tp.src, 4, kShape);
                fill_input(a, rng);
                Snapshot inputs;
                inputs.add(a);
                tesk_tensor *dst = unary_node(c.ctx, kind.op, kind.kind, tp.dst, a, layout == 2);
                // want is taken before any run, since the in-place layout overwrites a.
                const std::vector<uint32_t> want = expected(dst, a, kind.ref);
                const std::string label = std::string(kind.name) + " " + tesk_type_name(tp.dst) + "<-" +
                                          tesk_type_name(tp.src) + " layout " + std::to_string(layout);
                // for_threads runs the node at each thread count and for_splits calls the kernel
                // directly at each split; both check every result against want.
                for_threads(c.ctx, dst, inputs, [&](int nth) {
                    expect_values(dst, want, label + " threads " + std::to_string(nth));
                });
                // UNARY kinds reach tesk_compute_forward_unary; the others use their own kernel
                // from kernel_of.
                for_splits(
                    kind.op == TESK_OP_UNARY ? tesk_compute_forward_unary : kernel_of(kind.op), dst, inputs,
                    [&](int nth) { expect_values(dst, want, label + " split " + std::to_string(nth)); });
                // Stops the whole test at the first failing combination, so one fault does not
                // flood the output.
                if (HasFailure()) return;
            }
        }
    }
}

// ---- the kinds with loops of their own ---------------------------------------------------

float gelu_ref_f32(float x) {
    // F32 GELU clamps: at or below -10 the result is 0, at or above 10 it is x itself, and in
    // between, NaN included, the half table decides; 9.99 gives the table's 9.9921875.
    if (x <= -10.0f) return 0.0f;
    if (x >= 10.0f) return x;
    return half_table(tesk_table_gelu_f16, x);
}

float gelu_ref_bf16(float x) {
    // The tanh form in float, with each rounding in the order the bfloat16 kernel takes them and
    // the same madd for its multiply-add.
    const float a = madd(0.044715f * x, x, 1.0f);
    const float t = (float)std::tanh((double)(a * (0.7978846f * x)));
    return (t + 1.0f) * (0.5f * x);
}

// One reference per input type, since F32, F16 and BF16 each take their own path through these
// kinds.
struct OwnKind {
    int kind;
    const char *name;
    float (*f32)(float);
    float (*f16)(float);  // the half input's value in, the result before narrowing out
    float (*bf16)(float);
    float f32_eps;  // SILU on F32 runs the vector exponential
};

// F16 GELU and both F32 and F16 quick GELU go through the half tables; BF16 computes its formula.
// SILU on F32 uses a double reference with a 4e-7 tolerance, and GELU_ERF uses one float formula
// for all three types.
const OwnKind kOwnKinds[] = {
    {TESK_UNARY_OP_GELU, "gelu", gelu_ref_f32, [](float x) { return half_table(tesk_table_gelu_f16, x); },
     gelu_ref_bf16, 0.0f},
    {TESK_UNARY_OP_GELU_QUICK, "gelu_quick", [](float x) { return half_table(tesk_table_gelu_quick_f16, x); },
     [](float x) { return half_table(tesk_table_gelu_quick_f16, x); },
     [](float x) { return (1.0f / (exp_d(-1.702f * x) + 1.0f)) * x; }, 0.0f},
    {TESK_UNARY_OP_SILU, "silu", [](float x) { return (float)((double)x / (1.0 + std::exp(-(double)x))); },
     [](float x) { return x / (exp_d(-x) + 1.0f); }, [](float x) { return x / (exp_d(-x) + 1.0f); }, 4e-7f},
    {TESK_UNARY_OP_GELU_ERF, "gelu_erf",
     [](float x) { return (0.5f * x) * (std::erf(x * 0.70710677f) + 1.0f); },
     [](float x) { return (0.5f * x) * (std::erf(x * 0.70710677f) + 1.0f); },
     [](float x) { return (0.5f * x) * (std::erf(x * 0.70710677f) + 1.0f); }, 0.0f},
};

// Uses the public builders, so dst always has the source's type and shape; layout 2 builds the
// in-place form.
TEST(CpuUnary, GeluSiluAndGeluErfOnEveryTypeAndThreadCount) {
    std::mt19937 rng(kSeed);
    for (const OwnKind &k : kOwnKinds) {
        for (tesk_type type : {F32, F16, BF16}) {
            for (int layout = 0; layout < 3; layout++) {
                Context c(4u << 20);
                const int64_t ne[4] = {67, 5, 3, 1};
                tesk_tensor *a =
                    layout == 1 ? padded_rows(c.ctx, type, ne, 9) : tesk_new_tensor(c.ctx, type, 4, ne);
                // The range reaches past ±10, so the clamped ends of F32 GELU are used.
                fill_input(a, rng, -12.0f, 12.0f);
                Snapshot inputs;
                inputs.add(a);
                tesk_tensor *dst = layout == 2 ? tesk_unary_inplace(c.ctx, a, (tesk_unary_op)k.kind)
                                               : tesk_unary(c.ctx, a, (tesk_unary_op)k.kind);
                float (*ref)(float) = type == F32 ? k.f32 : type == F16 ? k.f16 : k.bf16;
                const std::vector<uint32_t> want = expected(dst, a, ref);
                const std::string label =
                    std::string(k.name) + " " + tesk_type_name(type) + " layout " + std::to_string(layout);
                for_threads(c.ctx, dst, inputs, [&](int nth) {
                    // The tolerance applies to F32 only; half and bfloat16 results must be exact.
                    expect_values(dst, want, label + " threads " + std::to_string(nth),
                                  type == F32 ? k.f32_eps : 0.0f);
                });
                if (HasFailure()) return;
            }
        }
    }
}

// One row of inputs through a UNARY node of each kind, F32.
std::vector<float> run_f32(tesk_unary_op kind, const std::vector<float> &in) {
    // Builds a one-row F32 graph, computes it on two threads and returns a copy of dst.
    Context c(1u << 20);
    tesk_tensor *a = tesk_new_tensor_1d(c.ctx, F32, (int64_t)in.size());
    memcpy(a->data, in.data(), in.size() * 4);
    tesk_tensor *dst = unary_node(c.ctx, TESK_OP_UNARY, kind, F32, a, false);
    tesk_cgraph *graph = tesk_new_graph(c.ctx);
    tesk_build_forward_expand(graph, dst);
    // EXPECT rather than ASSERT because the function returns a value; on failure the caller still
    // gets dst's contents.
    EXPECT_EQ(compute_graph(graph, 2), TESK_STATUS_SUCCESS);
    return std::vector<float>((const float *)dst->data, (const float *)dst->data + in.size());
}

TEST(CpuUnary, GeluTableValues) {
    const float nan = std::nanf("");
    // Nine values so that both the vector share and the last lone value are used.
    const std::vector<float> in = {1.0f, 1.0001f, 9.99f, 10.0f, 1000.0f, -10.0f, -1000.0f, nan, 1.0f};
    // 1.0 and 1.0001 round to the same half and so read the same table entry; 10 and 1000 pass
    // through unchanged, -10 and -1000 give 0, and NaN stays NaN.
    const std::vector<float> out = run_f32(TESK_UNARY_OP_GELU, in);
    EXPECT_EQ(out[0], 0.84130859375f);
    EXPECT_EQ(out[1], 0.84130859375f);
    EXPECT_EQ(out[2], 9.9921875f);
    EXPECT_EQ(out[3], 10.0f);
    EXPECT_EQ(out[4], 1000.0f);
    // Zero bits means positive zero, not -0.
    EXPECT_EQ(bits(out[5]), 0u);
    EXPECT_EQ(bits(out[6]), 0u);
    EXPECT_TRUE(std::isnan(out[7]));
    EXPECT_EQ(out[8], 0.84130859375f);

    // 100000 is beyond the half range, so the lookup index is the half infinity; the quick table
    // gives +inf for it and NaN for -inf.
    const std::vector<float> quick = run_f32(TESK_UNARY_OP_GELU_QUICK, {100000.0f, -100000.0f, 0.0f});
    EXPECT_EQ(quick[0], INFINITY);
    EXPECT_TRUE(std::isnan(quick[1]));
    EXPECT_EQ(quick[2], 0.0f);
}

TEST(CpuUnary, EdgeValuesOfTheScalarRules) {
    const float nan = std::nanf("");
    struct Case {
        tesk_unary_op kind;
        float in;
        float want;
    } cases[] = {
        {TESK_UNARY_OP_SGN, -0.0f, 0.0f},
        {TESK_UNARY_OP_SGN, nan, 0.0f},
        {TESK_UNARY_OP_STEP, 0.0f, 0.0f},
        {TESK_UNARY_OP_RELU, -0.0f, 0.0f},
        {TESK_UNARY_OP_RELU, nan, 0.0f},
        {TESK_UNARY_OP_ABS, -0.0f, 0.0f},
        {TESK_UNARY_OP_HARDSIGMOID, -3.0f, 0.0f},
        {TESK_UNARY_OP_HARDSIGMOID, -7.0f, 0.0f},
        {TESK_UNARY_OP_HARDSIGMOID, 0.0f, 0.5f},
        {TESK_UNARY_OP_HARDSIGMOID, 3.0f, 1.0f},
        {TESK_UNARY_OP_HARDSIGMOID, nan, 0.0f},
        {TESK_UNARY_OP_HARDSWISH, nan, nan},
        {TESK_UNARY_OP_SOFTPLUS, 20.5f, 20.5f},
        {TESK_UNARY_OP_SOFTPLUS, 20.0f, 20.0f},
        {TESK_UNARY_OP_SOFTPLUS, 0.0f, 0.6931472f},
        {TESK_UNARY_OP_EXPM1, 1e-8f, 0.0f},
        {TESK_UNARY_OP_ELU, -1e-8f, -1e-8f},
        {TESK_UNARY_OP_ROUND, 2.5f, 3.0f},
        {TESK_UNARY_OP_ROUND, -2.5f, -3.0f},
        {TESK_UNARY_OP_FLOOR, -0.5f, -1.0f},
        {TESK_UNARY_OP_TRUNC, -0.5f, -0.0f},
        {TESK_UNARY_OP_EXP, 100.0f, INFINITY},
        {TESK_UNARY_OP_XIELU, 2.0f, 4.0f * kXielu[1] + 2.0f * kXielu[2]},
        {TESK_UNARY_OP_XIELU, 0.0f, kXielu[0] * std::expm1(std::fmin(kXielu[3], 0.0f))},
    };
    // Each case is computed as its own one-element F32 graph; same_value lets a NaN match a NaN.
    for (const Case &k : cases) {
        const float got = run_f32(k.kind, {k.in})[0];
        EXPECT_TRUE(same_value(got, k.want))
            << tesk_unary_op_name(k.kind) << "(" << k.in << ") = " << got << ", expected " << k.want;
    }
    // SQRT and LOG are operations of their own.
    Context c(1u << 20);
    tesk_tensor *a = tesk_new_tensor_1d(c.ctx, F32, 3);
    fill_values(a, {-1.0f, 0.0f, 4.0f});
    // SQRT and LOG are built through the public builders and computed together in one
    // single-threaded graph.
    tesk_tensor *r = tesk_sqrt(c.ctx, a);
    tesk_tensor *l = tesk_log(c.ctx, a);
    tesk_cgraph *graph = tesk_new_graph(c.ctx);
    tesk_build_forward_expand(graph, r);
    tesk_build_forward_expand(graph, l);
    ASSERT_EQ(compute_graph(graph, 1), TESK_STATUS_SUCCESS);
    EXPECT_TRUE(std::isnan(get(r, 0)));
    EXPECT_EQ(get(r, 2), 2.0f);
    EXPECT_TRUE(std::isnan(get(l, 0)));
    // log(0) gives -inf, while both negative inputs give NaN.
    EXPECT_EQ(get(l, 1), -INFINITY);
}

// ---- refusals ---------------------------------------------------------------------------------

void run_alone(void (*kernel)(const tesk_compute_params *, tesk_tensor *), tesk_tensor *dst) {
    // Calls a forward kernel directly, outside any graph, so only the kernel's own checks stand
    // between it and a bad node.
    tesk_compute_params params = {0, 1, 0, nullptr, nullptr, false};
    kernel(&params, dst);
}

TEST(CpuUnaryDeathTest, RefusesTypesWithoutAPath) {
    Context c(1u << 20);
    tesk_tensor *a = tesk_new_tensor_1d(c.ctx, F32, 4);
    // The message names the layer that refused: unary_op for the plain kinds, unary_op_functor for
    // XIELU, with dst and source types listed.
    EXPECT_DEATH(run_alone(tesk_compute_forward_unary,
                           unary_node(c.ctx, TESK_OP_UNARY, TESK_UNARY_OP_ABS, F16, a, false)),
                 HasSubstr("unary_op: unsupported types: dst: f16, src0: f32"));
    EXPECT_DEATH(run_alone(tesk_compute_forward_unary,
                           unary_node(c.ctx, TESK_OP_UNARY, TESK_UNARY_OP_XIELU, F16, a, false)),
                 HasSubstr("unary_op_functor: unsupported types: dst: f16, src0: f32"));
    EXPECT_DEATH(run_alone(tesk_compute_forward_sqrt, unary_node(c.ctx, TESK_OP_SQRT, -1, BF16,
                                                                 tesk_new_tensor_1d(c.ctx, F16, 4), false)),
                 HasSubstr("unary_op: unsupported types: dst: bf16, src0: f16"));
    tesk_tensor *i = tesk_new_tensor_1d(c.ctx, TESK_TYPE_I32, 4);
    for (int kind :
         {TESK_UNARY_OP_GELU, TESK_UNARY_OP_GELU_QUICK, TESK_UNARY_OP_SILU, TESK_UNARY_OP_GELU_ERF}) {
        // GELU, GELU_QUICK, SILU and GELU_ERF have no I32 path and end in a fatal error.
        EXPECT_DEATH(run_alone(tesk_compute_forward_unary,
                               unary_node(c.ctx, TESK_OP_UNARY, kind, TESK_TYPE_I32, i, false)),
                     HasSubstr("fatal error"));
    }
    tesk_tensor *bad = unary_node(c.ctx, TESK_OP_UNARY, TESK_UNARY_OP_ABS, F32, a, false);
    // 22 is a kind value the dispatcher does not handle, so the kernel stops with a fatal error.
    bad->op_params[0] = 22;
    EXPECT_DEATH(run_alone(tesk_compute_forward_unary, bad), HasSubstr("fatal error"));
}

TEST(CpuUnaryDeathTest, RefusesLayoutsItCannotWalk) {
    Context c(1u << 20);
    // The transposed source does not have contiguous rows, so the first check fails.
    tesk_tensor *t = tesk_transpose(c.ctx, tesk_new_tensor_2d(c.ctx, F32, 4, 6));
    EXPECT_DEATH(run_alone(tesk_compute_forward_unary,
                           unary_node(c.ctx, TESK_OP_UNARY, TESK_UNARY_OP_NEG, F32, t, false)),
                 HasSubstr("tesk_is_contiguous_rows(src0) && tesk_is_contiguous_rows(dst) && "
                           "tesk_are_same_shape(src0, dst)"));
    // A dst of the wrong element size with packed rows reaches the stride checks.
    tesk_tensor *a = tesk_new_tensor_1d(c.ctx, F32, 1);
    tesk_tensor *odd = unary_node(c.ctx, TESK_OP_SQR, -1, F32, a, false);
    // Claims 8-byte elements for an F32 dst; the row checks still pass, so the element-size check
    // is the one that fires.
    odd->nb[0] = 8;
    EXPECT_DEATH(run_alone(tesk_compute_forward_sqr, odd), HasSubstr("nb0 == sizeof(dst_t)"));
}

// The table kernels write dst in src0's type and walk rows element by
// element: a dst of another type or shape, or a source with strided
// elements, is refused instead of being written past its end.
TEST(CpuUnaryDeathTest, TableKernelsCheckTheirOperands) {
    Context c(1u << 20);
    tesk_tensor *a = tesk_new_tensor_2d(c.ctx, F32, 8, 4);
    tesk_tensor *half_dst = unary_node(c.ctx, TESK_OP_UNARY, TESK_UNARY_OP_GELU, F16, a, false);
    // The GELU kernel requires dst to have src0's type.
    EXPECT_DEATH(run_alone(tesk_compute_forward_unary, half_dst), HasSubstr("dst->type == src0->type"));

    tesk_tensor *small = tesk_new_tensor_2d(c.ctx, F32, 8, 2);
    tesk_tensor *short_dst = unary_node(c.ctx, TESK_OP_UNARY, TESK_UNARY_OP_SILU, F32, small, false);
    // Swaps in the larger 8 by 4 source behind the 8 by 2 dst with the same type, so only the
    // shape check can fail.
    short_dst->src[0] = a;
    EXPECT_DEATH(run_alone(tesk_compute_forward_unary, short_dst),
                 HasSubstr("tesk_are_same_shape(src0, dst)"));

    tesk_tensor *t = tesk_transpose(c.ctx, a);
    // GELU_ERF on the transposed source trips the row check on src0.
    EXPECT_DEATH(run_alone(tesk_compute_forward_unary,
                           unary_node(c.ctx, TESK_OP_UNARY, TESK_UNARY_OP_GELU_ERF, F32, t, false)),
                 HasSubstr("tesk_is_contiguous_rows(src0)"));
}

// ---- vector rows against their twins ------------------------------------------------------------

TEST(CpuUnaryRows, GeluRowsMatchTheirTwinsBitForBit) {
    // Fills the tables the rows read before they are used.
    tesk_cpu_init();
    std::vector<float> x;
    // Every half value, its float neighbours, the clamp edges, NaNs with payloads and signs.
    for (uint32_t h = 0; h < 65536; h++) {
        const float v = half_to_float((uint16_t)h);
        x.push_back(v);
        x.push_back(std::nextafter(v, INFINITY));
        x.push_back(std::nextafter(v, -INFINITY));
    }
    for (float v : {10.0f, -10.0f, std::nextafter(10.0f, 0.0f), std::nextafter(-10.0f, 0.0f), 65519.0f,
                    65520.0f, -65520.0f, 1e30f, -1e30f, from_bits(0x7F800001u), from_bits(0xFFFFFFFFu),
                    from_bits(0xFFC00000u), from_bits(0x7FBFFFFFu), 1e-40f, -1e-40f})
        x.push_back(v);
    std::mt19937 rng(kSeed);
    std::uniform_int_distribution<uint32_t> any;
    // 100000 random bit patterns, which also bring NaNs, infinities and subnormals.
    for (int k = 0; k < 100000; k++) x.push_back(from_bits(any(rng)));
    const int64_t n = (int64_t)x.size();

    std::vector<float> got((size_t)n), want((size_t)n);
    tesk_vec_gelu_f32(n, got.data(), x.data());
    tesk_vec_gelu_f32_generic(n, want.data(), x.data());
    // memcmp demands identical bits, so NaN payloads and signed zeros must agree too.
    EXPECT_EQ(0, memcmp(got.data(), want.data(), (size_t)n * 4));
    tesk_vec_gelu_quick_f32(n, got.data(), x.data());
    tesk_vec_gelu_quick_f32_generic(n, want.data(), x.data());
    EXPECT_EQ(0, memcmp(got.data(), want.data(), (size_t)n * 4));

    // The rows are the lookups, element by element, and work in place.
    for (int64_t i = 0; i < n; i += 7)
        ASSERT_TRUE(same_value(want[(size_t)i], tesk_gelu_quick_f32_lookup(x[(size_t)i])));
    std::vector<float> inplace = x;
    // Input and output are the same buffer; the result is compared with the generic row computed
    // from the untouched copy x.
    tesk_vec_gelu_f32(n, inplace.data(), inplace.data());
    tesk_vec_gelu_f32_generic(n, want.data(), x.data());
    EXPECT_EQ(0, memcmp(inplace.data(), want.data(), (size_t)n * 4));
}

}  // namespace
