// Reading a speech model file: hyper-parameters, mel filter bank and
// vocabulary, then one weight tensor per record, placed in the buffer type
// chosen for it. Everything read is checked before it is used, so a broken
// file fails with a log line instead of crashing or loading garbage.
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <stdexcept>

#include "tesk-alloc.h"
#include "vadavur-log.h"
#include "vadavur-model.h"
#include "vadavur-state.h"

namespace {

const char *const kFunc = "vadavur_model_load";

// Bounds far beyond any real model; they keep sizes computable and stop a
// corrupt header from asking for absurd amounts of memory.
constexpr int32_t kMaxVocab = 1 << 20;
constexpr int32_t kMaxCtx = 1 << 16;
constexpr int32_t kMaxState = 1 << 14;
// The compute graphs hold 4096 nodes: a decoder of 56 layers outgrows them and
// setting up its state stops the program on an assertion. 48 keeps a margin
// (flash attention off, alignment heads on every layer) over the deepest real
// model's 32.
constexpr int32_t kMaxLayer = 48;
constexpr int32_t kMaxMels = 1 << 10;
constexpr int32_t kMaxFft = 201;  // bins of a 400-point transform of real samples
constexpr uint32_t kMaxWordLength = 1 << 16;
constexpr int32_t kMaxNameLength = 1 << 10;
// All weights together: over twice the largest real model in F32. The weights
// are allocated before any record is read, so without this a header of a few
// hundred bytes could ask for terabytes. Fuzzing builds lower it to what their
// memory limit allows.
#ifndef VADAVUR_MAX_WEIGHT_BYTES
#define VADAVUR_MAX_WEIGHT_BYTES ((int64_t)16 << 30)
#endif
constexpr int64_t kMaxWeightBytes = VADAVUR_MAX_WEIGHT_BYTES;
// What a state needs besides the weights grows with products of the
// hyper-parameters that no weight has (positions squared times heads, the
// logits of every text position, layers times width times positions). With
// the weights bounded by the input, these bounds keep a state within a small
// multiple of it. Real models need about their weights' size or less; the
// floor covers small models of very few bits per weight.
constexpr int64_t kStateFloorBytes = (int64_t)1 << 30;
constexpr int64_t kStatePerWeightByte = 16;

// Number of synthetic-token classes of the vocabulary: ids up to this one
// are regular tokens of an English-only model.
constexpr int32_t kVocabEnglish = 51864;

bool fail_truncated(const char *what) {
    vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: unexpected end of model file while reading %s\n", kFunc,
                     what);
    return false;
}

bool fail_hparam(const char *name, int32_t value) {
    vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: invalid model (bad %s value %d)\n", kFunc, name, value);
    return false;
}

// Every hyper-parameter must describe a model the graphs can be built for.
bool check_hparams(const vadavur_hparams &hp, tesk_type wtype) {
    struct range {
        const char *name;
        int32_t value;
        int32_t lo;
        int32_t hi;
    };
    const range ranges[] = {
        {"n_vocab", hp.n_vocab, 1, kMaxVocab},
        {"n_audio_ctx", hp.n_audio_ctx, 1, kMaxCtx},
        {"n_audio_state", hp.n_audio_state, 1, kMaxState},
        {"n_audio_head", hp.n_audio_head, 1, kMaxState},
        {"n_audio_layer", hp.n_audio_layer, 1, kMaxLayer},
        {"n_text_ctx", hp.n_text_ctx, 1, kMaxCtx},
        {"n_text_state", hp.n_text_state, 1, kMaxState},
        {"n_text_head", hp.n_text_head, 1, kMaxState},
        {"n_text_layer", hp.n_text_layer, 1, kMaxLayer},
        {"n_mels", hp.n_mels, 1, kMaxMels},
    };
    for (const range &r : ranges) {
        if (r.value < r.lo || r.value > r.hi) return fail_hparam(r.name, r.value);
    }

    if (hp.n_audio_state % hp.n_audio_head != 0) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                         "%s: invalid model (n_audio_state %d is not a multiple of n_audio_head %d)\n", kFunc,
                         hp.n_audio_state, hp.n_audio_head);
        return false;
    }
    if (hp.n_text_state % hp.n_text_head != 0) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                         "%s: invalid model (n_text_state %d is not a multiple of n_text_head %d)\n", kFunc,
                         hp.n_text_state, hp.n_text_head);
        return false;
    }

    // The cross-attention projects encoder frames with text-width weights.
    if (hp.n_audio_state != hp.n_text_state) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                         "%s: invalid model (n_audio_state %d differs from n_text_state %d)\n", kFunc,
                         hp.n_audio_state, hp.n_text_state);
        return false;
    }

    // Rows of quantized weights are whole blocks.
    const int64_t blck = tesk_blck_size(wtype);
    const int32_t widths[] = {hp.n_audio_state, hp.n_text_state};
    for (int32_t width : widths) {
        if (width % blck != 0) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                             "%s: invalid model (width %d is not a multiple of the %s block size %d)\n",
                             kFunc, width, tesk_type_name(wtype), (int)blck);
            return false;
        }
    }
    return true;
}

// Bytes of the largest buffers a state sets up or fills that grow faster
// than the weights: an upper estimate, with float elements throughout.
int64_t state_bytes_estimate(const vadavur_hparams &hp) {
    const int64_t ctx_a = hp.n_audio_ctx;
    const int64_t ctx_t = hp.n_text_ctx;
    const int64_t pad_a = (ctx_a + 255) / 256 * 256;  // caches round positions up to 256
    const int64_t pad_t = (ctx_t + 255) / 256 * 256;
    int64_t n = 0;
    n += 2 * (int64_t)hp.n_vocab * ctx_t;  // logits kept, and the decoder graph's
    n += ctx_a * ctx_a * hp.n_audio_head;  // encoder attention scores
    n += ctx_t * pad_t * hp.n_text_head;   // decoder self-attention scores
    n += ctx_t * ctx_a * hp.n_text_head;   // cross-attention scores
    n += 2 * (int64_t)hp.n_text_layer * hp.n_text_state *
         (VADAVUR_DECODER_SLOTS * pad_t + pad_a);  // self caches of every decoder, cross cache
    return n * (int64_t)sizeof(float);
}

// A state that would take far more memory than the weights justify.
bool check_state_size(const vadavur_hparams &hp, int64_t weight_bytes) {
    const int64_t need = state_bytes_estimate(hp);
    const int64_t allowed = std::max(kStateFloorBytes, kStatePerWeightByte * weight_bytes);
    if (need <= allowed) return true;
    vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                     "%s: invalid model (a state would need about %.2f GB for weights of %.2f GB)\n", kFunc,
                     need / 1e9, weight_bytes / 1e9);
    return false;
}

// Whether the ftype code names an element type the file-type mapping knows.
bool ftype_is_known(int32_t ftype) {
    return (ftype >= 0 && ftype <= 3) || (ftype >= 7 && ftype <= 28);
}

// a * b, or -1 when the product does not fit or an operand is negative.
int64_t checked_mul(int64_t a, int64_t b) {
    if (a < 0 || b < 0) return -1;
    if (b != 0 && a > INT64_MAX / b) return -1;
    return a * b;
}

// prefix, the decimal number and "]" in buf: the made-up token texts, built
// without a string per token.
std::string_view numbered_text(char (&buf)[48], const char *prefix, int32_t number) {
    const size_t len = strlen(prefix);
    memcpy(buf, prefix, len);
    char *end = std::to_chars(buf + len, buf + sizeof(buf) - 1, number).ptr;
    *end++ = ']';
    return std::string_view(buf, (size_t)(end - buf));
}

// Text the loader makes up for an id the file gives none; lang holds a
// language token's text. Throws for a language slot without a language.
std::string_view made_up_text(const vadavur_vocab &vocab, int32_t i, int32_t n_langs, char (&buf)[48],
                              std::string &lang) {
    if (i > vocab.token_beg) return numbered_text(buf, "[_TT_", i - vocab.token_beg);
    if (i == vocab.token_eot) return "[_EOT_]";
    if (i == vocab.token_sot) return "[_SOT_]";
    if (i == vocab.token_translate) return "[_TRANSLATE_]";
    if (i == vocab.token_transcribe) return "[_TRANSCRIBE_]";
    if (i == vocab.token_solm) return "[_SOLM_]";
    if (i == vocab.token_prev) return "[_PREV_]";
    if (i == vocab.token_nosp) return "[_NOSP_]";
    if (i == vocab.token_not) return "[_NOT_]";
    if (i == vocab.token_beg) return "[_BEG_]";
    if (i <= vocab.token_sot || i > vocab.token_sot + n_langs) return numbered_text(buf, "[_extra_token_", i);
    const char *code = vadavur_lang_str(i - vocab.token_sot - 1);
    if (!code) throw std::runtime_error(vadavur_format("no language for token %d", i));
    lang.assign("[_LANG_").append(code).append("]");
    return lang;
}

struct weight_def {
    tesk_tensor **member;
    vadavur_tensor_kind kind;
    vadavur_system system;
    int layer;
    tesk_type type;
    int64_t ne[3];
    int n_dims;
};

}  // namespace

// Creates one weight in the tensor context of the buffer type chosen for it
// and records it under its file name.
static tesk_tensor *vadavur_create_weight_tensor(
    vadavur_model &model, const vadavur_buft_list &buft_list,
    std::vector<std::pair<tesk_backend_buffer_type_t, tesk_context *>> &ctx_map, int n_tensors,
    vadavur_tensor_kind kind, vadavur_system system, tesk_tensor *meta, int layer) {
    const tesk_op op = vadavur_tensor_ops.at(kind);
    const char *name_format = vadavur_tensor_names.at(system).at(kind);

    tesk_backend_buffer_type_t buft = vadavur_select_weight_buft(model.hparams, meta, op, buft_list);
    if (!buft) {
        throw std::runtime_error(
            vadavur_format("failed to find a compatible buffer type for tensor %s", name_format));
    }

    // One tensor context per buffer type, in order of first use.
    tesk_context *ctx = nullptr;
    for (const auto &entry : ctx_map) {
        if (entry.first == buft) ctx = entry.second;
    }
    if (!ctx) {
        tesk_init_params params = {(size_t)n_tensors * tesk_tensor_overhead(), nullptr, true};
        ctx = tesk_context_create(params);
        if (!ctx) throw std::runtime_error("failed to create tesk context");
        ctx_map.emplace_back(buft, ctx);
        model.weight_ctxs.push_back(ctx);
    }

    tesk_tensor *tensor = tesk_dup_tensor(ctx, meta);
    // The name format has one "%d" for block weights and none otherwise.
    const std::string name = vadavur_format(name_format, layer);
    tesk_set_name(tensor, name.c_str());
    model.tensors[name] = tensor;
    return tensor;
}

bool vadavur_model_load(vadavur_model_reader *loader, vadavur_context &vctx, int64_t input_bytes) {
    vadavur_log_emit_info("%s: loading model\n", kFunc);

    const int64_t t_start_us = tesk_time_us();
    vctx.start_time_us = t_start_us;

    vadavur_model &model = vctx.model;
    vadavur_vocab &vocab = vctx.vocab;

    // magic
    {
        uint32_t magic = 0;
        if (!vadavur_read_value(loader, magic) || magic != VADAVUR_FILE_MAGIC) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: invalid model data (bad magic)\n", kFunc);
            return false;
        }
    }

    // Bytes read before the tensor records.
    int64_t header_bytes = sizeof(uint32_t);
    // Ids from `first` on get made-up texts at the end.
    struct {
        int32_t first = INT32_MAX;
        int32_t n_langs = 0;
    } made_up;

    // hyper-parameters
    {
        vadavur_hparams &hp = model.hparams;
        int32_t fields[11];
        if (!vadavur_read_exact(loader, fields, sizeof(fields)))
            return fail_truncated("the hyper-parameters");
        header_bytes += sizeof(fields);
        hp.n_vocab = fields[0];
        hp.n_audio_ctx = fields[1];
        hp.n_audio_state = fields[2];
        hp.n_audio_head = fields[3];
        hp.n_audio_layer = fields[4];
        hp.n_text_ctx = fields[5];
        hp.n_text_state = fields[6];
        hp.n_text_head = fields[7];
        hp.n_text_layer = fields[8];
        hp.n_mels = fields[9];
        hp.ftype = fields[10];

        std::string type_suffix;
        switch (hp.n_audio_layer) {
            case 4:
                model.type = VADAVUR_MODEL_TINY;
                break;
            case 6:
                model.type = VADAVUR_MODEL_BASE;
                break;
            case 12:
                model.type = VADAVUR_MODEL_SMALL;
                break;
            case 24:
                model.type = VADAVUR_MODEL_MEDIUM;
                break;
            case 32:
                model.type = VADAVUR_MODEL_LARGE;
                if (hp.n_vocab == 51866) type_suffix = " v3";
                break;
            default:
                model.type = VADAVUR_MODEL_UNKNOWN;
                break;
        }

        const int32_t qntvr = hp.ftype / 1000;
        hp.ftype %= 1000;

        if (!ftype_is_known(hp.ftype)) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: invalid model (bad ftype value %d)\n", kFunc,
                             hp.ftype);
            return false;
        }
        vctx.wtype = tesk_ftype_to_type(hp.ftype);

        vadavur_log_emit_info("%s: n_vocab       = %d\n", kFunc, hp.n_vocab);
        vadavur_log_emit_info("%s: n_audio_ctx   = %d\n", kFunc, hp.n_audio_ctx);
        vadavur_log_emit_info("%s: n_audio_state = %d\n", kFunc, hp.n_audio_state);
        vadavur_log_emit_info("%s: n_audio_head  = %d\n", kFunc, hp.n_audio_head);
        vadavur_log_emit_info("%s: n_audio_layer = %d\n", kFunc, hp.n_audio_layer);
        vadavur_log_emit_info("%s: n_text_ctx    = %d\n", kFunc, hp.n_text_ctx);
        vadavur_log_emit_info("%s: n_text_state  = %d\n", kFunc, hp.n_text_state);
        vadavur_log_emit_info("%s: n_text_head   = %d\n", kFunc, hp.n_text_head);
        vadavur_log_emit_info("%s: n_text_layer  = %d\n", kFunc, hp.n_text_layer);
        vadavur_log_emit_info("%s: n_mels        = %d\n", kFunc, hp.n_mels);
        vadavur_log_emit_info("%s: ftype         = %d\n", kFunc, hp.ftype);
        vadavur_log_emit_info("%s: qntvr         = %d\n", kFunc, qntvr);
        const auto type_name = vadavur_model_type_names.find(model.type);
        vadavur_log_emit_info("%s: type          = %d (%s%s)\n", kFunc, model.type,
                              type_name != vadavur_model_type_names.end() ? type_name->second.c_str() : "",
                              type_suffix.c_str());

        if (!check_hparams(hp, vctx.wtype)) return false;
    }

    // mel filter bank
    {
        vadavur_filters &filters = model.filters;
        if (!vadavur_read_value(loader, filters.n_mel) || !vadavur_read_value(loader, filters.n_fft)) {
            return fail_truncated("the filter bank");
        }
        if (filters.n_mel != model.hparams.n_mels) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                             "%s: invalid model (filter bank has %d bands, expected %d)\n", kFunc,
                             filters.n_mel, model.hparams.n_mels);
            return false;
        }
        if (filters.n_fft < 1 || filters.n_fft > kMaxFft) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: invalid model (bad n_fft value %d)\n", kFunc,
                             filters.n_fft);
            return false;
        }
        filters.data.resize((size_t)filters.n_mel * (size_t)filters.n_fft);
        if (!vadavur_read_exact(loader, filters.data.data(), filters.data.size() * sizeof(float))) {
            return fail_truncated("the filter bank");
        }
        header_bytes += 2 * sizeof(int32_t) + (int64_t)(filters.data.size() * sizeof(float));
    }

    // vocabulary
    {
        int32_t n_words = 0;
        if (!vadavur_read_value(loader, n_words)) return fail_truncated("the vocabulary");
        header_bytes += sizeof(n_words);
        if (n_words < 0 || n_words > kMaxVocab) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: invalid model (bad n_words value %d)\n", kFunc,
                             n_words);
            return false;
        }

        std::string word;
        for (int32_t i = 0; i < n_words; i++) {
            uint32_t len = 0;
            if (!vadavur_read_value(loader, len)) return fail_truncated("the vocabulary");
            if (len > kMaxWordLength) {
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                                 "%s: invalid model (token %d has a text of %u bytes)\n", kFunc, i, len);
                return false;
            }
            word.resize(len);
            if (len > 0 && !vadavur_read_exact(loader, &word[0], len))
                return fail_truncated("the vocabulary");
            vocab.texts.append(word);
            header_bytes += sizeof(len) + len;
        }

        vocab.n_vocab = model.hparams.n_vocab;
        const bool multilingual = vocab.n_vocab > kVocabEnglish;
        if (multilingual) {
            const int32_t dt = vocab.n_vocab - kVocabEnglish;
            vocab.token_eot++;
            vocab.token_sot++;
            vocab.token_translate += dt;
            vocab.token_transcribe += dt;
            vocab.token_solm += dt;
            vocab.token_prev += dt;
            vocab.token_nosp += dt;
            vocab.token_not += dt;
            vocab.token_beg += dt;
        }

        // Every special token, and at least the first timestamp, must be an
        // id of the output layer.
        if (vocab.n_vocab <= vocab.token_beg) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                             "%s: invalid model (n_vocab %d is too small for its special tokens)\n", kFunc,
                             vocab.n_vocab);
            return false;
        }

        const int32_t n_langs = vocab.n_vocab - 51765 - (multilingual ? 1 : 0);

        if (n_words < vocab.n_vocab) {
            vadavur_log_emit_info("%s: adding %d extra tokens\n", kFunc, vocab.n_vocab - n_words);
            // The texts themselves are made once the whole file has loaded:
            // a broken file is refused without them. Only a language slot
            // can fail; the slots come before the other made-up texts that
            // could follow, so the first failing one is found here.
            made_up.first = n_words;
            made_up.n_langs = n_langs;
            char buf[48];
            std::string lang;
            const int32_t last = std::min({vocab.n_vocab - 1, vocab.token_beg, vocab.token_sot + n_langs});
            for (int32_t i = std::max(n_words, vocab.token_sot + 1); i <= last; i++) {
                made_up_text(vocab, i, n_langs, buf, lang);
            }
        }

        vadavur_log_emit_info("%s: n_langs       = %d\n", kFunc, n_langs);
    }

    // weight tensors: records without data, one context per buffer type
    const vadavur_hparams &hp = model.hparams;
    const int n_audio_layer = hp.n_audio_layer;
    const int n_text_layer = hp.n_text_layer;
    const int n_tensors = 25 + 15 * n_audio_layer + 24 * n_text_layer;
    {
        model.enc_layers.resize(n_audio_layer);
        model.dec_layers.resize(n_text_layer);

        const tesk_type W = vctx.wtype;
        const tesk_type C = W == TESK_TYPE_F32 ? TESK_TYPE_F32 : TESK_TYPE_F16;
        const tesk_type F = TESK_TYPE_F32;
        const int64_t A = hp.n_audio_state;
        const int64_t T = hp.n_text_state;

        std::vector<weight_def> defs;
        const auto add = [&](tesk_tensor **member, vadavur_tensor_kind kind, vadavur_system system, int layer,
                             tesk_type type, std::initializer_list<int64_t> ne) {
            weight_def s{member, kind, system, layer, type, {1, 1, 1}, (int)ne.size()};
            std::copy(ne.begin(), ne.end(), s.ne);
            defs.push_back(s);
        };

        const vadavur_system ENC = VADAVUR_SYSTEM_ENCODER;
        const vadavur_system DEC = VADAVUR_SYSTEM_DECODER;
        const vadavur_system CRS = VADAVUR_SYSTEM_CROSS;

        add(&model.enc_pos_embd, VADAVUR_TENSOR_ENC_POS_EMBD, ENC, -1, F, {A, hp.n_audio_ctx});
        add(&model.enc_conv1_w, VADAVUR_TENSOR_CONV1_W, ENC, -1, C, {3, hp.n_mels, A});
        add(&model.enc_conv1_b, VADAVUR_TENSOR_CONV1_B, ENC, -1, F, {1, A});
        add(&model.enc_conv2_w, VADAVUR_TENSOR_CONV2_W, ENC, -1, C, {3, A, A});
        add(&model.enc_conv2_b, VADAVUR_TENSOR_CONV2_B, ENC, -1, F, {1, A});
        add(&model.enc_ln_post_w, VADAVUR_TENSOR_LN_W, ENC, -1, F, {A});
        add(&model.enc_ln_post_b, VADAVUR_TENSOR_ENC_LN_POST_B, ENC, -1, F, {A});
        for (int i = 0; i < n_audio_layer; ++i) {
            vadavur_enc_layer &l = model.enc_layers[i];
            add(&l.mlp_ln_w, VADAVUR_TENSOR_MLP_LN_W, ENC, i, F, {A});
            add(&l.mlp_ln_b, VADAVUR_TENSOR_MLP_LN_B, ENC, i, F, {A});
            add(&l.mlp_0_w, VADAVUR_TENSOR_MLP_0_W, ENC, i, W, {A, 4 * A});
            add(&l.mlp_0_b, VADAVUR_TENSOR_MLP_0_B, ENC, i, F, {4 * A});
            add(&l.mlp_2_w, VADAVUR_TENSOR_MLP_2_W, ENC, i, W, {4 * A, A});
            add(&l.mlp_2_b, VADAVUR_TENSOR_MLP_2_B, ENC, i, F, {A});
            add(&l.attn_ln_w, VADAVUR_TENSOR_ATTN_LN_W, ENC, i, F, {A});
            add(&l.attn_ln_b, VADAVUR_TENSOR_ATTN_LN_B, ENC, i, F, {A});
            add(&l.attn_q_w, VADAVUR_TENSOR_ATTN_Q_W, ENC, i, W, {A, A});
            add(&l.attn_q_b, VADAVUR_TENSOR_ATTN_Q_B, ENC, i, F, {A});
            add(&l.attn_k_w, VADAVUR_TENSOR_ATTN_K_W, ENC, i, W, {A, A});
            add(&l.attn_v_w, VADAVUR_TENSOR_ATTN_V_W, ENC, i, W, {A, A});
            add(&l.attn_v_b, VADAVUR_TENSOR_ATTN_V_B, ENC, i, F, {A});
            add(&l.attn_out_w, VADAVUR_TENSOR_ATTN_OUT_W, ENC, i, W, {A, A});
            add(&l.attn_out_b, VADAVUR_TENSOR_ATTN_OUT_B, ENC, i, F, {A});
        }

        add(&model.dec_pos_embd, VADAVUR_TENSOR_DEC_POS_EMBD, DEC, -1, F, {T, hp.n_text_ctx});
        add(&model.dec_tok_embd, VADAVUR_TENSOR_DEC_TOK_EMBD, DEC, -1, W, {T, hp.n_vocab});
        add(&model.dec_ln_w, VADAVUR_TENSOR_LN_W, DEC, -1, F, {T});
        add(&model.dec_ln_b, VADAVUR_TENSOR_DEC_LN_B, DEC, -1, F, {T});
        for (int i = 0; i < n_text_layer; ++i) {
            vadavur_dec_layer &l = model.dec_layers[i];
            add(&l.mlp_ln_w, VADAVUR_TENSOR_MLP_LN_W, DEC, i, F, {T});
            add(&l.mlp_ln_b, VADAVUR_TENSOR_MLP_LN_B, DEC, i, F, {T});
            add(&l.mlp_0_w, VADAVUR_TENSOR_MLP_0_W, DEC, i, W, {T, 4 * T});
            add(&l.mlp_0_b, VADAVUR_TENSOR_MLP_0_B, DEC, i, F, {4 * T});
            add(&l.mlp_2_w, VADAVUR_TENSOR_MLP_2_W, DEC, i, W, {4 * T, T});
            add(&l.mlp_2_b, VADAVUR_TENSOR_MLP_2_B, DEC, i, F, {T});
            add(&l.attn_ln_w, VADAVUR_TENSOR_ATTN_LN_W, DEC, i, F, {T});
            add(&l.attn_ln_b, VADAVUR_TENSOR_ATTN_LN_B, DEC, i, F, {T});
            add(&l.attn_q_w, VADAVUR_TENSOR_ATTN_Q_W, DEC, i, W, {T, T});
            add(&l.attn_q_b, VADAVUR_TENSOR_ATTN_Q_B, DEC, i, F, {T});
            add(&l.attn_k_w, VADAVUR_TENSOR_ATTN_K_W, DEC, i, W, {T, T});
            add(&l.attn_v_w, VADAVUR_TENSOR_ATTN_V_W, DEC, i, W, {T, T});
            add(&l.attn_v_b, VADAVUR_TENSOR_ATTN_V_B, DEC, i, F, {T});
            add(&l.attn_out_w, VADAVUR_TENSOR_ATTN_OUT_W, DEC, i, W, {T, T});
            add(&l.attn_out_b, VADAVUR_TENSOR_ATTN_OUT_B, DEC, i, F, {T});
            add(&l.cross_attn_ln_w, VADAVUR_TENSOR_ATTN_LN_W, CRS, i, F, {T});
            add(&l.cross_attn_ln_b, VADAVUR_TENSOR_ATTN_LN_B, CRS, i, F, {T});
            add(&l.cross_attn_q_w, VADAVUR_TENSOR_ATTN_Q_W, CRS, i, W, {T, T});
            add(&l.cross_attn_q_b, VADAVUR_TENSOR_ATTN_Q_B, CRS, i, F, {T});
            add(&l.cross_attn_k_w, VADAVUR_TENSOR_ATTN_K_W, CRS, i, W, {T, T});
            add(&l.cross_attn_v_w, VADAVUR_TENSOR_ATTN_V_W, CRS, i, W, {T, T});
            add(&l.cross_attn_v_b, VADAVUR_TENSOR_ATTN_V_B, CRS, i, F, {T});
            add(&l.cross_attn_out_w, VADAVUR_TENSOR_ATTN_OUT_W, CRS, i, W, {T, T});
            add(&l.cross_attn_out_b, VADAVUR_TENSOR_ATTN_OUT_B, CRS, i, F, {T});
        }

        int64_t weight_bytes = 0;
        for (const weight_def &s : defs) {
            // Every extent is capped above, so this product cannot overflow.
            weight_bytes += (int64_t)tesk_row_size(s.type, s.ne[0]) * s.ne[1] * s.ne[2];
        }
        if (weight_bytes > kMaxWeightBytes) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                             "%s: invalid model (its weights would take %.2f GB, more than any real model)\n",
                             kFunc, weight_bytes / 1e9);
            return false;
        }
        // Every weight's data follows in a record, unless the input ends
        // with the vocabulary (at most the 12 bytes of a record header are
        // left then): that file loads as a model without contents.
        const int64_t rest = input_bytes - header_bytes;
        if (input_bytes >= 0 && rest > 12 && weight_bytes > rest) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                             "%s: invalid model (its weights take %lld bytes, but only %lld bytes follow the "
                             "vocabulary)\n",
                             kFunc, (long long)weight_bytes, (long long)rest);
            return false;
        }
        if (!check_state_size(hp, weight_bytes)) return false;

        const vadavur_buft_list buft_list = vadavur_collect_weight_bufts(vctx.params);
        tesk_init_params params = {(size_t)n_tensors * tesk_tensor_overhead(), nullptr, true};
        tesk_context *ctx_meta = tesk_context_create(params);

        std::vector<std::pair<tesk_backend_buffer_type_t, tesk_context *>> ctx_map;
        try {
            for (const weight_def &s : defs) {
                tesk_tensor *meta = nullptr;
                switch (s.n_dims) {
                    case 1:
                        meta = tesk_new_tensor_1d(ctx_meta, s.type, s.ne[0]);
                        break;
                    case 2:
                        meta = tesk_new_tensor_2d(ctx_meta, s.type, s.ne[0], s.ne[1]);
                        break;
                    default:
                        meta = tesk_new_tensor_3d(ctx_meta, s.type, s.ne[0], s.ne[1], s.ne[2]);
                        break;
                }
                *s.member = vadavur_create_weight_tensor(model, buft_list, ctx_map, n_tensors, s.kind,
                                                         s.system, meta, s.layer);
            }
        } catch (...) {
            tesk_context_free(ctx_meta);
            throw;
        }
        tesk_context_free(ctx_meta);

        for (const auto &entry : ctx_map) {
            tesk_backend_buffer_type_t buft = entry.first;
            tesk_context *ctx = entry.second;
            tesk_backend_buffer_t buf = tesk_backend_alloc_ctx_tensors_from_buft(ctx, buft);
            if (!buf) {
                // Weights without memory must never receive data.
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to allocate memory for the %s weights\n",
                                 kFunc, tesk_backend_buft_name(buft));
                return false;
            }
            model.weight_buffers.push_back(buf);
            vadavur_log_emit_info("%s: %12s total size = %8.2f MB\n", kFunc, tesk_backend_buffer_name(buf),
                                  tesk_backend_buffer_get_size(buf) / 1e6);
        }
    }

    // tensor records
    {
        size_t total_size = 0;
        model.n_tensors_loaded = 0;

        std::set<std::string> loaded;
        std::vector<char> read_buf;
        std::string name;

        while (true) {
            // The list ends where the input ends. A header cut short is a
            // truncated file; a header that exhausts the input has no data
            // behind it and counts as the end (readers that cannot tell how
            // much they delivered stop here too).
            int32_t header[3] = {0, 0, 0};
            const size_t got = vadavur_read_some(loader, header, sizeof(header));
            if (got == 0) break;
            if (got == sizeof(header) && loader->eof(loader->context)) break;
            if (got != sizeof(header)) return fail_truncated("a tensor record");

            const int32_t n_dims = header[0];
            const int32_t length = header[1];
            const int32_t ttype = header[2];

            if ((uint32_t)n_dims > 4) {
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                                 "%s: invalid n_dims %d in model file (expected 0 <= n_dims <= 4)\n", kFunc,
                                 n_dims);
                return false;
            }
            if ((uint32_t)ttype > (uint32_t)TESK_TYPE_COUNT - 1) {
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                                 "%s: invalid ttype %d in model file (expected 0 <= ttype < %d)\n", kFunc,
                                 ttype, (int)TESK_TYPE_COUNT);
                return false;
            }

            int32_t ne[4] = {1, 1, 1, 1};
            int64_t nelements = 1;
            for (int i = 0; i < n_dims; ++i) {
                if (!vadavur_read_value(loader, ne[i])) return fail_truncated("a tensor record");
                nelements = nelements < 0 ? -1 : checked_mul(nelements, ne[i]);
            }

            if (length < 0 || length > kMaxNameLength) {
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: invalid tensor name length %d in model file\n",
                                 kFunc, length);
                return false;
            }
            name.assign((size_t)length, '\0');
            if (!vadavur_read_exact(loader, &name[0], (size_t)length)) return fail_truncated("a tensor name");

            const auto it = model.tensors.find(name);
            if (it == model.tensors.end()) {
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: unknown tensor '%s' in model file\n", kFunc,
                                 name.c_str());
                return false;
            }
            tesk_tensor *tensor = it->second;

            if (tesk_nelements(tensor) != nelements) {
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: tensor '%s' has wrong size in model file\n",
                                 kFunc, name.c_str());
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: shape: [%d, %d, %d], expected: [%d, %d, %d]\n",
                                 kFunc, ne[0], ne[1], ne[2], (int)tensor->ne[0], (int)tensor->ne[1],
                                 (int)tensor->ne[2]);
                return false;
            }

            if (tensor->ne[0] != ne[0] || tensor->ne[1] != ne[1] || tensor->ne[2] != ne[2]) {
                vadavur_log_emit(
                    TESK_LOG_LEVEL_ERROR,
                    "%s: tensor '%s' has wrong shape in model file: got [%d, %d, %d], expected [%d, %d, "
                    "%d]\n",
                    kFunc, name.c_str(), ne[0], ne[1], ne[2], (int)tensor->ne[0], (int)tensor->ne[1],
                    (int)tensor->ne[2]);
                return false;
            }

            // Data of another element type would be read as this one.
            if ((tesk_type)ttype != tensor->type) {
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                                 "%s: tensor '%s' has wrong type in model file: got %s, expected %s\n", kFunc,
                                 name.c_str(), tesk_type_name((tesk_type)ttype),
                                 tesk_type_name(tensor->type));
                return false;
            }

            const size_t bpe = tesk_type_size(tensor->type);
            const size_t file_bytes = (size_t)nelements * bpe / (size_t)tesk_blck_size(tensor->type);
            if (file_bytes != tesk_nbytes(tensor)) {
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                                 "%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n",
                                 kFunc, name.c_str(), file_bytes, tesk_nbytes(tensor));
                return false;
            }

            // A second record would overwrite the first and hide a missing one.
            if (!loaded.insert(name).second) {
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                                 "%s: tensor '%s' appears more than once in model file\n", kFunc,
                                 name.c_str());
                return false;
            }

            const size_t nbytes = tesk_nbytes(tensor);
            if (tesk_backend_buffer_is_host(tensor->buffer)) {
                if (!vadavur_read_exact(loader, tensor->data, nbytes)) return fail_truncated("tensor data");
            } else {
                read_buf.resize(nbytes);
                if (!vadavur_read_exact(loader, read_buf.data(), nbytes))
                    return fail_truncated("tensor data");
                tesk_backend_tensor_set(tensor, read_buf.data(), 0, nbytes);
            }

            total_size += nbytes;
            model.n_tensors_loaded++;
        }

        vadavur_log_emit_info("%s: model size    = %7.2f MB\n", kFunc, total_size / 1e6);

        if (model.n_tensors_loaded == 0) {
            vadavur_log_emit(
                TESK_LOG_LEVEL_WARN,
                "%s: WARN no tensors loaded from model file - assuming empty model for testing\n", kFunc);
        } else if (model.n_tensors_loaded != (int)model.tensors.size()) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                             "%s: ERROR not all tensors loaded from model file - expected %zu, got %d\n",
                             kFunc, model.tensors.size(), model.n_tensors_loaded);
            return false;
        }
    }

    if (made_up.first < vocab.n_vocab) {
        // Made-up texts take at most 22 bytes ("[_extra_token_1048575]").
        const size_t n_made_up = (size_t)(vocab.n_vocab - made_up.first);
        vocab.texts.reserve(n_made_up, n_made_up * 22);
        char buf[48];
        std::string lang;
        for (int32_t i = made_up.first; i < vocab.n_vocab; i++) {
            vocab.texts.append(made_up_text(vocab, i, made_up.n_langs, buf, lang));
        }
    }

    for (tesk_backend_buffer_t buf : model.weight_buffers) {
        tesk_backend_buffer_set_usage(buf, TESK_BACKEND_BUFFER_USAGE_WEIGHTS);
    }

    vctx.load_time_us = tesk_time_us() - vctx.start_time_us;
    return true;
}
