// The rows of a tree's nodes: every node's rows are a piece of one row order,
// and a split sorts its node's piece in place, left rows first, each side in
// the order the rows had. Large nodes are sorted in blocks on several threads;
// the blocks' sides are laid end to end in block order, so the new order is the
// same at any thread count.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/parallel_blocks.hpp"

namespace zelm {

// The rows of one node: a piece of the tree's row order, read in order.
struct RowSpan {
  const int* first;
  std::size_t count;
  const int* begin() const { return first; }
  const int* end() const { return first + count; }
  std::size_t size() const { return count; }
};

inline RowSpan span_of(const std::vector<int>& rows) { return {rows.data(), rows.size()}; }

// The rows of a node sorted to their sides by sort_sides: each block of the
// rows lies in `spare` at the block's own place, left rows first and right rows
// last first.
struct Sides {
  EvenSplit blocks;
  std::vector<std::size_t> block_left;  // rows of each block that go left
  std::size_t n_left = 0;
  std::size_t holes = 0;  // rows whose value is NaN
};

// Sorts rows by their side of the split (feature, threshold, missing_left) on
// X's raw values into spare, which has room for every row. With left_categories
// (a bit set of category codes, see TreeNode) the split is on categories instead
// of the threshold.
Sides sort_sides(RowSpan rows, const Eigen::Ref<const Eigen::MatrixXd>& X, int feature,
                 double threshold, bool missing_left, int* spare, int n_threads,
                 const std::vector<uint32_t>& left_categories = {});

// Writes the sides sort_sides left in spare back over rows: the left rows of
// every block in order, then the right rows of every block in order.
void keep_sides(int* rows, const Sides& sides, const int* spare, int n_threads);

}  // namespace zelm
