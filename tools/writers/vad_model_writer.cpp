// Speech-detection model files made up from options: header fields, then one
// record per weight, random or set up as an energy detector.
#include "vad_model_writer.h"

#include <string.h>

#include <cmath>
#include <random>

#include "tesk.h"

namespace tesk_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

template <typename T>
void put(std::vector<uint8_t> &out, T value) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

// Only F16 is converted; any other type gets the values' raw F32 bytes, whatever ttype says.
SpeechTensorRecord record(const std::string &name, tesk_type type, std::vector<int32_t> ne,
                          const std::vector<float> &values) {
    SpeechTensorRecord rec;
    rec.name = name;
    rec.ttype = (int32_t)type;
    rec.ne = std::move(ne);
    if (type == TESK_TYPE_F16) {
        rec.data.resize(values.size() * sizeof(uint16_t));
        tesk_fp32_to_fp16_row(values.data(), rec.data.data(), (int64_t)values.size());
    } else {
        rec.data.resize(values.size() * sizeof(float));
        memcpy(rec.data.data(), values.data(), rec.data.size());
    }
    return rec;
}

// Product of the dimensions; an empty shape counts as one value.
size_t count(const std::vector<int32_t> &ne) {
    size_t n = 1;
    for (int32_t e : ne) n *= (size_t)e;
    return n;
}

}  // namespace

// The model type is written as an int32 length then its bytes, followed by the three constant
// fields 1, 2 and 3.
std::vector<uint8_t> vad_model_header(const VadModelOptions &o) {
    std::vector<uint8_t> out;
    put<uint32_t>(out, 0x67676d6c);
    put<int32_t>(out, (int32_t)o.model_type.size());
    out.insert(out.end(), o.model_type.begin(), o.model_type.end());
    put<int32_t>(out, 1);
    put<int32_t>(out, 2);
    put<int32_t>(out, 3);
    put<int32_t>(out, o.n_window);
    put<int32_t>(out, o.n_context);
    put<int32_t>(out, o.n_encoder_layers);
    // At most four channel/kernel triples are written even if n_encoder_layers is larger, since
    // the option arrays hold four.
    for (int k = 0; k < o.n_encoder_layers && k < 4; ++k) {
        put<int32_t>(out, o.in_channels[k]);
        put<int32_t>(out, o.out_channels[k]);
        put<int32_t>(out, o.kernel_sizes[k]);
    }
    put<int32_t>(out, o.lstm_input_size);
    put<int32_t>(out, o.lstm_hidden_size);
    put<int32_t>(out, o.final_conv_in);
    put<int32_t>(out, o.final_conv_out);
    return out;
}

std::vector<SpeechTensorRecord> vad_model_tensors(const VadModelOptions &o) {
    const int32_t H = o.lstm_hidden_size;
    std::mt19937 rng(o.seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    auto random = [&](size_t n, float scale) {
        std::vector<float> v(n);
        for (float &x : v) x = normal(rng) * scale;
        return v;
    };

    std::vector<SpeechTensorRecord> out;

    // Fourier basis: rows 0..128 cosines, rows 129..257 sines of bin f.
    const std::vector<int32_t> basis_ne = {256, 1, 258};
    std::vector<float> basis(count(basis_ne));
    // Row r uses bin r % 129, cosine for the first 129 rows and negative sine for the rest, e.g.
    // row 130 is the negative sine of bin 1 over the 256 taps.
    for (int row = 0; row < 258; ++row) {
        const int f = row % 129;
        for (int n = 0; n < 256; ++n) {
            const double a = 2.0 * kPi * f * n / 256.0;
            basis[(size_t)row * 256 + n] = (float)(row < 129 ? std::cos(a) : -std::sin(a));
        }
    }
    out.push_back(record("_model.stft.forward_basis_buffer", TESK_TYPE_F16, basis_ne, basis));

    // Exactly four convolution layers are written, independent of n_encoder_layers.
    for (int k = 0; k < 4; ++k) {
        const std::vector<int32_t> ne = {o.kernel_sizes[k], o.in_channels[k], o.out_channels[k]};
        const size_t n = count(ne);
        // For the first layer this is 3 times 129, so 387 with the defaults.
        const float fan_in = (float)o.kernel_sizes[k] * (float)o.in_channels[k];
        // The energy detector averages everything it sees.
        std::vector<float> w = o.energy_detector ? std::vector<float>(n, 1.0f / fan_in)
                                                 : random(n, (k == 0 ? 0.05f : 1.5f) / std::sqrt(fan_in));
        // Energy-detector biases are zero so the convolutions only average; random ones use scale
        // 0.1.
        std::vector<float> b = o.energy_detector ? std::vector<float>((size_t)o.out_channels[k], 0.0f)
                                                 : random((size_t)o.out_channels[k], 0.1f);
        const std::string prefix = "_model.encoder." + std::to_string(k) + ".reparam_conv.";
        out.push_back(record(prefix + "weight", TESK_TYPE_F16, ne, w));
        out.push_back(record(prefix + "bias", TESK_TYPE_F32, {o.out_channels[k]}, b));
    }

    std::vector<float> w_ih, w_hh, b_ih, b_hh;
    if (o.energy_detector) {
        // Input and output gates open, forget gate shut, candidate rising
        // with the mean level: the hidden value follows the window's level.
        w_ih.assign((size_t)4 * H * H, 0.0f);
        // Rows come in four blocks of H; only the third block reads the input, each weight 40/H,
        // so equal inputs m give 40m plus the -2 bias: m 0.05 reaches 0, silence gives tanh(-2),
        // about -0.96.
        for (int r = 2 * H; r < 3 * H; ++r) {
            for (int c = 0; c < H; ++c) w_ih[(size_t)r * H + c] = 40.0f / (float)H;
        }
        w_hh.assign((size_t)4 * H * H, 0.0f);
        b_ih.assign((size_t)4 * H, 0.0f);
        // A bias of 10 puts a sigmoid near 1 and -10 near 0, which opens the first and fourth
        // blocks and shuts the second.
        for (int r = 0; r < H; ++r) b_ih[(size_t)r] = 10.0f;
        for (int r = H; r < 2 * H; ++r) b_ih[(size_t)r] = -10.0f;
        for (int r = 2 * H; r < 3 * H; ++r) b_ih[(size_t)r] = -2.0f;
        for (int r = 3 * H; r < 4 * H; ++r) b_ih[(size_t)r] = 10.0f;
        b_hh.assign((size_t)4 * H, 0.0f);
    } else {
        // Random LSTM matrices use scale 1/sqrt(H), about 0.088 for H 128.
        w_ih = random((size_t)4 * H * H, 1.0f / std::sqrt((float)H));
        w_hh = random((size_t)4 * H * H, 1.0f / std::sqrt((float)H));
        b_ih = random((size_t)4 * H, 0.1f);
        b_hh = random((size_t)4 * H, 0.1f);
    }
    // Each matrix is {H, 4H}: 4H rows of H values.
    out.push_back(record("_model.decoder.rnn.weight_ih", TESK_TYPE_F32, {H, 4 * H}, w_ih));
    out.push_back(record("_model.decoder.rnn.weight_hh", TESK_TYPE_F32, {H, 4 * H}, w_hh));
    out.push_back(record("_model.decoder.rnn.bias_ih", TESK_TYPE_F32, {4 * H}, b_ih));
    out.push_back(record("_model.decoder.rnn.bias_hh", TESK_TYPE_F32, {4 * H}, b_hh));

    // With every hidden value equal to h the output is 14h - 4, so it turns positive once h passes
    // 4/14, about 0.29.
    std::vector<float> w_out = o.energy_detector
                                   ? std::vector<float>((size_t)o.final_conv_in, 14.0f / (float)H)
                                   : random((size_t)o.final_conv_in, 2.0f / std::sqrt((float)H));
    std::vector<float> b_out = {o.energy_detector ? -4.0f : 0.0f};
    out.push_back(record("_model.decoder.decoder.2.weight", TESK_TYPE_F16, {o.final_conv_in, 1}, w_out));
    out.push_back(record("_model.decoder.decoder.2.bias", TESK_TYPE_F32, {1}, b_out));
    return out;
}

// The detection file reuses the speech writer's record layout through append_tensor_record.
std::vector<uint8_t> vad_model_file(const VadModelOptions &opts) {
    std::vector<uint8_t> out = vad_model_header(opts);
    for (const SpeechTensorRecord &rec : vad_model_tensors(opts)) append_tensor_record(out, rec);
    return out;
}

}  // namespace tesk_test
