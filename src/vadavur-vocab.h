// Vocabulary of a speech model: token texts and ids in both directions and
// the special token ids. The model loader fills it from the model file; the
// tokenizer and the decoder read it.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

struct vadavur_vocab {
    int32_t n_vocab = 51864;

    std::map<std::string, int32_t> text_to_id;  // every token text; the last id wins for repeats
    std::map<int32_t, std::string> id_to_text;  // text of every id 0 .. max(n_words, n_vocab) - 1

    // Values of an English-only vocabulary; the loader moves them for a
    // multilingual one.
    int32_t token_eot = 50256;
    int32_t token_sot = 50257;
    int32_t token_translate = 50357;
    int32_t token_transcribe = 50358;
    int32_t token_solm = 50359;
    int32_t token_prev = 50360;
    int32_t token_nosp = 50361;
    int32_t token_not = 50362;
    int32_t token_beg = 50363;  // ids above it are timestamp tokens
};
