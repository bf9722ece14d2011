// Speed of MUL_MAT by q4_0, iq4_nl and mxfp4 weights re-laid into CPU_REPACK
// groups against the same weights in plain CPU memory (decoder-step and
// encoder-window shapes; 1, 4 and 8 threads), and of a base-size speech
// model in q4_0 re-laid, plain and in F16. Counters x_plain and x_f16 give
// the re-laid speed as a multiple of the other, measured in the same run.
#include "bench_repack_common.h"

namespace {

struct Shape {
    int64_t k, rows, n;
};
// A 1024 x 4096 matrix at one activation row (decoder step) and at 1500
// (encoder window), and the 512 x 51864 vocabulary projection at one row.
const Shape kShapes[] = {{1024, 4096, 1}, {512, 51864, 1}, {1024, 4096, 1500}};
const tesk_type kTypes[] = {TESK_TYPE_Q4_0, TESK_TYPE_IQ4_NL, TESK_TYPE_MXFP4};

void BM_MulMat(benchmark::State &state) {
    const Shape sh = kShapes[state.range(1)];
    tesk_bench::mul_mat_pair(state, kTypes[state.range(0)], sh.k, sh.rows, sh.n, (int)state.range(2));
}

void mul_mat_args(benchmark::internal::Benchmark *b) {
    for (int t = 0; t < 3; t++)
        for (int s = 0; s < 3; s++)
            for (int threads : tesk_bench::kThreadCounts) b->Args({t, s, threads});
}

BENCHMARK(BM_MulMat)
    ->ArgNames({"type", "shape", "threads"})
    ->Apply(mul_mat_args)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// File type 2: q4_0.
const bool kSpeech = tesk_bench::register_speech("BM_SpeechQ4_0", 2);

}  // namespace
BENCHMARK_MAIN();
