/*
 * Checks the tree budget derived from the matrix shape, first as a table of expected pairs and
 * then through a grown tree whose own settings contradict that budget.
 */
#include "geometry/partition_budget.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tree/binner.hpp"
#include "tree/partition_tree.hpp"

namespace zelm {
namespace {

TEST(PartitionBudget, AutoTuneParamsTable) {
  struct Case {
    int n, d;
    bool scaled;
    std::pair<int, int> want;
  };
  // Each pair is the leaf cap and the minimum leaf size. The caps agree with 1.5 * n / minimum,
  // held within 30 and 1500: 1500 / 26 gives 57, and 1500 / 133 gives 11, raised to 30.
  const std::vector<Case> cases = {
      {1000, 1, true, {57, 26}},     {1000, 5, true, {30, 133}},  // 11 leaves, raised to 30
      {200000, 2, true, {1500, 53}},                              // 5660 leaves, capped at 1500
      {1000, 0, true, {300, 5}},                                  // 80 * 0 <= 17: min leaf 5
      {10000, 3, false, {150, 100}},                              // sqrt(10000) = 100 beats d + 2
      {100, 20, false, {30, 22}},                                 // sqrt(100) = 10 does not
  };
  for (const Case& c : cases) {
    EXPECT_EQ(auto_tune_params(c.n, c.d, c.scaled), c.want)
        << c.n << " x " << c.d << " scaled " << c.scaled;
  }

  // The partition tree takes the budget from the matrix shape: (57, 26) for 1000 x 1.
  Eigen::MatrixXd X(1000, 1);
  for (int i = 0; i < 1000; ++i) X(i, 0) = i;
  const Eigen::VectorXd y = X.col(0).array().sin();
  zelm::Binner binner;
  binner.fit(X, 32);
  ZelmConfig config;
  config.auto_tune = true;
  // These two settings would allow at most 2 leaves of a single row. More leaves, each of 26 rows
  // or more, show that the budget replaced both.
  config.n_partitions = 2;
  config.min_samples_leaf = 1;
  config.max_depth = 20;
  config.split_strategy = SplitStrategy::Best;
  PartitionTree tree;
  const Eigen::VectorXi ids = tree.build(X, binner.transform(X), {0}, {}, y,
                                         partition_tree_config(config, X.rows(), X.cols()));
  EXPECT_GT(tree.n_leaves, 2);
  EXPECT_LE(tree.n_leaves, 57);
  std::vector<int> size(static_cast<size_t>(tree.n_leaves), 0);
  for (int i = 0; i < 1000; ++i) size[ids[i]] += 1;
  // At 26 rows a leaf, 1000 rows allow at most 38 leaves, so this limit binds before the cap of
  // 57.
  for (const int s : size) EXPECT_GE(s, 26);
}

}  // namespace
}  // namespace zelm
