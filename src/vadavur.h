// Public interface of the Vadavur speech engine: a C interface over opaque
// handles and plain records. Model, context, state and transcription calls
// join this header as those layers arrive.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tesk.h"

#ifdef __cplusplus
extern "C" {
#endif

// ==== logging, alignment heads and language lookups ========================

// Routes every message of the speech engine, and of the tensor library, to
// log_callback; null restores the default sink (standard error, no debug).
void vadavur_set_log_callback(tesk_log_callback log_callback, void *user_data);

// One attention head used for token alignment.
typedef struct vadavur_ahead {
    int32_t n_text_layer;
    int32_t n_head;
} vadavur_ahead;

typedef struct vadavur_aheads {
    size_t n_heads;
    const vadavur_ahead *heads;
} vadavur_aheads;

// Which alignment heads to use; 3..14 select the model presets.
enum vadavur_alignment_heads_preset {
    VADAVUR_AHEADS_NONE = 0,
    VADAVUR_AHEADS_N_TOP_MOST = 1,
    VADAVUR_AHEADS_CUSTOM = 2,
};

// Largest language id (99).
int vadavur_lang_max_id(void);
// Id of a language code ("de") or full name ("german"); -1 when unknown.
int vadavur_lang_id(const char *lang);
// Code of a language id ("de"); null when unknown. Static text.
const char *vadavur_lang_str(int id);
// Full name of a language id ("german"); null when unknown. Static text.
const char *vadavur_lang_str_full(int id);

// ==== end of logging, alignment heads and language lookups =================

// ==== model, context and state ==============================================

// A loaded model with its vocabulary and, optionally, its default state.
struct vadavur_context;
// The working set of one transcription stream over a loaded context.
struct vadavur_state;

typedef struct vadavur_context_params {
    bool use_gpu;                      // allow a GPU backend and GPU weight buffers
    bool flash_attn;                   // fused attention in the encoder and decoder graphs
    int32_t gpu_device;                // index among the GPU devices
    bool dtw_token_timestamps;         // keep alignment-head attention (needs flash_attn off)
    int32_t dtw_aheads_preset;         // enum vadavur_alignment_heads_preset or a preset 3..14
    int32_t dtw_n_top;                 // with VADAVUR_AHEADS_N_TOP_MOST: top text layers used
    struct vadavur_aheads dtw_aheads;  // with VADAVUR_AHEADS_CUSTOM
    size_t dtw_mem_size;               // work memory of the alignment
} vadavur_context_params;

// Source of a model file: read delivers up to read_size bytes and returns how
// many it delivered; eof is true once the source is exhausted; close is
// called by the entry points once loading is over.
typedef struct vadavur_model_reader {
    void *context;
    size_t (*read)(void *context, void *output, size_t read_size);
    bool (*eof)(void *context);
    void (*close)(void *context);
} vadavur_model_reader;

struct vadavur_context_params vadavur_context_params_defaults(void);
struct vadavur_context_params *vadavur_context_params_new(void);  // heap copy of the defaults
void vadavur_context_params_free(struct vadavur_context_params *params);

// Context creation: from a reader, a file or a memory buffer; the forms
// without "_no_state" also create the default state. Null on failure.
struct vadavur_context *vadavur_init_with_params_no_state(struct vadavur_model_reader *loader,
                                                          struct vadavur_context_params params);
struct vadavur_context *vadavur_init_with_params(struct vadavur_model_reader *loader,
                                                 struct vadavur_context_params params);
struct vadavur_context *vadavur_init_no_state(struct vadavur_model_reader *loader);
struct vadavur_context *vadavur_init(struct vadavur_model_reader *loader);
struct vadavur_context *vadavur_init_from_file_with_params_no_state(const char *path_model,
                                                                    struct vadavur_context_params params);
struct vadavur_context *vadavur_init_from_file_with_params(const char *path_model,
                                                           struct vadavur_context_params params);
struct vadavur_context *vadavur_init_from_file_no_state(const char *path_model);
struct vadavur_context *vadavur_init_from_file(const char *path_model);
struct vadavur_context *vadavur_init_from_buffer_with_params_no_state(void *buffer, size_t buffer_size,
                                                                      struct vadavur_context_params params);
struct vadavur_context *vadavur_init_from_buffer_with_params(void *buffer, size_t buffer_size,
                                                             struct vadavur_context_params params);
struct vadavur_context *vadavur_init_from_buffer_no_state(void *buffer, size_t buffer_size);
struct vadavur_context *vadavur_init_from_buffer(void *buffer, size_t buffer_size);

// A state for a loaded context; null on failure. Destroy it before the context.
struct vadavur_state *vadavur_init_state(struct vadavur_context *ctx);
void vadavur_state_destroy(struct vadavur_state *state);
// Releases a context with its default state; null is ignored.
void vadavur_context_destroy(struct vadavur_context *ctx);

// The alternative encoder does not exist in this build: both return 1.
int vadavur_init_alt_encoder(struct vadavur_context *ctx);
int vadavur_init_alt_encoder_with_state(struct vadavur_context *ctx, struct vadavur_state *state);

// ---- spectrogram and direct evaluation (0 on success) ----

// Polled after a computation with its user data; true asks to stop.
typedef bool (*vadavur_abort_callback)(void *user_data);

int vadavur_samples_to_mel(struct vadavur_context *ctx, const float *samples, int n_samples, int n_threads);
int vadavur_samples_to_mel_with_state(struct vadavur_context *ctx, struct vadavur_state *state,
                                      const float *samples, int n_samples, int n_threads);
// data: n_mel bands of n_len frames, band-major.
int vadavur_set_mel(struct vadavur_context *ctx, const float *data, int n_len, int n_mel);
int vadavur_set_mel_with_state(struct vadavur_context *ctx, struct vadavur_state *state, const float *data,
                               int n_len, int n_mel);
// Encoder over the window starting at spectrogram column offset.
int vadavur_encode(struct vadavur_context *ctx, int offset, int n_threads);
int vadavur_encode_with_state(struct vadavur_context *ctx, struct vadavur_state *state, int offset,
                              int n_threads);
// One decoder step for n_tokens tokens after n_past earlier ones (sequence 0).
int vadavur_decode(struct vadavur_context *ctx, const int32_t *tokens, int n_tokens, int n_past,
                   int n_threads);
int vadavur_decode_with_state(struct vadavur_context *ctx, struct vadavur_state *state, const int32_t *tokens,
                              int n_tokens, int n_past, int n_threads);

// ---- model and vocabulary ----

int vadavur_hparam_n_vocab(struct vadavur_context *ctx);
int vadavur_hparam_n_audio_ctx(struct vadavur_context *ctx);
int vadavur_hparam_n_audio_state(struct vadavur_context *ctx);
int vadavur_hparam_n_audio_head(struct vadavur_context *ctx);
int vadavur_hparam_n_audio_layer(struct vadavur_context *ctx);
int vadavur_hparam_n_text_ctx(struct vadavur_context *ctx);
int vadavur_hparam_n_text_state(struct vadavur_context *ctx);
int vadavur_hparam_n_text_head(struct vadavur_context *ctx);
int vadavur_hparam_n_text_layer(struct vadavur_context *ctx);
int vadavur_hparam_n_mels(struct vadavur_context *ctx);
int vadavur_hparam_ftype(struct vadavur_context *ctx);
int vadavur_audio_ctx_size(struct vadavur_context *ctx);
int vadavur_text_ctx_size(struct vadavur_context *ctx);
int vadavur_vocab_size(struct vadavur_context *ctx);
int vadavur_model_is_multilingual(struct vadavur_context *ctx);
int vadavur_model_type_id(struct vadavur_context *ctx);
const char *vadavur_model_type_name(struct vadavur_context *ctx);
int vadavur_mel_frames(struct vadavur_context *ctx);
int vadavur_mel_frames_from_state(struct vadavur_state *state);
const char *vadavur_version_text(void);

int32_t vadavur_eot_token(struct vadavur_context *ctx);
int32_t vadavur_sot_token(struct vadavur_context *ctx);
int32_t vadavur_solm_token(struct vadavur_context *ctx);
int32_t vadavur_prev_token(struct vadavur_context *ctx);
int32_t vadavur_nosp_token(struct vadavur_context *ctx);
int32_t vadavur_not_token(struct vadavur_context *ctx);
int32_t vadavur_beg_token(struct vadavur_context *ctx);
int32_t vadavur_translate_token(struct vadavur_context *ctx);
int32_t vadavur_transcribe_token(struct vadavur_context *ctx);
int32_t vadavur_lang_token(struct vadavur_context *ctx, int lang_id);
// Text of a token id; null for an id without a text.
const char *vadavur_token_text(struct vadavur_context *ctx, int32_t token);
int vadavur_count_tokens(struct vadavur_context *ctx, const char *text);

// ==== end of model, context and state =======================================

#ifdef __cplusplus
}
#endif
