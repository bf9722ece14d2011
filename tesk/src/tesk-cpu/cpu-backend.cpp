// The CPU compute engine wrapped into the backend framework's records: the
// CPU backend and its context, the one CPU device, the CPU registry with its
// extension functions, the feature list, and the start-up check that the
// processor runs the instructions this build was compiled for.
#include "cpu-backend.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "compute.h"
#include "extra-buffer.h"
#include "repack/repack.h"
#include "platform.h"
#include "tesk-backend-impl.h"
#include "tesk-cpu-impl.h"
#include "type-traits.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// ---- backend -------------------------------------------------------------------------

tesk_guid cpu_guid = {0xaa, 0x67, 0xc7, 0x43, 0x96, 0xe6, 0xa3, 0x8a,
                      0xe3, 0xaf, 0xea, 0x92, 0x36, 0xbc, 0xfc, 0x89};

// Per-backend settings and the shared work buffer, created by tesk_backend_cpu_init and changed
// through the setters further down. Every plan and every direct computation copies n_threads,
// threadpool, the abort callback and use_ref from here at the moment it is built.
struct tesk_backend_cpu_context {
    int n_threads = 4;
    tesk_threadpool *threadpool = nullptr;
    uint8_t *work_data = nullptr;  // owned; only ever grows
    // Byte size of work_data; zero while there is no buffer. grow_work compares against it.
    size_t work_size = 0;
    tesk_compute_abort_callback abort_callback = nullptr;
    void *abort_callback_data = nullptr;
    // Passed on unchanged as the cplan's use_ref for every plan and direct computation.
    bool use_ref = false;
};

// A prepared computation. Its cplan owns a work buffer of its own, so plans do not share or resize
// the context's buffer.
struct tesk_backend_plan_cpu {
    tesk_cplan cplan;
    tesk_cgraph cgraph;  // the record only: nodes and leafs stay the caller's
};

// Unchecked cast. It only makes sense for backends built by tesk_backend_cpu_init, which is why
// the public setters first assert tesk_backend_is_cpu.
tesk_backend_cpu_context *cpu_ctx(tesk_backend_t backend) {
    return (tesk_backend_cpu_context *)backend->context;
}

const char *tesk_backend_cpu_get_name(tesk_backend_t backend) {
    (void)backend;
    return "CPU";
}

// Frees the context's shared work buffer, then the context, then the backend record. A plan's own
// buffer is freed only by tesk_backend_cpu_graph_plan_free.
void tesk_backend_cpu_free(tesk_backend_t backend) {
    tesk_backend_cpu_context *ctx = cpu_ctx(backend);
    delete[] ctx->work_data;
    delete ctx;
    delete backend;
}

// Fixes the thread count, pool, abort callback and use_ref as they stand now. Setter calls made
// later do not reach a plan that already exists.
tesk_backend_graph_plan_t tesk_backend_cpu_graph_plan_create(tesk_backend_t backend,
                                                             const tesk_cgraph *cgraph) {
    tesk_backend_cpu_context *ctx = cpu_ctx(backend);
    tesk_backend_plan_cpu *plan = new tesk_backend_plan_cpu;
    plan->cplan = tesk_graph_plan(cgraph, ctx->n_threads, ctx->threadpool);
    // Only the graph record is copied, so the caller's node and leaf arrays must outlive the plan.
    plan->cgraph = *cgraph;
    // Sized exactly to the plan's needs. When the size is zero, work_data keeps whatever
    // tesk_graph_plan put there.
    if (plan->cplan.work_size > 0) plan->cplan.work_data = new uint8_t[plan->cplan.work_size];
    plan->cplan.abort_callback = ctx->abort_callback;
    plan->cplan.abort_callback_data = ctx->abort_callback_data;
    plan->cplan.use_ref = ctx->use_ref;
    return plan;
}

void tesk_backend_cpu_graph_plan_free(tesk_backend_t backend, tesk_backend_graph_plan_t plan) {
    (void)backend;
    tesk_backend_plan_cpu *p = (tesk_backend_plan_cpu *)plan;
    delete[] p->cplan.work_data;
    delete p;
}

// Runs the stored plan as it is, with no re-planning. Changes made to the graph's shape since the
// plan was created are therefore not reflected.
tesk_status tesk_backend_cpu_graph_plan_compute(tesk_backend_t backend, tesk_backend_graph_plan_t plan) {
    (void)backend;
    tesk_backend_plan_cpu *p = (tesk_backend_plan_cpu *)plan;
    return tesk_graph_compute(&p->cgraph, &p->cplan);
}

// The work buffer only grows. The old one is let go before the new
// allocation, which may throw: the backend is then left with no buffer
// rather than a freed one. True when it grew.
bool grow_work(tesk_backend_cpu_context *ctx, size_t size) {
    // Example: with 1024 bytes held, a request for 512 returns false and keeps the 1024. A request
    // for 4096 frees the buffer and allocates 4096.
    if (ctx->work_size >= size) return false;
    delete[] ctx->work_data;
    ctx->work_data = nullptr;
    ctx->work_size = 0;
    ctx->work_data = new uint8_t[size];
    ctx->work_size = size;
    return true;
}

// Plans anew on each call but reuses the context's buffer. Calls that need less than it holds
// allocate nothing.
tesk_status tesk_backend_cpu_graph_compute(tesk_backend_t backend, tesk_cgraph *cgraph) {
    tesk_backend_cpu_context *ctx = cpu_ctx(backend);
    tesk_cplan cplan = tesk_graph_plan(cgraph, ctx->n_threads, ctx->threadpool);
    // The result is ignored. Afterwards the buffer holds at least cplan.work_size bytes, unless
    // the allocation threw.
    grow_work(ctx, cplan.work_size);
    cplan.work_data = ctx->work_data;
    cplan.abort_callback = ctx->abort_callback;
    cplan.abort_callback_data = ctx->abort_callback_data;
    cplan.use_ref = ctx->use_ref;
    return tesk_graph_compute(cgraph, &cplan);
}

// Grows the work buffer to what the graph needs on n_threads threads and
// writes every page of it once, so that the graph's first computation does
// not pay for the system mapping the pages in. Returns the buffer's size.
size_t tesk_backend_cpu_reserve_work(tesk_backend_t backend, const tesk_cgraph *cgraph, int n_threads) {
    tesk_backend_cpu_context *ctx = cpu_ctx(backend);
    // Planned with the caller's n_threads and no pool, not the context's settings. If
    // graph_compute later runs with more threads and needs more room, it grows the buffer again,
    // and that new buffer is not pre-touched.
    const tesk_cplan cplan = tesk_graph_plan(cgraph, n_threads, nullptr);
    // Only a freshly grown buffer is written; an unchanged buffer is left alone.
    if (grow_work(ctx, cplan.work_size)) memset(ctx->work_data, 0, ctx->work_size);
    return ctx->work_size;
}

// The CPU backend fills only the name, free, plan and graph-compute entries. Every asynchronous
// transfer, synchronisation, plan-update, event and optimisation entry is left null.
const tesk_backend_i cpu_backend_i = {
    /* .get_name            = */ tesk_backend_cpu_get_name,
    /* .free                = */ tesk_backend_cpu_free,
    /* .set_tensor_async    = */ nullptr,
    /* .get_tensor_async    = */ nullptr,
    /* .set_tensor_2d_async = */ nullptr,
    /* .get_tensor_2d_async = */ nullptr,
    /* .cpy_tensor_async    = */ nullptr,
    /* .synchronize         = */ nullptr,
    /* .graph_plan_create   = */ tesk_backend_cpu_graph_plan_create,
    /* .graph_plan_free     = */ tesk_backend_cpu_graph_plan_free,
    /* .graph_plan_update   = */ nullptr,
    /* .graph_plan_compute  = */ tesk_backend_cpu_graph_plan_compute,
    /* .graph_compute       = */ tesk_backend_cpu_graph_compute,
    /* .event_record        = */ nullptr,
    /* .event_wait          = */ nullptr,
    /* .graph_optimize      = */ nullptr,
};

// ---- operation support -------------------------------------------------------------------

bool is_extra_buft(tesk_backend_buffer_type_t buft) {
    // Linear search. The list built by tesk_backend_cpu_get_extra_buffer_types holds at most the
    // repack type.
    for (tesk_backend_buffer_type_t extra : tesk_backend_cpu_get_extra_buffer_types()) {
        if (extra == buft) return true;
    }
    return false;
}

// Whether a converting copy or row store into the type has a converter.
bool has_from_float(tesk_type type) {
    return tesk_get_type_traits_cpu(type)->from_float != nullptr;
}

// Weights of the type multiply by activations of type act: the weights need
// a dot product, and activations not yet in its partner type a converter.
bool can_multiply(tesk_type weight, tesk_type act) {
    // Example: if a weight's vec_dot_type is F16, F16 activations pass directly. F32 activations
    // pass only if F16 has a from_float converter. BF16 activations pass only when vec_dot_type is
    // F32.
    const tesk_type_traits_cpu *traits = tesk_get_type_traits_cpu(weight);
    if (traits->vec_dot == nullptr) return false;
    const tesk_type vdt = traits->vec_dot_type;
    if (act == vdt) return true;
    if (act == TESK_TYPE_F32) return vdt == TESK_TYPE_F32 || has_from_float(vdt);
    return act == TESK_TYPE_BF16 && vdt == TESK_TYPE_F32;
}

bool is_plain_float(tesk_type type) {
    return type == TESK_TYPE_F32 || type == TESK_TYPE_F16 || type == TESK_TYPE_BF16;
}

// The copies the copy kernel has a path for; any other pair would stop it.
bool can_copy(tesk_type from, tesk_type to) {
    // Example: F16 to a quantized type passes if that type has from_float. I32 to F16 fails. A
    // quantized type copies only to F32, and only through its to_float.
    if (from == to) return true;
    if (is_plain_float(from)) return is_plain_float(to) || to == TESK_TYPE_I32 || has_from_float(to);
    if (from == TESK_TYPE_I32) return to == TESK_TYPE_F32;
    if (tesk_is_quantized(from))
        return to == TESK_TYPE_F32 && tesk_get_type_traits(from)->to_float != nullptr;
    return false;
}

// The shape and network kernels of the convolution, pooling, padding and
// sorting families: the operand types they compute.
bool shape_op_types_supported(const tesk_tensor *op) {
    // Called from supports_op only after the extra-buffer check. Each case mirrors the type
    // combinations its kernel computes; ops not listed here default to true.
    const tesk_tensor *src0 = op->src[0];
    const tesk_tensor *src1 = op->src[1];
    const auto f32 = [](const tesk_tensor *t) { return t->type == TESK_TYPE_F32; };
    const auto f32_or_f16 = [](const tesk_tensor *t) {
        return t->type == TESK_TYPE_F32 || t->type == TESK_TYPE_F16;
    };
    switch (op->op) {
        case TESK_OP_CONV_TRANSPOSE_1D:
        case TESK_OP_CONV_TRANSPOSE_2D:
        case TESK_OP_CONV_3D:
            return f32_or_f16(src0) && f32(src1) && f32(op);
        case TESK_OP_CONV_2D:
            // Standard 2D convolution additionally needs its kernel operand src0 to be contiguous.
            return tesk_is_contiguous(src0) && f32_or_f16(src0) && f32(src1) && f32(op);
        case TESK_OP_CONV_2D_DW:
            return f32_or_f16(src0) && f32(src1) && f32(op) &&
                   (tesk_is_contiguous(src1) || tesk_is_contiguous_channels(src1));
        case TESK_OP_POOL_1D:
        case TESK_OP_POOL_2D:
            return f32_or_f16(src0);
        case TESK_OP_POOL_2D_BACK:
            return f32(src0) && f32_or_f16(src1) && f32_or_f16(op);
        case TESK_OP_UPSCALE:
        case TESK_OP_PAD:
        case TESK_OP_PAD_REFLECT_1D:
        case TESK_OP_ROLL:
        case TESK_OP_TIMESTEP_EMBEDDING:
            return f32(src0) && f32(op);
        case TESK_OP_ARGSORT:
        case TESK_OP_TOP_K:
            return f32(src0);
        case TESK_OP_LIGHTNING_INDEXER:
            // The check is on src1 only: it must be F32 or have a generic to_float converter.
            return f32(src1) || tesk_get_type_traits(src1->type)->to_float != nullptr;
        default:
            return true;
    }
}

// Checks run in three stages. Pure layout ops always pass. Next, an operand stored in an extra
// buffer type hands the whole decision to that type. Last come per-op type checks; any op not
// named there is accepted.
bool tesk_backend_cpu_device_supports_op(tesk_backend_dev_t device, const tesk_tensor *op) {
    const tesk_tensor *src0 = op->src[0];
    const tesk_tensor *src1 = op->src[1];
    switch (op->op) {
        case TESK_OP_NONE:
        case TESK_OP_RESHAPE:
        case TESK_OP_VIEW:
        case TESK_OP_PERMUTE:
        case TESK_OP_TRANSPOSE:
            return true;
        default:
            break;
    }
    // The first operand found in an extra buffer decides the answer. Operands after it are not
    // examined.
    for (int i = 0; i < 4; i++) {
        const tesk_tensor *src = op->src[i];
        if (src == nullptr || src->buffer == nullptr) continue;
        tesk_backend_buffer_type_t buft = src->buffer->buft;
        if (is_extra_buft(buft)) {
            auto *extra = (tesk::cpu::extra_buffer_type *)buft->context;
            return extra != nullptr && extra->supports_op(device, op);
        }
    }
    switch (op->op) {
        case TESK_OP_MUL_MAT:
            // When op param 1 equals 1 and both weights and output are F32, src1 may be F32 or
            // F16. This replaces the dot-product check.
            if (tesk_get_op_params_i32(op, 1) == 1 && src0->type == TESK_TYPE_F32 &&
                op->type == TESK_TYPE_F32) {
                return src1->type == TESK_TYPE_F32 || src1->type == TESK_TYPE_F16;
            }
            return can_multiply(src0->type, src1->type);
        case TESK_OP_MUL_MAT_ID:
            return can_multiply(src0->type, src1->type);
        case TESK_OP_OUT_PROD:
            if (src1->type != TESK_TYPE_F32 || op->type != TESK_TYPE_F32) return false;
            if (src0->type == TESK_TYPE_F32) return true;
            if (src0->type != TESK_TYPE_F16 && !tesk_is_quantized(src0->type)) return false;
            // Quantized rows are widened through the type's own converter.
            if (tesk_is_quantized(src0->type) && tesk_get_type_traits(src0->type)->to_float == nullptr)
                return false;
            // The two upper dimensions must match exactly; no broadcasting is accepted.
            return src0->ne[2] == src1->ne[2] && src0->ne[3] == src1->ne[3];
        case TESK_OP_CPY:
            return can_copy(src0->type, op->type);
        case TESK_OP_SET_ROWS:
            return (src0->type == TESK_TYPE_F32 || src0->type == TESK_TYPE_F16) &&
                   (src1->type == TESK_TYPE_I32 || src1->type == TESK_TYPE_I64) && has_from_float(op->type);
        case TESK_OP_GET_ROWS_BACK:
            return src0->type == TESK_TYPE_F32 || src0->type == TESK_TYPE_F16;
        case TESK_OP_SOFT_MAX_BACK: {
            if (src0->type != TESK_TYPE_F32 || src1->type != TESK_TYPE_F32) return false;
            float max_bias;
            // max_bias is read as the second float in op_params. Only zero is accepted.
            memcpy(&max_bias, (const char *)op->op_params + sizeof(float), sizeof(float));
            return max_bias == 0.0f;
        }
        case TESK_OP_IM2COL_BACK:
            return src0->type == TESK_TYPE_F32 &&
                   (src1->type == TESK_TYPE_F32 || src1->type == TESK_TYPE_F16);
        case TESK_OP_CONV_TRANSPOSE_1D:
        case TESK_OP_CONV_TRANSPOSE_2D:
        case TESK_OP_CONV_2D:
        case TESK_OP_CONV_3D:
        case TESK_OP_CONV_2D_DW:
        case TESK_OP_POOL_1D:
        case TESK_OP_POOL_2D:
        case TESK_OP_POOL_2D_BACK:
        case TESK_OP_UPSCALE:
        case TESK_OP_PAD:
        case TESK_OP_PAD_REFLECT_1D:
        case TESK_OP_ROLL:
        case TESK_OP_TIMESTEP_EMBEDDING:
        case TESK_OP_ARGSORT:
        case TESK_OP_TOP_K:
        case TESK_OP_LIGHTNING_INDEXER:
            return shape_op_types_supported(op);
        case TESK_OP_SSM_SCAN:
            return src0->type == TESK_TYPE_F32 &&
                   (tesk_get_op_params_i32(op, 0) == 1 || op->src[3]->ne[0] == 1);
        case TESK_OP_FLASH_ATTN_BACK: {
            const int32_t masked = tesk_get_op_params_i32(op, 0);
            // The op param must be exactly 0 or 1; any other value is refused.
            return src0->type == TESK_TYPE_F32 && (masked == 0 || masked == 1);
        }
        case TESK_OP_SSM_CONV:
        case TESK_OP_WIN_PART:
        case TESK_OP_WIN_UNPART:
        case TESK_OP_ADD_REL_POS:
        case TESK_OP_RWKV_WKV6:
        case TESK_OP_GATED_LINEAR_ATTN:
        case TESK_OP_RWKV_WKV7:
        case TESK_OP_GATED_DELTA_NET:
        case TESK_OP_DSV4_HC_COMB:
        case TESK_OP_DSV4_HC_PRE:
        case TESK_OP_DSV4_HC_POST:
            // For these ops only the first operand's type is checked; the other operands are not
            // examined.
            return src0->type == TESK_TYPE_F32;
        case TESK_OP_SOLVE_TRI:
            return src0->type == TESK_TYPE_F32 && src1->type == TESK_TYPE_F32;
        case TESK_OP_GET_REL_POS:
            return src0->type == TESK_TYPE_F16 || src0->type == TESK_TYPE_BF16;
        default:
            return true;
    }
}

bool tesk_backend_cpu_device_supports_buft(tesk_backend_dev_t device, tesk_backend_buffer_type_t buft) {
    (void)device;
    // Host buffer types and the extra types are accepted; every other buffer type is refused.
    return tesk_backend_buft_is_host(buft) || is_extra_buft(buft);
}

// ---- device ------------------------------------------------------------------------------

struct tesk_backend_cpu_device_context {
    // Replaced by the processor name, but only when the system reports a non-empty one.
    std::string description = "CPU";
};

const char *tesk_backend_cpu_device_get_name(tesk_backend_dev_t device) {
    (void)device;
    return "CPU";
}

const char *tesk_backend_cpu_device_get_description(tesk_backend_dev_t device) {
    return ((tesk_backend_cpu_device_context *)device->context)->description.c_str();
}

void tesk_backend_cpu_device_get_memory(tesk_backend_dev_t device, size_t *free, size_t *total) {
    (void)device;
    uint64_t t = 0, a = 0;
    // If the query fails, both values are reported as 0 rather than left undefined.
    if (!tesk::platform::memory_status(&t, &a)) t = a = 0;
    *free = (size_t)a;
    *total = (size_t)t;
}

tesk_backend_device_type tesk_backend_cpu_device_get_type(tesk_backend_dev_t device) {
    (void)device;
    return TESK_BACKEND_DEVICE_TYPE_CPU;
}

void tesk_backend_cpu_device_get_props(tesk_backend_dev_t device, tesk_backend_dev_props *props) {
    props->name = tesk_backend_cpu_device_get_name(device);
    props->description = tesk_backend_cpu_device_get_description(device);
    props->type = tesk_backend_cpu_device_get_type(device);
    tesk_backend_cpu_device_get_memory(device, &props->memory_free, &props->memory_total);
    props->device_id = nullptr;
    // Reports no async support, no events and no separate host buffer type, but accepts buffers
    // built from host pointers.
    props->caps = {
        /* .async                = */ false,
        /* .host_buffer          = */ false,
        /* .buffer_from_host_ptr = */ true,
        /* .events               = */ false,
        /* .cap5                 = */ true,
    };
}

// Params are ignored. Each call returns a new backend with its own context and work buffer.
tesk_backend_t tesk_backend_cpu_device_init_backend(tesk_backend_dev_t device, const char *params) {
    (void)device, (void)params;
    return tesk_backend_cpu_init();
}

tesk_backend_buffer_type_t tesk_backend_cpu_device_get_buffer_type(tesk_backend_dev_t device) {
    (void)device;
    return tesk_backend_cpu_buffer_type();
}

tesk_backend_buffer_t tesk_backend_cpu_device_buffer_from_host_ptr(tesk_backend_dev_t device, void *ptr,
                                                                   size_t size, size_t max_tensor_size) {
    (void)device, (void)max_tensor_size;
    // Wraps the caller's memory without copying it. max_tensor_size is ignored.
    return tesk_backend_cpu_buffer_from_ptr(ptr, size);
}

const tesk_backend_device_i cpu_device_i = {
    /* .get_name             = */ tesk_backend_cpu_device_get_name,
    /* .get_description      = */ tesk_backend_cpu_device_get_description,
    /* .get_memory           = */ tesk_backend_cpu_device_get_memory,
    /* .get_type             = */ tesk_backend_cpu_device_get_type,
    /* .get_props            = */ tesk_backend_cpu_device_get_props,
    /* .init_backend         = */ tesk_backend_cpu_device_init_backend,
    /* .get_buffer_type      = */ tesk_backend_cpu_device_get_buffer_type,
    /* .get_host_buffer_type = */ nullptr,
    /* .buffer_from_host_ptr = */ tesk_backend_cpu_device_buffer_from_host_ptr,
    /* .supports_op          = */ tesk_backend_cpu_device_supports_op,
    /* .supports_buft        = */ tesk_backend_cpu_device_supports_buft,
    /* .offload_op           = */ nullptr,
    /* .event_new            = */ nullptr,
    /* .event_free           = */ nullptr,
    /* .event_synchronize    = */ nullptr,
};

// ---- registry ----------------------------------------------------------------------------

const char *tesk_backend_cpu_reg_get_name(tesk_backend_reg_t reg) {
    (void)reg;
    return "CPU";
}

size_t tesk_backend_cpu_reg_get_device_count(tesk_backend_reg_t reg) {
    (void)reg;
    return 1;
}

tesk_backend_dev_t tesk_backend_cpu_reg_get_device(tesk_backend_reg_t reg, size_t index) {
    // There is only one device, so any index other than 0 trips the assertion.
    TESK_ASSERT(index == 0);
    // Filled once; the description falls back to "CPU" when the system does not say.
    static tesk_backend_cpu_device_context ctx = [] {
        tesk_backend_cpu_device_context c;
        const std::string name = tesk::platform::processor_name();
        if (!name.empty()) c.description = name;
        return c;
    }();
    // Also static, so the reg stored in it is the one passed on the first call.
    static tesk_backend_device device = {cpu_device_i, reg, &ctx};
    return &device;
}

void *tesk_backend_cpu_get_proc_address(tesk_backend_reg_t reg, const char *name) {
    (void)reg;
    struct entry {
        const char *name;
        void *fn;
    };
    // Names of the CPU-specific extension functions. The lookup is a linear exact strcmp, and an
    // unknown name returns null.
    static const entry table[] = {
        {"tesk_backend_set_n_threads", (void *)tesk_backend_cpu_set_n_threads},
        {"tesk_backend_dev_get_extra_bufts", (void *)tesk_backend_cpu_get_extra_bufts},
        {"tesk_backend_get_features", (void *)tesk_backend_cpu_get_features},
        {"tesk_backend_set_abort_callback", (void *)tesk_backend_cpu_set_abort_callback},
        {"tesk_backend_cpu_numa_init", (void *)tesk_backend_cpu_numa_init},
        {"tesk_backend_cpu_is_numa", (void *)tesk_backend_cpu_is_numa},
        {"tesk_backend_cpu_set_use_ref", (void *)tesk_backend_cpu_set_use_ref},
        {"tesk_threadpool_new", (void *)tesk_threadpool_new},
        {"tesk_threadpool_free", (void *)tesk_threadpool_free},
        {"tesk_backend_cpu_set_threadpool", (void *)tesk_backend_cpu_set_threadpool},
        {"tesk_backend_cpu_reserve_work", (void *)tesk_backend_cpu_reserve_work},
    };
    for (const entry &e : table) {
        if (strcmp(e.name, name) == 0) return e.fn;
    }
    return nullptr;
}

const tesk_backend_reg_i cpu_reg_i = {
    /* .get_name         = */ tesk_backend_cpu_reg_get_name,
    /* .get_device_count = */ tesk_backend_cpu_reg_get_device_count,
    /* .get_device       = */ tesk_backend_cpu_reg_get_device,
    /* .get_proc_address = */ tesk_backend_cpu_get_proc_address,
};

// Registry record with a null context. Callers reach it through tesk_backend_cpu_reg, which first
// runs tesk_cpu_init.
tesk_backend_reg cpu_reg = {TESK_BACKEND_API_VERSION, cpu_reg_i, nullptr};

// ---- processor check ---------------------------------------------------------------------

#if defined(__x86_64__) || defined(__i386__)
// Kept free of the build's vector instructions: it runs before anything
// else on processors that may not have them.
__attribute__((target("arch=x86-64"))) const char *missing_x86_feature() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // If cpuid leaf 1 is unavailable, the answer is "SSE3", the most basic feature the check
    // tests.
    if (!__get_cpuid(1, &a, &b, &c, &d)) return "SSE3";
    const unsigned ecx1 = c;
    unsigned ebx7 = 0;
    // Leaf 7 is read only when the processor reports it. Otherwise ebx7 stays 0, so an AVX build
    // would report "AVX2" as missing.
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        ebx7 = b;
    }
    // The system must also save the vector registers on a thread switch.
    bool os_avx = false;
    // Leaf 1 ECX bit 27 (OSXSAVE) must be set before xgetbv may run. Without it os_avx stays
    // false.
    if (ecx1 & (1u << 27)) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        // XCR0 bits 1 and 2 must both be set: the system saves both SSE and AVX register state.
        os_avx = (lo & 6u) == 6u;
    }
    return tesk_cpu_missing_build_feature(ecx1, ebx7, os_avx);
}
#endif

}  // namespace

// ---- extra buffer types ------------------------------------------------------------------

const std::vector<tesk_backend_buffer_type_t> &tesk_backend_cpu_get_extra_buffer_types() {
    // Built once per process; the repack type is included only when its getter returns non-null.
    static const std::vector<tesk_backend_buffer_type_t> types = [] {
        std::vector<tesk_backend_buffer_type_t> l;
        if (tesk_backend_buffer_type_t repack = tesk_backend_cpu_repack_buffer_type()) l.push_back(repack);
        return l;
    }();
    return types;
}

extern "C" {

tesk_backend_buffer_type_t *tesk_backend_cpu_get_extra_bufts(tesk_backend_dev_t device) {
    (void)device;
    // A copy of the list with a null terminator for C callers. Because it is static, the returned
    // pointer stays valid for the whole process.
    static std::vector<tesk_backend_buffer_type_t> list = [] {
        std::vector<tesk_backend_buffer_type_t> l = tesk_backend_cpu_get_extra_buffer_types();
        l.push_back(nullptr);
        return l;
    }();
    return list.data();
}

tesk_backend_t tesk_backend_cpu_init(void) {
    // Fills the lookup tables before any context exists, so kernels never read unfilled tables.
    tesk_cpu_init();
    tesk_backend_cpu_context *ctx = new tesk_backend_cpu_context;
    // The device comes from the registry at index 0. tesk_backend_cpu_reg runs tesk_cpu_init too,
    // and that second call finds the tables already filled.
    return new tesk_backend{&cpu_guid, cpu_backend_i, tesk_backend_reg_dev_get(tesk_backend_cpu_reg(), 0),
                            ctx};
}

bool tesk_backend_is_cpu(tesk_backend_t backend) {
    // Identified by the GUID bytes alone; a null backend gives false.
    return backend != nullptr && memcmp(*backend->guid, cpu_guid, sizeof(tesk_guid)) == 0;
}

void tesk_backend_cpu_set_n_threads(tesk_backend_t backend_cpu, int n_threads) {
    TESK_ASSERT(tesk_backend_is_cpu(backend_cpu));
    cpu_ctx(backend_cpu)->n_threads = n_threads;
}

void tesk_backend_cpu_set_threadpool(tesk_backend_t backend_cpu, tesk_threadpool *threadpool) {
    TESK_ASSERT(tesk_backend_is_cpu(backend_cpu));
    tesk_backend_cpu_context *ctx = cpu_ctx(backend_cpu);
    // A pool handed back leaves this backend idle: let its workers sleep.
    if (ctx->threadpool != nullptr && ctx->threadpool != threadpool) tesk_threadpool_pause(ctx->threadpool);
    ctx->threadpool = threadpool;
}

void tesk_backend_cpu_set_abort_callback(tesk_backend_t backend_cpu,
                                         tesk_compute_abort_callback abort_callback,
                                         void *abort_callback_data) {
    TESK_ASSERT(tesk_backend_is_cpu(backend_cpu));
    tesk_backend_cpu_context *ctx = cpu_ctx(backend_cpu);
    ctx->abort_callback = abort_callback;
    ctx->abort_callback_data = abort_callback_data;
}

void tesk_backend_cpu_set_use_ref(tesk_backend_t backend_cpu, bool use_ref) {
    TESK_ASSERT(tesk_backend_is_cpu(backend_cpu));
    cpu_ctx(backend_cpu)->use_ref = use_ref;
}

tesk_backend_reg_t tesk_backend_cpu_reg(void) {
    tesk_cpu_init();
    return &cpu_reg;
}

const tesk_backend_feature *tesk_backend_cpu_get_features(tesk_backend_reg_t reg) {
    (void)reg;
    // Built once. The list holds name and value pairs, and a flag appears only when its probe is
    // nonzero. Because the probes in cpu-setup.cpp are build constants, the list describes the
    // build. It ends with a null pair.
    static const std::vector<tesk_backend_feature> features = [] {
        tesk_cpu_init();
        std::vector<tesk_backend_feature> f;
        // The value texts of the two length probes, kept for the process.
        static std::string sve_cnt, rvv_vlen;
        auto flag = [&f](const char *name, int value) {
            if (value) f.push_back({name, "1"});
        };
        flag("SSE3", tesk_cpu_has_sse3());
        flag("SSSE3", tesk_cpu_has_ssse3());
        flag("AVX", tesk_cpu_has_avx());
        flag("AVX_VNNI", tesk_cpu_has_avx_vnni());
        flag("AVX2", tesk_cpu_has_avx2());
        flag("F16C", tesk_cpu_has_f16c());
        flag("FMA", tesk_cpu_has_fma());
        flag("BMI2", tesk_cpu_has_bmi2());
        flag("AVX512", tesk_cpu_has_avx512());
        flag("AVX512_VBMI", tesk_cpu_has_avx512_vbmi());
        flag("AVX512_VNNI", tesk_cpu_has_avx512_vnni());
        flag("AVX512_BF16", tesk_cpu_has_avx512_bf16());
        flag("AMX_INT8", tesk_cpu_has_amx_int8());
        flag("NEON", tesk_cpu_has_neon());
        flag("ARM_FMA", tesk_cpu_has_arm_fma());
        flag("FP16_VA", tesk_cpu_has_fp16_va());
        flag("MATMUL_INT8", tesk_cpu_has_matmul_int8());
        flag("SVE", tesk_cpu_has_sve());
        flag("DOTPROD", tesk_cpu_has_dotprod());
        // Listed only when the length is positive, with the number as text kept in the static
        // string so the pointer stays valid.
        if (tesk_cpu_get_sve_cnt() > 0) {
            sve_cnt = std::to_string(tesk_cpu_get_sve_cnt());
            f.push_back({"SVE_CNT", sve_cnt.c_str()});
        }
        flag("SME", tesk_cpu_has_sme());
        flag("SME2", tesk_cpu_has_sme2());
        flag("RISCV_V", tesk_cpu_has_riscv_v());
        if (tesk_cpu_get_rvv_vlen() > 0) {
            rvv_vlen = std::to_string(tesk_cpu_get_rvv_vlen());
            f.push_back({"RVV_VLEN", rvv_vlen.c_str()});
        }
        flag("VSX", tesk_cpu_has_vsx());
        flag("VXE", tesk_cpu_has_vxe());
        flag("WASM_SIMD", tesk_cpu_has_wasm_simd());
        flag("SGEMM", tesk_cpu_has_sgemm());
        // Always listed; it is not tied to any probe.
        f.push_back({"REPACK", "1"});
        // Terminator; readers stop at the null name.
        f.push_back({nullptr, nullptr});
        return f;
    }();
    return features.data();
}

// Returns the first missing feature in a fixed order. Example: in an AVX build with ecx1 bit 28
// set, os_avx true and ebx7 equal to 0, the result is "AVX2".
__attribute__((target("arch=x86-64"))) const char *tesk_cpu_missing_build_feature(unsigned ecx1,
                                                                                  unsigned ebx7,
                                                                                  bool os_avx) {
#if defined(__AVX__)
    // These AVX-family checks are compiled only when the build itself targets AVX.
    if (!(ecx1 & (1u << 28)) || !os_avx) return "AVX";
    if (!(ebx7 & (1u << 5))) return "AVX2";
    if (!(ecx1 & (1u << 12))) return "FMA";
    if (!(ecx1 & (1u << 29))) return "F16C";
    if (!(ebx7 & (1u << 8))) return "BMI2";
#else
    (void)ebx7, (void)os_avx;
#endif
    // The SSE checks apply to every build, and their order decides which name is reported first.
    if (!(ecx1 & (1u << 0))) return "SSE3";
    if (!(ecx1 & (1u << 9))) return "SSSE3";
    if (!(ecx1 & (1u << 19))) return "SSE4.1";
    return nullptr;
}

// Null on non-x86 targets, so no processor check is made there.
const char *tesk_cpu_check_build_features(void) {
#if defined(__x86_64__) || defined(__i386__)
    return missing_x86_feature();
#else
    return nullptr;
#endif
}

}  // extern "C"
