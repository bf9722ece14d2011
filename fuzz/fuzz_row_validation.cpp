// Fuzz target for row validation: the first byte picks the element type (the
// 43 codes, retired slots, and unknown codes up to 63), the rest is the row,
// copied to memory of exactly its size. Any bytes give true or false, never a
// read past the row.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "tesk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // Codes up to 63: every value the type can hold in C++ (its enumerators
    // need six bits); a negative one would be undefined before the call.
    const int code = data[0] % 64;
    const size_t n = size - 1;
    std::unique_ptr<uint8_t[]> row(new uint8_t[n > 0 ? n : 1]);
    if (n > 0) memcpy(row.get(), data + 1, n);
    const bool ok = tesk_validate_row_data((tesk_type)code, n > 0 ? row.get() : nullptr, n);
    if (ok) {
        // A pass needs a known type and whole blocks.
        if (code >= TESK_TYPE_COUNT) abort();
        const size_t block = tesk_type_size((tesk_type)code);
        if (block == 0 || n % block != 0) abort();
    }
    return 0;
}
