// One node of a grown tree, and the side a value takes at a split. Every reader
// of a split routes a value through left_side: the row partition while the tree
// grows, the tree's own predictions and the flat forest, so the three agree bit
// for bit, NaN included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
  // A split on a categorical column: bit c of word c / 32 set when category code c
  // goes left. Empty for a split on a threshold.
  std::vector<uint32_t> left_categories;

  bool is_categorical_split() const { return !left_categories.empty(); }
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

// True when category code x goes left under the bit set `words` (n_words words).
// A value that is no code the set covers (NaN, negative, fractional, too large)
// takes the side of missing values: the encoding maps unseen categories to NaN.
inline bool category_goes_left(double x, const uint32_t* words, std::size_t n_words,
                               bool missing_left) {
  if (!(x >= 0.0 && x < 32.0 * static_cast<double>(n_words))) return missing_left;
  const auto code = static_cast<uint32_t>(x);
  if (static_cast<double>(code) != x) return missing_left;
  return ((words[code >> 5] >> (code & 31u)) & 1u) != 0;
}

// True when x goes to the left child of the split at node.
inline bool goes_left(const TreeNode& node, double x) {
  return node.left_categories.empty()
             ? goes_left(x, node.threshold, node.missing_left)
             : category_goes_left(x, node.left_categories.data(), node.left_categories.size(),
                                  node.missing_left);
}

}  // namespace zelm
