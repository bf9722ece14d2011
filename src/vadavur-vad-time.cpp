// Mapping of times in the speech-only audio of the voice-activity pre-pass
// back to times in the full recording, through the time-mapping table or
// the speech-segment table.
#include "vadavur-driver.h"

// A binary search finds the first point at or after t, then interpolates linearly from the point
// before it, truncating toward zero. Times outside the table clamp to its ends. The table must be
// sorted by vad_time. For example, between (160,250) and (170,400), t = 165 gives 325.
int64_t vadavur_vad_map_time(int64_t t, const std::vector<vad_time_mapping> &mapping) {
    if (mapping.empty()) {
        return t;
    }
    if (t <= mapping.front().vad_time) {
        return mapping.front().orig_time;
    }
    if (t >= mapping.back().vad_time) {
        return mapping.back().orig_time;
    }
    size_t lo = 0;
    size_t hi = mapping.size() - 1;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (mapping[mid].vad_time < t) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    const auto &cur = mapping[lo];
    if (cur.vad_time == t) {
        return cur.orig_time;
    }
    const auto &prev = mapping[lo - 1];
    // Prevents division by zero on repeated times.
    if (cur.vad_time == prev.vad_time) {
        return prev.orig_time;
    }
    return prev.orig_time +
           (cur.orig_time - prev.orig_time) * (t - prev.vad_time) / (cur.vad_time - prev.vad_time);
}

// Scans in order. Inside a segment the time is interpolated. In a gap it snaps to the nearer edge,
// with the midpoint going to the earlier segment: for vad_end 150 and a next start of 160, 155
// maps to orig_end and 156 to the next orig_start.
int64_t vadavur_vad_map_time_by_segments(int64_t t, const std::vector<vad_segment_info> &segments) {
    if (segments.empty()) {
        return t;
    }
    if (t <= segments.front().vad_start) {
        return segments.front().orig_start;
    }
    if (t >= segments.back().vad_end) {
        return segments.back().orig_end;
    }
    for (size_t i = 0; i < segments.size(); ++i) {
        const auto &s = segments[i];
        if (t >= s.vad_start && t <= s.vad_end) {
            if (s.vad_end == s.vad_start) {
                return s.orig_start;
            }
            return s.orig_start + (s.orig_end - s.orig_start) * (t - s.vad_start) / (s.vad_end - s.vad_start);
        }
        if (i + 1 < segments.size() && t > s.vad_end && t < segments[i + 1].vad_start) {
            const int64_t mid = s.vad_end + (segments[i + 1].vad_start - s.vad_end) / 2;
            return t > mid ? segments[i + 1].orig_start : s.orig_end;
        }
    }
    return segments.back().orig_end;
}
