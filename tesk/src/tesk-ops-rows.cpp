// Operation constructors that pick and place rows (GET_ROWS, GET_ROWS_BACK,
// SET_ROWS), build and mask matrices (DIAG, DIAG_MASK_*, CLAMP), normalise
// scores (SOFT_MAX and its gradient) and rotate vectors by position (ROPE).
#include <math.h>

#include "tesk-impl.h"

namespace {

// Result of a plain or in-place form: a new tensor of a's type and sizes, or a view of a.
tesk_tensor *same_as(tesk_context *ctx, tesk_tensor *a, bool inplace) {
    // A view shares a's data, so an in-place node overwrites a. A duplicate only takes a's type
    // and sizes.
    return inplace ? tesk_view_tensor(ctx, a) : tesk_dup_tensor(ctx, a);
}

// n_past is stored as parameter word 0. The op argument alone decides whether masked entries
// become infinity or zero, so the four public mask forms differ only in op and inplace.
tesk_tensor *diag_mask(tesk_context *ctx, tesk_tensor *a, int n_past, tesk_op op, bool inplace) {
    tesk_tensor *result = same_as(ctx, a, inplace);
    tesk_set_op_params_i32(result, 0, n_past);
    result->op = op;
    result->src[0] = a;
    return result;
}

// The bounds are stored as float parameters 0 (min) and 1 (max). The result has a's type and
// sizes.
tesk_tensor *clamp_node(tesk_context *ctx, tesk_tensor *a, float min, float max, bool inplace) {
    tesk_tensor *result = same_as(ctx, a, inplace);
    tesk_set_op_params_f32(result, 0, min);
    tesk_set_op_params_f32(result, 1, max);
    result->op = TESK_OP_CLAMP;
    result->src[0] = a;
    return result;
}

// a takes source 0 and b takes source 1. The same scale and max_bias as the forward soft-max are
// stored as float parameters 0 and 1.
tesk_tensor *soft_max_back_node(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, float scale,
                                float max_bias, bool inplace) {
    tesk_tensor *result = same_as(ctx, a, inplace);
    tesk_set_op_params_f32(result, 0, scale);
    tesk_set_op_params_f32(result, 1, max_bias);
    result->op = TESK_OP_SOFT_MAX_BACK;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

}  // namespace

extern "C" {

// ---- row gathering and placing --------------------------------------------------------

tesk_tensor *tesk_get_rows(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    // Dimensions 1 and 2 of b line up with dimensions 2 and 3 of a, so each plane of indices
    // selects rows within its own matrix of a.
    TESK_ASSERT(a->ne[2] == b->ne[1]);
    TESK_ASSERT(a->ne[3] == b->ne[2]);
    TESK_ASSERT(b->ne[3] == 1);
    TESK_ASSERT(b->type == TESK_TYPE_I32);

    // Rows come out as floats, whatever a's element type, except integer tables.
    const tesk_type type = a->type == TESK_TYPE_I32 ? TESK_TYPE_I32 : TESK_TYPE_F32;
    // Each index in b becomes one output row as wide as a's rows. For example, a 4096x32000 table
    // with 7 indices gives a 4096x7x1x1 result.
    const int64_t ne[TESK_MAX_DIMS] = {a->ne[0], b->ne[0], b->ne[1], b->ne[2]};
    tesk_tensor *result = tesk_new_tensor(ctx, type, TESK_MAX_DIMS, ne);
    result->op = TESK_OP_GET_ROWS;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

tesk_tensor *tesk_get_rows_back(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_tensor *c) {
    // a and c are matrices of equal width, and b is a vector of I32 row indices.
    TESK_ASSERT(tesk_is_matrix(a) && tesk_is_vector(b) && b->type == TESK_TYPE_I32);
    TESK_ASSERT(tesk_is_matrix(c) && (a->ne[0] == c->ne[0]));

    // The result takes c's sizes only; c is not attached as a source. a and b feed the node.
    tesk_tensor *result = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, c->ne[0], c->ne[1]);
    result->op = TESK_OP_GET_ROWS_BACK;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

tesk_tensor *tesk_set_rows(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_tensor *c) {
    TESK_ASSERT(a->ne[0] == b->ne[0]);
    TESK_ASSERT(a->ne[2] == b->ne[2]);
    TESK_ASSERT(a->ne[3] == b->ne[3]);
    // Each of b's rows needs one index, so c's length equals b's row count.
    TESK_ASSERT(b->ne[1] == c->ne[0]);
    // The index planes repeat over b's; an empty plane count would divide by zero.
    TESK_ASSERT(c->ne[1] > 0 && c->ne[2] > 0);
    // Each index plane serves a block of b's planes. For example, b->ne[2] = 8 with c->ne[1] = 2
    // lets each index plane cover 4 of b's planes.
    TESK_ASSERT(b->ne[2] % c->ne[1] == 0);
    TESK_ASSERT(b->ne[3] % c->ne[2] == 0);
    TESK_ASSERT(c->ne[3] == 1);
    TESK_ASSERT(b->type == TESK_TYPE_F32 || b->type == TESK_TYPE_F16);
    TESK_ASSERT(c->type == TESK_TYPE_I64 || c->type == TESK_TYPE_I32);
    TESK_ASSERT(tesk_is_contiguous_rows(a));
    TESK_ASSERT(tesk_is_contiguous_rows(b));

    // The node stands for a after the write.
    tesk_tensor *result = tesk_view_tensor(ctx, a);
    result->op = TESK_OP_SET_ROWS;
    result->src[0] = b;
    result->src[1] = c;
    // a is attached as source 2 as well as being viewed. This keeps a as an input of the node, so
    // anything that fills a is ordered before the write.
    result->src[2] = a;
    return result;
}

// ---- matrix building and masking ------------------------------------------------------

tesk_tensor *tesk_diag(tesk_context *ctx, tesk_tensor *a) {
    // a is treated as a vector along dimension 0. Each such vector becomes a square matrix.
    TESK_ASSERT(a->ne[1] == 1);

    // A length-n vector gives an n x n plane, and dimensions 2 and 3 are copied from a. The
    // element type is kept.
    const int64_t ne[TESK_MAX_DIMS] = {a->ne[0], a->ne[0], a->ne[2], a->ne[3]};
    tesk_tensor *result = tesk_new_tensor(ctx, a->type, TESK_MAX_DIMS, ne);
    result->op = TESK_OP_DIAG;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_diag_mask_inf(tesk_context *ctx, tesk_tensor *a, int n_past) {
    return diag_mask(ctx, a, n_past, TESK_OP_DIAG_MASK_INF, false);
}

tesk_tensor *tesk_diag_mask_inf_inplace(tesk_context *ctx, tesk_tensor *a, int n_past) {
    return diag_mask(ctx, a, n_past, TESK_OP_DIAG_MASK_INF, true);
}

tesk_tensor *tesk_diag_mask_zero(tesk_context *ctx, tesk_tensor *a, int n_past) {
    return diag_mask(ctx, a, n_past, TESK_OP_DIAG_MASK_ZERO, false);
}

tesk_tensor *tesk_diag_mask_zero_inplace(tesk_context *ctx, tesk_tensor *a, int n_past) {
    return diag_mask(ctx, a, n_past, TESK_OP_DIAG_MASK_ZERO, true);
}

// This form takes the inplace choice as an argument instead of fixing it, and otherwise builds the
// same DIAG_MASK_ZERO node as the two named forms.
tesk_tensor *tesk_diag_mask_zero_impl(tesk_context *ctx, tesk_tensor *a, int n_past, bool inplace) {
    return diag_mask(ctx, a, n_past, TESK_OP_DIAG_MASK_ZERO, inplace);
}

tesk_tensor *tesk_clamp(tesk_context *ctx, tesk_tensor *a, float min, float max) {
    return clamp_node(ctx, a, min, max, false);
}

tesk_tensor *tesk_clamp_inplace(tesk_context *ctx, tesk_tensor *a, float min, float max) {
    return clamp_node(ctx, a, min, max, true);
}

// ---- soft-max ---------------------------------------------------------------------------

tesk_tensor *tesk_soft_max_impl(tesk_context *ctx, tesk_tensor *a, tesk_tensor *mask, float scale,
                                float max_bias, bool inplace) {
    // a must be contiguous in every form, including the in-place ones that view it.
    TESK_ASSERT(tesk_is_contiguous(a));
    if (mask) {
        // Unlike the fused attention node, the mask here may be F16 or F32.
        TESK_ASSERT(mask->type == TESK_TYPE_F16 || mask->type == TESK_TYPE_F32);
        TESK_ASSERT(tesk_is_contiguous(mask));
        TESK_ASSERT(mask->ne[0] == a->ne[0]);
        // Rows beyond a's are padding; fewer rows would leave scores unmasked.
        TESK_ASSERT(mask->ne[1] >= a->ne[1]);
        // The mask repeats over heads and batches; an empty count would divide by zero.
        TESK_ASSERT(mask->ne[2] > 0 && mask->ne[3] > 0);
        // The reports quote these conditions as written.
        // clang-format off
        TESK_ASSERT(a->ne[2]%mask->ne[2] == 0);
        TESK_ASSERT(a->ne[3]%mask->ne[3] == 0);
        // clang-format on
    }
    // A positive max_bias requires a mask. Zero or a negative value skips this check.
    if (max_bias > 0.0f) {
        // The per-head slopes weight the mask: without one they mean nothing.
        TESK_ASSERT(mask);
    }

    // The mask, which may be null, sits in source 1. scale and max_bias are stored as float
    // parameters 0 and 1.
    tesk_tensor *result = same_as(ctx, a, inplace);
    tesk_set_op_params_f32(result, 0, scale);
    tesk_set_op_params_f32(result, 1, max_bias);
    result->op = TESK_OP_SOFT_MAX;
    result->src[0] = a;
    result->src[1] = mask;
    return result;
}

tesk_tensor *tesk_soft_max(tesk_context *ctx, tesk_tensor *a) {
    // The short forms use no mask, a scale of 1 and a max_bias of 0, so the scores are normalised
    // unchanged.
    return tesk_soft_max_impl(ctx, a, nullptr, 1.0f, 0.0f, false);
}

tesk_tensor *tesk_soft_max_inplace(tesk_context *ctx, tesk_tensor *a) {
    return tesk_soft_max_impl(ctx, a, nullptr, 1.0f, 0.0f, true);
}

tesk_tensor *tesk_soft_max_ext(tesk_context *ctx, tesk_tensor *a, tesk_tensor *mask, float scale,
                               float max_bias) {
    return tesk_soft_max_impl(ctx, a, mask, scale, max_bias, false);
}

tesk_tensor *tesk_soft_max_ext_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor *mask, float scale,
                                       float max_bias) {
    return tesk_soft_max_impl(ctx, a, mask, scale, max_bias, true);
}

tesk_tensor *tesk_soft_max_ext_back(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, float scale,
                                    float max_bias) {
    return soft_max_back_node(ctx, a, b, scale, max_bias, false);
}

tesk_tensor *tesk_soft_max_ext_back_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, float scale,
                                            float max_bias) {
    return soft_max_back_node(ctx, a, b, scale, max_bias, true);
}

// This runs on a node that has already been built and attaches a per-head sink vector as source 2.
// Passing null clears that slot on a SOFT_MAX node and leaves any other node alone.
void tesk_soft_max_add_sinks(tesk_tensor *a, tesk_tensor *sinks) {
    if (!sinks) {
        // Source 2 holds sinks only on SOFT_MAX nodes; on any other node it is
        // another operand and must stay.
        if (a->op == TESK_OP_SOFT_MAX) a->src[2] = nullptr;
        return;
    }
    TESK_ASSERT(a->op == TESK_OP_SOFT_MAX);
    // Attaching twice is refused: the slot must be empty before sinks go in.
    TESK_ASSERT(a->src[2] == NULL);
    // The sinks hold one value per head, meaning per plane of dimension 2 of the scores.
    TESK_ASSERT(a->src[0]->ne[2] == sinks->ne[0]);
    TESK_ASSERT(sinks->type == TESK_TYPE_F32);
    a->src[2] = sinks;
}

// ---- rotary embedding -------------------------------------------------------------------

tesk_tensor *tesk_rope_impl(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_tensor *c, int n_dims,
                            const int sections[4], int mode, int orig_context, float base_frequency,
                            float frequency_scale, float extrapolation_mix, float magnitude_scale,
                            float ramp_fast, float ramp_slow, bool inplace) {
    // Bit 0 of mode must be clear.
    TESK_ASSERT((mode & 1) == 0 && "mode & 1 == 1 is no longer supported");
    TESK_ASSERT(tesk_is_vector(b));
    TESK_ASSERT(b->type == TESK_TYPE_I32);
    // The multi flag controls both the position count checked below and whether the section sizes
    // are stored.
    const bool multi = (mode & TESK_ROPE_TYPE_MULTI) != 0;
    if (multi) {
        // Four position streams: time, height, width and an extra one.
        TESK_ASSERT(a->ne[2] * 4 == b->ne[0]);
    } else {
        TESK_ASSERT(a->ne[2] == b->ne[0]);
    }
    if (c) {
        TESK_ASSERT(c->type == TESK_TYPE_F32);
        // c gives at least one frequency factor per pair of the n_dims rotated dimensions. With
        // n_dims = 128, that means at least 64 floats.
        TESK_ASSERT(c->ne[0] >= n_dims / 2);
    }

    tesk_tensor *result = same_as(ctx, a, inplace);
    // The parameter layout is: n_dims in word 1, mode in word 2, the trained context in word 4,
    // floats in words 5 to 10, sections in 11 to 14 and the offset in 15 (set by
    // tesk_rope_set_n_offs). Words 0 and 3 are not written here.
    tesk_set_op_params_i32(result, 1, n_dims);
    tesk_set_op_params_i32(result, 2, mode);
    tesk_set_op_params_i32(result, 4, orig_context);
    tesk_set_op_params_f32(result, 5, base_frequency);
    tesk_set_op_params_f32(result, 6, frequency_scale);
    tesk_set_op_params_f32(result, 7, extrapolation_mix);
    tesk_set_op_params_f32(result, 8, magnitude_scale);
    tesk_set_op_params_f32(result, 9, ramp_fast);
    tesk_set_op_params_f32(result, 10, ramp_slow);
    // Section sizes are stored only when the mode is multi and an array is given. Any other call
    // leaves words 11 to 14 as they were.
    if (sections && multi) {
        for (int i = 0; i < 4; i++) tesk_set_op_params_i32(result, 11 + i, sections[i]);
    }
    result->op = TESK_OP_ROPE;
    result->src[0] = a;
    result->src[1] = b;
    // The frequency factors go in source 2, which may be null.
    result->src[2] = c;
    return result;
}

tesk_tensor *tesk_rope(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int n_dims, int mode) {
    // The short forms use no factors and no trained context. The base frequency is 10000, the
    // frequency and magnitude scales are 1, and the mix and both ramps are 0.
    return tesk_rope_impl(ctx, a, b, nullptr, n_dims, nullptr, mode, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f,
                          0.0f, false);
}

tesk_tensor *tesk_rope_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int n_dims, int mode) {
    return tesk_rope_impl(ctx, a, b, nullptr, n_dims, nullptr, mode, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f,
                          0.0f, true);
}

tesk_tensor *tesk_rope_ext(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_tensor *c, int n_dims,
                           int mode, int orig_context, float base_frequency, float frequency_scale,
                           float extrapolation_mix, float magnitude_scale, float ramp_fast, float ramp_slow) {
    return tesk_rope_impl(ctx, a, b, c, n_dims, nullptr, mode, orig_context, base_frequency, frequency_scale,
                          extrapolation_mix, magnitude_scale, ramp_fast, ramp_slow, false);
}

tesk_tensor *tesk_rope_ext_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_tensor *c,
                                   int n_dims, int mode, int orig_context, float base_frequency,
                                   float frequency_scale, float extrapolation_mix, float magnitude_scale,
                                   float ramp_fast, float ramp_slow) {
    return tesk_rope_impl(ctx, a, b, c, n_dims, nullptr, mode, orig_context, base_frequency, frequency_scale,
                          extrapolation_mix, magnitude_scale, ramp_fast, ramp_slow, true);
}

// Equivalent to tesk_rope_ext with c set to null.
tesk_tensor *tesk_rope_ext_no_factors(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int n_dims, int mode,
                                      int orig_context, float base_frequency, float frequency_scale,
                                      float extrapolation_mix, float magnitude_scale, float ramp_fast,
                                      float ramp_slow) {
    return tesk_rope_impl(ctx, a, b, nullptr, n_dims, nullptr, mode, orig_context, base_frequency,
                          frequency_scale, extrapolation_mix, magnitude_scale, ramp_fast, ramp_slow, false);
}

tesk_tensor *tesk_rope_ext_no_factors_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int n_dims,
                                              int mode, int orig_context, float base_frequency,
                                              float frequency_scale, float extrapolation_mix,
                                              float magnitude_scale, float ramp_fast, float ramp_slow) {
    return tesk_rope_impl(ctx, a, b, nullptr, n_dims, nullptr, mode, orig_context, base_frequency,
                          frequency_scale, extrapolation_mix, magnitude_scale, ramp_fast, ramp_slow, true);
}

// This is the only entry point that passes sections through, so it is the one to use for the multi
// mode.
tesk_tensor *tesk_rope_multi(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_tensor *c, int n_dims,
                             const int sections[4], int mode, int orig_context, float base_frequency,
                             float frequency_scale, float extrapolation_mix, float magnitude_scale,
                             float ramp_fast, float ramp_slow) {
    return tesk_rope_impl(ctx, a, b, c, n_dims, sections, mode, orig_context, base_frequency, frequency_scale,
                          extrapolation_mix, magnitude_scale, ramp_fast, ramp_slow, false);
}

tesk_tensor *tesk_rope_multi_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_tensor *c,
                                     int n_dims, const int sections[4], int mode, int orig_context,
                                     float base_frequency, float frequency_scale, float extrapolation_mix,
                                     float magnitude_scale, float ramp_fast, float ramp_slow) {
    return tesk_rope_impl(ctx, a, b, c, n_dims, sections, mode, orig_context, base_frequency, frequency_scale,
                          extrapolation_mix, magnitude_scale, ramp_fast, ramp_slow, true);
}

// The gradient rotates by the opposite angle: the same node under another kind.
tesk_tensor *tesk_rope_ext_back(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_tensor *c, int n_dims,
                                int mode, int orig_context, float base_frequency, float frequency_scale,
                                float extrapolation_mix, float magnitude_scale, float ramp_fast,
                                float ramp_slow) {
    // Builds the node exactly as the forward form does, then changes its op. Sources, sizes and
    // parameters are all identical.
    tesk_tensor *result =
        tesk_rope_ext(ctx, a, b, c, n_dims, mode, orig_context, base_frequency, frequency_scale,
                      extrapolation_mix, magnitude_scale, ramp_fast, ramp_slow);
    result->op = TESK_OP_ROPE_BACK;
    return result;
}

tesk_tensor *tesk_rope_multi_back(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_tensor *c,
                                  int n_dims, const int sections[4], int mode, int orig_context,
                                  float base_frequency, float frequency_scale, float extrapolation_mix,
                                  float magnitude_scale, float ramp_fast, float ramp_slow) {
    tesk_tensor *result =
        tesk_rope_multi(ctx, a, b, c, n_dims, sections, mode, orig_context, base_frequency, frequency_scale,
                        extrapolation_mix, magnitude_scale, ramp_fast, ramp_slow);
    result->op = TESK_OP_ROPE_BACK;
    return result;
}

// The offset goes in parameter word 15 of an existing ROPE or ROPE_BACK node. The node must be
// built before this is called.
tesk_tensor *tesk_rope_set_n_offs(tesk_tensor *a, int n_offs) {
    TESK_ASSERT(a->op == TESK_OP_ROPE || a->op == TESK_OP_ROPE_BACK);
    TESK_ASSERT(n_offs >= 0);
    // The mode is read back from word 2, where tesk_rope_impl stored it.
    const int32_t mode = tesk_get_op_params_i32(a, 2);
    // The vision style rotates whole rows; there is no offset to start from.
    TESK_ASSERT(mode != TESK_ROPE_TYPE_VISION);
    tesk_set_op_params_i32(a, 15, n_offs);
    return a;
}

// Solves, for r rotations, n_dims * ln(orig_context / (2*pi*r)) / (2 * ln(base_frequency)). The
// fast ramp sets the start, rounded down; the slow ramp sets the end, rounded up.
void tesk_rope_correction_dims(int n_dims, int orig_context, float base_frequency, float ramp_fast,
                               float ramp_slow, float dims[2]) {
    // The dimension at which r full rotations fit into the trained context.
    auto corr = [&](float r) {
        return (float)n_dims * logf((float)orig_context / ((r + r) * 3.1415927f)) /
               (2.0f * logf(base_frequency));
    };
    // For example, n_dims 128, orig_context 4096, base 10000, ramp_fast 32 and ramp_slow 1 give
    // 20.94 and 45.03, so dims becomes [20, 46].
    const float start = floorf(corr(ramp_fast));
    const float end = ceilf(corr(ramp_slow));
    // The start is raised to at least 0 and the end lowered to at most n_dims - 1, so dims always
    // lie inside the rotated range.
    dims[0] = start < 0.0f ? 0.0f : start;
    dims[1] = end > (float)(n_dims - 1) ? (float)(n_dims - 1) : end;
}

}  // extern "C"
