// The text side of the model: the decoder graph over one batch of tokens
// (self-attention through the self cache, cross-attention over the cross
// cache, feed-forward, logits), its evaluation, the batch filler and the
// operations that place batches in and trim the self cache.
#include <string.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "vadavur-log.h"
#include "vadavur-state.h"

namespace {

// Rounds x up to the next multiple of n, which must be positive; for example pad_to(1500, 256) =
// (1755 / 256) * 256 = 1536.
int pad_to(int x, int n) {
    return (x + n - 1) / n * n;
}

// Normalises x with eps, then scales it by w and shifts it by b, the same three steps at every
// layer-norm point of the decoder.
tesk_tensor *layer_norm(tesk_context *ctx0, tesk_tensor *x, tesk_tensor *w, tesk_tensor *b, float eps) {
    tesk_tensor *cur = tesk_norm(ctx0, x, eps);
    return tesk_add(ctx0, tesk_mul(ctx0, cur, w), b);
}

// Removes seq from the cells whose position lies in [p0, p1).
void kv_cache_drop_range(vadavur_kv_cache &cache, int32_t seq, int32_t p0, int32_t p1) {
    // cache.size serves as a "nothing freed" marker, so head moves only when some cell actually
    // became free. It then moves to the lowest freed cell, where the next slot search starts.
    uint32_t new_head = cache.size;
    for (uint32_t i = 0; i < cache.size; ++i) {
        vadavur_kv_cell &cell = cache.cells[i];
        if (cell.pos < p0 || cell.pos >= p1) continue;
        if (!cell.seq_id.count(seq)) continue;
        cell.seq_id.erase(seq);
        // A cell shared with other sequences keeps its position and stays used. Only when its last
        // sequence is gone does pos = -1 mark it free, the value vadavur_kv_cache_find_slot tests
        // for.
        if (cell.seq_id.empty()) {
            cell.pos = -1;
            if (new_head == cache.size) new_head = i;
        }
    }
    if (new_head != cache.size) cache.head = new_head;
}

}  // namespace

// Finds n_tokens consecutive free cells from head on, wrapping once; marks
// them with the batch's positions and sequences and leaves head at the run.
bool vadavur_kv_cache_find_slot(vadavur_kv_cache &cache, const vadavur_batch &batch) {
    const uint32_t n_ctx = cache.size;
    const uint32_t n_tokens = (uint32_t)batch.n_tokens;

    // A batch longer than the whole cache can never fit, so this fails at once instead of
    // searching.
    if (n_tokens > n_ctx) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: n_tokens=%d > n_ctx=%d\n", "vadavur_kv_cache_find_slot",
                         (int)n_tokens, (int)n_ctx);
        return false;
    }

    // n_tested counts the cells passed over, so the search ends after about one full round.
    // Example: size 8, head 6, 3 tokens: 6 + 3 > 8 adds 2 and restarts at 0. If cell 1 is used,
    // head becomes 2 and n_tested 4.
    uint32_t n_tested = 0;
    while (true) {
        if (cache.head + n_tokens > n_ctx) {
            n_tested += n_ctx - cache.head;
            cache.head = 0;
            continue;
        }

        bool found = true;
        for (uint32_t i = 0; i < n_tokens; i++) {
            if (cache.cells[cache.head + i].pos >= 0) {
                found = false;
                // Any run that contains the used cell head + i must fail, so the search resumes
                // just past it.
                cache.head += i + 1;
                n_tested += i + 1;
                break;
            }
        }
        if (found) break;
        // On failure no cell is marked, but head stays wherever the scan stopped.
        if (n_tested >= n_ctx) return false;
    }

    // Each cell records its token's position and every sequence that token belongs to. Attention
    // masks and later drops read these two fields.
    for (uint32_t i = 0; i < n_tokens; i++) {
        vadavur_kv_cell &cell = cache.cells[cache.head + i];
        cell.pos = batch.pos[i];
        for (int32_t j = 0; j < batch.n_seq_id[i]; j++) cell.seq_id.insert(batch.seq_id[i][j]);
    }
    return true;
}

// One past the highest used cell; 1 when only cell 0 (or none) is used.
uint32_t vadavur_kv_cache_cell_max(const vadavur_kv_cache &cache) {
    // Scans down from the last cell and stops before cell 0, which is why the result is at least
    // 1. For example, with cells 0..9 used it returns 10. A cell counts as used only if it has a
    // position and at least one sequence.
    for (uint32_t i = cache.size - 1; i > 0; --i) {
        if (cache.cells[i].pos >= 0 && !cache.cells[i].seq_id.empty()) return i + 1;
    }
    return 1;
}

// Drops only sequence 0, from position p0 on. A negative p0 is clamped to 0 and so clears the
// whole sequence.
void vadavur_kv_cache_drop_from(vadavur_kv_cache &cache, int32_t p0) {
    kv_cache_drop_range(cache, 0, std::max(p0, 0), std::numeric_limits<int32_t>::max());
}

// Drops the sequence at every position, freeing the cells no other sequence holds.
void vadavur_kv_cache_drop_seq(vadavur_kv_cache &cache, int32_t seq) {
    kv_cache_drop_range(cache, seq, 0, std::numeric_limits<int32_t>::max());
}

// Puts every token in sequence 0 at consecutive positions and asks for logits of the last one
// only. For example, n_past = 5 with 3 tokens gives positions 5, 6, 7 and a logits flag at index 2
// alone. A null tokens leaves the batch's token ids as they were.
void vadavur_batch_fill(vadavur_batch &batch, const int32_t *tokens, int n_tokens, int n_past) {
    batch.n_tokens = n_tokens;
    for (int i = 0; i < n_tokens; ++i) {
        if (tokens) batch.token[i] = tokens[i];
        batch.pos[i] = n_past + i;
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = 0;
        batch.logits[i] = 0;
    }
    if (n_tokens > 0) batch.logits[n_tokens - 1] = 1;
}

// With worst_case the graph attends over the whole cache and writes the batch into its last
// n_tokens cells. These are the largest shapes this cache allows, whatever the cache's state.
tesk_cgraph *vadavur_graph_decoder(vadavur_context &vctx, vadavur_state &vstate, int32_t n_tokens,
                                   bool save_alignment_heads_QKs, bool worst_case) {
    const vadavur_model &model = vctx.model;
    const vadavur_hparams &hparams = model.hparams;
    const vadavur_kv_cache &kv_self = vstate.kv_self;
    const vadavur_kv_cache &kv_cross = vstate.kv_cross;

    VADAVUR_ASSERT(!!kv_self.buffer);

    const int n_ctx = (int)kv_self.size;
    const int n_state = hparams.n_text_state;
    const int n_head = hparams.n_text_head;
    const int n_layer = hparams.n_text_layer;
    const int n_state_head = n_state / n_head;

    const int n_audio = vadavur_n_audio_ctx(vctx, vstate);
    // Used as the per-layer stride of the cross cache in the flash-attention layout only.
    const int n_audio_pad = pad_to(n_audio, 256);

    // Outside worst_case, attention reads only the first kv_self.n cells, as set by
    // vadavur_run_decoder from vadavur_kv_cache_cell_max.
    const int n_kv = worst_case ? n_ctx : (int)kv_self.n;
    const int kv_head = worst_case ? n_ctx - n_tokens : (int)kv_self.head;

    // The context lays out its tensor and graph metadata in the state's sched_decode.meta buffer.
    tesk_init_params params = {vstate.sched_decode.meta.size(), vstate.sched_decode.meta.data(), true};
    tesk_context *ctx0 = tesk_context_create(params);
    tesk_cgraph *gf = tesk_new_graph_sized(ctx0, 4096, false);

    tesk_tensor *embd = tesk_new_tensor_1d(ctx0, TESK_TYPE_I32, n_tokens);
    tesk_set_name(embd, "embd");
    tesk_set_input(embd);

    tesk_tensor *position = tesk_new_tensor_1d(ctx0, TESK_TYPE_I32, n_tokens);
    tesk_set_name(position, "position");
    tesk_set_input(position);

    // The factor n_state_head^-0.25 is applied to both Q and K, so their product carries
    // 1/sqrt(n_state_head). For example, 64 gives about 0.354 each, or 1/8 together.
    const float KQscale = float(pow(float(n_state_head), -0.25));

    tesk_tensor *KQ_mask = tesk_new_tensor_3d(ctx0, TESK_TYPE_F32, n_kv, n_tokens, 1);
    tesk_set_name(KQ_mask, "KQ_mask");
    tesk_set_input(KQ_mask);
    // The F16 copy of the mask is the one passed to flash attention.
    tesk_tensor *KQ_mask_f16 = tesk_cast(ctx0, KQ_mask, TESK_TYPE_F16);

    const size_t es_k = tesk_element_size(kv_self.k);
    const size_t es_v = tesk_element_size(kv_self.v);
    const size_t es_ck = tesk_element_size(kv_cross.k);
    const size_t es_cv = tesk_element_size(kv_cross.v);

    tesk_tensor *cur = tesk_add(ctx0, tesk_get_rows(ctx0, model.dec_tok_embd, embd),
                                tesk_get_rows(ctx0, model.dec_pos_embd, position));

    tesk_tensor *aheads_cross_QKs = nullptr;
    tesk_tensor *inpL = cur;

    for (int il = 0; il < n_layer; ++il) {
        const vadavur_dec_layer &layer = model.dec_layers[il];

        // self-attention
        cur = layer_norm(ctx0, inpL, layer.attn_ln_w, layer.attn_ln_b, hparams.eps);
        {
            tesk_tensor *Qcur = tesk_add(ctx0, tesk_mul_mat(ctx0, layer.attn_q_w, cur), layer.attn_q_b);
            Qcur = tesk_scale(ctx0, Qcur, KQscale);
            // The key projection has weights but no bias, unlike Q and V.
            tesk_tensor *Kcur = tesk_scale(ctx0, tesk_mul_mat(ctx0, layer.attn_k_w, cur), KQscale);
            tesk_tensor *Vcur = tesk_add(ctx0, tesk_mul_mat(ctx0, layer.attn_v_w, cur), layer.attn_v_b);

            // this batch's keys and values into the cache
            {
                // The K cache holds, per layer, n_ctx cells of n_state values. This batch goes
                // into cells kv_head onward. For example, with il = 1, n_ctx = 448 and kv_head =
                // 10, it starts n_state * 458 elements in.
                tesk_tensor *k = tesk_view_1d(ctx0, kv_self.k, (int64_t)n_tokens * n_state,
                                              es_k * n_state * ((size_t)il * n_ctx + kv_head));
                tesk_tensor *v = nullptr;
                if (vctx.params.flash_attn) {
                    v = tesk_view_1d(ctx0, kv_self.v, (int64_t)n_tokens * n_state,
                                     es_v * n_state * ((size_t)il * n_ctx + kv_head));
                } else {
                    // Without flash attention, V is stored transposed: per layer, n_state rows of
                    // n_ctx cells. A token's values therefore fill one column, written here at
                    // column kv_head.
                    Vcur = tesk_transpose(ctx0, tesk_reshape_2d(ctx0, Vcur, n_state, n_tokens));
                    v = tesk_view_2d(ctx0, kv_self.v, n_tokens, n_state, es_v * n_ctx,
                                     es_v * ((size_t)il * n_ctx * n_state + kv_head));
                }
                // The cache views read below come straight from kv_self, not from these copies.
                // Expanding the copies first keeps them ahead of the attention in the graph.
                tesk_build_forward_expand(gf, tesk_cpy(ctx0, Kcur, k));
                tesk_build_forward_expand(gf, tesk_cpy(ctx0, Vcur, v));
            }

            tesk_tensor *Q =
                tesk_permute(ctx0, tesk_reshape_3d(ctx0, Qcur, n_state_head, n_head, n_tokens), 0, 2, 1, 3);
            // Within each cell's row of n_state values, the heads sit side by side, n_state_head
            // apart.
            tesk_tensor *K = tesk_view_3d(ctx0, kv_self.k, n_state_head, n_kv, n_head, es_k * n_state,
                                          es_k * n_state_head, es_k * n_state * (size_t)n_ctx * il);

            if (vctx.params.flash_attn) {
                tesk_tensor *V = tesk_view_3d(ctx0, kv_self.v, n_state_head, n_kv, n_head, es_v * n_state,
                                              es_v * n_state_head, es_v * n_state * (size_t)n_ctx * il);
                // The scale is 1 because Q and K are already scaled.
                cur = tesk_flash_attn_ext(ctx0, Q, K, V, KQ_mask_f16, 1.0f, 0.0f, 0.0f);
                cur = tesk_reshape_2d(ctx0, cur, n_state, n_tokens);
            } else {
                tesk_tensor *KQ = tesk_mul_mat(ctx0, K, Q);
                // The -INFINITY entries of the mask give their cells zero weight after the
                // soft-max.
                tesk_tensor *KQ_soft_max = tesk_soft_max_ext(ctx0, KQ, KQ_mask, 1.0f, 0.0f);
                tesk_tensor *V =
                    tesk_view_3d(ctx0, kv_self.v, n_kv, n_state_head, n_head, es_v * n_ctx,
                                 es_v * n_ctx * n_state_head, es_v * n_ctx * n_state * (size_t)il);
                tesk_tensor *KQV = tesk_mul_mat(ctx0, V, KQ_soft_max);
                tesk_tensor *KQV_merged = tesk_permute(ctx0, KQV, 0, 2, 1, 3);
                cur = tesk_cont_2d(ctx0, KQV_merged, n_state, n_tokens);
            }
        }

        cur = tesk_add(ctx0, tesk_mul_mat(ctx0, layer.attn_out_w, cur), layer.attn_out_b);
        tesk_tensor *inpCA = tesk_add(ctx0, cur, inpL);

        // cross-attention over the n_audio positions the encoder wrote
        cur = layer_norm(ctx0, inpCA, layer.cross_attn_ln_w, layer.cross_attn_ln_b, hparams.eps);
        {
            tesk_tensor *Qcur =
                tesk_add(ctx0, tesk_mul_mat(ctx0, layer.cross_attn_q_w, cur), layer.cross_attn_q_b);
            tesk_tensor *Q =
                tesk_permute(ctx0, tesk_reshape_3d(ctx0, Qcur, n_state_head, n_head, n_tokens), 0, 2, 1, 3);

            // The flash layout strides layers by n_audio_pad, while the other path strides by
            // n_audio. The cross cache must have been written in the layout that matches
            // flash_attn.
            if (vctx.params.flash_attn) {
                // The cache's padding past n_audio holds no keys: it must not
                // take part in the soft-max.
                tesk_tensor *Kcross =
                    tesk_view_3d(ctx0, kv_cross.k, n_state_head, n_audio, n_head, es_ck * n_state,
                                 es_ck * n_state_head, es_ck * n_state * (size_t)n_audio_pad * il);
                tesk_tensor *Vcross =
                    tesk_view_3d(ctx0, kv_cross.v, n_state_head, n_audio, n_head, es_cv * n_state,
                                 es_cv * n_state_head, es_cv * n_state * (size_t)n_audio_pad * il);
                // No mask is needed because the views hold exactly n_audio keys.
                cur = tesk_flash_attn_ext(ctx0, Q, Kcross, Vcross, nullptr, KQscale, 0.0f, 0.0f);
                cur = tesk_reshape_2d(ctx0, cur, n_state, n_tokens);
            } else {
                tesk_tensor *Kcross =
                    tesk_view_3d(ctx0, kv_cross.k, n_state_head, n_audio, n_head, es_ck * n_state,
                                 es_ck * n_state_head, es_ck * n_state * (size_t)n_audio * il);
                tesk_tensor *Vcross =
                    tesk_view_3d(ctx0, kv_cross.v, n_audio, n_state_head, n_head, es_cv * n_audio,
                                 es_cv * n_audio * n_state_head, es_cv * n_audio * n_state * (size_t)il);

                tesk_tensor *KQ = tesk_mul_mat(ctx0, Kcross, Q);
                tesk_tensor *KQ_soft_max = tesk_soft_max_ext(ctx0, KQ, nullptr, KQscale, 0.0f);

                // the attention of the alignment heads, for token timing
                if (vctx.params.dtw_token_timestamps && il < (int)vstate.aheads_masks.m.size() &&
                    vstate.aheads_masks.m[il] != nullptr) {
                    tesk_tensor *mask = vstate.aheads_masks.m[il];
                    tesk_tensor *W = KQ_soft_max;
                    // KQ_soft_max is (n_audio, n_tokens, n_head). X turns heads into rows, so the
                    // mask multiplies across heads. Y gives mask->ne[1] head combinations of shape
                    // (n_audio, n_tokens), which are stacked over layers along the third
                    // dimension.
                    tesk_tensor *X = tesk_cont(
                        ctx0, tesk_transpose(ctx0, tesk_reshape_2d(ctx0, W, W->ne[0] * W->ne[1], W->ne[2])));
                    tesk_tensor *Y = tesk_cont(ctx0, tesk_transpose(ctx0, tesk_mul_mat(ctx0, mask, X)));
                    Y = tesk_reshape_3d(ctx0, Y, W->ne[0], W->ne[1], mask->ne[1]);
                    aheads_cross_QKs = aheads_cross_QKs ? tesk_concat(ctx0, aheads_cross_QKs, Y, 2) : Y;
                }

                tesk_tensor *KQV = tesk_mul_mat(ctx0, Vcross, KQ_soft_max);
                tesk_tensor *KQV_merged = tesk_permute(ctx0, KQV, 0, 2, 1, 3);
                cur = tesk_cont_2d(ctx0, KQV_merged, n_state, n_tokens);
            }
        }

        cur = tesk_add(ctx0, tesk_mul_mat(ctx0, layer.cross_attn_out_w, cur), layer.cross_attn_out_b);
        tesk_tensor *inpFF = tesk_add(ctx0, cur, inpCA);

        // feed-forward
        cur = layer_norm(ctx0, inpFF, layer.mlp_ln_w, layer.mlp_ln_b, hparams.eps);
        cur = tesk_add(ctx0, tesk_mul_mat(ctx0, layer.mlp_0_w, cur), layer.mlp_0_b);
        cur = tesk_gelu(ctx0, cur);
        cur = tesk_add(ctx0, tesk_mul_mat(ctx0, layer.mlp_2_w, cur), layer.mlp_2_b);

        inpL = tesk_add(ctx0, cur, inpFF);
    }

    cur = layer_norm(ctx0, inpL, model.dec_ln_w, model.dec_ln_b, hparams.eps);

    // The output projection shares the token embedding.
    tesk_tensor *logits = tesk_mul_mat(ctx0, model.dec_tok_embd, cur);

    if (aheads_cross_QKs) {
        // Swaps the first two dimensions to give tokens x audio x selected heads. Unless saving is
        // asked for, this node is never added to the graph and is not computed.
        aheads_cross_QKs = tesk_cont(ctx0, tesk_transpose(ctx0, aheads_cross_QKs));
        if (save_alignment_heads_QKs) {
            tesk_build_forward_expand(gf, aheads_cross_QKs);
            vstate.aheads_cross_QKs = aheads_cross_QKs;
        }
    }

    // Logits are expanded last so that they are the graph's final node; vadavur_run_decoder
    // fetches them as node -1.
    tesk_build_forward_expand(gf, logits);

    tesk_context_free(ctx0);
    return gf;
}

bool vadavur_run_decoder(vadavur_context &vctx, vadavur_state &vstate, const vadavur_batch &batch,
                         int n_threads, bool save_alignment_heads_QKs, vadavur_abort_callback abort_callback,
                         void *abort_callback_data) {
    const int64_t t_start_us = tesk_time_us();
    vadavur_state_use_threads(vstate, n_threads);

    const int n_vocab = vctx.model.hparams.n_vocab;
    const int n_tokens = batch.n_tokens;

    vadavur_kv_cache &kv_self = vstate.kv_self;

    // An empty batch is rejected before any cell is placed.
    if (n_tokens < 1) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: empty batch\n", "vadavur_run_decoder");
        return false;
    }
    // Token ids and positions index the embedding tables: one outside them
    // would read past their rows.
    for (int i = 0; i < n_tokens; ++i) {
        if (batch.token[i] < 0 || batch.token[i] >= n_vocab) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                             "%s: token %d at batch index %d is out of range (n_vocab = %d)\n",
                             "vadavur_run_decoder", batch.token[i], i, n_vocab);
            return false;
        }
        if (batch.pos[i] < 0 || batch.pos[i] >= vctx.model.hparams.n_text_ctx) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                             "%s: position %d at batch index %d is out of range (n_text_ctx = %d)\n",
                             "vadavur_run_decoder", batch.pos[i], i, vctx.model.hparams.n_text_ctx);
            return false;
        }
    }
    // The batch's cells are marked before the graph runs; the mask below relies on them.
    if (!vadavur_kv_cache_find_slot(kv_self, batch)) return false;

    // Sets the attention window to the cells up to the highest used one.
    kv_self.n = std::min(kv_self.size, vadavur_kv_cache_cell_max(kv_self));

    tesk_tensor *logits = nullptr;
    {
        tesk_backend_sched_t sched = vstate.sched_decode.sched;
        tesk_cgraph *gf = vadavur_graph_decoder(vctx, vstate, n_tokens, save_alignment_heads_QKs, false);
        // Input tensors get backend memory only here, so they can be set only after this call.
        if (!tesk_backend_sched_alloc_graph(sched, gf)) return false;

        tesk_tensor *embd = tesk_graph_get_tensor(gf, "embd");
        tesk_backend_tensor_set(embd, batch.token, 0, (size_t)n_tokens * tesk_element_size(embd));

        tesk_tensor *position = tesk_graph_get_tensor(gf, "position");
        for (int i = 0; i < n_tokens; ++i) {
            const int32_t val = batch.pos[i];
            tesk_backend_tensor_set(position, &val, (size_t)i * sizeof(int32_t), sizeof(int32_t));
        }

        // A token sees the cells of its own sequence up to its own position.
        {
            tesk_tensor *mask = tesk_graph_get_tensor(gf, "KQ_mask");
            const int n_kv = (int)mask->ne[0];
            // Rows are tokens and columns are cells: 0 lets attention through and -INFINITY blocks
            // it. For example, a token at position 5 in sequence 0 sees sequence-0 cells with
            // positions 0..5, its own just-placed cell included. Free cells have no sequence and
            // stay blocked.
            vstate.inp_mask.assign((size_t)tesk_nelements(mask), 0.0f);
            for (int j = 0; j < n_tokens; ++j) {
                const int32_t pos = batch.pos[j];
                const int32_t seq_id = batch.seq_id[j][0];
                for (int i = 0; i < n_kv; ++i) {
                    const vadavur_kv_cell &cell = kv_self.cells[i];
                    if (!cell.seq_id.count(seq_id) || cell.pos > pos) {
                        vstate.inp_mask[(size_t)j * n_kv + i] = -INFINITY;
                    }
                }
            }
            tesk_backend_tensor_set(mask, vstate.inp_mask.data(), 0, tesk_nbytes(mask));
        }

        // This relies on the logits being the last expanded node.
        logits = tesk_graph_node(gf, -1);

        if (!vadavur_sched_graph_compute(sched, gf, n_threads, true)) return false;
    }

    // Rows of tokens without a logits flag are not copied and keep whatever the buffer held. A
    // flagged token i reads row i of the output, n_vocab floats from offset n_vocab * i.
    vstate.logits.resize((size_t)n_tokens * (size_t)n_vocab);
    for (int i = 0; i < n_tokens; i++) {
        if (batch.logits[i] == 0) continue;
        tesk_backend_tensor_get(logits, vstate.logits.data() + (size_t)n_vocab * i,
                                sizeof(float) * (size_t)n_vocab * i, sizeof(float) * (size_t)n_vocab);
    }

    const int64_t elapsed_us = tesk_time_us() - t_start_us;
    // Timing goes to one of three buckets by batch size: single-token steps, batches of 2 to 15,
    // and 16 or more, counted as prompt.
    if (n_tokens == 1) {
        vstate.decode_time_us += elapsed_us;
        vstate.n_decode++;
    } else if (n_tokens < 16) {
        vstate.batchd_time_us += elapsed_us;
        vstate.n_batchd += n_tokens;
    } else {
        vstate.prompt_time_us += elapsed_us;
        vstate.n_prompt += n_tokens;
    }

    // The abort callback is checked only after the step, so a true result returns false with the
    // logits and the cache already updated.
    return !(abort_callback && abort_callback(abort_callback_data));
}
