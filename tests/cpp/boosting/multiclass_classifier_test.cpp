#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "boosting/tessel_base.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;
using tessel::TesselConfig;
using tessel::TesselMulticlassClassifier;

// Overlapping classes: the label is the argmax of K noisy linear scores.
struct Data {
  MatrixXd X;
  MatrixXd Y;
};

Data make_data(int n, int d, int K, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  Data data{MatrixXd(n, d), MatrixXd::Zero(n, K)};
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < d; ++j) data.X(i, j) = normal(gen);
    int best = 0;
    double best_score = -std::numeric_limits<double>::infinity();
    for (int k = 0; k < K; ++k) {
      const double score = data.X(i, k % d) * (k % 2 == 0 ? 1.0 : -1.0) + 0.5 * normal(gen);
      if (score > best_score) {
        best_score = score;
        best = k;
      }
    }
    data.Y(i, best) = 1.0;
  }
  return data;
}

// The naive twins of the loop below grow trees of mean leaves.
TesselConfig small_config(int rounds) {
  TesselConfig c;
  c.n_rounds = rounds;
  c.refit_interval = 4;
  c.leaf_values = "gradient";
  c.l2_regularization = 0.0;
  return c;
}

MatrixXd take_rows(const MatrixXd& M, const VectorXi& rows) {
  MatrixXd out(rows.size(), M.cols());
  for (Eigen::Index i = 0; i < rows.size(); ++i) out.row(i) = M.row(rows[i]);
  return out;
}

double sigmoid(double t) { return 1.0 / (std::exp(-t) + 1.0); }

// Naive twin of the multiclass loop outside block mode, for configurations
// where neither the noise guard nor the convergence test fires, written from the recipe: shared
// resampling, one logistic tree per class and round with seed offset r*K + k, targets of a new
// training set from the active gradients plus the logistic of the scores.
// Returns the trees of each class. seed_offset(r, K, k) overrides the seed
// rule; the binner is fitted on binner_rows when given (block mode), else on X.
std::vector<std::vector<TesselMulticlassClassifier::WeakLearner>> naive_fit(
    const TesselConfig& cfg, const MatrixXd& X, const MatrixXd& Y,
    int (*seed_offset)(int r, int K, int k) = nullptr, const MatrixXd* binner_rows = nullptr) {
  const int n = static_cast<int>(X.rows());
  const int K = static_cast<int>(Y.cols());
  TesselMulticlassClassifier h(cfg);  // a helper for resampling, labels and trees
  h.binner.fit(binner_rows ? *binner_rows : X, cfg.n_bins);
  h.bin_edges = h.binner.edges;
  h.feature_indices.resize(X.cols());
  std::iota(h.feature_indices.begin(), h.feature_indices.end(), 0);

  VectorXd init(K);
  for (int k = 0; k < K; ++k) init[k] = tessel::clipped_logit(Y.col(k).mean());
  MatrixXd A = init.transpose().replicate(n, 1);
  std::vector<std::vector<TesselMulticlassClassifier::WeakLearner>> trees(K);

  auto scores_of = [&](const MatrixXd& Q) {
    MatrixXd R = init.transpose().replicate(Q.rows(), 1);
    for (int k = 0; k < K; ++k)
      for (const auto& wl : trees[k]) R.col(k) += wl.learning_rate * wl.tree.predict(Q);
    return R;
  };

  std::shared_ptr<zelm::Zelm> model;
  MatrixXd Xt, T, S;
  // Draws a new training set with per-active-row values V (b x K) as targets.
  auto resample = [&](const VectorXd& labels, int round, const MatrixXd& V) {
    tessel::TesselBase::ResampleResult res = h.do_resample(X, labels, round, model);
    Xt = res.X;
    const VectorXi& kept = res.reduced_indices;
    const int n_kept = static_cast<int>(kept.size());
    T = MatrixXd(Xt.rows(), K);
    for (int i = 0; i < n_kept; ++i) T.row(i) = V.row(kept[i]);
    S = MatrixXd(Xt.rows(), K);
    for (int i = 0; i < n_kept; ++i) S.row(i) = A.row(kept[i]);
    if (res.n_synthetic > 0) {
      const MatrixXd Zs = model->to_z(Xt.bottomRows(res.n_synthetic));
      const MatrixXd Zr = take_rows(model->X_z, kept);
      for (int k = 0; k < K; ++k) {
        T.col(k).tail(res.n_synthetic) = h.knn_assign_y(Zs, Zr, T.col(k).head(n_kept));
      }
      S.bottomRows(res.n_synthetic) = scores_of(Xt.bottomRows(res.n_synthetic));
    }
  };

  resample(Y.col(0), 0, Y);
  S = init.transpose().replicate(Xt.rows(), 1);
  for (int r = 0; r < cfg.n_rounds; ++r) {
    const zelm::BinnedMatrix codes = h.binner.transform(Xt);
    for (int k = 0; k < K; ++k) {
      VectorXd g(Xt.rows());
      for (int i = 0; i < Xt.rows(); ++i) g[i] = T(i, k) - sigmoid(S(i, k));
      auto wl = h.grow_tree(Xt, codes, g, seed_offset ? seed_offset(r, K, k) : r * K + k);
      S.col(k) += wl.learning_rate * wl.tree.predict(Xt);
      A.col(k) += wl.learning_rate * wl.tree.predict(X);
      trees[k].push_back(std::move(wl));
    }
    const int m = r + 1;
    if (m == cfg.n_rounds || cfg.refit_interval <= 0 || m % cfg.refit_interval != 0) continue;
    MatrixXd G(n, K);
    VectorXd q(n);
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      for (int k = 0; k < K; ++k) {
        G(i, k) = Y(i, k) - sigmoid(A(i, k));
        s += G(i, k) * G(i, k);
      }
      q[i] = std::sqrt(s);
    }
    resample(q, m, G);
    for (int i = 0; i < T.rows(); ++i)
      for (int k = 0; k < K; ++k) T(i, k) += sigmoid(S(i, k));
  }
  return trees;
}

// The loop against its naive twin, tree by tree: this pins the shared
// resampling, the per-class targets of kept and synthetic rows, the seed rule
// random_state + r*K + k and the class order within a round.
TEST(MulticlassFit, MatchesTheNaiveLoopTreeByTree) {
  const Data data = make_data(150, 4, 3, 1);
  struct Case {
    int refit_interval;
    double noise_floor;  // the twin has no noise guard; a floor of 0 never fires
    int twin_refit_interval;
  };
  const std::vector<Case> cases = {
      {0, 0.0, 0},  // one training set for every round
      {4, 0.0, 4},  // refits after trees 4 and 8
      {4, 2.0, 0},  // every refit skipped by the noise guard: the first set stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("refit_interval=" + std::to_string(c.refit_interval) +
                 " floor=" + std::to_string(c.noise_floor));
    TesselConfig cfg = small_config(10);
    cfg.refit_interval = c.refit_interval;
    cfg.refit_noise_floor = c.noise_floor;
    cfg.random_state = 5;
    TesselMulticlassClassifier m(cfg);
    m.fit(data.X, data.Y, VectorXd());
    cfg.refit_interval = c.twin_refit_interval;
    const auto expected = naive_fit(cfg, data.X, data.Y);

    ASSERT_EQ(m.class_trees.size(), 3u);
    EXPECT_TRUE(m.trees.empty());
    for (int k = 0; k < 3; ++k) {
      ASSERT_EQ(m.class_trees[k].size(), 10u);
      for (int r = 0; r < 10; ++r) {
        ASSERT_EQ(m.class_trees[k][r].tree.predict(data.X), expected[k][r].tree.predict(data.X))
            << "class " << k << " round " << r;
      }
    }
    // Outside block mode the final active scores are the predictions for X.
    EXPECT_EQ(m.train_predictions_multi, m.predict_raw_multi(data.X));
    EXPECT_EQ(m.X_z.rows(), 150);
    EXPECT_EQ(m.partition_ids.size(), 150);
    EXPECT_EQ(m.train_predictions.size(), 0);
  }
}

// Guards the twin comparison against being vacuous: the single-output rule
// (one seed per round for all classes) grows different trees.
TEST(MulticlassFit, FitBoostingTrainsTheTargetVectorAsOneClass) {
  // The inherited single-target entry trains y as the one column of Y,
  // rather than growing trees on residuals the engine has no loss for.
  const Data data = make_data(150, 4, 2, 5);
  const VectorXd y = data.Y.col(1);
  TesselMulticlassClassifier via_vector(small_config(6));
  via_vector.fit_boosting(data.X, y);
  TesselMulticlassClassifier via_matrix(small_config(6));
  via_matrix.fit(data.X, MatrixXd(y), VectorXd());
  ASSERT_EQ(via_vector.n_classes, 1);
  EXPECT_EQ(via_vector.predict_raw_multi(data.X), via_matrix.predict_raw_multi(data.X));
}

TEST(MulticlassFit, SeedRuleMatters) {
  const Data data = make_data(150, 4, 3, 1);
  TesselConfig cfg = small_config(3);
  TesselMulticlassClassifier m(cfg);
  m.fit(data.X, data.Y, VectorXd());
  const auto one_seed_per_round = naive_fit(cfg, data.X, data.Y, [](int r, int, int) { return r; });
  bool differs = false;
  for (int k = 0; k < 3; ++k)
    for (int r = 0; r < 3; ++r)
      differs |=
          m.class_trees[k][r].tree.predict(data.X) != one_seed_per_round[k][r].tree.predict(data.X);
  EXPECT_TRUE(differs);
}

TEST(MulticlassFit, SameInputsGiveIdenticalResults) {
  const Data data = make_data(120, 5, 4, 2);
  TesselConfig cfg = small_config(12);
  TesselMulticlassClassifier a(cfg), b(cfg);
  a.fit(data.X, data.Y, VectorXd());
  b.fit(data.X, data.Y, VectorXd());
  EXPECT_EQ(a.predict_raw_multi(data.X), b.predict_raw_multi(data.X));
  EXPECT_EQ(a.partition_ids, b.partition_ids);
  EXPECT_EQ(a.feature_importances_multi(), b.feature_importances_multi());
}

// The plain path: every class's trees grow on the rows as given, with no
// resampling, like a single-output plain fit; it still keeps a geometry model
// for the queries and the raw scores of its rows.
TEST(MulticlassFit, PlainPathGrowsOnTheRowsAsGiven) {
  const Data data = make_data(120, 5, 4, 2);
  TesselConfig cfg = small_config(12);
  cfg.d_geom_threshold = 100;
  TesselMulticlassClassifier plain(cfg), again(cfg);
  plain.fit(data.X, data.Y, VectorXd());
  again.fit(data.X, data.Y, VectorXd());
  EXPECT_EQ(plain.predict_raw_multi(data.X), again.predict_raw_multi(data.X));
  EXPECT_EQ(plain.n_init_reduced, 0);
  EXPECT_TRUE(plain.geometry && plain.geometry->fitted);
  EXPECT_EQ(plain.train_predictions_multi, plain.predict_raw_multi(data.X));
}

VectorXi block_rows(const tessel::RowBlocks& blocks) {
  VectorXi rows(blocks.block_size);
  for (int i = 0; i < blocks.block_size; ++i) {
    rows[i] = blocks.perm[blocks.block * blocks.block_size + i];
  }
  return rows;
}

// Block mode: the active scores at the end are those of the block of the last
// switch, in block order, and equal a full prediction of those rows. With a
// noise floor above any modulation every refit is rejected at its block switch,
// so the trees all grow on the first training set, drawn from block 0; its rows
// then no longer index the active block, so their codes must be binned afresh
// (this matters when there are no synthetic rows: expand_ratio < 0).
TEST(MulticlassFit, BlockModeScoresTheCurrentBlock) {
  const Data data = make_data(120, 3, 3, 3);
  struct Case {
    double noise_floor;
    double expand_ratio;
    bool all_rejected;
  };
  const std::vector<Case> cases = {{0.05, 0.0, false}, {2.0, 0.0, true}, {2.0, -1.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("floor=" + std::to_string(c.noise_floor) +
                 " expand_ratio=" + std::to_string(c.expand_ratio));
    TesselConfig cfg = small_config(13);
    cfg.sample_block_n = 40;
    cfg.refit_noise_floor = c.noise_floor;
    cfg.expand_ratio = c.expand_ratio;
    TesselMulticlassClassifier m(cfg);
    m.fit(data.X, data.Y, VectorXd());

    tessel::RowBlocks blocks(120, cfg);
    const VectorXi first_block = block_rows(blocks);
    for (int refit = 0; refit < 3; ++refit) blocks.advance();  // after trees 4, 8 and 12
    const VectorXi rows = block_rows(blocks);
    ASSERT_EQ(m.train_predictions_multi.rows(), 40);
    EXPECT_EQ(m.train_predictions_multi, m.predict_raw_multi(take_rows(data.X, rows)));
    EXPECT_TRUE(m.train_predictions_multi.allFinite());
    EXPECT_EQ(m.X_z.rows(), 40);
    EXPECT_EQ(m.n_train, 120);
    if (!c.all_rejected) continue;

    cfg.refit_interval = 0;
    const auto expected = naive_fit(cfg, take_rows(data.X, first_block),
                                    take_rows(data.Y, first_block), nullptr, &data.X);
    for (int k = 0; k < 3; ++k) {
      for (int r = 0; r < 13; ++r) {
        ASSERT_EQ(m.class_trees[k][r].tree.predict(data.X), expected[k][r].tree.predict(data.X))
            << "class " << k << " round " << r;
      }
    }
  }
}

TEST(MulticlassFit, AbsentClassStartsNearMinus16) {
  Data data = make_data(80, 3, 3, 4);
  for (int i = 0; i < 80; ++i) {
    if (data.Y(i, 2) == 1.0) {
      data.Y(i, 2) = 0.0;
      data.Y(i, 0) = 1.0;
    }
  }
  TesselMulticlassClassifier m(small_config(0));
  m.fit(data.X, data.Y, VectorXd());
  EXPECT_DOUBLE_EQ(m.init_scores[2], std::log(1e-7 / (1 - 1e-7)));
  EXPECT_NEAR(m.init_scores[2], -16.118, 1e-3);
  EXPECT_DOUBLE_EQ(m.init_scores[0], std::log(data.Y.col(0).mean() / (1 - data.Y.col(0).mean())));
  // No trees: every row predicts the start values.
  const MatrixXd R = m.predict_raw_multi(data.X.topRows(2));
  EXPECT_EQ(R.row(1), m.init_scores.transpose());
  EXPECT_EQ(m.base_score, 0.0);
}

// Scores (0, 0) for every row, kept there by a zero learning rate, make the
// first refit point's gradient norms known: rows of class 1 with weights (1, 2)
// have gradients (-0.5, 1.0) and norm sqrt(1.25); rows of class 0 (0.5, -0.5).
TEST(MulticlassFit, WeightedGradientNormsEnterTheConvergenceTrace) {
  const int n = 60;
  Data data = make_data(n, 3, 2, 5);
  data.Y.setZero();
  for (int i = 0; i < n; ++i) data.Y(i, i % 2) = 1.0;
  TesselConfig cfg = small_config(3);
  cfg.learning_rate = std::numeric_limits<double>::denorm_min();  // no score moves
  cfg.refit_interval = 1;
  cfg.convergence_tol = 1e-9;
  TesselMulticlassClassifier m(cfg);
  m.fit(data.X, data.Y, (VectorXd(2) << 1.0, 2.0).finished());
  ASSERT_FALSE(m.convergence_trace.empty());
  EXPECT_NEAR(m.convergence_trace[0], (std::sqrt(1.25) + std::sqrt(0.5)) / 2, 1e-12);

  const VectorXd g1 = tessel::class_gradient(VectorXd::Ones(1), VectorXd::Zero(1), 2.0);
  const VectorXd g0 = tessel::class_gradient(VectorXd::Zero(1), VectorXd::Zero(1), 1.0);
  EXPECT_EQ(g0[0], -0.5);
  EXPECT_EQ(g1[0], 1.0);
  EXPECT_EQ(std::sqrt(g0[0] * g0[0] + g1[0] * g1[0]), std::sqrt(1.25));
}

TEST(MulticlassFit, ClassWeightsOfTheWrongLengthMeanAllOnes) {
  const Data data = make_data(120, 3, 3, 6);
  const TesselConfig cfg = small_config(8);
  TesselMulticlassClassifier ones(cfg), short_weights(cfg), weighted(cfg);
  ones.fit(data.X, data.Y, VectorXd::Ones(3));
  short_weights.fit(data.X, data.Y, VectorXd::Constant(2, 5.0));
  weighted.fit(data.X, data.Y, (VectorXd(3) << 1.0, 3.0, 1.0).finished());
  EXPECT_EQ(short_weights.class_weights, VectorXd::Ones(3));
  EXPECT_EQ(short_weights.predict_raw_multi(data.X), ones.predict_raw_multi(data.X));
  EXPECT_NE(weighted.predict_raw_multi(data.X), ones.predict_raw_multi(data.X));
}

// A constant column offers no threshold, so no tree splits.
TEST(MulticlassImportances, SplitFreeModelsGiveZerosAndFittedOnesSumToOne) {
  Data data = make_data(100, 3, 3, 7);
  TesselMulticlassClassifier never_fitted;
  EXPECT_TRUE(never_fitted.feature_importances_multi().empty());

  TesselMulticlassClassifier m(small_config(6));
  m.fit(data.X, data.Y, VectorXd());
  const std::vector<double> imp = m.feature_importances_multi();
  ASSERT_EQ(imp.size(), 3u);
  EXPECT_NEAR(std::accumulate(imp.begin(), imp.end(), 0.0), 1.0, 1e-12);

  const MatrixXd constant = MatrixXd::Constant(data.X.rows(), 3, 2.5);
  TesselMulticlassClassifier flat(small_config(6));
  flat.fit(constant, data.Y, VectorXd());
  EXPECT_EQ(flat.feature_importances_multi(), std::vector<double>(3, 0.0));
  TesselMulticlassClassifier no_rounds(small_config(0));
  no_rounds.fit(data.X, data.Y, VectorXd());
  EXPECT_EQ(no_rounds.feature_importances_multi(), std::vector<double>(3, 0.0));
}

// Prediction from hand-set start values and no trees.
TesselMulticlassClassifier with_scores(const std::vector<double>& scores) {
  TesselMulticlassClassifier m;
  m.is_fitted = true;
  m.n_classes = static_cast<int32_t>(scores.size());
  m.init_scores = Eigen::Map<const VectorXd>(scores.data(), m.n_classes);
  m.class_trees.resize(scores.size());
  m.feature_indices = {0};
  return m;
}

TEST(MulticlassPredict, SoftmaxAndArgmax) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> scores;
    std::vector<double> proba;  // empty: not checked
    int label;
  };
  const std::vector<Case> cases = {
      {{1000.0, 0.0}, {1.0, 0.0}, 0},  // row maximum subtracted: no overflow
      {{0.0, 1000.0}, {0.0, 1.0}, 1},  //
      {{0.3, 0.3, -1.0}, {}, 0},       // tie keeps the lower class
      {{-1.0, 0.3, 0.3}, {}, 1},       //
      {{2.0}, {1.0}, 0},               // one class
      {{0.0, std::log(3.0)}, {0.25, 0.75}, 1},
      {{nan, 1.0}, {}, 0},  // NaN keeps the earlier class
  };
  const MatrixXd X = MatrixXd::Zero(2, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.scores));
    const TesselMulticlassClassifier m = with_scores(c.scores);
    const MatrixXd P = m.predict_proba_multi(X);
    if (!c.proba.empty()) {
      for (std::size_t k = 0; k < c.proba.size(); ++k) EXPECT_NEAR(P(0, k), c.proba[k], 1e-15);
      EXPECT_NEAR(P.row(1).sum(), 1.0, 1e-15);
    }
    EXPECT_EQ(m.predict_multi(X), VectorXi::Constant(2, c.label));
  }
}

TEST(MulticlassErrors, BadTrainingDataLeavesTheModelAsItWas) {
  const Data data = make_data(60, 3, 3, 8);
  TesselMulticlassClassifier m(small_config(4));
  m.fit(data.X, data.Y, VectorXd());
  const MatrixXd before = m.predict_raw_multi(data.X);

  MatrixXd inf_X = data.X;
  inf_X(3, 1) = -std::numeric_limits<double>::infinity();
  MatrixXd inf_Y = MatrixXd::Zero(60, 2);
  inf_Y(5, 1) = std::numeric_limits<double>::infinity();
  struct Case {
    MatrixXd X, Y;
    std::string message;
  };
  const std::vector<Case> cases = {
      {data.X, MatrixXd(60, 0), "Y has no columns"},
      {data.X, data.Y.topRows(59), "X has 60 rows but Y has 59 rows"},
      {MatrixXd(0, 3), MatrixXd(0, 2), "X has no rows"},
      {MatrixXd(60, 0), data.Y, "Need at least 1 feature"},
      {inf_X, data.Y, "X contains infinite values (row 3, column 1); a missing value must be NaN"},
      {data.X, inf_Y, "Y contains NaN or infinite values"},
  };
  for (const Case& c : cases) {
    try {
      m.fit(c.X, c.Y, VectorXd());
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(m.n_classes, 3);
    EXPECT_EQ(m.predict_raw_multi(data.X), before);
  }

  TesselMulticlassClassifier negative(small_config(-1));
  EXPECT_THROW(negative.fit(data.X, data.Y, VectorXd()), std::invalid_argument);
  EXPECT_FALSE(negative.is_fitted);
  EXPECT_EQ(negative.n_classes, 0);
}

TEST(MulticlassErrors, PredictionNeedsAFitAndTheTrainingColumnCount) {
  const Data data = make_data(60, 3, 2, 9);
  TesselMulticlassClassifier m(small_config(2));
  EXPECT_THROW(
      {
        try {
          m.predict_proba_multi(data.X);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Model not fitted");
          throw;
        }
      },
      std::runtime_error);
  m.fit(data.X, data.Y, VectorXd());
  EXPECT_THROW(m.predict_multi(MatrixXd::Zero(2, 4)), std::invalid_argument);
  EXPECT_THROW(m.predict_raw_multi(MatrixXd::Zero(2, 2)), std::invalid_argument);
  EXPECT_EQ(m.predict_raw_multi(MatrixXd(0, 3)).rows(), 0);

  // A later fit with another class count replaces every per-class field.
  const Data five = make_data(60, 3, 5, 10);
  m.fit(five.X, five.Y, VectorXd());
  EXPECT_EQ(m.predict_proba_multi(five.X).cols(), 5);
  EXPECT_EQ(m.class_trees.size(), 5u);
}

}  // namespace
