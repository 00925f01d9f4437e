// Monotonic and interaction constraints of a grown tree: the bounded gain, the
// settling of leaves renewed after growth, and trees grown under constraints
// against brute force over their paths.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "geometry/zelm.hpp"

namespace zelm {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(BoundedGain, IsThePlainGainWithinBoundsAndRefusesTheWrongDirection) {
  NodeTotals totals{10, 10.0, 4.0, 10.0};
  NodeTotals left{4, 4.0, -2.0, 4.0};  // left value -0.5, right value 1
  const double plain = split_gain(totals, left, 1.0);
  EXPECT_NEAR(bounded_gain(totals, left, 1.0, 0, -kInf, kInf), plain, 1e-12);
  EXPECT_NEAR(bounded_gain(totals, left, 1.0, 1, -kInf, kInf), plain, 1e-12);
  EXPECT_EQ(bounded_gain(totals, left, 1.0, -1, -kInf, kInf), -kInf);
  // Clipped values gain less than free ones.
  EXPECT_LT(bounded_gain(totals, left, 1.0, 1, -0.1, 0.1), plain);
}

// A stump of depth 2 as a node list: root split on column c0, children on c1.
std::vector<TreeNode> two_level_tree(int c0, int c1, const std::vector<double>& leaves) {
  std::vector<TreeNode> nodes(7);
  const auto split = [&](int i, int feature, int left) {
    nodes[i].feature = feature;
    nodes[i].left = left;
    nodes[i].right = left + 1;
  };
  split(0, c0, 1);
  split(1, c1, 3);
  split(2, c1, 5);
  for (int i = 0; i < 4; ++i) {
    nodes[3 + i].is_leaf = true;
    nodes[3 + i].leaf_id = i;
    nodes[3 + i].value = leaves[static_cast<std::size_t>(i)];
  }
  return nodes;
}

std::vector<double> leaf_values(const std::vector<TreeNode>& nodes) {
  std::vector<double> v;
  for (const TreeNode& n : nodes) {
    if (n.is_leaf) v.push_back(n.value);
  }
  return v;
}

TEST(SettleMonotonic, ClipsOnlyTheLeavesThatBreakAConstraint) {
  struct Case {
    std::vector<int8_t> monotonic;
    std::vector<double> leaves;
    std::vector<double> expected;
  };
  const Case cases[] = {
      // Already increasing along column 0 (left subtree below the right): unchanged.
      {{1, 0}, {1, 2, 3, 4}, {1, 2, 3, 4}},
      // Left subtree's 5 above the right's lowest 3: both sides meet at 4.
      {{1, 0}, {1, 5, 3, 6}, {1, 4, 4, 6}},
      // Decreasing along column 0: the left's lowest 1 below the right's highest 6.
      {{-1, 0}, {1, 5, 3, 6}, {3.5, 5, 3, 3.5}},
      // Both columns increasing: every inner split parted too.
      {{1, 1}, {2, 1, 4, 3}, {1.5, 1.5, 3.5, 3.5}},
      // No constraint on the split columns.
      {{0, 0}, {2, 1, 4, 3}, {2, 1, 4, 3}},
  };
  for (const Case& c : cases) {
    std::vector<TreeNode> nodes = two_level_tree(0, 1, c.leaves);
    settle_monotonic(nodes, c.monotonic);
    EXPECT_EQ(leaf_values(nodes), c.expected);
  }
}

struct GrownTree {
  PartitionTree tree;
  Eigen::MatrixXd X;
};

GrownTree grow(const TreeConstraints& c, int seed) {
  std::mt19937 rng(static_cast<unsigned>(seed));
  std::normal_distribution<double> normal;
  const int n = 400;
  const int d = 4;
  Eigen::MatrixXd X(n, d);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < d; ++j) X(i, j) = normal(rng);
  }
  Eigen::VectorXd y(n);
  for (int i = 0; i < n; ++i) {
    y[i] = std::sin(3 * X(i, 0)) - X(i, 1) * X(i, 2) + X(i, 3) * X(i, 0) + 0.1 * normal(rng);
  }
  Binner binner;
  binner.fit(X, 32);
  const BinnedMatrix Xb = binner.transform(X);
  GrownTree out{PartitionTree(), X};
  out.tree.bin_edges = binner.edges;
  out.tree.bin_edges_features = {0, 1, 2, 3};
  out.tree.bin_edges_ready = true;
  TreeConfig config;
  config.max_leaves = 64;
  config.max_depth = 5;
  config.min_samples_leaf = 5;
  config.l2_regularization = 1.0;
  config.constraints = std::make_shared<const TreeConstraints>(c);
  out.tree.build(X, Xb, {0, 1, 2, 3}, {}, y, config);
  return out;
}

TEST(ConstrainedGrowth, OutputsAreMonotoneAlongMarkedColumnsOnAGrid) {
  TreeConstraints c;
  c.monotonic = {1, 0, -1, 0};
  for (int seed = 0; seed < 3; ++seed) {
    const GrownTree g = grow(c, seed);
    ASSERT_GT(g.tree.n_leaves, 4);
    for (const int column : {0, 2}) {
      for (int line = 0; line < 20; ++line) {
        Eigen::MatrixXd rows = g.X.row(line).replicate(50, 1);
        for (int s = 0; s < 50; ++s) rows(s, column) = -3.0 + 6.0 * s / 49.0;
        const Eigen::VectorXd p = g.tree.predict(rows);
        const double sign = c.monotonic[static_cast<std::size_t>(column)];
        for (int s = 1; s < 50; ++s) EXPECT_GE(sign * (p[s] - p[s - 1]), 0.0);
      }
    }
  }
}

void collect_paths(const std::vector<TreeNode>& nodes, int i, std::set<int> above,
                   std::vector<std::set<int>>& out) {
  if (nodes[static_cast<std::size_t>(i)].is_leaf) {
    out.push_back(above);
    return;
  }
  above.insert(nodes[static_cast<std::size_t>(i)].feature);
  collect_paths(nodes, nodes[static_cast<std::size_t>(i)].left, above, out);
  collect_paths(nodes, nodes[static_cast<std::size_t>(i)].right, above, out);
}

TEST(ConstrainedGrowth, NoPathLeavesOneInteractionGroup) {
  TreeConstraints c;
  c.interaction_groups = {{0, 1}, {1, 2}};  // column 3 is a group of its own
  const std::vector<std::set<int>> groups = {{0, 1}, {1, 2}, {3}};
  const GrownTree g = grow(c, 1);
  std::vector<std::set<int>> paths;
  collect_paths(g.tree.nodes, 0, {}, paths);
  std::size_t longest = 0;
  for (const std::set<int>& p : paths) {
    longest = std::max(longest, p.size());
    bool fits = false;
    for (const std::set<int>& group : groups) {
      fits = fits || std::includes(group.begin(), group.end(), p.begin(), p.end());
    }
    EXPECT_TRUE(fits);
  }
  EXPECT_EQ(longest, 2u);  // the groups of two were used whole
}

TEST(TreeConstraintChecks, RefuseWhatDoesNotFitTheColumns) {
  TreeConstraints wrong_length;
  wrong_length.monotonic = {1, 0};
  EXPECT_THROW(check_constraints(wrong_length, 3), std::invalid_argument);
  TreeConstraints bad_column;
  bad_column.interaction_groups = {{0, 3}};
  EXPECT_THROW(check_constraints(bad_column, 3), std::invalid_argument);
  EXPECT_EQ(completed_groups({{0, 2}}, 4), (std::vector<std::vector<int>>{{0, 2}, {1, 3}}));
}

}  // namespace
}  // namespace zelm
