// WAV files for the tests and the tiny-model tool: builders of RIFF files
// chunk by chunk, sample encoders, and a temporary directory that cleans up
// after itself.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace testwav {

typedef std::vector<uint8_t> Bytes;

// Payload of a "fmt " chunk: 16 bytes, or 40 in the extensible form, whose
// sub-format identifier starts with sub_tag.
Bytes fmt_payload(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits);
Bytes fmt_extensible_payload(uint16_t sub_tag, uint16_t channels, uint32_t rate, uint16_t bits);

// A RIFF/WAVE file assembled from chunks in the order they are added. A chunk
// of odd size gets its pad byte; declared_size, when given, is written into
// the header in place of the payload's real size.
class RiffBuilder {
  public:
    RiffBuilder &chunk(const char id[4], const Bytes &payload);
    RiffBuilder &chunk(const char id[4], const Bytes &payload, uint32_t declared_size);
    Bytes bytes() const;

  private:
    Bytes body_;
};

// The common case: one "fmt " chunk then one "data" chunk.
Bytes simple_wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const Bytes &data);

void put_u8(Bytes &b, uint8_t v);
void put_s16(Bytes &b, int16_t v);
void put_s24(Bytes &b, int32_t v);  // low 24 bits of v
void put_s32(Bytes &b, int32_t v);
void put_f32(Bytes &b, float v);
void put_u16le(Bytes &b, uint16_t v);
void put_u32le(Bytes &b, uint32_t v);

// A fresh directory under the system's temporary directory, removed with all
// its files when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // Writes the bytes to a file of that name inside the directory; returns its path.
    std::string write(const std::string &name, const Bytes &bytes) const;

  private:
    std::string path_;
};

}  // namespace testwav
