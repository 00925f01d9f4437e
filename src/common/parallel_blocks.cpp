/*
 * Turns an amount of work into a number of contiguous ranges and runs each range as one
 * parallel_for task.
 */
#include "common/parallel_blocks.hpp"

#include <algorithm>

#include "common/parallel_for.hpp"

namespace zelm {

EvenSplit split_for(int64_t n_items, int64_t work, int64_t block_work, int n_threads) {
  // The outer max keeps clamp's upper bound at 1 when there are no items.
  const int64_t most = std::max<int64_t>(std::min<int64_t>(std::max(n_threads, 1), n_items), 1);
  // 10 items, work 1000, block_work 300 and 8 threads give 3 blocks, sized 4, 3 and 3.
  const int64_t blocks = block_work > 0 ? work / block_work : most;
  return EvenSplit{static_cast<long>(n_items),
                   static_cast<int>(std::clamp<int64_t>(blocks, 1, most))};
}

void parallel_blocks(const EvenSplit& blocks, int n_threads,
                     const std::function<void(int, long, long)>& body) {
  parallel_for(blocks.parts, n_threads, [&](int b) { body(b, blocks.begin(b), blocks.size(b)); });
}

void parallel_blocks(int64_t n_items, int64_t work, int64_t block_work, int n_threads,
                     const std::function<void(int, long, long)>& body) {
  parallel_blocks(split_for(n_items, work, block_work, n_threads), n_threads, body);
}

}  // namespace zelm
