// Internal header of the tensor library: helpers shared by the core, the
// quantization formats, the backend framework and the CPU backend, among them
// the graph record and the hash set of tensor addresses the scheduler reuses.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tesk.h"

// ---- backend services the core calls ----------------------------------------
// Writing, filling and asking the usage of tensors that live in backend
// buffers belongs to the backend framework; its header declares them.
#include "tesk-backend.h"

// ---- operation parameters ------------------------------------------------------
// Sixteen 32-bit words per node; floats are kept by their bit pattern.

static inline void tesk_set_op_params(struct tesk_tensor *tensor, const void *params, size_t params_size) {
    memcpy(tensor->op_params, params, params_size);
}
static inline int32_t tesk_get_op_params_i32(const struct tesk_tensor *tensor, uint32_t i) {
    return tensor->op_params[i];
}
static inline void tesk_set_op_params_i32(struct tesk_tensor *tensor, uint32_t i, int32_t value) {
    tensor->op_params[i] = value;
}
static inline float tesk_get_op_params_f32(const struct tesk_tensor *tensor, uint32_t i) {
    float f;
    memcpy(&f, &tensor->op_params[i], sizeof(f));
    return f;
}
static inline void tesk_set_op_params_f32(struct tesk_tensor *tensor, uint32_t i, float value) {
    memcpy(&tensor->op_params[i], &value, sizeof(value));
}

// ---- bit sets ---------------------------------------------------------------------

typedef uint32_t tesk_bitset_t;
#define TESK_BITSET_SHR 5  // log2 of the bits per word
#define TESK_BITSET_MASK (sizeof(tesk_bitset_t) * 8 - 1)

static inline size_t tesk_bitset_size(size_t n) { return (n + TESK_BITSET_MASK) >> TESK_BITSET_SHR; }
static inline bool tesk_bitset_get(const tesk_bitset_t *bitset, size_t i) {
    return (bitset[i >> TESK_BITSET_SHR] >> (i & TESK_BITSET_MASK)) & 1u;
}
static inline void tesk_bitset_set(tesk_bitset_t *bitset, size_t i) {
    bitset[i >> TESK_BITSET_SHR] |= (tesk_bitset_t)1u << (i & TESK_BITSET_MASK);
}
static inline void tesk_bitset_clear(tesk_bitset_t *bitset, size_t i) {
    bitset[i >> TESK_BITSET_SHR] &= ~((tesk_bitset_t)1u << (i & TESK_BITSET_MASK));
}

// ---- hash set of tensor addresses ---------------------------------------------------
// Open addressing with linear probing; the slot count is a prime from a fixed
// table so that 16-byte aligned addresses spread well.

struct tesk_hash_set {
    size_t size;
    tesk_bitset_t *used;  // one bit per slot
    struct tesk_tensor **keys;
};

#define TESK_HASHSET_FULL ((size_t)-1)
#define TESK_HASHSET_ALREADY_EXISTS ((size_t)-2)

extern "C" {
size_t tesk_hash_size(size_t min_sz);  // smallest table prime >= min_sz
struct tesk_hash_set tesk_hash_set_new(size_t size);
void tesk_hash_set_reset(struct tesk_hash_set *hash_set);
void tesk_hash_set_free(struct tesk_hash_set *hash_set);
}

static inline size_t tesk_hash(const struct tesk_tensor *p) {
    // Pool addresses are 16-byte aligned: drop the four always-zero bits.
    return (size_t)(uintptr_t)p >> 4;
}

// The slot holding key, or the free slot where it would go, or TESK_HASHSET_FULL.
static inline size_t tesk_hash_find(const struct tesk_hash_set *hash_set, const struct tesk_tensor *key) {
    const size_t h = tesk_hash(key) % hash_set->size;
    size_t i = h;
    while (tesk_bitset_get(hash_set->used, i) && hash_set->keys[i] != key) {
        i = (i + 1) % hash_set->size;
        if (i == h) return TESK_HASHSET_FULL;
    }
    return i;
}

static inline bool tesk_hash_contains(const struct tesk_hash_set *hash_set, struct tesk_tensor *key) {
    const size_t i = tesk_hash_find(hash_set, key);
    return i != TESK_HASHSET_FULL && tesk_bitset_get(hash_set->used, i);
}

// The new slot, or TESK_HASHSET_ALREADY_EXISTS; a set without a free slot is fatal.
static inline size_t tesk_hash_insert(struct tesk_hash_set *hash_set, struct tesk_tensor *key) {
    const size_t h = tesk_hash(key) % hash_set->size;
    size_t i = h;
    do {
        if (!tesk_bitset_get(hash_set->used, i)) {
            tesk_bitset_set(hash_set->used, i);
            hash_set->keys[i] = key;
            return i;
        }
        if (hash_set->keys[i] == key) return TESK_HASHSET_ALREADY_EXISTS;
        i = (i + 1) % hash_set->size;
    } while (i != h);
    TESK_ABORT("fatal error");
}

// The key's slot, inserting the key first when absent; a full set is fatal.
static inline size_t tesk_hash_find_or_insert(struct tesk_hash_set *hash_set, struct tesk_tensor *key) {
    const size_t h = tesk_hash(key) % hash_set->size;
    size_t i = h;
    do {
        if (!tesk_bitset_get(hash_set->used, i)) {
            tesk_bitset_set(hash_set->used, i);
            hash_set->keys[i] = key;
            return i;
        }
        if (hash_set->keys[i] == key) return i;
        i = (i + 1) % hash_set->size;
    } while (i != h);
    TESK_ABORT("fatal error");
}

// ---- computation graph record -------------------------------------------------------

struct tesk_cgraph {
    int size;     // capacity of nodes and of leafs (each)
    int n_nodes;  // in evaluation order
    int n_leafs;

    struct tesk_tensor **nodes;
    struct tesk_tensor **grads;      // per visited slot, or null without gradients
    struct tesk_tensor **grad_accs;  // per visited slot, or null without gradients
    struct tesk_tensor **leafs;
    int32_t *use_counts;  // per visited slot: source references within the graph

    struct tesk_hash_set visited_hash_set;

    enum tesk_cgraph_eval_order order;
    uint64_t uid;  // 0 until a scheduler stamps it
};

extern "C" {
// Payload bytes of a graph object of the given capacity.
size_t tesk_graph_nbytes(size_t size, bool grads);
// A record sharing cgraph's arrays over nodes i0 .. i1-1; lives outside any pool.
struct tesk_cgraph tesk_graph_view(struct tesk_cgraph *cgraph, int i0, int i1);
// Recursive step of graph building; returns the tensor's slot in the visited set.
size_t tesk_graph_visit(struct tesk_cgraph *cgraph, struct tesk_tensor *node, bool compute);
}

// ---- parameter records of the custom operations ------------------------------------
// Kept at the start of the node's op_params: the function, the task count
// (TESK_N_TASKS_MAX or a positive team size), the caller's data.

struct tesk_map_custom1_op_params {
    tesk_custom1_op_t fun;
    int32_t n_tasks;
    void *userdata;
};

struct tesk_map_custom2_op_params {
    tesk_custom2_op_t fun;
    int32_t n_tasks;
    void *userdata;
};

struct tesk_map_custom3_op_params {
    tesk_custom3_op_t fun;
    int32_t n_tasks;
    void *userdata;
};

struct tesk_custom_op_params {
    tesk_custom_op_t fun;
    int32_t n_tasks;
    void *userdata;
};
