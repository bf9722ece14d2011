// Buffer types, buffers and tensor data transfer: the host buffer types,
// bounded set/get/memset/copy, multi-buffers and the chunked placement of a
// tensor list, plus the generic backend, device and event operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "tesk-alloc.h"
#include "tesk-backend-impl.h"

using ::testing::HasSubstr;

namespace {

// ---- fixtures ----------------------------------------------------------------

struct LogCapture {
    // Every message logged while the capture lives, concatenated with no separators, so tests can
    // search it with HasSubstr.
    std::string text;
    // The constructor saves the previously installed callback and its user data, and the
    // destructor reinstalls them so later tests log as before.
    tesk_log_callback prev_cb = nullptr;
    void *prev_ud = nullptr;
    LogCapture() {
        tesk_log_get(&prev_cb, &prev_ud);
        // The lambda captures nothing, so it converts to a plain function pointer. The capture
        // object itself travels as the user data.
        tesk_log_set(
            [](tesk_log_level, const char *t, void *ud) { static_cast<LogCapture *>(ud)->text += t; }, this);
    }
    ~LogCapture() { tesk_log_set(prev_cb, prev_ud); }
};

// A no_alloc context whose tensors the tests place in buffers themselves.
struct Ctx {
    // The context is sized for at most about 64 tensor headers. The true flag stops tensors from
    // getting data until a buffer places them.
    tesk_context *ctx;
    Ctx() { ctx = tesk_context_create({64 * tesk_tensor_overhead(), nullptr, true}); }
    ~Ctx() { tesk_context_free(ctx); }
    // f32(n) is 4n bytes and i8(n) is n bytes, which lets the tests predict byte sizes exactly.
    tesk_tensor *f32(int64_t n) { return tesk_new_tensor_1d(ctx, TESK_TYPE_F32, n); }
    tesk_tensor *i8(int64_t n) { return tesk_new_tensor_1d(ctx, TESK_TYPE_I8, n); }
};

// "Device" memory: plain heap bytes behind a buffer type that is not host
// memory, with counters on the slots the generic operations may call.
struct FakeType {
    // The type handed to the library. Its context points back to this object, so the static slots
    // can reach the counters.
    tesk_backend_buffer_type buft;
    size_t alignment = 32;
    // SIZE_MAX means chunk planning never splits unless a test lowers it.
    size_t max_size = SIZE_MAX;
    size_t extra_alloc = 0;  // added to tesk_nbytes by get_alloc_size when set
    // With fail_after = 2, two allocations succeed and the third returns null.
    int fail_after = -1;     // allocations allowed before alloc_buffer fails
    bool with_2d = false;    // offer set_tensor_2d / get_tensor_2d
    int n_allocs = 0, n_frees = 0, n_set = 0, n_get = 0, n_set_2d = 0, n_get_2d = 0, n_clears = 0;

    // Recovers the owning FakeType from a type's context; the buffer overload goes through the
    // buffer's type.
    static FakeType *of(tesk_backend_buffer_type_t b) { return static_cast<FakeType *>(b->context); }
    static FakeType *of(tesk_backend_buffer_t b) { return of(b->buft); }

    // Releases with the same 64-byte aligned form of operator delete that alloc used with operator
    // new, as the aligned forms must match.
    static void free_buffer(tesk_backend_buffer_t b) {
        of(b)->n_frees++;
        ::operator delete(b->context, std::align_val_t(64));
    }
    // The memory pointer given to tesk_backend_buffer_init becomes the buffer's base.
    static void *get_base(tesk_backend_buffer_t b) { return b->context; }
    // The "device" bytes are ordinary heap memory, so a memcpy at t->data plus the offset serves.
    // The counter shows which slot the generic code picked.
    static void set_tensor(tesk_backend_buffer_t b, tesk_tensor *t, const void *d, size_t o, size_t s) {
        of(b)->n_set++;
        memcpy((char *)t->data + o, d, s);
    }
    static void get_tensor(tesk_backend_buffer_t b, const tesk_tensor *t, void *d, size_t o, size_t s) {
        of(b)->n_get++;
        memcpy(d, (const char *)t->data + o, s);
    }
    // Copies n blocks of s bytes. Block i sits at o + i*st in the tensor and at i*sd in the host
    // memory.
    static void set_2d(tesk_backend_buffer_t b, tesk_tensor *t, const void *d, size_t o, size_t s, size_t n,
                       size_t st, size_t sd) {
        of(b)->n_set_2d++;
        for (size_t i = 0; i < n; i++) memcpy((char *)t->data + o + i * st, (const char *)d + i * sd, s);
    }
    static void get_2d(tesk_backend_buffer_t b, const tesk_tensor *t, void *d, size_t o, size_t s, size_t n,
                       size_t st, size_t sd) {
        of(b)->n_get_2d++;
        for (size_t i = 0; i < n; i++) memcpy((char *)d + i * sd, (const char *)t->data + o + i * st, s);
    }
    // Fills the buffer's whole size, not only the bytes its tensors use.
    static void clear(tesk_backend_buffer_t b, uint8_t v) {
        of(b)->n_clears++;
        memset(b->context, v, b->size);
    }

    static const char *name(tesk_backend_buffer_type_t) { return "FAKE"; }
    // n_allocs counts only successful allocations, so after a failure it equals the number of
    // buffers actually made.
    static tesk_backend_buffer_t alloc(tesk_backend_buffer_type_t bt, size_t size) {
        FakeType *f = of(bt);
        if (f->fail_after >= 0 && f->n_allocs >= f->fail_after) return nullptr;
        f->n_allocs++;
        // Zero-initialising the table leaves memset_tensor, cpy_tensor, and the 2-D slots unless
        // with_2d, as null. The tests rely on that to reach the generic fallbacks and their
        // asserts.
        tesk_backend_buffer_i iface = {};
        iface.free_buffer = free_buffer;
        iface.get_base = get_base;
        iface.set_tensor = set_tensor;
        iface.get_tensor = get_tensor;
        if (f->with_2d) {
            iface.set_tensor_2d = set_2d;
            iface.get_tensor_2d = get_2d;
        }
        iface.clear = clear;
        // Aligned to 64 bytes, which covers the 32-byte alignment the type reports.
        void *mem = ::operator new(size, std::align_val_t(64));
        return tesk_backend_buffer_init(bt, iface, mem, size);
    }
    static size_t get_alignment(tesk_backend_buffer_type_t bt) { return of(bt)->alignment; }
    static size_t get_max_size(tesk_backend_buffer_type_t bt) { return of(bt)->max_size; }
    static size_t get_alloc_size(tesk_backend_buffer_type_t bt, const tesk_tensor *t) {
        return tesk_nbytes(t) + of(bt)->extra_alloc;
    }

    // Only the name, alloc, alignment and max-size slots are set; get_alloc_size stays null until
    // use_alloc_size_slot.
    FakeType() {
        buft = {};
        buft.iface.get_name = name;
        buft.iface.alloc_buffer = alloc;
        buft.iface.get_alignment = get_alignment;
        buft.iface.get_max_size = get_max_size;
        buft.context = this;
    }
    void use_alloc_size_slot() { buft.iface.get_alloc_size = get_alloc_size; }
};

// Reads through the generic getter, so it works the same for host buffers and for the fake type.
std::vector<uint8_t> read_all(const tesk_tensor *t) {
    std::vector<uint8_t> out(tesk_nbytes(t));
    tesk_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

// Places one tensor at the start of a fresh buffer of the given type.
tesk_backend_buffer_t place(tesk_backend_buffer_type_t buft, tesk_tensor *t, size_t size = 0) {
    // A size of 0 asks for the tensor's bytes plus 64 more, leaving room for any alignment the
    // allocator applies.
    tesk_backend_buffer_t buf = tesk_backend_buft_alloc_buffer(buft, size ? size : tesk_nbytes(t) + 64);
    tesk_tallocr ta = tesk_tallocr_new(buf);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(tesk_tallocr_alloc(&ta, t), TESK_STATUS_SUCCESS);
    return buf;
}

// ---- host buffer types ---------------------------------------------------------

TEST(HostBufferType, Queries) {
    // The CPU type reports 32-byte alignment, no size limit, host memory and no device. For a
    // quantized 2-D tensor its allocation size equals tesk_nbytes, with no padding.
    Ctx c;
    tesk_backend_buffer_type_t cpu = tesk_backend_cpu_buffer_type();
    EXPECT_STREQ(tesk_backend_buft_name(cpu), "CPU");
    EXPECT_EQ(tesk_backend_buft_get_alignment(cpu), 32u);
    EXPECT_EQ(tesk_backend_buft_get_max_size(cpu), SIZE_MAX);
    EXPECT_TRUE(tesk_backend_buft_is_host(cpu));
    EXPECT_EQ(tesk_backend_buft_get_device(cpu), nullptr);
    tesk_tensor *t = tesk_new_tensor_2d(c.ctx, TESK_TYPE_Q4_0, 64, 3);
    EXPECT_EQ(tesk_backend_buft_get_alloc_size(cpu, t), tesk_nbytes(t));
}

TEST(HostBuffer, AllocClearUsageAndBase) {
    // A new buffer starts with usage ANY and a 32-aligned base, and clear writes every one of its
    // 1000 bytes.
    tesk_backend_buffer_t buf = tesk_backend_buft_alloc_buffer(tesk_backend_cpu_buffer_type(), 1000);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(tesk_backend_buffer_get_size(buf), 1000u);
    EXPECT_STREQ(tesk_backend_buffer_name(buf), "CPU");
    EXPECT_TRUE(tesk_backend_buffer_is_host(buf));
    EXPECT_FALSE(tesk_backend_buffer_is_multi_buffer(buf));
    EXPECT_EQ(tesk_backend_buffer_get_type(buf), tesk_backend_cpu_buffer_type());
    uint8_t *base = (uint8_t *)tesk_backend_buffer_get_base(buf);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ((uintptr_t)base % 32, 0u);

    EXPECT_EQ(tesk_backend_buffer_get_usage(buf), TESK_BACKEND_BUFFER_USAGE_ANY);
    tesk_backend_buffer_set_usage(buf, TESK_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(tesk_backend_buffer_get_usage(buf), TESK_BACKEND_BUFFER_USAGE_WEIGHTS);

    tesk_backend_buffer_clear(buf, 0xAB);
    for (size_t i = 0; i < 1000; i++) ASSERT_EQ(base[i], 0xAB) << i;
    tesk_backend_buffer_free(buf);
}

TEST(HostBuffer, EmptyBufferHasNoMemory) {
    // A zero-size request still returns a buffer object, but with no memory, no context and no
    // free slot. Its name still resolves through the type.
    tesk_backend_buffer_t buf = tesk_backend_buft_alloc_buffer(tesk_backend_cpu_buffer_type(), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(tesk_backend_buffer_get_size(buf), 0u);
    EXPECT_EQ(tesk_backend_buffer_get_base(buf), nullptr);
    EXPECT_EQ(buf->iface.free_buffer, nullptr);
    EXPECT_EQ(buf->context, nullptr);
    EXPECT_STREQ(tesk_backend_buffer_name(buf), "CPU");
    tesk_backend_buffer_clear(buf, 0);  // nothing to fill, no clear slot needed
    tesk_backend_buffer_free(buf);
    // Freeing a null buffer is accepted and does nothing.
    tesk_backend_buffer_free(nullptr);
}

TEST(HostBuffer, FailedAllocationIsLoggedAndNull) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator stops on huge requests";
#endif
    LogCapture log;
    // Half the address space cannot be granted, so the allocator returns null and logs its own
    // name and the size.
    tesk_backend_buffer_t buf = tesk_backend_buft_alloc_buffer(tesk_backend_cpu_buffer_type(), SIZE_MAX / 2);
    EXPECT_EQ(buf, nullptr);
    EXPECT_THAT(log.text,
                HasSubstr("tesk_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size"));
}

TEST(HostBuffer, GetBaseRoundsUpTo32) {
    // Static and 64-byte aligned, so the expected rounded addresses are known exactly.
    alignas(64) static uint8_t mem[256];
    tesk_backend_buffer_t host = tesk_backend_cpu_buffer_from_ptr(mem, sizeof(mem));
    EXPECT_EQ(tesk_backend_buffer_get_base(host), (void *)mem);
    // The same table over a context 8 bytes past a boundary.
    tesk_backend_buffer_t odd = tesk_backend_buffer_init(host->buft, host->iface, mem + 8, 200);
    EXPECT_EQ(tesk_backend_buffer_get_base(odd), (void *)(mem + 32));
    tesk_backend_buffer_free(odd);
    tesk_backend_buffer_free(host);
}

TEST(HostBuffer, FromPtrWrapsCallerMemory) {
    std::vector<uint8_t> storage(512 + 32);
    // Rounds the vector's storage up to a 32-byte boundary, since from_ptr asserts alignment. The
    // extra 32 bytes keep 512 usable.
    uint8_t *mem = (uint8_t *)(((uintptr_t)storage.data() + 31) & ~(uintptr_t)31);
    tesk_backend_buffer_t buf = tesk_backend_cpu_buffer_from_ptr(mem, 512);
    EXPECT_STREQ(tesk_backend_buffer_name(buf), "CPU_Mapped");
    EXPECT_TRUE(tesk_backend_buffer_is_host(buf));
    EXPECT_EQ(tesk_backend_buffer_get_base(buf), (void *)mem);
    EXPECT_EQ(tesk_backend_buffer_get_size(buf), 512u);

    Ctx c;
    tesk_tensor *t = c.f32(4);
    tesk_tallocr ta = tesk_tallocr_new(buf);
    ASSERT_EQ(tesk_tallocr_alloc(&ta, t), TESK_STATUS_SUCCESS);
    const float v[4] = {1, 2, 3, 4};
    tesk_backend_tensor_set(t, v, 0, sizeof(v));
    EXPECT_EQ(memcmp(mem, v, sizeof(v)), 0);

    tesk_backend_buffer_free(buf);  // the memory stays the caller's
    mem[0] = 7;
    EXPECT_EQ(mem[0], 7);

    // mem + 8 is not a multiple of 32, so wrapping it aborts on the alignment assert.
    EXPECT_DEATH(tesk_backend_cpu_buffer_from_ptr(mem + 8, 64),
                 HasSubstr("(uintptr_t)ptr % TENSOR_ALIGNMENT == 0 && \"buffer pointer must be aligned\""));
}

// ---- tensor data transfer ---------------------------------------------------------

TEST(TensorData, SetGetMemsetAndViews) {
    // Offsets and sizes are in bytes: reading 8 bytes from offset 12 returns v[3] and v[4].
    Ctx c;
    tesk_tensor *t = c.f32(8);
    tesk_backend_buffer_t buf = place(tesk_backend_cpu_buffer_type(), t);
    float v[8];
    for (int i = 0; i < 8; i++) v[i] = (float)i + 0.5f;
    tesk_backend_tensor_set(t, v, 0, sizeof(v));
    EXPECT_EQ(memcmp(t->data, v, sizeof(v)), 0);

    float back[2];
    tesk_backend_tensor_get(t, back, 3 * sizeof(float), sizeof(back));
    EXPECT_EQ(back[0], 3.5f);
    EXPECT_EQ(back[1], 4.5f);

    // Zeroes bytes 4 through 11, which hold v[1] and v[2]. The checks below confirm bytes 0–3 and
    // 12–31 are unchanged.
    tesk_backend_tensor_memset(t, 0, 4, 8);
    std::vector<uint8_t> bytes = read_all(t);
    for (int i = 4; i < 12; i++) EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(memcmp(bytes.data(), v, 4), 0);
    EXPECT_EQ(memcmp(bytes.data() + 12, (const uint8_t *)v + 12, 20), 0);

    // A view reaches the data through its source's buffer even before it has
    // one of its own.
    const int64_t two = 2;
    // A 2-float view at byte offset 16 covers t's elements 4 and 5. Writes to it go through its
    // source's buffer while its own buffer field is still null.
    tesk_tensor *view = tesk_new_tensor_impl(c.ctx, TESK_TYPE_F32, 1, &two, t, 16);
    ASSERT_EQ(view->data, (char *)t->data + 16);
    EXPECT_EQ(view->buffer, nullptr);
    const float w[2] = {-1, -2};
    tesk_backend_tensor_set(view, w, 0, sizeof(w));
    EXPECT_EQ(((float *)t->data)[4], -1.0f);
    EXPECT_EQ(((float *)t->data)[5], -2.0f);
    tesk_backend_buffer_free(buf);
}

// tesk_set_zero on a tensor placed in a buffer clears its six floats in that buffer's memory.
TEST(TensorData, CoreZeroingGoesThroughTheBuffer) {
    Ctx c;
    tesk_tensor *t = c.f32(6);
    tesk_backend_buffer_t buf = place(tesk_backend_cpu_buffer_type(), t);
    const float v[6] = {1, 2, 3, 4, 5, 6};
    tesk_backend_tensor_set(t, v, 0, sizeof(v));
    tesk_set_zero(t);
    for (int i = 0; i < 6; i++) EXPECT_EQ(((float *)t->data)[i], 0.0f);
    tesk_backend_buffer_free(buf);
}

// offset + size may equal tesk_nbytes (6 + 4 = 10) but not exceed it (6 + 5 = 11 dies). The same
// limit holds for get and memset.
TEST(TensorData, BoundsAreExact) {
    Ctx c;
    tesk_tensor *t = c.i8(10);
    tesk_backend_buffer_t buf = place(tesk_backend_cpu_buffer_type(), t);
    uint8_t src[16] = {};
    tesk_backend_tensor_set(t, src, 6, 4);  // ends exactly at tesk_nbytes
    tesk_backend_tensor_get(t, src, 0, 10);
    tesk_backend_tensor_memset(t, 1, 9, 1);

    EXPECT_DEATH(tesk_backend_tensor_set(t, src, 6, 5), HasSubstr("\"tensor write out of bounds\""));
    EXPECT_DEATH(tesk_backend_tensor_get(t, src, 10, 1), HasSubstr("\"tensor read out of bounds\""));
    EXPECT_DEATH(tesk_backend_tensor_memset(t, 0, 0, 11), HasSubstr("\"tensor write out of bounds\""));
    // An offset near the top of the address range must not wrap into bounds.
    EXPECT_DEATH(tesk_backend_tensor_set(t, src, SIZE_MAX - 1, 4),
                 HasSubstr("offset + size <= tesk_nbytes(tensor) && \"tensor write out of bounds\""));
    // SIZE_MAX + 2 wraps to 1 in size_t, which a plain sum would accept, yet the call still dies.
    EXPECT_DEATH(tesk_backend_tensor_get(t, src, SIZE_MAX, 2), HasSubstr("tensor read out of bounds"));
    // 2 + SIZE_MAX likewise wraps to 1, and the memset is still refused.
    EXPECT_DEATH(tesk_backend_tensor_memset(t, 0, 2, SIZE_MAX), HasSubstr("tensor write out of bounds"));
    tesk_backend_buffer_free(buf);
}

TEST(TensorData, UnplacedTensors) {
    Ctx c;
    tesk_tensor *t = c.f32(4);
    uint8_t b[16] = {};
    // No buffer: a memset of 0 bytes is fine, a write of 0 bytes is not.
    tesk_backend_tensor_memset(t, 0, 0, 0);
    // With no buffer at all, even zero-byte set and get assert, unlike the zero-byte memset above.
    EXPECT_DEATH(tesk_backend_tensor_set(t, b, 0, 0), HasSubstr("buf != NULL && \"tensor buffer not set\""));
    EXPECT_DEATH(tesk_backend_tensor_get(t, b, 0, 0), HasSubstr("tensor buffer not set"));
    EXPECT_DEATH(tesk_backend_tensor_memset(t, 0, 0, 4), HasSubstr("tensor buffer not set"));
    EXPECT_DEATH(tesk_backend_tensor_set(nullptr, b, 0, 4), HasSubstr("TESK_ASSERT(tensor) failed"));

    // A buffer but no data: 0 bytes pass, anything more stops.
    tesk_backend_buffer_t buf = tesk_backend_buft_alloc_buffer(tesk_backend_cpu_buffer_type(), 64);
    // Attaching the buffer by hand leaves data null, so only the not-allocated check stands
    // between the tensor and a write.
    t->buffer = buf;
    tesk_backend_tensor_set(t, b, 0, 0);
    tesk_backend_tensor_get(t, b, 0, 0);
    tesk_backend_tensor_memset(t, 0, 0, 0);
    EXPECT_DEATH(tesk_backend_tensor_set(t, b, 0, 4),
                 HasSubstr("tensor->data != NULL && \"tensor not allocated\""));
    EXPECT_DEATH(tesk_backend_tensor_memset(t, 0, 0, 4), HasSubstr("tensor not allocated"));
    // Detaches the tensor before the free so it does not keep pointing at a freed buffer.
    t->buffer = nullptr;
    tesk_backend_buffer_free(buf);
}

// The fake type has no memset_tensor slot, so a nonzero memset stops on that assert rather than
// falling back.
TEST(TensorData, MemsetNeedsTheSlot) {
    Ctx c;
    FakeType fake;
    tesk_tensor *t = c.f32(4);
    tesk_backend_buffer_t buf = place(&fake.buft, t);
    EXPECT_DEATH(
        tesk_backend_tensor_memset(t, 0, 0, 4),
        HasSubstr("buf->iface.memset_tensor != NULL && \"memset not implemented by backend buffer\""));
    tesk_backend_buffer_free(buf);
}

TEST(TensorData, TwoDimensionalTransfers) {
    Ctx c;
    FakeType fake;
    fake.with_2d = true;
    tesk_tensor *t = c.i8(32);
    tesk_backend_buffer_t buf = place(&fake.buft, t);
    uint8_t rows[3][8];
    for (int r = 0; r < 3; r++)
        for (int i = 0; i < 8; i++) rows[r][i] = (uint8_t)(r * 10 + i);
    tesk_backend_tensor_memset(t, 0, 0, 0);  // size 0 needs no memset slot

    // Three copies of 4 bytes, every 10 bytes of the tensor, from every
    // 8 bytes of the host rows: one call of the 2-D slot.
    tesk_backend_tensor_set_2d(t, rows, 1, 4, 3, 10, 8);
    // Arguments are offset 1, block size 4, 3 blocks, tensor stride 10 and host stride 8, so bytes
    // go to offsets 1, 11 and 21. The whole request went through one call of the 2-D slot and none
    // of the plain slot.
    EXPECT_EQ(fake.n_set_2d, 1);
    EXPECT_EQ(fake.n_set, 0);
    const uint8_t *d = (const uint8_t *)t->data;
    for (int r = 0; r < 3; r++)
        for (int i = 0; i < 4; i++) EXPECT_EQ(d[1 + r * 10 + i], rows[r][i]);

    uint8_t back[3][8] = {};
    // The 2-D read uses the same geometry, as one call of the get_2d slot.
    tesk_backend_tensor_get_2d(t, back, 1, 4, 3, 10, 8);
    EXPECT_EQ(fake.n_get_2d, 1);
    for (int r = 0; r < 3; r++) EXPECT_EQ(memcmp(back[r], rows[r], 4), 0);

    // One copy goes through the plain slot even when a 2-D slot exists.
    tesk_backend_tensor_set_2d(t, rows, 0, 4, 1, 10, 8);
    // A single block goes through the plain set slot even though a 2-D slot exists.
    EXPECT_EQ(fake.n_set_2d, 1);
    EXPECT_EQ(fake.n_set, 1);
    // No copies: nothing is checked beyond the buffer.
    tesk_backend_tensor_set_2d(t, nullptr, SIZE_MAX, SIZE_MAX, 0, 0, 0);

    // The last copy ends at 2 + 2*10 + 10 = 32: fits; one more byte does not.
    tesk_backend_tensor_set_2d(t, rows, 2, 10, 3, 10, 0);
    // A host stride of 0 rereads the same row. At offset 3 the last block ends at 3 + 2*10 + 10 =
    // 33, one byte past the 32-byte tensor.
    EXPECT_DEATH(
        tesk_backend_tensor_set_2d(t, rows, 3, 10, 3, 10, 0),
        HasSubstr("offset + (n_copies-1)*stride_tensor + size <= tesk_nbytes(tensor) && \"tensor write "
                  "out of bounds\""));
    // With 2 blocks the last starts at (SIZE_MAX/2 + 1), far past the 32 bytes, and the read is
    // refused.
    EXPECT_DEATH(tesk_backend_tensor_get_2d(t, back, 0, 1, 2, SIZE_MAX / 2 + 1, 0),
                 HasSubstr("tensor read out of bounds"));
    tesk_backend_buffer_free(buf);

    // Without a 2-D slot each copy is one checked plain transfer.
    tesk_tensor *h = c.i8(32);
    // The CPU buffer takes the per-block path, and the checks below show the same bytes land at 1,
    // 11 and 21.
    tesk_backend_buffer_t hb = place(tesk_backend_cpu_buffer_type(), h);
    tesk_backend_tensor_set_2d(h, rows, 1, 4, 3, 10, 8);
    for (int r = 0; r < 3; r++) EXPECT_EQ(memcmp((uint8_t *)h->data + 1 + r * 10, rows[r], 4), 0);
    // The same 33-byte overrun is refused on the per-block path too.
    EXPECT_DEATH(tesk_backend_tensor_set_2d(h, rows, 3, 10, 3, 10, 0),
                 HasSubstr("tensor write out of bounds"));
    tesk_backend_buffer_free(hb);
}

TEST(TensorData, CopyBetweenTensors) {
    Ctx c;
    tesk_tensor *a = c.f32(16), *b = c.f32(16), *d = c.f32(16), *e = c.f32(16);
    tesk_backend_buffer_t ba = place(tesk_backend_cpu_buffer_type(), a);
    tesk_backend_buffer_t bb = place(tesk_backend_cpu_buffer_type(), b);
    float v[16];
    for (int i = 0; i < 16; i++) v[i] = (float)(i * i);
    tesk_backend_tensor_set(a, v, 0, sizeof(v));

    tesk_backend_tensor_copy(a, b);  // host to host
    EXPECT_EQ(memcmp(b->data, v, sizeof(v)), 0);
    // Copying a tensor onto itself returns without any transfer.
    tesk_backend_tensor_copy(a, a);  // onto itself: nothing

    FakeType fake;  // two "device" tensors: staged through host memory
    tesk_backend_buffer_t bd = place(&fake.buft, d);
    tesk_backend_buffer_t be = place(&fake.buft, e);
    // A copy from a host source becomes one set on the fake buffer.
    tesk_backend_tensor_copy(a, d);  // host source
    EXPECT_EQ(fake.n_set, 1);
    // A copy between two fake-buffer tensors is staged through host memory: one get from d, then
    // one set into e.
    tesk_backend_tensor_copy(d, e);
    EXPECT_EQ(fake.n_get, 1);
    EXPECT_EQ(fake.n_set, 2);
    EXPECT_EQ(read_all(e), read_all(a));
    memset(b->data, 0, sizeof(v));
    tesk_backend_tensor_copy(e, b);  // host destination
    EXPECT_EQ(memcmp(b->data, v, sizeof(v)), 0);

    // Same type and extents but one stride apart: refused.
    tesk_tensor *f = c.f32(16);
    // f has no buffer, yet the death message is the layout one, so layouts are checked before
    // anything about buffers.
    f->nb[1] += 4;
    EXPECT_DEATH(
        tesk_backend_tensor_copy(a, f),
        HasSubstr("tesk_are_same_layout(src, dst) && \"cannot copy tensors with different layouts\""));

    // The host buffer's own copy slot only takes host sources.
    EXPECT_FALSE(ba->iface.cpy_tensor(bb, d, b));
    memset(b->data, 0, sizeof(v));
    // tesk_backend_buffer_copy_tensor uses the destination's buffer: b's CPU slot accepts the host
    // source a and copies it.
    EXPECT_TRUE(tesk_backend_buffer_copy_tensor(a, b));
    EXPECT_EQ(memcmp(b->data, v, sizeof(v)), 0);
    // e's fake buffer has no cpy_tensor slot, so the call reports false instead of copying.
    EXPECT_FALSE(tesk_backend_buffer_copy_tensor(a, e));  // the fake type has no copy slot

    for (tesk_backend_buffer_t x : {ba, bb, bd, be}) tesk_backend_buffer_free(x);
}

// The allocation size may exceed tesk_nbytes only for empty ops, ops that may expand, or quantized
// types. An F32 ADD asking for more dies.
TEST(TensorData, AllocSizeMayExceedNbytesOnlyWhereAllowed) {
    Ctx c;
    FakeType fake;
    fake.use_alloc_size_slot();
    fake.extra_alloc = 64;
    tesk_tensor *t = c.f32(8);
    // 8 floats are 32 bytes, plus the 64 extra, giving 96.
    EXPECT_EQ(tesk_backend_buft_get_alloc_size(&fake.buft, t), 32u + 64u);  // op NONE is an empty op
    t->op = TESK_OP_MUL_MAT;
    EXPECT_EQ(tesk_backend_buft_get_alloc_size(&fake.buft, t), 96u);
    tesk_tensor *q = tesk_new_tensor_1d(c.ctx, TESK_TYPE_Q8_0, 64);
    q->op = TESK_OP_ADD;
    EXPECT_EQ(tesk_backend_buft_get_alloc_size(&fake.buft, q), tesk_nbytes(q) + 64);
    t->op = TESK_OP_ADD;
    EXPECT_DEATH(tesk_backend_buft_get_alloc_size(&fake.buft, t),
                 HasSubstr("size <= tesk_nbytes(tensor) || tesk_op_is_empty(tensor->op) || "
                           "tesk_is_quantized(tensor->type) || tesk_op_alloc_size_may_expand(tensor->op)"));
}

// ---- multi-buffers and chunked placement ---------------------------------------------

struct ChunkCase {
    // Type size limit for a row and the chunks expected under it.
    size_t max_size;
    std::vector<tesk_backend_buft_chunk> chunks;
};

// The tensors take 40, 40, 200 and 10 bytes, padded to 32 as 64, 64, 224 and 32, for 384 in all.
// Under limit 100 the two 64s cannot share a chunk. The 224-byte tensor still gets a chunk of its
// own even though it exceeds the limit. Under 128 the first two share one chunk. first and last
// bound each chunk's tensor range with last exclusive, as {224, 2, 3} shows.
TEST(ChunkPlan, SplitsAtTheTypeLimit) {
    const ChunkCase cases[] = {
        {100, {{64, 0, 1}, {64, 1, 2}, {224, 2, 3}, {32, 3, 4}}},
        {128, {{128, 0, 2}, {224, 2, 3}, {32, 3, 4}}},
        {SIZE_MAX, {{384, 0, 4}}},
    };
    for (const ChunkCase &cc : cases) {
        Ctx c;
        FakeType fake;
        fake.max_size = cc.max_size;
        tesk_tensor *ts[4] = {c.i8(40), c.i8(40), c.i8(200), c.i8(10)};
        std::vector<tesk_backend_buft_chunk> plan = tesk_backend_buft_plan_chunks(&fake.buft, ts, 4);
        ASSERT_EQ(plan.size(), cc.chunks.size()) << cc.max_size;
        for (size_t i = 0; i < plan.size(); i++) {
            EXPECT_EQ(plan[i].size, cc.chunks[i].size) << cc.max_size << " chunk " << i;
            EXPECT_EQ(plan[i].first, cc.chunks[i].first);
            EXPECT_EQ(plan[i].last, cc.chunks[i].last);
        }
        // The total is the padded sum, 384, whatever the split.
        EXPECT_EQ(tesk_backend_buft_get_alloc_size_n(&fake.buft, ts, 4), 384u);
    }
}

// Four chunks mean four allocations from the fake type, combined into a multi-buffer of 384 bytes
// that has no base of its own.
TEST(ChunkPlan, SeveralChunksMakeAMultiBuffer) {
    Ctx c;
    FakeType fake;
    fake.max_size = 100;
    tesk_tensor *ts[4] = {c.i8(40), c.i8(40), c.i8(200), c.i8(10)};
    tesk_backend_buffer_t buf = tesk_backend_buft_alloc_buffer_n(&fake.buft, ts, 4);
    ASSERT_NE(buf, nullptr);
    EXPECT_TRUE(tesk_backend_buffer_is_multi_buffer(buf));
    EXPECT_EQ(fake.n_allocs, 4);
    EXPECT_EQ(tesk_backend_buffer_get_size(buf), 384u);
    EXPECT_EQ(tesk_backend_buffer_get_base(buf), nullptr);
    EXPECT_EQ(tesk_backend_buffer_get_type(buf), &fake.buft);

    // Every tensor sits at the start of its own part.
    for (tesk_tensor *t : ts) {
        ASSERT_NE(t->buffer, nullptr);
        EXPECT_NE(t->buffer, buf);
        EXPECT_EQ(t->data, tesk_backend_buffer_get_base(t->buffer));
    }
    // Setting usage on the multi-buffer passes it to every part.
    tesk_backend_buffer_set_usage(buf, TESK_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (tesk_tensor *t : ts)
        EXPECT_EQ(tesk_backend_buffer_get_usage(t->buffer), TESK_BACKEND_BUFFER_USAGE_WEIGHTS);

    // Clearing the multi-buffer calls each part's own clear slot, four in all.
    tesk_backend_buffer_clear(buf, 0x5A);
    EXPECT_EQ(fake.n_clears, 4);
    for (tesk_tensor *t : ts) EXPECT_EQ(((uint8_t *)t->data)[0], 0x5A);

    // Freeing the multi-buffer frees each of its four parts.
    tesk_backend_buffer_free(buf);
    EXPECT_EQ(fake.n_frees, 4);
}

// The inner multi-buffer is 64 + 0 bytes, and the outer one 32 + 64 = 96. Usage set on the outer
// buffer reaches every nested part.
TEST(ChunkPlan, NestedMultiBufferUsage) {
    tesk_backend_buffer_type_t cpu = tesk_backend_cpu_buffer_type();
    tesk_backend_buffer_t inner_parts[2] = {tesk_backend_buft_alloc_buffer(cpu, 64),
                                            tesk_backend_buft_alloc_buffer(cpu, 0)};
    tesk_backend_buffer_t inner = tesk_backend_multi_buffer_alloc_buffer(inner_parts, 2);
    tesk_backend_buffer_t outer_parts[2] = {tesk_backend_buft_alloc_buffer(cpu, 32), inner};
    tesk_backend_buffer_t outer = tesk_backend_multi_buffer_alloc_buffer(outer_parts, 2);
    EXPECT_EQ(tesk_backend_buffer_get_size(outer), 96u);
    tesk_backend_buffer_set_usage(outer, TESK_BACKEND_BUFFER_USAGE_COMPUTE);
    for (tesk_backend_buffer_t b : {outer_parts[0], inner, inner_parts[0], inner_parts[1]}) {
        EXPECT_EQ(tesk_backend_buffer_get_usage(b), TESK_BACKEND_BUFFER_USAGE_COMPUTE);
    }
    tesk_backend_buffer_clear(outer, 1);  // the empty part is skipped
    EXPECT_EQ(((uint8_t *)tesk_backend_buffer_get_base(inner_parts[0]))[63], 1);
    // The multi-buffer usage setter asserts when given a plain buffer.
    EXPECT_DEATH(tesk_backend_multi_buffer_set_usage(inner_parts[0], TESK_BACKEND_BUFFER_USAGE_ANY),
                 HasSubstr("tesk_backend_buffer_is_multi_buffer(buffer)"));
    // Only the outer buffer is freed here; every nested part goes with it.
    tesk_backend_buffer_free(outer);
}

// a's 40 bytes pad to 64 and b's 12 to 32, so b starts at base + 64. The view takes no space of
// its own; it gets the buffer and a's data.
TEST(ChunkPlan, OneChunkGivesAPlainBufferAndPlacesViews) {
    Ctx c;
    tesk_tensor *a = c.f32(10), *b = c.f32(3);
    tesk_tensor *v = tesk_view_tensor(c.ctx, a);
    tesk_tensor *ts[3] = {a, v, b};
    tesk_backend_buffer_t buf = tesk_backend_buft_alloc_buffer_n(tesk_backend_cpu_buffer_type(), ts, 3);
    ASSERT_NE(buf, nullptr);
    EXPECT_FALSE(tesk_backend_buffer_is_multi_buffer(buf));
    EXPECT_EQ(tesk_backend_buffer_get_size(buf), 64u + 32u);
    char *base = (char *)tesk_backend_buffer_get_base(buf);
    EXPECT_EQ(a->data, base);
    EXPECT_EQ(b->data, base + 64);
    EXPECT_EQ(v->buffer, buf);
    EXPECT_EQ(v->data, a->data);
    tesk_backend_buffer_free(buf);
}

// a already points at outside memory and v is a view, so nothing needs space. The size is 0, and
// allocation returns null without logging anything.
TEST(ChunkPlan, NothingToPlace) {
    Ctx c;
    tesk_tensor *a = c.f32(4);
    float mem[4];
    a->data = mem;
    tesk_tensor *v = tesk_view_tensor(c.ctx, a);
    tesk_tensor *ts[2] = {a, v};
    LogCapture log;
    EXPECT_EQ(tesk_backend_buft_get_alloc_size_n(tesk_backend_cpu_buffer_type(), ts, 2), 0u);
    EXPECT_EQ(tesk_backend_buft_alloc_buffer_n(tesk_backend_cpu_buffer_type(), ts, 2), nullptr);
    EXPECT_EQ(log.text, "");
}

// Under limit 100 the chunks are 64, 64, 224 and 32. With fail_after 2 the 224-byte one fails,
// both earlier chunks are freed, and the failed size is logged under the type's name.
TEST(ChunkPlan, FailedChunkFreesEverything) {
    Ctx c;
    FakeType fake;
    fake.max_size = 100;
    fake.fail_after = 2;
    tesk_tensor *ts[4] = {c.i8(40), c.i8(40), c.i8(200), c.i8(10)};
    LogCapture log;
    EXPECT_EQ(tesk_backend_buft_alloc_buffer_n(&fake.buft, ts, 4), nullptr);
    EXPECT_EQ(fake.n_allocs, 2);
    EXPECT_EQ(fake.n_frees, 2);
    EXPECT_THAT(
        log.text,
        HasSubstr("tesk_backend_buft_alloc_buffer_n_default: failed to allocate FAKE buffer of size 224\n"));
}

// ---- backends, devices, events and registries ------------------------------------------

struct FakeBackend {
    int n_sync = 0, n_compute = 0, n_set_async = 0;
    // Names of the backend slots in the order they ran, used to check call sequences.
    std::vector<std::string> calls;
    tesk_backend_device device = {};
    tesk_backend_reg reg = {};
    tesk_backend backend = {};
    tesk_guid guid = {1, 2, 3};

    static FakeBackend *of(tesk_backend_t b) { return static_cast<FakeBackend *>(b->context); }

    // Links the backend to the device and the device to the registry. The backend sets only
    // get_name, synchronize and graph_compute. Compute always returns ABORTED, so the tests can
    // see its status passed back.
    FakeBackend() {
        backend.guid = &guid;
        backend.context = this;
        backend.device = &device;
        backend.iface.get_name = [](tesk_backend_t) { return "fake"; };
        backend.iface.synchronize = [](tesk_backend_t b) { of(b)->calls.push_back("sync"); };
        backend.iface.graph_compute = [](tesk_backend_t b, tesk_cgraph *) {
            of(b)->calls.push_back("compute");
            return TESK_STATUS_ABORTED;
        };
        device.context = this;
        device.reg = &reg;
        // The device hands out the CPU type, so the backend's default type, alignment and maximum
        // size all come from it.
        device.iface.get_buffer_type = [](tesk_backend_dev_t) { return tesk_backend_cpu_buffer_type(); };
        device.iface.get_props = [](tesk_backend_dev_t, tesk_backend_dev_props *p) { p->name = "fake"; };
        reg.api_version = TESK_BACKEND_API_VERSION;
    }
};

// Null handles are accepted by name, guid, free and event_new. Absent optional slots give null or
// false instead of asserting.
TEST(Backend, NullHandlesAndAbsentSlots) {
    EXPECT_STREQ(tesk_backend_name(nullptr), "NULL");
    EXPECT_EQ(tesk_backend_guid(nullptr), nullptr);
    tesk_backend_free(nullptr);
    tesk_backend_event_free(nullptr);
    EXPECT_EQ(tesk_backend_event_new(nullptr), nullptr);

    FakeBackend fb;
    EXPECT_STREQ(tesk_backend_name(&fb.backend), "fake");
    EXPECT_EQ(tesk_backend_guid(&fb.backend), &fb.guid);
    EXPECT_EQ(tesk_backend_event_new(&fb.device), nullptr);
    EXPECT_EQ(tesk_backend_dev_host_buffer_type(&fb.device), nullptr);
    EXPECT_FALSE(tesk_backend_offload_op(&fb.backend, nullptr));
    EXPECT_EQ(tesk_backend_reg_get_proc_address(&fb.reg, "anything"), nullptr);
    EXPECT_EQ(tesk_backend_dev_backend_reg(&fb.device), &fb.reg);
    EXPECT_EQ(tesk_backend_get_default_buffer_type(&fb.backend), tesk_backend_cpu_buffer_type());
    EXPECT_EQ(tesk_backend_get_alignment(&fb.backend), 32u);
    EXPECT_EQ(tesk_backend_get_max_size(&fb.backend), SIZE_MAX);
    // Allocating on the backend goes through the device's default buffer type, the CPU type here.
    tesk_backend_buffer_t buf = tesk_backend_alloc_buffer(&fb.backend, 0);
    EXPECT_EQ(tesk_backend_buffer_get_size(buf), 0u);
    tesk_backend_buffer_free(buf);

    // Graph plans and events need their slots present, and each call without one asserts naming
    // the missing slot.
    EXPECT_DEATH(tesk_backend_graph_plan_create(&fb.backend, nullptr),
                 HasSubstr("backend->iface.graph_plan_create != NULL"));
    EXPECT_DEATH(tesk_backend_graph_plan_compute(&fb.backend, nullptr),
                 HasSubstr("backend->iface.graph_plan_compute != NULL"));
    tesk_backend_event ev = {&fb.device, nullptr};
    EXPECT_DEATH(tesk_backend_event_record(&ev, &fb.backend),
                 HasSubstr("backend->iface.event_record != NULL"));
    EXPECT_DEATH(tesk_backend_event_wait(&fb.backend, &ev), HasSubstr("backend->iface.event_wait != NULL"));
    EXPECT_DEATH(tesk_backend_event_synchronize(&ev), HasSubstr("event->device->iface.event_synchronize"));
    EXPECT_DEATH(tesk_backend_synchronize(nullptr), HasSubstr("TESK_ASSERT(backend) failed"));
    EXPECT_DEATH(tesk_backend_dev_name(nullptr), HasSubstr("TESK_ASSERT(device) failed"));
    EXPECT_DEATH(tesk_backend_reg_name(nullptr), HasSubstr("TESK_ASSERT(reg) failed"));
    EXPECT_DEATH(tesk_backend_buft_name(nullptr), HasSubstr("TESK_ASSERT(buft) failed"));
    EXPECT_DEATH(tesk_backend_buffer_get_usage(nullptr), HasSubstr("TESK_ASSERT(buffer) failed"));
    // Without a device the backend has no default buffer type, and the device assert fires.
    fb.backend.device = nullptr;
    EXPECT_DEATH(tesk_backend_get_default_buffer_type(&fb.backend), HasSubstr("TESK_ASSERT(device) failed"));
}

// graph_compute runs the compute slot and then synchronizes, passing back ABORTED. The async form
// returns after compute alone.
TEST(Backend, ComputeAndQueuedTransfersFallBackToSynchronize) {
    FakeBackend fb;
    EXPECT_EQ(tesk_backend_graph_compute(&fb.backend, nullptr), TESK_STATUS_ABORTED);
    EXPECT_EQ(fb.calls, (std::vector<std::string>{"compute", "sync"}));
    fb.calls.clear();
    EXPECT_EQ(tesk_backend_graph_compute_async(&fb.backend, nullptr), TESK_STATUS_ABORTED);
    EXPECT_EQ(fb.calls, (std::vector<std::string>{"compute"}));

    Ctx c;
    tesk_tensor *t = c.f32(4), *u = c.f32(4);
    tesk_backend_buffer_t bt = place(tesk_backend_cpu_buffer_type(), t);
    tesk_backend_buffer_t bu = place(tesk_backend_cpu_buffer_type(), u);
    const float v[4] = {1, 2, 3, 4};
    fb.calls.clear();
    // The backend has no async transfer slots, so each queued set or get falls back to a plain
    // transfer plus one synchronize.
    tesk_backend_tensor_set_async(&fb.backend, t, v, 0, sizeof(v));
    float back[4] = {};
    tesk_backend_tensor_get_async(&fb.backend, t, back, 0, sizeof(back));
    EXPECT_EQ(memcmp(back, v, sizeof(v)), 0);
    EXPECT_EQ(fb.calls, (std::vector<std::string>{"sync", "sync"}));

    // Blocks of 4 bytes with both strides 8 copy v's bytes 0–3 and 8–11 into the same places in u:
    // v[0] and v[2].
    tesk_backend_tensor_set_2d_async(&fb.backend, u, v, 0, 4, 2, 8, 8);  // copies v[0], v[2]
    EXPECT_EQ(((float *)u->data)[0], 1.0f);
    EXPECT_EQ(((float *)u->data)[2], 3.0f);

    fb.calls.clear();
    // Copying between tensors of the same backend without a copy slot still records two
    // synchronizes and copies all four floats.
    tesk_backend_tensor_copy_async(&fb.backend, &fb.backend, t, u);
    EXPECT_EQ(fb.calls, (std::vector<std::string>{"sync", "sync"}));
    EXPECT_EQ(memcmp(u->data, v, sizeof(v)), 0);

    // The bounds check of the queued form runs even for 0 bytes.
    EXPECT_DEATH(tesk_backend_tensor_set_async(&fb.backend, t, v, 17, 0),
                 HasSubstr("tensor write out of bounds"));
    tesk_backend_buffer_free(bt);
    tesk_backend_buffer_free(bu);
}

TEST(Backend, DevicePropsStartZeroed) {
    FakeBackend fb;
    tesk_backend_dev_props props;
    // Filling props with 0xFF first shows that get_props clears the struct before the device
    // writes its name, so the fields it leaves alone read as zero.
    memset(&props, 0xFF, sizeof(props));
    tesk_backend_dev_get_props(&fb.device, &props);
    EXPECT_STREQ(props.name, "fake");
    EXPECT_EQ(props.description, nullptr);
    EXPECT_EQ(props.device_id, nullptr);
    EXPECT_EQ(props.memory_total, 0u);
    EXPECT_FALSE(props.caps.async);
    EXPECT_FALSE(props.caps.events);
    EXPECT_FALSE(props.caps.cap5);
}

}  // namespace
