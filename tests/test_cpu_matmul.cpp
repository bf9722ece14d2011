// Matrix products computed by the CPU engine (MUL_MAT and MUL_MAT_ID) against
// a plain double-precision reference written here: odd sizes, every thread
// count from 1 to 8, strided and permuted operands, broadcast batches, float,
// half and bfloat16 weights; the refusals of the driver; and the graph plan,
// abort callback and fusion test of the node loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <random>
#include <vector>

#include "compute.h"
#include "cpu_compute.h"
#include "log_capture.h"
#include "mul-mat-float.h"
#include "tesk-cpu.h"
#include "tesk-impl.h"
#include "type-traits.h"
#include "vec.h"

using testing::HasSubstr;

namespace {

const int kSizes[] = {1, 3, 17, 63, 64, 65, 129};

struct Context {
    explicit Context(size_t bytes) {
        tesk_init_params params = {bytes, nullptr, false};
        ctx = tesk_context_create(params);
    }
    ~Context() { tesk_context_free(ctx); }
    tesk_context *ctx;
};

char *element(const tesk_tensor *t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (char *)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

float get(const tesk_tensor *t, int64_t i0, int64_t i1, int64_t i2 = 0, int64_t i3 = 0) {
    const char *p = element(t, i0, i1, i2, i3);
    switch (t->type) {
        case TESK_TYPE_F16:
            return tesk_fp16_to_fp32(*(const tesk_fp16_t *)p);
        case TESK_TYPE_BF16:
            return tesk_bf16_to_fp32(*(const tesk_bf16_t *)p);
        default:
            return *(const float *)p;
    }
}

void set(tesk_tensor *t, int64_t i0, int64_t i1, int64_t i2, int64_t i3, float v) {
    char *p = element(t, i0, i1, i2, i3);
    switch (t->type) {
        case TESK_TYPE_F16:
            *(tesk_fp16_t *)p = tesk_fp32_to_fp16(v);
            break;
        case TESK_TYPE_BF16:
            *(tesk_bf16_t *)p = tesk_fp32_to_bf16(v);
            break;
        default:
            *(float *)p = v;
    }
}

void fill_random(tesk_tensor *t, std::mt19937 &rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++) set(t, i0, i1, i2, i3, dist(rng));
}

void fill_value(tesk_tensor *t, float v) {
    for (int64_t i = 0; i < tesk_nelements(t); i++) ((float *)t->data)[i] = v;
}

// The value an activation has inside the product: rounded through the
// partner type of the weights' dot product.
float partner_value(float v, tesk_type weight_type) {
    if (weight_type == TESK_TYPE_F16) return tesk_fp16_to_fp32(tesk_fp32_to_fp16(v));
    if (weight_type == TESK_TYPE_BF16) return tesk_bf16_to_fp32(tesk_fp32_to_bf16(v));
    return v;
}

// Expects dst == a x b (with broadcast over dims 2 and 3) within float
// accumulation error: a few units of 2^-24 per term of sum |a b|.
void expect_product(const tesk_tensor *a, const tesk_tensor *b, const tesk_tensor *dst, const char *label) {
    const int64_t K = a->ne[0];
    const int64_t r2 = b->ne[2] / a->ne[2], r3 = b->ne[3] / a->ne[3];
    int failures = 0;
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
                    double sum = 0.0, mag = 0.0;
                    for (int64_t k = 0; k < K; k++) {
                        const double x = get(a, k, i0, i2 / r2, i3 / r3);
                        const double y = partner_value(get(b, k, i1, i2, i3), a->type);
                        sum += x * y;
                        mag += std::fabs(x * y);
                    }
                    const double got = get(dst, i0, i1, i2, i3);
                    const double tol = 4.0 * (double)K * 0x1p-24 * mag + 1e-30;
                    if (!(std::fabs(got - sum) <= tol) && failures++ < 5) {
                        ADD_FAILURE() << label << ": dst(" << i0 << "," << i1 << "," << i2 << "," << i3
                                      << ") = " << got << ", expected " << sum;
                    }
                }
}

std::vector<float> snapshot(const tesk_tensor *t) {
    std::vector<float> v;
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++) v.push_back(get(t, i0, i1, i2, i3));
    return v;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

tesk_cgraph *graph_of(tesk_context *ctx, tesk_tensor *out) {
    tesk_cgraph *graph = tesk_new_graph(ctx);
    tesk_build_forward_expand(graph, out);
    return graph;
}

class Pools {
  public:
    Pools() {
        for (int n = 1; n <= 8; n++) pools_.push_back(new_quiet_pool(n));
    }
    ~Pools() {
        for (tesk_threadpool *p : pools_) tesk_threadpool_free(p);
    }
    tesk_threadpool *get(int n_threads) { return pools_[n_threads - 1]; }

  private:
    std::vector<tesk_threadpool *> pools_;
};

const char *type_label(tesk_type t) {
    return tesk_type_name(t);
}

}  // namespace

// ---- products over odd sizes and every thread count --------------------------------------

TEST(CpuMatmul, OddSizesEveryThreadCountMatchReference) {
    Pools pools;
    std::mt19937 rng(7);
    const int n_sizes = (int)(sizeof(kSizes) / sizeof(kSizes[0]));
    for (tesk_type wtype : {TESK_TYPE_F32, TESK_TYPE_F16, TESK_TYPE_BF16}) {
        for (int ik = 0; ik < n_sizes; ik++) {
            for (int im = 0; im < n_sizes; im++) {
                for (int in = 0; in < n_sizes; in++) {
                    const int K = kSizes[ik], M = kSizes[im], N = kSizes[in];
                    Context c(4 << 20);
                    tesk_tensor *a = tesk_new_tensor_2d(c.ctx, wtype, K, M);
                    tesk_tensor *b = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, K, N);
                    fill_random(a, rng);
                    fill_random(b, rng);
                    tesk_tensor *d = tesk_mul_mat(c.ctx, a, b);
                    tesk_cgraph *graph = graph_of(c.ctx, d);
                    const std::string label = std::string(type_label(wtype)) + " K=" + std::to_string(K) +
                                              " M=" + std::to_string(M) + " N=" + std::to_string(N);

                    fill_value(d, NAN);
                    ASSERT_EQ(compute_graph(graph, 1, pools.get(1)), TESK_STATUS_SUCCESS);
                    expect_product(a, b, d, label.c_str());
                    const std::vector<float> first = snapshot(d);

                    // Every shape runs on one thread; each thread count from 2 to 8
                    // takes a different seventh of the shapes (on a shared machine
                    // many-thread runs are slow), and must give the same bits:
                    // each product is summed in one order whatever the split.
                    for (int nt = 2; nt <= 8; nt++) {
                        if ((ik + im + in + nt) % n_sizes != 0) continue;
                        fill_value(d, NAN);
                        ASSERT_EQ(compute_graph(graph, nt, pools.get(nt)), TESK_STATUS_SUCCESS);
                        ASSERT_TRUE(same_bits(first, snapshot(d))) << label << " threads=" << nt;
                    }
                }
            }
        }
    }
}

// Under use_ref every element is exactly the per-type dot product of its two rows.
TEST(CpuMatmul, ReferenceModeIsTheDotProductOfEachPair) {
    std::mt19937 rng(11);
    for (tesk_type wtype : {TESK_TYPE_F32, TESK_TYPE_F16, TESK_TYPE_BF16}) {
        for (int nt : {1, 3, 8}) {
            Context c(4 << 20);
            const int K = 67, M = 37, N = 19;
            tesk_tensor *a = tesk_new_tensor_2d(c.ctx, wtype, K, M);
            tesk_tensor *b = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, K, N);
            fill_random(a, rng);
            fill_random(b, rng);
            tesk_tensor *d = tesk_mul_mat(c.ctx, a, b);
            ASSERT_EQ(compute_graph(graph_of(c.ctx, d), nt, nullptr, /*use_ref=*/true), TESK_STATUS_SUCCESS);

            const tesk_type_traits_cpu *traits = tesk_get_type_traits_cpu(wtype);
            std::vector<uint8_t> row(tesk_row_size(traits->vec_dot_type, K));
            for (int j = 0; j < N; j++) {
                traits->from_float ? tesk_get_type_traits_cpu(traits->vec_dot_type)
                                         ->from_float((const float *)element(b, 0, j, 0, 0), row.data(), K)
                                   : (void)0;
                for (int i = 0; i < M; i++) {
                    float expected;
                    traits->vec_dot(K, &expected, 0, element(a, 0, i, 0, 0), 0, row.data(), 0, 1);
                    const float got = get(d, i, j);
                    ASSERT_EQ(memcmp(&got, &expected, 4), 0) << type_label(wtype) << " " << i << "," << j;
                }
            }
        }
    }
}

// The blocked kernel against its plain twin: the same bits in the compat
// build, the same values up to rounding in the AVX2 build.
TEST(CpuMatmul, BlockedKernelAgreesWithPlainTwin) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (tesk_type wtype : {TESK_TYPE_F32, TESK_TYPE_F16, TESK_TYPE_BF16}) {
        for (int n : {1, 3, 4, 7, 8, 9, 31, 32, 33, 100, 384}) {
            for (int nr : {1, 2, 3, 4, 5, 9}) {
                for (int nc : {1, 2, 3, 4, 7}) {
                    const size_t esize = tesk_type_size(wtype);
                    const size_t bx = (size_t)(n + 3) * esize;  // rows lie apart
                    std::vector<uint8_t> x(bx * nr);
                    for (int r = 0; r < nr; r++) {
                        for (int i = 0; i < n; i++) {
                            const float v = dist(rng);
                            uint8_t *p = x.data() + r * bx + i * esize;
                            if (wtype == TESK_TYPE_F32) memcpy(p, &v, 4);
                            if (wtype == TESK_TYPE_F16) *(tesk_fp16_t *)p = tesk_fp32_to_fp16(v);
                            if (wtype == TESK_TYPE_BF16) *(tesk_bf16_t *)p = tesk_fp32_to_bf16(v);
                        }
                    }
                    std::vector<std::vector<float>> yrows(nc, std::vector<float>(n));
                    for (auto &row : yrows)
                        for (float &v : row) v = dist(rng);
                    std::vector<std::vector<float>> fast(nc, std::vector<float>(nr)), plain = fast;
                    std::vector<const float *> y;
                    std::vector<float *> df, dp;
                    for (int c = 0; c < nc; c++) {
                        y.push_back(yrows[c].data());
                        df.push_back(fast[c].data());
                        dp.push_back(plain[c].data());
                    }
                    tesk_mm_float_block(wtype, n, x.data(), bx, nr, nc, y.data(), df.data());
                    tesk_mm_float_block_generic(wtype, n, x.data(), bx, nr, nc, y.data(), dp.data());
                    for (int c = 0; c < nc; c++) {
                        for (int r = 0; r < nr; r++) {
#if defined(__AVX2__)
                            EXPECT_NEAR(fast[c][r], plain[c][r], 1e-5 * n) << n << " " << nr << " " << nc;
#else
                            EXPECT_EQ(memcmp(&fast[c][r], &plain[c][r], 4), 0) << n << " " << nr << " " << nc;
#endif
                        }
                    }
                }
            }
        }
    }
}

// One activation row (the matrix-vector tiles, which stream the weights with
// read-ahead) and the same row among others (the 4 x 3 tiles; in the compat
// build over half weights widened into a panel, which holds rows of up to
// 2048 and is passed by for longer ones) give the same bits: the sums are
// taken in one order whatever the block shape.
TEST(CpuMatmul, MatrixVectorTilesSumAsTheWideTilesDo) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (tesk_type wtype : {TESK_TYPE_F32, TESK_TYPE_F16, TESK_TYPE_BF16}) {
        for (int n : {8, 33, 100, 512, 1000, 2048, 2056}) {
            const int nr = 19;  // two groups of 8 and a rest of 3
            const size_t esize = tesk_type_size(wtype);
            const size_t bx = (size_t)n * esize;
            std::vector<uint8_t> x(bx * nr);
            for (int i = 0; i < n * nr; i++) {
                const float v = dist(rng);
                uint8_t *p = x.data() + (size_t)i * esize;
                if (wtype == TESK_TYPE_F32) memcpy(p, &v, 4);
                if (wtype == TESK_TYPE_F16) *(tesk_fp16_t *)p = tesk_fp32_to_fp16(v);
                if (wtype == TESK_TYPE_BF16) *(tesk_bf16_t *)p = tesk_fp32_to_bf16(v);
            }
            std::vector<std::vector<float>> yrows(4, std::vector<float>(n));
            for (auto &row : yrows)
                for (float &v : row) v = dist(rng);
            std::vector<std::vector<float>> out(5, std::vector<float>(nr));
            const float *y[4] = {yrows[0].data(), yrows[1].data(), yrows[2].data(), yrows[3].data()};
            float *wide[4] = {out[0].data(), out[1].data(), out[2].data(), out[3].data()};
            float *one[1] = {out[4].data()};
            tesk_mm_float_block(wtype, n, x.data(), bx, nr, 4, y, wide);
            tesk_mm_float_block(wtype, n, x.data(), bx, nr, 1, y, one);
            EXPECT_EQ(memcmp(out[0].data(), out[4].data(), sizeof(float) * nr), 0)
                << tesk_type_name(wtype) << " n=" << n;
        }
    }
}

// One term of a packed-panel sum as the build forms it: fused where the
// build fuses multiply-adds, a rounded product then a rounded sum otherwise.
float panel_madd(float w, float y, float acc) {
#if defined(__AVX2__)
    return fmaf(w, y, acc);
#else
    return tesk_cpu_mul_unfused(w, y) + acc;
#endif
}

// The packed-panel kernel gives exactly the sum taken value after value from
// k = 0: over blocks that start inside a panel and end inside a later one,
// partial panels (zero rows), tiles of 1 to 6 activation rows, weight rows
// lying apart, long rows, many panels, and the panels packed by 1, 3 or 8
// threads' shares.
TEST(CpuMatmul, PanelKernelSumsValueAfterValue) {
    tesk_cpu_init();  // the half table of the compat build
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const int P = tesk_mm_panel_rows();
    struct Case {
        int n, nr;     // values per row, weight rows packed
        int r0, rows;  // the block computed
        int nc;        // activation rows
    };
    const Case cases[] = {
        {1, 1, 0, 1, 1},
        {3, 5, 0, 5, 7},
        {8, P, 0, P, 6},
        {17, P + 1, 0, P + 1, 13},
        {100, 3 * P + 5, 5, 2 * P + 3, 12},
        {33, 2 * P, P - 1, 2, 5},
        {64, 4 * P, 8, 8, 2},
        {31, 70, 64, 6, 17},
        // Rows longer than a stretch of values taken at once (whole and
        // partial stretches), and blocks of more panels than share one.
        {300, 10 * P + 3, 3, 10 * P - 1, 7},
        {256, 2 * P, 0, 2 * P, 6},
        {129, 17 * P, 2 * P + 1, 14 * P + 2, 13},
        {0, 2 * P, 1, 2 * P - 1, 7},  // empty rows sum to zero
        // Tiles of 3 and 4 activation rows after whole ones, over rows whose
        // length leaves 3 values past the last group of 4.
        {131, 3 * P, 0, 3 * P, 9},
        {67, 2 * P + 3, 2, 2 * P, 10},
    };
    for (tesk_type wtype : {TESK_TYPE_F32, TESK_TYPE_F16, TESK_TYPE_BF16}) {
        for (const Case &tc : cases) {
            for (int nth : {1, 3, 8}) {
                const size_t esize = tesk_type_size(wtype);
                const size_t bx = (size_t)(tc.n + 5) * esize;  // rows lie apart
                std::vector<uint8_t> x(bx * tc.nr);
                std::vector<float> w((size_t)tc.nr * tc.n);  // the weights as floats
                for (int r = 0; r < tc.nr; r++) {
                    for (int i = 0; i < tc.n; i++) {
                        const float v = dist(rng);
                        uint8_t *p = x.data() + r * bx + i * esize;
                        float &wv = w[(size_t)r * tc.n + i];
                        if (wtype == TESK_TYPE_F32) memcpy(p, &v, 4), wv = v;
                        if (wtype == TESK_TYPE_F16) {
                            *(tesk_fp16_t *)p = tesk_fp32_to_fp16(v);
                            wv = tesk_fp16_to_fp32(*(tesk_fp16_t *)p);
                        }
                        if (wtype == TESK_TYPE_BF16) {
                            *(tesk_bf16_t *)p = tesk_fp32_to_bf16(v);
                            wv = tesk_bf16_to_fp32(*(tesk_bf16_t *)p);
                        }
                    }
                }
                const size_t bytes = tesk_mm_panel_bytes(wtype, tc.n, tc.nr);
                std::vector<uint8_t> panel(bytes, 0xff);  // NaN halves and floats where nothing is packed
                for (int ith = 0; ith < nth; ith++)
                    tesk_mm_panel_pack(wtype, tc.n, x.data(), bx, tc.nr, ith, nth, panel.data());

                std::vector<std::vector<float>> yrows(tc.nc, std::vector<float>(tc.n));
                std::vector<std::vector<float>> out(tc.nc, std::vector<float>(tc.rows + 2, -7.0f));
                std::vector<const float *> y;
                std::vector<float *> d;
                for (int c = 0; c < tc.nc; c++) {
                    for (float &v : yrows[c]) v = dist(rng);
                    y.push_back(yrows[c].data());
                    d.push_back(out[c].data() + 1);  // a guard value each side
                }
                tesk_mm_panel_block(wtype, tc.n, panel.data(), tc.r0, tc.rows, tc.nc, y.data(), d.data());
                for (int c = 0; c < tc.nc; c++) {
                    ASSERT_EQ(out[c][0], -7.0f);
                    ASSERT_EQ(out[c][tc.rows + 1], -7.0f);
                    for (int r = 0; r < tc.rows; r++) {
                        float want = 0.0f;
                        for (int i = 0; i < tc.n; i++)
                            want = panel_madd(w[(size_t)(tc.r0 + r) * tc.n + i], yrows[c][i], want);
                        ASSERT_EQ(memcmp(&d[c][r], &want, 4), 0)
                            << type_label(wtype) << " n=" << tc.n << " r0=" << tc.r0 << " row " << r
                            << " col " << c << " packers=" << nth << ": " << d[c][r] << " vs " << want;
                    }
                }
            }
        }
    }
}

// Products of many activation rows go through the packed panels: weight rows
// of a wider matrix, activations read through their strides or broadcast over
// dims 2 and 3 against one weight matrix, on 1 to 8 threads with the same bits.
TEST(CpuMatmul, PanelProductsMatchReferenceOnEveryThreadCount) {
    Pools pools;
    std::mt19937 rng(19);
    for (tesk_type wtype : {TESK_TYPE_F32, TESK_TYPE_F16, TESK_TYPE_BF16}) {
        for (int shape = 0; shape < 2; shape++) {
            Context c(8 << 20);
            const int K = 67, M = 37;
            tesk_tensor *wide = tesk_new_tensor_2d(c.ctx, wtype, K + 3, M);
            fill_random(wide, rng);
            tesk_tensor *a = tesk_view_2d(c.ctx, wide, K, M, wide->nb[1], 0);
            tesk_tensor *b;
            if (shape == 0) {
                // [K, 3, 70] permuted to [K, 70, 3]: 210 rows, not contiguous.
                tesk_tensor *base = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, K, 3, 70);
                fill_random(base, rng);
                b = tesk_permute(c.ctx, base, 0, 2, 1, 3);
                ASSERT_FALSE(tesk_is_contiguous(b));
            } else {
                b = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, K, 33, 2, 3);  // 198 rows, one weight matrix
                fill_random(b, rng);
            }
            tesk_tensor *d = tesk_mul_mat(c.ctx, a, b);
            tesk_cgraph *graph = graph_of(c.ctx, d);
            const std::string label = std::string(type_label(wtype)) + " shape " + std::to_string(shape);
            std::vector<float> first;
            for (int nt = 1; nt <= 8; nt++) {
                fill_value(d, NAN);
                ASSERT_EQ(compute_graph(graph, nt, pools.get(nt)), TESK_STATUS_SUCCESS);
                if (nt == 1) {
                    expect_product(a, b, d, label.c_str());
                    first = snapshot(d);
                }
                ASSERT_TRUE(same_bits(first, snapshot(d))) << label << " threads=" << nt;
            }
        }
    }
}

// Up to four activation rows are converted by every thread into its own
// slice and the weight rows split in fixed shares, with no barrier inside the
// product; more rows share one converted copy and chunks from the counter.
// The same rows must come out with the same bits either way, on every thread
// count, for the float kernels, the per-type dot products (quantized weights,
// use_ref) and activations read through their own strides.
TEST(CpuMatmul, FewActivationRowsGiveTheBitsOfTheSameRowsAmongMore) {
    Pools pools;
    std::mt19937 rng(21);
    struct Case {
        tesk_type wtype;
        tesk_type atype;
        bool use_ref;
        bool strided;  // activation rows lie apart (not contiguous)
    };
    const Case cases[] = {
        {TESK_TYPE_F16, TESK_TYPE_F32, false, false},  {TESK_TYPE_F16, TESK_TYPE_F32, false, true},
        {TESK_TYPE_F32, TESK_TYPE_F32, false, true},   {TESK_TYPE_BF16, TESK_TYPE_F32, false, false},
        {TESK_TYPE_F32, TESK_TYPE_F16, false, false},  {TESK_TYPE_F16, TESK_TYPE_F32, true, false},
        {TESK_TYPE_Q4_0, TESK_TYPE_F32, false, false}, {TESK_TYPE_Q8_0, TESK_TYPE_F32, false, true},
        {TESK_TYPE_Q4_K, TESK_TYPE_F32, false, false},
    };
    const int kMany = 7;  // more than the few-row limit, fewer than the tiled path wants
    for (const Case &tc : cases) {
        const int K = tesk_blck_size(tc.wtype) >= 256 ? 512 : 96;
        for (int M : {1, 17, 63, 64, 200}) {
            Context c(8 << 20);
            tesk_tensor *a = tesk_new_tensor_2d(c.ctx, tc.wtype, K, M);
            std::vector<float> wvals((size_t)K * M);
            std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
            for (float &v : wvals) v = dist(rng);
            if (tesk_is_quantized(tc.wtype)) {
                tesk_get_type_traits_cpu(tc.wtype)->from_float(wvals.data(), a->data, (int64_t)K * M);
            } else {
                for (int i = 0; i < M; i++)
                    for (int k = 0; k < K; k++) set(a, k, i, 0, 0, wvals[(size_t)i * K + k]);
            }
            tesk_tensor *wide = tesk_new_tensor_2d(c.ctx, tc.atype, tc.strided ? K + 8 : K, kMany);
            fill_random(wide, rng);
            tesk_tensor *many = tesk_view_2d(c.ctx, wide, K, kMany, wide->nb[1], 0);
            tesk_tensor *dm = tesk_mul_mat(c.ctx, a, many);
            tesk_cgraph *gm = graph_of(c.ctx, dm);
            ASSERT_EQ(compute_graph(gm, 3, pools.get(3), tc.use_ref), TESK_STATUS_SUCCESS);
            const std::vector<float> want = snapshot(dm);
            for (int n : {1, 2, 4}) {
                tesk_tensor *few = tesk_view_2d(c.ctx, wide, K, n, wide->nb[1], 0);
                ASSERT_EQ(tesk_is_contiguous(few), !tc.strided || n == 1);
                tesk_tensor *df = tesk_mul_mat(c.ctx, a, few);
                tesk_cgraph *gf = graph_of(c.ctx, df);
                for (int nt = 1; nt <= 8; nt++) {
                    fill_value(df, NAN);
                    ASSERT_EQ(compute_graph(gf, nt, pools.get(nt), tc.use_ref), TESK_STATUS_SUCCESS);
                    const std::vector<float> got = snapshot(df);
                    ASSERT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
                        << type_label(tc.wtype) << " act=" << type_label(tc.atype) << " ref=" << tc.use_ref
                        << " strided=" << tc.strided << " M=" << M << " rows=" << n << " threads=" << nt;
                }
            }
        }
    }
}

// ---- layouts --------------------------------------------------------------------------------

TEST(CpuMatmul, StridedAndPermutedOperands) {
    Pools pools;
    std::mt19937 rng(5);
    const int K = 65, M = 19, N = 17, B = 3;
    for (tesk_type wtype : {TESK_TYPE_F32, TESK_TYPE_F16}) {
        for (tesk_type atype : {TESK_TYPE_F32, TESK_TYPE_F16}) {
            if (wtype == TESK_TYPE_F32 || atype == TESK_TYPE_F32) {
                for (int nt : {1, 2, 5, 8}) {
                    Context c(8 << 20);
                    // Weights: rows of a wider matrix, batches of a tensor permuted in dims 2 and 3.
                    tesk_tensor *wide = tesk_new_tensor_4d(c.ctx, wtype, K + 5, M, 1, B);
                    fill_random(wide, rng);
                    tesk_tensor *a =
                        tesk_view_4d(c.ctx, wide, K, M, 1, B, wide->nb[1], wide->nb[2], wide->nb[3], 0);
                    a = tesk_permute(c.ctx, a, 0, 1, 3, 2);  // [K, M, B, 1]
                    // Activations: [K, B, N] permuted to [K, N, B], rows not in order.
                    tesk_tensor *base = tesk_new_tensor_3d(c.ctx, atype, K, B, N);
                    fill_random(base, rng);
                    tesk_tensor *b = tesk_permute(c.ctx, base, 0, 2, 1, 3);
                    ASSERT_FALSE(tesk_is_contiguous(b));
                    tesk_tensor *d = tesk_mul_mat(c.ctx, a, b);
                    ASSERT_EQ(compute_graph(graph_of(c.ctx, d), nt, pools.get(nt)), TESK_STATUS_SUCCESS);
                    const std::string label = std::string("w=") + type_label(wtype) +
                                              " act=" + type_label(atype) + " threads=" + std::to_string(nt);
                    expect_product(a, b, d, label.c_str());
                }
            }
        }
    }
}

TEST(CpuMatmul, BroadcastOverDimsTwoAndThree) {
    Pools pools;
    std::mt19937 rng(9);
    struct Case {
        int64_t a2, a3, b2, b3;
    };
    const Case cases[] = {{2, 3, 4, 6}, {1, 1, 3, 2}, {3, 1, 3, 2}, {1, 2, 5, 4}};
    for (tesk_type wtype : {TESK_TYPE_F32, TESK_TYPE_F16}) {
        for (const Case &cs : cases) {
            for (int nt : {1, 3, 8}) {
                Context c(8 << 20);
                const int K = 33, M = 21, N = 7;
                tesk_tensor *a = tesk_new_tensor_4d(c.ctx, wtype, K, M, cs.a2, cs.a3);
                tesk_tensor *b = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, K, N, cs.b2, cs.b3);
                fill_random(a, rng);
                fill_random(b, rng);
                tesk_tensor *d = tesk_mul_mat(c.ctx, a, b);
                ASSERT_EQ(compute_graph(graph_of(c.ctx, d), nt, pools.get(nt)), TESK_STATUS_SUCCESS);
                expect_product(a, b, d, type_label(wtype));
                // The reference path takes the same matrices.
                std::vector<float> fast = snapshot(d);
                ASSERT_EQ(compute_graph(graph_of(c.ctx, d), nt, pools.get(nt), true), TESK_STATUS_SUCCESS);
                expect_product(a, b, d, "use_ref");
            }
        }
    }
}

// Activations whose elements are not packed cannot be multiplied row by row.
TEST(CpuMatmulDeathTest, TransposedActivationsAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Context c(1 << 20);
    tesk_tensor *a = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 8, 4);
    tesk_tensor *base = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 6, 8);
    tesk_tensor *b = tesk_transpose(c.ctx, base);  // [8, 6] with element stride 24
    tesk_tensor *d = tesk_mul_mat(c.ctx, a, b);
    tesk_cgraph *graph = graph_of(c.ctx, d);
    EXPECT_DEATH(compute_graph(graph, 1),
                 HasSubstr("TESK_ASSERT(nb10 == tesk_type_size(src1->type)) failed"));
}

// ---- MUL_MAT_ID -----------------------------------------------------------------------------

namespace {

// Expects dst(slot, token) = expert ids(slot, token) x b(slot mod ne11, token).
void expect_expert_products(const tesk_tensor *as, const tesk_tensor *b, const tesk_tensor *ids,
                            const tesk_tensor *dst) {
    const int64_t K = as->ne[0];
    for (int64_t t = 0; t < ids->ne[1]; t++) {
        for (int64_t s = 0; s < ids->ne[0]; s++) {
            const int32_t e = *(const int32_t *)element(ids, s, t, 0, 0);
            for (int64_t i0 = 0; i0 < as->ne[1]; i0++) {
                double sum = 0.0, mag = 0.0;
                for (int64_t k = 0; k < K; k++) {
                    const double x = get(as, k, i0, e);
                    const double y = partner_value(get(b, k, s % b->ne[1], t), as->type);
                    sum += x * y;
                    mag += std::fabs(x * y);
                }
                ASSERT_NEAR(get(dst, i0, s, t), sum, 4.0 * K * 0x1p-24 * mag + 1e-30)
                    << "slot " << s << " token " << t << " expert " << e;
            }
        }
    }
}

}  // namespace

TEST(CpuMatmul, ExpertProductsMatchReference) {
    std::mt19937 rng(13);
    const int K = 40, M = 23, n_as = 4, n_tokens = 5;
    // Token 1 picks expert 2 twice; expert 3 is picked by nobody.
    const int32_t picks[n_tokens][2] = {{0, 1}, {2, 2}, {1, 0}, {2, 0}, {1, 2}};
    for (tesk_type wtype : {TESK_TYPE_F32, TESK_TYPE_F16}) {
        for (int64_t ne11 : {1, 2}) {
            for (int nt : {1, 3, 8}) {
                Context c(8 << 20);
                tesk_tensor *as = tesk_new_tensor_3d(c.ctx, wtype, K, M, n_as);
                tesk_tensor *b = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, K, ne11, n_tokens);
                tesk_tensor *ids = tesk_new_tensor_2d(c.ctx, TESK_TYPE_I32, 2, n_tokens);
                fill_random(as, rng);
                fill_random(b, rng);
                memcpy(ids->data, picks, sizeof(picks));
                tesk_tensor *d = tesk_mul_mat_id(c.ctx, as, b, ids);
                fill_value(d, NAN);
                ASSERT_EQ(compute_graph(graph_of(c.ctx, d), nt), TESK_STATUS_SUCCESS);
                expect_expert_products(as, b, ids, d);
            }
        }
    }
}

TEST(CpuMatmul, ExpertIndexOutOfRangeIsRefused) {
    for (int32_t bad : {4, -1, 1 << 30}) {
        for (int nt : {1, 4}) {
            Context c(4 << 20);
            const int K = 16, M = 8, n_as = 4;
            tesk_tensor *as = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, K, M, n_as);
            tesk_tensor *b = tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, K, 1, 3);
            tesk_tensor *ids = tesk_new_tensor_2d(c.ctx, TESK_TYPE_I32, 1, 3);
            fill_value(as, 1.0f);
            fill_value(b, 1.0f);
            const int32_t picks[3] = {0, bad, 2};
            memcpy(ids->data, picks, sizeof(picks));
            tesk_tensor *d = tesk_mul_mat_id(c.ctx, as, b, ids);
            // A later node that must not run once the graph has failed.
            tesk_tensor *w = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, M, 2);
            fill_value(w, 1.0f);
            tesk_tensor *after = tesk_mul_mat(c.ctx, w, tesk_reshape_2d(c.ctx, d, M, 3));
            fill_value(after, -7.0f);

            LogCapture log;
            EXPECT_EQ(compute_graph(graph_of(c.ctx, after), nt), TESK_STATUS_FAILED) << bad;
            EXPECT_NE(log.all().find("expert index " + std::to_string(bad)), std::string::npos) << log.all();
            for (float v : snapshot(after)) EXPECT_EQ(v, -7.0f);
        }
    }
}

// ---- refusals -------------------------------------------------------------------------------

TEST(CpuMatmulDeathTest, WeightsWithoutDotProductAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Context c(1 << 20);
    tesk_tensor *a = tesk_new_tensor_2d(c.ctx, TESK_TYPE_Q8_K, 256, 4);
    tesk_tensor *b = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 256, 3);
    tesk_tensor *d = tesk_mul_mat(c.ctx, a, b);
    tesk_cgraph *graph = graph_of(c.ctx, d);
    EXPECT_DEATH(compute_graph(graph, 2), HasSubstr("no CPU dot product for weights of type q8_K"));
}

TEST(CpuMatmul, HadamardModeTransformsAndReferenceMultiplies) {
    Context c(1 << 20);
    tesk_tensor *a = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 8, 8);
    tesk_tensor *b = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 8, 2);
    fill_value(a, 1.0f);
    fill_value(b, 1.0f);
    tesk_tensor *d = tesk_mul_mat(c.ctx, a, b);
    tesk_mul_mat_set_mode(d, 1);
    tesk_cgraph *graph = graph_of(c.ctx, d);
    // The transform of a constant row keeps only its first coefficient.
    ASSERT_EQ(compute_graph(graph, 1), TESK_STATUS_SUCCESS);
    EXPECT_FLOAT_EQ(get(d, 0, 1), 8.0f / std::sqrt(8.0f));
    EXPECT_EQ(get(d, 3, 1), 0.0f);
    // The reference mode multiplies instead.
    ASSERT_EQ(compute_graph(graph, 1, nullptr, true), TESK_STATUS_SUCCESS);
    EXPECT_EQ(get(d, 3, 1), 8.0f);
}

// ---- plan -----------------------------------------------------------------------------------

TEST(CpuPlan, ThreadsAndWorkSize) {
    Context c(4 << 20);
    tesk_cgraph *empty = tesk_new_graph(c.ctx);
    tesk_cplan plan = tesk_graph_plan(empty, 8, nullptr);
    EXPECT_EQ(plan.work_size, 0u);
    EXPECT_EQ(plan.n_threads, 1);
    EXPECT_EQ(tesk_graph_compute(empty, &plan), TESK_STATUS_SUCCESS);

    tesk_tensor *a32 = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 64, 16);
    tesk_tensor *a16 = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F16, 64, 16);
    tesk_tensor *b = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 64, 10);
    tesk_cgraph *f32 = graph_of(c.ctx, tesk_mul_mat(c.ctx, a32, b));
    tesk_cgraph *f16 = graph_of(c.ctx, tesk_mul_mat(c.ctx, a16, b));

    plan = tesk_graph_plan(f32, 0, nullptr);
    EXPECT_EQ(plan.n_threads, 4);
    EXPECT_EQ(plan.work_size, 0u);  // float activations are read in place
    EXPECT_EQ(plan.work_data, nullptr);
    EXPECT_FALSE(plan.use_ref);

    tesk_threadpool *pool = new_quiet_pool(6);
    plan = tesk_graph_plan(f32, 0, pool);
    EXPECT_EQ(plan.n_threads, 6);
    EXPECT_EQ(plan.threadpool, pool);
    tesk_threadpool_free(pool);

    // Half weights: the activations as floats rounded through halves, plus a line per thread.
    plan = tesk_graph_plan(f16, 3, nullptr);
    EXPECT_EQ(plan.work_size, (64u * 10u * 4u + 63u) / 64u * 64u + 64u * 3u);
    // A few activation rows: a copy per thread.
    tesk_tensor *b2 = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 64, 2);
    plan = tesk_graph_plan(graph_of(c.ctx, tesk_mul_mat(c.ctx, a16, b2)), 3, nullptr);
    EXPECT_EQ(plan.work_size, 3u * 512u + 64u * 3u);

    // Nodes that run on one thread only.
    tesk_tensor *x = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 100);
    tesk_cgraph *single = graph_of(c.ctx, tesk_scale(c.ctx, tesk_sub(c.ctx, x, x), 2.0f));
    EXPECT_EQ(tesk_graph_plan(single, 8, nullptr).n_threads, 1);

    // A thread count no pool could hold is cut to the largest supported.
    EXPECT_EQ(tesk_graph_plan(f32, 100000, nullptr).n_threads, TESK_MAX_N_THREADS);
}

TEST(CpuPlan, ComputeWithContextTakesItsWorkBuffer) {
    Context c(8 << 20);
    std::mt19937 rng(17);
    tesk_tensor *a = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F16, 31, 9);
    tesk_tensor *b = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 31, 5);
    fill_random(a, rng);
    fill_random(b, rng);
    tesk_tensor *d = tesk_mul_mat(c.ctx, a, b);
    const size_t used = tesk_used_mem(c.ctx);
    ASSERT_EQ(tesk_graph_compute_with_ctx(c.ctx, graph_of(c.ctx, d), 3), TESK_STATUS_SUCCESS);
    EXPECT_GT(tesk_used_mem(c.ctx), used);
    expect_product(a, b, d, "with_ctx");
}

// ---- node loop: abort, empty nodes, fusion --------------------------------------------------

namespace {
struct AbortCounter {
    int calls = 0;
    int stop_at = -1;
};
bool count_and_maybe_stop(void *data) {
    AbortCounter *c = static_cast<AbortCounter *>(data);
    return ++c->calls == c->stop_at;
}
}  // namespace

TEST(CpuLoop, AbortCallbackStopsAfterTheNode) {
    for (int nt : {1, 4}) {
        Context c(4 << 20);
        tesk_tensor *w = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 8, 8);
        tesk_tensor *x = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 8, 2);
        fill_value(w, 0.5f);
        fill_value(x, 1.0f);
        tesk_tensor *y1 = tesk_mul_mat(c.ctx, w, x);
        tesk_tensor *y2 = tesk_mul_mat(c.ctx, w, y1);
        tesk_tensor *y3 = tesk_mul_mat(c.ctx, w, y2);
        tesk_cgraph *graph = graph_of(c.ctx, y3);
        fill_value(y2, -1.0f);
        fill_value(y3, -1.0f);

        AbortCounter stop_first;
        stop_first.stop_at = 1;
        EXPECT_EQ(compute_graph(graph, nt, nullptr, false, count_and_maybe_stop, &stop_first),
                  TESK_STATUS_ABORTED);
        EXPECT_EQ(stop_first.calls, 1);
        EXPECT_EQ(get(y1, 0, 0), 4.0f);
        EXPECT_EQ(get(y2, 0, 0), -1.0f);
        EXPECT_EQ(get(y3, 0, 0), -1.0f);

        AbortCounter never;
        EXPECT_EQ(compute_graph(graph, nt, nullptr, false, count_and_maybe_stop, &never),
                  TESK_STATUS_SUCCESS);
        EXPECT_EQ(never.calls, 3);
        EXPECT_EQ(get(y3, 0, 0), 64.0f);
    }
}

TEST(CpuLoop, EmptyAndViewNodesComputeNothing) {
    Context c(1 << 20);
    tesk_tensor *a = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 8, 4);
    tesk_tensor *b = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 8, 0);
    fill_value(a, 1.0f);
    tesk_tensor *empty = tesk_mul_mat(c.ctx, a, b);
    tesk_tensor *x = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 8, 2);
    fill_value(x, 1.0f);
    tesk_tensor *viewed = tesk_mul_mat(c.ctx, a, tesk_transpose(c.ctx, tesk_transpose(c.ctx, x)));
    tesk_cgraph *graph = tesk_new_graph(c.ctx);
    tesk_build_forward_expand(graph, empty);
    tesk_build_forward_expand(graph, viewed);
    EXPECT_EQ(compute_graph(graph, 4), TESK_STATUS_SUCCESS);
    EXPECT_EQ(get(viewed, 1, 1), 8.0f);
}

TEST(CpuLoop, NormMultiplyFusionTest) {
    Context c(1 << 20);
    tesk_tensor *x = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, 16, 3);
    tesk_tensor *w = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 16);
    tesk_tensor *w16 = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F16, 16);

    auto build = [&](int variant) {
        tesk_tensor *norm = tesk_rms_norm(c.ctx, x, 1e-5f);
        tesk_tensor *mul = variant == 3 ? tesk_mul(c.ctx, norm, w16) : tesk_mul(c.ctx, norm, w);
        tesk_cgraph *graph = tesk_new_graph(c.ctx);
        if (variant == 1) tesk_build_forward_expand(graph, tesk_scale(c.ctx, norm, 2.0f));
        if (variant == 2) tesk_set_output(norm);
        tesk_build_forward_expand(graph, mul);
        int i = 0;
        while (graph->nodes[i] != norm) i++;
        return tesk_cpu_can_fuse_rms_norm_mul(graph, i) && graph->nodes[i + 1] == mul;
    };
    EXPECT_TRUE(build(0));   // norm then multiply by weights
    EXPECT_FALSE(build(1));  // the norm is used twice
    EXPECT_FALSE(build(2));  // the norm is an output
    EXPECT_FALSE(build(3));  // half-precision weights
}
