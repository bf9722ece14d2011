// Test helper: a speech context with a small hand-made vocabulary.
#include "tiny_vocab.h"

namespace tesk_test {

// Texts of ids 0..9 in id order; ids 6 and 7 are raw bytes rather than readable text.
const char *const kTinyTexts[10] = {"a",  " ",        " hello", " world", "!",
                                    " -", "\xE3\x80", "\x80",   "[_X]",   " b"};

// Fills only the vocabulary and the two hparams; the model has no weights. Every id from 10 up
// gets the text "[_SPECIAL_<id>]", so eot's text is "[_SPECIAL_10]" and beg's is "[_SPECIAL_118]".
std::unique_ptr<vadavur_context> make_tiny_context(int n_audio_ctx) {
    auto ctx = std::make_unique<vadavur_context>();
    auto &v = ctx->vocab;
    v.token_eot = 10;
    v.token_sot = 11;
    v.token_translate = 112;
    v.token_transcribe = 113;
    v.token_solm = 114;
    v.token_prev = 115;
    v.token_nosp = 116;
    v.token_not = 117;
    v.token_beg = 118;
    v.n_vocab = 219;
    // texts is appended in id order, so id i maps to the i-th text; n_vocab 219 covers ids 0..218.
    for (int i = 0; i < v.n_vocab; ++i) {
        std::string text = i < 10 ? kTinyTexts[i] : "[_SPECIAL_" + std::to_string(i) + "]";
        v.texts.append(text);
    }
    // Kept equal to the vocabulary size so that code reading hparams sees the same count.
    ctx->model.hparams.n_vocab = v.n_vocab;
    ctx->model.hparams.n_audio_ctx = n_audio_ctx;
    return ctx;
}

}  // namespace tesk_test
