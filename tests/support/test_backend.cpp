// Test doubles for the backend framework: a controllable host-memory buffer
// type and a backend that computes a couple of f32 operations.
#include "test_backend.h"

#include <stdlib.h>
#include <string.h>

#include <new>

namespace tesk_test {
namespace {

// Per-buffer context: it links back to the owning buffer type so the buffer callbacks can bump
// that type's counters. mem is a 64-byte-aligned block, whatever the alignment knob says.
struct TestBuffer {
    TestBufferType *owner;
    void *mem;
};

// Works because the TestBufferType constructor stores its own address in buft.context, so every
// knob is read live at each call.
TestBufferType *owner_of(tesk_backend_buffer_type_t buft) {
    return static_cast<TestBufferType *>(buft->context);
}

// Counts the free first, then releases the memory with the aligned nothrow delete that matches the
// aligned new in buft_alloc_buffer, then deletes the context.
void buffer_free(tesk_backend_buffer_t buffer) {
    TestBuffer *b = static_cast<TestBuffer *>(buffer->context);
    b->owner->n_frees++;
    ::operator delete(b->mem, std::align_val_t(64), std::nothrow);
    delete b;
}

void *buffer_get_base(tesk_backend_buffer_t buffer) {
    return static_cast<TestBuffer *>(buffer->context)->mem;
}

// Counts every call and returns the init_status knob, so a test can make tensor binding report
// failure.
tesk_status buffer_init_tensor(tesk_backend_buffer_t buffer, tesk_tensor *) {
    TestBufferType *owner = static_cast<TestBuffer *>(buffer->context)->owner;
    owner->n_inits++;
    return owner->init_status;
}

// Offset and size are relative to tensor->data, which points into this buffer's host memory.
// set_tensor and get_tensor below work the same way.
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

// Fills all buffer->size bytes from the base, not just the bytes that tensors use.
void buffer_clear(tesk_backend_buffer_t buffer, uint8_t value) {
    memset(static_cast<TestBuffer *>(buffer->context)->mem, value, buffer->size);
}

// Only counts; the memory is left as it is.
void buffer_reset(tesk_backend_buffer_t buffer) {
    static_cast<TestBuffer *>(buffer->context)->owner->n_resets++;
}

// Returns null before anything is counted when fail_alloc is set. A failed host allocation also
// returns null and frees the context. So n_allocs and last_alloc_size change only on success.
tesk_backend_buffer_t buft_alloc_buffer(tesk_backend_buffer_type_t buft, size_t size) {
    TestBufferType *owner = owner_of(buft);
    if (owner->fail_alloc) return nullptr;
    TestBuffer *b = new TestBuffer{owner, ::operator new(size, std::align_val_t(64), std::nothrow)};
    if (b->mem == nullptr) {
        delete b;
        return nullptr;
    }
    owner->n_allocs++;
    owner->last_alloc_size = size;
    // Zero-initialised, so every callback not set here stays null.
    tesk_backend_buffer_i iface = {};
    iface.free_buffer = buffer_free;
    iface.get_base = buffer_get_base;
    iface.init_tensor = buffer_init_tensor;
    iface.memset_tensor = buffer_memset_tensor;
    iface.set_tensor = buffer_set_tensor;
    iface.get_tensor = buffer_get_tensor;
    iface.clear = buffer_clear;
    iface.reset = buffer_reset;
    // The TestBuffer becomes the buffer's context, which every buffer callback casts back.
    return tesk_backend_buffer_init(buft, iface, b, size);
}

// Only MUL_MAT nodes get the extra bytes. For example, a 64-byte MUL_MAT tensor with mul_mat_extra
// 16 asks for 80 bytes; any other node asks for exactly its nbytes.
size_t buft_get_alloc_size(tesk_backend_buffer_type_t buft, const tesk_tensor *tensor) {
    const size_t size = tesk_nbytes(tensor);
    return tensor->op == TESK_OP_MUL_MAT ? size + owner_of(buft)->mul_mat_extra : size;
}

// ---- backend ------------------------------------------------------------------------

TestBackend *backend_of(tesk_backend_t backend) {
    return static_cast<TestBackend *>(backend->context);
}

// Returns false instead of computing when a source is missing, any of the three tensors is not f32
// or not contiguous, or the element counts differ, so there is no broadcasting. ADD ignores bias;
// the MUL branch yields x*y+bias, e.g. 2, 3 and bias 0.5 give 6.5.
bool binary_f32(tesk_tensor *node, float bias) {
    const tesk_tensor *a = node->src[0];
    const tesk_tensor *b = node->src[1];
    if (a == nullptr || b == nullptr || node->type != TESK_TYPE_F32 || a->type != TESK_TYPE_F32 ||
        b->type != TESK_TYPE_F32 || !tesk_is_contiguous(node) || !tesk_is_contiguous(a) ||
        !tesk_is_contiguous(b) || tesk_nelements(a) != tesk_nelements(node) ||
        tesk_nelements(b) != tesk_nelements(node)) {
        return false;
    }
    const float *x = (const float *)a->data;
    const float *y = (const float *)b->data;
    float *z = (float *)node->data;
    for (int64_t i = 0; i < tesk_nelements(node); i++) {
        z[i] = node->op == TESK_OP_ADD ? x[i] + y[i] : x[i] * y[i] + bias;
    }
    return true;
}

// n_computed is bumped before the switch, so skipped view operations and the node that fails are
// counted too. The loop returns at the first failure, leaving later nodes untouched.
tesk_status backend_graph_compute(tesk_backend_t backend, tesk_cgraph *graph) {
    TestBackend *tb = backend_of(backend);
    for (int i = 0; i < graph->n_nodes; i++) {
        tesk_tensor *node = graph->nodes[i];
        tb->n_computed++;
        switch (node->op) {
            case TESK_OP_NONE:
            case TESK_OP_VIEW:
            case TESK_OP_RESHAPE:
            case TESK_OP_PERMUTE:
            case TESK_OP_TRANSPOSE:
                break;
            case TESK_OP_ADD:
            case TESK_OP_MUL:
                if (!binary_f32(node, tb->mul_bias)) return TESK_STATUS_FAILED;
                break;
            // Any operation not listed fails the whole computation at this node.
            default:
                return TESK_STATUS_FAILED;
        }
    }
    return TESK_STATUS_SUCCESS;
}

}  // namespace

// The lambdas capture nothing, so they convert to the plain function pointers the interface holds.
// Each one reaches this object through buft.context, which is why copying is deleted.
TestBufferType::TestBufferType(const char *name_, tesk_backend_dev_t device) : name(name_) {
    buft.iface.get_name = [](tesk_backend_buffer_type_t b) { return owner_of(b)->name.c_str(); };
    buft.iface.alloc_buffer = buft_alloc_buffer;
    buft.iface.get_alignment = [](tesk_backend_buffer_type_t b) { return owner_of(b)->alignment; };
    buft.iface.get_max_size = [](tesk_backend_buffer_type_t b) { return owner_of(b)->max_size; };
    buft.iface.get_alloc_size = buft_get_alloc_size;
    buft.iface.is_host = [](tesk_backend_buffer_type_t b) { return owner_of(b)->is_host; };
    buft.device = device;
    buft.context = this;
}

// buffer_type is declared after device, so &device is already a valid address when it is stored
// here; only the pointer is kept, and device's callbacks are filled in below. The device and the
// backend both take their names from buffer_type.name.
TestBackend::TestBackend(const char *name) : buffer_type(name, &device) {
    device.iface.get_name = [](tesk_backend_dev_t d) {
        return static_cast<TestBackend *>(d->context)->buffer_type.name.c_str();
    };
    device.iface.get_buffer_type = [](tesk_backend_dev_t d) {
        return static_cast<TestBackend *>(d->context)->buffer_type.get();
    };
    device.context = this;

    backend.iface.get_name = [](tesk_backend_t b) { return backend_of(b)->buffer_type.name.c_str(); };
    // Does nothing: the TestBackend object owns the device, the backend and the buffer type, and
    // frees them itself.
    backend.iface.free = [](tesk_backend_t) {};
    backend.iface.graph_compute = backend_graph_compute;
    backend.device = &device;
    backend.context = this;
}

}  // namespace tesk_test
