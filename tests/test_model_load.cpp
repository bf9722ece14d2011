// Loading speech model files: a valid tiny model in several weight types,
// a table of broken files (each a failed load with its exact log line and
// no crash), the special tokens and made-up token texts of the three
// vocabulary sizes, the entry points and the context parameters.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "speech_log_capture.h"
#include "speech_model_writer.h"
#include "tesk-backend.h"
#include "vadavur-model.h"
#include "vadavur-state.h"
#include "wav_writer.h"

using tesk_test::SpeechModelOptions;
using tesk_test::SpeechTensorRecord;

namespace {

// Starts from the library defaults and clears use_gpu. The tests that compare weight bytes or
// check buffer types depend on loads that use only the CPU.
vadavur_context_params cpu_params() {
    vadavur_context_params p = vadavur_context_params_defaults();
    p.use_gpu = false;
    return p;
}

// Loads from memory and creates no state, so broken or header-only files exercise only the model
// loader. Every case in the broken-file table expects this call to return nullptr.
vadavur_context *load_bytes(std::vector<uint8_t> &bytes, vadavur_context_params params = cpu_params()) {
    return vadavur_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), params);
}

// Writes the header, then the records in their order. The edit runs before serialization, so a
// case can rename, reshape, retype, drop or duplicate records, and the loader sees exactly the
// edited sequence.
std::vector<uint8_t> assemble(const SpeechModelOptions &opts,
                              const std::function<void(std::vector<SpeechTensorRecord> &)> &edit = nullptr) {
    std::vector<uint8_t> out = tesk_test::speech_model_header(opts);
    std::vector<SpeechTensorRecord> records = tesk_test::speech_model_tensors(opts);
    if (edit) edit(records);
    for (const SpeechTensorRecord &r : records) tesk_test::append_tensor_record(out, r);
    return out;
}

// Searches by exact name. A miss adds a non-fatal failure and hands back the first record, so the
// calling edit still gets a reference and its case runs to the end.
SpeechTensorRecord &record_named(std::vector<SpeechTensorRecord> &records, const std::string &name) {
    for (SpeechTensorRecord &r : records) {
        if (r.name == name) return r;
    }
    ADD_FAILURE() << "no record " << name;
    return records.front();
}

// Bytes of a weight as the loader placed them.
std::vector<uint8_t> weight_bytes(vadavur_context *ctx, const std::string &name) {
    // at() throws for a name the loader never registered. The copy goes through the backend getter
    // and is sized by tesk_nbytes of the loaded tensor.
    tesk_tensor *t = ctx->model.tensors.at(name);
    std::vector<uint8_t> out(tesk_nbytes(t));
    tesk_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

// Expected weight count for a shape. The default options have two audio and two text layers (the
// missing-tensor case expects 89), giving 11 + 15*2 + 24*2 = 89.
int n_weights(const SpeechModelOptions &opts) {
    return 11 + 15 * opts.n_audio_layer + 24 * opts.n_text_layer;
}

}  // namespace

TEST(ModelLoad, TinyModelLoadsEveryWeightInEachType) {
    // f32, f16 and two quantized types of the weight matrices.
    for (int32_t ftype : {0, 1, 2, 7}) {
        // One loop covers all four ftypes, so each failure is labelled with the ftype it came
        // from.
        SCOPED_TRACE(ftype);
        SpeechModelOptions opts;
        opts.ftype = ftype;
        std::vector<uint8_t> bytes = tesk_test::speech_model_file(opts);
        vadavur_context *ctx = load_bytes(bytes);
        ASSERT_NE(ctx, nullptr);

        // The loader's counter and the size of the name map must both equal the expected count: no
        // record was skipped and no extra name was registered.
        EXPECT_EQ(ctx->model.n_tensors_loaded, n_weights(opts));
        EXPECT_EQ((int)ctx->model.tensors.size(), n_weights(opts));
        // wtype must be the element type that tesk_ftype_to_type derives from the file's ftype.
        EXPECT_EQ(ctx->wtype, tesk_ftype_to_type(ftype));
        EXPECT_EQ(vadavur_hparam_ftype(ctx), ftype);
        EXPECT_EQ(vadavur_hparam_n_audio_state(ctx), 64);
        EXPECT_EQ(vadavur_hparam_n_text_layer(ctx), 2);
        EXPECT_EQ(vadavur_hparam_n_mels(ctx), 80);
        EXPECT_EQ(ctx->model.filters.n_fft, 201);

        // Every record's bytes arrived in its weight (weights re-laid for
        // faster products are not in host memory and are skipped).
        int n_compared = 0;
        // Builds the records again from the same options; the byte comparison holds only if
        // generation repeats the bytes that were written.
        for (const SpeechTensorRecord &r : tesk_test::speech_model_tensors(opts)) {
            if (!tesk_backend_buffer_is_host(ctx->model.tensors.at(r.name)->buffer)) continue;
            ASSERT_EQ(weight_bytes(ctx, r.name), r.data) << r.name;
            n_compared++;
        }
        // A lower bound, not an exact count, because which weights land outside host memory
        // depends on the backend. With the defaults, at least 11 + 18 + 28 = 57 of the 89 weights
        // must be compared.
        EXPECT_GE(n_compared, 11 + 9 * opts.n_audio_layer + 14 * opts.n_text_layer);
        // Every weight buffer must carry the weights usage tag.
        for (tesk_backend_buffer_t buf : ctx->model.weight_buffers) {
            EXPECT_EQ(tesk_backend_buffer_get_usage(buf), TESK_BACKEND_BUFFER_USAGE_WEIGHTS);
        }
        // Destroyed inside the loop, so each ftype loads into a fresh context.
        vadavur_context_destroy(ctx);
    }
}

TEST(ModelLoad, FileReaderAndQuantizationVersion) {
    SpeechModelOptions opts;
    // The loader splits 1001 into quantization version 1 and ftype 1, as the log and the hparam
    // check show. The broken case 2029 is reported as ftype 29 by the same split.
    opts.ftype = 1001;  // quantization version 1, f16 weights
    // A directory of this test's own: both builds' test programs may run at once.
    testwav::TempDir dir;
    const std::string path = dir.path() + "/speech_model_load.bin";
    ASSERT_TRUE(tesk_test::write_bytes(path, tesk_test::speech_model_file(opts)));

    // The capture is installed before the load, so the lines logged while the header is read are
    // recorded.
    SpeechLogCapture log;
    vadavur_context *ctx = vadavur_init_from_file_with_params_no_state(path.c_str(), cpu_params());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(vadavur_hparam_ftype(ctx), 1);
    // The context keeps the path it was loaded from.
    EXPECT_EQ(ctx->model_path, path);
    EXPECT_TRUE(log.has("vadavur_model_load: qntvr         = 1\n"));
    // The default two audio layers match no size class, so the type is logged as 0 (unknown).
    EXPECT_TRUE(log.has("vadavur_model_load: type          = 0 (unknown)\n"));
    vadavur_context_destroy(ctx);

    // Cleared so the missing-file check cannot match lines from the successful load.
    log.clear();
    const std::string missing = ::testing::TempDir() + "no_such_model.bin";
    // The entry point without parameters reports the failure under the name of the with_params
    // function, as the expected line shows.
    EXPECT_EQ(vadavur_init_from_file_no_state(missing.c_str()), nullptr);
    EXPECT_TRUE(log.has("vadavur_init_from_file_with_params_no_state: failed to open '" + missing + "'\n"));
}

// A file cut off anywhere fails cleanly, from any reader.
TEST(ModelLoad, TruncatedFilesFailAtEveryCut) {
    SpeechModelOptions opts;
    opts.n_words = 300;
    const std::vector<uint8_t> full = tesk_test::speech_model_file(opts);
    // The header length lets the cuts land just around the header boundary: 3 bytes before its
    // end, and 5 and 20 bytes into the first record.
    const size_t header = tesk_test::speech_model_header(opts).size();

    testwav::TempDir dir;
    const std::string path = dir.path() + "/speech_model_cut.bin";
    for (size_t cut : {(size_t)2, (size_t)20, (size_t)60, header - 3, header + 5, header + 20,
                       full.size() / 2, full.size() - 1}) {
        SCOPED_TRACE(cut);
        // The prefix of the full file that ends at the cut.
        std::vector<uint8_t> bytes(full.begin(), full.begin() + (long)cut);
        SpeechLogCapture log;
        EXPECT_EQ(load_bytes(bytes), nullptr);
        // When the generic failure line is missing, log.all() prints everything that was captured.
        EXPECT_TRUE(log.has("vadavur_init_with_params_no_state: failed to load model\n")) << log.all();

        // The same prefix goes through the file path, whose reader differs from the buffer one. A
        // single path is overwritten for each cut.
        ASSERT_TRUE(tesk_test::write_bytes(path, bytes));
        log.clear();
        EXPECT_EQ(vadavur_init_from_file_with_params_no_state(path.c_str(), cpu_params()), nullptr);
        EXPECT_TRUE(log.has("vadavur_init_with_params_no_state: failed to load model\n")) << log.all();
    }
}

// One table row: a label for SCOPED_TRACE, a builder for the file bytes, and the exact error line
// the loader must log.
struct BrokenFile {
    const char *what;
    std::function<std::vector<uint8_t>()> make;
    std::string line;  // the error line the loader must log
};

TEST(ModelLoad, BrokenFilesFailWithTheirLogLine) {
    SpeechModelOptions base;
    base.n_words = 300;

    // Copies base, so no change leaks into later cases. Only the header is returned, and each of
    // these changes is refused while the header is validated.
    const auto with_options = [&](const std::function<void(SpeechModelOptions &)> &change) {
        SpeechModelOptions s = base;
        change(s);
        return tesk_test::speech_model_header(s);  // fails before any record is read
    };
    // A complete file with edited records, so the error comes from the phase that reads the
    // tensors.
    const auto with_records = [&](const std::function<void(std::vector<SpeechTensorRecord> &)> &edit) {
        return assemble(base, edit);
    };
    const std::string mlp0 = "encoder.blocks.0.mlp.0.weight";  // f16 [64, 256]

    const std::vector<BrokenFile> cases = {
        {"bad magic",
         [&] {
             std::vector<uint8_t> b = tesk_test::speech_model_file(base);
             // Flipping all eight bits of the first byte breaks the magic in a file that is
             // otherwise valid.
             b[0] ^= 0xff;
             return b;
         },
         "vadavur_model_load: invalid model data (bad magic)\n"},
        {"empty file", [] { return std::vector<uint8_t>(); },
         "vadavur_model_load: invalid model data (bad magic)\n"},
        {"bad ftype", [&] { return with_options([](SpeechModelOptions &s) { s.ftype = 4; }); },
         "vadavur_model_load: invalid model (bad ftype value 4)\n"},
        {"bad ftype past the codes",
         [&] { return with_options([](SpeechModelOptions &s) { s.ftype = 2029; }); },
         "vadavur_model_load: invalid model (bad ftype value 29)\n"},
        {"zero heads", [&] { return with_options([](SpeechModelOptions &s) { s.n_audio_head = 0; }); },
         "vadavur_model_load: invalid model (bad n_audio_head value 0)\n"},
        {"negative layers", [&] { return with_options([](SpeechModelOptions &s) { s.n_text_layer = -3; }); },
         "vadavur_model_load: invalid model (bad n_text_layer value -3)\n"},
        {"more layers than the graphs hold",
         [&] { return with_options([](SpeechModelOptions &s) { s.n_text_layer = 49; }); },
         "vadavur_model_load: invalid model (bad n_text_layer value 49)\n"},
        {"absurd context",
         [&] { return with_options([](SpeechModelOptions &s) { s.n_audio_ctx = 0x7fffffff; }); },
         "vadavur_model_load: invalid model (bad n_audio_ctx value 2147483647)\n"},
        {"width not a multiple of the heads",
         [&] { return with_options([](SpeechModelOptions &s) { s.n_text_head = 5; }); },
         "vadavur_model_load: invalid model (n_text_state 64 is not a multiple of n_text_head 5)\n"},
        {"encoder and decoder widths differ",
         [&] { return with_options([](SpeechModelOptions &s) { s.n_text_state = 128; }); },
         "vadavur_model_load: invalid model (n_audio_state 64 differs from n_text_state 128)\n"},
        {"width not whole quantized blocks",
         [&] {
             // Width 48 with q4_0 weights: 48 / 32 leaves 16, so a row is not a whole number of
             // blocks.
             return with_options([](SpeechModelOptions &s) {
                 s.ftype = 2;
                 s.n_audio_state = s.n_text_state = 48;
             });
         },
         "vadavur_model_load: invalid model (width 48 is not a multiple of the q4_0 block size 32)\n"},
        {"vocabulary smaller than its special tokens",
         [&] { return with_options([](SpeechModelOptions &s) { s.n_vocab = 50000; }); },
         "vadavur_model_load: invalid model (n_vocab 50000 is too small for its special tokens)\n"},
        {"weights beyond any real model",
         [&] {
             // Every dimension is grown until the total weight size passes the loader's limit. The
             // expected line carries the loader's own GB figure.
             return with_options([](SpeechModelOptions &s) {
                 s.n_audio_state = s.n_text_state = 16384;
                 s.n_audio_head = s.n_text_head = 16;
                 s.n_audio_layer = s.n_text_layer = 48;
             });
         },
         "vadavur_model_load: invalid model (its weights would take 724.97 GB, more than any real model)\n"},
        {"filter bank of other bands",
         [&] { return with_options([](SpeechModelOptions &s) { s.n_mel_filters = 40; }); },
         "vadavur_model_load: invalid model (filter bank has 40 bands, expected 80)\n"},
        {"filter bank too wide", [&] { return with_options([](SpeechModelOptions &s) { s.n_fft = 257; }); },
         "vadavur_model_load: invalid model (bad n_fft value 257)\n"},
        {"negative word count",
         [&] {
             std::vector<uint8_t> b = tesk_test::speech_model_header(base);
             // n_words sits right after the filter bank.
             const size_t at = 4 + 11 * 4 + 8 + (size_t)80 * 201 * 4;
             // The offset adds up to 4 + 44 + 8 + 80*201*4 = 64376 bytes. The existing comment
             // places n_words there, and the memcpy overwrites it with -5 as a native int32.
             const int32_t n = -5;
             memcpy(b.data() + at, &n, 4);
             return b;
         },
         "vadavur_model_load: invalid model (bad n_words value -5)\n"},
        {"bad n_dims",
         [&] { return with_records([](std::vector<SpeechTensorRecord> &r) {
                   // Five dimensions on record 3, one more than the loader allows.
                   r[3].ne = {1, 1, 1, 1, 64};
               }); },
         "vadavur_model_load: invalid n_dims 5 in model file (expected 0 <= n_dims <= 4)\n"},
        {"bad ttype",
         [&] { return with_records([](std::vector<SpeechTensorRecord> &r) { r[0].ttype = 43; }); },
         "vadavur_model_load: invalid ttype 43 in model file (expected 0 <= ttype < 43)\n"},
        {"unknown tensor",
         [&] {
             // A name that matches no model tensor.
             return with_records(
                 [](std::vector<SpeechTensorRecord> &r) { r[5].name = "encoder.conv3.weight"; });
         },
         "vadavur_model_load: unknown tensor 'encoder.conv3.weight' in model file\n"},
        {"wrong shape",
         [&] {
             return with_records([&](std::vector<SpeechTensorRecord> &r) {
                 // The same 16384 elements with the dimensions transposed, so the loader reports a
                 // wrong shape and not a wrong count.
                 record_named(r, mlp0).ne = {256, 64};
             });
         },
         "vadavur_model_load: tensor 'encoder.blocks.0.mlp.0.weight' has wrong shape in model file: got "
         "[256, 64, 1], "
         "expected [64, 256, 1]\n"},
        {"wrong element count",
         [&] {
             return with_records([&](std::vector<SpeechTensorRecord> &r) {
                 // 64 * 255 = 16320 elements instead of 16384. A different count is reported on
                 // its own shape line, unlike the transposed case.
                 record_named(r, mlp0).ne = {64, 255};
             });
         },
         "vadavur_model_load: shape: [64, 255, 1], expected: [64, 256, 1]\n"},
        {"wrong type",
         [&] {
             // Only the record's type changes; its dimensions and data stay those of f16.
             return with_records([&](std::vector<SpeechTensorRecord> &r) {
                 // Same byte count as f16 [64, 256] only if read as another type.
                 record_named(r, mlp0).ttype = 24;
             });
         },
         "vadavur_model_load: tensor 'encoder.blocks.0.mlp.0.weight' has wrong type in model file: got i8, "
         "expected "
         "f16\n"},
        {"data short of its size",
         [&] {
             std::vector<uint8_t> b = tesk_test::speech_model_file(base);
             // Takes 100 bytes off the end, so the last tensor's data ends early.
             b.resize(b.size() - 100);
             return b;
         },
         "vadavur_model_load: unexpected end of model file while reading tensor data\n"},
        {"record header cut short",
         [&] {
             std::vector<uint8_t> b = tesk_test::speech_model_file(base);
             // After a complete file, five bytes begin another record and end before its header
             // does.
             b.insert(b.end(), {1, 0, 0, 0, 7});
             return b;
         },
         "vadavur_model_load: unexpected end of model file while reading a tensor record\n"},
        {"negative name length",
         [&] {
             // The first record's name length, in a file of every record.
             std::vector<uint8_t> b = tesk_test::speech_model_file(base);
             const int32_t length = -1;
             // The name length is the int32 four bytes into the first record, right after the
             // header.
             memcpy(b.data() + tesk_test::speech_model_header(base).size() + 4, &length, 4);
             return b;
         },
         "vadavur_model_load: invalid tensor name length -1 in model file\n"},
        {"missing tensor",
         [&] { return with_records([](std::vector<SpeechTensorRecord> &r) { r.pop_back(); }); },
         "vadavur_model_load: ERROR not all tensors loaded from model file - expected 89, got 88\n"},
        {"duplicate hides a missing one",
         [&] {
             return with_records([](std::vector<SpeechTensorRecord> &r) {
                 // Drops the last record and appends a copy of the first, keeping the count at 89.
                 // The expected line shows the duplicate is reported, not the count mismatch.
                 r.pop_back();
                 r.push_back(r.front());
             });
         },
         "vadavur_model_load: tensor 'encoder.positional_embedding' appears more than once in model file\n"},
        {"hyper-parameters cut short",
         [&] {
             std::vector<uint8_t> b = tesk_test::speech_model_header(base);
             // 30 bytes, which end inside the hyper-parameters.
             b.resize(30);
             return b;
         },
         "vadavur_model_load: unexpected end of model file while reading the hyper-parameters\n"},
        {"vocabulary cut short",
         [&] {
             std::vector<uint8_t> b = tesk_test::speech_model_header(base);
             // Takes two bytes off the end of a header whose last part is the vocabulary.
             b.resize(b.size() - 2);
             return b;
         },
         "vadavur_model_load: unexpected end of model file while reading the vocabulary\n"},
    };

    for (const BrokenFile &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = c.make();
        SpeechLogCapture log;
        vadavur_context *ctx = load_bytes(bytes);
        EXPECT_EQ(ctx, nullptr);
        // destroy accepts nullptr (checked in ContextParameters), so this runs whether or not the
        // load wrongly succeeded.
        vadavur_context_destroy(ctx);
        EXPECT_TRUE(log.has(c.line)) << "expected: " << c.line << "got:\n" << log.all();
        // Each specific error is followed by the generic init failure line.
        EXPECT_TRUE(log.has("vadavur_init_with_params_no_state: failed to load model\n"));
    }
}

// A reader that hands over a few bytes per call, like a pipe.
struct TrickleReader {
    // Not owned. The vector must outlive every read call.
    const std::vector<uint8_t> *bytes;
    size_t offset = 0;
    // Bytes allowed in the next call; it cycles 1, 2, ..., 7, 1, ...
    size_t step = 1;

    // Returns at most step bytes, usually fewer than asked, so the loader has to loop for each
    // field. For example, a 4-byte field read at step 3 gets 3 bytes, then 1 byte on the next call
    // at step 4. Once the offset reaches the end, it returns 0.
    static size_t read(void *ctx, void *out, size_t n) {
        TrickleReader *r = (TrickleReader *)ctx;
        size_t k = std::min({n, r->step, r->bytes->size() - r->offset});
        // Advances the cycle: 7 % 7 + 1 wraps to 1.
        r->step = r->step % 7 + 1;
        memcpy(out, r->bytes->data() + r->offset, k);
        r->offset += k;
        return k;
    }
    // End is reached only when every byte has been handed over.
    static bool eof(void *ctx) {
        TrickleReader *r = (TrickleReader *)ctx;
        return r->offset >= r->bytes->size();
    }
    // Nothing to release; the bytes belong to the test.
    static void close(void *) {}
};

TEST(ModelLoad, ReaderWithShortReadsLoadsTheSameModel) {
    SpeechModelOptions opts;
    opts.n_words = 300;
    std::vector<uint8_t> bytes = tesk_test::speech_model_file(opts);
    vadavur_context *from_buffer = load_bytes(bytes);
    ASSERT_NE(from_buffer, nullptr);

    // The offset starts at 0 and the step at 1.
    TrickleReader trickle{&bytes};
    // The fields in order: context, read, eof and close callbacks.
    vadavur_model_reader reader = {&trickle, TrickleReader::read, TrickleReader::eof, TrickleReader::close};
    vadavur_context *from_reader = vadavur_init_with_params_no_state(&reader, cpu_params());
    ASSERT_NE(from_reader, nullptr);
    EXPECT_EQ(from_reader->model.n_tensors_loaded, n_weights(opts));
    // Spot-checks three weights, including the first conv weight and the last text norm bias.
    for (const char *name : {"encoder.conv1.weight", "decoder.token_embedding.weight", "decoder.ln.bias"}) {
        EXPECT_EQ(weight_bytes(from_reader, name), weight_bytes(from_buffer, name)) << name;
    }
    // The whole token table must match the buffer load.
    EXPECT_TRUE(from_reader->vocab.texts == from_buffer->vocab.texts);
    vadavur_context_destroy(from_reader);
    vadavur_context_destroy(from_buffer);
}

// The deepest model a file may describe still gets a state: its graphs fit
// in every attention mode, with alignment heads on every text layer.
TEST(ModelLoad, DeepestAcceptedModelGetsItsState) {
    SpeechModelOptions opts;
    // Smallest dimensions keep the deepest shape cheap. 48 is the most layers accepted; the broken
    // table refuses 49.
    opts.n_audio_state = opts.n_text_state = 8;
    opts.n_audio_head = opts.n_text_head = 2;
    opts.n_audio_ctx = opts.n_text_ctx = 8;
    opts.n_mels = 2;
    opts.n_fft = 3;
    opts.n_words = 3;
    opts.n_audio_layer = opts.n_text_layer = 48;
    // Header only: the model loads without contents, and the test then builds a state for it.
    std::vector<uint8_t> bytes = tesk_test::speech_model_header(opts);
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash);
        vadavur_context_params params = cpu_params();
        params.flash_attn = flash;
        // Token timestamps are asked for only with flash attention off. With flash on they would
        // be cleared, as ContextParameters shows.
        params.dtw_token_timestamps = !flash;
        params.dtw_aheads_preset = VADAVUR_AHEADS_N_TOP_MOST;
        // Alignment heads are taken from all 48 text layers.
        params.dtw_n_top = 48;
        // This entry point also creates the state, unlike the _no_state calls in the other tests.
        vadavur_context *ctx = vadavur_init_from_buffer_with_params(bytes.data(), bytes.size(), params);
        EXPECT_NE(ctx, nullptr);
        vadavur_context_destroy(ctx);
    }
}

TEST(ModelLoad, FileWithoutRecordsLoadsWithAWarning) {
    SpeechModelOptions opts;
    opts.n_words = 300;
    std::vector<uint8_t> bytes = tesk_test::speech_model_header(opts);
    SpeechLogCapture log;
    vadavur_context *ctx = load_bytes(bytes);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->model.n_tensors_loaded, 0);
    EXPECT_TRUE(log.has(
        "vadavur_model_load: WARN no tensors loaded from model file - assuming empty model for testing\n"));
    // The weights exist, with memory but no contents.
    ASSERT_NE(ctx->model.dec_tok_embd, nullptr);
    // A non-null data pointer shows the weights were given memory, even though nothing filled it.
    EXPECT_NE(ctx->model.dec_tok_embd->data, nullptr);
    vadavur_context_destroy(ctx);
}

// A header whose weights could not be in its input is refused before the
// weights get memory (no buffer is logged), from a buffer and from a path.
// Here the weights would take about 4.6 GB after a 1 MB record.
TEST(ModelLoad, WeightsLargerThanTheInputAreRefusedBeforeAllocation) {
    SpeechModelOptions big;
    big.n_audio_state = big.n_text_state = 4096;
    big.n_audio_head = big.n_text_head = 64;
    big.n_audio_layer = big.n_text_layer = 4;
    big.n_words = 300;
    std::vector<uint8_t> bytes = tesk_test::speech_model_header(big);
    const size_t header = bytes.size();
    SpeechTensorRecord first;
    first.name = "encoder.positional_embedding";
    first.ttype = 0;
    first.ne = {4096, 64};
    // 4096 * 64 f32 values are 1048576 bytes, the 1 MB the comment above the test refers to.
    first.data.assign((size_t)4096 * 64 * 4, 0);
    tesk_test::append_tensor_record(bytes, first);
    // The loader reports how many bytes follow the vocabulary: here the appended record, header
    // included.
    const std::string line_part =
        "but only " + std::to_string(bytes.size() - header) + " bytes follow the vocabulary)\n";

    testwav::TempDir dir;
    const std::string path = dir.path() + "/speech_model_big_header.bin";
    ASSERT_TRUE(tesk_test::write_bytes(path, bytes));
    // Runs the same bytes through the buffer reader and the file reader.
    for (bool from_path : {false, true}) {
        SCOPED_TRACE(from_path);
        SpeechLogCapture log;
        vadavur_context *ctx = from_path
                                   ? vadavur_init_from_file_with_params_no_state(path.c_str(), cpu_params())
                                   : load_bytes(bytes);
        EXPECT_EQ(ctx, nullptr);
        vadavur_context_destroy(ctx);
        EXPECT_TRUE(log.contains("vadavur_model_load: invalid model (its weights take ")) << log.all();
        EXPECT_TRUE(log.contains(line_part)) << log.all();
        // "total size =" is absent from the log, which shows the refusal came before any weight
        // buffer was allocated.
        EXPECT_FALSE(log.contains("total size =")) << log.all();
    }

    // At most a bare record header after the vocabulary: still the model
    // without contents of a header-only file.
    SpeechModelOptions small;
    small.n_words = 300;
    std::vector<uint8_t> bare = tesk_test::speech_model_header(small);
    // Twelve zero bytes after the vocabulary must still take the header-only path, not count as
    // weights that cannot fit.
    bare.insert(bare.end(), 12, 0);
    SpeechLogCapture log;
    vadavur_context *ctx = load_bytes(bare);
    ASSERT_NE(ctx, nullptr) << log.all();
    EXPECT_EQ(ctx->model.n_tensors_loaded, 0);
    vadavur_context_destroy(ctx);
}

// Hyper-parameters whose products size a state (attention scores, logits of
// every text position) far beyond what the weights justify are refused at
// load; real model shapes in the fewest bits per weight still load.
TEST(ModelLoad, StatesFarBeyondTheWeightsAreRefused) {
    struct StateCase {
        const char *what;
        std::function<void(SpeechModelOptions &)> change;
        bool loads;
    };
    // Returns a change with real context lengths 1500 and 448 and the q1_0 type. The lambda
    // captures by value, so each case keeps its own sizes.
    const auto real = [](int32_t width, int32_t heads, int32_t layers) {
        return [=](SpeechModelOptions &s) {
            s.n_audio_state = s.n_text_state = width;
            s.n_audio_head = s.n_text_head = heads;
            s.n_audio_layer = s.n_text_layer = layers;
            s.n_audio_ctx = 1500;
            s.n_text_ctx = 448;
            s.ftype = 27;  // q1_0
        };
    };
    const StateCase cases[] = {
        {"encoder positions squared times heads",
         [](SpeechModelOptions &s) {
             // The encoder score count grows with context squared times heads: 65536 * 65536 * 64
             // = 2^38.
             s.n_audio_ctx = 65536;
             s.n_audio_head = 64;
         },
         false},
        {"logits of every text position", [](SpeechModelOptions &s) { s.n_text_ctx = 65536; }, false},
        {"tiny shape", real(384, 6, 4), true},
        {"base shape", real(512, 8, 6), true},
    };
    for (const StateCase &c : cases) {
        SCOPED_TRACE(c.what);
        SpeechModelOptions opts;
        opts.n_words = 300;
        c.change(opts);
        std::vector<uint8_t> bytes = tesk_test::speech_model_header(opts);
        SpeechLogCapture log;
        vadavur_context *ctx = load_bytes(bytes);
        // Compares a bool, so each row states whether the load must succeed.
        EXPECT_EQ(ctx != nullptr, c.loads) << log.all();
        vadavur_context_destroy(ctx);
        // The state-size line appears exactly when the case is refused.
        EXPECT_EQ(log.contains("vadavur_model_load: invalid model (a state would need about "), !c.loads)
            << log.all();
        if (!c.loads) {
            // A refused case never reaches allocation.
            EXPECT_FALSE(log.contains("total size =")) << log.all();
        }
    }
}

// Expected special token ids for one vocabulary size.
struct VocabCase {
    int32_t n_vocab;
    // The member is named not_ because not is a reserved alternative token in C++.
    int32_t eot, sot, translate, transcribe, solm, prev, nosp, not_, beg;
    int n_langs;
};

TEST(ModelLoad, SpecialTokensAndMadeUpTextsOfEachVocabularySize) {
    // From 51864 to 51865 every id moves up by one. 51866 adds a language, so the ids from
    // translate on move up by one more.
    const VocabCase cases[] = {
        {51864, 50256, 50257, 50357, 50358, 50359, 50360, 50361, 50362, 50363, 99},
        {51865, 50257, 50258, 50358, 50359, 50360, 50361, 50362, 50363, 50364, 99},
        {51866, 50257, 50258, 50359, 50360, 50361, 50362, 50363, 50364, 50365, 100},
    };
    for (const VocabCase &c : cases) {
        SCOPED_TRACE(c.n_vocab);
        SpeechModelOptions opts;
        opts.n_vocab = c.n_vocab;
        opts.n_words = 50000;  // texts from 50000 on are made up
        std::vector<uint8_t> bytes = assemble(opts);
        SpeechLogCapture log;
        vadavur_context *ctx = load_bytes(bytes);
        ASSERT_NE(ctx, nullptr) << log.all();

        EXPECT_EQ(vadavur_vocab_size(ctx), c.n_vocab);
        // Only vocabularies above 51864 count as multilingual.
        EXPECT_EQ(vadavur_model_is_multilingual(ctx), c.n_vocab > 51864 ? 1 : 0);
        EXPECT_EQ(vadavur_eot_token(ctx), c.eot);
        EXPECT_EQ(vadavur_sot_token(ctx), c.sot);
        EXPECT_EQ(vadavur_translate_token(ctx), c.translate);
        EXPECT_EQ(vadavur_transcribe_token(ctx), c.transcribe);
        EXPECT_EQ(vadavur_solm_token(ctx), c.solm);
        EXPECT_EQ(vadavur_prev_token(ctx), c.prev);
        EXPECT_EQ(vadavur_nosp_token(ctx), c.nosp);
        EXPECT_EQ(vadavur_not_token(ctx), c.not_);
        EXPECT_EQ(vadavur_beg_token(ctx), c.beg);
        // Language tokens start right after sot.
        EXPECT_EQ(vadavur_lang_token(ctx, 0), c.sot + 1);
        EXPECT_TRUE(log.has("vadavur_model_load: n_langs       = " + std::to_string(c.n_langs) + "\n"));
        EXPECT_TRUE(
            log.has("vadavur_model_load: adding " + std::to_string(c.n_vocab - 50000) + " extra tokens\n"));

        const auto text = [&](int32_t id) { return std::string(vadavur_token_text(ctx, id)); };
        EXPECT_EQ(text(100), tesk_test::speech_token_text(100));
        // 50100 is past the stored words and gets a made-up text.
        EXPECT_EQ(text(50100), "[_extra_token_50100]");
        EXPECT_EQ(text(c.eot), "[_EOT_]");
        EXPECT_EQ(text(c.sot), "[_SOT_]");
        EXPECT_EQ(text(c.sot + 1), "[_LANG_en]");
        EXPECT_EQ(text(c.sot + 9), "[_LANG_pt]");
        // The last language token sits at sot + n_langs and names language index n_langs - 1.
        EXPECT_EQ(text(c.sot + c.n_langs), std::string("[_LANG_") + vadavur_lang_str(c.n_langs - 1) + "]");
        EXPECT_EQ(text(c.translate), "[_TRANSLATE_]");
        EXPECT_EQ(text(c.transcribe), "[_TRANSCRIBE_]");
        EXPECT_EQ(text(c.solm), "[_SOLM_]");
        EXPECT_EQ(text(c.prev), "[_PREV_]");
        EXPECT_EQ(text(c.nosp), "[_NOSP_]");
        EXPECT_EQ(text(c.not_), "[_NOT_]");
        EXPECT_EQ(text(c.beg), "[_BEG_]");
        EXPECT_EQ(text(c.beg + 1), "[_TT_1]");
        // Timestamp texts count up from beg. All three rows end at 1500; for example 51865 - 1 -
        // 50364 = 1500.
        EXPECT_EQ(text(c.n_vocab - 1), "[_TT_" + std::to_string(c.n_vocab - 1 - c.beg) + "]");
        // The first id past the vocabulary has no text.
        EXPECT_EQ(vadavur_token_text(ctx, c.n_vocab), nullptr);
        // The reverse lookup finds the text assigned to beg.
        EXPECT_EQ(ctx->vocab.texts.id_of("[_BEG_]"), c.beg);

        // The stored single-byte texts tokenize.
        EXPECT_EQ(vadavur_count_tokens(ctx, "ab 7"), 4);
        // An empty string gives zero tokens.
        EXPECT_EQ(vadavur_count_tokens(ctx, ""), 0);
        vadavur_context_destroy(ctx);
    }
}

TEST(ModelLoad, SizeClassFromEncoderDepth) {
    struct {
        int32_t n_audio_layer;
        int32_t n_vocab;
        int type;
        const char *name;
        const char *log;
    } cases[] = {
        {4, 51864, 1, "tiny", "type          = 1 (tiny)\n"},
        {20, 51864, 0, "unknown", "type          = 0 (unknown)\n"},
        {32, 51866, 5, "large", "type          = 5 (large v3)\n"},
        {32, 51865, 5, "large", "type          = 5 (large)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n_audio_layer);
        SpeechModelOptions opts;
        // A narrow width and one text layer keep the deep encoder shapes cheap to load.
        opts.n_audio_state = opts.n_text_state = 32;
        opts.n_audio_layer = c.n_audio_layer;
        opts.n_text_layer = 1;
        // The vocabulary size changes only the logged name (large v3 against large); the id and
        // the name returned stay 5 and "large".
        opts.n_vocab = c.n_vocab;
        opts.n_words = 300;
        std::vector<uint8_t> bytes = tesk_test::speech_model_header(opts);  // no records: a quick load
        SpeechLogCapture log;
        vadavur_context *ctx = load_bytes(bytes);
        ASSERT_NE(ctx, nullptr);
        // The size class comes from the encoder depth: 4 is tiny, 32 is large, and 20 matches
        // nothing.
        EXPECT_EQ(vadavur_model_type_id(ctx), c.type);
        EXPECT_STREQ(vadavur_model_type_name(ctx), c.name);
        EXPECT_TRUE(log.has(std::string("vadavur_model_load: ") + c.log)) << log.all();
        vadavur_context_destroy(ctx);
    }
}

TEST(ModelLoad, ContextParameters) {
    const vadavur_context_params d = vadavur_context_params_defaults();
    EXPECT_TRUE(d.use_gpu);
    EXPECT_TRUE(d.flash_attn);
    EXPECT_EQ(d.gpu_device, 0);
    EXPECT_FALSE(d.dtw_token_timestamps);
    EXPECT_EQ(d.dtw_aheads_preset, VADAVUR_AHEADS_NONE);
    EXPECT_EQ(d.dtw_n_top, -1);
    // 134217728 is 128 * 1024 * 1024.
    EXPECT_EQ(d.dtw_mem_size, (size_t)134217728);

    // A heap copy that starts from the defaults. free and destroy are both called with nullptr
    // below to show they accept it.
    vadavur_context_params *p = vadavur_context_params_new();
    EXPECT_TRUE(p->flash_attn);
    vadavur_context_params_free(p);
    vadavur_context_params_free(nullptr);
    vadavur_context_destroy(nullptr);

    // Alignment needs the plain attention: the flag is cleared with a warning.
    SpeechModelOptions opts;
    opts.n_words = 300;
    std::vector<uint8_t> bytes = tesk_test::speech_model_header(opts);
    vadavur_context_params params = cpu_params();
    // flash_attn keeps its default of true, so this asks for timestamps together with flash
    // attention.
    params.dtw_token_timestamps = true;
    SpeechLogCapture log;
    vadavur_context *ctx = load_bytes(bytes, params);
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(ctx->params.dtw_token_timestamps);
    EXPECT_TRUE(
        log.has("vadavur_init_with_params_no_state: dtw_token_timestamps is not supported with flash_attn - "
                "disabling\n"));
    // The parameter summary logged after the change shows dtw as 0.
    EXPECT_TRUE(log.has("vadavur_init_with_params_no_state: dtw        = 0\n"));
    vadavur_context_destroy(ctx);

    // Given a null context, it returns 1.
    EXPECT_EQ(vadavur_init_alt_encoder(nullptr), 1);
    EXPECT_STREQ(vadavur_version_text(), "1.9.5");
}

TEST(ModelLoad, WeightsOfPlainTypesLiveInHostMemory) {
    SpeechModelOptions opts;
    std::vector<uint8_t> bytes = tesk_test::speech_model_file(opts);
    vadavur_context *ctx = load_bytes(bytes);
    ASSERT_NE(ctx, nullptr);

    // Norms and biases are never offered to an extra buffer type.
    EXPECT_EQ(tesk_backend_buffer_get_type(ctx->model.enc_ln_post_w->buffer), tesk_backend_cpu_buffer_type());
    EXPECT_EQ(tesk_backend_buffer_get_type(ctx->model.dec_layers[0].attn_q_b->buffer),
              tesk_backend_cpu_buffer_type());
    // F16 matrices are not re-laid.
    EXPECT_EQ(tesk_backend_buffer_get_type(ctx->model.dec_layers[0].attn_q_w->buffer),
              tesk_backend_cpu_buffer_type());
    // Each weight context is paired with one weight buffer.
    EXPECT_EQ(ctx->model.weight_ctxs.size(), ctx->model.weight_buffers.size());
    vadavur_context_destroy(ctx);
}
