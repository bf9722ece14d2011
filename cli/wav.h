// WAV reader of the front end: RIFF/WAVE files with integer PCM of 8 bits and
// up (each sample in whole bytes) or 32-bit float (plain or extensible
// format), mixed down to one channel and resampled linearly to 16 kHz.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

// Error codes, sent back unchanged inside the front end's error reply.
#define CLI_WAV_NOT_FOUND "audio_not_found"
#define CLI_WAV_NOT_WAV "not_wav"
#define CLI_WAV_UNSUPPORTED "unsupported_wav"

// Opens a file named by a UTF-8 path for binary reading; null when the path
// is empty or the file cannot be opened. The model file is opened with it too.
FILE *cli_open_file_utf8(const std::string &path);

// Reads the whole file and decodes it. On success fills samples (which may
// end up empty) and returns true; on failure returns false with error set to
// one of the codes above. The file is closed on every path.
bool load_wav_mono16k(const std::string &path, std::vector<float> &samples, std::string &error);

// The decoding step on bytes already in memory: chunk walk, mix-down and
// resampling, with the same results and codes as load_wav_mono16k.
bool cli_decode_wav(const uint8_t *data, size_t size, std::vector<float> &samples, std::string &error);
