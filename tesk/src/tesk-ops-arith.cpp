// Operation constructors of the element-wise arithmetic, the reductions and the
// repetition and joining nodes. They only record nodes: kind, parameter words,
// sources and result shape; the CPU kernels compute them.
#include "tesk-impl.h"

namespace {

// The result of a node that keeps a's type and sizes: a new tensor, or a view of a
// when computing the node is to overwrite a.
tesk_tensor *same_as(tesk_context *ctx, tesk_tensor *a, bool inplace) {
    // Used by every node whose result keeps a's type and sizes.
    return inplace ? tesk_view_tensor(ctx, a) : tesk_dup_tensor(ctx, a);
}

// Unlike the activation helper of the same name, this one makes no layout check.
tesk_tensor *unary_node(tesk_context *ctx, tesk_tensor *a, tesk_op op, bool inplace) {
    tesk_tensor *result = same_as(ctx, a, inplace);
    result->op = op;
    result->src[0] = a;
    return result;
}

// ADD, SUB, MUL and DIV share one shape rule: b repeats over a.
tesk_tensor *binary_node(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_op op, bool inplace) {
    // Broadcasting only goes from b into a, because the result takes a's shape. For example, a
    // [4,3,1,1] with b [4,1,1,1] passes, and the same pair swapped fails.
    TESK_ASSERT(tesk_can_repeat(b, a));
    tesk_tensor *result = same_as(ctx, a, inplace);
    result->op = op;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

}  // namespace

extern "C" {

// The extra row-length test means only whole rows repeat. b [8,1] passes over a [8,5], while b
// [1,1] fails at the first test even though it would otherwise repeat.
bool tesk_can_repeat_rows(const tesk_tensor *t0, const tesk_tensor *t1) {
    return t0->ne[0] == t1->ne[0] && tesk_can_repeat(t0, t1);
}

// Checks that elements are packed inside a row and that planes follow rows with no gap; the row
// stride nb[1] itself may be padded. For example, with 4-byte elements, ne1 = 2 and nb[1] = 16,
// nb[2] must be 32.
bool tesk_is_padded_1d(const tesk_tensor *t) {
    return t->nb[0] == tesk_type_size(t->type) && t->nb[2] == t->nb[1] * (size_t)t->ne[1] &&
           t->nb[3] == t->nb[2] * (size_t)t->ne[2];
}

// ---- element-wise arithmetic --------------------------------------------------------

tesk_tensor *tesk_dup(tesk_context *ctx, tesk_tensor *a) {
    // DUP gives a new tensor; the inplace form gives a view of a.
    return unary_node(ctx, a, TESK_OP_DUP, false);
}
tesk_tensor *tesk_dup_inplace(tesk_context *ctx, tesk_tensor *a) {
    return unary_node(ctx, a, TESK_OP_DUP, true);
}

tesk_tensor *tesk_add(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    return binary_node(ctx, a, b, TESK_OP_ADD, false);
}
tesk_tensor *tesk_add_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    return binary_node(ctx, a, b, TESK_OP_ADD, true);
}

// The result is always a new tensor of the requested type with a's sizes; b must repeat over a by
// whole rows.
tesk_tensor *tesk_add_cast(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_type type) {
    TESK_ASSERT(tesk_can_repeat_rows(b, a));
    // a must be quantized or a 16-bit float type.
    TESK_ASSERT(tesk_is_quantized(a->type) || a->type == TESK_TYPE_F16 || a->type == TESK_TYPE_BF16);

    tesk_tensor *result = tesk_new_tensor(ctx, type, TESK_MAX_DIMS, a->ne);
    result->op = TESK_OP_ADD;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ids is an I32 table with one entry per row of a in each plane, so ids [ne1, ne2] must equal a's
// [ne1, ne2]. a and b must share their row length; b's other sizes are not checked here.
tesk_tensor *tesk_add_id(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_tensor *ids) {
    TESK_ASSERT(a->ne[0] == b->ne[0]);
    TESK_ASSERT(a->ne[1] == ids->ne[0]);
    TESK_ASSERT(a->ne[2] == ids->ne[1]);
    TESK_ASSERT(ids->type == TESK_TYPE_I32);

    tesk_tensor *result = tesk_dup_tensor(ctx, a);
    result->op = TESK_OP_ADD_ID;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = ids;
    return result;
}

// b must hold exactly one element, and a must be packed within its rows, with any padding allowed
// only between rows.
tesk_tensor *tesk_add1_impl(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, bool inplace) {
    TESK_ASSERT(tesk_is_scalar(b));
    TESK_ASSERT(tesk_is_padded_1d(a));

    tesk_tensor *result = same_as(ctx, a, inplace);
    result->op = TESK_OP_ADD1;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}
tesk_tensor *tesk_add1(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    return tesk_add1_impl(ctx, a, b, false);
}
tesk_tensor *tesk_add1_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    return tesk_add1_impl(ctx, a, b, true);
}

tesk_tensor *tesk_acc_impl(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, size_t nb1, size_t nb2,
                           size_t nb3, size_t offset, bool inplace) {
    // b may not have more elements than a; whether b's region fits at offset is not checked here.
    TESK_ASSERT(tesk_nelements(b) <= tesk_nelements(a));
    TESK_ASSERT(tesk_is_contiguous(a));
    TESK_ASSERT(a->type == TESK_TYPE_F32);
    TESK_ASSERT(b->type == TESK_TYPE_F32);
    // The region is stored in signed 32-bit words: refuse what would be cut short.
    TESK_ASSERT(nb1 <= INT32_MAX);
    TESK_ASSERT(nb2 <= INT32_MAX);
    TESK_ASSERT(nb3 <= INT32_MAX);
    TESK_ASSERT(offset <= INT32_MAX);

    // The out-of-place result is a fresh F32 tensor with a's sizes; the in-place one is a view
    // that aliases a.
    tesk_tensor *result =
        inplace ? tesk_view_tensor(ctx, a) : tesk_new_tensor(ctx, TESK_TYPE_F32, TESK_MAX_DIMS, a->ne);

    // Five words in this order: the three strides, the byte offset, then 1 for in place or 0
    // otherwise.
    const int32_t params[] = {(int32_t)nb1, (int32_t)nb2, (int32_t)nb3, (int32_t)offset, inplace ? 1 : 0};
    tesk_set_op_params(result, params, sizeof(params));

    result->op = TESK_OP_ACC;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}
tesk_tensor *tesk_acc(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, size_t nb1, size_t nb2, size_t nb3,
                      size_t offset) {
    return tesk_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}
tesk_tensor *tesk_acc_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, size_t nb1, size_t nb2,
                              size_t nb3, size_t offset) {
    return tesk_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

tesk_tensor *tesk_sub(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    return binary_node(ctx, a, b, TESK_OP_SUB, false);
}
tesk_tensor *tesk_sub_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    return binary_node(ctx, a, b, TESK_OP_SUB, true);
}

// The MUL and DIV impl functions only fix the node kind before calling binary_node, so they follow
// its broadcast rule.
tesk_tensor *tesk_mul_impl(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, bool inplace) {
    return binary_node(ctx, a, b, TESK_OP_MUL, inplace);
}
tesk_tensor *tesk_mul(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    return tesk_mul_impl(ctx, a, b, false);
}
tesk_tensor *tesk_mul_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    return tesk_mul_impl(ctx, a, b, true);
}

tesk_tensor *tesk_div_impl(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, bool inplace) {
    return binary_node(ctx, a, b, TESK_OP_DIV, inplace);
}
tesk_tensor *tesk_div(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    return tesk_div_impl(ctx, a, b, false);
}
tesk_tensor *tesk_div_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    return tesk_div_impl(ctx, a, b, true);
}

tesk_tensor *tesk_sqr(tesk_context *ctx, tesk_tensor *a) {
    return unary_node(ctx, a, TESK_OP_SQR, false);
}
tesk_tensor *tesk_sqr_inplace(tesk_context *ctx, tesk_tensor *a) {
    return unary_node(ctx, a, TESK_OP_SQR, true);
}
tesk_tensor *tesk_sqrt(tesk_context *ctx, tesk_tensor *a) {
    return unary_node(ctx, a, TESK_OP_SQRT, false);
}
tesk_tensor *tesk_sqrt_inplace(tesk_context *ctx, tesk_tensor *a) {
    return unary_node(ctx, a, TESK_OP_SQRT, true);
}
tesk_tensor *tesk_log(tesk_context *ctx, tesk_tensor *a) {
    return unary_node(ctx, a, TESK_OP_LOG, false);
}
tesk_tensor *tesk_log_inplace(tesk_context *ctx, tesk_tensor *a) {
    return unary_node(ctx, a, TESK_OP_LOG, true);
}
tesk_tensor *tesk_sin(tesk_context *ctx, tesk_tensor *a) {
    return unary_node(ctx, a, TESK_OP_SIN, false);
}
tesk_tensor *tesk_sin_inplace(tesk_context *ctx, tesk_tensor *a) {
    return unary_node(ctx, a, TESK_OP_SIN, true);
}
tesk_tensor *tesk_cos(tesk_context *ctx, tesk_tensor *a) {
    return unary_node(ctx, a, TESK_OP_COS, false);
}
tesk_tensor *tesk_cos_inplace(tesk_context *ctx, tesk_tensor *a) {
    return unary_node(ctx, a, TESK_OP_COS, true);
}

// ---- reductions ---------------------------------------------------------------------

tesk_tensor *tesk_sum(tesk_context *ctx, tesk_tensor *a) {
    // Whatever a's shape, the result is one element of a's type.
    tesk_tensor *result = tesk_new_tensor_1d(ctx, a->type, 1);
    result->op = TESK_OP_SUM;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_sum_rows(tesk_context *ctx, tesk_tensor *a) {
    // Gives one value per row: a [5,3,2,1] yields [1,3,2,1], and the type stays a's.
    const int64_t ne[TESK_MAX_DIMS] = {1, a->ne[1], a->ne[2], a->ne[3]};
    tesk_tensor *result = tesk_new_tensor(ctx, a->type, TESK_MAX_DIMS, ne);
    result->op = TESK_OP_SUM_ROWS;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_cumsum(tesk_context *ctx, tesk_tensor *a) {
    TESK_ASSERT(a->type == TESK_TYPE_F32);
    // The result is always a new F32 tensor with a's sizes.
    tesk_tensor *result = tesk_new_tensor(ctx, TESK_TYPE_F32, TESK_MAX_DIMS, a->ne);
    result->op = TESK_OP_CUMSUM;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_mean(tesk_context *ctx, tesk_tensor *a) {
    const int64_t ne[TESK_MAX_DIMS] = {1, a->ne[1], a->ne[2], a->ne[3]};
    // The same shape rule as sum_rows, but the result is always F32, whatever a's type.
    tesk_tensor *result = tesk_new_tensor(ctx, TESK_TYPE_F32, TESK_MAX_DIMS, ne);
    result->op = TESK_OP_MEAN;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_argmax(tesk_context *ctx, tesk_tensor *a) {
    // Gives one I32 index per row, so a [10,4] yields 4 entries. The row length must fit in int32
    // so that every index can be stored.
    TESK_ASSERT(tesk_is_matrix(a));
    TESK_ASSERT(a->ne[0] <= INT32_MAX);
    tesk_tensor *result = tesk_new_tensor_1d(ctx, TESK_TYPE_I32, a->ne[1]);
    result->op = TESK_OP_ARGMAX;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_count_equal(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    TESK_ASSERT(tesk_are_same_shape(a, b));
    // The result is a single I64 count, whatever the shape of the inputs.
    tesk_tensor *result = tesk_new_tensor_1d(ctx, TESK_TYPE_I64, 1);
    result->op = TESK_OP_COUNT_EQUAL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ---- repetition and joining -----------------------------------------------------------

tesk_tensor *tesk_repeat(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    // b only supplies the target sizes: it is not recorded as a source, and its data is never
    // read.
    TESK_ASSERT(tesk_can_repeat(a, b));
    tesk_tensor *result = tesk_new_tensor(ctx, a->type, TESK_MAX_DIMS, b->ne);
    result->op = TESK_OP_REPEAT;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_repeat_4d(tesk_context *ctx, tesk_tensor *a, int64_t ne0, int64_t ne1, int64_t ne2,
                            int64_t ne3) {
    const int64_t ne[TESK_MAX_DIMS] = {ne0, ne1, ne2, ne3};
    // An empty a fills only an empty target, as tesk_repeat requires; testing the
    // multiples would divide by its zero size.
    bool can_repeat = true;
    if (tesk_is_empty(a)) {
        // An empty target needs at least one zero size.
        can_repeat = ne0 == 0 || ne1 == 0 || ne2 == 0 || ne3 == 0;
    } else {
        // Each target size must be a whole multiple of a's: a [2,3,1,1] to [4,6,5,1] passes, while
        // a first size of 7 fails.
        for (int i = 0; i < TESK_MAX_DIMS; i++) can_repeat = can_repeat && ne[i] % a->ne[i] == 0;
    }
    TESK_ASSERT(can_repeat);

    tesk_tensor *result = tesk_new_tensor(ctx, a->type, TESK_MAX_DIMS, ne);
    result->op = TESK_OP_REPEAT;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_repeat_back(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    // The reverse of repeat: b must repeat over a, and the result takes b's sizes.
    TESK_ASSERT(tesk_can_repeat(b, a));
    tesk_tensor *result = tesk_new_tensor(ctx, a->type, TESK_MAX_DIMS, b->ne);
    result->op = TESK_OP_REPEAT_BACK;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_concat(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, int dim) {
    TESK_ASSERT(dim >= 0 && dim < TESK_MAX_DIMS);
    TESK_ASSERT(a->type == b->type);

    int64_t ne[TESK_MAX_DIMS];
    for (int d = 0; d < TESK_MAX_DIMS; ++d) {
        if (d == dim) {
            // Only dim grows: a [4,3] and b [4,5] joined on dim 1 give [4,8], and every other size
            // must match.
            ne[d] = a->ne[d] + b->ne[d];
            continue;
        }
        TESK_ASSERT(a->ne[d] == b->ne[d]);
        ne[d] = a->ne[d];
    }

    tesk_tensor *result = tesk_new_tensor(ctx, a->type, TESK_MAX_DIMS, ne);
    // Word 0 holds the joined dimension.
    tesk_set_op_params_i32(result, 0, dim);
    result->op = TESK_OP_CONCAT;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

}  // extern "C"
