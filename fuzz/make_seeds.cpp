// Writes the seed corpus of the fuzz targets into <dir>/<target>/: small WAV
// files, speech and voice-activity model files cut to their small records,
// request lines and rows of several element types. Run once; the output is
// kept in the repository.
#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "speech_model_writer.h"
#include "tesk.h"
#include "vad_model_writer.h"
#include "wav_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Root of the corpus, set from the command line in main before any seed is saved; each target
// writes into its own subdirectory below it.
std::string g_dir;

// Creates the target directory on demand, so seeds can be saved in any order. Any failed write
// ends the process with status 1 rather than leave a partial corpus unnoticed.
void save(const std::string &target, const std::string &name, const Bytes &bytes) {
    const fs::path dir = fs::path(g_dir) / target;
    fs::create_directories(dir);
    if (!tesk_test::write_bytes((dir / name).string(), bytes)) {
        fprintf(stderr, "cannot write %s\n", (dir / name).string().c_str());
        exit(1);
    }
}

// Copies the characters only, with no terminating NUL, so a seed holds exactly the bytes of the
// literal.
Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

void wav_seeds() {
    using namespace testwav;
    Bytes s16, u8, s24, f32, s20;
    // Twenty-four samples per format on a linear ramp. For example, i = 0 gives s16 -12000, u8 0,
    // s24 -3000000 and f32 -0.5, and i = 23 gives 11000, 230, 3900000 and about 0.458.
    for (int i = 0; i < 24; i++) {
        put_s16(s16, (int16_t)(i * 1000 - 12000));
        put_u8(u8, (uint8_t)(i * 10));
        put_s24(s24, i * 300000 - 3000000);
        put_f32(f32, (float)i / 24.0f - 0.5f);
        // The mask clears the four low bits, which a 20-bit sample stored in a 3-byte slot leaves
        // unused.
        put_s24(s20, (i * 30000 - 300000) & ~0xF);
    }
    save("wav", "s16_mono_16k.wav", simple_wav(1, 1, 16000, 16, s16));
    save("wav", "u8_stereo_8k.wav", simple_wav(1, 2, 8000, 8, u8));
    save("wav", "s24_mono_44k.wav", simple_wav(1, 1, 44100, 24, s24));
    save("wav", "s20_in_3_bytes.wav", simple_wav(1, 1, 22050, 20, s20));
    // Built chunk by chunk rather than through simple_wav, so the format chunk can be the
    // extensible form. The float ramp is its data.
    save("wav", "f32_extensible_48k.wav",
         RiffBuilder().chunk("fmt ", fmt_extensible_payload(3, 2, 48000, 32)).chunk("data", f32).bytes());
    // A 3-byte LIST chunk comes before fmt, so the reader has to step over an unknown, odd-sized
    // chunk before it finds the format.
    save("wav", "odd_chunk_then_fmt.wav",
         RiffBuilder()
             .chunk("LIST", Bytes{1, 2, 3})
             .chunk("fmt ", fmt_payload(1, 1, 16000, 16))
             .chunk("data", s16, 0xFFFFFFF0u)
             .bytes());
}

// Every dimension is kept tiny so the seeds stay small. The same width sets both the audio and the
// text state size.
tesk_test::SpeechModelOptions tiny_speech(int32_t ftype, int32_t width) {
    tesk_test::SpeechModelOptions o;
    o.n_audio_ctx = 4;
    o.n_audio_state = width;
    o.n_audio_head = 2;
    o.n_audio_layer = 1;
    o.n_text_ctx = 4;
    o.n_text_state = width;
    o.n_text_head = 2;
    o.n_text_layer = 1;
    o.n_mels = 2;
    o.n_fft = 3;
    o.n_words = 3;
    o.ftype = ftype;
    return o;
}

// The header and every record whose data is at most max_data bytes.
Bytes speech_with_records(const tesk_test::SpeechModelOptions &o, size_t max_data) {
    Bytes out = tesk_test::speech_model_header(o);
    for (const tesk_test::SpeechTensorRecord &r : tesk_test::speech_model_tensors(o)) {
        // Records keep the order speech_model_tensors gives them; larger ones are simply left out.
        if (r.data.size() <= max_data) tesk_test::append_tensor_record(out, r);
    }
    return out;
}

void speech_seeds() {
    save("speech_model", "header_only_f32.bin", tesk_test::speech_model_header(tiny_speech(0, 8)));
    save("speech_model", "small_records_f32.bin", speech_with_records(tiny_speech(0, 8), 256));
    save("speech_model", "small_records_f16.bin", speech_with_records(tiny_speech(1, 8), 512));
    save("speech_model", "header_only_q8_0.bin", tesk_test::speech_model_header(tiny_speech(7, 32)));
    tesk_test::SpeechModelOptions multi = tiny_speech(1001, 8);
    // 51866 is above the 51864 vocabulary size at which vadavur_model_is_multilingual reports a
    // model as multilingual.
    multi.n_vocab = 51866;
    save("speech_model", "header_only_multilingual.bin", tesk_test::speech_model_header(multi));
}

void vad_seeds() {
    tesk_test::VadModelOptions o;
    const Bytes header = tesk_test::vad_model_header(o);
    save("vad_model", "header_only.bin", header);
    // Starts from a copy of the header seed and appends only the records of at most 512 data
    // bytes, all built from the default options.
    Bytes small = header;
    for (const tesk_test::SpeechTensorRecord &r : tesk_test::vad_model_tensors(o)) {
        if (r.data.size() <= 512) tesk_test::append_tensor_record(small, r);
    }
    save("vad_model", "small_records.bin", small);
}

void request_seeds() {
    // A request is one line of tab-separated fields after the TRANSCRIBE keyword.
    save("request_lines", "transcribe.txt", text("TRANSCRIBE\tclip.wav\ten\t2\t4\tsay hello\n"));
    // Mixes an empty line, a bare keyword, both spellings of quit, a line of empty fields ending
    // in CRLF, and a request after the quit lines.
    save("request_lines", "mixed.txt",
         text("TRANSCRIBE\ta.wav\n\nTRANSCRIBE\nquit\nTRANSCRIBE\t\t\t\t\t\r\nQUIT\r\nTRANSCRIBE\tb.wav\n"));
    // Raw escaped bytes, a quote and a backslash in the path field, then a negative and an
    // overlong number.
    save("request_lines", "bytes.txt",
         text("TRANSCRIBE\t\xc3\xa9\x01\"\\\xff\xed\xa0\x80\tauto\t-3\t99999999999\t\xf0\x9f\x8e\xa4\n"));
    // The last request has no line feed, so reading has to end at the end of input.
    save("request_lines", "no_line_feed.txt", text("TRANSCRIBE\tlast.wav\tde\t1"));
}

// A row of the type: the first byte picks the type as the target reads it,
// then `blocks` blocks filled with `fill`.
Bytes row(tesk_type type, size_t blocks, uint8_t fill) {
    Bytes b{(uint8_t)type};
    // resize keeps the existing first byte and fills only the new ones, so the row is 1 + blocks ×
    // tesk_type_size(type) bytes long.
    b.resize(1 + blocks * tesk_type_size(type), fill);
    return b;
}

void validation_seeds() {
    const tesk_type types[] = {TESK_TYPE_F32,  TESK_TYPE_F16,  TESK_TYPE_BF16,  TESK_TYPE_Q4_0,
                               TESK_TYPE_Q8_0, TESK_TYPE_Q4_K, TESK_TYPE_IQ1_M, TESK_TYPE_MXFP4};
    // Each type gets two rows of two blocks, one filled with 0x11 and one with 0xFF. An all-0xFF
    // pattern has every exponent bit set, which is NaN for the plain float types.
    for (tesk_type t : types) {
        save("row_validation", std::string(tesk_type_name(t)) + "_finite.bin", row(t, 2, 0x11));
        save("row_validation", std::string(tesk_type_name(t)) + "_nan.bin", row(t, 2, 0xFF));
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Exit status 2 marks a usage error; 1 marks a failed write in save.
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    g_dir = argv[1];
    wav_seeds();
    speech_seeds();
    vad_seeds();
    request_seeds();
    validation_seeds();
    return 0;
}
