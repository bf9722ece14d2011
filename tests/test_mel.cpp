// Log-mel spectrogram: frame counts, silence, thread-count independence,
// the FFT against a direct transform in double, a tone landing in its band,
// and the whole pipeline against a plain double-precision reference.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vadavur-mel.h"
#include "vadavur-tables.h"

namespace {

// 2π to double precision.
constexpr double kTwoPi = 6.283185307179586;

// Triangular filters on the HTK mel scale over 0..8 kHz, n_fft = 201 bins of 40 Hz.
vadavur_filters make_filter_bank(int n_mel) {
    // Builds n_mel + 2 edges evenly spaced in mel from 0 Hz to 8 kHz; filter j rises from edge j
    // to edge j + 1 and falls to edge j + 2, and bin k sits at 40k Hz.
    vadavur_filters f;
    f.n_mel = n_mel;
    f.n_fft = 201;
    f.data.assign((size_t)n_mel * 201, 0.0f);
    const auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    const auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    std::vector<double> edges(n_mel + 2);
    for (int i = 0; i < n_mel + 2; i++) edges[i] = hz(mel(8000.0) * i / (n_mel + 1));
    for (int j = 0; j < n_mel; j++) {
        for (int k = 0; k < 201; k++) {
            const double fk = 40.0 * k;
            const double up = (fk - edges[j]) / (edges[j + 1] - edges[j]);
            const double down = (edges[j + 2] - fk) / (edges[j + 2] - edges[j + 1]);
            f.data[(size_t)j * 201 + k] = (float)std::max(0.0, std::min(up, down));
        }
    }
    return f;
}

// The seed fixes the samples, so each test sees the same input on every run.
std::vector<float> noise(int n, uint32_t seed, float amp = 0.3f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amp, amp);
    std::vector<float> x((size_t)n);
    for (float &v : x) v = dist(rng);
    return x;
}

// Plain reference of the whole computation, in double with a direct DFT.
std::vector<double> reference_log_mel(const std::vector<float> &samples, const vadavur_filters &f) {
    const int64_t n = (int64_t)samples.size();
    // The first 200 slots are a mirror of the start of the audio (sample d goes to slot 200 - d),
    // followed by the samples and then zeros; for short input the mirror has only n - 1 samples.
    std::vector<double> padded((size_t)(n + 480400), 0.0);
    for (int64_t i = 0; i < n; i++) padded[(size_t)(200 + i)] = samples[(size_t)i];
    for (int64_t d = 1; d <= 200 && d < n; d++) padded[(size_t)(200 - d)] = samples[(size_t)d];

    // One frame per 160 samples of input plus 480000 zeros: n = 16000 gives 3100.
    const int64_t n_len = (n + 480000) / 160;
    // Frames that are never computed keep log10(1e-10) = -10.
    std::vector<double> out((size_t)(f.n_mel * n_len), -10.0);
    std::vector<double> c(400), s(400), power(201);
    for (int i = 0; i < 400; i++) {
        c[i] = std::cos(kTwoPi * i / 400);
        s[i] = std::sin(kTwoPi * i / 400);
    }
    for (int64_t i = 0; i < n_len; i++) {
        const int64_t offset = i * 160;
        // A frame starting at or past n + 200 holds only zeros.
        if (offset >= n + 200) break;  // all zeros from here: -10
        double x[400];
        // Hann window times the 400 samples of the frame.
        for (int k = 0; k < 400; k++) x[k] = 0.5 * (1.0 - c[k]) * padded[(size_t)(offset + k)];
        for (int k = 0; k < 201; k++) {
            double re = 0, im = 0;
            for (int t = 0; t < 400; t++) {
                re += x[t] * c[(k * t) % 400];
                im -= x[t] * s[(k * t) % 400];
            }
            power[k] = re * re + im * im;
        }
        for (int j = 0; j < f.n_mel; j++) {
            double sum = 0;
            for (int k = 0; k < 201; k++) sum += power[k] * f.data[(size_t)j * 201 + k];
            out[(size_t)(j * n_len + i)] = std::log10(std::max(sum, 1e-10));
        }
    }
    const double m = *std::max_element(out.begin(), out.end());
    // Values are clamped to 8 below the maximum and mapped with (v + 4) / 4; for all-silent input
    // the maximum is -10, giving -1.5 everywhere.
    for (double &v : out) v = (std::max(v, m - 8.0) + 4.0) / 4.0;
    return out;
}

TEST(Mel, FrameCounts) {
    struct Row {
        int n_samples, n_len, n_len_org;
    };
    // n_len is (n + 480000) / 160; every n_len_org fits 1 + (n - 200) / 160 truncated toward zero,
    // such as 41 giving 1 and 360 giving 2.
    const Row rows[] = {{0, 3000, 0},   {1, 3000, 0},      {40, 3000, 0},
                        {41, 3000, 1},  {200, 3001, 1},    {359, 3002, 1},
                        {360, 3002, 2}, {16000, 3100, 99}, {480000, 6000, 2999}};
    const vadavur_filters f = make_filter_bank(8);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.n_samples);
        const std::vector<float> x = noise(r.n_samples, 7);
        vadavur_mel mel;
        vadavur_compute_log_mel(nullptr, x.data(), r.n_samples, f.n_mel, 4, f, mel);
        EXPECT_EQ(mel.n_len, r.n_len);
        EXPECT_EQ(mel.n_len_org, r.n_len_org);
        EXPECT_EQ(mel.n_mel, 8);
        EXPECT_EQ(mel.data.size(), (size_t)8 * r.n_len);
        if (r.n_samples == 480000) {
            // Columns from 3002 on lie past the padded audio: silence, which
            // after the clamp is the smallest value of the spectrogram.
            const float lo = *std::min_element(mel.data.begin(), mel.data.end());
            for (int j = 0; j < 8; j++) {
                for (int i = 3002; i < 6000; i++)
                    ASSERT_EQ(mel.data[(size_t)j * 6000 + i], lo) << j << " " << i;
                // Column 3001 still holds audio and stays above the silence value.
                EXPECT_GT(mel.data[(size_t)j * 6000 + 3001], lo);
            }
        }
    }
}

TEST(Mel, ZeroSamplesGiveSilenceEvenAfterLoudAudio) {
    const vadavur_filters f = make_filter_bank(40);
    vadavur_mel mel;
    const std::vector<float> loud = noise(32000, 3, 0.9f);
    // The first call fills the struct with loud audio; the second must replace all of it.
    vadavur_compute_log_mel(nullptr, loud.data(), (int)loud.size(), f.n_mel, 2, f, mel);
    ASSERT_EQ(mel.n_len, 3200);

    int64_t t_us = 0;
    vadavur_compute_log_mel(&t_us, nullptr, 0, f.n_mel, 3, f, mel);
    EXPECT_EQ(mel.n_len, 3000);
    EXPECT_EQ(mel.n_len_org, 0);
    ASSERT_EQ(mel.data.size(), (size_t)40 * 3000);
    // All-silent input: (-10 + 4) / 4 = -1.5.
    for (size_t i = 0; i < mel.data.size(); i++) ASSERT_EQ(mel.data[i], -1.5f) << i;
    EXPECT_GE(t_us, 0);
}

TEST(Mel, IdenticalForAnyThreadCount) {
    const vadavur_filters f = make_filter_bank(80);
    const std::vector<float> x = noise(2 * 16000 + 123, 11);
    vadavur_mel ref;
    vadavur_compute_log_mel(nullptr, x.data(), (int)x.size(), f.n_mel, 1, f, ref);
    // A thread count of 0 is included; each result must match the single-thread one byte for byte.
    for (int n_threads : {0, 2, 3, 5, 8}) {
        vadavur_mel mel;
        vadavur_compute_log_mel(nullptr, x.data(), (int)x.size(), f.n_mel, n_threads, f, mel);
        ASSERT_EQ(mel.data.size(), ref.data.size());
        EXPECT_EQ(memcmp(mel.data.data(), ref.data.data(), ref.data.size() * sizeof(float)), 0) << n_threads;
    }
}

TEST(Mel, WorkerWritesOnlyItsColumnsAndSilencePastTheAudio) {
    const vadavur_filters f = make_filter_bank(8);
    const int n = 1400;  // padded audio ends at 1600 = 10 frame steps: frame 10 has no sample
    const std::vector<float> x = noise(n, 5);
    // Padded by hand as the worker expects: 200 zeros, the samples, then zeros; the worker is
    // given n + 200 as the end of the audio.
    std::vector<float> padded((size_t)n + 480400, 0.0f);
    std::copy(x.begin(), x.end(), padded.begin() + 200);

    vadavur_mel mel;
    mel.n_mel = 8;
    mel.n_len = (n + 480000) / 160;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN marks every column the worker does not touch.
    mel.data.assign((size_t)mel.n_mel * mel.n_len, nan);
    // Worker 1 of 3 with 400-sample frames and a 160 step: it writes only columns with i % 3 == 1,
    // and those from frame 10 on, starting at 1600, hold raw -10, since the final clamp is not the
    // worker's job.
    vadavur_log_mel_worker(1, vadavur_hann_window, padded, n + 200, 400, 160, 3, f, mel);
    for (int j = 0; j < 8; j++) {
        for (int i = 0; i < mel.n_len; i++) {
            const float v = mel.data[(size_t)j * mel.n_len + i];
            if (i % 3 != 1) {
                ASSERT_TRUE(std::isnan(v)) << j << " " << i;
            } else if (i >= 10) {
                ASSERT_EQ(v, -10.0f) << j << " " << i;
            } else {
                ASSERT_GT(v, -10.0f) << j << " " << i;
            }
        }
    }
}

// Direct transform in double of real input.
void reference_dft(const std::vector<float> &x, std::vector<double> &re, std::vector<double> &im) {
    const size_t N = x.size();
    re.assign(N, 0.0);
    im.assign(N, 0.0);
    for (size_t k = 0; k < N; k++) {
        for (size_t t = 0; t < N; t++) {
            // Reducing k * t modulo N before the angle keeps the cosine and sine arguments small
            // and accurate.
            const double a = kTwoPi * (double)((k * t) % N) / (double)N;
            re[k] += x[t] * std::cos(a);
            im[k] -= x[t] * std::sin(a);
        }
    }
}

TEST(Mel, FftMatchesDirectTransform) {
    // Lengths include values that are not powers of two, such as 5, 25 and 100.
    for (int N : {1, 2, 4, 5, 8, 10, 16, 20, 25, 40, 50, 80, 100, 200, 400}) {
        SCOPED_TRACE(N);
        const std::vector<float> x = noise(N, 100 + N, 1.0f);
        std::vector<float> in(2 * (size_t)N, 0.0f), out(8 * (size_t)N, 0.0f);
        std::copy(x.begin(), x.end(), in.begin());
        vadavur_fft(in.data(), N, out.data());
        std::vector<double> re, im;
        reference_dft(x, re, im);
        // The tolerance grows with 1 plus the sum of |x|, which bounds the size of any bin.
        double scale = 1.0;
        for (float v : x) scale += std::fabs(v);
        for (int k = 0; k < N; k++) {
            // Output is interleaved: real part at 2k, imaginary part at 2k + 1.
            ASSERT_NEAR(out[2 * k], re[k], 2e-6 * scale) << "k " << k;
            ASSERT_NEAR(out[2 * k + 1], im[k], 2e-6 * scale) << "k " << k;
        }
    }
}

TEST(Mel, ToneLandsInItsBand) {
    const vadavur_filters f = make_filter_bank(40);
    for (double freq : {440.0, 1000.0, 3000.0}) {
        SCOPED_TRACE(freq);
        std::vector<float> x(16000);
        // One second of a sine at amplitude 0.5.
        for (size_t i = 0; i < x.size(); i++) x[i] = (float)(0.5 * std::sin(kTwoPi * freq * i / 16000.0));
        vadavur_mel mel;
        vadavur_compute_log_mel(nullptr, x.data(), (int)x.size(), f.n_mel, 3, f, mel);

        // The band whose filter weighs the tone's bin most.
        const int bin = (int)std::lround(freq / 40.0);
        int expected = 0;
        for (int j = 1; j < f.n_mel; j++) {
            if (f.data[(size_t)j * 201 + bin] > f.data[(size_t)expected * 201 + bin]) expected = j;
        }
        // Columns well inside the 100 frames of audio.
        for (int col : {20, 50, 80}) {
            int best = 0;
            for (int j = 1; j < f.n_mel; j++) {
                if (mel.data[(size_t)j * mel.n_len + col] > mel.data[(size_t)best * mel.n_len + col])
                    best = j;
            }
            EXPECT_EQ(best, expected) << "column " << col;
        }
    }
}

TEST(Mel, MatchesDoubleReference) {
    const vadavur_filters f = make_filter_bank(40);
    // Lengths around the 200-sample mirror edge (201, 202) and very short inputs.
    for (int n : {1, 2, 3, 150, 201, 202, 1000, 4321}) {
        SCOPED_TRACE(n);
        const std::vector<float> x = noise(n, 40 + n);
        vadavur_mel mel;
        vadavur_compute_log_mel(nullptr, x.data(), n, f.n_mel, 3, f, mel);
        const std::vector<double> ref = reference_log_mel(x, f);
        ASSERT_EQ(mel.data.size(), ref.size());
        double worst = 0;
        size_t worst_i = 0;
        for (size_t i = 0; i < ref.size(); i++) {
            const double d = std::fabs(mel.data[i] - ref[i]);
            if (d > worst) {
                worst = d;
                worst_i = i;
            }
        }
        EXPECT_LT(worst, 1e-4) << "at " << worst_i << ": " << mel.data[worst_i] << " vs " << ref[worst_i];
    }
}

TEST(Mel, FilterBankShorterThanTheSpectrogramGivesSilentBands) {
    vadavur_filters f = make_filter_bank(4);
    const std::vector<float> x = noise(3200, 9);
    vadavur_mel mel;
    // Six bands are asked for from a 4-band filter bank; bands 4 and 5 get no filter energy and
    // end at the minimum.
    vadavur_compute_log_mel(nullptr, x.data(), (int)x.size(), 6, 2, f, mel);
    ASSERT_EQ(mel.n_mel, 6);
    const float lo = *std::min_element(mel.data.begin(), mel.data.end());
    for (int j = 4; j < 6; j++) {
        for (int i = 0; i < mel.n_len; i++) ASSERT_EQ(mel.data[(size_t)j * mel.n_len + i], lo);
    }
    // With no filter data at all, every band is silent and maps to -1.5.
    f.n_fft = 0;
    f.data.clear();
    vadavur_compute_log_mel(nullptr, x.data(), (int)x.size(), 4, 2, f, mel);
    for (float v : mel.data) ASSERT_EQ(v, -1.5f);
}

}  // namespace
