// tessel::smallest_first: the positions of the `count` smallest of n values in
// ascending order, placed exactly as std::partial_sort over the positions
// 0 .. n-1 (compared by value) places them, ties included. The positions are
// streamed in order into a max-heap of `count` entries, with the heap steps of
// this standard library's partial_sort, so no n-long index array is needed and
// a position is looked at only when it beats the current largest kept value.
#pragma once

#include <Eigen/Core>
#include <vector>

namespace tessel {

// Requires 1 <= count <= n. `kept` is resized to count; its storage is reused.
void smallest_first(const double* values, Eigen::Index n, Eigen::Index count,
                    std::vector<Eigen::Index>& kept);

}  // namespace tessel
