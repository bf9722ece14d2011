// Relative-position kernels of windowed attention (GET_REL_POS, ADD_REL_POS)
// and the linear-attention recurrences (RWKV_WKV6, GATED_LINEAR_ATTN,
// RWKV_WKV7, GATED_DELTA_NET); the recurrences write their per-token outputs
// first and then the states that carry over to the next call.
#include <math.h>
#include <string.h>

#include "ops-sequence.h"

using namespace tesk_seq_ops;

namespace {

// Heads [*h0, *h1) of thread ith: floor(H * ith / nth) up to the next thread's start.
inline void head_share(int64_t H, int ith, int nth, int64_t *h0, int64_t *h1) {
    *h0 = H * ith / nth;
    // End of this thread's range. For example, H = 5 and nth = 2 give thread 0 heads [0, 2) and
    // thread 1 heads [2, 5).
    const int64_t e = H * (ith + 1) / nth;
    *h1 = e < H ? e : H;
}

// Shape of RWKV_WKV6, GATED_LINEAR_ATTN and RWKV_WKV7: C channels in HEADS
// heads of S, T tokens in n_seqs equal runs; every source dense.
struct recurrence_shape {
    // per_seq is T / n_seqs, the tokens in each sequence; S is the head width C / HEADS.
    int64_t C, HEADS, S, T, n_seqs, per_seq;
};

// Source `per_channel` (or -1) holds one row of C values instead of T rows.
recurrence_shape recurrence_shape_of(const tesk_tensor *dst, int n_src, int per_channel = -1) {
    // The state is the last source; its dimension 1 gives the number of sequences.
    const tesk_tensor *state = dst->src[n_src - 1];
    recurrence_shape r;
    r.C = dst->ne[0];
    // Heads and token count come from src[1], shaped (S, HEADS, T).
    r.HEADS = dst->src[1]->ne[1];
    r.T = dst->src[1]->ne[2];
    r.n_seqs = state->ne[1];
    TESK_ASSERT(r.C % r.HEADS == 0);
    r.S = r.C / r.HEADS;
    // Outputs and states lie where the loops below put them.
    TESK_ASSERT(dst->type == TESK_TYPE_F32 && tesk_is_contiguous(dst));
    TESK_ASSERT(r.n_seqs > 0 && r.T % r.n_seqs == 0);
    // dst holds C*T token-major outputs followed by one S x C state block per sequence. C = 8,
    // HEADS = 2, T = 6, n_seqs = 2 needs 48 + 64 = 112 floats.
    TESK_ASSERT(tesk_nelements(dst) >= r.C * r.T + r.S * r.C * r.n_seqs);
    TESK_ASSERT(tesk_nelements(state) >= r.S * r.C * r.n_seqs && tesk_is_contiguous(state));
    // Every source but the state must be dense F32 with C values per row of its first two
    // dimensions.
    for (int i = 0; i < n_src - 1; i++) {
        const tesk_tensor *s = dst->src[i];
        TESK_ASSERT(s->type == TESK_TYPE_F32 && tesk_is_contiguous(s));
        TESK_ASSERT(s->ne[0] * s->ne[1] == r.C);
        // The per_channel source needs only C values, not C per token.
        TESK_ASSERT(tesk_nelements(s) >= (i == per_channel ? r.C : r.C * r.T));
    }
    // Token t belongs to sequence t / per_seq.
    r.per_seq = r.T / r.n_seqs;
    return r;
}

// Shared loop of RWKV_WKV6 and GATED_LINEAR_ATTN: out[t, h, j] accumulates
// over key elements i, the state is indexed [key i][value j].
template <typename Step>
void key_value_recurrence(const tesk_compute_params *params, tesk_tensor *dst, const recurrence_shape &r,
                          const float *state_in, Step step) {
    // Outputs sit at the start of dst, followed by the per-sequence states that later tokens read
    // back.
    float *out = (float *)dst->data;
    float *states = out + r.C * r.T;
    // Thread 0 zeroes the outputs once because step adds to them with +=. The barrier keeps any
    // thread from adding before the zeroing ends.
    if (params->ith == 0) memset(out, 0, (size_t)(r.C * r.T) * sizeof(float));
    tesk_barrier(params->threadpool);

    int64_t h0, h1;
    // Each thread owns whole heads, so no other thread touches the state rows and outputs it works
    // on, and no barrier is needed between tokens.
    head_share(r.HEADS, params->ith, params->nth, &h0, &h1);
    const int64_t S = r.S;
    for (int64_t t = 0; t < r.T; t++) {
        const int64_t seq = t / r.per_seq;
        // The first token of each sequence reads the incoming state. Later tokens read, in place
        // in dst, the state written for the previous token.
        const bool first = t % r.per_seq == 0;
        float *cur_seq = states + seq * S * r.C;
        const float *prev_seq = first ? state_in + seq * S * r.C : cur_seq;
        for (int64_t h = h0; h < h1; h++) {
            // Offset of head h's S values for token t in the token-major inputs and output.
            const int64_t tok = t * r.C + h * S;
            for (int64_t i = 0; i < S; i++) {
                const float *prev = prev_seq + h * S * S + i * S;
                float *cur = cur_seq + h * S * S + i * S;
                // Passes the token-head offset, channel h*S+i, the offset of key element i, and
                // the state row for key i (previous and current, the same pointer after the first
                // token). The last argument is the head's output slice.
                step(tok, h * S + i, tok + i, prev, cur, out + tok);
            }
        }
    }
}

}  // namespace

// ---- relative positions --------------------------------------------------------------------------

void tesk_compute_forward_get_rel_pos(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    if (src0->type != TESK_TYPE_F16 && src0->type != TESK_TYPE_BF16) TESK_ABORT("fatal error");
    // Thread 0 does the copy serially; the type check runs on every thread.
    if (params->ith != 0) return;

    const int64_t ne0 = dst->ne[0], w = dst->ne[1], h = dst->ne[2];
    // Table rows (w - 1 - i1) + i2 run from 0 to w + h - 2.
    TESK_ASSERT(tesk_type_size(dst->type) == 2 && src0->ne[0] == ne0);
    TESK_ASSERT(src0->ne[1] >= w + h - 1);

    for (int64_t i2 = 0; i2 < h; i2++) {
        for (int64_t i1 = 0; i1 < w; i1++) {
            // Row index from the offset between i1 and i2. With w = 3 and h = 2: i1 = 0 and 2 at
            // i2 = 0 give rows 2 and 0; i1 = 0 at i2 = 1 gives row 3.
            const int64_t pos = (w - 1 - i1) + i2;
            const char *s = (const char *)src0->data + pos * src0->nb[1];
            char *d = (char *)dst->data + i1 * dst->nb[1] + i2 * dst->nb[2];
            // Elements are copied as 2 raw bytes, so F16 and BF16 pass through unconverted.
            for (int64_t i0 = 0; i0 < ne0; i0++) memcpy(d + i0 * dst->nb[0], s + i0 * src0->nb[0], 2);
        }
    }
}

void tesk_compute_forward_add_rel_pos(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src0 = dst->src[0];
    const tesk_tensor *src1 = dst->src[1];
    const tesk_tensor *src2 = dst->src[2];
    if (src0->type != TESK_TYPE_F32) TESK_ABORT("fatal error");

    // In-place mode takes dst as already holding src0. Otherwise thread 0 copies src0, and the
    // barrier makes the copy visible before any thread adds.
    const bool inplace = tesk_get_op_params_i32(dst, 0) != 0;
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    // Flat indices below stay inside dense tensors of these sizes.
    TESK_ASSERT(dst->type == TESK_TYPE_F32 && tesk_is_contiguous(dst) && tesk_is_contiguous(src0));
    TESK_ASSERT(src1->type == TESK_TYPE_F32 && src2->type == TESK_TYPE_F32);
    TESK_ASSERT(tesk_is_contiguous(src1) && tesk_is_contiguous(src2) && tesk_are_same_shape(src1, src2));
    TESK_ASSERT(tesk_nelements(dst) == tesk_nelements(src1) * ne10);
    TESK_ASSERT(tesk_nelements(src0) == tesk_nelements(dst));

    if (!inplace) {
        if (params->ith == 0) memcpy(dst->data, src0->data, tesk_nbytes(dst));
        tesk_barrier(params->threadpool);
    }

    const float *a_src = (const float *)src1->data;
    const float *b_src = (const float *)src2->data;
    float *d = (float *)dst->data;
    int64_t p0, p1;
    // Threads split the outermost src1 dimension into ranges.
    thread_run(ne13, params->ith, params->nth, &p0, &p1);
    for (int64_t i13 = p0; i13 < p1; i13++) {
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            for (int64_t i11 = 0; i11 < ne11; i11++) {
                for (int64_t i10 = 0; i10 < ne10; i10++) {
                    // Flat index of element (i10, i11, i12, i13) in src1 and src2.
                    const int64_t p = ((i13 * ne12 + i12) * ne11 + i11) * ne10 + i10;
                    const float a = a_src[p];
                    const float b = b_src[p];
                    // dst is viewed as ne10 x ne10 blocks, one per (i11, i12, i13). base is row
                    // i10 of that block, and wbase + j*ne10 walks column i10. With ne10 = 3 and p
                    // = 1, b goes to 3, 4, 5 and a to 1, 4, 7.
                    const int64_t base = p * ne10;
                    const int64_t wbase = base - (ne10 - 1) * i10;
                    for (int64_t j = 0; j < ne10; j++) {
                        // Each dst element receives one b from its row position and one a from its
                        // column position.
                        d[base + j] += b;
                        d[wbase + j * ne10] += a;
                    }
                }
            }
        }
    }
}

// ---- key/value recurrences ------------------------------------------------------------------------

void tesk_compute_forward_rwkv_wkv6(const tesk_compute_params *params, tesk_tensor *dst) {
    if (dst->src[0]->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    // Six sources with the state last; source 3 is per channel and read at h*S+i.
    const recurrence_shape r = recurrence_shape_of(dst, 6, 3);
    const float *k = (const float *)dst->src[0]->data;
    const float *v = (const float *)dst->src[1]->data;
    const float *rr = (const float *)dst->src[2]->data;
    const float *tf = (const float *)dst->src[3]->data;
    const float *td = (const float *)dst->src[4]->data;
    const int64_t S = r.S;
    key_value_recurrence(params, dst, r, (const float *)dst->src[5]->data,
                         [&](int64_t tok, int64_t hi, int64_t ti, const float *prev, float *cur, float *out) {
                             // For key element i, the key, receptance and decay are per token; the
                             // bonus is per channel.
                             const float kk = k[ti], rv = rr[ti], bonus = tf[hi], decay = td[ti];
                             for (int64_t j = 0; j < S; j++) {
                                 const float kv = v[tok + j] * kk;
                                 // The output uses the previous state plus the current key-value
                                 // product weighted by the bonus. The state then decays and takes
                                 // the product without the bonus. Reading prev[j] before cur[j] is
                                 // written keeps this correct when both point at the same row.
                                 out[j] += rv * (kv * bonus + prev[j]);
                                 cur[j] = prev[j] * decay + kv;
                             }
                         });
}

void tesk_compute_forward_gated_linear_attn(const tesk_compute_params *params, tesk_tensor *dst) {
    if (dst->src[0]->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    // Five sources with the state last, none of them per channel.
    const recurrence_shape r = recurrence_shape_of(dst, 5);
    const float scale = tesk_get_op_params_f32(dst, 0);
    const float *k = (const float *)dst->src[0]->data;
    const float *v = (const float *)dst->src[1]->data;
    const float *q = (const float *)dst->src[2]->data;
    const float *g = (const float *)dst->src[3]->data;
    const int64_t S = r.S;
    key_value_recurrence(params, dst, r, (const float *)dst->src[4]->data,
                         [&](int64_t tok, int64_t hi, int64_t ti, const float *prev, float *cur, float *out) {
                             (void)hi;
                             const float kk = k[ti], qs = q[ti] * scale, gate = g[ti];
                             for (int64_t j = 0; j < S; j++) {
                                 // The state is gated first and then gets the key-value product.
                                 // The output reads this updated state, unlike RWKV_WKV6, which
                                 // reads the previous one.
                                 const float x = prev[j] * gate + v[tok + j] * kk;
                                 out[j] += x * qs;
                                 cur[j] = x;
                             }
                         });
}

void tesk_compute_forward_rwkv_wkv7(const tesk_compute_params *params, tesk_tensor *dst) {
    if (dst->src[0]->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
    const recurrence_shape r = recurrence_shape_of(dst, 7);
    const float *rr = (const float *)dst->src[0]->data;
    const float *w = (const float *)dst->src[1]->data;
    const float *k = (const float *)dst->src[2]->data;
    const float *v = (const float *)dst->src[3]->data;
    const float *a = (const float *)dst->src[4]->data;
    const float *b = (const float *)dst->src[5]->data;
    const float *state_in = (const float *)dst->src[6]->data;
    // Same layout as key_value_recurrence, but dst is not zeroed because each output element is
    // stored once, not accumulated.
    float *out = (float *)dst->data;
    float *states = out + r.C * r.T;

    int64_t h0, h1;
    head_share(r.HEADS, params->ith, params->nth, &h0, &h1);
    const int64_t S = r.S;
    for (int64_t t = 0; t < r.T; t++) {
        const int64_t seq = t / r.per_seq;
        float *cur_seq = states + seq * S * r.C;
        // The first token of each sequence reads the incoming state; later tokens read the state
        // written for the previous token in dst.
        const float *prev_seq = t % r.per_seq == 0 ? state_in + seq * S * r.C : cur_seq;
        for (int64_t h = h0; h < h1; h++) {
            const int64_t tok = t * r.C + h * S;
            // Unlike key_value_recurrence, state row i belongs to value element i and is indexed
            // by key element j.
            for (int64_t i = 0; i < S; i++) {  // value (output) element
                const float *prev = prev_seq + h * S * S + i * S;
                float *cur = cur_seq + h * S * S + i * S;
                float sa = 0.0f;
                // sa is computed over the whole previous row before any element is overwritten,
                // which matters because after the first token prev and cur are the same row.
                for (int64_t j = 0; j < S; j++) sa += a[tok + j] * prev[j];
                const float vi = v[tok + i];
                float y = 0.0f;
                for (int64_t j = 0; j < S; j++) {
                    // The new state element is the decayed old value plus v_i*k_j plus sa times
                    // b_j; y then weighs it by receptance.
                    const float s = prev[j] * w[tok + j] + vi * k[tok + j] + sa * b[tok + j];
                    cur[j] = s;
                    y += s * rr[tok + j];
                }
                out[tok + i] = y;
            }
        }
    }
}

// ---- gated delta rule ---------------------------------------------------------------------------------

void tesk_compute_forward_gated_delta_net(const tesk_compute_params *params, tesk_tensor *dst) {
    const tesk_tensor *src_q = dst->src[0];
    const tesk_tensor *src_k = dst->src[1];
    const tesk_tensor *src_v = dst->src[2];
    const tesk_tensor *src_g = dst->src[3];
    const tesk_tensor *src_beta = dst->src[4];
    const tesk_tensor *src_state = dst->src[5];
    const int ith = params->ith, nth = params->nth;

    const int64_t S_v = src_v->ne[0];
    const int64_t H = src_v->ne[1];
    const int64_t T = src_v->ne[2];
    const int64_t n_seqs = src_v->ne[3];
    // K is the number of final states kept per (sequence, head) pair.
    const int32_t K = tesk_get_op_params_i32(dst, 0);

    // Pairs (sequence, head) in chunks: about four per thread, never fewer than threads.
    const int64_t R = H * n_seqs;
    // For example, nth = 4 and R = 40 give per = 3 and provisional = 14, so 14 chunks of dr = 3
    // pairs. Under NUMA, or when provisional < nth, each thread gets one chunk.
    int64_t n_chunks = nth;
    if (nth > 1) {
        const int64_t per = (R + 4 * (int64_t)nth - 1) / (4 * (int64_t)nth);
        const int64_t provisional = per > 0 ? (R + per - 1) / per : 0;
        if (provisional >= nth && !tesk_backend_cpu_is_numa()) n_chunks = provisional;
    }
    // The shared counter starts at nth because threads take chunks 0..nth-1 by their own index
    // first. The barrier keeps any thread from claiming before the counter is set.
    if (ith == 0) tesk_threadpool_chunk_set(params->threadpool, nth);
    tesk_barrier(params->threadpool);

    const int64_t dr = (R + n_chunks - 1) / n_chunks;
    const int64_t S2 = S_v * S_v;
    const float rsqrt_s = 1.0f / sqrtf((float)S_v);
    // After its first chunk, a thread claims the next one through the shared counter until the
    // chunks run out.
    for (int64_t c = ith; c < n_chunks; c = tesk_threadpool_chunk_add(params->threadpool, 1)) {
        const int64_t p0 = c * dr;
        const int64_t p1 = p0 + dr < R ? p0 + dr : R;
        // The last chunks may be empty when rounding dr up overshoots R.
        if (p0 >= p1) continue;

        if (src_q->type != TESK_TYPE_F32) TESK_ABORT("fatal error");
        TESK_ASSERT(tesk_is_contiguous_rows(src_q));
        TESK_ASSERT(tesk_is_contiguous_rows(src_k));
        TESK_ASSERT(tesk_is_contiguous_rows(src_v));
        TESK_ASSERT(tesk_is_contiguous(src_g));
        TESK_ASSERT(tesk_is_contiguous(src_beta));
        TESK_ASSERT(tesk_is_contiguous(src_state));
        TESK_ASSERT(src_g->ne[0] == 1 || src_g->ne[0] == S_v);
        TESK_ASSERT(src_beta->ne[0] == 1);
        TESK_ASSERT(K >= 1);
        // Every operand is read by the indices below: same widths, heads
        // and sequences shared evenly, a full state and destination.
        TESK_ASSERT(src_k->type == TESK_TYPE_F32 && src_v->type == TESK_TYPE_F32);
        TESK_ASSERT(src_g->type == TESK_TYPE_F32 && src_beta->type == TESK_TYPE_F32);
        TESK_ASSERT(src_state->type == TESK_TYPE_F32 && dst->type == TESK_TYPE_F32);
        TESK_ASSERT(src_q->ne[0] == S_v && src_k->ne[0] == S_v);
        TESK_ASSERT(src_q->ne[1] > 0 && src_k->ne[1] > 0 && src_q->ne[3] > 0 && src_k->ne[3] > 0);
        TESK_ASSERT(src_q->ne[2] == T && src_k->ne[2] == T);
        TESK_ASSERT(n_seqs % src_q->ne[3] == 0 && n_seqs % src_k->ne[3] == 0);
        TESK_ASSERT(src_g->ne[1] == H && src_g->ne[2] == T && src_g->ne[3] == n_seqs);
        TESK_ASSERT(src_beta->ne[1] == H && src_beta->ne[2] == T && src_beta->ne[3] == n_seqs);
        TESK_ASSERT(tesk_nelements(src_state) == S2 * R);
        TESK_ASSERT(tesk_is_contiguous(dst) && tesk_nelements(dst) >= S_v * R * T + K * S2 * R);

        // Per-thread scratch holds S_v floats for delta, plus S2 for the working state when K > 1.
        const int64_t scratch = K > 1 ? S_v + S2 : S_v;
        TESK_ASSERT(params->wsize >= 64 + (size_t)((ith + 1) * scratch) * sizeof(float));
        // Scratch begins 64 bytes into wdata, with each thread at its own offset.
        float *delta = (float *)((char *)params->wdata + 64) + ith * scratch;
        // With S_v = 1 the gate is a single value, so the scalar path covers it.
        const bool gate_per_elem = src_g->ne[0] == S_v && S_v != 1;
        // Queries and keys may have fewer heads and sequences: head h reads h % their head count,
        // and sequence s reads s / (n_seqs / their sequence count).
        const int64_t q_seq_div = n_seqs / src_q->ne[3];
        const int64_t k_seq_div = n_seqs / src_k->ne[3];
        float *out = (float *)dst->data;
        float *slots = out + S_v * R * T;
        const float *g_all = (const float *)src_g->data;
        const float *beta_all = (const float *)src_beta->data;

        for (int64_t p = p0; p < p1; p++) {
            const int64_t s = p / H, h = p % H;
            // With K = 1 the state is updated in place in slot 0 of dst. With K > 1 it lives in
            // scratch, and snapshots are copied into the slots.
            float *Z = K > 1 ? delta + S_v : slots + p * S2;
            // Each pair starts from its own incoming state and shares nothing with other pairs,
            // which is what lets chunks run on any thread.
            memcpy(Z, (const float *)src_state->data + p * S2, (size_t)S2 * sizeof(float));
            for (int64_t t = 0; t < T; t++) {
                const float *q = f32_at(src_q, 0, h % src_q->ne[1], t, s / q_seq_div);
                const float *k = f32_at(src_k, 0, h % src_k->ne[1], t, s / k_seq_div);
                const float *v = f32_at(src_v, 0, h, t, s);
                // g and beta are dense in (head, token, sequence) order, with ne[0] values of g
                // per entry.
                const float *g = g_all + ((s * T + t) * H + h) * src_g->ne[0];
                const float beta = beta_all[(s * T + t) * H + h];
                if (gate_per_elem) {
                    // delta holds the column factors until it is computed below.
                    for (int64_t j = 0; j < S_v; j++) delta[j] = expf(g[j]);
                    // Column j of the state is scaled by exp(g_j).
                    for (int64_t i = 0; i < S_v; i++)
                        for (int64_t j = 0; j < S_v; j++) Z[i * S_v + j] *= delta[j];
                } else {
                    const float e = expf(g[0]);
                    for (int64_t i = 0; i < S2; i++) Z[i] *= e;
                }
                // delta_i = beta * (v_i - (Z k)_i), computed from the decayed state: the error of
                // its prediction for this key.
                for (int64_t i = 0; i < S_v; i++) {
                    float kz = 0.0f;
                    for (int64_t j = 0; j < S_v; j++) kz += Z[i * S_v + j] * k[j];
                    delta[i] = (v[i] - kz) * beta;
                }
                float *o = out + ((s * T + t) * H + h) * S_v;
                // Row i gets the rank-one update delta_i * k, then the output reads the updated
                // row against q, scaled by 1/sqrt(S_v).
                for (int64_t i = 0; i < S_v; i++) {
                    float y = 0.0f;
                    for (int64_t j = 0; j < S_v; j++) {
                        Z[i * S_v + j] += delta[i] * k[j];
                        y += Z[i * S_v + j] * q[j];
                    }
                    o[i] = rsqrt_s * y;
                }
                // Slots count back from the last token: slot 0 holds the state after token T-1 and
                // slot K-1 the state K-1 tokens earlier. Earlier states are not kept.
                const int64_t rslot = T - 1 - t;
                if (K > 1 && rslot < K) {
                    memcpy(slots + (rslot * R + p) * S2, Z, (size_t)S2 * sizeof(float));
                }
            }
        }
    }
}
