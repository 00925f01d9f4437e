#include "boosting/resampling/smallest_first.hpp"

#include <algorithm>

namespace tessel {

namespace {

struct ByValue {
  template <class Entry>
  bool operator()(const Entry& a, const Entry& b) const {
    return a.value < b.value;
  }
};

}  // namespace

SmallestFirst::SmallestFirst(Eigen::Index count) : count_(count) {
  heap_.reserve(static_cast<std::size_t>(count));
}

void SmallestFirst::restart() {
  offered_ = 0;
  heap_.clear();
}

// Replaces the top of the max-heap by `entry` and restores the heap: the hole
// at the top sinks to a leaf along the larger children, then `entry` rises from
// there. These are the steps partial_sort takes when a new value beats the top,
// so equal values end up where partial_sort puts them.
void SmallestFirst::replace_top(Entry entry) {
  Entry* const heap = heap_.data();
  const Eigen::Index len = count_;
  const ByValue less;
  Eigen::Index hole = 0;
  Eigen::Index child = 0;
  while (child < (len - 1) / 2) {
    child = 2 * (child + 1);
    if (less(heap[child], heap[child - 1])) --child;
    heap[hole] = heap[child];
    hole = child;
  }
  if ((len & 1) == 0 && child == (len - 2) / 2) {
    child = 2 * (child + 1);
    heap[hole] = heap[child - 1];
    hole = child - 1;
  }
  Eigen::Index parent = (hole - 1) / 2;
  while (hole > 0 && less(heap[parent], entry)) {
    heap[hole] = heap[parent];
    hole = parent;
    parent = (hole - 1) / 2;
  }
  heap[hole] = entry;
}

void SmallestFirst::offer(const double* values, Eigen::Index len) {
  const Eigen::Index start = offered_;
  offered_ += len;
  Eigen::Index i = 0;
  // The first count positions fill the heap, as partial_sort's first range does.
  for (; i < len && start + i < count_; ++i) {
    heap_.push_back({values[i], start + i});
    if (start + i + 1 == count_) std::make_heap(heap_.begin(), heap_.end(), ByValue{});
  }
  if (i == len) return;
  double top = heap_.front().value;
  for (; i < len; ++i) {
    if (!(values[i] < top)) continue;
    replace_top({values[i], start + i});
    top = heap_.front().value;
  }
}

const std::vector<Eigen::Index>& SmallestFirst::finish() {
  // Fewer values than count: the heap was never made; sorting still needs one.
  if (offered_ < count_) std::make_heap(heap_.begin(), heap_.end(), ByValue{});
  std::sort_heap(heap_.begin(), heap_.end(), ByValue{});
  kept_.resize(heap_.size());
  for (std::size_t p = 0; p < heap_.size(); ++p) kept_[p] = heap_[p].position;
  return kept_;
}

}  // namespace tessel
