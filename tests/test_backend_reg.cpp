// Backend registry: registration without repeats, device enumeration in
// registration order, lookups by name (letter case ignored) and device type,
// backend creation on a chosen device, and extension functions by name.
// The registry lives for the whole process, so the test devices do too.
#include <gtest/gtest.h>

#include "sched_backends.h"

using tesk_test::PickyBackend;
using tesk_test::ScalarBackend;
using tesk_test::TestRegistry;

namespace {

int g_threads_set = 0;
void set_n_threads(tesk_backend_t, int n_threads) {
    g_threads_set = n_threads;
}

// Process-lifetime test families: one CPU-only, one with a GPU and an accelerator.
ScalarBackend &host_cpu() {
    static ScalarBackend b("TestCPU");
    return b;
}
PickyBackend &gpu() {
    static PickyBackend b("TestGPU");
    return b;
}
ScalarBackend &accel() {
    static ScalarBackend b("TestAccel", TESK_BACKEND_DEVICE_TYPE_ACCEL, false);
    return b;
}
TestRegistry &cpu_family() {
    static TestRegistry r("TestHost", {host_cpu().dev()});
    return r;
}
TestRegistry &gpu_family() {
    static TestRegistry r("TestGraphics", {gpu().dev()});
    return r;
}

// One walk through the life of the registry, in order: what a test sees
// depends on what earlier steps registered.
TEST(BackendReg, RegistersEnumeratesFindsAndInitialises) {
    const size_t n_regs = tesk_backend_reg_count();
    const size_t n_devs = tesk_backend_dev_count();
    EXPECT_EQ(tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_GPU), nullptr);
    EXPECT_EQ(tesk_backend_init_by_type(TESK_BACKEND_DEVICE_TYPE_GPU, nullptr), nullptr);

    // A CPU-only family: the best backend is a CPU backend.
    tesk_backend_register(cpu_family().get());
    ASSERT_EQ(tesk_backend_reg_count(), n_regs + 1);
    ASSERT_EQ(tesk_backend_dev_count(), n_devs + 1);
    EXPECT_EQ(tesk_backend_reg_get(n_regs), cpu_family().get());
    EXPECT_EQ(tesk_backend_dev_get(n_devs), host_cpu().dev());
    EXPECT_EQ(tesk_backend_dev_backend_reg(host_cpu().dev()), cpu_family().get());
    tesk_backend_t best = tesk_backend_init_best();
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(tesk_backend_dev_type(tesk_backend_get_device(best)), TESK_BACKEND_DEVICE_TYPE_CPU);
    tesk_backend_free(best);

    // Registering again, or null, changes nothing; a listed device is not listed twice.
    tesk_backend_register(cpu_family().get());
    tesk_backend_register(nullptr);
    tesk_backend_device_register(host_cpu().dev());
    EXPECT_EQ(tesk_backend_reg_count(), n_regs + 1);
    EXPECT_EQ(tesk_backend_dev_count(), n_devs + 1);

    // A GPU family, then a device registered on its own.
    tesk_backend_register(gpu_family().get());
    tesk_backend_device_register(accel().dev());
    ASSERT_EQ(tesk_backend_reg_count(), n_regs + 2);
    ASSERT_EQ(tesk_backend_dev_count(), n_devs + 3);
    EXPECT_EQ(tesk_backend_reg_get(n_regs + 1), gpu_family().get());
    EXPECT_EQ(tesk_backend_dev_get(n_devs + 1), gpu().dev());
    EXPECT_EQ(tesk_backend_dev_get(n_devs + 2), accel().dev());

    // Names ignore letter case but must match in full.
    EXPECT_EQ(tesk_backend_reg_by_name("testgraphics"), gpu_family().get());
    EXPECT_EQ(tesk_backend_reg_by_name("TESTHOST"), cpu_family().get());
    EXPECT_EQ(tesk_backend_reg_by_name("TestHos"), nullptr);
    EXPECT_EQ(tesk_backend_reg_by_name("TestHost0"), nullptr);
    EXPECT_EQ(tesk_backend_dev_by_name("testgpu"), gpu().dev());
    EXPECT_EQ(tesk_backend_dev_by_name("TestAccel"), accel().dev());
    EXPECT_EQ(tesk_backend_dev_by_name("TestGP"), nullptr);
    EXPECT_EQ(tesk_backend_dev_by_name("TestGPU0"), nullptr);
    EXPECT_EQ(tesk_backend_dev_by_name(""), nullptr);

    EXPECT_EQ(tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_GPU), gpu().dev());
    EXPECT_EQ(tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_ACCEL), accel().dev());
    EXPECT_EQ(tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_IGPU), nullptr);

    // Backends are made by the chosen device, with the given parameters.
    const int gpu_inits = gpu().n_inits;
    EXPECT_EQ(tesk_backend_init_best(), gpu().get());
    EXPECT_EQ(tesk_backend_init_by_type(TESK_BACKEND_DEVICE_TYPE_GPU, "p"), gpu().get());
    EXPECT_EQ(gpu().n_inits, gpu_inits + 2);
    const int cpu_inits = host_cpu().n_inits;
    EXPECT_EQ(tesk_backend_init_by_name("TESTCPU", nullptr), host_cpu().get());
    EXPECT_EQ(host_cpu().n_inits, cpu_inits + 1);
    EXPECT_EQ(tesk_backend_init_by_name("missing", nullptr), nullptr);
    EXPECT_EQ(tesk_backend_init_by_type(TESK_BACKEND_DEVICE_TYPE_IGPU, nullptr), nullptr);
}

TEST(BackendReg, ExtensionFunctionsAreFoundByName) {
    gpu_family().procs["tesk_backend_set_n_threads"] = (void *)set_n_threads;
    tesk_backend_register(gpu_family().get());
    tesk_backend_reg_t reg = tesk_backend_reg_by_name("TestGraphics");
    ASSERT_NE(reg, nullptr);

    typedef void (*set_n_threads_t)(tesk_backend_t, int);
    auto fn = (set_n_threads_t)tesk_backend_reg_get_proc_address(reg, "tesk_backend_set_n_threads");
    ASSERT_NE(fn, nullptr);
    fn(gpu().get(), 6);
    EXPECT_EQ(g_threads_set, 6);
    EXPECT_EQ(tesk_backend_reg_get_proc_address(reg, "tesk_backend_set_n_thread"), nullptr);

    // A registry without the slot has no extension functions.
    static ScalarBackend lone("TestLone");
    static TestRegistry bare("TestBare", {lone.dev()});
    bare.get()->iface.get_proc_address = nullptr;
    tesk_backend_register(bare.get());
    EXPECT_EQ(
        tesk_backend_reg_get_proc_address(tesk_backend_reg_by_name("testbare"), "tesk_backend_set_n_threads"),
        nullptr);
    EXPECT_EQ(tesk_backend_dev_by_name("testlone"), lone.dev());
}

TEST(BackendRegDeathTest, IndexBeyondTheCountStopsTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(tesk_backend_reg_get(tesk_backend_reg_count()), "index < tesk_backend_reg_count\\(\\)");
    EXPECT_DEATH(tesk_backend_dev_get(tesk_backend_dev_count()), "index < tesk_backend_dev_count\\(\\)");
}

}  // namespace
