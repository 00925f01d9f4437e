#include "boosting/prediction/flat_forest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "boosting/tessel_base.hpp"
#include "fixtures.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Trees = std::vector<tessel::TesselBase::WeakLearner>;

Trees plain_trees(const MatrixXd& X, int max_depth, int min_leaf) {
  tessel::TesselConfig c;
  c.d_geom_threshold = static_cast<int>(X.cols());
  c.n_rounds = 25;
  c.max_depth = max_depth;
  c.min_samples_leaf = min_leaf;
  tessel::TesselRegressor m(c);
  VectorXd y(X.rows());
  // A hole counts as 2 in the target, so the trees have a side to learn for it.
  const auto value = [&](Eigen::Index i, Eigen::Index j) {
    return std::isnan(X(i, j)) ? 2.0 : X(i, j);
  };
  for (Eigen::Index i = 0; i < X.rows(); ++i) y[i] = value(i, 0) * value(i, 1) + (i % 7);
  m.fit_boosting(X, y);
  return m.trees;
}

// The plain twin: one tree at a time over all rows.
VectorXd naive_sum(const Trees& trees, const MatrixXd& X, double start) {
  VectorXd result = VectorXd::Constant(X.rows(), start);
  VectorXd out;
  for (const auto& t : trees) {
    t.tree.predict_into(X, out);
    result.noalias() += t.learning_rate * out;
  }
  return result;
}

// Query rows past one row block, with rows sitting exactly on split thresholds and NaNs.
MatrixXd queries(const Trees& trees, int d) {
  MatrixXd Q = fixtures::wavy(301, d);
  Eigen::Index i = 0;
  for (const auto& t : trees) {
    for (const zelm::TreeNode& node : t.tree.nodes) {
      if (!node.is_leaf && i < 250) Q(i++, node.feature) = node.threshold;
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Q(260, 0) = nan;
  Q(261, 1) = nan;
  for (Eigen::Index j = 0; j < d; ++j) Q(262, j) = nan;  // a row of holes only
  for (Eigen::Index r = 263; r < 300; r += 2) Q(r, r % d) = nan;
  return Q;
}

TEST(FlatForest, MatchesTreeByTreePredictionBitForBit) {
  // Trained on complete rows, then on rows with holes (so splits learnt where
  // missing values go, both ways).
  for (const bool holes : {false, true}) {
    MatrixXd X = fixtures::wavy(400, 3);
    if (holes) {
      for (Eigen::Index i = 0; i < X.rows(); i += 7)
        X(i, 0) = std::numeric_limits<double>::quiet_NaN();
      for (Eigen::Index i = 0; i < X.rows(); i += 5)
        X(i, 1) = std::numeric_limits<double>::quiet_NaN();
    }
    // (depth, min leaf): stumps, the shallow shapes walked four rows at a time (the
    // default, and one with leaves above the deepest level), deep and lopsided
    // trees, single leaves (no split leaves two children of 400 rows).
    for (const auto& [depth, min_leaf] : std::vector<std::pair<int, int>>{
             {1, 5}, {2, 5}, {3, 5}, {3, 60}, {7, 2}, {5, 90}, {3, 400}}) {
      const Trees trees = plain_trees(X, depth, min_leaf);
      tessel::FlatForest forest;
      for (const auto& t : trees) forest.add(t.tree, t.learning_rate);
      const MatrixXd Q = queries(trees, 3);
      VectorXd fast = VectorXd::Constant(Q.rows(), 0.25);
      forest.accumulate(Q, fast);
      EXPECT_EQ(fixtures::values_of(fast), fixtures::values_of(naive_sum(trees, Q, 0.25)))
          << "depth " << depth << ", min leaf " << min_leaf << ", holes " << holes;
      // A column no split reads changes nothing, holes and all.
      MatrixXd wider(Q.rows(), Q.cols() + 1);
      wider << Q, MatrixXd::Constant(Q.rows(), 1, std::numeric_limits<double>::quiet_NaN());
      VectorXd from_wider = VectorXd::Constant(Q.rows(), 0.25);
      forest.accumulate(wider, from_wider);
      EXPECT_EQ(fixtures::values_of(from_wider), fixtures::values_of(fast));
    }
  }
}

TEST(FlatForest, LeafAssignmentOfTrainingRowsEqualsRouting) {
  const MatrixXd X = fixtures::wavy(300, 4);
  tessel::TesselConfig c;
  c.d_geom_threshold = 4;
  c.n_rounds = 1;
  c.max_depth = 4;
  tessel::TesselRegressor m(c);
  m.fit_boosting(X, X.col(0));  // leaves the binner and the codes of X behind
  const VectorXd g = X.col(2).array().sin() + X.col(3).array();
  Eigen::VectorXi leaf_of_row;
  const auto learner = m.grow_tree(X, m.X_binned, g, 3, leaf_of_row);
  VectorXd from_leaves = VectorXd::Constant(300, 1.5);
  VectorXd routed = from_leaves;
  tessel::add_leaf_outputs(learner, leaf_of_row, from_leaves);
  tessel::add_tree_outputs(learner, X, routed);
  EXPECT_EQ(fixtures::values_of(from_leaves), fixtures::values_of(routed));
}

TEST(FlatForest, RefusesBadInput) {
  zelm::PartitionTree unfitted;
  tessel::FlatForest forest;
  fixtures::expect_throw_with<std::runtime_error>([&] { forest.add(unfitted, 1.0); },
                                                  "PartitionTree not fitted");
  zelm::PartitionTree looped;
  looped.fitted = true;
  looped.nodes.resize(3);
  looped.nodes[0].left = 0;
  looped.nodes[0].right = 1;
  fixtures::expect_throw_with<std::invalid_argument>(
      [&] { forest.add(looped, 1.0); }, "FlatForest: tree node 0 has invalid children");
  EXPECT_EQ(forest.size(), 0);
  VectorXd out(2);
  fixtures::expect_throw_with<std::invalid_argument>(
      [&] { forest.accumulate(MatrixXd(3, 1), out); },
      "FlatForest: X has 3 rows but the output has 2");
}

}  // namespace
