// Settings of one tree's growth. Growth stops at whichever limit comes first:
// the leaf budget, the depth, or a node too small to leave min_samples_leaf
// rows and a hessian sum of min_hessian_in_leaf on each side. Leaves take the
// Newton value sum(w g) / (sum(w h) + l2_regularization), which with unit
// hessians and no regularisation is the weighted mean of the targets. Random draws one candidate
// per column from a stream seeded by random_state and the node's place in the tree alone, so a tree
// never depends on the thread count.
#pragma once

#include <cstdint>
#include <memory>

#include "tree/constraints.hpp"

namespace zelm {

enum class SplitStrategy : int32_t { Best = 0, Random = 1 };

struct TreeConfig {
  int32_t max_leaves = 50;
  int32_t min_samples_leaf = 20;
  int32_t max_depth = 10;
  int32_t n_bins = 32;
  int32_t n_threads = 4;
  int32_t random_state = 42;
  double l2_regularization = 0.0;
  double min_hessian_in_leaf = 0.0;
  SplitStrategy split_strategy = SplitStrategy::Best;
  // Monotonic and interaction constraints of the boosting trees; null: none.
  std::shared_ptr<const TreeConstraints> constraints;
};

}  // namespace zelm
