// Internal records of the CPU thread pool: the pool itself, one state per
// thread, and the graph kick-off and per-thread entry the compute loop uses.
// Kernels reach the pool only through compute.h (barrier, chunk counter).
#pragma once

#include <atomic>

#include "compute.h"
#include "platform.h"

#define TESK_EXIT_SUCCESS 0
#define TESK_EXIT_ABORTED 1

struct alignas(64) tesk_compute_state {
    tesk::platform::thread_handle thrd;  // empty for thread 0, which is the caller
    uint32_t last_graph;                 // the graph word this worker saw last
    bool pending;                        // a graph waits to be run by this worker
    bool cpumask[TESK_MAX_N_THREADS];
    struct tesk_threadpool *threadpool;
    int ith;
};

struct alignas(64) tesk_threadpool {
    tesk::platform::rw_lock lock;  // guards the sleeping and waking of workers
    tesk::platform::cond_var cond;

    struct tesk_cgraph *cgraph;
    struct tesk_cplan *cplan;

    // High 16 bits: graph counter, bumped per graph; low 16 bits: threads
    // taking part in the current graph (never more than TESK_MAX_N_THREADS).
    alignas(64) std::atomic<uint32_t> n_graph;
    alignas(64) std::atomic<int> n_barrier;
    alignas(64) std::atomic<int> n_barrier_passed;
    alignas(64) std::atomic<int> current_chunk;

    alignas(64) std::atomic<bool> stop;
    std::atomic<bool> pause;
    std::atomic<int> abort;  // -1, or the index of the first node not to run

    tesk_compute_state *workers;
    int n_threads_max;
    int prio;
    uint32_t poll;
    std::atomic<int> ec;  // enum tesk_status of the current computation
};

// Starts a pool of params->n_threads threads (clamped to 1..TESK_MAX_N_THREADS)
// for the given graph and plan (both may be null). Null, after an error log
// line, when memory or a worker thread cannot be had; threads already started
// are stopped and joined first.
struct tesk_threadpool *tesk_threadpool_new_impl(struct tesk_threadpool_params *params,
                                                 struct tesk_cgraph *cgraph, struct tesk_cplan *cplan);
void tesk_threadpool_destroy(struct tesk_threadpool *threadpool);

// Announces the pool's current graph to n_threads threads and wakes the workers.
void tesk_graph_compute_kickoff(struct tesk_threadpool *threadpool, int n_threads);

// The per-thread node loop (tesk-cpu.cpp); returns 0.
int tesk_graph_compute_thread(tesk_compute_state *state);

void tesk_thread_apply_priority(int prio);
void tesk_thread_apply_affinity(const bool *mask);

// The function that starts worker threads; tests replace it to make thread
// creation fail.
extern int (*tesk_threadpool_thread_start)(tesk::platform::thread_handle *thread,
                                           tesk::platform::thread_fn fn, void *arg);
