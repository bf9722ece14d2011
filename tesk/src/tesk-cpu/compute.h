// What every CPU kernel receives and may call while a graph is computed: the
// per-thread parameters, the barrier and the shared chunk counter of the
// thread pool, failure reporting, and the kernel entries of the engine itself.
#pragma once

#include "tesk-cpu-impl.h"

// Task count of a custom operation that wants every thread.
#ifndef TESK_N_TASKS_MAX
#define TESK_N_TASKS_MAX (-1)
#endif

struct tesk_compute_params {
    int ith;       // this thread's index; 0 is the calling thread
    int nth;       // threads taking part in this computation
    size_t wsize;  // bytes of the shared work buffer
    void *wdata;   // one buffer for all threads, reused by every node
    struct tesk_threadpool *threadpool;
    bool use_ref;  // plain reference kernels only
};

typedef void (*tesk_compute_forward_t)(const struct tesk_compute_params *params, struct tesk_tensor *dst);

// Waits until every thread of the computation has arrived; returns at once
// for a single thread. Never sleeps.
void tesk_barrier(struct tesk_threadpool *threadpool);
// The shared chunk counter: thread 0 sets it to nth before a barrier, then
// every thread takes its own index first and further chunks from chunk_add.
void tesk_threadpool_chunk_set(struct tesk_threadpool *threadpool, int value);
int tesk_threadpool_chunk_add(struct tesk_threadpool *threadpool, int value);

// Marks the computation as failed: the graph stops after the current node and
// tesk_graph_compute returns TESK_STATUS_FAILED. For kernels whose input
// (not the graph's shape) is unusable; the caller logs why.
void tesk_compute_report_failure(const struct tesk_compute_params *params);

// No NUMA placement on this platform.
void tesk_backend_cpu_numa_init(void);
bool tesk_backend_cpu_is_numa(void);

// One selected (expert, token) pair of MUL_MAT_ID.
struct mmid_row_mapping {
    int32_t i1;  // slot within the token's list of experts (ids' dimension 0)
    int32_t i2;  // token (ids' dimension 1)
};

// ---- kernels of the compute engine ------------------------------------------

void tesk_compute_forward_mul_mat(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_mul_mat_id(const struct tesk_compute_params *params, struct tesk_tensor *dst);

// True when RMS_NORM at node i and the MUL at node i + 1 may run as one kernel.
bool tesk_cpu_can_fuse_rms_norm_mul(const struct tesk_cgraph *cgraph, int i);

// Work-buffer bytes of a MUL_MAT or MUL_MAT_ID node computed by n_tasks threads.
size_t tesk_mul_mat_work_size(const struct tesk_tensor *node, int n_tasks);
