// Backend scheduler: node assignment and splitting over a "GPU" that refuses
// some operations and a CPU backend, input copies, results against a scalar
// reference and a single-backend run, the evaluation callback, failures,
// partial expert copies, dependencies reported by backends, pipelined copies
// and graphs larger than the scheduler's initial tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "sched_backends.h"
#include "tesk-alloc.h"

using tesk_test::PickyBackend;
using tesk_test::ScalarBackend;

namespace {

using CtxPtr = std::unique_ptr<tesk_context, void (*)(tesk_context *)>;

// The size counts only tensor and graph overheads, so data is placed later by backend buffers or
// by the scheduler's allocation.
CtxPtr meta_ctx(size_t n_tensors, size_t graph_size = 256) {
    tesk_init_params params = {
        n_tensors * tesk_tensor_overhead() + tesk_graph_overhead_sized(graph_size, false), nullptr, true};
    return CtxPtr(tesk_context_create(params), tesk_context_free);
}

// Quarter steps between -1.25 and 1.25: products and short sums stay exact.
std::vector<float> values(size_t n, int seed) {
    std::vector<float> v(n);
    // (i * 7 + seed * 13) % 11 lies in 0..10, and minus 5 times 0.25 gives -1.25..1.25. For
    // example, i = 0 and seed 1 give 13 % 11 = 2, then -3 * 0.25 = -0.75. Results can therefore be
    // compared with EXPECT_EQ.
    for (size_t i = 0; i < n; i++) v[i] = (float)((int)((i * 7 + (size_t)seed * 13) % 11) - 5) * 0.25f;
    return v;
}

void set_f32(tesk_tensor *t, const std::vector<float> &v) {
    // ASSERT only returns from this helper; the calling test then keeps running with the failure
    // recorded.
    ASSERT_EQ(tesk_nbytes(t), v.size() * sizeof(float));
    tesk_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

std::vector<float> get_f32(const tesk_tensor *t) {
    std::vector<float> v(tesk_nelements(t));
    tesk_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Weights in one buffer of usage WEIGHTS, with their host values kept.
struct Weights {
    CtxPtr ctx = meta_ctx(16);
    tesk_backend_buffer_t buf = nullptr;
    std::map<std::string, std::vector<float>> host;

    tesk_tensor *add(const char *name, int64_t ne0, int64_t ne1, int64_t ne2 = 1) {
        tesk_tensor *t = tesk_new_tensor_3d(ctx.get(), TESK_TYPE_F32, ne0, ne1, ne2);
        tesk_set_name(t, name);
        return t;
    }
    // All of the context's tensors share one buffer. The WEIGHTS usage is what lets the scheduler
    // place nodes beside these tensors. Seeds rise in creation order, so each tensor gets
    // different values, and host keeps them for the references.
    void alloc(tesk_backend_buffer_type_t buft) {
        buf = tesk_backend_alloc_ctx_tensors_from_buft(ctx.get(), buft);
        ASSERT_NE(buf, nullptr);
        tesk_backend_buffer_set_usage(buf, TESK_BACKEND_BUFFER_USAGE_WEIGHTS);
        int seed = 1;
        for (tesk_tensor *t = tesk_get_first_tensor(ctx.get()); t; t = tesk_get_next_tensor(ctx.get(), t)) {
            host[t->name] = values(tesk_nelements(t), seed++);
            set_f32(t, host[t->name]);
        }
    }
    // buf is still null when alloc never ran.
    ~Weights() { tesk_backend_buffer_free(buf); }
};

// The model of most tests:
//   h1 = W1 x (MUL_MAT), h2 = h1 + b1, h3 = h2 * h2, y = W2 h3 (MUL_MAT),
//   out = transpose(y) + y.
// With a GPU that refuses MUL_MAT and the weights in its memory, the splits
// are CPU [h1], GPU [h2 h3], CPU [y yt], GPU [out].
struct Model {
    Weights w;
    tesk_tensor *W1, *b1, *W2;
    // W1 maps 5 inputs to 4 outputs, b1 adds to those 4, and W2 maps them to 3.
    explicit Model(tesk_backend_buffer_type_t buft) {
        W1 = w.add("W1", 5, 4);
        b1 = w.add("b1", 4, 1);
        W2 = w.add("W2", 4, 3);
        w.alloc(buft);
    }

    // Element (k, i) of a matrix lies at k + ne0 * i, so x holds three columns of five. The last
    // loop adds each element of y to its mirror, as out = transpose(y) + y does.
    std::vector<float> reference(const std::vector<float> &x) const {
        const std::vector<float> &w1 = w.host.at("W1"), &bb = w.host.at("b1"), &w2 = w.host.at("W2");
        std::vector<float> h3(4 * 3), y(3 * 3), out(3 * 3);
        for (int j = 0; j < 3; j++)
            for (int i = 0; i < 4; i++) {
                float h1 = 0.0f;
                for (int k = 0; k < 5; k++) h1 += w1[k + 5 * i] * x[k + 5 * j];
                const float h2 = h1 + bb[i];
                h3[i + 4 * j] = h2 * h2;
            }
        for (int j = 0; j < 3; j++)
            for (int i = 0; i < 3; i++) {
                float s = 0.0f;
                for (int k = 0; k < 4; k++) s += w2[k + 4 * i] * h3[k + 4 * j];
                y[i + 3 * j] = s;
            }
        for (int j = 0; j < 3; j++)
            for (int i = 0; i < 3; i++) out[i + 3 * j] = y[j + 3 * i] + y[i + 3 * j];
        return out;
    }
};

struct Graph {
    CtxPtr ctx = meta_ctx(64);
    tesk_cgraph *gf;
    tesk_tensor *x, *h1, *h2, *h3, *y, *yt, *out;

    explicit Graph(Model &m) {
        tesk_context *c = ctx.get();
        // x is marked as an input, so its memory comes from the scheduler and it can be written
        // only after allocation.
        x = tesk_set_name(tesk_new_tensor_2d(c, TESK_TYPE_F32, 5, 3), "x");
        tesk_set_input(x);
        h1 = tesk_set_name(tesk_mul_mat(c, m.W1, x), "h1");
        h2 = tesk_set_name(tesk_add(c, h1, m.b1), "h2");
        h3 = tesk_set_name(tesk_mul(c, h2, h2), "h3");
        y = tesk_set_name(tesk_mul_mat(c, m.W2, h3), "y");
        // yt is a transposing view of y, with strides of its own.
        yt = tesk_set_name(tesk_transpose(c, y), "yt");
        out = tesk_set_name(tesk_add(c, yt, y), "out");
        tesk_set_output(out);
        gf = tesk_new_graph_sized(c, 256, false);
        tesk_build_forward_expand(gf, out);
    }
};

// Two backends: a GPU refusing MUL_MAT first, the CPU last.
struct TwoBackends {
    PickyBackend gpu{"GPU"};
    ScalarBackend cpu{"CPU"};
    tesk_backend_sched_t sched = nullptr;

    // Backend order matters: the CPU has to come last. parallel turns on pipelined copies, and
    // graph_size sizes the scheduler's initial tables.
    explicit TwoBackends(bool op_offload = true, bool parallel = false, size_t graph_size = 256) {
        tesk_backend_t backends[2] = {gpu.get(), cpu.get()};
        sched = tesk_backend_sched_new(backends, nullptr, 2, graph_size, parallel, op_offload);
    }
    ~TwoBackends() { tesk_backend_sched_free(sched); }
    // The result is null for a tensor the scheduler has not placed, as after a reset.
    tesk_backend_t backend_of(tesk_tensor *t) { return tesk_backend_sched_get_tensor_backend(sched, t); }
};

// Allocates, writes x, computes and reads `out`; resets afterwards.
std::vector<float> run(tesk_backend_sched_t sched, Graph &g, const std::vector<float> &x) {
    // Allocation must come before the write to x, which has no memory until then. The reset at the
    // end lets the next alloc_graph succeed instead of stopping on the is_alloc check.
    EXPECT_TRUE(tesk_backend_sched_alloc_graph(sched, g.gf));
    set_f32(g.x, x);
    EXPECT_EQ(tesk_backend_sched_graph_compute(sched, g.gf), TESK_STATUS_SUCCESS);
    std::vector<float> out = get_f32(g.out);
    tesk_backend_sched_reset(sched);
    return out;
}

// ---- assignment and splitting ------------------------------------------------------------------

TEST(Sched, OneBackendTakesEveryNodeInOneSplit) {
    ScalarBackend cpu("CPU");
    tesk_backend_t backends[1] = {cpu.get()};
    tesk_backend_sched_t sched = tesk_backend_sched_new(backends, nullptr, 1, 256, false, true);
    EXPECT_EQ(tesk_backend_sched_get_n_backends(sched), 1);
    EXPECT_EQ(tesk_backend_sched_get_backend(sched, 0), cpu.get());
    // Without pipelined copies there is a single copy slot.
    EXPECT_EQ(tesk_backend_sched_get_n_copies(sched), 1);
    EXPECT_EQ(tesk_backend_sched_get_buffer_type(sched, cpu.get()), cpu.buft());

    Model m(cpu.buft());
    Graph g(m);
    const std::vector<float> x = values(15, 7);
    EXPECT_EQ(run(sched, g, x), m.reference(x));
    // One backend leaves nothing to split, so there is one split and one compute call.
    EXPECT_EQ(tesk_backend_sched_get_n_splits(sched), 1);
    EXPECT_EQ(cpu.n_graph_computes, 1);
    // No source was redirected to a copy.
    EXPECT_EQ(g.h1->src[0], m.W1);
    EXPECT_EQ(g.y->src[1], g.h3);
    EXPECT_GT(tesk_backend_sched_get_buffer_size(sched, cpu.get()), 0u);
    tesk_backend_sched_free(sched);
}

TEST(Sched, AssignsNodesAndCopiesInputsOfOtherBackends) {
    TwoBackends b;
    Model m(b.gpu.buft());
    Graph g(m);
    tesk_backend_sched_split_graph(b.sched, g.gf);

    // MUL_MAT cannot run on the GPU, and the CPU cannot read GPU memory.
    EXPECT_EQ(b.backend_of(g.x), b.cpu.get());
    EXPECT_EQ(b.backend_of(m.W1), b.gpu.get());
    // h1 runs on the CPU because the GPU refuses MUL_MAT. h2 follows b1 onto the GPU and h3
    // follows h2. y is refused again, and the view yt stays with y.
    EXPECT_EQ(b.backend_of(g.h1), b.cpu.get());
    EXPECT_EQ(b.backend_of(g.h2), b.gpu.get());
    EXPECT_EQ(b.backend_of(g.h3), b.gpu.get());
    EXPECT_EQ(b.backend_of(g.y), b.cpu.get());
    EXPECT_EQ(b.backend_of(g.yt), b.cpu.get());
    EXPECT_EQ(b.backend_of(g.out), b.gpu.get());
    EXPECT_EQ(tesk_backend_sched_get_n_splits(b.sched), 4);

    // Sources from the other backend's memory are read through copies.
    EXPECT_STREQ(g.h1->src[0]->name, "CPU#W1#0");
    EXPECT_EQ(g.h1->src[1], g.x);
    EXPECT_STREQ(g.h2->src[0]->name, "GPU#h1#0");
    EXPECT_EQ(g.h2->src[1], m.b1);
    EXPECT_EQ(g.h3->src[0], g.h2);
    EXPECT_STREQ(g.y->src[0]->name, "CPU#W2#0");
    EXPECT_STREQ(g.y->src[1]->name, "CPU#h3#0");
    EXPECT_STREQ(g.out->src[0]->name, "GPU#yt#0");
    EXPECT_STREQ(g.out->src[1]->name, "GPU#y#0");
    // A copy of a view keeps the view's strides.
    EXPECT_EQ(g.out->src[0]->nb[0], g.yt->nb[0]);
    EXPECT_EQ(g.out->src[0]->nb[1], g.yt->nb[1]);
    EXPECT_EQ(g.out->src[0]->view_src, nullptr);
}

TEST(Sched, MixedRunEqualsSingleBackendRunAndReference) {
    const std::vector<float> x = values(15, 3);

    ScalarBackend solo("CPU");
    tesk_backend_t one[1] = {solo.get()};
    tesk_backend_sched_t single = tesk_backend_sched_new(one, nullptr, 1, 256, false, true);
    Model m1(solo.buft());
    Graph g1(m1);
    const std::vector<float> expected = run(single, g1, x);
    tesk_backend_sched_free(single);
    EXPECT_EQ(expected, m1.reference(x));

    TwoBackends b;
    Model m2(b.gpu.buft());
    Graph g2(m2);
    ASSERT_TRUE(tesk_backend_sched_alloc_graph(b.sched, g2.gf));
    set_f32(g2.x, x);
    ASSERT_EQ(tesk_backend_sched_graph_compute(b.sched, g2.gf), TESK_STATUS_SUCCESS);
    EXPECT_EQ(get_f32(g2.out), expected);
    // yt is a view and does no computing of its own, so it is absent from both logs.
    EXPECT_EQ(b.cpu.computed, (std::vector<std::string>{"h1", "y"}));
    EXPECT_EQ(b.gpu.computed, (std::vector<std::string>{"h2", "h3", "out"}));

    // Computing again without a reset reuses the split and the allocation.
    const std::vector<float> x2 = values(15, 5);
    set_f32(g2.x, x2);
    ASSERT_EQ(tesk_backend_sched_graph_compute(b.sched, g2.gf), TESK_STATUS_SUCCESS);
    EXPECT_EQ(get_f32(g2.out), m2.reference(x2));
    // Two CPU splits per computation over two computations make four calls.
    EXPECT_EQ(b.cpu.n_graph_computes, 4);

    // A fresh graph after a reset.
    tesk_backend_sched_reset(b.sched);
    Graph g3(m2);
    EXPECT_EQ(run(b.sched, g3, x2), m2.reference(x2));
}

// Splitting again without a reset re-creates the context that held the
// earlier copies; the new graph must get copies of its own.
TEST(Sched, SplittingAgainWithoutResetMakesFreshCopies) {
    TwoBackends b;
    Model m(b.gpu.buft());
    Graph g1(m);
    tesk_backend_sched_split_graph(b.sched, g1.gf);
    Graph g2(m);
    const std::vector<float> x = values(15, 6);
    EXPECT_EQ(run(b.sched, g2, x), m.reference(x));
    // g2's sources must point at copies made for g2, not at those of g1's split.
    EXPECT_STREQ(g2.h1->src[0]->name, "CPU#W1#0");
}

TEST(Sched, WeightsInCpuMemoryGoToAnOffloadingBackendOnlyWithOpOffload) {
    struct Case {
        bool op_offload;
        bool device_offloads;
        const char *expected;
    };
    // Only the pair of op_offload and a device that accepts offloading moves h1 next to the
    // CPU-resident weights onto the GPU.
    const Case cases[] = {
        {true, true, "GPU"},
        {false, true, "CPU"},
        {true, false, "CPU"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("op_offload=") + (c.op_offload ? "1" : "0") +
                     " offloads=" + (c.device_offloads ? "1" : "0"));
        TwoBackends b(c.op_offload);
        b.gpu.refused.clear();
        b.gpu.offload = c.device_offloads;
        Model m(b.cpu.buft());
        Graph g(m);
        tesk_backend_sched_split_graph(b.sched, g.gf);
        EXPECT_STREQ(tesk_backend_name(b.backend_of(g.h1)), c.expected);
    }
}

// A node without weights between a GPU node and a CPU node.
TEST(Sched, GapBetweenGpuAndCpuNodesGoesToTheGpu) {
    TwoBackends b;
    Weights gw, cw;
    tesk_tensor *wg = gw.add("wg", 4, 4);
    gw.alloc(b.gpu.buft());
    tesk_tensor *wc = cw.add("wc", 4, 4);
    cw.alloc(b.cpu.buft());

    CtxPtr ctx = meta_ctx(32);
    tesk_tensor *x = tesk_set_name(tesk_new_tensor_2d(ctx.get(), TESK_TYPE_F32, 4, 4), "x");
    tesk_set_input(x);
    tesk_tensor *a = tesk_set_name(tesk_add(ctx.get(), x, wg), "a");       // GPU by its weights
    // gap1 and gap2 take the backend of their GPU producer a, not that of the CPU consumer c, so
    // the graph needs only two splits.
    tesk_tensor *gap1 = tesk_set_name(tesk_mul(ctx.get(), a, a), "gap1");  // no weights
    tesk_tensor *gap2 = tesk_set_name(tesk_add(ctx.get(), gap1, a), "gap2");
    tesk_tensor *c = tesk_set_name(tesk_mul_mat(ctx.get(), wc, gap2), "c");  // CPU by its weights
    tesk_cgraph *gf = tesk_new_graph_sized(ctx.get(), 64, false);
    tesk_build_forward_expand(gf, c);

    tesk_backend_sched_split_graph(b.sched, gf);
    EXPECT_EQ(b.backend_of(a), b.gpu.get());
    EXPECT_EQ(b.backend_of(gap1), b.gpu.get());
    EXPECT_EQ(b.backend_of(gap2), b.gpu.get());
    EXPECT_EQ(b.backend_of(c), b.cpu.get());
    EXPECT_EQ(tesk_backend_sched_get_n_splits(b.sched), 2);
}

// ROPE is never placed by the weight-like tables it reads; it follows its
// neighbours. A MUL reading the same GPU weights goes to the GPU.
TEST(Sched, RopeIsNotPlacedByItsWeights) {
    for (tesk_op op : {TESK_OP_ROPE, TESK_OP_MUL}) {
        SCOPED_TRACE(tesk_op_name(op));
        TwoBackends b;
        b.gpu.refused = {TESK_OP_MUL_MAT};
        Weights gw, cw;
        tesk_tensor *freq = gw.add("freq", 4, 4);
        gw.alloc(b.gpu.buft());
        tesk_tensor *wc = cw.add("wc", 4, 4);
        cw.alloc(b.cpu.buft());

        CtxPtr ctx = meta_ctx(32);
        tesk_tensor *x = tesk_new_tensor_2d(ctx.get(), TESK_TYPE_F32, 4, 4);
        tesk_set_input(x);
        tesk_tensor *c = tesk_mul_mat(ctx.get(), wc, x);
        // r copies c's shape and is rewired by hand: it reads c from the CPU and freq from the GPU
        // weights.
        tesk_tensor *r = tesk_dup_tensor(ctx.get(), c);
        r->op = op;
        r->src[0] = c;
        r->src[1] = freq;
        tesk_cgraph *gf = tesk_new_graph_sized(ctx.get(), 64, false);
        tesk_build_forward_expand(gf, r);

        tesk_backend_sched_split_graph(b.sched, gf);
        EXPECT_EQ(b.backend_of(c), b.cpu.get());
        // MUL follows freq's buffer onto the GPU, while ROPE stays with c on the CPU.
        EXPECT_EQ(b.backend_of(r), op == TESK_OP_ROPE ? b.cpu.get() : b.gpu.get());
    }
}

TEST(Sched, SourceOnMemoryTheBackendCanReadIsNotCopied) {
    TwoBackends b;
    // The GPU may read CPU buffers directly, which removes the copy of h1 but not the copy of W1.
    b.gpu.readable = {b.cpu.buft()};
    Model m(b.gpu.buft());
    Graph g(m);
    tesk_backend_sched_split_graph(b.sched, g.gf);
    // h1 runs on the CPU; the GPU reads its result in place.
    EXPECT_EQ(b.backend_of(g.h1), b.cpu.get());
    EXPECT_EQ(b.backend_of(g.h2), b.gpu.get());
    EXPECT_EQ(g.h2->src[0], g.h1);
    // The CPU still cannot read GPU memory.
    EXPECT_STREQ(g.h1->src[0]->name, "CPU#W1#0");
}

TEST(Sched, BackendsSharingABufferTypeShareOneComputeBuffer) {
    PickyBackend gpu("GPU");
    ScalarBackend cpu("CPU");
    gpu.readable = {cpu.buft()};
    tesk_backend_t backends[2] = {gpu.get(), cpu.get()};
    // Both backends get the CPU buffer type. The shared compute buffer is then reported under the
    // first backend, the GPU, while the CPU reports zero.
    tesk_backend_buffer_type_t bufts[2] = {cpu.buft(), cpu.buft()};
    tesk_backend_sched_t sched = tesk_backend_sched_new(backends, bufts, 2, 256, false, true);
    EXPECT_EQ(tesk_backend_sched_get_buffer_type(sched, gpu.get()), cpu.buft());

    Model m(cpu.buft());
    Graph g(m);
    const std::vector<float> x = values(15, 2);
    EXPECT_EQ(run(sched, g, x), m.reference(x));
    EXPECT_GT(tesk_backend_sched_get_buffer_size(sched, gpu.get()), 0u);
    EXPECT_EQ(tesk_backend_sched_get_buffer_size(sched, cpu.get()), 0u);
    tesk_backend_sched_free(sched);
}

TEST(Sched, SourceReadByThreeNodesOfASplitIsCopiedOnce) {
    TwoBackends b;
    Weights gw;
    tesk_tensor *bias = gw.add("bias", 4, 2);
    gw.alloc(b.gpu.buft());
    Weights cw;
    tesk_tensor *wc = cw.add("wc", 4, 4);
    cw.alloc(b.cpu.buft());

    CtxPtr ctx = meta_ctx(32);
    tesk_context *c = ctx.get();
    tesk_tensor *x = tesk_new_tensor_2d(c, TESK_TYPE_F32, 4, 2);
    tesk_set_input(x);
    tesk_tensor *p = tesk_set_name(tesk_mul_mat(c, wc, x), "p");  // CPU
    tesk_tensor *u1 = tesk_add(c, p, bias);                       // GPU, reads p
    tesk_tensor *u2 = tesk_mul(c, u1, p);                         // reads p
    tesk_tensor *u3 = tesk_add(c, u2, p);                         // reads p
    tesk_set_output(u3);
    tesk_cgraph *gf = tesk_new_graph_sized(c, 64, false);
    tesk_build_forward_expand(gf, u3);

    ASSERT_TRUE(tesk_backend_sched_alloc_graph(b.sched, gf));
    EXPECT_EQ(tesk_backend_sched_get_n_splits(b.sched), 2);
    // All three GPU readers of p share one copy, so the split holds a single input.
    EXPECT_STREQ(u1->src[0]->name, "GPU#p#0");
    EXPECT_EQ(u2->src[1], u1->src[0]);
    EXPECT_EQ(u3->src[1], u1->src[0]);

    const std::vector<float> xv = values(8, 4);
    set_f32(x, xv);
    ASSERT_EQ(tesk_backend_sched_graph_compute(b.sched, gf), TESK_STATUS_SUCCESS);
    const std::vector<float> w = cw.host.at("wc"), bv = gw.host.at("bias");
    const std::vector<float> got = get_f32(u3);
    for (int j = 0; j < 2; j++)
        for (int i = 0; i < 4; i++) {
            float pv = 0.0f;
            for (int k = 0; k < 4; k++) pv += w[k + 4 * i] * xv[k + 4 * j];
            // bias is 4 by 2, so each column j adds its own bias column.
            const float v1 = pv + bv[i + 4 * j];
            EXPECT_EQ(got[i + 4 * j], v1 * pv + pv);
        }
}

TEST(Sched, PinnedTensorKeepsItsBackendUntilReset) {
    TwoBackends b;
    Model m(b.cpu.buft());
    Graph g(m);
    // The pin is set before any split. It survives split_graph while h2 goes elsewhere, and reset
    // clears it.
    tesk_backend_sched_set_tensor_backend(b.sched, g.h3, b.gpu.get());
    EXPECT_EQ(b.backend_of(g.h3), b.gpu.get());
    tesk_backend_sched_split_graph(b.sched, g.gf);
    EXPECT_EQ(b.backend_of(g.h2), b.cpu.get());
    EXPECT_EQ(b.backend_of(g.h3), b.gpu.get());
    tesk_backend_sched_reset(b.sched);
    EXPECT_EQ(b.backend_of(g.h3), nullptr);
}

TEST(SchedDeathTest, BrokenContractsStopTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The last backend must be the CPU.
    EXPECT_DEATH(
        {
            PickyBackend gpu("GPU");
            tesk_backend_t backends[1] = {gpu.get()};
            tesk_backend_sched_new(backends, nullptr, 1, 16, false, true);
        },
        "TESK_BACKEND_DEVICE_TYPE_CPU");
    // A node no backend runs.
    EXPECT_DEATH(
        {
            TwoBackends b;
            b.gpu.refused = {TESK_OP_MUL_MAT};
            b.cpu.refused = {TESK_OP_MUL_MAT};
            Model m(b.cpu.buft());
            Graph g(m);
            tesk_backend_sched_split_graph(b.sched, g.gf);
        },
        "\\*cur_backend_id != -1");
    // A tensor placed in memory whose backend cannot run its operation.
    EXPECT_DEATH(
        {
            TwoBackends b;
            Weights gw;
            tesk_tensor *t = gw.add("stuck", 4, 4);
            tesk_tensor *s0 = gw.add("s0", 4, 4);
            gw.alloc(b.gpu.buft());
            t->op = TESK_OP_MUL_MAT;
            t->src[0] = s0;
            t->src[1] = s0;
            CtxPtr ctx = meta_ctx(8);
            tesk_cgraph *gf = tesk_new_graph_sized(ctx.get(), 16, false);
            tesk_build_forward_expand(gf, t);
            tesk_backend_sched_split_graph(b.sched, gf);
        },
        "pre-allocated tensor \\(stuck\\) in a buffer \\(GPU\\) that cannot run the operation \\(MUL_MAT\\)");
    // Allocating twice without a reset.
    EXPECT_DEATH(
        {
            TwoBackends b;
            Model m(b.gpu.buft());
            Graph g(m);
            tesk_backend_sched_alloc_graph(b.sched, g.gf);
            tesk_backend_sched_alloc_graph(b.sched, g.gf);
        },
        "!sched->is_alloc");
}

// ---- computing, the evaluation callback and failures ------------------------------------------

struct Watcher {
    // asked lists the nodes the callback was asked about, shown those whose results it saw, and
    // seen the values of each shown node other than transposed views.
    std::vector<std::string> asked;
    std::vector<std::string> shown;
    std::map<std::string, std::vector<float>> seen;
    bool want_all = false;
    std::string stop_at;  // returning false after this node

    // In the asking phase, the return value says whether to see the node's result. After the node
    // runs, returning false stops the computation.
    static bool callback(tesk_tensor *t, bool ask, void *user_data) {
        Watcher *w = static_cast<Watcher *>(user_data);
        if (ask) {
            w->asked.push_back(t->name);
            return w->want_all;
        }
        w->shown.push_back(t->name);
        if (t->op != TESK_OP_TRANSPOSE) w->seen[t->name] = get_f32(t);
        return w->stop_at != t->name;
    }
};

TEST(Sched, EvalCallbackThatNeverAsksComputesEachSplitAtOnce) {
    TwoBackends b;
    Model m(b.gpu.buft());
    Graph g(m);
    Watcher w;
    tesk_backend_sched_set_eval_callback(b.sched, Watcher::callback, &w);
    const std::vector<float> x = values(15, 1);
    EXPECT_EQ(run(b.sched, g, x), m.reference(x));
    // Every non-input node is asked about in graph order, the view yt included.
    EXPECT_EQ(w.asked, (std::vector<std::string>{"h1", "h2", "h3", "y", "yt", "out"}));
    EXPECT_TRUE(w.shown.empty());
    // No node was wanted, so each of the four splits runs in one call: two on each backend.
    EXPECT_EQ(b.cpu.n_graph_computes, 2);
    EXPECT_EQ(b.gpu.n_graph_computes, 2);
}

TEST(Sched, EvalCallbackThatAsksForEveryNodeSeesEachResult) {
    TwoBackends b;
    Model m(b.gpu.buft());
    Graph g(m);
    Watcher w;
    w.want_all = true;
    tesk_backend_sched_set_eval_callback(b.sched, Watcher::callback, &w);
    const std::vector<float> x = values(15, 9);
    const std::vector<float> expected = m.reference(x);
    EXPECT_EQ(run(b.sched, g, x), expected);
    EXPECT_EQ(w.shown, (std::vector<std::string>{"h1", "h2", "h3", "y", "yt", "out"}));
    EXPECT_EQ(w.seen["out"], expected);
    // Each wanted node ends a run of nodes. The CPU splits [h1] and [y yt] take three calls, and
    // the GPU splits [h2 h3] and [out] also take three.
    EXPECT_EQ(b.cpu.n_graph_computes, 3);
    EXPECT_EQ(b.gpu.n_graph_computes, 3);
}

TEST(Sched, EvalCallbackAskingToStopEndsTheComputationAsAborted) {
    TwoBackends b;
    Model m(b.gpu.buft());
    Graph g(m);
    Watcher w;
    w.want_all = true;
    w.stop_at = "h2";
    tesk_backend_sched_set_eval_callback(b.sched, Watcher::callback, &w);
    ASSERT_TRUE(tesk_backend_sched_alloc_graph(b.sched, g.gf));
    set_f32(g.x, values(15, 2));
    EXPECT_EQ(tesk_backend_sched_graph_compute(b.sched, g.gf), TESK_STATUS_ABORTED);
    // Nothing after the stop ran, on either backend.
    EXPECT_EQ(b.gpu.computed, (std::vector<std::string>{"h2"}));
    EXPECT_EQ(b.cpu.computed, (std::vector<std::string>{"h1"}));
}

TEST(Sched, BackendFailureEndsTheComputationWithItsStatus) {
    struct Case {
        const char *node;
        bool on_gpu;
        tesk_status status;
        bool watched;
    };
    // A failure on the CPU at y and one on the GPU at h3 both return the backend's own status,
    // with or without a watcher.
    const Case cases[] = {
        {"y", false, TESK_STATUS_FAILED, false},
        {"h3", true, TESK_STATUS_ABORTED, false},
        {"y", false, TESK_STATUS_FAILED, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.node) + (c.watched ? " watched" : ""));
        TwoBackends b;
        // One of the two backends is chosen to fail at the named node with the given status.
        ScalarBackend &failing = c.on_gpu ? (ScalarBackend &)b.gpu : b.cpu;
        failing.fail_node = c.node;
        failing.fail_status = c.status;
        Watcher w;
        w.want_all = true;
        if (c.watched) tesk_backend_sched_set_eval_callback(b.sched, Watcher::callback, &w);
        Model m(b.gpu.buft());
        Graph g(m);
        ASSERT_TRUE(tesk_backend_sched_alloc_graph(b.sched, g.gf));
        set_f32(g.x, values(15, 2));
        EXPECT_EQ(tesk_backend_sched_graph_compute(b.sched, g.gf), c.status);
        // The last split never runs.
        EXPECT_THAT(b.gpu.computed, ::testing::Not(::testing::Contains("out")));
    }
}

TEST(Sched, SplitWithoutInputsWaitsForThePreviousBackend) {
    TwoBackends b;
    // The GPU here refuses nothing, and the CPU can read GPU memory, so a stays on the GPU and c
    // reads it in place.
    b.gpu.refused.clear();
    b.cpu.readable = {b.gpu.buft()};
    Weights gw;
    tesk_tensor *wg = gw.add("wg", 4, 4);
    gw.alloc(b.gpu.buft());

    CtxPtr ctx = meta_ctx(16);
    tesk_tensor *x = tesk_new_tensor_2d(ctx.get(), TESK_TYPE_F32, 4, 4);
    tesk_set_input(x);
    tesk_tensor *a = tesk_add(ctx.get(), wg, wg);  // GPU
    tesk_tensor *c = tesk_mul(ctx.get(), a, x);    // CPU, pinned; reads a in place
    tesk_cgraph *gf = tesk_new_graph_sized(ctx.get(), 16, false);
    tesk_build_forward_expand(gf, c);
    tesk_backend_sched_set_tensor_backend(b.sched, c, b.cpu.get());

    ASSERT_TRUE(tesk_backend_sched_alloc_graph(b.sched, gf));
    ASSERT_EQ(tesk_backend_sched_get_n_splits(b.sched), 2);
    EXPECT_EQ(c->src[0], a);  // no copy, so the CPU split has no inputs
    set_f32(x, values(16, 1));
    // The counters are cleared after allocation so that only the computation is counted.
    b.gpu.clear_logs();
    b.cpu.clear_logs();
    ASSERT_EQ(tesk_backend_sched_graph_compute_async(b.sched, gf), TESK_STATUS_SUCCESS);
    // Having no copied inputs, the CPU split still has to wait for the GPU: exactly one GPU
    // synchronization happens before it.
    EXPECT_EQ(b.gpu.n_synchronize, 1);
    EXPECT_EQ(b.cpu.n_synchronize, 0);
    tesk_backend_sched_synchronize(b.sched);
}

TEST(Sched, FailedAllocationIsReportedAfterSynchronizingAndCanBeRetried) {
    TwoBackends b;
    Model m(b.gpu.buft());
    b.cpu.fail_alloc = true;
    Graph g(m);
    b.gpu.clear_logs();
    b.cpu.clear_logs();
    {
        LogCapture log;
        // No alloc_graph precedes this call, so the computation allocates by itself and fails on
        // the CPU buffer.
        EXPECT_EQ(tesk_backend_sched_graph_compute(b.sched, g.gf), TESK_STATUS_ALLOC_FAILED);
        EXPECT_THAT(log.all(),
                    ::testing::HasSubstr("tesk_backend_sched_alloc_splits: failed to reserve graph buffers"));
    }
    EXPECT_GE(b.gpu.n_synchronize, 1);
    EXPECT_GE(b.cpu.n_synchronize, 1);
    // The failure comes before any split runs.
    EXPECT_EQ(b.gpu.n_graph_computes + b.cpu.n_graph_computes, 0);

    b.cpu.fail_alloc = false;
    // After the reset a new graph allocates and computes normally.
    tesk_backend_sched_reset(b.sched);
    Graph g2(m);
    const std::vector<float> x = values(15, 1);
    EXPECT_EQ(run(b.sched, g2, x), m.reference(x));
}

// 31 inputs of one split, read by GPU nodes pinned there: the split's input
// list (and, with pipelined copies, the graph's input list) grows past its
// first 30 entries.
TEST(Sched, InputListsGrowPastThirty) {
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel" : "single copy");
        TwoBackends b(true, parallel);
        CtxPtr ctx = meta_ctx(128);
        std::vector<tesk_tensor *> xs;
        // Every x_i is an input outside the GPU, so each needs its own copy into the single GPU
        // split: 31 inputs in all.
        for (int i = 0; i < 31; i++) {
            tesk_tensor *x = tesk_format_name(tesk_new_tensor_1d(ctx.get(), TESK_TYPE_F32, 4), "x%d", i);
            tesk_set_input(x);
            xs.push_back(x);
        }
        tesk_tensor *acc = xs[0];
        for (int i = 1; i < 31; i++) {
            acc = tesk_add(ctx.get(), acc, xs[i]);
            tesk_backend_sched_set_tensor_backend(b.sched, acc, b.gpu.get());
        }
        tesk_set_output(acc);
        tesk_cgraph *gf = tesk_new_graph_sized(ctx.get(), 128, false);
        tesk_build_forward_expand(gf, acc);

        LogCapture log;
        ASSERT_TRUE(tesk_backend_sched_alloc_graph(b.sched, gf));
        EXPECT_EQ(tesk_backend_sched_get_n_splits(b.sched), 1);
        const std::string text = log.all();
        EXPECT_THAT(
            text,
            ::testing::HasSubstr(
                "tesk_backend_sched_split_inputs_grow: increasing split inputs capacity from 30 to 60"));
        // The missing "from 0 to 30" message shows the list starts with room for 30.
        EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("from 0 to 30")));
        // Only pipelined copies add entries to the graph's input list.
        EXPECT_EQ(
            text.find(
                "tesk_backend_sched_graph_inputs_grow: increasing graph inputs capacity from 30 to 60") !=
                std::string::npos,
            parallel);

        std::vector<float> expected(4, 0.0f);
        for (int i = 0; i < 31; i++) {
            const std::vector<float> v = values(4, i);
            set_f32(xs[i], v);
            // The sum runs left to right, in the same order as the chain of adds.
            for (int k = 0; k < 4; k++) expected[k] = i == 0 ? v[k] : expected[k] + v[k];
        }
        ASSERT_EQ(tesk_backend_sched_graph_compute(b.sched, gf), TESK_STATUS_SUCCESS);
        EXPECT_EQ(get_f32(acc), expected);
    }
}

// ---- partial copies of expert weights --------------------------------------------------------

TEST(Sched, MulMatIdCopiesOnlyTheSelectedExperts) {
    struct Case {
        int n_used, n_tokens;
        std::vector<int32_t> ids;
        std::vector<std::pair<size_t, size_t>> transfers;  // in units of bytes
    };
    // es is the byte size of one expert; the experts tensor holds eight of them.
    const size_t es = 4 * 3 * sizeof(float);  // one expert: K 4 x M 3
    const Case cases[] = {
        {2, 2, {1, 5, 2, 1}, {{1 * es, 2 * es + es}, {5 * es, es + es}}},
        {2, 1, {7, 6}, {{6 * es, 2 * es}}},
        {0, 1, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ids.size());
        TwoBackends b(true);
        b.gpu.refused.clear();
        // The experts stay in CPU memory, so out runs on the GPU only by offloading.
        b.gpu.offload = true;
        Weights cw;
        tesk_tensor *as = cw.add("experts", 4, 3, 8);
        cw.alloc(b.cpu.buft());

        CtxPtr ctx = meta_ctx(16);
        tesk_tensor *bt = tesk_new_tensor_3d(ctx.get(), TESK_TYPE_F32, 4, 1, c.n_tokens);
        tesk_set_input(bt);
        tesk_tensor *ids = tesk_new_tensor_2d(ctx.get(), TESK_TYPE_I32, c.n_used, c.n_tokens);
        tesk_set_input(ids);
        tesk_tensor *out = tesk_mul_mat_id(ctx.get(), as, bt, ids);
        tesk_cgraph *gf = tesk_new_graph_sized(ctx.get(), 16, false);
        tesk_build_forward_expand(gf, out);

        ASSERT_TRUE(tesk_backend_sched_alloc_graph(b.sched, gf));
        ASSERT_EQ(b.backend_of(out), b.gpu.get());
        const std::vector<float> bv = values(4 * c.n_tokens, 3);
        set_f32(bt, bv);
        // With n_used 0 the ids tensor has no elements, so nothing is written to it.
        if (!c.ids.empty()) tesk_backend_tensor_set(ids, c.ids.data(), 0, c.ids.size() * sizeof(int32_t));
        ASSERT_EQ(tesk_backend_sched_graph_compute(b.sched, gf), TESK_STATUS_SUCCESS);
        EXPECT_EQ(b.gpu.async_sets, c.transfers);

        const std::vector<float> &w = cw.host.at("experts");
        const std::vector<float> got = get_f32(out);
        for (int t = 0; t < c.n_tokens; t++)
            for (int e = 0; e < c.n_used; e++)
                for (int i = 0; i < 3; i++) {
                    float s = 0.0f;
                    const int32_t ex = c.ids[e + c.n_used * t];
                    for (int k = 0; k < 4; k++) s += w[k + 4 * i + 12 * ex] * bv[k + 4 * t];
                    // Result i of expert slot e for token t lies at i + 3 * e + 3 * n_used * t.
                    EXPECT_EQ(got[i + 3 * e + 3 * c.n_used * t], s);
                }
    }
}

// ---- dependencies reported by a backend ---------------------------------------------------------

// a_i = x * x, s_i = a_i + x, acc = sum of the s_i. Without reported
// dependencies the allocator reuses every a_i's bytes; a backend that reports
// all a_i as dependencies of the last node keeps them apart to the end.
TEST(Sched, ReportedDependenciesKeepTensorsAliveUntilTheirNode) {
    for (bool report : {false, true}) {
        SCOPED_TRACE(report ? "reported" : "not reported");
        ScalarBackend cpu("CPU");
        tesk_backend_t backends[1] = {cpu.get()};
        tesk_backend_sched_t sched = tesk_backend_sched_new(backends, nullptr, 1, 256, false, true);

        CtxPtr ctx = meta_ctx(128);
        tesk_context *c = ctx.get();
        tesk_tensor *x = tesk_new_tensor_1d(c, TESK_TYPE_F32, 16);
        tesk_set_input(x);
        std::vector<tesk_tensor *> as;
        tesk_tensor *acc = nullptr;
        for (int i = 0; i < 23; i++) {
            tesk_tensor *a = tesk_mul(c, x, x);
            as.push_back(a);
            tesk_tensor *s = tesk_add(c, a, x);
            acc = acc ? tesk_add(c, acc, s) : s;
        }
        tesk_set_output(acc);
        tesk_cgraph *gf = tesk_new_graph_sized(c, 256, false);
        tesk_build_forward_expand(gf, acc);

        int n_calls = 0;
        if (report) {
            // Each a_i is reported as a dependency of the graph's last node. The callback runs
            // once per allocation because there is one backend and one split.
            cpu.optimize = [&](tesk_cgraph *graph, tesk_backend_sched_deps *deps) {
                n_calls++;
                tesk_tensor *last = graph->nodes[graph->n_nodes - 1];
                for (tesk_tensor *a : as) deps->add(deps->user_data, a, last);
                deps->add(deps->user_data, as[0], last);  // a repeat is kept once
            };
        }
        ASSERT_TRUE(tesk_backend_sched_alloc_graph(sched, gf));
        EXPECT_EQ(n_calls, report ? 1 : 0);

        int overlaps = 0;
        for (int i = 0; i < gf->n_nodes; i++) {
            for (tesk_tensor *a : as) {
                tesk_tensor *n = gf->nodes[i];
                if (n == a) continue;
                const char *a0 = (const char *)a->data, *n0 = (const char *)n->data;
                // later is true when a comes before node i. An overlap is a node after a whose
                // bytes intersect a's.
                const bool later = std::find(gf->nodes, gf->nodes + i, a) != gf->nodes + i;
                if (later && a0 < n0 + tesk_nbytes(n) && n0 < a0 + tesk_nbytes(a)) overlaps++;
            }
        }
        if (report) {
            EXPECT_EQ(overlaps, 0);
        } else {
            // Without the reports, the allocator gives the bytes of some a_i to nodes computed
            // after it.
            EXPECT_GT(overlaps, 0);
        }

        const std::vector<float> xv = values(16, 6);
        set_f32(x, xv);
        ASSERT_EQ(tesk_backend_sched_graph_compute(sched, gf), TESK_STATUS_SUCCESS);
        const std::vector<float> got = get_f32(acc);
        for (int k = 0; k < 16; k++) {
            float expected = 0.0f;
            for (int i = 0; i < 23; i++) {
                // Every s_i equals x * x + x, since each a_i is x * x.
                const float s = xv[k] * xv[k] + xv[k];
                expected = i == 0 ? s : expected + s;
            }
            EXPECT_EQ(got[k], expected);
        }
        tesk_backend_sched_free(sched);
    }
}

// ---- buffers, reservation, pipelined copies, table growth ---------------------------------------

TEST(Sched, ReservationSizesBuffersAndALargerGraphStillAllocates) {
    ScalarBackend cpu("CPU");
    tesk_backend_t backends[1] = {cpu.get()};
    tesk_backend_sched_t sched = tesk_backend_sched_new(backends, nullptr, 1, 256, false, true);

    // The chain is returned and x is handed back through x_out, so the caller can write it after
    // allocation.
    auto chain = [](tesk_context *c, int n, tesk_tensor **x_out) {
        tesk_tensor *x = tesk_new_tensor_1d(c, TESK_TYPE_F32, 64);
        tesk_set_input(x);
        *x_out = x;
        tesk_tensor *t = x;
        // Every step keeps x alive, so the peak grows with n.
        std::vector<tesk_tensor *> keep;
        for (int i = 0; i < n; i++) {
            t = tesk_add(c, t, x);
            keep.push_back(t);
        }
        for (tesk_tensor *k : keep) t = tesk_add(c, t, k);
        tesk_set_output(t);
        return t;
    };

    CtxPtr small_ctx = meta_ctx(64);
    tesk_tensor *xs;
    tesk_tensor *small_out = chain(small_ctx.get(), 2, &xs);
    tesk_cgraph *small = tesk_new_graph_sized(small_ctx.get(), 64, false);
    tesk_build_forward_expand(small, small_out);

    size_t sizes[1] = {0};
    // Measuring the size allocates nothing: the buffer size stays zero afterwards.
    tesk_backend_sched_reserve_size(sched, small, sizes);
    EXPECT_GT(sizes[0], 0u);
    EXPECT_EQ(tesk_backend_sched_get_buffer_size(sched, cpu.get()), 0u);

    CtxPtr measure_ctx = meta_ctx(64);
    tesk_tensor *xm;
    tesk_tensor *measure_out = chain(measure_ctx.get(), 2, &xm);
    tesk_cgraph *measure = tesk_new_graph_sized(measure_ctx.get(), 64, false);
    tesk_build_forward_expand(measure, measure_out);
    ASSERT_TRUE(tesk_backend_sched_reserve(sched, measure));
    const size_t reserved = tesk_backend_sched_get_buffer_size(sched, cpu.get());
    // Reserving for an equal graph sizes the buffer exactly as measured.
    EXPECT_EQ(reserved, sizes[0]);

    CtxPtr big_ctx = meta_ctx(128);
    tesk_tensor *xb;
    tesk_tensor *big_out = chain(big_ctx.get(), 12, &xb);
    tesk_cgraph *big = tesk_new_graph_sized(big_ctx.get(), 128, false);
    tesk_build_forward_expand(big, big_out);
    ASSERT_TRUE(tesk_backend_sched_alloc_graph(sched, big));
    // A graph needing more than the reservation still allocates, and the buffer grows.
    EXPECT_GT(tesk_backend_sched_get_buffer_size(sched, cpu.get()), reserved);

    std::vector<float> xv = values(64, 8);
    set_f32(xb, xv);
    ASSERT_EQ(tesk_backend_sched_graph_compute(sched, big), TESK_STATUS_SUCCESS);
    const std::vector<float> got = get_f32(big_out);
    for (int k = 0; k < 64; k++) {
        // steps t_i = (i + 1) x, then the sum of all of them added to t_12
        float t = xv[k];
        std::vector<float> keep;
        for (int i = 0; i < 12; i++) {
            t = t + xv[k];
            keep.push_back(t);
        }
        for (float v : keep) t = t + v;
        EXPECT_EQ(got[k], t);
    }
    tesk_backend_sched_free(sched);
}

TEST(Sched, PipelinedCopiesGiveTheSameResultsRunAfterRun) {
    TwoBackends b(true, true);
    b.gpu.with_events = true;
    b.cpu.with_events = true;
    // Events are made at creation, so this scheduler is made after the knobs.
    tesk_backend_sched_free(b.sched);
    tesk_backend_t backends[2] = {b.gpu.get(), b.cpu.get()};
    b.sched = tesk_backend_sched_new(backends, nullptr, 2, 256, true, true);
    // Pipelined copies use the maximum number of copy slots.
    EXPECT_EQ(tesk_backend_sched_get_n_copies(b.sched), TESK_SCHED_MAX_COPIES);

    Model m(b.gpu.buft());
    // Six runs pass through every copy slot in turn, and each must still match the reference.
    for (int run_i = 0; run_i < 6; run_i++) {
        SCOPED_TRACE(run_i);
        Graph g(m);
        const std::vector<float> x = values(15, run_i);
        EXPECT_EQ(run(b.sched, g, x), m.reference(x));
    }
    EXPECT_GT(b.gpu.n_event_records, 0);
    EXPECT_GT(b.cpu.n_event_records, 0);
    // The counters show that events were recorded and then either waited for or synchronized.
    EXPECT_GT(b.gpu.n_event_waits + b.gpu.n_event_syncs + b.cpu.n_event_waits + b.cpu.n_event_syncs, 0);
}

// The tables that follow the split graph start at graph_size entries per
// node; a scheduler made for no nodes at all must still take a graph that
// its hash set admits, and a two-backend graph must fit one made small.
TEST(Sched, GraphsLargerThanTheInitialTablesFit) {
    {
        ScalarBackend cpu("CPU");
        tesk_backend_t backends[1] = {cpu.get()};
        // A graph_size of 0 gives the scheduler no room at first, yet the two-node graph still
        // allocates and computes.
        tesk_backend_sched_t sched = tesk_backend_sched_new(backends, nullptr, 1, 0, false, true);
        CtxPtr ctx = meta_ctx(8);
        tesk_tensor *x = tesk_new_tensor_1d(ctx.get(), TESK_TYPE_F32, 8);
        tesk_set_input(x);
        tesk_tensor *y = tesk_add(ctx.get(), x, x);
        tesk_cgraph *gf = tesk_new_graph_sized(ctx.get(), 8, false);
        tesk_build_forward_expand(gf, y);
        ASSERT_TRUE(tesk_backend_sched_alloc_graph(sched, gf));
        const std::vector<float> xv = values(8, 1);
        set_f32(x, xv);
        ASSERT_EQ(tesk_backend_sched_graph_compute(sched, gf), TESK_STATUS_SUCCESS);
        const std::vector<float> got = get_f32(y);
        for (int k = 0; k < 8; k++) EXPECT_EQ(got[k], xv[k] + xv[k]);
        tesk_backend_sched_free(sched);
    }
    {
        // Ten tensors on a scheduler sized for eight.
        TwoBackends b(true, false, 8);
        // The model's graph has ten tensors: x, three weights and six nodes.
        Model m(b.gpu.buft());
        Graph g(m);
        const std::vector<float> x = values(15, 4);
        EXPECT_EQ(run(b.sched, g, x), m.reference(x));
    }
}

}  // namespace
