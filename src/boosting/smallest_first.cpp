#include "boosting/smallest_first.hpp"

#include <algorithm>
#include <numeric>

namespace tessel {

namespace {

// Replaces the top of the max-heap heap[0 .. len) by `value` and restores the
// heap: the hole at the top sinks to a leaf along the larger children, then
// `value` rises from there. These are the steps partial_sort takes when a new
// value beats the top, so equal values end up where partial_sort puts them.
template <class Less>
void replace_top(Eigen::Index* heap, Eigen::Index len, Eigen::Index value, Less less) {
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
  while (hole > 0 && less(heap[parent], value)) {
    heap[hole] = heap[parent];
    hole = parent;
    parent = (hole - 1) / 2;
  }
  heap[hole] = value;
}

}  // namespace

void smallest_first(const double* values, Eigen::Index n, Eigen::Index count,
                    std::vector<Eigen::Index>& kept) {
  const auto less = [values](Eigen::Index a, Eigen::Index b) { return values[a] < values[b]; };
  kept.resize(static_cast<std::size_t>(count));
  std::iota(kept.begin(), kept.end(), Eigen::Index{0});
  std::make_heap(kept.begin(), kept.end(), less);
  Eigen::Index* const heap = kept.data();
  double top = values[heap[0]];
  for (Eigen::Index i = count; i < n; ++i) {
    if (!(values[i] < top)) continue;
    replace_top(heap, count, i, less);
    top = values[heap[0]];
  }
  std::sort_heap(kept.begin(), kept.end(), less);
}

}  // namespace tessel
