// Graph allocator: plans where the intermediate tensors of a compute graph
// live (one dynamic allocator per buffer type, in-place reuse, freeing at
// last use), owns the buffers that back the plan and replays it onto graphs;
// also places all tensors of a no_alloc context in fresh buffers.
#include <stdlib.h>
#include <string.h>

#include "tesk-alloc-impl.h"
#include "tesk-backend-impl.h"

namespace {

// Backing memory of one dynamic allocator: one backend buffer per chunk.
struct vbuffer {
    tesk_backend_buffer_t chunks[TESK_VBUFFER_MAX_CHUNKS];
};

// Planning state of one tensor.
struct hash_node {
    int n_children;  // remaining uses as a source
    int n_views;     // remaining views
    int buffer_id;
    buffer_address addr;
    bool allocated;  // the plan currently holds memory for it
};

// Where a tensor was planned; buffer_id -1 when the allocator does not place it.
struct tensor_alloc {
    int buffer_id;
    buffer_address addr;
    size_t size_max;  // allocation size when planned
};

struct leaf_alloc {
    tensor_alloc leaf;
};

struct node_alloc {
    tensor_alloc dst;
    tensor_alloc src[TESK_MAX_SRC];
};

}  // namespace

struct tesk_gallocr {
    tesk_backend_buffer_type_t *bufts;
    vbuffer **buffers;
    tesk_dyn_tallocr **buf_tallocs;
    int n_buffers;

    tesk_hash_set hash_set;
    hash_node *hash_values;  // one per hash slot

    node_alloc *node_allocs;
    int n_nodes;
    leaf_alloc *leaf_allocs;
    int n_leafs;
};

namespace {

// ---- backing memory ---------------------------------------------------------------

void vbuffer_free(vbuffer *buf) {
    if (buf == nullptr) return;
    for (int i = 0; i < TESK_VBUFFER_MAX_CHUNKS; i++) tesk_backend_buffer_free(buf->chunks[i]);
    free(buf);
}

size_t vbuffer_chunk_size(const vbuffer *buf, int chunk) {
    return buf->chunks[chunk] ? tesk_backend_buffer_get_size(buf->chunks[chunk]) : 0;
}

size_t vbuffer_size(const vbuffer *buf) {
    size_t size = 0;
    for (int i = 0; i < TESK_VBUFFER_MAX_CHUNKS && buf->chunks[i]; i++) {
        size += tesk_backend_buffer_get_size(buf->chunks[i]);
    }
    return size;
}

// One buffer per planned chunk, each sized by its high-water mark; null (and
// nothing kept) when any of them cannot be had. A plan without chunks still
// gets a record, so that views can be placed against it.
vbuffer *vbuffer_alloc(tesk_backend_buffer_type_t buft, const tesk_dyn_tallocr *talloc,
                       tesk_backend_buffer_usage usage) {
    vbuffer *buf = (vbuffer *)calloc(1, sizeof(vbuffer));
    if (buf == nullptr) return nullptr;
    for (int n = 0; n < talloc->n_chunks; n++) {
        const size_t chunk_size = tesk_dyn_tallocr_max_size(talloc, n);
        buf->chunks[n] = tesk_backend_buft_alloc_buffer(buft, chunk_size);
        if (buf->chunks[n] == nullptr) {
            vbuffer_free(buf);
            return nullptr;
        }
        tesk_backend_buffer_set_usage(buf->chunks[n], usage);
    }
    return buf;
}

void vbuffer_reset(vbuffer *buf) {
    for (int i = 0; i < TESK_VBUFFER_MAX_CHUNKS && buf->chunks[i]; i++)
        tesk_backend_buffer_reset(buf->chunks[i]);
}

// ---- planning ---------------------------------------------------------------------

bool has_view_src(const tesk_tensor *t) {
    return t->view_src != nullptr;
}

bool same_layout(const tesk_tensor *a, const tesk_tensor *b) {
    if (a->type != b->type) return false;
    for (int i = 0; i < TESK_MAX_DIMS; i++) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) return false;
    }
    return true;
}

// Operations whose result may overwrite a source of the same layout.
bool op_can_inplace(tesk_op op) {
    switch (op) {
        case TESK_OP_ADD:
        case TESK_OP_ADD_ID:
        case TESK_OP_ADD1:
        case TESK_OP_SUB:
        case TESK_OP_MUL:
        case TESK_OP_DIV:
        case TESK_OP_SQR:
        case TESK_OP_SQRT:
        case TESK_OP_LOG:
        case TESK_OP_SILU_BACK:
        case TESK_OP_RMS_NORM:
        case TESK_OP_RMS_NORM_BACK:
        case TESK_OP_SCALE:
        case TESK_OP_DIAG_MASK_INF:
        case TESK_OP_DIAG_MASK_ZERO:
        case TESK_OP_SOFT_MAX:
        case TESK_OP_SOFT_MAX_BACK:
        case TESK_OP_ROPE:
        case TESK_OP_ROPE_BACK:
        case TESK_OP_CLAMP:
        case TESK_OP_FILL:
        case TESK_OP_UNARY:
            return true;
        default:
            return false;
    }
}

hash_node *hash_get(tesk_gallocr *galloc, tesk_tensor *t) {
    const size_t i = tesk_hash_find_or_insert(&galloc->hash_set, t);
    return &galloc->hash_values[i];
}

size_t alloc_size(tesk_gallocr *galloc, int buffer_id, const tesk_tensor *t) {
    return tesk_backend_buft_get_alloc_size(galloc->bufts[buffer_id], t);
}

// Returns the part of a taken-over parent's range that the smaller node does
// not need; the kept part stays aligned.
void free_extra_space(tesk_gallocr *galloc, tesk_tensor *node, tesk_tensor *parent) {
    const hash_node *p_hn = hash_get(galloc, parent);
    const hash_node *hn = hash_get(galloc, node);
    size_t parent_size = alloc_size(galloc, p_hn->buffer_id, parent);
    size_t node_size = alloc_size(galloc, hn->buffer_id, node);
    TESK_ASSERT(parent_size >= node_size);

    tesk_dyn_tallocr *p_alloc = galloc->buf_tallocs[p_hn->buffer_id];
    const size_t align = p_alloc->alignment;
    parent_size = parent_size + (align - parent_size % align) % align;
    node_size = node_size + (align - node_size % align) % align;
    if (parent_size > node_size) {
        tesk_dyn_tallocr_free_block(p_alloc, p_hn->addr.chunk, p_hn->addr.offset + node_size,
                                    parent_size - node_size);
    }
}

void allocate_node(tesk_gallocr *galloc, tesk_tensor *node, int buffer_id) {
    TESK_ASSERT(buffer_id >= 0);
    hash_node *hn = hash_get(galloc, node);
    if (node->data != nullptr || node->buffer != nullptr || hn->allocated || has_view_src(node)) return;

    hn->allocated = true;

    if (op_can_inplace(node->op)) {
        for (int i = 0; i < TESK_MAX_SRC; i++) {
            tesk_tensor *parent = node->src[i];
            if (parent == nullptr) continue;
            hash_node *p_hn = hash_get(galloc, parent);
            // Views never hold planned memory, and outputs must keep theirs.
            if (!p_hn->allocated || (parent->flags & TESK_TENSOR_FLAG_OUTPUT)) continue;
            if (!same_layout(node, parent)) continue;
            if (p_hn->n_children != 1 || p_hn->n_views != 0) continue;

            hn->buffer_id = p_hn->buffer_id;
            hn->addr = p_hn->addr;
            p_hn->allocated = false;  // now the node's bytes: never freed as the parent's
            free_extra_space(galloc, node, parent);
            return;
        }
    }

    hn->buffer_id = buffer_id;
    hn->addr = tesk_dyn_tallocr_alloc(galloc->buf_tallocs[buffer_id], alloc_size(galloc, buffer_id, node));
}

void free_node(tesk_gallocr *galloc, tesk_tensor *node) {
    hash_node *hn = hash_get(galloc, node);
    tesk_dyn_tallocr_free_block(galloc->buf_tallocs[hn->buffer_id], hn->addr.chunk, hn->addr.offset,
                                alloc_size(galloc, hn->buffer_id, node));
    hn->allocated = false;
}

int id_of(const int *ids, int i) {
    return ids ? ids[i] : 0;
}

void alloc_graph_impl(tesk_gallocr *galloc, tesk_cgraph *graph, const int *node_buffer_ids,
                      const int *leaf_buffer_ids) {
    for (int i = 0; i < graph->n_leafs; i++)
        allocate_node(galloc, graph->leafs[i], id_of(leaf_buffer_ids, i));

    // Count uses first. Inputs take their memory now, before anything is
    // computed, so nothing computed before their last use can overwrite them.
    for (int i = 0; i < graph->n_nodes; i++) {
        tesk_tensor *node = graph->nodes[i];
        const int buffer_id = id_of(node_buffer_ids, i);
        // Views of op NONE only carry dependencies for the scheduler.
        if (has_view_src(node) && node->op != TESK_OP_NONE) hash_get(galloc, node->view_src)->n_views += 1;
        if (node->flags & TESK_TENSOR_FLAG_INPUT) allocate_node(galloc, node, buffer_id);
        for (int j = 0; j < TESK_MAX_SRC; j++) {
            tesk_tensor *src = node->src[j];
            if (src == nullptr) continue;
            hash_get(galloc, src)->n_children += 1;
            if (src->flags & TESK_TENSOR_FLAG_INPUT) allocate_node(galloc, src, buffer_id);
        }
    }

    // Place each node after its sources, then release the sources whose last
    // use this was. Outputs are never released.
    for (int i = 0; i < graph->n_nodes; i++) {
        tesk_tensor *node = graph->nodes[i];
        const int buffer_id = id_of(node_buffer_ids, i);
        for (int j = 0; j < TESK_MAX_SRC; j++) {
            if (node->src[j] != nullptr) allocate_node(galloc, node->src[j], buffer_id);
        }
        allocate_node(galloc, node, buffer_id);

        for (int j = 0; j < TESK_MAX_SRC; j++) {
            tesk_tensor *parent = node->src[j];
            if (parent == nullptr) continue;
            hash_node *p_hn = hash_get(galloc, parent);
            p_hn->n_children -= 1;
            if (p_hn->n_children != 0 || p_hn->n_views != 0) continue;
            if (has_view_src(parent)) {
                tesk_tensor *view_src = parent->view_src;
                hash_node *vs_hn = hash_get(galloc, view_src);
                vs_hn->n_views -= 1;
                if (vs_hn->n_views == 0 && vs_hn->n_children == 0 && vs_hn->allocated &&
                    !(view_src->flags & TESK_TENSOR_FLAG_OUTPUT)) {
                    free_node(galloc, view_src);
                }
            } else if (p_hn->allocated && !(parent->flags & TESK_TENSOR_FLAG_OUTPUT)) {
                free_node(galloc, parent);
            }
        }
    }
}

// The placement to record for a tensor: views and tensors with their own
// data are not placed by the allocator.
tensor_alloc record_of(tesk_gallocr *galloc, tesk_tensor *t) {
    if (t == nullptr || has_view_src(t) || t->data != nullptr) return {-1, TESK_BUFFER_ADDRESS_INVALID, 0};
    const hash_node *hn = hash_get(galloc, t);
    return {hn->buffer_id, hn->addr, alloc_size(galloc, hn->buffer_id, t)};
}

bool tesk_gallocr_reserve_n_impl(tesk_gallocr *galloc, tesk_cgraph *graph, const int *node_buffer_ids,
                                 const int *leaf_buffer_ids, bool no_alloc) {
    size_t min_hash_size = (size_t)graph->n_nodes + (size_t)graph->n_leafs;
    min_hash_size += min_hash_size / 4;  // keeps probe chains short

    if (galloc->hash_set.size < min_hash_size || galloc->hash_values == nullptr) {
        tesk_hash_set_free(&galloc->hash_set);
        galloc->hash_set = tesk_hash_set_new(min_hash_size);
        TESK_ASSERT(galloc->hash_set.keys != NULL);

        free(galloc->hash_values);
        galloc->hash_values = (hash_node *)malloc(sizeof(hash_node) * galloc->hash_set.size);
        TESK_ASSERT(galloc->hash_values != NULL);
    }

    for (int i = 0; i < galloc->n_buffers; i++) tesk_dyn_tallocr_reset(galloc->buf_tallocs[i]);
    tesk_hash_set_reset(&galloc->hash_set);
    memset(galloc->hash_values, 0, sizeof(hash_node) * galloc->hash_set.size);

    alloc_graph_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids);

    if (galloc->n_nodes < graph->n_nodes) {
        free(galloc->node_allocs);
        galloc->node_allocs = (node_alloc *)calloc((size_t)graph->n_nodes, sizeof(node_alloc));
        TESK_ASSERT(galloc->node_allocs != NULL);
    }
    galloc->n_nodes = graph->n_nodes;
    for (int i = 0; i < graph->n_nodes; i++) {
        tesk_tensor *node = graph->nodes[i];
        node_alloc *na = &galloc->node_allocs[i];
        na->dst = record_of(galloc, node);
        for (int j = 0; j < TESK_MAX_SRC; j++) na->src[j] = record_of(galloc, node->src[j]);
    }

    if (galloc->n_leafs < graph->n_leafs) {
        free(galloc->leaf_allocs);
        galloc->leaf_allocs = (leaf_alloc *)calloc((size_t)graph->n_leafs, sizeof(leaf_alloc));
        TESK_ASSERT(galloc->leaf_allocs != NULL);
    }
    galloc->n_leafs = graph->n_leafs;
    for (int i = 0; i < graph->n_leafs; i++) galloc->leaf_allocs[i].leaf = record_of(galloc, graph->leafs[i]);

    // Grow the buffers that the plan has outgrown; they never shrink.
    for (int i = 0; i < galloc->n_buffers; i++) {
        for (int j = 0; j < i; j++) {
            if (galloc->buf_tallocs[j] == galloc->buf_tallocs[i]) {
                galloc->buffers[i] = galloc->buffers[j];
                break;
            }
        }

        const tesk_dyn_tallocr *talloc = galloc->buf_tallocs[i];
        bool realloc = galloc->buffers[i] == nullptr;
        size_t new_size = 0;
        for (int c = 0; c < talloc->n_chunks; c++) {
            const size_t chunk_size = tesk_dyn_tallocr_max_size(talloc, c);
            const size_t cur_size = galloc->buffers[i] ? vbuffer_chunk_size(galloc->buffers[i], c) : 0;
            if (cur_size < chunk_size) realloc = true;
            new_size += chunk_size;
        }
        if (!realloc) continue;

        // Later ids sharing this memory must not keep a pointer to it once
        // freed, even when the new allocation below fails.
        vbuffer *old = galloc->buffers[i];
        for (int k = 0; k < galloc->n_buffers; k++) {
            if (galloc->buffers[k] == old) galloc->buffers[k] = nullptr;
        }
        vbuffer_free(old);
        if (no_alloc) continue;

        galloc->buffers[i] = vbuffer_alloc(galloc->bufts[i], talloc, TESK_BACKEND_BUFFER_USAGE_COMPUTE);
        if (galloc->buffers[i] == nullptr) {
            TESK_LOG_ERROR("%s: failed to allocate %s buffer of size %zu\n", "tesk_gallocr_reserve_n_impl",
                           tesk_backend_buft_name(galloc->bufts[i]), new_size);
            return false;
        }
    }
    return true;
}

// ---- replaying the plan ----------------------------------------------------------------

// The recorded placement can take the tensor: a buffer id, memory behind it,
// and room for the tensor's current size.
bool placement_fits(tesk_gallocr *galloc, tesk_tensor *t, const tensor_alloc *ta) {
    if (t->data != nullptr || has_view_src(t)) return true;
    if (ta->buffer_id < 0 || ta->buffer_id >= galloc->n_buffers) return false;
    const vbuffer *buf = galloc->buffers[ta->buffer_id];
    if (buf == nullptr) return false;
    if (ta->addr.chunk < 0 || ta->addr.chunk >= TESK_VBUFFER_MAX_CHUNKS ||
        buf->chunks[ta->addr.chunk] == nullptr) {
        return false;
    }
    return ta->size_max >= alloc_size(galloc, ta->buffer_id, t);
}

bool needs_realloc(tesk_gallocr *galloc, tesk_cgraph *graph) {
    if (galloc->n_nodes != graph->n_nodes || galloc->n_leafs != graph->n_leafs) return true;
    for (int i = 0; i < graph->n_nodes; i++) {
        tesk_tensor *node = graph->nodes[i];
        const node_alloc *na = &galloc->node_allocs[i];
        if (!placement_fits(galloc, node, &na->dst)) return true;
        for (int j = 0; j < TESK_MAX_SRC; j++) {
            if (node->src[j] != nullptr && !placement_fits(galloc, node->src[j], &na->src[j])) return true;
        }
    }
    for (int i = 0; i < graph->n_leafs; i++) {
        if (!placement_fits(galloc, graph->leafs[i], &galloc->leaf_allocs[i].leaf)) return true;
    }
    return false;
}

bool init_tensor(tesk_gallocr *galloc, tesk_tensor *t, const tensor_alloc *ta) {
    tesk_status status = TESK_STATUS_SUCCESS;
    if (has_view_src(t)) {
        // A view whose source is not placed yet is left to a later pass.
        if (t->buffer == nullptr && t->view_src->buffer != nullptr) status = tesk_backend_view_init(t);
    } else if (t->data == nullptr) {
        if (!placement_fits(galloc, t, ta)) return false;
        tesk_backend_buffer_t buffer = galloc->buffers[ta->buffer_id]->chunks[ta->addr.chunk];
        void *addr = (char *)tesk_backend_buffer_get_base(buffer) + ta->addr.offset;
        status = tesk_backend_tensor_alloc(buffer, t, addr);
    }
    if (status != TESK_STATUS_SUCCESS) {
        TESK_LOG_ERROR("%s: failed to initialize tensor %s (%s)\n", "tesk_gallocr_alloc_graph", t->name,
                       tesk_status_to_string(status));
        return false;
    }
    return true;
}

// ---- placing a whole context -------------------------------------------------------------

// The context's tensors in creation order, in a new array the caller frees;
// null with count 0 when there are none or the array cannot be had.
tesk_tensor **alloc_ctx_tensors_collect(tesk_context *ctx, int *n_tensors) {
    *n_tensors = 0;
    int n = 0;
    for (tesk_tensor *t = tesk_get_first_tensor(ctx); t != nullptr; t = tesk_get_next_tensor(ctx, t)) n++;
    if (n == 0) return nullptr;

    tesk_tensor **tensors = (tesk_tensor **)malloc(sizeof(tesk_tensor *) * (size_t)n);
    if (tensors == nullptr) {
        TESK_LOG_ERROR("%s: failed to allocate %zu bytes\n",
                       "tesk_backend_alloc_ctx_tensors_from_buft_collect", sizeof(tesk_tensor *) * (size_t)n);
        return nullptr;
    }
    int i = 0;
    for (tesk_tensor *t = tesk_get_first_tensor(ctx); t != nullptr; t = tesk_get_next_tensor(ctx, t)) {
        tensors[i++] = t;
    }
    *n_tensors = n;
    return tensors;
}

}  // namespace

extern "C" {

tesk_gallocr_t tesk_gallocr_new_n(tesk_backend_buffer_type_t *bufts, int n_bufs) {
    tesk_gallocr_t galloc = (tesk_gallocr_t)calloc(1, sizeof(tesk_gallocr));
    TESK_ASSERT(galloc != NULL);

    galloc->bufts = (tesk_backend_buffer_type_t *)calloc((size_t)n_bufs, sizeof(tesk_backend_buffer_type_t));
    TESK_ASSERT(galloc->bufts != NULL);
    galloc->buffers = (vbuffer **)calloc((size_t)n_bufs, sizeof(vbuffer *));
    TESK_ASSERT(galloc->buffers != NULL);
    galloc->buf_tallocs = (tesk_dyn_tallocr **)calloc((size_t)n_bufs, sizeof(tesk_dyn_tallocr *));
    TESK_ASSERT(galloc->buf_tallocs != NULL);

    for (int i = 0; i < n_bufs; i++) {
        galloc->bufts[i] = bufts[i];
        galloc->buffers[i] = nullptr;
        // Equal buffer types plan together and share memory.
        for (int j = 0; j < i; j++) {
            if (bufts[i] == bufts[j]) {
                galloc->buf_tallocs[i] = galloc->buf_tallocs[j];
                break;
            }
        }
        if (galloc->buf_tallocs[i] == nullptr) {
            galloc->buf_tallocs[i] = tesk_dyn_tallocr_new(tesk_backend_buft_get_alignment(bufts[i]),
                                                          tesk_backend_buft_get_max_size(bufts[i]));
        }
    }
    galloc->n_buffers = n_bufs;
    return galloc;
}

tesk_gallocr_t tesk_gallocr_new(tesk_backend_buffer_type_t buft) {
    return tesk_gallocr_new_n(&buft, 1);
}

void tesk_gallocr_free(tesk_gallocr_t galloc) {
    if (galloc == nullptr) return;
    for (int i = 0; i < galloc->n_buffers; i++) {
        bool buffer_seen = false;
        bool talloc_seen = false;
        for (int j = 0; j < i; j++) {
            if (galloc->buffers[j] == galloc->buffers[i]) buffer_seen = true;
            if (galloc->buf_tallocs[j] == galloc->buf_tallocs[i]) talloc_seen = true;
        }
        if (!buffer_seen) vbuffer_free(galloc->buffers[i]);
        if (!talloc_seen) tesk_dyn_tallocr_free(galloc->buf_tallocs[i]);
    }
    if (galloc->hash_set.size > 0) tesk_hash_set_free(&galloc->hash_set);
    free(galloc->hash_values);
    free(galloc->bufts);
    free(galloc->buffers);
    free(galloc->buf_tallocs);
    free(galloc->node_allocs);
    free(galloc->leaf_allocs);
    free(galloc);
}

bool tesk_gallocr_reserve_n(tesk_gallocr_t galloc, tesk_cgraph *graph, const int *node_buffer_ids,
                            const int *leaf_buffer_ids) {
    return tesk_gallocr_reserve_n_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids, false);
}

bool tesk_gallocr_reserve(tesk_gallocr_t galloc, tesk_cgraph *graph) {
    return tesk_gallocr_reserve_n(galloc, graph, nullptr, nullptr);
}

void tesk_gallocr_reserve_n_size(tesk_gallocr_t galloc, tesk_cgraph *graph, const int *node_buffer_ids,
                                 const int *leaf_buffer_ids, size_t *sizes) {
    // Planning alone allocates nothing, so it cannot fail.
    TESK_ASSERT(tesk_gallocr_reserve_n_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids, true));
    for (int i = 0; i < galloc->n_buffers; i++) {
        const tesk_dyn_tallocr *talloc = galloc->buf_tallocs[i];
        sizes[i] = 0;
        for (int c = 0; c < talloc->n_chunks; c++) sizes[i] += tesk_dyn_tallocr_max_size(talloc, c);
    }
}

bool tesk_gallocr_alloc_graph(tesk_gallocr_t galloc, tesk_cgraph *graph) {
    if (needs_realloc(galloc, graph)) {
        // Only a single buffer id can be re-planned here: with several, the
        // caller alone knows which tensor goes where.
        if (galloc->n_buffers != 1) return false;
        if (!tesk_gallocr_reserve(galloc, graph)) return false;
    }

    for (int i = 0; i < galloc->n_buffers; i++) {
        bool seen = false;
        for (int j = 0; j < i; j++) seen = seen || galloc->buffers[j] == galloc->buffers[i];
        if (galloc->buffers[i] != nullptr && !seen) vbuffer_reset(galloc->buffers[i]);
    }

    for (int i = 0; i < graph->n_leafs; i++) {
        if (!init_tensor(galloc, graph->leafs[i], &galloc->leaf_allocs[i].leaf)) return false;
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        tesk_tensor *node = graph->nodes[i];
        const node_alloc *na = &galloc->node_allocs[i];
        for (int j = 0; j < TESK_MAX_SRC; j++) {
            if (node->src[j] != nullptr && !init_tensor(galloc, node->src[j], &na->src[j])) return false;
        }
        if (!init_tensor(galloc, node, &na->dst)) return false;
    }
    return true;
}

size_t tesk_gallocr_get_buffer_size(tesk_gallocr_t galloc, int buffer_id) {
    TESK_ASSERT(buffer_id >= 0 && buffer_id < galloc->n_buffers);
    if (galloc->buffers[buffer_id] == nullptr) return 0;
    // Shared memory is reported under the first id that holds it.
    for (int i = 0; i < buffer_id; i++) {
        if (galloc->buffers[i] == galloc->buffers[buffer_id]) return 0;
    }
    return vbuffer_size(galloc->buffers[buffer_id]);
}

tesk_backend_buffer_t tesk_backend_alloc_ctx_tensors_from_buft(tesk_context *ctx,
                                                               tesk_backend_buffer_type_t buft) {
    TESK_ASSERT(tesk_get_no_alloc(ctx) == true);
    int n_tensors = 0;
    tesk_tensor **tensors = alloc_ctx_tensors_collect(ctx, &n_tensors);
    if (tensors == nullptr) return nullptr;
    tesk_backend_buffer_t buffer = tesk_backend_buft_alloc_buffer_n(buft, tensors, n_tensors);
    free(tensors);
    return buffer;
}

size_t tesk_backend_alloc_ctx_tensors_from_buft_size(tesk_context *ctx, tesk_backend_buffer_type_t buft) {
    TESK_ASSERT(tesk_get_no_alloc(ctx) == true);
    int n_tensors = 0;
    tesk_tensor **tensors = alloc_ctx_tensors_collect(ctx, &n_tensors);
    if (tensors == nullptr) return 0;
    const size_t size = tesk_backend_buft_get_alloc_size_n(buft, tensors, n_tensors);
    free(tensors);
    return size;
}

tesk_backend_buffer_t tesk_backend_alloc_ctx_tensors(tesk_context *ctx, tesk_backend_t backend) {
    return tesk_backend_alloc_ctx_tensors_from_buft(ctx, tesk_backend_get_default_buffer_type(backend));
}

}  // extern "C"
