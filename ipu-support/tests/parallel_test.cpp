/*
 * Tests parallel_map and parallel_for_each at 1 and 8 threads, running each call inside a TBB
 * arena of that size. The checks cover results kept in index order, the lowest failing index
 * reported whatever the timing, void items, and an empty range.
 */
#include "ipu/support/parallel.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <string>

namespace ipu {
namespace {

// Carries the index of the failing item, so a test can see which failure was reported.
struct ItemError {
  std::size_t index;
};

template <class F>
auto with_threads(int threads, F&& f) {
  // The arena caps how many threads the work inside execute may use, and execute returns whatever
  // f returns.
  tbb::task_arena arena(threads);
  return arena.execute(std::forward<F>(f));
}

class ParallelMap : public ::testing::TestWithParam<int> {};

TEST_P(ParallelMap, CollectsInIndexOrder) {
  auto r = with_threads(GetParam(), [] {
    return parallel_map(10000, [](std::size_t i) -> Result<std::string, ItemError> { return std::to_string(i * 3); });
  });
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 10000u);
  for (std::size_t i = 0; i < r->size(); ++i) ASSERT_EQ((*r)[i], std::to_string(i * 3));
}

// Three items fail, and 700 must win every time because it is the lowest index. The 20 rounds vary
// the timing. With one thread, no item past 15000 may even start.
TEST_P(ParallelMap, ReportsLowestFailingIndexAndStopsLaterItems) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<std::size_t> started_beyond{0};
    auto r = with_threads(GetParam(), [&] {
      return parallel_map(20000, [&](std::size_t i) -> Result<int, ItemError> {
        if (i > 15000) started_beyond.fetch_add(1);
        if (i == 700 || i == 9000 || i == 15000) return unexpected(ItemError{i});
        return static_cast<int>(i);
      });
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().index, 700u);  // the same whatever the thread count or timing
    if (GetParam() == 1) {
      EXPECT_EQ(started_beyond.load(), 0u);
    }
  }
}

// The sum of 0 to 99 is 4950. In the failing case indices 4 to 9 all fail, and index 4 is
// reported.
TEST_P(ParallelMap, VoidItemsAndEmptyRange) {
  std::atomic<int> sum{0};
  auto ok = with_threads(GetParam(), [&] {
    return parallel_for_each(100, [&](std::size_t i) -> Result<void, ItemError> {
      sum += static_cast<int>(i);
      return {};
    });
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(sum.load(), 4950);
  // Called outside any arena, so the default thread count applies; an empty range succeeds with an
  // empty vector.
  auto empty = parallel_map(0, [](std::size_t) -> Result<int, ItemError> { return 1; });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto failed = parallel_for_each(10, [](std::size_t i) -> Result<void, ItemError> {
    if (i >= 4) return unexpected(ItemError{i});
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().index, 4u);
}

// Runs every ParallelMap test once with 1 thread and once with 8.
INSTANTIATE_TEST_SUITE_P(Threads, ParallelMap, ::testing::Values(1, 8));

}  // namespace
}  // namespace ipu
