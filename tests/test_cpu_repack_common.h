// Helpers shared by the re-laid weight tests of both layout families: random
// rows, free-standing weight records, weights in CPU_REPACK memory, and the
// expert product check against the same weights in a plain CPU buffer.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <random>
#include <vector>

#include "cpu_compute.h"
#include "tesk-alloc.h"
#include "tesk-backend.h"
#include "tesk-cpu.h"
#include "tesk.h"

tesk_backend_buffer_type_t tesk_backend_cpu_repack_buffer_type(void);

namespace {

// The kernels read the half-float and E8M0 tables that CPU set-up fills.
class CpuTables : public testing::Environment {
  public:
    void SetUp() override { tesk_cpu_init(); }
};
const testing::Environment *const kCpuTables = testing::AddGlobalTestEnvironment(new CpuTables);

const bool kAvx2Build =
#if defined(__AVX2__)
    true;
#else
    false;
#endif

using kernel_fn = void (*)(int, float *, size_t, const void *, const void *, int, int);

std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float &x : v) x = dist(rng);
    return v;
}

// Plain quantized rows of type from random floats.
std::vector<uint8_t> quantized_rows(tesk_type type, int64_t k, int64_t rows, uint32_t seed) {
    const std::vector<float> f = random_floats((size_t)(k * rows), seed);
    std::vector<uint8_t> q(tesk_row_size(type, k) * (size_t)rows);
    if (k == 0) return q;
    tesk_quantize_chunk(type, f.data(), q.data(), 0, rows, k, nullptr);
    return q;
}

// A free-standing weight tensor record whose data is a vector of the test
// (one spare byte, so that even an empty weight has an address).
struct LooseTensor {
    LooseTensor(tesk_type type, int64_t k, int64_t rows) : mem(tesk_row_size(type, k) * (size_t)rows + 1) {
        memset(&t, 0, sizeof(t));
        t.type = type;
        t.ne[0] = k;
        t.ne[1] = rows;
        t.ne[2] = t.ne[3] = 1;
        t.nb[0] = tesk_type_size(type);
        t.nb[1] = tesk_row_size(type, k);
        t.nb[2] = t.nb[3] = t.nb[1] * (size_t)rows;
        t.data = mem.data();
        strcpy(t.name, "w");
    }
    tesk_tensor t;
    std::vector<uint8_t> mem;
};

// A weight named "w" alone in a CPU_REPACK buffer (2-D, or 3-D for experts).
struct RepackWeight {
    RepackWeight(tesk_type type, int64_t k, int64_t rows, int64_t experts = 1) {
        tesk_init_params p = {tesk_tensor_overhead() * 2, nullptr, true};
        ctx = tesk_context_create(p);
        w = experts == 1 ? tesk_new_tensor_2d(ctx, type, k, rows)
                         : tesk_new_tensor_3d(ctx, type, k, rows, experts);
        tesk_set_name(w, "w");
        buffer = tesk_backend_alloc_ctx_tensors_from_buft(ctx, tesk_backend_cpu_repack_buffer_type());
    }
    ~RepackWeight() {
        tesk_backend_buffer_free(buffer);
        tesk_context_free(ctx);
    }
    RepackWeight(const RepackWeight &) = delete;
    RepackWeight &operator=(const RepackWeight &) = delete;
    tesk_context *ctx;
    tesk_tensor *w;
    tesk_backend_buffer_t buffer;
};

// MUL_MAT_ID of three experts of k x 16 weights of type, re-laid against
// plain, five tokens choosing two experts each, on 1, 3 and 8 threads.
void expect_expert_products_match(tesk_type type, int64_t k) {
    const int64_t rows = 16, n_as = 3, n_ids = 2, tokens = 5;
    const std::vector<uint8_t> q = quantized_rows(type, k, rows * n_as, 21);
    RepackWeight rw(type, k, rows, n_as);
    ASSERT_NE(rw.w->extra, nullptr);
    tesk_backend_tensor_set(rw.w, q.data(), 0, q.size());
    tesk_init_params p = {16 * 1024 * 1024, nullptr, false};
    tesk_context *ctx = tesk_context_create(p);
    tesk_tensor *wp = tesk_new_tensor_3d(ctx, type, k, rows, n_as);
    memcpy(wp->data, q.data(), q.size());
    tesk_tensor *x = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, k, n_ids, tokens);
    const std::vector<float> xf = random_floats((size_t)(k * n_ids * tokens), 22);
    memcpy(x->data, xf.data(), xf.size() * sizeof(float));
    tesk_tensor *ids = tesk_new_tensor_2d(ctx, TESK_TYPE_I32, n_ids, tokens);
    for (int t = 0; t < tokens; t++) {
        ((int32_t *)ids->data)[t * 2] = t % 3;
        ((int32_t *)ids->data)[t * 2 + 1] = (t + 1) % 3;
    }
    tesk_tensor *a = tesk_mul_mat_id(ctx, wp, x, ids);
    tesk_tensor *b = tesk_mul_mat_id(ctx, rw.w, x, ids);
    tesk_cgraph *g = tesk_new_graph(ctx);
    tesk_build_forward_expand(g, a);
    tesk_build_forward_expand(g, b);
    for (int nth : {1, 3, 8}) {
        ASSERT_EQ(compute_graph(g, nth), TESK_STATUS_SUCCESS);
        for (int64_t i = 0; i < tesk_nelements(a); i++)
            EXPECT_NEAR(((float *)b->data)[i], ((float *)a->data)[i], 1e-3) << i;
    }
    tesk_context_free(ctx);
}

// Both forms of a gemm over nr activation rows and `rows` weight rows, result
// stride bs: every output equals the double sum over k of the dequantized
// weight wf[c * k + p] times act(r, p) within tol of the summed magnitudes,
// the two forms agree as closely, and nothing outside the whole four-row
// groups and the weight rows is written (filled with -7 beforehand).
template <typename Act>
void expect_gemm_outputs(const std::vector<float> &s_gen, const std::vector<float> &s_isa, size_t bs, int nr,
                         int rows, int k, const std::vector<float> &wf, Act act, double tol) {
    const int groups = nr / 4;
    for (int r = 0; r < nr; r++)
        for (size_t c = 0; c < bs; c++) {
            const size_t i = (size_t)r * bs + c;
            if (r >= groups * 4 || (int)c >= rows) {
                ASSERT_EQ(s_gen[i], -7.0f);
                ASSERT_EQ(s_isa[i], -7.0f);
                continue;
            }
            double ref = 0.0, mag = 0.0;
            for (int p = 0; p < k; p++) {
                const double t = (double)wf[c * k + p] * act(r, p);
                ref += t;
                mag += std::fabs(t);
            }
            ASSERT_NEAR(s_gen[i], ref, tol * mag + 1e-30) << "row " << r << " col " << c;
            ASSERT_NEAR(s_isa[i], s_gen[i], tol * mag + 1e-30) << "row " << r << " col " << c;
        }
}

}  // namespace
