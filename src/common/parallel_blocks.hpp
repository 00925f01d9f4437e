// Contiguous blocks of items shared out over threads: the one way every
// parallel step of the core cuts its work. A block is worth a thread only from
// a certain amount of work on (waking a thread costs some tens of
// microseconds), so small inputs stay in one block on the calling thread.
// Each block must write only its own output: the results then never depend on
// how many blocks there were, and so not on the thread count.
#pragma once

#include <cstdint>
#include <functional>

namespace zelm {

// Contiguous ranges [begin(i), begin(i + 1)) of n items in `parts` pieces whose
// sizes differ by at most one, the larger ones first.
struct EvenSplit {
  long n;
  int parts;
  long begin(int i) const { return i * (n / parts) + (i < n % parts ? i : n % parts); }
  long size(int i) const { return begin(i + 1) - begin(i); }
};

// n_items items in one block per block_work of `work` (the whole step's work,
// in whatever unit block_work counts), at least one block, and no more than
// n_threads or n_items.
EvenSplit split_for(int64_t n_items, int64_t work, int64_t block_work, int n_threads);

// Runs body(block, first, count) for every block of `blocks`, on up to n_threads
// threads (parallel_for's rules).
void parallel_blocks(const EvenSplit& blocks, int n_threads,
                     const std::function<void(int, long, long)>& body);

// split_for and parallel_blocks in one call, for steps that keep nothing per block.
void parallel_blocks(int64_t n_items, int64_t work, int64_t block_work, int n_threads,
                     const std::function<void(int, long, long)>& body);

}  // namespace zelm
