// Backend scheduler: runs one compute graph over several backends. It assigns
// every node a backend, cuts the node list into splits with copies of the
// inputs that live elsewhere, allocates the combined graph with the graph
// allocator and computes the splits in order, optionally node by node.
#include <stdlib.h>
#include <string.h>

#include <unordered_map>
#include <vector>

#include "tesk-alloc-impl.h"
#include "tesk-backend-impl.h"

namespace {

// Room per graph node in the context of copies and carriers: an input carrier
// and an input copy for each of the first 30 inputs of a split.
constexpr int SCHED_CTX_TENSORS_PER_NODE = 60;
// Initial per-node backend-id entries: the node itself plus the two above.
constexpr int SCHED_IDS_PER_NODE = 61;
// Starting capacity of each split's input list and of the scheduler's graph-input list;
// split_inputs_grow and graph_inputs_grow double it when full, so the capacity goes 30, 60, 120
// and so on.
constexpr int SCHED_INITIAL_INPUTS = 30;
// Starting number of split records; new_split doubles the array when a split index reaches it, so
// the capacity goes 16, 32, 64 and so on.
constexpr int SCHED_INITIAL_SPLITS = 16;
// A dependency carrier holds up to this many dependencies in its sources.
constexpr int SCHED_DEPS_PER_CARRIER = TESK_MAX_SRC;

}  // namespace

// A run of consecutive non-view nodes of the given graph that all run on one backend, together
// with the sources that must be copied into that backend before the run starts.
struct tesk_backend_sched_split {
    // Index into sched->backends, and also into bufts, events and the allocator's buffers.
    int backend_id;
    // i_start and i_end form a half-open node range; i_end is written when the next split opens,
    // or when the node list ends.
    int i_start;
    int i_end;
    // A source is listed only in the first split that needs it on this backend. A later split on
    // the same backend finds the copy already in the copy table, so it reuses that copy without
    // listing the source again.
    tesk_tensor **inputs;  // tensors of other backends read here, in first-use order
    int n_inputs;
    // Kept across graphs: split records are reused, and free() releases the inputs array of every
    // record up to splits_capacity.
    int inputs_capacity;
    // Built by tesk_graph_view after the cut, then handed to the backend's graph_optimize, which
    // may reorder it. It gets a fresh uid at the end of split_graph.
    tesk_cgraph graph;  // view of nodes i_start .. i_end-1 of the given graph
};

// Scheduler state. split_graph fills the assignments, splits and combined graph; alloc_splits
// plans the memory; compute_splits copies inputs and runs the splits in order, using cur_copy for
// all tensor copies and events.
struct tesk_backend_sched {
    // reset() does its work only while this is false. split_graph and set_tensor_backend clear it,
    // so the next reset wipes their assignments.
    bool is_reset;  // assignments and copies cleared since the last split
    // Set by alloc_graph and cleared by reset. While it is set, compute_async skips splitting and
    // allocation, and alloc_graph refuses to run.
    bool is_alloc;  // the current graph has been allocated

    // Between 1 and TESK_SCHED_MAX_BACKENDS. Index n_backends - 1 is the CPU, which acts as the
    // fallback and is treated apart from the others in the expansion sweeps and in op offload.
    int n_backends;
    // Lower index means higher priority. Every search over backends runs upward and takes the
    // first match.
    tesk_backend_t backends[TESK_SCHED_MAX_BACKENDS];
    // bufts[b] is checked at creation to be usable by backends[b]. Backends whose buffer types are
    // equal are treated as sharing memory, both in pass 3 and in the reallocation check.
    tesk_backend_buffer_type_t bufts[TESK_SCHED_MAX_BACKENDS];
    // Holds one buffer per backend index, so node_backend_ids and leaf_backend_ids can be passed
    // to it directly.
    tesk_gallocr_t galloc;

    // Per-tensor state, indexed by the tensor's slot in hash_set.
    tesk_hash_set hash_set;
    // Has hash_set.size entries. reset() fills it with -1; pass 1 and the later passes write into
    // it only where the entry is still -1, except where pass 3 moves a node to a higher-priority
    // backend.
    int *hv_tensor_backend_ids;      // -1: unassigned
    // Holds n_backends x n_copies pointers per slot. All of them are zeroed on reset and again at
    // the start of every split_graph.
    tesk_tensor **hv_tensor_copies;  // [slot][backend][copy]

    // Backend of every node and leaf of the split graph, and of the previous one.
    int *node_backend_ids;
    // Backend of each leaf of sched->graph, filled in the same order as the leafs.
    int *leaf_backend_ids;
    // split_graph swaps these with the current arrays before refilling them. Afterwards they hold
    // the previous graph's assignments, which alloc_splits compares against the new ones.
    int *prev_node_backend_ids;
    int *prev_leaf_backend_ids;
    // Each of the four arrays has this many entries. It starts at graph_size x 61 and only grows.
    int backend_ids_capacity;  // entries of each of the four arrays

    // Node and leaf arrays are grown by ensure_graph_capacity, are never shrunk, and are released
    // in free().
    tesk_cgraph graph;  // the split graph handed to the graph allocator

    // Reused across graphs. Only the first n_splits records describe the current graph.
    tesk_backend_sched_split *splits;
    int n_splits;
    int splits_capacity;

    // Equals TESK_SCHED_MAX_COPIES when the scheduler is created with parallel, and 1 otherwise.
    // With 1 copy, no events are created and every wait becomes a full synchronize.
    int n_copies;
    // The copy index used by the graph being run, for both the copy table and the events.
    int cur_copy;
    // Advanced modulo n_copies by each alloc_graph. synchronize sets it back to 0 when nothing is
    // allocated.
    int next_copy;
    // Created only when n_copies > 1, so with a single copy every entry stays null and host_wait,
    // copy_split_inputs and compute_splits fall back to synchronizing.
    tesk_backend_event_t events[TESK_SCHED_MAX_BACKENDS][TESK_SCHED_MAX_COPIES];

    // Leafs flagged as inputs, collected only when n_copies > 1. Each one gets one leaf per copy
    // in the combined graph.
    tesk_tensor **graph_inputs;
    int n_graph_inputs;
    int graph_inputs_capacity;

    // Re-created over context_buffer at every split_graph, so the tensor records of the previous
    // graph's copies and carriers are overwritten.
    tesk_context *ctx;  // copies and carriers of the current split graph

    // When set, compute_split_watched runs each split in batches instead of computing the whole
    // split in one call.
    tesk_backend_sched_eval_callback callback_eval;
    void *callback_eval_user_data;

    // Holds graph_size x 60 tensor records plus one graph's overhead; the context is built inside
    // it.
    char *context_buffer;
    size_t context_buffer_size;

    // Lets a backend earlier than the CPU take an op whose weights sit in the CPU's host memory,
    // when tesk_backend_offload_op asks for it.
    bool op_offload;

    // Read from TESK_SCHED_DEBUG. Any non-zero value prints split headers; a value above 1 also
    // prints every node.
    int debug;
    // Read from TESK_SCHED_DEBUG_REALLOC. A value of 1 aborts on a reallocation that has no
    // changed assignment and no changed size; a value above 1 aborts on any reallocation.
    int debug_realloc;
    // The needed size of the current split graph and of the previous one, compared by
    // alloc_splits.
    int debug_graph_size;
    int debug_prev_graph_size;
};

namespace {

// ---- small helpers ----------------------------------------------------------------------

// Zeroed heap block (possibly null for none); the scheduler's own tables
// cannot be done without.
void *sched_calloc(size_t n, size_t size, const char *what) {
    // A count of 0 may give null, and that is accepted. Only a failed non-empty request aborts,
    // and it reports `what` in the same form TESK_ASSERT uses.
    void *p = calloc(n, size);
    if (p == nullptr && n > 0) tesk_abort(__FILE__, __LINE__, "TESK_ASSERT(%s) failed", what);
    return p;
}

// Grows an int array to new_n entries, zeroing the added ones.
int *grow_ids(int *ids, int old_n, int new_n) {
    // Requires new_n >= old_n; the memset clears the entries from old_n to new_n - 1. Existing
    // entries keep their values, which the previous-graph comparison needs.
    int *p = (int *)realloc(ids, sizeof(int) * (size_t)new_n);
    if (p == nullptr) TESK_ABORT("TESK_ASSERT(%s) failed", "sched backend ids != NULL");
    memset(p + old_n, 0, sizeof(int) * (size_t)(new_n - old_n));
    return p;
}

// These four ops are skipped by the expansion sweeps, by pass 3 and by the cut into splits. They
// get a backend in pass 4, from their view source or from the first backend that runs them.
bool is_view_op(tesk_op op) {
    return op == TESK_OP_RESHAPE || op == TESK_OP_VIEW || op == TESK_OP_PERMUTE || op == TESK_OP_TRANSPOSE;
}

// The buffer holding a tensor's data: its view source's for a view.
tesk_backend_buffer_t data_buffer(const tesk_tensor *t) {
    // A view has no buffer of its own until allocated, so the view source's buffer decides where
    // its bytes live.
    return t->view_src ? t->view_src->buffer : t->buffer;
}

// An unset variable gives 0, and so does a value atoi cannot read, which leaves the debug mode
// off.
int env_int(const char *name) {
    const char *v = getenv(name);
    return v ? atoi(v) : 0;
}

// Rounds down to whole units: 1572864 bytes print as "1M" and 1000 bytes as "0K". The result lives
// in one static buffer that the next call overwrites, so each log call uses only one result.
const char *fmt_size(size_t size) {
    static char buffer[128];
    if (size >= 1024 * 1024) {
        snprintf(buffer, sizeof(buffer), "%zuM", size / 1024 / 1024);
    } else {
        snprintf(buffer, sizeof(buffer), "%zuK", size / 1024);
    }
    return buffer;
}

// Inserts the tensor when it is absent, so any lookup claims a slot. The same pointer keeps the
// same slot until the next reset.
size_t hash_id(tesk_backend_sched *sched, tesk_tensor *t) {
    return tesk_hash_find_or_insert(&sched->hash_set, t);
}

// Returns a reference, so callers assign through it.
int &tensor_backend_id(tesk_backend_sched *sched, tesk_tensor *t) {
    return sched->hv_tensor_backend_ids[hash_id(sched, t)];
}

// Table layout is [slot][backend][copy]. For example, with 2 backends and 4 copies, slot 5,
// backend 1, copy 3 is entry (5 x 2 + 1) x 4 + 3 = 47.
tesk_tensor *&tensor_copy(tesk_backend_sched *sched, tesk_tensor *t, int backend_id, int copy_id) {
    const size_t id = hash_id(sched, t);
    return sched->hv_tensor_copies[(id * sched->n_backends + backend_id) * sched->n_copies + copy_id];
}

// Number of pointers in hv_tensor_copies. It is used for the calloc at creation and for the
// memsets on reset and split.
size_t copies_count(const tesk_backend_sched *sched) {
    return sched->hash_set.size * (size_t)sched->n_backends * (size_t)sched->n_copies;
}

// Turns the -1 of an unassigned tensor into null instead of an out-of-range read.
tesk_backend_t backend_or_null(tesk_backend_sched *sched, int id) {
    return id >= 0 && id < sched->n_backends ? sched->backends[id] : nullptr;
}

// Linear search that returns -1 for a backend the scheduler does not hold. Each public caller
// asserts that the result is in range.
int backend_id_of(tesk_backend_sched *sched, tesk_backend_t backend) {
    for (int i = 0; i < sched->n_backends; i++) {
        if (sched->backends[i] == backend) return i;
    }
    return -1;
}

// ---- backend assignment -----------------------------------------------------------------

// The first backend, in priority order, that can work on the tensor's buffer
// and run the operation; -1 when there is none or the tensor has no buffer.
int backend_from_buffer(tesk_backend_sched *sched, const tesk_tensor *tensor, const tesk_tensor *op) {
    // `tensor` decides which buffer is looked at and `op` decides which operation must be
    // supported. A view source is checked against the view's own op, for example.
    tesk_backend_buffer_t buffer = data_buffer(tensor);
    if (buffer == nullptr) return -1;
    for (int i = 0; i < sched->n_backends; i++) {
        if (tesk_backend_supports_buft(sched->backends[i], buffer->buft) &&
            tesk_backend_supports_op(sched->backends[i], op)) {
            return i;
        }
    }
    return -1;
}

// Assignment from where the tensor's data, its inputs' role, or its weights live.
int backend_id_from_cur(tesk_backend_sched *sched, tesk_tensor *tensor) {
    // Order of the checks: the tensor's own buffer, then its view source's buffer, then an abort
    // for an allocated tensor that none of the backends can use, then the input, rope/attention
    // and weight rules.
    int cur = backend_from_buffer(sched, tensor, tensor);
    if (cur != -1) return cur;

    if (tensor->view_src != nullptr) {
        cur = backend_from_buffer(sched, tensor->view_src, tensor);
        if (cur != -1) return cur;
    }

    // Reached when the tensor has data in a buffer but no backend both reads that buffer type and
    // runs the op, so placing it anywhere else would need a copy of pre-allocated data.
    if (tensor->buffer != nullptr || (tensor->view_src != nullptr && tensor->view_src->buffer != nullptr)) {
        tesk_backend_buffer_t buffer = data_buffer(tensor);
        TESK_ABORT("pre-allocated tensor (%s) in a buffer (%s) that cannot run the operation (%s)",
                   tensor->name, tesk_backend_buffer_name(buffer), tesk_op_name(tensor->op));
    }

    // Graph inputs are written by the caller on the host: start them on the CPU.
    if (tensor->flags & TESK_TENSOR_FLAG_INPUT) return sched->n_backends - 1;

    // These read small weight-like tables that must not drag the op along.
    if (tensor->op == TESK_OP_ROPE || tensor->op == TESK_OP_FLASH_ATTN_EXT) return -1;

    // Operations with weights run where the weights are.
    for (int i = 0; i < TESK_MAX_SRC; i++) {
        // The first source found in weight memory decides the result, even when that result is -1.
        // Later sources are not examined.
        tesk_tensor *src = tensor->src[i];
        if (src == nullptr) continue;
        if (src->buffer != nullptr && src->buffer->usage == TESK_BACKEND_BUFFER_USAGE_WEIGHTS) {
            // Can be -1 when no backend runs this op on the weight buffer; that -1 is then
            // returned.
            const int src_backend_id = backend_from_buffer(sched, src, tensor);
            // Weights in host memory of the CPU backend: a faster backend may
            // still take the op when its device asks for it.
            if (sched->op_offload && src_backend_id == sched->n_backends - 1 &&
                tesk_backend_buffer_is_host(src->buffer)) {
                // Only backends ahead of the CPU are offered the op, in priority order. The first
                // that both supports it and asks for it wins.
                for (int b = 0; b < src_backend_id; b++) {
                    if (tesk_backend_supports_op(sched->backends[b], tensor) &&
                        tesk_backend_offload_op(sched->backends[b], tensor)) {
                        return b;
                    }
                }
            }
            return src_backend_id;
        }
    }
    return -1;
}

// Can backend_id read the tensor where it is (or will be) without a copy?
bool buffer_supported(tesk_backend_sched *sched, tesk_tensor *t, int backend_id) {
    // An allocated tensor is judged by its buffer's type. An unallocated one is judged by the
    // buffer type of the backend already assigned to it or to its view source. With neither, the
    // answer is no.
    tesk_backend_buffer_type_t buft = nullptr;
    tesk_backend_buffer_t buf = data_buffer(t);
    if (buf != nullptr) {
        buft = buf->buft;
    } else {
        int tensor_id = tensor_backend_id(sched, t);
        if (tensor_id == -1 && t->view_src != nullptr) tensor_id = tensor_backend_id(sched, t->view_src);
        if (tensor_id != -1) buft = sched->bufts[tensor_id];
    }
    return buft != nullptr && tesk_backend_supports_buft(sched->backends[backend_id], buft);
}

// An unsupported backend leaves the node unassigned, so a later pass can place it.
void set_if_supported(tesk_backend_sched *sched, tesk_tensor *node, int backend_id, int *node_backend_id) {
    if (tesk_backend_supports_op(sched->backends[backend_id], node)) *node_backend_id = backend_id;
}

// One expansion sweep: assigned nodes spread their backend into unassigned
// neighbours in the walking direction. With cpu_spreads false the CPU (last
// backend) does not spread, so faster backends claim the gaps first.
void expand_sweep(tesk_backend_sched *sched, tesk_cgraph *graph, bool forward, bool cpu_spreads) {
    // The backend to spread. It stays set across unassigned nodes that it could not run, and is
    // reset only by meeting an assigned node. Example with [GPU, CPU], forward, cpu_spreads false,
    // nodes A=0, B=-1, C=1, D=-1: B gets 0 if the GPU runs it, C sets the carry to -1, and D stays
    // unassigned.
    int cur_backend_id = -1;
    for (int k = 0; k < graph->n_nodes; k++) {
        const int i = forward ? k : graph->n_nodes - 1 - k;
        tesk_tensor *node = graph->nodes[i];
        // Views are skipped and do not interrupt the carried backend.
        if (is_view_op(node->op)) continue;
        int *node_backend_id = &tensor_backend_id(sched, node);
        if (*node_backend_id != -1) {
            cur_backend_id =
                (!cpu_spreads && *node_backend_id == sched->n_backends - 1) ? -1 : *node_backend_id;
        } else if (cur_backend_id != -1) {
            set_if_supported(sched, node, cur_backend_id, node_backend_id);
        }
    }
}

// ---- growable arrays ----------------------------------------------------------------------

void split_inputs_grow(tesk_backend_sched_split *split) {
    // Called before every append. It grows only when the list is full, and the first growth of a
    // zeroed record gives 30 entries.
    if (split->n_inputs < split->inputs_capacity) return;
    const int old_capacity = split->inputs_capacity;
    const int new_capacity = old_capacity == 0 ? SCHED_INITIAL_INPUTS : old_capacity * 2;
    if (old_capacity > 0) {
        TESK_LOG_DEBUG("%s: increasing split inputs capacity from %d to %d\n",
                       "tesk_backend_sched_split_inputs_grow", old_capacity, new_capacity);
    }
    const size_t bytes = sizeof(tesk_tensor *) * (size_t)new_capacity;
    tesk_tensor **inputs = (tesk_tensor **)realloc(split->inputs, bytes);
    if (inputs == nullptr) {
        TESK_LOG_ERROR("%s: failed to allocate %zu bytes\n", "tesk_backend_sched_split_inputs_grow", bytes);
        TESK_ABORT("failed to grow split inputs container");
    }
    split->inputs = inputs;
    split->inputs_capacity = new_capacity;
}

// Same growth rule as split_inputs_grow, applied to the scheduler's list of graph inputs.
void graph_inputs_grow(tesk_backend_sched *sched) {
    if (sched->n_graph_inputs < sched->graph_inputs_capacity) return;
    const int old_capacity = sched->graph_inputs_capacity;
    const int new_capacity = old_capacity == 0 ? SCHED_INITIAL_INPUTS : old_capacity * 2;
    if (old_capacity > 0) {
        TESK_LOG_DEBUG("%s: increasing graph inputs capacity from %d to %d\n",
                       "tesk_backend_sched_graph_inputs_grow", old_capacity, new_capacity);
    }
    const size_t bytes = sizeof(tesk_tensor *) * (size_t)new_capacity;
    tesk_tensor **inputs = (tesk_tensor **)realloc(sched->graph_inputs, bytes);
    if (inputs == nullptr) {
        TESK_LOG_ERROR("%s: failed to allocate %zu bytes\n", "tesk_backend_sched_graph_inputs_grow", bytes);
        TESK_ABORT("failed to grow graph inputs container");
    }
    sched->graph_inputs = inputs;
    sched->graph_inputs_capacity = new_capacity;
}

// i_split rises by one at a time, so a single doubling is always enough. The added records are
// zeroed, which gives them a null inputs array with capacity 0.
tesk_backend_sched_split *new_split(tesk_backend_sched *sched, int i_split) {
    if (i_split >= sched->splits_capacity) {
        const int old_capacity = sched->splits_capacity;
        const int new_capacity = old_capacity * 2;
        sched->splits = (tesk_backend_sched_split *)realloc(
            sched->splits, sizeof(tesk_backend_sched_split) * (size_t)new_capacity);
        TESK_ASSERT(sched->splits != NULL);
        memset(sched->splits + old_capacity, 0,
               sizeof(tesk_backend_sched_split) * (size_t)(new_capacity - old_capacity));
        sched->splits_capacity = new_capacity;
    }
    return &sched->splits[i_split];
}

// The split graph's arrays, and the backend ids that go with them, hold at
// least `needed` entries; the ids keep their values (the previous graph's
// are compared after the next allocation).
void ensure_graph_capacity(tesk_backend_sched *sched, int needed) {
    // The node and leaf arrays are both sized to `needed`, because the bound covers whichever of
    // the two is larger.
    if (sched->graph.size < needed) {
        sched->graph.size = needed;
        sched->graph.nodes =
            (tesk_tensor **)realloc(sched->graph.nodes, sizeof(tesk_tensor *) * (size_t)needed);
        TESK_ASSERT(sched->graph.nodes != NULL);
        sched->graph.leafs =
            (tesk_tensor **)realloc(sched->graph.leafs, sizeof(tesk_tensor *) * (size_t)needed);
        TESK_ASSERT(sched->graph.leafs != NULL);
    }
    // The id arrays start at graph_size x 61 entries, so they usually outgrow the graph arrays
    // only for graphs larger than the creation size allowed.
    if (sched->backend_ids_capacity < needed) {
        const int old_n = sched->backend_ids_capacity;
        sched->node_backend_ids = grow_ids(sched->node_backend_ids, old_n, needed);
        sched->leaf_backend_ids = grow_ids(sched->leaf_backend_ids, old_n, needed);
        // The previous-graph arrays grow too, so the two arrays of each pair stay the same length
        // after the swap in split_graph.
        sched->prev_node_backend_ids = grow_ids(sched->prev_node_backend_ids, old_n, needed);
        sched->prev_leaf_backend_ids = grow_ids(sched->prev_leaf_backend_ids, old_n, needed);
        sched->backend_ids_capacity = needed;
    }
}

// ---- dependencies reported by backends -------------------------------------------------

// Per node, the tensors that must stay alive until it has run, in report
// order and without repeats.
struct dep_map {
    // Keyed by the node after which the dependencies are reported. Each list becomes one or more
    // carrier nodes placed after that node in the combined graph.
    std::unordered_map<tesk_tensor *, std::vector<tesk_tensor *>> deps;
};

// Carriers needed for n_deps dependencies, rounded up: no dependencies need none, and one
// dependency past a multiple of SCHED_DEPS_PER_CARRIER needs one more carrier.
int n_dep_carriers(size_t n_deps) {
    return (int)((n_deps + SCHED_DEPS_PER_CARRIER - 1) / SCHED_DEPS_PER_CARRIER);
}

// The scheduler's dependency sink.
void tesk_backend_sched_add_dep(void *user_data, tesk_tensor *dep, tesk_tensor *node) {
    // user_data is the dep_map that split_graph put in deps_sink.
    dep_map *map = static_cast<dep_map *>(user_data);
    // operator[] creates an empty list on a node's first report.
    std::vector<tesk_tensor *> &list = map->deps[node];
    // Linear duplicate check, so each dependency appears once per node and the carrier count
    // matches n_dep_carriers.
    for (tesk_tensor *t : list) {
        if (t == dep) return;
    }
    list.push_back(dep);
}

// The strides are copied over so the copy has the same byte layout as its source.
// copy_used_experts relies on this, writing each expert run at the same offset in both tensors.
tesk_tensor *dup_tensor_layout(tesk_context *ctx, const tesk_tensor *tensor) {
    tesk_tensor *dup = tesk_dup_tensor(ctx, tensor);
    for (int i = 0; i < TESK_MAX_DIMS; i++) dup->nb[i] = tensor->nb[i];
    return dup;
}

// Prints a split header when the node index reaches that split's i_start. It runs after pass 5, so
// the sources shown are the rewritten ones.
void print_assignments(tesk_backend_sched *sched, tesk_cgraph *graph) {
    int cur_split = 0;
    for (int i = 0; i < graph->n_nodes; i++) {
        if (cur_split < sched->n_splits && i == sched->splits[cur_split].i_start) {
            tesk_backend_sched_split *split = &sched->splits[cur_split];
            tesk_backend_t split_backend = backend_or_null(sched, split->backend_id);
            TESK_LOG_DEBUG("\n## SPLIT #%d: %s # %d inputs", cur_split, tesk_backend_name(split_backend),
                           split->n_inputs);
            if (split->n_inputs > 0) TESK_LOG_DEBUG(": ");
            for (int j = 0; j < split->n_inputs; j++) {
                TESK_LOG_DEBUG("[%s (%5.5s)] ", split->inputs[j]->name,
                               fmt_size(tesk_nbytes(split->inputs[j])));
            }
            TESK_LOG_DEBUG("\n");
            cur_split++;
        }
        tesk_tensor *node = graph->nodes[i];
        // Debug level 1 shows only the split headers.
        if (is_view_op(node->op) || sched->debug <= 1) continue;
        tesk_backend_t node_backend = backend_or_null(sched, tensor_backend_id(sched, node));
        // Use counts come from the graph's visited set; a node missing there, or a graph without
        // counts, shows 0.
        const size_t slot = tesk_hash_find(&graph->visited_hash_set, node);
        const int use =
            (graph->use_counts != nullptr && slot != TESK_HASHSET_FULL) ? graph->use_counts[slot] : 0;
        TESK_LOG_DEBUG("node #%3d (%10.10s): %20.20s (%5.5s) [%5.5s %8.8s] use=%d,c=%d:", i,
                       tesk_op_desc(node), node->name, fmt_size(tesk_nbytes(node)),
                       tesk_backend_name(node_backend), "", use,
                       (node->flags & TESK_TENSOR_FLAG_COMPUTE) ? 1 : 0);
        for (int j = 0; j < TESK_MAX_SRC; j++) {
            tesk_tensor *src = node->src[j];
            if (src == nullptr) continue;
            tesk_backend_t src_backend = backend_or_null(sched, tensor_backend_id(sched, src));
            TESK_LOG_DEBUG(" %20.20s (%5.5s) [%5.5s %8.8s]", src->name, fmt_size(tesk_nbytes(src)),
                           tesk_backend_name(src_backend), "");
        }
        TESK_LOG_DEBUG("\n");
    }
}

}  // namespace

extern "C" {

// ---- creation and accessors -----------------------------------------------------------------

tesk_backend_sched_t tesk_backend_sched_new(tesk_backend_t *backends, tesk_backend_buffer_type_t *bufts,
                                            int n_backends, size_t graph_size, bool parallel,
                                            bool op_offload) {
    // The backend count must fit the fixed-size backends, bufts and events arrays.
    TESK_ASSERT(n_backends > 0);
    TESK_ASSERT(n_backends <= TESK_SCHED_MAX_BACKENDS);
    // The CPU backend comes last: it is the fallback every pass relies on.
    TESK_ASSERT(tesk_backend_dev_type(tesk_backend_get_device(backends[n_backends - 1])) ==
                TESK_BACKEND_DEVICE_TYPE_CPU);

    // Zeroed, so is_reset and is_alloc start out false, all counts start at 0 and ctx starts null.
    tesk_backend_sched *sched =
        (tesk_backend_sched *)sched_calloc(1, sizeof(tesk_backend_sched), "sched != NULL");

    sched->debug = env_int("TESK_SCHED_DEBUG");
    sched->debug_realloc = env_int("TESK_SCHED_DEBUG_REALLOC");
    sched->n_backends = n_backends;
    sched->n_copies = parallel ? TESK_SCHED_MAX_COPIES : 1;

    // The per-tensor tables below are sized from hash_set.size, not from graph_size, so they match
    // the slots the set actually has.
    sched->hash_set = tesk_hash_set_new(graph_size);
    sched->hv_tensor_backend_ids =
        (int *)sched_calloc(sched->hash_set.size, sizeof(int), "hv_tensor_backend_ids != NULL");
    sched->hv_tensor_copies =
        (tesk_tensor **)sched_calloc(copies_count(sched), sizeof(tesk_tensor *), "hv_tensor_copies != NULL");

    // The id arrays get graph_size x 61 entries: the node itself plus up to 30 input carriers and
    // 30 input copies.
    const size_t ids_size = graph_size * SCHED_IDS_PER_NODE;
    sched->node_backend_ids = (int *)sched_calloc(ids_size, sizeof(int), "node_backend_ids != NULL");
    sched->leaf_backend_ids = (int *)sched_calloc(ids_size, sizeof(int), "leaf_backend_ids != NULL");
    sched->prev_node_backend_ids =
        (int *)sched_calloc(ids_size, sizeof(int), "prev_node_backend_ids != NULL");
    sched->prev_leaf_backend_ids =
        (int *)sched_calloc(ids_size, sizeof(int), "prev_leaf_backend_ids != NULL");
    sched->backend_ids_capacity = (int)ids_size;

    // Room for 60 tensor records per node, plus one graph of graph_size nodes.
    sched->context_buffer_size = graph_size * SCHED_CTX_TENSORS_PER_NODE * tesk_tensor_overhead() +
                                 tesk_graph_overhead_sized(graph_size, false);
    sched->context_buffer = (char *)sched_calloc(sched->context_buffer_size, 1, "context_buffer != NULL");

    // Split records are allocated zeroed, with null input arrays that split_inputs_grow fills in
    // on first use.
    sched->splits_capacity = SCHED_INITIAL_SPLITS;
    sched->splits = (tesk_backend_sched_split *)sched_calloc(
        sched->splits_capacity, sizeof(tesk_backend_sched_split), "sched->splits != NULL");
    sched->graph_inputs_capacity = SCHED_INITIAL_INPUTS;
    sched->graph_inputs = (tesk_tensor **)sched_calloc(sched->graph_inputs_capacity, sizeof(tesk_tensor *),
                                                       "graph_inputs != NULL");

    for (int b = 0; b < n_backends; b++) {
        sched->backends[b] = backends[b];
        // A null bufts array means each backend uses its default buffer type.
        sched->bufts[b] = bufts ? bufts[b] : tesk_backend_get_default_buffer_type(backends[b]);
        TESK_ASSERT(tesk_backend_supports_buft(backends[b], sched->bufts[b]));
        // Events exist only when copies are pipelined; with a single copy the waits fall back to
        // synchronizing.
        if (sched->n_copies > 1) {
            for (int c = 0; c < sched->n_copies; c++) {
                sched->events[b][c] = tesk_backend_event_new(tesk_backend_get_device(backends[b]));
            }
        }
    }

    // The allocator's buffer indices are the backend indices, so a backend id doubles as a buffer
    // id.
    sched->galloc = tesk_gallocr_new_n(sched->bufts, n_backends);
    sched->op_offload = op_offload;

    // is_reset is still false from calloc, so this fills every backend id with -1.
    tesk_backend_sched_reset(sched);
    return sched;
}

// A null scheduler is ignored.
void tesk_backend_sched_free(tesk_backend_sched_t sched) {
    if (sched == nullptr) return;
    for (int b = 0; b < sched->n_backends; b++) {
        for (int c = 0; c < sched->n_copies; c++) tesk_backend_event_free(sched->events[b][c]);
    }
    tesk_gallocr_free(sched->galloc);
    tesk_context_free(sched->ctx);
    tesk_hash_set_free(&sched->hash_set);
    // Frees the inputs array of every record up to the capacity, including records that were never
    // used and are still null.
    for (int i = 0; i < sched->splits_capacity; i++) free(sched->splits[i].inputs);
    free(sched->splits);
    free(sched->graph_inputs);
    free(sched->hv_tensor_backend_ids);
    free(sched->hv_tensor_copies);
    free(sched->node_backend_ids);
    free(sched->leaf_backend_ids);
    free(sched->prev_node_backend_ids);
    free(sched->prev_leaf_backend_ids);
    free(sched->context_buffer);
    free(sched->graph.nodes);
    free(sched->graph.leafs);
    free(sched);
}

// Skips the clearing when nothing has been assigned since the last reset. It always drops
// is_alloc, so the next compute splits the graph again, although alloc_splits may keep the
// existing allocation.
void tesk_backend_sched_reset(tesk_backend_sched_t sched) {
    TESK_ASSERT(sched);
    if (!sched->is_reset) {
        tesk_hash_set_reset(&sched->hash_set);
        // -1 is the unassigned mark that passes 1 to 4 look for.
        for (size_t i = 0; i < sched->hash_set.size; i++) sched->hv_tensor_backend_ids[i] = -1;
        memset(sched->hv_tensor_copies, 0, sizeof(tesk_tensor *) * copies_count(sched));
        sched->is_reset = true;
    }
    sched->is_alloc = false;
}

// Number of splits in the most recently split graph.
int tesk_backend_sched_get_n_splits(tesk_backend_sched_t sched) {
    TESK_ASSERT(sched);
    return sched->n_splits;
}

int tesk_backend_sched_get_n_copies(tesk_backend_sched_t sched) {
    TESK_ASSERT(sched);
    return sched->n_copies;
}

int tesk_backend_sched_get_n_backends(tesk_backend_sched_t sched) {
    TESK_ASSERT(sched);
    return sched->n_backends;
}

// Aborts unless i is a valid backend index.
tesk_backend_t tesk_backend_sched_get_backend(tesk_backend_sched_t sched, int i) {
    TESK_ASSERT(sched);
    TESK_ASSERT(i >= 0 && i < sched->n_backends);
    return sched->backends[i];
}

tesk_backend_buffer_type_t tesk_backend_sched_get_buffer_type(tesk_backend_sched_t sched,
                                                              tesk_backend_t backend) {
    TESK_ASSERT(sched);
    const int backend_index = backend_id_of(sched, backend);
    TESK_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    return sched->bufts[backend_index];
}

// Size of the allocator's buffer at this backend's index, as last reserved or allocated.
size_t tesk_backend_sched_get_buffer_size(tesk_backend_sched_t sched, tesk_backend_t backend) {
    TESK_ASSERT(sched);
    const int backend_index = backend_id_of(sched, backend);
    TESK_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    return tesk_gallocr_get_buffer_size(sched->galloc, backend_index);
}

// The pin is kept by pass 1 but can still be moved in pass 3 to a higher-priority backend with the
// same buffer type. Because this clears is_reset, a compute_async call on an unallocated scheduler
// would reset first and drop the pin, so pins are set and then followed by alloc_graph.
void tesk_backend_sched_set_tensor_backend(tesk_backend_sched_t sched, tesk_tensor *node,
                                           tesk_backend_t backend) {
    TESK_ASSERT(sched);
    const int backend_index = backend_id_of(sched, backend);
    TESK_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    tensor_backend_id(sched, node) = backend_index;
    sched->is_reset = false;
}

// Null for a tensor with no backend assigned yet. The lookup itself inserts the tensor into the
// hash set.
tesk_backend_t tesk_backend_sched_get_tensor_backend(tesk_backend_sched_t sched, tesk_tensor *node) {
    TESK_ASSERT(sched);
    return backend_or_null(sched, tensor_backend_id(sched, node));
}

void tesk_backend_sched_set_eval_callback(tesk_backend_sched_t sched,
                                          tesk_backend_sched_eval_callback callback, void *user_data) {
    TESK_ASSERT(sched);
    sched->callback_eval = callback;
    sched->callback_eval_user_data = user_data;
}

// ---- splitting ------------------------------------------------------------------------------

void tesk_backend_sched_split_graph(tesk_backend_sched_t sched, tesk_cgraph *graph) {
    // Rebuilds everything derived from the graph: the assignments in passes 1 to 4, the splits and
    // copies in pass 5, the dependency carriers and the combined graph with its backend ids. It
    // rewrites node sources in the given graph to point at the copies.
    sched->n_splits = 0;
    sched->n_graph_inputs = 0;
    sched->is_reset = false;

    // The context is built inside the scheduler's own buffer, so it needs no allocation of its
    // own.
    tesk_init_params params = {sched->context_buffer_size, sched->context_buffer, true};
    tesk_context_free(sched->ctx);
    sched->ctx = tesk_context_create(params);
    if (sched->ctx == nullptr)
        TESK_ABORT("%s: failed to initialize context\n", "tesk_backend_sched_split_graph");
    // Copies of an earlier split lived in the context just re-created: forget
    // them so that none is taken for a tensor of this graph.
    memset(sched->hv_tensor_copies, 0, sizeof(tesk_tensor *) * copies_count(sched));

    // Gives the graph a fresh id each time it is split.
    graph->uid = tesk_next_graph_id();

    // Pass 1: tensors whose data already lives somewhere, inputs, weight users.
    for (int i = 0; i < graph->n_leafs; i++) {
        // Leafs are placed before nodes, so pass 3 can count already-placed leaf sources.
        tesk_tensor *leaf = graph->leafs[i];
        int *leaf_backend_id = &tensor_backend_id(sched, leaf);
        // Only unassigned entries are filled, so pins set through set_tensor_backend survive this
        // pass.
        if (*leaf_backend_id == -1) *leaf_backend_id = backend_id_from_cur(sched, leaf);
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        tesk_tensor *node = graph->nodes[i];
        int *node_backend_id = &tensor_backend_id(sched, node);
        if (*node_backend_id == -1) *node_backend_id = backend_id_from_cur(sched, node);
    }

    // Pass 2: spread assignments to neighbours; faster backends first.
    expand_sweep(sched, graph, true, false);
    // Forward and backward sweeps first with the CPU not spreading, so other backends fill the
    // gaps. Then two more sweeps let the CPU fill whatever is left.
    expand_sweep(sched, graph, false, false);
    expand_sweep(sched, graph, true, true);
    expand_sweep(sched, graph, false, true);

    // Pass 3: fill the gaps by where the sources are, and move assigned nodes
    // up to a higher-priority backend on the same memory when it can run them.
    for (int i = 0; i < graph->n_nodes; i++) {
        tesk_tensor *node = graph->nodes[i];
        if (is_view_op(node->op)) continue;
        int *node_backend_id = &tensor_backend_id(sched, node);
        if (*node_backend_id == -1) {
            // Starting at -1 means the first backend that runs the node is taken even with no
            // readable sources. Ties keep the lower index because the comparison is strict. For
            // example, one source readable by the GPU and one by the CPU gives 1 to 1, so the GPU
            // stays.
            int n_supported_best = -1;
            for (int b = 0; b < sched->n_backends; b++) {
                if (!tesk_backend_supports_op(sched->backends[b], node)) continue;
                int n_supported = 0;
                for (int j = 0; j < TESK_MAX_SRC; j++) {
                    tesk_tensor *src = node->src[j];
                    if (src == nullptr) continue;
                    // Only sources that already have a placement count, whether of their own or
                    // through their view source.
                    const bool assigned =
                        tensor_backend_id(sched, src) != -1 ||
                        (src->view_src != nullptr && tensor_backend_id(sched, src->view_src) != -1);
                    if (assigned && buffer_supported(sched, src, b)) n_supported++;
                }
                if (n_supported > n_supported_best) {
                    n_supported_best = n_supported;
                    *node_backend_id = b;
                }
            }
        } else {
            // Backends ahead of k that share its buffer type see the same memory, so moving the
            // node to one of them costs no copy.
            const int k = *node_backend_id;
            for (int b = 0; b < k; b++) {
                if (sched->bufts[b] != sched->bufts[k]) continue;
                if (!tesk_backend_supports_op(sched->backends[b], node)) continue;
                bool supported = true;
                // Every non-null source must be readable by the candidate, or it is not taken.
                for (int j = 0; j < TESK_MAX_SRC && supported; j++) {
                    tesk_tensor *src = node->src[j];
                    if (src != nullptr && !buffer_supported(sched, src, b)) supported = false;
                }
                if (supported) {
                    *node_backend_id = b;
                    break;
                }
            }
        }
    }

    // Pass 4: views and sources follow their owners; leftovers take the first
    // backend that runs them. A node is settled before its sources follow it.
    for (int i = 0; i < graph->n_nodes; i++) {
        tesk_tensor *node = graph->nodes[i];
        int *cur_backend_id = &tensor_backend_id(sched, node);
        // A view takes its view source's backend. That can still be -1, in which case the first
        // capable backend is tried next.
        if (*cur_backend_id == -1 && node->view_src != nullptr) {
            *cur_backend_id = tensor_backend_id(sched, node->view_src);
        }
        if (*cur_backend_id == -1) {
            for (int b = 0; b < sched->n_backends; b++) {
                if (tesk_backend_supports_op(sched->backends[b], node)) {
                    *cur_backend_id = b;
                    break;
                }
            }
        }
        // Aborts when no backend runs the node at all.
        TESK_ASSERT(*cur_backend_id != -1);
        for (int j = 0; j < TESK_MAX_SRC; j++) {
            tesk_tensor *src = node->src[j];
            if (src == nullptr) continue;
            int *src_backend_id = &tensor_backend_id(sched, src);
            // An unassigned source follows its view source if it has one, otherwise the node that
            // reads it. Because nodes come in order, the node is settled before its sources
            // follow.
            if (*src_backend_id == -1) {
                *src_backend_id = src->view_src != nullptr ? tensor_backend_id(sched, src->view_src)
                                                           : tensor_backend_id(sched, node);
            }
        }
    }

    // Pass 5: cut into splits and make copies of inputs from other backends.
    {
        // Split 0 always exists in the preallocated array, so the first split needs no new_split
        // call.
        int i_split = 0;
        tesk_backend_sched_split *split = &sched->splits[0];
        int i = 0;
        while (i < graph->n_nodes && is_view_op(graph->nodes[i]->op)) i++;
        // A graph of views only computes nothing: any backend will do.
        split->backend_id = i < graph->n_nodes   ? tensor_backend_id(sched, graph->nodes[i])
                            : graph->n_nodes > 0 ? tensor_backend_id(sched, graph->nodes[0])
                                                 : sched->n_backends - 1;
        // Split 0 also covers any leading views, since i_start is 0 and the views are skipped.
        split->i_start = 0;
        split->n_inputs = 0;
        // The backend of the open split. A node on another backend closes the split.
        int cur_backend_id = split->backend_id;

        for (; i < graph->n_nodes; i++) {
            tesk_tensor *node = graph->nodes[i];
            if (is_view_op(node->op)) continue;

            const int node_backend_id = tensor_backend_id(sched, node);
            // After pass 4, every non-view node has a backend.
            TESK_ASSERT(node_backend_id != -1);

            // Weights this backend cannot read start a new split, so that the
            // copy of the previous weights is not kept alive alongside.
            bool need_new_split = false;
            // Only checked when the open split already has inputs, so a split with no copies is
            // never cut for weights.
            if (node_backend_id == cur_backend_id && split->n_inputs > 0) {
                for (int j = 0; j < TESK_MAX_SRC; j++) {
                    tesk_tensor *src = node->src[j];
                    if (src == nullptr) continue;
                    tesk_backend_buffer_t src_buffer = data_buffer(src);
                    // A weight source that belongs to another backend and that this backend cannot
                    // read would need copying. Opening a new split keeps that copy apart from the
                    // copies already in this split.
                    if (src_buffer != nullptr && src_buffer->usage == TESK_BACKEND_BUFFER_USAGE_WEIGHTS &&
                        tensor_backend_id(sched, src) != cur_backend_id &&
                        !buffer_supported(sched, src, cur_backend_id)) {
                        need_new_split = true;
                        break;
                    }
                }
            }

            // The node is the first of the new split; the previous split ends just before it.
            if (node_backend_id != cur_backend_id || need_new_split) {
                split->i_end = i;
                i_split++;
                split = new_split(sched, i_split);
                split->backend_id = node_backend_id;
                split->i_start = i;
                split->n_inputs = 0;
                cur_backend_id = node_backend_id;
            }

            for (int j = 0; j < TESK_MAX_SRC; j++) {
                tesk_tensor *src = node->src[j];
                if (src == nullptr) continue;
                const int src_backend_id = tensor_backend_id(sched, src);
                TESK_ASSERT(src_backend_id != -1);
                // Sources on this backend, or readable where they lie, are used directly.
                if (src_backend_id == cur_backend_id || buffer_supported(sched, src, cur_backend_id))
                    continue;

                // Copies are made once per source and backend, for all n_copies slots together.
                // Copy 0 serves as the marker that this has been done.
                if (tensor_copy(sched, src, cur_backend_id, 0) == nullptr) {
                    tesk_backend_t backend = backend_or_null(sched, cur_backend_id);
                    for (int c = 0; c < sched->n_copies; c++) {
                        tesk_tensor *tensor_copy_c = dup_tensor_layout(sched->ctx, src);
                        tesk_format_name(tensor_copy_c, "%s#%s#%d", tesk_backend_name(backend), src->name, c);
                        if (sched->n_copies > 1) {
                            // Pipelined copies must never share bytes with anything.
                            tesk_set_input(tensor_copy_c);
                            // Marked as both input and output, so the allocator gives the copy its
                            // own bytes.
                            tesk_set_output(tensor_copy_c);
                        }
                        tensor_copy(sched, src, cur_backend_id, c) = tensor_copy_c;
                    }
                    split_inputs_grow(split);
                    // The source is listed under the split that first needs it, and
                    // copy_split_inputs refreshes it there.
                    split->inputs[split->n_inputs++] = src;
                }
                // Rewrites the given graph in place: the node now reads the current copy.
                node->src[j] = tensor_copy(sched, src, cur_backend_id, sched->cur_copy);
            }
        }
        // The last split runs to the end of the node list.
        split->i_end = graph->n_nodes;
        // i_split is the last index used, so the count is one more.
        sched->n_splits = i_split + 1;
    }

    // Runs after the sources have been rewritten, so the printout shows the copies.
    if (sched->debug) print_assignments(sched, graph);

    // Graph inputs get one tensor per pipeline copy; the current one is the
    // input itself, which the caller writes.
    if (sched->n_copies > 1) {
        // Only pipelined schedulers keep per-copy versions of the graph inputs.
        for (int i = 0; i < graph->n_leafs; i++) {
            tesk_tensor *leaf = graph->leafs[i];
            if (!(leaf->flags & TESK_TENSOR_FLAG_INPUT)) continue;
            const int leaf_backend_id = tensor_backend_id(sched, leaf);
            TESK_ASSERT(leaf_backend_id != -1);
            // Copy 0 doubles as the marker here too. Because the table was zeroed at the start of
            // split_graph, the versions are rebuilt for each graph.
            if (tensor_copy(sched, leaf, leaf_backend_id, 0) == nullptr) {
                tesk_backend_t backend = backend_or_null(sched, leaf_backend_id);
                for (int c = 0; c < sched->n_copies; c++) {
                    tesk_tensor *leaf_copy;
                    // The current copy's version is the leaf itself, since the caller writes into
                    // the leaf.
                    if (c == sched->cur_copy) {
                        leaf_copy = leaf;
                    } else {
                        leaf_copy = dup_tensor_layout(sched->ctx, leaf);
                        tesk_format_name(leaf_copy, "%s#%s#%d", tesk_backend_name(backend), leaf->name, c);
                    }
                    // Input and output together keep every version in its own memory, the leaf
                    // itself included.
                    tesk_set_input(leaf_copy);
                    tesk_set_output(leaf_copy);
                    tensor_copy(sched, leaf, leaf_backend_id, c) = leaf_copy;
                }
            }
            // Each input leaf is listed once; its n_copies versions become leafs of the combined
            // graph.
            graph_inputs_grow(sched);
            sched->graph_inputs[sched->n_graph_inputs++] = leaf;
        }
    }

    // Keep the previous graph's assignments for the reallocation check.
    std::swap(sched->node_backend_ids, sched->prev_node_backend_ids);
    // The arrays being filled held the graph before last. The previous graph's ids are now in prev
    // for alloc_splits to compare.
    std::swap(sched->leaf_backend_ids, sched->prev_leaf_backend_ids);

    // Split views; backends may reorder their own nodes and report extra
    // dependencies.
    dep_map deps;
    // Each backend's graph_optimize reports its dependencies through this sink into `deps`.
    tesk_backend_sched_deps deps_sink = {tesk_backend_sched_add_dep, &deps};
    for (int i = 0; i < sched->n_splits; i++) {
        tesk_backend_sched_split *split = &sched->splits[i];
        // A view over the given graph's nodes i_start .. i_end - 1, with the rewritten sources.
        split->graph = tesk_graph_view(graph, split->i_start, split->i_end);
        tesk_backend_t backend = sched->backends[split->backend_id];
        TESK_ASSERT(backend);
        // May reorder the split's own nodes and report dependencies. The combined graph is built
        // afterwards, from the reordered views.
        if (backend->iface.graph_optimize != nullptr)
            backend->iface.graph_optimize(backend, &split->graph, &deps_sink);
    }
    int n_dep_nodes = 0;
    // Carrier count, needed both for sizing and for the final consistency check.
    for (const auto &entry : deps.deps) n_dep_nodes += n_dep_carriers(entry.second.size());

    // Size of the split graph.
    {
        // Graph inputs count here with split inputs, because each of them also adds n_copies
        // leafs.
        int n_inputs_total = sched->n_graph_inputs;
        for (int i = 0; i < sched->n_splits; i++) n_inputs_total += sched->splits[i].n_inputs;
        // Example: 100 nodes and 20 leafs, 2 copies, 3 split inputs plus 1 graph input, no
        // dependencies: 100 + 2 x 2 x 4 = 116. Each split input adds a carrier and a copy as
        // nodes, and n_copies leafs.
        const int needed = (graph->n_nodes > graph->n_leafs ? graph->n_nodes : graph->n_leafs) +
                           2 * sched->n_copies * n_inputs_total + n_dep_nodes;
        // The previous size is kept for the reallocation check in alloc_splits.
        sched->debug_prev_graph_size = sched->debug_graph_size;
        sched->debug_graph_size = needed;
        ensure_graph_capacity(sched, needed);
        // The combined graph is refilled from empty for every split.
        sched->graph.n_nodes = 0;
        sched->graph.n_leafs = 0;
    }

    tesk_cgraph *graph_copy = &sched->graph;

    // Nodes: per split its input carriers and copies, then its own nodes,
    // each followed by the carriers of its reported dependencies.
    int n_dep_nodes_added = 0;
    // Per split: a carrier and a copy node for each input, then the split's own nodes, each
    // followed by its dependency carriers.
    for (int i = 0; i < sched->n_splits; i++) {
        tesk_backend_sched_split *split = &sched->splits[i];
        for (int j = 0; j < split->n_inputs; j++) {
            tesk_tensor *input = split->inputs[j];
            // The copy for this graph's copy index; the others only appear as leafs.
            tesk_tensor *input_copy = tensor_copy(sched, input, split->backend_id, sched->cur_copy);

            // The carrier keeps the input alive until its copy has been made.
            tesk_tensor *input_dep = tesk_view_tensor(sched->ctx, input);
            // The carrier reads the input, so the allocator keeps the input alive up to this point
            // in the order.
            input_dep->src[0] = input;
            // The carrier runs on the input's own backend, where the input's bytes are.
            sched->node_backend_ids[graph_copy->n_nodes] = tensor_backend_id(sched, input);
            graph_copy->nodes[graph_copy->n_nodes++] = input_dep;

            // The copy is a node of the split's backend, so it is allocated in that backend's
            // buffer.
            sched->node_backend_ids[graph_copy->n_nodes] = split->backend_id;
            graph_copy->nodes[graph_copy->n_nodes++] = input_copy;
        }

        for (int j = 0; j < split->graph.n_nodes; j++) {
            tesk_tensor *node = split->graph.nodes[j];
            sched->node_backend_ids[graph_copy->n_nodes] = tensor_backend_id(sched, node);
            graph_copy->nodes[graph_copy->n_nodes++] = node;

            auto found = deps.deps.find(node);
            if (found == deps.deps.end()) continue;
            const std::vector<tesk_tensor *> &list = found->second;
            // Splits a long dependency list into carriers of at most SCHED_DEPS_PER_CARRIER
            // sources each.
            for (size_t k0 = 0; k0 < list.size(); k0 += SCHED_DEPS_PER_CARRIER) {
                // A view of the first dependency; its source slots list the dependencies of this
                // chunk.
                tesk_tensor *carrier = tesk_view_tensor(sched->ctx, list[k0]);
                for (size_t k = k0; k < list.size() && k < k0 + SCHED_DEPS_PER_CARRIER; k++) {
                    carrier->src[k - k0] = list[k];
                }
                // Carriers run on the split's backend, right after the node that reported them.
                sched->node_backend_ids[graph_copy->n_nodes] = split->backend_id;
                graph_copy->nodes[graph_copy->n_nodes++] = carrier;
                n_dep_nodes_added++;
            }
        }
    }
    // Every carrier counted in the sizing step must have been placed.
    TESK_ASSERT(n_dep_nodes_added == n_dep_nodes);

    // Leafs: the pipeline copies (they must be allocated up front), then the
    // given graph's leafs.
    if (sched->n_copies > 1) {
        // All versions of the pipelined tensors come first as leafs, so each one is allocated for
        // the whole graph.
        for (int i = 0; i < sched->n_graph_inputs; i++) {
            tesk_tensor *input = sched->graph_inputs[i];
            const int backend_id = tensor_backend_id(sched, input);
            for (int c = 0; c < sched->n_copies; c++) {
                sched->leaf_backend_ids[graph_copy->n_leafs] = backend_id;
                graph_copy->leafs[graph_copy->n_leafs++] = tensor_copy(sched, input, backend_id, c);
            }
        }
        // Every copy version of every split input is a leaf on the split's backend, so all of them
        // keep their memory.
        for (int i = 0; i < sched->n_splits; i++) {
            tesk_backend_sched_split *split = &sched->splits[i];
            for (int j = 0; j < split->n_inputs; j++) {
                tesk_tensor *input = split->inputs[j];
                for (int c = 0; c < sched->n_copies; c++) {
                    sched->leaf_backend_ids[graph_copy->n_leafs] = split->backend_id;
                    graph_copy->leafs[graph_copy->n_leafs++] =
                        tensor_copy(sched, input, split->backend_id, c);
                }
            }
        }
    }
    // The original leafs come last, with the backends chosen in passes 1 and 4.
    for (int i = 0; i < graph->n_leafs; i++) {
        tesk_tensor *leaf = graph->leafs[i];
        sched->leaf_backend_ids[graph_copy->n_leafs] = tensor_backend_id(sched, leaf);
        graph_copy->leafs[graph_copy->n_leafs++] = leaf;
    }

    // Each split view gets its own fresh id.
    for (int i = 0; i < sched->n_splits; i++) sched->splits[i].graph.uid = tesk_next_graph_id();
}

}  // extern "C"

// ---- allocation and computing ---------------------------------------------------------------

namespace {

// Equal ids match even when both are -1. An out-of-range id matches only itself.
bool same_buffer_type(tesk_backend_sched *sched, int a, int b) {
    if (a == b) return true;
    if (a < 0 || b < 0 || a >= sched->n_backends || b >= sched->n_backends) return false;
    return sched->bufts[a] == sched->bufts[b];
}

// Reuses the current plan when nothing moved to a different buffer type. Otherwise, or when that
// plan fails, it waits for all backends, reserves again and allocates.
bool alloc_splits(tesk_backend_sched *sched) {
    bool backend_ids_changed = false;
    // Compares only up to the current node count. Entries past the previous graph's length hold
    // older values.
    for (int i = 0; i < sched->graph.n_nodes; i++) {
        if (!same_buffer_type(sched, sched->node_backend_ids[i], sched->prev_node_backend_ids[i])) {
            backend_ids_changed = true;
            break;
        }
    }
    if (!backend_ids_changed) {
        for (int i = 0; i < sched->graph.n_leafs; i++) {
            if (!same_buffer_type(sched, sched->leaf_backend_ids[i], sched->prev_leaf_backend_ids[i])) {
                backend_ids_changed = true;
                break;
            }
        }
    }

    // Fast path: the same assignments, and the allocator managed to place the graph within its
    // existing buffers.
    if (!backend_ids_changed && tesk_gallocr_alloc_graph(sched->galloc, &sched->graph)) return true;

    if (sched->debug_realloc > 0) {
        // Unexpected means the same assignments and the same needed size, yet the existing plan
        // did not fit.
        const bool unexpected =
            !backend_ids_changed && sched->debug_graph_size == sched->debug_prev_graph_size;
        if (unexpected || sched->debug_realloc > 1) {
            TESK_ABORT(
                "%s: unexpected graph reallocation (graph size = %d, nodes = %d, leafs = %d), debug_realloc "
                "= %d\n",
                "tesk_backend_sched_alloc_splits", sched->debug_graph_size, sched->graph.n_nodes,
                sched->graph.n_leafs, sched->debug_realloc);
        }
    }

    // Queued work may still use the memory that is about to be planned again.
    // The backends are synchronized directly so that next_copy stays.
    for (int i = 0; i < sched->n_backends; i++) tesk_backend_synchronize(sched->backends[i]);

    // Plans the buffers from the new assignments; the allocation follows on success.
    if (!tesk_gallocr_reserve_n(sched->galloc, &sched->graph, sched->node_backend_ids,
                                sched->leaf_backend_ids)) {
        TESK_LOG_ERROR("%s: failed to reserve graph buffers\n", "tesk_backend_sched_alloc_splits");
        return false;
    }
    if (!tesk_gallocr_alloc_graph(sched->galloc, &sched->graph)) {
        TESK_LOG_ERROR("%s: failed to allocate graph\n", "tesk_backend_sched_alloc_splits");
        return false;
    }
    return true;
}

// Waits on the host until backend_id has finished the current copy's work.
void host_wait(tesk_backend_sched *sched, int backend_id) {
    // Uses the event for the current copy when there is one. Otherwise it waits for the whole
    // backend.
    tesk_backend_event_t event = sched->events[backend_id][sched->cur_copy];
    if (event != nullptr) {
        tesk_backend_event_synchronize(event);
    } else {
        tesk_backend_synchronize(sched->backends[backend_id]);
    }
}

// Expert ids read back for MUL_MAT_ID inputs, and the experts they select.
struct expert_scratch {
    // Lives for one compute_splits call, so splits that share one ids tensor read it back only
    // once.
    std::vector<int32_t> ids;
    std::vector<tesk_bitset_t> used;
    const tesk_tensor *prev_ids_tensor = nullptr;
};

// Copies only the experts a MUL_MAT_ID selects out of host-memory weights,
// in contiguous runs. Returns false when the input is not such a case.
bool copy_used_experts(tesk_backend_sched *sched, tesk_backend_sched_split *split, int j,
                       expert_scratch *scratch) {
    tesk_tensor *input = split->inputs[j];
    const int split_backend_id = split->backend_id;
    tesk_backend_t split_backend = sched->backends[split_backend_id];
    tesk_tensor *input_cpy = tensor_copy(sched, input, split_backend_id, sched->cur_copy);

    // Only weight tensors in host memory qualify; everything else takes the general copy path.
    if (split->graph.n_nodes == 0 || input->buffer == nullptr ||
        input->buffer->usage != TESK_BACKEND_BUFFER_USAGE_WEIGHTS ||
        !tesk_backend_buffer_is_host(input->buffer)) {
        return false;
    }
    tesk_tensor *node = split->graph.nodes[0];
    // The split's first node must be a MUL_MAT_ID that reads this copy as its matrix.
    if (node->op != TESK_OP_MUL_MAT_ID || node->src[0] != input_cpy) return false;

    // Experts lie along dimension 2, and nb[2] is the byte distance between two experts.
    const int64_t n_expert = input->ne[2];
    const size_t expert_size = input->nb[2];

    tesk_backend_t input_backend = backend_or_null(sched, tensor_backend_id(sched, input));
    // Waits for the backend holding the weights before their bytes are read.
    tesk_backend_synchronize(input_backend);

    tesk_tensor *ids_tensor = node->src[2];
    // With no ids, no expert is selected, so nothing is sent and the input counts as handled.
    if (tesk_nelements(ids_tensor) == 0) return true;  // no expert is used: nothing to transfer

    // The ids may themselves be an input of this split whose copy is not
    // written yet: read them where they come from.
    tesk_backend_t ids_backend = split_backend;
    // Only inputs listed after j are searched: their copies are written later, so the ids must be
    // read from where they come from.
    for (int k = j + 1; k < split->n_inputs; k++) {
        tesk_tensor *later = split->inputs[k];
        if (tensor_copy(sched, later, split_backend_id, sched->cur_copy) == ids_tensor) {
            ids_tensor = later;
            ids_backend = backend_or_null(sched, tensor_backend_id(sched, later));
            break;
        }
    }

    // Cached by tensor pointer. A second expert split that reads the same ids reuses the bitset.
    if (ids_tensor != scratch->prev_ids_tensor) {
        scratch->ids.resize(tesk_nbytes(ids_tensor) / sizeof(int32_t));
        tesk_backend_tensor_get_async(ids_backend, ids_tensor, scratch->ids.data(), 0,
                                      scratch->ids.size() * sizeof(int32_t));
        tesk_backend_synchronize(ids_backend);

        // Clears the bitset before marking the experts of this ids tensor.
        scratch->used.assign(tesk_bitset_size((size_t)n_expert), 0);
        for (int64_t i1 = 0; i1 < ids_tensor->ne[1]; i1++) {
            for (int64_t i0 = 0; i0 < ids_tensor->ne[0]; i0++) {
                // Byte strides divided by 4 give int32 indices into the downloaded bytes.
                const int32_t id = scratch->ids[i1 * ids_tensor->nb[1] / sizeof(int32_t) +
                                                i0 * ids_tensor->nb[0] / sizeof(int32_t)];
                TESK_ASSERT(id >= 0 && id < n_expert);
                tesk_bitset_set(scratch->used.data(), (size_t)id);
            }
        }
        scratch->prev_ids_tensor = ids_tensor;
    }

    // Sends each run of consecutive used experts in one transfer. Example with 8 experts of 1024
    // bytes, experts 1, 2 and 5 used: offset 1024 with 2560 bytes, then offset 5120 with 1536
    // bytes. If expert 7 were used, its run would get no padding.
    int64_t i = 0;
    while (i < n_expert) {
        if (!tesk_bitset_get(scratch->used.data(), (size_t)i)) {
            i++;
            continue;
        }
        const int64_t first = i;
        while (i < n_expert && tesk_bitset_get(scratch->used.data(), (size_t)i)) i++;
        const int64_t last = i - 1;
        // A little beyond the run, except past the last expert, which has nothing after it.
        const size_t padding = last < n_expert - 1 ? (expert_size < 512 ? expert_size : 512) : 0;
        const size_t offset = (size_t)first * expert_size;
        const size_t size = (size_t)(last - first + 1) * expert_size + padding;
        // Source and destination offsets are the same, which holds because the copy was made with
        // the source's strides.
        tesk_backend_tensor_set_async(split_backend, input_cpy, (const char *)input->data + offset, offset,
                                      size);
    }
    return true;
}

// For each split input, waits until this copy slot is free on the split's backend, then copies the
// input. Copies go asynchronously where possible and synchronously otherwise.
void copy_split_inputs(tesk_backend_sched *sched, tesk_backend_sched_split *split, expert_scratch *scratch) {
    const int split_backend_id = split->backend_id;
    tesk_backend_t split_backend = sched->backends[split_backend_id];
    // Null when copies are not pipelined.
    tesk_backend_event_t event = sched->events[split_backend_id][sched->cur_copy];

    for (int j = 0; j < split->n_inputs; j++) {
        tesk_tensor *input = split->inputs[j];
        tesk_backend_t input_backend = backend_or_null(sched, tensor_backend_id(sched, input));
        tesk_tensor *input_cpy = tensor_copy(sched, input, split_backend_id, sched->cur_copy);

        // Graph inputs are copied synchronously, after the split backend has finished with this
        // copy slot.
        if (input->flags & TESK_TENSOR_FLAG_INPUT) {
            // The caller wrote it on the host: copy at once, once the copy is free.
            host_wait(sched, split_backend_id);
            tesk_backend_tensor_copy(input, input_cpy);
            continue;
        }

        // The split backend must be done with the previous use of this copy.
        if (event != nullptr) {
            // The split backend waits, without blocking the host, on the event recorded when this
            // copy slot was last used.
            tesk_backend_event_wait(split_backend, event);
        } else {
            tesk_backend_synchronize(split_backend);
        }

        // A MUL_MAT_ID weight input is sent expert by expert instead of whole.
        if (copy_used_experts(sched, split, j, scratch)) continue;

        // Tries the backend's asynchronous copy first. Without one, or when it declines, both
        // backends finish their work and the tensor is copied synchronously.
        if (split_backend->iface.cpy_tensor_async == nullptr ||
            !split_backend->iface.cpy_tensor_async(input_backend, split_backend, input, input_cpy)) {
            tesk_backend_synchronize(input_backend);
            host_wait(sched, split_backend_id);
            tesk_backend_tensor_copy(input, input_cpy);
        }
    }
}

// Runs a split's nodes in batches: nodes nobody asked to see run together,
// each asked-for node ends a batch and is shown to the callback.
tesk_status compute_split_watched(tesk_backend_sched *sched, tesk_backend_sched_split *split, bool *stopped) {
    // Batches end at each node the callback wants to see. For example, with 5 nodes where only
    // node 2 is wanted, nodes 0 to 2 run, the callback sees node 2, then nodes 3 and 4 run with no
    // callback.
    tesk_backend_t split_backend = sched->backends[split->backend_id];
    const int n = split->graph.n_nodes;
    int j0 = 0;
    while (j0 < n) {
        tesk_tensor *t = split->graph.nodes[j0];
        // Asking with true only queries whether the node is wanted; the call with false after the
        // computation delivers it.
        bool need = sched->callback_eval(t, true, sched->callback_eval_user_data);
        int j1 = j0;
        while (!need && j1 < n - 1) {
            t = split->graph.nodes[++j1];
            need = sched->callback_eval(t, true, sched->callback_eval_user_data);
        }

        tesk_cgraph gv = tesk_graph_view(&split->graph, j0, j1 + 1);
        const tesk_status ec = tesk_backend_graph_compute_async(split_backend, &gv);
        if (ec != TESK_STATUS_SUCCESS) return ec;
        // The results must be finished before the callback reads them.
        tesk_backend_synchronize(split_backend);

        // A false answer stops the split, and compute_splits then ends the run.
        if (need && !sched->callback_eval(t, false, sched->callback_eval_user_data)) {
            *stopped = true;
            break;
        }
        j0 = j1 + 1;
    }
    return TESK_STATUS_SUCCESS;
}

tesk_status compute_splits(tesk_backend_sched *sched) {
    TESK_ASSERT(sched);
    // One expert cache per run, so each ids tensor is read back at most once between ids changes.
    expert_scratch scratch;
    // -1 until the first split has run, so the first split never waits.
    int prev_backend_id = -1;

    for (int i = 0; i < sched->n_splits; i++) {
        tesk_backend_sched_split *split = &sched->splits[i];
        const int split_backend_id = split->backend_id;
        tesk_backend_t split_backend = sched->backends[split_backend_id];
        tesk_backend_event_t event = sched->events[split_backend_id][sched->cur_copy];

        // Nothing to copy, so nothing has ordered this split after the previous one.
        if (split->n_inputs == 0 && prev_backend_id != -1 && prev_backend_id != split_backend_id) {
            // Waits on the host for the previous backend's current-copy work; no copy event would
            // otherwise order the two splits.
            host_wait(sched, prev_backend_id);
        }

        copy_split_inputs(sched, split, &scratch);

        bool stopped = false;
        if (sched->callback_eval == nullptr) {
            const tesk_status ec = tesk_backend_graph_compute_async(split_backend, &split->graph);
            if (ec != TESK_STATUS_SUCCESS) return ec;
        } else {
            const tesk_status ec = compute_split_watched(sched, split, &stopped);
            if (ec != TESK_STATUS_SUCCESS) return ec;
        }

        // Marks the end of this split's work on the current copy slot, which later reuse of the
        // slot waits on.
        if (event != nullptr) tesk_backend_event_record(event, split_backend);

        // Later splits would read results this one never produced: the
        // computation ends here and is reported as not completed.
        if (stopped) return TESK_STATUS_ABORTED;

        // Used only by the wait at the top of the loop for splits without inputs.
        prev_backend_id = split_backend_id;
    }
    return TESK_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

void tesk_backend_sched_synchronize(tesk_backend_sched_t sched) {
    TESK_ASSERT(sched);
    // Waits for every backend to finish its queued work.
    for (int i = 0; i < sched->n_backends; i++) tesk_backend_synchronize(sched->backends[i]);
    // Once everything has finished, the next graph may start again at copy 0.
    if (!sched->is_alloc) sched->next_copy = 0;
}

// Splits the graph from a clean state and asks the allocator for the buffer size each backend
// would need, without reserving anything. The scheduler is left holding that split.
void tesk_backend_sched_reserve_size(tesk_backend_sched_t sched, tesk_cgraph *measure_graph, size_t *sizes) {
    TESK_ASSERT(sched);
    // The hash set must have room for every node and leaf of the graph.
    TESK_ASSERT((int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs);
    TESK_ASSERT(sizes);

    tesk_backend_sched_reset(sched);
    tesk_backend_sched_synchronize(sched);
    tesk_backend_sched_split_graph(sched, measure_graph);
    tesk_gallocr_reserve_n_size(sched->galloc, &sched->graph, sched->node_backend_ids,
                                sched->leaf_backend_ids, sizes);
}

// Splits with the current assignments and reserves buffers for the result. The reset happens only
// on success, so after a failure the assignments and split remain.
bool tesk_backend_sched_reserve(tesk_backend_sched_t sched, tesk_cgraph *measure_graph) {
    TESK_ASSERT(sched);
    TESK_ASSERT((int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs);

    tesk_backend_sched_synchronize(sched);
    tesk_backend_sched_split_graph(sched, measure_graph);
    if (!tesk_gallocr_reserve_n(sched->galloc, &sched->graph, sched->node_backend_ids,
                                sched->leaf_backend_ids)) {
        return false;
    }
    tesk_backend_sched_reset(sched);
    return true;
}

// Takes the next copy index, then splits and allocates. For example, with 4 copies and next_copy
// at 3, this graph uses copy 3 and the next one uses copy 0.
bool tesk_backend_sched_alloc_graph(tesk_backend_sched_t sched, tesk_cgraph *graph) {
    TESK_ASSERT(sched);
    TESK_ASSERT((int)sched->hash_set.size >= graph->n_nodes + graph->n_leafs);
    // A graph that is already allocated must first be reset or computed through the synchronous
    // path.
    TESK_ASSERT(!sched->is_alloc);

    sched->cur_copy = sched->next_copy;
    sched->next_copy = (sched->next_copy + 1) % sched->n_copies;

    tesk_backend_sched_split_graph(sched, graph);
    // On failure is_alloc stays false, but the copy index has already moved on.
    if (!alloc_splits(sched)) return false;
    sched->is_alloc = true;
    return true;
}

tesk_status tesk_backend_sched_graph_compute_async(tesk_backend_sched_t sched, tesk_cgraph *graph) {
    TESK_ASSERT(sched);
    // An unallocated scheduler with assignments left from an earlier split is reset first, which
    // also drops pins set since the last reset.
    if (!sched->is_reset && !sched->is_alloc) tesk_backend_sched_reset(sched);
    if (!sched->is_alloc) {
        if (!tesk_backend_sched_alloc_graph(sched, graph)) return TESK_STATUS_ALLOC_FAILED;
    }
    // Uses the graph allocated by alloc_graph, whether that happened in the line above or in an
    // earlier call.
    return compute_splits(sched);
}

tesk_status tesk_backend_sched_graph_compute(tesk_backend_sched_t sched, tesk_cgraph *graph) {
    // Synchronizes even when the computation failed or was stopped, then reports the status.
    const tesk_status err = tesk_backend_sched_graph_compute_async(sched, graph);
    tesk_backend_sched_synchronize(sched);
    return err;
}

}  // extern "C"
