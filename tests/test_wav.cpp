// WAV reader: error codes, the chunk walk, every sample format, mix-down,
// resampling lengths and values, and headers that would ask for absurd memory.
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "wav.h"
#include "wav_writer.h"

using namespace testwav;

namespace {

struct LoadResult {
    bool ok;
    std::vector<float> samples;
    std::string error;
};

LoadResult load_bytes(const TempDir &dir, const Bytes &bytes) {
    LoadResult r;
    r.samples.push_back(123.0f);  // must be replaced, never appended to
    r.ok = load_wav_mono16k(dir.write("clip.wav", bytes), r.samples, r.error);
    return r;
}

Bytes s16_data(std::initializer_list<int16_t> values) {
    Bytes d;
    for (int16_t v : values) put_s16(d, v);
    return d;
}

// ---- failures --------------------------------------------------------------

struct ErrorCase {
    const char *name;
    Bytes bytes;
    const char *error;
};

Bytes first_bytes(const Bytes &b, size_t n) {
    return Bytes(b.begin(), b.begin() + n);
}

std::vector<ErrorCase> error_cases() {
    const Bytes good = simple_wav(1, 1, 16000, 16, s16_data({1, 2, 3}));
    Bytes riff_only = first_bytes(good, 12);
    Bytes not_riff = good;
    memcpy(not_riff.data(), "RIFX", 4);
    Bytes not_wave = good;
    memcpy(not_wave.data() + 8, "AVI ", 4);
    const Bytes d = s16_data({100, 200});
    return {
        {"empty file", Bytes(), CLI_WAV_NOT_WAV},
        {"eleven bytes", first_bytes(good, 11), CLI_WAV_NOT_WAV},
        {"not RIFF", not_riff, CLI_WAV_NOT_WAV},
        {"not WAVE", not_wave, CLI_WAV_NOT_WAV},
        {"only the identifiers", riff_only, CLI_WAV_UNSUPPORTED},
        {"no data chunk", RiffBuilder().chunk("fmt ", fmt_payload(1, 1, 16000, 16)).bytes(),
         CLI_WAV_UNSUPPORTED},
        {"data before fmt",
         RiffBuilder().chunk("data", d).chunk("fmt ", fmt_payload(1, 1, 16000, 16)).bytes(),
         CLI_WAV_UNSUPPORTED},
        {"zero channels", simple_wav(1, 0, 16000, 16, d), CLI_WAV_UNSUPPORTED},
        {"zero rate", simple_wav(1, 1, 0, 16, d), CLI_WAV_UNSUPPORTED},
        {"adpcm tag", simple_wav(2, 1, 16000, 16, d), CLI_WAV_UNSUPPORTED},
        {"4-bit pcm", simple_wav(1, 1, 16000, 4, d), CLI_WAV_UNSUPPORTED},
        {"64-bit float", simple_wav(3, 1, 16000, 64, d), CLI_WAV_UNSUPPORTED},
        {"24-bit float", simple_wav(3, 1, 16000, 24, d), CLI_WAV_UNSUPPORTED},
        {"8-bit float", simple_wav(3, 1, 16000, 8, d), CLI_WAV_UNSUPPORTED},
        {"extensible with an alaw sub-format",
         RiffBuilder().chunk("fmt ", fmt_extensible_payload(6, 1, 16000, 16)).chunk("data", d).bytes(),
         CLI_WAV_UNSUPPORTED},
        {"extensible cut before its sub-format",
         RiffBuilder()
             .chunk("fmt ", first_bytes(fmt_extensible_payload(1, 1, 16000, 16), 24))
             .chunk("data", d)
             .bytes(),
         CLI_WAV_UNSUPPORTED},
    };
}

TEST(WavReader, FailuresGiveTheirCodes) {
    TempDir dir;
    for (const ErrorCase &c : error_cases()) {
        SCOPED_TRACE(c.name);
        LoadResult r = load_bytes(dir, c.bytes);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_TRUE(r.samples.empty());
    }
}

TEST(WavReader, UnopenablePathsAreNotFound) {
    TempDir dir;
    std::vector<float> samples;
    std::string error;
    // A NUL byte ends the name the system sees: the part before it names a
    // file that exists, but not the one asked for.
    const std::string good = dir.write("good.wav", simple_wav(1, 1, 16000, 16, Bytes(64, 0)));
    ASSERT_TRUE(load_wav_mono16k(good, samples, error)) << error;
    const std::string paths[] = {"", dir.path() + "/missing.wav", dir.path(), good + std::string(1, '\0'),
                                 good + std::string("\0/../other.wav", 14)};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        error.clear();
        EXPECT_FALSE(load_wav_mono16k(path, samples, error));
        EXPECT_EQ(error, CLI_WAV_NOT_FOUND);
    }
}

TEST(WavReader, NonAsciiPathLoads) {
    namespace fs = std::filesystem;
    TempDir dir;
    // "κλιπ-ü.wav": a UTF-8 name the narrow open of Windows cannot reach.
    const fs::path file = fs::path(dir.path()) / fs::u8path("\xce\xba\xce\xbb\xce\xb9\xcf\x80-\xc3\xbc.wav");
    const Bytes bytes = simple_wav(1, 1, 16000, 16, s16_data({100, 200, 300}));
    {
        std::ofstream out(file, std::ios::binary);
        out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
        ASSERT_TRUE(out.good());
    }
    std::vector<float> samples;
    std::string error;
    ASSERT_TRUE(load_wav_mono16k(file.u8string(), samples, error)) << error;
    EXPECT_EQ(samples.size(), 3u);
}

// Headers whose rate or sizes would make the reader allocate far more than the
// file holds are refused or clipped, never turned into a huge allocation.
TEST(WavReader, AbsurdHeadersNeverAskForAbsurdMemory) {
    TempDir dir;
    Bytes frames(100000, 128);  // 100,000 silent 8-bit frames
    struct Case {
        const char *name;
        uint32_t rate;
        bool ok;
    } cases[] = {
        {"1 Hz would give 1.6e9 samples", 1, false},
        {"999 Hz is below the floor", 999, false},
        {"1000 Hz is accepted", 1000, true},
        {"4 GHz resamples to almost nothing", 4000000000u, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoadResult r = load_bytes(dir, simple_wav(1, 1, c.rate, 8, frames));
        EXPECT_EQ(r.ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error, CLI_WAV_UNSUPPORTED);
        }
    }
    EXPECT_EQ(load_bytes(dir, simple_wav(1, 1, 1000, 8, frames)).samples.size(), 1600000u);
    EXPECT_EQ(load_bytes(dir, simple_wav(1, 1, 4000000000u, 8, frames)).samples.size(), 0u);

    // A data size of 4 GiB - 1 over three frames decodes the three frames.
    LoadResult r = load_bytes(dir, RiffBuilder()
                                       .chunk("fmt ", fmt_payload(1, 1, 16000, 16))
                                       .chunk("data", s16_data({1, 2, 3}), 0xFFFFFFFFu)
                                       .bytes());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.samples.size(), 3u);

    // 65535 channels of 32-bit float: one frame would need 256 KiB, there is none.
    r = load_bytes(dir, simple_wav(3, 65535, 16000, 32, Bytes(1000, 0)));
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.samples.empty());
}

// ---- the chunk walk ----------------------------------------------------------

TEST(WavReader, ChunkWalk) {
    TempDir dir;
    const Bytes d = s16_data({16384, -16384, 8192});
    const Bytes fmt = fmt_payload(1, 1, 16000, 16);

    // An odd-sized chunk is followed by a pad byte the walk skips.
    LoadResult r = load_bytes(
        dir, RiffBuilder().chunk("LIST", Bytes{1, 2, 3}).chunk("fmt ", fmt).chunk("data", d).bytes());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.samples, (std::vector<float>{0.5f, -0.5f, 0.25f}));

    // A later fmt chunk replaces an earlier one.
    r = load_bytes(dir, RiffBuilder()
                            .chunk("fmt ", fmt_payload(2, 1, 16000, 16))
                            .chunk("fmt ", fmt)
                            .chunk("data", d)
                            .bytes());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.samples.size(), 3u);

    // Whatever follows the data chunk is never looked at.
    Bytes trailing =
        RiffBuilder().chunk("fmt ", fmt).chunk("data", d).chunk("fmt ", fmt_payload(9, 0, 0, 0)).bytes();
    r = load_bytes(dir, trailing);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.samples.size(), 3u);

    // A partial last frame is dropped; an empty data chunk is a success.
    Bytes partial = d;
    partial.push_back(0x7F);
    r = load_bytes(dir, simple_wav(1, 1, 16000, 16, partial));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.samples.size(), 3u);
    for (const Bytes &data : {Bytes(), Bytes{0x7F}}) {
        r = load_bytes(dir, simple_wav(1, 1, 16000, 16, data));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.samples.empty());
    }
}

// ---- where reading stops ------------------------------------------------------

LoadResult decode(const Bytes &b, size_t n) {
    LoadResult r;
    r.ok = cli_decode_wav(b.data(), n, r.samples, r.error);
    return r;
}

// Whenever a prefix of a file is said to decide its decoding, decoding the
// prefix gives what decoding the whole file gives; the walk carried over a
// growing buffer says the same as a fresh one.
TEST(WavReader, APrefixThatDecidesDecodesAsTheWholeFile) {
    const Bytes good_fmt = fmt_payload(1, 1, 16000, 16);
    const Bytes d = s16_data({100, -200, 300, -400});
    std::vector<Bytes> files = {
        simple_wav(1, 1, 16000, 16, d),
        simple_wav(1, 2, 44100, 16, d),
        RiffBuilder().chunk("LIST", Bytes{1, 2, 3}).chunk("fmt ", good_fmt).chunk("data", d).bytes(),
        RiffBuilder().chunk("fmt ", good_fmt).chunk("data", d).chunk("fmt ", fmt_payload(9, 0, 0, 0)).bytes(),
        RiffBuilder().chunk("fmt ", good_fmt).chunk("data", d, 0xFFFFFFFFu).bytes(),
        RiffBuilder().chunk("fmt ", fmt_extensible_payload(3, 1, 16000, 32)).chunk("data", d).bytes(),
        // An empty "fmt " chunk just before a short "data" chunk: its fields
        // are read from the bytes after it, up to past the data, so those
        // bytes decide whether it replaces the good one.
        RiffBuilder().chunk("fmt ", good_fmt).chunk("fmt ", Bytes()).chunk("data", s16_data({1})).bytes(),
    };
    files.back().resize(files.back().size() + 40, 0x11);
    for (const ErrorCase &c : error_cases()) files.push_back(c.bytes);
    // Files changed at random: sizes and identifiers of the chunks disturbed.
    std::mt19937 rng(7);
    const size_t known = files.size();
    for (int i = 0; i < 400; i++) {
        Bytes f = files[rng() % known];
        if (f.empty()) continue;
        const int changes = 1 + (int)(rng() % 3);
        for (int k = 0; k < changes; k++) {
            const size_t at = rng() % (f.size() < 48 ? f.size() : 48);
            f[at] = (uint8_t)(rng() % 4 == 0 ? rng() : f[at] ^ (1u << (rng() % 8)));
        }
        if (rng() % 2) f.resize(f.size() + rng() % 64, (uint8_t)rng());
        files.push_back(f);
    }

    int decided = 0;
    for (size_t i = 0; i < files.size(); i++) {
        const Bytes &f = files[i];
        SCOPED_TRACE(testing::Message() << "file " << i << ", " << f.size() << " bytes");
        const LoadResult whole = decode(f, f.size());
        size_t walk = 0;
        for (size_t n = 0; n <= f.size(); n++) {
            size_t fresh = 0;
            const bool decides = cli_wav_prefix_decides(f.data(), n, walk);
            ASSERT_EQ(decides, cli_wav_prefix_decides(f.data(), n, fresh)) << n;
            if (!decides) continue;
            decided++;
            const LoadResult part = decode(f, n);
            ASSERT_EQ(part.ok, whole.ok) << n;
            ASSERT_EQ(part.error, whole.error) << n;
            // Bit for bit: float samples may be NaN.
            ASSERT_EQ(part.samples.size(), whole.samples.size()) << n;
            if (!part.samples.empty()) {
                ASSERT_EQ(
                    memcmp(part.samples.data(), whole.samples.data(), part.samples.size() * sizeof(float)), 0)
                    << n;
            }
            break;  // a longer prefix only adds bytes nobody reads
        }
    }
    EXPECT_GT(decided, 200);

    // The empty "fmt " chunk's fields lie past the data's last byte: those
    // bytes must be in before the prefix decides.
    const Bytes &quirk = files[6];
    const size_t data_at = quirk.size() - 40 - 10;
    size_t walk = 0;
    EXPECT_FALSE(cli_wav_prefix_decides(quirk.data(), data_at + 10, walk));
    EXPECT_TRUE(cli_wav_prefix_decides(quirk.data(), data_at + 26, walk));
}

#ifndef _WIN32
// An input that never ends (a device, a pipe whose writer goes on) is read
// only as far as its bytes decide; the server then answers and goes on.
TEST(WavReader, EndlessInputsEnd) {
    std::vector<float> samples;
    std::string error;
    if (access("/dev/zero", R_OK) == 0) {
        EXPECT_FALSE(load_wav_mono16k("/dev/zero", samples, error));
        EXPECT_EQ(error, CLI_WAV_NOT_WAV);
    }

    TempDir dir;
    const std::string fifo = dir.path() + "/endless.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A WAV file whose data chunk is followed by zeros for ever.
    const Bytes head = simple_wav(1, 1, 16000, 16, s16_data({16384, -16384, 8192}));
    void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);
    std::thread writer([&]() {
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        const Bytes zeros(65536, 0);
        bool ok = write(fd, head.data(), head.size()) == (ssize_t)head.size();
        while (ok) ok = write(fd, zeros.data(), zeros.size()) > 0;  // until the reader closes
        close(fd);
    });
    const bool ok = load_wav_mono16k(fifo, samples, error);
    writer.join();
    signal(SIGPIPE, old_pipe);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(samples, (std::vector<float>{0.5f, -0.5f, 0.25f}));
}
#endif

// ---- sample formats ----------------------------------------------------------

struct FormatCase {
    const char *name;
    Bytes file;
    std::vector<float> expected;
};

std::vector<FormatCase> format_cases() {
    Bytes u8{128, 0, 255, 192};
    Bytes s16 = s16_data({0, -32768, 32767, 16384});
    Bytes s24;
    for (int32_t v : {0, -8388608, 8388607, 4194304}) put_s24(s24, v);
    Bytes s32;
    for (int32_t v : {0, INT32_MIN, INT32_MAX, 1 << 30}) put_s32(s32, v);
    Bytes f32;
    for (float v : {0.25f, -1.5f, 3.0f}) put_f32(f32, v);
    Bytes stereo_cancel;  // left 0.5, right -0.5
    for (int i = 0; i < 4; i++) {
        put_s16(stereo_cancel, 16384);
        put_s16(stereo_cancel, -16384);
    }
    Bytes three_channels;  // 0.5, 0.25, -0.25 -> mean 1/6
    for (float v : {0.5f, 0.25f, -0.25f}) put_f32(three_channels, v);
    const float sixth = (0.5f + 0.25f + -0.25f) / 3.0f;

    return {
        {"u8", simple_wav(1, 1, 16000, 8, u8), {0.0f, -1.0f, 127.0f / 128.0f, 0.5f}},
        {"s16", simple_wav(1, 1, 16000, 16, s16), {0.0f, -1.0f, 32767.0f / 32768.0f, 0.5f}},
        {"s24", simple_wav(1, 1, 16000, 24, s24), {0.0f, -1.0f, 8388607.0f / 8388608.0f, 0.5f}},
        {"s32", simple_wav(1, 1, 16000, 32, s32), {0.0f, -1.0f, 1.0f, 0.5f}},
        {"f32 kept as stored, not clamped", simple_wav(3, 1, 16000, 32, f32), {0.25f, -1.5f, 3.0f}},
        {"extensible float",
         RiffBuilder().chunk("fmt ", fmt_extensible_payload(3, 1, 16000, 32)).chunk("data", f32).bytes(),
         {0.25f, -1.5f, 3.0f}},
        {"extensible pcm",
         RiffBuilder().chunk("fmt ", fmt_extensible_payload(1, 1, 16000, 16)).chunk("data", s16).bytes(),
         {0.0f, -1.0f, 32767.0f / 32768.0f, 0.5f}},
        {"stereo cancelling to silence", simple_wav(1, 2, 16000, 16, stereo_cancel), {0, 0, 0, 0}},
        {"three channels averaged", simple_wav(3, 3, 16000, 32, three_channels), {sixth}},
    };
}

TEST(WavReader, SampleFormats) {
    TempDir dir;
    for (const FormatCase &c : format_cases()) {
        SCOPED_TRACE(c.name);
        LoadResult r = load_bytes(dir, c.file);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.samples, c.expected);
    }
}

// Depths that do not fill their last byte are stored in whole bytes with the
// valid bits at the top (12 bits in 2 bytes, 20 in 3, 36 in 5): the reader
// steps by those bytes and reads the value from them. The buffer is allocated
// to the exact size so a sanitizer run catches any read past the data.
TEST(WavReader, UnusualPcmDepthsReadWholeBytes) {
    struct Case {
        uint16_t bits;
        size_t bytes;
    } cases[] = {{12, 2}, {20, 3}, {36, 5}, {40, 5}, {64, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bits);
        // Three frames: +1/2, -1/4 and the most negative value, written as
        // the top bytes of each sample; lower bytes are zero padding.
        Bytes data;
        for (uint8_t top : {0x40, 0xE0, 0x80}) {
            for (size_t k = 0; k + 1 < c.bytes; k++) data.push_back(0);
            data.push_back(top);
        }
        Bytes file = simple_wav(1, 1, 16000, c.bits, data);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[file.size()]);
        memcpy(exact.get(), file.data(), file.size());
        std::vector<float> samples;
        std::string error;
        ASSERT_TRUE(cli_decode_wav(exact.get(), file.size(), samples, error)) << error;
        EXPECT_EQ(samples, (std::vector<float>{0.5f, -0.25f, -1.0f}));
    }

    // A 20-bit stereo file of 155 frames at 16 kHz (9.7 ms) gives 155 samples,
    // the mean of its two channels.
    Bytes data;
    for (int i = 0; i < 155; i++) {
        put_s24(data, (i % 2 ? 0x400000 : -0x400000) & ~0xF);  // +-1/2, low 4 bits unused
        put_s24(data, 0);
    }
    TempDir dir;
    LoadResult r = load_bytes(dir, simple_wav(1, 2, 16000, 20, data));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.samples.size(), 155u);
    EXPECT_EQ(r.samples[0], -0.25f);
    EXPECT_EQ(r.samples[1], 0.25f);
}

// ---- resampling --------------------------------------------------------------

TEST(WavReader, ResampledLengths) {
    TempDir dir;
    struct Case {
        uint32_t rate;
        size_t frames;
        size_t expected;
    } cases[] = {
        {44100, 44100, 16000}, {8000, 1, 2},       {8000, 0, 0},  {48000, 2, 0},
        {48000, 3, 1},         {22050, 1000, 725}, {32000, 7, 3}, {11025, 11025, 16000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frames << " frames");
        LoadResult r = load_bytes(dir, simple_wav(1, 1, c.rate, 8, Bytes(c.frames, 128)));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.samples.size(), c.expected);
    }
}

TEST(WavReader, ResampledValuesInterpolateLinearly) {
    TempDir dir;
    // One frame at 8 kHz becomes two copies of it.
    LoadResult r = load_bytes(dir, simple_wav(1, 1, 8000, 16, s16_data({16384})));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.samples, (std::vector<float>{0.5f, 0.5f}));

    // A ramp at 8 kHz: every second output is the midpoint of its neighbours,
    // and the last input frame is held at the end.
    Bytes ramp;
    for (float v : {0.0f, 1.0f, 3.0f, 7.0f}) put_f32(ramp, v);
    r = load_bytes(dir, simple_wav(3, 1, 8000, 32, ramp));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.samples, (std::vector<float>{0.0f, 0.5f, 1.0f, 2.0f, 3.0f, 5.0f, 7.0f, 7.0f}));

    // 48 kHz to 16 kHz takes every third frame.
    Bytes down;
    for (int i = 0; i < 9; i++) put_f32(down, (float)i);
    r = load_bytes(dir, simple_wav(3, 1, 48000, 32, down));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.samples, (std::vector<float>{0.0f, 3.0f, 6.0f}));

    // 44.1 kHz: compare with the formula computed here in double precision.
    Bytes sine;
    std::vector<float> in;
    for (int i = 0; i < 441; i++) {
        in.push_back((float)std::sin(i * 0.05));
        put_f32(sine, in.back());
    }
    r = load_bytes(dir, simple_wav(3, 1, 44100, 32, sine));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.samples.size(), 160u);
    for (size_t k = 0; k < r.samples.size(); k++) {
        const double t = (double)k * 44100 / 16000.0;
        size_t i0 = (size_t)std::floor(t);
        const double frac = t - (double)i0;
        const size_t i1 = std::min(i0 + 1, in.size() - 1);
        EXPECT_EQ(r.samples[k], (float)(in[i0] * (1.0 - frac) + in[i1] * frac)) << k;
    }
}

}  // namespace
