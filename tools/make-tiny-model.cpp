// make-tiny-model: writes a tiny speech model with random weights and a short
// WAV file (a one-second tone), so the program can be tried without a real
// model. A random model turns any sound into arbitrary tokens.
#include <stdio.h>
#include <string.h>

#include <cmath>
#include <string>

#include "speech_model_writer.h"
#include "wav_writer.h"

static int usage() {
    fputs("usage: make-tiny-model <model file to write> <WAV file to write>\n", stderr);
    return 2;
}

int main(int argc, char **argv) {
    if (argc != 3 || argv[1][0] == '\0' || argv[2][0] == '\0') return usage();
    const std::string model_path = argv[1];
    const std::string wav_path = argv[2];

    // A full-size vocabulary (the special tokens sit at its end), two small
    // layers per side, F16 weights, and a short text context so that even
    // the decoding fallbacks of a random model end within a second.
    tesk_test::SpeechModelOptions options;
    options.n_text_ctx = 16;
    if (!tesk_test::write_bytes(model_path, tesk_test::speech_model_file(options))) {
        fprintf(stderr, "make-tiny-model: cannot write %s\n", model_path.c_str());
        return 1;
    }

    // One second of a 440 Hz tone: 16 kHz, mono, 16-bit PCM.
    const uint32_t rate = 16000;
    testwav::Bytes samples;
    for (uint32_t i = 0; i < rate; i++) {
        const double v = 8000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * (double)i / rate);
        testwav::put_s16(samples, (int16_t)std::lround(v));
    }
    if (!tesk_test::write_bytes(wav_path, testwav::simple_wav(1, 1, rate, 16, samples))) {
        fprintf(stderr, "make-tiny-model: cannot write %s\n", wav_path.c_str());
        return 1;
    }
    fprintf(stderr, "make-tiny-model: wrote %s and %s\n", model_path.c_str(), wav_path.c_str());
    return 0;
}
