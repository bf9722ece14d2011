// Whole transcriptions on a tiny generated model: the temperature ladder and
// its fall-backs (with token choices forced through the logits filter),
// repeatability and consistency of the results for greedy and beam search on
// several thread counts, and language detection with its error codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "speech_log_capture.h"
#include "speech_model_writer.h"
#include "vadavur-driver.h"

namespace {

// A multilingual model small enough to decode a window in milliseconds. One
// text layer keeps timestamps on (two-layer models of this vocabulary size
// are treated as the distilled kind that decodes without them). The text
// context sets the token steps per attempt: n_text_ctx / 2 - 4.
struct TinyModel {
    std::vector<uint8_t> bytes;
    vadavur_context *ctx = nullptr;

    explicit TinyModel(int32_t n_text_ctx) {
        tesk_test::SpeechModelOptions opts;
        opts.n_vocab = 51865;
        opts.n_audio_ctx = 32;
        opts.n_audio_state = 32;
        opts.n_audio_head = 2;
        opts.n_audio_layer = 1;
        opts.n_text_ctx = n_text_ctx;
        opts.n_text_state = 32;
        opts.n_text_head = 2;
        opts.n_text_layer = 1;
        opts.ftype = 0;
        opts.seed = 7;
        bytes = tesk_test::speech_model_file(opts);
        vadavur_context_params cp = vadavur_context_params_defaults();
        cp.use_gpu = false;
        ctx = vadavur_init_from_buffer_with_params(bytes.data(), bytes.size(), cp);
    }
    ~TinyModel() { vadavur_context_destroy(ctx); }
};

// 44 token steps: room for the 40-token attempts of the ladder tests.
TinyModel &model() {
    static TinyModel *m = new TinyModel(96);
    return *m;
}

// 12 token steps: enough for short scripts, and quick when the random
// weights send every attempt down the whole ladder.
TinyModel &short_model() {
    static TinyModel *m = new TinyModel(32);
    return *m;
}

// Two seconds of a tone under a little noise, always the same.
std::vector<float> test_audio(int n_samples = 32000) {
    std::vector<float> pcm(n_samples);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (int i = 0; i < n_samples; ++i) {
        pcm[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * (float)i / 16000.0f) + noise(rng);
    }
    return pcm;
}

vadavur_full_params quiet_params(int strategy, int n_threads) {
    auto p = vadavur_full_params_defaults(strategy);
    p.n_threads = n_threads;
    p.print_progress = false;
    p.print_timestamps = false;
    return p;
}

// Everything a caller can read back after a transcription.
struct Result {
    struct Segment {
        int64_t t0, t1;
        std::string text;
        std::vector<vadavur_token_data> tokens;
    };
    int lang_id = -1;
    std::vector<Segment> segments;

    bool operator==(const Result &o) const {
        if (lang_id != o.lang_id || segments.size() != o.segments.size()) return false;
        for (size_t i = 0; i < segments.size(); ++i) {
            const auto &a = segments[i];
            const auto &b = o.segments[i];
            if (a.t0 != b.t0 || a.t1 != b.t1 || a.text != b.text || a.tokens.size() != b.tokens.size()) {
                return false;
            }
            for (size_t k = 0; k < a.tokens.size(); ++k) {
                if (a.tokens[k].id != b.tokens[k].id || a.tokens[k].p != b.tokens[k].p ||
                    a.tokens[k].t0 != b.tokens[k].t0 || a.tokens[k].t1 != b.tokens[k].t1) {
                    return false;
                }
            }
        }
        return true;
    }
};

Result read_result(vadavur_context *ctx) {
    Result r;
    r.lang_id = vadavur_result_lang_id(ctx);
    for (int i = 0; i < vadavur_result_n_segments(ctx); ++i) {
        Result::Segment s;
        s.t0 = vadavur_result_segment_t0(ctx, i);
        s.t1 = vadavur_result_segment_t1(ctx, i);
        s.text = vadavur_result_segment_text(ctx, i);
        for (int k = 0; k < vadavur_result_n_tokens(ctx, i); ++k) {
            s.tokens.push_back(vadavur_result_token_data(ctx, i, k));
        }
        r.segments.push_back(s);
    }
    return r;
}

// Forces the token sequence of every attempt: the script picks the one token
// left with a finite logit from the attempt number and the tokens so far.
struct Forcing {
    int attempts = 0;  // attempts seen, counted at their first token
    std::function<int32_t(int attempt, int n_tokens)> script;
};

void force_token(vadavur_context *ctx, vadavur_state *, const vadavur_token_data *, int n_tokens,
                 float *logits, void *user_data) {
    auto *f = static_cast<Forcing *>(user_data);
    if (n_tokens == 0) f->attempts++;
    const int32_t id = f->script(f->attempts, n_tokens);
    const int n_vocab = vadavur_vocab_size(ctx);
    for (int i = 0; i < n_vocab; ++i) logits[i] = i == id ? 0.0f : -INFINITY;
}

constexpr int32_t kWord = 1000;  // text "w1000"

}  // namespace

// ---- temperature ladder and fall-back ----

TEST(DriverLadder, RepeatedTokenFallsBackOnEntropyAndLastRungIsKept) {
    auto &m = model();
    ASSERT_NE(m.ctx, nullptr);
    const auto pcm = test_audio();
    const int32_t eot = vadavur_eot_token(m.ctx);

    struct Case {
        const char *name;
        int good_from;  // first attempt whose tokens all differ; 0: never
        float temperature_inc;
        int want_attempts, want_h, want_p;
        bool want_repeat_text;
    };
    const Case cases[] = {
        // Six rungs (0.0 .. 1.0), all repeating: each fails on entropy, the
        // first five fall back and the last one is taken anyway.
        {"all repeat", 0, 0.2f, 6, 6, 5, true},
        // The third rung decodes varied text and is accepted.
        {"third rung good", 3, 0.2f, 3, 2, 2, false},
        // A single rung never falls back, even when it fails on entropy.
        {"one rung", 0, 0.0f, 1, 1, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Forcing f;
        f.script = [&](int attempt, int n) -> int32_t {
            if (n >= 40) return eot;
            const bool good = c.good_from > 0 && attempt >= c.good_from;
            return good ? kWord + n : kWord;
        };
        auto p = quiet_params(VADAVUR_SAMPLING_GREEDY, 1);
        p.greedy.best_of = 1;
        p.no_timestamps = true;
        p.temperature_inc = c.temperature_inc;
        p.logits_filter_callback = force_token;
        p.logits_filter_callback_user_data = &f;

        vadavur_state *st = m.ctx->state;
        const int h0 = st->n_fallback_h, p0 = st->n_fallback_p;
        ASSERT_EQ(vadavur_full(m.ctx, p, pcm.data(), (int)pcm.size()), 0);
        EXPECT_EQ(f.attempts, c.want_attempts);
        EXPECT_EQ(st->n_fallback_h - h0, c.want_h);
        EXPECT_EQ(st->n_fallback_p - p0, c.want_p);

        // The kept attempt's 40 text tokens make the window's one segment.
        ASSERT_EQ(vadavur_result_n_segments(m.ctx), 1);
        const std::string text = vadavur_result_segment_text(m.ctx, 0);
        std::string want;
        for (int k = 0; k < 40; ++k) want += "w" + std::to_string(c.want_repeat_text ? kWord : kWord + k);
        EXPECT_EQ(text, want);
    }
}

TEST(DriverLadder, LowLogProbabilityFallsBackUnlessNoSpeech) {
    auto &m = model();
    ASSERT_NE(m.ctx, nullptr);
    const auto pcm = test_audio();

    // Two equally likely varied words per step: log-probability ln(1/2) per
    // token passes the entropy test but stays below a threshold of -0.5.
    struct TwoWay {
        int attempts = 0;
    } tw;
    auto filter = [](vadavur_context *ctx, vadavur_state *, const vadavur_token_data *, int n_tokens,
                     float *logits, void *user_data) {
        auto *t = static_cast<TwoWay *>(user_data);
        if (n_tokens == 0) t->attempts++;
        const int n_vocab = vadavur_vocab_size(ctx);
        for (int i = 0; i < n_vocab; ++i) logits[i] = -INFINITY;
        if (n_tokens >= 40) {
            logits[vadavur_eot_token(ctx)] = 0.0f;
        } else {
            logits[kWord + 2 * n_tokens] = 0.0f;
            logits[kWord + 2 * n_tokens + 1] = 0.0f;
        }
    };
    auto p = quiet_params(VADAVUR_SAMPLING_GREEDY, 2);
    p.greedy.best_of = 2;
    p.no_timestamps = true;
    p.logprob_thold = -0.5f;
    p.no_speech_thold = 1.0f;  // never judged silent: every rung falls back
    p.logits_filter_callback = filter;
    p.logits_filter_callback_user_data = &tw;

    vadavur_state *st = m.ctx->state;
    const int h0 = st->n_fallback_h, p0 = st->n_fallback_p;
    ASSERT_EQ(vadavur_full(m.ctx, p, pcm.data(), (int)pcm.size()), 0);
    EXPECT_EQ(tw.attempts, 6);
    EXPECT_EQ(st->n_fallback_h - h0, 0);
    EXPECT_EQ(st->n_fallback_p - p0, 5);
    EXPECT_EQ(vadavur_result_n_segments(m.ctx), 1);  // the last rung's text is kept

    // With a no-speech threshold of 0 the low log-probability alone is not
    // enough: the first rung is accepted, but the window counts as silence.
    tw.attempts = 0;
    p.no_speech_thold = 0.0f;
    const int p1 = st->n_fallback_p;
    ASSERT_EQ(vadavur_full(m.ctx, p, pcm.data(), (int)pcm.size()), 0);
    EXPECT_EQ(tw.attempts, 1);
    EXPECT_EQ(st->n_fallback_p - p1, 0);
    EXPECT_EQ(vadavur_result_n_segments(m.ctx), 0);
}

// ---- whole transcriptions ----

TEST(DriverEndToEnd, RepeatableAndConsistentAcrossThreadsAndStrategies) {
    auto &m = short_model();
    ASSERT_NE(m.ctx, nullptr);
    const auto pcm = test_audio();
    const int n_vocab = vadavur_vocab_size(m.ctx);

    for (int strategy : {VADAVUR_SAMPLING_GREEDY, VADAVUR_SAMPLING_BEAM_SEARCH}) {
        Result first;
        for (int n_threads : {1, 2, 4}) {
            SCOPED_TRACE("strategy " + std::to_string(strategy) + ", threads " + std::to_string(n_threads));
            auto p = quiet_params(strategy, n_threads);
            p.language = "de";
            p.token_timestamps = true;
            ASSERT_EQ(vadavur_full(m.ctx, p, pcm.data(), (int)pcm.size()), 0);
            const Result r = read_result(m.ctx);
            ASSERT_EQ(vadavur_full(m.ctx, p, pcm.data(), (int)pcm.size()), 0);
            EXPECT_TRUE(read_result(m.ctx) == r) << "a second run gave another result";

            EXPECT_EQ(r.lang_id, vadavur_lang_id("de"));
            int64_t prev_t0 = 0;
            for (const auto &s : r.segments) {
                EXPECT_LE(0, s.t0);
                EXPECT_LE(s.t0, s.t1);
                EXPECT_LE(prev_t0, s.t0) << "segments out of order";
                prev_t0 = s.t0;
                for (const auto &t : s.tokens) {
                    EXPECT_GE(t.id, 0);
                    EXPECT_LT(t.id, n_vocab);
                    EXPECT_GE(t.p, 0.0f);
                    EXPECT_LE(t.p, 1.0f);
                    EXPECT_LE(t.t0, t.t1);
                }
            }
            // Worker threads only share out independent work.
            if (n_threads == 1) {
                // These weights and this recording do produce text, so the
                // checks above are not vacuous.
                EXPECT_FALSE(r.segments.empty());
                first = r;
            } else {
                EXPECT_TRUE(r == first) << "the thread count changed the result";
            }
        }
    }
}

TEST(DriverEndToEnd, ForcedScriptGivesTimedSegments) {
    // The random model's own choices rarely end in a segment; a forced
    // script of timestamp, words, timestamp shows the segment walk itself.
    auto &m = short_model();
    ASSERT_NE(m.ctx, nullptr);
    const auto pcm = test_audio(16000 * 3);
    const int32_t eot = vadavur_eot_token(m.ctx);
    const int32_t beg = vadavur_beg_token(m.ctx);

    for (int strategy : {VADAVUR_SAMPLING_GREEDY, VADAVUR_SAMPLING_BEAM_SEARCH}) {
        for (int n_threads : {1, 4}) {
            SCOPED_TRACE("strategy " + std::to_string(strategy) + ", threads " + std::to_string(n_threads));
            Forcing f;
            // <0.00> w1000 w1001 <0.50> <0.50> w1002 <1.00> <eot>
            const int32_t script[] = {beg, kWord, kWord + 1, beg + 25, beg + 25, kWord + 2, beg + 50, eot};
            f.script = [&](int, int n) { return n < 8 ? script[n] : eot; };
            auto p = quiet_params(strategy, n_threads);
            p.language = "en";
            p.logits_filter_callback = force_token;
            p.logits_filter_callback_user_data = &f;
            ASSERT_EQ(vadavur_full(m.ctx, p, pcm.data(), (int)pcm.size()), 0);
            const Result r = read_result(m.ctx);
            ASSERT_EQ(r.segments.size(), 2u);
            EXPECT_EQ(r.segments[0].t0, 0);
            EXPECT_EQ(r.segments[0].t1, 50);
            EXPECT_EQ(r.segments[0].text, "w1000w1001");
            EXPECT_EQ(r.segments[1].t0, 50);
            EXPECT_EQ(r.segments[1].t1, 100);
            EXPECT_EQ(r.segments[1].text, "w1002");
            for (size_t i = 1; i < r.segments.size(); ++i) {
                EXPECT_LE(r.segments[i - 1].t0, r.segments[i].t0);
                EXPECT_LE(r.segments[i].t0, r.segments[i].t1);
            }
        }
    }
}

// ---- language detection ----

TEST(DriverLanguage, DetectionGivesAValidIdAndADistribution) {
    auto &m = model();
    ASSERT_NE(m.ctx, nullptr);
    const auto pcm = test_audio();
    ASSERT_EQ(vadavur_samples_to_mel(m.ctx, pcm.data(), (int)pcm.size(), 1), 0);

    const int n = vadavur_lang_max_id() + 1;
    for (int n_threads : {1, 3}) {
        std::vector<float> probs(n, -1.0f);
        const int id = vadavur_lang_auto_detect(m.ctx, 0, n_threads, probs.data());
        ASSERT_GE(id, 0);
        ASSERT_LT(id, n);
        double sum = 0.0;
        for (float q : probs) {
            EXPECT_GE(q, 0.0f);
            EXPECT_LE(q, probs[id]);
            sum += q;
        }
        EXPECT_NEAR(sum, 1.0, 1e-4);

        // Every table entry takes part, also id 99, which this model (99
        // language tokens) has no token for: it reads the token after them.
        // Each probability is the soft-max over the language tokens' logits.
        const float *logits = vadavur_result_logits(m.ctx);
        const int32_t sot = vadavur_sot_token(m.ctx);
        double top = -INFINITY, z = 0.0;
        for (int k = 0; k < n; ++k) top = std::max(top, (double)logits[sot + 1 + k]);
        for (int k = 0; k < n; ++k) z += std::exp((double)logits[sot + 1 + k] - top);
        for (int k = 0; k < n; ++k) {
            EXPECT_NEAR(probs[k], std::exp((double)logits[sot + 1 + k] - top) / z, 1e-6) << "id " << k;
        }
        // Null probabilities are allowed and do not change the answer.
        EXPECT_EQ(vadavur_lang_auto_detect(m.ctx, 0, n_threads, nullptr), id);
    }
}

TEST(DriverLanguage, DetectionOffsetsAndStates) {
    auto &m = model();
    ASSERT_NE(m.ctx, nullptr);
    const auto pcm = test_audio();  // 200 frames = 2000 ms
    vadavur_state *state = vadavur_init_state(m.ctx);
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(vadavur_samples_to_mel_with_state(m.ctx, state, pcm.data(), (int)pcm.size(), 1), 0);
    const int n_len_org = state->mel.n_len_org;
    const int n = vadavur_lang_max_id() + 1;

    const int at0 = vadavur_lang_auto_detect_with_state(m.ctx, state, 0, 1, nullptr);
    ASSERT_GE(at0, 0);
    EXPECT_EQ(vadavur_lang_auto_detect_with_state(m.ctx, state, -5, 1, nullptr), at0);  // truncates to 0

    struct Case {
        int offset_ms;
        int want;
        const char *line;
    };
    const std::string past = "vadavur_lang_auto_detect_internal: offset " + std::to_string(n_len_org * 10) +
                             "ms is past the end of the audio (" + std::to_string(n_len_org * 10) + "ms)\n";
    const Case cases[] = {
        {-10, -1, "vadavur_lang_auto_detect_internal: offset -10ms is before the start of the audio\n"},
        {n_len_org * 10, -2, past.c_str()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset_ms);
        std::vector<float> probs(n, 0.5f);
        SpeechLogCapture log;
        EXPECT_EQ(vadavur_lang_auto_detect_with_state(m.ctx, state, c.offset_ms, 1, probs.data()), c.want);
        EXPECT_TRUE(log.has(c.line)) << log.all();
        for (float q : probs) EXPECT_EQ(q, 0.5f);  // untouched on failure
    }
    // The last frame is still inside the audio.
    EXPECT_GE(vadavur_lang_auto_detect_with_state(m.ctx, state, n_len_org * 10 - 10, 1, nullptr), 0);
    vadavur_state_destroy(state);

    // A context made without a state has nothing to detect on.
    vadavur_context_params cp = vadavur_context_params_defaults();
    cp.use_gpu = false;
    vadavur_context *bare = vadavur_init_from_buffer_with_params_no_state(m.bytes.data(), m.bytes.size(), cp);
    ASSERT_NE(bare, nullptr);
    EXPECT_LT(vadavur_lang_auto_detect(bare, 0, 1, nullptr), 0);
    vadavur_context_destroy(bare);
}

TEST(DriverLanguage, AutoLanguageTranscribesInTheDetectedLanguage) {
    auto &m = model();
    ASSERT_NE(m.ctx, nullptr);
    const auto pcm = test_audio();
    ASSERT_EQ(vadavur_samples_to_mel(m.ctx, pcm.data(), (int)pcm.size(), 1), 0);
    const int want = vadavur_lang_auto_detect(m.ctx, 0, 1, nullptr);
    ASSERT_GE(want, 0);

    auto p = quiet_params(VADAVUR_SAMPLING_GREEDY, 1);
    p.language = "auto";
    p.detect_language = true;  // detection only
    SpeechLogCapture log;
    ASSERT_EQ(vadavur_full(m.ctx, p, pcm.data(), (int)pcm.size()), 0);
    EXPECT_EQ(vadavur_result_lang_id(m.ctx), want);
    EXPECT_EQ(vadavur_result_n_segments(m.ctx), 0);
    EXPECT_TRUE(log.contains(std::string("vadavur_full_with_state: auto-detected language: ") +
                             vadavur_lang_str(want) + " (p = "))
        << log.all();
}

// "auto" detects on the window at column 0 and transcribes from it: the
// first window is encoded once, and the result equals a run told the
// detected language. A transcription that starts elsewhere, or whose encoder
// context differs from the detection's, encodes its first window anew.
TEST(DriverLanguage, AutoLanguageEncodesTheFirstWindowOnce) {
    // Encodings are counted, not tokens: the short model's attempts suffice.
    auto &m = short_model();
    ASSERT_NE(m.ctx, nullptr);
    const auto pcm = test_audio();
    struct Case {
        int offset_ms;
        int audio_ctx_before;  // encoder context left by an earlier request
        int audio_ctx;
        bool reused;
    } const cases[] = {
        {0, 0, 0, true},
        {0, 24, 24, true},
        {300, 0, 0, false},
        {0, 24, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset_ms << " ms, audio_ctx " << c.audio_ctx_before
                                        << " then " << c.audio_ctx);
        for (int n_threads : {1, 3}) {
            auto p = quiet_params(VADAVUR_SAMPLING_GREEDY, n_threads);
            p.audio_ctx = c.audio_ctx_before;
            ASSERT_EQ(vadavur_full(m.ctx, p, pcm.data(), (int)pcm.size()), 0);

            vadavur_state *st = m.ctx->state;
            p.offset_ms = c.offset_ms;
            p.audio_ctx = c.audio_ctx;
            p.language = "auto";
            const int32_t before_auto = st->n_encode;
            ASSERT_EQ(vadavur_full(m.ctx, p, pcm.data(), (int)pcm.size()), 0);
            const int32_t n_auto = st->n_encode - before_auto;
            const Result automatic = read_result(m.ctx);
            ASSERT_GT(automatic.segments.size(), 0u);

            p.language = vadavur_lang_str(automatic.lang_id);
            const int32_t before_told = st->n_encode;
            ASSERT_EQ(vadavur_full(m.ctx, p, pcm.data(), (int)pcm.size()), 0);
            const int32_t n_told = st->n_encode - before_told;
            EXPECT_TRUE(read_result(m.ctx) == automatic);
            EXPECT_GE(n_told, 1);
            EXPECT_EQ(n_auto, n_told + (c.reused ? 0 : 1));
        }
    }
}
