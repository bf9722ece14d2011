// Operation constructors of the fused attention node and its setters, of the
// state-space layers (SSM_CONV, SSM_SCAN), of windowing and relative positions,
// and of the three linear-attention recurrences.
#include <initializer_list>

#include "tesk-impl.h"

#ifndef MAX
// Defined only when no MAX exists already. Each argument can be evaluated twice, so arguments with
// side effects should not be passed.
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#endif

namespace {

// Shared result of the recurrences: n_tokens output rows, then S*n_seqs state rows.
tesk_tensor *recurrence_node(tesk_context *ctx, tesk_op op, int64_t S, int64_t H, int64_t n_tokens,
                             int64_t n_seqs, std::initializer_list<tesk_tensor *> srcs) {
    // Output rows come first, then the final states. For example, S = 64, H = 32, 10 tokens and 2
    // sequences give width 2048 and 10 + 128 rows. The 128 state rows hold 64 * 64 * 32 * 2
    // elements, matching the state size each caller checks.
    tesk_tensor *result = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, S * H, n_tokens + S * n_seqs, 1, 1);
    result->op = op;
    int i = 0;
    // Sources are stored in list order, so the order of each caller's initializer list is what the
    // kernel sees.
    for (tesk_tensor *s : srcs) result->src[i++] = s;
    return result;
}

tesk_tensor *add_rel_pos_node(tesk_context *ctx, tesk_tensor *a, tesk_tensor *pw, tesk_tensor *ph,
                              bool inplace) {
    TESK_ASSERT(tesk_are_same_shape(pw, ph));
    TESK_ASSERT(tesk_is_contiguous(a));
    TESK_ASSERT(tesk_is_contiguous(pw));
    TESK_ASSERT(tesk_is_contiguous(ph));
    TESK_ASSERT(ph->type == TESK_TYPE_F32);
    TESK_ASSERT(pw->type == TESK_TYPE_F32);
    TESK_ASSERT(pw->ne[3] == a->ne[2]);
    // The reports quote these conditions as written.
    // clang-format off
    TESK_ASSERT(pw->ne[0]*pw->ne[0] == a->ne[0]);
    TESK_ASSERT(pw->ne[1]*pw->ne[2] == a->ne[1]);
    // clang-format on

    tesk_tensor *result = inplace ? tesk_view_tensor(ctx, a) : tesk_dup_tensor(ctx, a);
    // Parameter word 0 records whether the node was built in place.
    tesk_set_op_params_i32(result, 0, inplace ? 1 : 0);
    result->op = TESK_OP_ADD_REL_POS;
    result->src[0] = a;
    result->src[1] = pw;
    result->src[2] = ph;
    return result;
}

}  // namespace

extern "C" {

// ---- fused attention --------------------------------------------------------------------

tesk_tensor *tesk_flash_attn_ext(tesk_context *ctx, tesk_tensor *q, tesk_tensor *k, tesk_tensor *v,
                                 tesk_tensor *mask, float scale, float max_bias, float logit_softcap) {
    // Key heads may be shared by several query heads.
    TESK_ASSERT(tesk_can_mul_mat(k, q));
    // Query, key and value must all have the same size in dimension 3.
    TESK_ASSERT(q->ne[3] == k->ne[3]);
    TESK_ASSERT(q->ne[3] == v->ne[3]);
    if (mask) {
        // Only an F16 mask is accepted here.
        TESK_ASSERT(mask->type == TESK_TYPE_F16);
        TESK_ASSERT(tesk_is_contiguous(mask));
        // The mask repeats over heads and batches; an empty count would divide by zero.
        TESK_ASSERT(mask->ne[2] > 0 && mask->ne[3] > 0);
        TESK_ASSERT(q->ne[2] % mask->ne[2] == 0);
        TESK_ASSERT(q->ne[3] % mask->ne[3] == 0);
    }
    if (max_bias > 0.0f) {
        TESK_ASSERT(mask);
    }

    // Value width, then heads, then query positions: the heads of one query lie together.
    tesk_tensor *result = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, v->ne[0], q->ne[2], q->ne[1], q->ne[3]);
    // Float parameters 0 to 2 hold the scale, max_bias and logit_softcap. Word 3 is reserved for
    // the precision and word 4 for n_kv_max, both set later by the functions below.
    tesk_set_op_params_f32(result, 0, scale);
    tesk_set_op_params_f32(result, 1, max_bias);
    tesk_set_op_params_f32(result, 2, logit_softcap);
    result->op = TESK_OP_FLASH_ATTN_EXT;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    // The mask, which may be null, is source 3. Source 4 stays free for
    // tesk_flash_attn_ext_add_sinks.
    result->src[3] = mask;
    return result;
}

// Overwrites word 3 of an existing FLASH_ATTN_EXT node. The getter below reads the same word back.
void tesk_flash_attn_ext_set_prec(tesk_tensor *a, int32_t prec) {
    TESK_ASSERT(a->op == TESK_OP_FLASH_ATTN_EXT);
    tesk_set_op_params_i32(a, 3, prec);
}

int32_t tesk_flash_attn_ext_get_prec(const tesk_tensor *a) {
    TESK_ASSERT(a->op == TESK_OP_FLASH_ATTN_EXT);
    return tesk_get_op_params_i32(a, 3);
}

// Word 4 of an existing node. Negative values are refused.
void tesk_flash_attn_ext_set_n_kv_max(tesk_tensor *a, int32_t n_kv_max) {
    TESK_ASSERT(a->op == TESK_OP_FLASH_ATTN_EXT);
    TESK_ASSERT(n_kv_max >= 0);
    tesk_set_op_params_i32(a, 4, n_kv_max);
}

// Works like the soft-max sinks setter, using source 4. A null argument clears the slot only on a
// FLASH_ATTN_EXT node.
void tesk_flash_attn_ext_add_sinks(tesk_tensor *a, tesk_tensor *sinks) {
    if (!sinks) {
        // Source 4 holds sinks only on FLASH_ATTN_EXT nodes; on any other node
        // it is another operand and must stay.
        if (a->op == TESK_OP_FLASH_ATTN_EXT) a->src[4] = nullptr;
        return;
    }
    TESK_ASSERT(a->op == TESK_OP_FLASH_ATTN_EXT);
    TESK_ASSERT(a->src[4] == NULL);
    // One sink per query head, i.e. per plane of dimension 2 of q.
    TESK_ASSERT(a->src[0]->ne[2] == sinks->ne[0]);
    TESK_ASSERT(sinks->type == TESK_TYPE_F32);
    a->src[4] = sinks;
}

tesk_tensor *tesk_flash_attn_back(tesk_context *ctx, tesk_tensor *q, tesk_tensor *k, tesk_tensor *v,
                                  tesk_tensor *d, bool masked) {
    (void)ctx, (void)q, (void)k, (void)v, (void)d, (void)masked;
    TESK_ABORT("TODO: adapt to tesk_flash_attn_ext() changes");
}

// ---- state-space layers -------------------------------------------------------------------

tesk_tensor *tesk_ssm_conv(tesk_context *ctx, tesk_tensor *sx, tesk_tensor *c) {
    TESK_ASSERT(tesk_is_3d(sx));
    TESK_ASSERT(tesk_is_matrix(c));

    const int64_t d_conv = c->ne[0];
    const int64_t d_inner = c->ne[1];
    // For example, d_conv = 4 and sx->ne[0] = 10 give 7 tokens. The n_t >= 0 check requires
    // sx->ne[0] to be at least d_conv - 1.
    const int64_t n_t = sx->ne[0] - d_conv + 1;  // tokens the kernel window fits over
    const int64_t n_s = sx->ne[2];
    TESK_ASSERT(sx->ne[0] == d_conv - 1 + n_t);
    TESK_ASSERT(sx->ne[1] == d_inner);
    TESK_ASSERT(n_t >= 0);

    // One row of d_inner values per token, for each of the n_s planes of sx.
    tesk_tensor *result = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, d_inner, n_t, n_s);
    result->op = TESK_OP_SSM_CONV;
    result->src[0] = sx;
    result->src[1] = c;
    return result;
}

tesk_tensor *tesk_ssm_scan(tesk_context *ctx, tesk_tensor *s, tesk_tensor *x, tesk_tensor *dt, tesk_tensor *A,
                           tesk_tensor *B, tesk_tensor *C, tesk_tensor *ids, int64_t K) {
    // The sizes are read from s and x first, and every other operand is checked against them
    // below.
    const int64_t d_state = s->ne[0];
    const int64_t head_dim = x->ne[0];
    const int64_t n_head = x->ne[1];
    const int64_t n_seq_tokens = x->ne[2];
    const int64_t n_seqs = x->ne[3];

    // K final states are kept; the count travels in one 32-bit word.
    TESK_ASSERT(K >= 1);
    TESK_ASSERT(K <= INT32_MAX);
    TESK_ASSERT(tesk_is_contiguous(s));
    TESK_ASSERT(tesk_is_contiguous(dt));
    TESK_ASSERT(tesk_is_contiguous(A));
    TESK_ASSERT(x->nb[0] == tesk_type_size(x->type));
    TESK_ASSERT(B->nb[0] == tesk_type_size(B->type));
    TESK_ASSERT(C->nb[0] == tesk_type_size(C->type));
    // The reports quote these conditions as written.
    // clang-format off
    TESK_ASSERT(x->nb[1] == x->ne[0]*x->nb[0]);
    TESK_ASSERT(B->nb[1] == B->ne[0]*B->nb[0]);
    TESK_ASSERT(C->nb[1] == C->ne[0]*C->nb[0]);
    // clang-format on
    TESK_ASSERT(tesk_are_same_shape(B, C));
    TESK_ASSERT(ids->type == TESK_TYPE_I32);
    TESK_ASSERT(dt->ne[0] == n_head);
    TESK_ASSERT(dt->ne[1] == n_seq_tokens);
    TESK_ASSERT(dt->ne[2] == n_seqs);
    TESK_ASSERT(tesk_is_3d(dt));
    TESK_ASSERT(s->ne[1] == head_dim);
    TESK_ASSERT(s->ne[2] == n_head);
    TESK_ASSERT(B->ne[0] == d_state);
    TESK_ASSERT(B->ne[2] == n_seq_tokens);
    TESK_ASSERT(B->ne[3] == n_seqs);
    TESK_ASSERT(ids->ne[0] == n_seqs);
    TESK_ASSERT(tesk_is_vector(ids));
    TESK_ASSERT(A->ne[1] == n_head);
    TESK_ASSERT(tesk_is_matrix(A));
    // An A of width 1 gives one value per head. Any other width must equal d_state and is accepted
    // only when K is 1.
    if (A->ne[0] != 1) {
        // A full per-state A is only supported with a single kept state.
        TESK_ASSERT(A->ne[0] == d_state);
        TESK_ASSERT(K == 1);
    }

    // The outputs, then K blocks of final states of the sequences ids selects.
    tesk_tensor *result = tesk_new_tensor_1d(
        ctx, TESK_TYPE_F32, tesk_nelements(x) + K * d_state * head_dim * n_head * ids->ne[0]);
    // K is stored as parameter word 0, and the seven inputs are stored as sources in argument
    // order.
    tesk_set_op_params_i32(result, 0, (int32_t)K);
    result->op = TESK_OP_SSM_SCAN;
    result->src[0] = s;
    result->src[1] = x;
    result->src[2] = dt;
    result->src[3] = A;
    result->src[4] = B;
    result->src[5] = C;
    result->src[6] = ids;
    return result;
}

// ---- windows and relative positions --------------------------------------------------------

tesk_tensor *tesk_win_part(tesk_context *ctx, tesk_tensor *a, int w) {
    TESK_ASSERT(a->ne[3] == 1);
    TESK_ASSERT(a->type == TESK_TYPE_F32);
    // w divides the extents below.
    TESK_ASSERT(w > 0);

    // Window counts once dimensions 1 and 2 are rounded up to multiples of w.
    const int64_t w64 = w;
    // Adding (w - ne % w) % w rounds up to a multiple of w. For example, ne1 = 10 with w = 4 gives
    // (10 + 2) / 4 = 3, and ne1 = 8 gives 2, because the inner % turns a full w into 0.
    const int64_t npx = (a->ne[1] + (w64 - a->ne[1] % w64) % w64) / w64;
    const int64_t npy = (a->ne[2] + (w64 - a->ne[2] % w64) % w64) / w64;
    // The counts and their product are kept in 32-bit words.
    TESK_ASSERT(npx <= INT32_MAX && npy <= INT32_MAX && npx * npy <= INT32_MAX);

    // Each window is a w x w tile, and all npx * npy tiles are stacked along dimension 3. Words 0
    // to 2 store npx, npy and w.
    tesk_tensor *result = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, a->ne[0], w, w, npx * npy);
    tesk_set_op_params_i32(result, 0, (int32_t)npx);
    tesk_set_op_params_i32(result, 1, (int32_t)npy);
    tesk_set_op_params_i32(result, 2, w);
    result->op = TESK_OP_WIN_PART;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_win_unpart(tesk_context *ctx, tesk_tensor *a, int w0, int h0, int w) {
    TESK_ASSERT(a->type == TESK_TYPE_F32);

    // The result takes its spatial sizes w0 and h0 from the caller, not from a. The window size w
    // is stored as parameter word 0.
    tesk_tensor *result = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, a->ne[0], w0, h0);
    tesk_set_op_params_i32(result, 0, w);
    result->op = TESK_OP_WIN_UNPART;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_get_rel_pos(tesk_context *ctx, tesk_tensor *a, int qh, int kh) {
    TESK_ASSERT(qh == kh);
    // The reports quote these conditions as written.
    // clang-format off
    TESK_ASSERT(2*MAX(qh, kh) - 1 == a->ne[1]);
    // clang-format on

    tesk_tensor *result = tesk_new_tensor_3d(ctx, TESK_TYPE_F16, a->ne[0], kh, qh);
    result->op = TESK_OP_GET_REL_POS;
    result->src[0] = a;
    return result;
}

tesk_tensor *tesk_add_rel_pos(tesk_context *ctx, tesk_tensor *a, tesk_tensor *pw, tesk_tensor *ph) {
    return add_rel_pos_node(ctx, a, pw, ph, false);
}

tesk_tensor *tesk_add_rel_pos_inplace(tesk_context *ctx, tesk_tensor *a, tesk_tensor *pw, tesk_tensor *ph) {
    return add_rel_pos_node(ctx, a, pw, ph, true);
}

// ---- linear-attention recurrences ------------------------------------------------------------

tesk_tensor *tesk_rwkv_wkv6(tesk_context *ctx, tesk_tensor *k, tesk_tensor *v, tesk_tensor *r,
                            tesk_tensor *tf, tesk_tensor *td, tesk_tensor *state) {
    // All six inputs must be contiguous.
    TESK_ASSERT(tesk_is_contiguous(k));
    TESK_ASSERT(tesk_is_contiguous(v));
    TESK_ASSERT(tesk_is_contiguous(r));
    TESK_ASSERT(tesk_is_contiguous(tf));
    TESK_ASSERT(tesk_is_contiguous(td));
    TESK_ASSERT(tesk_is_contiguous(state));

    const int64_t S = k->ne[0];
    const int64_t H = k->ne[1];
    const int64_t n_tokens = k->ne[2];
    // The sequence count comes from state's dimension 1. The state must hold an S x S block per
    // head for each sequence.
    const int64_t n_seqs = state->ne[1];
    TESK_ASSERT(v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens);
    TESK_ASSERT(r->ne[0] == S && r->ne[1] == H && r->ne[2] == n_tokens);
    TESK_ASSERT(td->ne[0] == S && td->ne[1] == H && td->ne[2] == n_tokens);
    TESK_ASSERT(tesk_nelements(state) == S * S * H * n_seqs);

    // The source order is k, v, r, tf, td, state. tf is checked only for contiguity, not for size.
    return recurrence_node(ctx, TESK_OP_RWKV_WKV6, S, H, n_tokens, n_seqs, {k, v, r, tf, td, state});
}

tesk_tensor *tesk_gated_linear_attn(tesk_context *ctx, tesk_tensor *k, tesk_tensor *v, tesk_tensor *q,
                                    tesk_tensor *g, tesk_tensor *state, float scale) {
    TESK_ASSERT(tesk_is_contiguous(k));
    TESK_ASSERT(tesk_is_contiguous(v));
    TESK_ASSERT(tesk_is_contiguous(q));
    TESK_ASSERT(tesk_is_contiguous(g));
    TESK_ASSERT(tesk_is_contiguous(state));

    const int64_t S = k->ne[0];
    const int64_t H = k->ne[1];
    const int64_t n_tokens = k->ne[2];
    const int64_t n_seqs = state->ne[1];
    TESK_ASSERT(v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens);
    TESK_ASSERT(q->ne[0] == S && q->ne[1] == H && q->ne[2] == n_tokens);
    TESK_ASSERT(g->ne[0] == S && g->ne[1] == H && g->ne[2] == n_tokens);
    TESK_ASSERT(tesk_nelements(state) == S * S * H * n_seqs);

    tesk_tensor *result =
        recurrence_node(ctx, TESK_OP_GATED_LINEAR_ATTN, S, H, n_tokens, n_seqs, {k, v, q, g, state});
    // scale is stored as float parameter 0 after the shared node is built.
    tesk_set_op_params_f32(result, 0, scale);
    return result;
}

tesk_tensor *tesk_rwkv_wkv7(tesk_context *ctx, tesk_tensor *r, tesk_tensor *w, tesk_tensor *k, tesk_tensor *v,
                            tesk_tensor *a, tesk_tensor *b, tesk_tensor *state) {
    TESK_ASSERT(tesk_is_contiguous(r));
    TESK_ASSERT(tesk_is_contiguous(w));
    TESK_ASSERT(tesk_is_contiguous(k));
    TESK_ASSERT(tesk_is_contiguous(v));
    TESK_ASSERT(tesk_is_contiguous(a));
    TESK_ASSERT(tesk_is_contiguous(b));
    TESK_ASSERT(tesk_is_contiguous(state));

    const int64_t S = k->ne[0];
    const int64_t H = k->ne[1];
    const int64_t n_tokens = k->ne[2];
    const int64_t n_seqs = state->ne[1];
    TESK_ASSERT(w->ne[0] == S && w->ne[1] == H && w->ne[2] == n_tokens);
    TESK_ASSERT(v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens);
    TESK_ASSERT(a->ne[0] == S && a->ne[1] == H && a->ne[2] == n_tokens);
    TESK_ASSERT(b->ne[0] == S && b->ne[1] == H && b->ne[2] == n_tokens);
    TESK_ASSERT(tesk_nelements(state) == S * S * H * n_seqs);

    // The source order is r, w, k, v, a, b, state, which differs from the argument order of the
    // other recurrences.
    return recurrence_node(ctx, TESK_OP_RWKV_WKV7, S, H, n_tokens, n_seqs, {r, w, k, v, a, b, state});
}

}  // extern "C"
