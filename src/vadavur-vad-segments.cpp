// Speech segments from per-window probabilities: a hysteresis state machine
// finds speech runs and cuts over-long ones at a pause, then close runs are
// merged, short ones dropped, every run padded and converted to centiseconds.
#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "vadavur-log.h"
#include "vadavur-vad.h"

namespace {

// Converts the millisecond settings to sample counts at 16 kHz.
constexpr int32_t kSamplesPerMs = 16;
constexpr int32_t kSplitSilence = 1568;  // 98 ms: a pause long enough to cut a run at
constexpr int32_t kMergeGap = 3200;      // 200 ms: closer runs are joined
constexpr int32_t kNoLimit = 0x3fffffff;

struct run {
    int32_t start;
    int32_t end;
};

// Whole seconds (the cast truncates) times 16000, less one window and both pads. For example, 30 s
// with n_window 512 and pad 480 gives 478528. NaN, values above 100000, and results outside the
// non-negative int32 range give kNoLimit.
int32_t max_speech_samples(const vadavur_vad_params &p, int32_t n_window, int32_t pad) {
    if (!(p.max_speech_duration_s <= 100000.0f)) return kNoLimit;
    const int64_t v = (int64_t)p.max_speech_duration_s * 16000 - n_window - 2 * (int64_t)pad;
    if (v > 2147483647LL || (int32_t)v < 0) return kNoLimit;
    return (int32_t)v;
}

int64_t to_centiseconds(int32_t samples) {
    return (int64_t)((double)samples / 16000.0 * 100.0 + 0.5);
}

}  // namespace

// A run starts at the first window at or above threshold and ends only after min_silence of
// windows below neg_threshold; windows in between keep the current state. Positions are sample
// offsets of window starts. Runs are then merged, filtered by length, padded and converted. Null
// is returned only when allocation fails; otherwise the caller frees the result with
// vadavur_vad_free_segments.
extern "C" vadavur_vad_segments *vadavur_vad_segments_from_probs(vadavur_vad_context *v,
                                                                 vadavur_vad_params params) {
    const char *const fn = "vadavur_vad_segments_from_probs";
    const int n_probs = (int)v->probs.size();
    const int32_t n_window = v->n_window;
    const int32_t audio_length = n_window * n_probs;
    const int32_t min_speech = params.min_speech_duration_ms * kSamplesPerMs;
    const int32_t min_silence = params.min_silence_duration_ms * kSamplesPerMs;
    const int32_t pad = params.speech_pad_ms * kSamplesPerMs;
    const int32_t max_speech = max_speech_samples(params, n_window, pad);
    // A threshold of 0.5 gives 0.35 as the level for leaving speech, with a floor of 0.01.
    const float neg_threshold = std::max(0.01f, params.threshold - 0.15f);

    vadavur_log_emit_info("%s: detecting speech timestamps using %d probabilities\n", fn, n_probs);

    std::vector<run> runs;
    runs.reserve(256);
    bool triggered = false;
    // Zero means unset. temp_end is where the current quiet stretch began, prev_end is a split
    // point, and next_start is where speech resumed after that point.
    int32_t start = 0, temp_end = 0, prev_end = 0, next_start = 0;

    for (int i = 0; i < n_probs; ++i) {
        const float p = v->probs[(size_t)i];
        const int32_t pos = n_window * i;

        if (!triggered) {
            if (p >= params.threshold) {
                triggered = true;
                start = pos;
                temp_end = prev_end = next_start = 0;
            }
            continue;
        }

        // Speech resumed, so the quiet stretch is dropped. If it was a split point, the resume
        // position is noted once.
        if (p >= params.threshold && temp_end != 0) {
            temp_end = 0;
            if (next_start < prev_end) next_start = pos;
        }

        // Too long: the run is cut at the split point if there is one, and a new run continues
        // from next_start when speech had already resumed. Without a split point the run is cut at
        // the current window and the detector leaves speech.
        if (pos - start > max_speech) {
            if (prev_end != 0) {
                runs.push_back({start, prev_end});
                if (next_start < prev_end) {
                    triggered = false;
                    continue;
                }
                start = next_start;
                prev_end = next_start = temp_end = 0;
            } else {
                runs.push_back({start, pos});
                triggered = false;
                prev_end = next_start = temp_end = 0;
                continue;
            }
        }

        if (p < neg_threshold) {
            if (temp_end == 0) temp_end = pos;
            if (pos - temp_end > kSplitSilence) prev_end = temp_end;
            // For example, with min_silence 1600 and n_window 512 and quiet from 5120, the run
            // closes at 7168, the first position 1600 or more past 5120.
            if (pos - temp_end < min_silence) continue;
            if (temp_end - start > min_speech) runs.push_back({start, temp_end});
            triggered = false;
            prev_end = next_start = temp_end = 0;
        }
    }
    // A run still open at the end closes at the end of the last window.
    if (triggered && audio_length - start > min_speech) runs.push_back({start, audio_length});

    if (runs.size() >= 2) {
        int merged = 0;
        size_t i = 0;
        while (i + 1 < runs.size()) {
            // After a merge the same index is tested again, so a chain of close runs collapses
            // into one. For example, [0,16000] and [18000,30000] become [0,30000].
            if (runs[i + 1].start - runs[i].end < kMergeGap) {
                runs[i].end = runs[i + 1].end;
                runs.erase(runs.begin() + (ptrdiff_t)(i + 1));
                ++merged;
            } else {
                ++i;
            }
        }
        vadavur_log_emit_info("%s: Merged %d adjacent segments, now have %d segments\n", fn, merged,
                              (int)runs.size());
    }

    // This pass also applies to runs produced by the max-speech cuts, which skipped the length
    // test.
    for (size_t i = 0; i < runs.size();) {
        const int32_t len = runs[i].end - runs[i].start;
        if (len < min_speech) {
            vadavur_log_emit_info("%s: Removing segment %d (too short: %d samples)\n", fn, (int)i, len);
            runs.erase(runs.begin() + (ptrdiff_t)i);
        } else {
            ++i;
        }
    }
    vadavur_log_emit_info("%s: Final speech segments after filtering: %d\n", fn, (int)runs.size());

    vadavur_vad_segments *result = new (std::nothrow) vadavur_vad_segments;
    if (!result) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to allocate memory for final segments\n", fn);
        return nullptr;
    }
    // When there is no speech, the result is an empty segment list rather than null.
    if (runs.empty()) return result;
    try {
        result->data.resize(runs.size());
    } catch (const std::bad_alloc &) {
        delete result;
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to allocate memory for final segments\n", fn);
        return nullptr;
    }

    for (size_t i = 0; i < runs.size(); ++i) {
        run &r = runs[i];
        // Only the first start is padded here. Every later start is padded in its predecessor's
        // iteration, before its own.
        if (i == 0) r.start = r.start > pad ? r.start - pad : 0;
        if (i + 1 < runs.size()) {
            run &next = runs[i + 1];
            const int32_t gap = next.start - r.end;
            if (gap < 2 * pad) {
                // Too close for full padding: the two meet in the middle.
                r.end += gap / 2;
                next.start = next.start > gap / 2 ? next.start - gap / 2 : 0;
            } else {
                r.end = std::min(r.end + pad, audio_length);
                next.start = next.start > pad ? next.start - pad : 0;
            }
        } else {
            r.end = std::min(r.end + pad, audio_length);
        }
        result->data[i].start = to_centiseconds(r.start);
        result->data[i].end = to_centiseconds(r.end);
        vadavur_log_emit_info("%s: VAD segment %d: start = %.2f, end = %.2f (duration: %.2f)\n", fn, (int)i,
                              (double)result->data[i].start / 100.0, (double)result->data[i].end / 100.0,
                              (double)(result->data[i].end - result->data[i].start) / 100.0);
    }
    return result;
}

extern "C" vadavur_vad_segments *vadavur_vad_segments_from_samples(vadavur_vad_context *v,
                                                                   vadavur_vad_params params,
                                                                   const float *samples, int n_samples) {
    const char *const fn = "vadavur_vad_segments_from_samples";
    vadavur_log_emit_info("%s: detecting speech timestamps in %d samples\n", fn, n_samples);
    // Clearing the recurrent state keeps earlier audio from affecting these probabilities.
    // from_probs then reads the probabilities that detection stored in the context.
    vadavur_vad_reset_state(v);
    if (!vadavur_vad_detect_speech_no_reset(v, samples, n_samples)) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to detect speech\n", fn);
        return nullptr;
    }
    return vadavur_vad_segments_from_probs(v, params);
}

extern "C" int vadavur_vad_segments_n_segments(vadavur_vad_segments *segments) {
    return (int)segments->data.size();
}

// Centiseconds returned as float; the index is not checked.
extern "C" float vadavur_vad_segments_get_segment_t0(vadavur_vad_segments *segments, int i_segment) {
    return (float)segments->data[(size_t)i_segment].start;
}

extern "C" float vadavur_vad_segments_get_segment_t1(vadavur_vad_segments *segments, int i_segment) {
    return (float)segments->data[(size_t)i_segment].end;
}

// Deleting null is a no-op.
extern "C" void vadavur_vad_free_segments(vadavur_vad_segments *segments) {
    delete segments;
}
