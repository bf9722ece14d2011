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
// is empty, holds a NUL byte or the file cannot be opened. The model file is
// opened with it too.
FILE *cli_open_file_utf8(const std::string &path);

// Reads the file up to the bytes that decide its decoding (the whole file,
// unless it is no WAV or goes on past its "data" chunk) and decodes them, so
// that an endless input such as a device ends too. On success fills samples
// (which may end up empty) and returns true; on failure returns false with
// error set to one of the codes above. The file is closed on every path.
bool load_wav_mono16k(const std::string &path, std::vector<float> &samples, std::string &error);

// Whether the first n bytes of a file decide what cli_decode_wav makes of the
// whole file, whatever follows them: they are no RIFF/WAVE header, or the
// chunk walk reaches the "data" chunk and every byte the decoding may read is
// present. walk carries the walk's position between calls on one growing
// buffer; it starts at 0.
bool cli_wav_prefix_decides(const uint8_t *data, size_t n, size_t &walk);

// The decoding step on bytes already in memory: chunk walk, mix-down and
// resampling, with the same results and codes as load_wav_mono16k.
bool cli_decode_wav(const uint8_t *data, size_t size, std::vector<float> &samples, std::string &error);
