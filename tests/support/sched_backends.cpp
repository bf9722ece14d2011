// Test backends for the scheduler and the registry: buffers over host memory,
// scalar f32 kernels, counters of what the scheduler asked for, and a
// registry of test devices.
#include "sched_backends.h"

#include <string.h>

#include <new>

namespace tesk_test {

// Turns the context pointer, which the ScalarBackend constructor sets on its buffer type, device
// and backend, back into the ScalarBackend, for the interface lambdas that capture nothing and so
// convert to plain function pointers.
struct ScalarBackendAccess {
    static ScalarBackend *of(tesk_backend_buffer_type_t buft) {
        return static_cast<ScalarBackend *>(buft->context);
    }
    static ScalarBackend *of(tesk_backend_dev_t dev) { return static_cast<ScalarBackend *>(dev->context); }
    static ScalarBackend *of(tesk_backend_t backend) {
        return static_cast<ScalarBackend *>(backend->context);
    }
    static const std::string &name(ScalarBackend *b) { return b->name_; }
    static tesk_backend_device_type type(ScalarBackend *b) { return b->type_; }
    static bool host_memory(ScalarBackend *b) { return b->host_memory_; }
};

// Same role for TestRegistry: reg_.context holds the TestRegistry, and the registry lambdas reach
// its name and devices through here.
struct TestRegistryAccess {
    static TestRegistry *of(tesk_backend_reg_t reg) { return static_cast<TestRegistry *>(reg->context); }
    static const std::string &name(TestRegistry *r) { return r->name_; }
    static std::vector<tesk_backend_dev_t> &devices(TestRegistry *r) { return r->devices_; }
};

namespace {

using A = ScalarBackendAccess;

// ---- buffers ----------------------------------------------------------------------------

void buffer_free(tesk_backend_buffer_t buffer) {
    ::operator delete(buffer->context, std::align_val_t(64));
}

// The base is the allocation itself, so a tensor placed in this buffer points into host memory and
// the tensor functions below copy straight through tensor->data.
void *buffer_get_base(tesk_backend_buffer_t buffer) {
    return buffer->context;
}

// Offset and size count from the tensor's own data, not from the buffer base.
void buffer_memset_tensor(tesk_backend_buffer_t, tesk_tensor *tensor, uint8_t value, size_t offset,
                          size_t size) {
    memset((char *)tensor->data + offset, value, size);
}

void buffer_set_tensor(tesk_backend_buffer_t, tesk_tensor *tensor, const void *data, size_t offset,
                       size_t size) {
    memcpy((char *)tensor->data + offset, data, size);
}

void buffer_get_tensor(tesk_backend_buffer_t, const tesk_tensor *tensor, void *data, size_t offset,
                       size_t size) {
    memcpy(data, (const char *)tensor->data + offset, size);
}

// Sets all buffer->size bytes, whatever tensors the buffer holds.
void buffer_clear(tesk_backend_buffer_t buffer, uint8_t value) {
    memset(buffer->context, value, buffer->size);
}

tesk_backend_buffer_t buft_alloc_buffer(tesk_backend_buffer_type_t buft, size_t size) {
    // With fail_alloc set the allocation fails before any memory is taken, returning nullptr to
    // the caller.
    if (ScalarBackendAccess::of(buft)->fail_alloc) return nullptr;
    // 64-byte alignment covers the 32 that get_alignment reports; buffer_free releases it with the
    // same alignment, as aligned operator new requires.
    void *mem = ::operator new(size, std::align_val_t(64));
    tesk_backend_buffer_i iface = {};
    iface.free_buffer = buffer_free;
    iface.get_base = buffer_get_base;
    iface.memset_tensor = buffer_memset_tensor;
    iface.set_tensor = buffer_set_tensor;
    iface.get_tensor = buffer_get_tensor;
    iface.clear = buffer_clear;
    return tesk_backend_buffer_init(buft, iface, mem, size);
}

// ---- scalar kernels ---------------------------------------------------------------------

float f32_at(const tesk_tensor *t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    const char *p = (const char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    float v;
    memcpy(&v, p, sizeof(v));
    return v;
}

float *f32_ptr(tesk_tensor *t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (float *)((char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// True only when the node and each of its first n_src sources exist and are F32; a missing source
// makes the kernel refuse, which graph_compute reports as TESK_STATUS_FAILED.
bool all_f32(const tesk_tensor *node, int n_src) {
    if (node->type != TESK_TYPE_F32) return false;
    for (int i = 0; i < n_src; i++) {
        if (node->src[i] == nullptr || node->src[i]->type != TESK_TYPE_F32) return false;
    }
    return true;
}

// ADD and MUL; the second operand repeats over the first.
bool binary(tesk_tensor *node) {
    if (!all_f32(node, 2)) return false;
    const tesk_tensor *a = node->src[0];
    const tesk_tensor *b = node->src[1];
    for (int64_t i3 = 0; i3 < node->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < node->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < node->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < node->ne[0]; i0++) {
                    const float x = f32_at(a, i0, i1, i2, i3);
                    // Broadcast by modulo: with a of [4,3] and b of [4,1], node element (2,2)
                    // reads b at (2,0), so b's single row serves every row of a.
                    const float y = f32_at(b, i0 % b->ne[0], i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3]);
                    *f32_ptr(node, i0, i1, i2, i3) = node->op == TESK_OP_ADD ? x + y : x * y;
                }
    return true;
}

// dst[i, j] = sum over k of a[k, i] * b[k, j]; a repeats over b's outer dimensions.
bool mul_mat(tesk_tensor *node) {
    if (!all_f32(node, 2)) return false;
    const tesk_tensor *a = node->src[0];
    const tesk_tensor *b = node->src[1];
    for (int64_t i3 = 0; i3 < node->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < node->ne[2]; i2++)
            for (int64_t j = 0; j < node->ne[1]; j++)
                for (int64_t i = 0; i < node->ne[0]; i++) {
                    float sum = 0.0f;
                    for (int64_t k = 0; k < a->ne[0]; k++) {
                        // The outer index of a divides by the repeat ratio: with b->ne[2] = 6 and
                        // a->ne[2] = 2 the ratio is 3, so i2 = 0..2 read slice 0 of a and i2 =
                        // 3..5 read slice 1.
                        sum += f32_at(a, k, i, i2 / (b->ne[2] / a->ne[2]), i3 / (b->ne[3] / a->ne[3])) *
                               f32_at(b, k, j, i2, i3);
                    }
                    *f32_ptr(node, i, j, i2, i3) = sum;
                }
    return true;
}

// dst[:, e, t] = expert ids[e, t] of as times b[:, e mod b->ne[1], t].
bool mul_mat_id(tesk_tensor *node) {
    const tesk_tensor *as = node->src[0];
    const tesk_tensor *b = node->src[1];
    const tesk_tensor *ids = node->src[2];
    if (node->type != TESK_TYPE_F32 || as->type != TESK_TYPE_F32 || b->type != TESK_TYPE_F32 ||
        ids->type != TESK_TYPE_I32) {
        return false;
    }
    for (int64_t t = 0; t < node->ne[2]; t++)
        for (int64_t e = 0; e < node->ne[1]; e++) {
            int32_t expert;
            // The expert id of slot e and token t is read with ids' own strides; an id outside [0,
            // as->ne[2]) stops the kernel with false, leaving outputs already written in place.
            memcpy(&expert, (const char *)ids->data + e * ids->nb[0] + t * ids->nb[1], sizeof(expert));
            if (expert < 0 || expert >= as->ne[2]) return false;
            for (int64_t i = 0; i < node->ne[0]; i++) {
                float sum = 0.0f;
                for (int64_t k = 0; k < as->ne[0]; k++) {
                    // b's row is e mod b->ne[1]: with b->ne[1] = 1 every slot reads row 0, and
                    // with b->ne[1] = 2 slot 3 reads row 1.
                    sum += f32_at(as, k, i, expert, 0) * f32_at(b, k, e % b->ne[1], t, 0);
                }
                *f32_ptr(node, i, e, t, 0) = sum;
            }
        }
    return true;
}

// ---- backend ------------------------------------------------------------------------------

tesk_status graph_compute(tesk_backend_t backend, tesk_cgraph *graph) {
    ScalarBackend *sb = A::of(backend);
    // Counted on entry, so calls that fail part way are counted too.
    sb->n_graph_computes++;
    for (int i = 0; i < graph->n_nodes; i++) {
        tesk_tensor *node = graph->nodes[i];
        // A node whose name equals fail_node ends the call with fail_status before it is computed;
        // nodes before it have run and appear in computed.
        if (!sb->fail_node.empty() && sb->fail_node == node->name) return sb->fail_status;
        bool ok = true;
        switch (node->op) {
            // These ops only reinterpret their source's memory, so continue skips them and they
            // are never added to computed.
            case TESK_OP_NONE:
            case TESK_OP_VIEW:
            case TESK_OP_RESHAPE:
            case TESK_OP_PERMUTE:
            case TESK_OP_TRANSPOSE:
                continue;
            case TESK_OP_ADD:
            case TESK_OP_MUL:
                ok = binary(node);
                break;
            case TESK_OP_MUL_MAT:
                ok = mul_mat(node);
                break;
            case TESK_OP_MUL_MAT_ID:
                ok = mul_mat_id(node);
                break;
            // Any other op fails the whole graph, so only the ops handled above can run on this
            // backend.
            default:
                ok = false;
        }
        if (!ok) return TESK_STATUS_FAILED;
        sb->computed.push_back(node->name);
    }
    return TESK_STATUS_SUCCESS;
}

void set_tensor_async(tesk_backend_t backend, tesk_tensor *tensor, const void *data, size_t offset,
                      size_t size) {
    // Logs the offset and size, then writes the data with tesk_backend_tensor_set before
    // returning, so nothing is left pending.
    A::of(backend)->async_sets.push_back({offset, size});
    tesk_backend_tensor_set(tensor, data, offset, size);
}

void graph_optimize(tesk_backend_t backend, tesk_cgraph *graph, tesk_backend_sched_deps *deps) {
    ScalarBackend *sb = A::of(backend);
    // Hands the graph and its dependencies to the optimize hook when one is set; otherwise the
    // graph is left as it is.
    if (sb->optimize) sb->optimize(graph, deps);
}

// Events of a backend that finishes everything before returning: only counted.
tesk_backend_event_t event_new(tesk_backend_dev_t dev) {
    // Without with_events the device gives no event; otherwise each event is a new object tied to
    // dev and deleted by event_free. Record, wait and synchronize only count, since graph_compute
    // finishes its work before returning.
    if (!A::of(dev)->with_events) return nullptr;
    return new tesk_backend_event{dev, nullptr};
}

}  // namespace

ScalarBackend::ScalarBackend(const char *name, tesk_backend_device_type type, bool host_memory)
    : name_(name), type_(type), host_memory_(host_memory) {
    // Every ScalarBackend gets the same guid bytes, and backend_.guid points at this object's
    // copy.
    memcpy(guid_, "tesk-test-scalar", sizeof(guid_));

    buft_.iface.get_name = [](tesk_backend_buffer_type_t b) { return A::name(A::of(b)).c_str(); };
    buft_.iface.alloc_buffer = buft_alloc_buffer;
    buft_.iface.get_alignment = [](tesk_backend_buffer_type_t) { return (size_t)32; };
    buft_.iface.is_host = [](tesk_backend_buffer_type_t b) { return A::host_memory(A::of(b)); };
    // buft_, device_ and backend_ point at each other and at this, so the ScalarBackend has to
    // stay at one address while they are in use.
    buft_.device = &device_;
    buft_.context = this;

    device_.iface.get_name = [](tesk_backend_dev_t d) { return A::name(A::of(d)).c_str(); };
    device_.iface.get_description = [](tesk_backend_dev_t d) { return A::name(A::of(d)).c_str(); };
    device_.iface.get_memory = [](tesk_backend_dev_t, size_t *free, size_t *total) { *free = *total = 0; };
    device_.iface.get_type = [](tesk_backend_dev_t d) { return A::type(A::of(d)); };
    // Counts the call and returns what get() gives rather than building a new backend; the
    // parameter string is ignored.
    device_.iface.init_backend = [](tesk_backend_dev_t d, const char *) {
        A::of(d)->n_inits++;
        return A::of(d)->get();
    };
    device_.iface.get_buffer_type = [](tesk_backend_dev_t d) { return A::of(d)->buft(); };
    device_.iface.supports_op = [](tesk_backend_dev_t d, const tesk_tensor *op) {
        // An op is supported unless its op code is in refused.
        return A::of(d)->refused.count(op->op) == 0;
    };
    device_.iface.supports_buft = [](tesk_backend_dev_t d, tesk_backend_buffer_type_t buft) {
        ScalarBackend *sb = A::of(d);
        // Accepts its own buffer type and any type listed in readable; all others are refused.
        if (buft == sb->buft()) return true;
        for (tesk_backend_buffer_type_t other : sb->readable) {
            if (other == buft) return true;
        }
        return false;
    };
    device_.iface.offload_op = [](tesk_backend_dev_t d, const tesk_tensor *) { return A::of(d)->offload; };
    device_.iface.event_new = event_new;
    device_.iface.event_free = [](tesk_backend_dev_t, tesk_backend_event_t event) { delete event; };
    device_.iface.event_synchronize = [](tesk_backend_dev_t d, tesk_backend_event_t) {
        A::of(d)->n_event_syncs++;
    };
    device_.context = this;

    backend_.guid = &guid_;
    backend_.iface.get_name = [](tesk_backend_t b) { return A::name(A::of(b)).c_str(); };
    // Nothing to release: the backend is a member of the ScalarBackend.
    backend_.iface.free = [](tesk_backend_t) {};
    backend_.iface.set_tensor_async = set_tensor_async;
    backend_.iface.synchronize = [](tesk_backend_t b) { A::of(b)->n_synchronize++; };
    backend_.iface.graph_compute = graph_compute;
    backend_.iface.event_record = [](tesk_backend_t b, tesk_backend_event_t) { A::of(b)->n_event_records++; };
    backend_.iface.event_wait = [](tesk_backend_t b, tesk_backend_event_t) { A::of(b)->n_event_waits++; };
    backend_.iface.graph_optimize = graph_optimize;
    backend_.device = &device_;
    backend_.context = this;
}

// Resets the counters and logs; n_inits and settings such as fail_node, refused and offload are
// kept.
void ScalarBackend::clear_logs() {
    n_graph_computes = 0;
    computed.clear();
    async_sets.clear();
    n_synchronize = 0;
    n_event_records = 0;
    n_event_waits = 0;
    n_event_syncs = 0;
}

// A GPU-type device whose buffers are not host memory, refusing the given ops through supports_op.
PickyBackend::PickyBackend(const char *name, std::set<tesk_op> refused_ops)
    : ScalarBackend(name, TESK_BACKEND_DEVICE_TYPE_GPU, false) {
    refused = std::move(refused_ops);
}

// ---- registry -------------------------------------------------------------------------------

TestRegistry::TestRegistry(const char *name, std::vector<tesk_backend_dev_t> devices)
    : name_(name), devices_(std::move(devices)) {
    using R = TestRegistryAccess;
    reg_.api_version = TESK_BACKEND_API_VERSION;
    reg_.iface.get_name = [](tesk_backend_reg_t r) { return R::name(R::of(r)).c_str(); };
    reg_.iface.get_device_count = [](tesk_backend_reg_t r) { return R::devices(R::of(r)).size(); };
    // at() throws std::out_of_range for an index past the end instead of returning null.
    reg_.iface.get_device = [](tesk_backend_reg_t r, size_t index) { return R::devices(R::of(r)).at(index); };
    reg_.iface.get_proc_address = [](tesk_backend_reg_t r, const char *proc_name) -> void * {
        // Looks the name up in procs; an unknown name gives nullptr.
        auto found = R::of(r)->procs.find(proc_name);
        return found == R::of(r)->procs.end() ? nullptr : found->second;
    };
    reg_.context = this;
    // Each device's reg is pointed at this registry; a device handed to two registries keeps the
    // later one.
    for (tesk_backend_dev_t dev : devices_) dev->reg = &reg_;
}

}  // namespace tesk_test
