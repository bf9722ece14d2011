// The CPU thread pool: many small graphs on long-lived and on per-computation
// pools without deadlock, barriers that order chained nodes, pools with fewer
// or more threads than a plan asks, pause and resume, thread placement, the
// thread-count limit and a failure to start a worker thread.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "cpu_compute.h"
#include "log_capture.h"
#include "platform.h"
#include "tesk-cpu.h"
#include "threadpool.h"

namespace {

struct Context {
    explicit Context(size_t bytes) {
        tesk_init_params params = {bytes, nullptr, false};
        ctx = tesk_context_create(params);
    }
    ~Context() { tesk_context_free(ctx); }
    tesk_context *ctx;
};

void fill(tesk_tensor *t, float v) {
    for (int64_t i = 0; i < tesk_nelements(t); i++) ((float *)t->data)[i] = v;
}

// A chain of products x_{k+1} = W x_k: node k + 1 reads what node k wrote,
// so a barrier that let a thread run ahead would show in the result.
struct Chain {
    Chain(tesk_context *ctx, int n, int length, int cols) {
        w = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, n, n);
        x = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, n, cols);
        // A permutation-like W (row i picks element i + 1) keeps values exact.
        fill(w, 0.0f);
        for (int i = 0; i < n; i++) ((float *)w->data)[i * n + (i + 1) % n] = 1.0f;
        for (int j = 0; j < cols; j++)
            for (int i = 0; i < n; i++) ((float *)x->data)[j * n + i] = (float)(i + 100 * j);
        tesk_tensor *y = x;
        for (int k = 0; k < length; k++) y = tesk_mul_mat(ctx, w, y);
        out = y;
        graph = tesk_new_graph(ctx);
        tesk_build_forward_expand(graph, out);
        this->n = n;
        this->length = length;
        this->cols = cols;
    }
    // After `length` steps element i holds the input's element (i + length) mod n.
    bool correct() const {
        for (int j = 0; j < cols; j++)
            for (int i = 0; i < n; i++) {
                if (((const float *)out->data)[j * n + i] != (float)((i + length) % n + 100 * j))
                    return false;
            }
        return true;
    }
    tesk_tensor *w, *x, *out;
    tesk_cgraph *graph;
    int n, length, cols;
};

}  // namespace

TEST(CpuThreadpool, ManySmallGraphsOnOnePool) {
    Context c(16 << 20);
    Chain chain(c.ctx, 24, 6, 5);
    tesk_threadpool *pool = new_quiet_pool(8);
    ASSERT_NE(pool, nullptr);
    for (int round = 0; round < 160; round++) {
        const int nt = 1 + round % 8;  // fewer threads than the pool holds leaves the rest idle
        fill(chain.out, -1.0f);
        ASSERT_EQ(compute_graph(chain.graph, nt, pool), TESK_STATUS_SUCCESS);
        ASSERT_TRUE(chain.correct()) << "round " << round << " threads " << nt;
    }
    tesk_threadpool_free(pool);
}

TEST(CpuThreadpool, PollingPoolRunsGraphsBackToBack) {
    Context c(16 << 20);
    Chain chain(c.ctx, 16, 4, 3);
    tesk_threadpool_params params = tesk_threadpool_params_default(3);
    params.poll = 1;  // a short spin before sleeping
    tesk_threadpool *pool = tesk_threadpool_new(&params);
    for (int round = 0; round < 100; round++) {
        fill(chain.out, -1.0f);
        ASSERT_EQ(compute_graph(chain.graph, 3, pool), TESK_STATUS_SUCCESS);
        ASSERT_TRUE(chain.correct());
    }
    tesk_threadpool_free(pool);
}

// Between graphs, workers spin only briefly and then sleep: a pool left idle
// uses next to no processor time, and a graph after a pause wakes every
// worker it needs. Freed while its workers sleep, the pool ends them.
TEST(CpuThreadpool, IdleWorkersSleepAndWakeForTheNextGraph) {
    Context c(16 << 20);
    Chain chain(c.ctx, 24, 6, 5);
    tesk_threadpool_params params = tesk_threadpool_params_default(8);  // default polling level
    tesk_threadpool *pool = tesk_threadpool_new(&params);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(compute_graph(chain.graph, 8, pool), TESK_STATUS_SUCCESS);

    // Seven workers spinning through the wait would use several times this.
    const double cpu0 = tesk::platform::process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(tesk::platform::process_cpu_seconds() - cpu0, 0.05) << "idle workers kept spinning";

    for (int round = 0; round < 32; round++) {
        const int nt = 1 + round % 8;
        fill(chain.out, -1.0f);
        ASSERT_EQ(compute_graph(chain.graph, nt, pool), TESK_STATUS_SUCCESS);
        ASSERT_TRUE(chain.correct()) << "round " << round << " threads " << nt;
        // Long enough for the workers to go to sleep before the next graph.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    tesk_threadpool_free(pool);
}

TEST(CpuThreadpool, PoolPerComputation) {
    Context c(16 << 20);
    Chain chain(c.ctx, 20, 6, 4);
    for (int round = 0; round < 24; round++) {
        const int nt = 1 + round % 8;
        fill(chain.out, -1.0f);
        ASSERT_EQ(compute_graph(chain.graph, nt), TESK_STATUS_SUCCESS);
        ASSERT_TRUE(chain.correct()) << "threads " << nt;
    }
}

TEST(CpuThreadpool, SingleThreadPoolStartsNoWorker) {
    Context c(4 << 20);
    Chain chain(c.ctx, 8, 4, 2);
    tesk_threadpool *pool = new_quiet_pool(1);
    EXPECT_EQ(pool->n_threads_max, 1);
    EXPECT_FALSE(pool->workers[0].thrd.valid);
    ASSERT_EQ(compute_graph(chain.graph, 1, pool), TESK_STATUS_SUCCESS);
    EXPECT_TRUE(chain.correct());
    tesk_threadpool_free(pool);
}

TEST(CpuThreadpool, PlanAskingMoreThreadsThanThePoolHolds) {
    Context c(4 << 20);
    Chain chain(c.ctx, 40, 6, 9);
    tesk_threadpool *pool = new_quiet_pool(4);
    tesk_cplan plan = tesk_graph_plan(chain.graph, 8, pool);
    ASSERT_EQ(plan.n_threads, 8);
    std::vector<uint8_t> work(plan.work_size + 1);
    plan.work_data = work.data();
    LogCapture log;
    ASSERT_EQ(tesk_graph_compute(chain.graph, &plan), TESK_STATUS_SUCCESS);
    EXPECT_TRUE(chain.correct());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "cplan requested more threads (8) than available (4)\n");
    EXPECT_EQ(log.levels()[0], TESK_LOG_LEVEL_WARN);
    EXPECT_EQ(pool->n_graph.load() & 0xFFFF, 4u);
    tesk_threadpool_free(pool);
}

TEST(CpuThreadpool, PauseResumeAndFreeWhilePaused) {
    Context c(4 << 20);
    Chain chain(c.ctx, 16, 5, 3);
    tesk_threadpool_params params = tesk_threadpool_params_default(4);
    params.poll = 0;
    params.paused = true;
    tesk_threadpool *pool = tesk_threadpool_new(&params);
    EXPECT_TRUE(pool->pause.load());
    // A graph started on a paused pool resumes it.
    ASSERT_EQ(compute_graph(chain.graph, 4, pool), TESK_STATUS_SUCCESS);
    EXPECT_TRUE(chain.correct());
    EXPECT_FALSE(pool->pause.load());

    tesk_threadpool_pause(pool);
    EXPECT_TRUE(pool->pause.load());
    tesk_threadpool_resume(pool);
    EXPECT_FALSE(pool->pause.load());
    fill(chain.out, -1.0f);
    ASSERT_EQ(compute_graph(chain.graph, 4, pool), TESK_STATUS_SUCCESS);
    EXPECT_TRUE(chain.correct());

    tesk_threadpool_pause(pool);
    tesk_threadpool_free(pool);  // wakes the sleeping workers so they can end
    tesk_threadpool_free(nullptr);
}

TEST(CpuThreadpool, StrictPlacementTakesProcessorsInTurn) {
    tesk_threadpool_params params = tesk_threadpool_params_default(3);
    params.poll = 0;
    params.paused = true;  // the caller's own placement is applied only at kick-off
    params.strict_cpu = true;
    params.cpumask[2] = true;
    params.cpumask[5] = true;
    tesk_threadpool *pool = tesk_threadpool_new(&params);
    auto only = [&](int ith, int cpu) {
        for (int k = 0; k < TESK_MAX_N_THREADS; k++) {
            if (pool->workers[ith].cpumask[k] != (k == cpu)) return false;
        }
        return true;
    };
    EXPECT_TRUE(only(1, 2));
    EXPECT_TRUE(only(2, 5));
    EXPECT_TRUE(only(0, 2));  // the cursor wraps for the caller's record
    tesk_threadpool_free(pool);
}

// The thread count shares a 32-bit word with the graph counter: a count past
// TESK_MAX_N_THREADS is cut before any thread starts.
TEST(CpuThreadpool, ThreadCountIsClampedBeforeThreadsStart) {
    static std::atomic<int> started;
    started = 0;
    int (*saved)(tesk::platform::thread_handle *, tesk::platform::thread_fn, void *) =
        tesk_threadpool_thread_start;
    tesk_threadpool_thread_start = [](tesk::platform::thread_handle *thread, tesk::platform::thread_fn fn,
                                      void *arg) {
        started++;
        return tesk::platform::thread_start(thread, fn, arg);
    };
    tesk_threadpool_params params = tesk_threadpool_params_default(70000);
    params.poll = 0;
    LogCapture log;
    tesk_threadpool *pool = tesk_threadpool_new(&params);
    tesk_threadpool_thread_start = saved;
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->n_threads_max, TESK_MAX_N_THREADS);
    EXPECT_EQ(started.load(), TESK_MAX_N_THREADS - 1);
    tesk_threadpool_free(pool);

    Context c(4 << 20);
    Chain chain(c.ctx, 8, 3, 2);
    EXPECT_EQ(tesk_graph_plan(chain.graph, 70000, nullptr).n_threads, TESK_MAX_N_THREADS);
}

TEST(CpuThreadpool, FailureToStartAWorkerIsAnErrorStatus) {
    static std::atomic<int> calls;
    calls = 0;
    int (*saved)(tesk::platform::thread_handle *, tesk::platform::thread_fn, void *) =
        tesk_threadpool_thread_start;
    // The third worker cannot be started.
    tesk_threadpool_thread_start = [](tesk::platform::thread_handle *thread, tesk::platform::thread_fn fn,
                                      void *arg) {
        if (++calls == 3) return 11;
        return tesk::platform::thread_start(thread, fn, arg);
    };
    Context c(4 << 20);
    Chain chain(c.ctx, 8, 3, 2);
    LogCapture log;
    EXPECT_EQ(compute_graph(chain.graph, 6), TESK_STATUS_FAILED);
    EXPECT_NE(log.all().find("failed to start worker thread 3 of 6 (error 11)"), std::string::npos)
        << log.all();

    calls = 0;
    tesk_threadpool_params params = tesk_threadpool_params_default(5);
    EXPECT_EQ(tesk_threadpool_new(&params), nullptr);
    tesk_threadpool_thread_start = saved;

    // Nothing is left behind: the next computation runs normally.
    ASSERT_EQ(compute_graph(chain.graph, 6), TESK_STATUS_SUCCESS);
    EXPECT_TRUE(chain.correct());
}
