// Operation constructors of resizing (UPSCALE), padding (PAD, PAD_REFLECT_1D),
// cyclic shifts (ROLL), timestep embeddings, triangle masks (TRI), fills,
// sorting (ARGSORT, TOP_K) and ranges (ARANGE).
#include <math.h>
#include <stdlib.h>

#include "tesk-impl.h"

namespace {

// Shared by the three upscale entry points. The output is always a new F32 tensor of the requested
// sizes, and only the mode word is stored as a parameter, so the scale in each dimension follows
// from comparing the input's sizes with the result's.
tesk_tensor *upscale_node(tesk_context *ctx, tesk_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2,
                          int64_t ne3, int32_t mode) {
    // The low byte of mode picks the scaling method, and the bits above it carry flags.
    TESK_ASSERT((mode & 0xFF) < TESK_SCALE_MODE_COUNT);
    // The antialias flag is accepted only when the low byte selects bilinear scaling.
    TESK_ASSERT(!(mode & TESK_SCALE_FLAG_ANTIALIAS) || (mode & 0xFF) == TESK_SCALE_MODE_BILINEAR);
    TESK_ASSERT(a->type == TESK_TYPE_F32);

    tesk_tensor *result = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, ne0, ne1, ne2, ne3);
    tesk_set_op_params_i32(result, 0, mode);
    result->op = TESK_OP_UPSCALE;
    result->src[0] = a;
    return result;
}

// Each dimension grows by its left plus its right amount. For example, ne0 = 5 with lp0 = 1 and
// rp0 = 2 gives a result ne0 of 8. The result keeps a's element type.
tesk_tensor *pad_node(tesk_context *ctx, tesk_tensor *a, int lp0, int rp0, int lp1, int rp1, int lp2, int rp2,
                      int lp3, int rp3, bool circular) {
    tesk_tensor *result = tesk_new_tensor_4d(ctx, a->type, a->ne[0] + lp0 + rp0, a->ne[1] + lp1 + rp1,
                                             a->ne[2] + lp2 + rp2, a->ne[3] + lp3 + rp3);
    // Nine parameter words: the left and right amounts of dimensions 0 to 3 in that order, then 1
    // when the border wraps around and 0 when it does not.
    const int32_t words[9] = {lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3, circular ? 1 : 0};
    tesk_set_op_params(result, words, sizeof(words));
    result->op = TESK_OP_PAD;
    result->src[0] = a;
    return result;
}

// The value c is stored as float parameter 0 and is read by the FILL kernel rather than here.
tesk_tensor *fill_node(tesk_context *ctx, tesk_tensor *a, float c, bool inplace) {
    TESK_ASSERT(a->type == TESK_TYPE_F32 || a->type == TESK_TYPE_F16);
    TESK_ASSERT(tesk_is_contiguous(a));

    // The in-place form is a view of a, so running the node overwrites a's data. The plain form
    // gets a new tensor of the same type and sizes.
    tesk_tensor *result = inplace ? tesk_view_tensor(ctx, a) : tesk_dup_tensor(ctx, a);
    tesk_set_op_params_f32(result, 0, c);
    result->op = TESK_OP_FILL;
    result->src[0] = a;
    return result;
}

}  // namespace

extern "C" {

// ---- resampling -------------------------------------------------------------------------

tesk_tensor *tesk_upscale(tesk_context *ctx, tesk_tensor *a, int scale_factor, int32_t mode) {
    // Only dimensions 0 and 1 are multiplied. A factor of 2 turns a 16x8x3x1 tensor into
    // 32x16x3x1, and a factor of 1 or less is rejected.
    TESK_ASSERT(scale_factor > 1);
    return upscale_node(ctx, a, a->ne[0] * scale_factor, a->ne[1] * scale_factor, a->ne[2], a->ne[3], mode);
}

// Takes each target size explicitly, so a dimension can shrink or stay the same.
tesk_tensor *tesk_upscale_ext(tesk_context *ctx, tesk_tensor *a, int ne0, int ne1, int ne2, int ne3,
                              int32_t mode) {
    return upscale_node(ctx, a, ne0, ne1, ne2, ne3, mode);
}

tesk_tensor *tesk_interpolate(tesk_context *ctx, tesk_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2,
                              int64_t ne3, int32_t mode) {
    return upscale_node(ctx, a, ne0, ne1, ne2, ne3, mode);
}

// ---- padding and shifts -------------------------------------------------------------------

tesk_tensor *tesk_pad(tesk_context *ctx, tesk_tensor *a, int p0, int p1, int p2, int p3) {
    // The short forms pad only after the existing elements: every left amount is 0.
    return pad_node(ctx, a, 0, p0, 0, p1, 0, p2, 0, p3, false);
}

tesk_tensor *tesk_pad_circular(tesk_context *ctx, tesk_tensor *a, int p0, int p1, int p2, int p3) {
    // This is the same as tesk_pad, except that the circular flag makes the added elements wrap
    // around from the opposite edge.
    return pad_node(ctx, a, 0, p0, 0, p1, 0, p2, 0, p3, true);
}

tesk_tensor *tesk_pad_ext(tesk_context *ctx, tesk_tensor *a, int lp0, int rp0, int lp1, int rp1, int lp2,
                          int rp2, int lp3, int rp3) {
    return pad_node(ctx, a, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3, false);
}

tesk_tensor *tesk_pad_ext_circular(tesk_context *ctx, tesk_tensor *a, int lp0, int rp0, int lp1, int rp1,
                                   int lp2, int rp2, int lp3, int rp3) {
    return pad_node(ctx, a, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3, true);
}

tesk_tensor *tesk_pad_reflect_1d(tesk_context *ctx, tesk_tensor *a, int p0, int p1) {
    // A reflection reaches at most one row width back from either edge.
    TESK_ASSERT(p0 >= 0);
    TESK_ASSERT(p1 >= 0);
    // With ne0 = 4, each side may take up to 3 elements, giving at most 4 + 3 + 3 = 10 elements
    // per row.
    TESK_ASSERT(p0 < a->ne[0]);
    TESK_ASSERT(p1 < a->ne[0]);
    TESK_ASSERT(tesk_is_contiguous(a));
    TESK_ASSERT(a->type == TESK_TYPE_F32);

    tesk_tensor *result =
        tesk_new_tensor_4d(ctx, TESK_TYPE_F32, a->ne[0] + p0 + p1, a->ne[1], a->ne[2], a->ne[3]);
    // The two amounts go in parameter words 0 and 1. Only dimension 0 grows; the other sizes are
    // copied from a.
    tesk_set_op_params_i32(result, 0, p0);
    tesk_set_op_params_i32(result, 1, p1);
    result->op = TESK_OP_PAD_REFLECT_1D;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_roll(tesk_context *ctx, tesk_tensor *a, int shift0, int shift1, int shift2, int shift3) {
    // Elements along dimension 0 must be packed with no gap between them.
    TESK_ASSERT(a->nb[0] == tesk_type_size(a->type));
    // Each shift's magnitude must stay below its extent. With ne0 = 5, shifts from -4 to 4 pass,
    // while 5 and -5 fail. The same rule holds for an extent of 1, where only 0 passes.
    TESK_ASSERT(abs(shift0) < a->ne[0]);
    TESK_ASSERT(abs(shift1) < a->ne[1]);
    TESK_ASSERT(abs(shift2) < a->ne[2]);
    TESK_ASSERT(abs(shift3) < a->ne[3]);

    // A shift keeps a's type and sizes, so the result is a new tensor shaped like a. The four
    // shifts are stored as parameter words 0 to 3.
    tesk_tensor *result = tesk_dup_tensor(ctx, a);
    const int32_t words[4] = {shift0, shift1, shift2, shift3};
    tesk_set_op_params(result, words, sizeof(words));
    result->op = TESK_OP_ROLL;
    result->src[0] = a;
    return result;
}

// ---- embeddings, masks, fills and ranges -----------------------------------------------------

tesk_tensor *tesk_timestep_embedding(tesk_context *ctx, tesk_tensor *timesteps, int dim, int max_period) {
    // Produces one row of dim floats per timestep. For example, 8 timesteps with dim 256 give a
    // 256x8 result. Only ne[0] of timesteps is used for the size.
    tesk_tensor *result = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, dim, timesteps->ne[0]);
    tesk_set_op_params_i32(result, 0, dim);
    tesk_set_op_params_i32(result, 1, max_period);
    result->op = TESK_OP_TIMESTEP_EMBEDDING;
    result->src[0] = timesteps;
    return result;
}

tesk_tensor *tesk_tri(tesk_context *ctx, tesk_tensor *a, tesk_tri_type type) {
    TESK_ASSERT(a->type == TESK_TYPE_F32);
    TESK_ASSERT(tesk_is_contiguous(a));
    // The mask is laid over each plane of dimensions 0 and 1, so that plane must be square.
    TESK_ASSERT(a->ne[0] == a->ne[1]);

    // The result has a's sizes in all dimensions. The triangle kind is stored as parameter word 0.
    tesk_tensor *result = tesk_new_tensor(ctx, TESK_TYPE_F32, TESK_MAX_DIMS, a->ne);
    tesk_set_op_params_i32(result, 0, (int32_t)type);
    result->op = TESK_OP_TRI;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_fill(tesk_context *ctx, tesk_tensor *a, float c) {
    return fill_node(ctx, a, c, false);
}

tesk_tensor *tesk_fill_inplace(tesk_context *ctx, tesk_tensor *a, float c) {
    return fill_node(ctx, a, c, true);
}

tesk_tensor *tesk_arange(tesk_context *ctx, float start, float stop, float step) {
    TESK_ASSERT(stop > start);
    // With stop above start only a positive step ever reaches it; 0 would
    // divide by zero and a negative step would give a negative length.
    TESK_ASSERT(step > 0);
    // The length rounds up. For example, start 0, stop 1 and step 0.3 give 1 / 0.3 = 3.33, which
    // becomes 4 elements.
    const float steps = ceilf((stop - start) / step);
    // A tiny step can give a length no 64-bit size holds.
    TESK_ASSERT(steps < 0x1p62f);

    // The node has no source. Start, stop and step are stored as float parameters 0 to 2 for the
    // kernel.
    tesk_tensor *result = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, (int64_t)steps);
    tesk_set_op_params_f32(result, 0, start);
    tesk_set_op_params_f32(result, 1, stop);
    tesk_set_op_params_f32(result, 2, step);
    result->op = TESK_OP_ARANGE;
    return result;
}

// ---- sorting -------------------------------------------------------------------------------

tesk_tensor *tesk_argsort(tesk_context *ctx, tesk_tensor *a, tesk_sort_order order) {
    // The indices are 32-bit.
    TESK_ASSERT(a->ne[0] <= INT32_MAX);

    // The result is one I32 index per element of a, with the same sizes. The sort order is stored
    // as parameter word 0.
    tesk_tensor *result = tesk_new_tensor(ctx, TESK_TYPE_I32, TESK_MAX_DIMS, a->ne);
    tesk_set_op_params_i32(result, 0, (int32_t)order);
    result->op = TESK_OP_ARGSORT;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_argsort_top_k(tesk_context *ctx, tesk_tensor *a, int k) {
    TESK_ASSERT(a->ne[0] >= k);
    // The first k indices of a descending sort are those of the k largest values.
    tesk_tensor *sorted = tesk_argsort(ctx, a, TESK_SORT_ORDER_DESC);
    // The view keeps sorted's row strides, so each row of the view skips the ne0 - k indices it
    // leaves out. Offset 0 starts every row at its first index.
    return tesk_view_4d(ctx, sorted, k, sorted->ne[1], sorted->ne[2], sorted->ne[3], sorted->nb[1],
                        sorted->nb[2], sorted->nb[3], 0);
}

tesk_tensor *tesk_top_k(tesk_context *ctx, tesk_tensor *a, int k) {
    TESK_ASSERT(a->ne[0] >= k);

    // No parameter word is set here. k is carried only as the result's ne0, giving one I32 index
    // column per kept value.
    tesk_tensor *result = tesk_new_tensor_4d(ctx, TESK_TYPE_I32, k, a->ne[1], a->ne[2], a->ne[3]);
    result->op = TESK_OP_TOP_K;
    result->src[0] = a;
    return result;
}

}  // extern "C"
