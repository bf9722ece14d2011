// Custom operations, cross-entropy loss and the optimizer steps on the CPU
// engine: the caller's functions see every thread of the computation once
// with the right (ith, nth); loss, loss gradient, AdamW and SGD against plain
// references over odd shapes, strided sources and thread counts 1..8; and
// the refusals of operand types the kernels do not compute.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "attn_tensors.h"
#include "tesk-backend.h"

using namespace attn_test;

namespace {

// What a custom function was called with, collected across threads.
struct CallLog {
    // Custom functions run at the same time on every thread of the computation, so each append
    // goes through this lock.
    std::mutex mu;
    // One entry per call, in arrival order; the order is not checked, only the set of pairs.
    std::vector<std::pair<int, int>> calls;  // (ith, nth)
    void add(int ith, int nth) {
        std::lock_guard<std::mutex> lock(mu);
        calls.emplace_back(ith, nth);
    }
};

// Every element of dst, split over the threads by contiguous element runs.
template <typename F>
void for_my_elements(tesk_tensor *dst, int ith, int nth, F f) {
    // Splits n elements into runs of per = ceil(n / nth) and clamps both ends, so late threads may
    // get a short or empty run. For example, n = 19 and nth = 8 give per = 3, thread 6 covers
    // 18..18, and thread 7 gets lo = min(21, 19) = 19 = hi, so it does nothing but is still
    // called.
    const int64_t n = tesk_nelements(dst);
    const int64_t per = (n + nth - 1) / nth;
    const int64_t lo = std::min<int64_t>(per * ith, n), hi = std::min<int64_t>(lo + per, n);
    for (int64_t i = lo; i < hi; i++) f(i);
}

// Treats the data as a flat float array, so an element index equals a memory offset only for
// contiguous F32 tensors, which is what the custom-op tests create.
float *fdata(const tesk_tensor *t) {
    return (float *)t->data;
}

// Logs once per call, then writes 2a + 1 over this thread's share of dst, so the threads together
// cover each element exactly once.
void custom1_fn(tesk_tensor *dst, const tesk_tensor *a, int ith, int nth, void *ud) {
    ((CallLog *)ud)->add(ith, nth);
    for_my_elements(dst, ith, nth, [&](int64_t i) { fdata(dst)[i] = 2.0f * fdata(a)[i] + 1.0f; });
}

// Same pattern as custom1_fn, writing the elementwise product a * b.
void custom2_fn(tesk_tensor *dst, const tesk_tensor *a, const tesk_tensor *b, int ith, int nth, void *ud) {
    ((CallLog *)ud)->add(ith, nth);
    for_my_elements(dst, ith, nth, [&](int64_t i) { fdata(dst)[i] = fdata(a)[i] * fdata(b)[i]; });
}

// Same pattern, writing a * b + c; the first test passes d as c, so it checks a read of d.
void custom3_fn(tesk_tensor *dst, const tesk_tensor *a, const tesk_tensor *b, const tesk_tensor *c, int ith,
                int nth, void *ud) {
    ((CallLog *)ud)->add(ith, nth);
    for_my_elements(dst, ith, nth,
                    [&](int64_t i) { fdata(dst)[i] = fdata(a)[i] * fdata(b)[i] + fdata(c)[i]; });
}

// Reads its sources from dst itself.
void custom_fn(tesk_tensor *dst, int ith, int nth, void *ud) {
    ((CallLog *)ud)->add(ith, nth);
    // With tesk_custom_4d and args {a, b}, src[0] is a and src[1] is b, giving a - 3b. For the
    // in-place node over d with args {a}, the test expects d - 3a, so there src[0] is d and src[1]
    // is a.
    for_my_elements(dst, ith, nth,
                    [&](int64_t i) { fdata(dst)[i] = fdata(dst->src[0])[i] - 3.0f * fdata(dst->src[1])[i]; });
}

// Checks that a log holds one call per thread 0..nth-1, all with nth.
void expect_one_call_per_thread(const CallLog &log, int nth, const char *what) {
    // Counting calls and counting distinct ith values together rule out a thread being called
    // twice. With nth distinct values from 0 to nth - 1, the set must be exactly 0..nth-1.
    std::set<int> seen;
    for (const auto &c : log.calls) {
        EXPECT_EQ(c.second, nth) << what;
        seen.insert(c.first);
    }
    EXPECT_EQ((int)log.calls.size(), nth) << what;
    EXPECT_EQ((int)seen.size(), nth) << what;
    if (!seen.empty()) {
        EXPECT_EQ(*seen.begin(), 0) << what;
        EXPECT_EQ(*seen.rbegin(), nth - 1) << what;
    }
}

// The tolerance is absolute near zero and relative above one. With rel = 1e-5, want = 200 allows
// 2e-3, while want = 0.3 allows 1e-5.
void expect_near_rel(float got, double want, double rel, const char *what) {
    EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

}  // namespace

// ---- custom operations ---------------------------------------------------------------------

TEST(CpuCustomOps, EveryKindCallsItsFunctionOncePerThread) {
    tesk_cpu_init();
    std::mt19937 rng(3);
    // A fresh Context is used for each thread count, so every pass builds its own tensors and
    // graph.
    for (int n_threads = 1; n_threads <= 8; n_threads++) {
        Context c(8u << 20);
        // 37 × 3 = 111 elements, which splits unevenly for most counts. With 8 threads, per = 14
        // and the last thread gets 13.
        const int64_t ne0 = 37, ne1 = 3;
        tesk_tensor *a = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, ne0, ne1);
        tesk_tensor *b = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, ne0, ne1);
        tesk_tensor *d = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, ne0, ne1);
        fill_uniform(a, rng);
        fill_uniform(b, rng);
        fill_uniform(d, rng);
        // Inputs are copied before compute because r5 rewrites d in place.
        const std::vector<float> va = snapshot(a), vb = snapshot(b), vd = snapshot(d);

        CallLog l1, l2, l3, l4, l5;
        // TESK_N_TASKS_MAX asks for every thread, so each log below must show nth equal to
        // n_threads.
        tesk_tensor *r1 = tesk_map_custom1(c.ctx, a, custom1_fn, TESK_N_TASKS_MAX, &l1);
        tesk_tensor *r2 = tesk_map_custom2(c.ctx, a, b, custom2_fn, TESK_N_TASKS_MAX, &l2);
        tesk_tensor *r3 = tesk_map_custom3(c.ctx, a, b, d, custom3_fn, TESK_N_TASKS_MAX, &l3);
        tesk_tensor *args[2] = {a, b};
        tesk_tensor *r4 =
            tesk_custom_4d(c.ctx, TESK_TYPE_F32, ne0, ne1, 1, 1, args, 2, custom_fn, TESK_N_TASKS_MAX, &l4);
        // In place over d: reads d and a, writes d.
        tesk_tensor *args5[1] = {a};
        // The in-place node reads and writes d, so the r3 check further down depends on r3 being
        // computed before r5.
        tesk_tensor *r5 = tesk_custom_inplace(c.ctx, d, args5, 1, custom_fn, TESK_N_TASKS_MAX, &l5);

        tesk_cgraph *graph = tesk_new_graph(c.ctx);
        for (tesk_tensor *t : {r1, r2, r3, r4, r5}) tesk_build_forward_expand(graph, t);
        // All five nodes sit in one graph and run in a single compute call with n_threads threads.
        ASSERT_EQ(compute(graph, n_threads), TESK_STATUS_SUCCESS);

        expect_one_call_per_thread(l1, n_threads, "map_custom1");
        expect_one_call_per_thread(l2, n_threads, "map_custom2");
        expect_one_call_per_thread(l3, n_threads, "map_custom3");
        expect_one_call_per_thread(l4, n_threads, "custom");
        expect_one_call_per_thread(l5, n_threads, "custom in place");

        // Expected values use exact float equality because the reference does the same float
        // operations as the custom functions.
        for (size_t i = 0; i < va.size(); i++) {
            EXPECT_EQ(fdata(r1)[i], 2.0f * va[i] + 1.0f);
            EXPECT_EQ(fdata(r2)[i], va[i] * vb[i]);
            // r3 read d before r5 rewrote it: the graph orders r3 first.
            EXPECT_EQ(fdata(r3)[i], va[i] * vb[i] + vd[i]);
            EXPECT_EQ(fdata(r4)[i], va[i] - 3.0f * vb[i]);
            EXPECT_EQ(fdata(d)[i], vd[i] - 3.0f * va[i]);
        }
    }
}

// The task count only bounds the computation's thread count: a node asking
// for fewer threads still runs on every thread of the computation.
TEST(CpuCustomOps, TaskCountBoundsTheTeamOnly) {
    tesk_cpu_init();
    // with_wide_node adds a node that uses every thread. want_nth is the nth the custom function
    // must report.
    struct Case {
        int n_tasks;
        int n_threads;
        bool with_wide_node;  // another node that wants every thread
        int want_nth;
    };
    // Without a wide node, the team is min(n_tasks, n_threads): {3, 8} gives 3 and {3, 2} gives 2.
    // With a wide node, the custom node sees all threads even when it asked for one, as in {1, 4,
    // true} giving 4.
    const Case cases[] = {
        {1, 4, true, 4},
        {1, 4, false, 1},
        {3, 8, false, 3},
        {3, 2, false, 2},
        {TESK_N_TASKS_MAX, 5, false, 5},
        {2, 7, true, 7},
        {1, 1, true, 1},
    };
    for (const Case &tc : cases) {
        Context c(1u << 20);
        tesk_tensor *a = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 19);
        // Inputs 0..18 make the expected output simply 2i + 1.
        for (int i = 0; i < 19; i++) fdata(a)[i] = (float)i;
        CallLog log;
        tesk_tensor *r = tesk_map_custom1(c.ctx, a, custom1_fn, tc.n_tasks, &log);
        tesk_cgraph *graph = tesk_new_graph(c.ctx);
        tesk_build_forward_expand(graph, r);
        // a + a is the wide node: a default-width op that raises the team to n_threads.
        if (tc.with_wide_node) tesk_build_forward_expand(graph, tesk_add(c.ctx, a, a));
        ASSERT_EQ(compute(graph, tc.n_threads), TESK_STATUS_SUCCESS);
        SCOPED_TRACE(testing::Message() << "n_tasks " << tc.n_tasks << " threads " << tc.n_threads);
        expect_one_call_per_thread(log, tc.want_nth, "map_custom1");
        for (int i = 0; i < 19; i++) EXPECT_EQ(fdata(r)[i], 2.0f * i + 1.0f);
    }
}

// ---- cross-entropy loss -----------------------------------------------------------------------

namespace {

// Mean over rows of -Σ label × log_softmax(logits), computed in double. It reads through get, so
// it follows the view's strides, including the wide-row and permuted layouts.
double ref_loss(const tesk_tensor *logits, const tesk_tensor *labels) {
    const int64_t nc = logits->ne[0];
    double total = 0.0;
    int64_t nr = 0;
    for (int64_t i3 = 0; i3 < logits->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < logits->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < logits->ne[1]; i1++, nr++) {
                // Subtracting the row maximum keeps each exp at or below 1, so logits up to ±6
                // cannot overflow; lse is then the log-sum-exp of the shifted row.
                double mx = -INFINITY;
                for (int64_t j = 0; j < nc; j++) mx = std::max(mx, (double)get(logits, j, i1, i2, i3));
                double s = 0.0;
                for (int64_t j = 0; j < nc; j++) s += std::exp(get(logits, j, i1, i2, i3) - mx);
                const double lse = std::log(s);
                for (int64_t j = 0; j < nc; j++)
                    total += (get(logits, j, i1, i2, i3) - mx - lse) * get(labels, j, i1, i2, i3);
            }
    // nr counts rows over dims 1 to 3, so the loss is averaged per row, not per element.
    return -total / (double)nr;
}

// Labels: a probability row per row (random positive values summing to 1).
void fill_label_rows(tesk_tensor *t, std::mt19937 &rng) {
    // Values are drawn in [0, 1), and each row is then divided by its own sum so the labels form a
    // probability distribution.
    fill_uniform(t, rng, 0.0f, 1.0f);
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++) {
                double s = 0.0;
                for (int64_t j = 0; j < t->ne[0]; j++) s += get(t, j, i1, i2, i3);
                for (int64_t j = 0; j < t->ne[0]; j++)
                    set(t, j, i1, i2, i3, (float)(get(t, j, i1, i2, i3) / s));
            }
}

enum class Layout { contiguous, wide_rows, permuted };

struct LossCase {
    const char *name;
    int64_t nc, n1, n2;
    Layout layout;
};

// nc = 1 gives a softmax of exactly 1 and a normalized label of 1, so the reference loss is 0. The
// 1000-class case stresses long reductions.
const LossCase kLossCases[] = {
    {"one element", 1, 1, 1, Layout::contiguous},
    {"one row", 33, 1, 1, Layout::contiguous},
    {"odd rows", 7, 13, 1, Layout::contiguous},
    {"three dims", 19, 5, 3, Layout::contiguous},
    {"rows wider than logits", 11, 9, 1, Layout::wide_rows},
    {"permuted planes", 10, 4, 3, Layout::permuted},
    {"long rows", 1000, 3, 1, Layout::contiguous},
};

// Logits in the case's layout: the element shape is [nc, n1, n2] in every layout.
tesk_tensor *make_logits(tesk_context *ctx, const LossCase &tc) {
    switch (tc.layout) {
        case Layout::wide_rows: {
            // The parent rows hold nc + 5 floats, and the view keeps the parent's nb[1] and nb[2].
            // For nc = 11, each row of 11 logits skips 5 unused floats before the next row.
            tesk_tensor *big = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, tc.nc + 5, tc.n1, tc.n2);
            return tesk_view_3d(ctx, big, tc.nc, tc.n1, tc.n2, big->nb[1], big->nb[2], 0);
        }
        case Layout::permuted: {
            // The base is stored as [nc, n2, n1]. Swapping axes 1 and 2 gives the element shape
            // [nc, n1, n2] with strides that are not in increasing order.
            tesk_tensor *base = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, tc.nc, tc.n2, tc.n1);
            return tesk_permute(ctx, base, 0, 2, 1, 3);
        }
        default:
            return tesk_new_tensor_3d(ctx, TESK_TYPE_F32, tc.nc, tc.n1, tc.n2);
    }
}

}  // namespace

TEST(CpuCrossEntropyLoss, MatchesReferenceForEveryThreadCount) {
    tesk_cpu_init();
    std::mt19937 rng(11);
    for (const LossCase &tc : kLossCases) {
        SCOPED_TRACE(tc.name);
        Context c(16u << 20);
        tesk_tensor *logits = make_logits(c.ctx, tc);
        // Confirms the layout produced the intended shape before the reference indexes it.
        ASSERT_EQ(logits->ne[1], tc.n1);
        // Labels are always contiguous, so only the logits exercise the odd layouts.
        tesk_tensor *labels = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, tc.nc, tc.n1, tc.n2);
        fill_uniform(logits, rng, -6.0f, 6.0f);
        fill_label_rows(labels, rng);
        // The reference is computed once and reused for all eight thread counts of the same graph.
        const double want = ref_loss(logits, labels);

        tesk_tensor *loss = tesk_cross_entropy_loss(c.ctx, logits, labels);
        tesk_cgraph *graph = graph_of(c.ctx, loss);
        for (int n_threads = 1; n_threads <= 8; n_threads++) {
            // NaN ensures a run that leaves the loss unwritten fails instead of passing on the
            // previous count's result.
            fdata(loss)[0] = NAN;
            ASSERT_EQ(compute(graph, n_threads), TESK_STATUS_SUCCESS);
            expect_near_rel(fdata(loss)[0], want, 1e-5, "loss");
        }
    }
}

TEST(CpuCrossEntropyLoss, UniformLogitsAgainstOneHotGiveLogOfClassCount) {
    tesk_cpu_init();
    // Equal logits make each softmax entry 1/nc, and a one-hot label picks one of them, so each
    // row's loss is -log(1/nc) = log nc. nc = 1 must give 0.
    for (int64_t nc : {1, 2, 10, 257}) {
        Context c(4u << 20);
        const int64_t nr = 6;
        tesk_tensor *logits = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, nc, nr);
        tesk_tensor *labels = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, nc, nr);
        for (int64_t r = 0; r < nr; r++)
            for (int64_t j = 0; j < nc; j++) {
                set(logits, j, r, 0, 0, 0.75f);
                set(labels, j, r, 0, 0, j == r % nc ? 1.0f : 0.0f);
            }
        tesk_tensor *loss = tesk_cross_entropy_loss(c.ctx, logits, labels);
        ASSERT_EQ(compute(graph_of(c.ctx, loss), 4), TESK_STATUS_SUCCESS);
        EXPECT_NEAR(fdata(loss)[0], std::log((double)nc), 1e-5) << "nc " << nc;
    }
}

// ---- cross-entropy loss gradient ------------------------------------------------------------

TEST(CpuCrossEntropyLossBack, MatchesReferenceForEveryThreadCount) {
    tesk_cpu_init();
    std::mt19937 rng(12);
    // grad is the upstream scalar. Values of 2.5 and -0.5 check that it scales the result,
    // including its sign.
    struct Case {
        int64_t nc, n1, n2;
        float grad;
    };
    const Case cases[] = {
        {1, 1, 1, 1.0f}, {9, 1, 1, 1.0f}, {17, 6, 1, 2.5f}, {5, 3, 2, -0.5f}, {300, 11, 1, 1.0f}};
    for (const Case &tc : cases) {
        Context c(16u << 20);
        tesk_tensor *g = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 1);
        fdata(g)[0] = tc.grad;
        tesk_tensor *logits = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, tc.nc, tc.n1, tc.n2);
        tesk_tensor *labels = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, tc.nc, tc.n1, tc.n2);
        fill_uniform(logits, rng, -5.0f, 5.0f);
        fill_label_rows(labels, rng);

        // Reference gradient is (softmax - label) × grad / nr per element. Flat r * nc indexing is
        // valid because both inputs are contiguous. For nc = 1, softmax and label are both 1, so
        // the gradient is 0.
        const int64_t nr = tc.n1 * tc.n2;
        std::vector<double> want;
        for (int64_t r = 0; r < nr; r++) {
            const float *x = fdata(logits) + r * tc.nc;
            const float *y = fdata(labels) + r * tc.nc;
            double mx = -INFINITY, s = 0.0;
            for (int64_t j = 0; j < tc.nc; j++) mx = std::max(mx, (double)x[j]);
            for (int64_t j = 0; j < tc.nc; j++) s += std::exp(x[j] - mx);
            for (int64_t j = 0; j < tc.nc; j++)
                want.push_back((std::exp(x[j] - mx) / s - y[j]) * tc.grad / (double)nr);
        }

        tesk_tensor *out = tesk_cross_entropy_loss_back(c.ctx, g, logits, labels);
        tesk_cgraph *graph = graph_of(c.ctx, out);
        std::vector<float> first;
        for (int n_threads = 1; n_threads <= 8; n_threads++) {
            poison(out);
            ASSERT_EQ(compute(graph, n_threads), TESK_STATUS_SUCCESS);
            const std::vector<float> got = snapshot(out);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); i++)
                EXPECT_NEAR(got[i], want[i], 1e-6 + 1e-5 * std::fabs(want[i]))
                    << "nc " << tc.nc << " i " << i;
            // The one-thread result serves as the baseline. Later counts must match it bit for
            // bit, so the output may not depend on how rows are split across threads.
            if (n_threads == 1) {
                first = got;
            } else {
                EXPECT_TRUE(same_bits(first, got)) << "threads " << n_threads;
            }
        }
    }
}

// ---- optimizer steps -----------------------------------------------------------------------

namespace {

// The gradient as a transposed copy, so that it is read at strides that
// differ from the parameters'.
tesk_tensor *make_grad(tesk_context *ctx, int64_t ne0, int64_t ne1, bool transposed) {
    // The allocation is ne1 × ne0 and is then transposed, so the gradient has shape ne0 × ne1 but
    // its rows are read at a column stride.
    if (!transposed) return tesk_new_tensor_2d(ctx, TESK_TYPE_F32, ne0, ne1);
    return tesk_transpose(ctx, tesk_new_tensor_2d(ctx, TESK_TYPE_F32, ne1, ne0));
}

struct StepCase {
    int64_t ne0, ne1;
    bool transposed_grad;
};

// Shapes 1×1 up to 64×3 mix sizes that split evenly and unevenly across threads; the last two use
// the transposed gradient.
const StepCase kStepCases[] = {{1, 1, false}, {7, 1, false}, {13, 9, false}, {5, 17, true}, {64, 3, true}};

}  // namespace

TEST(CpuOptStep, AdamWMatchesReferenceForEveryThreadCount) {
    tesk_cpu_init();
    std::mt19937 rng(21);
    for (const StepCase &tc : kStepCases) {
        Context c(8u << 20);
        tesk_tensor *x = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, tc.ne0, tc.ne1);
        tesk_set_param(x);
        tesk_tensor *g = make_grad(c.ctx, tc.ne0, tc.ne1, tc.transposed_grad);
        tesk_tensor *m = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, tc.ne0, tc.ne1);
        tesk_tensor *v = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, tc.ne0, tc.ne1);
        tesk_tensor *p = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 7);
        // Going by the reference below: hp[0] is the step size, hp[1] and hp[2] the moment decays,
        // hp[3] the epsilon, and hp[4] the weight-decay factor. hp[5] and hp[6] scale m and v,
        // here 1/(1-0.9) = 10 and 1/(1-0.999) = 1000.
        const float hp[7] = {0.01f, 0.9f, 0.999f, 1e-8f, 0.1f, 1.0f / (1.0f - 0.9f), 1.0f / (1.0f - 0.999f)};
        memcpy(p->data, hp, sizeof(hp));
        fill_uniform(x, rng);
        fill_uniform(g, rng);
        fill_uniform(m, rng, -0.1f, 0.1f);
        fill_uniform(v, rng, 0.0f, 0.01f);
        const std::vector<float> x0 = snapshot(x), g0 = snapshot(g), m0 = snapshot(m), v0 = snapshot(v);

        std::vector<float> wx, wm, wv;
        // Decoupled decay multiplies x by 1 - 0.01 × 0.1 = 0.999 before the moment step is
        // subtracted.
        const float keep = 1.0f - hp[0] * hp[4];
        for (size_t i = 0; i < x0.size(); i++) {
            const float mi = m0[i] * hp[1] + g0[i] * (1.0f - hp[1]);
            const float vi = v0[i] * hp[2] + g0[i] * g0[i] * (1.0f - hp[2]);
            wm.push_back(mi);
            wv.push_back(vi);
            wx.push_back(x0[i] * keep - hp[0] * (mi * hp[5]) / (std::sqrt(vi * hp[6]) + hp[3]));
        }

        tesk_cgraph *graph = graph_of(c.ctx, tesk_opt_step_adamw(c.ctx, x, g, m, v, p));
        for (int n_threads = 1; n_threads <= 8; n_threads++) {
            // Each run starts from the same state: the step works in place.
            for (auto [t, init] : {std::make_pair(x, &x0), std::make_pair(m, &m0), std::make_pair(v, &v0)})
                memcpy(t->data, init->data(), init->size() * sizeof(float));
            ASSERT_EQ(compute(graph, n_threads), TESK_STATUS_SUCCESS);
            const std::vector<float> gx = snapshot(x), gm = snapshot(m), gv = snapshot(v);
            for (size_t i = 0; i < x0.size(); i++) {
                // v is small (below about 0.01 plus g²/1000), so its tolerance is tighter than
                // those for m and x.
                EXPECT_NEAR(gm[i], wm[i], 1e-7) << i;
                EXPECT_NEAR(gv[i], wv[i], 1e-8) << i;
                EXPECT_NEAR(gx[i], wx[i], 1e-6) << i;
            }
            EXPECT_EQ(snapshot(g), g0) << "the gradient is read only";
        }
    }
}

// With zero moments, g = 1, no decay and both scale factors at 1, the step gives m = 0.1 and v =
// 0.01. x then drops by 0.05 × 0.1 / (0.1 + 1e-6) ≈ 0.0499995.
TEST(CpuOptStep, AdamWFirstStepFromZeroMomentsMovesByTheBiasedStep) {
    tesk_cpu_init();
    Context c(1u << 20);
    tesk_tensor *x = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 5);
    tesk_set_param(x);
    tesk_tensor *g = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 5);
    tesk_tensor *m = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 5);
    tesk_tensor *v = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 5);
    tesk_tensor *p = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 7);
    const float alpha = 0.05f, b1 = 0.9f, b2 = 0.99f, eps = 1e-6f;
    const float hp[7] = {alpha, b1, b2, eps, 0.0f, 1.0f, 1.0f};
    memcpy(p->data, hp, sizeof(hp));
    for (int i = 0; i < 5; i++) {
        fdata(x)[i] = (float)i;
        fdata(g)[i] = 1.0f;
        fdata(m)[i] = fdata(v)[i] = 0.0f;
    }
    ASSERT_EQ(compute(graph_of(c.ctx, tesk_opt_step_adamw(c.ctx, x, g, m, v, p)), 3), TESK_STATUS_SUCCESS);
    const double step = alpha * (1.0 - b1) / (std::sqrt(1.0 - b2) + eps);
    for (int i = 0; i < 5; i++) EXPECT_NEAR(fdata(x)[i], i - step, 1e-6);
}

TEST(CpuOptStep, SgdMatchesReferenceForEveryThreadCount) {
    tesk_cpu_init();
    std::mt19937 rng(22);
    // wd = 0 isolates the pure gradient step; 0.3 adds the decay factor.
    for (const float wd : {0.0f, 0.3f}) {
        for (const StepCase &tc : kStepCases) {
            Context c(8u << 20);
            tesk_tensor *x = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, tc.ne0, tc.ne1);
            tesk_set_param(x);
            tesk_tensor *g = make_grad(c.ctx, tc.ne0, tc.ne1, tc.transposed_grad);
            tesk_tensor *p = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 2);
            // 0.125 is a power of two, so alpha × g adds no rounding of its own.
            const float alpha = 0.125f;
            fdata(p)[0] = alpha;
            fdata(p)[1] = wd;
            fill_uniform(x, rng);
            fill_uniform(g, rng);
            const std::vector<float> x0 = snapshot(x), g0 = snapshot(g);
            tesk_cgraph *graph = graph_of(c.ctx, tesk_opt_step_sgd(c.ctx, x, g, p));
            for (int n_threads = 1; n_threads <= 8; n_threads++) {
                memcpy(x->data, x0.data(), x0.size() * sizeof(float));
                ASSERT_EQ(compute(graph, n_threads), TESK_STATUS_SUCCESS);
                const std::vector<float> got = snapshot(x);
                for (size_t i = 0; i < x0.size(); i++) {
                    // With wd = 0.3, x shrinks by 1 - 0.125 × 0.3 = 0.9625 before 0.125 g is
                    // subtracted.
                    const float want = x0[i] * (1.0f - alpha * wd) - alpha * g0[i];
                    EXPECT_NEAR(got[i], want, 1e-6) << i;
                    if (wd == 0.0f) {
                        EXPECT_NEAR(got[i], x0[i] - alpha * g0[i], 1e-6);
                    }
                }
            }
        }
    }
}

// The CPU device takes every node of this family (the scheduler asks it first).
TEST(CpuCustomLoss, CpuDeviceAcceptsEveryKind) {
    // A build without a registered CPU device skips the test instead of failing.
    tesk_backend_dev_t dev = tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU);
    if (dev == nullptr) GTEST_SKIP() << "no CPU device registered";
    Context c(1u << 20);
    tesk_tensor *a = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 4, 2);
    tesk_set_param(a);
    tesk_tensor *b = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 4, 2);
    tesk_tensor *d = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 4, 2);
    tesk_tensor *one = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 1);
    tesk_tensor *p7 = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 7);
    tesk_tensor *p2 = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 2);
    CallLog log;
    tesk_tensor *args[1] = {b};
    // The nodes are only built and passed to the support query, never computed. That is why d can
    // serve as both AdamW moments and one log can be shared.
    const tesk_tensor *nodes[] = {
        tesk_map_custom1(c.ctx, b, custom1_fn, 1, &log),
        tesk_map_custom2(c.ctx, b, d, custom2_fn, 1, &log),
        tesk_map_custom3(c.ctx, b, d, d, custom3_fn, 1, &log),
        tesk_custom_4d(c.ctx, TESK_TYPE_F32, 4, 2, 1, 1, args, 1, custom_fn, 1, &log),
        tesk_cross_entropy_loss(c.ctx, b, d),
        tesk_cross_entropy_loss_back(c.ctx, one, b, d),
        tesk_opt_step_adamw(c.ctx, a, b, d, d, p7),
        tesk_opt_step_sgd(c.ctx, a, b, p2),
    };
    for (const tesk_tensor *n : nodes) EXPECT_TRUE(tesk_backend_dev_supports_op(dev, n)) << tesk_op_desc(n);
}

// ---- refusals ----------------------------------------------------------------------------

TEST(CpuCustomLossDeathTest, OperandTypesOutsideTheKernelsStop) {
    // The threadsafe style re-runs the test binary for each death check, so threads started by
    // earlier computes are not inherited by the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tesk_cpu_init();
    auto loss_graph = [](tesk_context *ctx, tesk_type logits_type, tesk_type labels_type) {
        tesk_tensor *a = tesk_new_tensor_2d(ctx, logits_type, 4, 2);
        tesk_tensor *b = tesk_new_tensor_2d(ctx, labels_type, 4, 2);
        // Zeroed inputs give the kernel defined data, so the only expected reason for stopping is
        // the operand type.
        memset(a->data, 0, tesk_nbytes(a));
        memset(b->data, 0, tesk_nbytes(b));
        return graph_of(ctx, tesk_cross_entropy_loss(ctx, a, b));
    };
    {
        Context c(1u << 20);
        // F16 logits and labels together must stop the computation with a message containing
        // "fatal error".
        tesk_cgraph *graph = loss_graph(c.ctx, TESK_TYPE_F16, TESK_TYPE_F16);
        EXPECT_DEATH(compute(graph, 2), "fatal error");
    }
    {
        Context c(1u << 20);
        tesk_cgraph *graph = loss_graph(c.ctx, TESK_TYPE_F32, TESK_TYPE_F16);
        // F32 logits with F16 labels must be caught by the type assertion on the labels operand.
        EXPECT_DEATH(compute(graph, 2), "src1->type == TESK_TYPE_F32");
    }
    {
        Context c(1u << 20);
        tesk_tensor *x = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F16, 4);
        tesk_set_param(x);
        tesk_tensor *g = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F16, 4);
        tesk_tensor *p = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 2);
        tesk_cgraph *graph = graph_of(c.ctx, tesk_opt_step_sgd(c.ctx, x, g, p));
        // SGD with F16 parameter and gradient must stop with its F32-only message.
        EXPECT_DEATH(compute(graph, 1), "fatal error - sgd is F32 only");
    }
    {
        Context c(1u << 20);
        tesk_tensor *x = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 4);
        tesk_set_param(x);
        tesk_tensor *g = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F16, 4);
        tesk_tensor *m = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 4);
        tesk_tensor *v = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 4);
        tesk_tensor *p = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 7);
        tesk_cgraph *graph = graph_of(c.ctx, tesk_opt_step_adamw(c.ctx, x, g, m, v, p));
        // AdamW with only the gradient in F16 must still stop on an assertion.
        EXPECT_DEATH(compute(graph, 1), "TESK_ASSERT");
    }
}
