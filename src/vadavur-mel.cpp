// Log-mel spectrogram: radix-2 FFT down to odd-length direct transforms over
// the 400-entry window tables, a per-thread frame loop, and the padding,
// threading and clamp of the whole computation. Arithmetic order is fixed so
// that every thread count gives bit-identical spectrograms.
#include "vadavur-mel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

// Keep every product rounded on its own: both builds then give the same
// spectrogram.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

constexpr int kTableSize = VADAVUR_FRAME_SIZE;
constexpr int64_t kZeroTail = 30 * VADAVUR_SAMPLE_RATE;  // 30 s of silence after the audio
constexpr int64_t kHead = VADAVUR_FRAME_SIZE / 2;        // reflected head, half a frame

// Direct transform of an odd number of points.
void vadavur_dft(const float *in, int N, float *out) {
    const int step = kTableSize / N;
    for (int k = 0; k < N; k++) {
        float re = 0.0f;
        float im = 0.0f;
        for (int n = 0; n < N; n++) {
            const int idx = (int)(((int64_t)k * n * step) % kTableSize);
            re += in[n] * vadavur_cos_table[idx];
            im -= in[n] * vadavur_sin_table[idx];
        }
        out[2 * k + 0] = re;
        out[2 * k + 1] = im;
    }
}

}  // namespace

void vadavur_fft(float *in, int N, float *out) {
    if (N == 1) {
        out[0] = in[0];
        out[1] = 0.0f;
        return;
    }
    if (N % 2 == 1) {
        vadavur_dft(in, N, out);
        return;
    }
    const int half = N / 2;
    float *sub_in = in + N;

    for (int i = 0; i < half; i++) sub_in[i] = in[2 * i + 0];
    float *even = out + 2 * N;
    vadavur_fft(sub_in, half, even);

    for (int i = 0; i < half; i++) sub_in[i] = in[2 * i + 1];
    float *odd = out + 3 * N;
    vadavur_fft(sub_in, half, odd);

    const int step = kTableSize / N;
    for (int k = 0; k < half; k++) {
        const int idx = (k * step) % kTableSize;
        const float c = vadavur_cos_table[idx];
        const float s = -vadavur_sin_table[idx];
        const float er = even[2 * k + 0];
        const float ei = even[2 * k + 1];
        const float orr = odd[2 * k + 0];
        const float oi = odd[2 * k + 1];
        out[2 * k + 0] = er + c * orr - s * oi;
        out[2 * k + 1] = ei + c * oi + s * orr;
        out[2 * (k + half) + 0] = er - c * orr + s * oi;
        out[2 * (k + half) + 1] = ei - c * oi - s * orr;
    }
}

void vadavur_log_mel_worker(int ith, const float *hann, const std::vector<float> &padded,
                            int64_t n_samples_ext, int frame_size, int frame_step, int n_threads,
                            const vadavur_filters &filters, vadavur_mel &mel) {
    std::vector<float> fft_in((size_t)frame_size * 2, 0.0f);
    std::vector<float> fft_out((size_t)frame_size * 8, 0.0f);

    const int n_fft = std::max(filters.n_fft, 0);
    // A transform has frame_size bins; bins a filter bank names beyond them
    // carry no power. Bands the bank lacks get no energy.
    const int n_bins = std::min(n_fft, frame_size);
    const int64_t n_bands_filtered =
        n_fft > 0 ? std::min<int64_t>(mel.n_mel, (int64_t)(filters.data.size() / (size_t)n_fft)) : 0;
    const int64_t n_len = mel.n_len;
    const int64_t n_frames_audio = n_samples_ext / frame_step + 1;
    const int64_t n_frames = std::min(n_frames_audio, n_len);

    int64_t i = ith;
    for (; i < n_frames; i += n_threads) {
        const int64_t offset = i * frame_step;
        const int valid = (int)std::min<int64_t>(frame_size, n_samples_ext - offset);
        for (int k = 0; k < valid; k++) fft_in[k] = hann[k] * padded[(size_t)(offset + k)];
        if (valid < frame_size) std::fill(fft_in.begin() + valid, fft_in.end(), 0.0f);

        vadavur_fft(fft_in.data(), frame_size, fft_out.data());

        // Power spectrum in place: bin k reads entries 2k and 2k + 1 >= k.
        for (int k = 0; k < n_bins; k++) {
            const float re = fft_out[2 * k + 0];
            const float im = fft_out[2 * k + 1];
            fft_out[k] = re * re + im * im;
        }

        for (int64_t j = 0; j < mel.n_mel; j++) {
            double sum = 0.0;
            if (j < n_bands_filtered) {
                const float *w = filters.data.data() + (size_t)j * (size_t)n_fft;
                int k = 0;
                for (; k + 3 < n_bins; k += 4) {
                    sum += fft_out[k + 0] * w[k + 0] + fft_out[k + 1] * w[k + 1] + fft_out[k + 2] * w[k + 2] +
                           fft_out[k + 3] * w[k + 3];
                }
                for (; k < n_bins; k++) sum += fft_out[k] * w[k];
            }
            sum = std::log10(std::max(sum, 1e-10));
            mel.data[(size_t)(j * n_len + i)] = (float)sum;
        }
    }

    // Frames past the padded audio hold silence: log10(1e-10).
    for (; i < n_len; i += n_threads) {
        for (int64_t j = 0; j < mel.n_mel; j++) mel.data[(size_t)(j * n_len + i)] = -10.0f;
    }
}

void vadavur_compute_log_mel(int64_t *mel_time_us, const float *samples, int n_samples, int n_mel,
                             int n_threads, const vadavur_filters &filters, vadavur_mel &mel) {
    const auto t_start = std::chrono::steady_clock::now();

    const int64_t n = std::max(n_samples, 0);
    if (n_threads < 1) n_threads = 1;

    std::vector<float> padded((size_t)(n + kZeroTail + 2 * kHead), 0.0f);
    if (n > 0) std::copy(samples, samples + n, padded.begin() + kHead);
    // Mirror samples r .. 1 in front of the audio; sample 0 is not repeated.
    const int64_t r = std::min<int64_t>(n - 1, kHead);
    for (int64_t k = 0; k < r; k++) padded[(size_t)(kHead - r + k)] = samples[r - k];

    mel.n_mel = n_mel;
    mel.n_len = (int32_t)(((int64_t)padded.size() - VADAVUR_FRAME_SIZE) / VADAVUR_FRAME_STEP);
    mel.n_len_org = (int32_t)((n - kHead) / VADAVUR_FRAME_STEP + 1);
    mel.data.resize((size_t)mel.n_mel * (size_t)mel.n_len);

    const int64_t n_samples_ext = n + kHead;
    // A failure in any thread (out of memory for its scratch) is handed on
    // to the caller once every started thread has been joined.
    std::vector<std::exception_ptr> errors((size_t)n_threads);
    auto work = [&](int ith) {
        try {
            vadavur_log_mel_worker(ith, vadavur_hann_window, padded, n_samples_ext, VADAVUR_FRAME_SIZE,
                                   VADAVUR_FRAME_STEP, n_threads, filters, mel);
        } catch (...) {
            errors[(size_t)ith] = std::current_exception();
        }
    };
    {
        std::vector<std::thread> workers;
        try {
            workers.reserve((size_t)n_threads - 1);
            for (int ith = 1; ith < n_threads; ith++) workers.emplace_back(work, ith);
        } catch (...) {
            for (auto &w : workers) w.join();
            throw;
        }
        work(0);
        for (auto &w : workers) w.join();
    }
    for (const auto &e : errors) {
        if (e) std::rethrow_exception(e);
    }

    double mmax = -1e20;
    for (const float v : mel.data) mmax = std::max(mmax, (double)v);
    const double floor_value = mmax - 8.0;
    for (float &v : mel.data) {
        const double x = (double)v < floor_value ? (double)(float)floor_value : (double)v;
        v = (float)((x + 4.0) / 4.0);
    }

    if (mel_time_us) {
        const auto t_end = std::chrono::steady_clock::now();
        *mel_time_us += std::chrono::duration_cast<std::chrono::microseconds>(t_end - t_start).count();
    }
}
