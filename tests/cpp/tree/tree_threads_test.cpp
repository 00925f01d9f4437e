// The tree's parallel steps (cuts, codes, histograms, row sides) give the same
// bits at any thread count.
// Sizes are chosen above the thresholds where the steps go parallel.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <vector>

#include "fixtures.hpp"
#include "tree/binner.hpp"
#include "tree/partition_tree.hpp"

namespace zelm {
namespace {

const std::vector<int> kThreadCounts = {2, 3, 8};

// Unweighted and weighted cuts (weights of 1 to 5 by row).
TEST(TreeThreads, BinnerCutsAndCodesDoNotDependOnTheThreadCount) {
  Eigen::MatrixXd X = fixtures::wavy_bounded(5000, 14);  // sorts of 5000 rows, 70 000 cells to code
  X(7, 2) = std::nan("");
  Eigen::VectorXd weights(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) weights[i] = 1.0 + static_cast<double>(i % 5);
  for (const Eigen::VectorXd& w : {Eigen::VectorXd(), weights}) {
    Binner one;
    one.fit(X, 64, w, 1);
    const BinnedMatrix codes = one.transform(X, 1);
    for (const int threads : kThreadCounts) {
      Binner many;
      many.fit(X, 64, w, threads);
      ASSERT_EQ(many.edges.size(), one.edges.size());
      for (std::size_t j = 0; j < one.edges.size(); ++j) {
        EXPECT_TRUE(many.edges[j] == one.edges[j]) << "column " << j << ", weighted " << w.size();
      }
      EXPECT_EQ(many.is_binary, one.is_binary);
      EXPECT_TRUE(many.transform(X, threads) == codes) << threads << " threads";
    }
  }
}

// Histograms filled by runs of positions, and the rows of large nodes sorted to
// their sides in parts, on several threads choose the same splits as one pass:
// the tree, its NaN sides and its leaf ids are identical.
TEST(TreeThreads, TreeBuildDoesNotDependOnTheThreadCount) {
  Eigen::MatrixXd X =
      fixtures::wavy_bounded(40000, 16);  // 640 000 cells and 40 000 rows to sort at the root
  Eigen::VectorXd y(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) y[i] = X(i, 0) * X(i, 3) + std::cos(3 * X(i, 7));
  for (Eigen::Index i = 0; i < X.rows(); i += 7) X(i, 3) = std::nan("");
  Binner binner;
  binner.fit(X, 32);
  const BinnedMatrix Xb = binner.transform(X);
  std::vector<int> features(16);
  for (int j = 0; j < 16; ++j) features[j] = j;
  for (const SplitStrategy strategy : {SplitStrategy::Best, SplitStrategy::Random}) {
    TreeConfig config;
    config.max_leaves = 40;
    config.min_samples_leaf = 10;
    config.max_depth = 8;
    config.split_strategy = strategy;
    config.n_threads = 1;
    PartitionTree reference;
    const Eigen::VectorXi ids = reference.build(X, Xb, features, {}, y, config);
    for (const int threads : kThreadCounts) {
      config.n_threads = threads;
      PartitionTree tree;
      EXPECT_TRUE(tree.build(X, Xb, features, {}, y, config) == ids);
      ASSERT_EQ(tree.nodes.size(), reference.nodes.size());
      for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        EXPECT_EQ(tree.nodes[i].feature, reference.nodes[i].feature);
        EXPECT_EQ(tree.nodes[i].threshold, reference.nodes[i].threshold);
        EXPECT_EQ(tree.nodes[i].missing_left, reference.nodes[i].missing_left);
        EXPECT_EQ(tree.nodes[i].value, reference.nodes[i].value);
      }
      EXPECT_EQ(tree.feature_importances, reference.feature_importances);
    }
  }
}

}  // namespace
}  // namespace zelm
