// Logits rules on a small hand-made vocabulary: which tokens keep a
// probability after the first-step suppressions, the timestamp rules, the
// suppression pattern, the non-speech list, the filter callback and the
// grammar penalty.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tiny_vocab.h"
#include "vadavur-driver.h"

using tesk_test::make_tiny_context;

namespace {

// Ids of the tiny vocabulary: 0 to kEot - 1 are text tokens, and kBeg to kVocab - 1 are the 101
// timestamps.
constexpr int kEot = 10, kSot = 11, kBeg = 118, kNot = 117, kVocab = 219;

// Only the id is set; every other field keeps its default.
vadavur_token_data tok(int id) {
    vadavur_token_data t;
    t.id = id;
    return t;
}

struct Fixture {
    std::unique_ptr<vadavur_context> ctx = make_tiny_context();
    vadavur_state state;
    vadavur_decoder decoder;
    vadavur_full_params params = vadavur_full_params_defaults(VADAVUR_SAMPLING_GREEDY);

    // Text tokens start likelier than the timestamps taken together (e^5 >
    // 101), so the timestamp-beats-text rule stays out of the way unless a
    // case lowers them.
    Fixture() {
        // One row of kVocab logits: text tokens at 5, everything else at 0.
        state.logits.assign(kVocab, 0.0f);
        for (int i = 0; i < kEot; ++i) state.logits[i] = 5.0f;
    }

    // Defaults to temperature 0 and no suppression list.
    void run(float temperature = 0.0f, const vadavur_suppress_list *suppress = nullptr) {
        vadavur_filter_logits(*ctx, state, decoder, params, temperature, suppress);
    }
};

struct RuleCase {
    const char *name;
    std::function<void(Fixture &)> setup;
    // Each range is checked for probability 0 and log-probability -infinity.
    std::vector<std::pair<int, int>> zero;     // inclusive id ranges with probability 0
    std::vector<std::pair<int, int>> nonzero;  // inclusive id ranges with probability > 0
};

}  // namespace

TEST(LogitsRules, TableOfCases) {
    // In the first case, at the first step with defaults only the text tokens 0 and 2 to 9 and the
    // 51 timestamps kBeg to kBeg + 50 keep a probability; id 1, the special ids and the ranges
    // between them, and all later timestamps drop to 0.
    const std::vector<RuleCase> cases = {
        {"first step with defaults",
         [](Fixture &) {},
         {{kEot, kEot}, {1, 1}, {kNot, kNot}, {kSot, kSot}, {12, 111}, {112, 116}, {kBeg + 51, kVocab - 1}},
         {{0, 0}, {2, 9}, {kBeg, kBeg + 50}}},
        {"max_initial_ts 0 allows every timestamp",
         [](Fixture &f) { f.params.max_initial_ts = 0.0f; },
         {},
         {{kBeg, kVocab - 1}}},
        {"max_initial_ts 0.01 allows the first two timestamps",
         [](Fixture &f) { f.params.max_initial_ts = 0.01f; },
         {{kBeg + 2, kVocab - 1}},
         {{kBeg, kBeg + 1}}},
        {"no blank suppression after the first token",
         [](Fixture &f) {
             // Any token after the first step lifts the first-step suppression of id 1 and kEot.
             f.decoder.sequence.tokens = {tok(kBeg), tok(2)};
         },
         {},
         {{1, 1}, {kEot, kEot}}},
        {"text then timestamp: text is forbidden",
         [](Fixture &f) {
             // Text followed by one timestamp leaves that timestamp open, so the next token must
             // be a timestamp not below kBeg + 3, or the end.
             f.decoder.sequence.tokens = {tok(kBeg), tok(2), tok(kBeg + 3)};
             f.state.logits[kEot] = 10.0f;  // keeps end-of-text ahead of the timestamps
         },
         {{0, kEot - 1}},
         {{kEot, kEot}, {kBeg + 3, kVocab - 1}}},
        {"two timestamps: no timestamp may follow",
         [](Fixture &f) {
             // Two equal timestamps after text close a pair, so only text or the end may follow.
             f.decoder.sequence.tokens = {tok(kBeg), tok(2), tok(kBeg + 3), tok(kBeg + 3)};
         },
         {{kBeg, kVocab - 1}},
         {{2, 4}, {kEot, kEot}}},
        {"a lone first timestamp counts as a complete pair",
         [](Fixture &f) { f.decoder.sequence.tokens = {tok(kBeg + 1)}; },
         {{kBeg, kVocab - 1}},
         {{2, 4}}},
        {"window advance keeps timestamps non-decreasing",
         [](Fixture &f) {
             f.decoder.sequence.tokens = {tok(kBeg), tok(2)};
             f.decoder.has_timestamp = true;
             // An advance of 74 maps to timestamp kBeg + 37 in the expectations (74 / 2), so every
             // timestamp below it is removed.
             f.decoder.window_advance = 74;
         },
         {{kBeg, kBeg + 36}},
         {{kBeg + 37, kBeg + 37}}},
        {"no_timestamps removes every timestamp and never forces one",
         [](Fixture &f) { f.params.no_timestamps = true; },
         {{kBeg, kVocab - 1}},
         {{2, 9}}},
        {"max_tokens reached leaves only end and special tokens",
         [](Fixture &f) {
             f.params.max_tokens = 3;
             f.params.max_initial_ts = 0.0f;
             // Three tokens already meet max_tokens = 3, so every text token is removed.
             f.decoder.sequence.tokens = {tok(2), tok(3), tok(4)};
             f.state.logits[kEot] = 10.0f;
         },
         {{0, kEot - 1}},
         {{kEot, kEot}}},
        {"tdrz keeps the speaker-turn token",
         [](Fixture &f) { f.params.tdrz_enable = true; },
         {{113, 113}},
         {{114, 114}}},
        {"non-speech suppression removes ' -'",
         [](Fixture &f) { f.params.suppress_nst = true; },
         {{5, 5}},
         {{4, 4}}},
        {"timestamps together beat every text token",
         [](Fixture &f) {
             // 51 allowed timestamps at logit 0 outweigh text tokens at 3.
             for (int i = 0; i < kEot; ++i) f.state.logits[i] = 3.0f;
         },
         {{0, kEot}},
         {{kBeg, kBeg + 50}}},
        {"one strong text token beats the timestamps",
         [](Fixture &f) {
             for (int i = 0; i < kEot; ++i) f.state.logits[i] = 3.0f;
             // e^5 is about 148, which exceeds the 51 allowed timestamps at e^0 = 1 taken
             // together, so the text stays; in the case before, e^3 is about 20 and loses to 51.
             f.state.logits[2] = 5.0f;
         },
         {},
         {{2, 2}, {kBeg, kBeg + 50}}},
        {"filter callback runs and can suppress",
         [](Fixture &f) {
             // The callback gets the row's logits after the built-in rules; setting one to
             // -infinity removes that token.
             f.params.logits_filter_callback = [](vadavur_context *, vadavur_state *,
                                                  const vadavur_token_data *, int, float *logits,
                                                  void *) { logits[3] = -INFINITY; };
         },
         {{3, 3}},
         {{2, 2}}},
    };

    // Every case runs on a fresh fixture, so settings never leak between rows.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.setup(f);
        f.run();
        ASSERT_EQ(f.decoder.probs.size(), (size_t)kVocab);
        for (const auto &r : c.zero) {
            for (int i = r.first; i <= r.second; ++i) {
                EXPECT_EQ(f.decoder.probs[i], 0.0f) << "id " << i;
                EXPECT_EQ(f.decoder.logprobs[i], -INFINITY) << "id " << i;
            }
        }
        for (const auto &r : c.nonzero) {
            for (int i = r.first; i <= r.second; ++i) {
                EXPECT_GT(f.decoder.probs[i], 0.0f) << "id " << i;
            }
        }
    }
}

TEST(LogitsRules, TemperatureAndRowSelection) {
    Fixture f;
    // Two rows of logits; batch_row = 1 makes the filter read the second.
    f.state.logits.assign(2 * kVocab, 0.0f);
    f.state.logits[kVocab + 2] = 4.0f;  // row 1
    f.state.logits[kVocab + 3] = 0.0f;
    f.decoder.batch_row = 1;
    f.decoder.sequence.tokens = {tok(kBeg), tok(3)};
    f.params.no_timestamps = true;
    // Temperature 2 divides each logit: 4 / 2 = 2, so the ratio of the two probabilities is e^2.
    f.run(2.0f);
    EXPECT_FLOAT_EQ(f.decoder.logits[2], 2.0f);
    double sum = 0.0;
    for (float p : f.decoder.probs) sum += p;
    EXPECT_NEAR(sum, 1.0, 1e-5);
    EXPECT_NEAR(f.decoder.probs[2] / f.decoder.probs[3], std::exp(2.0), 1e-3);
}

TEST(LogitsRules, SuppressPattern) {
    Fixture f;
    vadavur_suppress_list list;
    f.params.suppress_regex = " (hello|world)";
    // The pattern must match a token's whole text to suppress it; here it catches ids 2 and 3.
    ASSERT_TRUE(vadavur_suppress_list_build(*f.ctx, f.params, list));
    f.run(0.0f, &list);
    EXPECT_EQ(f.decoder.probs[2], 0.0f);
    EXPECT_EQ(f.decoder.probs[3], 0.0f);
    EXPECT_GT(f.decoder.probs[9], 0.0f);  // " b" does not match the whole pattern

    // A broken pattern is an error return, not an exception.
    f.params.suppress_regex = "([unclosed";
    // A failed build leaves the list empty, so a stale list is never reused.
    EXPECT_FALSE(vadavur_suppress_list_build(*f.ctx, f.params, list));
    EXPECT_TRUE(list.ids.empty());
}

TEST(LogitsRules, GrammarPenaltyLowersRejectedText) {
    // root ::= "a" | " hello"
    static const vadavur_grammar_item root[] = {{VADAVUR_GRETYPE_CHAR, 'a'},
                                                {VADAVUR_GRETYPE_ALT, 0},
                                                {VADAVUR_GRETYPE_CHAR, ' '},
                                                {VADAVUR_GRETYPE_CHAR, 'h'},
                                                {VADAVUR_GRETYPE_END, 0}};
    // The items spell "a" or, as the second alternative, ' ' then 'h'.
    static const vadavur_grammar_item *rules[] = {root};
    Fixture f;
    f.params.grammar_rules = rules;
    f.params.n_grammar_rules = 1;
    // Each rejected token loses 100 from its logit: 5 - 100 = -95.
    f.params.grammar_penalty = 100.0f;
    f.params.no_timestamps = true;
    f.decoder.grammar = vadavur_grammar_start(f.params);
    f.decoder.sequence.tokens = {tok(kBeg), tok(9)};
    f.run();
    EXPECT_FLOAT_EQ(f.decoder.logits[0], 5.0f);     // "a" accepted
    EXPECT_FLOAT_EQ(f.decoder.logits[3], -95.0f);   // " world" rejected at 'w'
    EXPECT_FLOAT_EQ(f.decoder.logits[4], -95.0f);   // "!" rejected
    // kEot keeps its logit of 0 untouched by the grammar.
    EXPECT_FLOAT_EQ(f.decoder.logits[kEot], 0.0f);  // end is never penalised
    // " hello" passes ' ' and 'h', then meets the end of the grammar.
    EXPECT_FLOAT_EQ(f.decoder.logits[2], -95.0f);
    // The penalty lowers logits but the probabilities still sum to 1.
    double sum = 0.0;
    for (float p : f.decoder.probs) sum += p;
    EXPECT_NEAR(sum, 1.0, 1e-5);
}
