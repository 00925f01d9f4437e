/*
 * Exercises parallel_for as its callers rely on it: each index runs once, the calling thread takes
 * part, and the call returns only when the work is done. Further checks cover which exception
 * reaches the caller, nested calls, which stay on the thread of their outer task, and several
 * independent callers at once.
 */
#include "common/parallel_for.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelm {
namespace {

TEST(ParallelFor, RunsEveryTaskOnceAtAnyThreadCount) {
  for (const int threads : {0, 1, 2, 3, 8}) {
    for (const int tasks : {0, 1, 2, 7, 100}) {
      std::vector<int> runs(static_cast<std::size_t>(tasks), 0);
      // Each task touches only its own element, so plain ints need no lock, and a skipped or
      // repeated task shows as a value other than 1.
      parallel_for(tasks, threads, [&](int i) { ++runs[static_cast<std::size_t>(i)]; });
      EXPECT_EQ(runs, std::vector<int>(static_cast<std::size_t>(tasks), 1))
          << tasks << " tasks, " << threads << " threads";
    }
  }
}

TEST(ParallelFor, UsesAtMostTheThreadsAskedForAndTheCaller) {
  std::mutex mutex;
  std::set<std::thread::id> seen;
  parallel_for(64, 3, [&](int) {
    // The pause keeps tasks long enough for helpers to take a share; otherwise the caller might
    // finish them alone and the limit would hardly be tested.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard<std::mutex> lock(mutex);
    seen.insert(std::this_thread::get_id());
  });
  EXPECT_LE(seen.size(), 3u);
  std::set<std::thread::id> alone;
  // No lock is needed here, since with one thread the tasks run on the caller.
  parallel_for(8, 1, [&](int) { alone.insert(std::this_thread::get_id()); });
  EXPECT_EQ(alone, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(ParallelFor, RethrowsTheLowestFailingTaskAfterRunningAll) {
  for (const int threads : {1, 2, 4}) {
    std::atomic<int> ran{0};
    try {
      parallel_for(20, threads, [&](int i) {
        ++ran;
        // Task 13 may fail before task 5 in time, but the lower index must win, so the reported
        // error does not depend on scheduling.
        if (i == 5 || i == 13) throw std::runtime_error("task " + std::to_string(i));
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task 5");
    }
    // One thread stops at the first failure; several finish what they started.
    if (threads > 1) {
      EXPECT_EQ(ran.load(), 20);
    }
  }
}

TEST(ParallelFor, NestedCallsRunOnTheirOwnThread) {
  std::atomic<int> nested_elsewhere{0};
  std::atomic<int> total{0};
  parallel_for(6, 3, [&](int) {
    EXPECT_TRUE(inside_parallel_task());
    const std::thread::id outer = std::this_thread::get_id();
    parallel_for(10, 3, [&](int) {
      if (std::this_thread::get_id() != outer) ++nested_elsewhere;
      ++total;
    });
  });
  EXPECT_FALSE(inside_parallel_task());
  // Counted in an atomic and checked after the outer call, because the inner tasks run on several
  // outer threads at once.
  EXPECT_EQ(nested_elsewhere.load(), 0);
  EXPECT_EQ(total.load(), 60);
}

// Callers on separate threads each get their own helpers; a changed count replaces them.
TEST(ParallelFor, CallersOnSeveralThreadsAndChangingCountsStayCorrect) {
  std::vector<std::thread> callers;
  std::vector<long> sums(4, 0);
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&sums, c] {
      for (int repeat = 0; repeat < 20; ++repeat) {
        std::vector<long> parts(50, 0);
        // The count cycles through 2, 3 and 4, so each caller's helpers are replaced again and
        // again.
        parallel_for(50, 2 + repeat % 3, [&](int i) { parts[static_cast<std::size_t>(i)] = i; });
        for (long p : parts) sums[static_cast<std::size_t>(c)] += p;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  // Indices 0 to 49 add up to 1225, and 20 repeats give 24500 per caller.
  for (long s : sums) EXPECT_EQ(s, 20 * (49 * 50 / 2));
}

}  // namespace
}  // namespace zelm
