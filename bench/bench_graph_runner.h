// Shared by the kernel benchmarks: random tensor contents and one graph
// computed once per benchmark iteration on a kept thread pool.
#pragma once

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tesk-cpu.h"
#include "tesk.h"

namespace tesk_bench {

void fill(tesk_tensor *t, std::mt19937 &rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const int64_t n = tesk_nelements(t);
    if (t->type == TESK_TYPE_F16) {
        tesk_fp16_t *p = (tesk_fp16_t *)t->data;
        for (int64_t i = 0; i < n; i++) p[i] = tesk_fp32_to_fp16(dist(rng));
    } else {
        float *p = (float *)t->data;
        for (int64_t i = 0; i < n; i++) p[i] = dist(rng);
    }
}

// One graph, its plan, work buffer and thread pool, computed once per iteration.
class Runner {
  public:
    Runner(size_t bytes, int n_threads) : n_threads_(n_threads) {
        tesk_cpu_init();
        tesk_init_params params = {bytes, nullptr, false};
        ctx = tesk_context_create(params);
        tesk_threadpool_params tp = tesk_threadpool_params_default(n_threads);
        pool_ = tesk_threadpool_new(&tp);
    }
    ~Runner() {
        tesk_threadpool_free(pool_);
        tesk_context_free(ctx);
    }

    void set_output(tesk_tensor *out) {
        graph_ = tesk_new_graph(ctx);
        tesk_build_forward_expand(graph_, out);
        plan_ = tesk_graph_plan(graph_, n_threads_, pool_);
        work_.resize(plan_.work_size);
        plan_.work_data = work_.empty() ? nullptr : work_.data();
        tesk_graph_compute(graph_, &plan_);  // first touch of the result pages, outside the timing
    }

    void run(benchmark::State &state) {
        for (auto _ : state) {
            if (tesk_graph_compute(graph_, &plan_) != TESK_STATUS_SUCCESS)
                state.SkipWithError("compute failed");
        }
    }

    tesk_context *ctx = nullptr;

  private:
    int n_threads_;
    tesk_threadpool *pool_ = nullptr;
    tesk_cgraph *graph_ = nullptr;
    tesk_cplan plan_ = {};
    std::vector<uint8_t> work_;
};

}  // namespace tesk_bench
