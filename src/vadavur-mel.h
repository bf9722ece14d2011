// Log-mel spectrogram of 16 kHz mono audio: the filter-bank and spectrogram
// records, the 400-point FFT over the static window tables, the per-thread
// frame loop and the whole computation. The state that owns a spectrogram
// calls vadavur_compute_log_mel with its own members.
#pragma once

#include <stdint.h>

#include <vector>

#include "vadavur-tables.h"

#define VADAVUR_SAMPLE_RATE 16000
#define VADAVUR_FRAME_STEP 160  // samples between frame starts (10 ms)

// Mel filter bank of the model file.
struct vadavur_filters {
    int32_t n_mel = 0;
    int32_t n_fft = 0;        // frequency bins per band (201 for 400-sample frames)
    std::vector<float> data;  // [n_mel][n_fft], band-major
};

// Log-mel spectrogram: one column of n_mel values per 10-ms frame.
struct vadavur_mel {
    int32_t n_len = 0;        // frames (columns)
    int32_t n_len_org = 0;    // frames that cover real audio
    int32_t n_mel = 0;        // bands (rows)
    std::vector<float> data;  // [n_mel][n_len], band j frame i at j * n_len + i
};

// Discrete Fourier transform of N real values. in: N values then N floats of
// scratch; out: N complex values as (re, im) pairs, then scratch (8 * N floats
// in all for N = 400). Exact for every N that divides 400.
void vadavur_fft(float *in, int N, float *out);

// Frame loop of thread ith of n_threads: writes the columns i with
// i % n_threads == ith. padded: the padded recording; n_samples_ext: samples
// + 200 (the reflected head); mel must already be sized.
void vadavur_log_mel_worker(int ith, const float *hann, const std::vector<float> &padded,
                            int64_t n_samples_ext, int frame_size, int frame_step, int n_threads,
                            const vadavur_filters &filters, vadavur_mel &mel);

// Computes the spectrogram of n_samples (>= 0) samples into mel with the
// caller plus n_threads - 1 threads, and adds the elapsed microseconds to
// *mel_time_us when it is given. Zero samples give the spectrogram of silence.
void vadavur_compute_log_mel(int64_t *mel_time_us, const float *samples, int n_samples, int n_mel,
                             int n_threads, const vadavur_filters &filters, vadavur_mel &mel);
