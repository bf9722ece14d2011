// Graph allocator: reuse of freed memory, in-place operations, views keeping
// their sources alive, buffer sizes of known chains, several buffer ids, the
// re-planning rules of graph allocation, failure reporting, and placement of
// whole contexts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tesk-alloc.h"
#include "test_backend.h"

using tesk_test::TestBackend;
using tesk_test::TestBufferType;
using ::testing::HasSubstr;

namespace {

// A no_alloc context with one graph; tensors are i8 so that sizes are bytes.
// Nodes get their operation and sources by hand: only shapes matter here.
struct Graph {
    tesk_context *ctx;
    tesk_cgraph *graph;

    explicit Graph(size_t n = 64) {
        ctx = tesk_context_create(
            {n * tesk_tensor_overhead() + tesk_graph_overhead_sized(n, false), nullptr, true});
        graph = tesk_new_graph_sized(ctx, n, false);
    }
    ~Graph() { tesk_context_free(ctx); }

    tesk_tensor *leaf(int64_t bytes) { return tesk_new_tensor_1d(ctx, TESK_TYPE_I8, bytes); }
    tesk_tensor *node(tesk_op op, int64_t bytes, tesk_tensor *a, tesk_tensor *b = nullptr) {
        tesk_tensor *t = tesk_new_tensor_1d(ctx, TESK_TYPE_I8, bytes);
        t->op = op;
        t->src[0] = a;
        t->src[1] = b;
        return t;
    }
    tesk_tensor *view(tesk_tensor *a, int64_t bytes, size_t offs) {
        tesk_tensor *t = tesk_new_tensor_impl(ctx, TESK_TYPE_I8, 1, &bytes, a, offs);
        t->op = TESK_OP_VIEW;
        t->src[0] = a;
        return t;
    }
    void expand(tesk_tensor *t) { tesk_build_forward_expand(graph, t); }
};

ptrdiff_t offset_of(const tesk_tensor *t) {
    return (const char *)t->data - (const char *)tesk_backend_buffer_get_base(t->buffer);
}

bool overlap(const tesk_tensor *a, const tesk_tensor *b) {
    const char *a0 = (const char *)a->data;
    const char *b0 = (const char *)b->data;
    return a0 < b0 + tesk_nbytes(b) && b0 < a0 + tesk_nbytes(a);
}

struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        tesk_log_set(
            [](tesk_log_level, const char *text, void *ud) { ((LogCapture *)ud)->lines.push_back(text); },
            this);
    }
    ~LogCapture() { tesk_log_set(nullptr, nullptr); }
    bool has(const std::string &s) const {
        for (const std::string &l : lines) {
            if (l.find(s) != std::string::npos) return true;
        }
        return false;
    }
};

// x(40) -> a(100) -> b(40) -> c(200): x is freed after a, b fits in x's
// hole, a is freed after b and c grows the tail from a's offset.
struct Chain {
    Graph g;
    tesk_tensor *x, *a, *b, *c;
    Chain() {
        x = g.leaf(40);
        a = g.node(TESK_OP_DUP, 100, x);
        b = g.node(TESK_OP_DUP, 40, a);
        c = g.node(TESK_OP_DUP, 200, b);
        g.expand(c);
    }
};

// ---- planning -----------------------------------------------------------------------

TEST(Gallocr, ChainSizeMatchesHandComputed) {
    struct Case {
        size_t alignment;
        size_t total;      // high-water mark of the chain
        ptrdiff_t second;  // where a and c start
    };
    const Case cases[] = {{32, 288, 64}, {16, 256, 48}, {1, 240, 40}, {24, 264, 48}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.alignment);
        TestBufferType bt;
        bt.alignment = k.alignment;
        tesk_gallocr_t galloc = tesk_gallocr_new(bt.get());

        Chain ch;
        size_t size = 0;
        tesk_gallocr_reserve_n_size(galloc, ch.g.graph, nullptr, nullptr, &size);
        EXPECT_EQ(size, k.total);
        EXPECT_EQ(bt.n_allocs, 0);

        ASSERT_TRUE(tesk_gallocr_reserve(galloc, ch.g.graph));
        EXPECT_EQ(tesk_gallocr_get_buffer_size(galloc, 0), k.total);
        ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, ch.g.graph));
        EXPECT_EQ(offset_of(ch.x), 0);
        EXPECT_EQ(offset_of(ch.a), k.second);
        EXPECT_EQ(offset_of(ch.b), 0);
        EXPECT_EQ(offset_of(ch.c), k.second);
        EXPECT_EQ(tesk_backend_buffer_get_usage(ch.c->buffer), TESK_BACKEND_BUFFER_USAGE_COMPUTE);
        tesk_gallocr_free(galloc);
        EXPECT_EQ(bt.n_frees, bt.n_allocs);
    }
}

TEST(Gallocr, FreedMemoryIsReused) {
    // However long a chain of equal nodes, two slots suffice and alternate.
    TestBufferType bt;
    Graph g;
    std::vector<tesk_tensor *> t = {g.leaf(64)};
    for (int i = 0; i < 12; i++) t.push_back(g.node(TESK_OP_DUP, 64, t.back()));
    g.expand(t.back());

    tesk_gallocr_t galloc = tesk_gallocr_new(bt.get());
    ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, g.graph));  // plans by itself
    EXPECT_EQ(tesk_gallocr_get_buffer_size(galloc, 0), 128u);
    for (size_t i = 0; i < t.size(); i++) EXPECT_EQ(offset_of(t[i]), i % 2 ? 64 : 0) << i;
    tesk_gallocr_free(galloc);
}

TEST(Gallocr, OutputsAreNeverShared) {
    TestBufferType bt;
    Graph g;
    tesk_tensor *x = g.leaf(64);
    tesk_tensor *a = g.node(TESK_OP_DUP, 64, x);
    tesk_set_output(a);
    std::vector<tesk_tensor *> later = {g.node(TESK_OP_DUP, 64, a)};
    for (int i = 0; i < 4; i++) later.push_back(g.node(TESK_OP_DUP, 64, later.back()));
    g.expand(later.back());

    tesk_gallocr_t galloc = tesk_gallocr_new(bt.get());
    ASSERT_TRUE(tesk_gallocr_reserve(galloc, g.graph));
    ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, g.graph));
    for (tesk_tensor *t : later) EXPECT_FALSE(overlap(a, t));
    tesk_gallocr_free(galloc);
}

TEST(Gallocr, InPlaceOperations) {
    // p = DUP(x), then n = op(p or a view of p); does n take p's bytes?
    enum Variant { PLAIN, PARENT_USED_TWICE, PARENT_IS_OUTPUT, OTHER_SHAPE, NOT_INPLACE_OP, SOURCE_IS_VIEW };
    struct Case {
        const char *name;
        Variant variant;
        tesk_op op;
        bool shares;
    };
    const Case cases[] = {
        {"add", PLAIN, TESK_OP_ADD, true},
        {"unary", PLAIN, TESK_OP_UNARY, true},
        {"soft_max", PLAIN, TESK_OP_SOFT_MAX, true},
        {"parent used twice", PARENT_USED_TWICE, TESK_OP_ADD, false},
        {"parent is output", PARENT_IS_OUTPUT, TESK_OP_ADD, false},
        {"other shape", OTHER_SHAPE, TESK_OP_ADD, false},
        {"op cannot work in place", NOT_INPLACE_OP, TESK_OP_CONT, false},
        {"only source is a view", SOURCE_IS_VIEW, TESK_OP_ADD, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TestBufferType bt;
        Graph g;
        tesk_tensor *x = g.leaf(64);
        tesk_tensor *p = g.node(TESK_OP_DUP, 64, x);
        tesk_tensor *n = nullptr;
        switch (k.variant) {
            case PLAIN:
            case NOT_INPLACE_OP:
                n = g.node(k.op, 64, p);
                break;
            case PARENT_USED_TWICE:
                n = g.node(k.op, 64, p);
                g.expand(n);
                n = g.node(TESK_OP_DUP, 64, p);  // p is read again after the in-place candidate
                g.expand(n);
                n = g.graph->nodes[1];
                break;
            case PARENT_IS_OUTPUT:
                tesk_set_output(p);
                n = g.node(k.op, 64, p);
                break;
            case OTHER_SHAPE:
                n = tesk_new_tensor_2d(g.ctx, TESK_TYPE_I8, 32, 2);
                n->op = k.op;
                n->src[0] = p;
                break;
            case SOURCE_IS_VIEW:
                n = g.node(k.op, 64, g.view(p, 64, 0));
                break;
        }
        g.expand(n);

        tesk_gallocr_t galloc = tesk_gallocr_new(bt.get());
        ASSERT_TRUE(tesk_gallocr_reserve(galloc, g.graph));
        ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, g.graph));
        EXPECT_EQ(n->data == p->data, k.shares);
        if (!k.shares) {
            EXPECT_FALSE(overlap(n, p));
        }
        tesk_gallocr_free(galloc);
    }
}

TEST(Gallocr, InPlaceReturnsParentExtraSpace) {
    // The buffer type sizes MUL_MAT 64 bytes above its data. The ADD that
    // takes the product's place gives those 64 bytes back, and the next node
    // lands in them instead of growing the buffer.
    TestBufferType bt;
    bt.mul_mat_extra = 64;
    Graph g;
    tesk_tensor *x = g.leaf(64);
    tesk_set_output(x);  // keeps its bytes out of the way
    tesk_tensor *mm = g.node(TESK_OP_MUL_MAT, 64, x);
    tesk_tensor *add = g.node(TESK_OP_ADD, 64, mm);
    tesk_tensor *e = g.node(TESK_OP_DUP, 64, add);
    g.expand(e);

    tesk_gallocr_t galloc = tesk_gallocr_new(bt.get());
    ASSERT_TRUE(tesk_gallocr_reserve(galloc, g.graph));
    ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, g.graph));
    EXPECT_EQ(offset_of(mm), 64);
    EXPECT_EQ(add->data, mm->data);
    EXPECT_EQ(offset_of(e), 128);
    EXPECT_EQ(tesk_gallocr_get_buffer_size(galloc, 0), 192u);
    tesk_gallocr_free(galloc);
}

TEST(Gallocr, ViewsKeepTheirSourcesAlive) {
    // a's last direct use is the view v; a must survive until b has read v
    // (m, planned in between, may not take a's bytes), and only then may its
    // bytes be reused (by k).
    TestBufferType bt;
    Graph g;
    tesk_tensor *x = g.leaf(64);
    tesk_set_output(x);
    tesk_tensor *y = g.leaf(64);
    tesk_tensor *a = g.node(TESK_OP_DUP, 64, x);
    tesk_tensor *v = g.view(a, 32, 32);
    tesk_tensor *m = g.node(TESK_OP_DUP, 64, y);
    tesk_set_output(m);
    tesk_tensor *b = g.node(TESK_OP_DUP, 64, v);
    tesk_tensor *k = g.node(TESK_OP_DUP, 64, b);
    g.expand(v);
    g.expand(m);
    g.expand(k);
    ASSERT_EQ(g.graph->n_nodes, 5);

    tesk_gallocr_t galloc = tesk_gallocr_new(bt.get());
    ASSERT_TRUE(tesk_gallocr_reserve(galloc, g.graph));
    ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, g.graph));
    EXPECT_EQ(v->data, (char *)a->data + 32);
    EXPECT_EQ(v->buffer, a->buffer);
    EXPECT_FALSE(overlap(m, a));
    EXPECT_FALSE(overlap(b, a));
    EXPECT_EQ(k->data, a->data);  // freed once the view is done
    tesk_gallocr_free(galloc);
}

TEST(Gallocr, LeafWithDataIsLeftAlone) {
    TestBufferType bt;
    Graph g;
    alignas(64) static int8_t weights[64];
    tesk_tensor *w = g.leaf(64);
    w->data = weights;
    tesk_tensor *a = g.node(TESK_OP_DUP, 64, w);
    g.expand(a);

    tesk_gallocr_t galloc = tesk_gallocr_new(bt.get());
    ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, g.graph));
    EXPECT_EQ(w->data, (void *)weights);
    EXPECT_EQ(w->buffer, nullptr);
    EXPECT_EQ(offset_of(a), 0);
    EXPECT_EQ(tesk_gallocr_get_buffer_size(galloc, 0), 64u);
    tesk_gallocr_free(galloc);
}

// ---- buffers across graphs and ids ----------------------------------------------------

TEST(Gallocr, GraphsOfDifferentSizeReuseOneBuffer) {
    TestBufferType bt;
    tesk_gallocr_t galloc = tesk_gallocr_new(bt.get());

    auto build = [](Graph &g, int n, int64_t bytes) {
        tesk_tensor *t = g.leaf(bytes);
        for (int i = 0; i < n; i++) t = g.node(TESK_OP_DUP, bytes, t);
        g.expand(t);
    };

    Graph big;
    build(big, 3, 1024);
    ASSERT_TRUE(tesk_gallocr_reserve(galloc, big.graph));
    const size_t reserved = tesk_gallocr_get_buffer_size(galloc, 0);
    EXPECT_EQ(reserved, 2048u);
    EXPECT_EQ(bt.n_allocs, 1);

    Graph small;
    build(small, 5, 256);  // another node count: re-planned, same memory
    ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, small.graph));
    EXPECT_EQ(bt.n_allocs, 1);
    EXPECT_EQ(tesk_gallocr_get_buffer_size(galloc, 0), reserved);
    const tesk_backend_buffer_t buffer = small.graph->nodes[0]->buffer;

    Graph big2;
    build(big2, 3, 1024);
    ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, big2.graph));
    EXPECT_EQ(bt.n_allocs, 1);
    EXPECT_EQ(big2.graph->nodes[2]->buffer, buffer);

    // A graph of the same shape replays the plan: same addresses, same buffer.
    Graph big3;
    build(big3, 3, 1024);
    ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, big3.graph));
    for (int i = 0; i < 3; i++) EXPECT_EQ(big3.graph->nodes[i]->data, big2.graph->nodes[i]->data);
    EXPECT_EQ(bt.n_resets, 3);  // the buffer is reset before each graph is placed

    // Reserving less never shrinks the buffers.
    ASSERT_TRUE(tesk_gallocr_reserve(galloc, small.graph));
    EXPECT_EQ(tesk_gallocr_get_buffer_size(galloc, 0), reserved);
    EXPECT_EQ(bt.n_allocs, 1);
    tesk_gallocr_free(galloc);
    EXPECT_EQ(bt.n_frees, 1);
}

TEST(Gallocr, BufferIdsOfOneTypeShareMemory) {
    TestBufferType bt;
    tesk_backend_buffer_type_t bufts[2] = {bt.get(), bt.get()};
    tesk_gallocr_t galloc = tesk_gallocr_new_n(bufts, 2);

    Graph g;
    tesk_tensor *x = g.leaf(64);
    tesk_tensor *a = g.node(TESK_OP_DUP, 64, x);
    tesk_tensor *b = g.node(TESK_OP_DUP, 64, a);
    g.expand(b);
    const int node_ids[2] = {0, 1};
    const int leaf_ids[1] = {1};
    ASSERT_TRUE(tesk_gallocr_reserve_n(galloc, g.graph, node_ids, leaf_ids));
    EXPECT_EQ(bt.n_allocs, 1);
    EXPECT_EQ(tesk_gallocr_get_buffer_size(galloc, 0), 128u);
    EXPECT_EQ(tesk_gallocr_get_buffer_size(galloc, 1), 0u);  // counted once, under the first id
    ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, g.graph));
    EXPECT_EQ(a->buffer, b->buffer);
    EXPECT_EQ(x->data, b->data);
    tesk_gallocr_free(galloc);
    EXPECT_EQ(bt.n_frees, 1);
}

TEST(Gallocr, BufferIdsOfTwoTypes) {
    TestBufferType bt0("ZERO");
    TestBufferType bt1("ONE");
    tesk_backend_buffer_type_t bufts[2] = {bt0.get(), bt1.get()};
    tesk_gallocr_t galloc = tesk_gallocr_new_n(bufts, 2);

    Graph g;
    tesk_tensor *x = g.leaf(32);
    tesk_tensor *a = g.node(TESK_OP_DUP, 100, x);
    tesk_tensor *b = g.node(TESK_OP_DUP, 64, a);
    g.expand(b);
    const int node_ids[2] = {1, 0};
    const int leaf_ids[1] = {0};
    ASSERT_TRUE(tesk_gallocr_reserve_n(galloc, g.graph, node_ids, leaf_ids));
    EXPECT_EQ(tesk_gallocr_get_buffer_size(galloc, 0), 64u);   // x, then b in x's place
    EXPECT_EQ(tesk_gallocr_get_buffer_size(galloc, 1), 128u);  // a
    ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, g.graph));
    EXPECT_EQ(tesk_backend_buffer_get_type(x->buffer), bt0.get());
    EXPECT_EQ(tesk_backend_buffer_get_type(a->buffer), bt1.get());
    EXPECT_EQ(tesk_backend_buffer_get_type(b->buffer), bt0.get());

    // A graph that no longer matches the plan cannot be re-planned without
    // its ids: nothing is placed.
    Graph other;
    tesk_tensor *y = other.leaf(32);
    tesk_tensor *c = other.node(TESK_OP_DUP, 32, y);
    other.expand(c);
    EXPECT_FALSE(tesk_gallocr_alloc_graph(galloc, other.graph));
    EXPECT_EQ(y->data, nullptr);
    EXPECT_EQ(c->data, nullptr);
    tesk_gallocr_free(galloc);
}

TEST(Gallocr, GrownTensorTriggersReplanning) {
    TestBufferType bt;
    tesk_gallocr_t galloc = tesk_gallocr_new(bt.get());
    Graph g1;
    tesk_tensor *x = g1.leaf(64);
    g1.expand(g1.node(TESK_OP_DUP, 64, x));
    ASSERT_TRUE(tesk_gallocr_reserve(galloc, g1.graph));
    EXPECT_EQ(tesk_gallocr_get_buffer_size(galloc, 0), 128u);

    // Same node count, bigger node: the plan is stale and is made again.
    Graph g2;
    tesk_tensor *y = g2.leaf(64);
    tesk_tensor *n = g2.node(TESK_OP_DUP, 1000, y);
    g2.expand(n);
    ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, g2.graph));
    EXPECT_EQ(tesk_gallocr_get_buffer_size(galloc, 0), 64u + 1024u);
    EXPECT_EQ(bt.n_allocs, 2);
    EXPECT_FALSE(overlap(y, n));
    tesk_gallocr_free(galloc);
}

// ---- sizes without allocation ----------------------------------------------------------

TEST(Gallocr, ReserveSizeAllocatesNothing) {
    TestBufferType bt0("ZERO");
    TestBufferType bt1("ONE");
    tesk_backend_buffer_type_t bufts[3] = {bt0.get(), bt1.get(), bt0.get()};
    tesk_gallocr_t galloc = tesk_gallocr_new_n(bufts, 3);

    Chain ch;
    const int node_ids[3] = {2, 1, 1};
    const int leaf_ids[1] = {0};
    size_t sizes[3] = {7, 7, 7};
    tesk_gallocr_reserve_n_size(galloc, ch.g.graph, node_ids, leaf_ids, sizes);
    EXPECT_EQ(sizes[0], 192u);  // x(64) and a(128) never live apart
    EXPECT_EQ(sizes[1], 288u);  // b(64) is still read while c(224) is placed
    EXPECT_EQ(sizes[2], 192u);  // shares its type, reports the same sum
    EXPECT_EQ(bt0.n_allocs + bt1.n_allocs, 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(tesk_gallocr_get_buffer_size(galloc, i), 0u);

    // No buffer exists behind the recorded plan: allocation must refuse
    // rather than place tensors into missing memory.
    EXPECT_FALSE(tesk_gallocr_alloc_graph(galloc, ch.g.graph));
    EXPECT_EQ(ch.a->data, nullptr);
    tesk_gallocr_free(galloc);
}

TEST(Gallocr, AllocGraphAfterReserveSizeWithOneBuffer) {
    TestBufferType bt;
    tesk_gallocr_t galloc = tesk_gallocr_new(bt.get());

    Chain small;
    ASSERT_TRUE(tesk_gallocr_reserve(galloc, small.g.graph));
    EXPECT_EQ(bt.n_allocs, 1);

    // Measuring a bigger graph drops the buffer it outgrew, yet the plan
    // matches that graph; allocating it re-plans and gets new memory.
    Graph big;
    tesk_tensor *t = big.leaf(40);
    for (int i = 0; i < 3; i++) t = big.node(TESK_OP_DUP, 1000, t);
    big.expand(t);
    size_t size = 0;
    tesk_gallocr_reserve_n_size(galloc, big.graph, nullptr, nullptr, &size);
    EXPECT_EQ(size, 64u + 2048u);
    EXPECT_EQ(tesk_gallocr_get_buffer_size(galloc, 0), 0u);
    EXPECT_EQ(bt.n_frees, 1);

    ASSERT_TRUE(tesk_gallocr_alloc_graph(galloc, big.graph));
    EXPECT_EQ(tesk_gallocr_get_buffer_size(galloc, 0), size);
    EXPECT_EQ(bt.n_allocs, 2);
    for (int i = 0; i < 3; i++) EXPECT_NE(big.graph->nodes[i]->data, nullptr);
    tesk_gallocr_free(galloc);
}

// ---- failures ------------------------------------------------------------------------

TEST(Gallocr, FailedTensorInitialisationIsReported) {
    TestBufferType bt;
    bt.init_status = TESK_STATUS_FAILED;
    tesk_gallocr_t galloc = tesk_gallocr_new(bt.get());
    Chain ch;
    ASSERT_TRUE(tesk_gallocr_reserve(galloc, ch.g.graph));
    LogCapture log;
    EXPECT_FALSE(tesk_gallocr_alloc_graph(galloc, ch.g.graph));
    EXPECT_EQ(bt.n_inits, 1);  // stops at the first failure
    EXPECT_TRUE(log.has("tesk_gallocr_alloc_graph: failed to initialize tensor"));
    tesk_gallocr_free(galloc);
}

TEST(Gallocr, BufferAllocationFailureLeavesAllocatorUsable) {
    TestBufferType bt;
    tesk_backend_buffer_type_t bufts[2] = {bt.get(), bt.get()};
    tesk_gallocr_t galloc = tesk_gallocr_new_n(bufts, 2);

    Graph small;
    small.expand(small.node(TESK_OP_DUP, 64, small.leaf(64)));
    ASSERT_TRUE(tesk_gallocr_reserve(galloc, small.graph));

    Chain ch;
    bt.fail_alloc = true;
    {
        LogCapture log;
        EXPECT_FALSE(tesk_gallocr_reserve(galloc, ch.g.graph));
        EXPECT_TRUE(log.has("tesk_gallocr_reserve_n_impl: failed to allocate TEST buffer of size 288\n"));
    }
    // The old shared buffer is gone under both ids.
    EXPECT_EQ(tesk_gallocr_get_buffer_size(galloc, 0), 0u);
    EXPECT_EQ(tesk_gallocr_get_buffer_size(galloc, 1), 0u);
    EXPECT_EQ(bt.n_frees, 1);

    bt.fail_alloc = false;
    ASSERT_TRUE(tesk_gallocr_reserve(galloc, ch.g.graph));
    EXPECT_EQ(tesk_gallocr_get_buffer_size(galloc, 0), 288u);
    tesk_gallocr_free(galloc);
    EXPECT_EQ(bt.n_frees, bt.n_allocs);
}

TEST(GallocrDeath, BadBufferId) {
    TestBufferType bt;
    tesk_gallocr_t galloc = tesk_gallocr_new(bt.get());
    EXPECT_DEATH(tesk_gallocr_get_buffer_size(galloc, 1),
                 HasSubstr("TESK_ASSERT(buffer_id >= 0 && buffer_id < galloc->n_buffers) failed"));
    tesk_gallocr_free(galloc);
    tesk_gallocr_free(nullptr);
}

// ---- whole contexts ------------------------------------------------------------------------

TEST(CtxAlloc, PlacesEveryTensor) {
    TestBackend be("BE");
    Graph g;
    tesk_tensor *a = g.leaf(10);
    tesk_tensor *b = g.leaf(100);
    tesk_tensor *v = tesk_view_tensor(g.ctx, b);

    const size_t size = tesk_backend_alloc_ctx_tensors_from_buft_size(g.ctx, be.buffer_type.get());
    EXPECT_EQ(size, 32u + 128u);
    EXPECT_EQ(be.buffer_type.n_allocs, 0);

    tesk_backend_buffer_t buffer = tesk_backend_alloc_ctx_tensors(g.ctx, be.get());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(tesk_backend_buffer_get_size(buffer), size);
    EXPECT_EQ(a->buffer, buffer);
    EXPECT_EQ(b->buffer, buffer);
    EXPECT_EQ(v->data, b->data);
    EXPECT_FALSE(overlap(a, b));
    tesk_backend_buffer_free(buffer);
}

TEST(CtxAlloc, EmptyContextAllocatesNothing) {
    TestBufferType bt;
    Graph g;  // holds a graph object, no tensors
    EXPECT_EQ(tesk_backend_alloc_ctx_tensors_from_buft(g.ctx, bt.get()), nullptr);
    EXPECT_EQ(tesk_backend_alloc_ctx_tensors_from_buft_size(g.ctx, bt.get()), 0u);
    EXPECT_EQ(bt.n_allocs, 0);
}

TEST(CtxAllocDeath, NeedsNoAllocContext) {
    TestBufferType bt;
    tesk_context *ctx = tesk_context_create({1024, nullptr, false});
    EXPECT_DEATH(tesk_backend_alloc_ctx_tensors_from_buft(ctx, bt.get()),
                 HasSubstr("TESK_ASSERT(tesk_get_no_alloc(ctx) == true) failed"));
    tesk_context_free(ctx);
}

}  // namespace
