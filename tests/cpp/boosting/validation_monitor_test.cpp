/*
 * Checks early stopping on held-out rows, first its two rules on short hand-written score lists,
 * then whole fits that must obey them. Scores are better when higher, and entry 0 is the value
 * before any round, so an index into the list is also a number of rounds. no_recent_improvement
 * decides when a fit ends and best_round how many rounds it keeps; the fit tests apply both to the
 * recorded validation scores and recompute the kept score from predictions. The last test covers
 * the shape checks on the held-out data.
 */
#include "boosting/validation_monitor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "boosting/tessel_base.hpp"
#include "fixtures.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Seeded noise in [-1, 1); only invariants are checked on it, never stored numbers.
VectorXd noise(int n) {
  // The C++ standard fixes the output of mt19937 for a given seed, so the values are the same on
  // every platform. Dividing the 32-bit draw by 2^31 gives [0, 2): a draw of 0 becomes -1 and 2^31
  // becomes 0.
  std::mt19937 gen(11);
  VectorXd e(n);
  for (int i = 0; i < n; ++i) e[i] = static_cast<double>(gen()) / 2147483648.0 - 1.0;
  return e;
}

// The reference is the score n places before the last, and a gain must exceed it by more than tol.
// With -1.0, -0.49, -0.6, n = 2 and tol = 0.5 the bar is -0.5; -0.49 clears it, so the fit goes
// on. Comparisons with NaN are false, so a NaN on either side counts as no gain.
TEST(NoRecentImprovementTest, ComparesTheLastScoresWithTheOneBeforeThem) {
  struct Case {
    const char* what;
    std::vector<double> scores;
    int n;
    double tol;
    bool stops;
  };
  const std::vector<Case> cases = {
      {"too few scores never stop", {-1.0, -1.0}, 2, 0.0, false},
      {"a flat curve stops once n + 1 scores exist", {-1.0, -1.0, -1.0}, 2, 0.0, true},
      {"one gain among the last n goes on", {-3.0, -3.0, -2.0}, 2, 0.0, false},
      {"a gain of exactly tol is no gain", {-1.0, -0.5, -0.5}, 2, 0.5, true},
      {"a gain just above tol goes on", {-1.0, -0.49, -0.6}, 2, 0.5, false},
      {"an earlier peak does not count: only the reference n back",
       {-0.1, -2.0, -1.5, -1.2},
       2,
       0.0,
       false},
      {"a rise then a fall stops", {-2.0, -1.0, -1.5, -1.6, -1.7}, 3, 0.0, true},
      {"only the last n + 1 scores matter", {-9.0, -1.0, -1.0, -1.0}, 2, 0.0, true},
      {"a NaN score is no gain", {-1.0, kNaN, kNaN}, 2, 0.0, true},
      {"a NaN reference lets nothing count as a gain", {kNaN, -1.0, -0.5}, 2, 0.0, true},
      {"n = 1 stops at the first round without gain", {-2.0, -1.0, -1.0}, 1, 0.0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tessel::no_recent_improvement(c.scores, c.n, c.tol), c.stops) << c.what;
  }
}

TEST(BestRoundTest, KeepsTheFewestRoundsAmongTheHighestScores) {
  struct Case {
    const char* what;
    std::vector<double> scores;
    int best;
  };
  // A NaN at the start needs care: no number compares greater than NaN, so a plain search for the
  // maximum that began there would stay at 0 instead of reaching 2.
  const std::vector<Case> cases = {
      {"the start value alone", {-1.0}, 0},
      {"the highest score", {-3.0, -1.0, -2.0}, 1},
      {"a tie keeps the earlier round", {-3.0, -1.0, -1.0}, 1},
      {"nothing beats the start value", {-1.0, -2.0, -3.0}, 0},
      {"a NaN start is passed over", {kNaN, -2.0, -1.0}, 2},
      {"a NaN round never wins", {-2.0, kNaN, -3.0}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(tessel::best_round(c.scores), c.best) << c.what;
}

// The monitor's running validation scores are the predictions of the kept
// rounds, and the fit ends exactly where the rule first fires.
TEST(ValidationMonitorTest, StopsWhereTheRuleFiresAndKeepsTheBestRound) {
  struct Case {
    const char* what;
    int d_geom_threshold;  // 0: geometry path
  };
  // X has 2 columns, so a threshold of 2 selects the plain path and 0 the geometry path.
  for (const Case c : {Case{"plain path", 2}, Case{"geometry path", 0}}) {
    const MatrixXd X = fixtures::wavy(240, 2);
    VectorXd y = (3.0 * X.col(0)).array().sin().matrix();
    y += noise(240);  // heavy noise overfits quickly
    tessel::TesselConfig cfg;
    cfg.n_rounds = 400;
    cfg.learning_rate = 0.5;
    cfg.refit_interval = 7;
    cfg.d_geom_threshold = c.d_geom_threshold;
    tessel::EarlyStopping stopping;
    stopping.enabled = true;
    // The last 80 of the 240 rows are held out and the first 160 are trained on, so the two sets
    // do not overlap.
    stopping.X = X.bottomRows(80);
    stopping.Y = y.tail(80);
    stopping.n_iter_no_change = 5;
    tessel::TesselRegressor model(cfg);
    model.fit_boosting(X.topRows(160), y.head(160), stopping);

    const std::vector<double>& v = model.validation_score;
    // A full run would record 401 scores, the start and 400 rounds; fewer means that the fit
    // stopped early.
    ASSERT_LT(v.size(), 401u) << c.what;
    EXPECT_TRUE(tessel::no_recent_improvement(v, 5, stopping.tol)) << c.what;
    // Without the last score the rule must stay silent, which shows that the fit did not run a
    // round past the point where it fired.
    const std::vector<double> before(v.begin(), v.end() - 1);
    EXPECT_FALSE(tessel::no_recent_improvement(before, 5, stopping.tol)) << c.what;
    EXPECT_EQ(model.train_score.size(), v.size()) << c.what;
    EXPECT_EQ(model.rounds_kept(), tessel::best_round(v)) << c.what;
    const VectorXd kept = model.predict_raw(stopping.X);
    // The recorded score is the negative of half the mean squared error, hence the minus sign in
    // the next check. The tolerance leaves room for rounding between scores summed round by round
    // and a fresh prediction.
    const double half_mse = 0.5 * (stopping.Y.col(0) - kept).squaredNorm() / 80.0;
    EXPECT_NEAR(-v[static_cast<std::size_t>(model.rounds_kept())], half_mse, 1e-12) << c.what;
  }
}

TEST(ValidationMonitorTest, AScorerReplacesTheLossAndDecidesTheKeptRound) {
  const MatrixXd X = fixtures::wavy(240, 2);
  VectorXd y = (3.0 * X.col(0)).array().sin().matrix();
  y += noise(240);
  tessel::TesselConfig cfg;
  cfg.n_rounds = 400;
  cfg.learning_rate = 0.5;
  cfg.d_geom_threshold = 2;
  tessel::EarlyStopping stopping;
  stopping.enabled = true;
  stopping.X = X.bottomRows(80);
  stopping.Y = y.tail(80);
  stopping.n_iter_no_change = 5;
  // Negative mean absolute error, on whichever rows it is handed.
  const VectorXd y_train = y.head(160);
  const VectorXd y_val = y.tail(80);
  int calls = 0;
  tessel::TesselRegressor model(cfg);
  // Must be set before fit_boosting. It captures the targets and the counter by reference, so they
  // have to outlive the fit. The flag tells which rows the scores belong to, and the error is
  // negated because higher must mean better.
  model.stopping_scorer = [&](bool validation, const MatrixXd& scores) {
    ++calls;
    const VectorXd& target = validation ? y_val : y_train;
    return -(target - scores.col(0)).cwiseAbs().mean();
  };
  model.fit_boosting(X.topRows(160), y.head(160), stopping);

  const std::vector<double>& v = model.validation_score;
  EXPECT_EQ(calls, static_cast<int>(2 * v.size()));  // both sets, every round and the start
  EXPECT_TRUE(tessel::no_recent_improvement(v, 5, stopping.tol));
  EXPECT_EQ(model.rounds_kept(), tessel::best_round(v));
  const VectorXd kept = model.predict_raw(stopping.X);
  // The list holds the scorer's own value, so it is compared as it is, without the sign change
  // that the loss needs.
  EXPECT_NEAR(v[static_cast<std::size_t>(model.rounds_kept())], -(y_val - kept).cwiseAbs().mean(),
              1e-12);
}

TEST(ValidationMonitorTest, RefusesHeldOutRowsThatDoNotFitTheData) {
  struct Case {
    const char* what;
    Eigen::Index x_cols, y_rows, y_cols;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a column too many", 3, 10, 1, "X_val has 3 columns but X has 2"},
      {"a row missing in y", 2, 9, 1, "y_val has shape (9, 1) but X_val has 10 rows"},
      {"two outputs for one", 2, 10, 2, "y_val has shape (10, 2)"},
  };
  // Each case breaks one shape, and the held-out X always has 10 rows.
  for (const Case& c : cases) {
    tessel::EarlyStopping s;
    s.enabled = true;
    s.X = MatrixXd::Zero(10, c.x_cols);
    s.Y = MatrixXd::Zero(c.y_rows, c.y_cols);
    try {
      // The 2 and the 1 are the column count of X and the number of outputs that the held-out data
      // must match.
      tessel::check_early_stopping(s, 2, 1);
      ADD_FAILURE() << c.what;
    } catch (const std::invalid_argument& e) {
      // Looks for the text anywhere in the message, so an expected string may be just a part of
      // it.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
