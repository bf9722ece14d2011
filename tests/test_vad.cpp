// Voice-activity detection: loading of speech-detection model files (good,
// truncated and broken ones), speech probabilities on generated models,
// segments from hand-made probabilities, the time mapping, and a whole
// transcription that skips non-speech audio.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "speech_log_capture.h"
#include "speech_model_writer.h"
#include "vad_model_writer.h"
#include "vadavur-driver.h"
#include "vadavur-vad.h"

namespace {

struct BufferReader {
    const std::vector<uint8_t> &bytes;
    size_t pos = 0;
};

size_t buf_read(void *ctx, void *out, size_t n) {
    auto *r = static_cast<BufferReader *>(ctx);
    const size_t k = std::min(n, r->bytes.size() - r->pos);
    memcpy(out, r->bytes.data() + r->pos, k);
    r->pos += k;
    return k;
}
bool buf_eof(void *ctx) {
    auto *r = static_cast<BufferReader *>(ctx);
    return r->pos >= r->bytes.size();
}
void buf_close(void *) {}

vadavur_vad_context *load_bytes(const std::vector<uint8_t> &bytes, int n_threads = 4) {
    BufferReader r{bytes};
    vadavur_model_reader loader = {&r, buf_read, buf_eof, buf_close};
    vadavur_vad_context_params p = vadavur_vad_default_context_params();
    p.n_threads = n_threads;
    return vadavur_vad_init_with_params(&loader, p);
}

std::vector<uint8_t> records_file(const tesk_test::VadModelOptions &o,
                                  const std::vector<tesk_test::SpeechTensorRecord> &recs) {
    std::vector<uint8_t> out = tesk_test::vad_model_header(o);
    for (const auto &r : recs) tesk_test::append_tensor_record(out, r);
    return out;
}

void put_i32(std::vector<uint8_t> &out, int32_t v) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
    out.insert(out.end(), p, p + 4);
}

// A tone in [t0, t1) seconds, silence elsewhere.
std::vector<float> tone_audio(int n_samples, const std::vector<std::pair<double, double>> &spans) {
    std::vector<float> pcm((size_t)n_samples, 0.0f);
    for (const auto &s : spans) {
        for (int i = (int)(s.first * 16000); i < (int)(s.second * 16000) && i < n_samples; ++i) {
            pcm[(size_t)i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * (float)i / 16000.0f);
        }
    }
    return pcm;
}

// ---- loading ----

TEST(VadLoad, GoodFileLoadsAndLogsItsHeader) {
    SpeechLogCapture log;
    tesk_test::VadModelOptions o;
    vadavur_vad_context *v = load_bytes(tesk_test::vad_model_file(o));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->n_window, 512);
    EXPECT_EQ(v->model_type, "test-vad");
    EXPECT_EQ(v->model_version, "1.2.3");
    EXPECT_EQ(v->n_loaded, 15);
    EXPECT_EQ(v->tensors.size(), 15u);
    EXPECT_TRUE(log.has("vadavur_vad_init_with_params: model type: test-vad\n"));
    EXPECT_TRUE(log.has("vadavur_vad_init_with_params: encoder_in_channels[0] = 129\n"));
    EXPECT_TRUE(log.contains("vadavur_vad_init_context: compute buffer (VAD)"));
    vadavur_vad_context_destroy(v);
    vadavur_vad_context_destroy(nullptr);
}

TEST(VadLoad, FromFileAndMissingFile) {
    SpeechLogCapture log;
    const std::string path = ::testing::TempDir() + "vad_model_test.bin";
    ASSERT_TRUE(tesk_test::write_bytes(path, tesk_test::vad_model_file({})));
    vadavur_vad_context *v = vadavur_vad_init_from_file_with_params(path.c_str(), vadavur_vad_default_context_params());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->path_model, path);
    vadavur_vad_context_destroy(v);
    std::remove(path.c_str());

    EXPECT_EQ(vadavur_vad_init_from_file_with_params("/nonexistent/vad.bin", vadavur_vad_default_context_params()),
              nullptr);
    EXPECT_TRUE(log.has("vadavur_vad_init_from_file_with_params: failed to open VAD model '/nonexistent/vad.bin'\n"));
    EXPECT_EQ(vadavur_vad_init_from_file_with_params(nullptr, vadavur_vad_default_context_params()), nullptr);
}

TEST(VadLoad, HeaderOnlyWarnsAndLoads) {
    SpeechLogCapture log;
    vadavur_vad_context *v = load_bytes(tesk_test::vad_model_header({}));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->n_loaded, 0);
    EXPECT_TRUE(log.has("vadavur_vad_init_with_params: WARN no tensors loaded from model file - assuming empty "
                        "model for testing\n"));
    vadavur_vad_context_destroy(v);
}

// Each broken file and the error line it must produce.
TEST(VadLoad, BrokenFilesAreRefused) {
    tesk_test::VadModelOptions o;
    const auto good = tesk_test::vad_model_file(o);
    const auto recs = tesk_test::vad_model_tensors(o);
    struct Case {
        std::string what;
        std::vector<uint8_t> bytes;
        std::string line;
    };
    std::vector<Case> cases;

    {
        auto b = good;
        b[0] ^= 0xff;
        cases.push_back({"bad magic", b, "vadavur_vad_init_with_params: invalid model data (bad magic)\n"});
    }
    {
        tesk_test::VadModelOptions o3 = o;
        o3.n_encoder_layers = 3;
        cases.push_back({"three layers", tesk_test::vad_model_file(o3),
                         "vadavur_vad_init_with_params: invalid n_encoder_layers 3 in VAD model file (expected 4)\n"});
    }
    {
        auto r14 = recs;
        r14.pop_back();
        cases.push_back({"fourteen tensors", records_file(o, r14),
                         "vadavur_vad_init_with_params: ERROR not all tensors loaded from model file - expected 15, "
                         "got 14\n"});
    }
    {
        auto r = recs;
        r[9].ttype = 1;  // F16 data for an F32 weight
        r[9].data.resize(r[9].data.size() / 2);
        cases.push_back({"wrong element type", records_file(o, r),
                         "vadavur_vad_init_with_params: tensor '_model.decoder.rnn.weight_ih' has wrong size in "
                         "model file: got 131072, expected 262144\n"});
    }
    {
        auto b = tesk_test::vad_model_header(o);
        put_i32(b, 5);
        put_i32(b, 4);
        put_i32(b, 0);
        cases.push_back({"five dims", b,
                         "vadavur_vad_init_with_params: invalid n_dims 5 in model file (expected 0 <= n_dims <= 4)\n"});
    }
    {
        auto b = tesk_test::vad_model_header(o);
        put_i32(b, 1);
        put_i32(b, 4);
        put_i32(b, 43);
        cases.push_back({"bad ttype", b,
                         "vadavur_vad_init_with_params: invalid ttype 43 in model file (expected 0 <= ttype < 43)\n"});
    }
    {
        auto r = recs;
        r[2].name = "_model.encoder.9.reparam_conv.bias";
        cases.push_back({"unknown name", records_file(o, r),
                         "vadavur_vad_init_with_params: unknown tensor '_model.encoder.9.reparam_conv.bias' in model "
                         "file\n"});
    }
    {
        auto r = recs;
        r[2].ne = {64, 2};
        cases.push_back({"wrong shape", records_file(o, r),
                         "vadavur_vad_init_with_params: tensor '_model.encoder.0.reparam_conv.bias' has wrong shape in "
                         "model file: got [64, 2, 1], expected [128, 1, 1]\n"});
    }
    {
        auto r = recs;
        r[2].ne = {100};
        cases.push_back({"wrong count", records_file(o, r),
                         "vadavur_vad_init_with_params: shape: [100, 1, 1], expected: [128, 1, 1]\n"});
    }
    {
        auto b = good;
        b.resize(b.size() - 2);
        cases.push_back({"truncated data", b,
                         "vadavur_vad_init_with_params: unexpected end of VAD model file while reading tensor data\n"});
    }
    {
        auto b = tesk_test::vad_model_header(o);
        b.resize(b.size() - 2);
        cases.push_back({"truncated header", b,
                         "vadavur_vad_init_with_params: unexpected end of VAD model file while reading the "
                         "hyper-parameters\n"});
    }
    {
        tesk_test::VadModelOptions ow = o;
        ow.n_window = 256;
        cases.push_back({"unsupported sizes", tesk_test::vad_model_file(ow),
                         "vadavur_vad_init_with_params: unsupported VAD model sizes\n"});
    }

    for (const Case &c : cases) {
        SpeechLogCapture log;
        vadavur_vad_context *v = load_bytes(c.bytes);
        EXPECT_EQ(v, nullptr) << c.what;
        EXPECT_TRUE(log.has(c.line)) << c.what << "\n" << log.all();
        vadavur_vad_context_destroy(v);
    }
}

// ---- probabilities ----

struct LoadedVad {
    vadavur_vad_context *v;
    LoadedVad(const tesk_test::VadModelOptions &o, int n_threads) : v(load_bytes(tesk_test::vad_model_file(o), n_threads)) {}
    ~LoadedVad() { vadavur_vad_context_destroy(v); }
};

std::vector<float> noise_audio(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.2f);
    std::vector<float> pcm((size_t)n);
    for (float &x : pcm) x = d(rng);
    return pcm;
}

TEST(VadProbs, ShapeRangeAndDeterminismOverThreads) {
    SpeechLogCapture log;
    tesk_test::VadModelOptions o;
    o.seed = 5;
    const auto pcm = noise_audio(512 * 7 + 100, 9);
    std::vector<float> ref;
    for (int n_threads : {1, 2, 4}) {
        LoadedVad m(o, n_threads);
        ASSERT_NE(m.v, nullptr);
        ASSERT_TRUE(vadavur_vad_detect_speech(m.v, pcm.data(), (int)pcm.size()));
        ASSERT_EQ(vadavur_vad_n_probs(m.v), 8);
        std::vector<float> probs(vadavur_vad_probs(m.v), vadavur_vad_probs(m.v) + 8);
        for (float p : probs) {
            EXPECT_GE(p, 0.0f);
            EXPECT_LE(p, 1.0f);
        }
        if (ref.empty()) {
            ref = probs;
            // Random weights still must not give one constant value.
            EXPECT_NE(*std::min_element(ref.begin(), ref.end()), *std::max_element(ref.begin(), ref.end()));
        } else {
            for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(probs[i], ref[i], 1e-5f) << n_threads;
        }
        // Again on the same context: the same values after the reset.
        ASSERT_TRUE(vadavur_vad_detect_speech(m.v, pcm.data(), (int)pcm.size()));
        for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(vadavur_vad_probs(m.v)[i], ref[i], 1e-5f);
    }
}

TEST(VadProbs, StateCarriesOverWithoutReset) {
    SpeechLogCapture log;
    LoadedVad m({}, 2);
    ASSERT_NE(m.v, nullptr);
    const auto pcm = noise_audio(512 * 3, 4);
    ASSERT_TRUE(vadavur_vad_detect_speech(m.v, pcm.data(), (int)pcm.size()));
    const float first = vadavur_vad_probs(m.v)[0];
    ASSERT_TRUE(vadavur_vad_detect_speech_no_reset(m.v, pcm.data(), (int)pcm.size()));
    EXPECT_NE(vadavur_vad_probs(m.v)[0], first);
    vadavur_vad_reset_state(m.v);
    ASSERT_TRUE(vadavur_vad_detect_speech_no_reset(m.v, pcm.data(), (int)pcm.size()));
    EXPECT_EQ(vadavur_vad_probs(m.v)[0], first);
}

TEST(VadProbs, EmptyAndShortLastWindow) {
    SpeechLogCapture log;
    LoadedVad m({}, 1);
    ASSERT_NE(m.v, nullptr);
    ASSERT_TRUE(vadavur_vad_detect_speech(m.v, nullptr, 0));
    EXPECT_EQ(vadavur_vad_n_probs(m.v), 0);

    // 513 samples: the second window is one sample and 511 zeros.
    auto pcm = noise_audio(513, 1);
    ASSERT_TRUE(vadavur_vad_detect_speech(m.v, pcm.data(), 513));
    EXPECT_EQ(vadavur_vad_n_probs(m.v), 2);
    EXPECT_TRUE(log.has("vadavur_vad_detect_speech_no_reset: chunk_len: 1 < n_window: 512\n"));
    const float p1 = vadavur_vad_probs(m.v)[1];
    pcm.resize(1024, 0.0f);
    ASSERT_TRUE(vadavur_vad_detect_speech(m.v, pcm.data(), 1024));
    EXPECT_EQ(vadavur_vad_probs(m.v)[1], p1);
}

TEST(VadProbs, EnergyDetectorFollowsTheSignal) {
    SpeechLogCapture log;
    tesk_test::VadModelOptions o;
    o.energy_detector = true;
    LoadedVad m(o, 2);
    ASSERT_NE(m.v, nullptr);
    const auto pcm = tone_audio(16000 * 2, {{0.5, 1.5}});
    ASSERT_TRUE(vadavur_vad_detect_speech(m.v, pcm.data(), (int)pcm.size()));
    const int n = vadavur_vad_n_probs(m.v);
    const float *p = vadavur_vad_probs(m.v);
    for (int i = 0; i < n; ++i) {
        const int begin = i * 512, end = begin + 512;
        if (end <= 8000 || begin >= 24000) {
            EXPECT_LT(p[i], 0.1f) << i;
        }
        if (begin >= 8000 && end <= 24000) {
            EXPECT_GT(p[i], 0.9f) << i;
        }
    }
}

}  // namespace
