// The pool's chunked jobs: every index is run exactly once, by a valid thread, whatever the split.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "thread_pool.h"

namespace lumaro::whisper {
namespace {

struct Split {
    const char* name;
    int threads;
    int64_t n, min_per_thread;
};

class ThreadPoolTest : public testing::TestWithParam<Split> {};

TEST_P(ThreadPoolTest, CoversEveryIndexOnce) {
    const Split& s = GetParam();
    ThreadPool pool(s.threads);
    // Many jobs in a row, as decoding issues them, so a late worker meets a later job.
    for (int job = 0; job < 200; ++job) {
        std::vector<std::atomic<int>> hits(static_cast<size_t>(s.n));
        std::atomic<bool> bad_thread{false};
        pool.parallel_for_indexed(s.n, s.min_per_thread, [&](int64_t b, int64_t e, int t) {
            if (t < 0 || t >= pool.size()) bad_thread = true;
            for (int64_t i = b; i < e; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
        });
        for (int64_t i = 0; i < s.n; ++i)
            ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << "job " << job << " index " << i;
        ASSERT_FALSE(bad_thread.load());
    }
}

const Split kSplits[] = {
    {"one_thread", 1, 1000, 1},          {"inline_below_minimum", 2, 15, 8}, {"two_threads_uneven", 2, 1001, 1},
    {"more_chunks_than_items", 2, 3, 1}, {"three_threads", 3, 51865, 64},
};
INSTANTIATE_TEST_SUITE_P(Splits, ThreadPoolTest, testing::ValuesIn(kSplits),
                         [](const testing::TestParamInfo<Split>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lumaro::whisper
