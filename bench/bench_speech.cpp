// Speed of the speech model on random F16 weights of three sizes: one
// encoder window (stem, encoder, cross projection), the first window on a new
// state, and one decoder step of a single token after a four-token prompt.
// Figures are also given as fractions of the machine's limits measured in
// the same run; the encoder and the decoder print where their time goes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_graph_runner.h"
#include "machine_limits.h"
#include "speech_model_writer.h"
#include "vadavur-state.h"

namespace {

struct SizeClass {
    const char *name;
    int32_t width;
    int32_t layers;
    int32_t heads;
};

const SizeClass kSizes[] = {
    {"tiny", 384, 4, 6},
    {"base", 512, 6, 8},
    {"small", 768, 12, 12},
};

void quiet_log(tesk_log_level level, const char *text, void *user_data) {
    (void)user_data;
    if (level >= TESK_LOG_LEVEL_WARN) fputs(text, stderr);
}

std::vector<float> random_mel() {
    std::vector<float> mel((size_t)80 * 3000);
    std::mt19937 rng(1);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (float &x : mel) x = n(rng);
    return mel;
}

// One loaded model with its state, made on first use and kept for the run.
struct LoadedModel {
    std::vector<uint8_t> file;
    vadavur_context *ctx = nullptr;

    explicit LoadedModel(const SizeClass &size) {
        tesk_test::SpeechModelOptions opts;
        opts.n_audio_ctx = 1500;
        opts.n_text_ctx = 448;
        opts.n_audio_state = opts.n_text_state = size.width;
        opts.n_audio_head = opts.n_text_head = size.heads;
        opts.n_audio_layer = opts.n_text_layer = size.layers;
        opts.ftype = 1;
        file = tesk_test::speech_model_file(opts);

        vadavur_context_params params = vadavur_context_params_defaults();
        params.use_gpu = false;
        ctx = vadavur_init_from_buffer_with_params(file.data(), file.size(), params);
        file.clear();
        file.shrink_to_fit();
        if (!ctx) return;

        const std::vector<float> mel = random_mel();
        vadavur_set_mel(ctx, mel.data(), 3000, 80);
    }
    ~LoadedModel() { vadavur_context_destroy(ctx); }
};

LoadedModel &model(int index) {
    static std::map<int, std::unique_ptr<LoadedModel>> models;
    auto &m = models[index];
    if (!m) {
        vadavur_set_log_callback(quiet_log, nullptr);
        m.reset(new LoadedModel(kSizes[index]));
    }
    return *m;
}

int n_threads() {
    return tesk_bench::bench_threads();
}

// Page faults of the process so far (the benchmarks are built for Linux only).
double page_faults() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_minflt + (double)u.ru_majflt;
}

// ---- per-operation profile of one evaluation -------------------------------------

// Each node computed on its own through the schedulers' evaluation callback:
// the time between two callbacks is the node's. FLOPs count the matrix
// products and attention; bytes count the matrices and caches they read.
// The other nodes are passes over memory: moved counts the bytes each reads
// and writes once, to set against the bandwidth of a streaming copy.
struct OpProfile {
    struct Kind {
        double seconds = 0.0;
        double flops = 0.0;
        double bytes = 0.0;
        double moved = 0.0;
        int nodes = 0;
    };
    std::map<std::string, Kind> kinds;
    std::chrono::steady_clock::time_point last;

    static bool callback(tesk_tensor *t, bool ask, void *user_data) {
        OpProfile *p = static_cast<OpProfile *>(user_data);
        if (ask) {
            p->last = std::chrono::steady_clock::now();
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        Kind &k = p->kinds[tesk_op_desc(t)];
        k.seconds += std::chrono::duration<double>(now - p->last).count();
        k.nodes++;
        if (t->op == TESK_OP_MUL_MAT) {
            k.flops += 2.0 * (double)t->src[0]->ne[0] * (double)tesk_nelements(t);
            k.bytes += (double)tesk_nbytes(t->src[0]);
        } else if (t->op == TESK_OP_FLASH_ATTN_EXT) {
            const tesk_tensor *q = t->src[0], *kk = t->src[1], *v = t->src[2];
            // Q K^T and the weighted sum of V, per head and query.
            k.flops += 2.0 * (double)q->ne[1] * (double)q->ne[2] * (double)q->ne[3] * (double)kk->ne[1] *
                       (double)(q->ne[0] + v->ne[0]);
            k.bytes += (double)tesk_nbytes(kk) + (double)tesk_nbytes(v);
        } else if (t->op != TESK_OP_VIEW && t->op != TESK_OP_RESHAPE && t->op != TESK_OP_PERMUTE &&
                   t->op != TESK_OP_TRANSPOSE && t->op != TESK_OP_NONE) {
            k.moved += (double)tesk_nbytes(t);
            for (const tesk_tensor *s : t->src) {
                if (s) k.moved += (double)tesk_nbytes(s);
            }
        }
        p->last = std::chrono::steady_clock::now();
        return true;
    }

    double total(double Kind::*field) const {
        double s = 0.0;
        for (const auto &kv : kinds) s += kv.second.*field;
        return s;
    }

    void print(const char *title, double limit_gflops, double copy_gbs) const {
        const double all = total(&Kind::seconds);
        fprintf(stderr, "%s: %.1f ms node by node, %.2f GFLOP, %.1f MB read by products and attention\n",
                title, all * 1e3, total(&Kind::flops) / 1e9, total(&Kind::bytes) / 1e6);
        std::vector<std::pair<double, std::string>> order;
        for (const auto &kv : kinds) order.emplace_back(kv.second.seconds, kv.first);
        std::sort(order.rbegin(), order.rend());
        for (const auto &o : order) {
            const Kind &k = kinds.at(o.second);
            if (k.seconds < 0.001 * all) continue;
            fprintf(stderr, "  %-16s %4d nodes %6.1f%% of the time", o.second.c_str(), k.nodes,
                    100.0 * k.seconds / all);
            if (k.flops > 0)
                fprintf(stderr, ", %5.1f%% of the FMA limit",
                        100.0 * k.flops / k.seconds / 1e9 / limit_gflops);
            else if (k.moved > 0)
                fprintf(stderr, ", %5.1f%% of the copy bandwidth",
                        100.0 * k.moved / k.seconds / 1e9 / copy_gbs);
            fputc('\n', stderr);
        }
    }
};

void set_profile(vadavur_state *st, OpProfile *p) {
    for (vadavur_sched *s : {&st->sched_conv, &st->sched_encode, &st->sched_cross, &st->sched_decode}) {
        tesk_backend_sched_set_eval_callback(s->sched, p ? OpProfile::callback : nullptr, p);
    }
}

// FLOPs of one encoder window and bytes one decoder step reads, counted once
// per size from a profiled evaluation (which also prints the profile).
struct Counts {
    double encoder_flops = 0.0;
    double decoder_bytes = 0.0;
};

const int32_t kStepToken = 1000;

bool prompt(vadavur_context *ctx) {
    const int32_t tokens[4] = {vadavur_sot_token(ctx), vadavur_lang_token(ctx, 0),
                               vadavur_transcribe_token(ctx), vadavur_not_token(ctx)};
    return vadavur_decode(ctx, tokens, 4, 0, n_threads()) == 0;
}

const Counts &counts(int index) {
    static std::map<int, Counts> all;
    auto it = all.find(index);
    if (it != all.end()) return it->second;
    Counts &c = all[index];
    vadavur_context *ctx = model(index).ctx;
    const double limit = tesk_bench::machine_limits().gflops_all;
    OpProfile enc, dec;
    set_profile(ctx->state, &enc);
    vadavur_encode(ctx, 0, n_threads());
    set_profile(ctx->state, nullptr);
    prompt(ctx);
    set_profile(ctx->state, &dec);
    vadavur_decode(ctx, &kStepToken, 1, 4, n_threads());
    set_profile(ctx->state, nullptr);
    const std::string name = kSizes[index].name;
    const double copy_gbs = tesk_bench::machine_limits().copy_gbs;
    enc.print(("encoder window, " + name).c_str(), limit, copy_gbs);
    dec.print(("decoder step, " + name).c_str(), limit, copy_gbs);
    c.encoder_flops = enc.total(&OpProfile::Kind::flops);
    c.decoder_bytes = dec.total(&OpProfile::Kind::bytes);
    return c;
}

// ---- benchmarks -----------------------------------------------------------------

void BM_EncoderWindow(benchmark::State &state) {
    LoadedModel &m = model((int)state.range(0));
    if (!m.ctx) {
        state.SkipWithError("the model could not be set up (no CPU backend?)");
        return;
    }
    const Counts &c = counts((int)state.range(0));
    state.SetLabel(kSizes[state.range(0)].name);
    // Steady state: the state has computed a window before.
    vadavur_encode(m.ctx, 0, n_threads());
    double best = 1e30, best_cpu = 1e30;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = tesk_bench::process_cpu_seconds();
        if (vadavur_encode(m.ctx, 0, n_threads()) != 0) {
            state.SkipWithError("encoder failed");
            return;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        best_cpu = std::min(best_cpu, tesk_bench::process_cpu_seconds() - c0);
    }
    const double limit = tesk_bench::machine_limits().gflops_all;
    state.counters["GFLOPs"] = c.encoder_flops / best / 1e9;
    state.counters["of_fma_limit"] = c.encoder_flops / best / 1e9 / limit;
    // The same over the processor time the threads got (spinning included):
    // what the window reaches when the machine is not shared.
    state.counters["of_fma_limit_cpu"] = c.encoder_flops / (best_cpu / n_threads()) / 1e9 / limit;
}

// The first window on a freshly made state against the next ones on it.
void BM_EncoderFirstCall(benchmark::State &state) {
    LoadedModel &m = model((int)state.range(0));
    if (!m.ctx) {
        state.SkipWithError("the model could not be set up (no CPU backend?)");
        return;
    }
    state.SetLabel(kSizes[state.range(0)].name);
    const std::vector<float> mel = random_mel();
    double first = 0.0, steady = 0.0, faults_first = 0.0, faults_steady = 0.0;
    double first_cpu = 0.0, steady_cpu = 0.0;
    for (auto _ : state) {
        vadavur_state *st = vadavur_init_state(m.ctx);
        if (!st || vadavur_set_mel_with_state(m.ctx, st, mel.data(), 3000, 80) != 0) {
            state.SkipWithError("state could not be made");
            vadavur_state_destroy(st);
            return;
        }
        double t[3], f[3], cpu[3];
        for (int i = 0; i < 3; i++) {
            const double f0 = page_faults();
            const double c0 = tesk_bench::process_cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            vadavur_encode_with_state(m.ctx, st, 0, n_threads());
            t[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            cpu[i] = tesk_bench::process_cpu_seconds() - c0;
            f[i] = page_faults() - f0;
        }
        first_cpu += cpu[0];
        steady_cpu += std::min(cpu[1], cpu[2]);
        faults_first += f[0];

        faults_steady += f[2];
        vadavur_state_destroy(st);
        state.SetIterationTime(t[0]);
        first += t[0];
        steady += std::min(t[1], t[2]);
    }
    state.counters["first_over_steady"] = first / steady;
    // Processor time (the system's page-fault handling included): a steadier
    // figure than the wall time on a shared machine.
    state.counters["first_over_steady_cpu"] = first_cpu / steady_cpu;
    state.counters["faults_first"] = benchmark::Counter(faults_first, benchmark::Counter::kAvgIterations);
    state.counters["faults_steady"] = benchmark::Counter(faults_steady, benchmark::Counter::kAvgIterations);
}

void BM_DecoderStep(benchmark::State &state) {
    LoadedModel &m = model((int)state.range(0));
    if (!m.ctx) {
        state.SkipWithError("the model could not be set up (no CPU backend?)");
        return;
    }
    const Counts &c = counts((int)state.range(0));
    state.SetLabel(kSizes[state.range(0)].name);
    if (vadavur_encode(m.ctx, 0, n_threads()) != 0 || !prompt(m.ctx)) {
        state.SkipWithError("encoder or decoder failed");
        return;
    }
    double best = 1e30;
    for (auto _ : state) {
        // Each step replaces the previous one at position 4.
        const auto t0 = std::chrono::steady_clock::now();
        if (vadavur_decode(m.ctx, &kStepToken, 1, 4, n_threads()) != 0) {
            state.SkipWithError("decoder failed");
            return;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    // The time to stream what the step reads once at the bandwidth of the
    // copy (its bytes read plus written per second).
    const double stream_s = c.decoder_bytes / (tesk_bench::machine_limits().copy_gbs * 1e9);
    state.counters["MB_read"] = c.decoder_bytes / 1e6;
    state.counters["over_stream"] = best / stream_s;
}

// The two kinds of reads that dominate a decoder step, each over more data
// than the caches hold, as a fraction of the time to stream it: the F16
// matrix-vector product (the output matrix's shape, two copies of it), and
// one query against a 1500-position F16 cross-attention cache of 8 heads of
// 64 (24 layers' worth). Threads from TESK_BENCH_THREADS as for the model.
void BM_DecoderReadsFromMemory(benchmark::State &state) {
    const bool attention = state.range(0) == 1;
    const int64_t width = 512, rows = 51864, keys = 1500, heads = 8, layers = attention ? 24 : 2;
    const size_t per_layer = attention ? (size_t)2 * keys * width * 2 : (size_t)rows * width * 2;
    tesk_bench::Runner r(per_layer * (size_t)layers + ((size_t)64 << 20), n_threads());
    std::mt19937 rng(5);
    tesk_tensor *out = nullptr;
    for (int64_t l = 0; l < layers; l++) {
        tesk_tensor *y;
        if (attention) {
            tesk_tensor *q = tesk_new_tensor_3d(r.ctx, TESK_TYPE_F32, width / heads, 1, heads);
            tesk_tensor *k = tesk_new_tensor_2d(r.ctx, TESK_TYPE_F16, width, keys);
            tesk_tensor *v = tesk_new_tensor_2d(r.ctx, TESK_TYPE_F16, width, keys);
            for (tesk_tensor *t : {q, k, v}) tesk_bench::fill(t, rng);
            // Heads side by side in each cache row, as the speech model keeps them.
            tesk_tensor *kh =
                tesk_view_3d(r.ctx, k, width / heads, keys, heads, k->nb[1], (size_t)2 * width / heads, 0);
            tesk_tensor *vh =
                tesk_view_3d(r.ctx, v, width / heads, keys, heads, v->nb[1], (size_t)2 * width / heads, 0);
            y = tesk_flash_attn_ext(r.ctx, q, kh, vh, nullptr, 0.125f, 0.0f, 0.0f);
        } else {
            tesk_tensor *w = tesk_new_tensor_2d(r.ctx, TESK_TYPE_F16, width, rows);
            tesk_tensor *x = tesk_new_tensor_1d(r.ctx, TESK_TYPE_F32, width);
            tesk_bench::fill(w, rng);
            tesk_bench::fill(x, rng);
            y = tesk_mul_mat(r.ctx, w, x);
        }
        // One graph for all: a sum of one value of each result keeps every node.
        tesk_tensor *first = tesk_view_1d(r.ctx, y, 1, 0);
        out = out ? tesk_add(r.ctx, out, first) : first;
    }
    r.set_output(out);
    state.SetLabel(attention ? "cross-attention" : "F16 matrix-vector");
    r.run(state);
    // Seconds to stream the bytes once per iteration, as a rate: the
    // fraction of the streaming speed reached (the inverse of over_stream).
    const double bytes = (double)per_layer * (double)layers;
    state.counters["of_stream_speed"] = benchmark::Counter(
        bytes / (tesk_bench::machine_limits().copy_gbs * 1e9), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_EncoderWindow)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncoderFirstCall)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_DecoderStep)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_DecoderReadsFromMemory)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
