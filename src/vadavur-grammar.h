// Grammar constraints on decoded text: the per-decoder grammar state, UTF-8
// decoding with unfinished sequences, character-set matching, stack
// expansion and the rejection of candidate tokens.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

#include "vadavur.h"

using vadavur_grammar_rules = std::vector<std::vector<vadavur_grammar_item>>;
using vadavur_grammar_stack = std::vector<const vadavur_grammar_item *>;

// Bits of an unfinished UTF-8 sequence; n_remain -1 marks an invalid one.
struct vadavur_utf8_partial {
    uint32_t value = 0;
    int32_t n_remain = 0;
};

struct vadavur_grammar_state {
    vadavur_grammar_rules rules;  // own copy of the caller's rules
    std::vector<vadavur_grammar_stack> stacks;
    vadavur_utf8_partial partial;
};

struct vadavur_token_candidate {
    int32_t id = 0;
    const uint32_t *code_points = nullptr;  // 0-terminated
    vadavur_utf8_partial partial;
};

// Code points of text (ending with a 0) after the pending sequence
// partial_start, and what is left pending.
std::pair<std::vector<uint32_t>, vadavur_utf8_partial> vadavur_decode_utf8(
    const char *text, vadavur_utf8_partial partial_start);
// pos must be a CHAR or CHAR_NOT item; returns whether chr is accepted and
// the item after the set.
std::pair<bool, const vadavur_grammar_item *> vadavur_grammar_char_matches(const vadavur_grammar_item *pos,
                                                                           uint32_t chr);
bool vadavur_grammar_partial_matches(const vadavur_grammar_item *pos, vadavur_utf8_partial partial);
void vadavur_grammar_expand_stack(const vadavur_grammar_rules &rules, const vadavur_grammar_stack &stack,
                                  std::vector<vadavur_grammar_stack> &new_stacks);
std::vector<vadavur_token_candidate> vadavur_grammar_reject_for_stack(
    const vadavur_grammar_rules &rules, const vadavur_grammar_stack &stack,
    const std::vector<vadavur_token_candidate> &candidates);
// Candidates that every stack rejects.
std::vector<vadavur_token_candidate> vadavur_grammar_reject(
    const vadavur_grammar_rules &rules, const std::vector<vadavur_grammar_stack> &stacks,
    const std::vector<vadavur_token_candidate> &candidates);
