// The CPU thread pool: workers that spin for a while and then sleep between
// graphs, the kick-off that hands them a graph, pause, resume and free, the
// spinning barrier between nodes and the shared chunk counter.
#include "threadpool.h"

#include <new>
#include <thread>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
#include <immintrin.h>
#define TESK_CPU_RELAX() _mm_pause()
#else
#define TESK_CPU_RELAX() std::this_thread::yield()
#endif

int (*tesk_threadpool_thread_start)(tesk::platform::thread_handle *thread, tesk::platform::thread_fn fn,
                                    void *arg) = tesk::platform::thread_start;

namespace {

constexpr uint32_t kThreadsMask = 0xFFFFu;
constexpr uint32_t kGraphStep = 0x10000u;
constexpr uint32_t kPollRoundsPerLevel = 131072u;
// Idle workers also stop spinning after this much time per polling level
// (200 us at the default level), whatever the rounds left: the rounds alone
// last a fifth of a second on some processors, taking cores from the caller's
// own work between graphs (sampling a token, reading the next input) on a
// busy or small machine. Graphs that follow each other within the budget
// still find the workers awake.
constexpr double kPollSecondsPerLevel = 4e-6;
// Pause rounds between two looks at the clock.
constexpr uint32_t kPollClockRounds = 256u;
// Pause rounds a thread waits at a barrier before it also offers its
// processor to others: far longer than the wait between two nodes on an idle
// machine, and short against a time slice of a thread that was preempted.
constexpr int kBarrierSpinRounds = 1024;

bool mask_any(const bool *mask) {
    for (int i = 0; i < TESK_MAX_N_THREADS; i++) {
        if (mask[i]) return true;
    }
    return false;
}

// A thread's processors: the whole mask, or with strict placement the next
// set entry from the cursor on (wrapping), the cursor moving past it.
void fill_thread_mask(const tesk_threadpool_params *params, bool *local_mask, int *cursor) {
    if (!params->strict_cpu) {
        memcpy(local_mask, params->cpumask, TESK_MAX_N_THREADS);
        return;
    }
    memset(local_mask, 0, TESK_MAX_N_THREADS);
    for (int i = 0; i < TESK_MAX_N_THREADS; i++) {
        const int j = (*cursor + i) % TESK_MAX_N_THREADS;
        if (params->cpumask[j]) {
            local_mask[j] = true;
            *cursor = (j + 1) % TESK_MAX_N_THREADS;
            return;
        }
    }
}

void apply_placement(const tesk_threadpool *tp, const bool *mask) {
    tesk_thread_apply_priority(tp->prio);
    if (mask_any(mask)) tesk_thread_apply_affinity(mask);
}

// Records a new graph word; true when it changed. The worker takes part when
// its index is below the graph's thread count.
bool worker_saw_new_graph(tesk_compute_state *state) {
    // Acquire: the graph and plan stored before the kick-off are visible after it.
    const uint32_t n_graph = state->threadpool->n_graph.load(std::memory_order_acquire);
    if (n_graph == state->last_graph) return false;
    state->last_graph = n_graph;
    state->pending = (uint32_t)state->ith < (n_graph & kThreadsMask);
    return true;
}

bool worker_should_stop_polling(tesk_compute_state *state) {
    const tesk_threadpool *tp = state->threadpool;
    if (tp->stop.load(std::memory_order_relaxed) || tp->pause.load(std::memory_order_relaxed)) return true;
    return worker_saw_new_graph(state);
}

bool worker_poll_for_work(tesk_compute_state *state) {
    if (state->pending) return true;
    // The product is taken in 32 bits; level 0 still checks once.
    const uint32_t poll = state->threadpool->poll;
    const uint32_t rounds = poll * kPollRoundsPerLevel;
    const int64_t budget =
        (int64_t)((double)poll * kPollSecondsPerLevel * (double)tesk::platform::perf_frequency()) + 1;
    int64_t start = 0;
    for (uint32_t i = 0;; i++) {
        if (worker_should_stop_polling(state)) break;
        if (i >= rounds) break;
        if (i % kPollClockRounds == 0) {
            const int64_t now = tesk::platform::perf_counter();
            if (i == 0) {
                start = now;
            } else if (now - start >= budget) {
                break;
            }
        }
        TESK_CPU_RELAX();
    }
    return state->pending;
}

void worker_wait_for_work(tesk_compute_state *state) {
    tesk_threadpool *tp = state->threadpool;
    if (worker_poll_for_work(state)) return;
    tp->lock.lock_shared();
    while (!state->pending && !tp->stop.load() && !tp->pause.load()) {
        if (worker_saw_new_graph(state)) break;
        tp->cond.wait(tp->lock, true);
    }
    tp->lock.unlock_shared();
}

int graph_compute_worker(void *data) {
    tesk_compute_state *state = static_cast<tesk_compute_state *>(data);
    tesk_threadpool *tp = state->threadpool;
    apply_placement(tp, state->cpumask);
    state->pending = false;
    for (;;) {
        while (tp->pause.load()) {
            tp->lock.lock_shared();
            if (tp->pause.load()) tp->cond.wait(tp->lock, true);
            tp->lock.unlock_shared();
        }
        if (tp->stop.load()) break;
        worker_wait_for_work(state);
        if (state->pending) {
            state->pending = false;
            tesk_graph_compute_thread(state);
        }
    }
    return TESK_EXIT_SUCCESS;
}

// Stops and joins workers 1 .. n_started - 1, then frees the records.
void stop_and_free(tesk_threadpool *tp, int n_started) {
    if (tp->lock.lock_exclusive() == 0) {
        tp->stop.store(true);
        tp->pause.store(false);
        tp->cond.wake_all();
        tp->lock.unlock_exclusive();
    }
    for (int j = 1; j < n_started; j++) {
        int exit_code = 0;
        const int rc = tesk::platform::thread_join(&tp->workers[j].thrd, &exit_code);
        TESK_ASSERT(rc == TESK_EXIT_SUCCESS || rc == TESK_EXIT_ABORTED);
    }
    delete[] tp->workers;
    delete tp;
}

}  // namespace

void tesk_thread_apply_priority(int prio) {
    tesk::platform::thread_apply_priority(prio);
}

void tesk_thread_apply_affinity(const bool *mask) {
    tesk::platform::thread_apply_affinity(mask, TESK_MAX_N_THREADS);
}

tesk_threadpool *tesk_threadpool_new_impl(tesk_threadpool_params *params, tesk_cgraph *cgraph,
                                          tesk_cplan *cplan) {
    // The thread count lives in 16 bits of the graph word: keep it far below.
    int n_threads = params->n_threads;
    if (n_threads < 1) n_threads = 1;
    if (n_threads > TESK_MAX_N_THREADS) {
        TESK_LOG_WARN("%s: %d threads requested, using %d\n", __func__, n_threads, TESK_MAX_N_THREADS);
        n_threads = TESK_MAX_N_THREADS;
    }

    tesk_threadpool *tp = new (std::nothrow) tesk_threadpool;
    tesk_compute_state *workers = tp ? new (std::nothrow) tesk_compute_state[n_threads]() : nullptr;
    if (workers == nullptr) {
        TESK_LOG_ERROR("%s: not enough memory for a pool of %d threads\n", __func__, n_threads);
        delete tp;
        return nullptr;
    }

    tp->cgraph = cgraph;
    tp->cplan = cplan;
    tp->n_graph.store(0);
    tp->n_barrier.store(0);
    tp->n_barrier_passed.store(0);
    tp->current_chunk.store(0);
    tp->stop.store(false);
    tp->pause.store(params->paused);
    tp->abort.store(-1);
    tp->workers = workers;
    tp->n_threads_max = n_threads;
    tp->prio = params->prio;
    tp->poll = params->poll;
    tp->ec.store(TESK_STATUS_SUCCESS);

    for (int j = 0; j < n_threads; j++) {
        workers[j].threadpool = tp;
        workers[j].ith = j;
    }

    int cursor = 0;
    for (int j = 1; j < n_threads; j++) {
        fill_thread_mask(params, workers[j].cpumask, &cursor);
        const int rc = tesk_threadpool_thread_start(&workers[j].thrd, graph_compute_worker, &workers[j]);
        if (rc != 0) {
            TESK_LOG_ERROR("%s: failed to start worker thread %d of %d (error %d)\n", __func__, j, n_threads,
                           rc);
            stop_and_free(tp, j);
            return nullptr;
        }
    }
    fill_thread_mask(params, workers[0].cpumask, &cursor);

    if (!params->paused) apply_placement(tp, workers[0].cpumask);
    return tp;
}

void tesk_threadpool_destroy(tesk_threadpool *tp) {
    stop_and_free(tp, tp->n_threads_max);
}

void tesk_graph_compute_kickoff(tesk_threadpool *tp, int n_threads) {
    TESK_ASSERT(n_threads >= 1 && n_threads <= tp->n_threads_max);
    tp->lock.lock_exclusive();
    const uint32_t old = tp->n_graph.load(std::memory_order_relaxed);
    tp->n_graph.exchange(((old & ~kThreadsMask) + kGraphStep) | ((uint32_t)n_threads & kThreadsMask),
                         std::memory_order_seq_cst);
    if (tp->pause.load()) {
        apply_placement(tp, tp->workers[0].cpumask);
        tp->pause.store(false);
    }
    tp->cond.wake_all();
    tp->lock.unlock_exclusive();
}

// ---- barrier and chunk counter ------------------------------------------------------

void tesk_barrier(tesk_threadpool *tp) {
    const int n_threads = (int)(tp->n_graph.load(std::memory_order_relaxed) & kThreadsMask);
    if (n_threads == 1) return;

    const int n_passed = tp->n_barrier_passed.load(std::memory_order_relaxed);
    if (tp->n_barrier.fetch_add(1, std::memory_order_seq_cst) == n_threads - 1) {
        // Last to arrive: reset the count before the others may leave.
        tp->n_barrier.store(0, std::memory_order_relaxed);
        tp->n_barrier_passed.fetch_add(1, std::memory_order_seq_cst);
        return;
    }
    // Acquire: what every thread wrote before arriving is visible after leaving.
    for (int rounds = 0; tp->n_barrier_passed.load(std::memory_order_acquire) == n_passed; rounds++) {
        if (rounds < kBarrierSpinRounds) {
            TESK_CPU_RELAX();
        } else {
            std::this_thread::yield();
        }
    }
}

void tesk_threadpool_chunk_set(tesk_threadpool *tp, int value) {
    tp->current_chunk.store(value, std::memory_order_relaxed);
}

int tesk_threadpool_chunk_add(tesk_threadpool *tp, int value) {
    return tp->current_chunk.fetch_add(value, std::memory_order_relaxed);
}

void tesk_compute_report_failure(const tesk_compute_params *params) {
    params->threadpool->ec.store(TESK_STATUS_FAILED);
}

void tesk_backend_cpu_numa_init(void) {}

bool tesk_backend_cpu_is_numa(void) {
    return false;
}

// ---- public pool entries ------------------------------------------------------------

extern "C" {

tesk_threadpool *tesk_threadpool_new(tesk_threadpool_params *params) {
    return tesk_threadpool_new_impl(params, nullptr, nullptr);
}

void tesk_threadpool_free(tesk_threadpool *threadpool) {
    if (threadpool == nullptr) return;
    tesk_threadpool_destroy(threadpool);
}

void tesk_threadpool_pause(tesk_threadpool *tp) {
    tp->lock.lock_exclusive();
    if (!tp->pause.load()) {
        tp->pause.store(true);
        tp->cond.wake_all();
    }
    tp->lock.unlock_exclusive();
}

void tesk_threadpool_resume(tesk_threadpool *tp) {
    tp->lock.lock_exclusive();
    if (tp->pause.load()) {
        tp->pause.store(false);
        tp->cond.wake_all();
    }
    tp->lock.unlock_exclusive();
}

}  // extern "C"
