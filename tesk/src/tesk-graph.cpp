// Computation graphs: the hash set of visited tensors, graph objects in a
// context's pool, depth-first building, views and copies, gradient slots,
// and the read-only services over a finished graph (log dump, dot export,
// fusion test).
#include <stdio.h>

#include "tesk-impl.h"

namespace {

// Slot counts for the visited hash set are chosen from these 32 ascending primes; tesk_hash_size
// binary-searches the table for the first entry that is at least the requested size.
const size_t hash_primes[] = {
    2,        3,        5,        11,        17,        37,        67,         131,
    257,      521,      1031,     2053,      4099,      8209,      16411,      32771,
    65537,    131101,   262147,   524309,    1048583,   2097169,   4194319,    8388617,
    16777259, 33554467, 67108879, 134217757, 268435459, 536870923, 1073741827, 2147483659,
};
constexpr size_t n_hash_primes = sizeof(hash_primes) / sizeof(hash_primes[0]);
static_assert(n_hash_primes == 32, "hash sizes come from 32 primes");

// Rounds x up to a multiple of n, which must be a power of two for the mask to work; for example,
// pad_to(13, 8) gives (13 + 7) & ~7 = 16.
inline size_t pad_to(size_t x, size_t n) {
    return (x + n - 1) & ~(n - 1);
}

// A tensor goes to the node list if it has an operation or is flagged as a parameter; anything
// else goes to the leaf list.
inline bool is_node(const tesk_tensor *t) {
    return t->op != TESK_OP_NONE || (t->flags & TESK_TENSOR_FLAG_PARAM);
}

// The slot of a tensor already in the graph, or TESK_HASHSET_FULL.
size_t visited_slot(const tesk_cgraph *cgraph, const tesk_tensor *t) {
    // tesk_hash_find returns either the key's slot or the free slot where the key would go, so the
    // used bit is what tells the two cases apart.
    const size_t i = tesk_hash_find(&cgraph->visited_hash_set, t);
    if (i == TESK_HASHSET_FULL || !tesk_bitset_get(cgraph->visited_hash_set.used, i))
        return TESK_HASHSET_FULL;
    return i;
}

// Callers add requests one after another, so n0 records how many nodes already existed before this
// request was visited.
void build_forward_impl(tesk_cgraph *cgraph, tesk_tensor *tensor, bool compute) {
    const int n0 = cgraph->n_nodes;
    tesk_graph_visit(cgraph, tensor, compute);
    const int n_new = cgraph->n_nodes - n0;
    // When the tensor was already in the graph, no nodes are added and nothing is checked. Because
    // visiting appends sources before the tensor itself, a fresh visit always ends with the tensor
    // as the last node.
    if (n_new > 0) {
        // The requested tensor closes its own sub-graph.
        TESK_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

// The first node whose gradient is t, or null: the dot export draws a
// gradient inside its parent's box.
tesk_tensor *grad_parent(const tesk_cgraph *cgraph, const tesk_tensor *t) {
    // Each call scans every node, so the dot export's calls per node and per edge grow with the
    // square of the graph size.
    if (cgraph->grads == nullptr) return nullptr;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (tesk_graph_get_grad(cgraph, cgraph->nodes[i]) == t) return cgraph->nodes[i];
    }
    return nullptr;
}

bool graph_lists_node(const tesk_cgraph *cgraph, const tesk_tensor *t) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i] == t) return true;
    }
    return false;
}

// Writes the leading field of a record label: the name and type when a name is set, otherwise the
// type alone. The trailing "|" starts the next field.
void dot_name_part(FILE *fp, const tesk_tensor *t) {
    if (t->name[0] != '\0') {
        fprintf(fp, "%s (%s)|", t->name, tesk_type_name(t->type));
    } else {
        fprintf(fp, "(%s)|", tesk_type_name(t->type));
    }
}

// Searches the listed node indices in order; the search ends at the first
// index that is not a node of the graph.
bool in_index_list(const tesk_cgraph *cgraph, const int *idxs, int count, const tesk_tensor *t) {
    for (int k = 0; k < count; k++) {
        if (idxs[k] >= cgraph->n_nodes) return false;
        if (cgraph->nodes[idxs[k]] == t) return true;
    }
    return false;
}

}  // namespace

extern "C" {

// ---- hash sets ---------------------------------------------------------------------

size_t tesk_hash_size(size_t min_sz) {
    // Lower-bound binary search over the prime table. For example, min_sz 4096 stops at 4099.
    size_t l = 0;
    size_t r = n_hash_primes;
    while (l < r) {
        const size_t m = (l + r) / 2;
        if (hash_primes[m] < min_sz) {
            l = m + 1;
        } else {
            r = m;
        }
    }
    // Requests larger than the last prime fall back to min_sz with its low bit set, which is odd
    // and never smaller than min_sz.
    return l < n_hash_primes ? hash_primes[l] : (min_sz | 1);
}

tesk_hash_set tesk_hash_set_new(size_t size) {
    tesk_hash_set result;
    result.size = tesk_hash_size(size);
    // The key array is left uninitialised. tesk_hash_find reads a key only after its used bit is
    // set, and the bitset starts zeroed by calloc.
    result.keys = (tesk_tensor **)tesk_malloc(sizeof(tesk_tensor *) * result.size);
    result.used = (tesk_bitset_t *)tesk_calloc(tesk_bitset_size(result.size), sizeof(tesk_bitset_t));
    return result;
}

void tesk_hash_set_reset(tesk_hash_set *hash_set) {
    // Clearing only the used bits empties the set; stale keys stay in memory but are never read.
    memset(hash_set->used, 0, sizeof(tesk_bitset_t) * tesk_bitset_size(hash_set->size));
}

void tesk_hash_set_free(tesk_hash_set *hash_set) {
    free(hash_set->used);
    free(hash_set->keys);
}

// ---- graph objects --------------------------------------------------------------------

size_t tesk_graph_nbytes(size_t size, bool grads) {
    // The hash set gets at least twice the capacity in slots, so all the nodes and leaves the two
    // arrays can hold fit. For example, size 2048 gives 4099 slots.
    const size_t hash_size = tesk_hash_size(size * 2);
    size_t nbytes = sizeof(tesk_cgraph);
    // This layout must match the order in which tesk_new_graph_sized carves out the arrays; that
    // function asserts the two byte counts are equal.
    nbytes += size * sizeof(tesk_tensor *) * 2;  // nodes, leafs
    nbytes += hash_size * sizeof(int32_t);       // use_counts
    // Pads to 8 bytes so the pointer arrays that follow the 4-byte use counts are aligned.
    nbytes = pad_to(nbytes, 8);
    nbytes += hash_size * sizeof(tesk_tensor *);                 // keys
    if (grads) nbytes += hash_size * sizeof(tesk_tensor *) * 2;  // grads, grad_accs
    nbytes += tesk_bitset_size(hash_size) * sizeof(tesk_bitset_t);
    return nbytes;
}

size_t tesk_graph_overhead_sized(size_t size, bool grads) {
    // The pool charge for one graph: the object header plus the payload rounded up to the memory
    // alignment.
    return TESK_OBJECT_SIZE + pad_to(tesk_graph_nbytes(size, grads), TESK_MEM_ALIGN);
}

size_t tesk_graph_overhead(void) {
    return tesk_graph_overhead_sized(TESK_DEFAULT_GRAPH_SIZE, false);
}

// Places the record and all of its arrays in one pool object. They live as long as the context's
// memory, and nothing here frees them on its own.
tesk_cgraph *tesk_new_graph_sized(tesk_context *ctx, size_t size, bool grads) {
    const size_t obj_size = tesk_graph_nbytes(size, grads);
    tesk_object *obj_new = tesk_new_object(ctx, TESK_OBJECT_TYPE_GRAPH, obj_size);
    TESK_ASSERT(obj_new);

    // The object's offset is relative to the context buffer, so the record starts at the buffer
    // base plus that offset.
    char *const base = (char *)tesk_get_mem_buffer(ctx) + obj_new->offs;
    tesk_cgraph *cgraph = (tesk_cgraph *)base;

    const size_t hash_size = tesk_hash_size(size * 2);

    size_t offs = sizeof(tesk_cgraph);
    tesk_tensor **nodes_ptr = (tesk_tensor **)(base + offs);
    offs += size * sizeof(tesk_tensor *);
    tesk_tensor **leafs_ptr = (tesk_tensor **)(base + offs);
    offs += size * sizeof(tesk_tensor *);
    int32_t *use_counts_ptr = (int32_t *)(base + offs);
    // Same padding as in tesk_graph_nbytes; any difference between the two would trip the
    // assertion below.
    offs = pad_to(offs + hash_size * sizeof(int32_t), 8);
    tesk_tensor **hash_keys_ptr = (tesk_tensor **)(base + offs);
    offs += hash_size * sizeof(tesk_tensor *);
    tesk_tensor **grads_ptr = nullptr;
    tesk_tensor **grad_accs_ptr = nullptr;
    if (grads) {
        grads_ptr = (tesk_tensor **)(base + offs);
        offs += hash_size * sizeof(tesk_tensor *);
        grad_accs_ptr = (tesk_tensor **)(base + offs);
        offs += hash_size * sizeof(tesk_tensor *);
    }
    tesk_bitset_t *hash_used = (tesk_bitset_t *)(base + offs);
    offs += tesk_bitset_size(hash_size) * sizeof(tesk_bitset_t);
    TESK_ASSERT(offs == obj_size);

    // The stored size is the capacity of each of nodes and leafs, not of the hash set.
    cgraph->size = (int)size;
    cgraph->n_nodes = 0;
    cgraph->n_leafs = 0;
    cgraph->nodes = nodes_ptr;
    cgraph->grads = grads_ptr;
    cgraph->grad_accs = grad_accs_ptr;
    cgraph->leafs = leafs_ptr;
    cgraph->use_counts = use_counts_ptr;
    cgraph->visited_hash_set = tesk_hash_set{hash_size, hash_used, hash_keys_ptr};
    cgraph->order = TESK_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT;
    cgraph->uid = 0;

    // Use counts are not zeroed here; tesk_graph_visit writes a slot's count when it first inserts
    // a key. Gradient slots are read by lookup, so they must start null.
    tesk_hash_set_reset(&cgraph->visited_hash_set);
    if (grads) {
        memset(cgraph->grads, 0, hash_size * sizeof(tesk_tensor *));
        memset(cgraph->grad_accs, 0, hash_size * sizeof(tesk_tensor *));
    }
    return cgraph;
}

tesk_cgraph *tesk_new_graph(tesk_context *ctx) {
    return tesk_new_graph_sized(ctx, TESK_DEFAULT_GRAPH_SIZE, false);
}

// Returns the record by value. Its pointers go into cgraph0's arrays, so it is valid only while
// cgraph0 is, and it needs no pool memory.
tesk_cgraph tesk_graph_view(tesk_cgraph *cgraph0, int i0, int i1) {
    tesk_cgraph cgraph;
    // With capacity 0, tesk_graph_add_node and tesk_graph_visit assert before they can append to
    // the view.
    cgraph.size = 0;
    cgraph.n_nodes = i1 - i0;
    cgraph.n_leafs = 0;
    cgraph.nodes = cgraph0->nodes + i0;
    // Without gradient arrays, tesk_graph_get_grad and tesk_graph_get_grad_acc return null for
    // every node of the view.
    cgraph.grads = nullptr;
    cgraph.grad_accs = nullptr;
    cgraph.leafs = nullptr;
    // The view shares the hash set and use counts, so lookups and use counts give the same answers
    // as in the full graph.
    cgraph.use_counts = cgraph0->use_counts;
    cgraph.visited_hash_set = cgraph0->visited_hash_set;
    cgraph.order = cgraph0->order;
    cgraph.uid = 0;
    return cgraph;
}

void tesk_graph_cpy(tesk_cgraph *src, tesk_cgraph *dst) {
    // dst may be larger than src, for example one made by tesk_graph_dup with forced gradients,
    // but never smaller in any array.
    TESK_ASSERT(dst->size >= src->n_leafs);
    TESK_ASSERT(dst->size >= src->n_nodes);
    TESK_ASSERT(dst->visited_hash_set.size >= src->visited_hash_set.size);

    dst->n_leafs = src->n_leafs;
    dst->n_nodes = src->n_nodes;
    dst->order = src->order;

    for (int i = 0; i < src->n_leafs; ++i) dst->leafs[i] = src->leafs[i];
    for (int i = 0; i < src->n_nodes; ++i) dst->nodes[i] = src->nodes[i];

    // Slot numbers depend on the table size, so each key is hashed again into dst instead of
    // copying arrays slot by slot.
    for (size_t i = 0; i < src->visited_hash_set.size; ++i) {
        if (tesk_bitset_get(src->visited_hash_set.used, i)) {
            // A key already present keeps its slot, so its count is overwritten
            // in place rather than written through a non-slot value.
            const size_t new_hash_pos =
                tesk_hash_find_or_insert(&dst->visited_hash_set, src->visited_hash_set.keys[i]);
            dst->use_counts[new_hash_pos] = src->use_counts[i];
        }
    }

    // All of dst's gradient slots are cleared first. Only slots of src's nodes are then filled, so
    // leaf slots stay null.
    if (dst->grads != nullptr) {
        memset(dst->grads, 0, dst->visited_hash_set.size * sizeof(tesk_tensor *));
        memset(dst->grad_accs, 0, dst->visited_hash_set.size * sizeof(tesk_tensor *));
    }
    if (src->grads != nullptr) {
        TESK_ASSERT(dst->grads != NULL);
        TESK_ASSERT(dst->grad_accs != NULL);
        for (int i = 0; i < src->n_nodes; ++i) {
            // Gradients are matched through the node pointer because the same tensor usually sits
            // in different slots of the two sets.
            const size_t igrad_src = tesk_hash_find(&src->visited_hash_set, src->nodes[i]);
            const size_t igrad_dst = tesk_hash_find(&dst->visited_hash_set, dst->nodes[i]);

            TESK_ASSERT(igrad_src != TESK_HASHSET_FULL);
            TESK_ASSERT(tesk_bitset_get(src->visited_hash_set.used, igrad_src));
            TESK_ASSERT(igrad_dst != TESK_HASHSET_FULL);
            TESK_ASSERT(tesk_bitset_get(dst->visited_hash_set.used, igrad_dst));

            dst->grads[igrad_dst] = src->grads[igrad_src];
            dst->grad_accs[igrad_dst] = src->grad_accs[igrad_src];
        }
    }
}

tesk_cgraph *tesk_graph_dup(tesk_context *ctx, tesk_cgraph *cgraph, bool force_grads) {
    // The copy has the same capacity. With force_grads on a graph without gradients, the new
    // arrays are allocated but stay all null.
    tesk_cgraph *result =
        tesk_new_graph_sized(ctx, (size_t)cgraph->size, cgraph->grads != nullptr || force_grads);
    tesk_graph_cpy(cgraph, result);
    return result;
}

// ---- building -------------------------------------------------------------------------

size_t tesk_graph_visit(tesk_cgraph *cgraph, tesk_tensor *node, bool compute) {
    // Only tensors with an operation get the compute flag; leaves and parameters without an op
    // never do.
    if (compute && node->op != TESK_OP_NONE) node->flags |= TESK_TENSOR_FLAG_COMPUTE;

    // An assertion, not an error return: a visited set with no free slot is fatal.
    const size_t node_hash_pos = tesk_hash_find(&cgraph->visited_hash_set, node);
    TESK_ASSERT(node_hash_pos != TESK_HASHSET_FULL);

    if (tesk_bitset_get(cgraph->visited_hash_set.used, node_hash_pos)) {
        // Already listed: a later compute request still has to reach the
        // sources that were added without one.
        if (compute) {
            // These recursive calls return slots that are ignored, so a revisit never raises use
            // counts. Only the first visit of a consumer counts its sources.
            for (int j = 0; j < TESK_MAX_SRC; ++j) {
                tesk_tensor *src = node->src[j];
                if (src != nullptr && !(src->flags & TESK_TENSOR_FLAG_COMPUTE))
                    tesk_graph_visit(cgraph, src, true);
            }
        }
        return node_hash_pos;
    }

    // The key is marked before recursion, so a tensor reached again through another path is found
    // as already visited rather than listed twice.
    tesk_bitset_set(cgraph->visited_hash_set.used, node_hash_pos);
    cgraph->visited_hash_set.keys[node_hash_pos] = node;
    cgraph->use_counts[node_hash_pos] = 0;

    for (int i = 0; i < TESK_MAX_SRC; ++i) {
        // Right-to-left order visits the last source first, which changes where sources land in
        // the lists but not which tensors are listed.
        const int k = cgraph->order == TESK_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT ? i : (TESK_MAX_SRC - 1 - i);
        tesk_tensor *src = node->src[k];
        if (src != nullptr) {
            // Post-order: every source is listed before its consumer, which makes the node array
            // an evaluation order. For example, for c = a + a, a becomes leaf_0 with use count 2
            // and c becomes node 0.
            const size_t src_hash_pos = tesk_graph_visit(cgraph, src, compute);
            // Counts each source slot of this consumer, including repeats, so tesk_graph_can_fuse
            // can compare it with reads inside a run.
            cgraph->use_counts[src_hash_pos]++;
        }
    }

    if (is_node(node)) {
        TESK_ASSERT(cgraph->n_nodes < cgraph->size);
        // An unnamed tensor is named after its index before the append: the first node is "node_0"
        // and the first leaf is "leaf_0".
        if (node->name[0] == '\0') tesk_format_name(node, "node_%d", cgraph->n_nodes);
        cgraph->nodes[cgraph->n_nodes] = node;
        cgraph->n_nodes++;
    } else {
        TESK_ASSERT(cgraph->n_leafs < cgraph->size);
        if (node->name[0] == '\0') tesk_format_name(node, "leaf_%d", cgraph->n_leafs);
        cgraph->leafs[cgraph->n_leafs] = node;
        cgraph->n_leafs++;
    }
    return node_hash_pos;
}

void tesk_build_forward_expand(tesk_cgraph *cgraph, tesk_tensor *tensor) {
    build_forward_impl(cgraph, tensor, true);
}

void tesk_build_forward_expand_no_compute(tesk_cgraph *cgraph, tesk_tensor *tensor) {
    build_forward_impl(cgraph, tensor, false);
}

tesk_tensor *tesk_build_forward_select(tesk_cgraph *cgraph, tesk_tensor **tensors, int n_tensors, int idx) {
    TESK_ASSERT(idx >= 0 && idx < n_tensors);
    // Every tensor is added in list order, but only the one at idx is visited with the compute
    // request.
    for (int i = 0; i < n_tensors; i++) build_forward_impl(cgraph, tensors[i], i == idx);
    return tensors[idx];
}

// ---- accessors ----------------------------------------------------------------------------

int tesk_graph_size(tesk_cgraph *cgraph) {
    return cgraph->size;
}

tesk_tensor *tesk_graph_node(tesk_cgraph *cgraph, int i) {
    // A negative index counts from the end: -1 is the last node. Indices out of range on either
    // side assert.
    if (i < 0) {
        TESK_ASSERT(cgraph->n_nodes + i >= 0);
        return cgraph->nodes[cgraph->n_nodes + i];
    }
    TESK_ASSERT(i < cgraph->n_nodes);
    return cgraph->nodes[i];
}

tesk_tensor **tesk_graph_nodes(tesk_cgraph *cgraph) {
    return cgraph->nodes;
}
int tesk_graph_n_nodes(tesk_cgraph *cgraph) {
    return cgraph->n_nodes;
}

// Appends without touching the hash set or use counts. The tensor gets no slot, so gradient
// lookups give null and tesk_graph_can_fuse sees zero uses for it.
void tesk_graph_add_node(tesk_cgraph *cgraph, tesk_tensor *tensor) {
    TESK_ASSERT(cgraph->size > cgraph->n_nodes);
    cgraph->nodes[cgraph->n_nodes] = tensor;
    cgraph->n_nodes++;
}

tesk_tensor *tesk_graph_get_tensor(const tesk_cgraph *cgraph, const char *name) {
    // Leaves are searched before nodes; the first exact name match wins, and null is returned when
    // none matches.
    for (int i = 0; i < cgraph->n_leafs; i++) {
        if (strcmp(cgraph->leafs[i]->name, name) == 0) return cgraph->leafs[i];
    }
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (strcmp(cgraph->nodes[i]->name, name) == 0) return cgraph->nodes[i];
    }
    return nullptr;
}

tesk_tensor *tesk_graph_get_grad(const tesk_cgraph *cgraph, const tesk_tensor *node) {
    if (cgraph->grads == nullptr) return nullptr;
    // Null either when the tensor was never visited or when its slot's gradient was never set.
    const size_t i = visited_slot(cgraph, node);
    return i == TESK_HASHSET_FULL ? nullptr : cgraph->grads[i];
}

tesk_tensor *tesk_graph_get_grad_acc(const tesk_cgraph *cgraph, const tesk_tensor *node) {
    if (cgraph->grad_accs == nullptr) return nullptr;
    const size_t i = visited_slot(cgraph, node);
    return i == TESK_HASHSET_FULL ? nullptr : cgraph->grad_accs[i];
}

// Only the used bits and list lengths are reset. Capacity, order, and the gradient arrays keep
// their contents.
void tesk_graph_clear(tesk_cgraph *cgraph) {
    cgraph->n_leafs = 0;
    cgraph->n_nodes = 0;
    tesk_hash_set_reset(&cgraph->visited_hash_set);
}

tesk_tensor *tesk_set_zero(tesk_tensor *tensor) {
    // Empty tensors are returned as they are, without touching any memory.
    if (tesk_is_empty(tensor)) return tensor;
    // Tensors in a backend buffer must be written through the backend. Others need host data,
    // which the assertion requires.
    if (tensor->buffer != nullptr) {
        tesk_backend_tensor_memset(tensor, 0, 0, tesk_nbytes(tensor));
    } else {
        TESK_ASSERT(tensor->data);
        memset(tensor->data, 0, tesk_nbytes(tensor));
    }
    return tensor;
}

void tesk_graph_reset(tesk_cgraph *cgraph) {
    if (cgraph == nullptr) return;
    // A graph built without gradient arrays cannot be reset; a null graph is a no-op.
    TESK_ASSERT(cgraph->grads != NULL);

    for (int i = 0; i < cgraph->n_nodes; i++) {
        tesk_tensor *node = cgraph->nodes[i];

        // The optimizer's moments restart with the step counter.
        if (node->op == TESK_OP_OPT_STEP_ADAMW) {
            tesk_set_zero(node->src[2]);
            tesk_set_zero(node->src[3]);
        }

        tesk_tensor *grad_acc = tesk_graph_get_grad_acc(cgraph, node);
        // Nodes without a gradient accumulator, such as those with no gradient path, keep their
        // state.
        if (grad_acc == nullptr) continue;

        if (node->flags & TESK_TENSOR_FLAG_LOSS) {
            // The gradient of the loss with respect to itself seeds the backward pass.
            TESK_ASSERT(grad_acc->type == TESK_TYPE_F32);
            TESK_ASSERT(tesk_is_scalar(grad_acc));
            // The loss accumulator must be a single f32, so writing 4 bytes at offset 0 fills it
            // completely.
            const float onef = 1.0f;
            if (grad_acc->buffer != nullptr) {
                tesk_backend_tensor_set(grad_acc, &onef, 0, sizeof(float));
            } else {
                TESK_ASSERT(grad_acc->data);
                memcpy(grad_acc->data, &onef, sizeof(float));
            }
        } else {
            tesk_set_zero(grad_acc);
        }
    }
}

// ---- printing and export ---------------------------------------------------------------

void tesk_graph_print(const tesk_cgraph *cgraph) {
    TESK_LOG_INFO("=== GRAPH ===\n");

    TESK_LOG_INFO("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const tesk_tensor *node = cgraph->nodes[i];
        const char *marker = " ";
        // Markers: "x" for parameters, "g" for other nodes with a gradient, blank otherwise.
        // Leaves print only their first two dimensions.
        if (node->flags & TESK_TENSOR_FLAG_PARAM) {
            marker = "x";
        } else if (tesk_graph_get_grad(cgraph, node) != nullptr) {
            marker = "g";
        }
        TESK_LOG_INFO(" - %3d: [ %5lld, %5lld, %5lld] %16s %s\n", i, (long long)node->ne[0],
                      (long long)node->ne[1], (long long)node->ne[2], tesk_op_name(node->op), marker);
    }

    TESK_LOG_INFO("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        const tesk_tensor *node = cgraph->leafs[i];
        TESK_LOG_INFO(" - %3d: [ %5lld, %5lld] %8s %16s\n", i, (long long)node->ne[0], (long long)node->ne[1],
                      tesk_op_name(node->op), tesk_get_name(node));
    }

    TESK_LOG_INFO("========================================\n");
}

// gb is the graph drawn. cg, which may be null, is used only for colour: a gradient-carrying node
// that cg lists is green, one it does not list is lightblue, and with no cg all of them are green.
void tesk_graph_dump_dot(const tesk_cgraph *gb, const tesk_cgraph *cg, const char *filename) {
    FILE *fp = tesk_fopen(filename, "w");
    if (fp == nullptr) {
        // A diagnostic export must not take the process down with it.
        TESK_LOG_ERROR("%s: failed to open %s\n", "tesk_graph_dump_dot", filename);
        return;
    }

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = TB;\n");

    for (int i = 0; i < gb->n_nodes; i++) {
        tesk_tensor *node = gb->nodes[i];
        tesk_tensor *grad = tesk_graph_get_grad(gb, node);

        // A tensor that is some node's gradient gets no box of its own; it appears in the <g>
        // field of its parent's record.
        if (grad_parent(gb, node) != nullptr) continue;

        // Sixteen bytes hold the longest colour name written here, "lightblue".
        char color[16];
        if (node->flags & TESK_TENSOR_FLAG_PARAM) {
            snprintf(color, sizeof(color), "yellow");
        } else if (grad != nullptr) {
            snprintf(color, sizeof(color), "%s",
                     (cg == nullptr || graph_lists_node(cg, node)) ? "green" : "lightblue");
        } else {
            snprintf(color, sizeof(color), "white");
        }

        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"", (void *)node,
                color);
        dot_name_part(fp, node);

        // Shapes with trailing dimensions of 1 print two sizes; otherwise three are shown, and the
        // fourth is never printed.
        if (node->ne[2] == 1 && node->ne[3] == 1) {
            fprintf(fp, "%d [%lld, %lld] | <x>%s", i, (long long)node->ne[0], (long long)node->ne[1],
                    tesk_op_symbol(node->op));
        } else {
            fprintf(fp, "%d [%lld, %lld, %lld] | <x>%s", i, (long long)node->ne[0], (long long)node->ne[1],
                    (long long)node->ne[2], tesk_op_symbol(node->op));
        }

        if (grad != nullptr) {
            fprintf(fp, " | <g>%s\"; ]\n", tesk_op_symbol(grad->op));
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        tesk_tensor *node = gb->leafs[i];

        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>", (void *)node,
                "pink");
        dot_name_part(fp, node);
        fprintf(fp, "CONST %d [%lld, %lld]", i, (long long)node->ne[0], (long long)node->ne[1]);

        // Small constants get one placeholder per element; values are not printed.
        const int64_t nelements = tesk_nelements(node);
        // Leaves with host data and at most four elements get one "#" per element. For example,
        // three elements print "(#, #, #)".
        if (nelements <= 4 && node->data != nullptr) {
            fprintf(fp, " | (");
            for (int64_t j = 0; j < nelements; j++) {
                fprintf(fp, "#");
                if (j < nelements - 1) fprintf(fp, ", ");
            }
            fprintf(fp, ")");
        }
        fprintf(fp, "\"; ]\n");
    }

    for (int i = 0; i < gb->n_nodes; i++) {
        tesk_tensor *node = gb->nodes[i];
        for (int j = 0; j < TESK_MAX_SRC; j++) {
            tesk_tensor *src = node->src[j];
            if (src == nullptr) continue;
            char label[16];
            snprintf(label, sizeof(label), "src %d", j);

            // An edge that touches a gradient tensor is redirected to the box that holds it. An
            // edge into a gradient box is drawn dashed with an empty arrowhead.
            tesk_tensor *gparent = grad_parent(gb, node);
            tesk_tensor *sparent = grad_parent(gb, src);
            fprintf(fp, "  \"%p\" -> \"%p\" [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
                    sparent ? (void *)sparent : (void *)src, gparent ? (void *)gparent : (void *)node,
                    gparent ? "empty" : "vee", gparent ? "dashed" : "solid", label);
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        tesk_tensor *node = gb->leafs[i];
        for (int j = 0; j < TESK_MAX_SRC; j++) {
            tesk_tensor *src = node->src[j];
            if (src == nullptr) continue;
            char label[16];
            snprintf(label, sizeof(label), "src %d", j);
            fprintf(fp, "  \"%p\" -> \"%p\" [ label = \"%s\"; ]\n", (void *)src, (void *)node, label);
        }
    }

    fprintf(fp, "}\n");
    fclose(fp);

    // Logs a ready-made command line for rendering the file with Graphviz.
    TESK_LOG_INFO("%s: dot -Tpng %s -o %s.png && open %s.png\n", "tesk_graph_dump_dot", filename, filename,
                  filename);
}

// ops runs parallel to node_idxs with count entries each. outputs holds node indices of tensors
// that may be read outside the run.
bool tesk_graph_can_fuse(const tesk_cgraph *cgraph, const int *node_idxs, int count, const tesk_op *ops,
                         const int *outputs, int num_outputs) {
    TESK_ASSERT(outputs && num_outputs > 0);

    // An empty run, with count 0, passes every check and returns true.
    for (int i = 0; i < count; ++i) {
        if (node_idxs[i] >= cgraph->n_nodes) return false;
        const tesk_tensor *node = cgraph->nodes[node_idxs[i]];

        if (node->op != ops[i]) return false;
        if (!(node->flags & TESK_TENSOR_FLAG_COMPUTE)) return false;

        // A requested output may be read anywhere.
        if (in_index_list(cgraph, outputs, num_outputs, node)) continue;

        // An output-flagged node that the caller did not list as an output blocks fusion, since
        // its value must be kept.
        if (node->flags & TESK_TENSOR_FLAG_OUTPUT) return false;

        // Every read of node must come from inside the run.
        int subgraph_uses = 0;
        // Only later entries are searched, so the run must list producers before their consumers.
        // For example, with run {5, 6}, node 5 read once by node 6 and use count 1 passes; if node
        // 9 also reads it, the count is 2 and the check fails.
        for (int j = i + 1; j < count; ++j) {
            if (node_idxs[j] >= cgraph->n_nodes) continue;  // the run fails at that position anyway
            const tesk_tensor *other = cgraph->nodes[node_idxs[j]];
            for (int s = 0; s < TESK_MAX_SRC; s++) {
                if (other->src[s] == node) subgraph_uses++;
            }
        }
        const size_t slot = visited_slot(cgraph, node);
        // A node appended through tesk_graph_add_node has no slot, so it counts zero uses and must
        // have no readers inside the run.
        const int graph_uses = slot == TESK_HASHSET_FULL ? 0 : cgraph->use_counts[slot];
        if (subgraph_uses != graph_uses) return false;

        // A view may only alias memory made inside the run, or read-only weights.
        for (const tesk_tensor *view_src = node->view_src; view_src != nullptr;
             view_src = view_src->view_src) {
            if (in_index_list(cgraph, node_idxs, count, view_src)) continue;
            if (view_src->buffer == nullptr) return false;
            // A view source outside the run must sit in a buffer whose usage is weights and must
            // not be a parameter, as checked below; otherwise fusion is refused.
            if (tesk_backend_buffer_get_usage(view_src->buffer) != TESK_BACKEND_BUFFER_USAGE_WEIGHTS)
                return false;
            if (view_src->flags & TESK_TENSOR_FLAG_PARAM) return false;
        }
    }
    return true;
}

}  // extern "C"
