// Generic operations of the backend framework: argument checks, defaults for
// absent slots and forwarding to the tables of buffer types, buffers,
// backends, events, devices and registries; bounded tensor data transfer.
#include <stdlib.h>
#include <string.h>

#include "tesk-backend-impl.h"

// Reports a failed check under the plain formula of the condition while the
// test itself is written so that byte counts cannot wrap around.
#define TESK_ASSERT_AS(cond, text)                                                   \
    do {                                                                             \
        if (!(cond)) tesk_abort(__FILE__, __LINE__, "TESK_ASSERT(%s) failed", text); \
    } while (0)

namespace {

// offset + size <= limit, without wrapping.
bool range_fits(size_t offset, size_t size, size_t limit) {
    // Offset is tested against limit first, so limit - offset cannot wrap. Example: offset 10,
    // size SIZE_MAX, limit 100 fails here, where offset + size would wrap to 9 and pass.
    return offset <= limit && size <= limit - offset;
}

// offset + (n_copies-1)*stride + size <= limit, without wrapping.
bool range_2d_fits(size_t offset, size_t size, size_t n_copies, size_t stride, size_t limit) {
    // Every caller reaches this only after returning early on n_copies 0 and only when n_copies is
    // at least 2, so steps is at least 1.
    const size_t steps = n_copies - 1;
    // Rejects a span that would overflow before the multiplication happens. Example: offset 8,
    // size 4, three copies, stride 16, limit 48 give steps 2 and span 32; 8 + 32 = 40 fits, then
    // 40 + 4 = 44 fits, so the range is accepted.
    if (stride != 0 && steps > SIZE_MAX / stride) return false;
    const size_t span = steps * stride;
    if (!range_fits(offset, span, limit)) return false;
    // offset + span cannot wrap here, because the previous test showed it is at most limit.
    return range_fits(offset + span, size, limit);
}

// For a view, the buffer of the tensor it views is used, since the view's bytes live there;
// otherwise the tensor's own buffer. Either may be null, and the transfer functions below assert
// on that.
tesk_backend_buffer_t tensor_buffer(const tesk_tensor *tensor) {
    return tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
}

// Operations that only reinterpret an existing tensor's shape or strides. Tensors they produce are
// exempt from the alloc-size bound in tesk_backend_buft_get_alloc_size.
bool tesk_op_is_empty(tesk_op op) {
    switch (op) {
        case TESK_OP_NONE:
        case TESK_OP_RESHAPE:
        case TESK_OP_VIEW:
        case TESK_OP_PERMUTE:
        case TESK_OP_TRANSPOSE:
            return true;
        default:
            return false;
    }
}

// Operations whose backends may need more room than the result itself.
bool tesk_op_alloc_size_may_expand(tesk_op op) {
    // These operations are likewise exempt from that bound, so a buffer type may report more than
    // tesk_nbytes for them.
    switch (op) {
        case TESK_OP_CUMSUM:
        case TESK_OP_MUL_MAT:
        case TESK_OP_MUL_MAT_ID:
        case TESK_OP_ARGSORT:
        case TESK_OP_TOP_K:
        case TESK_OP_FLASH_ATTN_EXT:
            return true;
        default:
            return false;
    }
}

// The layout test used by the tensor copy functions: same element type and, in every dimension,
// equal element counts and equal byte strides. Names, data pointers and buffers are not compared.
bool tesk_are_same_layout(const tesk_tensor *a, const tesk_tensor *b) {
    if (a->type != b->type) return false;
    for (int i = 0; i < TESK_MAX_DIMS; i++) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) return false;
    }
    return true;
}

}  // namespace

extern "C" {

// ---- buffer types ------------------------------------------------------------

const char *tesk_backend_buft_name(tesk_backend_buffer_type_t buft) {
    TESK_ASSERT(buft);
    // get_name is called without a null check, so every buffer type's table must supply it.
    return buft->iface.get_name(buft);
}

tesk_backend_buffer_t tesk_backend_buft_alloc_buffer(tesk_backend_buffer_type_t buft, size_t size) {
    TESK_ASSERT(buft);
    if (size == 0) {
        // An empty buffer needs no memory: a bare record of this type.
        return tesk_backend_buffer_init(buft, {}, nullptr, 0);
    }
    // Nonzero sizes go to the type's own allocator, which must be present. The zero-size record
    // above has an all-empty table, which is why get_base, clear and free test for size 0 or a
    // null slot before calling into a table.
    return buft->iface.alloc_buffer(buft, size);
}

size_t tesk_backend_buft_get_alignment(tesk_backend_buffer_type_t buft) {
    TESK_ASSERT(buft);
    // get_alignment is called unchecked, so every buffer type must provide it.
    return buft->iface.get_alignment(buft);
}

size_t tesk_backend_buft_get_max_size(tesk_backend_buffer_type_t buft) {
    TESK_ASSERT(buft);
    // A type without this slot reports SIZE_MAX, meaning no limit on a single allocation.
    if (buft->iface.get_max_size) return buft->iface.get_max_size(buft);
    return SIZE_MAX;
}

size_t tesk_backend_buft_get_alloc_size(tesk_backend_buffer_type_t buft, const tesk_tensor *tensor) {
    TESK_ASSERT(buft);
    TESK_ASSERT(tensor);
    // Without the slot, a tensor needs exactly its byte count.
    if (buft->iface.get_alloc_size) {
        const size_t size = buft->iface.get_alloc_size(buft, tensor);
        // A buffer type may ask for more than tesk_nbytes only for view-like operations, quantized
        // types or the operations listed in tesk_op_alloc_size_may_expand; a larger answer for any
        // other tensor aborts.
        TESK_ASSERT(size <= tesk_nbytes(tensor) || tesk_op_is_empty(tensor->op) ||
                    tesk_is_quantized(tensor->type) || tesk_op_alloc_size_may_expand(tensor->op));
        return size;
    }
    return tesk_nbytes(tensor);
}

bool tesk_backend_buft_is_host(tesk_backend_buffer_type_t buft) {
    TESK_ASSERT(buft);
    // Without the slot a type counts as not host memory, which steers tesk_backend_tensor_copy
    // away from direct host reads and writes.
    if (buft->iface.is_host) return buft->iface.is_host(buft);
    return false;
}

tesk_backend_dev_t tesk_backend_buft_get_device(tesk_backend_buffer_type_t buft) {
    TESK_ASSERT(buft);
    return buft->device;
}

// ---- buffers -------------------------------------------------------------------

tesk_backend_buffer_t tesk_backend_buffer_init(tesk_backend_buffer_type_t buft, tesk_backend_buffer_i iface,
                                               void *context, size_t size) {
    // The record is created with new and stays the caller's until tesk_backend_buffer_free deletes
    // it. The braces fill the fields in declaration order, and usage starts as ANY until
    // tesk_backend_buffer_set_usage changes it.
    tesk_backend_buffer *buffer =
        new tesk_backend_buffer{iface, buft, context, size, TESK_BACKEND_BUFFER_USAGE_ANY};
    return buffer;
}

const char *tesk_backend_buffer_name(tesk_backend_buffer_t buffer) {
    TESK_ASSERT(buffer);
    // The name is that of the buffer's type, not a per-buffer name.
    return tesk_backend_buft_name(tesk_backend_buffer_get_type(buffer));
}

void tesk_backend_buffer_free(tesk_backend_buffer_t buffer) {
    // Freeing null is a no-op.
    if (buffer == nullptr) return;
    // The backend's release hook runs first, while the record and its context are still intact.
    // The record itself is then deleted here, so the hook must not delete it too.
    if (buffer->iface.free_buffer != nullptr) buffer->iface.free_buffer(buffer);
    delete buffer;
}

size_t tesk_backend_buffer_get_size(tesk_backend_buffer_t buffer) {
    TESK_ASSERT(buffer);
    return buffer->size;
}

void *tesk_backend_buffer_get_base(tesk_backend_buffer_t buffer) {
    TESK_ASSERT(buffer);
    // An empty buffer has no memory; a meta buffer answers for its parts.
    if (buffer->size == 0 && !tesk_backend_buffer_is_meta(buffer)) return nullptr;
    if (buffer->iface.get_base == nullptr) return nullptr;
    void *base = buffer->iface.get_base(buffer);
    // Once a non-empty buffer's type provides get_base, a null base aborts, so a caller can rely
    // on a non-null result from such a buffer.
    TESK_ASSERT(base != NULL && "backend buffer base cannot be NULL");
    return base;
}

tesk_status tesk_backend_buffer_init_tensor(tesk_backend_buffer_t buffer, tesk_tensor *tensor) {
    TESK_ASSERT(buffer);
    // Without the hook, tensors need no per-buffer setup, and the call reports success.
    if (buffer->iface.init_tensor) return buffer->iface.init_tensor(buffer, tensor);
    return TESK_STATUS_SUCCESS;
}

void tesk_backend_buffer_clear(tesk_backend_buffer_t buffer, uint8_t value) {
    TESK_ASSERT(buffer);
    // Zero-size buffers return early, which also keeps the call off the empty table of zero-size
    // records. Any other buffer must provide clear.
    if (buffer->size == 0) return;
    buffer->iface.clear(buffer, value);
}

size_t tesk_backend_buffer_get_alignment(tesk_backend_buffer_t buffer) {
    TESK_ASSERT(buffer);
    // Alignment, max size, alloc size and host status belong to the buffer's type, so these four
    // functions forward to the buft functions.
    return tesk_backend_buft_get_alignment(tesk_backend_buffer_get_type(buffer));
}

size_t tesk_backend_buffer_get_max_size(tesk_backend_buffer_t buffer) {
    TESK_ASSERT(buffer);
    return tesk_backend_buft_get_max_size(tesk_backend_buffer_get_type(buffer));
}

size_t tesk_backend_buffer_get_alloc_size(tesk_backend_buffer_t buffer, const tesk_tensor *tensor) {
    TESK_ASSERT(buffer);
    return tesk_backend_buft_get_alloc_size(tesk_backend_buffer_get_type(buffer), tensor);
}

bool tesk_backend_buffer_is_host(tesk_backend_buffer_t buffer) {
    TESK_ASSERT(buffer);
    return tesk_backend_buft_is_host(tesk_backend_buffer_get_type(buffer));
}

void tesk_backend_buffer_set_usage(tesk_backend_buffer_t buffer, tesk_backend_buffer_usage usage) {
    TESK_ASSERT(buffer);
    // The buffer's own field is set first, then the change is passed on to its parts.
    buffer->usage = usage;
    // Parts of a multi-buffer and per-device buffers of a meta buffer follow.
    if (tesk_backend_buffer_is_multi_buffer(buffer)) {
        tesk_backend_multi_buffer_set_usage(buffer, usage);
    } else if (tesk_backend_buffer_is_meta(buffer)) {
        tesk_backend_meta_buffer_set_usage(buffer, usage);
    }
}

tesk_backend_buffer_usage tesk_backend_buffer_get_usage(tesk_backend_buffer_t buffer) {
    TESK_ASSERT(buffer);
    // Returns the stored value only; the parts of a multi or meta buffer are not consulted.
    return buffer->usage;
}

tesk_backend_buffer_type_t tesk_backend_buffer_get_type(tesk_backend_buffer_t buffer) {
    TESK_ASSERT(buffer);
    tesk_backend_buffer_type_t buft = buffer->buft;
    // A buffer with a null type aborts here. This also guards every function above that forwards
    // to the buft functions through this getter.
    TESK_ASSERT(buft);
    return buft;
}

void tesk_backend_buffer_reset(tesk_backend_buffer_t buffer) {
    TESK_ASSERT(buffer);
    // reset is optional; without it the call does nothing.
    if (buffer->iface.reset) buffer->iface.reset(buffer);
}

bool tesk_backend_buffer_copy_tensor(const tesk_tensor *src, tesk_tensor *dst) {
    // Only the destination's table is asked. The source may live in any other buffer, and it is
    // the destination's cpy_tensor that decides whether it can read from there.
    tesk_backend_buffer_t dst_buf = dst->view_src ? dst->view_src->buffer : dst->buffer;
    // A destination without a buffer cannot copy on its own.
    if (dst_buf == nullptr) return false;
    // A false return, from either a missing slot or the hook declining, makes
    // tesk_backend_tensor_copy stage the bytes through host memory instead.
    if (dst_buf->iface.cpy_tensor) return dst_buf->iface.cpy_tensor(dst_buf, src, dst);
    return false;
}

// ---- tensor data -----------------------------------------------------------------

void tesk_backend_tensor_set(tesk_tensor *tensor, const void *data, size_t offset, size_t size) {
    TESK_ASSERT(tensor);
    tesk_backend_buffer_t buf = tensor_buffer(tensor);
    // The buffer check comes before the size-0 return, so even an empty write to a tensor without
    // a buffer aborts. The allocation check comes after it, so an empty write to an unallocated
    // tensor is a no-op.
    TESK_ASSERT(buf != NULL && "tensor buffer not set");
    if (size == 0) return;
    TESK_ASSERT(tensor->data != NULL && "tensor not allocated");
    // Example: a 64-byte tensor accepts offset 60 with size 4 and rejects offset 61 with size 4,
    // reporting the plain formula text.
    TESK_ASSERT_AS(range_fits(offset, size, tesk_nbytes(tensor)),
                   "offset + size <= tesk_nbytes(tensor) && \"tensor write out of bounds\"");
    // set_tensor is called without a null check, so every buffer table reached here must provide
    // it.
    buf->iface.set_tensor(buf, tensor, data, offset, size);
}

void tesk_backend_tensor_get(const tesk_tensor *tensor, void *data, size_t offset, size_t size) {
    TESK_ASSERT(tensor);
    tesk_backend_buffer_t buf = tensor_buffer(tensor);
    TESK_ASSERT(buf != NULL && "tensor buffer not set");
    // As with writes, the buffer is checked before the empty-read return, and the allocation only
    // after it.
    if (size == 0) return;
    TESK_ASSERT(tensor->data != NULL && "tensor not allocated");
    TESK_ASSERT_AS(range_fits(offset, size, tesk_nbytes(tensor)),
                   "offset + size <= tesk_nbytes(tensor) && \"tensor read out of bounds\"");
    // Buffers that re-lay their data on the way in cannot hand plain bytes back.
    TESK_ASSERT(buf->iface.get_tensor != NULL && "buffer cannot be read back");
    buf->iface.get_tensor(buf, tensor, data, offset, size);
}

void tesk_backend_tensor_memset(tesk_tensor *tensor, uint8_t value, size_t offset, size_t size) {
    TESK_ASSERT(tensor);
    tesk_backend_buffer_t buf = tensor_buffer(tensor);
    // Unlike set and get, the size-0 return comes before the buffer check here, so an empty memset
    // succeeds even on a tensor with no buffer.
    if (size == 0) return;
    TESK_ASSERT(buf != NULL && "tensor buffer not set");
    TESK_ASSERT(tensor->data != NULL && "tensor not allocated");
    TESK_ASSERT_AS(range_fits(offset, size, tesk_nbytes(tensor)),
                   "offset + size <= tesk_nbytes(tensor) && \"tensor write out of bounds\"");
    // memset_tensor is optional in a buffer table; a nonempty memset on a buffer without it
    // aborts.
    TESK_ASSERT(buf->iface.memset_tensor != NULL && "memset not implemented by backend buffer");
    buf->iface.memset_tensor(buf, tensor, value, offset, size);
}

void tesk_backend_tensor_set_2d(tesk_tensor *tensor, const void *data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data) {
    TESK_ASSERT(tensor);
    tesk_backend_buffer_t buf = tensor_buffer(tensor);
    TESK_ASSERT(buf != NULL && "tensor buffer not set");
    // Zero copies do nothing, and no size, allocation or range check is made.
    if (n_copies == 0) return;
    // A single call covers the whole strided block only when there are at least two copies and the
    // buffer provides the 2D slot. A single copy, or a buffer without the slot, takes the per-copy
    // loop below.
    if (n_copies >= 2 && buf->iface.set_tensor_2d != nullptr) {
        if (size == 0) return;
        TESK_ASSERT(tensor->data != NULL && "tensor not allocated");
        // Checks where the last copy ends: offset + (n_copies-1)*stride_tensor + size must stay
        // within the tensor.
        TESK_ASSERT_AS(range_2d_fits(offset, size, n_copies, stride_tensor, tesk_nbytes(tensor)),
                       "offset + (n_copies-1)*stride_tensor + size <= tesk_nbytes(tensor) && "
                       "\"tensor write out of bounds\"");
        buf->iface.set_tensor_2d(buf, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        return;
    }
    // Copy i writes size bytes from data + i*stride_data to tensor offset + i*stride_tensor, and
    // each copy goes through tesk_backend_tensor_set's own checks. Example: offset 0, size 8,
    // three copies, stride_tensor 32 and stride_data 8 write tensor bytes 0, 32 and 64 from data
    // bytes 0, 8 and 16.
    for (size_t i = 0; i < n_copies; i++) {
        tesk_backend_tensor_set(tensor, (const char *)data + i * stride_data, offset + i * stride_tensor,
                                size);
    }
}

void tesk_backend_tensor_get_2d(const tesk_tensor *tensor, void *data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data) {
    TESK_ASSERT(tensor);
    tesk_backend_buffer_t buf = tensor_buffer(tensor);
    TESK_ASSERT(buf != NULL && "tensor buffer not set");
    if (n_copies == 0) return;
    if (n_copies >= 2 && buf->iface.get_tensor_2d != nullptr) {
        if (size == 0) return;
        TESK_ASSERT(tensor->data != NULL && "tensor not allocated");
        TESK_ASSERT_AS(range_2d_fits(offset, size, n_copies, stride_tensor, tesk_nbytes(tensor)),
                       "offset + (n_copies-1)*stride_tensor + size <= tesk_nbytes(tensor) && "
                       "\"tensor read out of bounds\"");
        buf->iface.get_tensor_2d(buf, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        return;
    }
    for (size_t i = 0; i < n_copies; i++) {
        // The read mirror of the write loop: each tensor block goes to data + i*stride_data, with
        // tesk_backend_tensor_get's checks applied per copy.
        tesk_backend_tensor_get(tensor, (char *)data + i * stride_data, offset + i * stride_tensor, size);
    }
}

void tesk_backend_tensor_set_async(tesk_backend_t backend, tesk_tensor *tensor, const void *data,
                                   size_t offset, size_t size) {
    TESK_ASSERT(backend);
    TESK_ASSERT(tensor);
    // The async forms check the allocation and the range first, before choosing a path, even when
    // size is 0.
    TESK_ASSERT(tensor->data != NULL && "tensor not allocated");
    TESK_ASSERT_AS(range_fits(offset, size, tesk_nbytes(tensor)),
                   "offset + size <= tesk_nbytes(tensor) && \"tensor write out of bounds\"");
    // Without a queued slot the write becomes blocking. Synchronizing first lets work already
    // queued on this backend finish before the bytes are written.
    if (backend->iface.set_tensor_async == nullptr) {
        tesk_backend_synchronize(backend);
        tesk_backend_tensor_set(tensor, data, offset, size);
    } else {
        backend->iface.set_tensor_async(backend, tensor, data, offset, size);
    }
}

void tesk_backend_tensor_get_async(tesk_backend_t backend, const tesk_tensor *tensor, void *data,
                                   size_t offset, size_t size) {
    TESK_ASSERT(backend);
    TESK_ASSERT(tensor);
    TESK_ASSERT(tensor->data != NULL && "tensor not allocated");
    TESK_ASSERT_AS(range_fits(offset, size, tesk_nbytes(tensor)),
                   "offset + size <= tesk_nbytes(tensor) && \"tensor read out of bounds\"");
    // Without a queued slot the read waits for the backend first, so queued work that writes the
    // tensor completes before its bytes are read.
    if (backend->iface.get_tensor_async == nullptr) {
        tesk_backend_synchronize(backend);
        tesk_backend_tensor_get(tensor, data, offset, size);
    } else {
        backend->iface.get_tensor_async(backend, tensor, data, offset, size);
    }
}

void tesk_backend_tensor_set_2d_async(tesk_backend_t backend, tesk_tensor *tensor, const void *data,
                                      size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                                      size_t stride_data) {
    TESK_ASSERT(backend);
    TESK_ASSERT(tensor);
    // In the 2D async forms the allocation check comes before the zero-copies return.
    TESK_ASSERT(tensor->data != NULL && "tensor not allocated");
    if (n_copies == 0) return;
    if (n_copies >= 2 && backend->iface.set_tensor_2d_async != nullptr) {
        if (size == 0) return;
        TESK_ASSERT_AS(range_2d_fits(offset, size, n_copies, stride_tensor, tesk_nbytes(tensor)),
                       "offset + (n_copies-1)*stride_tensor + size <= tesk_nbytes(tensor) && "
                       "\"tensor write out of bounds\"");
        backend->iface.set_tensor_2d_async(backend, tensor, data, offset, size, n_copies, stride_tensor,
                                           stride_data);
        return;
    }
    // Each fallback copy goes through tesk_backend_tensor_set_async, so each copy is range-checked
    // on its own. Without a queued slot, each copy also synchronizes before its write.
    for (size_t i = 0; i < n_copies; i++) {
        tesk_backend_tensor_set_async(backend, tensor, (const char *)data + i * stride_data,
                                      offset + i * stride_tensor, size);
    }
}

void tesk_backend_tensor_get_2d_async(tesk_backend_t backend, const tesk_tensor *tensor, void *data,
                                      size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                                      size_t stride_data) {
    TESK_ASSERT(backend);
    TESK_ASSERT(tensor);
    TESK_ASSERT(tensor->data != NULL && "tensor not allocated");
    if (n_copies == 0) return;
    if (n_copies >= 2 && backend->iface.get_tensor_2d_async != nullptr) {
        if (size == 0) return;
        TESK_ASSERT_AS(range_2d_fits(offset, size, n_copies, stride_tensor, tesk_nbytes(tensor)),
                       "offset + (n_copies-1)*stride_tensor + size <= tesk_nbytes(tensor) && "
                       "\"tensor read out of bounds\"");
        backend->iface.get_tensor_2d_async(backend, tensor, data, offset, size, n_copies, stride_tensor,
                                           stride_data);
        return;
    }
    // Per-copy reads through tesk_backend_tensor_get_async, each with its own range check and,
    // without a queued slot, its own synchronize.
    for (size_t i = 0; i < n_copies; i++) {
        tesk_backend_tensor_get_async(backend, tensor, (char *)data + i * stride_data,
                                      offset + i * stride_tensor, size);
    }
}

void tesk_backend_tensor_copy(tesk_tensor *src, tesk_tensor *dst) {
    // Differing layouts abort. A tensor copied onto itself needs no transfer.
    TESK_ASSERT(tesk_are_same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) return;
    const size_t n = tesk_nbytes(src);
    // If the source is in host memory, the destination's set reads straight from src->data.
    // Otherwise, if the destination is in host memory, the source's get writes into dst->data.
    // With neither, the destination buffer's own copy is tried.
    if (tesk_backend_buffer_is_host(src->buffer)) {
        tesk_backend_tensor_set(dst, src->data, 0, n);
    } else if (tesk_backend_buffer_is_host(dst->buffer)) {
        tesk_backend_tensor_get(src, dst->data, 0, n);
    } else if (!tesk_backend_buffer_copy_tensor(src, dst)) {
        // Neither side is host memory and the destination cannot copy on its
        // own: stage the bytes through host memory.
        void *block = malloc(n > 0 ? n : 1);
        // A zero-byte tensor still gets a 1-byte block, so a null here always means the allocation
        // failed, never a legal null from malloc(0).
        if (block == nullptr) {
            TESK_LOG_ERROR("%s: failed to allocate staging buffer of size %zu\n", __func__, n);
            TESK_ABORT("tensor copy: out of host memory");
        }
        // Staged transfer: read all n bytes from the source, write them to the destination, then
        // release the block.
        tesk_backend_tensor_get(src, block, 0, n);
        tesk_backend_tensor_set(dst, block, 0, n);
        free(block);
    }
}

void tesk_backend_tensor_copy_async(tesk_backend_t backend_src, tesk_backend_t backend_dst, tesk_tensor *src,
                                    tesk_tensor *dst) {
    TESK_ASSERT(tesk_are_same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) return;
    TESK_ASSERT(backend_dst);
    // The destination backend's hook may decline with false. In that case the blocking path below
    // runs, as it does when the slot is absent.
    if (backend_dst->iface.cpy_tensor_async != nullptr &&
        backend_dst->iface.cpy_tensor_async(backend_src, backend_dst, src, dst)) {
        return;
    }
    // No queued path: wait for both queues, then copy in place.
    tesk_backend_synchronize(backend_src);
    tesk_backend_synchronize(backend_dst);
    // With both queues drained, the blocking copy cannot overlap work still pending on either
    // backend.
    tesk_backend_tensor_copy(src, dst);
}

// ---- backends ------------------------------------------------------------------

tesk_guid_t tesk_backend_guid(tesk_backend_t backend) {
    // A null backend gives a null guid instead of aborting.
    if (backend == nullptr) return nullptr;
    return backend->guid;
}

const char *tesk_backend_name(tesk_backend_t backend) {
    // A null backend yields the literal text "NULL", so logging calls need no null test.
    if (backend == nullptr) return "NULL";
    return backend->iface.get_name(backend);
}

void tesk_backend_free(tesk_backend_t backend) {
    if (backend == nullptr) return;
    // The backend's free hook releases the record. Unlike buffers, nothing is deleted here.
    backend->iface.free(backend);
}

tesk_backend_buffer_type_t tesk_backend_get_default_buffer_type(tesk_backend_t backend) {
    TESK_ASSERT(backend);
    // The default buffer type is the device's. The next three functions derive allocation,
    // alignment and max size from it.
    return tesk_backend_dev_buffer_type(tesk_backend_get_device(backend));
}

tesk_backend_buffer_t tesk_backend_alloc_buffer(tesk_backend_t backend, size_t size) {
    return tesk_backend_buft_alloc_buffer(tesk_backend_get_default_buffer_type(backend), size);
}

size_t tesk_backend_get_alignment(tesk_backend_t backend) {
    return tesk_backend_buft_get_alignment(tesk_backend_get_default_buffer_type(backend));
}

size_t tesk_backend_get_max_size(tesk_backend_t backend) {
    return tesk_backend_buft_get_max_size(tesk_backend_get_default_buffer_type(backend));
}

void tesk_backend_synchronize(tesk_backend_t backend) {
    TESK_ASSERT(backend);
    // synchronize is optional; without it the call returns at once.
    if (backend->iface.synchronize != nullptr) backend->iface.synchronize(backend);
}

tesk_backend_graph_plan_t tesk_backend_graph_plan_create(tesk_backend_t backend, tesk_cgraph *cgraph) {
    TESK_ASSERT(backend);
    // The graph-plan slots are optional in a backend table, but calling any plan function on a
    // backend without that slot aborts.
    TESK_ASSERT(backend->iface.graph_plan_create != NULL);
    return backend->iface.graph_plan_create(backend, cgraph);
}

void tesk_backend_graph_plan_free(tesk_backend_t backend, tesk_backend_graph_plan_t plan) {
    TESK_ASSERT(backend);
    TESK_ASSERT(backend->iface.graph_plan_free != NULL);
    backend->iface.graph_plan_free(backend, plan);
}

tesk_status tesk_backend_graph_plan_compute(tesk_backend_t backend, tesk_backend_graph_plan_t plan) {
    TESK_ASSERT(backend);
    TESK_ASSERT(backend->iface.graph_plan_compute != NULL);
    return backend->iface.graph_plan_compute(backend, plan);
}

tesk_status tesk_backend_graph_compute(tesk_backend_t backend, tesk_cgraph *cgraph) {
    // The launch's status is kept and returned only after the backend has finished, so the caller
    // of this blocking form can read results once it returns.
    const tesk_status status = tesk_backend_graph_compute_async(backend, cgraph);
    tesk_backend_synchronize(backend);
    return status;
}

tesk_status tesk_backend_graph_compute_async(tesk_backend_t backend, tesk_cgraph *cgraph) {
    TESK_ASSERT(backend);
    // graph_compute is called without a null check, so every backend must provide it.
    return backend->iface.graph_compute(backend, cgraph);
}

bool tesk_backend_supports_op(tesk_backend_t backend, const tesk_tensor *op) {
    // Support and offload questions go to the backend's device.
    return tesk_backend_dev_supports_op(tesk_backend_get_device(backend), op);
}

bool tesk_backend_supports_buft(tesk_backend_t backend, tesk_backend_buffer_type_t buft) {
    return tesk_backend_dev_supports_buft(tesk_backend_get_device(backend), buft);
}

bool tesk_backend_offload_op(tesk_backend_t backend, const tesk_tensor *op) {
    return tesk_backend_dev_offload_op(tesk_backend_get_device(backend), op);
}

tesk_backend_dev_t tesk_backend_get_device(tesk_backend_t backend) {
    TESK_ASSERT(backend);
    tesk_backend_dev_t device = backend->device;
    TESK_ASSERT(device);
    return device;
}

// ---- events ----------------------------------------------------------------------

tesk_backend_event_t tesk_backend_event_new(tesk_backend_dev_t device) {
    // Returns null when there is no device or the device has no event support, so callers must
    // accept a null event.
    if (device == nullptr || device->iface.event_new == nullptr) return nullptr;
    return device->iface.event_new(device);
}

void tesk_backend_event_free(tesk_backend_event_t event) {
    if (event == nullptr) return;
    tesk_backend_dev_t device = event->device;
    TESK_ASSERT(device);
    // An event is freed through the table of the device stored in it.
    device->iface.event_free(device, event);
}

void tesk_backend_event_record(tesk_backend_event_t event, tesk_backend_t backend) {
    TESK_ASSERT(event);
    TESK_ASSERT(backend);
    // Recording, waiting and host synchronization each require their slot; a backend or device
    // without it aborts.
    TESK_ASSERT(backend->iface.event_record != NULL);
    backend->iface.event_record(backend, event);
}

void tesk_backend_event_synchronize(tesk_backend_event_t event) {
    TESK_ASSERT(event);
    TESK_ASSERT(event->device);
    TESK_ASSERT(event->device->iface.event_synchronize);
    event->device->iface.event_synchronize(event->device, event);
}

void tesk_backend_event_wait(tesk_backend_t backend, tesk_backend_event_t event) {
    TESK_ASSERT(backend);
    TESK_ASSERT(event);
    TESK_ASSERT(backend->iface.event_wait != NULL);
    backend->iface.event_wait(backend, event);
}

// ---- devices -----------------------------------------------------------------------

const char *tesk_backend_dev_name(tesk_backend_dev_t device) {
    TESK_ASSERT(device);
    return device->iface.get_name(device);
}

const char *tesk_backend_dev_description(tesk_backend_dev_t device) {
    TESK_ASSERT(device);
    return device->iface.get_description(device);
}

void tesk_backend_dev_memory(tesk_backend_dev_t device, size_t *free, size_t *total) {
    TESK_ASSERT(device);
    device->iface.get_memory(device, free, total);
}

tesk_backend_device_type tesk_backend_dev_type(tesk_backend_dev_t device) {
    TESK_ASSERT(device);
    return device->iface.get_type(device);
}

void tesk_backend_dev_get_props(tesk_backend_dev_t device, tesk_backend_dev_props *props) {
    TESK_ASSERT(device);
    // A device may fill only some fields; the rest read as zero.
    memset(props, 0, sizeof(*props));
    device->iface.get_props(device, props);
}

tesk_backend_reg_t tesk_backend_dev_backend_reg(tesk_backend_dev_t device) {
    TESK_ASSERT(device);
    return device->reg;
}

tesk_backend_t tesk_backend_dev_init(tesk_backend_dev_t device, const char *params) {
    TESK_ASSERT(device);
    return device->iface.init_backend(device, params);
}

tesk_backend_buffer_type_t tesk_backend_dev_buffer_type(tesk_backend_dev_t device) {
    TESK_ASSERT(device);
    return device->iface.get_buffer_type(device);
}

tesk_backend_buffer_type_t tesk_backend_dev_host_buffer_type(tesk_backend_dev_t device) {
    TESK_ASSERT(device);
    // A device without this slot has no host buffer type and returns null.
    if (device->iface.get_host_buffer_type == nullptr) return nullptr;
    return device->iface.get_host_buffer_type(device);
}

tesk_backend_buffer_t tesk_backend_dev_buffer_from_host_ptr(tesk_backend_dev_t device, void *ptr, size_t size,
                                                            size_t max_tensor_size) {
    TESK_ASSERT(device);
    return device->iface.buffer_from_host_ptr(device, ptr, size, max_tensor_size);
}

bool tesk_backend_dev_supports_op(tesk_backend_dev_t device, const tesk_tensor *op) {
    TESK_ASSERT(device);
    return device->iface.supports_op(device, op);
}

bool tesk_backend_dev_supports_buft(tesk_backend_dev_t device, tesk_backend_buffer_type_t buft) {
    TESK_ASSERT(device);
    return device->iface.supports_buft(device, buft);
}

bool tesk_backend_dev_offload_op(tesk_backend_dev_t device, const tesk_tensor *op) {
    TESK_ASSERT(device);
    // Without the slot, the device asks for no operation to be offloaded.
    if (device->iface.offload_op == nullptr) return false;
    return device->iface.offload_op(device, op);
}

// ---- registries ------------------------------------------------------------------------

const char *tesk_backend_reg_name(tesk_backend_reg_t reg) {
    TESK_ASSERT(reg);
    return reg->iface.get_name(reg);
}

size_t tesk_backend_reg_dev_count(tesk_backend_reg_t reg) {
    TESK_ASSERT(reg);
    return reg->iface.get_device_count(reg);
}

tesk_backend_dev_t tesk_backend_reg_dev_get(tesk_backend_reg_t reg, size_t index) {
    TESK_ASSERT(reg);
    return reg->iface.get_device(reg, index);
}

void *tesk_backend_reg_get_proc_address(tesk_backend_reg_t reg, const char *name) {
    TESK_ASSERT(reg);
    // A registry without a lookup slot answers null for every name.
    if (reg->iface.get_proc_address == nullptr) return nullptr;
    return reg->iface.get_proc_address(reg, name);
}

}  // extern "C"
