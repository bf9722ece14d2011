// Token-level timestamps of a segment from the timestamp-token
// probabilities recorded at sampling time and the signal energy, the
// weighted voice length of token texts, and the timestamp text.
#include <cmath>
#include <cstdio>

#include "vadavur-driver.h"
#include "vadavur-log.h"

namespace {

// The two code points of the first group weigh 0.01 and the five of the second 2. The eight of the
// third group, the ASCII digits and the ten code points from 0xFF10 weigh 3, and everything else
// weighs 1.
float voice_weight(uint32_t c) {
    switch (c) {
        case 0x20:
        case 0x3000:
            return 0.01f;
        case 0x2C:
        case 0x3001:
        case 0xFF0C:
        case 0xFF1A:
        case 0xFF1B:
            return 2.0f;
        case '!':
        case '.':
        case '?':
        case 0x2026:
        case 0x3002:
        case 0xFF01:
        case 0xFF0E:
        case 0xFF1F:
            return 3.0f;
        default:
            break;
    }
    if ((c >= '0' && c <= '9') || (c >= 0xFF10 && c <= 0xFF19)) {
        return 3.0f;
    }
    return 1.0f;
}

}  // namespace

// Decodes UTF-8 by hand and sums voice_weight per code point; "Hi, 42." gives 1+1+2+0.01+3+3+3 =
// 13.01.
float vadavur_voice_length(std::string_view text) {
    float res = 0.0f;
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const uint8_t c = (uint8_t)text[i];
        int len = 0;
        if (c >= 0xC0 && c < 0xE0) {
            len = 2;
        } else if (c >= 0xE0 && c < 0xF0) {
            len = 3;
        } else if (c >= 0xF0 && c < 0xF8) {
            len = 4;
        } else if (c < 0x80) {
            res += voice_weight(c);
            ++i;
            continue;
        }
        // A lead byte in 0x80..0xBF or 0xF8..0xFF leaves len 0, and a sequence cut off by the end
        // of the text fails the bound; either counts as one byte weighing 1.
        bool ok = len > 0 && i + len <= n;
        // Keeps the lead byte's payload bits: five, four or three for lengths 2, 3 and 4.
        uint32_t v = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; ok && k < len; ++k) {
            const uint8_t b = (uint8_t)text[i + k];
            if ((b & 0xC0) != 0x80) {
                ok = false;
            } else {
                v = (v << 6) | (b & 0x3F);
            }
        }
        if (!ok) {
            res += 1.0f;  // stray or broken byte
            ++i;
            continue;
        }
        res += voice_weight(v);
        i += len;
    }
    return res;
}

// Times are 10 ms ticks of 160 samples. t_beg, t_last and tid_last persist in state across calls,
// so segments must be processed in order. A segment opening with token_beg resets the base to its
// own start; any other segment starts where the previous one ended.
void vadavur_exp_compute_token_level_timestamps(vadavur_context &ctx, vadavur_state &state, int i_segment,
                                                float thold_pt, float thold_ptsum) {
    auto &segment = state.result_segments[i_segment];
    auto &tokens = segment.tokens;
    const int n_samples = (int)state.energy.size();
    if (n_samples == 0) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: no signal data available\n",
                         "vadavur_exp_compute_token_level_timestamps");
        return;
    }
    const int64_t t0 = segment.t0;
    const int64_t t1 = segment.t1;
    const int n = (int)tokens.size();
    if (n == 0) {
        return;
    }
    if (n == 1) {
        tokens[0].t0 = t0;
        tokens[0].t1 = t1;
        return;
    }

    const auto &vocab = ctx.vocab;
    auto &t_beg = state.token_ts_t_beg;
    auto &t_last = state.token_ts_t_last;
    auto &tid_last = state.token_ts_tid_last;

    if (tokens[0].id == vocab.token_beg) {
        tokens[0].t0 = t0;
        tokens[0].t1 = t0;
        tokens[1].t0 = t0;
        t_beg = t0;
        t_last = t0;
        tid_last = vocab.token_beg;
    } else {
        tokens[0].t0 = t_last;
    }

    for (int j = 0; j < n; ++j) {
        auto &token = tokens[j];
        token.vlen = vadavur_voice_length(vadavur_token_text_of(vocab, token.id));
        // Each timestamp-token step is two ticks: t_beg = 500 and ts_id = token_beg + 25 give tt =
        // 550.
        const int64_t tt = t_beg + 2 * (int64_t)(token.ts_id - vocab.token_beg);
        // A time is taken only if both probabilities pass their thresholds, the id is later than
        // the last one taken, which keeps times non-decreasing, and it is not past the segment
        // end.
        if (token.ts_p > thold_pt && token.ts_psum > thold_ptsum && token.ts_id > tid_last && tt <= t1) {
            if (j > 0) {
                tokens[j - 1].t1 = tt;
            }
            token.t0 = tt;
            tid_last = token.ts_id;
        }
    }

    // The last two tokens are pinned to the segment end, and t_last carries this end into the next
    // call.
    tokens[n - 2].t1 = t1;
    tokens[n - 1].t0 = t1;
    tokens[n - 1].t1 = t1;
    t_last = t1;

    // Share the stretches without times in proportion to the voice length.
    {
        int p0 = 0;
        int p1 = 0;
        while (true) {
            // A negative t1 marks a token without an end. Each run p0..p1 up to the next token
            // with an end splits tokens[p1].t1 - tokens[p0].t0 by vlen; t0 = 100, end 160 and
            // vlens 1, 2, 3 give boundaries 110 and 130.
            while (p1 < n && tokens[p1].t1 < 0) {
                p1++;
            }
            if (p1 >= n) {
                p1 = n - 1;
            }
            if (p1 > p0) {
                double psum = 0.0;
                for (int j = p0; j <= p1; j++) {
                    psum += tokens[j].vlen;
                }
                const double dt = (double)(tokens[p1].t1 - tokens[p0].t0);
                for (int j = p0 + 1; j <= p1; j++) {
                    const double ct = tokens[j - 1].vlen * dt / psum + tokens[j - 1].t0;
                    tokens[j - 1].t1 = (int64_t)ct;
                    tokens[j].t0 = (int64_t)ct;
                }
            }
            p1++;
            p0 = p1;
            if (p1 >= n) {
                break;
            }
        }
    }

    // Carries a still-missing end forward and removes overlaps, so each start is at least the
    // previous end.
    for (int j = 0; j < n - 1; j++) {
        if (tokens[j].t1 < 0) {
            tokens[j + 1].t0 = tokens[j].t1;
        }
        if (j > 0 && tokens[j - 1].t1 > tokens[j].t0) {
            tokens[j].t0 = tokens[j - 1].t1;
            tokens[j].t1 = std::max(tokens[j].t0, tokens[j].t1);
        }
    }

    // Move token edges onto the rising and falling edges of the energy.
    const int hw = 2000;  // an eighth of a second at 16 kHz
    const auto &energy = state.energy;
    // Converts a tick to a sample clamped to 0..n_samples-1; tick 25 is sample 4000.
    auto index_of = [&](int64_t t) -> int {
        const int64_t s = t * 160;
        if (s < 1) return 0;
        return (int)std::min<int64_t>(s, n_samples - 1);
    };
    // Truncates, so samples 4000..4159 all give tick 25.
    auto time_of = [](int k) -> int64_t { return (int64_t)k / 160; };

    for (int j = 0; j < n; j++) {
        auto &token = tokens[j];
        // Tokens from token_eot upward keep their times.
        if (token.id >= vocab.token_eot) {
            continue;
        }
        int s0 = index_of(token.t0);
        int s1 = index_of(token.t1);
        const int ss0 = std::max(s0 - hw, 0);
        const int ss1 = std::min(s1 + hw, n_samples);
        const int ns = ss1 - ss0;
        float sum = 0.0f;
        for (int k = ss0; k < ss1; k++) {
            sum += energy[k];
        }
        // Half the mean energy over the token span widened by hw on each side and clamped to the
        // signal; a sum of 8000 over 4000 samples gives 1.
        const float thold = (float)(0.5 * sum / ns);

        {
            int k = s0;
            // A start that is already loud walks back to the quiet sample before it, but not
            // before the previous token's end; the first token skips this. Otherwise the start
            // walks forward to the first loud sample, no further than s1.
            if (energy[k] > thold && j > 0) {
                while (k > 0 && energy[k] > thold) {
                    k--;
                }
                token.t0 = time_of(k);
                if (token.t0 < tokens[j - 1].t1) {
                    token.t0 = tokens[j - 1].t1;
                } else {
                    s0 = k;
                }
            } else {
                while (energy[k] < thold && k < s1) {
                    k++;
                }
                s0 = k;
                token.t0 = time_of(k);
            }
        }
        {
            int k = s1;
            // The end walks forward while loud, capped by the next token's start, or back while
            // quiet, down to the possibly moved s0.
            if (energy[k] > thold) {
                while (k < n_samples - 1 && energy[k] > thold) {
                    k++;
                }
                token.t1 = time_of(k);
                if (j < n - 1 && token.t1 > tokens[j + 1].t0) {
                    token.t1 = tokens[j + 1].t0;
                }
            } else {
                while (energy[k] < thold && k > s0) {
                    k--;
                }
                token.t1 = time_of(k);
            }
        }
    }
}

// Converts 10 ms ticks to HH:MM:SS.mmm: 372345 is 3,723,450 ms, giving "01:02:03.450". Hours above
// 99 widen the first field.
std::string vadavur_format_timestamp(int64_t t) {
    int64_t msec = t * 10;
    const int64_t hr = msec / (1000 * 60 * 60);
    msec = msec - hr * (1000 * 60 * 60);
    const int64_t min = msec / (1000 * 60);
    msec = msec - min * (1000 * 60);
    const int64_t sec = msec / 1000;
    msec = msec - sec * 1000;
    char buf[32];
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d%s%03d", (int)hr, (int)min, (int)sec, ".", (int)msec);
    return std::string(buf);
}
