// Segment wrapping: splits the newest result segment into pieces of at most
// a given number of characters, using the token-level start times.
#include "vadavur-driver.h"

static int utf8_char_count(const std::string &text) {
    int n = 0;
    for (const unsigned char c : text) {
        if ((c & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

int vadavur_wrap_last_segment(const vadavur_context &ctx, vadavur_state &state, int max_len, bool split_on_word) {
    auto &segments = state.result_segments;
    if (segments.empty()) {
        return 0;
    }
    vadavur_segment segment = segments.back();
    int count = 1;
    int acc = 0;
    std::string text;

    for (int i = 0; i < (int)segment.tokens.size(); i++) {
        const auto &token = segment.tokens[i];
        if (token.id >= ctx.vocab.token_eot) {
            continue;
        }
        const std::string &txt = vadavur_token_text_of(ctx.vocab, token.id);
        const int cur = utf8_char_count(txt);

        if (acc + cur > max_len && i > 0 && (!split_on_word || (!txt.empty() && txt[0] == ' '))) {
            auto &last = segments.back();
            last.text = text;
            last.t1 = token.t0;
            last.tokens.resize(i);
            last.turn_next = false;

            vadavur_segment piece;
            piece.t0 = token.t0;
            piece.t1 = segment.t1;
            piece.tokens.assign(segment.tokens.begin() + i, segment.tokens.end());
            piece.turn_next = segment.turn_next;
            piece.no_speech_prob = 0.0f;
            segments.push_back(std::move(piece));

            acc = 0;
            text.clear();
            segment = segments.back();
            count++;
            i = -1;  // rescan the new piece from its first token
        } else {
            acc += cur;
            text += txt;
        }
    }
    segments.back().text = text;
    return count;
}
