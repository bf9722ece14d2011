// Loading of the speech-detection model: header, the fifteen weight tensors
// placed in their buffer types, then the compute side (backends, recurrent
// state, scheduler). Also the parameter defaults and the context's release.
#include <float.h>
#include <stdint.h>
#include <string.h>

#include <fstream>
#include <stdexcept>

#include "tesk-alloc.h"
#include "vadavur-log.h"
#include "vadavur-model.h"
#include "vadavur-tables.h"
#include "vadavur-vad.h"

namespace {

// Function names used as prefixes in log lines.
const char *const kLoad = "vadavur_vad_init_with_params";
const char *const kInitCtx = "vadavur_vad_init_context";

// Far beyond any real value; a corrupt length must not ask for gigabytes.
constexpr int32_t kMaxString = 1 << 16;

// Always returns false so callers can log and fail in one return statement.
bool fail_truncated(const char *what) {
    vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: unexpected end of VAD model file while reading %s\n", kLoad,
                     what);
    return false;
}

// First buffer type that can hold w for its consuming operation: GPU and
// plain host memory always; the others only for a matrix product the
// device accepts in a probe.
tesk_backend_buffer_type_t select_buft(const vadavur_buft_list &list, tesk_tensor *w, tesk_op op,
                                       int64_t n_h) {
    // A GPU buffer type or the CPU buffer type is taken at once; any other type is kept only when
    // its device reports support for the matrix product in a probe graph.
    VADAVUR_ASSERT(!list.empty());
    for (const auto &entry : list) {
        tesk_backend_dev_t dev = entry.first;
        tesk_backend_buffer_type_t buft = entry.second;
        if (buft == tesk_backend_cpu_buffer_type() || vadavur_dev_is_gpu(dev)) return buft;
        if (op != TESK_OP_MUL_MAT || dev == nullptr) continue;

        // Room for two tensor headers only: the probe input and the product, without data.
        tesk_init_params params = {2 * tesk_tensor_overhead(), nullptr, true};
        tesk_context *ctx = tesk_context_create(params);
        if (!ctx) throw std::runtime_error("failed to create tesk context");
        // The probe input shares w's first, third and fourth extents and has n_h columns, so the
        // product is well formed.
        tesk_tensor *b = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, w->ne[0], n_h, w->ne[2], w->ne[3]);
        tesk_tensor *probe = tesk_mul_mat(ctx, w, b);

        // w gets a zero-size buffer of the candidate type only for the support query, then loses
        // it again; the assertion keeps a real buffer from being replaced.
        VADAVUR_ASSERT(w->buffer == nullptr);
        w->buffer = tesk_backend_buft_alloc_buffer(buft, 0);
        const bool supported = tesk_backend_dev_supports_op(dev, probe);
        tesk_backend_buffer_free(w->buffer);
        w->buffer = nullptr;
        tesk_context_free(ctx);
        if (supported) return buft;
    }
    // Null when no entry fits; create_weights turns that into an exception.
    return nullptr;
}

// The detection graph is built for these sizes only; anything else would
// break its shape invariants at the first computation.
bool check_sizes(const vadavur_vad_context &v) {
    // The only sizes the detection graph is written for.
    static const int32_t in_ch[4] = {129, 128, 64, 64};
    static const int32_t out_ch[4] = {128, 64, 64, 128};
    bool ok =
        v.n_window == 512 && v.lstm_input_size == 128 && v.lstm_hidden_size == 128 && v.final_conv_in == 128;
    for (int k = 0; k < 4; ++k) {
        ok = ok && v.encoder_in_channels[k] == in_ch[k] && v.encoder_out_channels[k] == out_ch[k] &&
             v.kernel_sizes[k] == 3;
    }
    if (!ok) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: unsupported VAD model sizes\n", kLoad);
    }
    return ok;
}

// Header order: model type string, three version ints, window, context, layer count, one
// in/out/kernel triple per layer, then the four recurrent and output sizes.
bool read_header(vadavur_model_reader *loader, vadavur_vad_context &v) {
    int32_t len = 0;
    if (!vadavur_read_value(loader, len)) return fail_truncated("the model type");
    // A negative or oversized length is rejected before any allocation.
    if (len < 0 || len > kMaxString) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: invalid model type length %d\n", kLoad, len);
        return false;
    }
    v.model_type.resize((size_t)len);
    if (!vadavur_read_exact(loader, &v.model_type[0], (size_t)len)) return fail_truncated("the model type");
    vadavur_log_emit_info("%s: model type: %s\n", kLoad, v.model_type.c_str());

    int32_t version[3] = {};
    if (!vadavur_read_exact(loader, version, sizeof(version))) return fail_truncated("the version");
    v.model_version = vadavur_format("%d.%d.%d", version[0], version[1], version[2]);
    vadavur_log_emit_info("%s: model version: %s\n", kLoad, v.model_version.c_str());

    if (!vadavur_read_value(loader, v.n_window) || !vadavur_read_value(loader, v.n_context) ||
        !vadavur_read_value(loader, v.n_encoder_layers)) {
        return fail_truncated("the hyper-parameters");
    }
    // The per-layer arrays below and the detection graph assume exactly four layers.
    if (v.n_encoder_layers != 4) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                         "%s: invalid n_encoder_layers %d in VAD model file (expected 4)\n", kLoad,
                         v.n_encoder_layers);
        return false;
    }
    // These arrays are released by vadavur_vad_context_destroy, including when a later read fails.
    v.encoder_in_channels = new int32_t[4];
    v.encoder_out_channels = new int32_t[4];
    v.kernel_sizes = new int32_t[4];
    for (int k = 0; k < 4; ++k) {
        int32_t triple[3];
        if (!vadavur_read_exact(loader, triple, sizeof(triple))) return fail_truncated("the encoder layers");
        v.encoder_in_channels[k] = triple[0];
        v.encoder_out_channels[k] = triple[1];
        v.kernel_sizes[k] = triple[2];
    }
    if (!vadavur_read_value(loader, v.lstm_input_size) || !vadavur_read_value(loader, v.lstm_hidden_size) ||
        !vadavur_read_value(loader, v.final_conv_in) || !vadavur_read_value(loader, v.final_conv_out)) {
        return fail_truncated("the hyper-parameters");
    }

    vadavur_log_emit_info("%s: n_encoder_layers = %d\n", kLoad, v.n_encoder_layers);
    for (int k = 0; k < 4; ++k) {
        vadavur_log_emit_info("%s: encoder_in_channels[%d] = %d\n", kLoad, k, v.encoder_in_channels[k]);
    }
    for (int k = 0; k < 4; ++k) {
        vadavur_log_emit_info("%s: encoder_out_channels[%d] = %d\n", kLoad, k, v.encoder_out_channels[k]);
    }
    vadavur_log_emit_info("%s: lstm_input_size = %d\n", kLoad, v.lstm_input_size);
    vadavur_log_emit_info("%s: lstm_hidden_size = %d\n", kLoad, v.lstm_hidden_size);
    vadavur_log_emit_info("%s: final_conv_in = %d\n", kLoad, v.final_conv_in);
    vadavur_log_emit_info("%s: final_conv_out = %d\n", kLoad, v.final_conv_out);
    // The header is accepted only when every size matches the graph.
    return check_sizes(v);
}

// Creates the fifteen weights in the buffer types chosen for them and
// allocates one buffer per buffer type.
bool create_weights(vadavur_vad_context &v) {
    // Weight placement follows the VAD context's own GPU choice, while init_compute later builds
    // CPU-only compute backends.
    vadavur_context_params cparams = vadavur_context_params_defaults();
    cparams.use_gpu = v.use_gpu;
    cparams.gpu_device = v.gpu_device;
    cparams.flash_attn = true;
    const vadavur_buft_list buft_list = vadavur_collect_weight_bufts(cparams);

    // Two tensors per encoder layer plus seven others: 2 * 4 + 7 = 15, the length of made[] and
    // placed[].
    const size_t n_tensors = 2 * (size_t)v.n_encoder_layers + 7;
    // Template tensors are made here only for shape and op probing; their copies below are the
    // ones that get storage.
    tesk_init_params tmp_params = {n_tensors * tesk_tensor_overhead(), nullptr, true};
    tesk_context *tmp = tesk_context_create(tmp_params);
    if (!tmp) throw std::runtime_error("failed to create tesk context");

    const int64_t H = v.lstm_hidden_size;
    tesk_tensor *made[15];
    // STFT basis: 256-wide kernel, one input channel, 258 output channels (129 real and 129
    // imaginary rows).
    made[0] = tesk_new_tensor_3d(tmp, TESK_TYPE_F16, 256, 1, 258);
    for (int k = 0; k < 4; ++k) {
        made[1 + 2 * k] = tesk_new_tensor_3d(tmp, TESK_TYPE_F16, v.kernel_sizes[k], v.encoder_in_channels[k],
                                             v.encoder_out_channels[k]);
        made[2 + 2 * k] = tesk_new_tensor_1d(tmp, TESK_TYPE_F32, v.encoder_out_channels[k]);
    }
    // Recurrent weights map H inputs to the 4H gate values: 128 by 512 for H = 128.
    made[9] = tesk_new_tensor_2d(tmp, TESK_TYPE_F32, H, 4 * H);
    made[10] = tesk_new_tensor_2d(tmp, TESK_TYPE_F32, H, 4 * H);
    made[11] = tesk_new_tensor_1d(tmp, TESK_TYPE_F32, 4 * H);
    made[12] = tesk_new_tensor_1d(tmp, TESK_TYPE_F32, 4 * H);
    made[13] = tesk_new_tensor_2d(tmp, TESK_TYPE_F16, v.final_conv_in, 1);
    made[14] = tesk_new_tensor_1d(tmp, TESK_TYPE_F32, 1);

    // One weight context per chosen buffer type, so each can be backed by a single buffer.
    std::map<tesk_backend_buffer_type_t, tesk_context *> ctx_of_buft;
    tesk_tensor *placed[15];
    for (int i = 0; i < 15; ++i) {
        // The index i selects both the consuming op and the name from the tables; H is the probe's
        // column count.
        tesk_backend_buffer_type_t buft = select_buft(buft_list, made[i], vad_tensor_ops.at(i), H);
        if (!buft) {
            tesk_context_free(tmp);
            throw std::runtime_error(vadavur_format("failed to find a compatible buffer type for tensor %s",
                                                    vad_tensor_names.at(i)));
        }
        // The map entry starts null on first use of a buffer type, which triggers creating its
        // context.
        tesk_context *&wctx = ctx_of_buft[buft];
        if (!wctx) {
            tesk_init_params p = {n_tensors * tesk_tensor_overhead(), nullptr, true};
            wctx = tesk_context_create(p);
            if (!wctx) {
                tesk_context_free(tmp);
                throw std::runtime_error("failed to create tesk context");
            }
            v.weight_ctxs.push_back(wctx);
        }
        placed[i] = tesk_dup_tensor(wctx, made[i]);
        tesk_set_name(placed[i], vad_tensor_names.at(i));
        // Registered by name so read_tensors can find each record's target.
        v.tensors[vad_tensor_names.at(i)] = placed[i];
    }
    // The templates are no longer needed once every tensor has been duplicated.
    tesk_context_free(tmp);

    v.stft_forward_basis = placed[0];
    for (int k = 0; k < 4; ++k) {
        v.encoder_w[k] = placed[1 + 2 * k];
        v.encoder_b[k] = placed[2 + 2 * k];
    }
    v.lstm_ih_weight = placed[9];
    v.lstm_hh_weight = placed[10];
    v.lstm_ih_bias = placed[11];
    v.lstm_hh_bias = placed[12];
    v.final_conv_weight = placed[13];
    v.final_conv_bias = placed[14];

    for (const auto &entry : ctx_of_buft) {
        tesk_backend_buffer_t buf = tesk_backend_alloc_ctx_tensors_from_buft(entry.second, entry.first);
        if (!buf) {
            // Tensors without storage must never be read into.
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to allocate memory for the VAD model\n",
                             kLoad);
            return false;
        }
        v.weight_buffers.push_back(buf);
        vadavur_log_emit_info("%s: %12s total size = %8.2f MB\n", kLoad, tesk_backend_buft_name(entry.first),
                              (double)tesk_backend_buffer_get_size(buf) / 1e6);
    }
    return true;
}

// Each record is three ints (dims, name length, type), then n_dims extents, the name, then raw
// data; the loop ends only at a clean end of input between records.
bool read_tensors(vadavur_model_reader *loader, vadavur_vad_context &v) {
    size_t total = 0;
    std::vector<uint8_t> staging;
    while (true) {
        int32_t head[3];  // n_dims, name length, ttype
        const size_t got = vadavur_read_some(loader, head, sizeof(head));
        // No bytes with end-of-file set means the last record was complete; a partial header is a
        // truncation.
        if (got == 0 && loader->eof(loader->context)) break;
        if (got != sizeof(head)) return fail_truncated("a tensor record");
        const int32_t n_dims = head[0];
        const int32_t name_len = head[1];
        const int32_t ttype = head[2];
        if (n_dims < 0 || n_dims > 4) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                             "%s: invalid n_dims %d in model file (expected 0 <= n_dims <= 4)\n", kLoad,
                             n_dims);
            return false;
        }
        if (ttype < 0 || ttype >= TESK_TYPE_COUNT) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                             "%s: invalid ttype %d in model file (expected 0 <= ttype < %d)\n", kLoad, ttype,
                             (int)TESK_TYPE_COUNT);
            return false;
        }
        // Extents beyond n_dims stay 1, so shape checks compare only the first three.
        int32_t ne[4] = {1, 1, 1, 1};
        int64_t nelements = 1;
        for (int i = 0; i < n_dims; ++i) {
            if (!vadavur_read_value(loader, ne[i])) return fail_truncated("a tensor record");
            if (ne[i] < 0) {
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: invalid extent %d in model file\n", kLoad, ne[i]);
                return false;
            }
            // Four extents can overflow 64 bits; such a count matches no weight.
            if (nelements >= 0)
                nelements = ne[i] != 0 && nelements > INT64_MAX / ne[i] ? -1 : nelements * ne[i];
        }
        if (name_len < 0 || name_len > kMaxString) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: invalid tensor name length %d\n", kLoad, name_len);
            return false;
        }
        std::string name((size_t)name_len, '\0');
        if (!vadavur_read_exact(loader, &name[0], (size_t)name_len)) return fail_truncated("a tensor name");

        // A name outside the fifteen created weights fails the load.
        const auto it = v.tensors.find(name);
        if (it == v.tensors.end()) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: unknown tensor '%s' in model file\n", kLoad,
                             name.c_str());
            return false;
        }
        tesk_tensor *t = it->second;
        if (tesk_nelements(t) != nelements) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: tensor '%s' has wrong size in model file\n", kLoad,
                             name.c_str());
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: shape: [%d, %d, %d], expected: [%d, %d, %d]\n", kLoad,
                             ne[0], ne[1], ne[2], (int)t->ne[0], (int)t->ne[1], (int)t->ne[2]);
            return false;
        }
        if (t->ne[0] != ne[0] || t->ne[1] != ne[1] || t->ne[2] != ne[2]) {
            vadavur_log_emit(
                TESK_LOG_LEVEL_ERROR,
                "%s: tensor '%s' has wrong shape in model file: got [%d, %d, %d], expected [%d, %d, %d]\n",
                kLoad, name.c_str(), ne[0], ne[1], ne[2], (int)t->ne[0], (int)t->ne[1], (int)t->ne[2]);
            return false;
        }
        const size_t bpe = tesk_type_size((tesk_type)ttype);
        // Bytes are element count times the file type's size over the tensor type's block size: an
        // F16 basis of 256 * 1 * 258 = 66048 elements gives 132096 bytes, which must equal the
        // tensor's own byte size.
        const size_t file_bytes = (size_t)nelements * bpe / (size_t)tesk_blck_size(t->type);
        if (file_bytes != tesk_nbytes(t)) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                             "%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", kLoad,
                             name.c_str(), file_bytes, tesk_nbytes(t));
            return false;
        }
        // Host memory is read into directly; device memory goes through the staging vector and a
        // tensor upload.
        if (tesk_backend_buffer_is_host(t->buffer)) {
            if (!vadavur_read_exact(loader, t->data, file_bytes)) return fail_truncated("tensor data");
        } else {
            staging.resize(file_bytes);
            if (!vadavur_read_exact(loader, staging.data(), file_bytes)) return fail_truncated("tensor data");
            tesk_backend_tensor_set(t, staging.data(), 0, file_bytes);
        }
        // Counts records read, compared with the number of registered weights after the loop.
        ++v.n_loaded;
        total += file_bytes;
    }

    vadavur_log_emit_info("%s: model size    = %7.2f MB\n", kLoad, (double)total / 1e6);
    // A file with no tensor records loads, only with a warning.
    if (v.n_loaded == 0) {
        vadavur_log_emit(TESK_LOG_LEVEL_WARN,
                         "%s: WARN no tensors loaded from model file - assuming empty model for testing\n",
                         kLoad);
    } else if ((size_t)v.n_loaded != v.tensors.size()) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                         "%s: ERROR not all tensors loaded from model file - expected %zu, got %d\n", kLoad,
                         v.tensors.size(), v.n_loaded);
        return false;
    }
    return true;
}

// Compute backends are created with use_gpu forced off, whatever the weights' placement.
bool init_compute(vadavur_vad_context &v) {
    vadavur_context_params cparams = vadavur_context_params_defaults();
    cparams.use_gpu = false;
    cparams.gpu_device = v.gpu_device;
    v.backends = vadavur_backend_init(cparams);
    if (v.backends.empty()) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: vadavur_backend_init() failed\n", kInitCtx);
        return false;
    }

    // The state context's memory is owned by the vadavur_vad_context and sized for the two state
    // tensor headers.
    v.state_ctx_mem.resize(2 * tesk_tensor_overhead());
    tesk_init_params sp = {v.state_ctx_mem.size(), v.state_ctx_mem.data(), true};
    v.state_ctx = tesk_context_create(sp);
    if (!v.state_ctx) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to init LSTM state tesk context\n", kInitCtx);
        return false;
    }
    v.h_state = tesk_new_tensor_1d(v.state_ctx, TESK_TYPE_F32, v.lstm_hidden_size);
    tesk_set_name(v.h_state, "h_state");
    v.c_state = tesk_new_tensor_1d(v.state_ctx, TESK_TYPE_F32, v.lstm_hidden_size);
    tesk_set_name(v.c_state, "c_state");
    // Both state tensors share one buffer in the first backend's default buffer type, which reset
    // clears in one call.
    v.state_buffer = tesk_backend_alloc_ctx_tensors_from_buft(
        v.state_ctx, tesk_backend_get_default_buffer_type(v.backends[0]));
    if (!v.state_buffer) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to allocate memory for the VAD state\n", kInitCtx);
        return false;
    }
    // A fresh context starts from silence.
    tesk_backend_buffer_clear(v.state_buffer, 0);

    // The lambda captures the context by reference, so the scheduler builds its graph from the
    // loaded weights and state.
    if (!vadavur_sched_graph_init(v.sched, v.backends, [&v]() { return vadavur_vad_build_graph(v); })) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to init VAD allocator\n", kInitCtx);
        return false;
    }
    size_t size = v.sched.meta.size();
    // Reported size is the metadata buffer plus each backend's compute buffer.
    for (tesk_backend_t b : v.backends) size += tesk_backend_sched_get_buffer_size(v.sched.sched, b);
    vadavur_log_emit_info("%s: compute buffer (VAD)   = %7.2f MB\n", kInitCtx, (double)size / 1e6);
    return true;
}

// Order matters: header sizes shape the weights, weights must exist before data is read into them,
// and the compute graph needs both.
bool load(vadavur_model_reader *loader, vadavur_vad_context &v) {
    if (!read_header(loader, v)) return false;
    if (!create_weights(v)) return false;
    if (!read_tensors(loader, v)) return false;
    return init_compute(v);
}

// Reader over an open file stream.
size_t file_read(void *ctx, void *output, size_t read_size) {
    std::ifstream *fin = reinterpret_cast<std::ifstream *>(ctx);
    fin->read(reinterpret_cast<char *>(output), (std::streamsize)read_size);
    // Returns the bytes actually read, fewer than asked at the end of the file.
    return (size_t)fin->gcount();
}

bool file_eof(void *ctx) {
    // The stream's end flag is set only after a read tries to go past the end, which is why
    // read_tensors first checks for zero bytes.
    return reinterpret_cast<std::ifstream *>(ctx)->eof();
}

void file_close(void *ctx) {
    std::ifstream *fin = reinterpret_cast<std::ifstream *>(ctx);
    fin->close();  // sets the stream's fail flag when closing fails
}

}  // namespace

extern "C" vadavur_vad_context_params vadavur_vad_default_context_params(void) {
    vadavur_vad_context_params p;
    p.n_threads = 4;
    p.use_gpu = false;
    p.gpu_device = 0;
    return p;
}

extern "C" vadavur_vad_params vadavur_vad_default_params(void) {
    vadavur_vad_params p;
    p.threshold = 0.5f;
    p.min_speech_duration_ms = 250;
    p.min_silence_duration_ms = 100;
    p.max_speech_duration_s = FLT_MAX;
    p.speech_pad_ms = 30;
    p.samples_overlap = 0.1f;
    return p;
}

// The magic number is checked before any context is allocated.
extern "C" vadavur_vad_context *vadavur_vad_init_with_params(vadavur_model_reader *loader,
                                                             vadavur_vad_context_params params) {
    uint32_t magic = 0;
    if (!vadavur_read_value(loader, magic) || magic != VADAVUR_FILE_MAGIC) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: invalid model data (bad magic)\n", kLoad);
        return nullptr;
    }
    vadavur_vad_context *v = new vadavur_vad_context;
    v->n_threads = params.n_threads;
    v->use_gpu = params.use_gpu;
    v->gpu_device = params.gpu_device;

    bool ok = false;
    // Both a false return and an exception from the loader end in destroying the partly built
    // context.
    try {
        ok = load(loader, *v);
    } catch (const std::exception &e) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: exception during model load: %s\n", kLoad, e.what());
    }
    if (!ok) {
        vadavur_vad_context_destroy(v);
        return nullptr;
    }
    return v;
}

extern "C" vadavur_vad_context *vadavur_vad_init_from_file_with_params(const char *path_model,
                                                                       vadavur_vad_context_params params) {
    const char *const fn = "vadavur_vad_init_from_file_with_params";
    // A null path is logged as an empty string and never opened.
    const char *path = path_model ? path_model : "";
    vadavur_log_emit_info("%s: loading VAD model from '%s'\n", fn, path);
    std::ifstream fin;
    if (path_model) fin.open(path_model, std::ios::binary);
    if (!fin) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to open VAD model '%s'\n", fn, path);
        return nullptr;
    }
    vadavur_model_reader loader = {};
    loader.context = &fin;
    loader.read = file_read;
    loader.eof = file_eof;
    loader.close = file_close;
    vadavur_vad_context *v = vadavur_vad_init_with_params(&loader, params);
    // The path is recorded only for a context that loaded.
    if (v) v->path_model = path;
    // The file is closed whether or not loading succeeded.
    loader.close(loader.context);
    return v;
}

extern "C" void vadavur_vad_context_destroy(vadavur_vad_context *v) {
    // Every release is guarded so a context that failed partway through loading can be destroyed.
    if (!v) return;
    if (v->state_buffer) tesk_backend_buffer_free(v->state_buffer);
    if (v->state_ctx) tesk_context_free(v->state_ctx);
    for (tesk_context *c : v->weight_ctxs) tesk_context_free(c);
    for (tesk_backend_buffer_t b : v->weight_buffers) tesk_backend_buffer_free(b);
    if (v->sched.sched) tesk_backend_sched_free(v->sched.sched);
    for (tesk_backend_t b : v->backends) tesk_backend_free(b);
    delete[] v->encoder_in_channels;
    delete[] v->encoder_out_channels;
    delete[] v->kernel_sizes;
    delete v;
}
