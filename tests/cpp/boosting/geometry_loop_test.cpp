/*
 * Runs the regressor's boosting loop on small generated inputs and reads the outcome from the
 * public fields of the fitted model. A fit draws a training set, grows trees, and at each refit
 * point may test for convergence and draw again, so the tree count and trace lengths show which
 * path was taken. The convergence rule is also called directly with hand-made residuals.
 * Predictions are compared exactly, so the scores kept during a fit must equal those computed
 * afresh from the trees.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "boosting/tessel_base.hpp"
#include "fixtures.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using tessel::TesselConfig;

using fixtures::wavy;

// Computes sin(2 * x0) + x1, so X needs at least two columns, and a NaN in either one makes that
// row's label NaN.
VectorXd labels(const MatrixXd& X) { return (X.col(0).array() * 2.0).sin().matrix() + X.col(1); }

// An interval of 0 means no refit points. Fields not set here keep their defaults, so a test that
// needs block mode or a tolerance sets it on the returned copy.
TesselConfig loop_config(int rounds, int interval) {
  TesselConfig c;
  c.n_rounds = rounds;
  c.refit_interval = interval;
  c.noise_guard = false;  // every refit point resamples
  return c;
}

TEST(ConvergenceTest, StopsOnTheRelativeDropOverTwoRefitsWhateverTheUnits) {
  struct Case {
    const char* what;
    double tol;
    std::vector<double> residuals;  // mean residual at each refit point
    std::vector<bool> stops;        // the answer at each point
  };
  // The first two points cannot stop because no value from two refits ago exists yet. At the
  // third, (1.0 - 0.875) / 1.0 = 0.125 is compared strictly with tol. In the four-point case 10 to
  // 5 is a drop of 50% and goes on, while 1 to 4 is a rise and stops; comparing with the previous
  // point would instead stop at 5.
  const std::vector<Case> cases = {
      {"a drop of 12.5% over two refits is below 25%", 0.25, {1.0, 0.5, 0.875}, {0, 0, 1}},
      {"and not below 10%", 0.1, {1.0, 0.5, 0.875}, {0, 0, 0}},
      {"a drop of exactly tol goes on", 0.125, {1.0, 0.5, 0.875}, {0, 0, 0}},
      {"a rise stops", 0.01, {1.0, 0.5, 1.5}, {0, 0, 1}},
      {"compares with two refits ago, not one", 0.1, {10.0, 1.0, 5.0, 4.0}, {0, 0, 0, 1}},
      {"zero residuals two refits ago stop", 0.05, {0.0, 0.0, 0.0}, {0, 0, 1}},
      {"a zero after a non-zero goes on", 0.05, {1.0, 0.5, 0.0}, {0, 0, 0}},
      {"no tolerance: never stops, nothing recorded", 0.0, {1.0, 1.0, 1.0}, {0, 0, 0}},
      {"a NaN tolerance counts as none", std::nan(""), {1.0, 1.0, 1.0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Scaling by a power of two is exact here, so the ratios keep their bits and any absolute
    // threshold inside the rule would change an answer.
    for (int k : {-70, 0, 70}) {
      SCOPED_TRACE(std::string(c.what) + ", residuals scaled by 2^" + std::to_string(k));
      // The trace carries state between the calls for one sequence, so each scale needs a new one.
      std::vector<double> trace;
      for (std::size_t t = 0; t < c.residuals.size(); ++t) {
        const double r = std::ldexp(c.residuals[t], k);
        EXPECT_EQ(tessel::convergence_reached(c.tol, trace, r), c.stops[t]) << "point " << t;
      }
      EXPECT_EQ(trace.size(), c.tol > 0 ? c.residuals.size() : 0u);
    }
  }
}

TEST(GeometryPath, OneRefitForTenRoundsEveryFive) {
  tessel::TesselRegressor m(loop_config(10, 5));
  const MatrixXd X = wavy(300, 3);
  m.fit_boosting(X, labels(X));
  EXPECT_EQ(m.trees.size(), 10u);
  EXPECT_EQ(m.rho_trace.size(), 1u);  // one refit point, after the fifth tree
  // -1 means the fit ended without a convergence stop.
  EXPECT_EQ(m.convergence_round, -1);
  ASSERT_TRUE(m.geometry);
  EXPECT_EQ(m.X_z, m.geometry->X_z);
  EXPECT_EQ(m.partition_ids, m.geometry->partition_ids);
  EXPECT_EQ(m.train_predictions, m.predict_raw(X));
}

TEST(GeometryPath, NoRefitsWithoutAnInterval) {
  tessel::TesselRegressor m(loop_config(30, 0));
  const MatrixXd X = wavy(300, 3);
  m.fit_boosting(X, labels(X));
  EXPECT_EQ(m.trees.size(), 30u);
  EXPECT_TRUE(m.rho_trace.empty());
  EXPECT_TRUE(m.convergence_trace.empty());
}

TEST(GeometryPath, ConvergenceFiresAtTheThirdRefitPointWhenNothingImproves) {
  // With a learning rate too small to move any score the residuals never
  // change, so the relative decrease is 0 at the first point where the test can run.
  TesselConfig c = loop_config(100, 10);
  c.learning_rate = std::numeric_limits<double>::denorm_min();
  c.convergence_tol = 1e-6;
  tessel::TesselRegressor m(c);
  const MatrixXd X = wavy(300, 3);
  m.fit_boosting(X, labels(X));
  // Refit points fall after trees 10, 20 and 30. The round is counted in trees, so it matches the
  // number of trees kept.
  EXPECT_EQ(m.convergence_round, 30);
  EXPECT_EQ(m.trees.size(), 30u);
  EXPECT_EQ(m.convergence_trace.size(), 3u);
}

// The first draw comes before any round, so a model without trees still has a geometry and
// predicts base_score for each row.
TEST(GeometryPath, ZeroRoundsResamplesOnce) {
  tessel::TesselRegressor m(loop_config(0, 5));
  const MatrixXd X = wavy(200, 2);
  m.fit_boosting(X, labels(X));
  EXPECT_TRUE(m.is_fitted);
  EXPECT_TRUE(m.trees.empty());
  EXPECT_GT(m.n_init_reduced, 0);
  EXPECT_EQ(m.predict_raw(X), VectorXd::Constant(200, m.base_score));
}

TEST(GeometryPath, BlockModeRotatesBlocksAndKeepsTheLastBlocksModel) {
  TesselConfig c = loop_config(40, 10);
  c.sample_block_n = 100;
  tessel::TesselRegressor m(c);
  const MatrixXd X = wavy(350, 3);
  m.fit_boosting(X, labels(X));
  EXPECT_EQ(m.trees.size(), 40u);
  EXPECT_EQ(m.X_z.rows(), 100);  // the geometry of the last block only
  // Predictions cover all 350 rows although the geometry holds one block of 100.
  EXPECT_EQ(m.train_predictions.size(), 350);
  EXPECT_TRUE(m.rho_trace.empty());  // every refit point switches blocks and fits anew
}

TEST(GeometryPath, ReproducibleAndIndependentOfEarlierFits) {
  TesselConfig c = loop_config(30, 10);
  const MatrixXd X = wavy(250, 4);
  tessel::TesselRegressor a(c), b(c);
  // This fit on other data, with another row count, must leave no trees, trace or random state
  // behind for the next one.
  a.fit_boosting(wavy(120, 4), labels(wavy(120, 4)));
  a.fit_boosting(X, labels(X));
  b.fit_boosting(X, labels(X));
  EXPECT_EQ(a.predict_raw(X), b.predict_raw(X));
  EXPECT_EQ(a.rho_trace, b.rho_trace);
}

TEST(GeometryPath, RefitsAcceptKeptRowsWithHolesAndDrawCompleteRows) {
  // The kept real rows carry their missing values into the training set; only
  // a non-finite synthetic row may reject a draw. targets_from_gradients runs
  // once per accepted refit.
  struct CountingLoss : tessel::SquaredError {
    mutable int accepted = 0;
    Eigen::MatrixXd targets_from_values(const Eigen::MatrixXd& values,
                                        const MatrixRef& scores) const override {
      // Counts the call and forwards it unchanged, so counting does not alter the fit. The counter
      // is mutable because the loss is held as const.
      ++accepted;
      return SquaredError::targets_from_values(values, scores);
    }
  };
  struct CountingRegressor : tessel::TesselRegressor {
    using TesselRegressor::TesselRegressor;
    std::shared_ptr<const CountingLoss> counting = std::make_shared<const CountingLoss>();
    // Returns the same object at each call; a new loss per call would lose the count.
    std::shared_ptr<const tessel::Loss> loss() const override { return counting; }
  };
  const MatrixXd complete = wavy(300, 3);
  MatrixXd X = complete;
  for (Eigen::Index i = 0; i < X.rows(); i += 4) X(i, 1) = std::nan("");
  CountingRegressor m(loop_config(20, 5));
  // Labels come from the complete matrix, since the holes in column 1 would otherwise turn into
  // NaN labels.
  m.fit_boosting(X, labels(complete));
  // Refit points fall after trees 5, 10 and 15. Tree 20 is the last, so no refit follows it.
  EXPECT_EQ(m.counting->accepted, 3);
  EXPECT_FALSE(m.X_z.hasNaN());
  EXPECT_FALSE(m.train_predictions.hasNaN());
  EXPECT_EQ(m.train_predictions, m.predict_raw(X));
}

}  // namespace
