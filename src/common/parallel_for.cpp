#include "common/parallel_for.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "common/thread_pool.hpp"

namespace zelm {

namespace {

thread_local bool in_task = false;

// What the caller and its helpers share for one call. Helpers hold it by shared
// pointer: one that starts after every task is taken finds nothing to do and
// never touches the caller's task, so the caller need not wait for it.
struct Run {
  Run(const std::function<void(int)>& f, int n) : task(&f), n_tasks(n), errors(n) {}
  const std::function<void(int)>* task;
  const int n_tasks;
  std::atomic<int> next{0};
  std::mutex mutex;
  std::condition_variable all_done;
  int done = 0;
  std::vector<std::exception_ptr> errors;
};

// Takes tasks until none is left. Completions are counted under the mutex,
// which also publishes every task's output to the caller.
void take_tasks(Run& run) {
  const bool outer = in_task;
  in_task = true;
  int finished = 0;
  for (int i = run.next.fetch_add(1); i < run.n_tasks; i = run.next.fetch_add(1)) {
    try {
      (*run.task)(i);
    } catch (...) {
      run.errors[i] = std::current_exception();
    }
    ++finished;
  }
  in_task = outer;
  if (finished == 0) return;
  std::lock_guard<std::mutex> lock(run.mutex);
  run.done += finished;
  if (run.done == run.n_tasks) run.all_done.notify_all();
}

// The calling thread's helpers: n_threads - 1 workers, the caller being the last thread.
ThreadPool& helper_pool(int n_threads) {
  thread_local std::unique_ptr<ThreadPool> slot;
  if (!slot || static_cast<int>(slot->workers.size()) != n_threads - 1) {
    auto fresh = std::make_unique<ThreadPool>(n_threads - 1);
    slot = std::move(fresh);  // the new pool runs before the old one is stopped and joined
  }
  return *slot;
}

}  // namespace

bool inside_parallel_task() { return in_task; }

void parallel_for(int n_tasks, int n_threads, const std::function<void(int)>& task) {
  const int threads = std::min(n_threads, n_tasks);
  if (threads <= 1 || in_task) {
    for (int i = 0; i < n_tasks; ++i) task(i);
    return;
  }
  ThreadPool& pool = helper_pool(n_threads);
  const auto run = std::make_shared<Run>(task, n_tasks);
  try {
    for (int h = 0; h < threads - 1; ++h) pool.submit([run] { take_tasks(*run); });
  } catch (...) {
    // Helpers that could not be queued leave their share to the caller.
  }
  take_tasks(*run);
  {
    std::unique_lock<std::mutex> lock(run->mutex);
    run->all_done.wait(lock, [&] { return run->done == n_tasks; });
  }
  // The caller takes every stored exception: a helper may drop the last
  // reference to the run later, and must then free none of them.
  std::exception_ptr first_failure;
  for (std::exception_ptr& error : run->errors) {
    if (error && !first_failure) first_failure = error;
    error = nullptr;
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace zelm
