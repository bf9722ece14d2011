// Writes speech model files of any size from hyper-parameters, with seeded
// random weights in F32, F16 or a quantized type and a vocabulary of
// synthetic token texts; used by the tests, the benchmarks and the tiny-model
// tool. The pieces (header, tensor records) are exposed so tests can build
// broken files on purpose.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace tesk_test {

struct SpeechModelOptions {
    int32_t n_vocab = 51864;
    int32_t n_audio_ctx = 64;
    int32_t n_audio_state = 64;
    int32_t n_audio_head = 4;
    int32_t n_audio_layer = 2;
    int32_t n_text_ctx = 32;
    int32_t n_text_state = 64;
    int32_t n_text_head = 4;
    int32_t n_text_layer = 2;
    int32_t n_mels = 80;
    int32_t ftype = 1;  // file code of the weight matrices: 0 f32, 1 f16, 2 q4_0, 7 q8_0, ...

    int32_t n_mel_filters = -1;  // bands of the stored filter bank; -1: n_mels
    int32_t n_fft = 201;

    // Stored token texts; -1: every regular token (ids below the first
    // special one), so the loader makes up the texts of the others.
    int32_t n_words = -1;

    // Rows of the token embedding drawn at random; later rows repeat them in
    // turn (0: every row its own). Keeps slow quantizers quick on a full vocabulary.
    int32_t n_embedding_rows = 0;

    uint32_t seed = 1;
};

// The base size the benchmarks measure: width 512, 8 heads, 6 + 6 layers,
// a full 30 s window of audio positions.
inline SpeechModelOptions base_size_options(int32_t ftype) {
    SpeechModelOptions opts;
    opts.n_audio_ctx = 1500;
    opts.n_text_ctx = 448;
    opts.n_audio_state = opts.n_text_state = 512;
    opts.n_audio_head = opts.n_text_head = 8;
    opts.n_audio_layer = opts.n_text_layer = 6;
    opts.ftype = ftype;
    return opts;
}

struct SpeechTensorRecord {
    std::string name;
    int32_t ttype = 0;
    std::vector<int32_t> ne;  // innermost first
    std::vector<uint8_t> data;
};

// The text the writer stores for a token id.
std::string speech_token_text(int32_t id);

// Magic, hyper-parameters, filter bank and vocabulary.
std::vector<uint8_t> speech_model_header(const SpeechModelOptions &opts);
// Every weight of the model, in the order the loader creates them.
std::vector<SpeechTensorRecord> speech_model_tensors(const SpeechModelOptions &opts);
void append_tensor_record(std::vector<uint8_t> &out, const SpeechTensorRecord &record);
// A whole valid file.
std::vector<uint8_t> speech_model_file(const SpeechModelOptions &opts);

// Writes bytes to path; false on failure.
bool write_bytes(const std::string &path, const std::vector<uint8_t> &bytes);

}  // namespace tesk_test
