// Result accessors over a hand-filled state: stored and mapped times, the
// token-text lookup that leaves the vocabulary alone, timings and the
// system-information text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tiny_vocab.h"
#include "vadavur-driver.h"

using tesk_test::make_tiny_context;

namespace {

struct ResultsFixture {
    std::unique_ptr<vadavur_context> ctx = make_tiny_context();
    vadavur_state state;
    ResultsFixture() {
        ctx->state = &state;
        vadavur_segment s;
        s.t0 = 100;
        s.t1 = 200;
        s.text = " hello";
        vadavur_token_data t;
        t.id = 2;
        t.t0 = 120;
        t.t1 = 120;
        s.tokens.push_back(t);
        t.id = 5000;  // not in the vocabulary
        s.tokens.push_back(t);
        state.result_segments.push_back(s);
        state.lang_id = 7;
    }
    ~ResultsFixture() { ctx->state = nullptr; }
};

}  // namespace

TEST(Results, StoredValuesWithoutVoiceActivity) {
    ResultsFixture f;
    auto *ctx = f.ctx.get();
    EXPECT_EQ(vadavur_result_n_segments(ctx), 1);
    EXPECT_EQ(vadavur_result_segment_t0(ctx, 0), 100);
    EXPECT_EQ(vadavur_result_segment_t1(ctx, 0), 200);
    EXPECT_STREQ(vadavur_result_segment_text(ctx, 0), " hello");
    EXPECT_EQ(vadavur_result_n_tokens(ctx, 0), 2);
    EXPECT_EQ(vadavur_result_token_id(ctx, 0, 0), 2);
    EXPECT_EQ(vadavur_result_token_t0(ctx, 0, 0), 120);
    EXPECT_EQ(vadavur_result_token_t1(ctx, 0, 0), 120);
    EXPECT_EQ(vadavur_result_lang_id(ctx), 7);
    EXPECT_STREQ(vadavur_result_token_text(ctx, 0, 0), " hello");

    // An unknown id gives an empty text and the vocabulary stays as it was.
    const int32_t before = ctx->vocab.texts.size();
    EXPECT_STREQ(vadavur_result_token_text(ctx, 0, 1), "");
    EXPECT_EQ(ctx->vocab.texts.size(), before);
}

TEST(Results, MappedTimesAfterVoiceActivity) {
    ResultsFixture f;
    auto &st = f.state;
    st.has_vad_segments = true;
    // Everything in the filtered audio maps to 500 of the recording.
    st.vad_mapping_table = {{0, 500}, {1000, 500}};
    st.vad_segments = {{500, 500, 0, 1000}};
    EXPECT_EQ(vadavur_result_segment_t0_with_state(&st, 0), 500);
    EXPECT_EQ(vadavur_result_segment_t1_with_state(&st, 0), 510);  // at least 100 ms
    EXPECT_EQ(vadavur_result_token_t0_with_state(&st, 0, 0), 500);
    EXPECT_EQ(vadavur_result_token_t1_with_state(&st, 0, 0), 501);
    // The record itself keeps its stored times.
    EXPECT_EQ(vadavur_result_token_data_with_state(&st, 0, 0).t0, 120);
}

TEST(Results, TimeMappingTables) {
    const std::vector<vad_time_mapping> m = {{0, 100}, {100, 300}, {100, 400}, {200, 500}};
    EXPECT_EQ(vadavur_vad_map_time(-5, m), 100);
    EXPECT_EQ(vadavur_vad_map_time(50, m), 200);
    EXPECT_EQ(vadavur_vad_map_time(100, m), 300);  // exact match: first such entry
    EXPECT_EQ(vadavur_vad_map_time(150, m), 450);
    EXPECT_EQ(vadavur_vad_map_time(999, m), 500);
    EXPECT_EQ(vadavur_vad_map_time(42, {}), 42);

    const std::vector<vad_segment_info> s = {
        {1000, 1100, 0, 100}, {2000, 2100, 100, 200}, {3000, 3000, 210, 230}};
    EXPECT_EQ(vadavur_vad_map_time_by_segments(50, s), 1050);
    EXPECT_EQ(vadavur_vad_map_time_by_segments(150, s), 2050);
    EXPECT_EQ(vadavur_vad_map_time_by_segments(204, s), 2100);  // before the gap's midpoint
    EXPECT_EQ(vadavur_vad_map_time_by_segments(206, s), 3000);  // past it
    EXPECT_EQ(vadavur_vad_map_time_by_segments(220, s), 3000);
    EXPECT_EQ(vadavur_vad_map_time_by_segments(999, s), 3000);
}

TEST(Results, TimingsAndSystemInfo) {
    ResultsFixture f;
    f.state.encode_time_us = 3000;
    f.state.n_encode = 3;
    f.state.n_sample = 0;
    f.state.sample_time_us = 500;
    vadavur_timings *t = vadavur_timings_snapshot(f.ctx.get());
    ASSERT_NE(t, nullptr);
    EXPECT_FLOAT_EQ(t->encode_ms, 1.0f);
    EXPECT_FLOAT_EQ(t->sample_ms, 0.5f);
    std::free(t);

    tesk_time_init();  // done by context creation in real use
    vadavur_reset_timings(f.ctx.get());
    EXPECT_EQ(f.state.encode_time_us, 0);
    EXPECT_EQ(f.state.n_encode, 0);
    vadavur_print_timings(f.ctx.get());

    f.ctx->state = nullptr;
    EXPECT_EQ(vadavur_timings_snapshot(f.ctx.get()), nullptr);

    const char *info = vadavur_system_info_text();
    EXPECT_EQ(std::strncmp(info, "VADAVUR : VITISAI = 0 | COREML = 0 | QUILLON = 0 | ", 51), 0);
}
