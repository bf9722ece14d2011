// Internal interface of the dynamic allocator: offset planning inside up to
// 16 virtual chunks with best-fit reuse of freed ranges. It never touches
// memory; the graph allocator sizes real buffers from its high-water marks.
#pragma once

#include "tesk-alloc.h"
#include "tesk-impl.h"

#define MAX_FREE_BLOCKS 256
#define TESK_VBUFFER_MAX_CHUNKS 16

// One free range inside a chunk.
struct free_block {
    size_t offset;
    size_t size;
};

struct tallocr_chunk {
    // Sorted by offset, never touching; the last entry is the chunk's tail.
    struct free_block free_blocks[MAX_FREE_BLOCKS];
    int n_free_blocks;
    size_t max_size;  // largest end offset ever handed out
};

struct tesk_dyn_tallocr {
    size_t alignment;
    size_t max_chunk_size;  // nominal size of a new chunk, at most 2^63-1
    struct tallocr_chunk *chunks[TESK_VBUFFER_MAX_CHUNKS];
    int n_chunks;
};

struct buffer_address {
    int chunk;      // index into chunks
    size_t offset;  // inside that chunk
};

static const struct buffer_address TESK_BUFFER_ADDRESS_INVALID = {-1, SIZE_MAX};

struct tesk_dyn_tallocr *tesk_dyn_tallocr_new(size_t alignment, size_t max_buffer_size);
void tesk_dyn_tallocr_free(struct tesk_dyn_tallocr *alloc);
void tesk_dyn_tallocr_reset(struct tesk_dyn_tallocr *alloc);
// size is the tensor's unrounded allocation size; stops the process when no
// chunk can take it.
struct buffer_address tesk_dyn_tallocr_alloc(struct tesk_dyn_tallocr *alloc, size_t size);
void tesk_dyn_tallocr_free_block(struct tesk_dyn_tallocr *alloc, int chunk, size_t offset, size_t size);
// High-water mark of a chunk; 0 for a chunk that was never opened.
size_t tesk_dyn_tallocr_max_size(const struct tesk_dyn_tallocr *alloc, int chunk);
