// Model reader shared by the model-loader fuzz targets: hands the input over
// a few bytes per read, like a pipe that has only part of it ready, so the
// loaders' handling of short reads is fuzzed too.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "vadavur.h"

namespace fuzz_reader {

// Delivers at most `step` bytes per read, the step cycling from 1 to max_step.
struct short_reader {
    const uint8_t *data;
    size_t size;
    size_t offset;
    size_t step;
    size_t max_step;
};

inline short_reader over(const uint8_t *data, size_t size, size_t max_step) {
    return short_reader{data, size, 0, size % max_step + 1, max_step};
}

inline size_t read(void *ctx, void *output, size_t read_size) {
    short_reader *r = (short_reader *)ctx;
    size_t n = r->size - r->offset;
    if (n > read_size) n = read_size;
    if (n > r->step) n = r->step;
    r->step = r->step % r->max_step + 1;
    if (n > 0) memcpy(output, r->data + r->offset, n);
    r->offset += n;
    return n;
}

inline bool eof(void *ctx) {
    const short_reader *r = (const short_reader *)ctx;
    return r->offset >= r->size;
}

inline void close(void *) {}

inline vadavur_model_reader model_reader(short_reader &r) {
    vadavur_model_reader reader;
    reader.context = &r;
    reader.read = read;
    reader.eof = eof;
    reader.close = close;
    return reader;
}

}  // namespace fuzz_reader
