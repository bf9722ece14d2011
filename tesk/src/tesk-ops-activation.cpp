// Operation constructors of the activations: the UNARY node and its named forms,
// LEAKY_RELU, SILU_BACK, and the gated GLU forms built on tesk_glu_impl. The
// sub-kind goes into parameter word 0, where the CPU kernels read it.
#include <math.h>

#include "tesk-impl.h"

namespace {

// Shared by every named unary form. With inplace, the result is a view of a, so computing it
// overwrites a; otherwise the result is a new tensor of a's type and sizes.
tesk_tensor *unary_node(tesk_context *ctx, tesk_tensor *a, tesk_unary_op op, bool inplace) {
    // The kernels walk rows element by element; rows themselves may lie apart.
    TESK_ASSERT(tesk_is_contiguous_rows(a));
    tesk_tensor *result = inplace ? tesk_view_tensor(ctx, a) : tesk_dup_tensor(ctx, a);
    tesk_set_op_params_i32(result, 0, (int32_t)op);
    result->op = TESK_OP_UNARY;
    result->src[0] = a;
    return result;
}

// ln(1 + e^x) with e^x taken in double precision, as the XIELU kernel expects its
// coefficients; large x is its own value.
float softplus(float x) {
    // Above 20, e^x is about 4.85e8, and adding 1 no longer changes a float, so ln(1 + e^x) is x
    // itself. Returning early also avoids casting exp of x above about 88.7 to float, which would
    // give infinity.
    if (x > 20.0f) return x;
    const float ex = (float)exp((double)x);
    return logf(1.0f + ex);
}

}  // namespace

extern "C" {

// The generic entry point never works in place.
tesk_tensor *tesk_unary_impl(tesk_context *ctx, tesk_tensor *a, tesk_unary_op op) {
    return unary_node(ctx, a, op, false);
}

// Each use defines two entry points, tesk_<name> for a new result and tesk_<name>_inplace for a
// view of a.
#define TESK_UNARY_FORMS(name, kind)                                        \
    tesk_tensor *tesk_##name(tesk_context *ctx, tesk_tensor *a) {           \
        return unary_node(ctx, a, TESK_UNARY_OP_##kind, false);             \
    }                                                                       \
    tesk_tensor *tesk_##name##_inplace(tesk_context *ctx, tesk_tensor *a) { \
        return unary_node(ctx, a, TESK_UNARY_OP_##kind, true);              \
    }

TESK_UNARY_FORMS(abs, ABS)
TESK_UNARY_FORMS(sgn, SGN)
TESK_UNARY_FORMS(neg, NEG)
TESK_UNARY_FORMS(step, STEP)
TESK_UNARY_FORMS(tanh, TANH)
TESK_UNARY_FORMS(elu, ELU)
TESK_UNARY_FORMS(relu, RELU)
TESK_UNARY_FORMS(sigmoid, SIGMOID)
TESK_UNARY_FORMS(gelu, GELU)
TESK_UNARY_FORMS(gelu_quick, GELU_QUICK)
TESK_UNARY_FORMS(silu, SILU)
TESK_UNARY_FORMS(exp, EXP)
TESK_UNARY_FORMS(expm1, EXPM1)
TESK_UNARY_FORMS(softplus, SOFTPLUS)
TESK_UNARY_FORMS(gelu_erf, GELU_ERF)
TESK_UNARY_FORMS(floor, FLOOR)
TESK_UNARY_FORMS(ceil, CEIL)
TESK_UNARY_FORMS(round, ROUND)
TESK_UNARY_FORMS(trunc, TRUNC)

#undef TESK_UNARY_FORMS

tesk_tensor *tesk_hardswish(tesk_context *ctx, tesk_tensor *a) {
    // Hardswish and hardsigmoid only get the out-of-place form.
    return unary_node(ctx, a, TESK_UNARY_OP_HARDSWISH, false);
}

tesk_tensor *tesk_hardsigmoid(tesk_context *ctx, tesk_tensor *a) {
    return unary_node(ctx, a, TESK_UNARY_OP_HARDSIGMOID, false);
}

// Unlike unary_node, it neither checks that rows are contiguous nor offers an in-place form. Word
// 1 folds c3 into softplus(c1): with c1 = c2 = 0 and c3 = 0.5, word 1 is ln 2 + 0.5 ≈ 1.193 and
// word 2 is ln 2 ≈ 0.693.
tesk_tensor *tesk_xielu(tesk_context *ctx, tesk_tensor *a, float c1, float c2, float c3, float c4) {
    tesk_tensor *result = tesk_dup_tensor(ctx, a);
    tesk_set_op_params_i32(result, 0, (int32_t)TESK_UNARY_OP_XIELU);
    tesk_set_op_params_f32(result, 1, softplus(c1) + c3);
    tesk_set_op_params_f32(result, 2, softplus(c2));
    tesk_set_op_params_f32(result, 3, c3);
    tesk_set_op_params_f32(result, 4, c4);
    result->op = TESK_OP_UNARY;
    result->src[0] = a;
    return result;
}

// Word 0 holds the float slope, not a sub-kind, because the node kind is LEAKY_RELU itself; no
// contiguity check is made here.
tesk_tensor *tesk_leaky_relu(tesk_context *ctx, tesk_tensor *a, float negative_slope, bool inplace) {
    tesk_tensor *result = inplace ? tesk_view_tensor(ctx, a) : tesk_dup_tensor(ctx, a);
    tesk_set_op_params_f32(result, 0, negative_slope);
    result->op = TESK_OP_LEAKY_RELU;
    result->src[0] = a;
    return result;
}

// The result takes a's type and sizes; b becomes the second source, and the two shapes are not
// compared here.
tesk_tensor *tesk_silu_back(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    tesk_tensor *result = tesk_dup_tensor(ctx, a);
    result->op = TESK_OP_SILU_BACK;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ---- gated activations ----------------------------------------------------------------

tesk_tensor *tesk_glu(tesk_context *ctx, tesk_tensor *a, tesk_glu_op op, bool swapped) {
    // A null second input tells tesk_glu_impl to take both halves from a; swapped is passed
    // through unchanged.
    return tesk_glu_impl(ctx, a, nullptr, op, swapped);
}

// The split form always passes swapped as false, because the two halves come in as separate
// tensors.
tesk_tensor *tesk_glu_split(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_glu_op op) {
    return tesk_glu_impl(ctx, a, b, op, false);
}

// Each use defines three entry points: single input, single input swapped, and split over a and b.
#define TESK_GLU_FORMS(name, kind)                                                        \
    tesk_tensor *tesk_##name(tesk_context *ctx, tesk_tensor *a) {                         \
        return tesk_glu_impl(ctx, a, nullptr, TESK_GLU_OP_##kind, false);                 \
    }                                                                                     \
    tesk_tensor *tesk_##name##_swapped(tesk_context *ctx, tesk_tensor *a) {               \
        return tesk_glu_impl(ctx, a, nullptr, TESK_GLU_OP_##kind, true);                  \
    }                                                                                     \
    tesk_tensor *tesk_##name##_split(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) { \
        return tesk_glu_impl(ctx, a, b, TESK_GLU_OP_##kind, false);                       \
    }

TESK_GLU_FORMS(reglu, REGLU)
TESK_GLU_FORMS(geglu, GEGLU)
TESK_GLU_FORMS(swiglu, SWIGLU)
TESK_GLU_FORMS(geglu_erf, GEGLU_ERF)
TESK_GLU_FORMS(geglu_quick, GEGLU_QUICK)

#undef TESK_GLU_FORMS

tesk_tensor *tesk_swiglu_oai(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, float alpha, float limit) {
    // alpha and limit go into words 2 and 3, after tesk_glu_impl has built the node.
    tesk_tensor *result = tesk_glu_impl(ctx, a, b, TESK_GLU_OP_SWIGLU_OAI, false);
    tesk_set_op_params_f32(result, 2, alpha);
    tesk_set_op_params_f32(result, 3, limit);
    return result;
}

tesk_tensor *tesk_swiglu_clamp(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, float limit) {
    // Only word 3 is written here; word 2 stays as tesk_glu_impl left it.
    tesk_tensor *result = tesk_glu_impl(ctx, a, b, TESK_GLU_OP_SWIGLU_CLAMP, false);
    tesk_set_op_params_f32(result, 3, limit);
    return result;
}

}  // extern "C"
