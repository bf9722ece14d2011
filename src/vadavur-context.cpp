// Context parameters, the context entry points (reader, file, memory; with
// or without a default state), the two model readers they supply, and the
// release of a context.
#include <string.h>

#include <exception>
#include <fstream>

#include "tesk-alloc.h"
#include "vadavur-log.h"
#include "vadavur-model.h"
#include "vadavur-state.h"

namespace {

// A reader over caller memory; offset counts the bytes handed out so far.
struct vadavur_buffer_reader {
    const void *data;
    size_t size;
    size_t offset;
};

size_t vadavur_buffer_reader_read(void *ctx, void *output, size_t read_size) {
    vadavur_buffer_reader *buf = reinterpret_cast<vadavur_buffer_reader *>(ctx);
    // Clamps to what remains. For example, size 10 and offset 8 with a request of 5 gives 2.
    const size_t n = buf->offset + read_size < buf->size ? read_size : buf->size - buf->offset;
    if (n != 0 && buf->data) memcpy(output, (const char *)buf->data + buf->offset, n);
    buf->offset += n;
    return n;
}

bool vadavur_buffer_reader_eof(void *ctx) {
    const vadavur_buffer_reader *buf = reinterpret_cast<vadavur_buffer_reader *>(ctx);
    return buf->offset >= buf->size;
}

// The memory belongs to the caller, so closing has nothing to free.
void vadavur_buffer_reader_close(void *ctx) {
    (void)ctx;
}

// Reports what the stream delivered, so the loader can tell a short file.
size_t vadavur_file_reader_read(void *ctx, void *output, size_t read_size) {
    std::ifstream *fin = reinterpret_cast<std::ifstream *>(ctx);
    fin->read(reinterpret_cast<char *>(output), (std::streamsize)read_size);
    // gcount gives the bytes actually read, so near the end of the file the result is smaller than
    // read_size.
    return (size_t)fin->gcount();
}

bool vadavur_file_reader_eof(void *ctx) {
    std::ifstream *fin = reinterpret_cast<std::ifstream *>(ctx);
    return fin->eof();
}

void vadavur_file_reader_close(void *ctx) {
    std::ifstream *fin = reinterpret_cast<std::ifstream *>(ctx);
    fin->close();
}

// Frees what a context owns: weights, default state, then the rest.
void vadavur_context_release(vadavur_context *ctx) {
    for (tesk_context *wctx : ctx->model.weight_ctxs) tesk_context_free(wctx);
    for (tesk_backend_buffer_t buf : ctx->model.weight_buffers) tesk_backend_buffer_free(buf);
    ctx->model.weight_ctxs.clear();
    ctx->model.weight_buffers.clear();

    vadavur_state_destroy(ctx->state);
    ctx->state = nullptr;

    delete ctx;
}

// Gives a context made without a state its default state; destroys the
// context when that fails.
vadavur_context *with_default_state(vadavur_context *ctx) {
    // A null from a failed load passes straight through, so every with-state entry point can wrap
    // its no-state form.
    if (!ctx) return nullptr;
    ctx->state = vadavur_init_state(ctx);
    if (!ctx->state) {
        // Destroying here means a caller never receives a context without its default state.
        vadavur_context_destroy(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

extern "C" vadavur_context_params vadavur_context_params_defaults(void) {
    // Zero-initialized first, so every field not set below is zero or null. dtw_mem_size is 128
    // MiB, 134217728 bytes.
    vadavur_context_params result = {};
    result.use_gpu = true;
    result.flash_attn = true;
    result.gpu_device = 0;
    result.dtw_token_timestamps = false;
    result.dtw_aheads_preset = VADAVUR_AHEADS_NONE;
    result.dtw_n_top = -1;
    result.dtw_aheads.n_heads = 0;
    result.dtw_aheads.heads = nullptr;
    result.dtw_mem_size = 1024 * 1024 * 128;
    return result;
}

// A heap copy of the defaults for callers that cannot hold the struct by value; release it with
// vadavur_context_params_free.
extern "C" vadavur_context_params *vadavur_context_params_new(void) {
    return new vadavur_context_params(vadavur_context_params_defaults());
}

extern "C" void vadavur_context_params_free(vadavur_context_params *params) {
    delete params;
}

// The reader entry point; input_bytes is what the reader holds, -1 when the
// caller cannot tell (see vadavur_model_load).
static vadavur_context *init_no_state(vadavur_model_reader *loader, vadavur_context_params params,
                                      int64_t input_bytes) {
    const char *const func = "vadavur_init_with_params_no_state";
    tesk_time_init();

    // Flash attention wins over DTW timestamps. params is a copy, so the caller's struct is left
    // unchanged.
    if (params.flash_attn && params.dtw_token_timestamps) {
        vadavur_log_emit(TESK_LOG_LEVEL_WARN,
                         "%s: dtw_token_timestamps is not supported with flash_attn - disabling\n", func);
        params.dtw_token_timestamps = false;
    }

    vadavur_log_emit_info("%s: use gpu    = %d\n", func, params.use_gpu);
    vadavur_log_emit_info("%s: flash attn = %d\n", func, params.flash_attn);
    vadavur_log_emit_info("%s: gpu_device = %d\n", func, params.gpu_device);
    vadavur_log_emit_info("%s: dtw        = %d\n", func, params.dtw_token_timestamps);
    vadavur_log_emit_info("%s: devices    = %zu\n", func, tesk_backend_dev_count());
    vadavur_log_emit_info("%s: backends   = %zu\n", func, tesk_backend_reg_count());

    vadavur_context *ctx = new vadavur_context;
    // Keeps the adjusted params, so the context's DTW setting reflects the flag cleared above.
    ctx->params = params;

    bool loaded = false;
    // Exceptions are caught here so none cross the C interface; any of them counts as a failed
    // load.
    try {
        loaded = vadavur_model_load(loader, *ctx, input_bytes);
    } catch (const std::exception &e) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: exception during model load: %s\n", func, e.what());
    } catch (...) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: unknown exception during model load\n", func);
    }

    // The reader is closed exactly once, after the load, whether or not it succeeded.
    loader->close(loader->context);

    if (!loaded) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to load model\n", func);
        // Frees whatever the partial load attached before the context itself.
        vadavur_context_release(ctx);
        return nullptr;
    }
    return ctx;
}

extern "C" vadavur_context *vadavur_init_with_params_no_state(vadavur_model_reader *loader,
                                                              vadavur_context_params params) {
    // A caller-supplied reader gives no size, so -1 marks it unknown.
    return init_no_state(loader, params, -1);
}

extern "C" vadavur_context *vadavur_init_with_params(vadavur_model_reader *loader,
                                                     vadavur_context_params params) {
    return with_default_state(vadavur_init_with_params_no_state(loader, params));
}

extern "C" vadavur_context *vadavur_init_no_state(vadavur_model_reader *loader) {
    return vadavur_init_with_params_no_state(loader, vadavur_context_params_defaults());
}

extern "C" vadavur_context *vadavur_init(vadavur_model_reader *loader) {
    return vadavur_init_with_params(loader, vadavur_context_params_defaults());
}

extern "C" vadavur_context *vadavur_init_from_file_with_params_no_state(const char *path_model,
                                                                        vadavur_context_params params) {
    const char *const func = "vadavur_init_from_file_with_params_no_state";
    vadavur_log_emit_info("%s: loading model from '%s'\n", func, path_model);

    std::ifstream fin(path_model, std::ios::binary);
    if (!fin) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to open '%s'\n", func, path_model);
        return nullptr;
    }

    // The file's size bounds what its header may ask for; a stream that
    // cannot seek (a pipe) leaves it unknown.
    int64_t size = -1;
    // Seeks to the end to learn the size. If that seek fails, size stays -1; if the rewind fails,
    // the file cannot be read from its start and loading stops.
    if (fin.seekg(0, std::ios::end)) {
        size = (int64_t)fin.tellg();
        if (!fin.seekg(0, std::ios::beg)) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to open '%s'\n", func, path_model);
            return nullptr;
        }
    }
    // Clears any fail state left by a failed seek to the end, so reading can still proceed.
    fin.clear();

    // fin lives in this frame, and init_no_state closes it before returning, so the reader never
    // outlives the stream.
    vadavur_model_reader loader = {};
    loader.context = &fin;
    loader.read = vadavur_file_reader_read;
    loader.eof = vadavur_file_reader_eof;
    loader.close = vadavur_file_reader_close;

    vadavur_context *ctx = init_no_state(&loader, params, size);
    // Only contexts loaded from a file record a model path.
    if (ctx) ctx->model_path = path_model;
    return ctx;
}

extern "C" vadavur_context *vadavur_init_from_file_with_params(const char *path_model,
                                                               vadavur_context_params params) {
    return with_default_state(vadavur_init_from_file_with_params_no_state(path_model, params));
}

extern "C" vadavur_context *vadavur_init_from_file_no_state(const char *path_model) {
    return vadavur_init_from_file_with_params_no_state(path_model, vadavur_context_params_defaults());
}

extern "C" vadavur_context *vadavur_init_from_file(const char *path_model) {
    return vadavur_init_from_file_with_params(path_model, vadavur_context_params_defaults());
}

extern "C" vadavur_context *vadavur_init_from_buffer_with_params_no_state(void *buffer, size_t buffer_size,
                                                                          vadavur_context_params params) {
    vadavur_log_emit_info("%s: loading model from buffer\n", "vadavur_init_from_buffer_with_params_no_state");

    // The reader reads the caller's memory in place, and buffer_size bounds what the header may
    // ask for.
    vadavur_buffer_reader buf = {buffer, buffer_size, 0};

    vadavur_model_reader loader = {};
    loader.context = &buf;
    loader.read = vadavur_buffer_reader_read;
    loader.eof = vadavur_buffer_reader_eof;
    loader.close = vadavur_buffer_reader_close;

    return init_no_state(&loader, params, (int64_t)buffer_size);
}

extern "C" vadavur_context *vadavur_init_from_buffer_with_params(void *buffer, size_t buffer_size,
                                                                 vadavur_context_params params) {
    return with_default_state(vadavur_init_from_buffer_with_params_no_state(buffer, buffer_size, params));
}

extern "C" vadavur_context *vadavur_init_from_buffer_no_state(void *buffer, size_t buffer_size) {
    return vadavur_init_from_buffer_with_params_no_state(buffer, buffer_size,
                                                         vadavur_context_params_defaults());
}

extern "C" vadavur_context *vadavur_init_from_buffer(void *buffer, size_t buffer_size) {
    return vadavur_init_from_buffer_with_params(buffer, buffer_size, vadavur_context_params_defaults());
}

extern "C" void vadavur_context_destroy(vadavur_context *ctx) {
    // Null is accepted and ignored.
    if (!ctx) return;
    vadavur_context_release(ctx);
}

// Both forms do nothing with their arguments and always return 1.
extern "C" int vadavur_init_alt_encoder(vadavur_context *ctx) {
    (void)ctx;
    return 1;
}

extern "C" int vadavur_init_alt_encoder_with_state(vadavur_context *ctx, vadavur_state *state) {
    (void)ctx;
    (void)state;
    return 1;
}
