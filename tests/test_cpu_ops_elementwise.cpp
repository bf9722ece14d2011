// ADD of quantized tensors, ADD_ID, ADD1, ACC, SET, GLU, OUT_PROD, SCALE,
// LEAKY_RELU and SILU_BACK on the CPU engine against scalar references written
// here, for thread counts 1 to 8; their refusals; and the F32 rows behind
// OUT_PROD and SCALE against their scalar twins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elementwise_test.h"
#include "ops-elementwise.h"
#include "type-traits.h"

namespace {

using namespace ew;
using testing::HasSubstr;

// Checks the CPU kernels for quantized ADD, ADD_ID, ADD1, ACC, SET, GLU, OUT_PROD, SCALE,
// LEAKY_RELU and SILU_BACK. Each test builds a node in a fresh Context and fills its inputs from a
// generator seeded with kSeed. It then runs the node through for_threads with a Snapshot of those
// inputs and compares every destination element to a scalar lambda through expect_tensor, or
// compares raw bytes when the destination is a block type. Death tests call a kernel directly
// through run_alone and match the text of the check that stops it. The scalar references use madd
// and exp_d so that their rounding follows the build. The last test compares the vectorized F32
// row helpers to their generic versions byte for byte.
constexpr tesk_type F32 = TESK_TYPE_F32;
constexpr tesk_type F16 = TESK_TYPE_F16;
constexpr tesk_type BF16 = TESK_TYPE_BF16;

// Multiply-add rounded the way the build's kernels round it. On AVX2 builds std::fma rounds once.
// Elsewhere the volatile store rounds the product to float before the add, which stops the
// compiler from contracting the two steps into a fused one that would differ in the last bit.
float madd(float a, float b, float c) {
    if (kAvx2Build) return std::fma(a, b, c);
    volatile float p = a * b;
    return p + c;
}

// The exponential is computed in double and rounded to float once, so the references that use it
// give one fixed float for each input.
float exp_d(float v) {
    return (float)std::exp((double)v);
}

// Calls a kernel once with a params block built by hand, with no graph or thread pool, so that
// death tests reach the kernel's own checks. work and wsize are passed through for kernels that
// need scratch memory, and wsize is in bytes.
void run_alone(tesk_compute_forward_t kernel, tesk_tensor *dst, void *work = nullptr, size_t wsize = 0) {
    tesk_compute_params params = {0, 1, wsize, work, nullptr, false};
    kernel(&params, dst);
}

// Every element of dst against want(i0, i1, i2, i3), bit for bit (any NaN
// matching any NaN) or within (|want| + 1) * eps.
template <class Want>
void expect_tensor(const tesk_tensor *dst, const Want &want, const std::string &label, float eps = 0.0f) {
    // Only the first three mismatches are reported, so a broken kernel does not flood the log.
    int failures = 0;
    for_each_index(dst, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const float w = want(i0, i1, i2, i3);
        bool ok;
        // Half and bfloat16 destinations are compared by raw bits against the float reference
        // rounded once to that type. This requires the kernel to compute in float and round only
        // when it stores.
        if (dst->type == F16) {
            ok = raw(dst, i0, i1, i2, i3) == float_to_half(w);
        } else if (dst->type == BF16) {
            ok = raw(dst, i0, i1, i2, i3) == float_to_bf16(w);
        } else {
            const float got = get(dst, i0, i1, i2, i3);
            // Float destinations are compared exactly unless a tolerance was given.
            ok = eps > 0 ? close_value(got, w, eps) : same_value(got, w);
        }
        if (!ok && failures++ < 3) {
            ADD_FAILURE() << label << ": dst(" << i0 << "," << i1 << "," << i2 << "," << i3
                          << ") = " << get(dst, i0, i1, i2, i3) << ", expected " << w << " (seed " << kSeed
                          << ")";
        }
    });
}

// Random floats quantized into a tensor of a block type.
void fill_quantized(tesk_tensor *t, std::mt19937 &rng) {
    // Values are drawn in [-2, 2]. ne[0] has to be a whole number of the type's blocks, because
    // each row is quantized as a unit.
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    const int64_t n = tesk_nelements(t);
    std::vector<float> f((size_t)n);
    for (auto &v : f) v = dist(rng);
    // The quantizer is initialized for the type before the chunk call. The chunk covers all n /
    // ne[0] rows, starting at row 0, with no importance weights.
    tesk_quantize_init(t->type);
    tesk_quantize_chunk(t->type, f.data(), t->data, 0, n / t->ne[0], t->ne[0], nullptr);
}

// The dequantized rows of a contiguous tensor of a block type.
std::vector<float> dequantized(const tesk_tensor *t) {
    // Converts every element in a single to_float call, so it reads t as one contiguous run of
    // blocks.
    std::vector<float> out((size_t)tesk_nelements(t));
    tesk_get_type_traits(t->type)->to_float(t->data, out.data(), tesk_nelements(t));
    return out;
}

int64_t flat(const tesk_tensor *t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    // Row-major index of a contiguous tensor. For ne {10, 6, 2}, index (3, 1, 0) gives 3 + 10 * 1
    // = 13.
    return i0 + t->ne[0] * (i1 + t->ne[1] * (i2 + t->ne[2] * i3));
}

// ---- ADD with a quantized src0 -------------------------------------------------------------------

TEST(CpuAddQuantized, DequantizedSumsStoredInTheDestinationType) {
    std::mt19937 rng(kSeed);
    // src0 is a block type and src1 is F32. The destination may be float, half or another block
    // type.
    struct Case {
        tesk_type src0, dst;
        int64_t ne0;
    } cases[] = {
        {TESK_TYPE_Q4_0, F32, 64},
        {TESK_TYPE_Q8_0, F32, 96},
        {TESK_TYPE_Q4_K, F32, 256},
        {TESK_TYPE_Q4_0, F16, 64},
        {TESK_TYPE_Q5_1, TESK_TYPE_Q4_K, 256},
        {TESK_TYPE_Q6_K, TESK_TYPE_Q6_K, 256},
    };
    // Each case gets a fresh Context, so the tensors of one case never share memory with the next.
    for (const Case &k : cases) {
        Context c;
        tesk_tensor *a = tesk_new_tensor_3d(c.ctx, k.src0, k.ne0, 5, 3);
        tesk_tensor *b = tesk_new_tensor_3d(c.ctx, F32, k.ne0, 5, 3);
        fill_quantized(a, rng);
        fill_random(b, rng);
        // tesk_add_cast stores the sum in k.dst rather than in src0's type.
        tesk_tensor *dst = tesk_add_cast(c.ctx, a, b, k.dst);
        // The sums, then stored as the destination's CPU converter stores them.
        const std::vector<float> deq = dequantized(a);
        std::vector<float> sums(deq.size());
        for (size_t i = 0; i < deq.size(); i++) sums[i] = deq[i] + ((const float *)b->data)[i];
        std::vector<uint8_t> want(tesk_nbytes(dst));
        const int64_t rows = tesk_nrows(a);
        // Each row is converted on its own and placed at r * nb[1]. This matches the destination's
        // row layout, so the whole buffer can be compared with a single memcmp.
        for (int64_t r = 0; r < rows; r++) {
            tesk_get_type_traits_cpu(k.dst)->from_float(sums.data() + r * k.ne0, want.data() + r * dst->nb[1],
                                                        k.ne0);
        }
        Snapshot inputs;
        inputs.add(a);
        inputs.add(b);
        for_threads(c.ctx, dst, inputs, [&](int nth) {
            EXPECT_EQ(0, memcmp(dst->data, want.data(), want.size()))
                << tesk_type_name(k.src0) << " -> " << tesk_type_name(k.dst) << " threads " << nth;
        });
    }
}

TEST(CpuAddQuantizedDeathTest, RefusesWhatItCannotAdd) {
    Context c;
    tesk_tensor *q = tesk_new_tensor_2d(c.ctx, TESK_TYPE_Q4_0, 64, 2);
    tesk_tensor *row = tesk_new_tensor_1d(c.ctx, F32, 64);
    // 4 * (64 + 16) floats of scratch, passed to run_alone as a byte count.
    std::vector<float> work(4 * (64 + 16));
    // This path adds whole tensors of one shape: no broadcast.
    EXPECT_DEATH(
        run_alone(tesk_compute_forward_add, tesk_add_cast(c.ctx, q, row, F32), work.data(), work.size() * 4),
        HasSubstr("tesk_are_same_shape(src0, src1) && tesk_are_same_shape(src0, dst)"));
    // src0 types the quantized ADD path does not handle: these two block types, I32 and F64. The
    // node is wired by hand, setting op and sources directly, so that the kernel itself is what
    // refuses.
    for (tesk_type t : {TESK_TYPE_Q8_1, TESK_TYPE_Q8_K, TESK_TYPE_I32, TESK_TYPE_F64}) {
        tesk_tensor *a = tesk_new_tensor_1d(c.ctx, t, 256);
        tesk_tensor *dst = tesk_new_tensor_1d(c.ctx, F32, 256);
        dst->op = TESK_OP_ADD;
        dst->src[0] = a;
        dst->src[1] = tesk_new_tensor_1d(c.ctx, F32, 256);
        EXPECT_DEATH(run_alone(tesk_compute_forward_add, dst, work.data(), work.size() * 4),
                     HasSubstr("fatal error"))
            << tesk_type_name(t);
    }
    // A destination type without a CPU converter cannot take the sums.
    tesk_tensor *q2 = tesk_new_tensor_1d(c.ctx, TESK_TYPE_Q4_0, 256);
    // An IQ2_XXS destination is requested for a Q4_0 plus F32 sum.
    tesk_tensor *b2 = tesk_new_tensor_1d(c.ctx, F32, 256);
    std::vector<float> work2(256 + 16);
    EXPECT_DEATH(run_alone(tesk_compute_forward_add, tesk_add_cast(c.ctx, q2, b2, TESK_TYPE_IQ2_XXS),
                           work2.data(), work2.size() * 4),
                 HasSubstr("fatal error"));
}

// ---- ADD_ID -------------------------------------------------------------------------------------

TEST(CpuAddId, AddsTheRowEachIndexNames) {
    std::mt19937 rng(kSeed);
    Context c;
    const int64_t ne0 = 19, n_used = 3, n_tokens = 5, n_rows = 4;
    tesk_tensor *a = tesk_new_tensor_3d(c.ctx, F32, ne0, n_used, n_tokens);
    tesk_tensor *b = tesk_new_tensor_2d(c.ctx, F32, ne0, n_rows);
    tesk_tensor *ids = tesk_new_tensor_2d(c.ctx, TESK_TYPE_I32, n_used, n_tokens);
    fill_random(a, rng);
    fill_random(b, rng);
    // Index i becomes (7i + 1) mod 4, so the first four entries are 1, 0, 3 and 2 and all four
    // rows of b are used.
    for (int64_t i = 0; i < n_used * n_tokens; i++)
        ((int32_t *)ids->data)[i] = (int32_t)((i * 7 + 1) % n_rows);
    tesk_tensor *dst = tesk_add_id(c.ctx, a, b, ids);
    Snapshot inputs;
    inputs.add(a);
    inputs.add(b);
    inputs.add(ids);
    auto want = [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
        // ids has ne0 = n_used, so the index for slot i1 of token i2 sits at i1 + n_used * i2.
        const int32_t r = ((const int32_t *)ids->data)[i1 + n_used * i2];
        return get(a, i0, i1, i2) + get(b, i0, r);
    };
    for_threads(c.ctx, dst, inputs,
                [&](int nth) { expect_tensor(dst, want, "threads " + std::to_string(nth)); });
}

TEST(CpuAddIdDeathTest, RefusesIndexesAndShapesOutsideItsTables) {
    Context c;
    tesk_tensor *a = tesk_new_tensor_3d(c.ctx, F32, 8, 2, 2);
    tesk_tensor *b = tesk_new_tensor_2d(c.ctx, F32, 8, 3);
    tesk_tensor *ids = tesk_new_tensor_2d(c.ctx, TESK_TYPE_I32, 2, 2);
    for (int32_t bad : {-1, 3}) {
        // Only entry 2 holds the bad value. b has 3 rows, so both -1 and 3 fall outside 0..2.
        for (int i = 0; i < 4; i++) ((int32_t *)ids->data)[i] = i == 2 ? bad : 0;
        EXPECT_DEATH(run_alone(tesk_compute_forward_add_id, tesk_add_id(c.ctx, a, b, ids)),
                     HasSubstr("i11 >= 0 && i11 < ne11"));
    }
    // An F16 src0 is refused by the kernel and the message names the type.
    tesk_tensor *h = tesk_new_tensor_3d(c.ctx, F16, 8, 2, 2);
    EXPECT_DEATH(run_alone(tesk_compute_forward_add_id, tesk_add_id(c.ctx, h, b, ids)),
                 HasSubstr("unsupported type for tesk_compute_forward_add_id: f16"));
    // Rows of src1 shorter than dst's, set after construction.
    for (int i = 0; i < 4; i++) ((int32_t *)ids->data)[i] = 0;
    tesk_tensor *node = tesk_add_id(c.ctx, a, b, ids);
    // The src1 swap happens after tesk_add_id has built the node, so the kernel is the one that
    // has to catch rows of 4 against a dst of 8.
    node->src[1] = tesk_new_tensor_2d(c.ctx, F32, 4, 3);
    EXPECT_DEATH(run_alone(tesk_compute_forward_add_id, node), HasSubstr("ne10 == ne0"));
    tesk_tensor *node2 = tesk_add_id(c.ctx, a, b, ids);
    // An ids tensor of 2 by 1 cannot cover 2 slots for each of 2 tokens.
    node2->src[2] = tesk_new_tensor_2d(c.ctx, TESK_TYPE_I32, 2, 1);
    EXPECT_DEATH(run_alone(tesk_compute_forward_add_id, node2),
                 HasSubstr("src2->ne[0] >= ne1 && src2->ne[1] >= ne2"));
}

// ---- ADD1 ------------------------------------------------------------------------------------------

TEST(CpuAdd1, AddsTheScalarInEveryType) {
    std::mt19937 rng(kSeed);
    struct Case {
        // The tensor type comes first and the scalar type second. Half and bfloat16 tensors are
        // tried with a scalar of their own type and with an F32 scalar.
        tesk_type a, b;
    } cases[] = {{F32, F32}, {F16, F16}, {F16, F32}, {BF16, BF16}, {BF16, F32}};
    for (const Case &k : cases) {
        Context c;
        tesk_tensor *a = tesk_new_tensor_4d(c.ctx, k.a, 13, 3, 2, 2);
        tesk_tensor *b = tesk_new_tensor_1d(c.ctx, k.b, 1);
        fill_random(a, rng);
        set(b, 0, 0, 0, 0, 1.5f);
        tesk_tensor *dst = tesk_add1(c.ctx, a, b);
        Snapshot inputs;
        inputs.add(a);
        inputs.add(b);
        auto want = [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            // The sum is computed in float, and expect_tensor rounds it to the destination type
            // before comparing.
            return get(a, i0, i1, i2, i3) + 1.5f;
        };
        const std::string label = std::string(tesk_type_name(k.a)) + "+" + tesk_type_name(k.b);
        for_threads(c.ctx, dst, inputs,
                    [&](int nth) { expect_tensor(dst, want, label + " threads " + std::to_string(nth)); });
    }
}

TEST(CpuAdd1, QuantizedTensorEveryRowOfEverySlice) {
    std::mt19937 rng(kSeed);
    Context c;
    // A Q5_K tensor of 256-element rows, 2 * 2 * 3 = 12 of them, spread over dimensions 1 to 3.
    tesk_tensor *a = tesk_new_tensor_4d(c.ctx, TESK_TYPE_Q5_K, 256, 2, 2, 3);
    tesk_tensor *b = tesk_new_tensor_1d(c.ctx, F32, 1);
    fill_quantized(a, rng);
    *(float *)b->data = 0.25f;
    tesk_tensor *dst = tesk_add1(c.ctx, a, b);
    // Expected bytes are built as in the quantized ADD test: the dequantized values plus 0.25,
    // requantized row by row at dst's row stride.
    std::vector<float> sums = dequantized(a);
    for (float &v : sums) v += 0.25f;
    std::vector<uint8_t> want(tesk_nbytes(dst));
    for (int64_t r = 0; r < tesk_nrows(a); r++) {
        tesk_get_type_traits_cpu(TESK_TYPE_Q5_K)
            ->from_float(sums.data() + r * 256, want.data() + r * dst->nb[1], 256);
    }
    Snapshot inputs;
    inputs.add(a);
    inputs.add(b);
    for_threads(c.ctx, dst, inputs, [&](int nth) {
        EXPECT_EQ(0, memcmp(dst->data, want.data(), want.size())) << "threads " << nth;
    });
}

TEST(CpuAdd1DeathTest, RefusesScalarsOfAnotherType) {
    Context c;
    tesk_tensor *h = tesk_new_tensor_1d(c.ctx, F16, 4);
    // An F16 tensor with a BF16 scalar, then an F32 tensor with an F16 scalar, then a Q8_1 tensor:
    // each combination ends in a fatal error.
    EXPECT_DEATH(
        run_alone(tesk_compute_forward_add1, tesk_add1(c.ctx, h, tesk_new_tensor_1d(c.ctx, BF16, 1))),
        HasSubstr("fatal error"));
    tesk_tensor *f = tesk_new_tensor_1d(c.ctx, F32, 4);
    EXPECT_DEATH(run_alone(tesk_compute_forward_add1, tesk_add1(c.ctx, f, tesk_new_tensor_1d(c.ctx, F16, 1))),
                 HasSubstr("fatal error"));
    tesk_tensor *q = tesk_new_tensor_1d(c.ctx, TESK_TYPE_Q8_1, 32);
    EXPECT_DEATH(run_alone(tesk_compute_forward_add1, tesk_add1(c.ctx, q, tesk_new_tensor_1d(c.ctx, F32, 1))),
                 HasSubstr("fatal error"));
}

// ---- ACC and SET ------------------------------------------------------------------------------------

struct Window {
    // Byte strides and byte offset of the src1 window inside dst, as passed to the ACC and SET
    // constructors.
    size_t nb1, nb2, nb3, offset;
};

// Is (flat element index k of a contiguous F32 dst) inside the window of src1,
// and if so which src1 element lands there.
bool in_window(const tesk_tensor *src1, const Window &w, int64_t k, int64_t *j0, int64_t *j1, int64_t *j2,
               int64_t *j3) {
    // Works in bytes because the window strides are bytes. Element k of an F32 tensor starts at
    // byte 4k.
    const int64_t byte = k * 4;
    for (int64_t i3 = 0; i3 < src1->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < src1->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < src1->ne[1]; i1++) {
                // Start of src1 row (i1, i2, i3) inside dst. The element counts only if it lies
                // within that row's 4 * ne0 bytes and on a 4-byte boundary. With the test's window
                // (nb1 40, offset 52), k = 13 gives j0 = 0, k = 18 gives byte 72, which is past
                // the row end 52 + 20, and k = 23 gives byte 92 = 52 + 40, so j1 = 1 and j0 = 0.
                const int64_t start = (int64_t)(w.offset + i1 * w.nb1 + i2 * w.nb2 + i3 * w.nb3);
                if (byte >= start && byte < start + 4 * src1->ne[0] && (byte - start) % 4 == 0) {
                    *j0 = (byte - start) / 4, *j1 = i1, *j2 = i2, *j3 = i3;
                    return true;
                }
            }
    return false;
}

TEST(CpuAccSet, WindowsInPlaceAndNot) {
    std::mt19937 rng(kSeed);
    // nb1, nb2 and nb3 are dst's own row, slice and block strides. The offset of 52 bytes is
    // element (3, 1, 0), so the 5 by 3 by 2 src1 covers columns 3..7 of rows 1..3 in both slices.
    // That stays inside the 10 by 6 by 2 dst.
    const Window w = {10 * 4, 10 * 6 * 4, 10 * 6 * 2 * 4, 3 * 4 + 10 * 4};
    for (bool acc : {true, false}) {
        for (bool inplace : {false, true}) {
            Context c;
            tesk_tensor *a = tesk_new_tensor_3d(c.ctx, F32, 10, 6, 2);
            tesk_tensor *b = tesk_new_tensor_3d(c.ctx, F32, 5, 3, 2);
            fill_random(a, rng);
            fill_random(b, rng);
            tesk_tensor *dst;
            if (acc) {
                dst = inplace ? tesk_acc_inplace(c.ctx, a, b, w.nb1, w.nb2, w.nb3, w.offset)
                              : tesk_acc(c.ctx, a, b, w.nb1, w.nb2, w.nb3, w.offset);
            } else {
                dst = inplace ? tesk_set_inplace(c.ctx, a, b, w.nb1, w.nb2, w.nb3, w.offset)
                              : tesk_set(c.ctx, a, b, w.nb1, w.nb2, w.nb3, w.offset);
            }
            Snapshot inputs;
            inputs.add(a);
            inputs.add(b);
            // All 120 elements of a are copied before any run, because in-place runs overwrite a
            // and the reference needs the values from before.
            const std::vector<float> a0((const float *)a->data, (const float *)a->data + 120);
            auto want = [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                const int64_t k = flat(dst, i0, i1, i2, i3);
                int64_t j0, j1, j2, j3;
                // Outside the window the result equals a. Inside, ACC adds the src1 element and
                // SET replaces a with it.
                if (!in_window(b, w, k, &j0, &j1, &j2, &j3)) return a0[(size_t)k];
                return acc ? a0[(size_t)k] + get(b, j0, j1, j2, j3) : get(b, j0, j1, j2, j3);
            };
            const std::string label = std::string(acc ? "acc" : "set") + (inplace ? " in place" : "");
            for_threads(c.ctx, dst, inputs, [&](int nth) {
                expect_tensor(dst, want, label + " threads " + std::to_string(nth));
            });
            // In-place nodes are also run through for_splits, which calls the kernel directly.
            if (inplace) {
                for_splits(
                    acc ? tesk_compute_forward_acc : tesk_compute_forward_set, dst, inputs,
                    [&](int nth) { expect_tensor(dst, want, label + " split " + std::to_string(nth)); });
            }
        }
    }
}

TEST(CpuAccSet, SetMovesBitsUnchanged) {
    Context c;
    tesk_tensor *a = tesk_new_tensor_1d(c.ctx, F32, 8);
    tesk_tensor *b = tesk_new_tensor_1d(c.ctx, F32, 3);
    memset(a->data, 0, 32);
    // These words are copied raw and later compared with memcmp. SET therefore has to move bits
    // without any float arithmetic touching them.
    const uint32_t payloads[3] = {0x7FA12345u, 0xFFC00001u, 0x00000001u};
    memcpy(b->data, payloads, 12);
    // The window ends exactly at dst's last element.
    tesk_tensor *dst = tesk_set_1d(c.ctx, a, b, 5 * 4);
    tesk_tensor *ia = tesk_new_tensor_1d(c.ctx, TESK_TYPE_I32, 4);
    tesk_tensor *ib = tesk_new_tensor_1d(c.ctx, TESK_TYPE_I32, 2);
    memset(ia->data, 0, 16);
    ((int32_t *)ib->data)[0] = -7;
    ((int32_t *)ib->data)[1] = 2147483647;
    // An I32 pair placed at byte 4, that is elements 1 and 2, with zeros left on both sides.
    tesk_tensor *idst = tesk_set_1d(c.ctx, ia, ib, 4);
    tesk_cgraph *graph = tesk_new_graph(c.ctx);
    tesk_build_forward_expand(graph, dst);
    tesk_build_forward_expand(graph, idst);
    // Both SET nodes run in one graph on 4 threads.
    ASSERT_EQ(compute_graph(graph, 4), TESK_STATUS_SUCCESS);
    EXPECT_EQ(0, memcmp((const char *)dst->data + 20, payloads, 12));
    // Element 4, just before the window, has to keep its zero.
    EXPECT_EQ(raw(dst, 4), 0u);
    const int32_t *iv = (const int32_t *)idst->data;
    EXPECT_EQ(iv[0], 0);
    EXPECT_EQ(iv[1], -7);
    EXPECT_EQ(iv[2], 2147483647);
    EXPECT_EQ(iv[3], 0);
}

TEST(CpuAccSetDeathTest, RefusesWindowsPastTheEnd) {
    Context c;
    tesk_tensor *a = tesk_new_tensor_1d(c.ctx, F32, 8);
    tesk_tensor *b = tesk_new_tensor_1d(c.ctx, F32, 3);
    // The last element would start at the end of dst.
    EXPECT_DEATH(run_alone(tesk_compute_forward_acc, tesk_acc_inplace(c.ctx, a, b, 32, 32, 32, 6 * 4)),
                 HasSubstr("offset + (ne10 == 0 ? 0 : ne10-1)*nb0"));
    EXPECT_DEATH(run_alone(tesk_compute_forward_set, tesk_set_inplace(c.ctx, a, b, 32, 32, 32, 6 * 4)),
                 HasSubstr("offset + im0 * nb0"));
    // A last element that starts inside but ends past the end.
    EXPECT_DEATH(run_alone(tesk_compute_forward_set, tesk_set_inplace(c.ctx, a, b, 32, 32, 32, 5 * 4 + 2)),
                 HasSubstr("window_end"));
    // A negative offset would write before the data.
    tesk_tensor *neg = tesk_acc_inplace(c.ctx, a, b, 32, 32, 32, 0);
    // op_params[3] holds the window offset. It is overwritten after construction so that the
    // constructor never sees a negative value.
    neg->op_params[3] = -4;
    EXPECT_DEATH(run_alone(tesk_compute_forward_acc, neg), HasSubstr("w.offset >= 0"));
    // SET moves elements bit for bit: integers into a float tensor are refused.
    tesk_tensor *mixed = tesk_set_inplace(c.ctx, a, tesk_new_tensor_1d(c.ctx, F32, 2), 32, 32, 32, 0);
    // The I32 src1 is swapped in after construction, so the kernel has to catch that its type
    // differs from src0's.
    mixed->src[1] = tesk_new_tensor_1d(c.ctx, TESK_TYPE_I32, 2);
    EXPECT_DEATH(run_alone(tesk_compute_forward_set, mixed), HasSubstr("src1->type == src0->type"));
    tesk_tensor *h16 = tesk_new_tensor_1d(c.ctx, F16, 8);
    tesk_tensor *hs = tesk_set_inplace(c.ctx, a, b, 32, 32, 32, 0);
    // The F16 src0 is swapped in after construction, and the kernel refuses it with a fatal error.
    hs->src[0] = h16;
    EXPECT_DEATH(run_alone(tesk_compute_forward_set, hs), HasSubstr("fatal error"));
}

// ---- GLU ------------------------------------------------------------------------------------------------

float glu_ref(tesk_glu_op kind, tesk_type type, float x, float g, float alpha, float limit) {
    // x is clamped only from above, while the gate is clamped to [-limit, limit]. With limit 7, x
    // = 20 becomes 7 and g = 20 becomes 7.
    const float xc = limit < x ? limit : x;
    float gc = g < -limit ? -limit : g;
    gc = limit < gc ? limit : gc;
    switch (kind) {
        case TESK_GLU_OP_REGLU:
            // Written as a comparison, so a NaN or -0 in x gives +0.
            return x > 0 ? x * g : 0.0f;
        case TESK_GLU_OP_GEGLU:
            // For F32, GEGLU returns 0 at or below -10 and x * g at or above 10, without using the
            // table. At -10 the gate is never read.
            if (type == F32) {
                if (x <= -10.0f) return 0.0f;
                if (x >= 10.0f) return x * g;
            }
            // BF16 GEGLU uses the tanh formula, with the inner polynomial built through madd. F16,
            // and F32 between the bounds, use the half GELU table indexed by x rounded to half.
            if (type == BF16) {
                const float t = (float)std::tanh((double)(0.7978846f * x * madd(0.044715f * x, x, 1.0f)));
                return 0.5f * x * (1.0f + t) * g;
            }
            return half_to_float(tesk_table_gelu_f16[float_to_half(x)]) * g;
        case TESK_GLU_OP_SWIGLU:
            return x / (1.0f + exp_d(-x)) * g;
        case TESK_GLU_OP_SWIGLU_OAI:
            // The clamped gate is shifted by one, so g = 20 with limit 7 multiplies by 8.
            return xc / (1.0f + exp_d(-alpha * xc)) * (gc + 1.0f);
        case TESK_GLU_OP_GEGLU_ERF:
            return 0.5f * x * (1.0f + std::erf(x * 0.70710677f)) * g;
        case TESK_GLU_OP_GEGLU_QUICK:
            // BF16 computes quick GELU directly. The other types use the half table.
            if (type == BF16) return x * (1.0f / (1.0f + exp_d(-1.702f * x))) * g;
            return half_to_float(tesk_table_gelu_quick_f16[float_to_half(x)]) * g;
        default:
            // Any other kind gets the clamped SiLU form. SWIGLU_CLAMP is checked against this
            // formula in ValuesAtTheEdges.
            return xc / (1.0f + exp_d(-xc)) * gc;
    }
}

bool glu_accepts(tesk_glu_op kind, tesk_type type) {
    // The same pairs the death test expects to be refused: SWIGLU_OAI only for F32, and
    // SWIGLU_CLAMP for anything but BF16.
    if (kind == TESK_GLU_OP_SWIGLU_OAI) return type == F32;
    if (kind == TESK_GLU_OP_SWIGLU_CLAMP) return type != BF16;
    return true;
}

TEST(CpuGlu, EveryKindTypeAndForm) {
    std::mt19937 rng(kSeed);
    const float alpha = 1.702f, limit = 1.5f;
    for (int kind = 0; kind < TESK_GLU_OP_COUNT; kind++) {
        for (tesk_type type : {F32, F16, BF16}) {
            if (!glu_accepts((tesk_glu_op)kind, type)) continue;
            // One tensor, one tensor swapped, two tensors, two tensors with rows apart.
            for (int form = 0; form < 4; form++) {
                Context c;
                const int64_t nc = 21;
                const int64_t ne_pair[4] = {nc, 4, 3, 1};
                tesk_tensor *a;
                tesk_tensor *b = nullptr;
                if (form < 2) {
                    // The fused forms use rows of 2 * 21 + 1 = 43 elements. The odd last element
                    // has no partner.
                    a = tesk_new_tensor_3d(c.ctx, type, 2 * nc + 1, 4, 3);
                } else if (form == 2) {
                    a = tesk_new_tensor_3d(c.ctx, type, nc, 4, 3);
                    b = tesk_new_tensor_3d(c.ctx, type, nc, 4, 3);
                } else {
                    // Form 3 uses tensors from padded_rows, with 3 and 5 as their last argument,
                    // so their rows lie apart in memory.
                    a = padded_rows(c.ctx, type, ne_pair, 3);
                    b = padded_rows(c.ctx, type, ne_pair, 5);
                }
                fill_random(a, rng, -12.0f, 12.0f);
                set(a, 0, 0, 0, 0, -10.0f);
                set(a, 1, 0, 0, 0, 10.0f);
                set(a, 2, 0, 0, 0, -0.0f);
                if (b != nullptr) fill_random(b, rng, -3.0f, 3.0f);
                // The last argument swaps the halves: form 1 reads x from the second half of a row
                // and the gate from the first.
                tesk_tensor *dst = tesk_glu_impl(c.ctx, a, b, (tesk_glu_op)kind, form == 1);
                // alpha and limit are written into op_params 2 and 3 as float bits after
                // construction, for every kind alike.
                memcpy(&dst->op_params[2], &alpha, 4);
                memcpy(&dst->op_params[3], &limit, 4);
                Snapshot inputs;
                inputs.add(a);
                if (b != nullptr) inputs.add(b);
                auto want = [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
                    float x, g;
                    if (form >= 2) {
                        x = get(a, i0, i1, i2), g = get(b, i0, i1, i2);
                    } else if (form == 1) {
                        x = get(a, i0 + nc, i1, i2), g = get(a, i0, i1, i2);
                    } else {
                        x = get(a, i0, i1, i2), g = get(a, i0 + nc, i1, i2);
                    }
                    return glu_ref((tesk_glu_op)kind, type, x, g, alpha, limit);
                };
                // F32 SWIGLU runs the vector exponential.
                const float eps = kind == TESK_GLU_OP_SWIGLU && type == F32 ? 4e-7f : 0.0f;
                const std::string label = std::string(tesk_glu_op_name((tesk_glu_op)kind)) + " " +
                                          tesk_type_name(type) + " form " + std::to_string(form);
                for_threads(c.ctx, dst, inputs, [&](int nth) {
                    expect_tensor(dst, want, label + " threads " + std::to_string(nth), eps);
                });
                // Stops at the first failing combination to keep the output short.
                if (HasFailure()) return;
            }
        }
    }
}

TEST(CpuGlu, ValuesAtTheEdges) {
    Context c;
    const float nan = std::nanf("");
    auto run = [&](tesk_glu_op kind, float x, float g, float alpha = 0.0f, float limit = 0.0f) {
        tesk_tensor *a = tesk_new_tensor_1d(c.ctx, F32, 1);
        tesk_tensor *b = tesk_new_tensor_1d(c.ctx, F32, 1);
        *(float *)a->data = x;
        *(float *)b->data = g;
        tesk_tensor *dst = tesk_glu_split(c.ctx, a, b, kind);
        memcpy(&dst->op_params[2], &alpha, 4);
        memcpy(&dst->op_params[3], &limit, 4);
        run_alone(tesk_compute_forward_glu, dst);
        return *(const float *)dst->data;
    };
    // REGLU turns -0 and NaN in x into +0, and 2 * 3 gives 6 exactly.
    EXPECT_EQ(bits(run(TESK_GLU_OP_REGLU, -0.0f, 5.0f)), 0u);
    EXPECT_EQ(bits(run(TESK_GLU_OP_REGLU, nan, 5.0f)), 0u);
    EXPECT_EQ(run(TESK_GLU_OP_REGLU, 2.0f, 3.0f), 6.0f);
    // The -10 bound returns 0 without reading a NaN gate.
    EXPECT_EQ(bits(run(TESK_GLU_OP_GEGLU, -10.0f, nan)), 0u);
    EXPECT_EQ(run(TESK_GLU_OP_GEGLU, 10.0f, 3.0f), 30.0f);
    // GEGLU of 1 with gate 1 is the half table value for 1, which is exact in float.
    EXPECT_EQ(run(TESK_GLU_OP_GEGLU, 1.0f, 1.0f), 0.84130859375f);
    // x = 20 is clamped to 7, and the gate 20 is clamped to 7 and shifted to 8.
    const float oai = run(TESK_GLU_OP_SWIGLU_OAI, 20.0f, 20.0f, 1.702f, 7.0f);
    EXPECT_EQ(oai, 7.0f / (1.0f + exp_d(-1.702f * 7.0f)) * 8.0f);
    // x = 1 stays below the limit of 2, while the gate -9 is clamped to -2.
    EXPECT_EQ(run(TESK_GLU_OP_SWIGLU_CLAMP, 1.0f, -9.0f, 0.0f, 2.0f), 1.0f / (1.0f + exp_d(-1.0f)) * -2.0f);
}

TEST(CpuGlu, OddRowsLeaveTheLastElementUnread) {
    Context c;
    tesk_tensor *a = tesk_new_tensor_2d(c.ctx, F32, 9, 2);
    // Each 9-element row holds 1..9, and the ninth element of each row is then set to NaN.
    for (int i = 0; i < 18; i++) ((float *)a->data)[i] = (float)(i % 9 + 1);
    ((float *)a->data)[8] = ((float *)a->data)[17] = std::nanf("");
    tesk_tensor *dst = tesk_reglu(c.ctx, a);
    // REGLU of a 9-wide row gives 4 outputs: x from columns 0..3 and the gate from columns 4..7.
    ASSERT_EQ(dst->ne[0], 4);
    run_alone(tesk_compute_forward_glu, dst);
    for (int r = 0; r < 2; r++)
        for (int k = 0; k < 4; k++) EXPECT_EQ(get(dst, k, r), (float)(k + 1) * (float)(k + 5));
}

TEST(CpuGluDeathTest, RefusesOperandsThatDoNotMatch) {
    Context c;
    tesk_tensor *a = tesk_new_tensor_2d(c.ctx, F32, 9, 2);
    tesk_tensor *dst = tesk_reglu(c.ctx, a);
    // ne[0] is forced to 5 while the rows of 9 give nc = 4.
    dst->ne[0] = 5;
    EXPECT_DEATH(run_alone(tesk_compute_forward_glu, dst), HasSubstr("dst->ne[0] == nc"));
    tesk_tensor *h = tesk_new_tensor_1d(c.ctx, F16, 4);
    EXPECT_DEATH(run_alone(tesk_compute_forward_glu, tesk_swiglu_oai(c.ctx, h, h, 1.0f, 7.0f)),
                 HasSubstr("fatal error"));
    tesk_tensor *bf = tesk_new_tensor_1d(c.ctx, BF16, 4);
    EXPECT_DEATH(run_alone(tesk_compute_forward_glu, tesk_swiglu_clamp(c.ctx, bf, bf, 7.0f)),
                 HasSubstr("fatal error"));
    tesk_tensor *x = tesk_new_tensor_2d(c.ctx, F32, 8, 3);
    tesk_tensor *split = tesk_swiglu_split(c.ctx, x, x);
    split->src[1] = tesk_new_tensor_2d(c.ctx, F16, 8, 3);
    EXPECT_DEATH(run_alone(tesk_compute_forward_glu, split), HasSubstr("src0->type == src1->type"));
    // A gate with fewer rows (or shorter ones) than x would be read past its end.
    tesk_tensor *split2 = tesk_geglu_split(c.ctx, x, x);
    split2->src[1] = tesk_new_tensor_2d(c.ctx, F32, 8, 1);
    EXPECT_DEATH(run_alone(tesk_compute_forward_glu, split2), HasSubstr("tesk_are_same_shape(src0, src1)"));
    // Half results for float operands would be written past a half tensor's end.
    tesk_tensor *split3 = tesk_new_tensor_2d(c.ctx, F16, 8, 3);
    // The GLU op_params are taken from a real split REGLU node. The F16 destination is then wired
    // by hand to F32 operands.
    memcpy(split3->op_params, tesk_reglu_split(c.ctx, x, x)->op_params, sizeof(split3->op_params));
    split3->op = TESK_OP_GLU;
    split3->src[0] = split3->src[1] = x;
    EXPECT_DEATH(run_alone(tesk_compute_forward_glu, split3), HasSubstr("dst->type == src0->type"));
    tesk_tensor *bad = tesk_reglu(c.ctx, a);
    // op_params[0] is set to a value the kernel does not accept.
    bad->op_params[0] = 7;
    EXPECT_DEATH(run_alone(tesk_compute_forward_glu, bad), HasSubstr("fatal error"));
}

// ---- OUT_PROD --------------------------------------------------------------------------------------------

// Σ over i01 in increasing order, one multiply-add per term as the build does.
float out_prod_ref(const std::vector<float> &s0, const tesk_tensor *a, const tesk_tensor *b, int64_t i0,
                   int64_t i1, int64_t i2, int64_t i3) {
    // The broadcast ratios map b's higher dimensions onto a's. When a has ne2 = 2 and b has ne2 =
    // 6, the ratio is 3, so i2 values 0..2 read slice 0 of a and 3..5 read slice 1.
    const int64_t dps2 = b->ne[2] / a->ne[2], dps3 = b->ne[3] / a->ne[3];
    float d = 0.0f;
    // Terms are added in increasing i01, one madd each. With ne1 = 0 the result is 0.
    for (int64_t i01 = 0; i01 < a->ne[1]; i01++) {
        const float x = s0[(size_t)flat(a, i0, i01, i2 / dps2, i3 / dps3)];
        d = madd(x, get(b, i1, i01, i2, i3), d);
    }
    return d;
}

TEST(CpuOutProd, FloatHalfAndQuantizedSources) {
    std::mt19937 rng(kSeed);
    struct Case {
        tesk_type type;
        int64_t a[4], b[4];
        const char *what;
    } cases[] = {
        {F32, {3, 2, 1, 1}, {4, 2, 1, 1}, "small"},
        {F32, {37, 70, 1, 1}, {19, 70, 1, 1}, "two blocks of 32 and six rows"},
        {F32, {9, 33, 2, 1}, {5, 33, 6, 1}, "broadcast over dimension 2"},
        {F32, {8, 40, 1, 2}, {3, 40, 2, 4}, "broadcast over 2 and 3"},
        {F32, {5, 0, 1, 1}, {4, 0, 1, 1}, "no terms"},
        {F16, {11, 35, 2, 1}, {6, 35, 2, 1}, "half"},
        {TESK_TYPE_Q8_0, {64, 12, 1, 1}, {7, 12, 1, 1}, "q8_0"},
        {TESK_TYPE_Q4_K, {256, 5, 1, 1}, {3, 5, 1, 1}, "q4_K"},
        {F32, {13, 45, 1, 1}, {6, 45, 1, 1}, "src1 transposed"},
        {F16, {13, 9, 1, 1}, {6, 9, 1, 1}, "half, src1 transposed"},
    };
    for (const Case &k : cases) {
        Context c;
        tesk_tensor *a = tesk_new_tensor(c.ctx, k.type, 4, k.a);
        // The transposed cases read src1 through a view whose elements lie a row apart.
        const bool transposed = strstr(k.what, "transposed") != nullptr;
        // Transposing a tensor of ne {b1, b0} gives ne {b0, b1}, with consecutive i0 elements one
        // row apart in memory.
        tesk_tensor *b = transposed ? tesk_transpose(c.ctx, tesk_new_tensor_2d(c.ctx, F32, k.b[1], k.b[0]))
                                    : tesk_new_tensor(c.ctx, F32, 4, k.b);
        std::vector<float> s0;
        // s0 holds src0 as floats, indexed through flat. For block types these are the dequantized
        // values the kernel multiplies.
        if (tesk_is_quantized(k.type)) {
            fill_quantized(a, rng);
            s0 = dequantized(a);
        } else {
            fill_random(a, rng);
            // s0 has to list elements in flat order, because out_prod_ref indexes it with flat.
            for_each_index(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                s0.push_back(get(a, i0, i1, i2, i3));
            });
        }
        fill_random(b, rng);
        tesk_tensor *dst = tesk_out_prod(c.ctx, a, b);
        Snapshot inputs;
        inputs.add(a);
        inputs.add(b);
        auto want = [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            return out_prod_ref(s0, a, b, i0, i1, i2, i3);
        };
        for_threads(c.ctx, dst, inputs, [&](int nth) {
            expect_tensor(dst, want, std::string(k.what) + " threads " + std::to_string(nth));
        });
        if (HasFailure()) return;
    }
}

TEST(CpuOutProd, SmallProductByHand) {
    Context c;
    tesk_tensor *a = tesk_new_tensor_2d(c.ctx, F32, 3, 2);
    tesk_tensor *b = tesk_new_tensor_2d(c.ctx, F32, 4, 2);
    // a(i0, i1) = 1 + i0 + 3 * i1 and b(i1, 0) = 1, 10, 100, 1000, with the second row doubled. So
    // dst(0, 0) = 1 * 1 + 4 * 2 = 9 and dst(2, 3) = 3 * 1000 + 6 * 2000 = 15000, both exact in
    // float.
    fill_values(a, {1, 2, 3, 4, 5, 6});
    fill_values(b, {1, 10, 100, 1000, 2, 20, 200, 2000});
    tesk_tensor *dst = tesk_out_prod(c.ctx, a, b);
    tesk_cgraph *graph = tesk_new_graph(c.ctx);
    tesk_build_forward_expand(graph, dst);
    ASSERT_EQ(compute_graph(graph, 3), TESK_STATUS_SUCCESS);
    // dst takes ne0 from src0 and ne1 from src1's ne0.
    ASSERT_EQ(dst->ne[0], 3);
    ASSERT_EQ(dst->ne[1], 4);
    for (int i1 = 0; i1 < 4; i1++)
        for (int i0 = 0; i0 < 3; i0++)
            EXPECT_EQ(get(dst, i0, i1), get(a, i0, 0) * get(b, i1, 0) + get(a, i0, 1) * get(b, i1, 1));
}

TEST(CpuOutProdDeathTest, RefusesWhatItCannotMultiply) {
    Context c;
    std::vector<float> work(64);
    tesk_tensor *h = tesk_new_tensor_3d(c.ctx, F16, 4, 3, 2);
    tesk_tensor *b = tesk_new_tensor_3d(c.ctx, F32, 4, 3, 6);
    // With a half src0 the kernel requires equal dimension 2, so the 2 to 6 broadcast the F32
    // cases use is refused here.
    EXPECT_DEATH(run_alone(tesk_compute_forward_out_prod, tesk_out_prod(c.ctx, h, b), work.data(), 256),
                 HasSubstr("ne02 == ne12"));
    tesk_tensor *q = tesk_new_tensor_2d(c.ctx, TESK_TYPE_Q8_1, 32, 3);
    tesk_tensor *b2 = tesk_new_tensor_2d(c.ctx, F32, 4, 3);
    EXPECT_DEATH(run_alone(tesk_compute_forward_out_prod, tesk_out_prod(c.ctx, q, b2), work.data(), 256),
                 HasSubstr("fatal error"));
    // src1 with fewer terms than src0 would be read past its end.
    tesk_tensor *a = tesk_new_tensor_2d(c.ctx, F32, 4, 3);
    tesk_tensor *node = tesk_out_prod(c.ctx, a, b2);
    // src1 is replaced with a tensor of 2 rows while src0 has 3. The constructor never sees the
    // mismatch, so the kernel has to catch it.
    node->src[1] = tesk_new_tensor_2d(c.ctx, F32, 4, 2);
    EXPECT_DEATH(run_alone(tesk_compute_forward_out_prod, node), HasSubstr("ne11 == ne01"));
}

// ---- SCALE
// -------------------------------------------------------------------------------------------------

TEST(CpuScale, FactorAndBiasInPlaceAndNot) {
    std::mt19937 rng(kSeed);
    const float nan = std::nanf("");
    struct Case {
        tesk_type type;
        float s, b;
    } cases[] = {{F32, 2.0f, 0.0f}, {F32, 0.37f, -0.0f}, {F32, 1.0f, 1.0f}, {F32, 0.3f, 0.7f},
                 {F32, 1.5f, nan},  {BF16, 0.3f, 0.0f},  {BF16, 0.3f, 0.7f}};
    for (const Case &k : cases) {
        for (bool inplace : {false, true}) {
            Context c;
            tesk_tensor *a = tesk_new_tensor_3d(c.ctx, k.type, 45, 7, 3);
            fill_random(a, rng);
            tesk_tensor *dst =
                inplace ? tesk_scale_bias_inplace(c.ctx, a, k.s, k.b) : tesk_scale_bias(c.ctx, a, k.s, k.b);
            Snapshot inputs;
            inputs.add(a);
            std::vector<float> a0;
            // The values are copied before any run, because the in-place variant overwrites a.
            for_each_index(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                a0.push_back(get(a, i0, i1, i2, i3));
            });
            auto want = [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                const float x = a0[(size_t)flat(a, i0, i1, i2, i3)];
                // F32 without a bias is a single multiply. Every other case is one madd, and for
                // BF16 it is rounded to BF16 afterwards by expect_tensor.
                return k.type == F32 && k.b == 0.0f ? x * k.s : madd(x, k.s, k.b);
            };
            const std::string label = std::string(tesk_type_name(k.type)) + " s " + std::to_string(k.s) +
                                      " b " + std::to_string(k.b) + (inplace ? " in place" : "");
            for_threads(c.ctx, dst, inputs, [&](int nth) {
                expect_tensor(dst, want, label + " threads " + std::to_string(nth));
            });
            // Both variants are also run through for_splits with the SCALE kernel called directly.
            for_splits(tesk_compute_forward_scale, dst, inputs,
                       [&](int nth) { expect_tensor(dst, want, label + " split " + std::to_string(nth)); });
            if (HasFailure()) return;
        }
    }
}

TEST(CpuScaleDeathTest, RefusesOtherTypes) {
    Context c;
    EXPECT_DEATH(
        run_alone(tesk_compute_forward_scale, tesk_scale(c.ctx, tesk_new_tensor_1d(c.ctx, F16, 4), 2.0f)),
        HasSubstr("fatal error"));
    tesk_tensor *node = tesk_scale(c.ctx, tesk_new_tensor_1d(c.ctx, F32, 4), 2.0f);
    // src0 is swapped for an 8-element tensor while dst keeps 4.
    node->src[0] = tesk_new_tensor_1d(c.ctx, F32, 8);
    EXPECT_DEATH(run_alone(tesk_compute_forward_scale, node), HasSubstr("tesk_are_same_shape(src0, dst)"));
}

// ---- LEAKY_RELU and SILU_BACK ---------------------------------------------------------------------------

TEST(CpuLeakyReluSiluBack, ValuesAndTypes) {
    std::mt19937 rng(kSeed);
    const float slope = 0.1f;
    for (tesk_type type : {F32, F16}) {
        Context c;
        tesk_tensor *x = tesk_new_tensor_3d(c.ctx, type, 23, 4, 3);
        tesk_tensor *dy = tesk_new_tensor_3d(c.ctx, type, 23, 4, 3);
        fill_random(x, rng, -30.0f, 30.0f);
        fill_random(dy, rng);
        set(x, 0, 0, 0, 0, -2.0f);
        set(x, 1, 0, 0, 0, 0.0f);
        set(x, 2, 0, 0, 0, 3.0f);
        set(x, 3, 0, 0, 0, std::nanf(""));
        set(x, 4, 0, 0, 0, 40.0f);
        tesk_tensor *lr = tesk_leaky_relu(c.ctx, x, slope, false);
        tesk_tensor *sb = tesk_silu_back(c.ctx, dy, x);
        Snapshot inputs;
        inputs.add(x);
        inputs.add(dy);
        auto want_lr = [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            const float v = get(x, i0, i1, i2, i3);
            // The positive part plus the slope times the negative part. NaN fails both comparisons
            // and gives +0, as checked below.
            return (v > 0 ? v : 0.0f) + slope * (v < 0 ? v : 0.0f);
        };
        auto want_sb = [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            const float v = get(x, i0, i1, i2, i3);
            const float s = 1.0f / (1.0f + exp_d(-v));
            // dy * s * (1 + x * (1 - s)), in this grouping, with the last step as one madd. At x =
            // 0, s = 0.5 and the result is dy / 2. At x = 40, s rounds to 1 in float, so the
            // result is close to dy.
            return (get(dy, i0, i1, i2, i3) * s) * madd(v, 1.0f - s, 1.0f);
        };
        const std::string t = tesk_type_name(type);
        for_threads(c.ctx, lr, inputs, [&](int nth) {
            expect_tensor(lr, want_lr, "leaky " + t + " threads " + std::to_string(nth));
        });
        for_splits(tesk_compute_forward_leaky_relu, lr, inputs, [&](int nth) {
            expect_tensor(lr, want_lr, "leaky " + t + " split " + std::to_string(nth));
        });
        for_threads(c.ctx, sb, inputs, [&](int nth) {
            expect_tensor(sb, want_sb, "silu_back " + t + " threads " + std::to_string(nth));
        });
        if (type == F32) {
            // -2 * 0.1 is -0.2 only up to the rounding of 0.1, so that one is compared with a
            // tolerance.
            EXPECT_NEAR(get(lr, 0), -0.2f, 1e-7f);
            EXPECT_EQ(get(lr, 1), 0.0f);
            EXPECT_EQ(get(lr, 2), 3.0f);
            EXPECT_EQ(bits(get(lr, 3)), 0u);
            EXPECT_EQ(get(sb, 1), get(dy, 1) / 2.0f);
            EXPECT_NEAR(get(sb, 4), get(dy, 4), 1e-6f);
        }
    }
}

TEST(CpuLeakyReluSiluBackDeathTest, RefusesOperandsThatDoNotMatch) {
    Context c;
    tesk_tensor *x = tesk_new_tensor_2d(c.ctx, F32, 8, 4);
    // A BF16 gradient with an F32 x is refused with a fatal error.
    EXPECT_DEATH(run_alone(tesk_compute_forward_silu_back,
                           tesk_silu_back(c.ctx, tesk_new_tensor_2d(c.ctx, BF16, 8, 4), x)),
                 HasSubstr("fatal error"));
    EXPECT_DEATH(run_alone(tesk_compute_forward_silu_back,
                           tesk_silu_back(c.ctx, x, tesk_new_tensor_2d(c.ctx, F32, 8, 2))),
                 HasSubstr("tesk_are_same_shape(src0, other)"));
    EXPECT_DEATH(run_alone(tesk_compute_forward_silu_back,
                           tesk_silu_back(c.ctx, x, tesk_new_tensor_2d(c.ctx, F16, 8, 4))),
                 HasSubstr("other->type == src0->type"));
    tesk_tensor *lr = tesk_leaky_relu(c.ctx, x, 0.1f, false);
    // src0 is swapped for an 8 by 9 tensor while dst stays 8 by 4.
    lr->src[0] = tesk_new_tensor_2d(c.ctx, F32, 8, 9);
    EXPECT_DEATH(run_alone(tesk_compute_forward_leaky_relu, lr), HasSubstr("tesk_are_same_shape(src0, dst)"));
    // A transposed x does not have contiguous rows, and the kernel refuses it.
    EXPECT_DEATH(run_alone(tesk_compute_forward_leaky_relu,
                           tesk_leaky_relu(c.ctx, tesk_transpose(c.ctx, x), 0.1f, false)),
                 HasSubstr("tesk_is_contiguous_rows(src0)"));
}

// ---- rows against their twins
// --------------------------------------------------------------------------------

TEST(CpuElementwiseRows, VectorRowsMatchTheirTwinsBitForBit) {
    std::mt19937 rng(kSeed);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    // Lengths cover zero, lengths below 8, exact multiples of 8 and 32, and lengths one past or
    // short of them.
    for (int64_t n : {0, 1, 5, 8, 31, 32, 33, 64, 95, 200}) {
        // xs is the byte distance between the 32 rows of x: n + 3 floats.
        const int64_t xs = (n + 3) * 4;  // rows apart
        // y0 has one element past n. Every memcmp covers it too, so a write beyond n that differs
        // between versions is caught.
        std::vector<float> x((size_t)(32 * (n + 3))), v(64), y0((size_t)n + 1);
        for (auto &e : x) e = dist(rng);
        for (auto &e : v) e = dist(rng);
        for (auto &e : y0) e = dist(rng);
        std::vector<float> got = y0, want = y0;
        // Adds 32 rows of x, each scaled by one entry of v, into y. The singles loop below reads
        // v[2k], which matches the 8-byte stride passed here.
        tesk_vec_mad_rows_f32(n, xs, 8, got.data(), x.data(), v.data());
        tesk_vec_mad_rows_f32_generic(n, xs, 8, want.data(), x.data(), v.data());
        EXPECT_EQ(0, memcmp(got.data(), want.data(), got.size() * 4)) << "mad rows n " << n;
        // The 32 rows as 32 single multiply-adds in a row.
        std::vector<float> single = y0;
        for (int k = 0; k < 32; k++)
            tesk_vec_mad1_f32_generic(n, single.data(), x.data() + k * (n + 3), v[(size_t)(2 * k)]);
        EXPECT_EQ(0, memcmp(single.data(), want.data(), want.size() * 4)) << "mad rows as singles n " << n;

        got = y0, want = y0;
        tesk_vec_mad1_f32(n, got.data(), x.data(), 0.7f);
        tesk_vec_mad1_f32_generic(n, want.data(), x.data(), 0.7f);
        EXPECT_EQ(0, memcmp(got.data(), want.data(), got.size() * 4)) << "mad1 n " << n;

        got = y0, want = y0;
        tesk_vec_scale_f32(n, got.data(), 0.3f);
        tesk_vec_scale_f32_generic(n, want.data(), 0.3f);
        EXPECT_EQ(0, memcmp(got.data(), want.data(), got.size() * 4)) << "scale n " << n;

        got = y0, want = y0;
        tesk_vec_scale_bias_f32(n, got.data(), x.data(), 0.3f, -1.25f);
        tesk_vec_scale_bias_f32_generic(n, want.data(), x.data(), 0.3f, -1.25f);
        EXPECT_EQ(0, memcmp(got.data(), want.data(), got.size() * 4)) << "scale bias n " << n;
        // The generic scale-bias has to equal one madd per element, so it rounds the way the
        // build's madd does.
        for (int64_t i = 0; i < n; i++)
            ASSERT_TRUE(same_value(want[(size_t)i], madd(x[(size_t)i], 0.3f, -1.25f)));
    }
}

}  // namespace
