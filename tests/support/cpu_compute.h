// Test helper: computes a graph on the CPU engine with a work buffer of the
// planned size, on a given pool or on a pool made for the one computation.
#pragma once

#include <stdint.h>

#include <vector>

#include "tesk-cpu.h"

inline tesk_status compute_graph(tesk_cgraph *graph, int n_threads, tesk_threadpool *pool = nullptr,
                                 bool use_ref = false, tesk_compute_abort_callback abort_cb = nullptr,
                                 void *abort_data = nullptr) {
    tesk_cplan plan = tesk_graph_plan(graph, n_threads, pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    plan.use_ref = use_ref;
    plan.abort_callback = abort_cb;
    plan.abort_callback_data = abort_data;
    return tesk_graph_compute(graph, &plan);
}

// A pool that sleeps at once when idle, so that tests on a busy machine do
// not compete with spinning workers.
inline tesk_threadpool *new_quiet_pool(int n_threads) {
    tesk_threadpool_params params = tesk_threadpool_params_default(n_threads);
    params.poll = 0;
    return tesk_threadpool_new(&params);
}
