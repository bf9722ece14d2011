// Meta buffers: one simple buffer per device, the per-device tensors of every
// tensor placed in a meta buffer (shaped by its split state), and the reading,
// writing and filling of tensor data across the per-device parts.
#include <algorithm>
#include <cstdlib>

#include "tesk-alloc.h"
#include "tesk-backend-meta.h"

using ss_t = tesk_backend_split_state;

tesk_backend_meta_buffer_context *tesk_backend_meta_buffer_ctx(tesk_backend_buffer_t buffer) {
    // An unchecked cast of the buffer's context. Every caller in this file first asserts
    // tesk_backend_buffer_is_meta on the buffer it passes.
    return (tesk_backend_meta_buffer_context *)buffer->context;
}

namespace {

// Records in the first context of a device; later contexts double.
constexpr size_t FIRST_CHUNK_RECORDS = 256;

size_t records_in(const tesk_context *ctx) {
    // How many tensor records the context's pool can hold: a context sized for 256 records'
    // overhead gives 256.
    return tesk_get_mem_size(ctx) / tesk_tensor_overhead();
}

tesk_context *new_records_context(size_t n_records) {
    // The pool is sized for exactly n_records tensor records.
    tesk_init_params params = {tesk_tensor_overhead() * n_records, nullptr, true};
    return tesk_context_create(params);
}

void free_more(tesk_backend_meta_tensor_set &set) {
    // Frees only the growth contexts. Each device keeps its now empty list, so set.more still has
    // one entry per device for context_for_record to index.
    for (auto &list : set.more) {
        for (tesk_context *ctx : list) tesk_context_free(ctx);
        list.clear();
    }
}

// first_chunk: records of each device's first context.
void tensor_set_init(tesk_backend_meta_tensor_set &set, size_t n, size_t n_tensors,
                     size_t first_chunk = FIRST_CHUNK_RECORDS) {
    // capacity caps the records one device may hold across all its contexts. Each device's first
    // context holds min(n_tensors, first_chunk) records, so with the defaults a capacity of 1 <<
    // 20 starts at 256, while a capacity of 3 starts at 3.
    set.capacity = n_tensors;
    for (size_t j = 0; j < n; j++) set.ctxs.push_back(new_records_context(std::min(n_tensors, first_chunk)));
    set.more.assign(n, {});
}

void tensor_set_free(tesk_backend_meta_tensor_set &set) {
    // Leaves the set with no contexts at all, so it must be initialised again before
    // context_for_record can index it.
    set.simple_tensors.clear();
    free_more(set);
    for (tesk_context *ctx : set.ctxs) tesk_context_free(ctx);
    set.ctxs.clear();
    set.more.clear();
}

// The context that takes device j's next record. Past the set's capacity the
// last context is handed back full and the tensor core refuses the record.
tesk_context *context_for_record(tesk_backend_meta_tensor_set &set, size_t j) {
    std::vector<tesk_context *> &more = set.more[j];
    tesk_context *ctx = more.empty() ? set.ctxs[j] : more.back();
    // The device's newest context is used while it has room for one more record.
    if (tesk_get_mem_size(ctx) - tesk_used_mem(ctx) >= tesk_tensor_overhead()) return ctx;
    size_t held = records_in(set.ctxs[j]);
    for (const tesk_context *c : more) held += records_in(c);
    if (held >= set.capacity) return ctx;
    // Each new context doubles the size of the last one, capped by what the capacity still allows.
    // Example: capacity 1000 and a full first context of 256 give a new one of min(744, 512) =
    // 512. When that fills, held is 768 and the next is min(232, 1024) = 232.
    more.push_back(new_records_context(std::min(set.capacity - held, 2 * records_in(ctx))));
    return more.back();
}

uint32_t debug_level() {
    const char *v = getenv("TESK_META_DEBUG");
    // Unset gives 0, and atoi also gives 0 for text that is not a number.
    return v != nullptr ? (uint32_t)atoi(v) : 0;
}

bool is_simple_cut(const ss_t &ss) {
    // One segment repeated once, so within a row each device holds a single run along the axis.
    return ss.n_segments == 1 && ss.nr[0] == 1;
}

// Bytes of e elements along the cut axis.
size_t cut_bytes(const tesk_tensor *tensor, int axis, int64_t e) {
    // Axis 0 counts elements in blocks of the type's block size, so e must be a whole number of
    // blocks. With block size 4 and nb[0] = 2, e = 8 gives 2 blocks of 2 bytes = 4 bytes. Other
    // axes count whole rows of nb[1] bytes.
    if (axis == 0) {
        const int64_t blck = tesk_blck_size(tensor->type);
        TESK_ASSERT(e % blck == 0);
        return (size_t)(e / blck) * tensor->nb[0];
    }
    return (size_t)e * tensor->nb[1];
}

}  // namespace

void tesk_backend_meta_tensor_set_clear(tesk_backend_meta_tensor_set &set) {
    // Growth contexts are freed but first contexts are only reset. The set keeps its capacity, and
    // its records are reused for the next tensors.
    free_more(set);
    for (tesk_context *ctx : set.ctxs) tesk_context_reset(ctx);
    set.simple_tensors.clear();
}

extern "C" {

void tesk_backend_meta_buffer_free(tesk_backend_buffer_t buffer);

// ---- per-device tensors --------------------------------------------------------------

tesk_tensor *tesk_backend_meta_buffer_simple_tensor(const tesk_tensor *tensor, size_t index) {
    TESK_ASSERT(tesk_backend_buffer_is_meta(tensor->buffer));
    tesk_backend_meta_buffer_context *buf_ctx = tesk_backend_meta_buffer_ctx(tensor->buffer);
    TESK_ASSERT(index < buf_ctx->bufs.size());
    // Persistent records are looked up first. Otherwise only the transient set chosen by
    // i_transient is searched, and a tensor found in neither gives null.
    auto it = buf_ctx->persistent.simple_tensors.find(tensor);
    if (it == buf_ctx->persistent.simple_tensors.end()) {
        auto &transient = buf_ctx->transient[buf_ctx->i_transient].simple_tensors;
        it = transient.find(tensor);
        if (it == transient.end()) return nullptr;
    }
    return it->second[index];
}

void tesk_backend_meta_init_simple_tensors(tesk_backend_meta_tensor_set &set, tesk_tensor *tensor) {
    TESK_ASSERT(tesk_backend_buffer_is_meta(tensor->buffer));
    tesk_backend_meta_buffer_context *buf_ctx = tesk_backend_meta_buffer_ctx(tensor->buffer);
    const size_t n = buf_ctx->bufs.size();
    const ss_t split_state = tesk_backend_meta_get_split_state(tensor, true);
    TESK_ASSERT(tesk_nelements(tensor) == 0 || split_state.axis != TESK_BACKEND_SPLIT_AXIS_UNKNOWN);
    TESK_ASSERT(split_state.n_segments <= 16);
    const int split_dim = split_state.axis;
    const bool cut = tesk_backend_meta_axis_is_cut(split_dim);
    const bool view_in_meta =
        tensor->view_src != nullptr && tesk_backend_buffer_is_meta(tensor->view_src->buffer);

    std::vector<tesk_tensor *> simple(n, nullptr);
    for (size_t j = 0; j < n; j++) {
        int64_t ne[TESK_MAX_DIMS];
        size_t nb[TESK_MAX_DIMS];
        for (int d = 0; d < TESK_MAX_DIMS; d++) {
            ne[d] = tensor->ne[d];
            nb[d] = tensor->nb[d];
        }
        if (cut) {
            // Each device gets its share of the cut axis, and every stride larger than that axis's
            // stride shrinks in the same proportion. Example: ne[1] = 8, nb[1] = 64, nb[2] = 512
            // and a share of 2 give ne[1] = 2 and nb[2] = 512 * 2 / 8 = 128, while nb[0] and nb[1]
            // stay the same.
            ne[split_dim] = tesk_backend_meta_split_total(split_state, n, j);
            for (int d = 0; d < TESK_MAX_DIMS; d++) {
                if (tensor->nb[d] > tensor->nb[split_dim]) {
                    nb[d] = (size_t)((uint64_t)tensor->nb[d] * (uint64_t)ne[split_dim] /
                                     (uint64_t)tensor->ne[split_dim]);
                }
            }
        }
        // The record comes from the device's slot in the given set, so its lifetime follows that
        // set's clear and free.
        tesk_tensor *t = tesk_new_tensor(context_for_record(set, j), tensor->type, TESK_MAX_DIMS, ne);
        for (int d = 0; d < TESK_MAX_DIMS; d++) t->nb[d] = nb[d];
        t->op = tensor->op;
        memcpy(t->op_params, tensor->op_params, sizeof(t->op_params));
        t->flags = tensor->flags;
        tesk_set_name(t, tensor->name);
        // Defaults to the device's buffer; a view into a meta source switches to its source part's
        // buffer below.
        t->buffer = buf_ctx->bufs[j];
        t->view_src = tensor->view_src;
        t->view_offs = tensor->view_offs;

        if (view_in_meta) {
            // Points at the same device's part of the source, which must already be built;
            // otherwise the lookup gives null.
            t->view_src = tesk_backend_meta_buffer_simple_tensor(tensor->view_src, j);
            if (tensor->view_offs != 0 && cut) {
                TESK_ASSERT(tensor->ne[split_dim] != 0);
                const int split_dim_view_src = tesk_backend_meta_get_split_state(tensor->view_src, true).axis;
                TESK_ASSERT(split_dim_view_src >= 0 && split_dim_view_src < TESK_MAX_DIMS);
                // The offset is kept as is when it lies within one stride of the source's split
                // axis, or within the span of some dimension whose stride is below the split
                // axis's stride. Otherwise it is scaled by the share like the strides: view_offs
                // 256 with ne 8 and a share of 2 becomes 64.
                bool keep = tensor->view_src->nb[split_dim_view_src] >= tensor->view_offs;
                for (int d = 0; d < TESK_MAX_DIMS && !keep; d++) {
                    const size_t span = tensor->nb[d] * (size_t)tensor->ne[d];
                    if (span >= tensor->view_offs && tensor->nb[d] < tensor->nb[split_dim]) keep = true;
                }
                if (!keep) {
                    t->view_offs = (size_t)((uint64_t)tensor->view_offs * (uint64_t)ne[split_dim] /
                                            (uint64_t)tensor->ne[split_dim]);
                }
            }
        }
        if (t->view_src != nullptr) {
            // A view's data follows its source part at the same offset, and stays null while that
            // part has no data.
            t->data = t->view_src->data == nullptr ? nullptr : (char *)t->view_src->data + t->view_offs;
            // A view into a meta source is initialised in its source part's buffer, and other
            // views use the device buffer. With no device buffer, only extra is copied from the
            // whole tensor.
            if (view_in_meta && t->view_src->buffer != nullptr) {
                t->buffer = t->view_src->buffer;
                tesk_backend_buffer_init_tensor(t->buffer, t);
            } else if (buf_ctx->bufs[j] != nullptr) {
                tesk_backend_buffer_init_tensor(buf_ctx->bufs[j], t);
            } else {
                t->extra = tensor->extra;
            }
        } else if (buf_ctx->bufs[j] == nullptr) {
            // There is no device buffer yet, as in tesk_backend_meta_buffer_type_alloc_buffer_n
            // before the device buffers exist. The part gets its shape and extra but no data.
            t->extra = tensor->extra;
        } else {
            if (tesk_backend_buffer_is_multi_buffer(buf_ctx->bufs[j])) {
                TESK_ABORT("multi buffers are not supported by the meta backend");
            }
            // The part sits at the same offset from its device buffer's base as the tensor sits
            // from the meta base. For example, tensor data 4096 bytes past the meta base puts the
            // part 4096 bytes past the device base. Multi-buffers have no base, which is why the
            // check above aborts.
            t->data = (char *)tesk_backend_buffer_get_base(buf_ctx->bufs[j]) +
                      ((char *)tensor->data - (char *)tesk_backend_buffer_get_base(tensor->buffer));
            tesk_backend_buffer_init_tensor(buf_ctx->bufs[j], t);
        }
        for (int i = 0; i < TESK_MAX_SRC; i++) {
            tesk_tensor *src = tensor->src[i];
            // A tensor that is its own source keeps that link on each device. Meta sources map to
            // the same device's part, and all other sources are shared as they are.
            if (src == tensor) {
                t->src[i] = t;
            } else if (src != nullptr && src->buffer != nullptr && tesk_backend_buffer_is_meta(src->buffer)) {
                t->src[i] = tesk_backend_meta_buffer_simple_tensor(src, j);
            } else {
                t->src[i] = src;
            }
        }
        simple[j] = t;
    }
    // A device that holds nothing of a cut input does not compute the node.
    for (int i = 0; i < TESK_MAX_SRC; i++) {
        tesk_tensor *src = tensor->src[i];
        if (src == nullptr || src == tensor || src->buffer == nullptr ||
            !tesk_backend_buffer_is_meta(src->buffer)) {
            continue;
        }
        const ss_t src_ss = tesk_backend_meta_get_split_state(src, true);
        if (!tesk_backend_meta_axis_is_cut(src_ss.axis)) continue;
        for (size_t j = 0; j < n; j++) {
            // Both a split with no segments and a zero share on device j clear that device's
            // compute flag.
            if (src_ss.n_segments == 0 || tesk_backend_meta_split_total(src_ss, n, j) == 0) {
                simple[j]->flags &= ~TESK_TENSOR_FLAG_COMPUTE;
            }
        }
    }
    // Overwrites any earlier entry, which is how re-initialising a tensor replaces its parts.
    set.simple_tensors[tensor] = simple;
}

// ---- buffer slots ------------------------------------------------------------------------

void *tesk_backend_meta_buffer_get_base(tesk_backend_buffer_t buffer) {
    (void)buffer;
    // A fixed marker rather than memory; device offsets are worked out against it in
    // tesk_backend_meta_init_simple_tensors.
    return TESK_BACKEND_META_BASE;
}

tesk_status tesk_backend_meta_buffer_init_tensor(tesk_backend_buffer_t buffer, tesk_tensor *tensor) {
    TESK_ASSERT(tesk_backend_buffer_is_meta(buffer));
    tesk_backend_meta_buffer_context *ctx = tesk_backend_meta_buffer_ctx(buffer);
    // The transient set is switched before building, so the lookups in
    // tesk_backend_meta_buffer_simple_tensor made during the build read that same set. Tensors
    // already in the persistent map are rebuilt there, and all others go to the current transient
    // set.
    ctx->i_transient = ctx->i_transient_next;
    if (ctx->persistent.simple_tensors.count(tensor) != 0) {
        tesk_backend_meta_init_simple_tensors(ctx->persistent, tensor);
    } else {
        tesk_backend_meta_init_simple_tensors(ctx->transient[ctx->i_transient], tensor);
    }
    return TESK_STATUS_SUCCESS;
}

enum transfer_kind { TRANSFER_SET, TRANSFER_GET, TRANSFER_MEMSET };

// One routine for the three synchronous transfers: they walk the per-device
// parts identically and differ only in what they do with each part.
void meta_transfer(tesk_backend_buffer_t meta_buf, const tesk_tensor *tensor, transfer_kind kind, void *data,
                   uint8_t value, size_t offset, size_t size) {
    TESK_ASSERT(tesk_backend_buffer_is_meta(meta_buf));
    tesk_backend_meta_buffer_context *ctx = tesk_backend_meta_buffer_ctx(meta_buf);
    const size_t n = ctx->bufs.size();
    const ss_t split_state = tesk_backend_meta_get_split_state(tensor, false);
    // The mirrored case is exempt because its path below copies the same offset and size to or
    // from whole copies.
    TESK_ASSERT(tesk_is_contiguous(tensor) || split_state.axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED);
    auto part = [&](size_t j) { return tesk_backend_meta_buffer_simple_tensor(tensor, j); };

    const bool cut = tesk_backend_meta_axis_is_cut(split_state.axis);
    const bool simple_shape = is_simple_cut(split_state);
    if (!simple_shape && (cut || split_state.axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED ||
                          split_state.axis == TESK_BACKEND_SPLIT_AXIS_PARTIAL)) {
        // Segmented cut: rows of the whole tensor interleave the devices' runs.
        TESK_ASSERT(split_state.axis >= 0 && split_state.axis < TESK_MAX_DIMS);
        TESK_ASSERT(split_state.nr[0] != 0);
        TESK_ASSERT(tensor->ne[3] == 1);
        // A row is one index of the dimension above the cut axis: dim 1 with stride nb[1] for axis
        // 0, and dim 2 with stride nb[2] for axis 1. offset and size must be whole rows; for
        // example, nb[1] = 1024, offset 2048 and size 4096 give rows 2 to 5.
        size_t row_stride;
        int64_t row_start, row_count;
        if (split_state.axis == TESK_BACKEND_SPLIT_AXIS_0) {
            TESK_ASSERT(tensor->ne[2] == 1);
            row_stride = tensor->nb[1];
            TESK_ASSERT(offset % row_stride == 0);
            TESK_ASSERT(size % row_stride == 0);
            row_start = (int64_t)(offset / row_stride);
            row_count = (int64_t)(size / row_stride);
            TESK_ASSERT(row_start + row_count <= tensor->ne[1]);
        } else {
            TESK_ASSERT(split_state.axis == TESK_BACKEND_SPLIT_AXIS_1);
            row_stride = tensor->nb[2];
            TESK_ASSERT(offset % row_stride == 0);
            TESK_ASSERT(size % row_stride == 0);
            row_start = (int64_t)(offset / row_stride);
            row_count = (int64_t)(size / row_stride);
            TESK_ASSERT(row_start + row_count <= tensor->ne[2]);
        }
        const int dim_row = split_state.axis == TESK_BACKEND_SPLIT_AXIS_0 ? 1 : 2;
        if (kind != TRANSFER_MEMSET) {
            // The runs of one row must fill it exactly, or the copies would
            // reach past the caller's bytes: check before moving any.
            size_t offset_data = 0;
            // Within one row, segment s repeats nr[s] times, and each repetition holds device 0's
            // run, then device 1's, and so on, each of ne[s * n + j] elements. Example: two
            // devices, one segment with nr 2 and four floats each on axis 0 give a row of four
            // 16-byte runs (dev 0, dev 1, dev 0, dev 1), 64 bytes in all.
            for (uint32_t s = 0; s < split_state.n_segments; s++) {
                for (size_t j = 0; j < n; j++) {
                    offset_data +=
                        split_state.nr[s] * cut_bytes(tensor, split_state.axis, split_state.ne[s * n + j]);
                }
            }
            // clang-format off
            TESK_ASSERT(offset_data*row_count == size);
            // clang-format on
        }
        // offsets[j] is where device j's next run starts inside its own row, and offset_data is
        // where that run starts inside the caller's row. Each run moves row_count rows at once,
        // striding d_stride on the device and row_stride in the caller.
        std::vector<size_t> offsets(n, 0);
        size_t offset_data = 0;
        for (uint32_t s = 0; s < split_state.n_segments; s++) {
            for (uint32_t r = 0; r < split_state.nr[s]; r++) {
                for (size_t j = 0; j < n; j++) {
                    const size_t nbytes = cut_bytes(tensor, split_state.axis, split_state.ne[s * n + j]);
                    tesk_tensor *d = part(j);
                    const size_t d_stride = d->nb[dim_row];
                    if (nbytes > 0 && row_count > 0) {
                        if (kind == TRANSFER_SET) {
                            tesk_backend_tensor_set_2d(d, (const char *)data + offset_data,
                                                       (size_t)row_start * d_stride + offsets[j], nbytes,
                                                       (size_t)row_count, d_stride, row_stride);
                        } else if (kind == TRANSFER_GET) {
                            tesk_backend_tensor_get_2d(d, (char *)data + offset_data,
                                                       (size_t)row_start * d_stride + offsets[j], nbytes,
                                                       (size_t)row_count, d_stride, row_stride);
                        } else {
                            // Fills have no 2D form here, so each row is filled separately.
                            for (int64_t row = row_start; row < row_start + row_count; row++) {
                                tesk_backend_tensor_memset(d, value, (size_t)row * d_stride + offsets[j],
                                                           nbytes);
                            }
                        }
                    }
                    offsets[j] += nbytes;
                    offset_data += nbytes;
                }
            }
        }
        return;
    }
    if (cut && split_state.axis != TESK_BACKEND_SPLIT_AXIS_3) {
        // Simple cut: every outer chunk holds one run per device.
        const int axis = split_state.axis;
        // The whole tensor is made of chunks of nb[axis + 1] bytes, and device j holds chunk_j
        // bytes of each chunk. Example: axis 0 with eight floats per row gives nb[1] = 32, and
        // shares of 6 and 2 give chunk_j of 24 and 8, so device 1's bytes start at byte 24 of each
        // caller chunk.
        const size_t chunk_size_full = tensor->nb[axis + 1];
        TESK_ASSERT(offset % chunk_size_full == 0);
        TESK_ASSERT(size % chunk_size_full == 0);
        const size_t i_start = offset / chunk_size_full;
        // Example: offset 64 and size 96 with 32-byte chunks cover chunks 2 to 4, so i_start is 2
        // and i_end is 5.
        const size_t i_end = (offset + size) / chunk_size_full;
        if (kind != TRANSFER_MEMSET) {
            // The devices' chunks must make up a whole chunk before any copy.
            size_t offset_j = 0;
            for (size_t j = 0; j < n; j++) offset_j += part(j)->nb[axis + 1];
            TESK_ASSERT(offset_j == chunk_size_full);
        }
        size_t offset_j = 0;
        for (size_t j = 0; j < n; j++) {
            tesk_tensor *d = part(j);
            const size_t chunk_j = d->nb[axis + 1];
            // A device with no share of the axis is skipped.
            if (chunk_j == 0) continue;
            if (kind == TRANSFER_SET) {
                tesk_backend_tensor_set_2d(d, (const char *)data + offset_j, i_start * chunk_j, chunk_j,
                                           i_end - i_start, chunk_j, chunk_size_full);
            } else if (kind == TRANSFER_GET) {
                tesk_backend_tensor_get_2d(d, (char *)data + offset_j, i_start * chunk_j, chunk_j,
                                           i_end - i_start, chunk_j, chunk_size_full);
            } else {
                for (size_t i = i_start; i < i_end; i++)
                    tesk_backend_tensor_memset(d, value, i * chunk_j, chunk_j);
            }
            offset_j += chunk_j;
        }
        return;
    }
    if (split_state.axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED) {
        // Every device holds the same copy, so reading device 0 is enough, while writes and fills
        // go to each device.
        if (kind == TRANSFER_GET) {
            tesk_backend_tensor_get(part(0), data, offset, size);
            return;
        }
        for (size_t j = 0; j < n; j++) {
            if (kind == TRANSFER_SET) {
                tesk_backend_tensor_set(part(j), data, offset, size);
            } else {
                tesk_backend_tensor_memset(part(j), value, offset, size);
            }
        }
        return;
    }
    if (split_state.axis == TESK_BACKEND_SPLIT_AXIS_PARTIAL) {
        // Only a zero fill is accepted, and it goes to every device.
        if (kind == TRANSFER_MEMSET) {
            TESK_ASSERT(value == 0);
            for (size_t j = 0; j < n; j++) tesk_backend_tensor_memset(part(j), value, offset, size);
            return;
        }
        if (kind == TRANSFER_GET) TESK_ABORT("fatal error");
        TESK_ASSERT(tensor->type == TESK_TYPE_F32);
        TESK_ASSERT(offset % sizeof(float) == 0);
        TESK_ASSERT(size % sizeof(float) == 0);
        // Devices with a non-zero ne[j] each get the value divided by the active count, and the
        // others get zeros, so the active parts add up to the caller's values. Example: three
        // devices with two active turn 6.0 into 3.0, 3.0 and 0. When none is active, all n devices
        // get the value divided by n.
        size_t n_active = 0;
        for (size_t j = 0; j < n; j++) n_active += split_state.ne[j] != 0 ? 1 : 0;
        const float divisor = (float)(n_active > 0 ? n_active : n);
        const size_t n_floats = size / sizeof(float);
        std::vector<float> scaled(n_floats);
        const float *src = (const float *)data;
        for (size_t i = 0; i < n_floats; i++) scaled[i] = src[i] / divisor;
        const std::vector<float> zeros(n_active > 0 ? n_floats : 0, 0.0f);
        for (size_t j = 0; j < n; j++) {
            const bool zero = n_active > 0 && split_state.ne[j] == 0;
            tesk_backend_tensor_set(part(j), zero ? zeros.data() : scaled.data(), offset, size);
        }
        return;
    }
    // Reached by any split state the branches above do not handle, among them a simple cut on axis
    // 3.
    TESK_ABORT("fatal error");
}

void tesk_backend_meta_buffer_memset_tensor(tesk_backend_buffer_t buffer, tesk_tensor *tensor, uint8_t value,
                                            size_t offset, size_t size) {
    meta_transfer(buffer, tensor, TRANSFER_MEMSET, nullptr, value, offset, size);
}

void tesk_backend_meta_buffer_set_tensor(tesk_backend_buffer_t buffer, tesk_tensor *tensor, const void *data,
                                         size_t offset, size_t size) {
    // The cast only fits the shared routine's signature; the set path reads data and never writes
    // to it.
    meta_transfer(buffer, tensor, TRANSFER_SET, const_cast<void *>(data), 0, offset, size);
}

void tesk_backend_meta_buffer_get_tensor(tesk_backend_buffer_t buffer, const tesk_tensor *tensor, void *data,
                                         size_t offset, size_t size) {
    meta_transfer(buffer, tensor, TRANSFER_GET, data, 0, offset, size);
}

void tesk_backend_meta_buffer_clear(tesk_backend_buffer_t meta_buf, uint8_t value) {
    TESK_ASSERT(tesk_backend_buffer_is_meta(meta_buf));
    for (tesk_backend_buffer_t buf : tesk_backend_meta_buffer_ctx(meta_buf)->bufs) {
        if (buf != nullptr) tesk_backend_buffer_clear(buf, value);
    }
}

void tesk_backend_meta_buffer_reset(tesk_backend_buffer_t buffer) {
    TESK_ASSERT(tesk_backend_buffer_is_meta(buffer));
    for (tesk_backend_buffer_t buf : tesk_backend_meta_buffer_ctx(buffer)->bufs) {
        if (buf != nullptr) tesk_backend_buffer_reset(buf);
    }
}

void tesk_backend_meta_buffer_free(tesk_backend_buffer_t buffer) {
    TESK_ASSERT(tesk_backend_buffer_is_meta(buffer));
    tesk_backend_meta_buffer_context *ctx = tesk_backend_meta_buffer_ctx(buffer);
    // Device buffers are freed before the three tensor sets, and the context itself, made with new
    // in the allocators below, is deleted last.
    ctx->split_state_cache.clear();
    for (tesk_backend_buffer_t buf : ctx->bufs) {
        if (buf != nullptr) tesk_backend_buffer_free(buf);
    }
    tensor_set_free(ctx->transient[0]);
    tensor_set_free(ctx->transient[1]);
    tensor_set_free(ctx->persistent);
    delete ctx;
}

bool tesk_backend_buffer_is_meta(tesk_backend_buffer_t buffer) {
    // A null buffer is not meta; otherwise the free slot alone decides.
    return buffer != nullptr && buffer->iface.free_buffer == tesk_backend_meta_buffer_free;
}

void tesk_backend_meta_buffer_set_usage(tesk_backend_buffer_t buffer, tesk_backend_buffer_usage usage) {
    TESK_ASSERT(tesk_backend_buffer_is_meta(buffer));
    for (tesk_backend_buffer_t buf : tesk_backend_meta_buffer_ctx(buffer)->bufs) {
        if (buf != nullptr) tesk_backend_buffer_set_usage(buf, usage);
    }
}

size_t tesk_backend_meta_buffer_n_bufs(tesk_backend_buffer_t meta_buf) {
    TESK_ASSERT(tesk_backend_buffer_is_meta(meta_buf));
    return tesk_backend_meta_buffer_ctx(meta_buf)->bufs.size();
}

tesk_backend_buffer_t tesk_backend_meta_buffer_simple_buffer(tesk_backend_buffer_t meta_buf, size_t index) {
    TESK_ASSERT(tesk_backend_buffer_is_meta(meta_buf));
    tesk_backend_meta_buffer_context *buf_ctx = tesk_backend_meta_buffer_ctx(meta_buf);
    TESK_ASSERT(index < buf_ctx->bufs.size());
    return buf_ctx->bufs[index];
}

// ---- allocation --------------------------------------------------------------------------------

static tesk_backend_buffer_i meta_buffer_iface() {
    // Starts zeroed, so the 2D transfers take the loop fallback and cpy_tensor is absent, meaning
    // nothing is copied through this buffer.
    tesk_backend_buffer_i iface = {};
    iface.free_buffer = tesk_backend_meta_buffer_free;
    iface.get_base = tesk_backend_meta_buffer_get_base;
    iface.init_tensor = tesk_backend_meta_buffer_init_tensor;
    iface.memset_tensor = tesk_backend_meta_buffer_memset_tensor;
    iface.set_tensor = tesk_backend_meta_buffer_set_tensor;
    iface.get_tensor = tesk_backend_meta_buffer_get_tensor;
    iface.clear = tesk_backend_meta_buffer_clear;
    iface.reset = tesk_backend_meta_buffer_reset;
    return iface;
}

tesk_backend_buffer_t tesk_backend_meta_buffer_type_alloc_buffer(tesk_backend_buffer_type_t meta_buft,
                                                                 size_t size) {
    const size_t n = tesk_backend_meta_buft_n_bufts(meta_buft);
    tesk_backend_meta_buffer_context *ctx = new tesk_backend_meta_buffer_context;
    // Transient sets may grow to 1 << 20 records per device, starting from 256. The persistent map
    // stays empty, so tensors placed here always go to a transient set.
    tensor_set_init(ctx->transient[0], n, (size_t)1 << 20);
    tensor_set_init(ctx->transient[1], n, (size_t)1 << 20);
    size_t max_size = 0;
    for (size_t j = 0; j < n; j++) {
        // Every device gets a buffer of the full requested size, and a failed allocation stops at
        // the assert. The meta buffer reports the largest size any device buffer actually has.
        ctx->bufs.push_back(
            tesk_backend_buft_alloc_buffer(tesk_backend_meta_buft_simple_buft(meta_buft, j), size));
        TESK_ASSERT(ctx->bufs.back() != nullptr);
        max_size = std::max(max_size, tesk_backend_buffer_get_size(ctx->bufs.back()));
    }
    ctx->debug = debug_level();
    return tesk_backend_buffer_init(meta_buft, meta_buffer_iface(), ctx, max_size);
}

tesk_backend_buffer_t tesk_backend_meta_buffer_type_alloc_buffer_n(tesk_backend_buffer_type_t meta_buft,
                                                                   tesk_tensor **tensors, int n_tensors) {
    const size_t n = tesk_backend_meta_buft_n_bufts(meta_buft);
    const size_t m = n_tensors > 0 ? (size_t)n_tensors : 0;
    tesk_backend_meta_buffer_context *meta_buf_ctx = new tesk_backend_meta_buffer_context;
    // Weights are placed from the first contexts alone: they take them whole.
    tensor_set_init(meta_buf_ctx->persistent, n, m, m);
    // The persistent capacity equals the tensor count, and its first contexts already hold that
    // many records, so no growth context is made there. Transient sets may grow to 16 times the
    // tensor count.
    tensor_set_init(meta_buf_ctx->transient[0], n, 16 * m);
    tensor_set_init(meta_buf_ctx->transient[1], n, 16 * m);
    // Device slots stay null while weights are built, so their parts get shape and extra but no
    // data; the device buffers are made afterwards.
    meta_buf_ctx->bufs.assign(n, nullptr);
    meta_buf_ctx->debug = debug_level();
    tesk_backend_buffer_t meta_buf =
        tesk_backend_buffer_init(meta_buft, meta_buffer_iface(), meta_buf_ctx, 0);
    for (size_t i = 0; i < m; i++) {
        tesk_tensor *t = tensors[i];
        t->buffer = meta_buf;
        tesk_backend_meta_init_simple_tensors(meta_buf_ctx->persistent, t);
        // A marker rather than an address, since the weight's bytes live in its per-device parts.
        t->data = TESK_BACKEND_META_WEIGHT_DATA;
    }
    size_t max_size = 0;
    for (size_t i = 0; i < n; i++) {
        tesk_context *dctx = meta_buf_ctx->persistent.ctxs[i];
        bool has_elements = false;
        // A device whose parts all have zero elements gets a size-0 buffer, and its parts are only
        // tagged with it. Otherwise tesk_backend_alloc_ctx_tensors_from_buft places every part in
        // the device's context into one new buffer.
        for (tesk_tensor *t = tesk_get_first_tensor(dctx); t != nullptr; t = tesk_get_next_tensor(dctx, t)) {
            if (tesk_nelements(t) != 0) has_elements = true;
        }
        tesk_backend_buffer_type_t simple_buft = tesk_backend_meta_buft_simple_buft(meta_buft, i);
        if (has_elements) {
            meta_buf_ctx->bufs[i] = tesk_backend_alloc_ctx_tensors_from_buft(dctx, simple_buft);
        } else {
            meta_buf_ctx->bufs[i] = tesk_backend_buft_alloc_buffer(simple_buft, 0);
            for (tesk_tensor *t = tesk_get_first_tensor(dctx); t != nullptr;
                 t = tesk_get_next_tensor(dctx, t)) {
                t->buffer = meta_buf_ctx->bufs[i];
            }
        }
        TESK_ASSERT(meta_buf_ctx->bufs[i]);
        max_size = std::max(max_size, tesk_backend_buffer_get_size(meta_buf_ctx->bufs[i]));
    }
    // As in tesk_backend_meta_buffer_type_alloc_buffer, the meta size is the largest device
    // buffer.
    meta_buf->size = max_size;
    return meta_buf;
}

// ---- backend transfers ----------------------------------------------------------------------------

static void meta_transfer_async(tesk_backend_t meta_backend, const tesk_tensor *tensor, bool set, void *data,
                                size_t offset, size_t size) {
    TESK_ASSERT(tesk_backend_is_meta(meta_backend));
    // Queued transfers accept only whole contiguous tensors from offset 0, with one segment used
    // once.
    TESK_ASSERT(offset == 0);
    TESK_ASSERT(tesk_is_contiguous(tensor));
    const ss_t split_state = tesk_backend_meta_get_split_state(tensor, false);
    TESK_ASSERT(split_state.n_segments == 1);
    TESK_ASSERT(split_state.nr[0] == 1);
    const size_t n = tesk_backend_meta_n_backends(meta_backend);
    const int axis = split_state.axis;
    // Axes 0 to 2 queue one 2D transfer per device on that device's own backend, moving chunk_j
    // bytes from each of the n_chunks whole-tensor chunks. The layout matches the synchronous
    // simple cut, but always starts from the first chunk.
    if (axis >= 0 && axis < 3) {
        const size_t chunk_size_full = tensor->nb[axis + 1];
        TESK_ASSERT(size % chunk_size_full == 0);
        const size_t n_chunks = size / chunk_size_full;
        {
            size_t offset_j = 0;
            for (size_t j = 0; j < n; j++)
                offset_j += tesk_backend_meta_buffer_simple_tensor(tensor, j)->nb[axis + 1];
            TESK_ASSERT(offset_j == chunk_size_full);
        }
        size_t offset_j = 0;
        for (size_t j = 0; j < n; j++) {
            tesk_tensor *d = tesk_backend_meta_buffer_simple_tensor(tensor, j);
            const size_t chunk_j = d->nb[axis + 1];
            if (chunk_j == 0) continue;
            tesk_backend_t simple = tesk_backend_meta_simple_backend(meta_backend, j);
            if (set) {
                tesk_backend_tensor_set_2d_async(simple, d, (const char *)data + offset_j, 0, chunk_j,
                                                 n_chunks, chunk_j, chunk_size_full);
            } else {
                tesk_backend_tensor_get_2d_async(simple, d, (char *)data + offset_j, 0, chunk_j, n_chunks,
                                                 chunk_j, chunk_size_full);
            }
            offset_j += chunk_j;
        }
        return;
    }
    // Mirrored writes are queued to every device, while reads come from device 0 alone.
    if (axis == TESK_BACKEND_SPLIT_AXIS_MIRRORED) {
        if (set) {
            for (size_t j = 0; j < n; j++) {
                tesk_backend_tensor_set_async(tesk_backend_meta_simple_backend(meta_backend, j),
                                              tesk_backend_meta_buffer_simple_tensor(tensor, j), data, offset,
                                              size);
            }
        } else {
            tesk_backend_tensor_get_async(tesk_backend_meta_simple_backend(meta_backend, 0),
                                          tesk_backend_meta_buffer_simple_tensor(tensor, 0), data, offset,
                                          size);
        }
        return;
    }
    // Partial states and a cut on axis 3 end here.
    TESK_ABORT("fatal error");
}

void tesk_backend_meta_set_tensor_async(tesk_backend_t meta_backend, tesk_tensor *tensor, const void *data,
                                        size_t offset, size_t size) {
    meta_transfer_async(meta_backend, tensor, true, const_cast<void *>(data), offset, size);
}

void tesk_backend_meta_get_tensor_async(tesk_backend_t meta_backend, const tesk_tensor *tensor, void *data,
                                        size_t offset, size_t size) {
    meta_transfer_async(meta_backend, tensor, false, data, offset, size);
}

}  // extern "C"
