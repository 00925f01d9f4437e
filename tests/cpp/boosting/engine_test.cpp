#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boosting/resampling/resample_plan.hpp"
#include "boosting/tessel_base.hpp"
#include "fixtures.hpp"
#include "geometry/geometry_model.hpp"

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
  struct NanLoss : tessel::SquaredError {
    VectorXd pseudo_residuals(int, const MatrixRef& Y, const MatrixRef&) const override {
      return VectorXd::Constant(Y.rows(), std::numeric_limits<double>::quiet_NaN());
    }
  };
  struct NanResiduals : tessel::TesselRegressor {
    using TesselRegressor::TesselRegressor;
    std::shared_ptr<const tessel::Loss> loss() const override {
      return std::make_shared<const NanLoss>();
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
  for (const auto& learner : m.trees) {
    EXPECT_EQ(learner.features, (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(learner.tree.bin_edges.size(), 3u);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(learner.tree.bin_edges[j], m.binner.edges[j]);
  }
}

// Depth of every leaf of a tree, by walking down from the root.
std::vector<int> leaf_depths(const zelm::PartitionTree& tree) {
  std::vector<int> depths;
  std::vector<std::pair<int, int>> stack = {{0, 0}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    const zelm::TreeNode& n = tree.nodes[node];
    if (n.is_leaf) {
      depths.push_back(depth);
    } else {
      stack.push_back({n.left, depth + 1});
      stack.push_back({n.right, depth + 1});
    }
  }
  return depths;
}

TEST(BoostingTree, DepthAndLeafSizeLimitGrowthAndTheLeafBudgetNeverBinds) {
  const MatrixXd X = grid(600, 3);
  VectorXd g(600);
  for (int i = 0; i < 600; ++i) g[i] = std::sin(0.37 * i) + 0.001 * i;
  struct Case {
    int max_depth;
    int min_leaf;
  };
  for (const Case c : {Case{1, 1}, Case{3, 1}, Case{5, 1}, Case{6, 4}, Case{8, 20}}) {
    SCOPED_TRACE("depth " + std::to_string(c.max_depth) + ", min leaf " +
                 std::to_string(c.min_leaf));
    tessel::TesselConfig cfg = plain(3, 1);
    cfg.max_depth = c.max_depth;
    cfg.min_samples_leaf = c.min_leaf;
    tessel::TesselRegressor m(cfg);
    m.fit_boosting(X, g);
    const zelm::BinnedMatrix Xb = m.binner.transform(X);
    for (int round : {0, 1}) {
      Eigen::VectorXi leaf_of_row;
      const auto learner = m.grow_tree(X, Xb, g, round, leaf_of_row);
      const zelm::PartitionTree& tree = learner.tree;
      for (int depth : leaf_depths(tree)) EXPECT_LE(depth, c.max_depth);
      std::vector<int> rows_per_leaf(tree.n_leaves, 0);
      for (int i = 0; i < leaf_of_row.size(); ++i) ++rows_per_leaf[leaf_of_row[i]];
      EXPECT_GE(*std::min_element(rows_per_leaf.begin(), rows_per_leaf.end()), c.min_leaf);
      // The same tree grows without any leaf budget: depth and leaf size alone stop it.
      zelm::TreeConfig unbounded = m.tree_config(round);
      unbounded.max_leaves = std::numeric_limits<int>::max() / 2;
      zelm::PartitionTree free_tree;
      free_tree.bin_edges = tree.bin_edges;
      free_tree.bin_edges_features = learner.features;
      free_tree.bin_edges_ready = true;
      free_tree.build(X, Xb, learner.features, {}, g, unbounded);
      ASSERT_EQ(free_tree.nodes.size(), tree.nodes.size());
      for (std::size_t k = 0; k < tree.nodes.size(); ++k) {
        EXPECT_EQ(free_tree.nodes[k].feature, tree.nodes[k].feature);
        EXPECT_EQ(free_tree.nodes[k].threshold, tree.nodes[k].threshold);
      }
    }
    // Rounds draw their own random splits. Rounds 2k and 2k + 1 share a stream:
    // the split search starts its state at seed | 1.
    Eigen::VectorXi ignored;
    const auto first = m.grow_tree(X, Xb, g, 0, ignored);
    const auto second = m.grow_tree(X, Xb, g, 2, ignored);
    if (c.max_depth > 1) {
      EXPECT_NE(first.tree.apply(X), second.tree.apply(X));
    }
  }
}

TEST(Importances, SharesOfTheSummedTreeImportances) {
  // Each grown tree's importances sum to 1 (it split) or 0 (it did not).
  struct Case {
    const char* what;
    std::vector<std::vector<double>> trees;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"no tree split", {{0, 0}, {0, 0}}, {0, 0}},
      {"one of two split", {{0.25, 0.75}, {0, 0}}, {0.25, 0.75}},
      {"the mean of the trees that split", {{1, 0}, {0.5, 0.5}, {0, 0}}, {0.75, 0.25}},
      {"a short list counts as zeros", {{1}, {0, 1}}, {0.5, 0.5}},
      // A total below any fixed tolerance is still a share to give out.
      {"tiny total", {{1e-13, 0}}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<zelm::PartitionTree> trees(c.trees.size());
    std::vector<const zelm::PartitionTree*> list;
    for (std::size_t t = 0; t < trees.size(); ++t) {
      trees[t].feature_importances = c.trees[t];
      list.push_back(&trees[t]);
    }
    EXPECT_EQ(tessel::normalised_importances(list, 2), c.expected);
  }
}

TEST(Importances, GainsAndSplitsOfEveryNodeAreNormalisedOnce) {
  // Two trees: in one, column 0 splits with gain 6 then 2; in the other column 1
  // with gain 1. Each tree's own shares, {1, 0} and {0, 1}, would weigh them alike.
  const auto tree = [](std::vector<std::pair<int, double>> splits, double cover) {
    zelm::PartitionTree t;
    std::vector<double> imp(2, 0.0);
    double total = 0.0;
    for (const auto& [feature, gain] : splits) {
      zelm::TreeNode node;
      node.feature = feature;
      node.gain = gain;
      node.cover = cover;
      t.nodes.push_back(node);
      imp[feature] += gain;
      total += gain;
    }
    zelm::TreeNode leaf;
    leaf.is_leaf = true;
    leaf.cover = cover;
    t.nodes.push_back(leaf);
    for (double& v : imp) v /= total;
    t.feature_importances = imp;
    return t;
  };
  struct Case {
    const char* what;
    double cover;  // 0: a tree loaded from a format that kept no gains
    const char* type;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"gain", 4.0, "gain", {8.0 / 9, 1.0 / 9}},
      {"split", 4.0, "split", {2.0 / 3, 1.0 / 3}},
      {"no gains kept: the trees' own shares", 0.0, "gain", {0.5, 0.5}},
      {"no gains kept: splits still count", 0.0, "split", {2.0 / 3, 1.0 / 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const zelm::PartitionTree a = tree({{0, 6.0}, {0, 2.0}}, c.cover);
    const zelm::PartitionTree b = tree({{1, 1.0}}, c.cover);
    const std::vector<double> got = tessel::total_importances({&a, &b}, 2, c.type);
    ASSERT_EQ(got.size(), 2u);
    for (int j = 0; j < 2; ++j) EXPECT_DOUBLE_EQ(got[j], c.expected[j]);
  }
  const zelm::PartitionTree a = tree({{0, 1.0}}, 1.0);
  EXPECT_THROW(tessel::total_importances({&a}, 2, "cover"), std::invalid_argument);
}

TEST(Importances, ReorderedColumnsReorderTheSharesBitForBit) {
  // Shares whose sum rounds differently in different orders: every engine's
  // normaliser must give the importances of reordered columns, reordered.
  const std::vector<std::vector<double>> per_tree = {{0.1, 0.2, 0.3, 0.15, 0.25},
                                                     {1.0 / 3, 1.0 / 7, 0.0, 1.0 / 11, 1.0 / 13},
                                                     {0.7, 0.1, 0.1, 0.06, 0.04}};
  const auto shares = [&](const std::vector<int>& order) {
    std::vector<zelm::PartitionTree> trees(per_tree.size());
    std::vector<const zelm::PartitionTree*> list;
    for (std::size_t t = 0; t < trees.size(); ++t) {
      for (int j : order) trees[t].feature_importances.push_back(per_tree[t][j]);
      list.push_back(&trees[t]);
    }
    return tessel::normalised_importances(list, order.size());
  };
  std::vector<int> order = {0, 1, 2, 3, 4};
  const std::vector<double> reference = shares(order);
  do {
    std::vector<double> expected;
    for (int j : order) expected.push_back(reference[j]);
    EXPECT_EQ(shares(order), expected)
        << "order " << order[0] << order[1] << order[2] << order[3] << order[4];
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(Importances, BothEnginesShareOutTheSameWayWhateverTheUnitsOfY) {
  // Gains scale with y squared; the shares must not. At 2^-40 the summed gains
  // of a tree are far below 1e-12, yet each tree still carries a share of 1.
  // On the plain path a power-of-two scale of y scales every gain exactly.
  const MatrixXd X = grid(200, 3);
  VectorXd y = X.col(0).array().sin() + 0.3 * X.col(2).array();
  const tessel::TesselConfig c = plain(3, 5);
  std::vector<double> reference;
  for (int k : {0, -40, 40}) {
    SCOPED_TRACE(k);
    tessel::TesselRegressor m(c);
    m.fit_boosting(X, y * std::ldexp(1.0, k));
    const std::vector<double> imp = m.feature_importances();
    if (reference.empty()) reference = imp;
    EXPECT_EQ(imp, reference);
    EXPECT_NEAR(std::accumulate(imp.begin(), imp.end(), 0.0), 1.0, 1e-12);
  }
  MatrixXd Y(200, 2);
  Y.col(0) = (y.array() > 0).cast<double>();
  Y.col(1) = 1.0 - Y.col(0).array();
  tessel::TesselMulticlassClassifier mc(plain(0, 5));
  mc.fit(X, Y, VectorXd());
  const std::vector<double> imp = mc.feature_importances_multi();
  EXPECT_NEAR(std::accumulate(imp.begin(), imp.end(), 0.0), 1.0, 1e-12);
}

TEST(ZeroColumns, AGeometryFitSaysWhatTheGeometryModelSays) {
  struct Case {
    int d_geom_threshold;
    const char* message;
  };
  for (const Case c : {Case{0, "Need at least 1 feature"}, Case{2, "X has no columns"}}) {
    tessel::TesselRegressor m(plain(c.d_geom_threshold, 3));
    try {
      m.fit_boosting(MatrixXd(5, 0), VectorXd::Zero(5));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_FALSE(m.is_fitted);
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

TEST(MissingValues, InfinityIsRefusedWhereNaNIsAccepted) {
  // NaN marks a missing value on both paths; ±inf is refused by every call
  // that reads X, with the same message, and a fitted model keeps answering.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  MatrixXd X = grid(80, 3);
  X(5, 0) = X(9, 2) = nan;
  const VectorXd y = grid(80, 1).col(0);
  MatrixXd bad = grid(10, 3);
  bad(2, 1) = -inf;
  const std::string message =
      "X contains infinite values (row 2, column 1); a missing value must be NaN";
  for (const int d_geom : {3, 0}) {
    tessel::TesselRegressor m(plain(d_geom, 5));
    m.fit_boosting(X, y);
    const VectorXd before = m.predict_raw(X);
    EXPECT_FALSE(before.hasNaN());
    std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"fit", [&] { m.fit_boosting(bad, y.head(10)); }},
        {"predict_raw", [&] { m.predict_raw(bad); }},
        {"add_round_outputs",
         [&] {
           MatrixXd scores = MatrixXd::Zero(10, 1);
           m.add_round_outputs(bad, 0, scores);
         }},
    };
    if (d_geom == 0) {
      calls.push_back({"apply", [&] { m.apply(bad); }});
      calls.push_back({"to_z", [&] { m.to_z(bad); }});
    }
    for (const auto& [what, call] : calls) {
      try {
        call();
        ADD_FAILURE() << what << " accepted an infinity";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), message) << what;
      }
    }
    EXPECT_EQ(m.predict_raw(X), before);
  }
}

// Raw scores rebuilt round by round from one-tree forests: what predictions
// must equal whether they walk the cached forest or one of their own.
MatrixXd staged_scores(const tessel::TesselBase& m, const MatrixXd& X) {
  MatrixXd scores = m.start_scores().replicate(X.rows(), 1);
  for (int r = 0; r < m.rounds_kept(); ++r) m.add_round_outputs(X, r, scores);
  return scores;
}

TEST(PredictionForest, FittedLoadedAndEditedModelsPredictTheirOwnTrees) {
  const MatrixXd X = fixtures::wavy(120, 3);
  const VectorXd y = X.col(0) + X.col(1).cwiseAbs();
  for (const int d_geom : {5, 0}) {  // plain, then geometry path
    tessel::TesselRegressor m(plain(d_geom, 12));
    m.fit_boosting(X, y);
    EXPECT_EQ(MatrixXd(m.predict_raw(X)), staged_scores(m, X)) << d_geom;

    tessel::TesselRegressor loaded;
    tessel::load_model(tessel::save_model(m), loaded);
    EXPECT_EQ(loaded.predict_raw(X), m.predict_raw(X)) << d_geom;

    // A copy holds its trees elsewhere; trees cut or added by hand are noticed.
    const tessel::TesselRegressor copy = m;
    EXPECT_EQ(copy.predict_raw(X), m.predict_raw(X)) << d_geom;
    const VectorXd first_five = m.predict_from_trees(X, 5);
    m.trees.resize(5);
    EXPECT_EQ(m.predict_raw(X), first_five) << d_geom;
    m.trees.push_back(m.trees[0]);
    EXPECT_EQ(MatrixXd(m.predict_raw(X)), staged_scores(m, X)) << d_geom;
    m.rebuild_forests();
    EXPECT_EQ(MatrixXd(m.predict_raw(X)), staged_scores(m, X)) << d_geom;
  }

  MatrixXd Y = MatrixXd::Zero(120, 3);
  for (int i = 0; i < 120; ++i) Y(i, (i * 7) % 3) = 1.0;
  tessel::TesselMulticlassClassifier mc(plain(0, 6));
  mc.fit(X, Y, VectorXd());
  EXPECT_EQ(mc.predict_raw_multi(X), staged_scores(mc, X));
  tessel::TesselMulticlassClassifier mc_loaded;
  tessel::load_model(tessel::save_model(mc), mc_loaded);
  EXPECT_EQ(mc_loaded.predict_raw_multi(X), mc.predict_raw_multi(X));
  MatrixXd two_rounds = mc.start_scores().replicate(X.rows(), 1);
  for (int r = 0; r < 2; ++r) mc.add_round_outputs(X, r, two_rounds);
  mc.class_trees[1].resize(2);
  EXPECT_EQ(mc.predict_raw_multi(X).col(1), two_rounds.col(1));
}

TEST(ZeroWeights, RowsOfWeightZeroAreCheckedOnlyForWhatEveryRowMustBe) {
  // A zero-weight row trains as a row never given: even values no kept row
  // may hold (beyond 1e100) pass, while an infinity anywhere is refused.
  const MatrixXd X = grid(60, 2);
  const VectorXd y = X.col(0);
  MatrixXd X_extra(61, 2);
  X_extra << X, 1e200, 0.0;
  VectorXd y_extra(61);
  y_extra << y, -1e200;
  VectorXd w = VectorXd::Ones(61);
  w[60] = 0.0;
  for (const int d_geom : {5, 0}) {
    tessel::TesselRegressor given(plain(d_geom, 8));
    given.fit_boosting(X_extra, y_extra, tessel::EarlyStopping(), w);
    tessel::TesselRegressor kept(plain(d_geom, 8));
    kept.fit_boosting(X, y);
    EXPECT_EQ(given.predict_raw(X), kept.predict_raw(X)) << d_geom;
    X_extra(60, 1) = std::numeric_limits<double>::infinity();
    fixtures::expect_throw_with<std::invalid_argument>(
        [&] { given.fit_boosting(X_extra, y_extra, tessel::EarlyStopping(), w); },
        "X contains infinite values (row 60, column 1); a missing value must be NaN");
    X_extra(60, 1) = 0.0;
  }
}

// The geometry a plain-path fit keeps: one model fitted on the rows trained on
// against the final ensemble's refit labels, its z space weighted by the fit's
// (relative) weights, seeded as a geometry path's first model; its queries only.
template <class Engine>
void expect_plain_geometry(Engine& m, const MatrixXd& X, const VectorXd& y, const VectorXd& w) {
  m.fit_boosting(X, y, tessel::EarlyStopping(), w);
  zelm::Zelm expected(tessel::geometry_config(m.config, 0, m.n_threads));
  expected.fit(X, m.refit_labels(y, m.predict_raw(X)), std::nullopt, tessel::relative_weights(w));
  const MatrixXd Q = grid(30, static_cast<int>(X.cols())).array() * 0.7;
  EXPECT_EQ(m.to_z(Q), expected.to_z(Q));
  EXPECT_EQ(m.apply(Q), expected.apply(Q));
  EXPECT_EQ(m.to_z(X), expected.X_z);
  EXPECT_EQ(m.apply(X), expected.partition_ids);
  // Only the queries' parts are kept: nothing as large as the rows.
  EXPECT_EQ(m.X_z.size(), 0);
  EXPECT_EQ(m.partition_ids.size(), 0);
  EXPECT_EQ(m.geometry->X_train.size(), 0);
  EXPECT_EQ(m.geometry->X_z.size(), 0);
}

TEST(PlainPath, KeepsAGeometryOfTheRowsAgainstTheFinalRefitLabels) {
  const MatrixXd X = grid(90, 3);
  const VectorXd y = X.col(0).array().sin() + 0.2 * X.col(1).array();
  VectorXd w(90);
  for (int i = 0; i < 90; ++i) w[i] = 1.0 + (i % 4);
  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weighted" : "unweighted");
    const VectorXd weights = weighted ? w : VectorXd();
    tessel::TesselRegressor regressor(plain(3, 6));
    expect_plain_geometry(regressor, X, y, weights);
    tessel::TesselConfig c = plain(3, 6);
    c.loss = "absolute_error";  // refits see y - raw rather than signs
    tessel::TesselRegressor absolute(c);
    expect_plain_geometry(absolute, X, y, weights);
    tessel::TesselClassifier classifier(plain(3, 6));
    expect_plain_geometry(classifier, X, VectorXd((y.array() > 0).cast<double>()), weights);
  }
}

TEST(PlainPath, FitsItsGeometryOnASampleOfManyRows) {
  // Up to kPlainGeometryRows rows all serve; beyond, a seeded sample of them.
  EXPECT_TRUE(tessel::plain_geometry_rows(tessel::kPlainGeometryRows, 7).empty());
  const Eigen::Index n = tessel::kPlainGeometryRows + 1000;
  const std::vector<Eigen::Index> rows = tessel::plain_geometry_rows(n, 7);
  ASSERT_EQ(static_cast<Eigen::Index>(rows.size()), tessel::kPlainGeometryRows);
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
  EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end()), rows.end());  // no row twice
  EXPECT_GE(rows.front(), 0);
  EXPECT_LT(rows.back(), n);
  EXPECT_EQ(rows, tessel::plain_geometry_rows(n, 7));
  EXPECT_NE(rows, tessel::plain_geometry_rows(n, 8));

  const MatrixXd X = grid(static_cast<int>(n), 2);
  const VectorXd y = X.col(0).array().sin() + 0.2 * X.col(1).array();
  tessel::TesselConfig c = plain(2, 4);
  c.random_state = 7;
  tessel::TesselRegressor m(c);
  m.fit_boosting(X, y);
  zelm::Zelm expected(tessel::geometry_config(m.config, 0, m.n_threads));
  const VectorXd labels = m.refit_labels(y, m.predict_raw(X));
  expected.fit(X(rows, Eigen::all), labels(rows), std::nullopt, VectorXd());
  const MatrixXd Q = grid(30, 2).array() * 0.7;
  EXPECT_EQ(m.to_z(Q), expected.to_z(Q));
  EXPECT_EQ(m.apply(Q), expected.apply(Q));
}

TEST(PlainPath, ReplacesTheGeometryOfAnEarlierFitOrKeepsNoneWithOneRow) {
  tessel::TesselRegressor m(plain(2, 3));
  const MatrixXd wide = grid(60, 5);
  m.fit_boosting(wide, wide.col(0));  // five columns: the geometry path
  ASSERT_EQ(m.to_z(wide).cols(), 5);
  const MatrixXd X = grid(60, 2);
  m.fit_boosting(X, X.col(1));
  EXPECT_EQ(m.to_z(X).cols(), 2);
  EXPECT_EQ(m.X_z.size(), 0);  // the geometry path's rows are gone too
  // One row has no spread to whiten: the fit trains and keeps no geometry.
  m.fit_boosting(X.topRows(1), X.col(1).head(1));
  EXPECT_TRUE(m.is_fitted);
  EXPECT_EQ(m.geometry, nullptr);
  for (const auto& query :
       {std::function<void()>([&] { m.apply(X); }), std::function<void()>([&] { m.to_z(X); })}) {
    try {
      query();
      ADD_FAILURE() << "answered without geometry";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "No geometry state: re-fit the model.");
    }
  }
}

}  // namespace
