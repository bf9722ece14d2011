// Segment wrapping by character count and word starts, token-level
// timestamps from timestamp probabilities and energy, voice length and
// the timestamp text.
#include <gtest/gtest.h>

#include "tiny_vocab.h"
#include "vadavur-driver.h"

using tesk_test::make_tiny_context;

namespace {

// kBeg is the first timestamp id, so kBeg + n is timestamp n; the expected times below (kBeg + 25
// gives 50, kBeg + 50 gives 100) show that each step is 2 time units.
constexpr int kEot = 10, kBeg = 118;

// Builds a token with only id and start set. The default t0 of -1 is what the timestamp test
// expects to find unchanged when no energy is present.
vadavur_token_data tok(int id, int64_t t0 = -1) {
    vadavur_token_data t;
    t.id = id;
    t.t0 = t0;
    return t;
}

// Fixed no_speech_prob 0.25 and turn_next true, so the wrap tests can see which piece each value
// ends up on: the probability stays with the first piece and the turn flag moves to the last.
vadavur_segment segment_of(const std::vector<vadavur_token_data> &tokens, int64_t t0, int64_t t1) {
    vadavur_segment s;
    s.t0 = t0;
    s.t1 = t1;
    s.tokens = tokens;
    s.no_speech_prob = 0.25f;
    s.turn_next = true;
    return s;
}

}  // namespace

// Even an empty token list is re-rendered, so the stale text "old" is replaced by the empty string
// and the count is still one segment.
TEST(SegmentWrap, EmptySegmentAndNoSplit) {
    auto ctx = make_tiny_context();
    vadavur_state state;
    state.result_segments.push_back(segment_of({}, 0, 100));
    state.result_segments.back().text = "old";
    EXPECT_EQ(vadavur_wrap_last_segment(*ctx, state, 5, false), 1);
    EXPECT_EQ(state.result_segments.back().text, "");

    // Special and timestamp tokens add no text, whatever was printed before.
    state.result_segments.push_back(
        segment_of({tok(kBeg), tok(0), tok(kEot), tok(4), tok(kBeg + 5)}, 0, 100));
    // A max_len of 100 is far above the text length, so there is no split; only tokens 0 ("a") and
    // 4 ("!") add text.
    EXPECT_EQ(vadavur_wrap_last_segment(*ctx, state, 100, false), 1);
    EXPECT_EQ(state.result_segments.back().text, "a!");
}

TEST(SegmentWrap, SplitsByCharactersWithTimes) {
    auto ctx = make_tiny_context();
    vadavur_state state;
    // " hello"(6) " world"(6) "!"(1) " b"(2)
    state.result_segments.push_back(segment_of({tok(2, 10), tok(3, 20), tok(4, 30), tok(9, 40)}, 10, 50));
    // Traced with max_len 7: " hello" is 6 characters, and adding " world" would make 12, so a cut
    // comes first; " world" plus "!" is exactly 7 and fits; adding " b" would make 9, so there is
    // a second cut, giving three pieces.
    EXPECT_EQ(vadavur_wrap_last_segment(*ctx, state, 7, false), 3);
    const auto &s = state.result_segments;
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].text, " hello");
    // Each piece starts at its first token's t0 and ends at the next piece's first t0; the last
    // piece ends at the original segment end, 50.
    EXPECT_EQ(s[0].t0, 10);
    EXPECT_EQ(s[0].t1, 20);
    EXPECT_EQ(s[0].tokens.size(), 1u);
    // The turn flag is cleared on every piece but the last, and pieces after the first get a
    // no_speech_prob of 0 (checked below).
    EXPECT_FALSE(s[0].turn_next);
    EXPECT_FLOAT_EQ(s[0].no_speech_prob, 0.25f);
    EXPECT_EQ(s[1].text, " world!");
    EXPECT_EQ(s[1].t0, 20);
    EXPECT_EQ(s[1].t1, 40);
    EXPECT_FLOAT_EQ(s[1].no_speech_prob, 0.0f);
    EXPECT_EQ(s[2].text, " b");
    EXPECT_EQ(s[2].t0, 40);
    EXPECT_EQ(s[2].t1, 50);
    EXPECT_TRUE(s[2].turn_next);
}

TEST(SegmentWrap, LongFirstTokenAndWordSplitAndMultibyte) {
    auto ctx = make_tiny_context();
    vadavur_state state;
    // A first token longer than max_len stays whole.
    state.result_segments.push_back(segment_of({tok(2, 0), tok(0, 5)}, 0, 9));
    // Here " hello" alone exceeds max_len 3, but a piece always takes at least its first token, so
    // it stays whole and "a" opens the second piece.
    EXPECT_EQ(vadavur_wrap_last_segment(*ctx, state, 3, false), 2);
    EXPECT_EQ(state.result_segments[0].text, " hello");
    EXPECT_EQ(state.result_segments[1].text, "a");

    // With split_on_word, "a" and "!" cannot start a piece.
    state.result_segments.clear();
    state.result_segments.push_back(segment_of({tok(2, 0), tok(0, 5), tok(4, 6), tok(9, 7)}, 0, 9));
    // Only tokens that begin with a space may start a piece, so "a" and "!" ride along even though
    // " helloa!" (8 characters) is over the limit.
    EXPECT_EQ(vadavur_wrap_last_segment(*ctx, state, 3, true), 2);
    EXPECT_EQ(state.result_segments[0].text, " helloa!");
    EXPECT_EQ(state.result_segments[1].text, " b");

    // Continuation bytes do not count: tokens 6 and 7 form one character.
    state.result_segments.clear();
    state.result_segments.push_back(segment_of({tok(0, 0), tok(6, 1), tok(7, 2)}, 0, 9));
    // "a" plus the one character formed by tokens 6 and 7 counts 2, equal to max_len, so nothing
    // is cut.
    EXPECT_EQ(vadavur_wrap_last_segment(*ctx, state, 2, false), 1);
}

TEST(TokenTimestamps, VoiceLength) {
    EXPECT_FLOAT_EQ(vadavur_voice_length(" "), 0.01f);
    // The expected sum gives the weights used: each letter 1, the comma 2, the space 0.01, the
    // digit 3 and the full stop 3.
    EXPECT_FLOAT_EQ(vadavur_voice_length("ab, 1."), 1 + 1 + 2 + 0.01f + 3 + 3);
    EXPECT_FLOAT_EQ(vadavur_voice_length("\xE3\x80\x82"), 3.0f);   // ideographic full stop
    EXPECT_FLOAT_EQ(vadavur_voice_length("\xE3\x80\x80"), 0.01f);  // ideographic space
    EXPECT_FLOAT_EQ(vadavur_voice_length("\xE3\x80"), 2.0f);       // cut off: one per byte
    EXPECT_FLOAT_EQ(vadavur_voice_length("\xC0\xA1"), 3.0f);       // over-long '!'
}

TEST(TokenTimestamps, SmallSegmentsAndNoSignal) {
    auto ctx = make_tiny_context();
    vadavur_state state;
    state.result_segments.push_back(segment_of({tok(2)}, 100, 200));
    // With state.energy empty, the token keeps its t0 of -1.
    vadavur_exp_compute_token_level_timestamps(*ctx, state, 0, 0.01f, 0.01f);
    EXPECT_EQ(state.result_segments[0].tokens[0].t0, -1);  // no energy: untouched

    // With energy present, the lone text token takes the whole segment span, 100 to 200.
    state.energy.assign(16000 * 3, 0.0f);
    vadavur_exp_compute_token_level_timestamps(*ctx, state, 0, 0.01f, 0.01f);
    EXPECT_EQ(state.result_segments[0].tokens[0].t0, 100);
    EXPECT_EQ(state.result_segments[0].tokens[0].t1, 200);
    EXPECT_EQ(state.result_segments[0].tokens[0].vlen, 0.0f);
}

TEST(TokenTimestamps, ProportionalSharesAndEnergyEdges) {
    auto ctx = make_tiny_context();
    vadavur_state state;
    // Flat energy: every edge search stops where it starts, so the shares of
    // the stretch fill show through.
    state.energy.assign(16000 * 3, 1.0f);
    // [beg] " hello" " world" [eot]: the text shares 0 .. 120 by weight 5.01:5.01.
    state.result_segments.push_back(segment_of({tok(kBeg), tok(2), tok(3), tok(kEot)}, 0, 120));
    // The window offset is 0 and both thresholds are 0.01. The timestamp-begin and end-of-text
    // tokens collapse to zero width at the segment edges, 0 and 120.
    vadavur_exp_compute_token_level_timestamps(*ctx, state, 0, 0.01f, 0.01f);
    const auto &t = state.result_segments[0].tokens;
    EXPECT_EQ(t[0].t0, 0);
    EXPECT_EQ(t[0].t1, 0);
    EXPECT_EQ(t[3].t0, 120);
    EXPECT_EQ(t[3].t1, 120);
    // " hello" weighs 5 letters plus one space: 5 + 0.01 = 5.01.
    EXPECT_FLOAT_EQ(t[1].vlen, 5.01f);
    EXPECT_LE(t[1].t0, t[1].t1);
    EXPECT_LE(t[1].t1, t[2].t0 + 1);
    EXPECT_GE(t[2].t1, t[2].t0);
    // token_ts_t_last is left at the end of the last processed segment.
    EXPECT_EQ(state.token_ts_t_last, 120);

    // A timestamp probability above the thresholds pins the token start.
    vadavur_state s2;
    s2.energy.assign(16000 * 3, 1.0f);
    auto toks = std::vector<vadavur_token_data>{tok(kBeg), tok(2), tok(3), tok(kEot)};
    // kBeg + 25 means timestamp 25, which is 50 time units.
    toks[2].ts_id = kBeg + 25;  // 50 time units after the window start
    toks[2].ts_p = 0.5f;
    // ts_p and ts_psum of 0.5 are both above the 0.01 thresholds passed below, so the timestamp is
    // trusted.
    toks[2].ts_psum = 0.5f;
    s2.result_segments.push_back(segment_of(toks, 0, 120));
    vadavur_exp_compute_token_level_timestamps(*ctx, s2, 0, 0.01f, 0.01f);
    // The pinned start also becomes the previous token's end, so " hello" and " world" meet at 50.
    EXPECT_EQ(s2.result_segments[0].tokens[2].t0, 50);
    EXPECT_EQ(s2.result_segments[0].tokens[1].t1, 50);
}

TEST(TimestampText, Formats) {
    EXPECT_EQ(vadavur_format_timestamp(0), "00:00:00.000");
    EXPECT_EQ(vadavur_format_timestamp(6000), "00:01:00.000");
    EXPECT_EQ(vadavur_format_timestamp(360000), "01:00:00.000");
    // The unit is 10 ms (6000 units is one minute), so 12345 is 123.45 s, which is 2 min 3.45 s.
    EXPECT_EQ(vadavur_format_timestamp(12345), "00:02:03.450");
}

namespace {

vadavur_token_data ts_tok(int id, int ts_id) {
    vadavur_token_data t;
    t.id = id;
    t.ts_id = ts_id;
    return t;
}

// A token list where text tokens carry the zero timestamp as ts_id.
std::vector<vadavur_token_data> window_tokens(const std::vector<int> &ids) {
    std::vector<vadavur_token_data> out;
    // Timestamp tokens carry their own id as ts_id; text tokens get kBeg, timestamp 0.
    for (int id : ids) out.push_back(ts_tok(id, id >= kBeg ? id : kBeg));
    return out;
}

// Bundles a tiny context, a fresh state and greedy default parameters for each
// vadavur_make_segments test.
struct MakeSegments {
    std::unique_ptr<vadavur_context> ctx = make_tiny_context();
    vadavur_state state;
    vadavur_full_params params = vadavur_full_params_defaults(VADAVUR_SAMPLING_GREEDY);
};

}  // namespace

TEST(WindowSegments, SplitAtTimestampsAndSkipRepeats) {
    MakeSegments m;
    m.state.no_speech_prob = 0.125f;
    // beg, " hello", beg+50, beg+50, " world", beg+100
    const auto toks = window_tokens({kBeg, 2, kBeg + 50, kBeg + 50, 3, kBeg + 100});
    // The window starts at 0 and spans 3000 units. A segment closes at each timestamp token; the
    // second kBeg + 50 repeats the first and is dropped, so it appears in neither segment.
    vadavur_make_segments(*m.ctx, m.state, m.params, toks, 0, 3000);
    const auto &s = m.state.result_segments;
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].t0, 0);
    // kBeg + 50 is 100 units, which closes the first segment.
    EXPECT_EQ(s[0].t1, 100);
    EXPECT_EQ(s[0].text, " hello");
    EXPECT_EQ(s[0].tokens.size(), 3u);
    // The state's no_speech_prob is copied onto the segment.
    EXPECT_FLOAT_EQ(s[0].no_speech_prob, 0.125f);
    EXPECT_EQ(s[1].t0, 100);
    EXPECT_EQ(s[1].t1, 200);
    EXPECT_EQ(s[1].text, " world");
    // The second segment holds " world" and its closing kBeg + 100, not the repeated timestamp.
    ASSERT_EQ(s[1].tokens.size(), 2u);
    EXPECT_EQ(s[1].tokens[0].id, 3);
}

TEST(WindowSegments, OpenEndLeadingTimestampSingleSegment) {
    {
        MakeSegments m;
        // With no closing timestamp, the segment runs from the offset 500 to the window end, 500 +
        // 3000.
        vadavur_make_segments(*m.ctx, m.state, m.params, window_tokens({kBeg, 2}), 500, 3000);
        ASSERT_EQ(m.state.result_segments.size(), 1u);
        EXPECT_EQ(m.state.result_segments[0].t0, 500);
        EXPECT_EQ(m.state.result_segments[0].t1, 3500);
    }
    {
        MakeSegments m;
        // A leading kBeg + 20 sets the start (40); kBeg + 40 closes at 80.
        vadavur_make_segments(*m.ctx, m.state, m.params, window_tokens({kBeg + 20, 2, kBeg + 40}), 0, 3000);
        ASSERT_EQ(m.state.result_segments.size(), 1u);
        EXPECT_EQ(m.state.result_segments[0].t0, 40);
        EXPECT_EQ(m.state.result_segments[0].t1, 80);
        EXPECT_EQ(m.state.result_segments[0].tokens.size(), 2u);  // the leading timestamp belongs to none
    }
    {
        MakeSegments m;
        // single_segment keeps all five tokens together, and the end is the window end (0 + 1000)
        // rather than the last timestamp.
        m.params.single_segment = true;
        vadavur_make_segments(*m.ctx, m.state, m.params, window_tokens({kBeg, 2, kBeg + 50, 3, kBeg + 90}), 0,
                              1000);
        ASSERT_EQ(m.state.result_segments.size(), 1u);
        EXPECT_EQ(m.state.result_segments[0].text, " hello world");
        EXPECT_EQ(m.state.result_segments[0].t1, 1000);
        EXPECT_EQ(m.state.result_segments[0].tokens.size(), 5u);
    }
}

TEST(WindowSegments, SpeakerTurnSpecialTextAndCallback) {
    MakeSegments m;
    // With tdrz_enable, token 114 marks a speaker turn on the segment it closes; print_special
    // renders special tokens as [_SPECIAL_id].
    m.params.tdrz_enable = true;
    m.params.print_special = true;
    int calls = 0;
    // The callback adds n_new into the int behind user data, so the total counts every reported
    // segment however the calls are grouped.
    m.params.new_segment_callback = [](vadavur_context *, vadavur_state *, int n_new, void *ud) {
        *(int *)ud += n_new;
    };
    m.params.new_segment_callback_user_data = &calls;
    // " hello" solm ts ts " world" ts
    vadavur_make_segments(*m.ctx, m.state, m.params,
                          window_tokens({2, 114, kBeg + 10, kBeg + 12, 3, kBeg + 20}), 0, 3000);
    const auto &s = m.state.result_segments;
    ASSERT_EQ(s.size(), 2u);
    EXPECT_TRUE(s[0].turn_next);
    EXPECT_FALSE(s[1].turn_next);
    // 114 and kBeg + 10 (128) end the first segment's text. kBeg + 12 (130) differs from 128, so
    // it is not a repeat and opens the second.
    EXPECT_EQ(s[0].text, " hello[_SPECIAL_114][_SPECIAL_128]");
    EXPECT_EQ(s[1].text, "[_SPECIAL_130] world[_SPECIAL_138]");
    EXPECT_EQ(calls, 2);
}

TEST(WindowSegments, TokenTimestampsAndWrappingHooks) {
    MakeSegments m;
    m.params.token_timestamps = true;
    m.params.max_len = 6;
    // Flat energy of 16000 × 30 values, sized to cover the 3000-unit window.
    m.state.energy.assign(16000 * 30, 1.0f);
    int calls = 0;
    // This callback overwrites instead of adding, so a final value of 2 means the last report
    // counted both wrapped pieces.
    m.params.new_segment_callback = [](vadavur_context *, vadavur_state *, int n_new, void *ud) {
        *(int *)ud = n_new;
    };
    m.params.new_segment_callback_user_data = &calls;
    // The token timestamps run first, then max_len 6 wraps " hello world" into two 6-character
    // pieces.
    vadavur_make_segments(*m.ctx, m.state, m.params, window_tokens({kBeg, 2, 3, kBeg + 100}), 0, 3000);
    ASSERT_EQ(m.state.result_segments.size(), 2u);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(m.state.result_segments[0].text, " hello");
    EXPECT_EQ(m.state.result_segments[1].text, " world");
    EXPECT_GE(m.state.result_segments[0].tokens[1].t0, 0);
}
