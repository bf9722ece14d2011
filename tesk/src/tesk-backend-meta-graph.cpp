// Graph computation of the meta backend: the graph is cut after nodes whose
// result is a per-device partial sum, every device runs its own per-device
// subgraphs, and between subgraphs the partial results are summed across the
// devices by a communicator or by a pairwise exchange over the simple backends.
#include <algorithm>
#include <set>

#include "tesk-backend-meta.h"

using ss_t = tesk_backend_split_state;

namespace {

// Looks the node up in the graph's visited set and returns its recorded use count, or 0 when the
// node is not in that set.
int use_count(const tesk_cgraph *cgraph, const tesk_tensor *node) {
    const size_t slot = tesk_hash_find(&cgraph->visited_hash_set, node);
    if (slot == TESK_HASHSET_FULL || !tesk_bitset_get(cgraph->visited_hash_set.used, slot)) return 0;
    return cgraph->use_counts[slot];
}

// Reads only the split axis from the node's meta split state.
tesk_backend_split_axis axis_of(const tesk_tensor *t) {
    return tesk_backend_meta_get_split_state(t, false).axis;
}

// Sees only direct reads, meaning a source slot or the view source, so a node that reaches x
// through another node returns false.
bool uses(const tesk_tensor *t, const tesk_tensor *x) {
    if (t->view_src == x) return true;
    for (int i = 0; i < TESK_MAX_SRC; i++) {
        if (t->src[i] == x) return true;
    }
    return false;
}

// Equal type, extents and strides in every dimension mean both tensors hold the same bytes in the
// same order, so a raw copy between them lines up.
bool same_layout(const tesk_tensor *a, const tesk_tensor *b) {
    if (a->type != b->type) return false;
    for (int d = 0; d < TESK_MAX_DIMS; d++) {
        if (a->ne[d] != b->ne[d] || a->nb[d] != b->nb[d]) return false;
    }
    return true;
}

// A view of a host-buffer leaf. Partitioning gives every device this same tensor instead of a
// per-device counterpart, and never cuts the graph at one except at the very end.
bool is_host_view(const tesk_tensor *t) {
    const tesk_tensor *vs = t->view_src;
    return vs != nullptr && vs->op == TESK_OP_NONE && vs->buffer != nullptr &&
           tesk_backend_buffer_is_host(vs->buffer);
}

// Mirrored, reading only mirrored tensors other than the chain's end.
bool is_independent(const tesk_tensor *t, const tesk_tensor *e) {
    if (axis_of(t) != TESK_BACKEND_SPLIT_AXIS_MIRRORED) return false;
    for (int i = 0; i < TESK_MAX_SRC; i++) {
        const tesk_tensor *src = t->src[i];
        if (src == nullptr) continue;
        // A source equal to e means the node consumes the chain's current end, so skipping stops
        // there and the node is tested as the chain's next link.
        if (src == e || axis_of(src) != TESK_BACKEND_SPLIT_AXIS_MIRRORED) return false;
    }
    return true;
}

// Returns the first position at or after pos that is not independent, or n_nodes when every
// remaining node is. The skipped nodes stay inside the chain's range.
int skip_independent(const tesk_cgraph *cgraph, int pos, const tesk_tensor *e) {
    while (pos < cgraph->n_nodes && is_independent(cgraph->nodes[pos], e)) pos++;
    return pos;
}

// The m views of e followed by the chain of m-1 additions that sums them.
int match_expert_sum(const tesk_cgraph *cgraph, const tesk_tensor *e, int j, int m) {
    // View k must start at row k of e (offset k * nb[1]) and span e's dim 0 across its dim 2. Each
    // view and each addition must be used exactly once, so no other node reads an intermediate
    // sum.
    std::vector<const tesk_tensor *> views;
    for (int k = 0; k < m; k++) {
        const tesk_tensor *v = cgraph->nodes[j + k];
        if (v->op != TESK_OP_VIEW || (v->src[0] != e && v->view_src != e)) return -1;
        if (v->view_offs != (size_t)k * e->nb[1] || v->ne[0] != e->ne[0] || v->ne[1] != e->ne[2] ||
            v->nb[1] != e->nb[2] || use_count(cgraph, v) != 1) {
            return -1;
        }
        views.push_back(v);
    }
    // The first addition must sum views 0 and 1 in that order. Every later addition adds the
    // previous sum and the next view.
    const tesk_tensor *prev = cgraph->nodes[j + m];
    if (prev->op != TESK_OP_ADD || prev->src[0] != views[0] || prev->src[1] != views[1] ||
        use_count(cgraph, prev) != 1) {
        return -1;
    }
    if (m <= 2) return j + m;
    // Worked example with m = 3 and j = 10: views sit at 10, 11 and 12. The first addition sits at
    // 13 and the second at idx = 10 + 3 + 2 - 1 = 14, which is also the returned j + 2m - 2.
    for (int k = 2; k < m; k++) {
        const int idx = j + m + k - 1;
        const tesk_tensor *a = cgraph->nodes[idx];
        if (a->op != TESK_OP_ADD || a->src[0] != prev || a->src[1] != views[k] || use_count(cgraph, a) != 1) {
            return -1;
        }
        prev = a;
    }
    return j + 2 * m - 2;
}

}  // namespace

// Given a node i whose result is a per-device partial, returns the index of the last node that can
// still run before the cross-device sum. The chain may grow by one ADD_ID with a partial and a
// mirrored operand, then any number of MULs by a mirrored factor, then an expert sum. Mirrored
// nodes that do not read the chain's end may sit between links and become part of the range.
extern "C" int tesk_backend_meta_find_reduction_node(const tesk_cgraph *cgraph, int i) {
    const tesk_tensor *e = cgraph->nodes[i];
    int u = use_count(cgraph, e);
    int result = i;
    // u always follows the chain's current end, because the expert-sum test needs that end's use
    // count.
    if (i == cgraph->n_nodes - 1) return i;
    int pos = skip_independent(cgraph, i + 1, e);
    // Only independent nodes follow i, so the chain stays a single node.
    if (pos >= cgraph->n_nodes) return i;
    const tesk_tensor *h = cgraph->nodes[pos];
    if (h->op == TESK_OP_ADD_ID && h->src[0] == e && h->src[1] != nullptr &&
        axis_of(h->src[1]) == TESK_BACKEND_SPLIT_AXIS_PARTIAL && h->src[2] != nullptr &&
        axis_of(h->src[2]) == TESK_BACKEND_SPLIT_AXIS_MIRRORED) {
        e = h;
        u = use_count(cgraph, h);
        result = pos;
    }
    int o_pos;
    // Each matching MUL moves the end forward, and the search resumes after it.
    for (;;) {
        o_pos = skip_independent(cgraph, result + 1, e);
        if (o_pos >= cgraph->n_nodes) return result;
        const tesk_tensor *o = cgraph->nodes[o_pos];
        if (o->op == TESK_OP_MUL && o->src[0] == e && o->src[1] != nullptr &&
            axis_of(o->src[1]) == TESK_BACKEND_SPLIT_AXIS_MIRRORED) {
            e = o;
            u = use_count(cgraph, o);
            result = o_pos;
            continue;
        }
        break;
    }
    // Expert sum; fewer than two views cannot form the additions.
    const int m = u;
    // The expert sum needs one view per row of e, so e's use count must equal ne[1]. The last
    // addition lands at o_pos + 2m - 2, which this bound keeps inside the graph.
    if (m >= 2 && m == e->ne[1] && o_pos - 1 + 2 * m <= cgraph->n_nodes) {
        const int end = match_expert_sum(cgraph, e, o_pos, m);
        if (end >= 0) return end;
    }
    return result;
}

namespace {

tesk_backend_meta_context *meta_ctx(tesk_backend_t backend) {
    return (tesk_backend_meta_context *)backend->context;
}

// Both callers only call this when n_nodes exceeds max_nodes, so the per-device node lists only
// grow. max_nodes also sets the capacity of every pool graph built by rebuild_pools.
void grow_lists(tesk_backend_meta_context *ctx, int n_nodes) {
    for (auto &bc : ctx->backend_configs) {
        bc.nodes.resize((size_t)n_nodes, nullptr);
        if (bc.subgraphs.size() < (size_t)n_nodes) bc.subgraphs.resize((size_t)n_nodes, {nullptr, 0});
    }
    ctx->max_nodes = n_nodes;
}

// Turns a pooled graph into a one-node graph holding node with use count 0. A new uid is assigned,
// the same field that tesk_backend_meta_graph_compute compares to decide whether to reuse a
// partition.
void set_single_node(tesk_cgraph *g, tesk_tensor *node) {
    tesk_hash_set_reset(&g->visited_hash_set);
    g->n_nodes = 1;
    g->n_leafs = 0;
    g->nodes[0] = node;
    const size_t slot = tesk_hash_insert(&g->visited_hash_set, node);
    if (slot != TESK_HASHSET_ALREADY_EXISTS) g->use_counts[slot] = 0;
    g->uid = tesk_next_graph_id();
}

// Rewrites a pool record into a fresh tensor of the given layout.
void reset_record(tesk_tensor *t, const tesk_tensor *layout) {
    t->type = layout->type;
    for (int d = 0; d < TESK_MAX_DIMS; d++) {
        t->ne[d] = layout->ne[d];
        t->nb[d] = layout->nb[d];
    }
    // Clearing the op, sources, view, data, buffer and extra keeps nothing from the record's
    // previous use in an earlier reduction.
    t->op = TESK_OP_NONE;
    memset(t->op_params, 0, sizeof(t->op_params));
    t->flags = 0;
    for (int i = 0; i < TESK_MAX_SRC; i++) t->src[i] = nullptr;
    t->view_src = nullptr;
    t->view_offs = 0;
    t->data = nullptr;
    t->buffer = nullptr;
    t->extra = nullptr;
    t->name[0] = '\0';
}

// Hands out pooled graphs and tensor records in order. The cursors are never reset, so one object
// serves every reduction of one compute call. The asserts trip if that call needs more than
// rebuild_pools reserved.
struct exchange {
    tesk_backend_meta_context *ctx;
    size_t i_graph = 0;
    size_t i_tensor = 0;

    tesk_cgraph *next_graph() {
        TESK_ASSERT(i_graph < ctx->reduction_graphs.size());
        return ctx->reduction_graphs[i_graph++];
    }
    tesk_tensor *next_tensor() {
        TESK_ASSERT(i_tensor < ctx->reduction_tensors.size());
        return ctx->reduction_tensors[i_tensor++];
    }
    tesk_backend_t backend(size_t j) { return ctx->backend_configs[j].backend; }

    // Device a's partial goes into exchange buffer x of device b; returns b's
    // one-node graph adding it to b's own partial in place.
    tesk_cgraph *transfer(tesk_tensor **tensors, size_t a, size_t b, size_t x) {
        tesk_tensor *node_src = tensors[a];
        tesk_tensor *node_dst = tensors[b];
        TESK_ASSERT(tesk_is_contiguous(node_src));
        TESK_ASSERT(tesk_is_contiguous(node_dst));
        // The reference writes the reallocated buffer back into the device's config. A buffer
        // smaller than the largest partial seen so far is replaced.
        tesk_backend_buffer_t &buf = ctx->backend_configs[b].exchange_bufs[x];
        if (buf == nullptr || tesk_backend_buffer_get_size(buf) < ctx->max_partial_size) {
            tesk_backend_buffer_free(buf);
            buf = tesk_backend_alloc_buffer(backend(b), ctx->max_partial_size);
            TESK_ASSERT(buf != nullptr);
        }
        // recv takes node_dst's layout but lives at the base of b's exchange buffer. The
        // asynchronous copy fills it from device a.
        tesk_tensor *recv = next_tensor();
        reset_record(recv, node_dst);
        recv->buffer = buf;
        recv->data = tesk_backend_buffer_get_base(buf);
        tesk_backend_tensor_copy_async(backend(a), backend(b), node_src, recv);

        // sum is built as a view over node_dst's storage at node_dst's offset, so adding recv
        // overwrites b's partial in place and the next step reads the updated value.
        tesk_tensor *sum = next_tensor();
        reset_record(sum, node_dst);
        sum->op = TESK_OP_ADD;
        sum->src[0] = node_dst;
        sum->src[1] = recv;
        sum->flags = TESK_TENSOR_FLAG_COMPUTE;
        sum->view_src = node_dst->view_src != nullptr ? node_dst->view_src : node_dst;
        sum->view_offs = node_dst->view_offs;
        tesk_backend_view_init(sum);
        tesk_cgraph *g = next_graph();
        set_single_node(g, sum);
        return g;
    }

    // Recursive doubling over the largest power-of-two group P of devices. Extra devices first
    // fold their partials into devices 0 and up, and the finished sum is copied back to them at
    // the end. On success every tensor in tensors holds the full sum.
    tesk_status run(tesk_tensor **tensors) {
        const size_t n = ctx->backend_configs.size();
        // A device that computed nothing contributes zeros.
        for (size_t j = 0; j < n; j++) {
            tesk_tensor *t = tensors[j];
            // A device whose tensor lacks the compute flag never wrote a result there. It is
            // filled in place so it adds nothing, and empty tensors are skipped.
            if ((t->flags & TESK_TENSOR_FLAG_COMPUTE) || tesk_nelements(t) == 0) continue;
            tesk_tensor *fill = next_tensor();
            reset_record(fill, t);
            fill->op = TESK_OP_FILL;
            fill->src[0] = t;
            fill->data = t->data;
            fill->buffer = t->buffer;
            fill->flags = TESK_TENSOR_FLAG_COMPUTE;
            tesk_cgraph *g = next_graph();
            set_single_node(g, fill);
            const tesk_status st = tesk_backend_graph_compute_async(backend(j), g);
            if (st != TESK_STATUS_SUCCESS) return st;
        }
        size_t p = n / 2;
        while (p > 0 && (p & (p - 1)) != 0) p--;
        const size_t P = 2 * p;
        size_t x = 0;
        for (size_t t = P; t < n; t++) {
            // With n = 6, device 4 sends into exchange buffer 0 of device 0, and device 5 sends
            // into buffer 1 of device 1.
            tesk_cgraph *g = transfer(tensors, t, t - P, t == P ? 0 : 1);
            const tesk_status st = tesk_backend_graph_compute_async(backend(t - P), g);
            if (st != TESK_STATUS_SUCCESS) return st;
        }
        x = P < n ? 1 : 0;
        // With P = 4, the step s = 2 pairs 0 with 2 and 1 with 3, then s = 1 pairs 0 with 1 and 2
        // with 3. x grows by one at each step.
        for (size_t s = p; s >= 1; s /= 2, x++) {
            std::vector<tesk_cgraph *> adds(P, nullptr);
            // Every copy of a step is queued before any addition runs, so each device sends its
            // partner the value from before this step's sums.
            for (size_t q = 0; q < P; q++) adds[q] = transfer(tensors, q ^ s, q, x);
            for (size_t q = 0; q < P; q++) {
                const tesk_status st = tesk_backend_graph_compute_async(backend(q), adds[q]);
                if (st != TESK_STATUS_SUCCESS) return st;
            }
        }
        // Only devices 0 through P - 1 hold the total, so each extra device receives the total
        // from the device it first sent to.
        for (size_t t = P; t < n; t++) {
            tesk_backend_tensor_copy_async(backend(t - P), backend(t), tensors[t - P], tensors[t]);
        }
        return TESK_STATUS_SUCCESS;
    }
};

// max_subgraphs only grows. Freeing the old context invalidates every subgraph, pool graph and
// tensor record made from it, so all of them are created again here.
void rebuild_pools(tesk_backend_meta_context *ctx, uint64_t n_subgraphs) {
    ctx->max_subgraphs = std::max(ctx->max_subgraphs, n_subgraphs);
    const size_t d = (size_t)ctx->n_reduce_steps;
    const size_t n = ctx->backend_configs.size();
    const size_t ms = (size_t)ctx->max_subgraphs;
    if (ctx->ctx != nullptr) tesk_context_free(ctx->ctx);
    // Per device, the context holds ms graphs of max_nodes nodes, plus 2 * n_reduce_steps one-node
    // graphs and 3 * n_reduce_steps tensor records for each subgraph.
    const size_t mem =
        n * (ms * tesk_graph_overhead_sized((size_t)ctx->max_nodes, false) +
             ms * 2 * d * tesk_graph_overhead_sized(1, false) + ms * 3 * d * tesk_tensor_overhead());
    tesk_init_params params = {mem, nullptr, true};
    ctx->ctx = tesk_context_create(params);
    for (auto &bc : ctx->backend_configs) {
        if (bc.subgraphs.size() < ms) bc.subgraphs.resize(ms, {nullptr, 0});
        for (size_t s = 0; s < ms; s++) {
            bc.subgraphs[s].cgraph = tesk_new_graph_sized(ctx->ctx, (size_t)ctx->max_nodes, false);
        }
    }
    ctx->reduction_graphs.clear();
    ctx->reduction_tensors.clear();
    for (size_t i = 0; i < ms * 2 * d * n; i++)
        ctx->reduction_graphs.push_back(tesk_new_graph_sized(ctx->ctx, 1, false));
    for (size_t i = 0; i < ms * 3 * d * n; i++) {
        // The shape of these records does not matter, because reset_record rewrites each one
        // before use.
        ctx->reduction_tensors.push_back(tesk_new_tensor_1d(ctx->ctx, TESK_TYPE_F32, 1));
    }
}

// First flips each meta buffer's transient set. Then it maps every node to its per-device tensor
// and cuts the node list into ranges that each end where a sum across devices is due. Finally it
// sizes the buffers and pools and fills every device's subgraphs from those ranges.
void partition(tesk_backend_meta_context *ctx, tesk_cgraph *cgraph, bool pools_stale) {
    const size_t n = ctx->backend_configs.size();
    // The next placement of tensors goes to the other transient set.
    std::set<tesk_backend_buffer_t> meta_bufs;
    for (int i = 0; i < cgraph->n_leafs; i++) {
        if (tesk_backend_buffer_is_meta(cgraph->leafs[i]->buffer)) meta_bufs.insert(cgraph->leafs[i]->buffer);
    }
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (tesk_backend_buffer_is_meta(cgraph->nodes[i]->buffer)) meta_bufs.insert(cgraph->nodes[i]->buffer);
    }
    for (tesk_backend_buffer_t buf : meta_bufs) {
        tesk_backend_meta_buffer_context *bctx = tesk_backend_meta_buffer_ctx(buf);
        bctx->i_transient_next = 1 - bctx->i_transient;
        tesk_backend_meta_tensor_set_clear(bctx->transient[bctx->i_transient_next]);
    }
    for (size_t j = 0; j < n; j++) {
        auto &bcj = ctx->backend_configs[j];
        for (int i = 0; i < cgraph->n_nodes; i++) {
            tesk_tensor *node = cgraph->nodes[i];
            // Host views are shared as they are, and every other node must have a per-device
            // tensor on each device.
            bcj.nodes[i] = is_host_view(node) ? node : tesk_backend_meta_buffer_simple_tensor(node, j);
            TESK_ASSERT(bcj.nodes[i]);
        }
    }

    int i_start = 0;
    uint64_t n_subgraphs = 0;
    size_t max_partial = 0;
    std::vector<int32_t> starts;
    // Non-partial nodes only extend the current range. A partial node, or the final node, triggers
    // a cut.
    for (int i = 0; i < cgraph->n_nodes;) {
        tesk_tensor *node = cgraph->nodes[i];
        const bool last = i == cgraph->n_nodes - 1;
        bool close = false;
        if (is_host_view(node)) {
            // A trailing host view still ends the last subgraph.
            close = last;
        } else if (axis_of(node) == TESK_BACKEND_SPLIT_AXIS_PARTIAL) {
            max_partial = std::max(max_partial, tesk_nbytes(node));
            close = true;
        } else {
            close = last;
        }
        if (!close) {
            i++;
            continue;
        }
        int end = tesk_backend_meta_find_reduction_node(cgraph, i);
        int next = end + 1;
        // The code tries to fuse a later partial chain whose end is added to e right after it, so
        // both are summed by one reduction. The scan stops at the first node that reads e, or at
        // the first later partial node.
        if (use_count(cgraph, cgraph->nodes[end]) == 1) {
            tesk_tensor *e = cgraph->nodes[end];
            for (int k = end + 1; k < cgraph->n_nodes; k++) {
                tesk_tensor *nk = cgraph->nodes[k];
                if (uses(nk, e)) break;
                if (is_host_view(nk) || axis_of(nk) != TESK_BACKEND_SPLIT_AXIS_PARTIAL) continue;
                const int end2 = tesk_backend_meta_find_reduction_node(cgraph, k);
                tesk_tensor *e2 = cgraph->nodes[end2];
                if (use_count(cgraph, e2) == 1 && end2 + 1 < cgraph->n_nodes) {
                    tesk_tensor *add = cgraph->nodes[end2 + 1];
                    const bool srcs =
                        (add->src[0] == e && add->src[1] == e2) || (add->src[0] == e2 && add->src[1] == e);
                    // Example: e ends at 20, the partial at 25 ends at 27, and node 28 adds the
                    // two ends. Then end becomes 28, and the next range starts at 29.
                    bool ok = add->op == TESK_OP_ADD && srcs && e->type == e2->type && e->type == add->type &&
                              tesk_are_same_shape(e, e2) && axis_of(add) == TESK_BACKEND_SPLIT_AXIS_MIRRORED;
                    for (size_t j = 0; ok && j < n; j++) {
                        const auto &bcj = ctx->backend_configs[j];
                        // The fusion is skipped when some device computes one of the two partials
                        // but not the other.
                        ok = (bcj.nodes[i]->flags & TESK_TENSOR_FLAG_COMPUTE) ==
                             (bcj.nodes[k]->flags & TESK_TENSOR_FLAG_COMPUTE);
                    }
                    if (ok) {
                        end = end2 + 1;
                        next = end + 1;
                    }
                }
                break;
            }
        }
        // On a device that skipped the partial, the rest of its chain is skipped too. The missing
        // compute flag later makes run() zero-fill that device's result.
        if (end > i) {
            for (size_t j = 0; j < n; j++) {
                auto &bcj = ctx->backend_configs[j];
                if (bcj.nodes[i]->flags & TESK_TENSOR_FLAG_COMPUTE) continue;
                for (int k = i + 1; k <= end; k++) bcj.nodes[k]->flags &= ~TESK_TENSOR_FLAG_COMPUTE;
            }
        }
        // The last range's result is never summed across devices, so the check applies only when
        // another range follows.
        if (next < cgraph->n_nodes) {
            // Every device must hold the same shape of the result to be summed,
            // or the exchange would move bytes one side does not have.
            for (size_t j = 1; j < n; j++) {
                const tesk_tensor *a = ctx->backend_configs[0].nodes[end];
                const tesk_tensor *b = ctx->backend_configs[j].nodes[end];
                TESK_ASSERT(same_layout(a, b) && "partial results differ in layout across devices");
            }
        }
        // Ranges are contiguous, so range s covers nodes from starts[s] up to the next start.
        starts.push_back(i_start);
        n_subgraphs++;
        i_start = next;
        i = next;
    }
    TESK_ASSERT(i_start == cgraph->n_nodes);
    ctx->n_subgraphs = n_subgraphs;
    ctx->graph_uid = cgraph->uid;

    // Every device's exchange buffers are reallocated once the largest partial grows.
    if (max_partial > ctx->max_partial_size) {
        for (auto &bc : ctx->backend_configs) {
            for (tesk_backend_buffer_t &buf : bc.exchange_bufs) {
                tesk_backend_buffer_free(buf);
                buf = tesk_backend_alloc_buffer(bc.backend, max_partial);
            }
        }
        ctx->max_partial_size = max_partial;
    }
    if (pools_stale || ctx->max_subgraphs < n_subgraphs) rebuild_pools(ctx, n_subgraphs);

    // Each device's subgraph takes that device's tensors for the range, with use counts copied
    // from the matching nodes of the full graph.
    for (auto &bc : ctx->backend_configs) {
        for (size_t s = 0; s < n_subgraphs; s++) {
            const int i0 = starts[s];
            const int i1 = s + 1 < n_subgraphs ? starts[s + 1] : cgraph->n_nodes;
            tesk_cgraph *g = bc.subgraphs[s].cgraph;
            bc.subgraphs[s].i_start = i0;
            g->n_nodes = i1 - i0;
            g->n_leafs = 0;
            tesk_hash_set_reset(&g->visited_hash_set);
            for (int k = i0; k < i1; k++) {
                g->nodes[k - i0] = bc.nodes[k];
                const size_t slot = tesk_hash_insert(&g->visited_hash_set, bc.nodes[k]);
                if (slot != TESK_HASHSET_ALREADY_EXISTS)
                    g->use_counts[slot] = use_count(cgraph, cgraph->nodes[k]);
            }
            g->uid = tesk_next_graph_id();
        }
    }
}

}  // namespace

// A graph with the same nonzero uid as the last one partitioned reuses that partition. Otherwise
// it is partitioned again, and the pools are rebuilt when the node lists had to grow.
extern "C" tesk_status tesk_backend_meta_graph_compute(tesk_backend_t meta_backend, tesk_cgraph *cgraph) {
    TESK_ASSERT(cgraph->grads == nullptr);
    TESK_ASSERT(tesk_backend_is_meta(meta_backend));
    tesk_backend_meta_context *ctx = meta_ctx(meta_backend);
    if (cgraph->uid != 0 && cgraph->uid == ctx->graph_uid) {
        if (cgraph->n_nodes > ctx->max_nodes) grow_lists(ctx, cgraph->n_nodes);
    } else {
        bool pools_stale = false;
        if (cgraph->n_nodes > ctx->max_nodes) {
            grow_lists(ctx, cgraph->n_nodes);
            pools_stale = true;
        }
        partition(ctx, cgraph, pools_stale);
    }

    if (ctx->n_subgraphs == 0) return TESK_STATUS_SUCCESS;
    const size_t n = ctx->backend_configs.size();
    // Created once per call, so its pool cursors advance across every reduction of the call.
    exchange ex{ctx};
    std::vector<tesk_tensor *> tensors(n, nullptr);
    // Each subgraph is queued on every device before its final node is summed across the devices.
    // A single device, or the last subgraph, needs no sum.
    for (uint64_t s = 0; s < ctx->n_subgraphs; s++) {
        for (auto &bc : ctx->backend_configs) {
            const tesk_status st = tesk_backend_graph_compute_async(bc.backend, bc.subgraphs[s].cgraph);
            if (st != TESK_STATUS_SUCCESS) return st;
        }
        if (n <= 1 || s + 1 == ctx->n_subgraphs) continue;
        for (size_t j = 0; j < n; j++) {
            tesk_cgraph *g = ctx->backend_configs[j].subgraphs[s].cgraph;
            tensors[j] = g->nodes[g->n_nodes - 1];
        }
        // A communicator that reports success replaces the pairwise exchange. When it reports
        // failure, or there is none, the exchange runs instead.
        if (ctx->comm_ctx != nullptr && ctx->comm_allreduce(ctx->comm_ctx, tensors.data())) continue;
        const tesk_status st = ex.run(tensors.data());
        if (st != TESK_STATUS_SUCCESS) return st;
    }
    return TESK_STATUS_SUCCESS;
}
