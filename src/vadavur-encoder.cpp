// The audio side of the model for one spectrogram window: the convolution
// stem, the transformer encoder and the cross projection that leaves every
// text layer's keys and values in the cross cache; and their evaluation.
#include <string.h>

#include <algorithm>
#include <cmath>

#include "vadavur-log.h"
#include "vadavur-state.h"

namespace {

// Rounds x up to the next multiple of n, which must be positive; for example pad_to(1500, 256)
// computes (1500 + 255) / 256 = 6, times 256 = 1536.
int pad_to(int x, int n) {
    return (x + n - 1) / n * n;
}

// A metadata-only tensor context over the scheduler's bytes; the graph and
// its tensor records stay there until the next build.
tesk_context *graph_context(vadavur_sched &allocr) {
    // The third field marks the context as metadata only, so tensors made in it get no data until
    // the scheduler allocates the graph. The records sit in the scheduler's own buffer, so a graph
    // must be allocated and computed before the next build on the same scheduler overwrites them.
    tesk_init_params params = {allocr.meta.size(), allocr.meta.data(), true};
    return tesk_context_create(params);
}

// norm(x) * w + b over rows.
tesk_tensor *layer_norm(tesk_context *ctx0, tesk_tensor *x, tesk_tensor *w, tesk_tensor *b, float eps) {
    // Normalises each row, then applies the per-feature weight and bias by broadcast.
    tesk_tensor *cur = tesk_norm(ctx0, x, eps);
    return tesk_add(ctx0, tesk_mul(ctx0, cur, w), b);
}

}  // namespace

// Any positive exp_n_audio_ctx overrides the model's audio context, and zero or a negative value
// means the full one. The three graph builders and the encoder input all size themselves from this
// one value, so they agree on the position count.
int vadavur_n_audio_ctx(const vadavur_context &vctx, const vadavur_state &vstate) {
    return vstate.exp_n_audio_ctx > 0 ? vstate.exp_n_audio_ctx : vctx.model.hparams.n_audio_ctx;
}

// Builds the stem graph. Its mel input has 2 * n_ctx spectrogram columns and n_mels rows, and its
// output is what the encoder graph (or the offload encoder) consumes.
tesk_cgraph *vadavur_graph_conv(vadavur_context &vctx, vadavur_state &vstate) {
    const vadavur_model &model = vctx.model;
    const vadavur_hparams &hparams = model.hparams;

    const int n_ctx = vadavur_n_audio_ctx(vctx, vstate);
    const int n_state = hparams.n_audio_state;
    const int n_mels = hparams.n_mels;

    tesk_context *ctx0 = graph_context(vstate.sched_conv);
    tesk_cgraph *gf = tesk_new_graph(ctx0);

    // With the full context of 1500 positions this is 3000 columns, the width of one spectrogram
    // window.
    tesk_tensor *mel = tesk_new_tensor_2d(ctx0, TESK_TYPE_F32, 2 * n_ctx, n_mels);
    tesk_set_name(mel, "mel");
    tesk_set_input(mel);

    tesk_tensor *cur = nullptr;
    if (vstate.quillon_ctx) {
        // The offload encoder writes its output straight into this input.
        tesk_build_forward_expand(gf, mel);
        cur = tesk_new_tensor_2d(ctx0, TESK_TYPE_F32, n_state, n_ctx);
        tesk_set_input(cur);
        tesk_set_name(cur, "embd_enc");
        // With offload, embd_enc is this input tensor, and the cross graph later reads from it
        // instead of from the encoder graph's output.
        vstate.embd_enc = cur;
    } else {
        // The encoder graph adds this output to n_ctx positional rows, so the second convolution,
        // the one with 2 in its argument list, has to bring the 2 * n_ctx input columns down to
        // n_ctx.
        cur = tesk_conv_1d_half_pad(ctx0, model.enc_conv1_w, mel, 1, 1);
        cur = tesk_add(ctx0, cur, model.enc_conv1_b);
        cur = tesk_gelu(ctx0, cur);

        cur = tesk_conv_1d_half_pad(ctx0, model.enc_conv2_w, cur, 2, 1);
        cur = tesk_add(ctx0, cur, model.enc_conv2_b);
        cur = tesk_gelu(ctx0, cur);

        tesk_set_name(cur, "embd_conv");
        // The encoder graph reads embd_conv through a view, so the stem graph must be computed
        // before the encoder graph is built and run.
        vstate.embd_conv = cur;
    }

    tesk_set_output(cur);
    tesk_build_forward_expand(gf, cur);

    tesk_context_free(ctx0);
    return gf;
}

// Builds the transformer encoder as a stack of pre-norm layers, each with self-attention and a
// GELU MLP, each wrapped in a residual add. A final layer norm follows the stack, and embd_enc is
// left pointing at its result.
tesk_cgraph *vadavur_graph_encoder(vadavur_context &vctx, vadavur_state &vstate) {
    const vadavur_model &model = vctx.model;
    const vadavur_hparams &hparams = model.hparams;

    const int n_ctx = vadavur_n_audio_ctx(vctx, vstate);
    const int n_state = hparams.n_audio_state;
    const int n_head = hparams.n_audio_head;
    const int n_layer = hparams.n_audio_layer;
    const int n_state_head = n_state / n_head;

    // The flash-attention path writes keys and values into kv_pad, so its buffer must exist before
    // any graph is built. The check runs on both paths.
    VADAVUR_ASSERT(!!vstate.kv_pad.buffer);

    tesk_context *ctx0 = graph_context(vstate.sched_encode);
    // 4096 nodes, a larger graph than the default, leaves room for the many operations each layer
    // adds.
    tesk_cgraph *gf = tesk_new_graph_sized(ctx0, 4096, false);

    // The scale is 1 / sqrt(head width); a head of 64 gives 0.125.
    const float KQscale = 1.0f / sqrtf(float(n_state_head));

    // The first n_ctx positional embeddings, added to the stem's frames.
    tesk_tensor *e_pe = tesk_view_2d(ctx0, model.enc_pos_embd, model.enc_pos_embd->ne[0], n_ctx,
                                     tesk_element_size(model.enc_pos_embd) * model.enc_pos_embd->ne[0], 0);
    // The stem's output is transposed and made contiguous so that its rows line up with the
    // positional rows of width ne[0].
    tesk_tensor *cur = tesk_view_tensor(ctx0, vstate.embd_conv);
    cur = tesk_add(ctx0, e_pe, tesk_cont(ctx0, tesk_transpose(ctx0, cur)));

    const vadavur_kv_cache &kv_pad = vstate.kv_pad;
    const size_t es_k = tesk_element_size(kv_pad.k);
    const size_t es_v = tesk_element_size(kv_pad.v);

    tesk_tensor *inpL = cur;
    for (int il = 0; il < n_layer; ++il) {
        const vadavur_enc_layer &layer = model.enc_layers[il];

        cur = layer_norm(ctx0, inpL, layer.attn_ln_w, layer.attn_ln_b, hparams.eps);

        tesk_tensor *Qcur = tesk_add(ctx0, tesk_mul_mat(ctx0, layer.attn_q_w, cur), layer.attn_q_b);
        // The key projection has no bias. A key bias would add the same q·b to every score of a
        // query, and soft-max ignores such a constant shift.
        tesk_tensor *Kcur = tesk_mul_mat(ctx0, layer.attn_k_w, cur);
        tesk_tensor *Vcur = tesk_add(ctx0, tesk_mul_mat(ctx0, layer.attn_v_w, cur), layer.attn_v_b);

        // The reshape splits the state into heads, and the permute puts the head index last, so
        // each head is its own [head width, n_ctx] matrix.
        tesk_tensor *Q =
            tesk_permute(ctx0, tesk_reshape_3d(ctx0, Qcur, n_state_head, n_head, n_ctx), 0, 2, 1, 3);

        if (vctx.params.flash_attn) {
            // The copies into kv_pad are expanded before the attention node, so they are ordered
            // ahead of the reads through the views below.
            tesk_build_forward_expand(
                gf, tesk_cpy(ctx0, Kcur, tesk_view_1d(ctx0, kv_pad.k, (int64_t)n_ctx * n_state, 0)));
            tesk_build_forward_expand(
                gf, tesk_cpy(ctx0, Vcur, tesk_view_1d(ctx0, kv_pad.v, (int64_t)n_ctx * n_state, 0)));

            // Only the n_ctx positions written above hold keys; the cache's
            // padding must not take part in the soft-max.
            tesk_tensor *K = tesk_view_3d(ctx0, kv_pad.k, n_state_head, n_ctx, n_head, es_k * n_state,
                                          es_k * n_state_head, 0);
            // V uses the same layout as K: one row of n_state values per position, with head h
            // starting at h * n_state_head within that row.
            tesk_tensor *V = tesk_view_3d(ctx0, kv_pad.v, n_state_head, n_ctx, n_head, es_v * n_state,
                                          es_v * n_state_head, 0);

            // No mask is passed, so every query sees every key among the n_ctx positions.
            cur = tesk_flash_attn_ext(ctx0, Q, K, V, nullptr, KQscale, 0.0f, 0.0f);
            cur = tesk_reshape_2d(ctx0, cur, n_state, n_ctx);
        } else {
            // K is cast to the cache type, as the flash path's cache copy would do, and permuted
            // per head. KQ then holds one [keys, queries] score matrix per head.
            tesk_tensor *K = tesk_permute(
                ctx0,
                tesk_cast(ctx0, tesk_reshape_3d(ctx0, Kcur, n_state_head, n_head, n_ctx), vctx.cache_type), 0,
                2, 1, 3);

            tesk_tensor *KQ = tesk_mul_mat(ctx0, K, Q);
            tesk_tensor *KQ_soft_max = tesk_soft_max_ext(ctx0, KQ, nullptr, KQscale, 0.0f);

            // V is permuted with positions first, so that the product of V with the soft-max
            // yields [head width, n_ctx, head] directly.
            tesk_tensor *V = tesk_cast(
                ctx0,
                tesk_permute(ctx0, tesk_reshape_3d(ctx0, Vcur, n_state_head, n_head, n_ctx), 1, 2, 0, 3),
                vctx.cache_type);

            tesk_tensor *KQV = tesk_mul_mat(ctx0, V, KQ_soft_max);
            // The permute puts the heads back next to each other for each position, and cont_2d
            // packs them into [n_state, n_ctx] for the output projection.
            tesk_tensor *KQV_merged = tesk_permute(ctx0, KQV, 0, 2, 1, 3);
            cur = tesk_cont_2d(ctx0, KQV_merged, n_state, n_ctx);
        }

        cur = tesk_add(ctx0, tesk_mul_mat(ctx0, layer.attn_out_w, cur), layer.attn_out_b);
        // This is the residual around attention; inpFF also feeds the residual after the MLP.
        tesk_tensor *inpFF = tesk_add(ctx0, cur, inpL);

        cur = layer_norm(ctx0, inpFF, layer.mlp_ln_w, layer.mlp_ln_b, hparams.eps);
        cur = tesk_add(ctx0, tesk_mul_mat(ctx0, layer.mlp_0_w, cur), layer.mlp_0_b);
        cur = tesk_gelu(ctx0, cur);
        cur = tesk_add(ctx0, tesk_mul_mat(ctx0, layer.mlp_2_w, cur), layer.mlp_2_b);

        inpL = tesk_add(ctx0, cur, inpFF);
    }

    cur = layer_norm(ctx0, inpL, model.enc_ln_post_w, model.enc_ln_post_b, hparams.eps);

    tesk_build_forward_expand(gf, cur);
    // The cross graph reads this tensor, so it must stay valid until vadavur_graph_cross is
    // computed in the same encoder run.
    vstate.embd_enc = cur;

    tesk_context_free(ctx0);
    return gf;
}

// Projects the encoder output into every text layer's cross keys and values and writes them into
// kv_cross. The graph has no result tensor; its only effects are these copies.
tesk_cgraph *vadavur_graph_cross(vadavur_context &vctx, vadavur_state &vstate) {
    const vadavur_model &model = vctx.model;
    const vadavur_hparams &hparams = model.hparams;

    const int n_ctx = vadavur_n_audio_ctx(vctx, vstate);
    // Flash layout keeps each layer's slot a multiple of 256 positions long; for 1500 positions a
    // slot is 1536.
    const int n_ctx_pad = pad_to(n_ctx, 256);
    const int n_state = hparams.n_audio_state;
    const int n_head = hparams.n_audio_head;
    const int n_state_head = n_state / n_head;

    tesk_context *ctx0 = graph_context(vstate.sched_cross);
    tesk_cgraph *gf = tesk_new_graph(ctx0);

    // The fourth root of the head width: 64 gives 0.3536. Keys are scaled once here, before they
    // are cached.
    const float Kscale = float(pow(float(n_state_head), -0.25));

    tesk_tensor *cur = tesk_view_tensor(ctx0, vstate.embd_enc);

    const vadavur_kv_cache &kv_cross = vstate.kv_cross;
    const size_t es_k = tesk_element_size(kv_cross.k);
    const size_t es_v = tesk_element_size(kv_cross.v);

    for (int il = 0; il < model.hparams.n_text_layer; ++il) {
        const vadavur_dec_layer &layer = model.dec_layers[il];

        // As in the encoder, the key projection has no bias while the value projection adds one.
        tesk_tensor *Kcross = tesk_mul_mat(ctx0, layer.cross_attn_k_w, cur);
        Kcross = tesk_scale(ctx0, Kcross, Kscale);

        tesk_tensor *Vcross = tesk_mul_mat(ctx0, layer.cross_attn_v_w, cur);
        Vcross = tesk_add(ctx0, Vcross, layer.cross_attn_v_b);

        tesk_tensor *k = nullptr;
        tesk_tensor *v = nullptr;
        if (vctx.params.flash_attn) {
            // Flash layout stores each layer's K and V as n_state values per position, with layer
            // il starting il * n_ctx_pad positions in.
            k = tesk_view_1d(ctx0, kv_cross.k, (int64_t)n_state * n_ctx,
                             es_k * n_state * ((size_t)il * n_ctx_pad));
            v = tesk_view_1d(ctx0, kv_cross.v, (int64_t)n_state * n_ctx,
                             es_v * n_state * ((size_t)il * n_ctx_pad));
        } else {
            // Without flash attention, V is stored transposed, one row of n_ctx positions per
            // state element, so a layer's slot is n_ctx * n_state with no padding.
            Vcross = tesk_transpose(ctx0, tesk_reshape_2d(ctx0, Vcross, n_state, n_ctx));
            k = tesk_view_1d(ctx0, kv_cross.k, (int64_t)n_state * n_ctx,
                             es_k * n_state * ((size_t)il * n_ctx));
            v = tesk_view_2d(ctx0, kv_cross.v, n_ctx, n_state, es_v * n_ctx,
                             es_v * n_state * ((size_t)il * n_ctx));
        }

        // The copies are the graph's only outputs, so both must be expanded explicitly or nothing
        // would run.
        tesk_build_forward_expand(gf, tesk_cpy(ctx0, Kcross, k));
        tesk_build_forward_expand(gf, tesk_cpy(ctx0, Vcross, v));
    }

    tesk_context_free(ctx0);
    return gf;
}

// Runs the stem, then the encoder, then the cross projection, each with its own scheduler; the
// order is required because each stage reads the previous one's tensor. Any failure returns false
// at once. The abort callback is checked only after all three stages, so an aborted call still
// leaves the caches filled.
bool vadavur_run_encoder(vadavur_context &vctx, vadavur_state &vstate, int mel_offset, int n_threads,
                         vadavur_abort_callback abort_callback, void *abort_callback_data) {
    const int64_t t_start_us = tesk_time_us();
    vadavur_state_use_threads(vstate, n_threads);

    // convolution stem
    {
        tesk_backend_sched_t sched = vstate.sched_conv.sched;
        tesk_cgraph *gf = vadavur_graph_conv(vctx, vstate);
        if (!tesk_backend_sched_alloc_graph(sched, gf)) return false;

        tesk_tensor *mel = tesk_graph_get_tensor(gf, "mel");

        // One window of spectrogram columns; columns past its end are zero.
        {
            const vadavur_mel &mel_inp = vstate.mel;
            const int n_ctx = (int)mel->ne[0];
            // Zero-filling first leaves columns past the audio's end, and bands beyond the
            // spectrogram's own count, as zeros.
            vstate.inp_mel.assign((size_t)tesk_nelements(mel), 0.0f);

            // i0 is mel_offset clamped to the audio, and i1 is i0 plus up to n_ctx columns. With
            // n_len 4000, offset 3000 and n_ctx 3000, columns 3000 to 3999 are copied and the last
            // 2000 stay zero. An offset past the end copies nothing.
            const int i0 = std::max(0, std::min(mel_offset, mel_inp.n_len));
            const int i1 = std::max(i0, (int)std::min<int64_t>(mel_inp.n_len, (int64_t)mel_offset + n_ctx));
            // Only bands present in both the spectrogram and the model are copied.
            const int n_mel = std::min<int>(mel_inp.n_mel, vctx.model.hparams.n_mels);
            for (int j = 0; j < n_mel; ++j) {
                for (int i = i0; i < i1; ++i) {
                    // Both buffers are band-major: band j starts at j * n_ctx in the input and at
                    // j * n_len in the source.
                    vstate.inp_mel[(size_t)j * n_ctx + (i - i0)] =
                        mel_inp.data[(size_t)j * mel_inp.n_len + i];
                }
            }
            tesk_backend_tensor_set(mel, vstate.inp_mel.data(), 0, tesk_nbytes(mel));
        }

        if (vstate.quillon_ctx) {
            // This branch never computes the stem graph with the scheduler. Instead the offload
            // encoder is handed mel's and embd_enc's data pointers directly, with the column count
            // and the band count.
            tesk_backend_sched_reset(sched);
            tesk_tensor *out = tesk_graph_get_tensor(gf, "embd_enc");
            quillon_encoder_encode(vstate.quillon_ctx, (int)mel->ne[0], (int)mel->ne[1],
                                   (const float *)mel->data, (float *)out->data);
        } else if (!vadavur_sched_graph_compute(sched, gf, n_threads, true)) {
            return false;
        }
    }

    // encoder
    if (!vstate.quillon_ctx) {
        // The encoder graph runs only without offload; with offload, embd_enc was already filled
        // above.
        tesk_backend_sched_t sched = vstate.sched_encode.sched;
        tesk_cgraph *gf = vadavur_graph_encoder(vctx, vstate);
        if (!tesk_backend_sched_alloc_graph(sched, gf)) return false;
        if (!vadavur_sched_graph_compute(sched, gf, n_threads, true)) return false;
    }

    // cross projection
    {
        tesk_backend_sched_t sched = vstate.sched_cross.sched;
        // The cross projection runs on both paths and reads embd_enc from whichever stage produced
        // it.
        tesk_cgraph *gf = vadavur_graph_cross(vctx, vstate);
        if (!tesk_backend_sched_alloc_graph(sched, gf)) return false;
        if (!vadavur_sched_graph_compute(sched, gf, n_threads, true)) return false;
    }

    // Time and count are recorded only for runs that reach this point; an early failure adds
    // neither.
    vstate.encode_time_us += tesk_time_us() - t_start_us;
    vstate.n_encode++;

    return !(abort_callback && abort_callback(abort_callback_data));
}
