// Operation constructors that copy data into a new layout (CPY, CONT) or only
// reinterpret the data of an existing tensor (VIEW, RESHAPE, PERMUTE, TRANSPOSE).
// Views own no data: they point into the root tensor of their operand.
#include "tesk-impl.h"

namespace {

// True when every element the view's strides reach lies inside its root's data.
// The creation check only bounds the dense size; strides set afterwards may
// spread a view further.
bool view_within_root(const tesk_tensor *view) {
    // A view with no elements reaches no bytes, so it is inside its root whatever its offset.
    if (tesk_is_empty(view)) return true;
    const tesk_tensor *root = view->view_src;
    const int64_t blck = tesk_blck_size(view->type);

    // The span as tesk_nbytes counts it, with each step guarded against overflow.
    size_t span = blck == 1 ? tesk_type_size(view->type) : (size_t)view->ne[0] * view->nb[0] / (size_t)blck;
    // Plain types start the span at one element and add (ne-1)*nb for every dimension. Block types
    // count dimension 0 as whole row bytes and start the loop at dimension 1. For an F32 view with
    // ne {4,3,1,1} and nb {4,32,96,96} the span is 4 + 3*4 + 2*32 = 80 bytes.
    for (int i = blck == 1 ? 0 : 1; i < TESK_MAX_DIMS; i++) {
        const size_t steps = (size_t)(view->ne[i] - 1);
        // Size-1 dimensions add nothing. Skipping them also keeps the overflow test from dividing
        // by zero.
        if (steps == 0) continue;
        // If steps * nb[i] would push the span past SIZE_MAX, the view is reported as outside
        // rather than letting the sum wrap.
        if (view->nb[i] > (SIZE_MAX - span) / steps) return false;
        span += steps * view->nb[i];
    }
    const size_t root_bytes = tesk_nbytes(root);
    // The offset is compared first so that root_bytes - view_offs cannot wrap. With the 80-byte
    // span above and a 96-byte root, an offset of 16 passes and 20 fails.
    return view->view_offs <= root_bytes && span <= root_bytes - view->view_offs;
}

// The result is a new tensor of a's type, not a view, always given four dimensions, with a as its
// only source.
tesk_tensor *cont_node(tesk_context *ctx, tesk_tensor *a, const int64_t *ne) {
    tesk_tensor *result = tesk_new_tensor(ctx, a->type, TESK_MAX_DIMS, ne);
    tesk_format_name(result, "%s (cont)", a->name);
    result->op = TESK_OP_CONT;
    result->src[0] = a;
    return result;
}

tesk_tensor *reshape_node(tesk_context *ctx, tesk_tensor *a, int n_dims, const int64_t *ne) {
    // Passing a as the view source at offset 0 makes the result share a's data. Callers require a
    // to be contiguous, so the dense strides of the new shape describe a's bytes correctly.
    tesk_tensor *result = tesk_new_tensor_impl(ctx, a->type, n_dims, ne, a, 0);
    tesk_format_name(result, "%s (reshaped)", a->name);
    result->op = TESK_OP_RESHAPE;
    result->src[0] = a;
    return result;
}

}  // namespace

extern "C" {

// ---- copies -----------------------------------------------------------------------------

tesk_tensor *tesk_cpy(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    // Only the element counts must agree, so a 6x4 tensor may be copied into a 24-element vector.
    TESK_ASSERT(tesk_nelements(a) == tesk_nelements(b));

    // The node writes into b: it is a view of b, b's own view chain resolved.
    tesk_tensor *result = tesk_view_tensor(ctx, b);
    // When b is unnamed, the name mentions only a.
    if (b->name[0] != '\0') {
        tesk_format_name(result, "%s (copy of %s)", b->name, a->name);
    } else {
        tesk_format_name(result, "%s (copy)", a->name);
    }

    result->op = TESK_OP_CPY;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// The result is a new tensor with a's shape and the requested type. Naming itself as source 1
// makes the node its own destination, so no separate target tensor exists.
tesk_tensor *tesk_cast(tesk_context *ctx, tesk_tensor *a, tesk_type type) {
    tesk_tensor *result = tesk_new_tensor(ctx, type, TESK_MAX_DIMS, a->ne);
    tesk_format_name(result, "%s (copy)", a->name);

    result->op = TESK_OP_CPY;
    result->src[0] = a;
    // Every CPY node names its destination as its second source.
    result->src[1] = result;
    return result;
}

tesk_tensor *tesk_cont(tesk_context *ctx, tesk_tensor *a) {
    return cont_node(ctx, a, a->ne);
}

// For a 24-element a, tesk_cont_4d(ctx, a, 2, 3, 4, 1) passes and (5, 5, 1, 1) aborts. The 1d, 2d
// and 3d forms pad the missing sizes with 1.
tesk_tensor *tesk_cont_4d(tesk_context *ctx, tesk_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2,
                          int64_t ne3) {
    // The condition's text is reported as written: keep it unformatted.
    // clang-format off
    TESK_ASSERT(tesk_nelements(a) == (ne0*ne1*ne2*ne3));
    // clang-format on
    const int64_t ne[TESK_MAX_DIMS] = {ne0, ne1, ne2, ne3};
    return cont_node(ctx, a, ne);
}
tesk_tensor *tesk_cont_1d(tesk_context *ctx, tesk_tensor *a, int64_t ne0) {
    return tesk_cont_4d(ctx, a, ne0, 1, 1, 1);
}
tesk_tensor *tesk_cont_2d(tesk_context *ctx, tesk_tensor *a, int64_t ne0, int64_t ne1) {
    return tesk_cont_4d(ctx, a, ne0, ne1, 1, 1);
}
tesk_tensor *tesk_cont_3d(tesk_context *ctx, tesk_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2) {
    return tesk_cont_4d(ctx, a, ne0, ne1, ne2, 1);
}

// ---- reshapes ---------------------------------------------------------------------------

tesk_tensor *tesk_reshape(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    // b only lends its shape. Its data and type are never read, and a's type is kept.
    TESK_ASSERT(tesk_is_contiguous(a));
    TESK_ASSERT(tesk_nelements(a) == tesk_nelements(b));
    return reshape_node(ctx, a, TESK_MAX_DIMS, b->ne);
}

tesk_tensor *tesk_reshape_1d(tesk_context *ctx, tesk_tensor *a, int64_t ne0) {
    TESK_ASSERT(tesk_is_contiguous(a));
    TESK_ASSERT(tesk_nelements(a) == ne0);
    const int64_t ne[1] = {ne0};
    return reshape_node(ctx, a, 1, ne);
}

tesk_tensor *tesk_reshape_2d(tesk_context *ctx, tesk_tensor *a, int64_t ne0, int64_t ne1) {
    TESK_ASSERT(tesk_is_contiguous(a));
    // clang-format off
    TESK_ASSERT(tesk_nelements(a) == ne0*ne1);
    // clang-format on
    const int64_t ne[2] = {ne0, ne1};
    return reshape_node(ctx, a, 2, ne);
}

tesk_tensor *tesk_reshape_3d(tesk_context *ctx, tesk_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2) {
    TESK_ASSERT(tesk_is_contiguous(a));
    // clang-format off
    TESK_ASSERT(tesk_nelements(a) == ne0*ne1*ne2);
    // clang-format on
    const int64_t ne[3] = {ne0, ne1, ne2};
    return reshape_node(ctx, a, 3, ne);
}

tesk_tensor *tesk_reshape_4d(tesk_context *ctx, tesk_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2,
                             int64_t ne3) {
    TESK_ASSERT(tesk_is_contiguous(a));
    // clang-format off
    TESK_ASSERT(tesk_nelements(a) == ne0*ne1*ne2*ne3);
    // clang-format on
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return reshape_node(ctx, a, 4, ne);
}

// ---- views ------------------------------------------------------------------------------

tesk_tensor *tesk_view_impl(tesk_context *ctx, tesk_tensor *a, const int64_t *ne, size_t offset) {
    // The view starts with dense strides for ne. The 2d, 3d and 4d forms overwrite them and then
    // check the bounds again, while the 1d form keeps the dense strides and relies on the creation
    // check alone.
    tesk_tensor *result = tesk_new_tensor_impl(ctx, a->type, TESK_MAX_DIMS, ne, a, offset);
    tesk_format_name(result, "%s (view)", a->name);

    // The offset relative to a, before the view chain was resolved.
    const uint64_t offs = offset;
    // The 64-bit offset is split across two int32 slots, low word in slot 0 and high word in slot
    // 1. An offset of 2^32 + 16 stores 16 and 1.
    tesk_set_op_params_i32(result, 0, (int32_t)(uint32_t)(offs & 0xffffffffu));
    tesk_set_op_params_i32(result, 1, (int32_t)(uint32_t)(offs >> 32));

    result->op = TESK_OP_VIEW;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_view_1d(tesk_context *ctx, tesk_tensor *a, int64_t ne0, size_t offset) {
    const int64_t ne[TESK_MAX_DIMS] = {ne0, 1, 1, 1};
    return tesk_view_impl(ctx, a, ne, offset);
}

tesk_tensor *tesk_view_2d(tesk_context *ctx, tesk_tensor *a, int64_t ne0, int64_t ne1, size_t nb1,
                          size_t offset) {
    const int64_t ne[TESK_MAX_DIMS] = {ne0, ne1, 1, 1};
    tesk_tensor *result = tesk_view_impl(ctx, a, ne, offset);
    // nb[0] stays the element size from creation. The outer strides are derived densely from nb1,
    // and nb3 equals nb2 because ne3 is 1.
    result->nb[1] = nb1;
    result->nb[2] = result->nb[1] * (size_t)ne1;
    result->nb[3] = result->nb[2];
    TESK_ASSERT(view_within_root(result));
    return result;
}

tesk_tensor *tesk_view_3d(tesk_context *ctx, tesk_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2,
                          size_t nb1, size_t nb2, size_t offset) {
    const int64_t ne[TESK_MAX_DIMS] = {ne0, ne1, ne2, 1};
    tesk_tensor *result = tesk_view_impl(ctx, a, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    // Only nb3 is derived here, as nb2 times ne2, because dimension 3 has size 1.
    result->nb[3] = result->nb[2] * (size_t)ne2;
    TESK_ASSERT(view_within_root(result));
    return result;
}

tesk_tensor *tesk_view_4d(tesk_context *ctx, tesk_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2,
                          int64_t ne3, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[TESK_MAX_DIMS] = {ne0, ne1, ne2, ne3};
    tesk_tensor *result = tesk_view_impl(ctx, a, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    result->nb[3] = nb3;
    // All four strides come from the caller, so this bounds check is the only guard on where they
    // reach.
    TESK_ASSERT(view_within_root(result));
    return result;
}

// ---- permutations -----------------------------------------------------------------------

tesk_tensor *tesk_permute(tesk_context *ctx, tesk_tensor *a, int axis0, int axis1, int axis2, int axis3) {
    // The range and distinctness checks together make the four axes a permutation of 0 to 3.
    TESK_ASSERT(axis0 >= 0 && axis0 < TESK_MAX_DIMS);
    TESK_ASSERT(axis1 >= 0 && axis1 < TESK_MAX_DIMS);
    TESK_ASSERT(axis2 >= 0 && axis2 < TESK_MAX_DIMS);
    TESK_ASSERT(axis3 >= 0 && axis3 < TESK_MAX_DIMS);

    TESK_ASSERT(axis0 != axis1);
    TESK_ASSERT(axis0 != axis2);
    TESK_ASSERT(axis0 != axis3);
    TESK_ASSERT(axis1 != axis2);
    TESK_ASSERT(axis1 != axis3);
    TESK_ASSERT(axis2 != axis3);

    tesk_tensor *result = tesk_view_tensor(ctx, a);
    tesk_format_name(result, "%s (permuted)", a->name);

    const int axes[TESK_MAX_DIMS] = {axis0, axis1, axis2, axis3};
    // Source dimension k moves to position axes[k], taking its stride with it, and no data moves.
    // With axes (2,0,1,3), ne {A,B,C,D} becomes {B,C,A,D}.
    for (int k = 0; k < TESK_MAX_DIMS; k++) {
        result->ne[axes[k]] = a->ne[k];
        result->nb[axes[k]] = a->nb[k];
    }

    result->op = TESK_OP_PERMUTE;
    result->src[0] = a;
    // The axes are stored in slots 0 to 3 in call order, so the mapping can be read back from the
    // node.
    for (int k = 0; k < TESK_MAX_DIMS; k++) tesk_set_op_params_i32(result, k, axes[k]);
    return result;
}

tesk_tensor *tesk_transpose(tesk_context *ctx, tesk_tensor *a) {
    // Only the first two sizes and strides swap and the data stays in place, so the result is
    // generally not contiguous in dimensions 0 and 1.
    tesk_tensor *result = tesk_view_tensor(ctx, a);
    tesk_format_name(result, "%s (transposed)", a->name);

    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];

    result->op = TESK_OP_TRANSPOSE;
    result->src[0] = a;
    return result;
}

}  // extern "C"
