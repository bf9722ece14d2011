// Fuzz target for the speech model loader: the bytes are loaded from a memory
// buffer or, for inputs whose byte sum is odd, through a reader callback that
// hands them over a few bytes at a time (so the loader cannot tell their
// size). A failed load must say why in an error line.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "fuzz_log.h"
#include "fuzz_model_reader.h"
#include "vadavur.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    unsigned sum = 0;
    for (size_t i = 0; i < size; i++) sum += data[i];

    vadavur_context_params params = vadavur_context_params_defaults();
    params.use_gpu = false;
    fuzz_log::reset();
    vadavur_context *ctx = nullptr;
    if (sum % 2 == 0) {
        std::vector<uint8_t> copy(data, data + size);
        ctx = vadavur_init_from_buffer_with_params_no_state(copy.data(), copy.size(), params);
    } else {
        fuzz_reader::short_reader r = fuzz_reader::over(data, size, 7);
        vadavur_model_reader reader = fuzz_reader::model_reader(r);
        ctx = vadavur_init_with_params_no_state(&reader, params);
    }
    fuzz_log::check(ctx != nullptr);
    vadavur_context_destroy(ctx);
    return 0;
}
