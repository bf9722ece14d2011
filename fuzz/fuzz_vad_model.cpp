// Fuzz target for the voice-activity model loader: the bytes are handed over
// through a reader callback a few bytes at a time; any input gives a context
// or a failed load with an error line.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_log.h"
#include "vadavur-vad.h"
#include "vadavur.h"

namespace {

// At most `step` bytes per read, the step cycling from 1 to 5.
struct short_reader {
    const uint8_t *data;
    size_t size;
    size_t offset;
    size_t step;
};

size_t short_read(void *ctx, void *output, size_t read_size) {
    short_reader *r = (short_reader *)ctx;
    size_t n = r->size - r->offset;
    if (n > read_size) n = read_size;
    if (n > r->step) n = r->step;
    r->step = r->step % 5 + 1;
    if (n > 0) memcpy(output, r->data + r->offset, n);
    r->offset += n;
    return n;
}

bool short_eof(void *ctx) {
    const short_reader *r = (const short_reader *)ctx;
    return r->offset >= r->size;
}

void short_close(void *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_log::reset();
    short_reader r = {data, size, 0, size % 5 + 1};
    vadavur_model_reader reader;
    reader.context = &r;
    reader.read = short_read;
    reader.eof = short_eof;
    reader.close = short_close;
    vadavur_vad_context_params params = vadavur_vad_default_context_params();
    params.n_threads = 1;
    vadavur_vad_context *ctx = vadavur_vad_init_with_params(&reader, params);
    const fuzz_log::capture c = fuzz_log::current();
    if (ctx == nullptr && c.errors == 0) abort();  // a failure nobody reported
    if (c.bad_prefix) abort();
    vadavur_vad_context_destroy(ctx);
    return 0;
}
