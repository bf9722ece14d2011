// Constant tables of the speech engine: model size names, languages,
// alignment-head presets, weight names with the operation that reads each
// weight (speech and voice-activity models), the window tables of the
// spectrogram and the non-speech token texts. Built by static
// initialisation, read-only afterwards, so any thread may read them.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tesk.h"
#include "vadavur.h"

// Samples per spectrogram frame; also the FFT size and the window-table size.
#define VADAVUR_FRAME_SIZE 400

// Weight roles of the speech model. One kind may have a name in several
// systems (encoder, decoder, cross-attention).
enum vadavur_tensor_kind {
    VADAVUR_TENSOR_ENC_POS_EMBD,
    VADAVUR_TENSOR_DEC_POS_EMBD,
    VADAVUR_TENSOR_DEC_TOK_EMBD,
    VADAVUR_TENSOR_LN_W,
    VADAVUR_TENSOR_DEC_LN_B,
    VADAVUR_TENSOR_CONV1_W,
    VADAVUR_TENSOR_CONV1_B,
    VADAVUR_TENSOR_CONV2_W,
    VADAVUR_TENSOR_CONV2_B,
    VADAVUR_TENSOR_ENC_LN_POST_B,
    VADAVUR_TENSOR_MLP_LN_W,
    VADAVUR_TENSOR_MLP_LN_B,
    VADAVUR_TENSOR_MLP_0_W,
    VADAVUR_TENSOR_MLP_0_B,
    VADAVUR_TENSOR_MLP_2_W,
    VADAVUR_TENSOR_MLP_2_B,
    VADAVUR_TENSOR_ATTN_LN_W,
    VADAVUR_TENSOR_ATTN_LN_B,
    VADAVUR_TENSOR_ATTN_Q_W,
    VADAVUR_TENSOR_ATTN_Q_B,
    VADAVUR_TENSOR_ATTN_K_W,
    VADAVUR_TENSOR_ATTN_V_W,
    VADAVUR_TENSOR_ATTN_V_B,
    VADAVUR_TENSOR_ATTN_OUT_W,
    VADAVUR_TENSOR_ATTN_OUT_B,
};

// The part of the speech model a weight belongs to.
enum vadavur_system {
    VADAVUR_SYSTEM_ENCODER = 0,
    VADAVUR_SYSTEM_DECODER = 1,
    VADAVUR_SYSTEM_CROSS = 2,
};

// Model size class (0 unknown, 1 tiny .. 5 large) -> name.
extern const std::map<int32_t, std::string> vadavur_model_type_names;

// Language code -> (id, full name); the id is the offset of the language's
// token after the start-of-transcript token, so the ids never change.
extern const std::map<std::string, std::pair<int32_t, std::string>> vadavur_lang_table;

// Alignment-head preset (3..14) -> heads; the head arrays are static.
extern const std::map<int32_t, vadavur_aheads> vadavur_aheads_presets;

// System -> kind -> name format ("%d" is the block index).
extern const std::map<vadavur_system, std::map<vadavur_tensor_kind, const char *>> vadavur_tensor_names;
// Kind -> the operation whose support decides where the weight may live.
extern const std::map<vadavur_tensor_kind, tesk_op> vadavur_tensor_ops;

// Voice-activity model: tensor number (0..14) -> name, and -> operation.
extern const std::map<int32_t, const char *> vad_tensor_names;
extern const std::map<int32_t, tesk_op> vad_tensor_ops;

// Token texts suppressed when non-speech tokens are not wanted (UTF-8).
extern const std::vector<std::string> vadavur_non_speech_tokens;

// Window tables of the 400-point transform: sin and cos of 2*pi*i/400 and
// the periodic Hann window.
extern float vadavur_sin_table[VADAVUR_FRAME_SIZE];
extern float vadavur_cos_table[VADAVUR_FRAME_SIZE];
extern float vadavur_hann_window[VADAVUR_FRAME_SIZE];
