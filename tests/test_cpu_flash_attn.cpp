// Flash attention (FLASH_ATTN_EXT) on the CPU engine against a plain
// double-precision reference written here: the one-row, tiled and split-key
// paths over odd shapes, masks with padding and broadcast planes, fully
// masked rows, shared key/value heads, soft cap, ALiBi slopes and sinks, F32
// and F16 keys and values, every thread count from 1 to 8; the tile products
// against their plain twins; the same data through MUL_MAT + SOFT_MAX +
// MUL_MAT; and the refusals of malformed nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "attn_tensors.h"
#include "ops-attn.h"
#include "type-traits.h"

using namespace attn_test;

namespace {

enum class MaskKind { none, random, causal };

struct Case {
    const char *name;
    int DK, DV, N, KV, H, Hkv, B;
    tesk_type kv;
    MaskKind mask;
    int mask_pad_cols, mask_pad_rows;  // extra extent beyond what the node needs
    int mask_planes;                   // mask ne2 (heads repeat modulo this)
    float scale, max_bias, softcap;
    bool sinks;
    bool permuted;  // q, k, v as permuted views of head-major storage
    bool use_ref;
};

// Fully masked rows: every seventh query position of the random masks.
constexpr int kMaskedRowEvery = 7;

struct Attention {
    Context c{64u << 20};
    tesk_tensor *q = nullptr, *k = nullptr, *v = nullptr, *mask = nullptr, *sinks = nullptr, *out = nullptr;
    tesk_cgraph *graph = nullptr;
};

tesk_tensor *new_operand(tesk_context *ctx, tesk_type type, int d, int n, int h, int b, bool permuted) {
    if (!permuted) return tesk_new_tensor_4d(ctx, type, d, n, h, b);
    tesk_tensor *store = tesk_new_tensor_4d(ctx, type, d, h, n, b);
    return tesk_permute(ctx, store, 0, 2, 1, 3);
}

void fill_mask(tesk_tensor *mask, MaskKind kind, int n_kv, std::mt19937 &rng) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for_each_index(mask, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        float m = 0.0f;
        if (kind == MaskKind::causal) {
            m = i0 <= i1 + (n_kv - mask->ne[1]) ? 0.0f : -INFINITY;
        } else {
            const float r = u(rng);
            m = r < 0.3f ? -INFINITY : (r < 0.6f ? -2.0f * r : 0.0f);
            if (i1 % kMaskedRowEvery == 3) m = -INFINITY;
        }
        set(mask, i0, i1, i2, i3, m);
    });
}

void build(Attention &a, const Case &tc, std::mt19937 &rng) {
    tesk_context *ctx = a.c.ctx;
    a.q = new_operand(ctx, TESK_TYPE_F32, tc.DK, tc.N, tc.H, tc.B, tc.permuted);
    a.k = new_operand(ctx, tc.kv, tc.DK, tc.KV, tc.Hkv, tc.B, tc.permuted);
    a.v = new_operand(ctx, tc.kv, tc.DV, tc.KV, tc.Hkv, tc.B, tc.permuted);
    fill_uniform(a.q, rng);
    fill_uniform(a.k, rng);
    fill_uniform(a.v, rng);
    if (tc.mask != MaskKind::none) {
        a.mask = tesk_new_tensor_4d(ctx, TESK_TYPE_F16, tc.KV + tc.mask_pad_cols, tc.N + tc.mask_pad_rows,
                                    tc.mask_planes, 1);
        fill_mask(a.mask, tc.mask, tc.KV, rng);
    }
    a.out = tesk_flash_attn_ext(ctx, a.q, a.k, a.v, a.mask, tc.scale, tc.max_bias, tc.softcap);
    if (tc.sinks) {
        a.sinks = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, tc.H);
        // Some sinks far above every score, some far below, some in between.
        for (int h = 0; h < tc.H; h++)
            ((float *)a.sinks->data)[h] = (h % 3 == 0) ? 6.0f : (h % 3 == 1 ? -6.0f : 0.1f);
        tesk_flash_attn_ext_add_sinks(a.out, a.sinks);
    }
    a.graph = graph_of(ctx, a.out);
}

double alibi_slope(float max_bias, int n_head, int h) {
    if (!(max_bias > 0.0f)) return 1.0;
    const int p = 1 << (int)std::floor(std::log2((double)n_head));
    const double m0 = std::pow(2.0, -(double)max_bias / p);
    const double m1 = std::pow(2.0, -((double)max_bias / 2.0) / p);
    return h < p ? std::pow(m0, h + 1) : std::pow(m1, 2 * (h - p) + 1);
}

// out[d][h][i][b] in double, straight from the definition.
std::vector<double> reference(const Attention &a, const Case &tc) {
    std::vector<double> ref((size_t)tc.DV * tc.H * tc.N * tc.B, 0.0);
    std::vector<double> s(tc.KV);
    for (int b = 0; b < tc.B; b++) {
        for (int h = 0; h < tc.H; h++) {
            const int hk = h / (tc.H / tc.Hkv);
            const double slope = alibi_slope(tc.max_bias, tc.H, h);
            for (int i = 0; i < tc.N; i++) {
                double mx = -INFINITY;
                for (int c = 0; c < tc.KV; c++) {
                    double dot = 0.0;
                    for (int d = 0; d < tc.DK; d++)
                        dot += (double)get(a.q, d, i, h, b) * get(a.k, d, c, hk, b);
                    double x = tc.scale * dot;
                    if (tc.softcap != 0.0f) x = tc.softcap * std::tanh(x / tc.softcap);
                    if (a.mask) x += slope * get(a.mask, c, i, h % tc.mask_planes, 0);
                    s[c] = x;
                    mx = std::max(mx, x);
                }
                double sink = -INFINITY;
                if (a.sinks) {
                    sink = ((const float *)a.sinks->data)[h];
                    mx = std::max(mx, sink);
                }
                if (mx == -INFINITY) continue;  // nothing to attend to: zeros
                double sum = a.sinks ? std::exp(sink - mx) : 0.0;
                std::vector<double> acc(tc.DV, 0.0);
                for (int c = 0; c < tc.KV; c++) {
                    if (s[c] == -INFINITY) continue;
                    const double w = std::exp(s[c] - mx);
                    sum += w;
                    for (int d = 0; d < tc.DV; d++) acc[d] += w * get(a.v, d, c, hk, b);
                }
                for (int d = 0; d < tc.DV; d++) {
                    ref[(((size_t)b * tc.N + i) * tc.H + h) * tc.DV + d] = sum > 0.0 ? acc[d] / sum : 0.0;
                }
            }
        }
    }
    return ref;
}

// Outputs are weighted means of values in [-1, 1]: an absolute bound fits.
// F16 keys and values round the query (row path), the accumulator (row path)
// or nothing but the inputs (tiled path); F32 sums only round in float.
double tolerance(tesk_type kv) {
    return kv == TESK_TYPE_F16 ? 4e-3 : 2e-5;
}

void expect_near_reference(const Attention &a, const Case &tc, const std::vector<double> &ref,
                           int n_threads) {
    int failures = 0;
    const double tol = tolerance(tc.kv);
    for (int b = 0; b < tc.B; b++)
        for (int i = 0; i < tc.N; i++)
            for (int h = 0; h < tc.H; h++)
                for (int d = 0; d < tc.DV; d++) {
                    const double want = ref[(((size_t)b * tc.N + i) * tc.H + h) * tc.DV + d];
                    const double got = get(a.out, d, h, i, b);
                    if (!(std::fabs(got - want) <= tol) && failures++ < 5) {
                        ADD_FAILURE() << tc.name << " threads=" << n_threads << ": out(d=" << d << ",h=" << h
                                      << ",i=" << i << ",b=" << b << ") = " << got << ", expected " << want;
                    }
                }
}

// The paths that hand out whole rows give every thread count the same bits;
// the split-key path sums its key ranges in another grouping.
bool rows_are_split_by_keys(const Case &tc) {
    return !tc.use_ref && tc.N == 1 && tc.B == 1 && tc.KV >= 512;
}

const Case kCases[] = {
    // name                DK  DV   N    KV  H Hkv B  kv              mask              padc padr planes scale
    // bias sc  sinks perm  ref
    {"rows f32 odd", 40, 24, 5, 37, 3, 3, 1, TESK_TYPE_F32, MaskKind::none, 0, 0, 1, 0.2f, 0.0f, 0.0f, false,
     false, false},
    {"rows f16 gqa mask pad", 64, 64, 7, 100, 4, 2, 2, TESK_TYPE_F16, MaskKind::random, 13, 9, 1, 0.125f,
     0.0f, 0.0f, false, false, false},
    {"rows f32 alibi softcap sinks", 32, 40, 9, 70, 12, 4, 1, TESK_TYPE_F32, MaskKind::random, 0, 0, 12, 0.3f,
     8.0f, 1.5f, true, false, false},
    {"rows f16 long keys", 64, 64, 2, 1500, 2, 2, 1, TESK_TYPE_F16, MaskKind::none, 0, 0, 1, 0.125f, 0.0f,
     0.0f, false, false, false},
    {"tiled f32", 64, 64, 100, 100, 2, 1, 1, TESK_TYPE_F32, MaskKind::random, 0, 3, 2, 0.125f, 0.0f, 0.0f,
     false, false, false},
    {"tiled f16 odd", 33, 17, 130, 77, 3, 3, 2, TESK_TYPE_F16, MaskKind::random, 5, 0, 1, 0.2f, 0.0f, 0.0f,
     false, false, false},
    {"tiled f16 causal permuted", 64, 64, 150, 150, 2, 2, 1, TESK_TYPE_F16, MaskKind::causal, 0, 0, 1, 0.125f,
     0.0f, 0.0f, false, true, false},
    {"tiled f32 no mask", 64, 64, 64, 200, 3, 1, 1, TESK_TYPE_F32, MaskKind::none, 0, 0, 1, 0.125f, 0.0f,
     0.0f, false, true, false},
    {"tiled alibi softcap sinks", 64, 48, 65, 150, 12, 4, 1, TESK_TYPE_F16, MaskKind::random, 0, 0, 3, 0.125f,
     8.0f, 2.0f, true, false, false},
    // More query tiles in a head than go against one key tile together: two
    // groups, the causal mask skipping different key tiles in each tile.
    {"tiled f16 causal two groups", 64, 64, 450, 450, 2, 1, 1, TESK_TYPE_F16, MaskKind::causal, 0, 0, 1,
     0.125f, 0.0f, 0.0f, true, false, false},
    // Many short heads in three sequences: chunks of whole tiles from six
    // down to one per chunk as the threads grow, the last tile of 8 rows.
    {"tiled f16 many heads", 32, 32, 200, 130, 8, 4, 3, TESK_TYPE_F16, MaskKind::random, 0, 0, 8, 0.2f, 0.0f,
     0.0f, false, true, false},
    {"reference rows at tiled shape", 48, 48, 80, 90, 2, 2, 1, TESK_TYPE_F16, MaskKind::random, 0, 0, 1,
     0.15f, 0.0f, 0.0f, true, false, true},
    {"one query 511 keys", 64, 64, 1, 511, 6, 6, 1, TESK_TYPE_F16, MaskKind::random, 0, 0, 1, 0.125f, 0.0f,
     0.0f, false, true, false},
    {"one query 512 keys", 64, 64, 1, 512, 6, 6, 1, TESK_TYPE_F16, MaskKind::random, 0, 0, 1, 0.125f, 0.0f,
     0.0f, false, true, false},
    {"split f32 sinks", 64, 32, 1, 1500, 4, 2, 1, TESK_TYPE_F32, MaskKind::none, 0, 0, 1, 0.125f, 0.0f, 0.0f,
     true, false, false},
    {"split f16 masked alibi", 64, 64, 1, 700, 5, 5, 1, TESK_TYPE_F16, MaskKind::random, 7, 0, 5, 0.125f,
     4.0f, 0.0f, true, false, false},
    {"split f16 cache layout", 64, 64, 1, 1500, 8, 8, 1, TESK_TYPE_F16, MaskKind::none, 0, 0, 1, 0.125f, 0.0f,
     0.0f, false, true, false},
    {"split f32 softcap odd widths", 36, 20, 1, 600, 3, 3, 1, TESK_TYPE_F32, MaskKind::none, 0, 0, 1, 0.2f,
     0.0f, 5.0f, false, true, false},
    {"split many heads", 16, 16, 1, 520, 40, 8, 1, TESK_TYPE_F16, MaskKind::none, 0, 0, 1, 0.25f, 0.0f, 0.0f,
     true, true, false},
    {"no keys", 16, 8, 70, 0, 2, 2, 1, TESK_TYPE_F16, MaskKind::none, 0, 0, 1, 1.0f, 0.0f, 0.0f, false, false,
     false},
    {"no keys sinks rows", 16, 8, 3, 0, 2, 2, 1, TESK_TYPE_F32, MaskKind::none, 0, 0, 1, 1.0f, 0.0f, 0.0f,
     true, false, false},
};

}  // namespace

// ---- each path against the reference, every thread count ---------------------------------------

TEST(CpuFlashAttn, PathsMatchReferenceForEveryThreadCount) {
    tesk_cpu_init();
    std::mt19937 rng(1234);
    for (const Case &tc : kCases) {
        Attention a;
        build(a, tc, rng);
        const std::vector<double> ref = reference(a, tc);
        std::vector<float> first;
        for (int nt = 1; nt <= 8; nt++) {
            poison(a.out);
            ASSERT_EQ(compute(a.graph, nt, tc.use_ref), TESK_STATUS_SUCCESS) << tc.name;
            expect_near_reference(a, tc, ref, nt);
            const std::vector<float> got = snapshot(a.out);
            if (nt == 1) {
                first = got;
            } else if (!rows_are_split_by_keys(tc)) {
                EXPECT_TRUE(same_bits(first, got))
                    << tc.name << ": threads=" << nt << " differs from one thread";
            }
        }
    }
}

// The two paths on either side of the split-key bound agree with each other.
TEST(CpuFlashAttn, SplitKeyPathAgreesWithChunkedPathAtTheBound) {
    std::mt19937 rng(99);
    for (tesk_type kv : {TESK_TYPE_F16, TESK_TYPE_F32}) {
        Case tc = {"bound", 64, 64, 1,      512,  6,    3,    1,     kv,   MaskKind::random,
                   0,       0,  1,  0.125f, 0.0f, 0.0f, true, false, false};
        Attention a;
        build(a, tc, rng);
        ASSERT_EQ(compute(a.graph, 4), TESK_STATUS_SUCCESS);  // split by keys
        const std::vector<float> split = snapshot(a.out);
        ASSERT_EQ(compute(a.graph, 4, /*use_ref=*/true), TESK_STATUS_SUCCESS);  // one row at a time
        const std::vector<float> rows = snapshot(a.out);
        for (size_t i = 0; i < split.size(); i++) {
            ASSERT_NEAR(split[i], rows[i], tolerance(kv)) << tesk_type_name(kv) << " element " << i;
        }
    }
}

// 511 keys take the chunked path and 512 the split-key path: with the 512th
// key masked out, the two see the same attention and agree.
TEST(CpuFlashAttn, KeysJustBelowAndAtTheSplitBoundAgree) {
    std::mt19937 rng(77);
    for (tesk_type kv : {TESK_TYPE_F16, TESK_TYPE_F32}) {
        Context c(16u << 20);
        const int DK = 64, H = 6, KV = 512;
        tesk_tensor *q = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, DK, 1, H, 1);
        tesk_tensor *k = tesk_new_tensor_4d(c.ctx, kv, DK, KV, H / 2, 1);
        tesk_tensor *v = tesk_new_tensor_4d(c.ctx, kv, DK, KV, H / 2, 1);
        tesk_tensor *mask = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F16, KV, 1);
        fill_uniform(q, rng);
        fill_uniform(k, rng);
        fill_uniform(v, rng);
        fill_mask(mask, MaskKind::random, KV, rng);
        set(mask, KV - 1, 0, 0, 0, -INFINITY);

        auto first_keys = [&](tesk_tensor *t) {
            return tesk_view_4d(c.ctx, t, t->ne[0], KV - 1, t->ne[2], 1, t->nb[1], t->nb[2], t->nb[3], 0);
        };
        tesk_tensor *mask511 = tesk_view_2d(c.ctx, mask, KV - 1, 1, mask->nb[1], 0);
        tesk_tensor *at = tesk_flash_attn_ext(c.ctx, q, k, v, mask, 0.125f, 0.0f, 0.0f);
        tesk_tensor *below =
            tesk_flash_attn_ext(c.ctx, q, first_keys(k), first_keys(v), mask511, 0.125f, 0.0f, 0.0f);
        for (int nt : {1, 3, 8}) {
            ASSERT_EQ(compute(graph_of(c.ctx, at), nt), TESK_STATUS_SUCCESS);
            ASSERT_EQ(compute(graph_of(c.ctx, below), nt), TESK_STATUS_SUCCESS);
            for (int h = 0; h < H; h++) {
                for (int d = 0; d < DK; d++) {
                    ASSERT_NEAR(get(at, d, h), get(below, d, h), 1e-5)
                        << tesk_type_name(kv) << " threads=" << nt << " h=" << h << " d=" << d;
                }
            }
        }
    }
}

// Without a mask the split-key path reads each key row once for all heads;
// with a mask of zeros it goes head by head. Both take the same steps per
// head, so they give the same bits.
TEST(CpuFlashAttn, SplitKeyHeadsTogetherGiveTheBitsOfHeadByHead) {
    std::mt19937 rng(31);
    for (tesk_type kv : {TESK_TYPE_F16, TESK_TYPE_F32}) {
        for (float softcap : {0.0f, 5.0f}) {
            Case tc = {"heads together", 64,   64,      1,    1500, 8,    4, 1, kv, MaskKind::none, 0, 0, 1,
                       0.125f,           0.0f, softcap, true, true, false};
            Attention a;
            build(a, tc, rng);
            tesk_tensor *zeros = tesk_new_tensor_2d(a.c.ctx, TESK_TYPE_F16, tc.KV, 1);
            for (int c = 0; c < tc.KV; c++) set(zeros, c, 0, 0, 0, 0.0f);
            tesk_tensor *masked = tesk_flash_attn_ext(a.c.ctx, a.q, a.k, a.v, zeros, tc.scale, 0.0f, softcap);
            tesk_flash_attn_ext_add_sinks(masked, a.sinks);
            for (int nt : {1, 3, 8}) {
                ASSERT_EQ(compute(a.graph, nt), TESK_STATUS_SUCCESS);
                ASSERT_EQ(compute(graph_of(a.c.ctx, masked), nt), TESK_STATUS_SUCCESS);
                EXPECT_TRUE(same_bits(snapshot(a.out), snapshot(masked)))
                    << tesk_type_name(kv) << " softcap=" << softcap << " threads=" << nt;
            }
        }
    }
}

// A sink above every score of the first key range: the partial record of
// that range must carry the sink as its maximum, or the merge mixes sums
// taken against different maxima.
TEST(CpuFlashAttn, SplitKeyMergeWeighsALargeSinkCorrectly) {
    std::mt19937 rng(5);
    Case tc = {"large sink", 32,   16,   1,    1024,  2,    2, 1, TESK_TYPE_F32, MaskKind::none, 0, 0, 1,
               0.1f,         0.0f, 0.0f, true, false, false};
    Attention a;
    build(a, tc, rng);
    ((float *)a.sinks->data)[0] = 3.0f;  // far above every score (|scale * dot| < 0.6)
    ((float *)a.sinks->data)[1] = -30.0f;
    const std::vector<double> ref = reference(a, tc);
    for (int nt : {2, 3, 8}) {
        ASSERT_EQ(compute(a.graph, nt), TESK_STATUS_SUCCESS);
        expect_near_reference(a, tc, ref, nt);
    }
}

// Keys in Q8_0 go through the one-row routine: the query is quantized to the
// keys' partner type and every key costs one native dot product.
TEST(CpuFlashAttn, QuantizedKeysUseTheirDotProduct) {
    if (tesk_get_type_traits_cpu(TESK_TYPE_Q8_0)->vec_dot == nullptr) {
        GTEST_SKIP() << "no Q8_0 dot product in this build";
    }
    std::mt19937 rng(17);
    Context c(16u << 20);
    const int DK = 64, DV = 32, N = 3, KV = 45, H = 2;
    tesk_tensor *q = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, DK, N, H, 1);
    tesk_tensor *kf = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, DK, KV, H, 1);
    tesk_tensor *k = tesk_new_tensor_4d(c.ctx, TESK_TYPE_Q8_0, DK, KV, H, 1);
    tesk_tensor *v = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, DV, KV, H, 1);
    fill_uniform(q, rng);
    fill_uniform(kf, rng);
    fill_uniform(v, rng);
    tesk_quantize_chunk(TESK_TYPE_Q8_0, (const float *)kf->data, k->data, 0, KV * H, DK, nullptr);
    std::vector<float> kd((size_t)DK * KV * H);
    tesk_get_type_traits(TESK_TYPE_Q8_0)->to_float(k->data, kd.data(), (int64_t)kd.size());

    tesk_tensor *out = tesk_flash_attn_ext(c.ctx, q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
    ASSERT_EQ(compute(graph_of(c.ctx, out), 3), TESK_STATUS_SUCCESS);
    for (int h = 0; h < H; h++) {
        for (int i = 0; i < N; i++) {
            std::vector<double> w(KV);
            double mx = -INFINITY, sum = 0.0;
            for (int t = 0; t < KV; t++) {
                double dot = 0.0;
                for (int d = 0; d < DK; d++)
                    dot += (double)get(q, d, i, h) * kd[((size_t)h * KV + t) * DK + d];
                w[t] = 0.125 * dot;
                mx = std::max(mx, w[t]);
            }
            for (int t = 0; t < KV; t++) sum += (w[t] = std::exp(w[t] - mx));
            for (int d = 0; d < DV; d++) {
                double want = 0.0;
                for (int t = 0; t < KV; t++) want += w[t] * get(v, d, t, h);
                // The query is rounded to 8 bits per block: scores move by about 1%.
                EXPECT_NEAR(get(out, d, h, i), want / sum, 2e-2) << "h=" << h << " i=" << i << " d=" << d;
            }
        }
    }
}

// ---- the tile products against their plain twins --------------------------------------------

TEST(CpuFlashAttn, TileProductsMatchPlainTwins) {
#if defined(__AVX2__)
    const bool exact = false;  // fused multiply-adds round once per step
#else
    const bool exact = true;
#endif
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // 300: rows longer than the SSE build spreads over vectors, broadcast instead.
    for (int dk : {1, 7, 33, 64, 80, 300}) {
        for (int rows : {1, 2, 5, 6, 7, 13, 63, 64}) {
            for (int cols : {1, 5, 8, 16, 17, 63, 64}) {
                std::vector<float> q((size_t)64 * dk), kt((size_t)dk * 64);
                for (float &x : q) x = u(rng);
                for (float &x : kt) x = u(rng);
                std::vector<float> s1(64 * 64, 0.0f), s2(64 * 64, 0.0f);
                tesk_fattn_tile_scores(q.data(), dk, kt.data(), s1.data(), rows, cols);
                tesk_fattn_tile_scores_generic(q.data(), dk, kt.data(), s2.data(), rows, cols);
                for (int r = 0; r < rows; r++) {
                    for (int c = 0; c < cols; c++) {
                        const float a = s1[r * 64 + c], b = s2[r * 64 + c];
                        if (exact) {
                            ASSERT_EQ(a, b) << "scores dk=" << dk << " rows=" << rows << " cols=" << cols;
                        } else {
                            ASSERT_NEAR(a, b, 1e-5f * dk)
                                << "scores dk=" << dk << " rows=" << rows << " cols=" << cols;
                        }
                    }
                }

                const int dv = dk;  // the same widths serve as value widths
                const int ldv = dv + 3;
                std::vector<float> p(64 * 64), v((size_t)64 * ldv), acc1((size_t)64 * dv), acc2;
                for (float &x : p) x = u(rng) * 0.5f + 0.5f;
                for (float &x : v) x = u(rng);
                for (float &x : acc1) x = u(rng);
                acc2 = acc1;
                tesk_fattn_tile_accumulate(p.data(), v.data(), ldv, dv, acc1.data(), rows, cols);
                tesk_fattn_tile_accumulate_generic(p.data(), v.data(), ldv, dv, acc2.data(), rows, cols);
                for (size_t i = 0; i < acc1.size(); i++) {
                    if (exact) {
                        ASSERT_EQ(acc1[i], acc2[i])
                            << "accumulate dv=" << dv << " rows=" << rows << " cols=" << cols;
                    } else {
                        ASSERT_NEAR(acc1[i], acc2[i], 1e-5f * cols)
                            << "accumulate dv=" << dv << " rows=" << rows << " cols=" << cols;
                    }
                }
                // Rows past `rows` are left alone.
                for (int r = rows; r < 64; r++) {
                    for (int j = 0; j < dv; j++)
                        ASSERT_EQ(acc1[(size_t)r * dv + j], acc2[(size_t)r * dv + j]);
                }
            }
        }
    }
}

// ---- flash attention against MUL_MAT + SOFT_MAX + MUL_MAT ---------------------------------------

TEST(CpuFlashAttn, AgreesWithPlainAttentionGraph) {
    struct Shape {
        int DK, N, KV, H, Hkv;
        tesk_type kv;
        bool mask;
    };
    const Shape shapes[] = {
        {64, 150, 150, 2, 2, TESK_TYPE_F16, false},  // encoder-like self-attention (tiled)
        {64, 1, 600, 4, 4, TESK_TYPE_F16, true},     // one decoded token against many keys (split)
        {64, 1, 448, 6, 6, TESK_TYPE_F16, true},     // decoder self-attention (rows)
        {40, 3, 37, 4, 2, TESK_TYPE_F32, true},      // odd sizes, shared key heads
    };
    std::mt19937 rng(21);
    for (const Shape &sh : shapes) {
        Context c(64u << 20);
        const int DV = sh.DK;
        const float scale = 1.0f / std::sqrt((float)sh.DK);
        tesk_tensor *q = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, sh.DK, sh.N, sh.H, 1);
        tesk_tensor *k = tesk_new_tensor_4d(c.ctx, sh.kv, sh.DK, sh.KV, sh.Hkv, 1);
        tesk_tensor *v = tesk_new_tensor_4d(c.ctx, sh.kv, DV, sh.KV, sh.Hkv, 1);
        tesk_tensor *vt = tesk_new_tensor_4d(c.ctx, sh.kv, sh.KV, DV, sh.Hkv, 1);
        fill_uniform(q, rng);
        fill_uniform(k, rng);
        fill_uniform(v, rng);
        for_each_index(
            v, [&](int64_t d, int64_t t, int64_t h, int64_t) { set(vt, t, d, h, 0, get(v, d, t, h)); });
        tesk_tensor *mask = nullptr;
        if (sh.mask) {
            mask = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F16, sh.KV, sh.N, 1, 1);
            fill_mask(mask, MaskKind::causal, sh.KV, rng);
        }

        tesk_tensor *flash = tesk_flash_attn_ext(c.ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        tesk_tensor *kq = tesk_mul_mat(c.ctx, k, q);                       // [KV, N, H]
        tesk_tensor *p = tesk_soft_max_ext(c.ctx, kq, mask, scale, 0.0f);  // rows over the keys
        tesk_tensor *plain = tesk_mul_mat(c.ctx, vt, p);                   // [DV, N, H]

        for (int nt : {1, 4, 8}) {
            ASSERT_EQ(compute(graph_of(c.ctx, flash), nt), TESK_STATUS_SUCCESS);
            ASSERT_EQ(compute(graph_of(c.ctx, plain), nt), TESK_STATUS_SUCCESS);
            int failures = 0;
            for (int h = 0; h < sh.H; h++)
                for (int i = 0; i < sh.N; i++)
                    for (int d = 0; d < DV; d++) {
                        const float f = get(flash, d, h, i), g = get(plain, d, i, h);
                        if (!(std::fabs(f - g) <= tolerance(sh.kv)) && failures++ < 5) {
                            ADD_FAILURE()
                                << "N=" << sh.N << " KV=" << sh.KV << " threads=" << nt << " h=" << h
                                << " i=" << i << " d=" << d << ": flash " << f << ", plain " << g;
                        }
                    }
        }
    }
}

// ---- refusals ---------------------------------------------------------------------------------

namespace {

tesk_tensor *small_node(tesk_context *ctx, int n, int kv, int mask_cols, int mask_rows, int hv) {
    tesk_tensor *q = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, 16, n, 4, 1);
    tesk_tensor *k = tesk_new_tensor_4d(ctx, TESK_TYPE_F16, 16, kv, 4, 1);
    tesk_tensor *v = tesk_new_tensor_4d(ctx, TESK_TYPE_F16, 16, kv, hv, 1);
    memset(q->data, 0, tesk_nbytes(q));
    memset(k->data, 0, tesk_nbytes(k));
    memset(v->data, 0, tesk_nbytes(v));
    tesk_tensor *mask = nullptr;
    if (mask_cols > 0) {
        mask = tesk_new_tensor_4d(ctx, TESK_TYPE_F16, mask_cols, mask_rows, 1, 1);
        memset(mask->data, 0, tesk_nbytes(mask));
    }
    return tesk_flash_attn_ext(ctx, q, k, v, mask, 1.0f, 0.0f, 0.0f);
}

}  // namespace

TEST(CpuFlashAttnDeathTest, PrecisionOtherThanDefaultOrF32Stops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Context c(1 << 20);
    tesk_tensor *out = small_node(c.ctx, 2, 8, 0, 0, 4);
    tesk_flash_attn_ext_set_prec(out, 10);
    EXPECT_EQ(compute(graph_of(c.ctx, out), 1), TESK_STATUS_SUCCESS);
    tesk_flash_attn_ext_set_prec(out, 2);
    EXPECT_DEATH(compute(graph_of(c.ctx, out), 1), "fatal error");
}

// A mask narrower or shorter than the score matrix would be read past its end.
TEST(CpuFlashAttnDeathTest, MaskSmallerThanTheScoresIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Context c(1 << 20);
    EXPECT_DEATH(compute(graph_of(c.ctx, small_node(c.ctx, 2, 8, 7, 2, 4)), 1), "nem0 >= n_kv");
    EXPECT_DEATH(compute(graph_of(c.ctx, small_node(c.ctx, 70, 8, 8, 69, 4)), 2), "nem1 >= N");
    EXPECT_DEATH(compute(graph_of(c.ctx, small_node(c.ctx, 1, 600, 599, 1, 4)), 2), "nem0 >= n_kv");
    EXPECT_EQ(compute(graph_of(c.ctx, small_node(c.ctx, 2, 8, 9, 3, 4)), 1), TESK_STATUS_SUCCESS);
}

// Value heads that do not divide the query heads would be looked up past the last one.
TEST(CpuFlashAttnDeathTest, ValueHeadsMustDivideQueryHeads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Context c(1 << 20);
    EXPECT_DEATH(compute(graph_of(c.ctx, small_node(c.ctx, 2, 8, 0, 0, 3)), 1), "neq2 % nev2 == 0");
}
