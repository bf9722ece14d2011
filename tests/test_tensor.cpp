// Contexts and their object pool, tensor records, views, names, byte counts
// and the layout predicates.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "tesk-impl.h"

namespace {

// A null buffer lets the context allocate its own pool. With no_alloc set, tensors get records but
// no data space.
tesk_context *make_ctx(size_t mem_size, bool no_alloc = false, void *buffer = nullptr) {
    tesk_init_params params = {mem_size, buffer, no_alloc};
    return tesk_context_create(params);
}

// A view of `base` with the given sizes and strides, as the view constructors make.
tesk_tensor *view_with(tesk_context *ctx, tesk_tensor *base, const int64_t (&ne)[4], const size_t (&nb)[4],
                       size_t offs = 0) {
    // The record is made with dense strides for ne, then its strides are replaced by the given
    // ones. So the bound check on creation measures the dense size, not the size these strides
    // span.
    tesk_tensor *v = tesk_new_tensor_impl(ctx, base->type, 4, ne, base, offs);
    for (int i = 0; i < 4; i++) v->nb[i] = nb[i];
    return v;
}

// ---- contexts and the pool ------------------------------------------------------------

TEST(Context, PoolSizeIsRoundedOnlyWhenOwned) {
    tesk_context *zero = make_ctx(0);
    // A zero-sized owned context still gets a 16-byte pool aligned to 64 bytes, and an owned size
    // of 100 rounds up to 112, the next multiple of 16. A lent buffer keeps its exact size and
    // address.
    EXPECT_EQ(tesk_get_mem_size(zero), 16u);
    EXPECT_EQ((uintptr_t)tesk_get_mem_buffer(zero) % 64, 0u);
    tesk_context_free(zero);

    tesk_context *owned = make_ctx(100);
    EXPECT_EQ(tesk_get_mem_size(owned), 112u);
    tesk_context_free(owned);

    // The lent buffer is 16-aligned because a misaligned one aborts (see the death test below).
    // The 0xA5 fill shows any write made during free.
    alignas(16) unsigned char buffer[100];
    memset(buffer, 0xA5, sizeof(buffer));
    tesk_context *borrowed = make_ctx(100, false, buffer);
    EXPECT_EQ(tesk_get_mem_size(borrowed), 100u);
    EXPECT_EQ(tesk_get_mem_buffer(borrowed), (void *)buffer);
    tesk_context_free(borrowed);
    // Freeing a context never touches memory it was lent.
    for (unsigned char b : buffer) ASSERT_EQ(b, 0xA5);

    tesk_context_free(nullptr);
    tesk_context_reset(nullptr);
}

// Each object has a 32-byte header, and its size rounds up to 16. A 1-byte object therefore gets
// offs 32 and size 16, ending at 48. A 20-byte buffer then takes 32 bytes of data at 48 + 32 = 80,
// ending at 112. After a reset, the next object starts again at the pool's first byte.
TEST(Context, ObjectsArePackedWithHeaders) {
    tesk_context *ctx = make_ctx(1024);
    EXPECT_EQ(tesk_used_mem(ctx), 0u);

    tesk_object *a = tesk_new_object(ctx, TESK_OBJECT_TYPE_WORK_BUFFER, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->offs, 32u);
    EXPECT_EQ(a->size, 16u);
    EXPECT_EQ(tesk_used_mem(ctx), 48u);

    void *buf = tesk_new_buffer(ctx, 20);
    EXPECT_EQ((char *)buf - (char *)tesk_get_mem_buffer(ctx), 48 + 32);
    EXPECT_EQ(a->next->size, 32u);
    EXPECT_EQ(tesk_used_mem(ctx), 48u + 32 + 32);

    tesk_context_reset(ctx);
    EXPECT_EQ(tesk_used_mem(ctx), 0u);
    EXPECT_EQ(tesk_get_first_tensor(ctx), nullptr);
    tesk_object *again = tesk_new_object(ctx, TESK_OBJECT_TYPE_TENSOR, 16);
    EXPECT_EQ((void *)again, tesk_get_mem_buffer(ctx));
    EXPECT_EQ(again->offs, 32u);
    tesk_context_free(ctx);
}

TEST(Context, NoAllocContextHoldsExactlyTheRecordsItWasSizedFor) {
    // 368 bytes is the 32-byte object header plus the 336-byte tensor record, so the no-alloc pool
    // holds exactly two records. The size reported as the largest is still the dense byte count,
    // 1000·1000·4 = 4,000,000, even though no data exists.
    EXPECT_EQ(tesk_tensor_overhead(), 368u);
    tesk_context *ctx = make_ctx(2 * tesk_tensor_overhead(), true);
    tesk_tensor *a = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 1000, 1000);
    tesk_tensor *b = tesk_new_tensor_1d(ctx, TESK_TYPE_Q4_0, 4096);
    EXPECT_EQ(a->data, nullptr);
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(tesk_used_mem(ctx), 2 * tesk_tensor_overhead());
    EXPECT_EQ(tesk_get_max_tensor_size(ctx), 4000000u);
    // "needed" is the end position, not the increment: 736 bytes are used, so 736 + 368 = 1104.
    // Both death checks make the same call; the first matches the logged message and the second
    // the assertion that follows it.
    EXPECT_DEATH(tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 1),
                 "not enough space in the context's memory pool \\(needed 1104, available 736\\)");
    EXPECT_DEATH(tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 1), "TESK_ASSERT\\(obj_new\\) failed");
    tesk_context_free(ctx);
}

TEST(Context, FullPoolWarnsAndReturnsNullFromNewObject) {
    tesk_context *ctx = make_ctx(64);
    LogCapture log;
    // 32 + 64 = 96 bytes do not fit in 64. This path warns and returns null instead of aborting,
    // and it leaves the used size at 0.
    EXPECT_EQ(tesk_new_object(ctx, TESK_OBJECT_TYPE_WORK_BUFFER, 64), nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "tesk_new_object: not enough space in the context's memory pool (needed 96, available 64)\n");
    EXPECT_EQ(log.levels()[0], TESK_LOG_LEVEL_WARN);
    EXPECT_EQ(tesk_used_mem(ctx), 0u);  // unchanged

    // Sizes that wrap around the address space are refused, not wrapped.
    ASSERT_NE(tesk_new_object(ctx, TESK_OBJECT_TYPE_WORK_BUFFER, 1), nullptr);
    log.clear();
    // After a 1-byte object, cur_end is 48. SIZE_MAX − 15 is already a multiple of 16, and 48 plus
    // it wraps. SIZE_MAX − 63 plus 48 still fits, at 2^64 − 16, but adding the 32-byte header
    // wraps, hence the second message.
    EXPECT_EQ(tesk_new_object(ctx, TESK_OBJECT_TYPE_WORK_BUFFER, SIZE_MAX - 15), nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("overflow detected in cur_end (48) + size_needed"), std::string::npos);
    log.clear();
    EXPECT_EQ(tesk_new_object(ctx, TESK_OBJECT_TYPE_WORK_BUFFER, SIZE_MAX - 63), nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("+ TESK_OBJECT_SIZE (32)"), std::string::npos);
    tesk_context_free(ctx);
}

TEST(ContextDeath, FailuresStopTheProcess) {
    // The 16-byte pool of a zero-sized context holds no tensor.
    tesk_context *tiny = make_ctx(0);
    // A 4-element f32 tensor needs a 336-byte record plus 4 data bytes, rounded to 352, plus the
    // 32-byte header, making 384. Only 16 bytes are available.
    EXPECT_DEATH(tesk_new_tensor_1d(tiny, TESK_TYPE_F32, 1), "needed 384, available 16\\)");
    EXPECT_DEATH(tesk_new_tensor_1d(tiny, TESK_TYPE_F32, 1), "TESK_ASSERT\\(obj_new\\) failed");
    EXPECT_DEATH(tesk_new_buffer(tiny, 1), "TESK_ASSERT\\(obj_new\\) failed");
    // SIZE_MAX cannot be rounded up to a multiple of 16 without wrapping, so it fails an assertion
    // before any space check.
    EXPECT_DEATH(tesk_new_object(tiny, TESK_OBJECT_TYPE_WORK_BUFFER, SIZE_MAX),
                 "size <= SIZE_MAX - \\(TESK_MEM_ALIGN - 1\\)");
    tesk_context_free(tiny);

    alignas(16) static unsigned char buffer[64];
    // The lent address is 4 bytes past a 16-aligned start, so the alignment assertion stops the
    // process. A SIZE_MAX pool cannot be allocated, so the null check stops it.
    EXPECT_DEATH(make_ctx(32, false, buffer + 4),
                 "TESK_ASSERT\\(\\(\\(uintptr_t\\) \\(ctx->mem_buffer\\)\\)%TESK_MEM_ALIGN == 0\\) failed");
    EXPECT_DEATH(make_ctx(SIZE_MAX), "TESK_ASSERT\\(ctx->mem_buffer != NULL\\) failed");
}

TEST(Context, PrintObjectsListsEveryObject) {
    tesk_context *ctx = make_ctx(1024);
    tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 4);
    tesk_new_buffer(ctx, 8);
    LogCapture log;
    tesk_print_objects(ctx);
    ASSERT_EQ(log.lines().size(), 4u);
    EXPECT_EQ(log.lines()[0].rfind("tesk_print_objects: objects in context ", 0), 0u);
    // The tensor object is type 0 at offset 32 with size 352 (record plus 16 data bytes). The
    // 8-byte buffer is type 2, its header following at 384, so its data sits at 416 with size 16.
    EXPECT_EQ(log.lines()[1].rfind(" - tesk_object: type = 0, offset = 32, size = 352, next = ", 0), 0u);
    EXPECT_EQ(log.lines()[2].rfind(" - tesk_object: type = 2, offset = 416, size = 16, next = ", 0), 0u);
    EXPECT_EQ(log.lines()[3], "tesk_print_objects: --- end ---\n");
    for (int level : log.levels()) EXPECT_EQ(level, TESK_LOG_LEVEL_INFO);
    tesk_context_free(ctx);
}

TEST(Context, IterationVisitsTensorsOnlyInCreationOrder) {
    tesk_context *ctx = make_ctx(16 * 1024);
    tesk_set_name(tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 3), "first");
    tesk_new_buffer(ctx, 100);
    tesk_new_graph_sized(ctx, 4, false);
    tesk_set_name(tesk_new_tensor_2d(ctx, TESK_TYPE_I32, 2, 7), "second");
    tesk_set_name(tesk_new_tensor_1d(ctx, TESK_TYPE_F16, 5), "second");

    std::vector<std::string> names;
    for (tesk_tensor *t = tesk_get_first_tensor(ctx); t; t = tesk_get_next_tensor(ctx, t))
        names.push_back(t->name);
    // Iteration skips the plain buffer and the graph object, and it keeps duplicate names in
    // creation order.
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "second"}));

    tesk_tensor *second = tesk_get_tensor(ctx, "second");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->type, TESK_TYPE_I32);  // the first match wins
    EXPECT_EQ(tesk_get_tensor(ctx, "missing"), nullptr);
    // The largest tensor is the 2×7 I32 one, 56 bytes, ahead of 12 and 10 bytes. A context holding
    // only a graph reports 0.
    EXPECT_EQ(tesk_get_max_tensor_size(ctx), 56u);

    tesk_context *graph_only = make_ctx(tesk_graph_overhead_sized(8, false));
    tesk_new_graph_sized(graph_only, 8, false);
    EXPECT_EQ(tesk_get_max_tensor_size(graph_only), 0u);
    EXPECT_EQ(tesk_get_first_tensor(graph_only), nullptr);
    tesk_context_free(graph_only);
    tesk_context_free(ctx);
}

// ---- tensor records ----------------------------------------------------------------------

TEST(Tensor, FreshRecordHasDenseStridesAndDataBehindIt) {
    tesk_context *ctx = make_ctx(4096);
    tesk_tensor *t = tesk_new_tensor_2d(ctx, TESK_TYPE_F32, 4, 3);
    EXPECT_EQ(t->ne[0], 4);
    EXPECT_EQ(t->ne[1], 3);
    EXPECT_EQ(t->ne[2], 1);
    EXPECT_EQ(t->ne[3], 1);
    // Strides are dense: 4, then 4·4 = 16, then 3·16 = 48. nb[3] stays 48 because ne[2] is 1. The
    // used size is header 32 plus record 336 plus 48 data bytes.
    EXPECT_EQ(t->nb[0], 4u);
    EXPECT_EQ(t->nb[1], 16u);
    EXPECT_EQ(t->nb[2], 48u);
    EXPECT_EQ(t->nb[3], 48u);
    EXPECT_EQ(tesk_nbytes(t), 48u);
    EXPECT_EQ(t->data, (char *)t + TESK_TENSOR_SIZE);
    EXPECT_EQ(t->op, TESK_OP_NONE);
    EXPECT_EQ(t->flags, 0);
    EXPECT_EQ(t->buffer, nullptr);
    EXPECT_EQ(t->extra, nullptr);
    EXPECT_STREQ(t->name, "");
    for (int i = 0; i < TESK_MAX_SRC; i++) EXPECT_EQ(t->src[i], nullptr);
    for (int i = 0; i < 16; i++) EXPECT_EQ(t->op_params[i], 0);
    EXPECT_EQ(tesk_used_mem(ctx), 32u + 336 + 48);

    tesk_tensor *q = tesk_new_tensor_2d(ctx, TESK_TYPE_Q4_0, 64, 2);
    // q4_0 stores 18 bytes per block; a 64-element row takes two blocks, so 36 bytes, and two rows
    // take 72. The element size reports the block size.
    EXPECT_EQ(q->nb[0], 18u);
    EXPECT_EQ(q->nb[1], 36u);
    EXPECT_EQ(tesk_nbytes(q), 72u);
    EXPECT_EQ(tesk_nrows(q), 2);
    EXPECT_EQ(tesk_nelements(q), 128);
    EXPECT_EQ(tesk_element_size(q), 18u);

    tesk_tensor *empty = tesk_new_tensor_3d(ctx, TESK_TYPE_F32, 5, 4, 0);
    EXPECT_EQ(tesk_nbytes(empty), 0u);
    EXPECT_TRUE(tesk_is_empty(empty));
    // A tensor with a zero size gets no data pointer.
    EXPECT_EQ(empty->data, nullptr);

    tesk_tensor *dup = tesk_dup_tensor(ctx, tesk_set_name(t, "t"));
    // The op is changed after duplicating, to show that the shape and stride comparisons ignore
    // it. The duplicate gets its own data and an empty name.
    t->op = TESK_OP_ADD;
    EXPECT_TRUE(tesk_are_same_shape(dup, t));
    EXPECT_TRUE(tesk_are_same_stride(dup, t));
    EXPECT_STREQ(dup->name, "");
    EXPECT_NE(dup->data, t->data);
    tesk_context_free(ctx);
}

TEST(Tensor, ViewsOfViewsResolveToTheRoot) {
    tesk_context *ctx = make_ctx(4096);
    tesk_tensor *a = tesk_set_name(tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 64), "a");
    const int64_t ne8[1] = {8};
    tesk_tensor *v1 = tesk_new_tensor_impl(ctx, TESK_TYPE_F32, 1, ne8, a, 16);
    tesk_tensor *v2 = tesk_new_tensor_impl(ctx, TESK_TYPE_F32, 1, ne8, v1, 32);
    EXPECT_EQ(v2->view_src, a);
    // View offsets add up to the root: 16 into a, then 32 into v1, giving 48 into a.
    EXPECT_EQ(v2->view_offs, 48u);
    EXPECT_EQ(v2->data, (char *)a->data + 48);
    // A view takes no data space of its own.
    EXPECT_EQ(tesk_used_mem(ctx), (32u + 336 + 256) + 2 * (32 + 336));

    tesk_tensor *w1 = tesk_view_tensor(ctx, a);
    tesk_tensor *w2 = tesk_view_tensor(ctx, w1);
    EXPECT_STREQ(w1->name, "a (view)");
    EXPECT_STREQ(w2->name, "a (view) (view)");
    EXPECT_EQ(w2->view_src, a);
    EXPECT_EQ(w2->view_offs, 0u);
    EXPECT_EQ(w2->op, TESK_OP_NONE);
    EXPECT_TRUE(tesk_is_view(w2));
    EXPECT_FALSE(tesk_is_view(a));

    // A view of data not yet placed has no data either.
    tesk_context *meta = make_ctx(4096, true);
    tesk_tensor *b = tesk_new_tensor_1d(meta, TESK_TYPE_F32, 64);
    EXPECT_EQ(tesk_new_tensor_impl(meta, TESK_TYPE_F32, 1, ne8, b, 16)->data, nullptr);

    // The bound uses the dense size of the new sizes; an empty view fits anywhere.
    EXPECT_DEATH(tesk_new_tensor_impl(ctx, TESK_TYPE_F32, 1, ne8, a, 256 - 28),
                 "data_size \\+ view_offs <= tesk_nbytes\\(view_src\\)");
    const int64_t ne0[1] = {0};
    EXPECT_EQ(tesk_new_tensor_impl(ctx, TESK_TYPE_F32, 1, ne0, a, 100000)->view_offs, 100000u);
    EXPECT_EQ(tesk_new_tensor_impl(ctx, TESK_TYPE_F32, 1, ne8, a, 256 - 32)->view_offs, 224u);
    tesk_context_free(meta);
    tesk_context_free(ctx);
}

TEST(TensorDeath, CreationChecksStopTheProcess) {
    tesk_context *ctx = make_ctx(4096, true);
    const int64_t ne[4] = {4, 4, 4, 4};
    EXPECT_DEATH(tesk_new_tensor(ctx, TESK_TYPE_F32, 0, ne), "n_dims >= 1 && n_dims <= TESK_MAX_DIMS");
    EXPECT_DEATH(tesk_new_tensor(ctx, TESK_TYPE_F32, 5, ne), "n_dims >= 1 && n_dims <= TESK_MAX_DIMS");
    EXPECT_DEATH(tesk_new_tensor(ctx, TESK_TYPE_COUNT, 1, ne), "type >= 0 && type < TESK_TYPE_COUNT");
    // 2^40 · 2^20 · 2^4 = 2^64, beyond INT64_MAX, so the element count check aborts.
    EXPECT_DEATH(tesk_new_tensor_3d(ctx, TESK_TYPE_F32, INT64_C(1) << 40, INT64_C(1) << 20, 1 << 4),
                 "INT64_MAX / ne\\[i\\] > current_nelements");
    // Sizes of 1 are skipped by the overflow check, so a large first size passes.
    EXPECT_EQ(tesk_new_tensor_2d(ctx, TESK_TYPE_I8, INT64_MAX, 1)->ne[0], INT64_MAX);
    tesk_context_free(ctx);
}

TEST(Tensor, Names) {
    tesk_context *ctx = make_ctx(4096, true);
    tesk_tensor *t = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 1);
    const std::string long_name(100, 'n');
    EXPECT_EQ(tesk_set_name(t, long_name.c_str()), t);
    // Only the first 63 characters are kept; tesk_format_name truncates the same way.
    EXPECT_EQ(std::string(tesk_get_name(t)), long_name.substr(0, 63));

    EXPECT_EQ(tesk_format_name(t, "%s-%d", long_name.c_str(), 7), t);
    EXPECT_EQ(strlen(t->name), 63u);
    EXPECT_STREQ(tesk_format_name(t, "blk.%d.%s", 3, "attn")->name, "blk.3.attn");
    // Formatting a tensor's name from its own name gives the expected result.
    EXPECT_STREQ(tesk_format_name(t, "%s (copy)", t->name)->name, "blk.3.attn (copy)");
    EXPECT_STREQ(tesk_set_name(t, "")->name, "");
    tesk_context_free(ctx);
}

TEST(Tensor, IndexToCoords) {
    tesk_context *ctx = make_ctx(4096, true);
    tesk_tensor *t = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, 3, 4, 5, 2);
    int64_t i0 = -1, i1 = -1, i2 = -1, i3 = -1;
    for (int64_t i = 0; i < tesk_nelements(t); i++) {
        tesk_index_to_coords(t, i, &i0, &i1, &i2, &i3);
        // The coordinates invert i = i0 + 3·(i1 + 4·(i2 + 5·i3)).
        ASSERT_EQ(i0 + 3 * (i1 + 4 * (i2 + 5 * i3)), i) << i;
        ASSERT_TRUE(i0 < 3 && i1 < 4 && i2 < 5 && i3 < 2);
    }
    int64_t only2 = -1;
    // For 41: 41 mod 3 = 2 and 41 / 3 = 13; 13 mod 4 = 1 and 13 / 4 = 3; so i2 = 3 and i3 = 0.
    // Null pointers skip the other coordinates.
    tesk_index_to_coords(t, 3 * 4 * 3 + 5, nullptr, nullptr, &only2, nullptr);
    EXPECT_EQ(only2, 3);
    tesk_context_free(ctx);
}

struct NbytesCase {
    const char *what;
    tesk_type type;
    int64_t ne[4];
    size_t nb[4];
    size_t nbytes;
};

// Byte counts follow the strides, not the dense size: the first dimension's data in bytes plus
// (ne[i] − 1)·nb[i] for each later dimension. For q2_K matrices apart: 256 elements in one 84-byte
// block, plus 0 for the single row, plus 1·200 gives 284. Broadcast rows with stride 0 give 7 +
// 8·0 = 7. Any size of 0 or below gives 0, and the padded count rounds up to 16.
TEST(Tensor, NbytesFollowsTheStrides) {
    const NbytesCase cases[] = {
        {"f32 dense", TESK_TYPE_F32, {4, 3, 1, 1}, {4, 16, 48, 48}, 48},
        {"f32 transposed", TESK_TYPE_F32, {3, 4, 1, 1}, {16, 4, 48, 48}, 48},
        {"f16 dense", TESK_TYPE_F16, {5, 3, 1, 1}, {2, 10, 30, 30}, 30},
        {"bf16 sliced rows", TESK_TYPE_BF16, {2, 3, 1, 1}, {2, 10, 30, 30}, 24},
        {"f64 cube", TESK_TYPE_F64, {2, 2, 2, 1}, {8, 16, 32, 64}, 64},
        {"i8 broadcast rows", TESK_TYPE_I8, {7, 9, 1, 1}, {1, 0, 7, 7}, 7},
        {"q4_0 dense", TESK_TYPE_Q4_0, {64, 2, 1, 1}, {18, 36, 72, 72}, 72},
        {"q8_0 every other row", TESK_TYPE_Q8_0, {32, 3, 1, 1}, {34, 68, 204, 204}, 34 + 2 * 68},
        {"q4_K dense", TESK_TYPE_Q4_K, {512, 3, 1, 1}, {144, 288, 864, 864}, 864},
        {"q2_K matrices apart", TESK_TYPE_Q2_K, {256, 1, 2, 1}, {84, 84, 200, 400}, 284},
        {"empty", TESK_TYPE_F32, {4, 0, 3, 1}, {4, 16, 0, 0}, 0},
        {"negative size", TESK_TYPE_F32, {4, -1, 1, 1}, {4, 16, 16, 16}, 0},
    };
    for (const NbytesCase &c : cases) {
        SCOPED_TRACE(c.what);
        tesk_tensor t;
        memset(&t, 0, sizeof(t));
        t.type = c.type;
        for (int i = 0; i < 4; i++) {
            t.ne[i] = c.ne[i];
            t.nb[i] = c.nb[i];
        }
        EXPECT_EQ(tesk_nbytes(&t), c.nbytes);
        EXPECT_EQ(tesk_nbytes_pad(&t), (c.nbytes + 15) / 16 * 16);
    }
}

// ---- layout predicates -------------------------------------------------------------------

struct LayoutCase {
    const char *what;
    bool quantized;  // over a q4_0 base instead of f32
    int64_t ne[4];
    size_t nb[4];
    // contiguous, _1, _2, rows, inner_1, inner_2, transposed, permuted, channels, allocated
    bool expect[10];
};

TEST(Tensor, ContiguityPredicatesOverLayouts) {
    const LayoutCase cases[] = {
        {"dense", false, {4, 3, 2, 2}, {4, 16, 48, 96}, {1, 1, 1, 1, 1, 1, 0, 0, 0, 1}},
        {"transposed", false, {3, 4, 2, 2}, {16, 4, 48, 96}, {0, 0, 0, 0, 0, 0, 1, 1, 0, 1}},
        {"dims 1 and 2 swapped", false, {4, 2, 3, 2}, {4, 48, 16, 96}, {0, 0, 0, 1, 1, 0, 0, 1, 0, 1}},
        {"rows sliced", false, {2, 3, 2, 2}, {4, 16, 48, 96}, {0, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
        {"matrices sliced", false, {4, 2, 2, 2}, {4, 16, 48, 96}, {0, 0, 1, 1, 1, 1, 0, 0, 0, 0}},
        {"rows broadcast", false, {4, 3, 2, 2}, {4, 0, 48, 96}, {0, 0, 1, 1, 1, 0, 1, 1, 0, 0}},
        {"one column", false, {1, 3, 2, 2}, {4, 16, 48, 96}, {0, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
        {"padded single rows", false, {4, 1, 2, 1}, {4, 32, 32, 64}, {0, 1, 1, 1, 1, 1, 0, 0, 0, 0}},
        {"channels innermost", false, {2, 2, 3, 1}, {12, 24, 4, 48}, {0, 0, 0, 0, 0, 0, 0, 1, 1, 1}},
        {"q4_0 dense", true, {64, 2, 1, 1}, {18, 36, 72, 72}, {1, 1, 1, 1, 1, 1, 0, 0, 0, 1}},
        {"q4_0 one block per row", true, {32, 2, 1, 1}, {99, 40, 80, 80}, {0, 1, 1, 1, 1, 0, 1, 1, 0, 0}},
    };
    tesk_context *ctx = make_ctx(8192);
    tesk_tensor *base_f32 = tesk_new_tensor_4d(ctx, TESK_TYPE_F32, 4, 3, 2, 2);
    tesk_tensor *base_q = tesk_new_tensor_2d(ctx, TESK_TYPE_Q4_0, 64, 4);
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Each view shares the base's data with the strides overwritten, so one base serves every
        // row. The slicing cases stay inside the base's bytes.
        tesk_tensor *t = view_with(ctx, c.quantized ? base_q : base_f32, c.ne, c.nb);
        EXPECT_EQ(tesk_is_contiguous(t), c.expect[0]);
        EXPECT_EQ(tesk_is_contiguous_0(t), c.expect[0]);
        EXPECT_EQ(tesk_is_contiguous_inner(t, 4), c.expect[0]);
        EXPECT_EQ(tesk_is_contiguous_1(t), c.expect[1]);
        EXPECT_EQ(tesk_is_contiguous_2(t), c.expect[2]);
        EXPECT_EQ(tesk_is_contiguous_rows(t), c.expect[3]);
        EXPECT_EQ(tesk_is_contiguous_inner_1(t), c.expect[4]);
        EXPECT_EQ(tesk_is_contiguous_inner(t, 1), c.expect[4]);
        EXPECT_EQ(tesk_is_contiguous_inner_2(t), c.expect[5]);
        EXPECT_EQ(tesk_is_transposed(t), c.expect[6]);
        EXPECT_EQ(tesk_is_permuted(t), c.expect[7]);
        EXPECT_EQ(tesk_is_contiguous_channels(t), c.expect[8]);
        // Every row expected to be allocated is a reordering of a dense layout; slicing,
        // broadcasting or padding clear it.
        EXPECT_EQ(tesk_is_contiguously_allocated(t), c.expect[9]);
        // Contiguity over three dimensions lies between two and four.
        if (tesk_is_contiguous(t)) {
            EXPECT_TRUE(tesk_is_contiguous_inner_3(t));
        }
        if (!tesk_is_contiguous_inner_2(t)) {
            EXPECT_FALSE(tesk_is_contiguous_inner_3(t));
        }
    }
    tesk_context_free(ctx);
}

TEST(Tensor, ShapePredicates) {
    tesk_context *ctx = make_ctx(4096, true);
    struct {
        int64_t ne[4];
        bool scalar, vector, matrix, is3d;
        int n_dims;
    } cases[] = {
        {{1, 1, 1, 1}, true, true, true, true, 1},     {{7, 1, 1, 1}, false, true, true, true, 1},
        {{1, 5, 1, 1}, false, false, true, true, 2},   {{3, 1, 2, 1}, false, false, false, true, 3},
        {{1, 1, 1, 2}, false, false, false, false, 4},
    };
    for (const auto &c : cases) {
        // n_dims is the position of the last size above 1, plus one, and at least 1. The scalar,
        // vector, matrix and 3-d predicates each require the sizes from some dimension on to be 1.
        tesk_tensor *t = tesk_new_tensor(ctx, TESK_TYPE_F32, 4, c.ne);
        SCOPED_TRACE(c.n_dims);
        EXPECT_EQ(tesk_is_scalar(t), c.scalar);
        EXPECT_EQ(tesk_is_vector(t), c.vector);
        EXPECT_EQ(tesk_is_matrix(t), c.matrix);
        EXPECT_EQ(tesk_is_3d(t), c.is3d);
        EXPECT_EQ(tesk_n_dims(t), c.n_dims);
    }
    tesk_context_free(ctx);
}

TEST(Tensor, CanRepeat) {
    tesk_context *ctx = make_ctx(8192, true);
    struct {
        int64_t a[4], b[4];
        bool can;
    } cases[] = {
        {{1, 1, 1, 1}, {5, 3, 2, 7}, true},   {{5, 1, 1, 1}, {10, 3, 1, 1}, true},
        {{5, 2, 1, 1}, {10, 3, 1, 1}, false}, {{3, 1, 1, 1}, {3, 0, 1, 1}, true},
        {{0, 1, 1, 1}, {4, 1, 1, 1}, false},  {{0, 1, 1, 1}, {4, 0, 1, 1}, true},
        {{4, 1, 1, 1}, {4, 1, 1, 1}, true},
    };
    for (const auto &c : cases) {
        tesk_tensor *a = tesk_new_tensor(ctx, TESK_TYPE_F32, 4, c.a);
        tesk_tensor *b = tesk_new_tensor(ctx, TESK_TYPE_F32, 4, c.b);
        // Each of b's sizes must be a multiple of a's: {5,2} into {10,3} fails because 3 is not a
        // multiple of 2. The expected results also show that an empty b accepts any a, while an
        // empty a into a non-empty b is refused.
        EXPECT_EQ(tesk_can_repeat(a, b), c.can)
            << c.a[0] << "x" << c.a[1] << " into " << c.b[0] << "x" << c.b[1];
    }
    tesk_context_free(ctx);
}

// ---- role flags ------------------------------------------------------------------------------

TEST(Tensor, RoleFlags) {
    tesk_context *ctx = make_ctx(8192);
    tesk_tensor *a = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 16);
    tesk_tensor *v1 = tesk_view_tensor(ctx, a);
    tesk_tensor *v2 = tesk_view_tensor(ctx, v1);
    // Output is set on the view and on its root, as the existing note on v1 shows. Input and param
    // add their bits to a's flags rather than replacing them.
    tesk_set_output(v2);
    EXPECT_EQ(v2->flags, TESK_TENSOR_FLAG_OUTPUT);
    EXPECT_EQ(a->flags, TESK_TENSOR_FLAG_OUTPUT);
    EXPECT_EQ(v1->flags, 0);  // the intermediate view is not on the chain

    tesk_set_input(a);
    tesk_set_param(a);
    EXPECT_EQ(a->flags, TESK_TENSOR_FLAG_OUTPUT | TESK_TENSOR_FLAG_INPUT | TESK_TENSOR_FLAG_PARAM);

    tesk_tensor *loss = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 1);
    tesk_set_loss(loss);
    EXPECT_EQ(loss->flags, TESK_TENSOR_FLAG_LOSS);

    tesk_tensor *node = tesk_new_tensor_1d(ctx, TESK_TYPE_F32, 1);
    node->op = TESK_OP_ADD;
    // Input and param are accepted only on tensors with no operation. Loss also requires a scalar
    // of type F32.
    EXPECT_DEATH(tesk_set_input(node), "TESK_ASSERT\\(tensor->op == TESK_OP_NONE\\) failed");
    EXPECT_DEATH(tesk_set_param(node), "TESK_ASSERT\\(tensor->op == TESK_OP_NONE\\) failed");
    EXPECT_DEATH(tesk_set_loss(a), "TESK_ASSERT\\(tesk_is_scalar\\(tensor\\)\\) failed");
    EXPECT_DEATH(tesk_set_loss(tesk_new_tensor_1d(ctx, TESK_TYPE_I32, 1)),
                 "TESK_ASSERT\\(tensor->type == TESK_TYPE_F32\\) failed");
    tesk_context_free(ctx);
}

}  // namespace
