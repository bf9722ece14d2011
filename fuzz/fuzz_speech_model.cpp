// Fuzz target for the speech model loader: the bytes are loaded from a memory
// buffer or, for inputs whose byte sum is odd, through a reader callback that hands
// them over a few bytes at a time. A failed load must say why in an error
// line. (One load per input: a load that gets through the header builds some
// 50,000 token texts, the bulk of the time.)
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_log.h"
#include "vadavur.h"

namespace {

// Delivers at most `step` bytes per read, cycling the step from 1 to 7, like
// a pipe that has only part of the request ready.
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
    r->step = r->step % 7 + 1;
    if (n > 0) memcpy(output, r->data + r->offset, n);
    r->offset += n;
    return n;
}

bool short_eof(void *ctx) {
    const short_reader *r = (const short_reader *)ctx;
    return r->offset >= r->size;
}

void short_close(void *) {}

// Loads, checks the failure report, frees.
void load_and_check(vadavur_context *(*load)(void *), void *arg) {
    fuzz_log::reset();
    vadavur_context *ctx = load(arg);
    const fuzz_log::capture c = fuzz_log::current();
    if (ctx == nullptr && c.errors == 0) abort();  // a failure nobody reported
    if (c.bad_prefix) abort();
    vadavur_context_destroy(ctx);
}

vadavur_context_params cpu_params() {
    vadavur_context_params params = vadavur_context_params_defaults();
    params.use_gpu = false;
    return params;
}

struct buffer_arg {
    uint8_t *data;
    size_t size;
};

vadavur_context *load_from_buffer(void *arg) {
    buffer_arg *b = (buffer_arg *)arg;
    return vadavur_init_from_buffer_with_params_no_state(b->data, b->size, cpu_params());
}

vadavur_context *load_from_reader(void *arg) {
    vadavur_model_reader reader;
    reader.context = arg;
    reader.read = short_read;
    reader.eof = short_eof;
    reader.close = short_close;
    return vadavur_init_with_params_no_state(&reader, cpu_params());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    unsigned sum = 0;
    for (size_t i = 0; i < size; i++) sum += data[i];
    if (sum % 2 == 0) {
        std::vector<uint8_t> copy(data, data + size);
        buffer_arg b = {copy.data(), copy.size()};
        load_and_check(load_from_buffer, &b);
    } else {
        short_reader r = {data, size, 0, size % 7 + 1};
        load_and_check(load_from_reader, &r);
    }
    return 0;
}
