// The working state of one transcription stream: key/value caches, the
// decoder batch, one scheduler per graph, the decoder slots, the staging
// vectors and results; with the graph builders and evaluators that use it.
#pragma once

#include <stdint.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tesk-alloc.h"
#include "tesk-backend.h"
#include "vadavur-grammar.h"
#include "vadavur-mel.h"
#include "vadavur-model.h"

#define VADAVUR_BATCH_SEQ_MAX 8
#define VADAVUR_DECODER_SLOTS 8

// Voice-activity context, made on first use by the pre-pass.
struct vadavur_vad_context;

struct vadavur_kv_cell {
    int32_t pos = -1;  // -1: free
    int32_t delta = 0;
    std::set<int32_t> seq_id;
};

struct vadavur_kv_cache {
    uint32_t head = 0;  // first cell to try for the next batch
    uint32_t size = 0;  // cells
    uint32_t n = 0;     // cells in use by the current evaluation

    std::vector<vadavur_kv_cell> cells;

    tesk_tensor *k = nullptr;  // n_state x n_layer x size elements each
    tesk_tensor *v = nullptr;

    tesk_backend_buffer_t buffer = nullptr;
    std::vector<uint8_t> ctx_mem;  // holds the records of k and v
};

struct vadavur_batch {
    int32_t n_tokens = 0;

    int32_t *token = nullptr;
    int32_t *pos = nullptr;
    int32_t *n_seq_id = nullptr;
    int32_t **seq_id = nullptr;  // capacity + 1 entries, the last null
    int8_t *logits = nullptr;    // non-zero: copy this token's logits out
};

// One graph's scheduler and the bytes its graph-building context lives in.
struct vadavur_sched {
    tesk_backend_sched_t sched = nullptr;
    std::vector<uint8_t> meta;
};

struct vadavur_sequence {
    std::vector<vadavur_token_data> tokens;
    int32_t n_result = 0;
    double logprob_sum_all = 0.0;
    double logprob_sum = 0.0;
    double logprob_avg = 0.0;
    double entropy = 0.0;
    double score = 0.0;
};

// One decoder slot.
struct vadavur_decoder {
    vadavur_sequence sequence;
    vadavur_grammar_state grammar;

    int32_t batch_row = 0;          // row of the last decoder run holding this decoder's logits
    int32_t window_advance = 3000;  // frames the window advances when this decoder wins

    bool failed = false;
    bool completed = false;
    bool has_timestamp = false;

    std::vector<float> probs;
    std::vector<float> logits;
    std::vector<float> logprobs;
    std::vector<std::pair<double, int32_t>> logit_pairs;
    std::vector<double> draw_sums;  // running sums of probs for a draw, kept between steps

    std::mt19937 rng;
};

// Start and end of a speech stretch, in centiseconds of the recording and
// of the filtered audio.
struct vad_segment_info {
    int64_t orig_start = 0;
    int64_t orig_end = 0;
    int64_t vad_start = 0;
    int64_t vad_end = 0;
};

struct vad_time_mapping {
    int64_t vad_time = 0;   // centiseconds in the filtered audio
    int64_t orig_time = 0;  // centiseconds in the recording
};

// Alignment-head selection masks, one per text layer (null without heads).
struct vadavur_aheads_masks {
    std::vector<tesk_tensor *> m;
    tesk_context *ctx = nullptr;
    tesk_backend_buffer_t buffer = nullptr;
};

// Offload encoder handle; never made in this build.
struct quillon_encoder_context;

// One transcription result; filled by the transcription driver.
struct vadavur_segment {
    int64_t t0 = 0;
    int64_t t1 = 0;
    std::string text;
    float no_speech_prob = 0.0f;
    std::vector<vadavur_token_data> tokens;
    bool turn_next = false;
};

struct vadavur_state {
    int64_t sample_time_us = 0;
    int64_t encode_time_us = 0;
    int64_t decode_time_us = 0;
    int64_t batchd_time_us = 0;
    int64_t prompt_time_us = 0;
    int64_t mel_time_us = 0;

    int32_t n_sample = 0;
    int32_t n_encode = 0;
    int32_t n_decode = 0;
    int32_t n_batchd = 0;
    int32_t n_prompt = 0;
    int32_t n_fallback_p = 0;
    int32_t n_fallback_h = 0;

    int32_t kv_self_n_decoders = 0;  // decoders kv_self is sized for

    vadavur_kv_cache kv_self;   // decoder self-attention
    vadavur_kv_cache kv_cross;  // cross-attention keys and values of the current window
    vadavur_kv_cache kv_pad;    // staging of the flash-attention encoder

    vadavur_mel mel;

    vadavur_batch batch;

    vadavur_decoder decoders[VADAVUR_DECODER_SLOTS];

    std::vector<tesk_backend_t> backends;  // CPU last

    // Worker threads kept for the state's graphs (none with one thread).
    struct tesk_threadpool *cpu_pool = nullptr;
    int cpu_pool_threads = 0;

    vadavur_sched sched_conv;
    vadavur_sched sched_encode;
    vadavur_sched sched_cross;
    vadavur_sched sched_decode;

    tesk_tensor *embd_conv = nullptr;
    tesk_tensor *embd_enc = nullptr;

    std::vector<float> inp_mel;
    std::vector<float> inp_mask;

    std::vector<float> logits;  // n_tokens x n_vocab of the last decoder run

    std::vector<vadavur_segment> result_segments;
    std::vector<int32_t> prompt_carry;
    std::vector<int32_t> prompt_past;

    int32_t lang_id = 0;

    quillon_encoder_context *quillon_ctx = nullptr;

    int64_t token_ts_t_beg = 0;
    int64_t token_ts_t_last = 0;
    int32_t token_ts_tid_last = 0;
    std::vector<float> energy;

    float no_speech_prob = 0.0f;

    vadavur_aheads_masks aheads_masks;
    tesk_tensor *aheads_cross_QKs = nullptr;
    std::vector<float> aheads_cross_QKs_data;

    int32_t exp_n_audio_ctx = 0;  // encoder context override; 0: the model's

    vadavur_vad_context *vad_context = nullptr;
    std::vector<vad_segment_info> vad_segments;
    bool has_vad_segments = false;
    std::vector<vad_time_mapping> vad_mapping_table;
};

// ---- offload encoder (stubs in this build) ----

quillon_encoder_context *quillon_encoder_init(const char *path_model);
void quillon_encoder_encode(quillon_encoder_context *ctx, int n_frames, int n_mel, const float *mel,
                            float *out);
void quillon_encoder_free(quillon_encoder_context *ctx);

// ---- caches and batch ----

bool vadavur_kv_cache_init(vadavur_kv_cache &cache, tesk_backend_t backend, tesk_type wtype,
                           int64_t n_text_state, int64_t n_text_layer, int n_ctx);
void vadavur_kv_cache_release(vadavur_kv_cache &cache);
// Every cell free, no sequences, head 0 and the stored keys and values zeroed.
void vadavur_kv_cache_clear(vadavur_kv_cache &cache);
// Places a batch in n_tokens consecutive free cells from head on, wrapping
// once; false when there is no such run (head moved, cells untouched).
bool vadavur_kv_cache_find_slot(vadavur_kv_cache &cache, const vadavur_batch &batch);
// One past the highest used cell; 1 when no cell above 0 is used.
uint32_t vadavur_kv_cache_cell_max(const vadavur_kv_cache &cache);
// Drops sequence 0 from the cells at position p0 or later.
void vadavur_kv_cache_drop_from(vadavur_kv_cache &cache, int32_t p0);
// Drops sequence seq from every occupied cell.
void vadavur_kv_cache_drop_seq(vadavur_kv_cache &cache, int32_t seq);

vadavur_batch vadavur_batch_alloc(int32_t n_tokens, int32_t n_seq_max);
void vadavur_batch_release(vadavur_batch &batch);
// Positions n_past + i, sequence 0, logits wanted for the last token only.
void vadavur_batch_fill(vadavur_batch &batch, const int32_t *tokens, int n_tokens, int n_past);

// ---- alignment heads ----

std::vector<uint32_t> vadavur_aheads_for_layer(const vadavur_context_params &cparams, int il,
                                               int32_t n_text_layer, int32_t n_head);
bool aheads_masks_init(const vadavur_context_params &cparams, const vadavur_hparams &hparams,
                       vadavur_aheads_masks &aheads_masks, tesk_backend_t backend);
void aheads_masks_release(vadavur_aheads_masks &aheads_masks);

// ---- scheduling ----

bool vadavur_sched_graph_init(vadavur_sched &allocr, std::vector<tesk_backend_t> backends,
                              std::function<tesk_cgraph *()> &&get_graph);
bool vadavur_sched_graph_compute(tesk_backend_sched_t sched, tesk_cgraph *graph, int n_threads, bool reset);
// Threads the CPU work buffer is sized for when a state is made.
int vadavur_work_threads();
// Grows the CPU backend's work buffer to what graph needs on n_threads
// threads, its pages written now rather than in the first request; returns
// the buffer's size (0 without such a backend).
size_t vadavur_cpu_reserve_work(tesk_backend_t backend, const tesk_cgraph *graph, int n_threads);
// Gives the state's CPU backend a thread pool of n_threads workers that lives
// as long as the state, so graphs don't each start and join their threads.
void vadavur_state_use_threads(vadavur_state &state, int n_threads);
void vadavur_cpu_graph_compute(tesk_cgraph *graph, int n_threads);

// ---- graphs and evaluation ----

// Audio positions of the encoder: the override when set, else the model's.
int vadavur_n_audio_ctx(const vadavur_context &vctx, const vadavur_state &vstate);

tesk_cgraph *vadavur_graph_conv(vadavur_context &vctx, vadavur_state &vstate);
tesk_cgraph *vadavur_graph_encoder(vadavur_context &vctx, vadavur_state &vstate);
tesk_cgraph *vadavur_graph_cross(vadavur_context &vctx, vadavur_state &vstate);
bool vadavur_run_encoder(vadavur_context &vctx, vadavur_state &vstate, int mel_offset, int n_threads,
                         vadavur_abort_callback abort_callback, void *abort_callback_data);

tesk_cgraph *vadavur_graph_decoder(vadavur_context &vctx, vadavur_state &vstate, int32_t n_tokens,
                                   bool save_alignment_heads_QKs, bool worst_case);
bool vadavur_run_decoder(vadavur_context &vctx, vadavur_state &vstate, const vadavur_batch &batch,
                         int n_threads, bool save_alignment_heads_QKs, vadavur_abort_callback abort_callback,
                         void *abort_callback_data);
