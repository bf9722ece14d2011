// Operation kinds: the name and symbol tables, the sub-kind queries of unary
// and gated nodes, and the node builder the gated activations share.
#include "tesk-impl.h"

namespace {

// Each TESK_OP_ENTRY in the included list expands to its name as a string. tesk_op_name indexes
// this table directly by the tesk_op value.
const char *const op_names[TESK_OP_COUNT] = {
#define TESK_OP_ENTRY(name, symbol) #name,
#include "tesk-op-list.inc"
};

// This table comes from the same list as op_names, taking the symbol column instead, so both
// tables use the same index for a given op.
const char *const op_symbols[TESK_OP_COUNT] = {
#define TESK_OP_ENTRY(name, symbol) symbol,
#include "tesk-op-list.inc"
};

const char *const unary_op_names[TESK_UNARY_OP_COUNT] = {
#define TESK_UNARY_OP_ENTRY(name) #name,
#include "tesk-op-list.inc"
};

const char *const glu_op_names[TESK_GLU_OP_COUNT] = {
#define TESK_GLU_OP_ENTRY(name) #name,
#include "tesk-op-list.inc"
};

}  // namespace

extern "C" {

// There is no range check here, so op must lie in 0..TESK_OP_COUNT-1. The same precondition holds
// for the three lookups below, each against its own COUNT.
const char *tesk_op_name(tesk_op op) {
    return op_names[op];
}
const char *tesk_op_symbol(tesk_op op) {
    return op_symbols[op];
}
const char *tesk_unary_op_name(tesk_unary_op op) {
    return unary_op_names[op];
}
const char *tesk_glu_op_name(tesk_glu_op op) {
    return glu_op_names[op];
}

// For display, unary and gated nodes report their sub-kind name, for example the activation,
// rather than the shared generic op name.
const char *tesk_op_desc(const tesk_tensor *t) {
    if (t->op == TESK_OP_UNARY) return tesk_unary_op_name(tesk_get_unary_op(t));
    if (t->op == TESK_OP_GLU) return tesk_glu_op_name(tesk_get_glu_op(t));
    return tesk_op_name(t->op);
}

// The sub-kind is read from op param slot 0, where the node builder stored it. The assert rejects
// nodes of any other kind.
tesk_unary_op tesk_get_unary_op(const tesk_tensor *tensor) {
    TESK_ASSERT(tensor->op == TESK_OP_UNARY);
    return (tesk_unary_op)tesk_get_op_params_i32(tensor, 0);
}

tesk_glu_op tesk_get_glu_op(const tesk_tensor *tensor) {
    TESK_ASSERT(tensor->op == TESK_OP_GLU);
    return (tesk_glu_op)tesk_get_op_params_i32(tensor, 0);
}

// Inputs: with b, it must match a in shape and type. Without b, a carries both halves in each row.
// Op param slot 0 holds the sub-kind and slot 1 the swapped flag.
tesk_tensor *tesk_glu_impl(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_glu_op op, bool swapped) {
    TESK_ASSERT(tesk_is_contiguous_1(a));
    if (b != nullptr) {
        TESK_ASSERT(tesk_is_contiguous_1(b));
        TESK_ASSERT(tesk_are_same_shape(a, b));
        TESK_ASSERT(a->type == b->type);
    }

    int64_t ne[TESK_MAX_DIMS];
    for (int i = 0; i < TESK_MAX_DIMS; i++) ne[i] = a->ne[i];
    // Without b each row of a holds the gate and the value side by side.
    if (b == nullptr) ne[0] = a->ne[0] / 2;

    // The result takes a's type. An odd ne[0] without b truncates: for example, 7 becomes 3.
    tesk_tensor *result = tesk_new_tensor_impl(ctx, a->type, TESK_MAX_DIMS, ne, nullptr, 0);

    tesk_set_op_params_i32(result, 0, (int32_t)op);
    tesk_set_op_params_i32(result, 1, swapped ? 1 : 0);

    result->op = TESK_OP_GLU;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

}  // extern "C"
