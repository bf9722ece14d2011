// RIFF/WAVE builders and a self-removing temporary directory.
#include "wav_writer.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testwav {

namespace {
// Grows b and copies n bytes; the copy is skipped when n is zero, so an empty payload adds
// nothing.
void put_raw(Bytes &b, const void *p, size_t n) {
    const size_t at = b.size();
    b.resize(at + n);
    if (n > 0) memcpy(b.data() + at, p, n);
}
}  // namespace

void put_u8(Bytes &b, uint8_t v) {
    b.push_back(v);
}
void put_u16le(Bytes &b, uint16_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
void put_u32le(Bytes &b, uint32_t v) {
    for (int k = 0; k < 4; k++) b.push_back((uint8_t)(v >> (8 * k)));
}
void put_s16(Bytes &b, int16_t v) {
    put_u16le(b, (uint16_t)v);
}
// Writes the low three bytes of the two's-complement value, little-endian, e.g. -1 gives FF FF FF.
void put_s24(Bytes &b, int32_t v) {
    for (int k = 0; k < 3; k++) b.push_back((uint8_t)((uint32_t)v >> (8 * k)));
}
void put_s32(Bytes &b, int32_t v) {
    put_u32le(b, (uint32_t)v);
}
// Copies the float's bit pattern with memcpy and writes it as a little-endian uint32.
void put_f32(Bytes &b, float v) {
    uint32_t u;
    memcpy(&u, &v, 4);
    put_u32le(b, u);
}

// Block size is channels times bytes per sample rounded up; one 16-bit channel gives 2 and, at
// 16000 Hz, a byte rate of 32000, while 12 bits also rounds up to 2.
Bytes fmt_payload(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    Bytes p;
    const uint16_t block = (uint16_t)(channels * ((bits + 7) / 8));
    put_u16le(p, tag);
    put_u16le(p, channels);
    put_u32le(p, rate);
    put_u32le(p, rate * block);
    put_u16le(p, block);
    put_u16le(p, bits);
    return p;
}

Bytes fmt_extensible_payload(uint16_t sub_tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    Bytes p = fmt_payload(0xFFFE, channels, rate, bits);
    // The 22 counts the valid-bits field, the mask and the 16-byte sub-format identifier that
    // follow.
    put_u16le(p, 22);    // extension size
    put_u16le(p, bits);  // valid bits
    put_u32le(p, 0);     // channel mask
    // Sub-format identifier: the tag, then the fixed tail of the usual GUID.
    static const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                     0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    put_u16le(p, sub_tag);
    put_raw(p, tail, sizeof(tail));
    return p;
}

RiffBuilder &RiffBuilder::chunk(const char id[4], const Bytes &payload) {
    return chunk(id, payload, (uint32_t)payload.size());
}

// The declared size may differ from the payload so tests can build malformed chunks; odd payloads
// get a zero pad byte that the size does not count.
RiffBuilder &RiffBuilder::chunk(const char id[4], const Bytes &payload, uint32_t declared_size) {
    put_raw(body_, id, 4);
    put_u32le(body_, declared_size);
    put_raw(body_, payload.data(), payload.size());
    if (payload.size() & 1) body_.push_back(0);
    return *this;
}

Bytes RiffBuilder::bytes() const {
    Bytes out;
    put_raw(out, "RIFF", 4);
    // The RIFF size counts the four "WAVE" bytes plus all chunks.
    put_u32le(out, (uint32_t)(4 + body_.size()));
    put_raw(out, "WAVE", 4);
    put_raw(out, body_.data(), body_.size());
    return out;
}

Bytes simple_wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const Bytes &data) {
    return RiffBuilder().chunk("fmt ", fmt_payload(tag, channels, rate, bits)).chunk("data", data).bytes();
}

TempDir::TempDir() {
    namespace fs = std::filesystem;
    // Names combine a steady-clock stamp with a process-wide atomic counter; create_directory
    // returns false when the name exists, so up to 100 names are tried before throwing.
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0; attempt < 100; attempt++) {
        fs::path p = fs::temp_directory_path() /
                     ("tesk-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        if (fs::create_directory(p)) {
            path_ = p.string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &name, const Bytes &bytes) const {
    const std::string file = (std::filesystem::path(path_) / name).string();
    std::ofstream out(file, std::ios::binary);
    out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
    // Checked once after the write, so a failed open or a short write both throw; on success the
    // full path is returned.
    if (!out) throw std::runtime_error("cannot write " + file);
    return file;
}

}  // namespace testwav
