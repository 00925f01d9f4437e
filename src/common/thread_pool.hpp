// Fixed-size pool of worker threads: callables run in submission order and each
// submission hands back a future that carries the result or the exception.
// The destructor drains the queue before it joins, so queued work is never lost.
// A constructor that cannot start every worker stops and joins the ones it did
// start before the error propagates.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelm {

class ThreadPool {
 public:
  explicit ThreadPool(int n) : ThreadPool(n, nullptr) {}

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ThreadPool(ThreadPool&&) = delete;
  ThreadPool& operator=(ThreadPool&&) = delete;

  virtual ~ThreadPool() { stop_and_join(); }

  template <class F, class... Args>
  auto submit(F&& f, Args&&... args)
      -> std::future<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>> {
    using R = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>;
    // std::bind stores decayed copies of f and args, so the task owns everything it calls.
    auto task = std::make_shared<std::packaged_task<R()>>(
        std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    std::future<R> result = task->get_future();
    {
      std::unique_lock<std::mutex> lock(queue_mutex);
      if (stop) throw std::runtime_error("ThreadPool is stopped");
      tasks.emplace_back([task]() { (*task)(); });
    }
    condition.notify_one();
    return result;
  }

  std::vector<std::thread> workers;
  std::deque<std::function<void()>> tasks;
  std::mutex queue_mutex;
  std::condition_variable condition;
  bool stop = false;

 protected:
  // Called with the worker index just before each worker thread is started; a hook
  // that throws stands in for a thread that cannot be started.
  using StartHook = std::function<void(int)>;

  ThreadPool(int n, const StartHook& before_start) {
    workers.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
    try {
      for (int i = 0; i < n; ++i) {
        if (before_start) before_start(i);
        workers.emplace_back([this]() { worker_loop(); });
      }
    } catch (...) {
      // The destructor does not run for a half-built object; joinable threads
      // destroyed here would call std::terminate.
      stop_and_join();
      throw;
    }
  }

 private:
  // Queued work still runs: workers leave only once `stop` is set and the queue is empty.
  void stop_and_join() {
    {
      std::unique_lock<std::mutex> lock(queue_mutex);
      stop = true;
    }
    condition.notify_all();
    for (std::thread& worker : workers) worker.join();
  }

  void worker_loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(queue_mutex);
        condition.wait(lock, [this]() { return stop || !tasks.empty(); });
        if (stop && tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }
};

}  // namespace zelm
