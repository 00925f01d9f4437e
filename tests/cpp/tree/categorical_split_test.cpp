// Splits on categorical columns: the chosen set against every subset, invariance
// under a relabelling of the codes, where missing and unseen categories go, and
// agreement of every reader of a tree (its own walk, the flat forest, SHAP).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "boosting/tessel_base.hpp"
#include "tree/flat_forest.hpp"
#include "tree/partition_tree.hpp"
#include "tree/tree_shap.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Column 0: category code i % k (NaN every `hole_every` rows when set); column 1:
// a smooth numeric column. The target has a step per category (effects[c]).
struct Table {
  MatrixXd X;
  VectorXd y;
};

Table table(int n, const std::vector<double>& effects, int hole_every = 0) {
  const int k = static_cast<int>(effects.size());
  Table t{MatrixXd(n, 2), VectorXd(n)};
  for (int i = 0; i < n; ++i) {
    const int c = (i * 7 + i / k) % k;
    t.X(i, 0) = hole_every > 0 && i % hole_every == 0 ? kNaN : c;
    t.X(i, 1) = std::sin(0.3 * i);
    t.y[i] = (hole_every > 0 && i % hole_every == 0 ? 2.5 : effects[c]) + 0.1 * t.X(i, 1);
  }
  return t;
}

zelm::TreeConfig config(int depth = 1) {
  zelm::TreeConfig c;
  c.max_depth = depth;
  c.max_leaves = 1 << depth;
  c.min_samples_leaf = 5;
  c.n_bins = 32;
  c.split_strategy = zelm::SplitStrategy::Best;
  return c;
}

zelm::PartitionTree grown(const MatrixXd& X, const VectorXd& y, int k, const zelm::TreeConfig& c,
                          const VectorXd& w = VectorXd()) {
  zelm::Binner binner;
  binner.category_counts = {k, 0};
  binner.fit(X, c.n_bins);
  zelm::PartitionTree tree;
  tree.bin_edges = binner.edges;
  tree.bin_edges_features = {0, 1};
  tree.bin_edges_ready = true;
  tree.category_counts = binner.category_counts;
  tree.build(X, binner.transform(X), {0, 1}, {}, y, w, c);
  return tree;
}

std::vector<int> left_codes(const zelm::TreeNode& node, int k) {
  std::vector<int> codes;
  for (int c = 0; c < k; ++c) {
    if (zelm::category_goes_left(c, node.left_categories.data(), node.left_categories.size(),
                                 node.missing_left)) {
      codes.push_back(c);
    }
  }
  return codes;
}

// The decrease of the sum of squared deviations of sending the rows whose code
// is in `left` (a bit mask over codes) left.
double subset_gain(const Table& t, unsigned left) {
  double n = 0, s = 0, nl = 0, sl = 0;
  for (Eigen::Index i = 0; i < t.y.size(); ++i) {
    n += 1;
    s += t.y[i];
    if ((left >> static_cast<int>(t.X(i, 0))) & 1u) {
      nl += 1;
      sl += t.y[i];
    }
  }
  return sl * sl / nl + (s - sl) * (s - sl) / (n - nl) - s * s / n;
}

TEST(CategoricalSplit, RootSplitIsTheBestOfEverySubset) {
  // Equal counts per category, so smoothing keeps the order of the plain means and
  // the best prefix is the best subset.
  for (const std::vector<double>& effects :
       {std::vector<double>{0.0, 3.0, 0.1, 2.9, 1.5}, std::vector<double>{1.0, -1.0, 4.0},
        std::vector<double>{5.0, 0.0, 0.2, 5.1, 4.8, -0.3}}) {
    const int k = static_cast<int>(effects.size());
    const Table t = table(60 * k, effects);
    const zelm::PartitionTree tree = grown(t.X, t.y, k, config());
    const zelm::TreeNode& root = tree.nodes[0];
    ASSERT_TRUE(root.is_categorical_split());
    double best = -1.0;
    for (unsigned mask = 1; mask + 1 < (1u << k); ++mask)
      best = std::max(best, subset_gain(t, mask));
    unsigned chosen = 0;
    for (const int c : left_codes(root, k)) chosen |= 1u << c;
    EXPECT_NEAR(subset_gain(t, chosen), best, 1e-9 * best) << "categories " << k;
  }
}

TEST(CategoricalSplit, RelabellingTheCodesChangesNoPrediction) {
  const std::vector<double> effects = {0.0, 3.0, 0.1, 2.9, 1.5, 0.7, 2.2};
  const int k = static_cast<int>(effects.size());
  const Table t = table(400, effects, 9);
  const std::vector<int> relabel = {4, 0, 6, 2, 1, 5, 3};
  MatrixXd relabelled = t.X;
  for (Eigen::Index i = 0; i < t.X.rows(); ++i) {
    if (!std::isnan(t.X(i, 0))) relabelled(i, 0) = relabel[static_cast<int>(t.X(i, 0))];
  }
  const zelm::PartitionTree a = grown(t.X, t.y, k, config(3));
  const zelm::PartitionTree b = grown(relabelled, t.y, k, config(3));
  const VectorXd pa = a.predict(t.X);
  const VectorXd pb = b.predict(relabelled);
  for (Eigen::Index i = 0; i < pa.size(); ++i) EXPECT_EQ(pa[i], pb[i]) << "row " << i;
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (std::size_t i = 0; i < a.nodes.size(); ++i) EXPECT_EQ(a.nodes[i].gain, b.nodes[i].gain);
}

TEST(CategoricalSplit, MissingAndUnseenCategoriesTakeTheSideOfMissingValues) {
  // Code 3 never appears in training; holes carry a target near the left side or
  // the right side, so the split learns where they go either way.
  for (const double hole_target : {-5.0, 5.0}) {
    Table t = table(300, {0.0, 4.0, 0.2, 9.9}, 0);
    for (Eigen::Index i = 0; i < t.X.rows(); ++i) {
      if (t.X(i, 0) == 3.0) t.X(i, 0) = i % 2 == 0 ? kNaN : 0.0;
      if (std::isnan(t.X(i, 0))) t.y[i] = hole_target;
    }
    const zelm::PartitionTree tree = grown(t.X, t.y, 4, config());
    const zelm::TreeNode& root = tree.nodes[0];
    ASSERT_TRUE(root.is_categorical_split());
    MatrixXd q(5, 2);
    q << kNaN, 0.0,  // missing
        3.0, 0.0,    // a code the training rows lacked
        7.0, 0.0,    // beyond every code
        -1.0, 0.0,   // negative
        1.5, 0.0;    // no code at all
    const VectorXd p = tree.predict(q);
    for (Eigen::Index i = 1; i < q.rows(); ++i) EXPECT_EQ(p[i], p[0]) << "query " << i;
    const double hole_leaf = tree.nodes[root.missing_left ? root.left : root.right].value;
    EXPECT_EQ(p[0], hole_leaf);
    EXPECT_EQ(hole_target < 0.0, hole_leaf < 1.0);
  }
}

TEST(CategoricalSplit, WeightsCountAsRepeatedRows) {
  const Table t = table(200, {0.0, 3.0, 0.1, 2.9, 1.5});
  VectorXd w = VectorXd::Ones(t.y.size());
  MatrixXd repeated(t.X.rows() + 50, 2);
  VectorXd y_repeated(t.y.size() + 50);
  repeated.topRows(t.X.rows()) = t.X;
  y_repeated.head(t.y.size()) = t.y;
  for (int i = 0; i < 50; ++i) {
    w[3 * i] = 2.0;
    repeated.row(t.X.rows() + i) = t.X.row(3 * i);
    y_repeated[t.y.size() + i] = t.y[3 * i];
  }
  zelm::TreeConfig c = config(2);
  c.min_samples_leaf = 1;
  const VectorXd a = grown(t.X, t.y, 5, c, w).predict(t.X);
  const VectorXd b = grown(repeated, y_repeated, 5, c).predict(t.X);
  for (Eigen::Index i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-12) << "row " << i;
}

TEST(CategoricalSplit, ForestAndContributionsReadCategorySplits) {
  // Depths either side of the flat forest's complete-tree limit, with holes.
  for (const int depth : {2, 8}) {
    const Table t = table(600, {0.0, 3.0, 0.1, 2.9, 1.5, -1.0, 0.4, 2.0, 5.0}, 11);
    zelm::TreeConfig c = config(depth);
    c.min_samples_leaf = 3;
    const zelm::PartitionTree tree = grown(t.X, t.y, 9, c);
    MatrixXd q = t.X;
    q(0, 0) = 42.0;  // unseen
    q(1, 0) = 2.5;   // no code
    tessel::FlatForest forest;
    forest.add(tree, 0.5);
    VectorXd sums = VectorXd::Zero(q.rows());
    forest.accumulate(q, sums);
    const VectorXd own = tree.predict(q);
    for (Eigen::Index i = 0; i < q.rows(); ++i) EXPECT_EQ(sums[i], 0.5 * own[i]) << "row " << i;

    const std::vector<std::vector<tessel::ScaledTree>> outputs = {{{&tree, 1.0}}};
    const tessel::ContributionMatrix phi =
        tessel::forest_contributions(q, outputs, Eigen::RowVectorXd::Zero(1), 1);
    for (Eigen::Index i = 0; i < q.rows(); ++i) EXPECT_NEAR(phi.row(i).sum(), own[i], 1e-9);
  }
}

TEST(CategoricalSplit, TreesDoNotDependOnTheThreadCount) {
  const Table t = table(3000, {0.0, 3.0, 0.1, 2.9, 1.5, -1.0, 0.4, 2.0, 5.0}, 13);
  zelm::TreeConfig c = config(5);
  c.n_threads = 1;
  const VectorXd one = grown(t.X, t.y, 9, c).predict(t.X);
  c.n_threads = 4;
  const VectorXd four = grown(t.X, t.y, 9, c).predict(t.X);
  for (Eigen::Index i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], four[i]);
}

TEST(CategoricalSplit, BinnerCodesCategoriesAsThemselves) {
  MatrixXd X(6, 1);
  X << 0, 2, 1, kNaN, 2.5, 9;
  zelm::Binner binner;
  binner.category_counts = {3};
  binner.fit(X, 2);  // the bin count does not limit categories
  const zelm::BinnedMatrix codes = binner.transform(X);
  const std::vector<int> want = {0, 2, 1, 3, 3, 3};  // 3: the missing code
  for (int i = 0; i < 6; ++i) EXPECT_EQ(codes(i, 0), want[i]) << "row " << i;
  binner.category_counts = {256};
  EXPECT_THROW(binner.fit(X, 2), std::invalid_argument);
}

}  // namespace
