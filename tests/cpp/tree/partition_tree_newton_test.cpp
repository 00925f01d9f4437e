// Second-order trees: leaves hold sum(w g) / (sum(w h) + l2), splits are scored
// by the same regularised gain, and no side keeps less than the minimum hessian.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "fixtures.hpp"
#include "tree/binner.hpp"
#include "tree/partition_tree.hpp"

namespace {

using zelm::PartitionTree;
using zelm::SplitStrategy;
using zelm::TreeConfig;

struct Fit {
  double l2 = 0.0;
  double min_hessian = 0.0;
  SplitStrategy strategy = SplitStrategy::Best;
};

struct Grown {
  PartitionTree tree;
  Eigen::VectorXi leaves;
};

struct Rows {
  Eigen::MatrixXd X;
  Eigen::VectorXd g;
  Eigen::VectorXd h;
  Eigen::VectorXd w;
};

// Log-loss-like rows: gradients y - p and hessians p (1 - p), some of them near
// certain, with uneven weights.
Rows logistic_rows(Eigen::Index n) {
  Rows r;
  r.X = fixtures::wavy(n, 3);
  r.g.resize(n);
  r.h.resize(n);
  r.w.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double score = 6.0 * std::sin(1.7 * static_cast<double>(i)) + 3.0 * r.X(i, 0);
    const double p = 1.0 / (1.0 + std::exp(-score));
    const double y = std::sin(3.1 * static_cast<double>(i)) > 0.2 * r.X(i, 1) ? 1.0 : 0.0;
    r.g[i] = y - p;
    r.h[i] = p * (1.0 - p);
    r.w[i] = 0.25 + 0.75 * static_cast<double>((i * 5) % 4) / 3.0;
  }
  return r;
}

Grown grow(const Rows& rows, const Eigen::VectorXd& g, const Eigen::VectorXd& h, const Fit& fit) {
  TreeConfig c;
  c.max_leaves = 16;
  c.min_samples_leaf = 2;
  c.max_depth = 4;
  c.n_bins = 32;
  c.split_strategy = fit.strategy;
  c.l2_regularization = fit.l2;
  c.min_hessian_in_leaf = fit.min_hessian;
  std::vector<int> columns(static_cast<size_t>(rows.X.cols()));
  std::iota(columns.begin(), columns.end(), 0);
  zelm::Binner binner;
  binner.fit(rows.X, 32);
  Grown grown;
  grown.tree.bin_edges = binner.edges;
  grown.tree.bin_edges_features = columns;
  grown.tree.bin_edges_ready = true;
  grown.leaves = grown.tree.build(rows.X, binner.transform(rows.X), columns, {}, g, rows.w, h, c);
  return grown;
}

// The leaf values as a reader of the rows would compute them, summed in row order.
std::vector<double> reference_leaves(const Grown& grown, const Rows& rows, const Eigen::VectorXd& h,
                                     double l2) {
  std::vector<double> sum(static_cast<size_t>(grown.tree.n_leaves), 0.0);
  std::vector<double> hessian(sum.size(), 0.0);
  for (Eigen::Index i = 0; i < rows.X.rows(); ++i) {
    const auto leaf = static_cast<size_t>(grown.leaves[i]);
    sum[leaf] += rows.w[i] * rows.g[i];
    hessian[leaf] += h.size() == 0 ? rows.w[i] : rows.w[i] * h[i];
  }
  for (size_t k = 0; k < sum.size(); ++k) sum[k] /= hessian[k] + l2;
  return sum;
}

std::vector<double> leaf_values(const PartitionTree& tree) {
  std::vector<double> values(static_cast<size_t>(tree.n_leaves), 0.0);
  for (const zelm::TreeNode& node : tree.nodes) {
    if (node.is_leaf) values[static_cast<size_t>(node.leaf_id)] = node.value;
  }
  return values;
}

class NewtonTree : public ::testing::TestWithParam<SplitStrategy> {};

TEST_P(NewtonTree, LeavesAreRegularisedNewtonSteps) {
  const Rows rows = logistic_rows(200);
  for (const double l2 : {0.0, 3.0}) {
    for (const bool unit : {false, true}) {
      const Eigen::VectorXd h = unit ? Eigen::VectorXd() : rows.h;
      const Grown grown = grow(rows, rows.g, h, {l2, 0.0, GetParam()});
      ASSERT_GT(grown.tree.n_leaves, 4);
      EXPECT_EQ(leaf_values(grown.tree), reference_leaves(grown, rows, h, l2))
          << "l2 " << l2 << (unit ? ", unit hessians" : "");
    }
  }
}

TEST_P(NewtonTree, UnitHessiansGrowTheTreeOfMeans) {
  const Rows rows = logistic_rows(150);
  const Grown implicit = grow(rows, rows.g, Eigen::VectorXd(), {0.0, 0.0, GetParam()});
  const Grown ones = grow(rows, rows.g, Eigen::VectorXd::Ones(150), {0.0, 0.0, GetParam()});
  ASSERT_EQ(implicit.tree.nodes.size(), ones.tree.nodes.size());
  for (size_t i = 0; i < ones.tree.nodes.size(); ++i) {
    EXPECT_EQ(implicit.tree.nodes[i].feature, ones.tree.nodes[i].feature);
    EXPECT_EQ(implicit.tree.nodes[i].threshold, ones.tree.nodes[i].threshold);
    EXPECT_EQ(implicit.tree.nodes[i].value, ones.tree.nodes[i].value);
  }
  EXPECT_EQ(implicit.leaves, ones.leaves);
}

// Gradients, hessians, l2 and the minimum hessian in other units (a power of
// two, so every sum scales exactly) leave every split and leaf as they were.
TEST_P(NewtonTree, UnitsOfTheLossChangeNothing) {
  const Rows rows = logistic_rows(200);
  const Grown base = grow(rows, rows.g, rows.h, {1.0, 0.05, GetParam()});
  for (const double scale : {0.125, 1024.0}) {
    Rows scaled = rows;
    scaled.g *= scale;
    const Grown other = grow(scaled, scaled.g, rows.h * scale, {scale, 0.05 * scale, GetParam()});
    ASSERT_EQ(base.tree.nodes.size(), other.tree.nodes.size()) << scale;
    for (size_t i = 0; i < base.tree.nodes.size(); ++i) {
      EXPECT_EQ(base.tree.nodes[i].feature, other.tree.nodes[i].feature);
      EXPECT_EQ(base.tree.nodes[i].threshold, other.tree.nodes[i].threshold);
      EXPECT_EQ(base.tree.nodes[i].value, other.tree.nodes[i].value);
    }
  }
}

TEST_P(NewtonTree, NoLeafHoldsLessThanTheMinimumHessian) {
  const Rows rows = logistic_rows(300);
  const double total = (rows.w.array() * rows.h.array()).sum();
  for (const double share : {0.02, 0.1, 0.3}) {
    const double min_hessian = share * total;
    const Grown grown = grow(rows, rows.g, rows.h, {0.0, min_hessian, GetParam()});
    std::vector<double> held(static_cast<size_t>(grown.tree.n_leaves), 0.0);
    for (Eigen::Index i = 0; i < 300; ++i) {
      held[static_cast<size_t>(grown.leaves[i])] += rows.w[i] * rows.h[i];
    }
    if (grown.tree.n_leaves > 1) {
      for (const double h : held) EXPECT_GE(h, min_hessian) << share;
    }
  }
  // More than half the total on each side is impossible: the root stays a leaf.
  EXPECT_EQ(grow(rows, rows.g, rows.h, {0.0, 0.51 * total, GetParam()}).tree.n_leaves, 1);
}

// Unweighted rows of unit hessian: a side's hessian is its row count, so no leaf
// holds fewer rows than the minimum hessian, a fraction rounding up.
TEST_P(NewtonTree, UnitRowsHoldTheMinimumHessianInRows) {
  Rows rows = logistic_rows(300);
  rows.w.resize(0);
  for (const double min_hessian : {7.5, 40.0}) {
    const Grown grown = grow(rows, rows.g, Eigen::VectorXd(), {0.0, min_hessian, GetParam()});
    ASSERT_GT(grown.tree.n_leaves, 1) << min_hessian;
    std::vector<int> held(static_cast<size_t>(grown.tree.n_leaves), 0);
    for (Eigen::Index i = 0; i < 300; ++i) ++held[static_cast<size_t>(grown.leaves[i])];
    for (const int n : held) EXPECT_GE(n, min_hessian) << min_hessian;
  }
}

// Equal gradients: every split has gain 0 without a penalty, and loses under one
// (two small sides pay more penalty than their union), so none is made.
TEST_P(NewtonTree, UnderAPenaltyOnlyAPositiveGainSplits) {
  Rows rows = logistic_rows(120);
  rows.g.setConstant(0.5);
  EXPECT_GT(grow(rows, rows.g, rows.h, {0.0, 0.0, GetParam()}).tree.n_leaves, 1);
  EXPECT_EQ(grow(rows, rows.g, rows.h, {1.0, 0.0, GetParam()}).tree.n_leaves, 1);
}

INSTANTIATE_TEST_SUITE_P(Strategies, NewtonTree,
                         ::testing::Values(SplitStrategy::Best, SplitStrategy::Random));

// Rows whose hessian is exactly 0 (a score beyond the double's reach of 1) and
// no l2: a leaf of them holds 0 rather than a division by nothing.
TEST(NewtonTree, LeavesOfCertainRowsHoldZero) {
  Rows rows = logistic_rows(40);
  rows.g.setConstant(-1.0);
  rows.h.setZero();
  const Grown grown = grow(rows, rows.g, rows.h, {0.0, 0.0, SplitStrategy::Best});
  for (const double v : leaf_values(grown.tree)) EXPECT_EQ(v, 0.0);
}

}  // namespace
