#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

#include "boosting/tessel_base.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

tessel::TesselConfig plain(int d, int rounds) {
  tessel::TesselConfig c;
  c.d_geom_threshold = d;
  c.n_rounds = rounds;
  return c;
}

MatrixXd grid(int n, int d) {
  MatrixXd X(n, d);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < d; ++j) X(i, j) = ((i * 7 + j * 13) % 23) - 11.0 + 0.01 * i;
  return X;
}

TEST(RowShuffle, BlocksPerPass) {
  EXPECT_EQ(tessel::blocks_per_pass(10, 3, false), 3);
  EXPECT_EQ(tessel::blocks_per_pass(10, 3, true), 2);
  EXPECT_EQ(tessel::blocks_per_pass(4, 3, true), 1);
}

TEST(RowShuffle, IsAPermutationFixedBySeed) {
  std::vector<int> a(50), b(50), c(50);
  std::iota(a.begin(), a.end(), 0);
  b = a;
  c = a;
  tessel::shuffle_rows(a, 7);
  tessel::shuffle_rows(b, 7);
  tessel::shuffle_rows(c, -7);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  std::vector<int> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(sorted, expected);
}

TEST(PlainPath, NanRoundGrowsATreeOfZeros) {
  // A regressor whose residuals are NaN in every round: predictions stay at the start value.
  struct NanResiduals : tessel::TesselRegressor {
    using TesselRegressor::TesselRegressor;
    VectorXd pseudo_residuals(const VectorXd& y, const VectorXd&) const override {
      return VectorXd::Constant(y.size(), std::numeric_limits<double>::quiet_NaN());
    }
  };
  NanResiduals m(plain(2, 3));
  const MatrixXd X = grid(40, 2);
  const VectorXd y = X.col(0);
  m.fit_boosting(X, y);
  ASSERT_EQ(m.trees.size(), 3u);
  const VectorXd p = m.predict_raw(X);
  for (int i = 0; i < p.size(); ++i) EXPECT_EQ(p[i], m.base_score);
}

TEST(PlainPath, PredictFromTreesUsesTheFirstKTrees) {
  tessel::TesselRegressor m(plain(2, 5));
  const MatrixXd X = grid(60, 2);
  const VectorXd y = X.col(0) + X.col(1).cwiseAbs();
  m.fit_boosting(X, y);
  EXPECT_EQ(m.predict_from_trees(X, 0), VectorXd::Constant(60, m.base_score));
  EXPECT_EQ(m.predict_from_trees(X, -1), m.predict_from_trees(X, 5));
  EXPECT_EQ(m.predict_from_trees(X, 99), m.predict_from_trees(X, 5));
  EXPECT_EQ(m.predict_from_trees(MatrixXd(0, 2), -1).size(), 0);
  const VectorXd p4 = m.predict_from_trees(X, 4);
  VectorXd last(60);
  m.trees[4].tree.predict_into(X, last);
  EXPECT_EQ(m.predict_from_trees(X, 5), p4 + m.config.learning_rate * last);
}

TEST(PlainPath, TreesUseTheBoostingBinnersEdgesAndConfig) {
  tessel::TesselConfig c = plain(3, 2);
  c.max_depth = 2;
  c.random_state = 9;
  tessel::TesselRegressor m(c);
  const MatrixXd X = grid(80, 3);
  m.fit_boosting(X, X.col(1));
  ASSERT_EQ(m.trees.size(), 2u);
  EXPECT_EQ(m.tree_config(1).random_state, 10);
  EXPECT_EQ(m.tree_config(0).n_partitions, 8);
  EXPECT_FALSE(m.tree_config(0).auto_tune);
  EXPECT_EQ(m.tree_config(0).split_strategy, zelm::SplitStrategy::Random);
  for (const auto& learner : m.trees) {
    EXPECT_EQ(learner.features, (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(learner.tree.bin_edges.size(), 3u);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(learner.tree.bin_edges[j], m.binner.edges[j]);
  }
}

TEST(PlainPath, ImportancesOfSplitFreeModelAreZeros) {
  tessel::TesselConfig c = plain(2, 3);
  c.min_samples_leaf = 100;  // no node can split
  tessel::TesselRegressor m(c);
  const MatrixXd X = grid(30, 2);
  m.fit_boosting(X, X.col(0));
  EXPECT_EQ(m.feature_importances(), (std::vector<double>{0.0, 0.0}));
}

}  // namespace
