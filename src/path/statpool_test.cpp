/*
 * Checks that ForEach calls each index exactly once, for pools with no, one and three workers.
 */
#include "path/statpool.h"

#include <gtest/gtest.h>

#include <atomic>

namespace ostrel::path {
namespace {

TEST(StatPool, EveryIndexOnceAcrossManyJobs) {
  for (int workers : {0, 1, 3}) {
    StatPool pool(workers);
    // The sizes straddle kBatch: 16 runs inline, 17 and up are shared, all on one reused pool.
    for (size_t n : {0, 1, 16, 17, 100, 1000}) {
      std::vector<std::atomic<int>> calls(n);
      pool.ForEach(n, [&](size_t i) { calls[i]++; });
      for (size_t i = 0; i < n; i++) ASSERT_EQ(calls[i].load(), 1) << workers << " " << n << " " << i;
    }
  }
}

}  // namespace
}  // namespace ostrel::path
