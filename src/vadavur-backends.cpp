// Where the speech engine computes and where its weights live: the backend
// list of a state (GPU, accelerators, CPU last), the preferred weight buffer
// types, and the choice of one buffer type per weight by a trial operation.
#include <stdexcept>

#include "tesk-backend.h"
#include "vadavur-log.h"
#include "vadavur-model.h"

// A null device is not a GPU. Discrete and integrated GPUs both count.
bool vadavur_dev_is_gpu(tesk_backend_dev_t dev) {
    if (dev == nullptr) return false;
    const tesk_backend_device_type type = tesk_backend_dev_type(dev);
    return type == TESK_BACKEND_DEVICE_TYPE_GPU || type == TESK_BACKEND_DEVICE_TYPE_IGPU;
}

namespace {

// Picks the gpu_device-th GPU, counting only GPU-type devices from 0. For example, devices [CPU,
// GPU, GPU] with gpu_device 1 choose the device at index 2. Returns null when use_gpu is off, no
// such GPU exists or its init fails.
tesk_backend_t vadavur_backend_init_gpu(const vadavur_context_params &params) {
    tesk_backend_dev_t dev = nullptr;

    if (params.use_gpu) {
        int cnt = 0;
        for (size_t i = 0; i < tesk_backend_dev_count(); ++i) {
            tesk_backend_dev_t dev_cur = tesk_backend_dev_get(i);
            vadavur_log_emit_info("%s: device %zu: %s (type: %d)\n", "vadavur_backend_init_gpu", i,
                                  tesk_backend_dev_name(dev_cur), (int)tesk_backend_dev_type(dev_cur));
            if (!vadavur_dev_is_gpu(dev_cur)) continue;
            vadavur_log_emit_info("%s: found GPU device %zu: %s (type: %d, cnt: %d)\n",
                                  "vadavur_backend_init_gpu", i, tesk_backend_dev_name(dev_cur),
                                  (int)tesk_backend_dev_type(dev_cur), cnt);
            if (cnt == params.gpu_device) dev = dev_cur;
            // The loop stops once the count passes gpu_device. For example, with gpu_device 0 the
            // first GPU sets dev and raises cnt to 1, which ends the search.
            if (++cnt > params.gpu_device) break;
        }
    }

    if (dev == nullptr) {
        vadavur_log_emit_info("%s: no GPU found\n", "vadavur_backend_init_gpu");
        return nullptr;
    }

    vadavur_log_emit_info("%s: using %s backend\n", "vadavur_backend_init_gpu", tesk_backend_dev_name(dev));
    tesk_backend_t result = tesk_backend_dev_init(dev, nullptr);
    if (!result) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to initialize %s backend\n",
                         "vadavur_backend_init_gpu", tesk_backend_dev_name(dev));
    }
    return result;
}

}  // namespace

// Backends come in order: the chosen GPU, then every accelerator that initializes (failed ones are
// skipped), then the CPU last. The caller owns and frees all of them.
std::vector<tesk_backend_t> vadavur_backend_init(const vadavur_context_params &params) {
    // Library messages go to the engine's sink from here on.
    tesk_log_callback callback = nullptr;
    void *user_data = nullptr;
    vadavur_log_get_sink(&callback, &user_data);
    // The sink is installed in the library itself, so it covers every later library message, not
    // only this context's.
    tesk_log_set(callback, user_data);

    std::vector<tesk_backend_t> result;

    if (tesk_backend_t backend_gpu = vadavur_backend_init_gpu(params)) result.push_back(backend_gpu);

    for (size_t i = 0; i < tesk_backend_dev_count(); ++i) {
        tesk_backend_dev_t dev = tesk_backend_dev_get(i);
        if (tesk_backend_dev_type(dev) != TESK_BACKEND_DEVICE_TYPE_ACCEL) continue;
        vadavur_log_emit_info("%s: using %s backend\n", "vadavur_backend_init", tesk_backend_dev_name(dev));
        tesk_backend_t backend = tesk_backend_dev_init(dev, nullptr);
        if (!backend) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to initialize %s backend\n",
                             "vadavur_backend_init", tesk_backend_dev_name(dev));
            continue;
        }
        result.push_back(backend);
    }

    tesk_backend_t backend_cpu = tesk_backend_init_by_type(TESK_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (backend_cpu == nullptr) {
        // Backends already made are freed before the throw, so a failed CPU init leaves nothing
        // behind.
        for (tesk_backend_t b : result) tesk_backend_free(b);
        throw std::runtime_error("failed to initialize CPU backend");
    }
    result.push_back(backend_cpu);

    return result;
}

// The list runs from the chosen GPU's buffer type, when it has one, through any extra CPU buffer
// types to plain host memory last. vadavur_select_weight_buft takes the first entry that fits.
vadavur_buft_list vadavur_collect_weight_bufts(const vadavur_context_params &params) {
    vadavur_buft_list buft_list;

    if (params.use_gpu) {
        int cnt = 0;
        for (size_t i = 0; i < tesk_backend_dev_count(); ++i) {
            tesk_backend_dev_t dev = tesk_backend_dev_get(i);
            if (!vadavur_dev_is_gpu(dev)) continue;
            if (cnt == params.gpu_device) {
                if (tesk_backend_buffer_type_t buft = tesk_backend_dev_buffer_type(dev)) {
                    buft_list.emplace_back(dev, buft);
                }
            }
            if (++cnt > params.gpu_device) break;
        }
    }

    // Extra CPU buffer types (re-laid weights) come before plain host memory.
    tesk_backend_dev_t cpu_dev = tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU);
    if (cpu_dev) {
        tesk_backend_reg_t reg = tesk_backend_dev_backend_reg(cpu_dev);
        using get_extra_bufts_fn = tesk_backend_buffer_type_t *(*)(tesk_backend_dev_t);
        auto get_extra_bufts =
            (get_extra_bufts_fn)tesk_backend_reg_get_proc_address(reg, "tesk_backend_dev_get_extra_bufts");
        if (get_extra_bufts) {
            for (tesk_backend_buffer_type_t *extra = get_extra_bufts(cpu_dev); extra && *extra; ++extra) {
                buft_list.emplace_back(cpu_dev, *extra);
            }
        }
    }

    // Plain host memory is always appended, so a list built here is never empty. It is matched by
    // buffer type in selection, so it still works if cpu_dev is null.
    buft_list.emplace_back(cpu_dev, tesk_backend_cpu_buffer_type());
    return buft_list;
}

tesk_backend_buffer_type_t vadavur_select_weight_buft(const vadavur_hparams &hparams, tesk_tensor *w,
                                                      tesk_op op, vadavur_buft_list buft_list) {
    // A list without plain host memory or a GPU entry can fall through to nullptr when no other
    // buffer type supports the operation. buft_list is taken by value.
    VADAVUR_ASSERT(!buft_list.empty());

    for (const auto &entry : buft_list) {
        tesk_backend_dev_t dev = entry.first;
        tesk_backend_buffer_type_t buft = entry.second;

        // Plain host memory and GPU memory serve every weight.
        if (buft == tesk_backend_cpu_buffer_type()) return buft;
        if (dev != nullptr && vadavur_dev_is_gpu(dev)) return buft;

        // Other buffer types are asked only about the operations that read
        // whole weight matrices.
        if (dev == nullptr || (op != TESK_OP_MUL_MAT && op != TESK_OP_GET_ROWS)) continue;

        // Room for two tensor headers only, the input b and the op result; w already exists
        // elsewhere.
        tesk_init_params params = {2 * tesk_tensor_overhead(), nullptr, true};
        tesk_context *ctx = tesk_context_create(params);
        if (!ctx) throw std::runtime_error("failed to create tesk context");

        tesk_tensor *op_tensor = nullptr;
        if (op == TESK_OP_MUL_MAT) {
            tesk_tensor *b =
                tesk_new_tensor_4d(ctx, TESK_TYPE_F32, w->ne[0], hparams.n_audio_ctx, w->ne[2], w->ne[3]);
            op_tensor = tesk_mul_mat(ctx, w, b);
        } else {
            // Eight row indices are enough for a get-rows node to be built and checked.
            tesk_tensor *b = tesk_new_tensor_1d(ctx, TESK_TYPE_I32, 8);
            op_tensor = tesk_get_rows(ctx, w, b);
        }

        VADAVUR_ASSERT(w->buffer == nullptr);
        // A zero-size buffer of the candidate type is attached so the device sees where w would
        // live. It is freed and detached before the next candidate, which is why w must start with
        // no buffer.
        w->buffer = tesk_backend_buft_alloc_buffer(buft, 0);
        const bool supported = tesk_backend_dev_supports_op(dev, op_tensor);
        tesk_backend_buffer_free(w->buffer);
        w->buffer = nullptr;
        tesk_context_free(ctx);

        if (supported) return buft;
    }

    return nullptr;
}
