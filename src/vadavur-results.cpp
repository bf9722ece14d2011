// Result accessors of a state (segments, tokens, language, logits, speech
// segments), with times mapped back to the recording after the
// voice-activity pre-pass; timing counters and the system-information text.
#include <cstdlib>
#include <string>

#include "vadavur-driver.h"
#include "vadavur-log.h"

// No bounds check is made: both the segment and token indices must be in range.
static const vadavur_token_data &result_token(const vadavur_state *state, int i, int j) {
    return state->result_segments[i].tokens[j];
}

extern "C" {

// The _with_state forms read any state. The short forms read the context's default state, which
// must not be null.
int vadavur_result_n_segments_with_state(vadavur_state *state) {
    return (int)state->result_segments.size();
}
int vadavur_result_n_segments(vadavur_context *ctx) {
    return vadavur_result_n_segments_with_state(ctx->state);
}

// Times are in 10 ms units. After a voice-activity pre-pass with a mapping table, a time on the
// shortened audio is mapped back to the recording; otherwise it is returned unchanged.
int64_t vadavur_result_segment_t0_with_state(vadavur_state *state, int i_segment) {
    const int64_t t0 = state->result_segments[i_segment].t0;
    if (!state->has_vad_segments || state->vad_mapping_table.empty()) {
        return t0;
    }
    return vadavur_vad_map_time(t0, state->vad_mapping_table);
}
int64_t vadavur_result_segment_t0(vadavur_context *ctx, int i_segment) {
    return vadavur_result_segment_t0_with_state(ctx->state, i_segment);
}

int64_t vadavur_result_segment_t1_with_state(vadavur_state *state, int i_segment) {
    const auto &seg = state->result_segments[i_segment];
    if (!state->has_vad_segments || state->vad_mapping_table.empty()) {
        return seg.t1;
    }
    // Both ends are mapped on their own, so a short segment can shrink. A mapped span under 10
    // units is lengthened from the start: s = 500 and e = 503 give 510.
    const int64_t e = vadavur_vad_map_time(seg.t1, state->vad_mapping_table);
    const int64_t s = vadavur_vad_map_time(seg.t0, state->vad_mapping_table);
    // A mapped segment lasts at least 100 ms.
    return e - s < 10 ? s + 10 : e;
}
int64_t vadavur_result_segment_t1(vadavur_context *ctx, int i_segment) {
    return vadavur_result_segment_t1_with_state(ctx->state, i_segment);
}

const char *vadavur_result_segment_text_with_state(vadavur_state *state, int i_segment) {
    return state->result_segments[i_segment].text.c_str();
}
const char *vadavur_result_segment_text(vadavur_context *ctx, int i_segment) {
    return vadavur_result_segment_text_with_state(ctx->state, i_segment);
}

float vadavur_result_segment_no_speech_prob_with_state(vadavur_state *state, int i_segment) {
    return state->result_segments[i_segment].no_speech_prob;
}
float vadavur_result_segment_no_speech_prob(vadavur_context *ctx, int i_segment) {
    return vadavur_result_segment_no_speech_prob_with_state(ctx->state, i_segment);
}

bool vadavur_result_segment_speaker_turn_next_with_state(vadavur_state *state, int i_segment) {
    return state->result_segments[i_segment].turn_next;
}
bool vadavur_result_segment_speaker_turn_next(vadavur_context *ctx, int i_segment) {
    return vadavur_result_segment_speaker_turn_next_with_state(ctx->state, i_segment);
}

int vadavur_result_n_tokens_with_state(vadavur_state *state, int i_segment) {
    return (int)state->result_segments[i_segment].tokens.size();
}
int vadavur_result_n_tokens(vadavur_context *ctx, int i_segment) {
    return vadavur_result_n_tokens_with_state(ctx->state, i_segment);
}

vadavur_token_data vadavur_result_token_data_with_state(vadavur_state *state, int i_segment, int i_token) {
    return result_token(state, i_segment, i_token);
}
vadavur_token_data vadavur_result_token_data(vadavur_context *ctx, int i_segment, int i_token) {
    return vadavur_result_token_data_with_state(ctx->state, i_segment, i_token);
}

int32_t vadavur_result_token_id_with_state(vadavur_state *state, int i_segment, int i_token) {
    return result_token(state, i_segment, i_token).id;
}
int32_t vadavur_result_token_id(vadavur_context *ctx, int i_segment, int i_token) {
    return vadavur_result_token_id_with_state(ctx->state, i_segment, i_token);
}

float vadavur_result_token_p_with_state(vadavur_state *state, int i_segment, int i_token) {
    return result_token(state, i_segment, i_token).p;
}
float vadavur_result_token_p(vadavur_context *ctx, int i_segment, int i_token) {
    return vadavur_result_token_p_with_state(ctx->state, i_segment, i_token);
}

// Token times are mapped with the voice-activity segments, not the segment mapping table. Only
// has_vad_segments is tested here.
int64_t vadavur_result_token_t0_with_state(vadavur_state *state, int i_segment, int i_token) {
    const int64_t t0 = result_token(state, i_segment, i_token).t0;
    if (!state->has_vad_segments) {
        return t0;
    }
    return vadavur_vad_map_time_by_segments(t0, state->vad_segments);
}
int64_t vadavur_result_token_t0(vadavur_context *ctx, int i_segment, int i_token) {
    return vadavur_result_token_t0_with_state(ctx->state, i_segment, i_token);
}

int64_t vadavur_result_token_t1_with_state(vadavur_state *state, int i_segment, int i_token) {
    const auto &t = result_token(state, i_segment, i_token);
    if (!state->has_vad_segments || state->vad_segments.empty()) {
        return t.t1;
    }
    const int64_t s = vadavur_vad_map_time_by_segments(t.t0, state->vad_segments);
    const int64_t e = vadavur_vad_map_time_by_segments(t.t1, state->vad_segments);
    // The end is kept strictly after the start: if mapping gives e <= s, the result is s + 1. For
    // example, s = e = 1200 gives 1201.
    return s < e ? e : s + 1;
}
int64_t vadavur_result_token_t1(vadavur_context *ctx, int i_segment, int i_token) {
    return vadavur_result_token_t1_with_state(ctx->state, i_segment, i_token);
}

// Reads the vocabulary only, so several threads may ask at once.
const char *vadavur_result_token_text_with_state(vadavur_context *ctx, vadavur_state *state, int i_segment,
                                                 int i_token) {
    // An id with no stored text yields an empty string, not null.
    return vadavur_token_c_text_of(ctx->vocab, result_token(state, i_segment, i_token).id);
}
const char *vadavur_result_token_text(vadavur_context *ctx, int i_segment, int i_token) {
    return vadavur_result_token_text_with_state(ctx, ctx->state, i_segment, i_token);
}

int vadavur_result_lang_id_with_state(vadavur_state *state) {
    return state->lang_id;
}
int vadavur_result_lang_id(vadavur_context *ctx) {
    return vadavur_result_lang_id_with_state(ctx->state);
}

// Points into the state's own buffer, valid until that buffer is resized or the state is
// destroyed.
float *vadavur_result_logits_with_state(vadavur_state *state) {
    return state->logits.data();
}
float *vadavur_result_logits(vadavur_context *ctx) {
    return vadavur_result_logits_with_state(ctx->state);
}

int vadavur_result_n_vad_segments_with_state(vadavur_state *state) {
    return (int)state->vad_segments.size();
}
int vadavur_result_n_vad_segments(vadavur_context *ctx) {
    return vadavur_result_n_vad_segments_with_state(ctx->state);
}

// orig_start and orig_end are the pre-pass segment bounds on the original recording, so no mapping
// is applied.
int64_t vadavur_result_vad_segment_t0_with_state(vadavur_state *state, int i_segment) {
    return state->vad_segments[i_segment].orig_start;
}
int64_t vadavur_result_vad_segment_t0(vadavur_context *ctx, int i_segment) {
    return vadavur_result_vad_segment_t0_with_state(ctx->state, i_segment);
}
int64_t vadavur_result_vad_segment_t1_with_state(vadavur_state *state, int i_segment) {
    return state->vad_segments[i_segment].orig_end;
}
int64_t vadavur_result_vad_segment_t1(vadavur_context *ctx, int i_segment) {
    return vadavur_result_vad_segment_t1_with_state(ctx->state, i_segment);
}

// ---- timings and system information ----

struct registry_feature {
    // The layout of each entry a backend's feature list returns; the list ends at an entry whose
    // name is null.
    const char *name;
    const char *value;
};
typedef const registry_feature *(*registry_get_features_fn)(tesk_backend_reg_t reg);

// Rebuilt into one static string on each call, so the returned pointer lasts only until the next
// call, and concurrent callers share that string. Three fixed entries come first, followed by
// every registry that exports the feature function.
const char *vadavur_system_info_text(void) {
    static std::string s;
    s = "VADAVUR : ";
    s += "VITISAI = 0 | ";
    s += "COREML = 0 | ";
    s += "QUILLON = 0 | ";
    for (size_t i = 0; i < tesk_backend_reg_count(); ++i) {
        tesk_backend_reg_t reg = tesk_backend_reg_get(i);
        // The function is looked up by name, and registries that do not export it are left out of
        // the text.
        auto get_features =
            (registry_get_features_fn)tesk_backend_reg_get_proc_address(reg, "tesk_backend_get_features");
        if (get_features == nullptr) {
            continue;
        }
        s += tesk_backend_reg_name(reg);
        s += " : ";
        for (const registry_feature *f = get_features(reg); f->name != nullptr; ++f) {
            s += f->name;
            s += " = ";
            s += f->value;
            s += " | ";
        }
    }
    return s.c_str();
}

// A run count of zero or less counts as one, so the total is shown instead of dividing by zero.
// For example, 2500 us over 5 runs gives 0.5 ms.
static float per_run_ms(int64_t total_us, int32_t runs) {
    return (float)total_us * 0.001f / (float)(runs <= 0 ? 1 : runs);
}

// Per-run averages of the default state, without mel time. The block comes from calloc, so release
// it with free. Returns null with no default state or when allocation fails.
vadavur_timings *vadavur_timings_snapshot(vadavur_context *ctx) {
    if (ctx->state == nullptr) {
        return nullptr;
    }
    const vadavur_state *st = ctx->state;
    auto *t = (vadavur_timings *)std::calloc(1, sizeof(vadavur_timings));
    if (t == nullptr) {
        return nullptr;
    }
    t->sample_ms = per_run_ms(st->sample_time_us, st->n_sample);
    t->encode_ms = per_run_ms(st->encode_time_us, st->n_encode);
    t->decode_ms = per_run_ms(st->decode_time_us, st->n_decode);
    t->batchd_ms = per_run_ms(st->batchd_time_us, st->n_batchd);
    t->prompt_ms = per_run_ms(st->prompt_time_us, st->n_prompt);
    return t;
}

// Total time runs from start_time_us, which vadavur_reset_timings sets, up to now. The per-state
// lines appear only when a default state exists.
void vadavur_print_timings(vadavur_context *ctx) {
    static const char *fn = "vadavur_print_timings";
    const int64_t t_end_us = tesk_time_us();
    vadavur_log_emit_info("\n");
    vadavur_log_emit_info("%s:     load time = %8.2f ms\n", fn, (double)(ctx->load_time_us / 1000.0f));
    if (ctx->state != nullptr) {
        const vadavur_state *st = ctx->state;
        vadavur_log_emit_info("%s:     fallbacks = %3d p / %3d h\n", fn, st->n_fallback_p, st->n_fallback_h);
        vadavur_log_emit_info("%s:      mel time = %8.2f ms\n", fn, (double)(st->mel_time_us / 1000.0f));
        const struct {
            const char *label;
            int64_t us;
            int32_t n;
        } rows[] = {{"sample time", st->sample_time_us, st->n_sample},
                    {"encode time", st->encode_time_us, st->n_encode},
                    {"decode time", st->decode_time_us, st->n_decode},
                    {"batchd time", st->batchd_time_us, st->n_batchd},
                    {"prompt time", st->prompt_time_us, st->n_prompt}};
        for (const auto &r : rows) {
            // Uses the same clamp as per_run_ms, so a row with no runs prints a count of 1.
            const int32_t n = r.n <= 0 ? 1 : r.n;
            const float total = (float)r.us * 0.001f;
            vadavur_log_emit_info("%s:   %s = %8.2f ms / %5d runs ( %8.2f ms per run)\n", fn, r.label,
                                  (double)total, n, (double)(total / (float)n));
        }
    }
    vadavur_log_emit_info("%s:    total time = %8.2f ms\n", fn,
                          (double)((t_end_us - ctx->start_time_us) / 1000.0f));
}

// The fallback counters and the load time are left unchanged; only the run times and counts are
// reset.
void vadavur_reset_timings(vadavur_context *ctx) {
    ctx->start_time_us = tesk_time_us();
    if (ctx->state != nullptr) {
        vadavur_state *st = ctx->state;
        st->sample_time_us = st->encode_time_us = st->decode_time_us = 0;
        st->batchd_time_us = st->prompt_time_us = st->mel_time_us = 0;
        st->n_sample = st->n_encode = st->n_decode = st->n_batchd = st->n_prompt = 0;
    }
}

}  // extern "C"
