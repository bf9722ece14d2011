// Grammar constraints: UTF-8 decoding that carries unfinished sequences
// across tokens, matching of character sets, pushdown-stack expansion,
// candidate rejection, and the per-decoder start, advance and penalty steps.
#include "vadavur-grammar.h"

#include <string>

#include "vadavur-driver.h"
#include "vadavur-log.h"
#include "vadavur-model.h"

// Constrains decoding to a grammar stored as flat arrays of items, where ALT items separate a
// rule's alternates and an END item closes the rule. vadavur_grammar_start copies the rules and
// builds the first stacks, each a list of item pointers whose top is the character set to match
// next, or empty once the grammar is complete; vadavur_grammar_expand_stack keeps that true by
// replacing rule references. vadavur_grammar_penalize decodes each token below the end-of-text id
// as UTF-8, continuing any sequence earlier tokens left open, and lowers the logits of tokens no
// stack can accept. vadavur_grammar_take_token then advances the stacks and the carried partial
// sequence by the chosen token.
static bool grammar_is_end_of_sequence(const vadavur_grammar_item *pos) {
    return pos->type == VADAVUR_GRETYPE_END || pos->type == VADAVUR_GRETYPE_ALT;
}

std::pair<std::vector<uint32_t>, vadavur_utf8_partial> vadavur_decode_utf8(
    const char *text, vadavur_utf8_partial partial_start) {
    // Byte count indexed by the lead byte's high nibble; 0 marks a continuation byte, which cannot
    // start a sequence.
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
    const uint8_t *pos = (const uint8_t *)text;
    std::vector<uint32_t> code_points;
    uint32_t value = partial_start.value;
    int n_remain = partial_start.n_remain;

    // Finish the sequence the previous token left open.
    while (*pos != 0 && n_remain > 0) {
        // A byte without the 10 prefix breaks the open sequence; the result is a lone 0 terminator
        // with n_remain -1 marking failure.
        if ((*pos >> 6) != 2) {
            return {{0}, {0, -1}};
        }
        value = (value << 6) + (*pos & 0x3F);
        ++pos;
        --n_remain;
    }
    // Emit the carried code point only if this text completed it; if the text ran out first, value
    // and n_remain carry on into the returned partial.
    if (partial_start.n_remain > 0 && n_remain == 0) {
        code_points.push_back(value);
    }

    while (*pos != 0) {
        const uint8_t first = *pos;
        n_remain = lookup[first >> 4] - 1;
        if (n_remain < 0) {
            return {{0}, {0, -1}};
        }
        // Keeps the lead byte's payload bits: 0x7F for one byte, 0x3F for two, 0x1F for three,
        // 0x0F for four. For bytes C3 A9, value becomes 0x03, then (0x03 << 6) + 0x29 = 0xE9.
        const uint8_t mask = (uint8_t)((1 << (7 - n_remain)) - 1);
        value = first & mask;
        ++pos;
        while (*pos != 0 && n_remain > 0) {
            value = (value << 6) + (*pos & 0x3F);
            ++pos;
            --n_remain;
        }
        // A sequence cut off by the end of text is not emitted; its state becomes the returned
        // partial.
        if (n_remain == 0) {
            code_points.push_back(value);
        }
    }
    // The trailing 0 terminates the list; callers walk it by pointer and stop at 0.
    code_points.push_back(0);
    return {std::move(code_points), {value, n_remain}};
}

// Tests one code point against the set at pos, a CHAR or CHAR_NOT item followed by any CHAR_ALT
// items, where an item followed by CHAR_UPPER forms an inclusive range. Returns the result,
// inverted for CHAR_NOT, and the item just past the set.
std::pair<bool, const vadavur_grammar_item *> vadavur_grammar_char_matches(const vadavur_grammar_item *pos,
                                                                           uint32_t chr) {
    const bool is_positive_char = pos->type == VADAVUR_GRETYPE_CHAR;
    VADAVUR_ASSERT(is_positive_char || pos->type == VADAVUR_GRETYPE_CHAR_NOT);

    bool found = false;
    do {
        if (pos[1].type == VADAVUR_GRETYPE_CHAR_UPPER) {
            found = found || (pos->value <= chr && chr <= pos[1].value);
            pos += 2;
        } else {
            found = found || pos->value == chr;
            pos += 1;
        }
    } while (pos->type == VADAVUR_GRETYPE_CHAR_ALT);

    return {found == is_positive_char, pos};
}

// Tells whether an unfinished UTF-8 sequence could still complete to a code point the set accepts,
// so a token ending mid-character is not rejected too early.
bool vadavur_grammar_partial_matches(const vadavur_grammar_item *pos, vadavur_utf8_partial partial) {
    const bool is_positive_char = pos->type == VADAVUR_GRETYPE_CHAR;
    VADAVUR_ASSERT(is_positive_char || pos->type == VADAVUR_GRETYPE_CHAR_NOT);

    const uint32_t n_remain = (uint32_t)partial.n_remain;
    // A failed decode never matches, nor does a two-byte lead whose payload is 0 or 1, since it
    // could only complete below 0x80.
    if (partial.n_remain < 0 || (n_remain == 1 && partial.value < 2)) {
        return false;
    }
    // The span of code points the unfinished sequence can still become.
    uint32_t low = partial.value << (6 * n_remain);
    const uint32_t high = low | ((1u << (6 * n_remain)) - 1);
    // A zero prefix would let the span start at overlong values, so it is raised to the least code
    // point needing that many bytes: 0x800 for three bytes, 0x10000 for four. For partial {3, 1}
    // the span is 0xC0 to 0xFF.
    if (low == 0) {
        if (n_remain == 2) {
            low = 1u << 11;
        } else if (n_remain == 3) {
            low = 1u << 16;
        }
    }

    do {
        if (pos[1].type == VADAVUR_GRETYPE_CHAR_UPPER) {
            // The first range or single value that overlaps the span decides the answer.
            if (pos->value <= high && low <= pos[1].value) {
                return is_positive_char;
            }
            pos += 2;
        } else {
            if (low <= pos->value && pos->value <= high) {
                return is_positive_char;
            }
            pos += 1;
        }
    } while (pos->type == VADAVUR_GRETYPE_CHAR_ALT);

    return !is_positive_char;
}

// Appends every stack reachable from stack by replacing a rule reference at the top with each
// alternate of that rule, recursing until each top is a character item; an empty stack, meaning a
// finished grammar, is passed through unchanged.
void vadavur_grammar_expand_stack(const vadavur_grammar_rules &rules, const vadavur_grammar_stack &stack,
                                  std::vector<vadavur_grammar_stack> &new_stacks) {
    if (stack.empty()) {
        new_stacks.emplace_back(stack);
        return;
    }

    const vadavur_grammar_item *pos = stack.back();

    switch (pos->type) {
        case VADAVUR_GRETYPE_RULE_REF: {
            const size_t rule_id = pos->value;
            const vadavur_grammar_item *subpos = rules[rule_id].data();
            do {
                // The reference is popped and its continuation goes below the alternate's first
                // item, so matching resumes there once the alternate ends. END and ALT items are
                // never pushed, so an empty alternate leaves only the continuation.
                vadavur_grammar_stack new_stack(stack.begin(), stack.end() - 1);
                if (!grammar_is_end_of_sequence(pos + 1)) {
                    new_stack.push_back(pos + 1);
                }
                if (!grammar_is_end_of_sequence(subpos)) {
                    new_stack.push_back(subpos);
                }
                vadavur_grammar_expand_stack(rules, new_stack, new_stacks);
                // Skip to this alternate's terminator: ALT means another alternate follows, END
                // ends the rule.
                while (!grammar_is_end_of_sequence(subpos)) {
                    subpos++;
                }
                if (subpos->type == VADAVUR_GRETYPE_ALT) {
                    subpos++;
                } else {
                    break;
                }
            } while (true);
            break;
        }
        case VADAVUR_GRETYPE_CHAR:
        case VADAVUR_GRETYPE_CHAR_NOT:
            new_stacks.emplace_back(stack);
            break;
        default:
            VADAVUR_ASSERT(false);
    }
}

// Returns the candidates this one stack cannot accept. Each candidate's code_points points at its
// next unmatched code point; matching tokens step forward one and are checked against the stacks
// after that character, recursing until their code points run out.
std::vector<vadavur_token_candidate> vadavur_grammar_reject_for_stack(
    const vadavur_grammar_rules &rules, const vadavur_grammar_stack &stack,
    const std::vector<vadavur_token_candidate> &candidates) {
    std::vector<vadavur_token_candidate> rejects;

    if (stack.empty()) {
        // The grammar is complete: only a token that adds nothing may pass.
        for (const auto &tok : candidates) {
            if (*tok.code_points != 0 || tok.partial.n_remain != 0) {
                rejects.push_back(tok);
            }
        }
        return rejects;
    }

    const vadavur_grammar_item *stack_pos = stack.back();

    std::vector<vadavur_token_candidate> next_candidates;
    for (const auto &tok : candidates) {
        // A fully consumed token passes unless it ends mid-character and that partial cannot start
        // a character here.
        if (*tok.code_points == 0) {
            if (tok.partial.n_remain != 0 && !vadavur_grammar_partial_matches(stack_pos, tok.partial)) {
                rejects.push_back(tok);
            }
        } else if (vadavur_grammar_char_matches(stack_pos, *tok.code_points).first) {
            next_candidates.push_back({tok.id, tok.code_points + 1, tok.partial});
        } else {
            rejects.push_back(tok);
        }
    }

    // All candidates face the same set, so its end is found once; 0 is passed only to walk past
    // the set.
    const vadavur_grammar_item *stack_pos_after = vadavur_grammar_char_matches(stack_pos, 0).second;

    vadavur_grammar_stack stack_after(stack.begin(), stack.end() - 1);
    if (!grammar_is_end_of_sequence(stack_pos_after)) {
        stack_after.push_back(stack_pos_after);
    }
    std::vector<vadavur_grammar_stack> next_stacks;
    vadavur_grammar_expand_stack(rules, stack_after, next_stacks);

    const auto next_rejects = vadavur_grammar_reject(rules, next_stacks, next_candidates);
    for (const auto &tok : next_rejects) {
        // Step the pointer back so the caller gets back the pointer it passed in.
        rejects.push_back({tok.id, tok.code_points - 1, tok.partial});
    }
    return rejects;
}

// A token is rejected only if every stack rejects it, since each stack tests only what the
// previous ones rejected. With no stacks, nothing is rejected.
std::vector<vadavur_token_candidate> vadavur_grammar_reject(
    const vadavur_grammar_rules &rules, const std::vector<vadavur_grammar_stack> &stacks,
    const std::vector<vadavur_token_candidate> &candidates) {
    if (candidates.empty() || stacks.empty()) {
        return {};
    }
    auto rejects = vadavur_grammar_reject_for_stack(rules, stacks.front(), candidates);
    for (size_t i = 1; i < stacks.size(); ++i) {
        rejects = vadavur_grammar_reject_for_stack(rules, stacks[i], rejects);
    }
    return rejects;
}

// Copies each rule up to its END item; with no rules the state stays empty and penalize does
// nothing.
vadavur_grammar_state vadavur_grammar_start(const vadavur_full_params &params) {
    vadavur_grammar_state g;
    if (params.grammar_rules == nullptr || params.n_grammar_rules == 0) {
        return g;
    }
    for (size_t i = 0; i < params.n_grammar_rules; ++i) {
        std::vector<vadavur_grammar_item> rule;
        for (const vadavur_grammar_item *it = params.grammar_rules[i]; it->type != VADAVUR_GRETYPE_END;
             ++it) {
            rule.push_back(*it);
        }
        rule.push_back({VADAVUR_GRETYPE_END, 0});
        g.rules.push_back(std::move(rule));
    }

    // One stack per alternate of the start rule, over the caller's items.
    const vadavur_grammar_item *pos = params.grammar_rules[params.i_start_rule];
    while (true) {
        vadavur_grammar_stack stack;
        if (!grammar_is_end_of_sequence(pos)) {
            stack.push_back(pos);
        }
        // These stacks point into params.grammar_rules, so those items must stay alive while the
        // state is used.
        vadavur_grammar_expand_stack(g.rules, stack, g.stacks);
        while (!grammar_is_end_of_sequence(pos)) {
            ++pos;
        }
        if (pos->type == VADAVUR_GRETYPE_ALT) {
            ++pos;
        } else {
            break;
        }
    }
    g.partial = {0, 0};
    return g;
}

void vadavur_grammar_take_token(const vadavur_context &ctx, vadavur_grammar_state &grammar, int32_t id) {
    const std::string_view text = vadavur_token_text_of(ctx.vocab, id);
    // Token text starting with [_ leaves the grammar unchanged.
    if (text.rfind("[_", 0) == 0) {
        return;
    }
    const auto decoded = vadavur_decode_utf8(vadavur_token_c_text_of(ctx.vocab, id), grammar.partial);
    const auto &code_points = decoded.first;
    // The loop stops before the trailing 0. Each code point advances every stack whose top accepts
    // it; other stacks and empty ones are dropped, so if none accepts, no stacks remain.
    for (size_t i = 0; i + 1 < code_points.size(); ++i) {
        std::vector<vadavur_grammar_stack> new_stacks;
        for (const auto &stack : grammar.stacks) {
            if (stack.empty()) {
                continue;
            }
            const auto match = vadavur_grammar_char_matches(stack.back(), code_points[i]);
            if (match.first) {
                vadavur_grammar_stack new_stack(stack.begin(), stack.end() - 1);
                if (!grammar_is_end_of_sequence(match.second)) {
                    new_stack.push_back(match.second);
                }
                vadavur_grammar_expand_stack(grammar.rules, new_stack, new_stacks);
            }
        }
        grammar.stacks = std::move(new_stacks);
    }
    // Carry any unfinished sequence into the next token's decoding.
    grammar.partial = decoded.second;
}

void vadavur_grammar_penalize(const vadavur_context &ctx, const vadavur_full_params &params, float *logits,
                              const vadavur_grammar_state &grammar) {
    if (grammar.rules.empty() || grammar.stacks.empty()) {
        return;
    }
    const auto &vocab = ctx.vocab;
    std::vector<std::pair<std::vector<uint32_t>, vadavur_utf8_partial>> decoded;
    std::vector<vadavur_token_candidate> candidates;
    // Only ids below token_eot are scored; tokens with empty text are never candidates and never
    // penalized.
    decoded.reserve(vocab.token_eot);
    for (int32_t id = 0; id < vocab.token_eot; ++id) {
        const char *text = vadavur_token_c_text_of(vocab, id);
        if (vadavur_token_text_of(vocab, id).empty()) {
            continue;
        }
        decoded.push_back(vadavur_decode_utf8(text, grammar.partial));
        candidates.push_back({id, decoded.back().first.data(), decoded.back().second});
    }
    // decoded keeps its capacity, so the code-point pointers stay valid.
    const auto rejects = vadavur_grammar_reject(grammar.rules, grammar.stacks, candidates);
    for (const auto &r : rejects) {
        // Rejected tokens are lowered by grammar_penalty rather than removed outright.
        logits[r.id] -= params.grammar_penalty;
    }
}
