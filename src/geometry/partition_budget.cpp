#include "geometry/partition_budget.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zelm {

namespace {

// A leaf holds about 80/3 (27) rows per column, so the per-partition spread
// that expansion estimates in d whitened columns rests on enough rows.
constexpr int kLeafRowsPerColumnTimes3 = 80;
// The smallest leaf when 80 * d does not exceed this (no columns at all).
constexpr int kScaledLeafFloorBelow = 17;
constexpr int kSmallestScaledLeaf = 5;
// Leaves of min_leaf rows number at most n / min_leaf; a budget 3/2 of that
// lets the minimum leaf size, not the budget, stop growth.
constexpr int64_t kBudgetSlackNumerator = 3;
constexpr int64_t kBudgetSlackDenominator = 2;
// Enough partitions to stratify even a small set, and few enough that the
// per-partition work of reduction and expansion stays bounded on large ones.
constexpr int64_t kFewestAutoLeaves = 30;
constexpr int64_t kMostAutoLeaves = 1500;

}  // namespace

std::pair<int, int> auto_tune_params(int n, int d, bool dimension_scaled) {
  int min_leaf = 0;
  if (dimension_scaled) {
    min_leaf = kLeafRowsPerColumnTimes3 * d > kScaledLeafFloorBelow
                   ? kLeafRowsPerColumnTimes3 * d / 3
                   : kSmallestScaledLeaf;
  } else {
    min_leaf = d + 2;
    const int root = static_cast<int>(std::sqrt(static_cast<double>(n)));
    if (root > d + 2) min_leaf = root;
  }
  // 3 * n overflows 32 bits past about 715 million rows.
  const int64_t max_leaves = kBudgetSlackNumerator * static_cast<int64_t>(n) /
                             (kBudgetSlackDenominator * static_cast<int64_t>(min_leaf));
  return {static_cast<int>(std::clamp<int64_t>(max_leaves, kFewestAutoLeaves, kMostAutoLeaves)),
          min_leaf};
}

TreeConfig partition_tree_config(const ZelmConfig& config, Eigen::Index n, Eigen::Index d) {
  TreeConfig tree;
  const auto [max_leaves, min_leaf] =
      config.auto_tune ? auto_tune_params(static_cast<int>(n), static_cast<int>(d), true)
                       : std::pair<int, int>(config.n_partitions, config.min_samples_leaf);
  tree.max_leaves = max_leaves;
  tree.min_samples_leaf = min_leaf;
  tree.max_depth = config.max_depth;
  tree.n_bins = config.n_bins;
  tree.n_threads = config.n_threads;
  tree.random_state = config.random_state;
  tree.split_strategy = config.split_strategy;
  return tree;
}

}  // namespace zelm
