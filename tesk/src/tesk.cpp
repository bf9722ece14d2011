// Contexts with their object pool, and tensor records: creation, views,
// names, counts, layout predicates, role flags and iteration over a
// context's tensors.
#include <stdarg.h>

#include "tesk-impl.h"

// Pool offsets are computed from these sizes, so changing either struct changes the pool layout.
static_assert(sizeof(struct tesk_object) == 32, "object header is part of the pool layout");
static_assert(sizeof(struct tesk_tensor) == 336, "tensor record is part of the pool layout");
// A tensor's data is placed directly after its record, so the record size must keep that data
// aligned.
static_assert(sizeof(struct tesk_tensor) % TESK_MEM_ALIGN == 0, "data behind a record must stay aligned");

// A context is one memory pool. Objects are a singly linked list of headers stored inside that
// pool, and each header is followed by its payload.
struct tesk_context {
    size_t mem_size;
    // Pool start. Every object's offs is a byte offset from here.
    void *mem_buffer;
    // tesk_context_free releases the buffer only when this is set.
    bool mem_buffer_owned;
    // When set, new tensors get a record but no data.
    bool no_alloc;

    int n_objects;  // tensors created since creation or the last reset

    // First and last object headers. The last one marks how much of the pool is used.
    struct tesk_object *objects_begin;
    struct tesk_object *objects_end;
};

namespace {

// Set until the first context creation has set up the clock; read and
// cleared under the process-wide lock.
bool g_first_call = true;

// n must be a power of two: pad_to(100, 16) = 112. Callers check beforehand that x + n - 1 cannot
// overflow.
inline size_t pad_to(size_t x, size_t n) {
    return (x + n - 1) & ~(n - 1);
}

inline char *pool_base(const tesk_context *ctx) {
    return (char *)ctx->mem_buffer;
}

// offs counts the bytes from the pool start to the payload, and a tensor's payload begins with its
// record.
inline tesk_tensor *tensor_of(const tesk_context *ctx, const tesk_object *obj) {
    return (tesk_tensor *)(pool_base(ctx) + obj->offs);
}

// Work-buffer objects are skipped, so iteration only ever sees tensors.
tesk_tensor *first_tensor_from(const tesk_context *ctx, const tesk_object *obj) {
    for (; obj != nullptr; obj = obj->next) {
        if (obj->type == TESK_OBJECT_TYPE_TENSOR) return tensor_of(ctx, obj);
    }
    return nullptr;
}

// Dense in dimension 0: one block per row, or blocks packed.
inline bool dense_rows(const tesk_tensor *t) {
    // A q4_0 row with ne0 32 is a single block. Otherwise, nb0 equal to the type size means the
    // blocks or elements are packed.
    return t->ne[0] == tesk_blck_size(t->type) || t->nb[0] == tesk_type_size(t->type);
}

// The layout test of tesk_is_contiguous over dimensions 0 .. n-1.
bool contiguous_inner(const tesk_tensor *t, int n) {
    if (!dense_rows(t)) return false;
    // s is the packed byte size of a row, then the stride each next dimension must have.
    // Dimensions of extent 1 may have any stride. Example for f32 with ne {4,3,2,1}: s=16, so nb1
    // must be 16; then s=48, so nb2 must be 48.
    size_t s = tesk_type_size(t->type) * (size_t)(t->ne[0] / tesk_blck_size(t->type));
    for (int i = 1; i < n && i < TESK_MAX_DIMS; i++) {
        if (t->ne[i] != 1 && t->nb[i] != s) return false;
        s *= (size_t)t->ne[i];
    }
    return true;
}

}  // namespace

extern "C" {

// ---- contexts ------------------------------------------------------------------

tesk_context *tesk_context_create(tesk_init_params params) {
    tesk_global_lock();
    // The flag is tested and cleared under the process-wide lock, so the clock is set up by the
    // first context creation.
    if (g_first_call) {
        tesk_time_init();
        g_first_call = false;
    }
    tesk_global_unlock();

    // tesk_malloc aborts on failure, so ctx is never null here.
    tesk_context *ctx = (tesk_context *)tesk_malloc(sizeof(tesk_context));

    // Zero becomes one alignment unit, so an owned pool is never zero bytes.
    if (params.mem_size == 0) params.mem_size = TESK_MEM_ALIGN;

    if (params.mem_buffer != nullptr) {
        // A caller's buffer is used with its size unrounded and is never freed by the context. The
        // alignment assertion below applies to it too.
        ctx->mem_size = params.mem_size;
        ctx->mem_buffer = params.mem_buffer;
        ctx->mem_buffer_owned = false;
    } else {
        // A size that cannot be rounded up cannot be allocated either.
        const bool fits = params.mem_size <= SIZE_MAX - (TESK_MEM_ALIGN - 1);
        ctx->mem_size = fits ? pad_to(params.mem_size, TESK_MEM_ALIGN) : params.mem_size;
        ctx->mem_buffer = fits ? tesk_aligned_malloc(ctx->mem_size) : nullptr;
        ctx->mem_buffer_owned = true;
        // A size too large to round up leaves the buffer null, which stops here.
        TESK_ASSERT(ctx->mem_buffer != NULL);
    }
    ctx->no_alloc = params.no_alloc;
    ctx->n_objects = 0;
    ctx->objects_begin = nullptr;
    ctx->objects_end = nullptr;

    // The condition text is the reported message: keep its spelling.
    // clang-format off
    TESK_ASSERT(((uintptr_t) (ctx->mem_buffer))%TESK_MEM_ALIGN == 0);
    // clang-format on
    return ctx;
}

// The buffer is kept. The next object starts at offset 0 again, so earlier tensors' memory gets
// reused and their pointers stop being valid. Null is ignored.
void tesk_context_reset(tesk_context *ctx) {
    if (ctx == nullptr) return;
    ctx->n_objects = 0;
    ctx->objects_begin = nullptr;
    ctx->objects_end = nullptr;
}

void tesk_context_free(tesk_context *ctx) {
    if (ctx == nullptr) return;
    // free matches tesk_malloc, which allocated the context with malloc.
    if (ctx->mem_buffer_owned) tesk_aligned_free(ctx->mem_buffer, ctx->mem_size);
    free(ctx);
}

size_t tesk_used_mem(const tesk_context *ctx) {
    // End of the last payload, which covers every header and padded payload. It is 0 for an empty
    // pool.
    return ctx->objects_end == nullptr ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

bool tesk_get_no_alloc(tesk_context *ctx) {
    return ctx->no_alloc;
}
void tesk_set_no_alloc(tesk_context *ctx, bool no_alloc) {
    ctx->no_alloc = no_alloc;
}
void *tesk_get_mem_buffer(const tesk_context *ctx) {
    return ctx->mem_buffer;
}
size_t tesk_get_mem_size(const tesk_context *ctx) {
    return ctx->mem_size;
}

size_t tesk_get_max_tensor_size(const tesk_context *ctx) {
    size_t max_size = 0;
    // Only tensors are counted. A view contributes its own span, not its root's.
    for (tesk_tensor *t = tesk_get_first_tensor(ctx); t != nullptr; t = tesk_get_next_tensor(ctx, t)) {
        const size_t bytes = tesk_nbytes(t);
        if (bytes > max_size) max_size = bytes;
    }
    return max_size;
}

tesk_object *tesk_new_object(tesk_context *ctx, tesk_object_type type, size_t size) {
    tesk_object *obj_cur = ctx->objects_end;
    // A new object goes right after the end of the last one, or at offset 0 in an empty pool.
    const size_t cur_offs = obj_cur == nullptr ? 0 : obj_cur->offs;
    const size_t cur_size = obj_cur == nullptr ? 0 : obj_cur->size;
    const size_t cur_end = cur_offs + cur_size;

    // Guarantees that pad_to below cannot wrap.
    TESK_ASSERT(size <= SIZE_MAX - (TESK_MEM_ALIGN - 1));
    const size_t size_needed = pad_to(size, TESK_MEM_ALIGN);

    char *const mem_buffer = pool_base(ctx);

    // Two overflow checks precede the capacity check. Any failure warns and returns null, leaving
    // the list unchanged.
    if (cur_end > SIZE_MAX - size_needed) {
        TESK_LOG_WARN("%s: overflow detected in cur_end (%zu) + size_needed (%zu)\n", "tesk_new_object",
                      cur_end, size_needed);
        return nullptr;
    }
    if (cur_end + size_needed > SIZE_MAX - TESK_OBJECT_SIZE) {
        TESK_LOG_WARN("%s: overflow detected in cur_end (%zu) + size_needed (%zu) + TESK_OBJECT_SIZE (%zu)\n",
                      "tesk_new_object", cur_end, size_needed, (size_t)TESK_OBJECT_SIZE);
        return nullptr;
    }
    if (cur_end + size_needed + TESK_OBJECT_SIZE > ctx->mem_size) {
        TESK_LOG_WARN("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
                      "tesk_new_object", cur_end + size_needed + TESK_OBJECT_SIZE, ctx->mem_size);
        return nullptr;
    }

    // The header sits at cur_end and the payload right after it. The payload stays aligned only
    // while cur_end and TESK_OBJECT_SIZE are multiples of the alignment.
    tesk_object *const obj_new = (tesk_object *)(mem_buffer + cur_end);
    *obj_new = tesk_object{};
    // Example: an empty pool, size 100 and alignment 16 give a size_needed of 112 and a payload at
    // TESK_OBJECT_SIZE. The next object then starts at TESK_OBJECT_SIZE + 112.
    obj_new->offs = cur_end + TESK_OBJECT_SIZE;
    obj_new->size = size_needed;
    obj_new->next = nullptr;
    obj_new->type = type;

    // clang-format off
    TESK_ASSERT(((uintptr_t) (mem_buffer + obj_new->offs))%TESK_MEM_ALIGN == 0);
    // clang-format on

    if (obj_cur != nullptr) {
        // Appends to the list, so iteration follows creation order.
        obj_cur->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;
    return obj_new;
}

void *tesk_new_buffer(tesk_context *ctx, size_t nbytes) {
    tesk_object *obj_new = tesk_new_object(ctx, TESK_OBJECT_TYPE_WORK_BUFFER, nbytes);
    // Failure asserts instead of returning null.
    TESK_ASSERT(obj_new);
    return pool_base(ctx) + obj_new->offs;
}

size_t tesk_tensor_overhead(void) {
    // Pool bytes per tensor, not counting its data.
    return TESK_OBJECT_SIZE + TESK_TENSOR_SIZE;
}

void tesk_print_object(const tesk_object *obj) {
    TESK_LOG_INFO(" - tesk_object: type = %d, offset = %zu, size = %zu, next = %p\n", (int)obj->type,
                  obj->offs, obj->size, (const void *)obj->next);
}

void tesk_print_objects(const tesk_context *ctx) {
    TESK_LOG_INFO("%s: objects in context %p:\n", "tesk_print_objects", (const void *)ctx);
    for (const tesk_object *obj = ctx->objects_begin; obj != nullptr; obj = obj->next) tesk_print_object(obj);
    TESK_LOG_INFO("%s: --- end ---\n", "tesk_print_objects");
}

// ---- tensor creation --------------------------------------------------------------

tesk_tensor *tesk_new_tensor_impl(tesk_context *ctx, tesk_type type, int n_dims, const int64_t *ne,
                                  tesk_tensor *view_src, size_t view_offs) {
    TESK_ASSERT(type >= 0 && type < TESK_TYPE_COUNT);
    TESK_ASSERT(n_dims >= 1 && n_dims <= TESK_MAX_DIMS);

    // A view of a view views the root directly.
    if (view_src != nullptr && view_src->view_src != nullptr) {
        view_offs += view_src->view_offs;
        view_src = view_src->view_src;
    }

    // Overflow check on the element count, skipping extents of 1 or less. Example: ne {2^32, 2^32}
    // fails, because INT64_MAX / 2^32 is below 2^32.
    int64_t current_nelements = ne[0];
    for (int i = 1; i < n_dims; i++) {
        if (ne[i] > 1) {
            TESK_ASSERT(INT64_MAX / ne[i] > current_nelements);
            current_nelements *= ne[i];
        }
    }

    // Data size is the row bytes times the outer extents.
    size_t data_size = tesk_row_size(type, ne[0]);
    for (int i = 1; i < n_dims; i++) data_size *= (size_t)ne[i];

    // A view must fit inside its root's span. Empty views are exempt.
    TESK_ASSERT(view_src == NULL || data_size == 0 || data_size + view_offs <= tesk_nbytes(view_src));

    void *data = nullptr;
    // A view has no data while its root has none, as in a no_alloc context.
    if (view_src != nullptr && view_src->data != nullptr) data = (char *)view_src->data + view_offs;

    size_t obj_alloc_size = 0;
    // Only non-view tensors in allocating contexts get data, stored in the same object right after
    // the record.
    if (view_src == nullptr && !ctx->no_alloc) {
        obj_alloc_size = data_size;
        TESK_ASSERT(TESK_TENSOR_SIZE <= SIZE_MAX - obj_alloc_size);
    }

    tesk_object *const obj_new =
        tesk_new_object(ctx, TESK_OBJECT_TYPE_TENSOR, TESK_TENSOR_SIZE + obj_alloc_size);
    TESK_ASSERT(obj_new);

    tesk_tensor *const result = tensor_of(ctx, obj_new);
    if (view_src == nullptr && !ctx->no_alloc && data_size > 0) data = (char *)result + TESK_TENSOR_SIZE;

    // Clears name, flags, op and every other field. The data pointer was computed before and
    // points past the record, so it is unaffected.
    memset((void *)result, 0, sizeof(*result));
    result->type = type;
    result->view_src = view_src;
    result->view_offs = view_offs;
    result->data = data;
    // Unused dimensions get extent 1, so the four-dimensional code works for every n_dims.
    for (int i = 0; i < TESK_MAX_DIMS; i++) result->ne[i] = i < n_dims ? ne[i] : 1;

    // Packed strides. q4_0 with ne {64,3} gives nb0=18, nb1=18*2=36, nb2=108 and nb3=108.
    result->nb[0] = tesk_type_size(type);
    result->nb[1] = result->nb[0] * (size_t)(result->ne[0] / tesk_blck_size(type));
    for (int i = 2; i < TESK_MAX_DIMS; i++) result->nb[i] = result->nb[i - 1] * (size_t)result->ne[i - 1];

    // Counts tensors only; work buffers do not increment it.
    ctx->n_objects++;
    return result;
}

tesk_tensor *tesk_new_tensor(tesk_context *ctx, tesk_type type, int n_dims, const int64_t *ne) {
    return tesk_new_tensor_impl(ctx, type, n_dims, ne, nullptr, 0);
}

tesk_tensor *tesk_new_tensor_1d(tesk_context *ctx, tesk_type type, int64_t ne0) {
    return tesk_new_tensor(ctx, type, 1, &ne0);
}

tesk_tensor *tesk_new_tensor_2d(tesk_context *ctx, tesk_type type, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return tesk_new_tensor(ctx, type, 2, ne);
}

tesk_tensor *tesk_new_tensor_3d(tesk_context *ctx, tesk_type type, int64_t ne0, int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return tesk_new_tensor(ctx, type, 3, ne);
}

tesk_tensor *tesk_new_tensor_4d(tesk_context *ctx, tesk_type type, int64_t ne0, int64_t ne1, int64_t ne2,
                                int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return tesk_new_tensor(ctx, type, 4, ne);
}

tesk_tensor *tesk_dup_tensor(tesk_context *ctx, const tesk_tensor *src) {
    // Copies only type and shape. The copy gets new storage with packed strides, and its data and
    // name are not copied.
    return tesk_new_tensor(ctx, src->type, TESK_MAX_DIMS, src->ne);
}

tesk_tensor *tesk_view_tensor(tesk_context *ctx, tesk_tensor *src) {
    // The offset is 0, but a view source adds its own offset through the flattening step.
    tesk_tensor *result = tesk_new_tensor_impl(ctx, src->type, TESK_MAX_DIMS, src->ne, src, 0);
    tesk_format_name(result, "%s (view)", src->name);
    // Strides come from the source, so a view of a permuted tensor keeps that layout.
    for (int i = 0; i < TESK_MAX_DIMS; i++) result->nb[i] = src->nb[i];
    return result;
}

// ---- names and data -----------------------------------------------------------------

const char *tesk_get_name(const tesk_tensor *tensor) {
    return tensor->name;
}

tesk_tensor *tesk_set_name(tesk_tensor *tensor, const char *name) {
    size_t i = 0;
    // Copies at most sizeof(name)-1 characters, always terminated.
    for (; i < sizeof(tensor->name) - 1 && name[i] != '\0'; i++) tensor->name[i] = name[i];
    tensor->name[i] = '\0';
    return tensor;
}

tesk_tensor *tesk_format_name(tesk_tensor *tensor, const char *fmt, ...) {
    // Formatted aside first: the arguments may include this tensor's own name.
    char name[sizeof(tensor->name)] = {0};
    va_list args;
    va_start(args, fmt);
    vsnprintf(name, sizeof(name), fmt, args);
    va_end(args);
    // vsnprintf has already truncated and terminated the text, so the whole buffer is copied.
    memcpy(tensor->name, name, sizeof(name));
    return tensor;
}

void *tesk_get_data(const tesk_tensor *tensor) {
    return tensor->data;
}
float *tesk_get_data_f32(const tesk_tensor *tensor) {
    return (float *)tensor->data;
}

void tesk_index_to_coords(const tesk_tensor *tensor, int64_t i, int64_t *i0, int64_t *i1, int64_t *i2,
                          int64_t *i3) {
    // Example with ne {4,3,2,…}: p1=12 and p2=24. For i=17 this gives i3=0, i2=1, r=5, i1=1 and
    // i0=1, so 1*12 + 1*4 + 1 = 17. Null outputs are skipped, and all extents must be nonzero.
    const int64_t ne0 = tensor->ne[0];
    const int64_t p1 = ne0 * tensor->ne[1];
    const int64_t p2 = p1 * tensor->ne[2];
    const int64_t r = (i % p2) % p1;
    if (i3) *i3 = i / p2;
    if (i2) *i2 = (i % p2) / p1;
    if (i1) *i1 = r / ne0;
    if (i0) *i0 = r % ne0;
}

// ---- counts ---------------------------------------------------------------------------

int64_t tesk_nelements(const tesk_tensor *tensor) {
    // Any zero extent makes the count 0.
    return tensor->ne[0] * tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

int64_t tesk_nrows(const tesk_tensor *tensor) {
    return tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

size_t tesk_nbytes(const tesk_tensor *tensor) {
    for (int i = 0; i < TESK_MAX_DIMS; i++) {
        // Any extent of zero or less means no bytes.
        if (tensor->ne[i] <= 0) return 0;
    }
    const int64_t blck_size = tesk_blck_size(tensor->type);
    size_t nbytes;
    if (blck_size == 1) {
        nbytes = tesk_type_size(tensor->type);
        // The span is one element plus the offset of the last element. For f32 with ne {4,3,1,1}
        // and nb {4,16,48,48}: 4 + 3*4 + 2*16 = 48.
        for (int i = 0; i < TESK_MAX_DIMS; i++) nbytes += (size_t)(tensor->ne[i] - 1) * tensor->nb[i];
    } else {
        // Dimension 0 is counted in blocks: q4_0 with ne0 64 and nb0 18 gives 64*18/32 = 36.
        nbytes = (size_t)tensor->ne[0] * tensor->nb[0] / (size_t)blck_size;
        for (int i = 1; i < TESK_MAX_DIMS; i++) nbytes += (size_t)(tensor->ne[i] - 1) * tensor->nb[i];
    }
    return nbytes;
}

size_t tesk_nbytes_pad(const tesk_tensor *tensor) {
    // Rounds the span up to the pool alignment.
    return pad_to(tesk_nbytes(tensor), TESK_MEM_ALIGN);
}

size_t tesk_element_size(const tesk_tensor *tensor) {
    return tesk_type_size(tensor->type);
}

// ---- shape and layout predicates ----------------------------------------------------

bool tesk_is_scalar(const tesk_tensor *t) {
    return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}
bool tesk_is_vector(const tesk_tensor *t) {
    return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}
bool tesk_is_matrix(const tesk_tensor *t) {
    return t->ne[2] == 1 && t->ne[3] == 1;
}
bool tesk_is_3d(const tesk_tensor *t) {
    return t->ne[3] == 1;
}

int tesk_n_dims(const tesk_tensor *t) {
    // Highest dimension with extent above 1. Scalars and vectors both give 1.
    for (int i = TESK_MAX_DIMS - 1; i >= 1; --i) {
        if (t->ne[i] > 1) return i + 1;
    }
    return 1;
}

bool tesk_is_empty(const tesk_tensor *t) {
    for (int i = 0; i < TESK_MAX_DIMS; i++) {
        if (t->ne[i] == 0) return true;
    }
    return false;
}

bool tesk_is_transposed(const tesk_tensor *t) {
    // A larger element stride than row stride means dimensions 0 and 1 are swapped.
    return t->nb[0] > t->nb[1];
}

bool tesk_is_permuted(const tesk_tensor *t) {
    // True when any stride exceeds the next dimension's.
    return t->nb[0] > t->nb[1] || t->nb[1] > t->nb[2] || t->nb[2] > t->nb[3];
}

bool tesk_is_contiguous(const tesk_tensor *t) {
    return contiguous_inner(t, TESK_MAX_DIMS);
}
bool tesk_is_contiguous_0(const tesk_tensor *t) {
    // Same test as tesk_is_contiguous.
    return contiguous_inner(t, TESK_MAX_DIMS);
}

bool tesk_is_contiguous_1(const tesk_tensor *t) {
    if (!dense_rows(t)) return false;
    // Rows may lie apart; the matrices must follow each other by that row stride.
    const size_t s = t->nb[1] * (size_t)t->ne[1];
    return (t->ne[2] == 1 || t->nb[2] == s) && (t->ne[3] == 1 || t->nb[3] == s * (size_t)t->ne[2]);
}

bool tesk_is_contiguous_2(const tesk_tensor *t) {
    // Beyond dense rows, only dimension 3 must follow dimension 2 packed.
    return dense_rows(t) && (t->ne[3] == 1 || t->nb[3] == t->nb[2] * (size_t)t->ne[2]);
}

bool tesk_is_contiguous_inner(const tesk_tensor *t, int n) {
    return contiguous_inner(t, n);
}
bool tesk_is_contiguous_inner_1(const tesk_tensor *t) {
    return contiguous_inner(t, 1);
}
bool tesk_is_contiguous_inner_2(const tesk_tensor *t) {
    return contiguous_inner(t, 2);
}
bool tesk_is_contiguous_inner_3(const tesk_tensor *t) {
    return contiguous_inner(t, 3);
}

bool tesk_is_contiguous_rows(const tesk_tensor *t) {
    return dense_rows(t);
}

bool tesk_is_contiguous_channels(const tesk_tensor *t) {
    // Dimension 2 has the element stride, and dimension 1 steps further than dimension 0.
    return t->nb[0] > t->nb[2] && t->nb[1] > t->nb[0] && t->nb[2] == tesk_type_size(t->type);
}

bool tesk_is_contiguously_allocated(const tesk_tensor *t) {
    // True when the span equals the packed byte count, meaning no gaps or overlaps.
    return tesk_nbytes(t) ==
           (size_t)tesk_nelements(t) * tesk_type_size(t->type) / (size_t)tesk_blck_size(t->type);
}

bool tesk_is_view(const tesk_tensor *t) {
    return t->view_src != nullptr;
}

bool tesk_are_same_shape(const tesk_tensor *t0, const tesk_tensor *t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] &&
           t0->ne[3] == t1->ne[3];
}

bool tesk_are_same_stride(const tesk_tensor *t0, const tesk_tensor *t1) {
    return t0->nb[0] == t1->nb[0] && t0->nb[1] == t1->nb[1] && t0->nb[2] == t1->nb[2] &&
           t0->nb[3] == t1->nb[3];
}

bool tesk_can_repeat(const tesk_tensor *t0, const tesk_tensor *t1) {
    // An empty t0 can repeat only into an empty t1, which also keeps the modulo below from
    // dividing by zero.
    if (tesk_is_empty(t0)) return tesk_is_empty(t1);
    for (int i = 0; i < TESK_MAX_DIMS; i++) {
        // Each extent of t1 must be a multiple of t0's: {3,1} repeats into {6,4}.
        if (t1->ne[i] % t0->ne[i] != 0) return false;
    }
    return true;
}

// ---- role flags -------------------------------------------------------------------------

void tesk_set_input(tesk_tensor *tensor) {
    // Only leaf tensors with no operation may be marked.
    TESK_ASSERT(tensor->op == TESK_OP_NONE);
    tensor->flags |= TESK_TENSOR_FLAG_INPUT;
}

void tesk_set_output(tesk_tensor *tensor) {
    // The root holds the memory, so it must survive as an output too.
    for (tesk_tensor *t = tensor; t != nullptr; t = t->view_src) t->flags |= TESK_TENSOR_FLAG_OUTPUT;
}

void tesk_set_param(tesk_tensor *tensor) {
    TESK_ASSERT(tensor->op == TESK_OP_NONE);
    tensor->flags |= TESK_TENSOR_FLAG_PARAM;
}

void tesk_set_loss(tesk_tensor *tensor) {
    // A loss must be a single f32 value.
    TESK_ASSERT(tesk_is_scalar(tensor));
    TESK_ASSERT(tensor->type == TESK_TYPE_F32);
    tensor->flags |= TESK_TENSOR_FLAG_LOSS;
}

// ---- iteration ----------------------------------------------------------------------------

tesk_tensor *tesk_get_first_tensor(const tesk_context *ctx) {
    return first_tensor_from(ctx, ctx->objects_begin);
}

tesk_tensor *tesk_get_next_tensor(const tesk_context *ctx, tesk_tensor *tensor) {
    // tensor_of puts the record at offs, which is TESK_OBJECT_SIZE past the header, so stepping
    // back finds the header. The tensor must belong to ctx.
    const tesk_object *obj = (const tesk_object *)((const char *)tensor - TESK_OBJECT_SIZE);
    return first_tensor_from(ctx, obj->next);
}

tesk_tensor *tesk_get_tensor(tesk_context *ctx, const char *name) {
    for (tesk_tensor *t = tesk_get_first_tensor(ctx); t != nullptr; t = tesk_get_next_tensor(ctx, t)) {
        // Linear scan in creation order. With duplicate names, the earliest tensor wins.
        if (strcmp(t->name, name) == 0) return t;
    }
    return nullptr;
}

}  // extern "C"
