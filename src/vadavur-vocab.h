// Vocabulary of a speech model: token texts and ids in both directions and
// the special token ids. The model loader fills it from the model file; the
// tokenizer and the decoder read it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

// Token texts of ids 0, 1, 2, ... in one character array, with a hash index
// from text to id. A model has some 51,000 texts, most made up by the loader:
// one allocation per text (or two map nodes) made every load pay for them.
class vadavur_token_texts {
  public:
    // Ids with a text: 0 .. size() - 1.
    int32_t size() const { return (int32_t)(starts_.size() - 1); }

    // Text of an id; empty for an id without one.
    std::string_view text(int32_t id) const;

    // The same text, followed by a zero byte (texts may hold zero bytes of
    // their own); null for an id without one.
    const char *c_text(int32_t id) const;

    // Id of a text: the last one it was given; -1 if none.
    int32_t id_of(std::string_view text) const;

    // Length of the longest text.
    size_t max_length() const { return max_length_; }

    // Gives the next id, size(), a text.
    void append(std::string_view text);

    // Makes room for n_more further texts of about bytes_more bytes in all.
    void reserve(size_t n_more, size_t bytes_more);

    bool operator==(const vadavur_token_texts &o) const { return chars_ == o.chars_ && starts_ == o.starts_; }

  private:
    void grow_index(size_t n_slots);

    std::string chars_;              // every text, each followed by a zero byte
    std::vector<size_t> starts_{0};  // start of each id's text in chars_, then the end
    std::vector<int32_t> slots_;     // open addressing over distinct texts: id, or -1 when free
    size_t n_distinct_ = 0;
    size_t max_length_ = 0;
};

struct vadavur_vocab {
    int32_t n_vocab = 51864;

    // Text of every id 0 .. max(n_words, n_vocab) - 1; a text repeated at
    // several ids looks up to the last of them.
    vadavur_token_texts texts;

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
