// Tree SHAP against its naive twin: Shapley values over every subset of the
// columns, each subset's value the tree's cover-weighted expectation with the
// subset's columns known. Trees are written by hand (a column split twice on
// one path, NaN sides) and grown (weighted and not), whose covers the grower
// records.
#include "tree/tree_shap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "tree/binner.hpp"
#include "tree/partition_tree.hpp"

namespace {

using zelm::PartitionTree;
using zelm::TreeNode;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The tree's expected scaled output when the columns in `known` take x's values
// and the others are averaged out by cover.
double expectation(const PartitionTree& tree, int i, const std::vector<double>& x, unsigned known,
                   double scale) {
  const TreeNode& node = tree.nodes[i];
  if (node.is_leaf) return scale * node.value;
  if (known & (1u << node.feature)) {
    const bool left = zelm::goes_left(x[node.feature], node.threshold, node.missing_left);
    return expectation(tree, left ? node.left : node.right, x, known, scale);
  }
  const TreeNode& l = tree.nodes[node.left];
  const TreeNode& r = tree.nodes[node.right];
  return (l.cover * expectation(tree, node.left, x, known, scale) +
          r.cover * expectation(tree, node.right, x, known, scale)) /
         node.cover;
}

std::vector<double> naive_shap(const PartitionTree& tree, const std::vector<double>& x, int d,
                               double scale) {
  std::vector<double> factorial(d + 1, 1.0);
  for (int k = 1; k <= d; ++k) factorial[k] = factorial[k - 1] * k;
  std::vector<double> phi(d, 0.0);
  for (int j = 0; j < d; ++j) {
    for (unsigned S = 0; S < (1u << d); ++S) {
      if (S & (1u << j)) continue;
      const int size = __builtin_popcount(S);
      const double weight = factorial[size] * factorial[d - size - 1] / factorial[d];
      phi[j] += weight *
                (expectation(tree, 0, x, S | (1u << j), scale) - expectation(tree, 0, x, S, scale));
    }
  }
  return phi;
}

TreeNode split(int feature, double threshold, int left, double cover, bool missing_left = false) {
  TreeNode n;
  n.feature = feature;
  n.threshold = threshold;
  n.left = left;
  n.right = left + 1;
  n.cover = cover;
  n.missing_left = missing_left;
  return n;
}

TreeNode leaf(double value, double cover) {
  TreeNode n;
  n.is_leaf = true;
  n.value = value;
  n.cover = cover;
  return n;
}

// Column 0 split at the root and again below on its left, column 2 beside it,
// NaN sent left at one split; column 1 and 3 unused.
PartitionTree hand_tree() {
  PartitionTree t;
  t.nodes = {
      split(0, 0.5, 1, 10.0),        // 0
      split(0, -0.5, 3, 6.0, true),  // 1: column 0 again, NaN left
      split(2, 1.0, 5, 4.0),         // 2
      leaf(-2.0, 2.5),
      split(2, 0.0, 7, 3.5),  // 3, 4
      leaf(1.5, 1.0),
      leaf(4.0, 3.0),  // 5, 6
      leaf(-1.0, 1.25),
      leaf(0.25, 2.25),  // 7, 8
  };
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    if (t.nodes[i].is_leaf) t.nodes[i].leaf_id = static_cast<int>(i);
  }
  t.fitted = true;
  return t;
}

void expect_matches_naive(const PartitionTree& tree, const Eigen::MatrixXd& X, double scale) {
  const tessel::TreeShap shap(tree, scale);
  std::vector<tessel::ShapPath> path;
  const int d = static_cast<int>(X.cols());
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    std::vector<double> x;
    for (int j = 0; j < d; ++j) x.push_back(X(i, j));
    std::vector<double> phi(d, 0.0);
    shap.add(&X(i, 0), static_cast<long>(X.outerStride()), phi.data(), path);
    const std::vector<double> want = naive_shap(tree, x, d, scale);
    double total = tessel::expected_output(tree, scale);
    for (int j = 0; j < d; ++j) {
      EXPECT_NEAR(phi[j], want[j], 1e-12 * (1 + std::abs(want[j]))) << "column " << j;
      total += phi[j];
    }
    // The row's own output: the expectation with every column known.
    EXPECT_NEAR(total, expectation(tree, 0, x, (1u << d) - 1, scale), 1e-12);
  }
}

TEST(TreeShap, HandTreeMatchesTheNaiveShapleyValues) {
  const PartitionTree tree = hand_tree();
  Eigen::MatrixXd X(7, 4);
  X << 0.7, 0, 1.5, 0,   // right, right
      0.7, 0, 0.5, 0,    // right, left
      -1.0, 9, 0.5, 9,   // left, left
      0.0, 0, -1.0, 0,   // left, right, left
      0.0, 0, 0.0, 0,    // on the cut: left
      kNaN, 0, 0.3, 0,   // NaN: right at the root, where the split learnt nothing
      kNaN, 0, kNaN, 0;  // NaN everywhere
  expect_matches_naive(tree, X, 1.0);
  expect_matches_naive(tree, X, 0.1);
}

TEST(TreeShap, UnusedColumnsGetExactlyZero) {
  const PartitionTree tree = hand_tree();
  const tessel::TreeShap shap(tree, 0.3);
  std::vector<tessel::ShapPath> path;
  const std::vector<double> x = {0.1, 5.0, -2.0, kNaN};
  std::vector<double> phi(4, 0.0);
  shap.add(x.data(), 1, phi.data(), path);
  EXPECT_EQ(phi[1], 0.0);
  EXPECT_EQ(phi[3], 0.0);
  EXPECT_NE(phi[0], 0.0);
}

TEST(TreeShap, GrownTreesRecordCoversAndMatchTheNaiveValues) {
  const Eigen::MatrixXd X = fixtures::wavy(80, 4);
  const Eigen::VectorXd y = X.col(0).array().square() + X.col(1).array() * X.col(2).array();
  zelm::Binner binner;
  binner.fit(X, 32);
  const zelm::BinnedMatrix Xb = binner.transform(X);
  Eigen::VectorXd w(80);
  for (int i = 0; i < 80; ++i) w[i] = 0.25 + (i % 7) * 0.5;
  zelm::TreeConfig c;
  c.max_leaves = 16;
  c.max_depth = 4;
  c.min_samples_leaf = 3;
  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weighted" : "unweighted");
    PartitionTree tree;
    const Eigen::VectorXd weights = weighted ? w : Eigen::VectorXd();
    const Eigen::VectorXi leaves = tree.build(X, Xb, {0, 1, 2, 3}, {}, y, weights, c);
    // A leaf's cover is the weight of its rows; a split's, its children's.
    for (const TreeNode& node : tree.nodes) {
      double want = 0.0;
      if (node.is_leaf) {
        for (int i = 0; i < 80; ++i) {
          if (leaves[i] == node.leaf_id) want += weighted ? w[i] : 1.0;
        }
        EXPECT_NEAR(node.cover, want, 1e-12);
        EXPECT_EQ(node.gain, 0.0);
      } else {
        EXPECT_EQ(node.cover, tree.nodes[node.left].cover + tree.nodes[node.right].cover);
        EXPECT_GE(node.gain, 0.0);
      }
    }
    EXPECT_NEAR(tree.nodes[0].cover, weighted ? w.sum() : 80.0, 1e-12);
    EXPECT_TRUE(tessel::has_covers(tree));
    Eigen::MatrixXd queries = X.topRows(12);
    queries(3, 0) = kNaN;
    queries(5, 2) = kNaN;
    expect_matches_naive(tree, queries, 0.2);
  }
}

TEST(TreeShap, TreesWithoutCoversOrNotATreeAreRefused) {
  PartitionTree no_covers = hand_tree();
  no_covers.nodes[4].cover = 0.0;
  EXPECT_FALSE(tessel::has_covers(no_covers));
  EXPECT_THROW(tessel::TreeShap(no_covers, 1.0), std::invalid_argument);

  // Two splits sharing a child would be walked twice: a loaded payload's links
  // are only known to point forward.
  PartitionTree shared = hand_tree();
  shared.nodes[2].left = 3;
  shared.nodes[2].right = 4;
  fixtures::expect_throw_with<std::invalid_argument>([&] { tessel::TreeShap(shared, 1.0); },
                                                     "TreeShap: node 2 does not link a tree");
}

TEST(ForestContributions, EachOutputAddsUpToItsScoreWithTheLayoutOfTheBlocks) {
  const PartitionTree a = hand_tree();
  PartitionTree b = hand_tree();
  for (TreeNode& node : b.nodes) node.value *= -3.0;
  Eigen::MatrixXd X(3, 4);
  X << 0.7, 0, 1.5, 0, kNaN, 1, -1, 2, 0.0, 0, 0.0, kNaN;
  const std::vector<std::vector<tessel::ScaledTree>> outputs = {{{&a, 0.5}, {&b, 0.25}},
                                                                {{&b, 1.0}}};
  const Eigen::RowVectorXd start = (Eigen::RowVectorXd(2) << 1.5, -2.0).finished();
  const tessel::ContributionMatrix phi = tessel::forest_contributions(X, outputs, start, 1);
  ASSERT_EQ(phi.rows(), 3);
  ASSERT_EQ(phi.cols(), 2 * 5);
  for (int k = 0; k < 2; ++k) {
    double expected = start[k];
    for (const tessel::ScaledTree& t : outputs[k])
      expected += tessel::expected_output(*t.tree, t.scale);
    for (Eigen::Index i = 0; i < 3; ++i) {
      double score = start[k];
      for (const tessel::ScaledTree& t : outputs[k]) {
        score += t.scale * t.tree->predict(X.row(i))[0];
      }
      EXPECT_EQ(phi(i, k * 5 + 4), expected);
      EXPECT_NEAR(phi.row(i).segment(k * 5, 5).sum(), score, 1e-12);
    }
  }
  // Blocks of rows on several threads give the same bits, and each row the bits
  // it has alone.
  const Eigen::MatrixXd many = X.replicate(1000, 1);
  const tessel::ContributionMatrix one_thread =
      tessel::forest_contributions(many, outputs, start, 1);
  EXPECT_EQ(one_thread.topRows(3), phi);
  for (const int threads : {2, 8}) {
    EXPECT_EQ(tessel::forest_contributions(many, outputs, start, threads), one_thread);
  }
  fixtures::expect_throw_with<std::invalid_argument>(
      [&] { tessel::forest_contributions(X.leftCols(2), outputs, start, 1); },
      "forest_contributions: a split reads column 2 of 2");
}

}  // namespace
