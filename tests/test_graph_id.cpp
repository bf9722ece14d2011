// The process-wide graph-identity counter. Kept in a program of its own so
// that nothing else has drawn an identity before the first check.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "tesk.h"

namespace {

TEST(GraphId, StartsAtOneAndStaysUniqueAcrossThreads) {
    EXPECT_EQ(tesk_next_graph_id(), 1u);
    EXPECT_EQ(tesk_next_graph_id(), 2u);

    const int n_threads = 8, per_thread = 5000;
    std::vector<std::vector<uint64_t>> seen(n_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; t++) {
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < per_thread; i++) seen[t].push_back(tesk_next_graph_id());
        });
    }
    for (auto &th : threads) th.join();
    std::vector<uint64_t> all;
    for (const auto &s : seen) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), (size_t)n_threads * per_thread);
    for (size_t i = 0; i < all.size(); i++) ASSERT_EQ(all[i], 3 + i);  // no gaps, no repeats
    EXPECT_EQ(tesk_next_graph_id(), 3u + all.size());
}

}  // namespace
