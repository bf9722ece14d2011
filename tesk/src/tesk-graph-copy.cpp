// Graph copy and backend comparison: an allocated graph is duplicated with
// its contents into fresh memory of another backend, and a graph is run on
// two backends so that a callback can compare corresponding results.
#include <stdlib.h>
#include <string.h>

#include "tesk-alloc.h"
#include "tesk-backend-impl.h"

namespace {

// Per-copy bookkeeping, indexed by a source tensor's slot in the hash set.
struct graph_copier {
    // Maps each source tensor to a slot; node_copies and node_init hold one entry per slot, so
    // both are sized to hash_set.size.
    tesk_hash_set hash_set;
    tesk_tensor **node_copies;
    bool *node_init;
    // ctx_allocated receives copies that own their data and is the context whose tensors get a
    // backend buffer; ctx_unallocated receives views, which get their memory from their copied
    // source.
    tesk_context *ctx_allocated;
    tesk_context *ctx_unallocated;
};

// Recursively copies src, its view source and its sources into the two contexts. The hash set
// memoises this, so a tensor shared by several nodes gets a single copy and the copied graph keeps
// the same sharing.
tesk_tensor *dup_tensor(graph_copier *gc, tesk_tensor *src) {
    TESK_ASSERT(src != NULL);
    TESK_ASSERT(src->data && "graph must be allocated");

    const size_t id = tesk_hash_insert(&gc->hash_set, src);
    // Insert returns a sentinel rather than the slot for a tensor already present, so find is
    // needed to reach the existing copy.
    if (id == TESK_HASHSET_ALREADY_EXISTS) return gc->node_copies[tesk_hash_find(&gc->hash_set, src)];

    // Only tensors that own their data get memory of their own in the copy.
    tesk_context *ctx = src->data && !src->view_src ? gc->ctx_allocated : gc->ctx_unallocated;
    tesk_tensor *dst = tesk_dup_tensor(ctx, src);
    // The copy takes src's strides as well, so a non-contiguous layout matches the original.
    for (int i = 0; i < TESK_MAX_DIMS; i++) dst->nb[i] = src->nb[i];
    if (src->view_src != nullptr) {
        dst->view_src = dup_tensor(gc, src->view_src);
        dst->view_offs = src->view_offs;
    }
    dst->op = src->op;
    dst->flags = src->flags;
    memcpy(dst->op_params, src->op_params, sizeof(dst->op_params));
    tesk_set_name(dst, src->name);

    for (int i = 0; i < TESK_MAX_SRC; i++) {
        if (src->src[i] != nullptr) dst->src[i] = dup_tensor(gc, src->src[i]);
    }
    // The copy is recorded only after its sources are copied; a tensor reached again later hits
    // the sentinel branch above.
    gc->node_copies[id] = dst;
    return dst;
}

// Fills each copy once, guarded by node_init. A view has its source's copy filled first and is
// then set up over it; any other copy receives src's contents. This can only run after the buffer
// for ctx_allocated exists.
void init_tensor(graph_copier *gc, tesk_tensor *src) {
    const size_t id = tesk_hash_find(&gc->hash_set, src);
    if (gc->node_init[id]) return;
    gc->node_init[id] = true;

    tesk_tensor *dst = gc->node_copies[id];
    if (dst->view_src != nullptr) {
        init_tensor(gc, src->view_src);
        const tesk_status status = tesk_backend_view_init(dst);
        TESK_ASSERT(status == TESK_STATUS_SUCCESS);
    } else {
        tesk_backend_tensor_copy(src, dst);
    }

    for (int i = 0; i < TESK_MAX_SRC; i++) {
        if (src->src[i] != nullptr) init_tensor(gc, src->src[i]);
    }
}

void copier_free_tables(graph_copier *gc) {
    tesk_hash_set_free(&gc->hash_set);
    free(gc->node_copies);
    free(gc->node_init);
}

// Results of these ops share memory with a source, so the per-node comparison does not pass them
// to the callback.
bool is_view_op(tesk_op op) {
    return op == TESK_OP_RESHAPE || op == TESK_OP_VIEW || op == TESK_OP_PERMUTE || op == TESK_OP_TRANSPOSE;
}

}  // namespace

extern "C" {

tesk_backend_graph_copy_t tesk_backend_graph_copy(tesk_backend_t backend, tesk_cgraph *graph) {
    TESK_ASSERT(graph);
    const tesk_backend_graph_copy_t failed = {nullptr, nullptr, nullptr, nullptr};

    graph_copier gc = {};
    // node_copies and node_init are then allocated with one entry per slot of this set.
    gc.hash_set = tesk_hash_set_new(graph->visited_hash_set.size);
    gc.node_copies = (tesk_tensor **)calloc(gc.hash_set.size, sizeof(tesk_tensor *));
    gc.node_init = (bool *)calloc(gc.hash_set.size, sizeof(bool));
    TESK_ASSERT(gc.node_copies != NULL && gc.node_init != NULL);

    // A view of a graph has capacity 0; the copy still needs room for its nodes.
    const size_t graph_size = (size_t)(graph->size > graph->n_nodes ? graph->size : graph->n_nodes);
    // Both contexts hold only tensor metadata: room for one tensor per hash slot plus a graph of
    // graph_size nodes, since the new graph is built in ctx_allocated.
    tesk_init_params params = {
        /* .mem_size   = */ tesk_tensor_overhead() * gc.hash_set.size +
            tesk_graph_overhead_sized(graph_size, false),
        /* .mem_buffer = */ nullptr,
        /* .no_alloc   = */ true,
    };
    gc.ctx_allocated = tesk_context_create(params);
    gc.ctx_unallocated = tesk_context_create(params);
    if (gc.ctx_allocated == nullptr || gc.ctx_unallocated == nullptr) {
        TESK_LOG_ERROR("%s: failed to allocate context for graph copy\n", "tesk_backend_graph_copy");
        copier_free_tables(&gc);
        tesk_context_free(gc.ctx_allocated);
        tesk_context_free(gc.ctx_unallocated);
        return failed;
    }

    // Every copy must exist before the next step, which places all tensors of ctx_allocated in one
    // buffer.
    for (int i = 0; i < graph->n_nodes; i++) dup_tensor(&gc, graph->nodes[i]);

    tesk_backend_buffer_t buffer = tesk_backend_alloc_ctx_tensors(gc.ctx_allocated, backend);
    if (buffer == nullptr) {
        TESK_LOG_ERROR("%s: failed to allocate buffer for graph copy\n", "tesk_backend_graph_copy");
        copier_free_tables(&gc);
        tesk_context_free(gc.ctx_allocated);
        tesk_context_free(gc.ctx_unallocated);
        return failed;
    }

    // Contents are copied only now that the copies have memory behind them.
    for (int i = 0; i < graph->n_nodes; i++) init_tensor(&gc, graph->nodes[i]);

    // The copy lists its nodes in the original order, so index i refers to corresponding nodes in
    // both graphs; leafs are not filled in.
    tesk_cgraph *graph_copy = tesk_new_graph_sized(gc.ctx_allocated, graph_size, false);
    for (int i = 0; i < graph->n_nodes; i++) {
        graph_copy->nodes[i] = gc.node_copies[tesk_hash_find(&gc.hash_set, graph->nodes[i])];
    }
    graph_copy->n_nodes = graph->n_nodes;

    // Only the lookup tables are released; the buffer and both contexts go to the caller, to be
    // released with tesk_backend_graph_copy_free.
    copier_free_tables(&gc);
    return {buffer, gc.ctx_allocated, gc.ctx_unallocated, graph_copy};
}

void tesk_backend_graph_copy_free(tesk_backend_graph_copy_t copy) {
    tesk_backend_buffer_free(copy.buffer);
    tesk_context_free(copy.ctx_allocated);
    tesk_context_free(copy.ctx_unallocated);
}

// Returns false only when the copy on backend2 cannot be made. Otherwise it returns true, whatever
// the callback decides.
bool tesk_backend_compare_graph_backend(tesk_backend_t backend1, tesk_backend_t backend2, tesk_cgraph *graph,
                                        tesk_backend_eval_callback callback, void *user_data,
                                        tesk_tensor *const *test_nodes, size_t num_test_nodes) {
    tesk_backend_graph_copy_t copy = tesk_backend_graph_copy(backend2, graph);
    if (copy.buffer == nullptr) return false;

    tesk_cgraph *g1 = graph;
    tesk_cgraph *g2 = copy.graph;
    TESK_ASSERT(g1->n_nodes == g2->n_nodes);

    // With test nodes, each graph runs once in full and the callback sees each listed node, its
    // return ignored. Without them, each node runs alone as a one-node view, so the callback sees
    // the two results right after that node; a false return stops the walk.
    if (num_test_nodes != 0) {
        TESK_ASSERT(test_nodes);
        // The callback judges the results; the compute status is not.
        tesk_backend_graph_compute(backend1, g1);
        tesk_backend_graph_compute(backend2, g2);

        bool verified = false;
        for (int i = 0; i < g1->n_nodes; i++) {
            for (size_t j = 0; j < num_test_nodes; j++) {
                if (g1->nodes[i] == test_nodes[j]) {
                    callback(i, g1->nodes[i], g2->nodes[i], user_data);
                    verified = true;
                }
            }
        }
        TESK_ASSERT(verified);
    } else {
        for (int i = 0; i < g1->n_nodes; i++) {
            tesk_tensor *t1 = g1->nodes[i];
            tesk_tensor *t2 = g2->nodes[i];
            tesk_cgraph g1v = tesk_graph_view(g1, i, i + 1);
            tesk_cgraph g2v = tesk_graph_view(g2, i, i + 1);
            tesk_backend_graph_compute(backend1, &g1v);
            tesk_backend_graph_compute(backend2, &g2v);
            if (is_view_op(t1->op)) continue;
            if (!callback(i, t1, t2, user_data)) break;
        }
    }

    tesk_backend_graph_copy_free(copy);
    return true;
}

}  // extern "C"
