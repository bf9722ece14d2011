// Window segments: the accepted decoder's tokens cut into segments at
// timestamp tokens, with real-time printing and the per-segment hooks; and
// wrapping of the newest segment by character count.
#include <cstdio>

#include "vadavur-driver.h"

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives the number of
// characters. For example, "é" is stored as C3 A9: only C3 is counted, so the result is 1.
static int utf8_char_count(std::string_view text) {
    int n = 0;
    for (const unsigned char c : text) {
        if ((c & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

// Splits the newest segment into pieces of at most max_len characters each and returns how many
// segments it became, counting itself. A split may only come before a token that is not the
// piece's first. With split_on_word, it may only come before a token whose text starts with a
// space. So a single token longer than max_len stays whole. Special tokens (id >= token_eot) add
// no characters and no text, but they stay in the tokens. Example: max_len 5 with tokens " ab" and
// " cd": acc reaches 3, then 3+3 > 5 at i=1 splits, and the result is 2.
int vadavur_wrap_last_segment(const vadavur_context &ctx, vadavur_state &state, int max_len,
                              bool split_on_word) {
    auto &segments = state.result_segments;
    if (segments.empty()) {
        return 0;
    }
    // This is a copy, not a reference, because push_back below can reallocate segments and would
    // leave a reference dangling.
    vadavur_segment segment = segments.back();
    int count = 1;
    int acc = 0;
    std::string text;

    for (int i = 0; i < (int)segment.tokens.size(); i++) {
        const auto &token = segment.tokens[i];
        if (token.id >= ctx.vocab.token_eot) {
            continue;
        }
        const std::string_view txt = vadavur_token_text_of(ctx.vocab, token.id);
        const int cur = utf8_char_count(txt);

        if (acc + cur > max_len && i > 0 && (!split_on_word || (!txt.empty() && txt[0] == ' '))) {
            auto &last = segments.back();
            last.text = text;
            // The finished piece ends where the splitting token starts. The new piece keeps the
            // original end time and turn flag. Earlier pieces never carry a turn.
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
            // The loop continues over a copy of the new piece. Its first token is counted again on
            // the rescan, and since i > 0 is required for a split, every pass makes progress.
            segment = segments.back();
            count++;
            i = -1;  // rescan the new piece from its first token
        } else {
            acc += cur;
            text += txt;
        }
    }
    // Only the final piece gets its text here; every earlier piece received its text when it was
    // cut.
    segments.back().text = text;
    return count;
}

// With timestamps, prints one line per segment and flushes only when asked. Without timestamps, it
// prints the bare text with no newline and always flushes, so partial lines show up at once.
static void print_segment(const vadavur_full_params &params, int64_t t0, int64_t t1, const std::string &text,
                          bool flush_timestamped) {
    if (params.print_timestamps) {
        printf("[%s --> %s]  %s\n", vadavur_format_timestamp(t0).c_str(),
               vadavur_format_timestamp(t1).c_str(), text.c_str());
        if (flush_timestamped) {
            fflush(stdout);
        }
    } else {
        printf("%s", text.c_str());
        fflush(stdout);
    }
}

// Token timestamps, wrapping and the new-segment callback of one new segment.
static void segment_hooks(vadavur_context &ctx, vadavur_state &state, const vadavur_full_params &params) {
    // Wrapping happens only when token timestamps are on and max_len > 0. It runs after the token
    // times of the unsplit segment have been computed, so each piece's t0 and t1 come from its
    // tokens. n_new tells the callback how many trailing segments are new.
    int n_new = 1;
    if (params.token_timestamps) {
        vadavur_exp_compute_token_level_timestamps(ctx, state, (int)state.result_segments.size() - 1,
                                                   params.thold_pt, params.thold_ptsum);
        if (params.max_len > 0) {
            n_new = vadavur_wrap_last_segment(ctx, state, params.max_len, params.split_on_word);
        }
    }
    // The callback is not called from here when the context was made with dtw_token_timestamps.
    if (params.new_segment_callback && !ctx.params.dtw_token_timestamps) {
        params.new_segment_callback(&ctx, &state, n_new, params.new_segment_callback_user_data);
    }
}

// Turns one window's accepted tokens into segments. A token with id above token_beg closes the
// current segment. Trailing text with no closing timestamp ends at seek + advance. Each segment is
// added, and its hooks run, as soon as it closes.
void vadavur_make_segments(vadavur_context &ctx, vadavur_state &state, const vadavur_full_params &params,
                           const std::vector<vadavur_token_data> &tokens, int seek, int advance) {
    const auto &vocab = ctx.vocab;
    const int n = (int)tokens.size();
    const int32_t beg = vocab.token_beg;
    // Times are taken from ts_id, not id, at 2 units per step. Example: seek 3000 and ts_id = beg
    // + 50 give 3100.
    auto time_of = [&](int k) -> int64_t { return seek + 2 * (int64_t)(tokens[k].ts_id - beg); };

    // Tokens i0..i1 are copied inclusively, so a closed segment keeps its closing timestamp token.
    // no_speech_prob is whatever the state holds at the time of the call.
    auto add_segment = [&](int64_t t0, int64_t t1, const std::string &text, int i0, int i1, bool turn) {
        vadavur_segment seg;
        seg.t0 = t0;
        seg.t1 = t1;
        seg.text = text;
        seg.no_speech_prob = state.no_speech_prob;
        seg.tokens.assign(tokens.begin() + i0, tokens.begin() + i1 + 1);
        seg.turn_next = turn;
        state.result_segments.push_back(std::move(seg));
        segment_hooks(ctx, state, params);
    };

    if (n == 0) {
        return;
    }
    int64_t t0 = time_of(0);
    std::string text;
    bool carried_turn = false;
    int i0 = 0;
    int i = 0;
    while (i < n) {
        const int32_t id = tokens[i].id;
        // Special tokens reach the text only with print_special. Their ids stay in the segment's
        // tokens either way.
        if (params.print_special || id < vocab.token_eot) {
            text += vadavur_token_text_of(vocab, id);
        }
        // A solm token (with tdrz_enable) marks a turn. The mark is carried across the following
        // tokens until a timestamp closes the segment, and is then cleared.
        bool turn = carried_turn;
        if (params.tdrz_enable && id == vocab.token_solm) {
            turn = true;
        }
        // With single_segment, no timestamp closes anything, so all text goes to the tail segment
        // at the end.
        if (id > beg && !params.single_segment) {
            carried_turn = false;
            const int64_t t1 = time_of(i);
            // A segment with empty text, such as the span between two adjacent timestamps, is not
            // added, but its end still becomes the next start.
            if (!text.empty()) {
                if (params.print_realtime) {
                    print_segment(params, t0, t1, text, false);
                }
                add_segment(t0, t1, text, i0, i, turn);
            }
            text.clear();
            t0 = t1;
            int k = i + 1;
            // A run of timestamps moves the next start to its last one.
            while (k < n && tokens[k].id > beg) {
                if (params.print_special) {
                    text += vadavur_token_text_of(vocab, tokens[k].id);
                }
                t0 = time_of(k);
                k++;
            }
            // Timestamps after the first one in a run belong to no segment. The next segment's
            // tokens start just after the run.
            i0 = k;
            i = k;
            continue;
        }
        carried_turn = turn;
        i++;
    }
    // Text with no closing timestamp ends at the window's end and keeps the carried turn mark. Its
    // printout is always flushed.
    if (!text.empty()) {
        const int64_t t1 = seek + advance;
        if (params.print_realtime) {
            print_segment(params, t0, t1, text, true);
        }
        add_segment(t0, t1, text, i0, n - 1, carried_turn);
    }
}
