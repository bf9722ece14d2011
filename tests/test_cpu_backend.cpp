// The CPU backend as the framework sees it: the registry and its one device,
// graphs computed through the scheduler at every thread count, the operation
// test that keeps nodes without a kernel away from the CPU, the extension
// functions, the extra-buffer walks, the feature list, the processor check
// and the single-element accessors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "cpu-backend.h"
#include "extra-buffer.h"
#include "platform.h"
#include "tesk-alloc.h"
#include "tesk-backend-impl.h"
#include "tesk-cpu.h"
#include "type-traits.h"

using ::testing::HasSubstr;

namespace {

using CtxPtr = std::unique_ptr<tesk_context, void (*)(tesk_context *)>;

CtxPtr make_ctx(bool no_alloc, size_t data_bytes = 0) {
    tesk_init_params params = {
        64 * tesk_tensor_overhead() + tesk_graph_overhead_sized(64, false) + data_bytes, nullptr, no_alloc};
    return CtxPtr(tesk_context_create(params), tesk_context_free);
}

tesk_backend_dev_t cpu_device() {
    return tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU);
}

// ---- registry and device ---------------------------------------------------------------

TEST(CpuBackend, RegistryListsTheCpuDeviceWithItsProperties) {
    tesk_backend_reg_t reg = tesk_backend_reg_by_name("CPU");
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg, tesk_backend_cpu_reg());
    EXPECT_EQ(tesk_backend_reg_dev_count(reg), 1u);
    tesk_backend_dev_t dev = tesk_backend_reg_dev_get(reg, 0);
    EXPECT_EQ(tesk_backend_dev_by_name("cpu"), dev);
    EXPECT_EQ(cpu_device(), dev);
    EXPECT_EQ(tesk_backend_dev_backend_reg(dev), reg);

    tesk_backend_dev_props props = {};
    tesk_backend_dev_get_props(dev, &props);
    EXPECT_STREQ(props.name, "CPU");
    const std::string cpu_name = tesk::platform::processor_name();
    EXPECT_STREQ(props.description, cpu_name.empty() ? "CPU" : cpu_name.c_str());
    EXPECT_EQ(props.type, TESK_BACKEND_DEVICE_TYPE_CPU);
    EXPECT_GT(props.memory_total, 0u);
    EXPECT_GT(props.memory_free, 0u);
    EXPECT_LE(props.memory_free, props.memory_total);
    EXPECT_EQ(props.device_id, nullptr);
    EXPECT_FALSE(props.caps.async);
    EXPECT_FALSE(props.caps.host_buffer);
    EXPECT_TRUE(props.caps.buffer_from_host_ptr);
    EXPECT_FALSE(props.caps.events);
    EXPECT_TRUE(props.caps.cap5);

    EXPECT_EQ(tesk_backend_dev_buffer_type(dev), tesk_backend_cpu_buffer_type());
    EXPECT_EQ(tesk_backend_dev_host_buffer_type(dev), nullptr);
    EXPECT_TRUE(tesk_backend_dev_supports_buft(dev, tesk_backend_cpu_buffer_type()));
    // The array is static, so it outlives the mapped buffer, and alignas(32) gives it an aligned
    // start. The base check shows that the buffer wraps this memory in place, so writes through it
    // land in the array.
    alignas(32) static uint8_t memory[256];
    tesk_backend_buffer_t mapped = tesk_backend_dev_buffer_from_host_ptr(dev, memory, sizeof(memory), 64);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(tesk_backend_buffer_get_base(mapped), (void *)memory);
    tesk_backend_buffer_free(mapped);

    // Only index 0 is valid because the registry holds one device. Index 1 trips an assertion
    // whose message contains the checked condition.
    EXPECT_DEATH(tesk_backend_reg_dev_get(reg, 1), HasSubstr("index == 0"));
}

TEST(CpuBackend, BackendsFromTheDeviceAreCpuBackends) {
    // The name argument is passed only to show that init by type succeeds whatever string it is
    // given.
    tesk_backend_t a = tesk_backend_init_by_type(TESK_BACKEND_DEVICE_TYPE_CPU, "ignored");
    tesk_backend_t b = tesk_backend_cpu_init();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(tesk_backend_is_cpu(a));
    EXPECT_TRUE(tesk_backend_is_cpu(b));
    // A null backend answers false instead of failing, so the check can guard any handle.
    EXPECT_FALSE(tesk_backend_is_cpu(nullptr));
    EXPECT_STREQ(tesk_backend_name(a), "CPU");
    EXPECT_EQ(tesk_backend_get_device(a), cpu_device());
    const uint8_t guid[16] = {0xaa, 0x67, 0xc7, 0x43, 0x96, 0xe6, 0xa3, 0x8a,
                              0xe3, 0xaf, 0xea, 0x92, 0x36, 0xbc, 0xfc, 0x89};
    // The backend's guid must equal these sixteen bytes exactly. tesk_backend_guid returns a
    // pointer to the array, hence the dereference.
    EXPECT_EQ(memcmp(*tesk_backend_guid(a), guid, 16), 0);
    tesk_backend_free(a);
    tesk_backend_free(b);

    // A backend of another kind is refused by every CPU-only setter.
    tesk_backend other = {};
    // A default-built backend with its own guid stands for a backend of another kind. The guid
    // pointer is set so the CPU check has a guid to compare.
    tesk_guid other_guid = {};
    other.guid = &other_guid;
    EXPECT_DEATH(tesk_backend_cpu_set_n_threads(&other, 2), HasSubstr("tesk_backend_is_cpu(backend_cpu)"));
    EXPECT_DEATH(tesk_backend_cpu_set_use_ref(nullptr, true), HasSubstr("tesk_backend_is_cpu(backend_cpu)"));
    EXPECT_DEATH(tesk_backend_cpu_set_threadpool(nullptr, nullptr),
                 HasSubstr("tesk_backend_is_cpu(backend_cpu)"));
    EXPECT_DEATH(tesk_backend_cpu_set_abort_callback(&other, nullptr, nullptr),
                 HasSubstr("tesk_backend_is_cpu(backend_cpu)"));
}

// Lookup is by exact string. The upper-case name, the name with a trailing space and the empty
// string must each give nullptr, while each exact name gives that function's own address.
TEST(CpuBackend, ExtensionFunctionsAreFoundByExactName) {
    tesk_backend_reg_t reg = tesk_backend_cpu_reg();
    const struct {
        const char *name;
        void *fn;
    } cases[] = {
        {"tesk_backend_set_n_threads", (void *)tesk_backend_cpu_set_n_threads},
        {"tesk_backend_dev_get_extra_bufts", (void *)tesk_backend_cpu_get_extra_bufts},
        {"tesk_backend_get_features", (void *)tesk_backend_cpu_get_features},
        {"tesk_backend_set_abort_callback", (void *)tesk_backend_cpu_set_abort_callback},
        {"tesk_backend_cpu_set_use_ref", (void *)tesk_backend_cpu_set_use_ref},
        {"tesk_threadpool_new", (void *)tesk_threadpool_new},
        {"tesk_threadpool_free", (void *)tesk_threadpool_free},
        {"tesk_backend_cpu_set_threadpool", (void *)tesk_backend_cpu_set_threadpool},
        {"TESK_BACKEND_SET_N_THREADS", nullptr},
        {"tesk_backend_set_n_threads ", nullptr},
        {"", nullptr},
    };
    // The name is streamed into the failure message so a failing case names itself.
    for (const auto &c : cases) EXPECT_EQ(tesk_backend_reg_get_proc_address(reg, c.name), c.fn) << c.name;
    // The NUMA entry points only need to exist; the test takes no function pointer to compare them
    // with.
    EXPECT_NE(tesk_backend_reg_get_proc_address(reg, "tesk_backend_cpu_numa_init"), nullptr);
    EXPECT_NE(tesk_backend_reg_get_proc_address(reg, "tesk_backend_cpu_is_numa"), nullptr);

    // The re-laid weight type, then the terminator.
    tesk_backend_buffer_type_t *extra = tesk_backend_cpu_get_extra_bufts(cpu_device());
    // The extra list is a null-terminated array. Here it holds one type, so extra[1] is the
    // terminator.
    ASSERT_NE(extra, nullptr);
    ASSERT_NE(extra[0], nullptr);
    EXPECT_STREQ(tesk_backend_buft_name(extra[0]), "CPU_REPACK");
    EXPECT_EQ(extra[1], nullptr);
}

// ---- graphs through the scheduler -----------------------------------------------------------

// Values with few significant bits: the products and short sums are exact in
// every summation order, so every thread count gives the same bits.
std::vector<float> values(size_t n, int seed) {
    std::vector<float> v(n);
    // Each value is ((i*7 + seed*13) % 11 - 5) * 0.25, so it is a multiple of 0.25 in [-1.25,
    // 1.25]. For example, i = 0 and seed = 1 give 13 % 11 = 2, then 2 - 5 = -3, then -0.75.
    // Products are multiples of 1/16 no larger than 1.5625, so sums of a few dozen of them are
    // exact in float.
    for (size_t i = 0; i < n; i++) v[i] = (float)((int)((i * 7 + (size_t)seed * 13) % 11) - 5) * 0.25f;
    return v;
}

// y = W x + b with W [k, m], x [k, n], b [m, n].
std::vector<float> reference(const std::vector<float> &w, const std::vector<float> &x,
                             const std::vector<float> &b, int k, int m, int n) {
    // W row i starts at i*k, x column j at j*k, and y(i, j) is stored at j*m + i, so dimension 0
    // is the contiguous one in every tensor.
    std::vector<float> y((size_t)m * n);
    for (int j = 0; j < n; j++) {
        for (int i = 0; i < m; i++) {
            // The sum is kept in double and cast once. With the values above it is exact either
            // way, which is why the later comparison can use exact equality.
            double s = 0;
            for (int l = 0; l < k; l++) s += (double)w[(size_t)i * k + l] * x[(size_t)j * k + l];
            y[(size_t)j * m + i] = (float)s + b[(size_t)j * m + i];
        }
    }
    return y;
}

TEST(CpuBackend, SchedulerComputesMulMatAndAddAtEveryThreadCount) {
    // Here k = 37 is not a multiple of 4, 8 or 16, so any blocked inner loop over k also runs its
    // remainder path.
    const int k = 37, m = 19, n = 5;
    tesk_backend_t backend = tesk_backend_init_by_type(TESK_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(backend, nullptr);
    tesk_backend_reg_t reg = tesk_backend_dev_backend_reg(tesk_backend_get_device(backend));
    // The thread setter is reached through the registry's proc address, the way code that knows
    // only the registry finds it.
    auto set_n_threads =
        (tesk_backend_set_n_threads_t)tesk_backend_reg_get_proc_address(reg, "tesk_backend_set_n_threads");
    ASSERT_NE(set_n_threads, nullptr);

    // Weights in a buffer of their own, as a model loader places them.
    CtxPtr wctx = make_ctx(true);
    tesk_tensor *w = tesk_new_tensor_2d(wctx.get(), TESK_TYPE_F32, k, m);
    tesk_tensor *b = tesk_new_tensor_2d(wctx.get(), TESK_TYPE_F32, m, n);
    tesk_backend_buffer_t wbuf = tesk_backend_alloc_ctx_tensors(wctx.get(), backend);
    ASSERT_NE(wbuf, nullptr);
    // Marking the buffer as weights comes before any graph is allocated, so the scheduler sees it
    // as weight storage.
    tesk_backend_buffer_set_usage(wbuf, TESK_BACKEND_BUFFER_USAGE_WEIGHTS);
    const std::vector<float> wv = values((size_t)k * m, 1), bv = values((size_t)m * n, 2);
    tesk_backend_tensor_set(w, wv.data(), 0, tesk_nbytes(w));
    tesk_backend_tensor_set(b, bv.data(), 0, tesk_nbytes(b));

    // One scheduler over the single backend serves all eight passes. sched_reset at the end of
    // each pass is needed before the next graph can be allocated.
    tesk_backend_sched_t sched = tesk_backend_sched_new(&backend, nullptr, 1, 64, false, true);
    for (int n_threads = 1; n_threads <= 8; n_threads++) {
        set_n_threads(backend, n_threads);
        // Each pass builds a fresh graph context. Marking x as input and y as output makes the
        // scheduler give them places of their own.
        CtxPtr gctx = make_ctx(true);
        tesk_tensor *x = tesk_new_tensor_2d(gctx.get(), TESK_TYPE_F32, k, n);
        tesk_set_input(x);
        tesk_tensor *y = tesk_add(gctx.get(), tesk_mul_mat(gctx.get(), w, x), b);
        tesk_set_output(y);
        tesk_cgraph *gf = tesk_new_graph_sized(gctx.get(), 64, false);
        tesk_build_forward_expand(gf, y);

        // x lives in a no_alloc context, so its data can only be written after the scheduler has
        // allocated the graph. Swapping this step and the tensor_set would write through a null
        // data pointer.
        ASSERT_TRUE(tesk_backend_sched_alloc_graph(sched, gf));
        // The seed changes with the thread count, so a pass cannot succeed by reading the previous
        // pass's result.
        const std::vector<float> xv = values((size_t)k * n, 3 + n_threads);
        tesk_backend_tensor_set(x, xv.data(), 0, tesk_nbytes(x));
        ASSERT_EQ(tesk_backend_sched_graph_compute(sched, gf), TESK_STATUS_SUCCESS);
        std::vector<float> got((size_t)m * n);
        tesk_backend_tensor_get(y, got.data(), 0, tesk_nbytes(y));
        // Vector equality is exact bit-for-bit float equality, which holds because every partial
        // sum is exact whatever order the threads add in.
        EXPECT_EQ(got, reference(wv, xv, bv, k, m, n)) << n_threads << " threads";
        tesk_backend_sched_reset(sched);
    }
    // Teardown runs in reverse order of creation: the scheduler, then the weight buffer that came
    // from the backend, then the backend.
    tesk_backend_sched_free(sched);
    tesk_backend_buffer_free(wbuf);
    tesk_backend_free(backend);
}

// A 9 x 64 F16 weight times three F32 activation rows, whose conversion
// needs work space, with its graph and expected result.
struct SmallF16Product {
    static constexpr int k = 64, m = 9, n = 3;
    // ctx is declared first, so it is built before the constructor body creates tensors in it. At
    // 64 KiB it holds W (1152 bytes), x (768) and y (108) with room to spare.
    CtxPtr ctx = make_ctx(false, 64 * 1024);
    tesk_tensor *y = nullptr;
    tesk_cgraph *graph = nullptr;
    std::vector<float> want;

    SmallF16Product() {
        tesk_tensor *w = tesk_new_tensor_2d(ctx.get(), TESK_TYPE_F16, k, m);
        tesk_tensor *x = tesk_new_tensor_2d(ctx.get(), TESK_TYPE_F32, k, n);
        const std::vector<float> wv = values((size_t)k * m, 4), xv = values((size_t)k * n, 5);
        // Multiples of 0.25 within ±1.25 are exact in F16, so storing wv through the F32 setter
        // loses nothing, and the float reference stays exact.
        for (int i = 0; i < k * m; i++) tesk_set_f32_1d(w, i, wv[i]);
        for (int i = 0; i < k * n; i++) tesk_set_f32_1d(x, i, xv[i]);
        y = tesk_mul_mat(ctx.get(), w, x);
        graph = tesk_new_graph_sized(ctx.get(), 64, false);
        tesk_build_forward_expand(graph, y);
        // A zero bias of m*n values turns the y = Wx + b reference into a plain product.
        want = reference(wv, xv, std::vector<float>((size_t)m * n, 0.0f), k, m, n);
    }
};

// The same product through a graph plan, with F16 weights whose activations
// must be converted (work space needed), then through the direct compute.
TEST(CpuBackend, GraphPlanAndDirectComputeAgree) {
    tesk_backend_t backend = tesk_backend_cpu_init();
    // Three threads share the work, so the plan and the direct compute both split the nine output
    // rows.
    tesk_backend_cpu_set_n_threads(backend, 3);
    const SmallF16Product p;
    tesk_tensor *y = p.y;
    tesk_cgraph *gf = p.graph;
    const int m = p.m, n = p.n;
    const std::vector<float> &want = p.want;

    // A plan is made for this graph, computed once and freed before the direct path runs.
    tesk_backend_graph_plan_t plan = tesk_backend_graph_plan_create(backend, gf);
    ASSERT_EQ(tesk_backend_graph_plan_compute(backend, plan), TESK_STATUS_SUCCESS);
    tesk_backend_graph_plan_free(backend, plan);
    for (int i = 0; i < m * n; i++) EXPECT_EQ(tesk_get_f32_1d(y, i), want[i]) << i;

    // Zeroing y first means the following checks can only pass on freshly computed results.
    tesk_set_f32(y, 0.0f);
    // Twice: the second computation reuses the work buffer of the first.
    for (int rep = 0; rep < 2; rep++) {
        ASSERT_EQ(tesk_backend_graph_compute(backend, gf), TESK_STATUS_SUCCESS);
        for (int i = 0; i < m * n; i++) EXPECT_EQ(tesk_get_f32_1d(y, i), want[i]) << i;
    }
    tesk_backend_free(backend);
}

// A work buffer too large to allocate fails the computation with the
// allocation's exception; the backend then computes the next graph and is
// freed cleanly (no freed buffer reused or deleted twice).
TEST(CpuBackend, WorkBufferAllocationFailureLeavesTheBackendUsable) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer aborts on an impossible allocation";
#endif
    tesk_backend_t backend = tesk_backend_cpu_init();
    const SmallF16Product p;
    tesk_tensor *y = p.y;
    tesk_cgraph *gf = p.graph;
    const int m = p.m, n = p.n;
    const std::vector<float> &want = p.want;
    // A first successful compute leaves a work buffer in place before the failing request arrives.
    ASSERT_EQ(tesk_backend_graph_compute(backend, gf), TESK_STATUS_SUCCESS);

    // Activations of 2^58 values to convert: a 2^59-byte work buffer. The
    // tensors hold no data; the computation stops before reading any.
    CtxPtr huge = make_ctx(true);
    // These tensors are only shapes in a no_alloc context. hx has 2^20 × 2^38 = 2^58 elements.
    tesk_tensor *hw = tesk_new_tensor_2d(huge.get(), TESK_TYPE_F16, (int64_t)1 << 20, 1);
    tesk_tensor *hx = tesk_new_tensor_2d(huge.get(), TESK_TYPE_F32, (int64_t)1 << 20, (int64_t)1 << 38);
    tesk_cgraph *hg = tesk_new_graph_sized(huge.get(), 64, false);
    tesk_build_forward_expand(hg, tesk_mul_mat(huge.get(), hw, hx));
    // The allocation failure surfaces as std::bad_alloc thrown out of tesk_backend_graph_compute,
    // not as a status code.
    EXPECT_THROW(tesk_backend_graph_compute(backend, hg), std::bad_alloc);

    tesk_set_f32(y, 0.0f);
    // The same small graph must compute again with exact results after the failure, which shows
    // the backend still holds a usable work buffer.
    ASSERT_EQ(tesk_backend_graph_compute(backend, gf), TESK_STATUS_SUCCESS);
    for (int i = 0; i < m * n; i++) EXPECT_EQ(tesk_get_f32_1d(y, i), want[i]) << i;
    tesk_backend_free(backend);
}

// The abort callback and the thread pool reach the computations.
bool abort_always(void *data) {
    // Counts each call in the int that data points at, then asks for an abort every time.
    ++*(int *)data;
    return true;
}

TEST(CpuBackend, AbortCallbackAndThreadPoolReachTheComputation) {
    tesk_backend_t backend = tesk_backend_cpu_init();
    CtxPtr ctx = make_ctx(false, 64 * 1024);
    // All weights are 1 and all inputs 0.5, so every output is 8 × 1 × 0.5 = 4. y2 has 4 × 2 = 8
    // elements, so index 7 is its last.
    tesk_tensor *w = tesk_set_f32(tesk_new_tensor_2d(ctx.get(), TESK_TYPE_F32, 8, 4), 1.0f);
    tesk_tensor *x = tesk_set_f32(tesk_new_tensor_2d(ctx.get(), TESK_TYPE_F32, 8, 2), 0.5f);
    tesk_tensor *y1 = tesk_mul_mat(ctx.get(), w, x);
    // Two separate nodes of the same product give the graph more than one node to compute.
    tesk_tensor *y2 = tesk_mul_mat(ctx.get(), w, x);
    tesk_cgraph *gf = tesk_new_graph_sized(ctx.get(), 64, false);
    tesk_build_forward_expand(gf, y1);
    tesk_build_forward_expand(gf, y2);

    int calls = 0;
    tesk_backend_cpu_set_abort_callback(backend, abort_always, &calls);
    // The test requires ABORTED after exactly one callback call for this two-node graph.
    EXPECT_EQ(tesk_backend_graph_compute(backend, gf), TESK_STATUS_ABORTED);
    EXPECT_EQ(calls, 1);
    // Clearing the callback is needed, or every later compute in this test would abort too.
    tesk_backend_cpu_set_abort_callback(backend, nullptr, nullptr);

    tesk_threadpool_params params = tesk_threadpool_params_default(2);
    // params comes from the defaults for two threads, with only poll changed.
    params.poll = 0;
    tesk_threadpool *pool = tesk_threadpool_new(&params);
    ASSERT_NE(pool, nullptr);
    tesk_backend_cpu_set_threadpool(backend, pool);
    // Setting the same pool a second time must leave the backend's state as it was.
    tesk_backend_cpu_set_threadpool(backend, pool);  // the same pool: nothing changes
    EXPECT_EQ(tesk_backend_graph_compute(backend, gf), TESK_STATUS_SUCCESS);
    EXPECT_EQ(tesk_get_f32_1d(y2, 7), 4.0f);
    // Handed back: computations use temporary pools again.
    tesk_backend_cpu_set_threadpool(backend, nullptr);
    // Zeroing y2 again shows the next compute, made without the pool, really writes it.
    tesk_set_f32(y2, 0.0f);
    EXPECT_EQ(tesk_backend_graph_compute(backend, gf), TESK_STATUS_SUCCESS);
    EXPECT_EQ(tesk_get_f32_1d(y2, 7), 4.0f);
    // The pool is freed only after the backend has been handed nullptr, so the backend no longer
    // refers to it.
    tesk_threadpool_free(pool);
    tesk_backend_free(backend);
}

// ---- operation support ----------------------------------------------------------------------

bool supports_mul_mat(tesk_type weight, tesk_type act, int64_t k = 256) {
    // A no_alloc context is enough because the support test reads only node types and shapes,
    // never data.
    CtxPtr ctx = make_ctx(true);
    tesk_tensor *w = tesk_new_tensor_2d(ctx.get(), weight, k, 4);
    tesk_tensor *x = tesk_new_tensor_2d(ctx.get(), act, k, 2);
    return tesk_backend_dev_supports_op(cpu_device(), tesk_mul_mat(ctx.get(), w, x));
}

bool supports_cpy(tesk_type from, tesk_type to) {
    CtxPtr ctx = make_ctx(true);
    tesk_tensor *a = tesk_new_tensor_2d(ctx.get(), from, 256, 2);
    tesk_tensor *b = tesk_new_tensor_2d(ctx.get(), to, 256, 2);
    return tesk_backend_dev_supports_op(cpu_device(), tesk_cpy(ctx.get(), a, b));
}

bool has_vec_dot(tesk_type t) {
    // vec_dot in the CPU traits is the row dot product that a matrix product of this weight type
    // uses.
    return tesk_get_type_traits_cpu(t)->vec_dot != nullptr;
}

TEST(CpuBackend, SupportsOpRefusesProductsWithoutADotProduct) {
    EXPECT_TRUE(supports_mul_mat(TESK_TYPE_F32, TESK_TYPE_F32));
    EXPECT_TRUE(supports_mul_mat(TESK_TYPE_F16, TESK_TYPE_F32));
    EXPECT_TRUE(supports_mul_mat(TESK_TYPE_F16, TESK_TYPE_F16));
    EXPECT_TRUE(supports_mul_mat(TESK_TYPE_F32, TESK_TYPE_BF16));
    // I32 activations are refused even with F32 weights.
    EXPECT_FALSE(supports_mul_mat(TESK_TYPE_F32, TESK_TYPE_I32));
    // F16 weights accept F16 or F32 activations but not BF16, while F32 weights accept BF16.
    EXPECT_FALSE(supports_mul_mat(TESK_TYPE_F16, TESK_TYPE_BF16));
    // Activation formats: nothing multiplies rows of them.
    EXPECT_FALSE(supports_mul_mat(TESK_TYPE_Q8_K, TESK_TYPE_F32));
    EXPECT_FALSE(supports_mul_mat(TESK_TYPE_Q8_1, TESK_TYPE_F32));
    // Quantized weights: only where this build has their dot product.
    for (tesk_type t : {TESK_TYPE_Q4_0, TESK_TYPE_Q4_K, TESK_TYPE_IQ2_XS, TESK_TYPE_MXFP4}) {
        // vdt is the activation type the weight's dot product expects. The product is supported
        // exactly when that dot exists. F32 activations also need vdt's from_float to convert
        // them, so in this build each of the two checks may expect either true or false.
        const tesk_type vdt = tesk_get_type_traits_cpu(t)->vec_dot_type;
        EXPECT_EQ(supports_mul_mat(t, vdt), has_vec_dot(t)) << tesk_type_name(t);
        EXPECT_EQ(supports_mul_mat(t, TESK_TYPE_F32),
                  has_vec_dot(t) && tesk_get_type_traits_cpu(vdt)->from_float)
            << tesk_type_name(t);
    }
    // q4_K pairs with q8_K, not q8_0.
    EXPECT_FALSE(supports_mul_mat(TESK_TYPE_Q4_K, TESK_TYPE_Q8_0));

    // The Walsh-Hadamard mode takes F32 or F16 activations.
    CtxPtr ctx = make_ctx(true);
    tesk_tensor *w = tesk_new_tensor_2d(ctx.get(), TESK_TYPE_F32, 64, 64);
    tesk_tensor *x = tesk_new_tensor_2d(ctx.get(), TESK_TYPE_F16, 64, 2);
    tesk_tensor *p = tesk_mul_mat(ctx.get(), w, x);
    // Without the parameter, F32 weights times F16 activations are refused. Setting op parameter 1
    // to 1 makes the same node supported.
    EXPECT_FALSE(tesk_backend_dev_supports_op(cpu_device(), p));
    tesk_set_op_params_i32(p, 1, 1);
    EXPECT_TRUE(tesk_backend_dev_supports_op(cpu_device(), p));

    // Layout-only nodes are always supported.
    EXPECT_TRUE(tesk_backend_dev_supports_op(cpu_device(), tesk_transpose(ctx.get(), x)));
}

TEST(CpuBackend, SupportsOpRefusesCopiesWithoutAConverter) {
    const struct {
        tesk_type from, to;
        bool want;
    } cases[] = {
        {TESK_TYPE_F32, TESK_TYPE_F16, true},
        {TESK_TYPE_F16, TESK_TYPE_BF16, true},
        {TESK_TYPE_F32, TESK_TYPE_I32, true},
        {TESK_TYPE_I32, TESK_TYPE_F32, true},
        {TESK_TYPE_I32, TESK_TYPE_F16, false},   // no such conversion
        {TESK_TYPE_Q4_0, TESK_TYPE_Q4_0, true},  // a plain block copy
        {TESK_TYPE_Q8_1, TESK_TYPE_F32, false},  // no converter out of the activation format
        {TESK_TYPE_Q8_K, TESK_TYPE_F32, false},
        {TESK_TYPE_Q4_0, TESK_TYPE_F16, false},    // only F32 is dequantized into
        {TESK_TYPE_F32, TESK_TYPE_IQ2_XS, false},  // no converter into it
        {TESK_TYPE_F32, TESK_TYPE_IQ1_M, false},
        {TESK_TYPE_F32, TESK_TYPE_I8, false},
        {TESK_TYPE_I8, TESK_TYPE_F32, false},
    };
    for (const auto &c : cases) {
        // The type names go into the failure message so a failing pair can be found in the table.
        EXPECT_EQ(supports_cpy(c.from, c.to), c.want)
            << tesk_type_name(c.from) << " -> " << tesk_type_name(c.to);
    }
    // Converters that come with the quantized formats.
    for (tesk_type t : {TESK_TYPE_Q4_0, TESK_TYPE_IQ4_NL, TESK_TYPE_Q4_K}) {
        // Conversion into a quantized type depends on from_float in the CPU traits. Conversion out
        // of it depends on to_float in the general type traits, a separate table.
        EXPECT_EQ(supports_cpy(TESK_TYPE_F32, t), tesk_get_type_traits_cpu(t)->from_float != nullptr)
            << tesk_type_name(t);
        EXPECT_EQ(supports_cpy(t, TESK_TYPE_F32), tesk_get_type_traits(t)->to_float != nullptr)
            << tesk_type_name(t);
    }

    // Row stores convert only into types with a converter.
    CtxPtr ctx = make_ctx(true);
    tesk_tensor *rows = tesk_new_tensor_2d(ctx.get(), TESK_TYPE_F32, 256, 2);
    tesk_tensor *idx = tesk_new_tensor_1d(ctx.get(), TESK_TYPE_I64, 2);
    tesk_tensor *into_f16 = tesk_new_tensor_2d(ctx.get(), TESK_TYPE_F16, 256, 8);
    tesk_tensor *into_iq2 = tesk_new_tensor_2d(ctx.get(), TESK_TYPE_IQ2_XXS, 256, 8);
    // The same F32 rows and I64 indices are stored into an F16 target, which is accepted, and into
    // an IQ2_XXS target, which is refused.
    EXPECT_TRUE(tesk_backend_dev_supports_op(cpu_device(), tesk_set_rows(ctx.get(), into_f16, rows, idx)));
    EXPECT_FALSE(tesk_backend_dev_supports_op(cpu_device(), tesk_set_rows(ctx.get(), into_iq2, rows, idx)));
}

// ---- extra buffer types -------------------------------------------------------------------------

struct CountingTraits : tesk::cpu::tensor_traits {
    bool accept;
    size_t size;
    int computes = 0, sizes = 0;
    CountingTraits(bool accept, size_t size) : accept(accept), size(size) {}
    // Counts every call. Only an accepting instance writes s, so a declining one leaves the
    // caller's size untouched.
    bool work_size(int, const tesk_tensor *, size_t &s) override {
        sizes++;
        if (accept) s = size;
        return accept;
    }
    // Counts every call and reports success only when accepting, so the walk's behaviour can be
    // read back from the counters.
    bool compute_forward(tesk_compute_params *, tesk_tensor *) override {
        computes++;
        return accept;
    }
};

struct FakeExtra : tesk::cpu::extra_buffer_type {
    tesk::cpu::tensor_traits *traits;
    explicit FakeExtra(tesk::cpu::tensor_traits *traits) : traits(traits) {}
    // Claims every op and hands back the same traits for any tensor, so the only thing that varies
    // between instances is the traits pointer.
    bool supports_op(tesk_backend_device *, const tesk_tensor *) override { return true; }
    tesk::cpu::tensor_traits *get_tensor_traits(const tesk_tensor *) override { return traits; }
};

TEST(CpuBackend, ExtraBufferWalksTakeTheFirstAcceptingType) {
    // declines and accepts are each consulted once per walk. unused sits after the first acceptor
    // and must never be reached.
    CountingTraits declines(false, 0), accepts(true, 4096), unused(true, 1);
    FakeExtra none(nullptr), first(&declines), second(&accepts), third(&unused);
    // t_empty has no context and t_none has a context whose traits are null. The list puts a null
    // entry and these two ahead of the real candidates to show that each of them is passed over.
    tesk_backend_buffer_type t_empty = {}, t_none = {}, t_first = {}, t_second = {}, t_third = {};
    t_none.context = &none;
    t_first.context = &first;
    t_second.context = &second;
    t_third.context = &third;
    tesk_tensor node = {};
    tesk_compute_params params = {};

    // 7 is a marker value: a walk that finds no acceptor must leave size as it was.
    size_t size = 7;
    EXPECT_FALSE(tesk::cpu::extra_work_size({}, 4, &node, &size));
    EXPECT_FALSE(tesk::cpu::extra_compute_forward({}, &params, &node));
    EXPECT_EQ(size, 7u);

    const std::vector<tesk_backend_buffer_type_t> list = {nullptr,  &t_empty,  &t_none,
                                                          &t_first, &t_second, &t_third};
    // first declines, so the walk goes on to second, which accepts, and stops there. Hence one
    // compute on each of the first two and none on the third.
    EXPECT_TRUE(tesk::cpu::extra_compute_forward(list, &params, &node));
    EXPECT_EQ(declines.computes, 1);
    EXPECT_EQ(accepts.computes, 1);
    EXPECT_EQ(unused.computes, 0);
    // The size walk stops at the same entry and reports accepts' 4096.
    EXPECT_TRUE(tesk::cpu::extra_work_size(list, 4, &node, &size));
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(unused.sizes, 0);

    // The CPU device's own list holds the re-laid weight type, which has no
    // part in a node whose weight lies elsewhere.
    EXPECT_FALSE(tesk_cpu_extra_work_size(4, &node, &size));
    EXPECT_FALSE(tesk_cpu_extra_compute_forward(&params, &node));
    // The device's list holds exactly one type, the same CPU_REPACK found through the proc address
    // above.
    ASSERT_EQ(tesk_backend_cpu_get_extra_buffer_types().size(), 1u);
    EXPECT_STREQ(tesk_backend_buft_name(tesk_backend_cpu_get_extra_buffer_types()[0]), "CPU_REPACK");
}

// ---- features and the processor check -----------------------------------------------------------

TEST(CpuBackend, FeatureListMatchesTheBuild) {
    auto get = (tesk_backend_get_features_t)tesk_backend_reg_get_proc_address(tesk_backend_cpu_reg(),
                                                                              "tesk_backend_get_features");
    ASSERT_NE(get, nullptr);
    std::vector<std::string> names;
    // The array ends with an entry whose name and value are both null. Each entry before it has
    // the value "1".
    const tesk_backend_feature *f = get(tesk_backend_cpu_reg());
    for (; f->name != nullptr; f++) {
        names.push_back(f->name);
        EXPECT_STREQ(f->value, "1") << f->name;
    }
    EXPECT_EQ(f->value, nullptr);
    // The same static array is returned whether the registry or nullptr is passed.
    EXPECT_EQ(get(tesk_backend_cpu_reg()), tesk_backend_cpu_get_features(nullptr));
#if defined(__AVX2__)
    // The expected list follows the compiler's __AVX2__ setting, so each build variant checks its
    // own list. TESK_TEST_VARIANT in the message tells them apart.
    const std::vector<std::string> want = {"SSE3", "SSSE3", "AVX", "AVX2", "F16C", "FMA", "BMI2", "REPACK"};
#else
    const std::vector<std::string> want = {"SSE3", "SSSE3", "REPACK"};
#endif
    EXPECT_EQ(names, want) << TESK_TEST_VARIANT;
}

TEST(CpuBackend, ProcessorCheckNamesTheFirstMissingFeature) {
    // This machine runs both builds' tests, so nothing is missing here.
    EXPECT_EQ(tesk_cpu_check_build_features(), nullptr);

    // ecx1 and ebx7 are the two register words the check takes. These masks set every bit this
    // test names, and each case clears one or more of them.
    const unsigned sse = (1u << 0) | (1u << 9) | (1u << 19);
    const unsigned avx = (1u << 28), fma = (1u << 12), f16c = (1u << 29);
    const unsigned avx2 = (1u << 5), bmi2 = (1u << 8);
    const unsigned ecx_all = sse | avx | fma | f16c, ebx_all = avx2 | bmi2;
    const struct {
        unsigned ecx1, ebx7;
        bool os_avx;
        const char *avx2_build, *compat_build;
    } cases[] = {
        {ecx_all, ebx_all, true, nullptr, nullptr},
        {ecx_all, ebx_all, false, "AVX", nullptr},  // the system does not save the registers
        {ecx_all & ~avx, ebx_all, true, "AVX", nullptr},
        {ecx_all, ebx_all & ~avx2, true, "AVX2", nullptr},
        {ecx_all & ~fma, ebx_all, true, "FMA", nullptr},
        {ecx_all & ~f16c, ebx_all, true, "F16C", nullptr},
        {ecx_all, ebx_all & ~bmi2, true, "BMI2", nullptr},
        {sse, 0, false, "AVX", nullptr},
        {sse & ~(1u << 19), 0, false, "AVX", "SSE4.1"},
        {ecx_all & ~(1u << 9), ebx_all, true, "SSSE3", "SSSE3"},
    };
    // Each case holds two expectations, and the one that matches how this file was compiled is
    // used.
    for (const auto &c : cases) {
#if defined(__AVX2__)
        const char *want = c.avx2_build;
#else
        const char *want = c.compat_build;
#endif
        const char *got = tesk_cpu_missing_build_feature(c.ecx1, c.ebx7, c.os_avx);
        // A null result and a null expectation both print as "(none)", and the masks print in hex
        // on failure.
        EXPECT_STREQ(got ? got : "(none)", want ? want : "(none)") << std::hex << c.ecx1 << " " << c.ebx7;
    }
}

// The program itself starts (the check passes) and answers.
TEST(CpuBackend, ProgramPassesItsProcessorCheck) {
    // The variant name in the file name keeps the two builds' outputs apart in the shared temp
    // directory.
    const std::string out = ::testing::TempDir() + "cpu_backend_version_" TESK_TEST_VARIANT ".txt";
    std::string cmd = std::string("\"") + TESK_TEST_PROGRAM + "\" --version > \"" + out + "\"";
#if defined(_WIN32)
    cmd = "\"" + cmd + "\"";  // cmd.exe strips the outer pair of quotes
#endif
    // Exit status 0 means the program started, which it does only when its processor check passes.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The output must contain the quoted key "version".
    EXPECT_THAT(text.str(), HasSubstr("\"version\""));
}

// ---- element accessors -------------------------------------------------------------------------

TEST(CpuBackend, AccessorsConvertPerElementType) {
    // Not no_alloc, since the accessors read and write real data. 4096 bytes hold the small test
    // tensors.
    CtxPtr ctx = make_ctx(false, 4096);
    const struct {
        tesk_type type;
        float f_in, f_out;
        int32_t i_from_f;
        int32_t i_in, i_out;
        float f_from_i;
    } cases[] = {
        {TESK_TYPE_F32, 2.7f, 2.7f, 2, 300, 300, 300.0f},
        {TESK_TYPE_F32, -2.7f, -2.7f, -2, -7, -7, -7.0f},
        {TESK_TYPE_I32, 2.7f, 2.0f, 2, 16777217, 16777217, 16777216.0f},
        {TESK_TYPE_I32, -2.7f, -2.0f, -2, -5, -5, -5.0f},
        {TESK_TYPE_I32, NAN, (float)INT32_MIN, INT32_MIN, 0, 0, 0.0f},
        {TESK_TYPE_I16, 70000.5f, 4464.0f, 4464, -40000, 25536, 25536.0f},
        {TESK_TYPE_I8, 300.0f, 44.0f, 44, 300, 44, 44.0f},
        {TESK_TYPE_I8, -129.9f, 127.0f, 127, -1, -1, -1.0f},
        {TESK_TYPE_I8, 3e9f, 0.0f, 0, 255, -1, -1.0f},
        {TESK_TYPE_F16, 65520.0f, INFINITY, INT32_MIN, 2049, 2048, 2048.0f},
        {TESK_TYPE_F16, 0.1f, 0.0999755859375f, 0, -3, -3, -3.0f},
        {TESK_TYPE_BF16, 1.00390625f, 1.0f, 1, 257, 256, 256.0f},
        {TESK_TYPE_BF16, -2.5f, -2.5f, -2, 7, 7, 7.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(tesk_type_name(c.type));
        tesk_tensor *t = tesk_new_tensor_2d(ctx.get(), c.type, 3, 2);
        // Fills all six elements through the F32 setter. Each one is then checked through both
        // getters.
        tesk_set_f32(t, c.f_in);
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(tesk_get_f32_1d(t, i), c.f_out) << i;
            EXPECT_EQ(tesk_get_i32_1d(t, i), c.i_from_f) << i;
        }
        tesk_set_i32(t, c.i_in);
        // On a [3, 2] tensor, (2, 1) is flat 2 + 1×3 = 5 and (0, 1) is flat 3.
        EXPECT_EQ(tesk_get_i32_nd(t, 2, 1, 0, 0), c.i_out);
        EXPECT_EQ(tesk_get_f32_nd(t, 0, 1, 0, 0), c.f_from_i);
        // Flat 4 and (1, 1) name the same element, so the 1d write is read back through the nd
        // getter. Next, (1, 0) is written nd and read as flat 1.
        tesk_set_f32_1d(t, 4, c.f_in);
        EXPECT_EQ(tesk_get_f32_nd(t, 1, 1, 0, 0), c.f_out);
        tesk_set_i32_nd(t, 1, 0, 0, 0, c.i_in);
        EXPECT_EQ(tesk_get_i32_1d(t, 1), c.i_out);
        // Neighbours untouched by the single-element writes.
        EXPECT_EQ(tesk_get_i32_1d(t, 0), c.i_out);
        EXPECT_EQ(tesk_get_f32_1d(t, 5), c.f_from_i);
    }

    tesk_tensor *one = tesk_new_f32(ctx.get(), 1.5f);
    // new_f32 makes a one-element F32 tensor that already holds its value.
    EXPECT_EQ(one->type, TESK_TYPE_F32);
    EXPECT_EQ(tesk_nelements(one), 1);
    EXPECT_EQ(tesk_get_f32_1d(one, 0), 1.5f);
    tesk_tensor *seven = tesk_new_i32(ctx.get(), 7);
    EXPECT_EQ(seven->type, TESK_TYPE_I32);
    EXPECT_EQ(tesk_get_i32_1d(seven, 0), 7);
}

TEST(CpuBackend, AccessorsFollowTheStridesOfViews) {
    CtxPtr ctx = make_ctx(false, 4096);
    for (tesk_type type : {TESK_TYPE_F32, TESK_TYPE_F16, TESK_TYPE_I32}) {
        SCOPED_TRACE(tesk_type_name(type));
        // a is [3, 2]; its transpose is a [2, 3] view, element (i0, i1) = a(i1, i0).
        tesk_tensor *a = tesk_new_tensor_2d(ctx.get(), type, 3, 2);
        // The integer setter leaves a's element i holding 10 × i, whatever the type.
        for (int i = 0; i < 6; i++) tesk_set_i32_1d(a, i, 10 * i);
        tesk_tensor *t = tesk_transpose(ctx.get(), a);
        // The view is not contiguous, so the checks below pass only if the accessors follow its
        // strides.
        ASSERT_FALSE(tesk_is_contiguous(t));
        // Flat index 4 of the view is (0, 2): a(2, 0), a's element 2.
        EXPECT_EQ(tesk_get_i32_1d(t, 4), 20);
        EXPECT_EQ(tesk_get_f32_1d(t, 1), 30.0f);  // (1, 0) = a(0, 1), a's element 3
        tesk_set_f32_1d(t, 5, -1.0f);             // (1, 2) = a(2, 1), a's element 5
        EXPECT_EQ(tesk_get_i32_1d(a, 5), -1);
        tesk_set_i32_1d(t, 2, 99);  // (0, 1) = a(1, 0), a's element 1
        EXPECT_EQ(tesk_get_f32_1d(a, 1), 99.0f);

        // Rows of a strided view: filling it leaves the columns outside alone.
        tesk_tensor *b = tesk_new_tensor_2d(ctx.get(), type, 4, 3);
        tesk_set_i32(b, 5);
        // A view 2 columns wide and 3 rows tall that keeps b's row stride and starts one element
        // in, so it covers columns 1 and 2 of each row.
        tesk_tensor *v = tesk_view_2d(ctx.get(), b, 2, 3, b->nb[1], tesk_type_size(type));
        tesk_set_f32(v, -3.0f);
        for (int r = 0; r < 3; r++) {
            EXPECT_EQ(tesk_get_i32_nd(b, 0, r, 0, 0), 5);
            EXPECT_EQ(tesk_get_i32_nd(b, 1, r, 0, 0), -3);
            EXPECT_EQ(tesk_get_i32_nd(b, 2, r, 0, 0), -3);
            EXPECT_EQ(tesk_get_i32_nd(b, 3, r, 0, 0), 5);
            // Flat 2r + 1 of the view is (1, r), which lies in column 2 of b.
            EXPECT_EQ(tesk_get_f32_1d(v, 2 * r + 1), -3.0f);
        }
    }
}

TEST(CpuBackend, AccessorsStopOnUnsupportedTypes) {
    CtxPtr ctx = make_ctx(false, 4096);
    // Q8_0 is a block format with no single-element accessor, so each call below stops the
    // process.
    tesk_tensor *q = tesk_new_tensor_1d(ctx.get(), TESK_TYPE_Q8_0, 32);
    EXPECT_DEATH(tesk_get_f32_1d(q, 0), HasSubstr("fatal error"));
    EXPECT_DEATH(tesk_set_i32_1d(q, 0, 1), HasSubstr("fatal error"));
    EXPECT_DEATH(tesk_set_f32(q, 1.0f), HasSubstr("fatal error"));
    EXPECT_DEATH(tesk_get_i32_nd(q, 0, 0, 0, 0), HasSubstr("fatal error"));
    CtxPtr no_data = make_ctx(true);
    // A no_alloc context cannot hold the value these constructors write, so they fail their
    // assertion.
    EXPECT_DEATH(tesk_new_f32(no_data.get(), 1.0f), HasSubstr("!tesk_get_no_alloc(ctx)"));
    EXPECT_DEATH(tesk_new_i32(no_data.get(), 1), HasSubstr("!tesk_get_no_alloc(ctx)"));
}

}  // namespace
