// Tokenizer of prompt texts: a split into words followed by a greedy
// longest-match lookup of byte substrings in the vocabulary (no merges).
// The context-level entry point passes its vocabulary here.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "vadavur-vocab.h"

// Splits text into words the way the pattern
//   's|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+
// does with repeated searches, classifying bytes as in the "C" locale (bytes
// of multi-byte characters are "other"). Written by hand: a regular-expression
// engine recurses per byte and overflows the stack on long words.
std::vector<std::string> vadavur_tokenize_split_words(const std::string &text);

// Token ids of text; byte sequences without a token are skipped one byte at
// a time, each with an "unknown token" error line.
std::vector<int32_t> vadavur_tokenize_text(const vadavur_vocab &vocab, const std::string &text);

// Writes the ids of text to tokens and returns their count; when they do not
// fit in n_max_tokens, writes nothing, logs an error and returns -count.
// A null buffer holds nothing; a null text has no tokens.
int vadavur_tokenize_with_vocab(const vadavur_vocab &vocab, const char *text, int32_t *tokens,
                                int n_max_tokens);
