// Speech probabilities: the detection graph of one window (Fourier transform
// as a convolution, four convolution layers, one recurrent step, a sigmoid
// output) and the loop that feeds a recording through it window by window.
#include <string.h>

#include <vector>

#include "vadavur-log.h"
#include "vadavur-vad.h"

namespace {

// Constants of the graph: STFT frames of one 512-sample window with a
// 256-wide kernel and a hop of 128, and the widths of the encoder layers.
constexpr int kStftFrames = 4;
// Reflection padding on each side of the window: 512 + 2 * 64 = 640 samples, and a 256-wide kernel
// with a hop of 128 gives (640 - 256) / 128 + 1 = 4 frames, which is kStftFrames.
constexpr int kReflectPad = 64;
// With kernel 3 and padding 1, these strides take the 4 STFT frames to 4, then 2, then 1, then 1
// time step, so the recurrent step below sees a single column.
constexpr int kLayerStride[4] = {1, 2, 2, 1};
constexpr int kLayerWidth[4] = {128, 64, 64, 128};

}  // namespace

// The graph context lives in v.sched.meta with the no-alloc flag set, so it holds only tensor
// headers; the scheduler places the data. It is rebuilt over the same memory at each detection
// call and by the scheduler's init through a lambda.
tesk_cgraph *vadavur_vad_build_graph(vadavur_vad_context &v) {
    tesk_init_params params = {v.sched.meta.size(), v.sched.meta.data(), true};
    tesk_context *ctx = tesk_context_create(params);
    tesk_cgraph *gf = tesk_new_graph(ctx);

    tesk_tensor *frame = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, v.n_window, 1);
    tesk_set_name(frame, "frame");
    tesk_set_input(frame);

    // Short-time Fourier transform; the basis holds the real rows, then the
    // imaginary ones.
    tesk_tensor *x = tesk_pad_reflect_1d(ctx, frame, kReflectPad, kReflectPad);
    // The stride argument is lstm_input_size, which check_sizes pins to 128, the STFT hop; padding
    // 0 and dilation 1.
    tesk_tensor *s = tesk_conv_1d(ctx, v.stft_forward_basis, x, v.lstm_input_size, 0, 1);
    // The basis has 258 output channels, real then imaginary, so n_freq is 129, the in-channel
    // count check_sizes requires of the first encoder layer.
    const int64_t n_freq = v.stft_forward_basis->ne[2] / 2;
    tesk_tensor *re = tesk_view_2d(ctx, s, kStftFrames, n_freq, s->nb[1], 0);
    // The imaginary half starts n_freq rows into the transform output.
    tesk_tensor *im = tesk_view_2d(ctx, s, kStftFrames, n_freq, s->nb[1], n_freq * s->nb[1]);
    // Magnitude sqrt(re*re + im*im), 4 frames by 129 bins, is the encoder's input.
    tesk_tensor *mag = tesk_sqrt(ctx, tesk_add(ctx, tesk_mul(ctx, re, re), tesk_mul(ctx, im, im)));

    tesk_tensor *cur = mag;
    for (int k = 0; k < 4; ++k) {
        cur = tesk_conv_1d(ctx, v.encoder_w[k], cur, kLayerStride[k], 1, 1);
        // Each bias is reshaped to [1, width, 1] so it broadcasts over every time step of the
        // layer output.
        cur = tesk_add(ctx, cur, tesk_reshape_3d(ctx, v.encoder_b[k], 1, kLayerWidth[k], 1));
        cur = tesk_relu(ctx, cur);
    }

    // The first time step as a column.
    tesk_tensor *step = tesk_view_2d(ctx, cur, 1, kLayerWidth[3], cur->nb[1], 0);
    // The single time step is turned into a column of 128 values and made contiguous for the
    // matrix products below.
    tesk_tensor *xin = tesk_cont(ctx, tesk_transpose(ctx, step));

    // One LSTM step; the new cell and hidden values are copied back into
    // the state so the next window continues from them.
    tesk_tensor *g = tesk_add(ctx, tesk_add(ctx, tesk_mul_mat(ctx, v.lstm_ih_weight, xin), v.lstm_ih_bias),
                              tesk_add(ctx, tesk_mul_mat(ctx, v.lstm_hh_weight, v.h_state), v.lstm_hh_bias));
    const int64_t H = v.lstm_hidden_size;
    // g holds 4H gate values laid out as input, forget, update, output; r is the byte size of one
    // H-long block, so the gates sit at offsets 0, r, 2r and 3r.
    const size_t r = tesk_row_size(g->type, H);
    tesk_tensor *gate_i = tesk_sigmoid(ctx, tesk_view_1d(ctx, g, H, 0));
    tesk_tensor *gate_f = tesk_sigmoid(ctx, tesk_view_1d(ctx, g, H, r));
    tesk_tensor *gate_u = tesk_tanh(ctx, tesk_view_1d(ctx, g, H, 2 * r));
    tesk_tensor *gate_o = tesk_sigmoid(ctx, tesk_view_1d(ctx, g, H, 3 * r));

    // New cell value: forget gate times the stored cell plus input gate times the update.
    tesk_tensor *c_new = tesk_add(ctx, tesk_mul(ctx, gate_f, v.c_state), tesk_mul(ctx, gate_i, gate_u));
    // The copy node must be expanded into the graph, or the state write would not be part of the
    // computation.
    tesk_build_forward_expand(gf, tesk_cpy(ctx, c_new, v.c_state));
    tesk_tensor *h_new = tesk_mul(ctx, gate_o, tesk_tanh(ctx, c_new));
    tesk_build_forward_expand(gf, tesk_cpy(ctx, h_new, v.h_state));

    // The output weight is [final_conv_in, 1], so the convolution reduces the 128 hidden values to
    // one logit per window.
    tesk_tensor *out = tesk_conv_1d(ctx, v.final_conv_weight, tesk_relu(ctx, h_new), 1, 0, 1);
    out = tesk_sigmoid(ctx, tesk_add(ctx, out, v.final_conv_bias));
    tesk_set_name(out, "prob");
    tesk_set_output(out);
    tesk_build_forward_expand(gf, out);

    tesk_context_free(ctx);
    return gf;
}

// Zeroing the state buffer clears both h_state and c_state, so the next window starts as after
// silence.
extern "C" void vadavur_vad_reset_state(vadavur_vad_context *v) {
    tesk_backend_buffer_clear(v->state_buffer, 0);
}

// Keeps whatever recurrent state the previous call left, so a recording split over calls continues
// where it stopped.
extern "C" bool vadavur_vad_detect_speech_no_reset(vadavur_vad_context *v, const float *samples,
                                                   int n_samples) {
    const char *const fn = "vadavur_vad_detect_speech_no_reset";
    vadavur_log_emit_info("%s: detecting speech in %d samples\n", fn, n_samples);
    const int n_window = v->n_window;
    // Ceiling division: 1300 samples with a 512 window give 2 full chunks plus one partial, 3
    // chunks.
    const int n_chunks = n_samples <= 0 ? 0 : n_samples / n_window + (n_samples % n_window != 0 ? 1 : 0);
    vadavur_log_emit_info("%s: n_chunks: %d\n", fn, n_chunks);
    v->probs.resize((size_t)n_chunks, 0.0f);
    vadavur_log_emit_info("%s: props size: %u\n", fn, (unsigned)v->probs.size());

    tesk_cgraph *gf = vadavur_vad_build_graph(*v);
    // On an allocation failure it returns before any window is computed.
    if (!tesk_backend_sched_alloc_graph(v->sched.sched, gf)) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to allocate the compute buffer\n", fn);
        return false;
    }
    tesk_tensor *frame = tesk_graph_get_tensor(gf, "frame");
    tesk_tensor *prob = tesk_graph_get_tensor(gf, "prob");

    std::vector<float> window((size_t)n_window, 0.0f);
    const int64_t t_start_us = tesk_time_us();
    for (int i = 0; i < n_chunks; ++i) {
        const int begin = i * n_window;
        // The last chunk may be short: for 1300 samples it holds 1300 - 1024 = 276 samples, and
        // the zero fill pads the rest; full chunks overwrite the whole buffer, so they need no
        // fill.
        const int chunk_len = n_samples - begin < n_window ? n_samples - begin : n_window;
        if (chunk_len < n_window) {
            vadavur_log_emit_info("%s: chunk_len: %d < n_window: %d\n", fn, chunk_len, n_window);
            std::fill(window.begin(), window.end(), 0.0f);
        }
        memcpy(window.data(), samples + begin, (size_t)chunk_len * sizeof(float));
        tesk_backend_tensor_set(frame, window.data(), 0, tesk_nbytes(frame));
        // A failed computation stops the loop early.
        if (!vadavur_sched_graph_compute(v->sched.sched, gf, v->n_threads, false)) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to compute VAD graph\n", fn);
            break;
        }
        // One probability per window, written at its chunk index.
        tesk_backend_tensor_get(prob, &v->probs[(size_t)i], 0, sizeof(float));
    }
    // t_vad_us accumulates over every call on this context.
    v->t_vad_us += tesk_time_us() - t_start_us;
    vadavur_log_emit_info("%s: vad time = %.2f ms processing %d samples\n", fn, (double)v->t_vad_us / 1000.0,
                          n_samples);

    // The scheduler is reset so the next call can allocate a freshly built graph.
    tesk_backend_sched_reset(v->sched.sched);
    return true;
}

extern "C" bool vadavur_vad_detect_speech(vadavur_vad_context *v, const float *samples, int n_samples) {
    vadavur_vad_reset_state(v);
    return vadavur_vad_detect_speech_no_reset(v, samples, n_samples);
}

extern "C" int vadavur_vad_n_probs(vadavur_vad_context *v) {
    return (int)v->probs.size();
}

// Points into probs, which the next detection may resize.
extern "C" float *vadavur_vad_probs(vadavur_vad_context *v) {
    return v->probs.data();
}
