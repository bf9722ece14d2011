// Loading backend families from dynamic libraries: registration of a loaded
// library and its device, the refusals with their log lines, picking the best
// build of a backend in a folder, the environment variable, and unloading.
// The libraries are tiny test builds made next to the tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform.h"
#include "tesk-backend-impl.h"
#include "tesk-cpu.h"

namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
const char *const kExt = ".dll";
#else
const char *const kExt = ".so";
#endif

fs::path module_path(const std::string &base) {
    return fs::path(TESK_TEST_MODULE_DIR) / (base + kExt);
}

// A fresh folder holding copies of the named test builds under chosen names.
class ModuleDir {
  public:
    explicit ModuleDir(const std::string &tag) {
        dir_ = fs::temp_directory_path() /
               ("tesk-loader-" TESK_TEST_VARIANT "-" + tag + "-" + std::to_string(counter_++) + "-" +
                std::to_string((unsigned long long)tesk::platform::perf_counter()));
        fs::create_directories(dir_);
    }
    ~ModuleDir() {
        std::error_code ec;
        fs::remove_all(dir_, ec);  // libraries still mapped may keep their files on some systems
    }
    fs::path add(const std::string &build, const std::string &as) {
        const fs::path to = dir_ / (as + kExt);
        fs::copy_file(module_path(build), to);
        return to;
    }
    std::string str() const { return dir_.string(); }
    const fs::path &path() const { return dir_; }

  private:
    static inline int counter_ = 0;
    fs::path dir_;
};

bool has_line(const LogCapture &log, int level, const std::string &text) {
    for (size_t i = 0; i < log.lines().size(); i++) {
        if (log.levels()[i] == level && log.lines()[i] == text) return true;
    }
    return false;
}

size_t count_at_or_above(const LogCapture &log, int level) {
    size_t n = 0;
    for (int l : log.levels()) n += l >= level ? 1 : 0;
    return n;
}

TEST(BackendLoader, LoadRegistersOnceAndUnloadRemoves) {
    const size_t regs0 = tesk_backend_reg_count();
    const size_t devs0 = tesk_backend_dev_count();
    const std::string path = module_path("tesk-testdev-a").string();

    LogCapture log;
    tesk_backend_reg_t reg = tesk_backend_load(path.c_str());
    ASSERT_NE(reg, nullptr);
    EXPECT_STREQ(tesk_backend_reg_name(reg), "testdev-a");
    EXPECT_EQ(tesk_backend_reg_count(), regs0 + 1);
    EXPECT_EQ(tesk_backend_reg_by_name("TESTDEV-A"), reg);
    EXPECT_EQ(tesk_backend_dev_count(), devs0 + 1);
    tesk_backend_dev_t dev = tesk_backend_dev_by_name("testdev-a-dev");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(tesk_backend_dev_backend_reg(dev), reg);
    EXPECT_TRUE(
        has_line(log, TESK_LOG_LEVEL_INFO, "load_backend: loaded testdev-a backend from " + path + "\n"));

    // The same library again: the same registry, still one entry.
    EXPECT_EQ(tesk_backend_load(path.c_str()), reg);
    EXPECT_EQ(tesk_backend_reg_count(), regs0 + 1);
    EXPECT_EQ(tesk_backend_dev_count(), devs0 + 1);

    tesk_backend_unload(reg);
    EXPECT_EQ(tesk_backend_reg_count(), regs0);
    EXPECT_EQ(tesk_backend_dev_count(), devs0);
    EXPECT_EQ(tesk_backend_dev_by_name("testdev-a-dev"), nullptr);
    EXPECT_EQ(tesk_backend_reg_by_name("testdev-a"), nullptr);

    // A registry that is not listed (any more) is ignored.
    tesk_backend_unload(reg);
    EXPECT_EQ(tesk_backend_reg_count(), regs0);
    EXPECT_NE(tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU), nullptr);
}

TEST(BackendLoader, RefusedLibrariesAreReleasedAndLogged) {
    struct Case {
        const char *build;  // null: a path with no file
        int level;
        std::string message;  // after "load_backend: ", with %s the path
    };
    const std::vector<Case> cases = {
        {nullptr, TESK_LOG_LEVEL_ERROR, "failed to load %s: "},
        {"tesk-testdev-zero", TESK_LOG_LEVEL_INFO, "backend %s is not supported on this system\n"},
        {"tesk-testdev-noinit", TESK_LOG_LEVEL_ERROR, "failed to find tesk_backend_init in %s\n"},
        {"tesk-testdev-nullinit", TESK_LOG_LEVEL_ERROR,
         "failed to initialize backend from %s: tesk_backend_init returned NULL\n"},
        {"tesk-testdev-oldapi", TESK_LOG_LEVEL_ERROR,
         "failed to initialize backend from %s: incompatible API version (backend: 2, current: 3)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.build ? c.build : "missing file");
        const std::string path = c.build ? module_path(c.build).string()
                                         : (fs::path(TESK_TEST_MODULE_DIR) / "tesk-absent.so").string();
        const size_t regs0 = tesk_backend_reg_count();
        LogCapture log;
        EXPECT_EQ(tesk_backend_load(path.c_str()), nullptr);
        EXPECT_EQ(tesk_backend_reg_count(), regs0);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.levels()[0], c.level);
        std::string want = "load_backend: " + c.message;
        want.replace(want.find("%s"), 2, path);
        if (c.build == nullptr) {
            // The system's own reason follows.
            EXPECT_EQ(log.lines()[0].compare(0, want.size(), want), 0) << log.lines()[0];
        } else {
            EXPECT_EQ(log.lines()[0], want);
        }
    }

    // A negative score is not "cannot run here".
    tesk_backend_reg_t neg = tesk_backend_load(module_path("tesk-testdev-negative").string().c_str());
    ASSERT_NE(neg, nullptr);
    tesk_backend_unload(neg);

    LogCapture log;
    const char bad_utf8[] = {'/', 't', 'm', 'p', '/', (char)0xC3, (char)0x28, '\0'};
    EXPECT_EQ(tesk_backend_load(bad_utf8), nullptr);
    EXPECT_EQ(count_at_or_above(log, TESK_LOG_LEVEL_ERROR), 1u);
}

// Which of two same-scored builds a folder lists first.
std::string first_listed(const fs::path &dir, const std::vector<std::string> &names) {
    for (const fs::directory_entry &e : fs::directory_iterator(dir)) {
        for (const std::string &n : names) {
            if (e.path().filename() == n + kExt) return n;
        }
    }
    return "";
}

TEST(BackendLoader, LoadBestPicksTheHighestScoreOrThePlainBuild) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;  // build, file name in the folder
        std::string expect;  // registry name; "" for none; "first" for a tie
    };
    const std::vector<Case> cases = {
        {"tie_keeps_first_listed",
         {{"tesk-testdev-a", "tesk-pick-a"}, {"tesk-testdev-b", "tesk-pick-b"}},
         "first"},
        {"higher_score_wins",
         {{"tesk-testdev-a", "tesk-pick-a"},
          {"tesk-testdev-high", "tesk-pick-x"},
          {"tesk-testdev", "tesk-pick"}},
         "testdev-high"},
        {"plain_build_is_the_fallback", {{"tesk-testdev", "tesk-pick"}}, "testdev"},
        {"zero_score_never_chosen_but_plain_is",
         {{"tesk-testdev-zero", "tesk-pick-z"}, {"tesk-testdev", "tesk-pick"}},
         "testdev"},
        {"unscored_variant_is_not_a_candidate", {{"tesk-testdev", "tesk-pick-v"}}, ""},
        {"negative_score_never_chosen", {{"tesk-testdev-negative", "tesk-pick-n"}}, ""},
        {"other_names_and_extensions_ignored",
         {{"tesk-testdev-a", "tesk-pickx-a"}, {"tesk-testdev-b", "Tesk-pick-b"}},
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ModuleDir dir(c.name);
        for (const auto &f : c.files) dir.add(f.first, f.second);
        std::string expect = c.expect;
        if (expect == "first") {
            expect = first_listed(dir.path(), {"tesk-pick-a", "tesk-pick-b"}) == "tesk-pick-a" ? "testdev-a"
                                                                                               : "testdev-b";
        }
        const size_t regs0 = tesk_backend_reg_count();
        LogCapture log;
        tesk_backend_reg_t reg = tesk_backend_load_best("pick", dir.str().c_str());
        // Only the success line is above debug level: the search is silent.
        EXPECT_EQ(count_at_or_above(log, TESK_LOG_LEVEL_INFO), expect.empty() ? 0u : 1u);
        if (expect.empty()) {
            EXPECT_EQ(reg, nullptr);
            EXPECT_EQ(tesk_backend_reg_count(), regs0);
            continue;
        }
        ASSERT_NE(reg, nullptr);
        EXPECT_EQ(std::string(tesk_backend_reg_name(reg)), expect);
        EXPECT_EQ(tesk_backend_reg_count(), regs0 + 1);
        tesk_backend_unload(reg);
    }

    // A name is never a way out of the folder.
    ModuleDir outer("outer");
    const fs::path inner = outer.path() / "inner";
    fs::create_directories(inner / "tesk-x");
    outer.add("tesk-testdev", "escape");  // what inner/tesk-x/../../escape would reach
    EXPECT_EQ(tesk_backend_load_best("x/../../escape", inner.string().c_str()), nullptr);
    EXPECT_EQ(tesk_backend_load_best("", outer.str().c_str()), nullptr);

    LogCapture log;
    const std::string missing = (fs::temp_directory_path() / "tesk-loader-no-such-dir").string();
    EXPECT_EQ(tesk_backend_load_best("pick", missing.c_str()), nullptr);
    EXPECT_TRUE(has_line(log, TESK_LOG_LEVEL_DEBUG,
                         "tesk_backend_load_best: search path " + missing + " does not exist\n"));
}

// Without a folder the program's own folder is searched, never the working one.
TEST(BackendLoader, DefaultSearchIsTheProgramFolderOnly) {
    const fs::path exe_dir = tesk::platform::executable_path().parent_path();
    ASSERT_FALSE(exe_dir.empty());
    // One name per variant: the variants' tests may run at the same time.
    const std::string name = std::string("besideexe_") + TESK_TEST_VARIANT;
    const fs::path beside = exe_dir / ("tesk-" + name + "-a" + kExt);
    fs::copy_file(module_path("tesk-testdev-a"), beside, fs::copy_options::overwrite_existing);
    tesk_backend_reg_t reg = tesk_backend_load_best(name.c_str(), nullptr);
    ASSERT_NE(reg, nullptr);
    EXPECT_STREQ(tesk_backend_reg_name(reg), "testdev-a");
    tesk_backend_unload(reg);
    std::error_code ec;
    fs::remove(beside, ec);

    ModuleDir cwd("cwd");
    cwd.add("tesk-testdev", "tesk-incwd");
    cwd.add("tesk-testdev-high", "tesk-incwd-x");
    const fs::path old_cwd = fs::current_path();
    fs::current_path(cwd.path());
    EXPECT_EQ(tesk_backend_load_best("incwd", nullptr), nullptr);
    // A bare file name is taken relative to the working directory, as any path.
    const std::string bare = std::string("tesk-incwd") + kExt;
    tesk_backend_reg_t bare_reg = tesk_backend_load(bare.c_str());
    fs::current_path(old_cwd);
    ASSERT_NE(bare_reg, nullptr);
    EXPECT_STREQ(tesk_backend_reg_name(bare_reg), "testdev");
    tesk_backend_unload(bare_reg);
}

void set_env(const char *name, const char *value) {
#if defined(_WIN32)
    _putenv_s(name, value ? value : "");
#else
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
#endif
}

TEST(BackendLoader, LoadAllTakesTheFolderThenTheEnvironmentVariable) {
    ModuleDir dir("all");
    dir.add("tesk-testdev-a", "tesk-vulkan-a");
    dir.add("tesk-testdev", "tesk-rpc");
    const std::string extra = module_path("tesk-testdev-high").string();
    set_env("TESK_BACKEND_PATH", extra.c_str());

    const size_t regs0 = tesk_backend_reg_count();
    LogCapture log;
    tesk_backend_load_all_from_path(dir.str().c_str());
    set_env("TESK_BACKEND_PATH", nullptr);

    ASSERT_EQ(tesk_backend_reg_count(), regs0 + 3);
    // The fixed order puts rpc before vulkan; the variable's library comes last.
    EXPECT_STREQ(tesk_backend_reg_name(tesk_backend_reg_get(regs0)), "testdev");
    EXPECT_STREQ(tesk_backend_reg_name(tesk_backend_reg_get(regs0 + 1)), "testdev-a");
    EXPECT_STREQ(tesk_backend_reg_name(tesk_backend_reg_get(regs0 + 2)), "testdev-high");
    EXPECT_TRUE(
        has_line(log, TESK_LOG_LEVEL_INFO, "load_backend: loaded testdev-high backend from " + extra + "\n"));
    for (int k = 0; k < 3; k++) tesk_backend_unload(tesk_backend_reg_get(regs0));
    EXPECT_EQ(tesk_backend_reg_count(), regs0);
}

TEST(BackendLoader, UnloadingTheCompiledInCpuRegistry) {
    tesk_backend_reg_t cpu = tesk_backend_reg_by_name("CPU");
    ASSERT_NE(cpu, nullptr);
    const size_t regs0 = tesk_backend_reg_count();
    tesk_backend_unload(cpu);
    EXPECT_EQ(tesk_backend_reg_count(), regs0 - 1);
    EXPECT_EQ(tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU), nullptr);
    tesk_backend_register(cpu);  // the rest of the process computes on it again
    EXPECT_NE(tesk_backend_dev_by_type(TESK_BACKEND_DEVICE_TYPE_CPU), nullptr);
}

}  // namespace
