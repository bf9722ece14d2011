// The meta device, its buffer type and the meta backend: one device standing
// for an ordered list of simple devices, with memory, properties and
// capabilities aggregated over them, and a backend holding one simple backend
// per device plus an optional communicator.
#include "tesk-backend-meta.h"

#include <cmath>
#include <memory>
#include <tuple>

namespace {

using device_key = std::tuple<std::vector<tesk_backend_dev_t>, tesk_backend_meta_split_state_cb, void *>;

// Orders keys first by device list, then by callback address, then by user-data pointer. std::less
// gives a total order on pointers even where built-in < does not.
struct device_key_less {
    bool operator()(const device_key &a, const device_key &b) const {
        const auto &da = std::get<0>(a);
        const auto &db = std::get<0>(b);
        // Element by element as addresses; a prefix sorts first.
        const size_t n = std::min(da.size(), db.size());
        for (size_t i = 0; i < n; i++) {
            if (da[i] != db[i]) return std::less<const void *>()(da[i], db[i]);
        }
        if (da.size() != db.size()) return da.size() < db.size();
        const void *ca = (const void *)std::get<1>(a);
        const void *cb = (const void *)std::get<1>(b);
        if (ca != cb) return std::less<const void *>()(ca, cb);
        return std::less<const void *>()(std::get<2>(a), std::get<2>(b));
    }
};

// Maps each key to its device struct, so repeated requests return the same address. std::map nodes
// do not move on insert, so returned pointers stay valid.
std::map<device_key, tesk_backend_device, device_key_less> &device_cache() {
    static std::map<device_key, tesk_backend_device, device_key_less> cache;
    return cache;
}

// Owns every device context for the life of the program. unique_ptr keeps each context at a fixed
// address while the vector grows.
std::vector<std::unique_ptr<tesk_backend_meta_device_context>> &device_contexts() {
    static std::vector<std::unique_ptr<tesk_backend_meta_device_context>> contexts;
    return contexts;
}

// A buffer type lives in its map node together with the context it owns, so
// both go when the cache is destroyed at exit.
struct buft_entry {
    // Returned to callers by address; the map node keeps it fixed.
    tesk_backend_buffer_type buft;
    std::unique_ptr<tesk_backend_meta_buffer_type_context> ctx;
};

std::map<tesk_backend_dev_t, buft_entry> &buft_cache() {
    static std::map<tesk_backend_dev_t, buft_entry> cache;
    return cache;
}

tesk_backend_meta_device_context *dev_ctx(tesk_backend_dev_t dev) {
    return (tesk_backend_meta_device_context *)dev->context;
}

tesk_backend_meta_buffer_type_context *buft_ctx(tesk_backend_buffer_type_t buft) {
    return (tesk_backend_meta_buffer_type_context *)buft->context;
}

tesk_backend_meta_context *backend_ctx(tesk_backend_t backend) {
    return (tesk_backend_meta_context *)backend->context;
}

// Put in the guid field of every meta backend this file creates.
tesk_guid tesk_backend_meta_guid = {0xf1, 0x0e, 0x34, 0xcf, 0x9c, 0x6f, 0x43, 0xcb,
                                    0x96, 0x92, 0xbe, 0x8e, 0xbb, 0x71, 0x3f, 0xda};

}  // namespace

extern "C" {

// ---- device slots ----------------------------------------------------------------------

const char *tesk_backend_meta_device_get_name(tesk_backend_dev_t dev) {
    TESK_ASSERT(tesk_backend_dev_is_meta(dev));
    return dev_ctx(dev)->name.c_str();
}

const char *tesk_backend_meta_device_get_description(tesk_backend_dev_t dev) {
    TESK_ASSERT(tesk_backend_dev_is_meta(dev));
    return dev_ctx(dev)->description.c_str();
}

void tesk_backend_meta_device_get_memory(tesk_backend_dev_t dev, size_t *free, size_t *total) {
    TESK_ASSERT(tesk_backend_dev_is_meta(dev));
    *free = 0;
    *total = 0;
    // Free and total memory are sums over the simple devices.
    for (tesk_backend_dev_t simple : dev_ctx(dev)->simple_devs) {
        size_t f = 0, t = 0;
        tesk_backend_dev_memory(simple, &f, &t);
        *free += f;
        *total += t;
    }
}

tesk_backend_device_type tesk_backend_meta_device_get_type(tesk_backend_dev_t dev) {
    TESK_ASSERT(tesk_backend_dev_is_meta(dev));
    return TESK_BACKEND_DEVICE_TYPE_META;
}

void tesk_backend_meta_device_get_props(tesk_backend_dev_t dev, tesk_backend_dev_props *props) {
    TESK_ASSERT(tesk_backend_dev_is_meta(dev));
    props->name = tesk_backend_meta_device_get_name(dev);
    props->description = tesk_backend_meta_device_get_description(dev);
    props->type = TESK_BACKEND_DEVICE_TYPE_META;
    props->device_id = nullptr;
    tesk_backend_meta_device_get_memory(dev, &props->memory_free, &props->memory_total);
    // Each field is ANDed with every simple device's value below, so a field set false here stays
    // false whatever the devices report.
    props->caps = {true, false, false, false, true};
    for (tesk_backend_dev_t simple : dev_ctx(dev)->simple_devs) {
        tesk_backend_dev_props sp;
        tesk_backend_dev_get_props(simple, &sp);
        props->caps.async = props->caps.async && sp.caps.async;
        props->caps.host_buffer = props->caps.host_buffer && sp.caps.host_buffer;
        props->caps.buffer_from_host_ptr = props->caps.buffer_from_host_ptr && sp.caps.buffer_from_host_ptr;
        props->caps.events = props->caps.events && sp.caps.events;
        props->caps.cap5 = props->caps.cap5 && sp.caps.cap5;
    }
}

tesk_backend_t tesk_backend_meta_device_init_backend(tesk_backend_dev_t meta_dev, const char *params);
tesk_backend_buffer_type_t tesk_backend_meta_device_get_buffer_type(tesk_backend_dev_t dev);

// Reports a host buffer type only if every simple device returns the same non-null one; an empty
// device list gives none.
tesk_backend_buffer_type_t tesk_backend_meta_device_get_host_buffer_type(tesk_backend_dev_t dev) {
    TESK_ASSERT(tesk_backend_dev_is_meta(dev));
    const auto &devs = dev_ctx(dev)->simple_devs;
    if (devs.empty()) return nullptr;
    tesk_backend_buffer_type_t common = tesk_backend_dev_host_buffer_type(devs[0]);
    if (common == nullptr) return nullptr;
    for (size_t j = 1; j < devs.size(); j++) {
        if (tesk_backend_dev_host_buffer_type(devs[j]) != common) return nullptr;
    }
    return common;
}

bool tesk_backend_meta_device_supports_op(tesk_backend_dev_t dev, const tesk_tensor *op) {
    TESK_ASSERT(tesk_backend_dev_is_meta(dev));
    // An op counts as supported only if every simple device supports it.
    for (tesk_backend_dev_t simple : dev_ctx(dev)->simple_devs) {
        if (!tesk_backend_dev_supports_op(simple, op)) return false;
    }
    return true;
}

// Accepts only meta buffer types whose device wraps the same ordered list of simple devices. The
// split callback and user data are not compared.
bool tesk_backend_meta_device_supports_buft(tesk_backend_dev_t dev, tesk_backend_buffer_type_t buft) {
    TESK_ASSERT(tesk_backend_dev_is_meta(dev));
    tesk_backend_dev_t other = tesk_backend_buft_get_device(buft);
    if (!tesk_backend_dev_is_meta(other)) return false;
    return dev_ctx(dev)->simple_devs == dev_ctx(other)->simple_devs;
}

// ---- buffer-type slots -------------------------------------------------------------------

const char *tesk_backend_meta_buffer_type_get_name(tesk_backend_buffer_type_t buft) {
    TESK_ASSERT(tesk_backend_buft_is_meta(buft));
    return buft_ctx(buft)->name.c_str();
}

size_t tesk_backend_meta_buffer_type_get_alignment(tesk_backend_buffer_type_t meta_buft) {
    TESK_ASSERT(tesk_backend_buft_is_meta(meta_buft));
    // Takes the largest alignment; each alignment must divide the running maximum at its turn. So
    // 128 then 32 passes, while 48 then 32 aborts.
    size_t max_alignment = 1;
    for (tesk_backend_buffer_type_t simple : buft_ctx(meta_buft)->simple_bufts) {
        const size_t alignment = tesk_backend_buft_get_alignment(simple);
        if (alignment > max_alignment) max_alignment = alignment;
        TESK_ASSERT(max_alignment % alignment == 0);
    }
    return max_alignment;
}

size_t tesk_backend_meta_buffer_type_get_max_size(tesk_backend_buffer_type_t meta_buft) {
    TESK_ASSERT(tesk_backend_buft_is_meta(meta_buft));
    // The smallest limit over the simple types; with none it stays SIZE_MAX.
    size_t max_size = SIZE_MAX;
    for (tesk_backend_buffer_type_t simple : buft_ctx(meta_buft)->simple_bufts) {
        max_size = std::min(max_size, tesk_backend_buft_get_max_size(simple));
    }
    return max_size;
}

size_t tesk_backend_meta_buffer_type_get_alloc_size(tesk_backend_buffer_type_t meta_buft,
                                                    const tesk_tensor *tensor) {
    TESK_ASSERT(tesk_backend_buft_is_meta(meta_buft));
    // Whole-tensor sizes keep every offset valid in every simple buffer.
    size_t max_size = 0;
    for (tesk_backend_buffer_type_t simple : buft_ctx(meta_buft)->simple_bufts) {
        max_size = std::max(max_size, tesk_backend_buft_get_alloc_size(simple, tensor));
    }
    return max_size;
}

bool tesk_backend_meta_buffer_type_is_host(tesk_backend_buffer_type_t meta_buft) {
    TESK_ASSERT(tesk_backend_buft_is_meta(meta_buft));
    // Host only if every simple type is host.
    for (tesk_backend_buffer_type_t simple : buft_ctx(meta_buft)->simple_bufts) {
        if (!tesk_backend_buft_is_host(simple)) return false;
    }
    return true;
}

tesk_backend_buffer_type_t tesk_backend_meta_device_get_buffer_type(tesk_backend_dev_t dev) {
    TESK_ASSERT(tesk_backend_dev_is_meta(dev));
    auto &cache = buft_cache();
    // There is one buffer type per meta device, built on first request from each simple device's
    // default buffer type.
    auto it = cache.find(dev);
    if (it != cache.end()) return &it->second.buft;
    auto ctx = std::make_unique<tesk_backend_meta_buffer_type_context>();
    for (tesk_backend_dev_t simple : dev_ctx(dev)->simple_devs) {
        ctx->simple_bufts.push_back(tesk_backend_dev_buffer_type(simple));
    }
    ctx->name = "Meta()";
    tesk_backend_buffer_type buft = {};
    buft.iface.get_name = tesk_backend_meta_buffer_type_get_name;
    buft.iface.alloc_buffer = tesk_backend_meta_buffer_type_alloc_buffer;
    buft.iface.alloc_buffer_n = tesk_backend_meta_buffer_type_alloc_buffer_n;
    buft.iface.get_alignment = tesk_backend_meta_buffer_type_get_alignment;
    buft.iface.get_max_size = tesk_backend_meta_buffer_type_get_max_size;
    buft.iface.get_alloc_size = tesk_backend_meta_buffer_type_get_alloc_size;
    buft.iface.get_alloc_size_n = nullptr;
    buft.iface.is_host = tesk_backend_meta_buffer_type_is_host;
    buft.device = dev;
    buft.context = ctx.get();
    // The entry takes ownership of ctx; moving the unique_ptr keeps the address already stored in
    // buft.context.
    return &cache.emplace(dev, buft_entry{buft, std::move(ctx)}).first->second.buft;
}

// ---- constructor and tests ------------------------------------------------------------------

tesk_backend_dev_t tesk_backend_meta_device(tesk_backend_dev_t *devs, size_t n_devs,
                                            tesk_backend_meta_split_state_cb get_split_state,
                                            void *get_split_state_ud) {
    // With no device a meta buffer holds nothing, and every write to it
    // would be lost while reporting success.
    TESK_ASSERT(n_devs >= 1);
    // The upper bound keeps the device count within TESK_BACKEND_META_MAX_DEVICES.
    TESK_ASSERT(n_devs <= TESK_BACKEND_META_MAX_DEVICES);
    auto &cache = device_cache();
    auto &contexts = device_contexts();

    // The candidate is built before the lookup and copied into an owned context only on a miss.
    tesk_backend_meta_device_context candidate;
    candidate.simple_devs.assign(devs, devs + n_devs);
    candidate.get_split_state = get_split_state;
    candidate.get_split_state_ud = get_split_state_ud;
    candidate.name = "Meta()";
    candidate.description = "Meta()";

    // The same device list, callback and user data return the existing device, not a new one.
    device_key key(candidate.simple_devs, get_split_state, get_split_state_ud);
    auto it = cache.find(key);
    if (it != cache.end()) return &it->second;

    // Contexts are never removed, so dev.context stays valid as long as the cached device does.
    contexts.push_back(std::make_unique<tesk_backend_meta_device_context>(candidate));
    tesk_backend_device dev = {};
    dev.iface.get_name = tesk_backend_meta_device_get_name;
    dev.iface.get_description = tesk_backend_meta_device_get_description;
    dev.iface.get_memory = tesk_backend_meta_device_get_memory;
    dev.iface.get_type = tesk_backend_meta_device_get_type;
    dev.iface.get_props = tesk_backend_meta_device_get_props;
    dev.iface.init_backend = tesk_backend_meta_device_init_backend;
    dev.iface.get_buffer_type = tesk_backend_meta_device_get_buffer_type;
    dev.iface.get_host_buffer_type = tesk_backend_meta_device_get_host_buffer_type;
    dev.iface.supports_op = tesk_backend_meta_device_supports_op;
    dev.iface.supports_buft = tesk_backend_meta_device_supports_buft;
    dev.reg = nullptr;
    dev.context = contexts.back().get();
    return &cache.emplace(key, dev).first->second;
}

// A device, buffer type or backend is recognised as meta by its get_name slot pointing at this
// file's function.
bool tesk_backend_dev_is_meta(tesk_backend_dev_t dev) {
    return dev != nullptr && dev->iface.get_name == tesk_backend_meta_device_get_name;
}

bool tesk_backend_buft_is_meta(tesk_backend_buffer_type_t buft) {
    return buft != nullptr && buft->iface.get_name == tesk_backend_meta_buffer_type_get_name;
}

bool tesk_backend_is_meta(tesk_backend_t backend) {
    return backend != nullptr && backend->iface.get_name == tesk_backend_meta_get_name;
}

// ---- accessors ---------------------------------------------------------------------------------

size_t tesk_backend_meta_dev_n_devs(tesk_backend_dev_t meta_dev) {
    TESK_ASSERT(tesk_backend_dev_is_meta(meta_dev));
    return dev_ctx(meta_dev)->simple_devs.size();
}

tesk_backend_dev_t tesk_backend_meta_dev_simple_dev(tesk_backend_dev_t meta_dev, size_t index) {
    TESK_ASSERT(tesk_backend_dev_is_meta(meta_dev));
    const tesk_backend_meta_device_context *meta_dev_ctx = dev_ctx(meta_dev);
    TESK_ASSERT(index < meta_dev_ctx->simple_devs.size());
    return meta_dev_ctx->simple_devs[index];
}

size_t tesk_backend_meta_buft_n_bufts(tesk_backend_buffer_type_t meta_buft) {
    TESK_ASSERT(tesk_backend_buft_is_meta(meta_buft));
    return buft_ctx(meta_buft)->simple_bufts.size();
}

tesk_backend_buffer_type_t tesk_backend_meta_buft_simple_buft(tesk_backend_buffer_type_t meta_buft,
                                                              size_t index) {
    TESK_ASSERT(tesk_backend_buft_is_meta(meta_buft));
    const tesk_backend_meta_buffer_type_context *meta_buft_ctx = buft_ctx(meta_buft);
    TESK_ASSERT(index < meta_buft_ctx->simple_bufts.size());
    return meta_buft_ctx->simple_bufts[index];
}

size_t tesk_backend_meta_n_backends(tesk_backend_t meta_backend) {
    TESK_ASSERT(tesk_backend_is_meta(meta_backend));
    return backend_ctx(meta_backend)->backend_configs.size();
}

tesk_backend_t tesk_backend_meta_simple_backend(tesk_backend_t meta_backend, size_t index) {
    TESK_ASSERT(tesk_backend_is_meta(meta_backend));
    const tesk_backend_meta_context *meta_ctx = backend_ctx(meta_backend);
    TESK_ASSERT(index < meta_ctx->backend_configs.size());
    return meta_ctx->backend_configs[index].backend;
}

// ---- backend ---------------------------------------------------------------------------------------

const char *tesk_backend_meta_get_name(tesk_backend_t backend) {
    TESK_ASSERT(tesk_backend_is_meta(backend));
    return backend_ctx(backend)->name.c_str();
}

void tesk_backend_meta_synchronize(tesk_backend_t meta_backend) {
    TESK_ASSERT(tesk_backend_is_meta(meta_backend));
    for (auto &bc : backend_ctx(meta_backend)->backend_configs) tesk_backend_synchronize(bc.backend);
}

void tesk_backend_meta_free(tesk_backend_t backend) {
    TESK_ASSERT(tesk_backend_is_meta(backend));
    tesk_backend_meta_context *ctx = backend_ctx(backend);
    if (ctx != nullptr) {
        // The communicator is freed through the proc looked up on the first simple backend's
        // registry, the same lookup that created it.
        if (ctx->comm_ctx != nullptr) {
            tesk_backend_reg_t reg =
                tesk_backend_dev_backend_reg(tesk_backend_get_device(ctx->backend_configs[0].backend));
            tesk_backend_meta_comm_free_t comm_free =
                (tesk_backend_meta_comm_free_t)tesk_backend_reg_get_proc_address(reg,
                                                                                 "tesk_backend_comm_free");
            TESK_ASSERT(comm_free != nullptr);
            comm_free(ctx->comm_ctx);
        }
        // Simple backends are freed next, then the reduction tensors and graphs, the context, and
        // the exchange buffers; the meta context and the backend object go last.
        for (auto &bc : ctx->backend_configs) tesk_backend_free(bc.backend);
        ctx->reduction_tensors.clear();
        ctx->reduction_graphs.clear();
        if (ctx->ctx != nullptr) tesk_context_free(ctx->ctx);
        for (auto &bc : ctx->backend_configs) {
            for (tesk_backend_buffer_t buf : bc.exchange_bufs) {
                if (buf != nullptr) tesk_backend_buffer_free(buf);
            }
        }
        delete ctx;
    }
    delete backend;
}

tesk_backend_t tesk_backend_meta_device_init_backend(tesk_backend_dev_t meta_dev, const char *params) {
    TESK_ASSERT(tesk_backend_dev_is_meta(meta_dev));
    const auto &devs = dev_ctx(meta_dev)->simple_devs;
    const size_t n = devs.size();
    tesk_backend_meta_context *ctx = new tesk_backend_meta_context;
    // ceil(log2(n)) reduction steps; one device needs none.
    ctx->n_reduce_steps = n > 1 ? (uint64_t)std::ceil(std::log2((double)n)) : 0;
    ctx->name = "Meta(";
    for (size_t j = 0; j < n; j++) {
        if (j > 0) ctx->name += ",";
        ctx->name += tesk_backend_dev_name(devs[j]);
        tesk_backend_meta_backend_config bc;
        bc.backend = tesk_backend_dev_init(devs[j], params);
        if (bc.backend == nullptr) {
            // Without every simple backend there is no meta backend either.
            TESK_LOG_ERROR("%s: device %zu (%s) could not create its backend\n",
                           "tesk_backend_meta_device_init_backend", j, tesk_backend_dev_name(devs[j]));
            // Frees the simple backends already created before giving up.
            for (auto &made : ctx->backend_configs) tesk_backend_free(made.backend);
            delete ctx;
            return nullptr;
        }
        // One exchange-buffer slot per reduction step, left null here. Three devices give
        // ceil(log2 3) = 2 slots, five give 3.
        bc.exchange_bufs.assign(ctx->n_reduce_steps, nullptr);
        ctx->backend_configs.push_back(std::move(bc));
    }
    ctx->name += ")";
    // A communicator is only tried with more than one device, and only if the first device's
    // registry exports an init proc. If comm_ctx stays null, there is no communicator.
    if (n > 1) {
        tesk_backend_reg_t reg =
            tesk_backend_dev_backend_reg(tesk_backend_get_device(ctx->backend_configs[0].backend));
        tesk_backend_meta_comm_init_t comm_init =
            (tesk_backend_meta_comm_init_t)tesk_backend_reg_get_proc_address(reg, "tesk_backend_comm_init");
        if (comm_init != nullptr) {
            std::vector<tesk_backend_t> backends;
            for (auto &bc : ctx->backend_configs) backends.push_back(bc.backend);
            ctx->comm_ctx = comm_init(backends.data(), n);
        }
        if (ctx->comm_ctx != nullptr) {
            ctx->comm_allreduce = (tesk_backend_meta_comm_allreduce_t)tesk_backend_reg_get_proc_address(
                reg, "tesk_backend_comm_allreduce_tensor");
            // Once a communicator exists, its allreduce proc must also be present.
            TESK_ASSERT(ctx->comm_allreduce != nullptr);
        }
    }
    // Slots not set here stay zeroed by value-initialisation.
    tesk_backend *backend = new tesk_backend{};
    backend->guid = &tesk_backend_meta_guid;
    backend->iface.get_name = tesk_backend_meta_get_name;
    backend->iface.free = tesk_backend_meta_free;
    backend->iface.set_tensor_async = tesk_backend_meta_set_tensor_async;
    backend->iface.get_tensor_async = tesk_backend_meta_get_tensor_async;
    backend->iface.synchronize = tesk_backend_meta_synchronize;
    backend->iface.graph_compute = tesk_backend_meta_graph_compute;
    backend->device = meta_dev;
    backend->context = ctx;
    return backend;
}

}  // extern "C"
