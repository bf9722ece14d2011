// Flat public operations beside the full transcription: hyper-parameters,
// special tokens and token texts, spectrogram input, and direct encoder and
// decoder evaluation on the default state or a given one.
#include <string.h>

#include "vadavur-log.h"
#include "vadavur-state.h"
#include "vadavur-tokenizer.h"

// Each hparam getter returns a value read from the loaded model's header. ctx is dereferenced
// without a check, so it must be a live context.
extern "C" int vadavur_hparam_n_vocab(vadavur_context *ctx) {
    return ctx->model.hparams.n_vocab;
}
extern "C" int vadavur_hparam_n_audio_ctx(vadavur_context *ctx) {
    return ctx->model.hparams.n_audio_ctx;
}
extern "C" int vadavur_hparam_n_audio_state(vadavur_context *ctx) {
    return ctx->model.hparams.n_audio_state;
}
extern "C" int vadavur_hparam_n_audio_head(vadavur_context *ctx) {
    return ctx->model.hparams.n_audio_head;
}
extern "C" int vadavur_hparam_n_audio_layer(vadavur_context *ctx) {
    return ctx->model.hparams.n_audio_layer;
}
extern "C" int vadavur_hparam_n_text_ctx(vadavur_context *ctx) {
    return ctx->model.hparams.n_text_ctx;
}
extern "C" int vadavur_hparam_n_text_state(vadavur_context *ctx) {
    return ctx->model.hparams.n_text_state;
}
extern "C" int vadavur_hparam_n_text_head(vadavur_context *ctx) {
    return ctx->model.hparams.n_text_head;
}
extern "C" int vadavur_hparam_n_text_layer(vadavur_context *ctx) {
    return ctx->model.hparams.n_text_layer;
}
extern "C" int vadavur_hparam_n_mels(vadavur_context *ctx) {
    return ctx->model.hparams.n_mels;
}
extern "C" int vadavur_hparam_ftype(vadavur_context *ctx) {
    return ctx->model.hparams.ftype;
}
// Returns the same field as vadavur_hparam_n_audio_ctx.
extern "C" int vadavur_audio_ctx_size(vadavur_context *ctx) {
    return ctx->model.hparams.n_audio_ctx;
}
extern "C" int vadavur_text_ctx_size(vadavur_context *ctx) {
    return ctx->model.hparams.n_text_ctx;
}
// Reads the vocabulary's own count, a separate field from hparams.n_vocab.
extern "C" int vadavur_vocab_size(vadavur_context *ctx) {
    return ctx->vocab.n_vocab;
}
extern "C" int vadavur_model_is_multilingual(vadavur_context *ctx) {
    // A vocabulary above 51864 entries counts as multilingual. For example, 51866 gives 1 and
    // 51864 gives 0.
    return ctx->vocab.n_vocab > 51864 ? 1 : 0;
}
extern "C" int vadavur_model_type_id(vadavur_context *ctx) {
    return ctx->model.type;
}

extern "C" const char *vadavur_model_type_name(vadavur_context *ctx) {
    // Each name is a string literal, so the caller never frees it. Any type outside the five
    // listed gives "unknown".
    switch (ctx->model.type) {
        case VADAVUR_MODEL_TINY:
            return "tiny";
        case VADAVUR_MODEL_BASE:
            return "base";
        case VADAVUR_MODEL_SMALL:
            return "small";
        case VADAVUR_MODEL_MEDIUM:
            return "medium";
        case VADAVUR_MODEL_LARGE:
            return "large";
        default:
            return "unknown";
    }
}

extern "C" int vadavur_mel_frames(vadavur_context *ctx) {
    // Gives 0 for a context made without a default state. n_len_org is the length as set, which
    // vadavur_set_mel_with_state makes equal to n_len.
    return ctx->state ? ctx->state->mel.n_len_org : 0;
}
extern "C" int vadavur_mel_frames_from_state(vadavur_state *state) {
    return state->mel.n_len_org;
}

extern "C" const char *vadavur_version_text(void) {
    return "1.9.5";
}

// The special-token getters return ids fixed in the vocabulary when the model was loaded.
extern "C" int32_t vadavur_eot_token(vadavur_context *ctx) {
    return ctx->vocab.token_eot;
}
extern "C" int32_t vadavur_sot_token(vadavur_context *ctx) {
    return ctx->vocab.token_sot;
}
extern "C" int32_t vadavur_solm_token(vadavur_context *ctx) {
    return ctx->vocab.token_solm;
}
extern "C" int32_t vadavur_prev_token(vadavur_context *ctx) {
    return ctx->vocab.token_prev;
}
extern "C" int32_t vadavur_nosp_token(vadavur_context *ctx) {
    return ctx->vocab.token_nosp;
}
extern "C" int32_t vadavur_not_token(vadavur_context *ctx) {
    return ctx->vocab.token_not;
}
extern "C" int32_t vadavur_beg_token(vadavur_context *ctx) {
    return ctx->vocab.token_beg;
}
extern "C" int32_t vadavur_translate_token(vadavur_context *ctx) {
    return ctx->vocab.token_translate;
}
extern "C" int32_t vadavur_transcribe_token(vadavur_context *ctx) {
    return ctx->vocab.token_transcribe;
}
extern "C" int32_t vadavur_lang_token(vadavur_context *ctx, int lang_id) {
    // Language tokens follow the start-of-transcript token in order. For example, with token_sot
    // 100, lang_id 2 gives 103. lang_id is added as given, so the caller keeps it within the
    // model's languages.
    return ctx->vocab.token_sot + 1 + lang_id;
}

extern "C" const char *vadavur_token_text(vadavur_context *ctx, int32_t token) {
    return ctx->vocab.texts.c_text(token);
}

extern "C" int vadavur_count_tokens(vadavur_context *ctx, const char *text) {
    // With no output buffer and zero room, the tokenizer's result is negated to give the count;
    // this relies on it returning minus the number of tokens when they do not fit.
    return -vadavur_tokenize_with_vocab(ctx->vocab, text, nullptr, 0);
}

// ---- spectrogram ----

extern "C" int vadavur_samples_to_mel_with_state(vadavur_context *ctx, vadavur_state *state,
                                                 const float *samples, int n_samples, int n_threads) {
    // Zero samples give the spectrogram of silence, never the previous one.
    vadavur_compute_log_mel(&state->mel_time_us, samples, n_samples, ctx->model.filters.n_mel, n_threads,
                            ctx->model.filters, state->mel);
    // The band count comes from the model's filter bank, and the state's mel timing counter is
    // passed by address so the computation can add its time.
    return 0;
}

extern "C" int vadavur_samples_to_mel(vadavur_context *ctx, const float *samples, int n_samples,
                                      int n_threads) {
    // A context made with a _no_state entry point has no default state; it must use the
    // _with_state form instead.
    if (!ctx->state) return -1;
    return vadavur_samples_to_mel_with_state(ctx, ctx->state, samples, n_samples, n_threads);
}

extern "C" int vadavur_set_mel_with_state(vadavur_context *ctx, vadavur_state *state, const float *data,
                                          int n_len, int n_mel) {
    // The spectrogram must have exactly as many bands as the model's filter bank.
    if (n_mel != ctx->model.filters.n_mel) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: invalid number of mel bands: %d (expected %d)\n",
                         "vadavur_set_mel_with_state", n_mel, ctx->model.filters.n_mel);
        return -1;
    }
    // A negative length is treated as zero, which leaves an empty spectrogram and reads nothing
    // from data.
    if (n_len < 0) n_len = 0;

    state->mel.n_mel = n_mel;
    state->mel.n_len = n_len;
    state->mel.n_len_org = n_len;
    // The caller's array must hold n_len × n_mel floats in one block. For example, 3000 frames of
    // 80 bands copy 240000 floats. The casts to size_t keep the product from overflowing int.
    state->mel.data.resize((size_t)n_len * (size_t)n_mel);
    // The copy is skipped when the spectrogram is empty, so data may be null when n_len is 0.
    if (!state->mel.data.empty())
        memcpy(state->mel.data.data(), data, state->mel.data.size() * sizeof(float));
    return 0;
}

extern "C" int vadavur_set_mel(vadavur_context *ctx, const float *data, int n_len, int n_mel) {
    if (!ctx->state) return -1;
    return vadavur_set_mel_with_state(ctx, ctx->state, data, n_len, n_mel);
}

// ---- direct evaluation ----

extern "C" int vadavur_encode_with_state(vadavur_context *ctx, vadavur_state *state, int offset,
                                         int n_threads) {
    // Encodes the spectrogram already in the state, from frame offset on; setting or computing the
    // mel must come first.
    if (!vadavur_run_encoder(*ctx, *state, offset, n_threads, nullptr, nullptr)) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to eval\n", "vadavur_encode_with_state");
        return -1;
    }
    return 0;
}

extern "C" int vadavur_encode(vadavur_context *ctx, int offset, int n_threads) {
    // A missing default state and a failed run give the same message and -1.
    if (!ctx->state || !vadavur_run_encoder(*ctx, *ctx->state, offset, n_threads, nullptr, nullptr)) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to eval\n", "vadavur_encode");
        return -1;
    }
    return 0;
}

extern "C" int vadavur_decode_with_state(vadavur_context *ctx, vadavur_state *state, const int32_t *tokens,
                                         int n_tokens, int n_past, int n_threads) {
    // The batch holds n_text_ctx tokens; nothing may be written past it.
    if (n_tokens < 1 || n_tokens > ctx->model.hparams.n_text_ctx) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: invalid number of tokens: %d (expected 1 to %d)\n",
                         "vadavur_decode_with_state", n_tokens, ctx->model.hparams.n_text_ctx);
        return 1;
    }

    // The batch is filled before the cache is trimmed. For example, decoding again with n_past 5
    // after 8 tokens drops cells 5 onward before the new tokens run.
    vadavur_batch_fill(state->batch, tokens, n_tokens, n_past);

    // A step may rewind: cells from n_past on are forgotten first.
    vadavur_kv_cache_drop_from(state->kv_self, n_past);

    if (!vadavur_run_decoder(*ctx, *state, state->batch, n_threads, false, nullptr, nullptr)) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to eval\n", "vadavur_decode_with_state");
        return 1;
    }
    return 0;
}

extern "C" int vadavur_decode(vadavur_context *ctx, const int32_t *tokens, int n_tokens, int n_past,
                              int n_threads) {
    // Only the missing state returns -1; a bad token count or a failed run returns 1 from
    // vadavur_decode_with_state.
    if (ctx->state == nullptr) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: ERROR state was not loaded.\n", "vadavur_decode");
        return -1;
    }
    return vadavur_decode_with_state(ctx, ctx->state, tokens, n_tokens, n_past, n_threads);
}
