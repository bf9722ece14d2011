// The CPU copy kernels (DUP, CPY, CONT): every pair of plain types, quantizing
// and dequantizing copies and raw block copies, over source and destination
// layouts that are dense, transposed, permuted or padded, for 1 to 8 threads,
// each result checked byte for byte against a flat-order scalar reference.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cpu_compute.h"
#include "kernel_fixture.h"
#include "ops-layout.h"
#include "type-traits.h"

using ::testing::HasSubstr;

namespace {

// The four ways make_layout can place a tensor of given extents in memory over a base tensor.
enum Layout { DENSE, TRANSPOSED, PERMUTED, PADDED };

// The array is indexed by the enum value, so its order must follow the enum.
const char *layout_name(Layout l) {
    static const char *names[] = {"dense", "transposed", "permuted", "padded"};
    return names[l];
}

// A tensor of extents ne laid out as asked over a new base tensor.
tesk_tensor *make_layout(tesk_context *ctx, tesk_type type, const int64_t ne[4], Layout l,
                         tesk_tensor **base) {
    // Block size of the type; 1 for plain types.
    const int64_t bs = tesk_blck_size(type);
    switch (l) {
        case DENSE:
            *base = tesk_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
            // In the dense layout the base itself is the tensor.
            return *base;
        case TRANSPOSED:
            *base = tesk_new_tensor_4d(ctx, type, ne[1], ne[0], ne[2], ne[3]);
            // The base has extents 0 and 1 swapped, so transposing it gives the requested extents,
            // but stepping along axis 0 now moves a whole base row.
            return tesk_transpose(ctx, *base);
        case PERMUTED:
            *base = tesk_new_tensor_4d(ctx, type, ne[0], ne[2], ne[1], ne[3]);
            // The base has extents 1 and 2 swapped, and the permute puts them back, leaving axes 1
            // and 2 with exchanged strides.
            return tesk_permute(ctx, *base, 0, 2, 1, 3);
        case PADDED: {
            // Rows longer than the view and one spare row per plane; the view
            // starts one element (block) in.
            const int64_t pad = bs == 1 ? 3 : bs;
            *base = tesk_new_tensor_4d(ctx, type, ne[0] + pad, ne[1] + 1, ne[2], ne[3]);
            // The view reuses the base's row, plane and batch strides and starts tesk_type_size
            // bytes in, which is one block for block types. For F32 with ne0 = 17 the base rows
            // hold 20 elements, and the view covers elements 1..17 of each row.
            return tesk_view_4d(ctx, *base, ne[0], ne[1], ne[2], ne[3], (*base)->nb[1], (*base)->nb[2],
                                (*base)->nb[3], tesk_type_size(type));
        }
    }
    // Reached only by values outside the enum.
    return nullptr;
}

// Writes the float v into a plain-typed element the way the copy converts it.
void store_converted(tesk_type type, char *p, float v) {
    // Only the four plain types are handled; any other type aborts the test.
    switch (type) {
        case TESK_TYPE_F32:
            memcpy(p, &v, 4);
            break;
        case TESK_TYPE_F16: {
            const uint16_t h = kt::f32_to_half(v);
            memcpy(p, &h, 2);
            break;
        }
        case TESK_TYPE_BF16: {
            const uint16_t h = kt::f32_to_bf16(v);
            memcpy(p, &h, 2);
            break;
        }
        case TESK_TYPE_I32: {
            // For example, -1.7 becomes -1 and 2.9 becomes 2, as the edge-value test expects.
            const int32_t i = (int32_t)v;  // truncation toward zero
            memcpy(p, &i, 4);
            break;
        }
        default:
            abort();
    }
}

// Byte offset of element c of view inside base: the view's own starting offset plus the strided
// position. For the padded F32 view, c = (0, 1, 0, 0) gives 4 + nb[1].
size_t offset_in_base(const tesk_tensor *view, const tesk_tensor *base, const int64_t c[4]) {
    return (size_t)((const char *)view->data - (const char *)base->data) + c[0] * view->nb[0] +
           c[1] * view->nb[1] + c[2] * view->nb[2] + c[3] * view->nb[3];
}

// Computes out for 1..8 threads, the target's base reset to a sentinel before
// each run, and compares the base's bytes with the expected ones.
void check_threads(tesk_context *ctx, tesk_tensor *out, tesk_tensor *target_base,
                   const std::vector<uint8_t> &expected, const std::string &what) {
    // One graph is reused for all thread counts.
    tesk_cgraph *gf = kt::graph_of(ctx, out);
    for (int nth = 1; nth <= 8; nth++) {
        // The whole base, not only the view, is reset to 0xA5. Bytes outside the view must
        // therefore still read 0xA5, and any view byte the copy failed to write shows up as 0xA5.
        kt::fill_bytes(target_base, 0xA5);
        ASSERT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
        const std::vector<uint8_t> got = kt::bytes_of(target_base);
        ASSERT_EQ(got.size(), expected.size());
        // The scan finds the first differing byte, so a failure reports its index rather than just
        // "differs".
        size_t first = 0;
        while (first < got.size() && got[first] == expected[first]) first++;
        ASSERT_EQ(first, got.size()) << what << ", " << nth << " threads: first differing byte";
    }
}

// ---- plain types --------------------------------------------------------------------------

struct PlainCase {
    // The source and destination must hold the same number of elements; their extents may differ,
    // because elements pair up in flat order. For example, a 4 x 3 source fills a 12-element row.
    tesk_type src, dst;
    int64_t sne[4];
    Layout sl;
    int64_t dne[4];
    Layout dl;
};

// Covers same-type copies, each conversion between F32, F16 and BF16 in both directions, and F32
// to and from I32, each over several pairings of source and destination layouts, including
// reshaping ones.
const PlainCase kPlainCases[] = {
    {TESK_TYPE_F32, TESK_TYPE_F32, {4, 3, 1, 1}, DENSE, {12, 1, 1, 1}, DENSE},
    {TESK_TYPE_F32, TESK_TYPE_F32, {4, 3, 1, 1}, DENSE, {4, 3, 1, 1}, TRANSPOSED},
    {TESK_TYPE_F32, TESK_TYPE_F32, {33, 5, 2, 1}, PERMUTED, {33, 5, 2, 1}, DENSE},
    {TESK_TYPE_F32, TESK_TYPE_F32, {17, 4, 3, 2}, PADDED, {34, 6, 2, 1}, PADDED},
    {TESK_TYPE_F16, TESK_TYPE_F16, {9, 7, 3, 1}, TRANSPOSED, {9, 7, 3, 1}, PADDED},
    {TESK_TYPE_BF16, TESK_TYPE_BF16, {5, 11, 3, 3}, PERMUTED, {55, 9, 1, 1}, DENSE},
    {TESK_TYPE_I32, TESK_TYPE_I32, {1, 1, 1, 1}, DENSE, {1, 1, 1, 1}, PADDED},
    {TESK_TYPE_F32, TESK_TYPE_F16, {33, 5, 2, 1}, DENSE, {33, 5, 2, 1}, DENSE},
    {TESK_TYPE_F32, TESK_TYPE_F16, {130, 4, 1, 1}, PERMUTED, {130, 4, 1, 1}, DENSE},
    {TESK_TYPE_F32, TESK_TYPE_F16, {33, 5, 2, 1}, DENSE, {55, 6, 1, 1}, PADDED},
    {TESK_TYPE_F32, TESK_TYPE_F16, {7, 13, 2, 1}, TRANSPOSED, {7, 13, 2, 1}, TRANSPOSED},
    {TESK_TYPE_F32, TESK_TYPE_F16, {1, 9, 1, 1}, DENSE, {9, 1, 1, 1}, DENSE},
    {TESK_TYPE_F16, TESK_TYPE_F32, {65, 3, 2, 2}, DENSE, {65, 3, 2, 2}, DENSE},
    {TESK_TYPE_F16, TESK_TYPE_F32, {16, 5, 3, 1}, TRANSPOSED, {40, 6, 1, 1}, PADDED},
    {TESK_TYPE_F32, TESK_TYPE_BF16, {31, 3, 1, 2}, DENSE, {31, 3, 1, 2}, DENSE},
    {TESK_TYPE_F32, TESK_TYPE_BF16, {31, 3, 1, 2}, PADDED, {31, 3, 1, 2}, TRANSPOSED},
    {TESK_TYPE_BF16, TESK_TYPE_F32, {40, 3, 1, 1}, DENSE, {40, 3, 1, 1}, DENSE},
    {TESK_TYPE_BF16, TESK_TYPE_F32, {8, 3, 5, 1}, PERMUTED, {8, 3, 5, 1}, PADDED},
    {TESK_TYPE_F16, TESK_TYPE_BF16, {19, 4, 2, 1}, DENSE, {19, 4, 2, 1}, TRANSPOSED},
    {TESK_TYPE_BF16, TESK_TYPE_F16, {19, 4, 2, 1}, TRANSPOSED, {19, 4, 2, 1}, DENSE},
    {TESK_TYPE_F32, TESK_TYPE_I32, {23, 3, 1, 1}, DENSE, {23, 3, 1, 1}, DENSE},
    {TESK_TYPE_F32, TESK_TYPE_I32, {23, 3, 1, 1}, TRANSPOSED, {23, 3, 1, 1}, PADDED},
    {TESK_TYPE_I32, TESK_TYPE_F32, {23, 3, 2, 1}, PERMUTED, {23, 6, 1, 1}, DENSE},
};

TEST(CpuCopy, PlainTypesFollowFlatOrderForEveryLayoutAndThreadCount) {
    std::mt19937 rng(7);
    for (const PlainCase &pc : kPlainCases) {
        kt::Ctx ctx;
        tesk_tensor *sbase, *tbase;
        tesk_tensor *src = make_layout(ctx, pc.src, pc.sne, pc.sl, &sbase);
        tesk_tensor *target = make_layout(ctx, pc.dst, pc.dne, pc.dl, &tbase);
        kt::fill_uniform(src, rng, -70.0f, 70.0f);

        tesk_tensor *out;
        // When the types match, the destination is dense and the first two extents agree, the copy
        // is made with CONT. Its node owns its result, so that node replaces both the target and
        // the base that is checked.
        if (pc.src == pc.dst && pc.dl == DENSE && pc.dne[0] == pc.sne[0] && pc.dne[1] == pc.sne[1]) {
            // The same-type copy reached through CONT, whose node is its own target.
            out = tesk_cont(ctx, src);
            tbase = out;
            target = out;
        } else {
            out = tesk_cpy(ctx, src, target);
        }

        // The expected image starts as the sentinel bytes, and only the bytes of the view's
        // elements are overwritten below.
        kt::fill_bytes(tbase, 0xA5);
        std::vector<uint8_t> expected = kt::bytes_of(tbase);
        // The k-th element of the source in flat order goes to the k-th element of the target in
        // flat order; kt::coords turns a flat index into the four coordinates of that tensor.
        for (int64_t k = 0; k < tesk_nelements(src); k++) {
            int64_t sc[4], dc[4];
            kt::coords(src, k, sc);
            kt::coords(target, k, dc);
            char *p = (char *)expected.data() + offset_in_base(target, tbase, dc);
            // Same-type copies move the element's raw bytes; copies between types go through the
            // float value and the scalar conversion rule.
            if (pc.src == pc.dst) {
                memcpy(p, kt::elem_addr(src, sc[0], sc[1], sc[2], sc[3]), tesk_type_size(pc.src));
            } else {
                store_converted(pc.dst, p, kt::get_f(src, sc[0], sc[1], sc[2], sc[3]));
            }
        }
        char what[160];
        snprintf(what, sizeof what, "%s %s -> %s %s", tesk_type_name(pc.src), layout_name(pc.sl),
                 tesk_type_name(pc.dst), layout_name(pc.dl));
        check_threads(ctx, out, tbase, expected, what);
    }
}

// The CPY of a decoder step: keys appended to a flat F16 cache, values
// written transposed into a [n_ctx] x n_state cache at column n_past.
TEST(CpuCopy, KeyAndValueCacheWritesLandInTheirSlots) {
    // Each of the two CPY nodes writes into a view of a cache, and the cache slots outside the
    // views must stay untouched.
    kt::Ctx ctx;
    std::mt19937 rng(3);
    const int64_t n_ctx = 10, n_state = 24, n_tok = 3, n_past = 4;
    tesk_tensor *kc = tesk_new_tensor_1d(ctx, TESK_TYPE_F16, n_ctx * n_state);
    tesk_tensor *vc = tesk_new_tensor_1d(ctx, TESK_TYPE_F16, n_ctx * n_state);
    tesk_tensor *kcur = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, n_state, n_tok);
    tesk_tensor *vcur = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, n_state, n_tok);
    kt::fill_uniform(kcur, rng);
    kt::fill_uniform(vcur, rng);

    // The key view starts n_past * n_state halves in and covers n_tok * n_state halves, so tokens
    // follow the ones already cached.
    tesk_tensor *kview = tesk_view_1d(ctx, kc, n_tok * n_state, n_past * n_state * sizeof(tesk_fp16_t));
    // The value view is n_tok wide and n_state tall, with rows n_ctx halves apart and starting
    // n_past halves in, so element (t, s) lands at s * n_ctx + n_past + t.
    tesk_tensor *vview =
        tesk_view_2d(ctx, vc, n_tok, n_state, n_ctx * sizeof(tesk_fp16_t), n_past * sizeof(tesk_fp16_t));
    // Both copies are computed in one graph run.
    tesk_cgraph *gf = tesk_new_graph(ctx);
    tesk_build_forward_expand(gf, tesk_cpy(ctx, kcur, kview));
    tesk_build_forward_expand(gf, tesk_cpy(ctx, tesk_transpose(ctx, vcur), vview));

    for (int nth = 1; nth <= 8; nth++) {
        // Both caches are zeroed before each run, so every slot outside the views must still read
        // 0 afterwards.
        kt::fill_bytes(kc, 0);
        kt::fill_bytes(vc, 0);
        ASSERT_EQ(kt::run(gf, nth), TESK_STATUS_SUCCESS);
        const uint16_t *k = (const uint16_t *)kc->data;
        const uint16_t *v = (const uint16_t *)vc->data;
        for (int64_t i = 0; i < n_ctx * n_state; i++) {
            // j is the index into kcur: with n_past = 4 and n_state = 24, slot 96 takes kcur[0],
            // and slot 168 is the first unwritten slot after the new keys.
            const int64_t j = i - n_past * n_state;
            const uint16_t want =
                (j >= 0 && j < n_tok * n_state) ? kt::f32_to_half(((float *)kcur->data)[j]) : 0;
            ASSERT_EQ(k[i], want) << "key slot " << i << ", " << nth << " threads";
        }
        for (int64_t s = 0; s < n_state; s++) {
            for (int64_t t = 0; t < n_ctx; t++) {
                const bool written = t >= n_past && t < n_past + n_tok;
                // Row s, column t of the value cache holds vcur's element (s, t - n_past), which
                // is the transposed write.
                const uint16_t want = written ? kt::f32_to_half(kt::get_f(vcur, s, t - n_past)) : 0;
                ASSERT_EQ(v[s * n_ctx + t], want) << "value " << s << "," << t << ", " << nth << " threads";
            }
        }
    }
}

// ---- conversion edge values -----------------------------------------------------------------

TEST(CpuCopy, ConversionEdgeValues) {
    // Edge values for the half and bfloat16 conversions; the last two are also cast to I32.
    kt::Ctx ctx;
    const float values[] = {65520.0f,
                            65519.0f,
                            kt::f32_from_bits(0xFFC00001u),  // NaN with the sign bit
                            ldexpf(1.0f, -25),
                            ldexpf(1.0f, -24),
                            ldexpf(1.0f, -25) * 1.0001f,
                            -0.0f,
                            INFINITY,
                            -INFINITY,
                            1.0f + ldexpf(1.0f, -8),
                            1.0f + 3 * ldexpf(1.0f, -8),
                            kt::f32_from_bits(0x7F800001u),  // signalling NaN
                            -1.7f,
                            2.9f};
    const int n = sizeof(values) / sizeof(values[0]);
    tesk_tensor *x = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, n);
    memcpy(x->data, values, sizeof(values));
    tesk_tensor *h = tesk_cast(ctx, x, TESK_TYPE_F16);
    tesk_tensor *b = tesk_cast(ctx, x, TESK_TYPE_BF16);
    tesk_tensor *xi = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 2);
    memcpy(xi->data, &values[n - 2], 2 * sizeof(float));
    // Only the last two values, -1.7 and 2.9, are cast to I32.
    tesk_tensor *i = tesk_cast(ctx, xi, TESK_TYPE_I32);
    tesk_cgraph *gf = tesk_new_graph(ctx);
    tesk_build_forward_expand(gf, h);
    tesk_build_forward_expand(gf, b);
    tesk_build_forward_expand(gf, i);
    // Two threads share the three casts.
    ASSERT_EQ(kt::run(gf, 2), TESK_STATUS_SUCCESS);

    const uint16_t *hv = (const uint16_t *)h->data;
    EXPECT_EQ(hv[0], 0x7C00);  // past the half range
    EXPECT_EQ(hv[1], 0x7BFF);  // 65504, the largest half
    EXPECT_EQ(hv[2], 0xFE00);
    EXPECT_EQ(hv[3], 0x0000);  // a tie rounds to the even zero
    EXPECT_EQ(hv[4], 0x0001);  // the smallest subnormal
    // 2^-25 * 1.0001 lies just above the tie, so it rounds up to the same smallest subnormal.
    EXPECT_EQ(hv[5], 0x0001);
    // Negative zero keeps its sign bit.
    EXPECT_EQ(hv[6], 0x8000);
    EXPECT_EQ(hv[7], 0x7C00);
    EXPECT_EQ(hv[8], 0xFC00);
    EXPECT_EQ(hv[11], 0x7E00);
    const uint16_t *bv = (const uint16_t *)b->data;
    EXPECT_EQ(bv[9], 0x3F80);   // 1 + 2^-8 ties to 1.0
    EXPECT_EQ(bv[10], 0x3F82);  // 1 + 3 * 2^-8 ties to 1 + 2^-6
    EXPECT_EQ(bv[11], 0x7FC0);  // upper half with 0x0040 set
    EXPECT_EQ(bv[2], 0xFFC0);
    const int32_t *iv = (const int32_t *)i->data;
    // The integer cast truncates toward zero instead of rounding to nearest.
    EXPECT_EQ(iv[0], -1);
    EXPECT_EQ(iv[1], 2);
}

// The vector forms of the F32 to F16 row give the bits of the scalar rule on
// a sweep of bit patterns that crosses every exponent, both signs, the
// subnormal and overflow edges and NaNs.
TEST(CpuCopy, HalfRowFormsAgreeBitForBit) {
    // The step of 4099 visits about a million patterns spread over the whole 32-bit range.
    std::vector<float> x;
    for (uint64_t u = 0; u < (1ull << 32); u += 4099) x.push_back(kt::f32_from_bits((uint32_t)u));
    const uint32_t edges[] = {0x477FF000u, 0x477FEFFFu, 0x477FE000u, 0x33000000u, 0x33000001u, 0x33800000u,
                              0x387FC000u, 0x387FE000u, 0x38800000u, 0x7F800000u, 0x7F800001u, 0x7FC00000u,
                              0xFF800001u, 0xFFFFFFFFu, 0x80000000u, 0x00000001u, 0x3F800000u, 0x3F801000u};
    for (uint32_t e : edges) {
        // Each edge pattern is tested with its neighbours two below and two above; unsigned
        // wraparound turns 0x00000001 - 2 into 0xFFFFFFFF.
        for (int d = -2; d <= 2; d++) x.push_back(kt::f32_from_bits(e + (uint32_t)d));
    }
    const int64_t n = (int64_t)x.size();
    // The outputs have one spare slot, so position len always exists to hold the sentinel, even
    // for the full-length span.
    std::vector<tesk_fp16_t> a(n + 1), g(n + 1), s(n + 1);
    // Whole rows and short ones (vector tails only), from the start and from
    // the edge patterns at the end (NaNs, infinities, the subnormal edge);
    // the value after each row must stay as it was.
    struct Span {
        int64_t start, len;
    };
    // The full row and rows shortened by 1 and by 5 leave different tail lengths after the vector
    // part.
    std::vector<Span> spans = {{0, n}, {0, n - 1}, {0, n - 5}};
    for (int64_t len : {1, 2, 3, 5, 7, 13, 29}) {
        spans.push_back({0, len});
        // Starting at n - 47 places the short rows inside the edge patterns appended last, since
        // those take up 18 * 5 = 90 values at the end.
        spans.push_back({n - 47, len});
    }
    for (const Span &sp : spans) {
        const float *in = x.data() + sp.start;
        const int64_t len = sp.len;
        // The sentinel goes right after the row in all three outputs; any write past the row
        // changes it.
        a[len] = g[len] = s[len] = 0x1234;
        // The dispatching form, the generic form and the SSE form each must match kt::f32_to_half
        // element by element.
        tesk_cpu_copy_row_f32_f16(in, a.data(), len);
        tesk_cpu_copy_row_f32_f16_generic(in, g.data(), len);
        tesk_cpu_copy_row_f32_f16_sse(in, s.data(), len);
        for (int64_t i = 0; i < len; i++) {
            const uint16_t want = kt::f32_to_half(in[i]);
            ASSERT_EQ(g[i], want) << "generic, bits " << std::hex << kt::f32_bits(in[i]);
            ASSERT_EQ(a[i], want) << "vector, len " << std::dec << len << " bits " << std::hex
                                  << kt::f32_bits(in[i]);
            ASSERT_EQ(s[i], want) << "sse, len " << std::dec << len << " bits " << std::hex
                                  << kt::f32_bits(in[i]);
        }
        ASSERT_EQ(a[len], 0x1234) << "vector wrote past a row of " << len;
        ASSERT_EQ(s[len], 0x1234) << "sse wrote past a row of " << len;
        ASSERT_EQ(g[len], 0x1234);
    }
}

// ---- quantizing and dequantizing copies ------------------------------------------------------

struct QuantCase {
    // A source of extents ne in layout sl is copied into a dense destination of the same extents.
    tesk_type src, dst;
    int64_t ne[4];
    Layout sl;
};

// Besides block types, two cases copy into I32, and they also go through the destination's
// from_float converter.
const QuantCase kToQuant[] = {
    {TESK_TYPE_F32, TESK_TYPE_Q8_0, {64, 2, 1, 1}, DENSE},
    {TESK_TYPE_F32, TESK_TYPE_Q8_0, {96, 5, 3, 1}, PERMUTED},
    {TESK_TYPE_F16, TESK_TYPE_Q4_0, {64, 3, 2, 1}, DENSE},
    {TESK_TYPE_BF16, TESK_TYPE_Q5_1, {32, 7, 1, 2}, PADDED},
    {TESK_TYPE_F32, TESK_TYPE_Q4_K, {256, 3, 2, 1}, DENSE},
    {TESK_TYPE_F16, TESK_TYPE_Q6_K, {256, 2, 1, 1}, PERMUTED},
    {TESK_TYPE_F32, TESK_TYPE_IQ4_NL, {64, 5, 1, 1}, DENSE},
    {TESK_TYPE_F32, TESK_TYPE_Q8_1, {32, 9, 1, 1}, DENSE},
    {TESK_TYPE_F16, TESK_TYPE_I32, {21, 4, 1, 1}, PERMUTED},
    {TESK_TYPE_BF16, TESK_TYPE_I32, {21, 4, 1, 1}, DENSE},
};

TEST(CpuCopy, QuantizingCopiesWriteWholeRowsInFlatOrder) {
    std::mt19937 rng(11);
    for (const QuantCase &qc : kToQuant) {
        // The row converter comes from the destination type's CPU traits, the same source the test
        // uses to build its expected bytes.
        const tesk_from_float_t from_float = tesk_get_type_traits_cpu(qc.dst)->from_float;
        // A type without a converter in this build is skipped rather than failed.
        if (from_float == nullptr) {
            // Refused by the kernel; the refusal has its own test.
            printf("note: no CPU row converter into %s in this build\n", tesk_type_name(qc.dst));
            continue;
        }
        kt::Ctx ctx;
        tesk_tensor *sbase;
        tesk_tensor *src = make_layout(ctx, qc.src, qc.ne, qc.sl, &sbase);
        kt::fill_uniform(src, rng, -30.0f, 30.0f);
        tesk_tensor *target = tesk_new_tensor_4d(ctx, qc.dst, qc.ne[0], qc.ne[1], qc.ne[2], qc.ne[3]);
        tesk_tensor *out = tesk_cpy(ctx, src, target);

        // The destination is dense, so row r starts r * rs bytes in, where rs is the encoded size
        // of one row.
        const size_t rs = tesk_row_size(qc.dst, qc.ne[0]);
        std::vector<uint8_t> expected(tesk_nbytes(target));
        std::vector<float> row(qc.ne[0]);
        for (int64_t r = 0; r < tesk_nrows(src); r++) {
            int64_t c[4];
            // The coordinates of flat index r * ne0 name the first element of source row r.
            // Reading along axis 0 from there gathers the row in logical order, whatever the
            // source layout.
            kt::coords(src, r * qc.ne[0], c);
            for (int64_t j = 0; j < qc.ne[0]; j++) row[j] = kt::get_f(src, j, c[1], c[2], c[3]);
            // Rows are encoded one at a time, so the expected bytes are what the converter makes
            // of each whole row.
            from_float(row.data(), expected.data() + r * rs, qc.ne[0]);
        }
        char what[96];
        snprintf(what, sizeof what, "%s %s -> %s", tesk_type_name(qc.src), layout_name(qc.sl),
                 tesk_type_name(qc.dst));
        // The dense target is its own base, so the whole tensor is compared.
        check_threads(ctx, out, target, expected, what);
    }
}

// Random rows quantized into every row of a base tensor of the type.
void fill_quantized(tesk_tensor *base, std::mt19937 &rng) {
    // Values in [-3, 3] are encoded with the type's reference row converter.
    std::uniform_real_distribution<float> d(-3.0f, 3.0f);
    std::vector<float> row(base->ne[0]);
    for (int64_t r = 0; r < tesk_nrows(base); r++) {
        for (float &v : row) v = d(rng);
        int64_t c[4];
        kt::coords(base, r * base->ne[0], c);
        // Each row is written at the address of its first element, so a base with padded rows gets
        // every row encoded where it belongs.
        tesk_get_type_traits(base->type)
            ->from_float_ref(row.data(), kt::elem_addr(base, 0, c[1], c[2], c[3]), base->ne[0]);
    }
}

// The source is a dense block-typed tensor; the F32 destination may have other extents and a
// different layout, as long as the element counts match.
struct DequantCase {
    tesk_type src;
    int64_t sne[4];
    int64_t dne[4];
    Layout dl;
};

// Covers several block types, dense and padded destinations, and reshapes that change the row
// length.
const DequantCase kFromQuant[] = {
    {TESK_TYPE_Q4_0, {64, 3, 2, 1}, {64, 3, 2, 1}, DENSE},
    {TESK_TYPE_Q4_0, {96, 1, 1, 1}, {48, 2, 1, 1}, DENSE},  // the second block spans two rows
    {TESK_TYPE_Q8_0, {64, 3, 2, 1}, {32, 6, 2, 1}, PADDED},
    {TESK_TYPE_Q4_K, {256, 2, 3, 1}, {256, 2, 3, 1}, PADDED},
    {TESK_TYPE_Q5_0, {32, 8, 1, 1}, {64, 2, 2, 1}, PADDED},
    {TESK_TYPE_IQ4_XS, {256, 3, 1, 1}, {768, 1, 1, 1}, DENSE},
    {TESK_TYPE_MXFP4, {64, 5, 1, 1}, {64, 5, 1, 1}, PADDED},
};

TEST(CpuCopy, DequantizingCopiesPlaceBlocksInFlatOrder) {
    std::mt19937 rng(5);
    for (const DequantCase &dc : kFromQuant) {
        kt::Ctx ctx;
        tesk_tensor *src = tesk_new_tensor_4d(ctx, dc.src, dc.sne[0], dc.sne[1], dc.sne[2], dc.sne[3]);
        fill_quantized(src, rng);
        tesk_tensor *tbase;
        tesk_tensor *target = make_layout(ctx, TESK_TYPE_F32, dc.dne, dc.dl, &tbase);
        tesk_tensor *out = tesk_cpy(ctx, src, target);

        // The dense source is decoded in one call into its flat sequence of floats.
        const int64_t n = tesk_nelements(src);
        std::vector<float> flat(n);
        tesk_get_type_traits(dc.src)->to_float(src->data, flat.data(), n);
        kt::fill_bytes(tbase, 0xA5);
        std::vector<uint8_t> expected = kt::bytes_of(tbase);
        for (int64_t k = 0; k < n; k++) {
            int64_t c[4];
            kt::coords(target, k, c);
            // Each 4-byte float is placed at the destination coordinate of the same flat index.
            memcpy(expected.data() + offset_in_base(target, tbase, c), &flat[k], 4);
        }
        check_threads(ctx, out, tbase, expected,
                      std::string(tesk_type_name(dc.src)) + " -> f32 " + layout_name(dc.dl));
    }
}

// Blocks of one type move as raw bytes, whatever the row spacing.
TEST(CpuCopy, SameTypeBlockCopiesKeepTheBytes) {
    std::mt19937 rng(9);
    const int64_t ne[4] = {64, 4, 3, 1};
    for (tesk_type type : {TESK_TYPE_Q4_0, TESK_TYPE_Q6_K}) {
        kt::Ctx ctx;
        // Q6_K rows take 256 elements; the other type uses 64.
        const int64_t e[4] = {type == TESK_TYPE_Q6_K ? 256 : ne[0], ne[1], ne[2], ne[3]};
        tesk_tensor *sbase, *tbase;
        // The source is padded, so its rows sit one block in and are spaced wider than their data.
        tesk_tensor *src = make_layout(ctx, type, e, PADDED, &sbase);
        // The whole base is filled, including the pad, so every byte of the source view is
        // defined.
        fill_quantized(sbase, rng);
        // Each destination layout gets its own new base; tbase is reused as the out parameter.
        for (Layout dl : {DENSE, PADDED}) {
            tesk_tensor *target = make_layout(ctx, type, e, dl, &tbase);
            tesk_tensor *out = tesk_cpy(ctx, src, target);
            kt::fill_bytes(tbase, 0xA5);
            std::vector<uint8_t> expected = kt::bytes_of(tbase);
            // rs is the byte length of one encoded row; whole rows move with no decoding.
            const size_t rs = tesk_row_size(type, e[0]);
            for (int64_t r = 0; r < tesk_nrows(src); r++) {
                int64_t c[4];
                kt::coords(src, r * e[0], c);
                // Source and target have the same extents, so the source's coordinates also name
                // the target row; the row's bytes are expected unchanged at that row's start in
                // the target.
                memcpy(expected.data() + offset_in_base(target, tbase, c),
                       kt::elem_addr(src, 0, c[1], c[2], c[3]), rs);
            }
            check_threads(ctx, out, tbase, expected,
                          std::string(tesk_type_name(type)) + " " + layout_name(dl));
        }
    }
}

// ---- what is refused ----------------------------------------------------------------------

TEST(CpuCopyDeathTest, UnsupportedCopiesStop) {
    // Builds a two-row source and a destination with the same element count, then computes on one
    // thread; each call below is expected to stop the process.
    auto run = [](tesk_type st, tesk_type dt, int64_t sne0, int64_t dne0, bool padded_dst) {
        kt::Ctx ctx;
        tesk_tensor *src = tesk_new_tensor_2d(ctx, st, sne0, 2);
        memset(src->data, 0, tesk_nbytes(src));
        tesk_tensor *base;
        // The destination has rows of dne0 elements and as many rows as keep the element counts
        // equal: sne0 = 128 with dne0 = 256 gives one row.
        const int64_t dne[4] = {dne0, 2 * sne0 / dne0, 1, 1};
        tesk_tensor *target = make_layout(ctx, dt, dne, padded_dst ? PADDED : DENSE, &base);
        tesk_cgraph *gf = kt::graph_of(ctx, tesk_cpy(ctx, src, target));
        compute_graph(gf, 1);
    };
    // I32 to F16 has no kernel, a Q4_0 source has no F16 destination, and Q8_1 and Q8_K sources
    // are refused by name.
    EXPECT_DEATH(run(TESK_TYPE_I32, TESK_TYPE_F16, 8, 8, false), HasSubstr("not implemented"));
    EXPECT_DEATH(run(TESK_TYPE_Q4_0, TESK_TYPE_F16, 32, 32, false), HasSubstr("fatal error"));
    EXPECT_DEATH(run(TESK_TYPE_Q8_1, TESK_TYPE_F32, 32, 32, false), HasSubstr("unsupported type q8_1"));
    EXPECT_DEATH(run(TESK_TYPE_Q8_K, TESK_TYPE_F32, 256, 256, false), HasSubstr("unsupported type q8_K"));
    // No row converter into these types.
    EXPECT_DEATH(run(TESK_TYPE_F32, TESK_TYPE_IQ2_XXS, 256, 256, false), HasSubstr("not implemented"));
    // I16 also has no row converter.
    EXPECT_DEATH(run(TESK_TYPE_F32, TESK_TYPE_I16, 8, 8, false), HasSubstr("not implemented"));
    // Quantizing into a destination that is not contiguous.
    EXPECT_DEATH(run(TESK_TYPE_F32, TESK_TYPE_Q8_0, 32, 32, true), HasSubstr("not implemented"));
    // Source rows that end inside a destination block.
    EXPECT_DEATH(run(TESK_TYPE_F32, TESK_TYPE_Q4_K, 128, 256, false),
                 HasSubstr("TESK_ASSERT(ne00 % tesk_blck_size(dst->type) == 0) failed"));
    // A dequantized block that would straddle two rows of a strided destination.
    EXPECT_DEATH(run(TESK_TYPE_Q4_0, TESK_TYPE_F32, 96, 48, true),
                 HasSubstr("TESK_ASSERT((ne10 % qk) == 0 || tesk_is_contiguous(dst)) failed"));
}

// The predicates must agree with the cases above: each pair the death test shows stopping is
// reported as not copyable, and each pair the other tests copy is reported as copyable.
TEST(CpuCopy, PredicatesMatchTheDispatch) {
    EXPECT_TRUE(tesk_cpu_can_copy(TESK_TYPE_F32, TESK_TYPE_F16));
    EXPECT_TRUE(tesk_cpu_can_copy(TESK_TYPE_F32, TESK_TYPE_Q4_K));
    EXPECT_TRUE(tesk_cpu_can_copy(TESK_TYPE_F16, TESK_TYPE_I32));
    EXPECT_TRUE(tesk_cpu_can_copy(TESK_TYPE_Q4_0, TESK_TYPE_F32));
    EXPECT_TRUE(tesk_cpu_can_copy(TESK_TYPE_Q4_0, TESK_TYPE_Q4_0));
    EXPECT_TRUE(tesk_cpu_can_copy(TESK_TYPE_I64, TESK_TYPE_I64));
    EXPECT_FALSE(tesk_cpu_can_copy(TESK_TYPE_I32, TESK_TYPE_F16));
    EXPECT_FALSE(tesk_cpu_can_copy(TESK_TYPE_Q4_0, TESK_TYPE_F16));
    EXPECT_FALSE(tesk_cpu_can_copy(TESK_TYPE_Q8_1, TESK_TYPE_F32));
    EXPECT_FALSE(tesk_cpu_can_copy(TESK_TYPE_Q8_K, TESK_TYPE_F32));
    EXPECT_FALSE(tesk_cpu_can_copy(TESK_TYPE_F32, TESK_TYPE_IQ2_XXS));
    EXPECT_FALSE(tesk_cpu_can_copy(TESK_TYPE_F32, TESK_TYPE_F64));
    // Raw enum values outside the named types are also refused.
    EXPECT_FALSE(tesk_cpu_can_copy((tesk_type)4, (tesk_type)4));

    // tesk_cpu_can_convert takes one type and accepts BF16 and Q4_K, but not Q8_1, Q8_K, F64 or
    // the raw value 31.
    EXPECT_TRUE(tesk_cpu_can_convert(TESK_TYPE_BF16));
    EXPECT_TRUE(tesk_cpu_can_convert(TESK_TYPE_Q4_K));
    EXPECT_FALSE(tesk_cpu_can_convert(TESK_TYPE_Q8_1));
    EXPECT_FALSE(tesk_cpu_can_convert(TESK_TYPE_Q8_K));
    EXPECT_FALSE(tesk_cpu_can_convert(TESK_TYPE_F64));
    EXPECT_FALSE(tesk_cpu_can_convert((tesk_type)31));
}

}  // namespace
