#include "common/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace zelm {
namespace {

// A latch the test opens by hand; tasks wait on it to stay "running".
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Records which tasks have started and how many run at once.
class StartLog {
 public:
  void started(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.push_back(id);
    ++running_;
    max_running_ = std::max(max_running_, running_);
    cv_.notify_all();
  }
  void finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
  }
  // Waits (bounded, so a wrong order fails instead of hanging) until `count` tasks have
  // started, and returns the start order so far.
  std::vector<int> wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return order_.size() >= count; });
    return order_;
  }
  int max_running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_running_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> order_;
  int running_ = 0;
  int max_running_ = 0;
};

void wait_until_stopped(ThreadPool& pool) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(pool.queue_mutex);
      if (pool.stop) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(ThreadPoolTest, ReturnsResultsOfCallablesWithCopiedArguments) {
  ThreadPool pool(3);
  EXPECT_EQ(pool.workers.size(), 3u);

  std::string word = "tessel";
  std::future<std::size_t> length =
      pool.submit([](const std::string& s, int extra) { return s.size() + extra; }, word, 2);
  std::atomic<int> side_effect{0};
  std::future<void> done = pool.submit([&side_effect] { side_effect = 7; });
  std::future<std::unique_ptr<int>> boxed = pool.submit([] { return std::make_unique<int>(5); });

  EXPECT_EQ(length.get(), 8u);
  done.get();
  EXPECT_EQ(side_effect.load(), 7);
  EXPECT_EQ(*boxed.get(), 5);
}

// One worker frees up at a time, so each newly started task must be the next in the queue.
TEST(ThreadPoolTest, StartsTasksInSubmissionOrderAtMostOnePerWorker) {
  constexpr int kWorkers = 2;
  constexpr int kTasks = 8;
  StartLog log;
  std::vector<Gate> gates(kTasks);
  std::vector<std::future<void>> futures;
  {
    ThreadPool pool(kWorkers);
    // Runs before the pool's destructor, so a failed check cannot leave it joining forever.
    struct OpenAll {
      std::vector<Gate>& gates;
      ~OpenAll() {
        for (Gate& g : gates) g.open();
      }
    } open_all{gates};
    for (int id = 0; id < kTasks; ++id) {
      futures.push_back(pool.submit([&log, &gates, id] {
        log.started(id);
        gates[id].wait();
        log.finished();
      }));
    }
    std::vector<int> order = log.wait_for(kWorkers);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kWorkers));
    EXPECT_EQ(std::min(order[0], order[1]), 0);
    EXPECT_EQ(std::max(order[0], order[1]), 1);
    for (int released = 0; released < kTasks - kWorkers; ++released) {
      gates[released].open();
      order = log.wait_for(kWorkers + released + 1);
      ASSERT_EQ(order.size(), static_cast<std::size_t>(kWorkers + released + 1));
      EXPECT_EQ(order.back(), kWorkers + released);
    }
  }
  for (auto& f : futures) f.get();
  EXPECT_EQ(log.max_running(), kWorkers);
}

TEST(ThreadPoolTest, ExceptionStaysInItsFutureAndPoolKeepsWorking) {
  // Declared before the pool so that the stored exception is released here, after the
  // workers are joined. If a worker dropped the last reference, ThreadSanitizer would
  // flag its destruction: the exception's reference count lives in the uninstrumented
  // C++ runtime, so the ordering with our read of what() is invisible to it.
  std::shared_future<int> failing;
  ThreadPool pool(2);
  std::future<int> before = pool.submit([] { return 1; });
  failing = pool.submit([]() -> int { throw std::invalid_argument("bad task"); }).share();
  std::future<int> after = pool.submit([] { return 3; });

  try {
    failing.get();
    FAIL() << "the task's exception was not rethrown";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad task");
  }
  EXPECT_EQ(before.get(), 1);
  EXPECT_EQ(after.get(), 3);
  EXPECT_EQ(pool.submit([] { return 4; }).get(), 4);
  EXPECT_EQ(pool.workers.size(), 2u);
}

// The workers are held on a gate until the destructor has set `stop`, so every counted
// task is still queued when draining begins.
TEST(ThreadPoolTest, DestructorRunsQueuedTasksBeforeJoining) {
  constexpr int kQueued = 50;
  Gate gate;
  std::atomic<int> ran{0};
  std::vector<std::future<void>> futures;
  auto pool = std::make_unique<ThreadPool>(2);
  ThreadPool* raw = pool.get();
  for (int i = 0; i < 2; ++i) futures.push_back(pool->submit([&gate] { gate.wait(); }));
  for (int i = 0; i < kQueued; ++i) futures.push_back(pool->submit([&ran] { ++ran; }));

  std::thread opener([raw, &gate] {
    wait_until_stopped(*raw);
    gate.open();
  });
  pool.reset();
  opener.join();

  EXPECT_EQ(ran.load(), kQueued);
  for (auto& f : futures) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
}

TEST(ThreadPoolTest, SubmitWhileDrainingThrows) {
  Gate gate;
  std::string message;
  auto pool = std::make_unique<ThreadPool>(2);
  ThreadPool* raw = pool.get();
  pool->submit([&gate] { gate.wait(); });
  pool->submit([&gate] { gate.wait(); });
  pool->submit([raw, &message] {
    try {
      raw->submit([] {});
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
  });

  std::thread opener([raw, &gate] {
    wait_until_stopped(*raw);
    gate.open();
  });
  pool.reset();
  opener.join();

  EXPECT_EQ(message, "ThreadPool is stopped");
}

TEST(ThreadPoolTest, ConcurrentSubmittersAllGetTheirResults) {
  constexpr int kSubmitters = 4;
  constexpr int kPerSubmitter = 200;
  ThreadPool pool(3);
  std::vector<long long> sums(kSubmitters, 0);
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&pool, &sums, s] {
      std::vector<std::future<int>> futures;
      for (int i = 0; i < kPerSubmitter; ++i) {
        futures.push_back(pool.submit([](int v) { return v * v; }, s * kPerSubmitter + i));
      }
      for (auto& f : futures) sums[s] += f.get();
    });
  }
  for (auto& t : submitters) t.join();

  for (int s = 0; s < kSubmitters; ++s) {
    long long expected = 0;
    for (int i = 0; i < kPerSubmitter; ++i) {
      const long long v = s * kPerSubmitter + i;
      expected += v * v;
    }
    EXPECT_EQ(sums[s], expected) << "submitter " << s;
  }
}

// Makes the start of worker `fail_at` fail the way std::thread does when the system is
// out of threads.
class FailingStartPool : public ThreadPool {
 public:
  FailingStartPool(int n, int fail_at, std::atomic<int>* attempts)
      : ThreadPool(n, [fail_at, attempts](int i) {
          ++*attempts;
          if (i == fail_at) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
          }
        }) {}
};

// Workers started before the failure must be stopped and joined, not destroyed joinable
// (which would terminate the process).
TEST(ThreadPoolTest, ConstructorFailureJoinsStartedWorkersAndRethrows) {
  for (int fail_at : {0, 1, 3}) {
    SCOPED_TRACE(fail_at);
    std::atomic<int> attempts{0};
    EXPECT_THROW(FailingStartPool(4, fail_at, &attempts), std::system_error);
    EXPECT_EQ(attempts.load(), fail_at + 1);
  }
  std::atomic<int> attempts{0};
  FailingStartPool untouched(3, 5, &attempts);
  EXPECT_EQ(untouched.workers.size(), 3u);
  EXPECT_EQ(untouched.submit([] { return 2; }).get(), 2);
}

}  // namespace
}  // namespace zelm
