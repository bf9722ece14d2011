// Creating and releasing a speech state: key/value caches, the decoder
// batch, alignment-head masks, the offload-encoder stubs, and the four
// schedulers, each sized once with its worst-case graph; plus the helpers
// that compute a graph through a scheduler or on a temporary CPU backend.
#include "vadavur-state.h"

#include <stdlib.h>

#include <algorithm>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "tesk-cpu.h"
#include "vadavur-log.h"
#include "vadavur-vad.h"

// ---- offload encoder: not available in this build ----

quillon_encoder_context *quillon_encoder_init(const char *path_model) {
    (void)path_model;
    // Returns null for every path, so a state asked to use this encoder through QUILLON_ENCODER is
    // not created.
    return nullptr;
}

// Does nothing; out is left as it was.
void quillon_encoder_encode(quillon_encoder_context *ctx, int n_frames, int n_mel, const float *mel,
                            float *out) {
    (void)ctx;
    (void)n_frames;
    (void)n_mel;
    (void)mel;
    (void)out;
}

void quillon_encoder_free(quillon_encoder_context *ctx) {
    (void)ctx;
}

// ---- key/value caches ----

bool vadavur_kv_cache_init(vadavur_kv_cache &cache, tesk_backend_t backend, tesk_type wtype,
                           int64_t n_text_state, int64_t n_text_layer, int n_ctx) {
    // Each of k and v holds n_text_state × n_text_layer × n_ctx elements. Example: 384 × 4 × 512 =
    // 786432.
    const int64_t n_mem = n_text_layer * n_ctx;
    const int64_t n_elements = n_text_state * n_mem;

    // ctx_mem has room for exactly two tensor records, k and v. no_alloc is true, so their data is
    // placed in the backend buffer, not here.
    cache.ctx_mem.resize(2 * tesk_tensor_overhead());

    tesk_init_params params = {cache.ctx_mem.size(), cache.ctx_mem.data(), true};

    cache.head = 0;
    cache.size = (uint32_t)n_ctx;
    cache.n = 0;
    cache.cells.clear();
    // Resizing with default cells starts every cell free (pos -1) with no sequences.
    cache.cells.resize((size_t)n_ctx);

    tesk_context *ctx = tesk_context_create(params);
    if (!ctx) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to allocate memory for the kv cache context\n",
                         "vadavur_kv_cache_init");
        return false;
    }

    cache.k = tesk_new_tensor_1d(ctx, wtype, n_elements);
    cache.v = tesk_new_tensor_1d(ctx, wtype, n_elements);

    cache.buffer = tesk_backend_alloc_ctx_tensors(ctx, backend);
    if (!cache.buffer) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to allocate memory for the kv cache\n",
                         "vadavur_kv_cache_init");
        tesk_context_free(ctx);
        return false;
    }

    // The stored keys and values start as zeros.
    tesk_backend_buffer_clear(cache.buffer, 0);
    // The records of k and v stay in ctx_mem.
    tesk_context_free(ctx);
    return true;
}

void vadavur_kv_cache_clear(vadavur_kv_cache &cache) {
    // n and each cell's delta are left as they are. A cache with no buffer only has its cells
    // reset.
    for (auto &cell : cache.cells) {
        cell.pos = -1;
        cell.seq_id.clear();
    }
    cache.head = 0;
    if (cache.buffer) tesk_backend_buffer_clear(cache.buffer, 0);
}

void vadavur_kv_cache_release(vadavur_kv_cache &cache) {
    // Only the backend buffer is released. cells and ctx_mem stay until the cache object itself
    // goes away.
    tesk_backend_buffer_free(cache.buffer);
    cache.buffer = nullptr;
}

// ---- batch ----

vadavur_batch vadavur_batch_alloc(int32_t n_tokens, int32_t n_seq_max) {
    vadavur_batch batch = {};
    // With n_tokens <= 0, each array still gets one element, so malloc is never asked for zero
    // bytes. seq_id always gets n + 1 entries.
    const size_t n = n_tokens > 0 ? (size_t)n_tokens : 0;

    batch.token = (int32_t *)malloc(sizeof(int32_t) * (n ? n : 1));
    batch.pos = (int32_t *)malloc(sizeof(int32_t) * (n ? n : 1));
    batch.n_seq_id = (int32_t *)malloc(sizeof(int32_t) * (n ? n : 1));
    batch.seq_id = (int32_t **)malloc(sizeof(int32_t *) * (n + 1));
    batch.logits = (int8_t *)malloc(sizeof(int8_t) * (n ? n : 1));
    if (!batch.token || !batch.pos || !batch.n_seq_id || !batch.seq_id || !batch.logits) {
        vadavur_batch_release(batch);
        throw std::bad_alloc();
    }
    // Every entry is nulled before the per-token rows are allocated. A failed row therefore leaves
    // a null at the first missing entry, and release stops there, freeing only the rows that
    // exist.
    for (size_t i = 0; i <= n; ++i) batch.seq_id[i] = nullptr;
    for (size_t i = 0; i < n; ++i) {
        batch.seq_id[i] = (int32_t *)malloc(sizeof(int32_t) * (size_t)n_seq_max);
        if (!batch.seq_id[i]) {
            vadavur_batch_release(batch);
            throw std::bad_alloc();
        }
    }
    return batch;
}

void vadavur_batch_release(vadavur_batch &batch) {
    free(batch.token);
    free(batch.pos);
    free(batch.n_seq_id);
    if (batch.seq_id) {
        // Walks rows until the null terminator that the allocator placed at index n_tokens.
        for (size_t i = 0; batch.seq_id[i] != nullptr; ++i) free(batch.seq_id[i]);
        free(batch.seq_id);
    }
    free(batch.logits);
    // Resetting to an empty batch makes a second release harmless, because every pointer is then
    // null.
    batch = vadavur_batch{};
}

// ---- alignment heads ----

std::vector<uint32_t> vadavur_aheads_for_layer(const vadavur_context_params &cparams, int il,
                                               int32_t n_text_layer, int32_t n_head) {
    // Lists the head indices whose attention is used for alignment on layer il. NONE and unknown
    // presets give none. N_TOP_MOST gives every head of the top dtw_n_top layers: with 4 layers
    // and dtw_n_top 2, layers 2 and 3 get heads 0..n_head-1. CUSTOM and named presets give, in
    // table order, the heads listed for il.
    std::vector<uint32_t> heads;
    if (cparams.dtw_aheads_preset == VADAVUR_AHEADS_NONE) return heads;

    if (cparams.dtw_aheads_preset == VADAVUR_AHEADS_N_TOP_MOST) {
        if (il >= n_text_layer - cparams.dtw_n_top) {
            for (int32_t i = 0; i < n_head; ++i) heads.push_back((uint32_t)i);
        }
        return heads;
    }

    const vadavur_aheads *aheads = nullptr;
    if (cparams.dtw_aheads_preset == VADAVUR_AHEADS_CUSTOM) {
        aheads = &cparams.dtw_aheads;
    } else {
        const auto it = vadavur_aheads_presets.find(cparams.dtw_aheads_preset);
        if (it == vadavur_aheads_presets.end()) return heads;
        aheads = &it->second;
    }
    for (size_t i = 0; aheads->heads && i < aheads->n_heads; ++i) {
        if (aheads->heads[i].n_text_layer == il) heads.push_back((uint32_t)aheads->heads[i].n_head);
    }
    return heads;
}

// Checks the head configuration against the model first, then builds one mask per text layer.
// Error messages give layers and heads counted from 1.
bool aheads_masks_init(const vadavur_context_params &cparams, const vadavur_hparams &hparams,
                       vadavur_aheads_masks &aheads_masks, tesk_backend_t backend) {
    const char *const func = "aheads_masks_init";
    const int32_t n_text_layer = hparams.n_text_layer;
    const int32_t n_head = hparams.n_text_head;

    if (cparams.dtw_aheads_preset == VADAVUR_AHEADS_NONE) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: dtw_aheads_preset should be != DTW_AHEADS_NONE\n", func);
        return false;
    }
    if (cparams.dtw_aheads_preset == VADAVUR_AHEADS_N_TOP_MOST) {
        if (cparams.dtw_n_top > n_text_layer || cparams.dtw_n_top <= 0) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: dtw_n_top must be between %d and %d for this model.",
                             func, 1, n_text_layer);
            return false;
        }
    } else {
        const vadavur_aheads *aheads = nullptr;
        if (cparams.dtw_aheads_preset == VADAVUR_AHEADS_CUSTOM) {
            aheads = &cparams.dtw_aheads;
            if (aheads->n_heads == 0) {
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: dtw_aheads.n_heads should be > 0", func);
                return false;
            }
            if (aheads->heads == nullptr) {
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: dtw_aheads.heads unset", func);
                return false;
            }
        } else {
            const auto it = vadavur_aheads_presets.find(cparams.dtw_aheads_preset);
            // A preset missing from the table fails without a message.
            if (it == vadavur_aheads_presets.end()) return false;
            aheads = &it->second;
        }
        for (size_t i = 0; i < aheads->n_heads; ++i) {
            const vadavur_ahead &h = aheads->heads[i];
            if (h.n_text_layer >= n_text_layer) {
                vadavur_log_emit(
                    TESK_LOG_LEVEL_ERROR,
                    "%s: tried to set alignment head on text layer %d, but model only has %d text layers",
                    func, h.n_text_layer + 1, n_text_layer);
                return false;
            }
            if (h.n_text_layer < 0) {
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: tried to set alignment head on text layer < 0",
                                 func);
                return false;
            }
            if (h.n_head >= n_head) {
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR,
                                 "%s: tried to set alignment head on head %d, but model only has %d heads",
                                 func, h.n_head + 1, n_head);
                return false;
            }
            if (h.n_head < 0) {
                vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: tried to set alignment head on head < 0", func);
                return false;
            }
        }
    }

    // The context holds records only, one per layer at most, since no_alloc is true.
    tesk_init_params params = {(size_t)n_text_layer * tesk_tensor_overhead(), nullptr, true};
    aheads_masks.ctx = tesk_context_create(params);
    if (!aheads_masks.ctx) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to allocate memory for the aheads_masks context\n",
                         func);
        return false;
    }

    for (int64_t il = 0; il < n_text_layer; ++il) {
        const std::vector<uint32_t> heads = vadavur_aheads_for_layer(cparams, (int)il, n_text_layer, n_head);
        if (heads.empty()) {
            aheads_masks.m.push_back(nullptr);
        } else {
            aheads_masks.m.push_back(
                tesk_new_tensor_2d(aheads_masks.ctx, TESK_TYPE_F32, n_head, (int64_t)heads.size()));
        }
    }

    aheads_masks.buffer = tesk_backend_alloc_ctx_tensors(aheads_masks.ctx, backend);
    // On failure, the context stays in aheads_masks for aheads_masks_release to free.
    if (!aheads_masks.buffer) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to allocate memory for aheads_masks\n", func);
        return false;
    }

    for (int64_t il = 0; il < n_text_layer; ++il) {
        tesk_tensor *mask = aheads_masks.m[(size_t)il];
        if (!mask) continue;
        const std::vector<uint32_t> heads = vadavur_aheads_for_layer(cparams, (int)il, n_text_layer, n_head);
        std::vector<float> data((size_t)(mask->ne[0] * mask->ne[1]), 0.0f);
        // Row k has a single 1 at column heads[k]. Example: n_head 6 and heads {1, 4} give a 6 × 2
        // mask with ones at (1,0) and (4,1).
        for (size_t k = 0; k < heads.size(); ++k) data[k * (size_t)mask->ne[0] + heads[k]] = 1.0f;
        tesk_backend_tensor_set(mask, data.data(), 0, tesk_nbytes(mask));
    }

    // m gets one entry per layer, null entries included, so it is empty only for a model with no
    // text layers.
    if (aheads_masks.m.empty()) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: \n", func);
        return false;
    }
    return true;
}

void aheads_masks_release(vadavur_aheads_masks &aheads_masks) {
    tesk_context_free(aheads_masks.ctx);
    tesk_backend_buffer_free(aheads_masks.buffer);
    aheads_masks.ctx = nullptr;
    aheads_masks.buffer = nullptr;
    aheads_masks.m.clear();
}

// ---- scheduling ----

bool vadavur_sched_graph_init(vadavur_sched &allocr, std::vector<tesk_backend_t> backends,
                              std::function<tesk_cgraph *()> &&get_graph) {
    // The node limit of every graph this scheduler is given.
    const int graph_size = 4096;
    allocr.sched =
        tesk_backend_sched_new(backends.data(), nullptr, (int)backends.size(), graph_size, false, true);
    // Room for the records of one graph's tensors and the graph itself.
    allocr.meta.resize(graph_size * tesk_tensor_overhead() + tesk_graph_overhead_sized(graph_size, false));

    // The graph built here fixes the sizes of the compute buffers this scheduler reserves.
    tesk_cgraph *graph = get_graph();
    if (!tesk_backend_sched_alloc_graph(allocr.sched, graph)) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to allocate the compute buffer\n",
                         "vadavur_sched_graph_init");
        return false;
    }
    // Write every page of the compute buffers once now, so that the first
    // request does not pay for the system mapping them in.
    std::set<tesk_backend_buffer_t> touched;
    for (int i = 0; i < tesk_graph_n_nodes(graph); ++i) {
        tesk_tensor *t = tesk_graph_node(graph, i);
        // A view is charged to its source tensor's buffer. The set ensures each compute buffer is
        // cleared only once.
        tesk_backend_buffer_t buf = t->view_src ? t->view_src->buffer : t->buffer;
        if (buf && tesk_backend_buffer_get_usage(buf) == TESK_BACKEND_BUFFER_USAGE_COMPUTE &&
            touched.insert(buf).second) {
            tesk_backend_buffer_clear(buf, 0);
        }
    }
    // The CPU backend's work buffer likewise: sized for every thread the
    // machine has, so that requests on fewer threads never grow it.
    for (tesk_backend_t backend : backends) {
        if (tesk_backend_is_cpu(backend)) vadavur_cpu_reserve_work(backend, graph, vadavur_work_threads());
    }
    // Drops the sizing graph's allocation so the next real graph is assigned from scratch.
    tesk_backend_sched_reset(allocr.sched);
    return true;
}

int vadavur_work_threads() {
    // hardware_concurrency returns 0 when it is unknown; the clamp turns that into 1 and caps high
    // counts at TESK_MAX_N_THREADS.
    const int n = (int)std::thread::hardware_concurrency();
    return std::max(1, std::min(n, TESK_MAX_N_THREADS));
}

size_t vadavur_cpu_reserve_work(tesk_backend_t backend, const tesk_cgraph *graph, int n_threads) {
    using reserve_fn = size_t (*)(tesk_backend_t, const tesk_cgraph *, int);
    tesk_backend_dev_t dev = tesk_backend_get_device(backend);
    tesk_backend_reg_t reg = dev ? tesk_backend_dev_backend_reg(dev) : nullptr;
    // The reserve function is looked up by name in the backend's registry. A backend with no
    // device, no registry or no such function returns 0.
    auto reserve =
        reg ? (reserve_fn)tesk_backend_reg_get_proc_address(reg, "tesk_backend_cpu_reserve_work") : nullptr;
    if (!reserve) return 0;
    try {
        return reserve(backend, graph, n_threads);
    } catch (const std::bad_alloc &) {
        return 0;  // the first computation asks for the buffer again
    }
}

// Sets the thread count on each backend that exports tesk_backend_set_n_threads, then computes.
// The allocation is reset on failure, or when reset is asked. Otherwise it is left in place for
// the caller.
bool vadavur_sched_graph_compute(tesk_backend_sched_t sched, tesk_cgraph *graph, int n_threads, bool reset) {
    using set_n_threads_fn = void (*)(tesk_backend_t, int);
    for (int i = 0; i < tesk_backend_sched_get_n_backends(sched); ++i) {
        tesk_backend_t backend = tesk_backend_sched_get_backend(sched, i);
        tesk_backend_dev_t dev = tesk_backend_get_device(backend);
        tesk_backend_reg_t reg = dev ? tesk_backend_dev_backend_reg(dev) : nullptr;
        if (!reg) continue;
        auto set_n_threads =
            (set_n_threads_fn)tesk_backend_reg_get_proc_address(reg, "tesk_backend_set_n_threads");
        if (set_n_threads) set_n_threads(backend, n_threads);
    }

    const bool ok = tesk_backend_sched_graph_compute(sched, graph) == TESK_STATUS_SUCCESS;
    if (!ok || reset) tesk_backend_sched_reset(sched);
    return ok;
}

void vadavur_state_use_threads(vadavur_state &state, int n_threads) {
    // Clamps the count to 1..TESK_MAX_N_THREADS. It does nothing when the pool already has that
    // many threads, and nothing unless the last backend is the CPU.
    if (n_threads < 1) n_threads = 1;
    if (n_threads > TESK_MAX_N_THREADS) n_threads = TESK_MAX_N_THREADS;
    if (state.cpu_pool_threads == n_threads || state.backends.empty()) return;

    tesk_backend_t cpu = state.backends.back();
    if (!tesk_backend_is_cpu(cpu)) return;

    // One thread needs no workers; a failed pool leaves the backend on
    // temporary pools, which still compute correctly.
    tesk_threadpool *pool = nullptr;
    if (n_threads > 1) {
        tesk_threadpool_params params = tesk_threadpool_params_default(n_threads);
        // Workers sleep until the first graph wakes them, rather than spin.
        params.paused = true;
        pool = tesk_threadpool_new(&params);
    }
    // The new pool is attached before the old one is freed, so the backend never holds a freed
    // pool.
    tesk_backend_cpu_set_threadpool(cpu, pool);
    tesk_threadpool_free(state.cpu_pool);
    state.cpu_pool = pool;
    // A pool that could not be made records 0, so the next call with the same count tries again.
    state.cpu_pool_threads = pool ? n_threads : 0;
}

void vadavur_cpu_graph_compute(tesk_cgraph *graph, int n_threads) {
    // Builds a CPU backend only for this graph, with no abort callback. It is freed on return, and
    // also on an exception, which is then rethrown.
    tesk_backend_t backend = tesk_backend_init_by_type(TESK_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (!backend) return;
    try {
        tesk_backend_reg_t reg = tesk_backend_dev_backend_reg(tesk_backend_get_device(backend));
        using set_abort_fn = void (*)(tesk_backend_t, vadavur_abort_callback, void *);
        using set_n_threads_fn = void (*)(tesk_backend_t, int);
        auto set_abort =
            (set_abort_fn)tesk_backend_reg_get_proc_address(reg, "tesk_backend_set_abort_callback");
        if (set_abort) set_abort(backend, nullptr, nullptr);
        auto set_n_threads =
            (set_n_threads_fn)tesk_backend_reg_get_proc_address(reg, "tesk_backend_set_n_threads");
        if (set_n_threads) set_n_threads(backend, n_threads);
        tesk_backend_graph_compute(backend, graph);
    } catch (...) {
        tesk_backend_free(backend);
        throw;
    }
    tesk_backend_free(backend);
}

// ---- state ----

static int pad_to(int x, int n) {
    // Rounds x up to a multiple of n: pad_to(448, 256) = 512 and pad_to(1500, 256) = 1536.
    return (x + n - 1) / n * n;
}

// Accepts null. It also accepts a partly built state, which is how vadavur_init_state cleans up
// after a failure.
extern "C" void vadavur_state_destroy(vadavur_state *state) {
    if (!state) return;

    vadavur_kv_cache_release(state->kv_self);
    vadavur_kv_cache_release(state->kv_cross);
    vadavur_kv_cache_release(state->kv_pad);

    if (state->quillon_ctx) {
        quillon_encoder_free(state->quillon_ctx);
        state->quillon_ctx = nullptr;
    }

    vadavur_batch_release(state->batch);

    // The schedulers are freed before the backends they were built over.
    tesk_backend_sched_free(state->sched_conv.sched);
    tesk_backend_sched_free(state->sched_encode.sched);
    tesk_backend_sched_free(state->sched_cross.sched);
    tesk_backend_sched_free(state->sched_decode.sched);

    for (tesk_backend_t backend : state->backends) tesk_backend_free(backend);
    // The backend never frees an attached pool.
    if (state->cpu_pool) tesk_threadpool_free(state->cpu_pool);

    aheads_masks_release(state->aheads_masks);

    vadavur_vad_context_destroy(state->vad_context);
    state->vad_context = nullptr;

    delete state;
}

// Bytes held by one scheduler: its graph-building memory plus the compute buffer of each of its
// backends.
static size_t sched_size(const vadavur_sched &allocr) {
    size_t size = allocr.meta.size();
    for (int i = 0; i < tesk_backend_sched_get_n_backends(allocr.sched); ++i) {
        size +=
            tesk_backend_sched_get_buffer_size(allocr.sched, tesk_backend_sched_get_backend(allocr.sched, i));
    }
    return size;
}

// Size of k and v in decimal megabytes (1e6 bytes).
static double cache_mb(const vadavur_kv_cache &cache) {
    return (double)(tesk_nbytes(cache.k) + tesk_nbytes(cache.v)) / 1e6;
}

extern "C" vadavur_state *vadavur_init_state(vadavur_context *ctx) {
    const char *const func = "vadavur_init_state";
    // The build order is: backends, the three caches on backends[0], alignment masks, offload
    // encoder, decoder buffers, then one scheduler per graph. The batch must exist before the
    // decode scheduler, whose sizing graph fills it.
    vadavur_state *state = new vadavur_state;

    // Any failure below releases what was built so far.
    const auto fail = [&](const char *format) -> vadavur_state * {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, format, func);
        vadavur_state_destroy(state);
        return nullptr;
    };

    try {
        state->backends = vadavur_backend_init(ctx->params);
    } catch (const std::exception &e) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: %s\n", func, e.what());
        return fail("%s: vadavur_backend_init() failed\n");
    }
    if (state->backends.empty()) return fail("%s: vadavur_backend_init() failed\n");

    const vadavur_hparams &hp = ctx->model.hparams;

    // kv_self is sized for one decoder, with one cell per text position, padded to a multiple of
    // 256.
    state->kv_self_n_decoders = 1;
    if (!vadavur_kv_cache_init(state->kv_self, state->backends[0], ctx->cache_type, hp.n_text_state,
                               hp.n_text_layer, pad_to(hp.n_text_ctx, 256))) {
        return fail("%s: vadavur_kv_cache_init() failed for self-attention cache\n");
    }
    vadavur_log_emit_info("%s: kv self size  = %7.2f MB\n", func, cache_mb(state->kv_self));

    if (!vadavur_kv_cache_init(state->kv_cross, state->backends[0], ctx->cache_type, hp.n_text_state,
                               hp.n_text_layer, pad_to(hp.n_audio_ctx, 256))) {
        return fail("%s: vadavur_kv_cache_init() failed for cross-attention cache\n");
    }
    vadavur_log_emit_info("%s: kv cross size = %7.2f MB\n", func, cache_mb(state->kv_cross));

    // The padding cache uses the audio width and a single layer.
    if (!vadavur_kv_cache_init(state->kv_pad, state->backends[0], ctx->cache_type, hp.n_audio_state, 1,
                               pad_to(hp.n_audio_ctx, 256))) {
        return fail("%s: vadavur_kv_cache_init() failed for padding cache\n");
    }
    vadavur_log_emit_info("%s: kv pad  size  = %7.2f MB\n", func, cache_mb(state->kv_pad));

    if (ctx->params.dtw_token_timestamps) {
        if (!aheads_masks_init(ctx->params, hp, state->aheads_masks, state->backends[0])) {
            return fail("%s: aheads_masks_init() failed for alignment heads masks\n");
        }
        size_t size = 0;
        for (tesk_tensor *m : state->aheads_masks.m) {
            if (m) size += tesk_nbytes(m);
        }
        // The size is printed in bytes, not megabytes.
        vadavur_log_emit_info("%s: alignment heads masks size = %ld B\n", func, (long)size);
    }

    if (const char *path = getenv("QUILLON_ENCODER")) {
        vadavur_log_emit_info("%s: loading Quillon encoder from '%s'\n", func, path);
        vadavur_log_emit_info(
            "%s: first run on a device may take a while while the encoder is compiled ...\n", func);
        state->quillon_ctx = quillon_encoder_init(path);
        if (!state->quillon_ctx) {
            vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: failed to load Quillon encoder from '%s'\n", func,
                             path);
            // This path destroys directly instead of calling fail, because its message also names
            // the path.
            vadavur_state_destroy(state);
            return nullptr;
        }
        vadavur_log_emit_info("%s: Quillon encoder loaded\n", func);
    }

    try {
        // Room for the logits of a full text context of tokens.
        state->logits.reserve((size_t)ctx->vocab.n_vocab * (size_t)hp.n_text_ctx);

        state->batch = vadavur_batch_alloc(hp.n_text_ctx, VADAVUR_BATCH_SEQ_MAX);

        // Only decoder slot 0 is reserved here; the other slots start with empty vectors.
        vadavur_decoder &decoder = state->decoders[0];
        decoder.sequence.tokens.reserve((size_t)hp.n_text_ctx);
        decoder.probs.reserve((size_t)ctx->vocab.n_vocab);
        decoder.logits.reserve((size_t)ctx->vocab.n_vocab);
        decoder.logprobs.reserve((size_t)ctx->vocab.n_vocab);
        decoder.logit_pairs.reserve((size_t)ctx->vocab.n_vocab);
        decoder.draw_sums.reserve((size_t)ctx->vocab.n_vocab);
        // A fixed seed makes draws repeat from one new state to the next.
        decoder.rng = std::mt19937(0);
    } catch (const std::exception &e) {
        vadavur_log_emit(TESK_LOG_LEVEL_ERROR, "%s: %s\n", func, e.what());
        return fail("%s: failed to allocate the decoder buffers\n");
    }

    // Each scheduler allocates its worst-case graph once, so the compute
    // buffers exist before the first transcription.
    if (!vadavur_sched_graph_init(state->sched_conv, state->backends,
                                  [&]() { return vadavur_graph_conv(*ctx, *state); })) {
        return fail("%s: failed to init conv allocator\n");
    }
    vadavur_log_emit_info("%s: compute buffer (conv)   = %7.2f MB\n", func,
                          sched_size(state->sched_conv) / 1e6);

    // With an offload encoder, the encoder scheduler is never made, and its sched stays null.
    if (!state->quillon_ctx) {
        if (!vadavur_sched_graph_init(state->sched_encode, state->backends,
                                      [&]() { return vadavur_graph_encoder(*ctx, *state); })) {
            return fail("%s: failed to init encoder allocator\n");
        }
        vadavur_log_emit_info("%s: compute buffer (encode) = %7.2f MB\n", func,
                              sched_size(state->sched_encode) / 1e6);
    }

    if (!vadavur_sched_graph_init(state->sched_cross, state->backends,
                                  [&]() { return vadavur_graph_cross(*ctx, *state); })) {
        return fail("%s: failed to init cross allocator\n");
    }
    vadavur_log_emit_info("%s: compute buffer (cross)  = %7.2f MB\n", func,
                          sched_size(state->sched_cross) / 1e6);

    // The worst-case decode is a batch of n_text_ctx tokens at positions 0..n-1, all in sequence
    // 0, with logits kept for the last one only.
    if (!vadavur_sched_graph_init(state->sched_decode, state->backends, [&]() {
            vadavur_batch &batch = state->batch;
            batch.n_tokens = hp.n_text_ctx;
            for (int i = 0; i < batch.n_tokens; i++) {
                batch.pos[i] = i;
                batch.n_seq_id[i] = 1;
                batch.seq_id[i][0] = 0;
                batch.logits[i] = 0;
            }
            batch.logits[batch.n_tokens - 1] = 1;
            return vadavur_graph_decoder(*ctx, *state, hp.n_text_ctx, ctx->params.dtw_token_timestamps, true);
        })) {
        return fail("%s: failed to init decoder allocator\n");
    }
    vadavur_log_emit_info("%s: compute buffer (decode) = %7.2f MB\n", func,
                          sched_size(state->sched_decode) / 1e6);

    // The workers of the usual thread count start now, not in the first request.
    vadavur_state_use_threads(*state, vadavur_full_params_defaults(VADAVUR_SAMPLING_GREEDY).n_threads);
    return state;
}
