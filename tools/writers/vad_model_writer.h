// Writes speech-detection model files: the header and the fifteen weight
// records, with seeded random weights or with weights that make the network
// an energy detector (speech probability high for loud windows, low for
// silence). The pieces are exposed so tests can build broken files.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "speech_model_writer.h"

namespace tesk_test {

struct VadModelOptions {
    int32_t n_window = 512;
    int32_t n_context = 64;
    int32_t n_encoder_layers = 4;
    int32_t in_channels[4] = {129, 128, 64, 64};
    int32_t out_channels[4] = {128, 64, 64, 128};
    int32_t kernel_sizes[4] = {3, 3, 3, 3};
    int32_t lstm_input_size = 128;
    int32_t lstm_hidden_size = 128;
    int32_t final_conv_in = 128;
    int32_t final_conv_out = 1;
    std::string model_type = "test-vad";

    // false: random weights from seed; true: the energy detector.
    bool energy_detector = false;
    uint32_t seed = 1;
};

// Magic, model type, version and hyper-parameters.
std::vector<uint8_t> vad_model_header(const VadModelOptions &opts);
// The fifteen weights in table order.
std::vector<SpeechTensorRecord> vad_model_tensors(const VadModelOptions &opts);
// A whole valid file.
std::vector<uint8_t> vad_model_file(const VadModelOptions &opts);

}  // namespace tesk_test
