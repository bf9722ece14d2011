// Graph copy into another backend's memory (contents, views, shared
// sources, failures) and the comparison of two backends over a graph, for
// chosen nodes and node by node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tesk-alloc.h"
#include "test_backend.h"

using tesk_test::TestBackend;
using ::testing::HasSubstr;

namespace {

// Copies every element of t from backend memory into a host vector; the byte count assumes 4-byte
// floats, which every tensor in these tests uses.
std::vector<float> read(const tesk_tensor *t) {
    std::vector<float> v(tesk_nelements(t));
    tesk_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Walks the context's tensor list one by one, which tells which of the copy's two contexts created
// a given tensor.
bool in_context(tesk_context *ctx, const tesk_tensor *t) {
    for (tesk_tensor *u = tesk_get_first_tensor(ctx); u != nullptr; u = tesk_get_next_tensor(ctx, u)) {
        if (u == t) return true;
    }
    return false;
}

// a, b: leafs of 8 floats, w: leaf of 4 floats.
// c = a + b; e = a + a; v = view of c's upper 4 floats; d = v * w.
// Every tensor owns its bytes (one context placement), so the graph can be
// computed again with unchanged inputs.
struct SourceGraph {
    // Source backend; the comparison tests read its n_computed to count how often it ran a graph.
    TestBackend backend{"SRC"};
    tesk_context *ctx;
    tesk_cgraph *graph;
    tesk_backend_buffer_t buffer = nullptr;
    tesk_tensor *a, *b, *w, *c, *e, *v, *d;

    SourceGraph() {
        // Room for 32 tensor headers plus one graph of up to 16 nodes, more than the seven tensors
        // made here.
        ctx = tesk_context_create(
            {32 * tesk_tensor_overhead() + tesk_graph_overhead_sized(16, false), nullptr, true});
        graph = tesk_new_graph_sized(ctx, 16, false);
        a = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 8);
        b = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 8);
        w = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 4);
        c = binary(TESK_OP_ADD, a, b);
        e = binary(TESK_OP_ADD, a, a);
        const int64_t four = 4;
        // A 4-float tensor whose view source is c at a byte offset of 4 floats (16 bytes), so v
        // covers c[4..7]; op and src[0] are set by hand so the graph treats v as a node fed by c.
        v = tesk_new_tensor_impl(ctx, TESK_TYPE_F32, 1, &four, c, 4 * sizeof(float));
        v->op = TESK_OP_VIEW;
        v->src[0] = c;
        tesk_set_name(v, "upper half");
        d = binary(TESK_OP_MUL, v, w);
        // Op parameter slot 3 holds 77, which the copy test reads back to show parameters travel
        // with the node.
        tesk_set_op_params_i32(d, 3, 77);
        tesk_set_name(d, "product");
        // Expanding c, then e, then d gives nodes [c, e, v, d], because v is reached through d's
        // sources before d itself; a, b and w become leafs. The tests index nodes 0 to 3 on this
        // order.
        tesk_build_forward_expand(graph, c);
        tesk_build_forward_expand(graph, e);
        tesk_build_forward_expand(graph, d);

        // One buffer holds every tensor of the context, so each must already be placed before the
        // inputs are set below.
        buffer = tesk_backend_alloc_ctx_tensors(ctx, backend.get());
        // With these inputs c = 11, 22, ..., 88, its upper half is 55, 66, 77, 88, and d = v * w =
        // 110, -66, 38.5, 264.
        const float av[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        const float bv[8] = {10, 20, 30, 40, 50, 60, 70, 80};
        const float wv[4] = {2, -1, 0.5f, 3};
        tesk_backend_tensor_set(a, av, 0, sizeof(av));
        tesk_backend_tensor_set(b, bv, 0, sizeof(bv));
        tesk_backend_tensor_set(w, wv, 0, sizeof(wv));
    }
    ~SourceGraph() {
        // The buffer is released before the context that still describes the tensors placed in it.
        tesk_backend_buffer_free(buffer);
        tesk_context_free(ctx);
    }

    // The result takes x's length only; callers pass y of the same length (w and v both have 4).
    tesk_tensor *binary(tesk_op op, tesk_tensor *x, tesk_tensor *y) {
        tesk_tensor *t = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, x->ne[0]);
        t->op = op;
        t->src[0] = x;
        t->src[1] = y;
        return t;
    }
};

// ---- graph copy -----------------------------------------------------------------------

TEST(GraphCopy, PreservesDataStructureAndViews) {
    SourceGraph s;
    // Computing first fills c, e, v and d, so the copy has results to carry over.
    ASSERT_EQ(tesk_backend_graph_compute(s.backend.get(), s.graph), TESK_STATUS_SUCCESS);

    TestBackend dst("DST");
    dst.buffer_type.is_host = false;  // contents travel through the buffer's own transfer slots
    tesk_backend_graph_copy_t copy = tesk_backend_graph_copy(dst.get(), s.graph);
    ASSERT_NE(copy.buffer, nullptr);
    EXPECT_EQ(tesk_backend_buffer_get_type(copy.buffer), dst.buffer_type.get());
    // The whole copy lives in one buffer allocation of the destination type.
    EXPECT_EQ(dst.buffer_type.n_allocs, 1);

    tesk_cgraph *g = copy.graph;
    ASSERT_EQ(g->n_nodes, s.graph->n_nodes);
    // a, b and w come across only as sources of copied nodes, so the copied graph lists no leafs.
    EXPECT_EQ(g->n_leafs, 0);
    for (int i = 0; i < g->n_nodes; i++) {
        SCOPED_TRACE(i);
        tesk_tensor *src = s.graph->nodes[i];
        tesk_tensor *cpy = g->nodes[i];
        EXPECT_NE(cpy, src);
        // Each copied node's bytes sit in the destination buffer, never aliasing the source.
        EXPECT_NE(cpy->data, src->data);
        EXPECT_EQ(cpy->op, src->op);
        EXPECT_STREQ(cpy->name, src->name);
        EXPECT_EQ(read(cpy), read(src));
        // Equal strides show the layout of every node is kept.
        for (int k = 0; k < TESK_MAX_DIMS; k++) EXPECT_EQ(cpy->nb[k], src->nb[k]);
    }

    // Leafs reached through the nodes carry their contents too, and a
    // tensor used by several nodes is copied once.
    tesk_tensor *c = g->nodes[0];
    tesk_tensor *e = g->nodes[1];
    ASSERT_EQ(s.graph->nodes[0], s.c);
    ASSERT_EQ(s.graph->nodes[1], s.e);
    // e's first source and c's first source are the same copied tensor, and e's two sources are
    // that one tensor, so a was copied once.
    EXPECT_EQ(c->src[0], e->src[0]);
    EXPECT_EQ(e->src[0], e->src[1]);
    EXPECT_EQ(read(c->src[0]), read(s.a));

    // The view is a view of the copied source at the same offset, owning no
    // bytes of its own.
    tesk_tensor *v = g->nodes[2];
    ASSERT_EQ(s.graph->nodes[2], s.v);
    // The copied view points at the copied c, with data at c's data plus the same 16-byte offset.
    EXPECT_EQ(v->view_src, c);
    EXPECT_EQ(v->view_offs, s.v->view_offs);
    EXPECT_EQ(v->data, (char *)c->data + s.v->view_offs);
    EXPECT_EQ(v->buffer, c->buffer);
    // The view is created in ctx_unallocated and takes no room in the buffer, while c, which needs
    // bytes, is in ctx_allocated.
    EXPECT_TRUE(in_context(copy.ctx_unallocated, v));
    EXPECT_FALSE(in_context(copy.ctx_allocated, v));
    EXPECT_TRUE(in_context(copy.ctx_allocated, c));

    tesk_tensor *d = g->nodes[3];
    EXPECT_EQ(d->src[0], v);
    EXPECT_EQ(tesk_get_op_params_i32(d, 3), 77);
    // 55 * 2, 66 * -1, 77 * 0.5 and 88 * 3.
    EXPECT_EQ(read(d), (std::vector<float>{110, -66, 38.5f, 264}));

    // Independent of the source from here on.
    const float zeros[8] = {};
    // Zeroing the source c leaves the copy's c at the computed sums.
    tesk_backend_tensor_set(s.c, zeros, 0, sizeof(zeros));
    EXPECT_EQ(read(c), (std::vector<float>{11, 22, 33, 44, 55, 66, 77, 88}));

    tesk_backend_graph_copy_free(copy);
    // Freeing the copy releases its single buffer.
    EXPECT_EQ(dst.buffer_type.n_frees, 1);
}

TEST(GraphCopy, BufferFailureGivesEmptyResult) {
    SourceGraph s;
    TestBackend dst("DST");
    // The destination's buffer type refuses every allocation.
    dst.buffer_type.fail_alloc = true;
    std::vector<std::string> lines;
    // Each log text is appended to lines through the user-data pointer.
    tesk_log_set(
        [](tesk_log_level, const char *text, void *ud) { ((std::vector<std::string> *)ud)->push_back(text); },
        &lines);
    tesk_backend_graph_copy_t copy = tesk_backend_graph_copy(dst.get(), s.graph);
    // The comparison needs the same copy, so it too fails: it returns false before the source
    // backend computes anything.
    const bool same = tesk_backend_compare_graph_backend(
        s.backend.get(), dst.get(), s.graph, [](int, tesk_tensor *, tesk_tensor *, void *) { return true; },
        nullptr, nullptr, 0);
    // Logging goes back to the default before any expectation runs, so lines holds only the two
    // calls' output.
    tesk_log_set(nullptr, nullptr);

    EXPECT_EQ(copy.buffer, nullptr);
    EXPECT_EQ(copy.ctx_allocated, nullptr);
    EXPECT_EQ(copy.ctx_unallocated, nullptr);
    EXPECT_EQ(copy.graph, nullptr);
    EXPECT_FALSE(same);
    EXPECT_EQ(s.backend.n_computed, 0);
    EXPECT_THAT(lines,
                ::testing::Contains("tesk_backend_graph_copy: failed to allocate buffer for graph copy\n"));
}

// No buffer is ever allocated for x and y, so their data stays null and the copy stops at its
// assertion.
TEST(GraphCopyDeath, GraphMustBeAllocated) {
    tesk_context *ctx = tesk_context_create(
        {8 * tesk_tensor_overhead() + tesk_graph_overhead_sized(8, false), nullptr, true});
    tesk_cgraph *graph = tesk_new_graph_sized(ctx, 8, false);
    tesk_tensor *x = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 4);
    tesk_tensor *y = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 4);
    y->op = TESK_OP_ADD;
    y->src[0] = x;
    y->src[1] = x;
    tesk_build_forward_expand(graph, y);
    TestBackend dst("DST");
    EXPECT_DEATH(tesk_backend_graph_copy(dst.get(), graph),
                 HasSubstr("TESK_ASSERT(src->data && \"graph must be allocated\") failed"));
    // EXPECT_DEATH runs the statement in a child process, so this process still owns ctx and frees
    // it.
    tesk_context_free(ctx);
}

// ---- backend comparison ---------------------------------------------------------------------

struct Seen {
    // Node index handed to the callback, and the tensor's contents on the first and second
    // backend.
    int index;
    std::vector<float> first, second;
};

struct Recorder {
    std::vector<Seen> seen;
    // Negative means never stop; with stop_after = 1 the very first call already returns false.
    int stop_after = -1;  // return false from this call on
};

// Both tensors are read before deciding, so even the call that ends the walk is recorded.
bool record(int i, tesk_tensor *t1, tesk_tensor *t2, void *ud) {
    Recorder *r = (Recorder *)ud;
    r->seen.push_back({i, read(t1), read(t2)});
    return r->stop_after < 0 || (int)r->seen.size() < r->stop_after;
}

TEST(CompareGraphBackend, ChosenNodes) {
    SourceGraph s;
    TestBackend other("OTHER");
    other.mul_bias = 1.0f;  // a backend that gets MUL slightly wrong

    Recorder r;
    // Listed as d then c, the reverse of their node order.
    tesk_tensor *const nodes[2] = {s.d, s.c};
    ASSERT_TRUE(
        tesk_backend_compare_graph_backend(s.backend.get(), other.get(), s.graph, record, &r, nodes, 2));
    // In node order, whatever the order of the list.
    ASSERT_EQ(r.seen.size(), 2u);
    EXPECT_EQ(r.seen[0].index, 0);
    // c uses only ADD, which both backends compute alike.
    EXPECT_EQ(r.seen[0].first, r.seen[0].second);
    EXPECT_EQ(r.seen[1].index, 3);
    EXPECT_EQ(r.seen[1].first, (std::vector<float>{110, -66, 38.5f, 264}));
    // mul_bias adds 1 to each product: 110 + 1, -66 + 1, 38.5 + 1, 264 + 1.
    EXPECT_EQ(r.seen[1].second, (std::vector<float>{111, -65, 39.5f, 265}));
    EXPECT_EQ(s.backend.n_computed, 4);  // whole graphs, each once
    EXPECT_EQ(other.n_computed, 4);
    EXPECT_EQ(other.buffer_type.n_frees, other.buffer_type.n_allocs);  // the copy is freed
}

TEST(CompareGraphBackend, NodeByNodeSkipsViews) {
    SourceGraph s;
    TestBackend other("OTHER");
    Recorder r;
    ASSERT_TRUE(
        tesk_backend_compare_graph_backend(s.backend.get(), other.get(), s.graph, record, &r, nullptr, 0));
    // Four nodes, three reports, because the view is skipped.
    ASSERT_EQ(r.seen.size(), 3u);
    EXPECT_EQ(r.seen[0].index, 0);
    EXPECT_EQ(r.seen[1].index, 1);
    EXPECT_EQ(r.seen[2].index, 3);  // node 2 is the view: computed, never reported
    for (const Seen &x : r.seen) EXPECT_EQ(x.first, x.second);
    // One computation on each backend per node, the view included.
    EXPECT_EQ(s.backend.n_computed, 4);
    EXPECT_EQ(other.n_computed, 4);
}

TEST(CompareGraphBackend, CallbackEndsTheWalk) {
    SourceGraph s;
    TestBackend other("OTHER");
    Recorder r;
    // The first callback returns false and ends the walk.
    r.stop_after = 1;
    ASSERT_TRUE(
        tesk_backend_compare_graph_backend(s.backend.get(), other.get(), s.graph, record, &r, nullptr, 0));
    EXPECT_EQ(r.seen.size(), 1u);
    // Only one computation ran on each backend before the walk stopped.
    EXPECT_EQ(s.backend.n_computed, 1);
    EXPECT_EQ(other.n_computed, 1);
}

TEST(CompareGraphBackendDeath, TestNodesMustMatch) {
    SourceGraph s;
    TestBackend other("OTHER");
    Recorder r;
    tesk_tensor *const stray[1] = {s.a};  // a leaf, never a node
    EXPECT_DEATH(
        tesk_backend_compare_graph_backend(s.backend.get(), other.get(), s.graph, record, &r, stray, 1),
        HasSubstr("TESK_ASSERT(verified) failed"));
    // A null list with a non-zero count trips a separate assertion before any node is checked.
    EXPECT_DEATH(
        tesk_backend_compare_graph_backend(s.backend.get(), other.get(), s.graph, record, &r, nullptr, 1),
        HasSubstr("TESK_ASSERT(test_nodes) failed"));
}

}  // namespace
