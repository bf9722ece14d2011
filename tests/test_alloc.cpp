// Tensor placement: binding tensors and views to buffers, the linear
// allocator with its alignment and out-of-space stop, and the dynamic
// allocator's best-fit choice, merging of freed ranges and high-water marks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tesk-alloc-impl.h"
#include "tesk-backend-impl.h"

using ::testing::HasSubstr;

namespace {

// Room for 64 tensor headers only. The true flag leaves tensor data unallocated, so new tensors
// start with null data, as tesk_backend_tensor_alloc requires.
struct Ctx {
    tesk_context *ctx;
    Ctx() { ctx = tesk_context_create({64 * tesk_tensor_overhead(), nullptr, true}); }
    ~Ctx() { tesk_context_free(ctx); }
    tesk_tensor *i8(int64_t n) { return tesk_new_tensor_1d(ctx, TESK_TYPE_I8, n); }
};

// A buffer over caller memory whose base and init_tensor status the test
// chooses.
struct FakeBuffer {
    // Only a name and an alignment are given to the buffer type. base and init_status are plain
    // fields, so a test may change them after the buffer exists, as BindsAndChecks does with base.
    tesk_backend_buffer_type buft = {};
    tesk_backend_buffer_t buffer;
    void *base;
    size_t alignment;
    tesk_status init_status = TESK_STATUS_SUCCESS;
    int n_init = 0;

    FakeBuffer(void *base_, size_t size, size_t alignment_) : base(base_), alignment(alignment_) {
        buft.iface.get_name = [](tesk_backend_buffer_type_t) { return "FAKE"; };
        buft.iface.get_alignment = [](tesk_backend_buffer_type_t b) {
            return static_cast<FakeBuffer *>(b->context)->alignment;
        };
        buft.context = this;
        tesk_backend_buffer_i iface = {};
        iface.get_base = [](tesk_backend_buffer_t b) { return static_cast<FakeBuffer *>(b->context)->base; };
        iface.init_tensor = [](tesk_backend_buffer_t b, tesk_tensor *) {
            FakeBuffer *f = static_cast<FakeBuffer *>(b->context);
            f->n_init++;
            return f->init_status;
        };
        // The stated size may be smaller than the memory behind it (100 of 128 bytes below), which
        // makes the end-of-buffer check testable.
        buffer = tesk_backend_buffer_init(&buft, iface, this, size);
    }
    ~FakeBuffer() { tesk_backend_buffer_free(buffer); }
};

// ---- binding tensors ------------------------------------------------------------

TEST(TensorAlloc, BindsAndChecks) {
    Ctx c;
    alignas(64) static uint8_t mem[128];
    FakeBuffer fb(mem, 100, 32);
    tesk_tensor *t = c.i8(40);
    // 60 + 40 = 100, the stated size, so the last byte is the last byte of the buffer.
    EXPECT_EQ(tesk_backend_tensor_alloc(fb.buffer, t, mem + 60), TESK_STATUS_SUCCESS);  // ends exactly at 100
    EXPECT_EQ(t->buffer, fb.buffer);
    EXPECT_EQ(t->data, mem + 60);
    EXPECT_EQ(fb.n_init, 1);

    // Binding an already bound tensor dies even when the address is valid.
    EXPECT_DEATH(tesk_backend_tensor_alloc(fb.buffer, t, mem),
                 HasSubstr("TESK_ASSERT(tensor->buffer == NULL)"));
    tesk_tensor *u = c.i8(40);
    // 61 + 40 = 101 > 100: one byte past the end.
    EXPECT_DEATH(tesk_backend_tensor_alloc(fb.buffer, u, mem + 61),
                 HasSubstr("tesk_backend_buffer_is_meta(buffer) || (char *) addr + "
                           "tesk_backend_buffer_get_alloc_size(buffer, tensor) <= (char *) "
                           "tesk_backend_buffer_get_base(buffer) + tesk_backend_buffer_get_size(buffer)"));
    // With the base moved to mem + 32, mem now lies below the base.
    fb.base = mem + 32;
    EXPECT_DEATH(tesk_backend_tensor_alloc(fb.buffer, u, mem),
                 HasSubstr("addr >= tesk_backend_buffer_get_base(buffer)"));
    // A tensor that already has data is refused even though the buffer is unset and the address is
    // in range.
    u->data = mem;
    EXPECT_DEATH(tesk_backend_tensor_alloc(fb.buffer, u, mem + 32),
                 HasSubstr("TESK_ASSERT(tensor->data == NULL)"));
    // Clearing the view's data gets it past the data check, so the view_src check is the one that
    // fires.
    tesk_tensor *v = tesk_view_tensor(c.ctx, t);
    v->data = nullptr;
    EXPECT_DEATH(tesk_backend_tensor_alloc(fb.buffer, v, mem + 32),
                 HasSubstr("TESK_ASSERT(tensor->view_src == NULL)"));
    EXPECT_DEATH(tesk_backend_tensor_alloc(fb.buffer, nullptr, mem), HasSubstr("TESK_ASSERT(tensor) failed"));

    // A failing init_tensor is passed back; the binding stays.
    fb.init_status = TESK_STATUS_FAILED;
    tesk_tensor *w = c.i8(8);
    EXPECT_EQ(tesk_backend_tensor_alloc(fb.buffer, w, mem + 40), TESK_STATUS_FAILED);
    EXPECT_EQ(w->buffer, fb.buffer);
    EXPECT_EQ(w->data, mem + 40);
}

TEST(TensorAlloc, ViewInit) {
    Ctx c;
    alignas(64) static uint8_t mem[128];
    FakeBuffer fb(mem, 128, 32);
    tesk_tensor *t = c.i8(64);
    const int64_t n = 16;
    // A 16-byte view of t at byte offset 24.
    tesk_tensor *v = tesk_new_tensor_impl(c.ctx, TESK_TYPE_I8, 1, &n, t, 24);
    // The source's buffer is checked before its data: setting only the buffer moves the failure on
    // to the data check.
    EXPECT_DEATH(tesk_backend_view_init(v), HasSubstr("tensor->view_src->buffer != NULL"));
    t->buffer = fb.buffer;
    EXPECT_DEATH(tesk_backend_view_init(v), HasSubstr("tensor->view_src->data != NULL"));
    // Unset again, because tensor_alloc needs a null buffer.
    t->buffer = nullptr;
    ASSERT_EQ(tesk_backend_tensor_alloc(fb.buffer, t, mem), TESK_STATUS_SUCCESS);

    EXPECT_EQ(tesk_backend_view_init(v), TESK_STATUS_SUCCESS);
    EXPECT_EQ(v->buffer, fb.buffer);
    EXPECT_EQ(v->data, mem + 24);
    // One init_tensor call for t and one for the view: view_init also runs init_tensor.
    EXPECT_EQ(fb.n_init, 2);
    EXPECT_DEATH(tesk_backend_view_init(v), HasSubstr("tensor->buffer == NULL"));
    tesk_tensor *plain = c.i8(4);
    EXPECT_DEATH(tesk_backend_view_init(plain), HasSubstr("tensor->view_src != NULL"));
}

// ---- linear allocator ---------------------------------------------------------------

TEST(Tallocr, PlacesAlignedSlicesUntilFull) {
    Ctx c;
    // A 160-byte CPU buffer whose alignment the next checks expect to be 32.
    tesk_backend_buffer_t buf = tesk_backend_buft_alloc_buffer(tesk_backend_cpu_buffer_type(), 160);
    tesk_tallocr ta = tesk_tallocr_new(buf);
    char *base = (char *)tesk_backend_buffer_get_base(buf);
    EXPECT_EQ(ta.base, base);
    EXPECT_EQ(ta.alignment, 32u);
    EXPECT_EQ(ta.offset, 0u);

    // 5 -> 32, 33 -> 64, 1 -> 32: offsets 0, 32, 96; then 32 bytes exactly fill 160.
    tesk_tensor *ts[4] = {c.i8(5), c.i8(33), c.i8(1), c.i8(32)};
    // 5 bytes take 32, 33 take 64, and 1 takes 32, so the offsets are 0, 32, 96; then 128 + 32 =
    // 160.
    const size_t want[4] = {0, 32, 96, 128};
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(tesk_tallocr_alloc(&ta, ts[i]), TESK_STATUS_SUCCESS);
        EXPECT_EQ((char *)ts[i]->data - base, (ptrdiff_t)want[i]) << i;
        EXPECT_EQ(ts[i]->buffer, buf);
    }
    EXPECT_EQ(ta.offset, 160u);

    tesk_tensor *extra = c.i8(1);
    tesk_set_name(extra, "one_too_many");
    // Even a 1-byte tensor needs 32 bytes once aligned.
    EXPECT_DEATH(
        tesk_tallocr_alloc(&ta, extra),
        HasSubstr("tesk_tallocr_alloc: not enough space in the buffer to allocate one_too_many (needed 32, "
                  "available 0)"));
    // The same message appears again: a death test runs in a child process, so the parent's
    // allocator is unchanged.
    EXPECT_DEATH(tesk_tallocr_alloc(&ta, extra), HasSubstr("not enough space in the buffer"));
    tesk_backend_buffer_free(buf);
}

TEST(Tallocr, OneByteTooManyStops) {
    Ctx c;
    tesk_backend_buffer_t buf = tesk_backend_buft_alloc_buffer(tesk_backend_cpu_buffer_type(), 64);
    tesk_tallocr ta = tesk_tallocr_new(buf);
    tesk_tensor *t = c.i8(65);
    // 65 bytes round up to 96, more than the 64 available.
    EXPECT_DEATH(tesk_tallocr_alloc(&ta, t), HasSubstr("(needed 96, available 64)"));
    tesk_tensor *fits = c.i8(64);
    // 64 bytes fit exactly; the failed attempt ran in a child and used nothing.
    EXPECT_EQ(tesk_tallocr_alloc(&ta, fits), TESK_STATUS_SUCCESS);
    tesk_backend_buffer_free(buf);
}

TEST(Tallocr, UnalignedBaseStartsAtFirstBoundary) {
    Ctx c;
    alignas(64) static uint8_t mem[256];
    // mem is 64-aligned, so mem + 16 sits 16 bytes before a 32-byte boundary; the allocator starts
    // at offset 16 so that base + offset is aligned.
    FakeBuffer fb(mem + 16, 200, 32);
    tesk_tallocr ta = tesk_tallocr_new(fb.buffer);
    EXPECT_EQ(ta.offset, 16u);
    tesk_tensor *t = c.i8(10);
    ASSERT_EQ(tesk_tallocr_alloc(&ta, t), TESK_STATUS_SUCCESS);
    EXPECT_EQ(t->data, mem + 32);
}

// ---- dynamic allocator ----------------------------------------------------------------

struct Dyn {
    tesk_dyn_tallocr *a;
    // The second argument is the largest chunk size; a larger request still gets a chunk of its
    // own size.
    Dyn(size_t alignment, size_t max) : a(tesk_dyn_tallocr_new(alignment, max)) {}
    ~Dyn() { tesk_dyn_tallocr_free(a); }
    buffer_address alloc(size_t size) { return tesk_dyn_tallocr_alloc(a, size); }
    void release(int chunk, size_t offset, size_t size) {
        tesk_dyn_tallocr_free_block(a, chunk, offset, size);
    }
    // Snapshot of one chunk's free list as (offset, size) pairs, in stored order.
    std::vector<std::pair<size_t, size_t>> blocks(int chunk) const {
        std::vector<std::pair<size_t, size_t>> out;
        const tallocr_chunk *ch = a->chunks[chunk];
        for (int i = 0; i < ch->n_free_blocks; i++)
            out.emplace_back(ch->free_blocks[i].offset, ch->free_blocks[i].size);
        return out;
    }
};

using Blocks = std::vector<std::pair<size_t, size_t>>;

// Checks both halves of an address, chunk index and offset.
void expect_addr(buffer_address got, int chunk, size_t offset) {
    EXPECT_EQ(got.chunk, chunk);
    EXPECT_EQ(got.offset, offset);
}

// 100 rounds up to 112; the 1024-byte chunk keeps the rest as its tail {112, 912}. max_size is the
// high-water end, 112, and an unopened chunk reports 0.
TEST(DynTallocr, FirstRequestOpensChunkZero) {
    Dyn d(16, 1024);
    expect_addr(d.alloc(100), 0, 0);
    EXPECT_EQ(d.a->n_chunks, 1);
    EXPECT_EQ(d.blocks(0), (Blocks{{112, 912}}));
    EXPECT_EQ(tesk_dyn_tallocr_max_size(d.a, 0), 112u);
    EXPECT_EQ(tesk_dyn_tallocr_max_size(d.a, 1), 0u);

    // Alignments need not be powers of two.
    Dyn odd(24, 1000);
    expect_addr(odd.alloc(25), 0, 0);
    expect_addr(odd.alloc(1), 0, 48);
    EXPECT_EQ(tesk_dyn_tallocr_max_size(odd.a, 0), 72u);
}

// 2000 exceeds the 1024 limit, so chunk 0 is exactly 2000 bytes with no free block left, and the
// next request opens chunk 1.
TEST(DynTallocr, OversizedRequestGetsAChunkOfItsOwnSize) {
    Dyn d(16, 1024);
    expect_addr(d.alloc(2000), 0, 0);
    EXPECT_EQ(d.a->chunks[0]->n_free_blocks, 0);  // consumed whole
    EXPECT_EQ(tesk_dyn_tallocr_max_size(d.a, 0), 2000u);
    expect_addr(d.alloc(16), 1, 0);
    EXPECT_EQ(d.blocks(1), (Blocks{{16, 1008}}));
}

// Six 64-byte ranges fill 0..384; freeing three alternate ones leaves three holes and the tail.
TEST(DynTallocr, BestFitAmongInteriorBlocks) {
    Dyn d(16, 1024);
    for (int i = 0; i < 6; i++) expect_addr(d.alloc(64), 0, 64 * i);
    d.release(0, 0, 64);
    d.release(0, 128, 64);
    d.release(0, 256, 64);
    EXPECT_EQ(d.blocks(0), (Blocks{{0, 64}, {128, 64}, {256, 64}, {384, 640}}));

    // Equal sufficient blocks: the later one wins.
    expect_addr(d.alloc(64), 0, 256);
    expect_addr(d.alloc(64), 0, 128);
    // The tail is never taken while an interior block fits.
    expect_addr(d.alloc(50), 0, 0);
    EXPECT_EQ(d.blocks(0), (Blocks{{384, 640}}));
    // The tail was never touched, so the high-water mark stays at 384.
    EXPECT_EQ(tesk_dyn_tallocr_max_size(d.a, 0), 384u);
}

// The holes are 128 bytes at 0 and 64 at 144; a 60-byte request rounds to 64, so the exact 64 at
// 144 wins first, then the 128 at 0 takes the next.
TEST(DynTallocr, SmallestSufficientInteriorBlockWins) {
    Dyn d(16, 1024);
    expect_addr(d.alloc(128), 0, 0);
    expect_addr(d.alloc(16), 0, 128);
    expect_addr(d.alloc(64), 0, 144);
    expect_addr(d.alloc(16), 0, 208);
    d.release(0, 0, 128);
    d.release(0, 144, 64);
    expect_addr(d.alloc(60), 0, 144);
    expect_addr(d.alloc(60), 0, 0);
}

// Chunk 0 fills with four 64-byte ranges; chunk 1 holds 128 + 64 + 32 = 224.
TEST(DynTallocr, LastChunkWithAFittingInteriorBlockWins) {
    Dyn d(16, 256);
    for (int i = 0; i < 4; i++) expect_addr(d.alloc(64), 0, 64 * i);
    expect_addr(d.alloc(128), 1, 0);
    expect_addr(d.alloc(64), 1, 128);
    expect_addr(d.alloc(32), 1, 192);
    d.release(0, 0, 64);
    d.release(0, 128, 64);
    d.release(1, 0, 128);
    // Chunk 0 has a perfect 64-byte fit, chunk 1 a 128-byte block: chunk 1.
    expect_addr(d.alloc(64), 1, 0);
}

// Covers which tail is chosen when no interior block fits.
TEST(DynTallocr, TailChoice) {
    {
        // A tail that fits below its chunk's high-water mark beats one that
        // must grow its chunk.
        Dyn d(16, 256);
        expect_addr(d.alloc(64), 0, 0);
        expect_addr(d.alloc(128), 0, 64);
        expect_addr(d.alloc(128), 1, 0);
        // The freed range 64..192 joins chunk 0's tail at 192, giving {64, 192}.
        d.release(0, 64, 128);  // joins chunk 0's tail: {64, 192}, max stays 192
        EXPECT_EQ(d.blocks(0), (Blocks{{64, 192}}));
        // Chunk 0's tail ends at 128 here, below its mark of 192, whereas chunk 1's tail at 128
        // would grow that chunk to 192.
        expect_addr(d.alloc(64), 0, 64);
        EXPECT_EQ(tesk_dyn_tallocr_max_size(d.a, 0), 192u);
        EXPECT_EQ(tesk_dyn_tallocr_max_size(d.a, 1), 128u);
    }
    {
        // Among growing tails the one that grows least wins.
        Dyn d(16, 256);
        // Chunk 0 keeps a 32-byte tail at 224; the 64-byte request cannot fit there and opens
        // chunk 1.
        expect_addr(d.alloc(224), 0, 0);
        expect_addr(d.alloc(64), 1, 0);
        expect_addr(d.alloc(48), 1, 64);  // chunk 0's tail is too small
        d.release(1, 96, 16);             // chunk 1: tail {96, 160}, max 112
        // A 32-byte request grows chunk 0 by 32 but chunk 1 only by 16.
        expect_addr(d.alloc(32), 1, 96);
        EXPECT_EQ(tesk_dyn_tallocr_max_size(d.a, 1), 128u);
    }
}

// Five 64-byte ranges end at 320, leaving the tail {320, 704}.
TEST(DynTallocr, FreeingMergesAndInsertsInOrder) {
    Dyn d(16, 1024);
    for (int i = 0; i < 5; i++) d.alloc(64);
    d.release(0, 0, 64);
    d.release(0, 128, 64);
    EXPECT_EQ(d.blocks(0), (Blocks{{0, 64}, {128, 64}, {320, 704}}));
    // 50 rounds up to 64, so 64..128 touches both freed neighbours and all three become {0, 192}.
    d.release(0, 64, 50);  // rounded to 64: joins both neighbours
    EXPECT_EQ(d.blocks(0), (Blocks{{0, 192}, {320, 704}}));
    // 256..320 ends where the tail starts, so they merge into {256, 768}.
    d.release(0, 256, 64);  // ends at the tail
    EXPECT_EQ(d.blocks(0), (Blocks{{0, 192}, {256, 768}}));
    // 192..256 joins the block before it and the tail after it, giving the whole chunk.
    d.release(0, 192, 64);  // the last gap: one block again
    EXPECT_EQ(d.blocks(0), (Blocks{{0, 1024}}));

    // Eight 32-byte ranges end at 256. Releasing out of order still keeps the list sorted by
    // offset.
    Dyn e(16, 1024);
    for (int i = 0; i < 8; i++) e.alloc(32);
    e.release(0, 160, 32);
    e.release(0, 32, 32);  // before the existing block
    e.release(0, 96, 32);  // between them
    EXPECT_EQ(e.blocks(0), (Blocks{{32, 32}, {96, 32}, {160, 32}, {256, 768}}));
}

TEST(DynTallocr, ZeroByteRequest) {
    Dyn d(16, 1024);
    d.alloc(64);
    // A zero-byte request returns the tail's offset without using any space: the free list and the
    // mark are unchanged.
    expect_addr(d.alloc(0), 0, 64);
    EXPECT_EQ(d.blocks(0), (Blocks{{64, 960}}));
    EXPECT_EQ(tesk_dyn_tallocr_max_size(d.a, 0), 64u);
}

TEST(DynTallocr, KnownSequenceHighWaterMark) {
    // By hand, alignment 32: a=128@0, b=224@128, free a, c=64@0 (in a's
    // hole), d=320@352, free b (joins c's leftover: 64..351), e=288@64
    // (exact fit), f=32@672. Peak end offset: 704.
    Dyn d(32, SIZE_MAX);
    // A SIZE_MAX limit is stored as INT64_MAX.
    EXPECT_EQ(d.a->max_chunk_size, (size_t)INT64_MAX);
    expect_addr(d.alloc(100), 0, 0);
    expect_addr(d.alloc(200), 0, 128);
    d.release(0, 0, 100);
    expect_addr(d.alloc(64), 0, 0);
    expect_addr(d.alloc(300), 0, 352);
    d.release(0, 128, 200);
    EXPECT_EQ(d.blocks(0)[0], (std::pair<size_t, size_t>{64, 288}));
    expect_addr(d.alloc(288), 0, 64);
    expect_addr(d.alloc(32), 0, 672);
    EXPECT_EQ(tesk_dyn_tallocr_max_size(d.a, 0), 704u);
    EXPECT_EQ(d.a->n_chunks, 1);

    // Reset forgets chunks and marks.
    tesk_dyn_tallocr_reset(d.a);
    EXPECT_EQ(d.a->n_chunks, 0);
    EXPECT_EQ(d.a->chunks[0], nullptr);
    expect_addr(d.alloc(10), 0, 0);
    // 10 bytes round up to 32, the new mark.
    EXPECT_EQ(tesk_dyn_tallocr_max_size(d.a, 0), 32u);
}

// With a 256-byte limit, each 256-byte request fills a chunk of its own.
TEST(DynTallocr, SixteenthChunkTakesAnything) {
    Dyn d(16, 256);
    for (int i = 0; i < TESK_VBUFFER_MAX_CHUNKS; i++) expect_addr(d.alloc(256), i, 0);
    EXPECT_EQ(d.a->n_chunks, TESK_VBUFFER_MAX_CHUNKS);
    // The last chunk is given INT64_MAX bytes, so its tail is INT64_MAX - 256 bytes long.
    EXPECT_EQ(d.blocks(15), (Blocks{{256, (size_t)INT64_MAX - 256}}));
    // 2^40 bytes fit in that huge tail at offset 256.
    expect_addr(d.alloc((size_t)1 << 40), 15, 256);

    // INT64_MAX rounded up to alignment 16 is 2^63 = 9223372036854775808, larger than any block.
    EXPECT_DEATH(
        d.alloc((size_t)INT64_MAX),
        HasSubstr("tesk_dyn_tallocr_alloc: not enough space in the buffer to allocate 9223372036854775808 "
                  "bytes, largest block available"));
    // The same failure also logs this second message.
    EXPECT_DEATH(d.alloc((size_t)INT64_MAX), HasSubstr("graph allocation: failed to reserve memory"));
}

TEST(DynTallocr, OutOfFreeBlocks) {
    Dyn d(16, 1 << 20);
    // 600 16-byte ranges end at 9600. Each released range below lies at i*32 with allocated
    // neighbours on both sides, so none merges.
    for (int i = 0; i < 600; i++) d.alloc(16);
    // Every other range: none can merge. 255 fit beside the tail.
    for (int i = 0; i < MAX_FREE_BLOCKS - 1; i++) d.release(0, (size_t)i * 32, 16);
    // The released ranges plus the tail now fill the whole table.
    EXPECT_EQ(d.a->chunks[0]->n_free_blocks, MAX_FREE_BLOCKS);
    EXPECT_DEATH(d.release(0, (size_t)(MAX_FREE_BLOCKS - 1) * 32, 16),
                 HasSubstr("chunk->n_free_blocks < MAX_FREE_BLOCKS && \"out of free blocks\""));
    // A range that merges still works with a full table.
    d.release(0, 16, 16);
    EXPECT_EQ(d.a->chunks[0]->n_free_blocks, MAX_FREE_BLOCKS - 1);
}

}  // namespace
