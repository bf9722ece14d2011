// Decoder sampling primitives: greedy picks and their ties, seeded draws
// that repeat, beam candidates, timestamp fields, scoring and entropy, the
// log-soft-max, and the parameter defaults of both strategies.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "tiny_vocab.h"
#include "vadavur-driver.h"

using tesk_test::make_tiny_context;

namespace {

// The assertions below treat every id from kBeg up as a timestamp token, and kVocab is the length
// of every probability table set in these tests.
constexpr int kBeg = 118, kVocab = 219;

// Every token starts at probability zero and log-probability minus infinity, so a token left off
// the list can never be picked or drawn. An empty list leaves the whole table at zero, which is
// the case NoTimestampProbability uses.
void set_probs(vadavur_decoder &d, const std::vector<std::pair<int, float>> &entries) {
    d.probs.assign(kVocab, 0.0f);
    d.logprobs.assign(kVocab, -INFINITY);
    for (const auto &e : entries) {
        d.probs[e.first] = e.second;
        d.logprobs[e.first] = std::log(e.second);
    }
}

// Every token gets the same logp. n_result counts all of them, so scoring and entropy see the
// whole list.
vadavur_sequence sequence_of(const std::vector<int> &ids, float logp) {
    vadavur_sequence s;
    for (int id : ids) {
        vadavur_token_data t;
        t.id = id;
        t.logp = logp;
        s.tokens.push_back(t);
    }
    s.n_result = (int)ids.size();
    return s;
}

}  // namespace

// Ids 7, 3 and kBeg + 4 tie at 0.3, and 3 wins as the lowest. The timestamp mass is 0.3 + 0.1 =
// 0.4. ts_p is the best timestamp's share of that mass, 0.3 / 0.4 = 0.75, and ts_psum is the mass
// itself. The times stay -1 because picking does not set them.
TEST(Sampling, GreedyTieTakesLowestIdAndFillsTimestampFields) {
    auto ctx = make_tiny_context();
    vadavur_decoder d;
    set_probs(d, {{7, 0.3f}, {3, 0.3f}, {kBeg + 4, 0.3f}, {kBeg + 9, 0.1f}});
    const auto t = vadavur_pick_token(*ctx, d, true);
    EXPECT_EQ(t.id, 3);
    EXPECT_FLOAT_EQ(t.p, 0.3f);
    EXPECT_FLOAT_EQ(t.logp, std::log(0.3f));
    EXPECT_EQ(t.ts_id, kBeg + 4);
    EXPECT_NEAR(t.ts_p, 0.3 / 0.4, 1e-6);
    EXPECT_NEAR(t.ts_psum, 0.4, 1e-6);
    EXPECT_EQ(t.t0, -1);
    EXPECT_EQ(t.t1, -1);
    EXPECT_EQ(t.t_dtw, -1);
}

TEST(Sampling, PickedTimestampCarriesItself) {
    auto ctx = make_tiny_context();
    vadavur_decoder d;
    set_probs(d, {{2, 0.2f}, {kBeg + 4, 0.3f}, {kBeg + 9, 0.5f}});
    const auto t = vadavur_pick_token(*ctx, d, true);
    EXPECT_EQ(t.id, kBeg + 9);
    EXPECT_EQ(t.ts_id, kBeg + 9);
    EXPECT_FLOAT_EQ(t.ts_p, 0.5f);
}

// With no timestamp mass, ts_id falls back to kBeg and both fields are zero. An all-zero table
// yields id 0 with p and logp of zero, not minus infinity.
TEST(Sampling, NoTimestampProbability) {
    auto ctx = make_tiny_context();
    vadavur_decoder d;
    set_probs(d, {{2, 1.0f}});
    const auto t = vadavur_pick_token(*ctx, d, true);
    EXPECT_EQ(t.ts_id, kBeg);
    EXPECT_EQ(t.ts_p, 0.0f);
    EXPECT_EQ(t.ts_psum, 0.0f);

    set_probs(d, {});
    const auto z = vadavur_pick_token(*ctx, d, true);
    EXPECT_EQ(z.id, 0);
    EXPECT_EQ(z.p, 0.0f);
    EXPECT_EQ(z.logp, 0.0f);
}

// Each run uses a fresh decoder seeded alike. Id 2 holds half the weight, so about 200 of the 400
// draws are expected, and the bounds allow 50 either way.
TEST(Sampling, DrawsRepeatForTheSameSeedAndFollowTheWeights) {
    auto ctx = make_tiny_context();
    auto draw_run = [&](unsigned seed) {
        vadavur_decoder d;
        d.rng.seed(seed);
        set_probs(d, {{2, 0.5f}, {3, 0.25f}, {kBeg + 1, 0.25f}});
        std::vector<int> ids;
        for (int i = 0; i < 400; ++i) ids.push_back(vadavur_pick_token(*ctx, d, false).id);
        return ids;
    };
    const auto a = draw_run(0), b = draw_run(0), c = draw_run(1);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    int n2 = 0;
    for (int id : a) {
        EXPECT_TRUE(id == 2 || id == 3 || id == kBeg + 1);
        n2 += id == 2;
    }
    EXPECT_GT(n2, 150);
    EXPECT_LT(n2, 250);
}

// u is built from two 32-bit outputs into a 64-bit fraction in [0, 1). The weights 1 and 3 put the
// boundary at 1 / 4, so index 0 is drawn when u <= 0.25.
TEST(Sampling, DiscreteDrawUsesTwoOutputsAndSingleWeightNone) {
    std::mt19937 g(5), ref(5);
    const double w[] = {1.0, 3.0};
    const uint64_t a = ref(), b = ref();
    const double u = ((double)a + (double)b * 4294967296.0) / 18446744073709551616.0;
    EXPECT_EQ(vadavur_discrete_draw(w, 2, g), u <= 0.25 ? 0 : 1);
    EXPECT_EQ(g(), ref());  // exactly two outputs were used

    std::mt19937 g1(5), r1(5);
    const double one[] = {7.0};
    EXPECT_EQ(vadavur_discrete_draw(one, 1, g1), 0);
    EXPECT_EQ(g1(), r1());  // not advanced
}

// Only kBeg + 2 holds timestamp mass, so every text candidate reports it as ts_id. A timestamp
// candidate reports itself.
TEST(Sampling, BeamCandidatesAreIndependentDraws) {
    auto ctx = make_tiny_context();
    vadavur_decoder d;
    d.rng.seed(3);
    set_probs(d, {{2, 0.4f}, {3, 0.3f}, {4, 0.2f}, {kBeg + 2, 0.1f}});
    const auto cands = vadavur_draw_candidates(*ctx, d, 64);
    ASSERT_EQ(cands.size(), 64u);
    std::set<int> distinct;
    for (const auto &t : cands) {
        distinct.insert(t.id);
        EXPECT_FLOAT_EQ(t.p, d.probs[t.id]);
        if (t.id >= kBeg) {
            EXPECT_EQ(t.ts_id, t.id);
            EXPECT_FLOAT_EQ(t.ts_p, t.p);
        } else {
            EXPECT_EQ(t.ts_id, kBeg + 2);
        }
    }
    EXPECT_GE(distinct.size(), 3u);  // distinct continuations, drawn with replacement
}

// The decoder keeps its running sums between steps: draws over changing
// probabilities, picks and beam candidates in turn, equal draws made afresh
// from the same probabilities widened to double.
TEST(Sampling, DrawsOnAReusedDecoderEqualFreshDraws) {
    // ref is seeded like d.rng and replays each draw with vadavur_discrete_draw. The final
    // comparison proves that both consumed exactly the same generator outputs.
    auto ctx = make_tiny_context();
    vadavur_decoder d;
    d.rng.seed(11);
    std::mt19937 ref(11);
    std::mt19937 weights_rng(4);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int step = 0; step < 40; ++step) {
        SCOPED_TRACE(step);
        d.probs.assign(kVocab, 0.0f);
        d.logprobs.assign(kVocab, -INFINITY);
        // Few tokens carry the weight on some steps, all of them on others.
        const int stride = 1 + step % 5;
        for (int i = 0; i < kVocab; i += stride) {
            d.probs[i] = u(weights_rng);
            d.logprobs[i] = std::log(d.probs[i]);
        }
        // The reference draw takes double weights, so the float probabilities are widened first.
        const std::vector<double> widened(d.probs.begin(), d.probs.end());
        if (step % 2 == 0) {
            EXPECT_EQ(vadavur_pick_token(*ctx, d, false).id,
                      vadavur_discrete_draw(widened.data(), kVocab, ref));
        } else {
            for (const auto &t : vadavur_draw_candidates(*ctx, d, 3)) {
                EXPECT_EQ(t.id, vadavur_discrete_draw(widened.data(), kVocab, ref));
            }
        }
    }
    EXPECT_EQ(d.rng(), ref());
}

TEST(Sampling, ScoringAndEntropy) {
    auto params = vadavur_full_params_defaults(VADAVUR_SAMPLING_GREEDY);

    // Forty repeats of one token: entropy 0, below the default threshold.
    auto rep = sequence_of(std::vector<int>(40, 5), -0.5f);
    // With the default length penalty the score equals the average log-probability, -0.5.
    vadavur_score_sequence(params, rep);
    EXPECT_DOUBLE_EQ(rep.entropy, 0.0);
    EXPECT_LT(rep.entropy, params.entropy_thold);
    EXPECT_DOUBLE_EQ(rep.logprob_avg, -0.5);
    EXPECT_DOUBLE_EQ(rep.score, -0.5);

    // Entropy looks at the last 32 result tokens only.
    std::vector<int> ids(8, 1);
    // Eight ones come first, then 32 tokens cycling through 0 to 3. Counting the ones would move
    // the entropy away from log 4.
    for (int i = 0; i < 32; ++i) ids.push_back(i % 4);
    auto mixed = sequence_of(ids, -1.0f);
    vadavur_score_sequence(params, mixed);
    EXPECT_NEAR(mixed.entropy, std::log(4.0), 1e-12);

    // Length penalty 1 over seven tokens divides the sum by two.
    params.length_penalty = 1.0f;
    auto seven = sequence_of(std::vector<int>{1, 2, 3, 4, 5, 6, 7}, -1.0f);
    vadavur_score_sequence(params, seven);
    EXPECT_DOUBLE_EQ(seven.score, -7.0 / 2.0);
}

TEST(Sampling, SameTokensAndLogSoftmax) {
    // Equality compares only the ids and their count; the logp values differ in the first case.
    EXPECT_TRUE(vadavur_same_tokens(sequence_of({1, 2, 3}, 0), sequence_of({1, 2, 3}, -1)));
    EXPECT_FALSE(vadavur_same_tokens(sequence_of({1, 2, 3}, 0), sequence_of({1, 2}, 0)));
    EXPECT_FALSE(vadavur_same_tokens(sequence_of({1, 2, 3}, 0), sequence_of({0, 2, 3}, 0)));

    const float in[] = {-INFINITY, 2.5f, -INFINITY};
    float out[3];
    // Entries at minus infinity stay there, and a single finite entry becomes log 1 = 0.
    vadavur_log_softmax(in, 3, out);
    EXPECT_EQ(out[0], -INFINITY);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], -INFINITY);

    const float two[] = {0.0f, std::log(3.0f)};
    // exp(0) = 1 and exp(log 3) = 3 sum to 4, giving log(1/4) and log(3/4).
    vadavur_log_softmax(two, 2, out);
    EXPECT_NEAR(out[0], std::log(0.25), 1e-6);
    EXPECT_NEAR(out[1], std::log(0.75), 1e-6);
}

TEST(Sampling, CacheSequenceCopy) {
    vadavur_kv_cache cache;
    cache.cells.resize(4);
    cache.head = 3;
    cache.cells[0].pos = 0;
    cache.cells[0].seq_id = {0};
    cache.cells[1].pos = 1;
    cache.cells[1].seq_id = {0, 2};
    cache.cells[2].pos = 0;
    cache.cells[2].seq_id = {1};
    // Every cell holding sequence 0 also gains sequence 5, and the head returns to 0. Cells
    // without sequence 0, including the empty one, are left unchanged.
    vadavur_kv_cache_copy_seq(cache, 0, 5);
    EXPECT_EQ(cache.head, 0u);
    EXPECT_EQ(cache.cells[0].seq_id, (std::set<int32_t>{0, 5}));
    EXPECT_EQ(cache.cells[1].seq_id, (std::set<int32_t>{0, 2, 5}));
    EXPECT_EQ(cache.cells[2].seq_id, (std::set<int32_t>{1}));
    EXPECT_TRUE(cache.cells[3].seq_id.empty());
}

TEST(FullParams, DefaultsOfBothStrategies) {
    const auto g = vadavur_full_params_defaults(VADAVUR_SAMPLING_GREEDY);
    const auto b = vadavur_full_params_defaults(VADAVUR_SAMPLING_BEAM_SEARCH);
    // 7 matches neither strategy, so both counts stay at -1.
    const auto x = vadavur_full_params_defaults(7);
    EXPECT_EQ(g.greedy.best_of, 5);
    EXPECT_EQ(g.beam_search.beam_size, -1);
    EXPECT_EQ(b.greedy.best_of, -1);
    EXPECT_EQ(b.beam_search.beam_size, 5);
    EXPECT_EQ(x.greedy.best_of, -1);
    EXPECT_EQ(x.beam_search.beam_size, -1);

    EXPECT_EQ(g.n_max_text_ctx, 16384);
    EXPECT_TRUE(g.no_context);
    EXPECT_TRUE(g.suppress_blank);
    EXPECT_STREQ(g.language, "en");
    EXPECT_FLOAT_EQ(g.temperature_inc, 0.2f);
    EXPECT_FLOAT_EQ(g.entropy_thold, 2.4f);
    EXPECT_FLOAT_EQ(g.no_speech_thold, 0.6f);
    EXPECT_FLOAT_EQ(g.max_initial_ts, 1.0f);
    EXPECT_FLOAT_EQ(g.grammar_penalty, 100.0f);
    EXPECT_EQ(g.vad_params.min_speech_duration_ms, 250);
    EXPECT_LE(g.n_threads, 4);

    // Apart from strategy and the two counts, the three records agree.
    for (const auto *p : {&b, &x}) {
        EXPECT_EQ(p->n_threads, g.n_threads);
        EXPECT_EQ(p->no_context, g.no_context);
        EXPECT_EQ(p->print_progress, g.print_progress);
        EXPECT_EQ(p->print_timestamps, g.print_timestamps);
        EXPECT_EQ(p->thold_pt, g.thold_pt);
        EXPECT_EQ(p->temperature, g.temperature);
        EXPECT_EQ(p->length_penalty, g.length_penalty);
        EXPECT_EQ(p->logprob_thold, g.logprob_thold);
        EXPECT_EQ(p->beam_search.patience, g.beam_search.patience);
        EXPECT_EQ(p->vad, g.vad);
        EXPECT_EQ(p->vad_params.max_speech_duration_s, g.vad_params.max_speech_duration_s);
        EXPECT_EQ(p->vad_params.samples_overlap, g.vad_params.samples_overlap);
    }

    auto *heap = vadavur_full_params_new(VADAVUR_SAMPLING_BEAM_SEARCH);
    EXPECT_EQ(heap->beam_search.beam_size, 5);
    vadavur_full_params_free(heap);
    // Freeing a null record must be accepted.
    vadavur_full_params_free(nullptr);
}
