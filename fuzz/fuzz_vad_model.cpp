// Fuzz target for the voice-activity model loader: the bytes are handed over
// through a reader callback a few bytes at a time; any input gives a context
// or a failed load with an error line.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_log.h"
#include "fuzz_model_reader.h"
#include "vadavur-vad.h"
#include "vadavur.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_log::reset();
    fuzz_reader::short_reader r = fuzz_reader::over(data, size, 5);
    vadavur_model_reader reader = fuzz_reader::model_reader(r);
    vadavur_vad_context_params params = vadavur_vad_default_context_params();
    params.n_threads = 1;
    vadavur_vad_context *ctx = vadavur_vad_init_with_params(&reader, params);
    fuzz_log::check(ctx != nullptr);
    vadavur_vad_context_destroy(ctx);
    return 0;
}
