// WAV reading for the front end: the file is read into memory up to the end
// of its "data" chunk, the RIFF chunks are walked up to "data", each frame is
// averaged to one value and the result is resampled linearly to 16 kHz.
#include "wav.h"

#include <stdint.h>
#include <string.h>

#include <cmath>
#include <new>

#include "platform.h"

namespace {

constexpr uint32_t kTargetRate = 16000;
// Below this rate one input frame would turn into more than 16 output samples,
// so a small file could ask for gigabytes; no usable recording is that slow.
constexpr uint32_t kMinRate = 1000;
// The engine takes the sample count as a signed 32-bit integer.
constexpr uint64_t kMaxSamples = INT32_MAX;
constexpr size_t kReadPiece = 65536;

// Bytes of a chunk's identifier and size.
constexpr size_t kChunkHeader = 8;
// Ends of the "fmt " fields the walk reads, from the chunk's start: the
// plain fields, then the extensible form's sub-format tag.
constexpr size_t kFmtFieldsEnd = 24;
constexpr size_t kFmtSubFormatEnd = 34;
// Bytes past the start of a "data" chunk that the fields of a "fmt " chunk
// just before it may reach (an empty one ends where "data" starts), which
// the walk reads whenever the file holds those bytes.
constexpr size_t kFmtReachPastData = kFmtSubFormatEnd - kChunkHeader;

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;

uint16_t read_u16(const uint8_t *p) {
    return (uint16_t)(p[0] | p[1] << 8);
}
uint32_t read_u32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

bool riff_wave_header(const uint8_t *data, size_t n) {
    return n >= 12 && memcmp(data, "RIFF", 4) == 0 && memcmp(data + 8, "WAVE", 4) == 0;
}

// Where the chunk after the one at `at` starts: chunks of odd size are padded.
size_t next_chunk(size_t at, uint32_t size) {
    return at + kChunkHeader + (size_t)size + (size & 1);
}

// One integer PCM sample of `bytes` bytes. One byte is unsigned around 128;
// wider samples are signed and scaled from their top (at most) four bytes, so
// 16-, 24- and 32-bit samples read exactly as value / 2^(bits-1), and depths
// that fill their last byte only partly (12 bits in 2 bytes, 20 in 3) read
// right too, since writers put the valid bits at the top of the sample.
float pcm_sample(const uint8_t *p, size_t bytes) {
    if (bytes == 1) return (float)((int)p[0] - 128) / 128.0f;
    const size_t take = bytes < 4 ? bytes : 4;
    const uint8_t *top = p + bytes - take;
    uint32_t u = 0;
    for (size_t k = 0; k < take; k++) u |= (uint32_t)top[k] << (32 - 8 * take + 8 * k);
    return (float)(int32_t)u * (1.0f / 2147483648.0f);
}

float float_sample(const uint8_t *p) {
    float f;
    memcpy(&f, p, sizeof(f));
    return f;
}

struct wav_format {
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
};

// Bytes one sample occupies: whole bytes, so a 12-bit sample takes 2 and a
// 20-bit one 3, as the block alignment of such files says.
size_t sample_bytes_of(const wav_format &f) {
    return ((size_t)f.bits + 7) / 8;
}

bool format_usable(const wav_format &f) {
    if (f.channels == 0 || f.rate == 0 || f.bits < 8) return false;
    if (f.tag == kTagFloat) return f.bits == 32;
    return f.tag == kTagPcm;
}

// Frames of the data chunk averaged to one value each.
void mix_down(const wav_format &f, const uint8_t *data, size_t frames, std::vector<float> &mono) {
    const size_t sample_bytes = sample_bytes_of(f);
    const size_t frame_bytes = sample_bytes * f.channels;
    const bool is_float = f.tag == kTagFloat;
    const float channels = (float)f.channels;
    mono.resize(frames);
    for (size_t i = 0; i < frames; i++) {
        const uint8_t *frame = data + i * frame_bytes;
        float sum = 0.0f;
        for (size_t c = 0; c < f.channels; c++) {
            const uint8_t *s = frame + c * sample_bytes;
            sum += is_float ? float_sample(s) : pcm_sample(s, sample_bytes);
        }
        mono[i] = sum / channels;
    }
}

void resample_linear(const std::vector<float> &in, uint32_t rate, size_t out_len, std::vector<float> &out) {
    out.resize(out_len);
    const size_t last = in.size() - 1;
    for (size_t k = 0; k < out_len; k++) {
        const double t = (double)k * rate / (double)kTargetRate;
        size_t i0 = (size_t)std::floor(t);
        if (i0 > last) i0 = last;
        const double frac = t - (double)i0;
        const size_t i1 = i0 + 1 > last ? last : i0 + 1;
        out[k] = (float)((double)in[i0] * (1.0 - frac) + (double)in[i1] * frac);
    }
}

// Decodes the "data" chunk whose bytes start at data, given the format read
// so far.
bool decode_data(const wav_format &f, const uint8_t *data, size_t data_len, std::vector<float> &samples,
                 std::string &error) {
    if (!format_usable(f) || f.rate < kMinRate) {
        error = CLI_WAV_UNSUPPORTED;
        return false;
    }
    const size_t frame_bytes = sample_bytes_of(f) * f.channels;
    const size_t frames = data_len / frame_bytes;
    const uint64_t out_len =
        f.rate == kTargetRate ? frames : (uint64_t)std::floor((double)frames * kTargetRate / (double)f.rate);
    if (out_len > kMaxSamples) {
        error = CLI_WAV_UNSUPPORTED;
        return false;
    }
    samples.clear();
    if (out_len == 0) return true;
    if (f.rate == kTargetRate) {
        mix_down(f, data, frames, samples);
        return true;
    }
    std::vector<float> mono;
    mix_down(f, data, frames, mono);
    resample_linear(mono, f.rate, (size_t)out_len, samples);
    return true;
}

}  // namespace

FILE *cli_open_file_utf8(const std::string &path) {
    // No file has a name with a NUL byte in it; the system would see only
    // the part before it, which names some other file.
    if (path.empty() || path.find('\0') != std::string::npos) return nullptr;
    // Invalid UTF-8 is not refused here: the open itself decides whether
    // such a name exists.
    return tesk::platform::fopen_utf8_lossy(path.c_str(), "rb");
}

bool cli_wav_prefix_decides(const uint8_t *data, size_t n, size_t &walk) {
    if (n < 12) return false;
    if (!riff_wave_header(data, n)) return true;
    if (walk < 12) walk = 12;
    while (walk + kChunkHeader <= n) {
        const uint8_t *chunk = data + walk;
        const uint32_t size = read_u32(chunk + 4);
        if (memcmp(chunk, "data", 4) == 0) {
            const size_t whole = kChunkHeader + (size_t)size;
            return n - walk >= (whole > kFmtReachPastData ? whole : kFmtReachPastData);
        }
        walk = next_chunk(walk, size);
    }
    return false;
}

bool cli_decode_wav(const uint8_t *data, size_t n, std::vector<float> &samples, std::string &error) {
    samples.clear();
    if (!riff_wave_header(data, n)) {
        error = CLI_WAV_NOT_WAV;
        return false;
    }
    wav_format f;
    size_t b = 12;
    while (b + kChunkHeader <= n) {
        const uint8_t *chunk = data + b;
        const uint32_t size = read_u32(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0 && b + kFmtFieldsEnd <= n) {
            f.tag = read_u16(chunk + 8);
            f.channels = read_u16(chunk + 10);
            f.rate = read_u32(chunk + 12);
            f.bits = read_u16(chunk + 22);
            if (f.tag == kTagExtensible && size > 25 && b + kFmtSubFormatEnd <= n)
                f.tag = read_u16(chunk + 32);
        } else if (memcmp(chunk, "data", 4) == 0) {
            const size_t present = n - (b + kChunkHeader);
            const size_t data_len = size < present ? size : present;
            return decode_data(f, chunk + kChunkHeader, data_len, samples, error);
        }
        b = next_chunk(b, size);
    }
    error = CLI_WAV_UNSUPPORTED;
    return false;
}

bool load_wav_mono16k(const std::string &path, std::vector<float> &samples, std::string &error) {
    samples.clear();
    FILE *file = cli_open_file_utf8(path);
    if (file == nullptr) {
        error = CLI_WAV_NOT_FOUND;
        return false;
    }
    try {
        std::vector<uint8_t> bytes;
        size_t walk = 0;
        for (;;) {
            const size_t have = bytes.size();
            bytes.resize(have + kReadPiece);
            const size_t got = fread(bytes.data() + have, 1, kReadPiece, file);
            bytes.resize(have + got);
            if (got == 0 || cli_wav_prefix_decides(bytes.data(), bytes.size(), walk)) break;
        }
        // Some systems open a directory and only fail on reading it.
        const bool unreadable = bytes.empty() && ferror(file);
        fclose(file);
        file = nullptr;
        if (unreadable) {
            error = CLI_WAV_NOT_FOUND;
            return false;
        }
        return cli_decode_wav(bytes.data(), bytes.size(), samples, error);
    } catch (const std::bad_alloc &) {
        // A recording too large to hold is refused, not a crash.
        if (file != nullptr) fclose(file);
        samples.clear();
        samples.shrink_to_fit();
        error = CLI_WAV_UNSUPPORTED;
        return false;
    }
}
