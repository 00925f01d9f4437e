// Fork-join over independent tasks: task(i) for i = 0 .. n_tasks - 1 on at most
// n_threads threads, the calling thread among them. Every task must write only
// its own output, so the results never depend on which thread ran a task or on
// the thread count. A call made from inside a task runs its tasks in that
// thread: nesting never multiplies the threads.
#pragma once

#include <functional>

namespace zelm {

// Runs every task before it returns, then rethrows the exception of the
// lowest-numbered task that failed. Worker threads come from a pool kept per
// calling thread and replaced only when n_threads changes.
void parallel_for(int n_tasks, int n_threads, const std::function<void(int)>& task);

// True inside a task run by parallel_for (on a worker or on the caller).
bool inside_parallel_task();

}  // namespace zelm
