// The full-transcription entry on a small generated model: the checks that
// return before any window is decoded (decoder count, suppression pattern,
// language code, voice-activity request, too-short input) and the language
// they report; and the decoder crew's hand-back of a worker's failure.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <vector>

#include "speech_model_writer.h"
#include "vadavur-crew.h"
#include "vadavur-driver.h"

namespace {

struct FullEntry {
    std::vector<uint8_t> bytes;
    vadavur_context *ctx = nullptr;

    explicit FullEntry(int32_t n_vocab) {
        tesk_test::SpeechModelOptions opts;
        opts.n_vocab = n_vocab;
        opts.ftype = 0;
        bytes = tesk_test::speech_model_file(opts);
        vadavur_context_params cp = vadavur_context_params_defaults();
        cp.use_gpu = false;
        ctx = vadavur_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), cp);
        // A bare state is enough: every path tested here returns before the
        // first encoder run. The context frees it.
        if (ctx) ctx->state = new vadavur_state;
    }
    ~FullEntry() { vadavur_context_destroy(ctx); }
};

}  // namespace

TEST(FullEntry, ChecksBeforeDecoding) {
    FullEntry f(51865);  // multilingual
    ASSERT_NE(f.ctx, nullptr);
    const std::vector<float> pcm(16000 / 20, 0.0f);  // 50 ms: too short to decode
    const std::vector<float> one_s(16000, 0.0f);     // the decoder count is checked before any window

    auto p = vadavur_full_params_defaults(VADAVUR_SAMPLING_GREEDY);
    p.n_threads = 2;

    p.greedy.best_of = 9;
    EXPECT_EQ(vadavur_full(f.ctx, p, one_s.data(), (int)one_s.size()), -4);
    p.greedy.best_of = 8;

    p.suppress_regex = "([bad";
    EXPECT_EQ(vadavur_full(f.ctx, p, pcm.data(), (int)pcm.size()), -10);
    p.suppress_regex = nullptr;

    p.vad = true;
    EXPECT_EQ(vadavur_full(f.ctx, p, pcm.data(), (int)pcm.size()), -1);
    p.vad = false;

    p.language = "xx";
    EXPECT_EQ(vadavur_full(f.ctx, p, pcm.data(), (int)pcm.size()), -11);

    // A too-short input still reports the language of this request.
    p.language = "de";
    EXPECT_EQ(vadavur_full(f.ctx, p, pcm.data(), (int)pcm.size()), 0);
    EXPECT_EQ(vadavur_result_lang_id(f.ctx), vadavur_lang_id("de"));
    p.language = "fr";
    EXPECT_EQ(vadavur_full(f.ctx, p, pcm.data(), (int)pcm.size()), 0);
    EXPECT_EQ(vadavur_result_lang_id(f.ctx), vadavur_lang_id("fr"));
    EXPECT_EQ(vadavur_result_n_segments(f.ctx), 0);

    // Beam search counts the larger of the two widths.
    auto b = vadavur_full_params_defaults(VADAVUR_SAMPLING_BEAM_SEARCH);
    b.n_threads = 1;
    b.beam_search.beam_size = 9;
    EXPECT_EQ(vadavur_full(f.ctx, b, one_s.data(), (int)one_s.size()), -4);
}

TEST(FullEntry, ParallelRefusals) {
    FullEntry f(51865);
    ASSERT_NE(f.ctx, nullptr);
    const std::vector<float> one_s(16000, 0.0f);
    auto p = vadavur_full_params_defaults(VADAVUR_SAMPLING_GREEDY);
    p.n_threads = 1;

    // One processor is the plain entry.
    p.greedy.best_of = 9;
    EXPECT_EQ(vadavur_full_parallel(f.ctx, p, one_s.data(), (int)one_s.size(), 1), -4);
    p.greedy.best_of = 5;

    EXPECT_EQ(vadavur_full_parallel(f.ctx, p, one_s.data(), (int)one_s.size(), 0), -1);

    p.vad = true;
    EXPECT_EQ(vadavur_full_parallel(f.ctx, p, one_s.data(), (int)one_s.size(), 2), -1);
    p.vad = false;

    // When a worker state cannot be made, no chunk runs and the call fails.
    vadavur_state *probe = vadavur_init_state(f.ctx);
    if (probe == nullptr) {
        EXPECT_EQ(vadavur_full_parallel(f.ctx, p, one_s.data(), (int)one_s.size(), 2), -1);
    } else {
        vadavur_state_destroy(probe);
    }
}

// Memory can run out on any thread of a decoder step. Whichever thread it
// is, the step ends with every thread done and the failure thrown on the
// caller's, and the crew serves the next step.
TEST(DecoderCrew, AFailureOnAnyThreadReachesTheCallerOnceAllHaveFinished) {
    decoder_crew crew;
    for (int n_helpers : {1, 3, 7}) {
        for (int failing = 0; failing <= n_helpers; failing++) {
            SCOPED_TRACE("helpers " + std::to_string(n_helpers) + ", share " + std::to_string(failing));
            std::atomic<int> tickets(0), done(0);
            const std::function<void()> task = [&]() {
                if (tickets.fetch_add(1) == failing) throw std::bad_alloc();
                done.fetch_add(1);
            };
            EXPECT_THROW(crew.run(n_helpers, task), std::bad_alloc);
            EXPECT_EQ(tickets.load(), n_helpers + 1);
            EXPECT_EQ(done.load(), n_helpers);

            std::atomic<int> after(0);
            crew.run(n_helpers, [&]() { after.fetch_add(1); });
            EXPECT_EQ(after.load(), n_helpers + 1);
        }
    }
}
