// Weighted trees against their unweighted twins: unit weights must give the same
// bits, and whole weights the tree grown on repeated rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "fixtures.hpp"
#include "tree/binner.hpp"
#include "tree/partition_tree.hpp"

namespace {

using zelm::PartitionTree;
using zelm::SplitStrategy;
using zelm::TreeConfig;

// Grows pairs of partition trees over the same bin cuts and compares them node by node, once per
// split strategy. Each test fits a binner on its X and passes it twice to the grow helper, which
// installs the cuts in a fresh tree, bins the rows and builds. The binner must be fitted before
// that, and both twins get the same settings, so a difference can come only from the weights or
// the repeated rows. The last test stands apart and checks that a weight vector of the wrong
// length is refused.
TreeConfig config(SplitStrategy strategy) {
  TreeConfig c;
  c.max_leaves = 16;
  // A row of weight 3 is one row in the weighted tree but three among the copies. With a minimum
  // of 1, a leaf holding any row passes in both, however rows are counted.
  c.min_samples_leaf = 1;
  c.max_depth = 3;
  c.split_strategy = strategy;
  c.n_bins = 32;
  return c;
}

std::vector<int> all_columns(Eigen::Index d) {
  std::vector<int> columns(static_cast<size_t>(d));
  std::iota(columns.begin(), columns.end(), 0);
  return columns;
}

struct Grown {
  PartitionTree tree;
  Eigen::VectorXi leaves;
};

// X's binner cuts (shared by the twins) and one tree, weighted when w is not empty.
Grown grow(const zelm::Binner& binner, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
           const Eigen::VectorXd& w, SplitStrategy strategy) {
  // The cuts, their column list and the ready flag are set before build, so that both twins start
  // from the binner's edges.
  Grown g;
  g.tree.bin_edges = binner.edges;
  g.tree.bin_edges_features = all_columns(X.cols());
  g.tree.bin_edges_ready = true;
  const zelm::BinnedMatrix Xb = binner.transform(X);
  // An empty w selects the overload without weights, so the plain twin does not pass through the
  // weighted signature.
  g.leaves = w.size() == 0 ? g.tree.build(X, Xb, all_columns(X.cols()), {}, y, config(strategy))
                           : g.tree.build(X, Xb, all_columns(X.cols()), {}, y, w, config(strategy));
  return g;
}

class WeightedTree : public ::testing::TestWithParam<SplitStrategy> {};

TEST_P(WeightedTree, UnitWeightsGrowTheUnweightedTreeBitForBit) {
  const Eigen::MatrixXd X = fixtures::wavy(60, 3);
  const Eigen::VectorXd y = X.col(0).array().square() + X.col(1).array();
  zelm::Binner binner;
  binner.fit(X, 32);
  const Grown plain = grow(binner, X, y, Eigen::VectorXd(), GetParam());
  const Grown unit = grow(binner, X, y, Eigen::VectorXd::Ones(60), GetParam());
  // Fatal on purpose: the loop indexes both node lists by the size of the first.
  ASSERT_EQ(plain.tree.nodes.size(), unit.tree.nodes.size());
  for (size_t i = 0; i < plain.tree.nodes.size(); ++i) {
    EXPECT_EQ(plain.tree.nodes[i].feature, unit.tree.nodes[i].feature);
    EXPECT_EQ(plain.tree.nodes[i].threshold, unit.tree.nodes[i].threshold);
    EXPECT_EQ(plain.tree.nodes[i].value, unit.tree.nodes[i].value);
  }
  EXPECT_EQ(plain.tree.feature_importances, unit.tree.feature_importances);
}

TEST_P(WeightedTree, WholeWeightsGrowTheTreeOfRepeatedRows) {
  const Eigen::MatrixXd X = fixtures::wavy(40, 3);
  const Eigen::VectorXd y = X.col(0).array().square() + X.col(1).array();
  Eigen::VectorXd w(40);
  std::vector<int> rows;
  for (int i = 0; i < 40; ++i) {
    // Weights cycle 1, 2, 3: i = 1 gives 1 + 7 % 3 = 2 and i = 2 gives 1 + 14 % 3 = 3. The 40 rows
    // become 79 copies.
    w[i] = 1 + (i * 7) % 3;
    rows.insert(rows.end(), static_cast<int>(w[i]), i);
  }
  const Eigen::VectorXi index = Eigen::Map<Eigen::VectorXi>(rows.data(), rows.size());
  zelm::Binner binner;  // 40 distinct values a column: a bin per value either way
  // Fitted on the 40 single rows, not on the copies, so repetition cannot move a cut.
  binner.fit(X, 64);
  const Grown weighted = grow(binner, X, y, w, GetParam());
  const Grown copies = grow(binner, X(index, Eigen::all), y(index), Eigen::VectorXd(), GetParam());
  ASSERT_EQ(weighted.tree.nodes.size(), copies.tree.nodes.size());
  for (size_t i = 0; i < weighted.tree.nodes.size(); ++i) {
    EXPECT_EQ(weighted.tree.nodes[i].feature, copies.tree.nodes[i].feature);
    EXPECT_EQ(weighted.tree.nodes[i].threshold, copies.tree.nodes[i].threshold);
    // Means of the same values summed in another order.
    EXPECT_NEAR(weighted.tree.nodes[i].value, copies.tree.nodes[i].value, 1e-12);
  }
}

// X with holes (NaN) in its first two columns.
Eigen::MatrixXd with_holes(Eigen::MatrixXd X) {
  // X arrives by value, so the caller's matrix stays complete. Row 1 loses column 0, row 2 loses
  // column 1, and row 17 loses both; later columns keep their values.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    if (i % 4 == 1) X(i, 0) = nan;
    if (i % 5 == 2) X(i, 1) = nan;
  }
  return X;
}

TEST_P(WeightedTree, UnitWeightsOnRowsWithHolesGrowTheUnweightedTreeBitForBit) {
  const Eigen::MatrixXd X = with_holes(fixtures::wavy(60, 3));
  // The target comes from values without holes, since a NaN in y would spread into sums and means.
  Eigen::VectorXd y = fixtures::wavy(60, 3).col(0).array().square();
  // Rows with a hole in column 1 are raised by 2, which makes being missing informative for a
  // split.
  for (int i = 0; i < 60; ++i) y[i] += std::isnan(X(i, 1)) ? 2.0 : 0.0;
  zelm::Binner binner;
  binner.fit(X, 32);
  const Grown plain = grow(binner, X, y, Eigen::VectorXd(), GetParam());
  const Grown unit = grow(binner, X, y, Eigen::VectorXd::Ones(60), GetParam());
  ASSERT_EQ(plain.tree.nodes.size(), unit.tree.nodes.size());
  for (size_t i = 0; i < plain.tree.nodes.size(); ++i) {
    EXPECT_EQ(plain.tree.nodes[i].feature, unit.tree.nodes[i].feature);
    EXPECT_EQ(plain.tree.nodes[i].threshold, unit.tree.nodes[i].threshold);
    EXPECT_EQ(plain.tree.nodes[i].missing_left, unit.tree.nodes[i].missing_left);
    EXPECT_EQ(plain.tree.nodes[i].value, unit.tree.nodes[i].value);
  }
  EXPECT_EQ(plain.leaves, unit.leaves);
}

TEST_P(WeightedTree, WholeWeightsOnRowsWithHolesGrowTheTreeOfRepeatedRows) {
  // The holes' own weights decide their side: each row, hole or not, lands in the
  // leaf of its copies.
  const Eigen::MatrixXd complete = fixtures::wavy(40, 3);
  const Eigen::MatrixXd X = with_holes(complete);
  Eigen::VectorXd y = complete.col(0).array().square() + complete.col(1).array();
  for (int i = 0; i < 40; ++i) y[i] += std::isnan(X(i, 0)) ? 1.5 : 0.0;
  Eigen::VectorXd w(40);
  std::vector<int> rows;
  std::vector<int> first_copy;
  for (int i = 0; i < 40; ++i) {
    w[i] = 1 + (i * 7) % 3;
    // Taken before the insert, so it is the position of row i's first copy: 0, 1, 3, 6 for the
    // first four rows.
    first_copy.push_back(static_cast<int>(rows.size()));
    rows.insert(rows.end(), static_cast<int>(w[i]), i);
  }
  const Eigen::VectorXi index = Eigen::Map<Eigen::VectorXi>(rows.data(), rows.size());
  zelm::Binner binner;
  binner.fit(X, 64);
  const Grown weighted = grow(binner, X, y, w, GetParam());
  const Grown copies = grow(binner, X(index, Eigen::all), y(index), Eigen::VectorXd(), GetParam());
  ASSERT_EQ(weighted.tree.nodes.size(), copies.tree.nodes.size());
  for (size_t i = 0; i < weighted.tree.nodes.size(); ++i) {
    EXPECT_EQ(weighted.tree.nodes[i].feature, copies.tree.nodes[i].feature);
    EXPECT_EQ(weighted.tree.nodes[i].threshold, copies.tree.nodes[i].threshold);
    EXPECT_NEAR(weighted.tree.nodes[i].value, copies.tree.nodes[i].value, 1e-12);
  }
  // Copies of a row have identical features, so the first one stands for the rest. Row 2 is
  // compared with copy 3.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(weighted.leaves[i], copies.leaves[first_copy[i]]) << i;
}

INSTANTIATE_TEST_SUITE_P(Strategies, WeightedTree,
                         ::testing::Values(SplitStrategy::Best, SplitStrategy::Random));

TEST(WeightedTree, WeightsMustMatchTheRows) {
  const Eigen::MatrixXd X = fixtures::wavy(10, 2);
  zelm::Binner binner;
  binner.fit(X, 8);
  PartitionTree tree;
  fixtures::expect_throw_with<std::invalid_argument>(
      [&] {
        // X and y both have 10 rows, leaving the 9 weights as the one mismatch.
        tree.build(X, binner.transform(X), all_columns(2), {}, Eigen::VectorXd::Zero(10),
                   Eigen::VectorXd::Ones(9), config(SplitStrategy::Best));
      },
      "PartitionTree: weights must have one entry per row of X");
}

}  // namespace
