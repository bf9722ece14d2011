// Voice-activity detection: loading of speech-detection model files (good,
// truncated and broken ones), speech probabilities on generated models,
// segments from hand-made probabilities, the time mapping, and a whole
// transcription that skips non-speech audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "speech_log_capture.h"
#include "speech_model_writer.h"
#include "vad_model_writer.h"
#include "vadavur-driver.h"
#include "vadavur-vad.h"
#include "wav_writer.h"

namespace {

// Reads from a byte vector the caller owns; pos is the next byte to hand out and never passes its
// size.
struct BufferReader {
    const std::vector<uint8_t> &bytes;
    size_t pos = 0;
};

size_t buf_read(void *ctx, void *out, size_t n) {
    auto *r = static_cast<BufferReader *>(ctx);
    // Copies at most what is left, so a short or zero count tells the loader it has reached the
    // end.
    const size_t k = std::min(n, r->bytes.size() - r->pos);
    memcpy(out, r->bytes.data() + r->pos, k);
    r->pos += k;
    return k;
}
bool buf_eof(void *ctx) {
    auto *r = static_cast<BufferReader *>(ctx);
    return r->pos >= r->bytes.size();
}
// Nothing to release: the bytes belong to the caller.
void buf_close(void *) {}

vadavur_vad_context *load_bytes(const std::vector<uint8_t> &bytes, int n_threads = 4) {
    // r lives only for this call, so the helper relies on init reading all it needs before
    // returning; a refused file gives null.
    BufferReader r{bytes};
    vadavur_model_reader loader = {&r, buf_read, buf_eof, buf_close};
    vadavur_vad_context_params p = vadavur_vad_default_context_params();
    p.n_threads = n_threads;
    return vadavur_vad_init_with_params(&loader, p);
}

std::vector<uint8_t> records_file(const tesk_test::VadModelOptions &o,
                                  const std::vector<tesk_test::SpeechTensorRecord> &recs) {
    // Header first, then each record in order, so tests can drop or alter single records of a good
    // file.
    std::vector<uint8_t> out = tesk_test::vad_model_header(o);
    for (const auto &r : recs) tesk_test::append_tensor_record(out, r);
    return out;
}

void put_i32(std::vector<uint8_t> &out, int32_t v) {
    // Appends the four bytes of v in host order, for hand-built record heads the writer would not
    // emit.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
    out.insert(out.end(), p, p + 4);
}

// A tone in [t0, t1) seconds, silence elsewhere.
std::vector<float> tone_audio(int n_samples, const std::vector<std::pair<double, double>> &spans) {
    // Samples run at 16000 per second: a span of 0.5 to 1.5 s fills samples 8000 to 23999 with a
    // 440 Hz sine of amplitude 0.3, and spans past n_samples are clipped.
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
    // With default options the writer gives a 512-sample window and all 15 tensors.
    EXPECT_EQ(v->n_window, 512);
    EXPECT_EQ(v->model_type, "test-vad");
    EXPECT_EQ(v->model_version, "1.2.3");
    EXPECT_EQ(v->n_loaded, 15);
    EXPECT_EQ(v->tensors.size(), 15u);
    // The recurrent weights are offered to the re-laid CPU buffer type first,
    // which refuses F32; everything ends up in one plain host buffer.
    ASSERT_EQ(v->weight_buffers.size(), 1u);
    EXPECT_TRUE(tesk_backend_buffer_is_host(v->weight_buffers[0]));
    EXPECT_EQ(v->lstm_ih_weight->buffer, v->weight_buffers[0]);
    EXPECT_TRUE(log.has("vadavur_vad_init_with_params: model type: test-vad\n"));
    EXPECT_TRUE(log.has("vadavur_vad_init_with_params: encoder_in_channels[0] = 129\n"));
    EXPECT_TRUE(log.contains("vadavur_vad_init_context: compute buffer (VAD)"));
    vadavur_vad_context_destroy(v);
    // Destroying a null context is accepted.
    vadavur_vad_context_destroy(nullptr);
}

TEST(VadLoad, FromFileAndMissingFile) {
    SpeechLogCapture log;
    testwav::TempDir dir;  // its own directory: both builds' tests may run at once
    const std::string path = dir.write("vad_model_test.bin", tesk_test::vad_model_file({}));
    vadavur_vad_context *v =
        vadavur_vad_init_from_file_with_params(path.c_str(), vadavur_vad_default_context_params());
    ASSERT_NE(v, nullptr);
    // A context loaded from a path keeps that path.
    EXPECT_EQ(v->path_model, path);
    vadavur_vad_context_destroy(v);

    EXPECT_EQ(
        vadavur_vad_init_from_file_with_params("/nonexistent/vad.bin", vadavur_vad_default_context_params()),
        nullptr);
    EXPECT_TRUE(
        log.has("vadavur_vad_init_from_file_with_params: failed to open VAD model '/nonexistent/vad.bin'\n"));
    // A null path is refused as well.
    EXPECT_EQ(vadavur_vad_init_from_file_with_params(nullptr, vadavur_vad_default_context_params()), nullptr);
}

TEST(VadLoad, HeaderOnlyWarnsAndLoads) {
    SpeechLogCapture log;
    // A header with no records still loads, with a warning and no weights; ProbsOnly below depends
    // on this.
    vadavur_vad_context *v = load_bytes(tesk_test::vad_model_header({}));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->n_loaded, 0);
    EXPECT_TRUE(
        log.has("vadavur_vad_init_with_params: WARN no tensors loaded from model file - assuming empty "
                "model for testing\n"));
    vadavur_vad_context_destroy(v);
}

// Each broken file and the error line it must produce.
TEST(VadLoad, BrokenFilesAreRefused) {
    // Each case starts from the good file, its header or its records, and breaks one thing.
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
        cases.push_back(
            {"three layers", tesk_test::vad_model_file(o3),
             "vadavur_vad_init_with_params: invalid n_encoder_layers 3 in VAD model file (expected 4)\n"});
    }
    {
        auto r14 = recs;
        r14.pop_back();
        cases.push_back(
            {"fourteen tensors", records_file(o, r14),
             "vadavur_vad_init_with_params: ERROR not all tensors loaded from model file - expected 15, "
             "got 14\n"});
    }
    {
        auto r = recs;
        // Record 9 declares F16 and carries half the bytes, so the size check reports 131072
        // against the 262144 the F32 weight needs.
        r[9].ttype = 1;  // F16 data for an F32 weight
        r[9].data.resize(r[9].data.size() / 2);
        cases.push_back(
            {"wrong element type", records_file(o, r),
             "vadavur_vad_init_with_params: tensor '_model.decoder.rnn.weight_ih' has wrong size in "
             "model file: got 131072, expected 262144\n"});
    }
    {
        auto b = tesk_test::vad_model_header(o);
        // A hand-made record head declaring five dimensions, one more than the check allows.
        put_i32(b, 5);
        put_i32(b, 4);
        put_i32(b, 0);
        cases.push_back(
            {"five dims", b,
             "vadavur_vad_init_with_params: invalid n_dims 5 in model file (expected 0 <= n_dims <= 4)\n"});
    }
    {
        auto b = tesk_test::vad_model_header(o);
        put_i32(b, 1);
        put_i32(b, 4);
        // ttype 43 is one past the highest value the check accepts.
        put_i32(b, 43);
        cases.push_back(
            {"bad ttype", b,
             "vadavur_vad_init_with_params: invalid ttype 43 in model file (expected 0 <= ttype < 43)\n"});
    }
    {
        auto r = recs;
        r[2].name = "_model.encoder.9.reparam_conv.bias";
        cases.push_back(
            {"unknown name", records_file(o, r),
             "vadavur_vad_init_with_params: unknown tensor '_model.encoder.9.reparam_conv.bias' in model "
             "file\n"});
    }
    {
        auto r = recs;
        // 64 by 2 keeps the expected 128 elements in the wrong layout and fails the shape check;
        // the next case, 100 elements instead of 128, fails a different check with a different
        // line.
        r[2].ne = {64, 2};
        cases.push_back(
            {"wrong shape", records_file(o, r),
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
        // Four extents of 2^31 - 1: their product does not fit in 64 bits.
        auto r = recs;
        // Record 14 expects one element; the refusal must be the shape line, which lists only the
        // first three extents.
        r[14].ne = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
        r[14].data.clear();
        cases.push_back({"extents whose product overflows", records_file(o, r),
                         "vadavur_vad_init_with_params: shape: [2147483647, 2147483647, 2147483647], "
                         "expected: [1, 1, 1]\n"});
    }
    {
        auto b = good;
        // Dropping the last two bytes cuts the final tensor's data short.
        b.resize(b.size() - 2);
        cases.push_back(
            {"truncated data", b,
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

    // Each case gets a fresh capture, so the expected line must come from that very load; destroy
    // is also called on the null result.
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
    // Owns a context loaded from a generated file with the given options and thread count; it is
    // null if loading failed, which tests check before use.
    vadavur_vad_context *v;
    LoadedVad(const tesk_test::VadModelOptions &o, int n_threads)
        : v(load_bytes(tesk_test::vad_model_file(o), n_threads)) {}
    ~LoadedVad() { vadavur_vad_context_destroy(v); }
};

std::vector<float> noise_audio(int n, uint32_t seed) {
    // Gaussian noise with standard deviation 0.2, fixed by the seed so runs repeat.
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
    // 3684 samples are seven full windows of 512 plus 100 more, so eight probabilities.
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
    // The no-reset call starts from the state the previous run left, so its first probability
    // differs; after an explicit reset it must equal the fresh run exactly.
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
    // The short last window is padded with zeros, so giving the zeros explicitly must yield the
    // identical value.
    EXPECT_EQ(vadavur_vad_probs(m.v)[1], p1);
}

TEST(VadProbs, EnergyDetectorFollowsTheSignal) {
    SpeechLogCapture log;
    tesk_test::VadModelOptions o;
    o.energy_detector = true;
    LoadedVad m(o, 2);
    ASSERT_NE(m.v, nullptr);
    // The tone fills samples 8000 to 23999; windows wholly outside must read below 0.1 and windows
    // wholly inside above 0.9, while the straddling windows 15 (7680 to 8192) and 46 (23552 to
    // 24064) are not checked.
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

// ---- segments from hand-made probabilities ----

// A context without weights: the segment logic reads only n_window and probs.
struct ProbsOnly {
    vadavur_vad_context *v;
    ProbsOnly() : v(load_bytes(tesk_test::vad_model_header({}))) {}
    ~ProbsOnly() { vadavur_vad_context_destroy(v); }

    // Spans of probability p over [from, to) windows; 0 elsewhere.
    std::vector<std::pair<int64_t, int64_t>> run(int n_window, int n_probs,
                                                 const std::vector<std::tuple<int, int, float>> &spans,
                                                 vadavur_vad_params params) {
        // Writes the window size and probabilities straight into the context, so segments come
        // from exactly these values with no model run; with n_window 1 each probability covers one
        // sample.
        v->n_window = n_window;
        v->probs.assign((size_t)n_probs, 0.0f);
        for (const auto &s : spans) {
            for (int i = std::get<0>(s); i < std::get<1>(s); ++i) v->probs[(size_t)i] = std::get<2>(s);
        }
        vadavur_vad_segments *segs = vadavur_vad_segments_from_probs(v, params);
        std::vector<std::pair<int64_t, int64_t>> out;
        // A null result counts as no segments.
        if (!segs) return out;
        for (int i = 0; i < vadavur_vad_segments_n_segments(segs); ++i) {
            out.emplace_back((int64_t)vadavur_vad_segments_get_segment_t0(segs, i),
                             (int64_t)vadavur_vad_segments_get_segment_t1(segs, i));
        }
        vadavur_vad_free_segments(segs);
        return out;
    }
};

using Segs = std::vector<std::pair<int64_t, int64_t>>;

TEST(VadSegments, StateMachineMergingFilteringAndPadding) {
    SpeechLogCapture log;
    ProbsOnly m;
    ASSERT_NE(m.v, nullptr);
    // These defaults drive the case numbers below: a 30 ms pad is 480 samples at 16000 per second.
    const vadavur_vad_params d = vadavur_vad_default_params();
    EXPECT_EQ(d.threshold, 0.5f);
    EXPECT_EQ(d.min_speech_duration_ms, 250);
    EXPECT_EQ(d.speech_pad_ms, 30);

    struct Case {
        const char *what;
        int n_window, n_probs;
        std::vector<std::tuple<int, int, float>> spans;
        std::function<void(vadavur_vad_params &)> tweak;
        Segs want;
    };
    // Times come out in hundredths of a second, rounded to nearest: the single run ends at 10720
    // samples, and 10720 / 160 = 67. In the 3200-apart case the first run ends at 5000 + 480 =
    // 5480, giving 34; the second starts at 8200 - 480 = 7720, giving 48, and ends at 14480, 90.5
    // rounded to 91.
    const std::vector<Case> cases = {
        {"nothing above the threshold", 512, 60, {{0, 60, 0.49f}}, nullptr, {}},
        // temp_end 10240, cut 100 ms later, padded to 10720 samples.
        {"one run", 512, 60, {{0, 20, 0.9f}}, nullptr, {{0, 67}}},
        // 1 s limit: the run is cut at the earlier pause and restarts after it.
        {"long run cut at a pause",
         512,
         60,
         {{0, 20, 0.9f}, {28, 60, 0.9f}},
         [](vadavur_vad_params &p) {
             p.max_speech_duration_s = 1.0f;
             p.min_silence_duration_ms = 1000;
         },
         {{0, 67}, {87, 185}}},
        {"3199 samples apart merge", 1, 20000, {{0, 5000, 0.9f}, {8199, 14000, 0.9f}}, nullptr, {{0, 91}}},
        {"3200 samples apart stay",
         1,
         20000,
         {{0, 5000, 0.9f}, {8200, 14000, 0.9f}},
         nullptr,
         {{0, 34}, {48, 91}}},
        {"exactly the minimum is not emitted", 1, 8000, {{1000, 5000, 0.9f}}, nullptr, {}},
        {"one sample more is", 1, 8000, {{1000, 5001, 0.9f}}, nullptr, {{3, 34}}},
        // 200 ms padding and a 4000-sample gap: the two meet in the middle.
        {"padding meets in the middle",
         1,
         40000,
         {{10000, 20000, 0.9f}, {24000, 34000, 0.9f}},
         [](vadavur_vad_params &p) { p.speech_pad_ms = 200; },
         {{43, 138}, {138, 233}}},
        // The lower threshold is 0.01, so 0.05 keeps the run going.
        {"threshold 0.1",
         1,
         14000,
         {{0, 5000, 0.5f}, {5000, 10000, 0.05f}},
         [](vadavur_vad_params &p) { p.threshold = 0.1f; },
         {{0, 66}}},
        {"a limit under one second is no limit",
         512,
         100,
         {{0, 100, 0.9f}},
         [](vadavur_vad_params &p) { p.max_speech_duration_s = 0.9f; },
         {{0, 320}}},
    };
    // The 1000 to 5000 run lasts 4000 samples, exactly 250 ms, and is dropped; one sample more is
    // kept as 520 to 5481, giving 3 and 34. With 200 ms padding, 3200 samples on each side would
    // overlap in the 4000-sample gap, so both meet at 22000, 137.5 rounded to 138. A run of 100
    // windows of 512 ends at 51200 samples, exactly 320, so the padding does not run past the
    // audio.
    for (const Case &c : cases) {
        vadavur_vad_params p = vadavur_vad_default_params();
        if (c.tweak) c.tweak(p);
        EXPECT_EQ(m.run(c.n_window, c.n_probs, c.spans, p), c.want) << c.what;
    }
}

TEST(VadSegments, EmptyProbabilitiesAndLogLines) {
    SpeechLogCapture log;
    ProbsOnly m;
    ASSERT_NE(m.v, nullptr);
    // No probabilities give no segments but still log the final count.
    EXPECT_EQ(m.run(512, 0, {}, vadavur_vad_default_params()), Segs{});
    EXPECT_TRUE(log.has("vadavur_vad_segments_from_probs: Final speech segments after filtering: 0\n"));
    log.clear();
    // The 3199-sample gap from the segment cases logs one merge.
    m.run(1, 20000, {{0, 5000, 0.9f}, {8199, 14000, 0.9f}}, vadavur_vad_default_params());
    EXPECT_TRUE(
        log.has("vadavur_vad_segments_from_probs: Merged 1 adjacent segments, now have 1 segments\n"));
    // Freeing a null segment list is accepted.
    vadavur_vad_free_segments(nullptr);
}

// ---- pre-pass filtering and time mapping ----

TEST(VadMapping, FilteredAudioAndTablesOfTwoSegments) {
    SpeechLogCapture log;
    vadavur_state state;
    std::vector<float> pcm(160000);
    // Each sample holds its own index, so a filtered value shows where it was copied from.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = (float)i;
    vadavur_vad_segments segs;
    // Times are in hundredths of a second: 100 to 200 is samples 16000 to 32000, and 500 to 600 is
    // 80000 to 96000.
    segs.data = {{100, 200}, {500, 600}};
    std::vector<float> filtered;
    ASSERT_TRUE(vadavur_vad_filter_samples(&state, segs, vadavur_vad_default_params(), pcm.data(),
                                           (int)pcm.size(), filtered));
    // 17600 samples of the first segment with 0.1 s of overlap, 1600 of silence and 16000 of the
    // second make 35200.
    ASSERT_EQ(filtered.size(), 35200u);
    EXPECT_TRUE(state.has_vad_segments);
    // 1.1 s from 1.00 s on (speech and overlap), 100 ms of silence, then 5.00 s on.
    EXPECT_EQ(filtered[0], 16000.0f);
    EXPECT_EQ(filtered[17599], 16000.0f + 17599.0f);
    EXPECT_EQ(filtered[17600], 0.0f);
    EXPECT_EQ(filtered[19199], 0.0f);
    EXPECT_EQ(filtered[19200], 80000.0f);
    EXPECT_EQ(filtered[35199], 80000.0f + 15999.0f);

    std::vector<std::pair<int64_t, int64_t>> table;
    for (const auto &e : state.vad_mapping_table) table.emplace_back(e.vad_time, e.orig_time);
    // Pairs are filtered time then recording time, in hundredths: 0 to 100 maps onto 100 to 200,
    // the overlap from 100 to 110 stays at 200, the silence from 110 to 120 spans the jump to 500,
    // and 120 to 220 maps onto 500 to 600.
    const std::vector<std::pair<int64_t, int64_t>> want_table = {
        {0, 100}, {100, 200}, {110, 200}, {120, 500}, {220, 600}};
    EXPECT_EQ(table, want_table);
    ASSERT_EQ(state.vad_segments.size(), 2u);
    EXPECT_EQ(state.vad_segments[0].orig_start, 100);
    EXPECT_EQ(state.vad_segments[0].orig_end, 200);
    EXPECT_EQ(state.vad_segments[0].vad_start, 0);
    EXPECT_EQ(state.vad_segments[0].vad_end, 100);
    EXPECT_EQ(state.vad_segments[1].orig_start, 500);
    EXPECT_EQ(state.vad_segments[1].vad_start, 120);
    EXPECT_EQ(state.vad_segments[1].vad_end, 220);

    // The table interpolates across the silence: 115 is halfway from (110, 200) to (120, 500),
    // giving 350. The segment mapping instead sends a time in the gap to the next segment's start,
    // 500, and the end of the overlap, 110, to the first segment's end, 200.
    EXPECT_EQ(vadavur_vad_map_time(115, state.vad_mapping_table), 350);
    EXPECT_EQ(vadavur_vad_map_time_by_segments(115, state.vad_segments), 500);
    EXPECT_EQ(vadavur_vad_map_time_by_segments(110, state.vad_segments), 200);

    // Round trips: speech times map back to where they were in the recording.
    for (int64_t t = 0; t <= 100; t += 5) {
        EXPECT_EQ(vadavur_vad_map_time(t, state.vad_mapping_table), 100 + t);
        EXPECT_EQ(vadavur_vad_map_time_by_segments(t, state.vad_segments), 100 + t);
    }
    for (int64_t t = 120; t <= 220; t += 5) {
        EXPECT_EQ(vadavur_vad_map_time(t, state.vad_mapping_table), 380 + t);
        EXPECT_EQ(vadavur_vad_map_time_by_segments(t, state.vad_segments), 380 + t);
    }
    // Times before the first entry or after the last clamp to the table's ends, and an empty table
    // or segment list leaves times unchanged.
    EXPECT_EQ(vadavur_vad_map_time(-5, state.vad_mapping_table), 100);
    EXPECT_EQ(vadavur_vad_map_time(500, state.vad_mapping_table), 600);
    EXPECT_EQ(vadavur_vad_map_time(42, {}), 42);
    EXPECT_EQ(vadavur_vad_map_time_by_segments(42, {}), 42);
}

// A segment that would start past the end of the audio is skipped and the
// output is sized for what is really copied.
TEST(VadMapping, SegmentsAtTheEndOfTheAudio) {
    SpeechLogCapture log;
    vadavur_state state;
    // All ones, so 1.0 marks copied audio and 0.0 inserted silence; the audio is 16000 samples,
    // 100 hundredths, so the third segment begins past the end.
    std::vector<float> pcm(16000, 1.0f);
    vadavur_vad_segments segs;
    segs.data = {{10, 50}, {99, 100}, {100, 120}};
    std::vector<float> filtered;
    ASSERT_TRUE(vadavur_vad_filter_samples(&state, segs, vadavur_vad_default_params(), pcm.data(),
                                           (int)pcm.size(), filtered));
    // 8000 samples of the first with its overlap and a gap, 159 of the
    // second (it ends at the last sample) and a gap; the third starts past
    // the end and contributes nothing, so a size that counted it as -1
    // sample would be one short of what is written.
    ASSERT_EQ(filtered.size(), 8000u + 1600u + 159u + 1600u);
    // Only the two segments that copied audio are recorded.
    EXPECT_EQ(state.vad_segments.size(), 2u);
    EXPECT_EQ(filtered[7999], 1.0f);
    EXPECT_EQ(filtered[8000], 0.0f);
    EXPECT_EQ(filtered[9600 + 158], 1.0f);
    EXPECT_EQ(filtered[9600 + 159], 0.0f);
}

// ---- whole transcriptions ----

struct TinySpeech {
    // Builds a one-layer model in memory and loads it on the CPU; ctx is null if loading fails,
    // and bytes is a member, so the buffer stays alive as long as the context.
    std::vector<uint8_t> bytes;
    vadavur_context *ctx = nullptr;
    TinySpeech() {
        tesk_test::SpeechModelOptions opts;
        opts.n_vocab = 51865;
        opts.n_audio_ctx = 32;
        opts.n_audio_state = 32;
        opts.n_audio_head = 2;
        opts.n_audio_layer = 1;
        opts.n_text_ctx = 32;
        opts.n_text_state = 32;
        opts.n_text_head = 2;
        opts.n_text_layer = 1;
        opts.ftype = 0;
        opts.seed = 7;
        bytes = tesk_test::speech_model_file(opts);
        vadavur_context_params cp = vadavur_context_params_defaults();
        cp.use_gpu = false;
        ctx = vadavur_init_from_buffer_with_params(bytes.data(), bytes.size(), cp);
    }
    ~TinySpeech() { vadavur_context_destroy(ctx); }
};

TEST(VadTranscription, RunsOnSpeechOnlyAndMapsTimesBack) {
    SpeechLogCapture log;
    TinySpeech speech;
    ASSERT_NE(speech.ctx, nullptr);
    tesk_test::VadModelOptions o;
    o.energy_detector = true;
    testwav::TempDir dir;
    // The energy-detector model is written to a file because the transcription loads it from
    // vad_model_path.
    const std::string path = dir.write("vad_energy_model.bin", tesk_test::vad_model_file(o));

    auto params = vadavur_full_params_defaults(VADAVUR_SAMPLING_GREEDY);
    params.n_threads = 2;
    params.print_progress = false;
    params.language = "en";
    params.vad = true;
    params.vad_model_path = path.c_str();

    // Tones at 0.5 to 1.3 s and 2.0 to 2.6 s, that is 50 to 130 and 200 to 260 hundredths, the
    // values checked below within 6.
    const auto pcm = tone_audio(16000 * 3, {{0.5, 1.3}, {2.0, 2.6}});
    ASSERT_EQ(vadavur_full(speech.ctx, params, pcm.data(), (int)pcm.size()), 0) << log.all();
    vadavur_state *state = speech.ctx->state;
    ASSERT_TRUE(state->has_vad_segments);
    ASSERT_EQ(state->vad_segments.size(), 2u);
    // The detected speech lies around the two tones.
    EXPECT_NEAR((double)state->vad_segments[0].orig_start, 50.0, 6.0);
    EXPECT_NEAR((double)state->vad_segments[0].orig_end, 130.0, 6.0);
    EXPECT_NEAR((double)state->vad_segments[1].orig_start, 200.0, 6.0);
    EXPECT_NEAR((double)state->vad_segments[1].orig_end, 260.0, 6.0);
    // 48000 is the three seconds of input at 16000 samples per second.
    EXPECT_TRUE(log.contains("vadavur_vad: Reduced audio from 48000 to"));
    // Result times are read in the recording's time line.
    const int n = vadavur_result_n_segments(speech.ctx);
    EXPECT_GT(n, 0);
    // The first result starts at the filtered audio's start, which is the
    // first speech segment's start in the recording.
    ASSERT_EQ(state->result_segments[0].t0, 0);
    // Raw result times are in the filtered timeline, where the first result starts at 0; the
    // accessor maps them through the segments, so t0 reads back as the first segment's recorded
    // start.
    EXPECT_EQ(vadavur_result_segment_t0(speech.ctx, 0), state->vad_segments[0].orig_start);
    for (int i = 0; i < n; ++i) {
        const int64_t t0 = vadavur_result_segment_t0(speech.ctx, i);
        const int64_t t1 = vadavur_result_segment_t1(speech.ctx, i);
        EXPECT_GE(t0, state->vad_segments[0].orig_start);
        EXPECT_LE(t0, state->vad_segments[1].orig_end);
        EXPECT_GE(t1, t0);
        EXPECT_LE(t1, state->vad_segments[1].orig_end + 10);
    }

    // Silence only: success, no segments, no mapping.
    const std::vector<float> silence(16000 * 2, 0.0f);
    // Audio with no speech still succeeds, and the state from the previous run is cleared, so no
    // mapping or results remain.
    ASSERT_EQ(vadavur_full(speech.ctx, params, silence.data(), (int)silence.size()), 0);
    EXPECT_FALSE(state->has_vad_segments);
    EXPECT_EQ(vadavur_result_n_segments(speech.ctx), 0);
}

TEST(VadTranscription, MissingModelFails) {
    SpeechLogCapture log;
    TinySpeech speech;
    ASSERT_NE(speech.ctx, nullptr);
    auto params = vadavur_full_params_defaults(VADAVUR_SAMPLING_GREEDY);
    params.print_progress = false;
    params.vad = true;
    params.vad_model_path = "/nonexistent/vad.bin";
    const auto pcm = tone_audio(16000, {{0.2, 0.8}});
    // Failing to load the VAD model makes the whole run return -1, logging first in the VAD step
    // and then in the caller.
    EXPECT_EQ(vadavur_full(speech.ctx, params, pcm.data(), (int)pcm.size()), -1);
    EXPECT_TRUE(log.has("vadavur_vad: failed to initialize VAD context\n"));
    EXPECT_TRUE(log.has("vadavur_full_with_state: failed to compute VAD\n"));
}

}  // namespace
