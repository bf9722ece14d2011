// Fuzz target for the WAV reader: any bytes give samples or one of the three
// error codes, never a read outside the given bytes, and never more samples
// than the bytes can describe; the prefix at which reading a file stops
// decodes as the whole.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<float> samples;
    std::string error;
    const bool ok = cli_decode_wav(data, size, samples, error);
    if (ok) {
        // Each input frame takes at least one byte and the lowest accepted
        // rate (1 kHz) turns one frame into 16 samples, plus one for rounding.
        if (samples.size() > 16 * size + 16) abort();
    } else {
        if (!samples.empty()) abort();
        if (error != CLI_WAV_NOT_WAV && error != CLI_WAV_UNSUPPORTED) abort();
    }
    size_t walk = 0;
    for (size_t n = 0; n <= size; n++) {
        if (!cli_wav_prefix_decides(data, n, walk)) continue;
        std::vector<float> part;
        std::string part_error;
        if (cli_decode_wav(data, n, part, part_error) != ok || part.size() != samples.size()) abort();
        if (!ok && part_error != error) abort();
        if (!part.empty() && memcmp(part.data(), samples.data(), part.size() * sizeof(float)) != 0) abort();
        break;
    }
    return 0;
}
