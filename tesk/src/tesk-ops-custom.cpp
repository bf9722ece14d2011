// Operation constructors of the unary node by kind, the custom operations that
// carry a caller's function into a graph, the cross-entropy loss, the optimizer
// steps, and the newer operations (SOLVE_TRI, GATED_DELTA_NET,
// LIGHTNING_INDEXER and the DSV4_HC_* stream mixers).
#include <stddef.h>

#include "tesk-impl.h"

// The CPU planner reads the task count at byte 8 and the kernels the caller's
// data at byte 16; all four records share that layout.
static_assert(offsetof(tesk_map_custom1_op_params, n_tasks) == 8, "custom record layout");
static_assert(offsetof(tesk_map_custom1_op_params, userdata) == 16, "custom record layout");
static_assert(offsetof(tesk_custom_op_params, userdata) == 16, "custom record layout");
// tesk_set_op_params copies the whole record into the node, so the largest record, the one
// carrying three sources, must fit the node's parameter storage.
static_assert(sizeof(tesk_map_custom3_op_params) <= TESK_MAX_OP_PARAMS, "custom record too large");

namespace {

// Value-initialising the record zeroes every field and padding byte before the function, task
// count and caller data are filled in, so the node's stored bytes hold no leftovers. Params must
// have members named fun, n_tasks and userdata, and fun's type comes from the record, so a
// function of the wrong arity does not compile.
template <typename Params>
void set_custom_params(tesk_tensor *t, decltype(Params::fun) fun, int n_tasks, void *userdata) {
    Params params = {};
    params.fun = fun;
    params.n_tasks = n_tasks;
    params.userdata = userdata;
    tesk_set_op_params(t, &params, sizeof(params));
}

// n_tasks sizes the node's thread team: all threads, or a positive count.
void check_n_tasks(int n_tasks) {
    // Zero and any other value that is neither TESK_N_TASKS_MAX nor positive aborts here, before
    // any node is created.
    TESK_ASSERT(n_tasks == TESK_N_TASKS_MAX || n_tasks > 0);
}

// With inplace the result is a view of a, so the operation writes over a's data. Otherwise it is a
// separate tensor from tesk_dup_tensor. The node's shape and type follow a either way.
tesk_tensor *same_as(tesk_context *ctx, tesk_tensor *a, bool inplace) {
    return inplace ? tesk_view_tensor(ctx, a) : tesk_dup_tensor(ctx, a);
}

// Shape and type come from a alone. The caller's function, thread count and data travel only in
// the op parameters, which set_custom_params writes in the record layout the planner and kernels
// read.
tesk_tensor *map_custom1(tesk_context *ctx, tesk_tensor *a, tesk_custom1_op_t fun, int n_tasks,
                         void *userdata, bool inplace) {
    check_n_tasks(n_tasks);
    tesk_tensor *result = same_as(ctx, a, inplace);
    set_custom_params<tesk_map_custom1_op_params>(result, fun, n_tasks, userdata);
    result->op = TESK_OP_MAP_CUSTOM1;
    result->src[0] = a;
    return result;
}

// Only a decides the result's shape. b becomes source 1 without any shape check against a, so the
// caller's function must cope with whatever b is.
tesk_tensor *map_custom2(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_custom2_op_t fun,
                         int n_tasks, void *userdata, bool inplace) {
    check_n_tasks(n_tasks);
    tesk_tensor *result = same_as(ctx, a, inplace);
    set_custom_params<tesk_map_custom2_op_params>(result, fun, n_tasks, userdata);
    result->op = TESK_OP_MAP_CUSTOM2;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Same as map_custom2 with a third source in slot 2; b and c are not checked against a.
tesk_tensor *map_custom3(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_tensor *c,
                         tesk_custom3_op_t fun, int n_tasks, void *userdata, bool inplace) {
    check_n_tasks(n_tasks);
    tesk_tensor *result = same_as(ctx, a, inplace);
    set_custom_params<tesk_map_custom3_op_params>(result, fun, n_tasks, userdata);
    result->op = TESK_OP_MAP_CUSTOM3;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = c;
    return result;
}

// Checks shared by both forms of DSV4_HC_PRE; gated weights are per element.
tesk_tensor *dsv4_hc_pre_node(tesk_context *ctx, tesk_tensor *x, tesk_tensor *weights, float scale,
                              bool gated) {
    // x is [n_embd, hc, n_tokens], and the result [n_embd, n_tokens] holds one row per token with
    // the hc stream axis collapsed. For n_embd 8, hc 4 and 3 tokens, x is 8x4x3, weights are 4x3
    // (plain) or 8x4x3 (gated), and the result is 8x3.
    const int64_t n_embd = x->ne[0];
    const int64_t hc = x->ne[1];
    const int64_t n_tokens = x->ne[2];
    TESK_ASSERT(x->type == TESK_TYPE_F32);
    TESK_ASSERT(weights->type == TESK_TYPE_F32);
    TESK_ASSERT(hc > 0);
    TESK_ASSERT(x->ne[3] == 1);
    if (gated) {
        TESK_ASSERT(weights->ne[0] == n_embd);
        TESK_ASSERT(weights->ne[1] == hc);
        TESK_ASSERT(weights->ne[2] == n_tokens);
    } else {
        TESK_ASSERT(weights->ne[0] == hc);
        TESK_ASSERT(weights->ne[1] == n_tokens);
        TESK_ASSERT(weights->ne[2] == 1);
    }
    TESK_ASSERT(weights->ne[3] == 1);

    tesk_tensor *result = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, n_embd, n_tokens);
    // Slot 0 holds scale as a float and slot 1 the gated flag, so the kernel can tell the two
    // weight layouts apart.
    tesk_set_op_params_f32(result, 0, scale);
    tesk_set_op_params_i32(result, 1, gated ? 1 : 0);
    result->op = TESK_OP_DSV4_HC_PRE;
    result->src[0] = x;
    result->src[1] = weights;
    return result;
}

}  // namespace

extern "C" {

// ---- unary by kind ----------------------------------------------------------------------

tesk_tensor *tesk_unary(tesk_context *ctx, tesk_tensor *a, tesk_unary_op op) {
    return tesk_unary_impl(ctx, a, op);
}

// Builds the node directly rather than through tesk_unary_impl. The result views a, so the kernel
// overwrites a, and the operation kind is stored as an int32 in slot 0.
tesk_tensor *tesk_unary_inplace(tesk_context *ctx, tesk_tensor *a, tesk_unary_op op) {
    TESK_ASSERT(tesk_is_contiguous_rows(a));
    tesk_tensor *result = tesk_view_tensor(ctx, a);
    tesk_set_op_params_i32(result, 0, (int32_t)op);
    result->op = TESK_OP_UNARY;
    result->src[0] = a;
    return result;
}

// ---- custom operations ---------------------------------------------------------------------

tesk_tensor *tesk_map_custom1(tesk_context *ctx, tesk_tensor *a, tesk_custom1_op_t fun, int n_tasks,
                              void *userdata) {
    return map_custom1(ctx, a, fun, n_tasks, userdata, false);
}

// Each _inplace wrapper differs from its plain form only in that the result is a view of a, so the
// function's output lands in a's own data.
tesk_tensor *tesk_map_custom1_inplace(tesk_context *ctx, tesk_tensor *a, tesk_custom1_op_t fun, int n_tasks,
                                      void *userdata) {
    return map_custom1(ctx, a, fun, n_tasks, userdata, true);
}

tesk_tensor *tesk_map_custom2(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_custom2_op_t fun,
                              int n_tasks, void *userdata) {
    return map_custom2(ctx, a, b, fun, n_tasks, userdata, false);
}

tesk_tensor *tesk_map_custom2_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b,
                                      tesk_custom2_op_t fun, int n_tasks, void *userdata) {
    return map_custom2(ctx, a, b, fun, n_tasks, userdata, true);
}

tesk_tensor *tesk_map_custom3(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_tensor *c,
                              tesk_custom3_op_t fun, int n_tasks, void *userdata) {
    return map_custom3(ctx, a, b, c, fun, n_tasks, userdata, false);
}

tesk_tensor *tesk_map_custom3_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_tensor *c,
                                      tesk_custom3_op_t fun, int n_tasks, void *userdata) {
    return map_custom3(ctx, a, b, c, fun, n_tasks, userdata, true);
}

// The caller sets the result's type and shape, which need not match any argument. n_args must stay
// below TESK_MAX_SRC, so at most TESK_MAX_SRC - 1 arguments fill source slots 0 upward in order. A
// count of zero gives a node without sources.
tesk_tensor *tesk_custom_4d(tesk_context *ctx, tesk_type type, int64_t ne0, int64_t ne1, int64_t ne2,
                            int64_t ne3, tesk_tensor **args, int n_args, tesk_custom_op_t fun, int n_tasks,
                            void *userdata) {
    TESK_ASSERT(n_args < TESK_MAX_SRC);

    tesk_tensor *result = tesk_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    set_custom_params<tesk_custom_op_params>(result, fun, n_tasks, userdata);
    result->op = TESK_OP_CUSTOM;
    for (int i = 0; i < n_args; i++) result->src[i] = args[i];
    return result;
}

tesk_tensor *tesk_custom_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor **args, int n_args,
                                 tesk_custom_op_t fun, int n_tasks, void *userdata) {
    // a takes source 0.
    TESK_ASSERT(n_args < TESK_MAX_SRC - 1);

    tesk_tensor *result = tesk_view_tensor(ctx, a);
    set_custom_params<tesk_custom_op_params>(result, fun, n_tasks, userdata);
    result->op = TESK_OP_CUSTOM;
    result->src[0] = a;
    for (int i = 0; i < n_args; i++) result->src[i + 1] = args[i];
    return result;
}

// ---- losses and optimizer steps --------------------------------------------------------------

tesk_tensor *tesk_cross_entropy_loss(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b) {
    // a and b must match in shape, and the result is a single element of a's type.
    TESK_ASSERT(tesk_are_same_shape(a, b));

    tesk_tensor *result = tesk_new_tensor_1d(ctx, a->type, 1);
    result->op = TESK_OP_CROSS_ENTROPY_LOSS;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// a must be a single value. The result takes b's shape, and b and c must match each other.
tesk_tensor *tesk_cross_entropy_loss_back(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, tesk_tensor *c) {
    TESK_ASSERT(tesk_is_scalar(a));
    TESK_ASSERT(tesk_are_same_shape(b, c));

    tesk_tensor *result = tesk_dup_tensor(ctx, b);
    result->op = TESK_OP_CROSS_ENTROPY_LOSS_BACK;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = c;
    return result;
}

// a must carry the parameter flag, and its gradient and both moment tensors must match its shape.
// adamw_params must be exactly 7 F32 values, and a node with any other count aborts here.
tesk_tensor *tesk_opt_step_adamw(tesk_context *ctx, tesk_tensor *a, tesk_tensor *grad, tesk_tensor *m,
                                 tesk_tensor *v, tesk_tensor *adamw_params) {
    TESK_ASSERT(a->flags & TESK_TENSOR_FLAG_PARAM);
    TESK_ASSERT(tesk_are_same_shape(a, grad));
    TESK_ASSERT(tesk_are_same_shape(a, m));
    TESK_ASSERT(tesk_are_same_shape(a, v));
    TESK_ASSERT(adamw_params->type == TESK_TYPE_F32);
    TESK_ASSERT(tesk_nelements(adamw_params) == 7);

    // Computing the node updates a (and the moments) in place.
    tesk_tensor *result = tesk_view_tensor(ctx, a);
    // The five sources sit in fixed slots, a, grad, m, v, then the hyperparameters, and the kernel
    // finds each one by its slot.
    result->op = TESK_OP_OPT_STEP_ADAMW;
    result->src[0] = a;
    result->src[1] = grad;
    result->src[2] = m;
    result->src[3] = v;
    result->src[4] = adamw_params;
    return result;
}

// Same pattern as the AdamW step, with no moment tensors and exactly 2 F32 hyperparameter values
// in source slot 2.
tesk_tensor *tesk_opt_step_sgd(tesk_context *ctx, tesk_tensor *a, tesk_tensor *grad, tesk_tensor *params) {
    TESK_ASSERT(a->flags & TESK_TENSOR_FLAG_PARAM);
    TESK_ASSERT(tesk_are_same_shape(a, grad));
    TESK_ASSERT(params->type == TESK_TYPE_F32);
    TESK_ASSERT(tesk_nelements(params) == 2);

    tesk_tensor *result = tesk_view_tensor(ctx, a);
    result->op = TESK_OP_OPT_STEP_SGD;
    result->src[0] = a;
    result->src[1] = grad;
    result->src[2] = params;
    return result;
}

// ---- newer operations ----------------------------------------------------------------------

tesk_tensor *tesk_solve_tri(tesk_context *ctx, tesk_tensor *a, tesk_tensor *b, bool left, bool lower,
                            bool uni) {
    // a must be square and match b in dimensions 1 to 3, and the result takes b's full shape. For
    // a 5x5 and b 3x5 the result is 3x5. Dimension 0 of b is free.
    TESK_ASSERT(a->type == TESK_TYPE_F32);
    TESK_ASSERT(b->type == TESK_TYPE_F32);
    TESK_ASSERT(a->ne[0] == a->ne[1]);
    TESK_ASSERT(a->ne[1] == b->ne[1]);
    TESK_ASSERT(a->ne[2] == b->ne[2]);
    TESK_ASSERT(a->ne[3] == b->ne[3]);
    TESK_ASSERT(tesk_is_contiguous(a));
    TESK_ASSERT(tesk_is_contiguous(b));
    // The kernel knows one case only, so no flag needs storing.
    TESK_ASSERT(lower && left && !uni);

    tesk_tensor *result = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, b->ne[0], b->ne[1], b->ne[2], b->ne[3]);
    result->op = TESK_OP_SOLVE_TRI;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

tesk_tensor *tesk_gated_delta_net(tesk_context *ctx, tesk_tensor *q, tesk_tensor *k, tesk_tensor *v,
                                  tesk_tensor *g, tesk_tensor *beta, tesk_tensor *state, int64_t K) {
    // v supplies every size: S_v from dimension 0, H heads, n_tokens and n_seqs. state must be S_v
    // x S_v for each head and sequence, and g's first dimension is either 1 or S_v.
    const int64_t S_v = v->ne[0];
    const int64_t H = v->ne[1];
    const int64_t n_tokens = v->ne[2];
    const int64_t n_seqs = v->ne[3];

    TESK_ASSERT(tesk_is_contiguous_rows(q));
    TESK_ASSERT(tesk_is_contiguous_rows(k));
    TESK_ASSERT(tesk_is_contiguous_rows(v));
    TESK_ASSERT(tesk_is_contiguous(g));
    TESK_ASSERT(tesk_is_contiguous(beta));
    TESK_ASSERT(tesk_is_contiguous(state));
    TESK_ASSERT(q->type == TESK_TYPE_F32);
    TESK_ASSERT(k->type == TESK_TYPE_F32);
    TESK_ASSERT(v->type == TESK_TYPE_F32);
    TESK_ASSERT(g->type == TESK_TYPE_F32);
    TESK_ASSERT(beta->type == TESK_TYPE_F32);
    TESK_ASSERT(state->type == TESK_TYPE_F32);
    TESK_ASSERT(g->ne[0] == 1 || g->ne[0] == S_v);
    TESK_ASSERT(beta->ne[0] == 1);
    TESK_ASSERT(state->ne[0] == S_v);
    TESK_ASSERT(state->ne[1] == S_v);
    TESK_ASSERT(state->ne[2] == H);
    TESK_ASSERT(state->ne[3] == n_seqs);
    TESK_ASSERT(K >= 1);
    // K travels in one 32-bit word.
    TESK_ASSERT(K <= INT32_MAX);

    // For S_v 64, H 2, 10 tokens, 1 sequence and K 1, the result is 128 wide (64 * 2) with 1 * (10
    // + 1 * 64) = 74 rows.
    tesk_tensor *result =
        tesk_new_tensor_4d(ctx, TESK_TYPE_F32, S_v * H, n_seqs * (n_tokens + K * S_v), 1, 1);
    tesk_set_op_params_i32(result, 0, (int32_t)K);
    result->op = TESK_OP_GATED_DELTA_NET;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    result->src[3] = g;
    result->src[4] = beta;
    result->src[5] = state;
    return result;
}

tesk_tensor *tesk_lightning_indexer(tesk_context *ctx, tesk_tensor *q, tesk_tensor *k, tesk_tensor *weights,
                                    tesk_tensor *mask) {
    // The chain of checks fixes the layout as follows: q is [D, n_head, n_q, B], k is [D, 1, n_kv,
    // B], weights are [n_head, n_q, 1, B], and mask is F16 [n_kv, n_q, 1, Bm].
    TESK_ASSERT(q->type == TESK_TYPE_F32);
    TESK_ASSERT(weights->type == TESK_TYPE_F32);
    TESK_ASSERT(mask->type == TESK_TYPE_F16);
    TESK_ASSERT(q->ne[0] == k->ne[0]);
    TESK_ASSERT(mask->ne[0] == k->ne[2]);
    TESK_ASSERT(q->ne[1] == weights->ne[0]);
    TESK_ASSERT(k->ne[1] == 1);
    TESK_ASSERT(mask->ne[1] == q->ne[2]);
    TESK_ASSERT(q->ne[2] == weights->ne[1]);
    TESK_ASSERT(weights->ne[2] == 1);
    TESK_ASSERT(mask->ne[2] == 1);
    TESK_ASSERT(q->ne[3] == k->ne[3]);
    TESK_ASSERT(k->ne[3] == weights->ne[3]);
    // The mask repeats over batches; an empty count would divide by zero.
    TESK_ASSERT(mask->ne[3] > 0);
    // Through the equalities above, weights->ne[3] equals q's batch count B, so B must be a whole
    // multiple of the mask's batch count. For example, B 4 accepts Bm 1, 2 or 4, and rejects Bm 3.
    TESK_ASSERT(weights->ne[3] % mask->ne[3] == 0);

    // One score per key position and query position.
    tesk_tensor *result = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, k->ne[2], q->ne[2], 1, q->ne[3]);
    result->op = TESK_OP_LIGHTNING_INDEXER;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = weights;
    result->src[3] = mask;
    return result;
}

// mixes holds one row of mixing values per token across dimension 1, and the result holds one 4x4
// matrix per token. eps goes to slot 0 as a float and n_iter to slot 1 as an int32.
tesk_tensor *tesk_dsv4_hc_comb(tesk_context *ctx, tesk_tensor *mixes, tesk_tensor *scale, tesk_tensor *base,
                               float eps, int32_t n_iter) {
    TESK_ASSERT(mixes->type == TESK_TYPE_F32);
    TESK_ASSERT(scale->type == TESK_TYPE_F32);
    TESK_ASSERT(base->type == TESK_TYPE_F32);
    TESK_ASSERT(n_iter > 0);

    // Each token's mixes hold hc*(hc + 2) values for hc streams.
    const int64_t hc_mix_dim = mixes->ne[0];
    // h*(h+2) grows strictly with h, so at most one h can match. A row of 24 gives hc 4 (4*6). A
    // row of 20 has no match (3*5 is 15 and 4*6 is 24), so hc stays 0 and the next assertion
    // aborts. A length of zero or less never enters the loop.
    int64_t hc = 0;
    for (int64_t h = 1; h * (h + 2) <= hc_mix_dim; h++) {
        if (h * (h + 2) == hc_mix_dim) {
            hc = h;
            break;
        }
    }
    TESK_ASSERT(hc > 0);
    // Only four streams are accepted, which is why the result below uses the literal 4 x 4.
    TESK_ASSERT(hc == 4);
    TESK_ASSERT(mixes->ne[2] == 1);
    TESK_ASSERT(mixes->ne[3] == 1);
    // scale needs at least 3 values, and base must match the length of one token's mixes row.
    TESK_ASSERT(scale->ne[0] >= 3);
    TESK_ASSERT(scale->ne[1] == 1);
    TESK_ASSERT(scale->ne[2] == 1);
    TESK_ASSERT(scale->ne[3] == 1);
    TESK_ASSERT(base->ne[0] == hc_mix_dim);
    TESK_ASSERT(base->ne[1] == 1);
    TESK_ASSERT(base->ne[2] == 1);
    TESK_ASSERT(base->ne[3] == 1);

    // One hc x hc mixing matrix per token.
    tesk_tensor *result = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, 4, 4, mixes->ne[1]);
    tesk_set_op_params_f32(result, 0, eps);
    tesk_set_op_params_i32(result, 1, n_iter);
    result->op = TESK_OP_DSV4_HC_COMB;
    result->src[0] = mixes;
    result->src[1] = scale;
    result->src[2] = base;
    return result;
}

// The plain form stores a scale of 1.0 and expects one weight per stream per token.
tesk_tensor *tesk_dsv4_hc_pre(tesk_context *ctx, tesk_tensor *x, tesk_tensor *weights) {
    return dsv4_hc_pre_node(ctx, x, weights, 1.0f, false);
}

// The gated form takes one weight per element, [n_embd, hc, n_tokens], and passes the caller's
// scale through.
tesk_tensor *tesk_dsv4_hc_pre_gated(tesk_context *ctx, tesk_tensor *x, tesk_tensor *weights, float scale) {
    return dsv4_hc_pre_node(ctx, x, weights, scale, true);
}

tesk_tensor *tesk_dsv4_hc_post(tesk_context *ctx, tesk_tensor *x, tesk_tensor *residual, tesk_tensor *post,
                               tesk_tensor *comb) {
    // x is [n_embd, n_tokens] and residual is [n_embd, hc, n_tokens], with hc taken from residual.
    // The result has residual's shape, one n_embd row per stream per token.
    const int64_t n_embd = x->ne[0];
    const int64_t n_tokens = x->ne[1];
    const int64_t hc = residual->ne[1];
    TESK_ASSERT(x->type == TESK_TYPE_F32);
    TESK_ASSERT(residual->type == TESK_TYPE_F32);
    TESK_ASSERT(post->type == TESK_TYPE_F32);
    TESK_ASSERT(hc > 0);
    TESK_ASSERT(x->ne[2] == 1);
    TESK_ASSERT(x->ne[3] == 1);
    TESK_ASSERT(residual->ne[0] == n_embd);
    TESK_ASSERT(residual->ne[2] == n_tokens);
    TESK_ASSERT(residual->ne[3] == 1);
    TESK_ASSERT(post->ne[0] == hc);
    TESK_ASSERT(post->ne[1] == n_tokens);
    TESK_ASSERT(post->ne[2] == 1);
    TESK_ASSERT(post->ne[3] == 1);
    // comb may be null. It is then checked against nothing and stored as a null source 3, so the
    // kernel must test that slot.
    if (comb) {
        TESK_ASSERT(comb->type == TESK_TYPE_F32);
        TESK_ASSERT(comb->ne[0] == hc);
        TESK_ASSERT(comb->ne[1] == hc);
        TESK_ASSERT(comb->ne[2] == n_tokens);
        TESK_ASSERT(comb->ne[3] == 1);
    }

    tesk_tensor *result = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, n_embd, hc, n_tokens);
    result->op = TESK_OP_DSV4_HC_POST;
    result->src[0] = x;
    result->src[1] = residual;
    result->src[2] = post;
    result->src[3] = comb;
    return result;
}

}  // extern "C"
