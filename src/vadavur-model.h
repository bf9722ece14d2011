// The loaded speech model inside the engine: hyper-parameters, the weight
// tensors of the encoder and decoder blocks, the context record that owns
// them, the loader, and the choice of backends and weight buffer types.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tesk-backend.h"
#include "tesk.h"
#include "vadavur-mel.h"
#include "vadavur-tables.h"
#include "vadavur-vocab.h"
#include "vadavur.h"

#define VADAVUR_FILE_MAGIC 0x67676d6c

// Model size classes (names in vadavur_model_type_names).
enum vadavur_model_type {
    VADAVUR_MODEL_UNKNOWN = 0,
    VADAVUR_MODEL_TINY = 1,
    VADAVUR_MODEL_BASE = 2,
    VADAVUR_MODEL_SMALL = 3,
    VADAVUR_MODEL_MEDIUM = 4,
    VADAVUR_MODEL_LARGE = 5,
};

struct vadavur_hparams {
    int32_t n_vocab = 51864;
    int32_t n_audio_ctx = 1500;
    int32_t n_audio_state = 384;
    int32_t n_audio_head = 6;
    int32_t n_audio_layer = 4;
    int32_t n_text_ctx = 448;
    int32_t n_text_state = 384;
    int32_t n_text_head = 6;
    int32_t n_text_layer = 4;
    int32_t n_mels = 80;
    int32_t ftype = 1;  // weight file type code, without the quantization version
    float eps = 1e-5f;  // layer-norm epsilon; not stored in the file
};

struct vadavur_enc_layer {
    tesk_tensor *attn_ln_w = nullptr;
    tesk_tensor *attn_ln_b = nullptr;
    tesk_tensor *attn_out_w = nullptr;
    tesk_tensor *attn_out_b = nullptr;
    tesk_tensor *attn_q_w = nullptr;
    tesk_tensor *attn_q_b = nullptr;
    tesk_tensor *attn_k_w = nullptr;  // keys have no bias
    tesk_tensor *attn_v_w = nullptr;
    tesk_tensor *attn_v_b = nullptr;
    tesk_tensor *mlp_ln_w = nullptr;
    tesk_tensor *mlp_ln_b = nullptr;
    tesk_tensor *mlp_0_w = nullptr;
    tesk_tensor *mlp_0_b = nullptr;
    tesk_tensor *mlp_2_w = nullptr;
    tesk_tensor *mlp_2_b = nullptr;
};

struct vadavur_dec_layer {
    tesk_tensor *attn_ln_w = nullptr;
    tesk_tensor *attn_ln_b = nullptr;
    tesk_tensor *attn_out_w = nullptr;
    tesk_tensor *attn_out_b = nullptr;
    tesk_tensor *attn_q_w = nullptr;
    tesk_tensor *attn_q_b = nullptr;
    tesk_tensor *attn_k_w = nullptr;
    tesk_tensor *attn_v_w = nullptr;
    tesk_tensor *attn_v_b = nullptr;
    tesk_tensor *cross_attn_ln_w = nullptr;
    tesk_tensor *cross_attn_ln_b = nullptr;
    tesk_tensor *cross_attn_out_w = nullptr;
    tesk_tensor *cross_attn_out_b = nullptr;
    tesk_tensor *cross_attn_q_w = nullptr;
    tesk_tensor *cross_attn_q_b = nullptr;
    tesk_tensor *cross_attn_k_w = nullptr;
    tesk_tensor *cross_attn_v_w = nullptr;
    tesk_tensor *cross_attn_v_b = nullptr;
    tesk_tensor *mlp_ln_w = nullptr;
    tesk_tensor *mlp_ln_b = nullptr;
    tesk_tensor *mlp_0_w = nullptr;
    tesk_tensor *mlp_0_b = nullptr;
    tesk_tensor *mlp_2_w = nullptr;
    tesk_tensor *mlp_2_b = nullptr;
};

struct vadavur_model {
    int32_t type = VADAVUR_MODEL_UNKNOWN;

    vadavur_hparams hparams;
    vadavur_filters filters;

    tesk_tensor *enc_pos_embd = nullptr;
    tesk_tensor *enc_conv1_w = nullptr;
    tesk_tensor *enc_conv1_b = nullptr;
    tesk_tensor *enc_conv2_w = nullptr;
    tesk_tensor *enc_conv2_b = nullptr;
    tesk_tensor *enc_ln_post_w = nullptr;
    tesk_tensor *enc_ln_post_b = nullptr;

    tesk_tensor *dec_pos_embd = nullptr;
    tesk_tensor *dec_tok_embd = nullptr;
    tesk_tensor *dec_ln_w = nullptr;
    tesk_tensor *dec_ln_b = nullptr;

    std::vector<vadavur_enc_layer> enc_layers;
    std::vector<vadavur_dec_layer> dec_layers;

    std::vector<tesk_context *> weight_ctxs;            // one per weight buffer type, in order of first use
    std::vector<tesk_backend_buffer_t> weight_buffers;  // the weights' memory

    int32_t n_tensors_loaded = 0;
    std::map<std::string, tesk_tensor *> tensors;  // every weight by its file name
};

struct vadavur_context {
    int64_t load_time_us = 0;
    int64_t start_time_us = 0;

    tesk_type wtype = TESK_TYPE_F16;       // weight matrices, from the file
    tesk_type cache_type = TESK_TYPE_F16;  // key/value caches

    vadavur_context_params params = {};

    vadavur_model model;
    vadavur_vocab vocab;

    vadavur_state *state = nullptr;  // default state, owned

    std::string model_path;
};

// ---- loading ----

// Reads a model into a freshly constructed context; false (after an error
// line) on any failure. May throw; the entry points catch. input_bytes is the
// number of bytes the reader holds, -1 when it cannot tell: when known, a
// header whose weights could not be in the input is refused before they are
// allocated.
bool vadavur_model_load(vadavur_model_reader *loader, vadavur_context &vctx, int64_t input_bytes = -1);

// Reads up to n bytes through a model reader, asking again after a short read
// (pipes and sockets deliver what they have); stops when a read gives nothing.
// Returns the bytes read.
inline size_t vadavur_read_some(vadavur_model_reader *loader, void *dst, size_t n) {
    size_t got = 0;
    while (got < n) {
        const size_t r = loader->read(loader->context, (char *)dst + got, n - got);
        if (r == 0) break;
        got += r < n - got ? r : n - got;
    }
    return got;
}

// Reads exactly n bytes through a model reader; fewer means the file ended early.
inline bool vadavur_read_exact(vadavur_model_reader *loader, void *dst, size_t n) {
    return vadavur_read_some(loader, dst, n) == n;
}

template <typename T>
bool vadavur_read_value(vadavur_model_reader *loader, T &dst) {
    return vadavur_read_exact(loader, &dst, sizeof(dst));
}

// ---- backends and weight buffer types ----

using vadavur_buft_list = std::vector<std::pair<tesk_backend_dev_t, tesk_backend_buffer_type_t>>;

// Whether a device is a discrete or integrated GPU; false for none.
bool vadavur_dev_is_gpu(tesk_backend_dev_t dev);

// Backends of a state, CPU last. Throws when no CPU backend can be made.
std::vector<tesk_backend_t> vadavur_backend_init(const vadavur_context_params &params);
// Buffer types a weight may live in, in order of preference.
vadavur_buft_list vadavur_collect_weight_bufts(const vadavur_context_params &params);
// The first buffer type of the list that can serve the weight for op; null
// when none can. w must not have a buffer yet.
tesk_backend_buffer_type_t vadavur_select_weight_buft(const vadavur_hparams &hparams, tesk_tensor *w,
                                                      tesk_op op, vadavur_buft_list buft_list);
