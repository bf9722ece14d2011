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

// ---- language detection ----

// Most probable language of the window starting at offset_ms of the
// spectrogram already in the state: its id, or a negative code (-1 offset
// before the audio or no state, -2 past its end, -6 encoder failed, -7
// decoder failed).
// lang_probs, when not null, receives vadavur_lang_max_id() + 1 entries,
// one per language id.
int vadavur_lang_auto_detect(struct vadavur_context *ctx, int offset_ms, int n_threads, float *lang_probs);
int vadavur_lang_auto_detect_with_state(struct vadavur_context *ctx, struct vadavur_state *state,
                                        int offset_ms, int n_threads, float *lang_probs);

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

// ==== transcription parameters =============================================

enum vadavur_sampling_strategy {
    VADAVUR_SAMPLING_GREEDY = 0,
    VADAVUR_SAMPLING_BEAM_SEARCH = 1,
};

#ifdef __cplusplus
#define VADAVUR_DEFAULT(v) = v
#else
#define VADAVUR_DEFAULT(v)
#endif

// One sampled token of a result. Times are in 10-ms units, -1 until set.
typedef struct vadavur_token_data {
    int32_t id VADAVUR_DEFAULT(0);
    int32_t ts_id VADAVUR_DEFAULT(0);  // most probable timestamp token at this step
    float p VADAVUR_DEFAULT(0.0f);
    float logp VADAVUR_DEFAULT(0.0f);
    float ts_p VADAVUR_DEFAULT(0.0f);
    float ts_psum VADAVUR_DEFAULT(0.0f);
    int64_t t0 VADAVUR_DEFAULT(-1);
    int64_t t1 VADAVUR_DEFAULT(-1);
    int64_t t_dtw VADAVUR_DEFAULT(-1);
    float vlen VADAVUR_DEFAULT(0.0f);
} vadavur_token_data;

// Grammar item kinds; a rule is alternates separated by ALT and closed by END.
enum vadavur_gretype {
    VADAVUR_GRETYPE_END = 0,
    VADAVUR_GRETYPE_ALT = 1,
    VADAVUR_GRETYPE_RULE_REF = 2,
    VADAVUR_GRETYPE_CHAR = 3,
    VADAVUR_GRETYPE_CHAR_NOT = 4,
    VADAVUR_GRETYPE_CHAR_UPPER = 5,
    VADAVUR_GRETYPE_CHAR_ALT = 6,
};

typedef struct vadavur_grammar_item {
    uint32_t type;   // enum vadavur_gretype
    uint32_t value;  // code point or rule index
} vadavur_grammar_item;

// Settings of the voice-activity pre-pass.
typedef struct vadavur_vad_params {
    float threshold;
    int min_speech_duration_ms;
    int min_silence_duration_ms;
    float max_speech_duration_s;
    int speech_pad_ms;
    float samples_overlap;  // seconds
} vadavur_vad_params;

typedef void (*vadavur_new_segment_callback)(struct vadavur_context *ctx, struct vadavur_state *state, int n_new,
                                             void *user_data);
typedef void (*vadavur_progress_callback)(struct vadavur_context *ctx, struct vadavur_state *state, int progress,
                                          void *user_data);
// False stops the transcription before the encoder runs.
typedef bool (*vadavur_encoder_begin_callback)(struct vadavur_context *ctx, struct vadavur_state *state,
                                               void *user_data);
// May change the logits row (n_vocab floats) of one decoder; may run on
// several decoder threads at once.
typedef void (*vadavur_logits_filter_callback)(struct vadavur_context *ctx, struct vadavur_state *state,
                                               const struct vadavur_token_data *tokens, int n_tokens,
                                               float *logits, void *user_data);

// Everything that governs one transcription; passed by value.
typedef struct vadavur_full_params {
    int strategy;  // enum vadavur_sampling_strategy

    int n_threads;
    int n_max_text_ctx;
    int offset_ms;
    int duration_ms;

    bool translate;
    bool no_context;
    bool no_timestamps;
    bool single_segment;
    bool print_special;
    bool print_progress;
    bool print_realtime;
    bool print_timestamps;

    bool token_timestamps;
    float thold_pt;
    float thold_ptsum;
    int max_len;
    bool split_on_word;
    int max_tokens;

    bool debug_mode;
    int audio_ctx;

    bool tdrz_enable;

    const char *suppress_regex;

    const char *initial_prompt;
    bool carry_initial_prompt;
    const int32_t *prompt_tokens;
    int prompt_n_tokens;

    const char *language;
    bool detect_language;

    bool suppress_blank;
    bool suppress_nst;

    float temperature;
    float max_initial_ts;
    float length_penalty;

    float temperature_inc;
    float entropy_thold;
    float logprob_thold;
    float no_speech_thold;

    struct {
        int best_of;
    } greedy;

    struct {
        int beam_size;
        float patience;
    } beam_search;

    vadavur_new_segment_callback new_segment_callback;
    void *new_segment_callback_user_data;

    vadavur_progress_callback progress_callback;
    void *progress_callback_user_data;

    vadavur_encoder_begin_callback encoder_begin_callback;
    void *encoder_begin_callback_user_data;

    vadavur_abort_callback abort_callback;
    void *abort_callback_user_data;

    vadavur_logits_filter_callback logits_filter_callback;
    void *logits_filter_callback_user_data;

    const vadavur_grammar_item **grammar_rules;
    size_t n_grammar_rules;
    size_t i_start_rule;
    float grammar_penalty;

    bool vad;
    const char *vad_model_path;
    vadavur_vad_params vad_params;
} vadavur_full_params;

struct vadavur_full_params vadavur_full_params_defaults(int strategy);
// Heap copy of the defaults; release with vadavur_full_params_free.
struct vadavur_full_params *vadavur_full_params_new(int strategy);
void vadavur_full_params_free(struct vadavur_full_params *params);

// Transcribes n_samples 16 kHz mono samples (0: decode the spectrogram
// already in the state). 0 on success, a negative code on failure.
int vadavur_full(struct vadavur_context *ctx, struct vadavur_full_params params, const float *samples,
                 int n_samples);
int vadavur_full_with_state(struct vadavur_context *ctx, struct vadavur_state *state,
                            struct vadavur_full_params params, const float *samples, int n_samples);
// Cuts the recording into n_processors chunks transcribed at once on their
// own states, then merges them into the default state. 0 when every chunk
// succeeded, else the first failure's code.
int vadavur_full_parallel(struct vadavur_context *ctx, struct vadavur_full_params params, const float *samples,
                          int n_samples, int n_processors);

// ==== end of transcription parameters ======================================

// ==== results, timings and system information ==============================

// Results of the last transcription on a state; the context forms read the
// context's default state. Indexes are not checked. Texts stay valid until
// the next transcription on the state.
int vadavur_result_n_segments(struct vadavur_context *ctx);
int vadavur_result_n_segments_with_state(struct vadavur_state *state);
int64_t vadavur_result_segment_t0(struct vadavur_context *ctx, int i_segment);
int64_t vadavur_result_segment_t0_with_state(struct vadavur_state *state, int i_segment);
int64_t vadavur_result_segment_t1(struct vadavur_context *ctx, int i_segment);
int64_t vadavur_result_segment_t1_with_state(struct vadavur_state *state, int i_segment);
const char *vadavur_result_segment_text(struct vadavur_context *ctx, int i_segment);
const char *vadavur_result_segment_text_with_state(struct vadavur_state *state, int i_segment);
float vadavur_result_segment_no_speech_prob(struct vadavur_context *ctx, int i_segment);
float vadavur_result_segment_no_speech_prob_with_state(struct vadavur_state *state, int i_segment);
bool vadavur_result_segment_speaker_turn_next(struct vadavur_context *ctx, int i_segment);
bool vadavur_result_segment_speaker_turn_next_with_state(struct vadavur_state *state, int i_segment);
int vadavur_result_n_tokens(struct vadavur_context *ctx, int i_segment);
int vadavur_result_n_tokens_with_state(struct vadavur_state *state, int i_segment);
vadavur_token_data vadavur_result_token_data(struct vadavur_context *ctx, int i_segment, int i_token);
vadavur_token_data vadavur_result_token_data_with_state(struct vadavur_state *state, int i_segment, int i_token);
int32_t vadavur_result_token_id(struct vadavur_context *ctx, int i_segment, int i_token);
int32_t vadavur_result_token_id_with_state(struct vadavur_state *state, int i_segment, int i_token);
float vadavur_result_token_p(struct vadavur_context *ctx, int i_segment, int i_token);
float vadavur_result_token_p_with_state(struct vadavur_state *state, int i_segment, int i_token);
int64_t vadavur_result_token_t0(struct vadavur_context *ctx, int i_segment, int i_token);
int64_t vadavur_result_token_t0_with_state(struct vadavur_state *state, int i_segment, int i_token);
int64_t vadavur_result_token_t1(struct vadavur_context *ctx, int i_segment, int i_token);
int64_t vadavur_result_token_t1_with_state(struct vadavur_state *state, int i_segment, int i_token);
// Empty text for an id the vocabulary lacks; the vocabulary is not changed.
const char *vadavur_result_token_text(struct vadavur_context *ctx, int i_segment, int i_token);
const char *vadavur_result_token_text_with_state(struct vadavur_context *ctx, struct vadavur_state *state,
                                                 int i_segment, int i_token);
int vadavur_result_lang_id(struct vadavur_context *ctx);
int vadavur_result_lang_id_with_state(struct vadavur_state *state);
float *vadavur_result_logits(struct vadavur_context *ctx);
float *vadavur_result_logits_with_state(struct vadavur_state *state);
int vadavur_result_n_vad_segments(struct vadavur_context *ctx);
int vadavur_result_n_vad_segments_with_state(struct vadavur_state *state);
int64_t vadavur_result_vad_segment_t0(struct vadavur_context *ctx, int i_segment);
int64_t vadavur_result_vad_segment_t0_with_state(struct vadavur_state *state, int i_segment);
int64_t vadavur_result_vad_segment_t1(struct vadavur_context *ctx, int i_segment);
int64_t vadavur_result_vad_segment_t1_with_state(struct vadavur_state *state, int i_segment);

// Average milliseconds per run.
typedef struct vadavur_timings {
    float sample_ms;
    float encode_ms;
    float decode_ms;
    float batchd_ms;
    float prompt_ms;
} vadavur_timings;

// Text listing the backends' features; valid until the next call.
const char *vadavur_system_info_text(void);
// Newly allocated (free with free()); null when the context has no state.
struct vadavur_timings *vadavur_timings_snapshot(struct vadavur_context *ctx);
void vadavur_print_timings(struct vadavur_context *ctx);
void vadavur_reset_timings(struct vadavur_context *ctx);

// Machine benchmarks (n_threads at least 1). The _str forms return report
// text valid until their next call; the others print it to standard error
// and return 0 (-1, with an empty report, for a thread count below 1).
// The copy test needs two blocks of about 1 GB.
const char *vadavur_bench_memcpy_str(int n_threads);
int vadavur_bench_memcpy(int n_threads);
const char *vadavur_bench_mul_mat_str(int n_threads);
int vadavur_bench_mul_mat(int n_threads);

// ==== end of results, timings and system information =======================

#ifdef __cplusplus
}
#endif
