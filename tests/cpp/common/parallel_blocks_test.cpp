#include "common/parallel_blocks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zelm {
namespace {

TEST(EvenSplit, CoversTheRangeInNearlyEqualPieces) {
  for (const long n : {0L, 1L, 7L, 64L, 1001L}) {
    for (const int parts : {1, 2, 3, 8}) {
      const EvenSplit split{n, parts};
      EXPECT_EQ(split.begin(0), 0);
      EXPECT_EQ(split.begin(parts), n);
      for (int i = 0; i < parts; ++i) {
        const long size = split.begin(i + 1) - split.begin(i);
        EXPECT_TRUE(size == n / parts || size == n / parts + 1) << n << " / " << parts;
      }
    }
  }
}

// One block per block_work of work, at least one, at most the threads and the items.
TEST(SplitFor, BlocksFollowTheWorkWithinTheThreadsAndItems) {
  struct Case {
    int64_t items, work, block_work;
    int threads;
    int want;
  };
  const std::vector<Case> cases = {
      {1000, 1000, 512, 2, 1},      // under two blocks of work: one thread
      {1000, 1024, 512, 2, 2},      // two blocks' worth
      {1000, 1 << 20, 512, 2, 2},   // capped by the threads
      {1000, 1 << 20, 512, 8, 8},   //
      {1000, 1536, 512, 8, 3},      // three blocks' worth of eight threads
      {3, 1 << 20, 512, 8, 3},      // capped by the items
      {0, 0, 512, 8, 1},            // nothing to share: one empty block
      {1000, 1 << 20, 512, 0, 1},   // no thread count: the caller alone
      {1000, 1 << 20, 512, -4, 1},  //
      {1000, 1 << 20, 0, 4, 4},     // no threshold: every thread
  };
  for (const Case& c : cases) {
    const EvenSplit split = split_for(c.items, c.work, c.block_work, c.threads);
    EXPECT_EQ(split.parts, c.want)
        << c.items << " items, work " << c.work << ", " << c.threads << " threads";
    EXPECT_EQ(split.n, c.items);
  }
}

// Every item lands in exactly one block, whichever the thread count.
TEST(ParallelBlocks, VisitsEveryItemOnceAtAnyThreadCount) {
  for (const int threads : {1, 2, 3, 8}) {
    for (const long items : {0L, 1L, 5L, 1000L}) {
      std::vector<int> visits(static_cast<std::size_t>(items), 0);
      parallel_blocks(items, items, 16, threads, [&](int, long first, long count) {
        for (long i = first; i < first + count; ++i) ++visits[static_cast<std::size_t>(i)];
      });
      EXPECT_EQ(visits, std::vector<int>(static_cast<std::size_t>(items), 1))
          << items << " items, " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace zelm
