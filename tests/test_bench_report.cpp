// The engine's machine benchmarks, on small sizes: the layout of the copy
// and matrix-multiplication reports, the run-count rule of a measurement,
// and the refusal of thread counts below one.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "vadavur-bench.h"
#include "vadavur.h"

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The run counts of one report line, in order.
std::vector<int> runs_of(const std::string &line) {
    std::vector<int> out;
    for (size_t at = line.find('('); at != std::string::npos; at = line.find('(', at + 1)) {
        int runs = 0;
        if (sscanf(line.c_str() + at, "(%d runs)", &runs) == 1) out.push_back(runs);
    }
    return out;
}

}  // namespace

TEST(BenchMemcpy, ReportLinesPerThreadCount) {
    struct Case {
        int n_threads;
        size_t block;
    };
    // A block smaller than the thread count leaves some slices empty.
    const Case cases[] = {{1, 4096}, {3, 4096}, {4, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n_threads);
        const auto lines = lines_of(vadavur_bench_memcpy_report(c.n_threads, c.block));
        ASSERT_EQ(lines.size(), (size_t)c.n_threads + 3);
        double gbs = -1.0;
        EXPECT_EQ(sscanf(lines[0].c_str(), "memcpy: %lf GB/s (heat-up)", &gbs), 1) << lines[0];
        EXPECT_NE(lines[0].find("GB/s (heat-up)"), std::string::npos);
        EXPECT_NE(lines[1].find("GB/s ( 1 thread)"), std::string::npos) << lines[1];
        for (int k = 1; k <= c.n_threads; ++k) {
            char want[32];
            snprintf(want, sizeof(want), "GB/s (%2d thread)", k);
            EXPECT_NE(lines[1 + k].find(want), std::string::npos) << lines[1 + k];
        }
        // Destination bytes count as signed: each run of 0..255 adds -128.
        // A few touched bytes move the sum by at most 255 each.
        double sum = 0.0;
        ASSERT_EQ(sscanf(lines.back().c_str(), "sum:    %lf", &sum), 1) << lines.back();
        if (c.block % 256 == 0) {
            const double per_block = -128.0 * (double)(c.block / 256);
            const double n_blocks = c.n_threads + 2;
            EXPECT_NEAR(sum, per_block * n_blocks, n_blocks * 20 * 255.0);
        }
    }
}

TEST(BenchMulMat, LayoutAndRunCounts) {
    // With no time to fill, every measurement stops at its third run.
    const auto quick = lines_of(vadavur_bench_mul_mat_report(2, {32, 64}, 0.0));
    ASSERT_EQ(quick.size(), 6u);
    const char *prefixes[3] = {"Q4_0", "Q5_0", "F16 "};
    for (size_t i = 0; i < quick.size(); ++i) {
        const int n = i < 3 ? 32 : 64;
        char want[64];
        snprintf(want, sizeof(want), "%4d x %4d: %s ", n, n, prefixes[i % 3]);
        EXPECT_EQ(quick[i].rfind(want, 0), 0u) << quick[i];
        const auto runs = runs_of(quick[i]);
        EXPECT_EQ(runs, std::vector<int>(i % 3 == 1 ? 3 : 2, 3)) << quick[i];
    }
    EXPECT_NE(quick[1].find("| Q5_1 "), std::string::npos);
    EXPECT_NE(quick[1].find("| Q8_0 "), std::string::npos);
    EXPECT_NE(quick[2].find("| F32  "), std::string::npos);

    // Small products finish long before a second: the 128-run cap ends them.
    const auto capped = lines_of(vadavur_bench_mul_mat_report(1, {32}, 1.0));
    ASSERT_EQ(capped.size(), 3u);
    for (const auto &line : capped) {
        for (int runs : runs_of(line)) EXPECT_EQ(runs, 128) << line;
        double gflops = 0.0;
        EXPECT_EQ(sscanf(line.c_str() + line.find(':') + 1, " %*s %lf GFLOPS", &gflops), 1);
        EXPECT_GT(gflops, 0.0) << line;
    }
}

TEST(BenchPublic, ThreadCountBelowOneIsRefused) {
    EXPECT_STREQ(vadavur_bench_memcpy_str(0), "");
    EXPECT_EQ(vadavur_bench_memcpy(0), -1);
    EXPECT_STREQ(vadavur_bench_mul_mat_str(-1), "");
    EXPECT_EQ(vadavur_bench_mul_mat(0), -1);
}
