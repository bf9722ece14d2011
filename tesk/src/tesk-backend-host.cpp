// Host buffers: the "CPU" and "CPU_Mapped" buffer types over plain host
// memory, multi-buffers that join several buffers into one handle, and the
// chunked placement of a tensor list within a buffer type's size limit.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tesk-alloc.h"
#include "tesk-backend-impl.h"

// Shared by the base rounding in host_buffer_get_base, the alignment both host buffer types
// report, and the pointer check in tesk_backend_cpu_buffer_from_ptr.
#define TENSOR_ALIGNMENT 32

namespace {

// ---- host buffer -------------------------------------------------------------

void host_buffer_free(tesk_backend_buffer_t buffer) {
    TESK_ASSERT(buffer);
    // Releases the pointer and size that tesk_aligned_malloc handed out in
    // cpu_buffer_type_alloc_buffer. Buffers over caller memory use a table whose free slot is
    // null, so their memory is never released here.
    tesk_aligned_free(buffer->context, buffer->size);
}

void *host_buffer_get_base(tesk_backend_buffer_t buffer) {
    TESK_ASSERT(buffer);
    uintptr_t data = (uintptr_t)buffer->context;
    // Tensor data is placed from the first 32-byte boundary on.
    if (data % TENSOR_ALIGNMENT != 0) data += TENSOR_ALIGNMENT - data % TENSOR_ALIGNMENT;
    // Example: a context at address 4112 leaves 4112 % 32 = 16, so 16 is added and tensors start
    // at 4128. An already aligned context comes back unchanged.
    return (void *)data;
}

void host_buffer_memset_tensor(tesk_backend_buffer_t buffer, tesk_tensor *tensor, uint8_t value,
                               size_t offset, size_t size) {
    (void)buffer;
    TESK_ASSERT(tensor);
    // Host tensors hold plain addresses, so the buffer is not needed, and offset counts bytes from
    // the tensor's own data pointer.
    memset((char *)tensor->data + offset, value, size);
}

void host_buffer_set_tensor(tesk_backend_buffer_t buffer, tesk_tensor *tensor, const void *data,
                            size_t offset, size_t size) {
    (void)buffer;
    TESK_ASSERT(tensor);
    memcpy((char *)tensor->data + offset, data, size);
}

void host_buffer_get_tensor(tesk_backend_buffer_t buffer, const tesk_tensor *tensor, void *data,
                            size_t offset, size_t size) {
    (void)buffer;
    TESK_ASSERT(tensor);
    memcpy(data, (const char *)tensor->data + offset, size);
}

bool host_buffer_cpy_tensor(tesk_backend_buffer_t buffer, const tesk_tensor *src, tesk_tensor *dst) {
    (void)buffer;
    TESK_ASSERT(src);
    // Only a host source can be read with memcpy. For any other source, false tells the caller
    // that no copy was made. The byte count comes from src alone, so dst must have room for
    // tesk_nbytes(src).
    if (tesk_backend_buffer_is_host(src->buffer)) {
        memcpy(dst->data, src->data, tesk_nbytes(src));
        return true;
    }
    return false;
}

void host_buffer_clear(tesk_backend_buffer_t buffer, uint8_t value) {
    TESK_ASSERT(buffer);
    // Covers the whole allocation from the raw context, including any bytes before the rounded
    // base.
    memset(buffer->context, value, buffer->size);
}

// Null slots take the header's defaults: init_tensor succeeds, the 2D transfers loop over
// set_tensor / get_tensor, and there is nothing to reset.
const tesk_backend_buffer_i host_buffer_iface = {
    /* .free_buffer   = */ host_buffer_free,
    /* .get_base      = */ host_buffer_get_base,
    /* .init_tensor   = */ nullptr,
    /* .memset_tensor = */ host_buffer_memset_tensor,
    /* .set_tensor    = */ host_buffer_set_tensor,
    /* .get_tensor    = */ host_buffer_get_tensor,
    /* .set_tensor_2d = */ nullptr,
    /* .get_tensor_2d = */ nullptr,
    /* .cpy_tensor    = */ host_buffer_cpy_tensor,
    /* .clear         = */ host_buffer_clear,
    /* .reset         = */ nullptr,
};

// Caller memory: the same table, but the memory is not ours to release.
const tesk_backend_buffer_i host_buffer_from_ptr_iface = {
    /* .free_buffer   = */ nullptr,
    /* .get_base      = */ host_buffer_get_base,
    /* .init_tensor   = */ nullptr,
    /* .memset_tensor = */ host_buffer_memset_tensor,
    /* .set_tensor    = */ host_buffer_set_tensor,
    /* .get_tensor    = */ host_buffer_get_tensor,
    /* .set_tensor_2d = */ nullptr,
    /* .get_tensor_2d = */ nullptr,
    /* .cpy_tensor    = */ host_buffer_cpy_tensor,
    /* .clear         = */ host_buffer_clear,
    /* .reset         = */ nullptr,
};

// ---- host buffer types ---------------------------------------------------------

const char *cpu_buffer_type_get_name(tesk_backend_buffer_type_t buft) {
    (void)buft;
    return "CPU";
}

// Differs from the CPU type only in this name. It is the type that
// tesk_backend_cpu_buffer_from_ptr gives buffers over caller memory, though its own alloc_buffer
// allocates fresh memory just as the CPU type does.
const char *cpu_mapped_buffer_type_get_name(tesk_backend_buffer_type_t buft) {
    (void)buft;
    return "CPU_Mapped";
}

tesk_backend_buffer_t cpu_buffer_type_alloc_buffer(tesk_backend_buffer_type_t buft, size_t size) {
    // On success the buffer owns this memory and its recorded size is exactly size. If the pointer
    // is not 32-aligned, get_base starts tensors a few bytes into it.
    void *data = tesk_aligned_malloc(size);
    if (data == nullptr) {
        TESK_LOG_ERROR("%s: failed to allocate buffer of size %zu\n",
                       "tesk_backend_cpu_buffer_type_alloc_buffer", size);
        return nullptr;
    }
    return tesk_backend_buffer_init(buft, host_buffer_iface, data, size);
}

size_t cpu_buffer_type_get_alignment(tesk_backend_buffer_type_t buft) {
    (void)buft;
    return TENSOR_ALIGNMENT;
}

bool cpu_buffer_type_is_host(tesk_backend_buffer_type_t buft) {
    (void)buft;
    return true;
}

// With get_max_size, get_alloc_size and alloc_buffer_n null, the header's defaults apply: SIZE_MAX
// as the limit, tesk_nbytes per tensor, and the chunked buft_alloc_buffer_n_default.
tesk_backend_buffer_type cpu_buffer_type = {
    /* .iface = */ {
        /* .get_name         = */ cpu_buffer_type_get_name,
        /* .alloc_buffer     = */ cpu_buffer_type_alloc_buffer,
        /* .alloc_buffer_n   = */ nullptr,
        /* .get_alignment    = */ cpu_buffer_type_get_alignment,
        /* .get_max_size     = */ nullptr,
        /* .get_alloc_size   = */ nullptr,
        /* .get_alloc_size_n = */ nullptr,
        /* .is_host          = */ cpu_buffer_type_is_host,
    },
    /* .device  = */ nullptr,
    /* .context = */ nullptr,
};

tesk_backend_buffer_type cpu_mapped_buffer_type = {
    /* .iface = */ {
        /* .get_name         = */ cpu_mapped_buffer_type_get_name,
        /* .alloc_buffer     = */ cpu_buffer_type_alloc_buffer,
        /* .alloc_buffer_n   = */ nullptr,
        /* .get_alignment    = */ cpu_buffer_type_get_alignment,
        /* .get_max_size     = */ nullptr,
        /* .get_alloc_size   = */ nullptr,
        /* .get_alloc_size_n = */ nullptr,
        /* .is_host          = */ cpu_buffer_type_is_host,
    },
    /* .device  = */ nullptr,
    /* .context = */ nullptr,
};

// ---- multi-buffer --------------------------------------------------------------------

struct multi_buffer_context {
    // Heap array of n_buffers child handles. The multi-buffer owns both the array and the
    // children, and multi_buffer_free releases them.
    tesk_backend_buffer_t *buffers;
    size_t n_buffers;
};

void multi_buffer_free(tesk_backend_buffer_t buffer) {
    TESK_ASSERT(buffer);
    multi_buffer_context *ctx = (multi_buffer_context *)buffer->context;
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        if (ctx->buffers[i] != nullptr) tesk_backend_buffer_free(ctx->buffers[i]);
    }
    free(ctx->buffers);
    free(ctx);
}

void multi_buffer_clear(tesk_backend_buffer_t buffer, uint8_t value) {
    TESK_ASSERT(buffer);
    multi_buffer_context *ctx = (multi_buffer_context *)buffer->context;
    // Each child is cleared over its own size, since the multi-buffer has no memory of its own.
    for (size_t i = 0; i < ctx->n_buffers; i++) tesk_backend_buffer_clear(ctx->buffers[i], value);
}

// Only free and clear are set, so with no get_base the multi-buffer has no base address of its
// own. The free slot also identifies it in tesk_backend_buffer_is_multi_buffer.
const tesk_backend_buffer_i multi_buffer_iface = {
    /* .free_buffer   = */ multi_buffer_free,
    /* .get_base      = */ nullptr,
    /* .init_tensor   = */ nullptr,
    /* .memset_tensor = */ nullptr,
    /* .set_tensor    = */ nullptr,
    /* .get_tensor    = */ nullptr,
    /* .set_tensor_2d = */ nullptr,
    /* .get_tensor_2d = */ nullptr,
    /* .cpy_tensor    = */ nullptr,
    /* .clear         = */ multi_buffer_clear,
    /* .reset         = */ nullptr,
};

// ---- chunked allocation of a tensor list -------------------------------------------------

void free_buffers(std::vector<tesk_backend_buffer_t> &buffers) {
    for (tesk_backend_buffer_t b : buffers) tesk_backend_buffer_free(b);
    buffers.clear();
}

tesk_backend_buffer_t buft_alloc_buffer_n_default(tesk_backend_buffer_type_t buft, tesk_tensor **tensors,
                                                  int n_tensors) {
    const char *func = "tesk_backend_buft_alloc_buffer_n_default";
    const std::vector<tesk_backend_buft_chunk> chunks =
        tesk_backend_buft_plan_chunks(buft, tensors, n_tensors);
    // No chunks means no tensor needed room, for instance when each one already has data or is a
    // view. In that case nothing is allocated and null is returned.
    if (chunks.empty()) return nullptr;

    std::vector<tesk_backend_buffer_t> buffers;
    for (const tesk_backend_buft_chunk &chunk : chunks) {
        tesk_backend_buffer_t buffer = tesk_backend_buft_alloc_buffer(buft, (size_t)chunk.size);
        // Every earlier chunk's buffer is freed too, so a failed call leaves nothing allocated.
        if (buffer == nullptr) {
            TESK_LOG_ERROR("%s: failed to allocate %s buffer of size %zu\n", func,
                           tesk_backend_buft_name(buft), (size_t)chunk.size);
            free_buffers(buffers);
            return nullptr;
        }
        tesk_tallocr tallocr = tesk_tallocr_new(buffer);
        for (int i = chunk.first; i < chunk.last; i++) {
            tesk_tensor *t = tensors[i];
            tesk_status status = TESK_STATUS_SUCCESS;
            // A non-view tensor that already has data keeps it, which matches the zero room the
            // plan gave it.
            if (t->view_src == nullptr) {
                if (t->data == nullptr) status = tesk_tallocr_alloc(&tallocr, t);
            } else if (t->buffer == nullptr) {
                // A view takes its place from its source, whether or not it
                // already has an address.
                status = tesk_backend_view_init(t);
            }
            if (status != TESK_STATUS_SUCCESS) {
                TESK_LOG_ERROR("%s: failed to initialize tensor %s\n", func, t->name);
                tesk_backend_buffer_free(buffer);
                free_buffers(buffers);
                return nullptr;
            }
        }
        buffers.push_back(buffer);
    }
    // A single chunk is returned as is. Several are joined into a multi-buffer, which takes
    // ownership of them.
    if (buffers.size() == 1) return buffers[0];
    return tesk_backend_multi_buffer_alloc_buffer(buffers.data(), buffers.size());
}

}  // namespace

// Tensors join the open chunk in list order until the next one's rounded size would take it past
// the type's maximum. The chunk then closes at that index and that tensor opens the next one.
// Tensors needing no room join whichever chunk is open. Example with max 100 and alignment 32:
// sizes 40, 50, 30 round to 64, 64, 32, giving {64, 0..1} and then {96, 1..3}.
std::vector<tesk_backend_buft_chunk> tesk_backend_buft_plan_chunks(tesk_backend_buffer_type_t buft,
                                                                   tesk_tensor **tensors, int n_tensors) {
    const size_t alignment = tesk_backend_buft_get_alignment(buft);
    const size_t max_size = tesk_backend_buft_get_max_size(buft);

    std::vector<tesk_backend_buft_chunk> chunks;
    tesk_backend_buft_chunk open = {0, 0, 0};
    for (int i = 0; i < n_tensors; i++) {
        tesk_tensor *t = tensors[i];
        size_t need = 0;
        if (t->data == nullptr && t->view_src == nullptr) {
            need = tesk_backend_buft_get_alloc_size(buft, t);
            // Example: 40 bytes with alignment 32 gives (40 + 31) / 32 * 32 = 64.
            need = (need + alignment - 1) / alignment * alignment;
        }
        // A tensor larger than the limit still gets a chunk: it starts one.
        if (open.size != 0 &&
            (open.size > (uint64_t)max_size || (uint64_t)need > (uint64_t)max_size - open.size)) {
            // Need is tested against max_size - open.size only once open.size <= max_size is
            // known, which avoids overflow in open.size + need. An empty open chunk never closes,
            // so it always takes the next tensor, however large.
            open.last = i;
            chunks.push_back(open);
            open = {(uint64_t)need, i, 0};
        } else {
            open.size += need;
        }
    }
    // A trailing chunk of size 0 is dropped, and so is the whole plan when nothing needed room.
    if (open.size != 0) {
        open.last = n_tensors;
        chunks.push_back(open);
    }
    return chunks;
}

extern "C" {

tesk_backend_buffer_type_t tesk_backend_cpu_buffer_type(void) {
    return &cpu_buffer_type;
}

tesk_backend_buffer_t tesk_backend_cpu_buffer_from_ptr(void *ptr, size_t size) {
    // Requiring 32-byte alignment makes get_base return ptr itself. The table's free slot is null,
    // so the caller keeps ownership and the memory must outlive the buffer.
    TESK_ASSERT((uintptr_t)ptr % TENSOR_ALIGNMENT == 0 && "buffer pointer must be aligned");
    return tesk_backend_buffer_init(&cpu_mapped_buffer_type, host_buffer_from_ptr_iface, ptr, size);
}

tesk_backend_buffer_t tesk_backend_multi_buffer_alloc_buffer(tesk_backend_buffer_t *buffers,
                                                             size_t n_buffers) {
    TESK_ASSERT(n_buffers > 0);
    // Only the handles are copied into a new array, so the caller may release its own array
    // afterwards. The buffers themselves now belong to the multi-buffer.
    multi_buffer_context *ctx = (multi_buffer_context *)malloc(sizeof(multi_buffer_context));
    TESK_ASSERT(ctx != NULL);
    ctx->n_buffers = n_buffers;
    ctx->buffers = (tesk_backend_buffer_t *)malloc(n_buffers * sizeof(tesk_backend_buffer_t));
    TESK_ASSERT(ctx->buffers != NULL);

    size_t total_size = 0;
    for (size_t i = 0; i < n_buffers; i++) {
        tesk_backend_buffer_t buffer = buffers[i];
        TESK_ASSERT(buffer);
        ctx->buffers[i] = buffer;
        // Example: children of 64 and 96 bytes give a size of 160.
        total_size += buffer->size;
    }
    return tesk_backend_buffer_init(buffers[0]->buft, multi_buffer_iface, ctx, total_size);
}

bool tesk_backend_buffer_is_multi_buffer(tesk_backend_buffer_t buffer) {
    TESK_ASSERT(buffer);
    return buffer->iface.free_buffer == multi_buffer_free;
}

void tesk_backend_multi_buffer_set_usage(tesk_backend_buffer_t buffer, tesk_backend_buffer_usage usage) {
    TESK_ASSERT(buffer);
    TESK_ASSERT(tesk_backend_buffer_is_multi_buffer(buffer));
    multi_buffer_context *ctx = (multi_buffer_context *)buffer->context;
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        // Storing through the generic setter recurses into nested
        // multi-buffers and meta buffers.
        tesk_backend_buffer_set_usage(ctx->buffers[i], usage);
    }
}

size_t tesk_backend_buft_get_alloc_size_n(tesk_backend_buffer_type_t buft, tesk_tensor **tensors,
                                          int n_tensors) {
    TESK_ASSERT(buft);
    // A type's own count comes first. Otherwise the result is the sum of the default plan's chunk
    // sizes, which is exactly what buft_alloc_buffer_n_default allocates.
    if (buft->iface.get_alloc_size_n != nullptr)
        return buft->iface.get_alloc_size_n(buft, tensors, n_tensors);
    size_t total = 0;
    for (const tesk_backend_buft_chunk &chunk : tesk_backend_buft_plan_chunks(buft, tensors, n_tensors)) {
        total += (size_t)chunk.size;
    }
    return total;
}

tesk_backend_buffer_t tesk_backend_buft_alloc_buffer_n(tesk_backend_buffer_type_t buft, tesk_tensor **tensors,
                                                       int n_tensors) {
    TESK_ASSERT(buft);
    // The CPU types leave alloc_buffer_n null and take the chunked default.
    if (buft->iface.alloc_buffer_n != nullptr) return buft->iface.alloc_buffer_n(buft, tensors, n_tensors);
    return buft_alloc_buffer_n_default(buft, tensors, n_tensors);
}

}  // extern "C"
