// Speech model files made up from options: header, filter bank, vocabulary
// and weight records, weights drawn from a seeded generator.
#include "speech_model_writer.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "tesk.h"

namespace tesk_test {

namespace {

// Appends the bytes of value exactly as they sit in memory (host byte order, sizeof(T) bytes), so
// every header field, filter weight and record header goes through here with no padding between
// values.
template <typename T>
void put(std::vector<uint8_t> &out, T value) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

// Element type of a weight-matrix file code (the loader's mapping).
tesk_type type_of_ftype(int32_t ftype) {
    // Codes above 1000 are reduced to their remainder first, so for example 1007 gives the same
    // element type as 7.
    return tesk_ftype_to_type(ftype % 1000);
}

// Selects the scale and centre of each weight's normal draws in Maker::add.
enum class Init { kMatrix, kBias, kNormWeight, kEmbedding };

// Collects tensor records in the order add is called; all draws come from one generator seeded
// from opts.seed, so reordering add calls changes every later weight.
struct Maker {
    const SpeechModelOptions &opts;
    std::mt19937 rng;
    std::vector<SpeechTensorRecord> records;

    explicit Maker(const SpeechModelOptions &s) : opts(s), rng(s.seed) {}

    // ne is innermost first, so ne[0] is the row length and the product over ne divided by it is
    // the row count; for example {64, 256} gives 16384 values in 256 rows of 64.
    void add(const std::string &name, tesk_type type, std::vector<int32_t> ne, Init init) {
        int64_t n = 1;
        for (int32_t e : ne) n *= e;
        const int64_t n_per_row = ne[0];
        int64_t nrows = n / n_per_row;
        // Repeated embedding rows: make and convert the distinct ones, then copy.
        const int64_t all_rows = nrows;
        // Only embeddings are shortened, and only when n_embedding_rows lies strictly between 0
        // and the row count; for example 51864 vocabulary rows with n_embedding_rows 1000 draws
        // and converts just 1000 rows.
        if (init == Init::kEmbedding && opts.n_embedding_rows > 0 && opts.n_embedding_rows < nrows) {
            nrows = opts.n_embedding_rows;
            n = nrows * n_per_row;
        }

        std::vector<float> values((size_t)n);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        float scale = 0.02f;
        // For 3-D convolution weights {kernel, in, out} the fan-in is kernel times input channels,
        // e.g. {3, 80, 64} gives 240 and scale about 0.065; a 2-D {64, 256} matrix gives 1/8.
        if (init == Init::kMatrix) {
            // Keeps activations at unit size whatever the width.
            int64_t fan_in = ne[0];
            if (ne.size() == 3) fan_in = (int64_t)ne[0] * ne[1];
            scale = 1.0f / std::sqrt((float)fan_in);
        } else if (init == Init::kEmbedding) {
            scale = 0.5f;
        } else if (init == Init::kNormWeight) {
            scale = 0.1f;
        }
        // Norm weights are centred on 1 and every other kind on 0.
        for (float &v : values) v = normal(rng) * scale + (init == Init::kNormWeight ? 1.0f : 0.0f);

        SpeechTensorRecord rec;
        rec.name = name;
        rec.ttype = (int32_t)type;
        rec.ne = ne;
        // F32 is copied byte for byte and F16 converted in one row call; any other type is
        // quantized row by row.
        if (type == TESK_TYPE_F32) {
            rec.data.resize(values.size() * sizeof(float));
            memcpy(rec.data.data(), values.data(), rec.data.size());
        } else if (type == TESK_TYPE_F16) {
            rec.data.resize(values.size() * sizeof(uint16_t));
            tesk_fp32_to_fp16_row(values.data(), rec.data.data(), n);
        } else {
            // The buffer holds nrows rows, each of the size the library gives for n_per_row values
            // of this type.
            rec.data.resize((size_t)nrows * tesk_row_size(type, n_per_row));
            tesk_quantize_init(type);
            // Types that cannot quantize without importance weights get equal ones.
            const std::vector<float> ones(tesk_quantize_requires_imatrix(type) ? (size_t)n_per_row : 0, 1.0f);
            tesk_quantize_chunk(type, values.data(), rec.data.data(), 0, nrows, n_per_row,
                                ones.empty() ? nullptr : ones.data());
        }
        // The bytes per row times all_rows gives the full size; blocks of the distinct rows are
        // then copied from the start, with min clipping the last copy, e.g. 3 distinct rows tiled
        // to 8 copies rows at 3 and 6, the second only 2 rows long.
        if (all_rows > nrows) {
            const size_t distinct = rec.data.size();
            rec.data.resize(distinct / nrows * all_rows);
            for (size_t at = distinct; at < rec.data.size(); at += distinct) {
                memcpy(rec.data.data() + at, rec.data.data(), std::min(distinct, rec.data.size() - at));
            }
        }
        records.push_back(std::move(rec));
    }
};

}  // namespace

// Ids below 256 become a one-character string holding that byte; larger ids become "w" and the
// decimal id, e.g. 300 gives "w300".
std::string speech_token_text(int32_t id) {
    if (id < 256) return std::string(1, (char)id);
    return "w" + std::to_string(id);
}

std::vector<uint8_t> speech_model_header(const SpeechModelOptions &opts) {
    std::vector<uint8_t> out;
    put<uint32_t>(out, 0x67676d6c);
    put<int32_t>(out, opts.n_vocab);
    put<int32_t>(out, opts.n_audio_ctx);
    put<int32_t>(out, opts.n_audio_state);
    put<int32_t>(out, opts.n_audio_head);
    put<int32_t>(out, opts.n_audio_layer);
    put<int32_t>(out, opts.n_text_ctx);
    put<int32_t>(out, opts.n_text_state);
    put<int32_t>(out, opts.n_text_head);
    put<int32_t>(out, opts.n_text_layer);
    put<int32_t>(out, opts.n_mels);
    put<int32_t>(out, opts.ftype);

    // A smooth filter bank: band j weighs bins near 2j + 1.
    const int32_t n_mel = opts.n_mel_filters < 0 ? opts.n_mels : opts.n_mel_filters;
    // The band count is written even when it differs from n_mels, which lets a file carry a
    // mismatched bank.
    put<int32_t>(out, n_mel);
    put<int32_t>(out, opts.n_fft);
    // Stored row-major, n_mel rows of n_fft floats; weight 1 - |d|/2 within distance 2 of the
    // centre, so band 0 gives bins 0, 1, 2 the weights 0.5, 1, 0.5 and all other bins 0.
    for (int32_t j = 0; j < n_mel; j++) {
        for (int32_t k = 0; k < opts.n_fft; k++) {
            const float d = (float)(k - (2 * j + 1));
            put<float>(out, std::fabs(d) < 2.0f ? 1.0f - std::fabs(d) / 2.0f : 0.0f);
        }
    }

    // With the default n_vocab of 51864 this is 50256, so by default 50256 texts are stored; 51865
    // or more moves it to 50257.
    const int32_t first_special = opts.n_vocab > 51864 ? 50257 : 50256;
    const int32_t n_words = opts.n_words < 0 ? first_special : opts.n_words;
    put<int32_t>(out, n_words);
    for (int32_t i = 0; i < n_words; i++) {
        const std::string text = speech_token_text(i);
        // Each text is a uint32 length followed by its bytes, with no terminator.
        put<uint32_t>(out, (uint32_t)text.size());
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

std::vector<SpeechTensorRecord> speech_model_tensors(const SpeechModelOptions &opts) {
    Maker m(opts);
    const tesk_type W = type_of_ftype(opts.ftype);
    // Convolution kernels stay F16 for every quantized ftype and are F32 only when the matrices
    // are F32.
    const tesk_type C = W == TESK_TYPE_F32 ? TESK_TYPE_F32 : TESK_TYPE_F16;
    const tesk_type F = TESK_TYPE_F32;
    const int32_t A = opts.n_audio_state;
    const int32_t T = opts.n_text_state;

    // Each block adds its MLP weights, then self-attention, and for decoder blocks a second set
    // under the cross_attn prefix; the names of both sets differ only in that prefix.
    const auto block = [&](const std::string &prefix, int32_t D, bool cross) {
        m.add(prefix + "mlp_ln.weight", F, {D}, Init::kNormWeight);
        m.add(prefix + "mlp_ln.bias", F, {D}, Init::kBias);
        // The MLP widens to 4D and projects back to D, so with D 64 the matrices are {64, 256} and
        // {256, 64}.
        m.add(prefix + "mlp.0.weight", W, {D, 4 * D}, Init::kMatrix);
        m.add(prefix + "mlp.0.bias", F, {4 * D}, Init::kBias);
        m.add(prefix + "mlp.2.weight", W, {4 * D, D}, Init::kMatrix);
        m.add(prefix + "mlp.2.bias", F, {D}, Init::kBias);
        const char *kinds[] = {"attn", "cross_attn"};
        for (int c = 0; c < (cross ? 2 : 1); c++) {
            const std::string a = prefix + kinds[c];
            m.add(a + "_ln.weight", F, {D}, Init::kNormWeight);
            m.add(a + "_ln.bias", F, {D}, Init::kBias);
            m.add(a + ".query.weight", W, {D, D}, Init::kMatrix);
            m.add(a + ".query.bias", F, {D}, Init::kBias);
            m.add(a + ".key.weight", W, {D, D}, Init::kMatrix);
            m.add(a + ".value.weight", W, {D, D}, Init::kMatrix);
            m.add(a + ".value.bias", F, {D}, Init::kBias);
            m.add(a + ".out.weight", W, {D, D}, Init::kMatrix);
            m.add(a + ".out.bias", F, {D}, Init::kBias);
        }
    };

    // Position embeddings use the bias scale of 0.02, centred on 0.
    m.add("encoder.positional_embedding", F, {A, opts.n_audio_ctx}, Init::kBias);
    m.add("encoder.conv1.weight", C, {3, opts.n_mels, A}, Init::kMatrix);
    m.add("encoder.conv1.bias", F, {1, A}, Init::kBias);
    m.add("encoder.conv2.weight", C, {3, A, A}, Init::kMatrix);
    m.add("encoder.conv2.bias", F, {1, A}, Init::kBias);
    m.add("encoder.ln_post.weight", F, {A}, Init::kNormWeight);
    m.add("encoder.ln_post.bias", F, {A}, Init::kBias);
    for (int32_t i = 0; i < opts.n_audio_layer; i++) {
        block("encoder.blocks." + std::to_string(i) + ".", A, false);
    }

    m.add("decoder.positional_embedding", F, {T, opts.n_text_ctx}, Init::kBias);
    // The only tensor drawn with Init::kEmbedding, so n_embedding_rows affects it alone; rows have
    // T values, one row per vocabulary entry.
    m.add("decoder.token_embedding.weight", W, {T, opts.n_vocab}, Init::kEmbedding);
    m.add("decoder.ln.weight", F, {T}, Init::kNormWeight);
    m.add("decoder.ln.bias", F, {T}, Init::kBias);
    for (int32_t i = 0; i < opts.n_text_layer; i++) {
        block("decoder.blocks." + std::to_string(i) + ".", T, true);
    }
    return std::move(m.records);
}

// A record is the dimension count, name length and type, then each dimension, the name bytes and
// the data, with nothing between them.
void append_tensor_record(std::vector<uint8_t> &out, const SpeechTensorRecord &record) {
    put<int32_t>(out, (int32_t)record.ne.size());
    put<int32_t>(out, (int32_t)record.name.size());
    put<int32_t>(out, record.ttype);
    for (int32_t e : record.ne) put<int32_t>(out, e);
    out.insert(out.end(), record.name.begin(), record.name.end());
    out.insert(out.end(), record.data.begin(), record.data.end());
}

std::vector<uint8_t> speech_model_file(const SpeechModelOptions &opts) {
    std::vector<uint8_t> out = speech_model_header(opts);
    for (const SpeechTensorRecord &rec : speech_model_tensors(opts)) append_tensor_record(out, rec);
    return out;
}

// Returns false when the file cannot be opened, when fewer bytes are written than given, or when
// closing fails; once opened the file is closed on every path.
bool write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

}  // namespace tesk_test
