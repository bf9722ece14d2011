// Voice-activity pre-pass of a transcription: the speech segments of the
// recording are joined into a shorter recording (a little overlap after each,
// a fixed silence between them), and the tables that map its times back to
// the recording are built.
#include <algorithm>
#include <new>

#include "vadavur-driver.h"
#include "vadavur-log.h"
#include "vadavur-vad.h"

namespace {

// Samples per second of the audio the segment times refer to; the overlap setting in seconds is
// scaled by it.
constexpr int64_t kRate = 16000;
constexpr int64_t kGapSamples = 1600;  // 100 ms of silence between segments

// Rounds to the nearest centisecond, which holds for the non-negative counts used here: 1600
// samples gives 10, and 80 samples gives 0.5 + 0.5, which truncates to 1.
int64_t cs_of_samples(int64_t n) {
    return (int64_t)((double)n / 16000.0 * 100.0 + 0.5);
}

// Inverse of cs_of_samples: 150 cs gives 24000 samples.
int64_t samples_of_cs(int64_t c) {
    return (int64_t)((double)c / 100.0 * 16000.0 + 0.5);
}

}  // namespace

// The context argument is not used. The speech-detection context lives in the state, so it is
// loaded once and reused by later calls. The mapping table and the flag are reset first, so a run
// that fails or finds no speech leaves neither behind from an earlier run.
bool vadavur_vad(vadavur_context *ctx, vadavur_state *state, const vadavur_full_params &params,
                 const float *samples, int n_samples, std::vector<float> &filtered) {
    (void)ctx;
    const char *const fn = "vadavur_vad";
    vadavur_log_emit_info("%s: VAD is enabled, processing speech segments only\n", fn);
    state->vad_mapping_table.clear();
    state->has_vad_segments = false;

    if (state->vad_context == nullptr) {
        vadavur_vad_context_params cp = vadavur_vad_default_context_params();
        state->vad_context = vadavur_vad_init_from_file_with_params(params.vad_model_path, cp);
        if (state->vad_context == nullptr) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to initialize VAD context\n", fn);
            return false;
        }
    }

    // Null means detection failed. The segments are freed whatever the filter returns.
    vadavur_vad_segments *segs =
        vadavur_vad_segments_from_samples(state->vad_context, params.vad_params, samples, n_samples);
    if (segs == nullptr) return false;
    const bool ok = vadavur_vad_filter_samples(state, *segs, params.vad_params, samples, n_samples, filtered);
    vadavur_vad_free_segments(segs);
    return ok;
}

// Works in two passes over the segments. The first fixes each segment's source range and the total
// output length, so filtered is sized once. The second copies the samples and records the time
// points. With no segments it returns true and leaves filtered and the state untouched.
bool vadavur_vad_filter_samples(vadavur_state *state, const vadavur_vad_segments &segments,
                                const vadavur_vad_params &vad_params, const float *samples, int n_samples,
                                std::vector<float> &filtered) {
    const char *const fn = "vadavur_vad";
    const vadavur_vad_segments *segs = &segments;
    const int n_segments = (int)segs->data.size();
    if (n_segments == 0) return true;

    state->has_vad_segments = true;
    // The given state's table, which its result accessors read.
    state->vad_segments.clear();
    state->vad_segments.reserve((size_t)n_segments);
    // Each segment adds up to four points: its speech start and end, then the two edges of the gap
    // after it.
    state->vad_mapping_table.reserve((size_t)n_segments * 4);
    vadavur_log_emit_info("%s: detected %d speech segments\n", fn, n_segments);

    // Every source position is clamped to the last sample. A segment lying wholly past the
    // recording therefore gets a length of zero.
    const int64_t last = (int64_t)n_samples - 1;
    const int64_t overlap = (int64_t)(vad_params.samples_overlap * (float)kRate);

    // Where each segment's samples come from and how many are copied; the
    // size and the fill use the same values, so the copy always fits.
    struct piece {
        int64_t orig_start, orig_end;  // centiseconds
        int64_t m, e, len;             // samples
    };
    std::vector<piece> pieces((size_t)n_segments);
    int64_t total = 0;
    for (int i = 0; i < n_segments; ++i) {
        piece &pc = pieces[(size_t)i];
        pc.orig_start = segs->data[(size_t)i].start;
        pc.orig_end = segs->data[(size_t)i].end;
        const int64_t start = samples_of_cs(pc.orig_start);
        const int64_t end = samples_of_cs(pc.orig_end);
        const bool is_last = i == n_segments - 1;
        pc.m = std::min(last, start);
        pc.e = std::min(last, end);
        // Only the last segment omits the overlap. For example, 100 to 250 cs with a 1600-sample
        // overlap gives m = 16000, e = 40000 and len = 25600; as the last segment it would get
        // 24000.
        pc.len = is_last ? pc.e - pc.m : std::min(last, pc.e + overlap) - pc.m;
        vadavur_log_emit_info("%s: Including segment %d: %.2f - %.2f (duration: %.2f)\n", fn, i,
                              (double)pc.orig_start / 100.0,
                              (double)(is_last ? pc.orig_end : pc.orig_end + cs_of_samples(overlap)) / 100.0,
                              (double)std::max<int64_t>(pc.len, 0) / (double)kRate);
        // A segment of zero or negative length contributes neither samples nor a gap. The second
        // pass skips exactly the same segments, so the sizes agree.
        if (pc.len > 0) {
            total += pc.len;
            if (!is_last) total += kGapSamples;
        }
    }
    vadavur_log_emit_info("%s: total duration of speech segments: %.2f seconds\n", fn,
                          (double)total / (double)kRate);

    // On allocation failure the function returns false. The state's segment table has already been
    // cleared by then.
    try {
        filtered.resize((size_t)total, 0.0f);
    } catch (const std::bad_alloc &) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to allocate memory for filtered samples\n", fn);
        return false;
    }

    int64_t offset = 0;
    for (int i = 0; i < n_segments; ++i) {
        const piece &pc = pieces[(size_t)i];
        if (pc.len <= 0) continue;
        // The speech end excludes the overlap. Times inside the overlap map flat to orig_end, and
        // times in the gap interpolate toward the next orig_start. For the example above at offset
        // 0, the points are (0,100), (150,250), (160,250) and (170, next start).
        const int64_t speech_end = offset + pc.e - pc.m;
        state->vad_mapping_table.push_back({cs_of_samples(offset), pc.orig_start});
        state->vad_mapping_table.push_back({cs_of_samples(speech_end), pc.orig_end});
        vad_segment_info info;
        info.orig_start = pc.orig_start;
        info.orig_end = pc.orig_end;
        info.vad_start = cs_of_samples(offset);
        info.vad_end = cs_of_samples(speech_end);
        state->vad_segments.push_back(info);
        vadavur_log_emit_info(
            "%s: vad_segment_info: orig_start: %.2f, orig_end: %.2f, vad_start: %.2f, "
            "vad_end: %.2f\n",
            fn, (double)info.orig_start / 100.0, (double)info.orig_end / 100.0,
            (double)info.vad_start / 100.0, (double)info.vad_end / 100.0);

        std::copy(samples + pc.m, samples + pc.m + pc.len, filtered.begin() + offset);
        offset += pc.len;

        if (i + 1 < n_segments) {
            state->vad_mapping_table.push_back({cs_of_samples(offset), pc.orig_end});
            state->vad_mapping_table.push_back(
                {cs_of_samples(offset + kGapSamples), pieces[(size_t)i + 1].orig_start});
            // The gap is zeroed explicitly because resize keeps whatever an earlier call left
            // within the retained length.
            std::fill(filtered.begin() + offset, filtered.begin() + offset + kGapSamples, 0.0f);
            offset += kGapSamples;
        }
    }

    // The sort is stable, so among equal vad_times the first pushed point is the one unique keeps.
    // Equal times occur when the overlap is 0, because the speech end and the gap start then
    // coincide.
    auto &table = state->vad_mapping_table;
    std::stable_sort(table.begin(), table.end(), [](const vad_time_mapping &a, const vad_time_mapping &b) {
        return a.vad_time < b.vad_time;
    });
    table.erase(std::unique(table.begin(), table.end(),
                            [](const vad_time_mapping &a, const vad_time_mapping &b) {
                                return a.vad_time == b.vad_time;
                            }),
                table.end());
    vadavur_log_emit_info("%s: Created time mapping table with %d points\n", fn, (int)table.size());
    vadavur_log_emit_info("%s: Reduced audio from %d to %d samples (%.1f%% reduction)\n", fn, n_samples,
                          (int)offset,
                          n_samples > 0 ? (1.0 - (double)offset / (double)n_samples) * 100.0 : 0.0);

    return true;
}
