// Speed of q4_K weights re-laid into CPU_REPACK tiles against the same weights
// in plain CPU memory: MUL_MAT of a 1024 x 4096 matrix and of the 512 x 51864
// output matrix at N = 1 and 1500 on 1, 4 and 8 threads, and a base-size
// speech model in q4_K (encoder window, decoder step) re-laid, plain and in
// F16. Counters x_plain and x_f16 give the re-laid speed as a multiple of the
// other, measured in the same run.
#include "bench_repack_common.h"

namespace {

struct Shape {
    int64_t k, rows;
};
const Shape kShapes[] = {{1024, 4096}, {512, 51864}};

// The plain side of N >= 8 runs whatever the CPU backend picks for q4_K today
// (the tiled path in this build); N = 1 runs the row dot products.
void BM_MulMatQ4_K(benchmark::State &state) {
    const Shape sh = kShapes[state.range(0)];
    tesk_bench::mul_mat_pair(state, TESK_TYPE_Q4_K, sh.k, sh.rows, state.range(1), (int)state.range(2));
}

BENCHMARK(BM_MulMatQ4_K)
    ->ArgNames({"shape", "N", "threads"})
    ->ArgsProduct({{0, 1},
                   {1, 1500},
                   {std::begin(tesk_bench::kThreadCounts), std::end(tesk_bench::kThreadCounts)}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// File type 12: q4_K.
const bool kSpeech = tesk_bench::register_speech("BM_SpeechQ4_K", 12);

}  // namespace
BENCHMARK_MAIN();
