// Sorting kernels on the CPU engine: ARGSORT ascending and descending (ties,
// odd lengths, strided rows), TOP_K against a plain selection (ties, k = 1,
// k = the row length), the top-k composite built on ARGSORT, and the
// lightning indexer against a plain scoring loop with F32 and F16 keys; thread
// counts 1..8 and the refusal of an unknown sort order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "attn_tensors.h"
#include "ops-conv-pool-sort.h"

using namespace attn_test;

namespace {

// Reads ne[0] int32 values of one row through element(), so the row's strides are respected.
std::vector<int32_t> row_i32(const tesk_tensor *t, int64_t i1, int64_t i2 = 0, int64_t i3 = 0) {
    std::vector<int32_t> v((size_t)t->ne[0]);
    for (int64_t i = 0; i < t->ne[0]; i++) v[(size_t)i] = *(const int32_t *)element(t, i, i1, i2, i3);
    return v;
}

void poison_i32(tesk_tensor *t) {
    // Every byte is filled with 0x7F, so an index never written reads as a value far past any row
    // length here and fails the permutation and range checks.
    memset(t->data, 0x7F, tesk_nbytes(t));
}

// Rows with many repeated values: ties everywhere.
void fill_with_ties(tesk_tensor *t, std::mt19937 &rng) {
    // Only seven distinct values (-1.5 to 1.5 in steps of 0.5) are used, so any row longer than 7
    // must contain ties.
    std::uniform_int_distribution<int> d(-3, 3);
    for_each_index(
        t, [&](int64_t a, int64_t b, int64_t c, int64_t e) { set(t, a, b, c, e, (float)d(rng) * 0.5f); });
}

}  // namespace

// Each result is checked to be a permutation whose values are in order; the relative order of ties
// is not checked.
TEST(CpuSort, ArgsortOrdersEveryRow) {
    struct Case {
        int64_t ne0, ne1, ne2;
        bool ties, padded;
    };
    const Case cases[] = {{1, 3, 1, false, false}, {7, 5, 2, false, false},  {16, 4, 1, true, false},
                          {17, 3, 3, true, true},  {300, 9, 1, false, true}, {1025, 2, 1, true, false}};
    std::mt19937 rng(71);
    for (const Case &tc : cases) {
        for (tesk_sort_order order : {TESK_SORT_ORDER_ASC, TESK_SORT_ORDER_DESC}) {
            Context c(16 << 20);
            tesk_tensor *x =
                tesk_new_tensor_3d(c.ctx, TESK_TYPE_F32, tc.ne0 + (tc.padded ? 5 : 0), tc.ne1, tc.ne2);
            if (tc.ties) {
                fill_with_ties(x, rng);
            } else {
                fill_uniform(x, rng);
            }
            // The padded rows are 5 wider than the view, so the kernel must step by nb[1] and not
            // by ne0.
            if (tc.padded) x = tesk_view_3d(c.ctx, x, tc.ne0, tc.ne1, tc.ne2, x->nb[1], x->nb[2], 0);
            tesk_tensor *y = tesk_argsort(c.ctx, x, order);
            tesk_cgraph *g = graph_of(c.ctx, y);
            for (int nt = 1; nt <= 8; nt++) {
                poison_i32(y);
                ASSERT_EQ(compute(g, nt), TESK_STATUS_SUCCESS);
                for (int64_t i2 = 0; i2 < tc.ne2; i2++)
                    for (int64_t i1 = 0; i1 < tc.ne1; i1++) {
                        std::vector<int32_t> idx = row_i32(y, i1, i2);
                        std::vector<int32_t> sorted = idx;
                        // Once sorted, the indices must be exactly 0..ne0-1, so none is repeated
                        // or left out.
                        std::sort(sorted.begin(), sorted.end());
                        for (int64_t i = 0; i < tc.ne0; i++)
                            ASSERT_EQ(sorted[(size_t)i], i) << "not a permutation";
                        for (int64_t i = 1; i < tc.ne0; i++) {
                            const float a = get(x, idx[(size_t)i - 1], i1, i2),
                                        b = get(x, idx[(size_t)i], i1, i2);
                            // Adjacent pairs are compared with <= or >=, so equal values may come
                            // in any order.
                            ASSERT_TRUE(order == TESK_SORT_ORDER_ASC ? a <= b : a >= b)
                                << "ne0=" << tc.ne0 << " threads=" << nt << " at " << i;
                        }
                    }
            }
        }
    }
}

TEST(CpuSort, ArgsortExamples) {
    Context c(1 << 20);
    tesk_tensor *x = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 3);
    set(x, 0, 0, 0, 0, 3.0f);
    set(x, 1, 0, 0, 0, 1.0f);
    set(x, 2, 0, 0, 0, 2.0f);
    // For {3, 1, 2}, ascending order gives the indices {1, 2, 0} and descending order gives {0, 2,
    // 1}.
    tesk_tensor *asc = tesk_argsort(c.ctx, x, TESK_SORT_ORDER_ASC);
    tesk_tensor *desc = tesk_argsort(c.ctx, x, TESK_SORT_ORDER_DESC);
    // Equal values in a short row stay where they are.
    tesk_tensor *same = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 16);
    for (int i = 0; i < 16; i++) set(same, i, 0, 0, 0, 1.0f);
    tesk_tensor *ident = tesk_argsort(c.ctx, same, TESK_SORT_ORDER_DESC);
    for (tesk_tensor *t : {asc, desc, ident}) ASSERT_EQ(compute(graph_of(c.ctx, t), 2), TESK_STATUS_SUCCESS);
    EXPECT_EQ(row_i32(asc, 0), (std::vector<int32_t>{1, 2, 0}));
    EXPECT_EQ(row_i32(desc, 0), (std::vector<int32_t>{0, 2, 1}));
    std::vector<int32_t> iota(16);
    for (int i = 0; i < 16; i++) iota[(size_t)i] = i;
    // Even in descending order, 16 equal values must come back as the identity permutation.
    EXPECT_EQ(row_i32(ident, 0), iota);
}

// TOP_K and the ARGSORT-based composite must each return k distinct in-range indices whose values
// are the k largest. The cases include k = 1 and k equal to the row length.
TEST(CpuSort, TopKSelectsTheLargest) {
    struct Case {
        int64_t ne0, rows;
        int k;
        bool ties;
    };
    const Case cases[] = {{4, 1, 3, false},   {9, 7, 1, false},     {9, 7, 9, false}, {33, 5, 4, true},
                          {100, 3, 17, true}, {1000, 4, 50, false}, {2, 11, 2, true}};
    std::mt19937 rng(73);
    for (const Case &tc : cases) {
        Context c(16 << 20);
        tesk_tensor *x = tesk_new_tensor_2d(c.ctx, TESK_TYPE_F32, tc.ne0, tc.rows);
        if (tc.ties) {
            fill_with_ties(x, rng);
        } else {
            fill_uniform(x, rng);
        }
        tesk_tensor *y = tesk_top_k(c.ctx, x, tc.k);
        tesk_tensor *composite = tesk_argsort_top_k(c.ctx, x, tc.k);
        tesk_cgraph *g = graph_of(c.ctx, y);
        // The composite is added to the same graph, so one compute runs both nodes.
        tesk_build_forward_expand(g, composite);
        for (int nt = 1; nt <= 8; nt++) {
            poison_i32(y);
            ASSERT_EQ(compute(g, nt), TESK_STATUS_SUCCESS);
            for (int64_t r = 0; r < tc.rows; r++) {
                std::vector<float> vals;
                for (int64_t i = 0; i < tc.ne0; i++) vals.push_back(get(x, i, r));
                std::vector<float> want = vals;
                // The expected result is the k largest values, not indices, so with ties any one
                // of the equal elements is accepted.
                std::sort(want.begin(), want.end(), std::greater<float>());
                want.resize((size_t)tc.k);
                for (tesk_tensor *out : {y, composite}) {
                    std::vector<int32_t> idx = row_i32(out, r);
                    std::vector<int32_t> uniq = idx;
                    std::sort(uniq.begin(), uniq.end());
                    ASSERT_TRUE(std::adjacent_find(uniq.begin(), uniq.end()) == uniq.end())
                        << "repeated index";
                    std::vector<float> got;
                    for (int32_t i : idx) {
                        ASSERT_TRUE(i >= 0 && i < tc.ne0);
                        got.push_back(vals[(size_t)i]);
                    }
                    // The chosen values are sorted before comparing, so the order of the returned
                    // indices is not checked here.
                    std::sort(got.begin(), got.end(), std::greater<float>());
                    ASSERT_EQ(got, want) << "ne0=" << tc.ne0 << " k=" << tc.k << " threads=" << nt;
                }
            }
        }
    }
}

TEST(CpuSort, TopKExamples) {
    Context c(1 << 20);
    tesk_tensor *x = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 4);
    const float v[4] = {5, 1, 9, 7};
    for (int i = 0; i < 4; i++) set(x, i, 0, 0, 0, v[i]);
    tesk_tensor *three = tesk_top_k(c.ctx, x, 3);
    // The first of two equal maxima.
    tesk_tensor *x2 = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 5);
    // The maximum 8 appears at indices 1 and 3, and the test expects index 1.
    const float w[5] = {1, 8, 3, 8, 2};
    for (int i = 0; i < 5; i++) set(x2, i, 0, 0, 0, w[i]);
    tesk_tensor *one = tesk_top_k(c.ctx, x2, 1);
    for (tesk_tensor *t : {three, one}) ASSERT_EQ(compute(graph_of(c.ctx, t), 1), TESK_STATUS_SUCCESS);
    // Descending (2, 3, 0) with the first two exchanged.
    EXPECT_EQ(row_i32(three, 0), (std::vector<int32_t>{3, 2, 0}));
    EXPECT_EQ(row_i32(one, 0), (std::vector<int32_t>{1}));
}

// ---- lightning indexer ---------------------------------------------------------------------

TEST(CpuSort, LightningIndexerMatchesReference) {
    // The shapes are q (D, H, T, B), k (D, 1, S, B), w (H, T, 1, B) and the F16 mask (S, T, 1, M).
    // The reference sets y[s, t, b] to the sum over h of max(q·k, 0) times w[h, t, b], plus the
    // mask value.
    struct Case {
        tesk_type ktype;
        int D, H, T, S, B, M;
    };
    const Case cases[] = {{TESK_TYPE_F32, 16, 3, 5, 11, 2, 1},
                          {TESK_TYPE_F16, 32, 4, 3, 19, 2, 2},
                          {TESK_TYPE_F32, 7, 1, 1, 1, 1, 1},
                          {TESK_TYPE_F16, 64, 8, 2, 40, 3, 1}};
    std::mt19937 rng(79);
    for (const Case &tc : cases) {
        Context c(16 << 20);
        tesk_tensor *q = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, tc.D, tc.H, tc.T, tc.B);
        tesk_tensor *k = tesk_new_tensor_4d(c.ctx, tc.ktype, tc.D, 1, tc.S, tc.B);
        tesk_tensor *w = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, tc.H, tc.T, 1, tc.B);
        tesk_tensor *m = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F16, tc.S, tc.T, 1, tc.M);
        fill_uniform(q, rng);
        fill_uniform(k, rng);
        fill_uniform(w, rng);
        fill_uniform(m, rng);
        tesk_tensor *y = tesk_lightning_indexer(c.ctx, q, k, w, m);
        std::vector<float> want;
        for_each_index(y, [&](int64_t s, int64_t t, int64_t, int64_t b) {
            double score = 0.0;
            for (int h = 0; h < tc.H; h++) {
                double d = 0.0;
                for (int i = 0; i < tc.D; i++) d += (double)get(q, i, h, t, b) * get(k, i, 0, s, b);
                score += std::max(d, 0.0) * get(w, h, t, 0, b);
            }
            // Mask batches repeat by b % M: with M = 1 every batch shares one mask, and with M = B
            // each batch has its own.
            want.push_back((float)(score + get(m, s, t, 0, b % tc.M)));
        });
        tesk_cgraph *g = graph_of(c.ctx, y);
        std::vector<float> first;
        for (int nt = 1; nt <= 8; nt++) {
            poison(y);
            ASSERT_EQ(compute(g, nt), TESK_STATUS_SUCCESS);
            const std::vector<float> got = snapshot(y);
            for (size_t i = 0; i < got.size(); i++)
                ASSERT_NEAR(got[i], want[i], 1e-4f * (1.0f + std::fabs(want[i])))
                    << "element " << i << " threads=" << nt;
            // The single-thread result becomes the reference for the bit-identity check on every
            // later thread count.
            if (nt == 1) first = got;
            EXPECT_TRUE(same_bits(first, got)) << "threads=" << nt;
        }
    }
}

// With q = (1, 0) and keys (1, 0), (-1, 0), (1, 0), the dot products are 1, -1 and 1. The ReLU
// turns the -1 into 0, and w = 1. The masks 0, 0 and -inf then give 1, 0 and -inf.
TEST(CpuSort, LightningIndexerExamples) {
    Context c(1 << 20);
    tesk_tensor *q = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, 2, 1, 1, 1);
    tesk_tensor *k = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, 2, 1, 3, 1);
    tesk_tensor *w = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F32, 1, 1, 1, 1);
    tesk_tensor *m = tesk_new_tensor_4d(c.ctx, TESK_TYPE_F16, 3, 1, 1, 1);
    const float kv[6] = {1, 0, -1, 0, 1, 0};
    for (int i = 0; i < 6; i++) ((float *)k->data)[i] = kv[i];
    ((float *)q->data)[0] = 1.0f, ((float *)q->data)[1] = 0.0f;
    ((float *)w->data)[0] = 1.0f;
    set(m, 0, 0, 0, 0, 0.0f);
    set(m, 1, 0, 0, 0, 0.0f);
    set(m, 2, 0, 0, 0, -INFINITY);
    tesk_tensor *y = tesk_lightning_indexer(c.ctx, q, k, w, m);
    ASSERT_EQ(compute(graph_of(c.ctx, y), 2), TESK_STATUS_SUCCESS);
    EXPECT_EQ(get(y, 0), 1.0f);
    EXPECT_EQ(get(y, 1), 0.0f);
    EXPECT_EQ(get(y, 2), -INFINITY);
}

TEST(CpuSortDeathTest, UnknownOrderStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Context c(1 << 20);
    tesk_tensor *x = tesk_new_tensor_1d(c.ctx, TESK_TYPE_F32, 4);
    memset(x->data, 0, tesk_nbytes(x));
    tesk_tensor *y = tesk_argsort(c.ctx, x, TESK_SORT_ORDER_ASC);
    // The node's first i32 op parameter is overwritten with 2 after construction, and compute must
    // then stop with "invalid sort order".
    tesk_set_op_params_i32(y, 0, 2);
    EXPECT_DEATH(compute(graph_of(c.ctx, y), 1), "invalid sort order");
}
