// Operation constructors of the row normalisations, the matrix products with
// their parameter setters, scaling, and region writes (SET). They record nodes
// only; the CPU kernels compute them.
#include "tesk-impl.h"

namespace {

// "n is a whole multiple of d", also for d = 0 (then only 0 is), so that a size of
// zero refuses the operands instead of dividing by it.
bool is_multiple(int64_t n, int64_t d) {
    return d == 0 ? n == 0 : n % d == 0;
}

// One node builder serves NORM, RMS_NORM, RMS_NORM_BACK and L2_NORM. Each stores eps as a float in
// slot 0, and only the op code tells them apart.
tesk_tensor *norm_node(tesk_context *ctx, tesk_tensor *a, tesk_op op, float eps, bool inplace) {
    tesk_tensor *result = inplace ? tesk_view_tensor(ctx, a) : tesk_dup_tensor(ctx, a);
    tesk_set_op_params_f32(result, 0, eps);
    result->op = op;
    result->src[0] = a;
    return result;
}

tesk_tensor *group_norm_node(tesk_context *ctx, tesk_tensor *a, int n_groups, float eps, bool inplace) {
    tesk_tensor *result = inplace ? tesk_view_tensor(ctx, a) : tesk_dup_tensor(ctx, a);
    // Slot 0 holds the group count as an int32 and slot 1 holds eps as a float.
    tesk_set_op_params_i32(result, 0, n_groups);
    tesk_set_op_params_f32(result, 1, eps);
    result->op = TESK_OP_GROUP_NORM;
    result->src[0] = a;
    return result;
}

tesk_tensor *set_node(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, size_t nb1, size_t nb2, size_t nb3,
                      size_t offset, bool inplace) {
    // b may be smaller than a but never larger. The result always keeps a's shape.
    TESK_ASSERT(tesk_nelements(a) >= tesk_nelements(b));

    tesk_tensor *result = inplace ? tesk_view_tensor(ctx, a) : tesk_dup_tensor(ctx, a);

    // Keeping the offset below 2^30 lets it fit the signed 32-bit word it is stored in.
    TESK_ASSERT(offset < (size_t)(1 << 30));
    // The strides are stored in signed 32-bit words: refuse what would be cut short.
    TESK_ASSERT(nb1 <= INT32_MAX);
    TESK_ASSERT(nb2 <= INT32_MAX);
    TESK_ASSERT(nb3 <= INT32_MAX);

    // The five words are read by position: nb1, nb2, nb3, offset, then the inplace flag.
    const int32_t params[] = {(int32_t)nb1, (int32_t)nb2, (int32_t)nb3, (int32_t)offset, inplace ? 1 : 0};
    tesk_set_op_params(result, params, sizeof(params));

    result->op = TESK_OP_SET;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

}  // namespace

extern "C" {

bool tesk_can_mul_mat(const tesk_tensor *a, const tesk_tensor *b) {
    // Both operands share dimension 0, and a's dimensions 2 and 3 must divide b's so a can repeat
    // across b. For a {64,32,2,1} and b {64,10,6,3} the product is allowed. A zero size in a
    // admits only a zero size in b.
    return a->ne[0] == b->ne[0] && is_multiple(b->ne[2], a->ne[2]) && is_multiple(b->ne[3], a->ne[3]);
}

bool tesk_can_out_prod(const tesk_tensor *a, const tesk_tensor *b) {
    // Same broadcast rule as the matrix product, with the shared size moved to dimension 1.
    return a->ne[1] == b->ne[1] && is_multiple(b->ne[2], a->ne[2]) && is_multiple(b->ne[3], a->ne[3]);
}

// ---- normalisations -------------------------------------------------------------------

tesk_tensor *tesk_norm(tesk_context *ctx, tesk_tensor *a, float eps) {
    return norm_node(ctx, a, TESK_OP_NORM, eps, false);
}
tesk_tensor *tesk_norm_inplace(tesk_context *ctx, tesk_tensor *a, float eps) {
    return norm_node(ctx, a, TESK_OP_NORM, eps, true);
}

tesk_tensor *tesk_rms_norm(tesk_context *ctx, tesk_tensor *a, float eps) {
    return norm_node(ctx, a, TESK_OP_RMS_NORM, eps, false);
}
tesk_tensor *tesk_rms_norm_inplace(tesk_context *ctx, tesk_tensor *a, float eps) {
    return norm_node(ctx, a, TESK_OP_RMS_NORM, eps, true);
}

tesk_tensor *tesk_rms_norm_back(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, float eps) {
    tesk_tensor *result = norm_node(ctx, a, TESK_OP_RMS_NORM_BACK, eps, false);
    result->src[1] = b;
    return result;
}

tesk_tensor *tesk_group_norm(tesk_context *ctx, tesk_tensor *a, int n_groups, float eps) {
    return group_norm_node(ctx, a, n_groups, eps, false);
}
tesk_tensor *tesk_group_norm_inplace(tesk_context *ctx, tesk_tensor *a, int n_groups, float eps) {
    return group_norm_node(ctx, a, n_groups, eps, true);
}

tesk_tensor *tesk_l2_norm(tesk_context *ctx, tesk_tensor *a, float eps) {
    return norm_node(ctx, a, TESK_OP_L2_NORM, eps, false);
}
tesk_tensor *tesk_l2_norm_inplace(tesk_context *ctx, tesk_tensor *a, float eps) {
    return norm_node(ctx, a, TESK_OP_L2_NORM, eps, true);
}

// ---- matrix products --------------------------------------------------------------------

tesk_tensor *tesk_mul_mat(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    TESK_ASSERT(tesk_can_mul_mat(a, b));
    TESK_ASSERT(!tesk_is_transposed(a));

    // With the operands from the example above, the F32 result is {32, 10, 6, 3}: a's rows by b's
    // rows, with b's outer dimensions kept.
    const int64_t ne[TESK_MAX_DIMS] = {a->ne[1], b->ne[1], b->ne[2], b->ne[3]};
    tesk_tensor *result = tesk_new_tensor(ctx, TESK_TYPE_F32, TESK_MAX_DIMS, ne);
    result->op = TESK_OP_MUL_MAT;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ids is I32 and has one column per b plane in dimension 2, and its row length must be a multiple
// of b->ne[1]. For as {64,32,8,1}, b {64,1,5,1} and ids {2,5,1,1}, the result is {32, 2, 5, 1}.
tesk_tensor *tesk_mul_mat_id(tesk_context *ctx, tesk_tensor *as, tesk_tensor *b, tesk_tensor *ids) {
    TESK_ASSERT(!tesk_is_transposed(as));
    TESK_ASSERT(ids->type == TESK_TYPE_I32);
    TESK_ASSERT(as->ne[3] == 1);
    TESK_ASSERT(b->ne[3] == 1);
    TESK_ASSERT(ids->ne[2] == 1 && ids->ne[3] == 1);
    TESK_ASSERT(ids->ne[1] == b->ne[2]);
    TESK_ASSERT(as->ne[0] == b->ne[0]);
    // The divisibility test below would divide by zero.
    TESK_ASSERT(b->ne[1] > 0);
    TESK_ASSERT(ids->ne[0] % b->ne[1] == 0);

    const int64_t ne[TESK_MAX_DIMS] = {as->ne[1], ids->ne[0], b->ne[2], 1};
    tesk_tensor *result = tesk_new_tensor(ctx, TESK_TYPE_F32, TESK_MAX_DIMS, ne);
    result->op = TESK_OP_MUL_MAT_ID;
    result->src[0] = as;
    result->src[1] = b;
    result->src[2] = ids;
    return result;
}

tesk_tensor *tesk_out_prod(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    TESK_ASSERT(tesk_can_out_prod(a, b));
    TESK_ASSERT(!tesk_is_transposed(a));

    // The result pairs a's dimension 0 with b's dimension 0 and keeps b's outer sizes. For a {8,5}
    // and b {3,5} it is {8,3}.
    const int64_t ne[TESK_MAX_DIMS] = {a->ne[0], b->ne[0], b->ne[2], b->ne[3]};
    tesk_tensor *result = tesk_new_tensor(ctx, TESK_TYPE_F32, TESK_MAX_DIMS, ne);
    result->op = TESK_OP_OUT_PROD;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Precision goes to slot 0 and mode to slot 1 of a MUL_MAT node. Any other op aborts.
void tesk_mul_mat_set_prec(tesk_tensor *a, int32_t prec) {
    TESK_ASSERT(a->op == TESK_OP_MUL_MAT);
    tesk_set_op_params_i32(a, 0, prec);
}

void tesk_mul_mat_set_mode(tesk_tensor *a, int32_t mode) {
    TESK_ASSERT(a->op == TESK_OP_MUL_MAT);
    tesk_set_op_params_i32(a, 1, mode);
}

// Each op kind keeps precision in its own slot: 0 for both matrix products and 3 for
// FLASH_ATTN_EXT. Other ops are left unchanged and report false.
bool tesk_set_op_prec(tesk_tensor *a, int32_t prec) {
    switch (a->op) {
        case TESK_OP_MUL_MAT:
        case TESK_OP_MUL_MAT_ID:
            tesk_set_op_params_i32(a, 0, prec);
            return true;
        case TESK_OP_FLASH_ATTN_EXT:
            tesk_set_op_params_i32(a, 3, prec);
            return true;
        default:
            return false;
    }
}

// A hint is kept only for source 1 of a matrix product, in slot 3. Any other op or index returns
// false without writing, and an index outside the source range aborts.
bool tesk_set_src_hint(tesk_tensor *a, int32_t hint, int idx) {
    TESK_ASSERT(idx >= 0 && idx < TESK_MAX_SRC);
    if ((a->op == TESK_OP_MUL_MAT || a->op == TESK_OP_MUL_MAT_ID) && idx == 1) {
        tesk_set_op_params_i32(a, 3, hint);
        return true;
    }
    return false;
}

// ---- scaling ----------------------------------------------------------------------------

tesk_tensor *tesk_scale_impl(tesk_context *ctx, tesk_tensor *a, float s, float b, bool inplace) {
    // s goes to slot 0 and b to slot 1. The plain scale forms pass a b of 0.
    TESK_ASSERT(tesk_is_padded_1d(a));

    tesk_tensor *result = inplace ? tesk_view_tensor(ctx, a) : tesk_dup_tensor(ctx, a);
    tesk_set_op_params_f32(result, 0, s);
    tesk_set_op_params_f32(result, 1, b);
    result->op = TESK_OP_SCALE;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_scale(tesk_context *ctx, tesk_tensor *a, float s) {
    return tesk_scale_impl(ctx, a, s, 0.0f, false);
}
tesk_tensor *tesk_scale_inplace(tesk_context *ctx, tesk_tensor *a, float s) {
    return tesk_scale_impl(ctx, a, s, 0.0f, true);
}
tesk_tensor *tesk_scale_bias(tesk_context *ctx, tesk_tensor *a, float s, float b) {
    return tesk_scale_impl(ctx, a, s, b, false);
}
tesk_tensor *tesk_scale_bias_inplace(tesk_context *ctx, tesk_tensor *a, float s, float b) {
    return tesk_scale_impl(ctx, a, s, b, true);
}

// ---- region writes ----------------------------------------------------------------------

tesk_tensor *tesk_set(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, size_t nb1, size_t nb2, size_t nb3,
                      size_t offset) {
    return set_node(ctx, a, b, nb1, nb2, nb3, offset, false);
}
tesk_tensor *tesk_set_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, size_t nb1, size_t nb2,
                              size_t nb3, size_t offset) {
    return set_node(ctx, a, b, nb1, nb2, nb3, offset, true);
}
// The 1d forms reuse a's own strides, so only the offset places b. The 2d forms take nb1 from the
// caller and keep a's nb2 and nb3.
tesk_tensor *tesk_set_1d(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, size_t offset) {
    return set_node(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}
tesk_tensor *tesk_set_1d_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, size_t offset) {
    return set_node(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true);
}
tesk_tensor *tesk_set_2d(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, size_t nb1, size_t offset) {
    return set_node(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false);
}
tesk_tensor *tesk_set_2d_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, size_t nb1,
                                 size_t offset) {
    return set_node(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true);
}

}  // extern "C"
