// Voice-activity detection: the speech-detection model and its context, the
// per-window speech probabilities, the speech segments, and the pre-pass that
// trims a recording to its speech before a transcription.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "tesk-backend.h"
#include "vadavur-state.h"
#include "vadavur.h"

extern "C" {

typedef struct vadavur_vad_context_params {
    int32_t n_threads;  // threads of every graph computation
    bool use_gpu;
    int32_t gpu_device;
} vadavur_vad_context_params;

struct vadavur_vad_segments;

struct vadavur_vad_context_params vadavur_vad_default_context_params(void);
struct vadavur_vad_params vadavur_vad_default_params(void);

// Loaders; null on failure. Free the result with vadavur_vad_context_destroy.
struct vadavur_vad_context *vadavur_vad_init_from_file_with_params(const char *path_model,
                                                                   struct vadavur_vad_context_params params);
struct vadavur_vad_context *vadavur_vad_init_with_params(struct vadavur_model_reader *loader,
                                                         struct vadavur_vad_context_params params);
void vadavur_vad_context_destroy(struct vadavur_vad_context *vctx);

// One speech probability per window of n_window samples. The _no_reset form
// carries the recurrent state over from the previous call.
bool vadavur_vad_detect_speech(struct vadavur_vad_context *vctx, const float *samples, int n_samples);
bool vadavur_vad_detect_speech_no_reset(struct vadavur_vad_context *vctx, const float *samples,
                                        int n_samples);
void vadavur_vad_reset_state(struct vadavur_vad_context *vctx);
int vadavur_vad_n_probs(struct vadavur_vad_context *vctx);
float *vadavur_vad_probs(struct vadavur_vad_context *vctx);

// Speech segments (centiseconds) from the last probabilities, or from new
// samples; null on failure. Free with vadavur_vad_free_segments.
struct vadavur_vad_segments *vadavur_vad_segments_from_probs(struct vadavur_vad_context *vctx,
                                                             struct vadavur_vad_params params);
struct vadavur_vad_segments *vadavur_vad_segments_from_samples(struct vadavur_vad_context *vctx,
                                                               struct vadavur_vad_params params,
                                                               const float *samples, int n_samples);
int vadavur_vad_segments_n_segments(struct vadavur_vad_segments *segments);
float vadavur_vad_segments_get_segment_t0(struct vadavur_vad_segments *segments, int i_segment);
float vadavur_vad_segments_get_segment_t1(struct vadavur_vad_segments *segments, int i_segment);
void vadavur_vad_free_segments(struct vadavur_vad_segments *segments);

}  // extern "C"

struct vadavur_vad_segment {
    int64_t start = 0;  // centiseconds
    int64_t end = 0;
};

struct vadavur_vad_segments {
    std::vector<vadavur_vad_segment> data;
};

struct vadavur_vad_context {
    int32_t n_window = 0;
    int32_t n_context = 0;
    int32_t n_encoder_layers = 0;
    int32_t *encoder_in_channels = nullptr;
    int32_t *encoder_out_channels = nullptr;
    int32_t *kernel_sizes = nullptr;
    int32_t lstm_input_size = 0;
    int32_t lstm_hidden_size = 0;
    int32_t final_conv_in = 0;
    int32_t final_conv_out = 0;
    std::string model_type;
    std::string model_version;

    tesk_tensor *stft_forward_basis = nullptr;
    tesk_tensor *encoder_w[4] = {};
    tesk_tensor *encoder_b[4] = {};
    tesk_tensor *lstm_ih_weight = nullptr;
    tesk_tensor *lstm_hh_weight = nullptr;
    tesk_tensor *lstm_ih_bias = nullptr;
    tesk_tensor *lstm_hh_bias = nullptr;
    tesk_tensor *final_conv_weight = nullptr;
    tesk_tensor *final_conv_bias = nullptr;

    std::vector<tesk_context *> weight_ctxs;
    std::vector<tesk_backend_buffer_t> weight_buffers;
    std::map<std::string, tesk_tensor *> tensors;
    int n_loaded = 0;

    int32_t n_threads = 4;
    bool use_gpu = false;
    int32_t gpu_device = 0;

    std::vector<tesk_backend_t> backends;
    vadavur_sched sched;

    std::vector<uint8_t> state_ctx_mem;
    tesk_context *state_ctx = nullptr;
    tesk_tensor *h_state = nullptr;
    tesk_tensor *c_state = nullptr;
    tesk_backend_buffer_t state_buffer = nullptr;

    std::vector<float> probs;
    int64_t t_vad_us = 0;

    std::string path_model;
};

// The detection graph of one window over the context's weights and state.
tesk_cgraph *vadavur_vad_build_graph(vadavur_vad_context &vctx);

// Voice-activity pre-pass of a transcription: fills filtered with the speech
// of samples (left untouched when there is none) and the state's time tables.
bool vadavur_vad(vadavur_context *ctx, vadavur_state *state, const vadavur_full_params &params,
                 const float *samples, int n_samples, std::vector<float> &filtered);

// The second half of the pre-pass: joins the samples of the given segments
// into filtered and fills the state's time tables (nothing without segments).
bool vadavur_vad_filter_samples(vadavur_state *state, const vadavur_vad_segments &segments,
                                const vadavur_vad_params &vad_params, const float *samples, int n_samples,
                                std::vector<float> &filtered);
