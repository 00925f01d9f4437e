// One node of a grown tree, and the side a value takes at a split. Every reader
// of a split routes a value through left_side: the row partition while the tree
// grows, the tree's own predictions and the flat forest, so the three agree bit
// for bit, NaN included.
#pragma once

#include <cstdint>

namespace zelm {

struct TreeNode {
  int32_t feature = -1;
  double threshold = 0.0;
  bool is_binary_split = false;
  int32_t left = -1;
  int32_t right = -1;  // always left + 1
  bool is_leaf = false;
  int32_t leaf_id = -1;
  double value = 0.0;
  // Where a NaN in `feature` goes; false (right) unless the split learnt otherwise.
  bool missing_left = false;
  // Total weight of the training rows that reached the node (their count when
  // unweighted): what explanations weigh the unvisited side of a split by. 0 in
  // a tree that did not record it.
  double cover = 0.0;
  // The split's gain (0 at a leaf): what gain importances add up.
  double gain = 0.0;
};

// 1 when x goes to the left child of a split (threshold, missing_left): x <= threshold,
// or x is NaN and the split sends NaN left. Arithmetic on the comparisons, not a
// branch: a row's side is unpredictable. With missing_left 0 it is x <= threshold.
inline int32_t left_side(double x, double threshold, int32_t missing_left) {
  return static_cast<int32_t>(x <= threshold) | (missing_left & static_cast<int32_t>(x != x));
}

// True when x goes to the left child of a split.
inline bool goes_left(double x, double threshold, bool missing_left) {
  return left_side(x, threshold, missing_left ? 1 : 0) != 0;
}

}  // namespace zelm
