// Tensor placement: binding a tensor (or a view) to buffer memory, the
// linear allocator over one buffer, and the dynamic allocator that plans
// offsets with best-fit reuse while a graph is being laid out.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tesk-alloc-impl.h"
#include "tesk-backend-impl.h"

// ---- binding tensors to buffers ---------------------------------------------------

extern "C" {

// Binds a tensor that has no buffer, no data and no view source to addr. Unless the buffer is a
// meta buffer, the tensor's full allocation size must end inside the buffer. The buffer's
// init_tensor hook runs last, and its status is the result.
tesk_status tesk_backend_tensor_alloc(tesk_backend_buffer_t buffer, tesk_tensor *tensor, void *addr) {
    TESK_ASSERT(tensor);
    TESK_ASSERT(tensor->buffer == NULL);
    TESK_ASSERT(tensor->data == NULL);
    TESK_ASSERT(tensor->view_src == NULL);
    TESK_ASSERT(addr >= tesk_backend_buffer_get_base(buffer));
    // A meta buffer spreads tensors over its parts: its own range says nothing.
    // clang-format off
    TESK_ASSERT(tesk_backend_buffer_is_meta(buffer) || (char *) addr + tesk_backend_buffer_get_alloc_size(buffer, tensor) <= (char *) tesk_backend_buffer_get_base(buffer) + tesk_backend_buffer_get_size(buffer));
    // clang-format on

    tensor->buffer = buffer;
    // Buffer and data are set before the init hook, so the hook sees the tensor already placed.
    tensor->data = addr;
    return tesk_backend_buffer_init_tensor(buffer, tensor);
}

// A view never gets memory of its own: it shares its source's buffer, so the source must be placed
// first.
tesk_status tesk_backend_view_init(tesk_tensor *tensor) {
    TESK_ASSERT(tensor);
    TESK_ASSERT(tensor->buffer == NULL);
    TESK_ASSERT(tensor->view_src != NULL);
    TESK_ASSERT(tensor->view_src->buffer != NULL);
    TESK_ASSERT(tensor->view_src->data != NULL);

    tensor->buffer = tensor->view_src->buffer;
    // For example, a source at address P with view_offs 256 gives a view at P+256.
    tensor->data = (char *)tensor->view_src->data + tensor->view_offs;
    return tesk_backend_buffer_init_tensor(tensor->buffer, tensor);
}

// ---- linear allocator ---------------------------------------------------------------

tesk_tallocr tesk_tallocr_new(tesk_backend_buffer_t buffer) {
    void *base = tesk_backend_buffer_get_base(buffer);
    const size_t align = tesk_backend_buffer_get_alignment(buffer);
    TESK_ASSERT(align && !(align & (align - 1)));  // the padding below needs a power of two
    tesk_tallocr talloc = {
        /* .buffer    = */ buffer,
        /* .base      = */ base,
        /* .alignment = */ align,
        /* .offset    = */ (align - (uintptr_t)base % align) % align,
    };
    return talloc;
}

tesk_status tesk_tallocr_alloc(tesk_tallocr *talloc, tesk_tensor *tensor) {
    size_t size = tesk_backend_buffer_get_alloc_size(talloc->buffer, tensor);
    // Rounds up with a mask, which needs the power-of-two alignment asserted at creation: 100
    // bytes at alignment 32 become 128.
    size = (size + talloc->alignment - 1) & ~(talloc->alignment - 1);

    const size_t buffer_size = tesk_backend_buffer_get_size(talloc->buffer);
    // The offset is tested first so that buffer_size - offset cannot wrap around.
    if (talloc->offset > buffer_size || size > buffer_size - talloc->offset) {
        TESK_LOG_ERROR("%s: not enough space in the buffer to allocate %s (needed %zu, available %zu)\n",
                       "tesk_tallocr_alloc", tensor->name, size,
                       talloc->offset > buffer_size ? (size_t)0 : buffer_size - talloc->offset);
        TESK_ABORT("not enough space in the buffer");
    }

    // The offset already includes the start padding, so adding it to the buffer's base gives an
    // aligned address.
    void *addr = (char *)tesk_backend_buffer_get_base(talloc->buffer) + talloc->offset;
    talloc->offset += size;
    return tesk_backend_tensor_alloc(talloc->buffer, tensor, addr);
}

}  // extern "C"

// ---- dynamic allocator -----------------------------------------------------------------

namespace {

// Works for any alignment, not only powers of two.
size_t aligned_offset(size_t size, size_t alignment) {
    // 100 bytes at alignment 48: 100%48 = 4, and (48-4)%48 = 44, which gives 144.
    return size + ((alignment - size % alignment) % alignment);
}

void remove_block(tallocr_chunk *chunk, int i) {
    // Shifting the later entries left keeps the list sorted by offset.
    for (int j = i; j < chunk->n_free_blocks - 1; j++) chunk->free_blocks[j] = chunk->free_blocks[j + 1];
    chunk->n_free_blocks--;
}

void insert_block(tallocr_chunk *chunk, size_t offset, size_t size) {
    // This asserts there is room before finding the first block whose offset is not below the new
    // one.
    TESK_ASSERT(chunk->n_free_blocks < MAX_FREE_BLOCKS && "out of free blocks");
    int insert_pos = 0;
    while (insert_pos < chunk->n_free_blocks && chunk->free_blocks[insert_pos].offset < offset) insert_pos++;
    for (int j = chunk->n_free_blocks; j > insert_pos; j--) chunk->free_blocks[j] = chunk->free_blocks[j - 1];
    chunk->free_blocks[insert_pos] = {offset, size};
    chunk->n_free_blocks++;
}

int new_chunk(tesk_dyn_tallocr *alloc, size_t size) {
    tallocr_chunk *chunk = (tallocr_chunk *)calloc(1, sizeof(tallocr_chunk));
    TESK_ASSERT(chunk != NULL);
    chunk->n_free_blocks = 1;
    chunk->free_blocks[0].offset = 0;
    // The one free block is at least the nominal chunk size, so a tensor larger than that gets a
    // chunk sized to fit it.
    chunk->free_blocks[0].size = alloc->max_chunk_size > size ? alloc->max_chunk_size : size;
    // The last chunk takes whatever is asked of it.
    if (alloc->n_chunks == TESK_VBUFFER_MAX_CHUNKS - 1) chunk->free_blocks[0].size = (size_t)INT64_MAX;
    alloc->chunks[alloc->n_chunks] = chunk;
    return alloc->n_chunks++;
}

}  // namespace

tesk_dyn_tallocr *tesk_dyn_tallocr_new(size_t alignment, size_t max_buffer_size) {
    tesk_dyn_tallocr *alloc = (tesk_dyn_tallocr *)calloc(1, sizeof(tesk_dyn_tallocr));
    TESK_ASSERT(alloc != NULL);
    alloc->alignment = alignment;
    // The clamp keeps every offset and size within int64_t, which the signed reuse arithmetic in
    // the allocation relies on.
    alloc->max_chunk_size = max_buffer_size > (size_t)INT64_MAX ? (size_t)INT64_MAX : max_buffer_size;
    alloc->n_chunks = 0;
    return alloc;
}

void tesk_dyn_tallocr_reset(tesk_dyn_tallocr *alloc) {
    for (int i = 0; i < TESK_VBUFFER_MAX_CHUNKS; i++) {
        // Slots never opened are still null from calloc or from an earlier reset, and free ignores
        // null.
        free(alloc->chunks[i]);
        alloc->chunks[i] = nullptr;
    }
    alloc->n_chunks = 0;
}

void tesk_dyn_tallocr_free(tesk_dyn_tallocr *alloc) {
    if (alloc == nullptr) return;
    tesk_dyn_tallocr_reset(alloc);
    free(alloc);
}

size_t tesk_dyn_tallocr_max_size(const tesk_dyn_tallocr *alloc, int chunk) {
    if (chunk < 0 || chunk >= alloc->n_chunks) return 0;
    return alloc->chunks[chunk]->max_size;
}

buffer_address tesk_dyn_tallocr_alloc(tesk_dyn_tallocr *alloc, size_t size) {
    // Rounding every size keeps every offset a multiple of the alignment, since chunks start at 0.
    size = aligned_offset(size, alloc->alignment);

    int best_chunk = -1;
    int best_block = -1;
    size_t max_avail = 0;

    // Best fit among the blocks before each chunk's tail; the last chunk with
    // any fitting block wins.
    for (int c = 0; c < alloc->n_chunks; c++) {
        tallocr_chunk *chunk = alloc->chunks[c];
        // best_size starts afresh for each chunk, so sizes are compared only within a chunk. The
        // <= lets a later block of equal size win.
        size_t best_size = SIZE_MAX;
        for (int i = 0; i < chunk->n_free_blocks - 1; i++) {
            const free_block &block = chunk->free_blocks[i];
            // max_avail records the largest free block seen, and is used only in the failure
            // message.
            if (block.size > max_avail) max_avail = block.size;
            if (block.size >= size && block.size <= best_size) {
                best_chunk = c;
                best_block = i;
                best_size = block.size;
            }
        }
    }

    // Otherwise a tail: prefer one that fits below its chunk's high-water
    // mark, else the one that grows its chunk least.
    if (best_block == -1) {
        int64_t best_reuse = INT64_MIN;
        for (int c = 0; c < alloc->n_chunks; c++) {
            tallocr_chunk *chunk = alloc->chunks[c];
            // A chunk whose tail was used up completely has an empty free list and no tail to
            // offer.
            if (chunk->n_free_blocks == 0) continue;
            const int last = chunk->n_free_blocks - 1;
            const free_block &tail = chunk->free_blocks[last];
            if (tail.size > max_avail) max_avail = tail.size;
            if (tail.size >= size) {
                // For example, with max_size 1000 and a tail at 600, a size of 300 gives a reuse
                // of 100, which stays under the mark; a size of 500 gives -100, which grows the
                // chunk by 100 bytes.
                const int64_t reuse = (int64_t)chunk->max_size - (int64_t)tail.offset - (int64_t)size;
                // Starting at INT64_MIN, the first fitting tail is always taken. After that, any
                // non-negative reuse beats a negative one; among non-negative values the smallest
                // wins, and among negative values the one nearest zero wins.
                if ((reuse >= 0 && reuse < best_reuse) || (best_reuse < 0 && reuse > best_reuse)) {
                    best_chunk = c;
                    best_block = last;
                    best_reuse = reuse;
                }
            }
        }
    }

    if (best_block == -1) {
        if (alloc->n_chunks >= TESK_VBUFFER_MAX_CHUNKS) {
            TESK_LOG_ERROR(
                "%s: not enough space in the buffer to allocate %zu bytes, largest block available %zu "
                "bytes\n",
                "tesk_dyn_tallocr_alloc", size, max_avail);
            TESK_ABORT("graph allocation: failed to reserve memory");
        }
        // A new chunk is opened only when no free block or tail anywhere can take the size.
        best_chunk = new_chunk(alloc, size);
        best_block = 0;
    }

    tallocr_chunk *chunk = alloc->chunks[best_chunk];
    free_block &block = chunk->free_blocks[best_block];
    const buffer_address addr = {best_chunk, block.offset};
    // The block is carved from its front. For example, block {256, 512} with size 128 yields
    // address 256 and leaves {384, 384}; a block that reaches 0 bytes is dropped.
    block.offset += size;
    block.size -= size;
    if (block.size == 0) remove_block(chunk, best_block);

    // This is the high-water mark that the graph allocator later sizes the real buffer from.
    if (addr.offset + size > chunk->max_size) chunk->max_size = addr.offset + size;
    return addr;
}

void tesk_dyn_tallocr_free_block(tesk_dyn_tallocr *alloc, int c, size_t offset, size_t size) {
    TESK_ASSERT(c >= 0 && c < alloc->n_chunks);
    // Rounding the same way as the allocation makes the freed range match what was carved.
    size = aligned_offset(size, alloc->alignment);
    tallocr_chunk *chunk = alloc->chunks[c];

    for (int i = 0; i < chunk->n_free_blocks; i++) {
        free_block *block = &chunk->free_blocks[i];
        // Because the list is sorted, a range lying between blocks i and i+1 meets block i first.
        // For example, with {0,64} and {128,...}, freeing 64 bytes at offset 64 gives {0,128},
        // which then merges with the block at 128.
        if (block->offset + block->size == offset) {
            // The range continues this block: grow it, and join the next
            // block when the gap is now closed.
            block->size += size;
            if (i < chunk->n_free_blocks - 1) {
                free_block *next = &chunk->free_blocks[i + 1];
                if (block->offset + block->size == next->offset) {
                    block->size += next->size;
                    remove_block(chunk, i + 1);
                }
            }
            return;
        }
        if (offset + size == block->offset) {
            // The range ends where this block starts.
            block->offset = offset;
            block->size += size;
            if (i > 0) {
                free_block *prev = &chunk->free_blocks[i - 1];
                if (prev->offset + prev->size == block->offset) {
                    prev->size += block->size;
                    remove_block(chunk, i);
                }
            }
            return;
        }
    }
    // A range that touches no block becomes its own sorted entry; the insert asserts if the chunk
    // already holds MAX_FREE_BLOCKS entries.
    insert_block(chunk, offset, size);
}
