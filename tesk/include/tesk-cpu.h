// Public interface of the CPU backend: its one-time set-up, the graph plan and
// compute entry points with their thread pool, the fast row converters of the
// plain element types, and the feature probes, which answer what the program
// was built for rather than what the processor offers.
#pragma once

#include "tesk-backend.h"
#include "tesk.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fills the process-wide lookup tables of the CPU kernels and reads the
// fusion switch. Safe to call from any thread at any time; only the first
// call does work.
void tesk_cpu_init(void);

// ---- thread pools and graph computation -------------------------------------

struct tesk_threadpool;  // workers that wait for graphs between computations

// Polled by thread 0 after every computed node; true stops the computation.
typedef bool (*tesk_compute_abort_callback)(void *data);

// How a graph is computed: made by tesk_graph_plan, completed by the caller.
struct tesk_cplan {
    size_t work_size;    // bytes of work buffer the graph needs; 0 when none
    uint8_t *work_data;  // the caller's work buffer, needed when work_size > 0
    int n_threads;
    struct tesk_threadpool *threadpool;  // null: a pool made for one computation
    tesk_compute_abort_callback abort_callback;
    void *abort_callback_data;
    bool use_ref;  // plain reference kernels only, no fusion
};

// Null when the pool cannot be made (logged); at most TESK_MAX_N_THREADS threads.
struct tesk_threadpool *tesk_threadpool_new(struct tesk_threadpool_params *params);
void tesk_threadpool_free(struct tesk_threadpool *threadpool);  // null is ignored
void tesk_threadpool_pause(struct tesk_threadpool *threadpool);
void tesk_threadpool_resume(struct tesk_threadpool *threadpool);

// A thread count below 1 means the pool's size, or 4 without a pool.
struct tesk_cplan tesk_graph_plan(const struct tesk_cgraph *cgraph, int n_threads,
                                  struct tesk_threadpool *threadpool);
// SUCCESS, ABORTED when the abort callback stopped it, FAILED when the worker
// threads could not be started or a kernel refused its input (logged).
enum tesk_status tesk_graph_compute(struct tesk_cgraph *cgraph, struct tesk_cplan *cplan);
// Plans without a pool and takes the work buffer from the context.
enum tesk_status tesk_graph_compute_with_ctx(struct tesk_context *ctx, struct tesk_cgraph *cgraph,
                                             int n_threads);

// ---- the CPU backend ----------------------------------------------------------

// A new CPU backend computing with 4 threads; freed with tesk_backend_free.
tesk_backend_t tesk_backend_cpu_init(void);
bool tesk_backend_is_cpu(tesk_backend_t backend);

// Setters of a CPU backend (any other backend stops the process). The pool
// stays the caller's; a pool replaced by another or by null is paused.
void tesk_backend_cpu_set_n_threads(tesk_backend_t backend_cpu, int n_threads);
void tesk_backend_cpu_set_threadpool(tesk_backend_t backend_cpu, struct tesk_threadpool *threadpool);
void tesk_backend_cpu_set_abort_callback(tesk_backend_t backend_cpu,
                                         tesk_compute_abort_callback abort_callback,
                                         void *abort_callback_data);
void tesk_backend_cpu_set_use_ref(tesk_backend_t backend_cpu, bool use_ref);

// The CPU registry (one device, "CPU") and its extension functions.
tesk_backend_reg_t tesk_backend_cpu_reg(void);
const struct tesk_backend_feature *tesk_backend_cpu_get_features(tesk_backend_reg_t reg);
tesk_backend_buffer_type_t *tesk_backend_cpu_get_extra_bufts(tesk_backend_dev_t device);

// Extension-function types, for lookups through tesk_backend_reg_get_proc_address.
typedef void (*tesk_backend_set_n_threads_t)(tesk_backend_t backend, int n_threads);
typedef void (*tesk_backend_set_abort_callback_t)(tesk_backend_t backend, tesk_compute_abort_callback cb,
                                                  void *data);
typedef tesk_backend_buffer_type_t *(*tesk_backend_dev_get_extra_bufts_t)(tesk_backend_dev_t device);

// Null when the processor runs every instruction this build was compiled
// for, else the name of the first missing feature ("AVX2", "SSE4.1", ...).
const char *tesk_cpu_check_build_features(void);

// ---- element accessors ------------------------------------------------------------
// Single elements of tensors in host memory of types I8, I16, I32, F16, BF16
// and F32 (any other type stops the process), converted from and to a 32-bit
// integer or float. Indices are not checked against the extents.

struct tesk_tensor *tesk_new_i32(struct tesk_context *ctx, int32_t value);
struct tesk_tensor *tesk_new_f32(struct tesk_context *ctx, float value);
struct tesk_tensor *tesk_set_i32(struct tesk_tensor *tensor, int32_t value);
struct tesk_tensor *tesk_set_f32(struct tesk_tensor *tensor, float value);
int32_t tesk_get_i32_1d(const struct tesk_tensor *tensor, int i);
void tesk_set_i32_1d(const struct tesk_tensor *tensor, int i, int32_t value);
int32_t tesk_get_i32_nd(const struct tesk_tensor *tensor, int i0, int i1, int i2, int i3);
void tesk_set_i32_nd(const struct tesk_tensor *tensor, int i0, int i1, int i2, int i3, int32_t value);
float tesk_get_f32_1d(const struct tesk_tensor *tensor, int i);
void tesk_set_f32_1d(const struct tesk_tensor *tensor, int i, float value);
float tesk_get_f32_nd(const struct tesk_tensor *tensor, int i0, int i1, int i2, int i3);
void tesk_set_f32_nd(const struct tesk_tensor *tensor, int i0, int i1, int i2, int i3, float value);

// Row converters from floats; the destination is in the named type's layout.
void tesk_cpu_fp32_to_fp32(const float *x, void *y, int64_t n);
void tesk_cpu_fp32_to_fp16(const float *x, void *y, int64_t n);
void tesk_cpu_fp32_to_bf16(const float *x, void *y, int64_t n);
void tesk_cpu_fp32_to_i32(const float *x, void *y, int64_t n);

// Row converters to floats. The half converter reads the table that
// tesk_cpu_init fills, so it must not run before it.
void tesk_cpu_fp16_to_fp32(const tesk_fp16_t *x, float *y, int64_t n);
void tesk_cpu_bf16_to_fp32(const tesk_bf16_t *x, float *y, int64_t n);

// Feature probes: 1 or 0 (value probes: a length, 0 when absent).
int tesk_cpu_has_sse3(void);
int tesk_cpu_has_ssse3(void);
int tesk_cpu_has_avx(void);
int tesk_cpu_has_avx_vnni(void);
int tesk_cpu_has_avx2(void);
int tesk_cpu_has_f16c(void);
int tesk_cpu_has_fma(void);
int tesk_cpu_has_bmi2(void);
int tesk_cpu_has_avx512(void);
int tesk_cpu_has_avx512_vbmi(void);
int tesk_cpu_has_avx512_vnni(void);
int tesk_cpu_has_avx512_bf16(void);
int tesk_cpu_has_amx_int8(void);
int tesk_cpu_has_neon(void);
int tesk_cpu_has_arm_fma(void);
int tesk_cpu_has_fp16_va(void);
int tesk_cpu_has_matmul_int8(void);
int tesk_cpu_has_sve(void);
int tesk_cpu_has_dotprod(void);
int tesk_cpu_get_sve_cnt(void);
int tesk_cpu_has_sme(void);
int tesk_cpu_has_sme2(void);
int tesk_cpu_has_riscv_v(void);
int tesk_cpu_get_rvv_vlen(void);
int tesk_cpu_has_vsx(void);
int tesk_cpu_has_vxe(void);
int tesk_cpu_has_wasm_simd(void);
int tesk_cpu_has_sgemm(void);

#ifdef __cplusplus
}
#endif
