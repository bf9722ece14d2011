// The tiled integer matrix-multiplication path: MUL_MAT and per-expert
// MUL_MAT_ID through it against the per-row dot products of the same weights
// and q8_K activations, over tile edges and 1 to 8 threads; the gate, the
// switches and the work size; and, in the compat build, that it stays inert.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "compute.h"
#include "cpu_compute.h"
#include "tesk-cpu.h"
#include "tesk-impl.h"
#include "tesk-quants-k.h"
#include "tesk-quants.h"
#include "tiled/tiled.h"
#include "type-traits.h"
#if defined(__AVX2__)
#include "tiled/tiled-impl.h"
#endif

namespace {

#if defined(__AVX2__)
// Tests below branch on this flag, which is set when the build has AVX2 and the tiled path is
// compiled in.
constexpr bool kTiledBuild = true;
#else
constexpr bool kTiledBuild = false;
#endif

// The weight types the tests run through the tiled path.
const tesk_type kBuiltTypes[] = {TESK_TYPE_Q2_K,  TESK_TYPE_Q3_K,    TESK_TYPE_Q4_K,    TESK_TYPE_Q5_K,
                                 TESK_TYPE_Q6_K,  TESK_TYPE_IQ4_XS,  TESK_TYPE_IQ2_XXS, TESK_TYPE_IQ2_XS,
                                 TESK_TYPE_IQ2_S, TESK_TYPE_IQ3_XXS, TESK_TYPE_IQ3_S,   TESK_TYPE_IQ1_S,
                                 TESK_TYPE_IQ1_M};

// Weights of these types are filled with random raw blocks, and the shape test gives them a single
// thread count per shape.
bool is_lattice(tesk_type t) {
    return t == TESK_TYPE_IQ2_XXS || t == TESK_TYPE_IQ2_XS || t == TESK_TYPE_IQ2_S ||
           t == TESK_TYPE_IQ3_XXS || t == TESK_TYPE_IQ3_S || t == TESK_TYPE_IQ1_S || t == TESK_TYPE_IQ1_M;
}

struct Context {
    explicit Context(size_t bytes) {
        tesk_init_params params = {bytes, nullptr, false};
        ctx = tesk_context_create(params);
    }
    ~Context() { tesk_context_free(ctx); }
    tesk_context *ctx;
};

tesk_cgraph *graph_of(tesk_context *ctx, tesk_tensor *t) {
    tesk_cgraph *g = tesk_new_graph(ctx);
    tesk_build_forward_expand(g, t);
    return g;
}

void fill_floats(tesk_tensor *t, std::mt19937 &rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    float *p = (float *)t->data;
    for (int64_t i = 0; i < tesk_nelements(t); i++) p[i] = dist(rng);
}

// Random raw blocks of a lattice type, each with a block scale drawn from a
// moderate range: every grid row, sign pattern and scale code turns up.
void fill_lattice_blocks(tesk_type type, uint8_t *data, int64_t n_blocks, std::mt19937 &rng) {
    // bytes is the size of one block; every byte is randomized first, and then the block scale is
    // written over its place.
    const size_t bytes = tesk_type_size(type);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> scale(0.001f, 0.01f);
    for (int64_t b = 0; b < n_blocks; b++) {
        uint8_t *blk = data + b * bytes;
        for (size_t i = 0; i < bytes; i++) blk[i] = (uint8_t)byte(rng);
        const tesk_fp16_t h = tesk_fp32_to_fp16(scale(rng));
        // For every type but IQ1_M, the scale takes the first two bytes of the block.
        if (type != TESK_TYPE_IQ1_M) {
            memcpy(blk, &h, 2);
        } else {  // spread over the top nibbles of the four scale words
            for (int k = 0; k < 4; k++)
                blk[48 + 2 * k + 1] = (uint8_t)((blk[48 + 2 * k + 1] & 0x0F) | (((h >> (4 * k)) & 15) << 4));
        }
    }
}

// Quantizes random rows into a weight tensor of a block type (lattice types:
// random raw blocks, which reach every code faster than their quantizers).
void fill_weights(tesk_tensor *w, std::mt19937 &rng) {
    const int64_t K = w->ne[0], rows = tesk_nrows(w);
    if (is_lattice(w->type)) {
        // The block count assumes 256 values per block, so K must be a multiple of 256.
        fill_lattice_blocks(w->type, (uint8_t *)w->data, rows * K / 256, rng);
        return;
    }
    std::vector<float> src((size_t)(K * rows));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float &v : src) v = dist(rng);
    // The type is initialized before quantize_chunk runs, and no importance weights are passed.
    tesk_quantize_init(w->type);
    tesk_quantize_chunk(w->type, src.data(), w->data, 0, rows, K, nullptr);
}

// One weight row times one q8_K activation row through the type's dot product.
float dot_quantized(const tesk_tensor *w, const char *wrow, const std::vector<uint8_t> &xq) {
    float out = 0.0f;
    // One dot product of length K with a single output, so the strides passed are unused.
    tesk_get_type_traits_cpu(w->type)->vec_dot((int)w->ne[0], &out, 0, wrow, 0, xq.data(), 0, 1);
    return out;
}

std::vector<uint8_t> to_q8_K(const float *x, int64_t K) {
    // The buffer is sized as one q8_K row of K values.
    std::vector<uint8_t> xq(tesk_row_size(TESK_TYPE_Q8_K, K));
    tesk_quantize_row_q8_K_ref(x, xq.data(), K);
    return xq;
}

// The same with the activations converted to q8_K first.
float dot_reference(const tesk_tensor *w, const char *wrow, const float *x) {
    // The reference quantizer is used here, so the bytes match q8_K activations made from the same
    // floats.
    return dot_quantized(w, wrow, to_q8_K(x, w->ne[0]));
}

// Both sides sum exact integers per super-block; only the float steps
// after them may round differently.
void expect_close(float got, float want, float scale, const std::string &what) {
    // The outputs are prefilled with NaN, so an element the path never wrote fails here with its
    // own message.
    ASSERT_FALSE(std::isnan(got)) << what;
    // The tolerance scales with the largest reference magnitude, which is at least 1.
    ASSERT_NEAR(got, want, 2e-5f * scale + 1e-6f) << what;
}

struct Shape {
    // K is the row length, M the number of weight rows, N the columns per activation plane, ne02
    // the weight planes, and ne12 by ne13 the activation planes.
    int64_t K, M, N, ne02, ne12, ne13;
};

// With `gaps`, the activations are a view whose rows and planes lie apart.
void check_mul_mat(tesk_type type, const Shape &s, int n_threads, uint32_t seed, bool gaps = false) {
    std::mt19937 rng(seed);
    Context c(64 << 20);
    tesk_tensor *w = tesk_new_tensor_3d(c.ctx, type, s.K, s.M, s.ne02);
    tesk_tensor *xb =
        tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, s.K + (gaps ? 40 : 0), s.N + (gaps ? 2 : 0), s.ne12, s.ne13);
    fill_weights(w, rng);
    fill_floats(xb, rng);
    // The view starts 8 floats into the buffer, so its rows are neither packed nor aligned to the
    // buffer's start.
    tesk_tensor *x = gaps ? tesk_view_4d(c.ctx, xb, s.K, s.N, s.ne12, s.ne13, xb->nb[1], xb->nb[2], xb->nb[3],
                                         8 * sizeof(float))
                          : xb;
    tesk_tensor *d = tesk_mul_mat(c.ctx, w, x);
    // NaN marks every output element the path leaves unwritten.
    for (int64_t i = 0; i < tesk_nelements(d); i++) ((float *)d->data)[i] = NAN;
    ASSERT_EQ(compute_graph(graph_of(c.ctx, d), n_threads), TESK_STATUS_SUCCESS);

    std::vector<float> want((size_t)tesk_nelements(d));
    float scale = 1.0f;
    // Weight planes are broadcast: activation plane i12 uses weight plane i12 / r2. With ne12 8
    // and ne02 2, r2 is 4, so planes 4 to 7 use weight plane 1.
    const int64_t r2 = s.ne12 / s.ne02;
    for (int64_t i12 = 0; i12 < s.ne12; i12++) {
        for (int64_t i11 = 0; i11 < s.N; i11++) {
            // Rows are addressed through the strides of x, so a view with gaps is read as the
            // kernel sees it.
            const float *xr = (const float *)((const char *)x->data + i11 * x->nb[1] + i12 * x->nb[2]);
            // Each activation row is quantized once and reused for all M weight rows.
            const std::vector<uint8_t> xq = to_q8_K(xr, s.K);
            for (int64_t i01 = 0; i01 < s.M; i01++) {
                const char *wr = (const char *)w->data + i01 * w->nb[1] + (i12 / r2) * w->nb[2];
                const float v = dot_quantized(w, wr, xq);
                // want has d's packed layout: weight row fastest, then column, then plane.
                want[(size_t)((i12 * s.N + i11) * s.M + i01)] = v;
                scale = std::max(scale, std::fabs(v));
            }
        }
    }
    for (int64_t i12 = 0; i12 < s.ne12; i12++) {
        for (int64_t i11 = 0; i11 < s.N; i11++) {
            for (int64_t i01 = 0; i01 < s.M; i01++) {
                // got is read through d's strides, so the check does not assume d is packed.
                const float got = *(const float *)((const char *)d->data + i01 * d->nb[0] + i11 * d->nb[1] +
                                                   i12 * d->nb[2]);
                expect_close(got, want[(size_t)((i12 * s.N + i11) * s.M + i01)], scale,
                             std::string(tesk_type_name(type)) + " K=" + std::to_string(s.K) + " N=" +
                                 std::to_string(s.N) + " threads=" + std::to_string(n_threads) + " at " +
                                 std::to_string(i01) + "," + std::to_string(i11) + "," + std::to_string(i12));
                // This is a free function, so the static form of HasFatalFailure is used; it stops
                // at the first mismatch instead of flooding the log.
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

}  // namespace

// ---- MUL_MAT through the path -------------------------------------------------------

TEST(CpuTiled, MulMatMatchesDotProducts) {
    // Column counts around the 16-column small path and the 256-column
    // block, row counts off the 16-row groups, K steps of 1, 2 and 3 blocks.
    const Shape shapes[] = {
        {256, 100, 16, 1, 1, 1},   {512, 33, 17, 1, 1, 1}, {768, 40, 8, 1, 1, 1},
        {1280, 300, 100, 1, 1, 1}, {4096, 20, 9, 1, 1, 1}, {1536, 17, 270, 1, 1, 1},
    };
    // The seed grows with every call, so no two checks draw the same data.
    uint32_t seed = 1;
    for (tesk_type type : kBuiltTypes) {
        for (const Shape &s : shapes) {
            // The lattice types differ from the others only in their unpacking:
            // one thread count per shape, rotating through 1..8.
            const std::vector<int> counts =
                is_lattice(type) ? std::vector<int>{1 + (int)(seed % 8)} : std::vector<int>{1, 3, 8};
            for (int nt : counts) {
                check_mul_mat(type, s, nt, seed++);
                if (HasFatalFailure()) return;
            }
        }
    }
}

TEST(CpuTiled, EveryThreadCountAndBroadcastPlanes) {
    // ne11 = 10 in 8 planes over 2 weight planes: column blocks never span
    // two planes, and planes 4..7 use the second weight plane.
    for (int nt = 1; nt <= 8; nt++) {
        // 8 planes over 2 weight planes, with 10 columns each.
        check_mul_mat(TESK_TYPE_Q4_K, {512, 37, 10, 2, 8, 1}, nt, 100 + nt);
        if (HasFatalFailure()) return;
        // Planes in both the third and fourth dimensions over a single weight plane.
        check_mul_mat(TESK_TYPE_Q6_K, {256, 70, 7, 1, 3, 2}, nt, 200 + nt);
        if (HasFatalFailure()) return;
        // The same work through an activation view whose rows and planes lie apart.
        check_mul_mat(TESK_TYPE_Q5_K, {768, 48, 20, 1, 2, 2}, nt, 300 + nt, true);
        if (HasFatalFailure()) return;
    }
}

TEST(CpuTiled, QuantizedActivationsAreReadInPlace) {
    // q8_K activations in planes that lie apart (a view of every other plane).
    std::mt19937 rng(41);
    const int64_t K = 512, M = 50, N = 12, planes = 3;
    for (int nt : {1, 5}) {
        Context c(32 << 20);
        tesk_tensor *w = tesk_new_tensor_2d(c.ctx, TESK_TYPE_Q4_K, K, M);
        // The buffer has twice the planes needed, and each row is quantized into its own place by
        // its byte stride.
        tesk_tensor *xb = tesk_new_tensor_3d(c.ctx, TESK_TYPE_Q8_K, K, N, 2 * planes);
        fill_weights(w, rng);
        std::vector<float> xf((size_t)(K * N * 2 * planes));
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (float &v : xf) v = dist(rng);
        for (int64_t r = 0; r < N * 2 * planes; r++)
            tesk_quantize_row_q8_K_ref(xf.data() + r * K, (char *)xb->data + r * xb->nb[1], K);
        // A plane stride of 2 * nb[2] makes view plane p buffer plane 2p.
        tesk_tensor *x = tesk_view_3d(c.ctx, xb, K, N, planes, xb->nb[1], 2 * xb->nb[2], 0);
        tesk_tensor *d = tesk_mul_mat(c.ctx, w, x);
        ASSERT_EQ(compute_graph(graph_of(c.ctx, d), nt), TESK_STATUS_SUCCESS);
        for (int64_t p = 0; p < planes; p++) {
            for (int64_t i11 = 0; i11 < N; i11++) {
                // View plane p is buffer plane 2p, so its float rows start at row 2p * N.
                const float *xr = xf.data() + (2 * p * N + i11) * K;
                for (int64_t r = 0; r < M; r++) {
                    const float want = dot_reference(w, (const char *)w->data + r * w->nb[1], xr);
                    const float got = *(const float *)((const char *)d->data + r * d->nb[0] + i11 * d->nb[1] +
                                                       p * d->nb[2]);
                    // The reference quantizes the same floats, so only the float steps may differ;
                    // the looser scale allows for them.
                    expect_close(got, want, 4 * std::max(1.0f, std::fabs(want)),
                                 "plane " + std::to_string(p));
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

TEST(CpuTiled, FewColumnsTakeTheOrdinaryPath) {
    // N = 1 and 7 are declined without the force switch; the product is the same.
    for (int64_t n : {1, 7}) {
        for (tesk_type type : kBuiltTypes) {
            // With 4 threads on every built type, the result must match the per-row dot products.
            check_mul_mat(type, {512, 40, n, 1, 1, 1}, 4, 300 + (uint32_t)n);
            if (HasFatalFailure()) return;
        }
    }
}

// ---- MUL_MAT_ID per expert ------------------------------------------------------------

TEST(CpuTiled, ExpertProductsMatchDotProducts) {
    std::mt19937 rng(77);
    const int64_t K = 512, M = 100, n_as = 4;
    for (tesk_type type : {TESK_TYPE_Q4_K, TESK_TYPE_Q3_K, TESK_TYPE_IQ4_XS, TESK_TYPE_IQ1_M}) {
        for (int64_t ne11 : {1, 2}) {
            for (int64_t n_tokens : {9, 40}) {
                for (int nt : {1, 4, 8}) {
                    Context c(64 << 20);
                    tesk_tensor *as = tesk_new_tensor_3d(c.ctx, type, K, M, n_as);
                    tesk_tensor *b = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, K, ne11, n_tokens);
                    // Each token picks two experts, one per slot.
                    tesk_tensor *ids = tesk_new_tensor_2d(c.ctx, TESK_TYPE_I32, 2, n_tokens);
                    fill_weights(as, rng);
                    fill_floats(b, rng);
                    // Expert 0 in every token (9 or 40 rows, tiled); expert 1
                    // in the first five (ordinary path); experts 2 and 3 the rest.
                    int32_t *pick = (int32_t *)ids->data;
                    for (int64_t t = 0; t < n_tokens; t++) {
                        // With 9 tokens, expert 0 gets 9 rows, expert 1 gets 5, and experts 2 and
                        // 3 get 2 each (tokens 6 and 8, then 5 and 7).
                        pick[2 * t] = t < 5 ? 1 : (int32_t)(2 + t % 2);
                        pick[2 * t + 1] = 0;
                    }
                    tesk_tensor *d = tesk_mul_mat_id(c.ctx, as, b, ids);
                    // NaN prefill, so any slot left unwritten fails.
                    for (int64_t i = 0; i < tesk_nelements(d); i++) ((float *)d->data)[i] = NAN;
                    ASSERT_EQ(compute_graph(graph_of(c.ctx, d), nt), TESK_STATUS_SUCCESS);
                    for (int64_t t = 0; t < n_tokens; t++) {
                        for (int64_t slot = 0; slot < 2; slot++) {
                            const int32_t e = pick[2 * t + slot];
                            // Slot s reads activation row s % ne11: with ne11 1, both slots share
                            // one row, and with 2 each has its own.
                            const float *xr = (const float *)((const char *)b->data +
                                                              (slot % ne11) * b->nb[1] + t * b->nb[2]);
                            for (int64_t r = 0; r < M; r++) {
                                // Plane e of the expert weights is the chosen expert.
                                const char *wr = (const char *)as->data + r * as->nb[1] + e * as->nb[2];
                                const float want = dot_reference(as, wr, xr);
                                const float got = *(const float *)((const char *)d->data + r * d->nb[0] +
                                                                   slot * d->nb[1] + t * d->nb[2]);
                                expect_close(got, want, std::max(1.0f, std::fabs(want)) * 4,
                                             std::string(tesk_type_name(type)) + " token " +
                                                 std::to_string(t) + " slot " + std::to_string(slot) +
                                                 " row " + std::to_string(r));
                                if (HasFatalFailure()) return;
                            }
                        }
                    }
                }
            }
        }
    }
}

// ---- gate and work size ---------------------------------------------------------------

namespace {

struct GateCase {
    // n is the number of activation columns, ne11.
    tesk_type type;
    int64_t n;
    // When set, the weight's extra pointer is made non-null, which must stop the path.
    bool extra;
    // This flag is passed in the compute params the hooks receive.
    bool use_ref;
    bool takes;  // in the AVX2 build, without the force switch
};

}  // namespace

TEST(CpuTiled, GateAndWorkSize) {
    // Only its address is used, as a non-null extra pointer.
    static int marker;
    const GateCase cases[] = {
        {TESK_TYPE_Q4_K, 8, false, false, true},    {TESK_TYPE_Q4_K, 7, false, false, false},
        {TESK_TYPE_Q4_K, 1, false, false, false},   {TESK_TYPE_Q4_K, 8, true, false, false},
        {TESK_TYPE_Q4_K, 8, false, true, false},    {TESK_TYPE_Q8_0, 8, false, false, false},
        {TESK_TYPE_IQ4_NL, 8, false, false, false}, {TESK_TYPE_Q8_K, 8, false, false, false},
        {TESK_TYPE_F16, 8, false, false, false},    {TESK_TYPE_F32, 8, false, false, false},
        {TESK_TYPE_IQ4_XS, 8, false, false, true},  {TESK_TYPE_Q2_K, 300, false, false, true},
        {TESK_TYPE_IQ2_XXS, 8, false, false, true}, {TESK_TYPE_IQ1_M, 8, false, false, true},
        {TESK_TYPE_IQ3_S, 7, false, false, false},
    };
    for (const GateCase &gc : cases) {
        // A no-alloc context makes tensors with no data, so the hooks are called only where they
        // must decline without reading anything.
        tesk_init_params p = {1 << 20, nullptr, true};
        tesk_context *meta = tesk_context_create(p);
        tesk_tensor *w = tesk_new_tensor_2d(meta, gc.type, 256, 32);
        tesk_tensor *x = tesk_new_tensor_2d(meta, TESK_TYPE_F32, 256, gc.n);
        tesk_tensor *d = tesk_mul_mat(meta, w, x);
        if (gc.extra) w->extra = &marker;
        // The work size is asked for 4 threads.
        const size_t ws = tesk_cpu_tiled_work_size(4, d);
        // Space is counted only in the AVX2 build, with no extra, for types whose dot product
        // takes q8_K. For such types it is counted even when the hook then declines for fewer than
        // 8 columns or for use_ref.
        const bool counted = kTiledBuild && !gc.extra &&
                             tesk_get_type_traits_cpu(gc.type)->vec_dot_type == TESK_TYPE_Q8_K &&
                             (gc.takes || gc.use_ref || gc.n < 8);
        // The size grows by 524288 bytes per thread, plus 64.
        EXPECT_EQ(ws, counted ? (size_t)4 * 524288 + 64 : 0u) << tesk_type_name(gc.type) << " n=" << gc.n;
        // Only declining cases are run, since the tensors hold no data.
        if (!gc.takes || !kTiledBuild) {
            // A declining hook returns before touching anything.
            tesk_compute_params params = {0, 1, 0, nullptr, nullptr, gc.use_ref};
            EXPECT_FALSE(tesk_cpu_tiled_mul_mat(&params, d)) << tesk_type_name(gc.type) << " n=" << gc.n;
            // A single row mapping, enough to ask the per-expert hook.
            const mmid_row_mapping one = {0, 0};
            EXPECT_FALSE(tesk_cpu_tiled_mul_mat_id(&params, d, 0, gc.n, &one, nullptr));
        }
        tesk_context_free(meta);
    }
    // Only ne11 counts: one column in 20 planes is still declined.
    tesk_init_params p = {1 << 20, nullptr, true};
    tesk_context *meta = tesk_context_create(p);
    tesk_tensor *w = tesk_new_tensor_2d(meta, TESK_TYPE_Q4_K, 256, 32);
    // The decision rests on ne11 alone: one column per plane across 20 planes is declined,
    // although there are 20 columns in all.
    tesk_tensor *x = tesk_new_tensor_3d(meta, TESK_TYPE_F32, 256, 1, 20);
    tesk_compute_params params = {0, 1, 0, nullptr, nullptr, false};
    EXPECT_FALSE(tesk_cpu_tiled_mul_mat(&params, tesk_mul_mat(meta, w, x)));
    tesk_context_free(meta);
}

#if defined(_WIN32)
// Windows has no setenv, so _putenv_s sets the variable there.
#define TILED_SETENV(name, value) _putenv_s(name, value)
#else
#define TILED_SETENV(name, value) setenv(name, value, 1)
#endif

// The switches are read once per process: each case runs in a fresh child.
TEST(CpuTiledDeathTest, SwitchesAreReadFromTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits 1 when work space is counted for an 8-column Q4_K product and 0 when it is
    // not.
    auto probe = [] {
        tesk_init_params p = {1 << 20, nullptr, true};
        tesk_context *meta = tesk_context_create(p);
        tesk_tensor *w = tesk_new_tensor_2d(meta, TESK_TYPE_Q4_K, 256, 32);
        tesk_tensor *x = tesk_new_tensor_2d(meta, TESK_TYPE_F32, 256, 8);
        const bool counted = tesk_cpu_tiled_work_size(2, tesk_mul_mat(meta, w, x)) != 0;
        tesk_context_free(meta);
        exit(counted ? 1 : 0);
    };
    TILED_SETENV("TESK_CPU_TILED_MM", "0");
    // With the main switch at 0, the path is off in every build.
    EXPECT_EXIT(probe(), testing::ExitedWithCode(0), "");
    TILED_SETENV("TESK_CPU_TILED_MM", "2");
    // With 2, the switch is on, so space is counted only in the AVX2 build.
    EXPECT_EXIT(probe(), testing::ExitedWithCode(kTiledBuild ? 1 : 0), "");
    // The variable is set back to on for whatever runs after.
    TILED_SETENV("TESK_CPU_TILED_MM", "1");
}

#if defined(__AVX2__)

TEST(CpuTiled, SwitchValuesAreReadAsIntegers) {
    // An unset main switch means enabled.
    EXPECT_TRUE(tiled_enabled_from(nullptr));
    // Values are read as a leading integer: no digits counts as 0, and " 0x1" stops after its 0.
    for (const char *off : {"0", "00", "abc", "", " 0x1"}) EXPECT_FALSE(tiled_enabled_from(off)) << off;
    // Any nonzero leading integer enables the path, even a negative one or one with trailing text.
    for (const char *on : {"2", "-1", "1x", " +3"}) EXPECT_TRUE(tiled_enabled_from(on)) << on;
    EXPECT_FALSE(tiled_force_from(nullptr));
    // The force switch is on only when the leading integer is exactly 1, leading zeros and spaces
    // included.
    for (const char *on : {"1", "01", "1x", "  1"}) EXPECT_TRUE(tiled_force_from(on)) << on;
    // 2, -1, words and an empty string all leave force off.
    for (const char *off : {"2", "true", "", "-1"}) EXPECT_FALSE(tiled_force_from(off)) << off;
}

// With the force switch on, single columns and small experts go tiled too.
TEST(CpuTiledDeathTest, ForceSwitchTakesFewColumns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each built type must still match the reference with 1, 3 and 7 columns; exit code 2 marks a
    // mismatch.
    auto probe = [] {
        for (tesk_type type : kBuiltTypes) {
            for (int64_t n : {1, 3, 7}) {
                check_mul_mat(type, {768, 40, n, 1, 1, 1}, 3, 500 + (uint32_t)n);
                if (::testing::Test::HasFailure()) exit(2);
            }
        }
        tesk_init_params p = {1 << 20, nullptr, true};
        tesk_context *meta = tesk_context_create(p);
        tesk_tensor *w = tesk_new_tensor_2d(meta, TESK_TYPE_Q4_K, 256, 32);
        tesk_tensor *x = tesk_new_tensor_2d(meta, TESK_TYPE_F32, 256, 1);
        // Exit 0 only if the force switch reads as on and a one-column product is given work
        // space.
        const bool taken = tiled_mm_force() && tesk_cpu_tiled_work_size(1, tesk_mul_mat(meta, w, x)) > 0;
        tesk_context_free(meta);
        exit(taken ? 0 : 3);
    };
    TILED_SETENV("TESK_CPU_TILED_MM_FORCE", "1");
    EXPECT_EXIT(probe(), testing::ExitedWithCode(0), "");
    // Force is switched back off for later tests.
    TILED_SETENV("TESK_CPU_TILED_MM_FORCE", "0");
}

// ---- pieces of the path ----------------------------------------------------------------

TEST(CpuTiled, UnpackedTileDequantizesLikeTheFormat) {
    // value byte, scales, mins and row factors reproduce the dequantized row.
    std::mt19937 rng(5);
    struct Unpack {
        tesk_type type;
        void (*small)(const uint8_t *, uint64_t, int, uint8_t *, int);
        // G is the number of sub-blocks in a 256-value block, and offset is what is subtracted
        // from each code in the form without a min.
        int G, offset;
        // When set, the value is d * scale * code minus dmin * min, instead of the offset form.
        bool min;
    };
    const Unpack unpackers[] = {
        {TESK_TYPE_Q2_K, tiled_unpack_small_q2_K, 16, 0, true},
        {TESK_TYPE_Q3_K, tiled_unpack_small_q3_K, 16, 4, false},
        {TESK_TYPE_Q4_K, tiled_unpack_small_q4_K, 8, 0, true},
        {TESK_TYPE_Q5_K, tiled_unpack_small_q5_K, 8, 0, true},
        {TESK_TYPE_Q6_K, tiled_unpack_small_q6_K, 16, 32, false},
        {TESK_TYPE_IQ4_XS, tiled_unpack_small_iq4_xs, 8, 128, false},
        {TESK_TYPE_IQ2_XXS, tiled_unpack_small_iq2_xxs, 8, 128, false},
        {TESK_TYPE_IQ2_XS, tiled_unpack_small_iq2_xs, 16, 128, false},
        {TESK_TYPE_IQ2_S, tiled_unpack_small_iq2_s, 16, 128, false},
        {TESK_TYPE_IQ3_XXS, tiled_unpack_small_iq3_xxs, 8, 128, false},
        {TESK_TYPE_IQ3_S, tiled_unpack_small_iq3_s, 8, 128, false},
        {TESK_TYPE_IQ1_S, tiled_unpack_small_iq1_s, 8, 128, false},
        {TESK_TYPE_IQ1_M, tiled_unpack_small_iq1_m, 16, 128, false},
    };
    std::vector<uint8_t> tile(kTiledWeightTileBytes);
    for (const Unpack &u : unpackers) {
        // 5 rows of 3 blocks each, so K is 768.
        const int rows = 5, kb = 3, K = 256 * kb;
        std::vector<float> src((size_t)rows * K), deq((size_t)K);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (float &v : src) v = dist(rng);
        std::vector<uint8_t> q(tesk_row_size(u.type, K) * rows);
        if (is_lattice(u.type)) {
            fill_lattice_blocks(u.type, q.data(), rows * kb, rng);
        } else {
            tesk_quantize_chunk(u.type, src.data(), q.data(), 0, rows, K, nullptr);
        }
        // All 5 rows of 3 blocks go into one tile.
        u.small(q.data(), kb, rows, tile.data(), kb);
        for (int r = 0; r < rows; r++) {
            tesk_get_type_traits(u.type)->to_float(q.data() + r * tesk_row_size(u.type, K), deq.data(), K);
            for (int k = 0; k < kb; k++) {
                // unit indexes values and scales row by row, while the row factors run block by
                // block with 16 rows each: r 2 and k 1 give unit 5, values 1280 to 1535, and
                // factor index 18.
                const int unit = r * kb + k;
                const float d = tiled_d(tile.data())[k * 16 + r];
                for (int v = 0; v < 256; v++) {
                    // Sub-block of value v: with G 16, each sub-block covers 16 values, so value
                    // 40 falls in sub-block 2.
                    const int s = v / (256 / u.G);
                    const int code = tiled_values(tile.data())[unit * 256 + v];
                    const int scale = tiled_scales(tile.data())[unit * u.G + s];
                    // For example, with Q3_K the offset is 4, so code 4 dequantizes to 0.
                    float want = u.min ? d * scale * code - tiled_dmin(tile.data())[k * 16 + r] *
                                                                tiled_mins(tile.data())[unit * u.G + s]
                                       : d * scale * (code - u.offset);
                    ASSERT_NEAR(want, deq[k * 256 + v], 1e-5f * (1 + std::fabs(deq[k * 256 + v])))
                        << tesk_type_name(u.type) << " row " << r << " block " << k << " value " << v;
                }
            }
        }
    }
}

TEST(CpuTiled, PackFlipAndStore) {
    // 0xAB fill shows which bytes packing leaves alone.
    std::vector<uint8_t> tile(kTiledActTileBytes, 0xAB);
    std::vector<block_q8_K> blocks(20);
    const uint8_t *rows[20];
    for (int c = 0; c < 20; c++) {
        blocks[c].d = 0.5f + c;
        // Odd positions hold -127 and even ones (c + i) % 100, so both signs and each column's
        // identity show.
        for (int i = 0; i < 256; i++) blocks[c].qs[i] = (int8_t)(i % 2 ? -127 : (c + i) % 100);
        for (int t = 0; t < 16; t++) blocks[c].bsums[t] = (int16_t)(t - c);
        rows[c] = (const uint8_t *)&blocks[c];
    }
    // 20 columns are packed, and columns 20 to 31 of the 32-column group come out zero.
    tiled_pack_big(rows, 20, tile.data(), 0);
    const int32_t *sums = (const int32_t *)(tile.data() + kTiledActSumsOffset);
    const float *factors = (const float *)(tile.data() + kTiledActFactorsOffset);
    for (int c = 0; c < 32; c++) {
        EXPECT_EQ(factors[c], c < 20 ? 0.5f + c : 0.0f);
        // The sums are indexed by sub-block times 256 plus column, so entry 3 of column c is 3 -
        // c.
        EXPECT_EQ(sums[3 * 256 + c], c < 20 ? 3 - c : 0);
        // Values are stored column by column, 256 bytes each, so byte 1 of column c sits at c *
        // 256 + 1.
        EXPECT_EQ(tile[(size_t)c * 256 + 1], c < 20 ? (uint8_t)(int8_t)-127 : 0);
    }
    // Column 32 lies past the packed group, so its factor keeps the 0xAB bytes.
    EXPECT_EQ(factors[32], *(const float *)std::vector<uint8_t>(4, 0xAB).data());  // untouched
    // With the last argument 0, the bytes stay signed: 0x81 is -127.
    tiled_flip_signs(tile.data(), 0, 1, 0);
    EXPECT_EQ(tile[1], 0x81);
    // With 1, each byte of the group from column 16 gains 128 mod 256, turning signed values into
    // offset-128 ones.
    tiled_flip_signs(tile.data(), 16, 1, 1);
    EXPECT_EQ(tile[16 * 256 + 1], 1);  // -127 -> 1
    EXPECT_EQ(tile[16 * 256], 128 + 16);
    EXPECT_EQ(tile[20 * 256], 128);  // zero fill flips to 128
    EXPECT_EQ(tile[1], 0x81);        // first group untouched

    // acc[i] = i shows where each stored value came from: row r, column c is r * 256 + c.
    std::vector<float> acc(256 * 256);
    for (size_t i = 0; i < acc.size(); i++) acc[i] = (float)i;
    for (int n_rows : {3, 16, 37}) {
        std::vector<float> dst(64 * 40, -1.0f);
        // Only n_rows by 20 is copied, transposed into dst with 64 floats per column; the rest
        // must keep -1.
        tiled_store(acc.data(), n_rows, 20, dst.data(), 64);
        int written = 0;
        for (int c = 0; c < 40; c++) {
            for (int r = 0; r < 64; r++) {
                const bool in = c < 20 && r < n_rows;
                EXPECT_EQ(dst[c * 64 + r], in ? acc[r * 256 + c] : -1.0f);
                written += in;
            }
        }
        EXPECT_EQ(written, n_rows * 20);
    }
}

// Every variant's strided kernel with one super-block equals its one-block kernel.
TEST(CpuTiled, StridedKernelsMatchOneBlockKernels) {
    std::mt19937 rng(9);
    std::vector<uint8_t> wt(kTiledWeightTileBytes), at(kTiledActTileBytes);
    // Weight codes lie in 60 to 67 and activations in 0 to 199.
    for (size_t i = 0; i < 65536; i++) wt[i] = (uint8_t)(rng() % 8 + 60);
    for (size_t i = 0; i < 65536; i++) at[i] = (uint8_t)(rng() % 200);
    for (int i = 0; i < 256; i++) tiled_d(wt.data())[i] = 0.01f * (i + 1), tiled_dmin(wt.data())[i] = 0.02f;
    for (int i = 0; i < 4096; i++)
        tiled_scales(wt.data())[i] = (int)(rng() % 20) - 5, tiled_mins(wt.data())[i] = 3;
    int32_t *sums = (int32_t *)(at.data() + kTiledActSumsOffset);
    float *factors = (float *)(at.data() + kTiledActFactorsOffset);
    for (int i = 0; i < 4096; i++) sums[i] = (int)(rng() % 100) - 50;
    for (int i = 0; i < 256; i++) factors[i] = 0.5f + 0.001f * i;
    typedef void (*single_t)(const uint8_t *, const uint8_t *, int, int, float *, int);
    const std::pair<tiled_kernel_t, single_t> variants[] = {
        {tiled_kernel_sub16_off128_strided, tiled_kernel_sub16_off128_single},
        {tiled_kernel_sub16_off32_strided, tiled_kernel_sub16_off32_single},
        {tiled_kernel_sub16_off4_strided, tiled_kernel_sub16_off4_single},
        {tiled_kernel_sub16_min_strided, tiled_kernel_sub16_min_single},
        {tiled_kernel_sub32_sign_strided, tiled_kernel_sub32_sign_single},
        {tiled_kernel_sub32_off128_strided, tiled_kernel_sub32_off128_single},
        {tiled_kernel_sub32_min_strided, tiled_kernel_sub32_min_single},
    };
    for (const auto &v : variants) {
        std::vector<float> a(256 * 256, 1.0f), b(256 * 256, 1.0f);
        // Strided with one block and no stride, against the one-block kernel, on the same 32 and
        // 48.
        v.first(wt.data(), at.data(), 32, 48, 1, 0, a.data(), 256);
        v.second(wt.data(), at.data(), 32, 48, b.data(), 256);
        // The buffers start at 1.0, so adding onto existing values is compared too, and memcmp
        // asks for bitwise equality.
        EXPECT_EQ(0, memcmp(a.data(), b.data(), a.size() * sizeof(float)));
    }
}

// The largest pair sums of the offset and sign variants stay exact.
TEST(CpuTiled, ExtremePairSumsDoNotSaturate) {
    std::vector<uint8_t> wt(kTiledWeightTileBytes, 0), at(kTiledActTileBytes, 0);
    // iq4_xs level -127 (byte 1) against activations 127 and -127.
    for (int v = 0; v < 256; v++) wt[v] = 1;
    for (int s = 0; s < 8; s++) tiled_scales(wt.data())[s] = 1;
    tiled_d(wt.data())[0] = 1.0f;
    // Column 0 alternates +127 and -127 and sums to 0; column 1 is all -127.
    for (int v = 0; v < 256; v++) at[v] = (uint8_t)(int8_t)(v % 2 ? 127 : -127);
    for (int v = 0; v < 256; v++) at[256 + v] = (uint8_t)(int8_t)-127;
    float *factors = (float *)(at.data() + kTiledActFactorsOffset);
    factors[0] = factors[1] = 1.0f;
    std::vector<float> acc(256 * 256, 0.0f);
    tiled_kernel_sub32_sign(wt.data(), at.data(), 0, 0, 1, 0, acc.data(), 256);
    EXPECT_EQ(acc[0], 0.0f);
    // 127 * 127 * 256 is 4129024, well below 2^24, so float holds it exactly.
    EXPECT_EQ(acc[1], 127.0f * 127.0f * 256);

    // The largest lattice magnitude (62, iq3_xxs) stored as 128 + 62, against
    // flipped activations 255 (127) and 1 (-127), through the offset-128
    // kernel and its bias.
    std::fill(wt.begin(), wt.end(), 0);
    std::fill(at.begin(), at.end(), 0);
    for (int v = 0; v < 256; v++) wt[v] = 128 + 62;
    for (int s = 0; s < 8; s++) tiled_scales(wt.data())[s] = 31;
    tiled_d(wt.data())[0] = 1.0f;
    // Column 0 is all 127 and column 1 is all -127 before the flip to offset 128.
    for (int v = 0; v < 256; v++) at[v] = (uint8_t)(int8_t)127, at[256 + v] = (uint8_t)(int8_t)-127;
    factors[0] = factors[1] = 1.0f;
    // After the flip, 127 reads as 255 and -127 as 1.
    tiled_flip_signs(at.data(), 0, 1, 1);
    // This adds the bias that takes off the 128 offset of the weights.
    tiled_offset_bias_sub32(wt.data(), 1, 1, 128, 1);
    std::fill(acc.begin(), acc.end(), 0.0f);
    tiled_kernel_sub32_off128(wt.data(), at.data(), 0, 0, 1, 0, acc.data(), 256);
    // 62 * 127 * 31 * 256 is 62488064, which is 122047 * 2^9 and so exact in float.
    EXPECT_EQ(acc[0], 62.0f * 127.0f * 31 * 256);
    EXPECT_EQ(acc[1], -62.0f * 127.0f * 31 * 256);
}

#else

// Without AVX2, every built type is given no work space, and both hooks decline even a 64-column
// product.
TEST(CpuTiled, CompatBuildStaysInert) {
    tesk_init_params p = {1 << 20, nullptr, true};
    tesk_context *meta = tesk_context_create(p);
    for (tesk_type type : kBuiltTypes) {
        tesk_tensor *w = tesk_new_tensor_2d(meta, type, 512, 32);
        tesk_tensor *x = tesk_new_tensor_2d(meta, TESK_TYPE_F32, 512, 64);
        tesk_tensor *d = tesk_mul_mat(meta, w, x);
        EXPECT_EQ(tesk_cpu_tiled_work_size(8, d), 0u);
        tesk_compute_params params = {0, 1, 0, nullptr, nullptr, false};
        EXPECT_FALSE(tesk_cpu_tiled_mul_mat(&params, d));
        const mmid_row_mapping one = {0, 0};
        EXPECT_FALSE(tesk_cpu_tiled_mul_mat_id(&params, d, 0, 64, &one, nullptr));
    }
    tesk_context_free(meta);
}

#endif
