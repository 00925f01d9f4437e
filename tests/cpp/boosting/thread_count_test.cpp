// The boosting engine gives the same bits at any thread count: its parallel
// kernels one by one, then whole fits of each engine. Sizes are chosen above the
// thresholds where the steps go parallel. `make tsan` runs this file too.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "boosting/tessel_base.hpp"

namespace tessel {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Counts compared with a separately computed reference. With 3, sizes such as 1000 or 700 rows do
// not divide evenly, so blocks of unequal length are covered too.
const std::vector<int> kThreadCounts = {2, 3, 8};

// Values are drawn row by row from one generator, so the same seed and shape give the same matrix.
// A changed loop order would change the data of each test.
MatrixXd normal_rows(int n, int d, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  MatrixXd X(n, d);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < d; ++j) X(i, j) = normal(gen);
  return X;
}

// Needs at least two columns, since it reads X(i, 1). The sine and the product of two columns give
// the trees curved structure to split on, and the cosine depends on the row number alone, so the
// features do not explain it fully.
VectorXd curved_target(const MatrixXd& X) {
  VectorXd y(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    y[i] = std::sin(2 * X(i, 0)) + X(i, 1) * X(i, X.cols() - 1) + 0.1 * std::cos(7.0 * i);
  }
  return y;
}

// The shapes are compared first because std::equal walks a.size() values and would run past a
// smaller b. Comparing bytes is stricter than ==, as 0.0 and -0.0 differ, yet it lets two NaNs
// with the same bits match.
bool same_bits(const MatrixXd& a, const MatrixXd& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::equal(a.data(), a.data() + a.size(), b.data(),
                    [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; });
}

TEST(ThreadCount, KnnLabelsOfAllColumnsAtOnceMatchOneColumnAtATime) {
  const MatrixXd R = normal_rows(700, 5, 1);
  const MatrixXd Q = normal_rows(1000, 5, 2);  // 16 query blocks, 700 000 pairs
  const MatrixXd Y = normal_rows(700, 3, 3);
  // One scratch matrix goes through each call in turn, so a result that depended on what an
  // earlier call left in it would show up as a mismatch.
  RowMajorMatrixXd scratch;
  MatrixXd one_at_a_time(Q.rows(), Y.cols());
  for (Eigen::Index c = 0; c < Y.cols(); ++c) {
    one_at_a_time.col(c) = knn_labels(Q, R, Y.col(c), scratch, 1);
  }
  // One thread is listed here, unlike in kThreadCounts, because the reference comes from a
  // different function: the joint call has to match it even without any sharing of work.
  for (const int threads : {1, 2, 3, 8}) {
    EXPECT_TRUE(same_bits(knn_label_columns(Q, R, Y, scratch, threads), one_at_a_time))
        << threads << " threads";
  }
  // Beyond 5000 reference rows every thread searches the same subset.
  const MatrixXd R_large = normal_rows(5200, 3, 4);
  // The target is a coordinate that varies from row to row, so a thread that searched another
  // subset of the references would very likely return different labels.
  const VectorXd y_large = R_large.col(0);
  const MatrixXd Q_small = normal_rows(130, 3, 5);
  const VectorXd single = knn_labels(Q_small, R_large, y_large, scratch, 1);
  for (const int threads : kThreadCounts) {
    EXPECT_TRUE(same_bits(knn_labels(Q_small, R_large, y_large, scratch, threads), single));
  }
}

TEST(ThreadCount, WeightedKnnLabelsDoNotDependOnTheThreadCount) {
  const MatrixXd R = normal_rows(700, 5, 1);
  const MatrixXd Q = normal_rows(1000, 5, 2);  // 16 query blocks, 700 000 pairs
  const VectorXd y = normal_rows(700, 1, 3).col(0);
  // The absolute value plus 0.1 keeps each weight strictly positive.
  const VectorXd w = normal_rows(700, 1, 4).col(0).array().abs() + 0.1;
  RowMajorMatrixXd scratch;
  const WeightedLabels single = knn_weighted_labels(Q, R, y, w, scratch, 1);
  for (const int threads : kThreadCounts) {
    const WeightedLabels many = knn_weighted_labels(Q, R, y, w, scratch, threads);
    EXPECT_TRUE(same_bits(many.labels, single.labels)) << threads << " threads";
    EXPECT_TRUE(same_bits(many.weights, single.weights)) << threads << " threads";
  }
}

TEST(ThreadCount, NoiseEstimateDoesNotDependOnTheThreadCount) {
  const MatrixXd X = normal_rows(3000, 4, 6);  // 500 queries x 3000 rows
  const VectorXd y = curved_target(X);
  // Each block setting is checked against its own one-thread value. The two settings are not
  // compared with one another, so they may differ in their estimate.
  for (const NoiseBlocks blocks : {NoiseBlocks{}, NoiseBlocks{8, 100}}) {
    const double single = estimate_noise_modulation(X, y, 10, 5, blocks, 1);
    for (const int threads : kThreadCounts) {
      // EXPECT_EQ on doubles is an exact comparison without tolerance, and it would also fail on
      // NaN, which never equals itself.
      EXPECT_EQ(estimate_noise_modulation(X, y, 10, 5, blocks, threads), single);
    }
  }
}

// Fields other than these two keep their defaults. The interval matters relative to the rounds: 20
// with 12 rounds has no positive multiple inside the fit, while 6 with 12 rounds has one.
TesselConfig quick_config(int rounds, int refit_interval) {
  TesselConfig c;
  c.n_rounds = rounds;
  c.refit_interval = refit_interval;
  return c;
}

// Everything a fitted regressor answers with, compared bit for bit.
void expect_same_regressor(const TesselRegressor& a, const TesselRegressor& b, const MatrixXd& X) {
  EXPECT_TRUE(same_bits(a.predict_raw(X), b.predict_raw(X)));
  // The stored training state is compared as well as the predictions, because two fits could agree
  // on X and still differ in their partitions or noise value.
  EXPECT_TRUE(same_bits(a.train_predictions, b.train_predictions));
  EXPECT_TRUE(same_bits(a.X_z, b.X_z));
  EXPECT_TRUE(a.partition_ids == b.partition_ids);
  EXPECT_EQ(a.last_noise_modulation, b.last_noise_modulation);
  EXPECT_EQ(a.feature_importances(), b.feature_importances());
}

TEST(ThreadCount, PlainFitAndPredictionDoNotDependOnTheThreadCount) {
  const MatrixXd X = normal_rows(4500, 10, 7);  // binner sorts, 45 000-cell roots
  const VectorXd y = curved_target(X);
  TesselConfig c = quick_config(12, 20);
  // The threshold equals the 10 columns of X, which keeps the fit on the plain path instead of the
  // geometry path.
  c.d_geom_threshold = 10;
  TesselRegressor reference(c);
  reference.fit_boosting(X, y);
  const VectorXd predicted = reference.predict_raw(X, 1);
  for (const int threads : kThreadCounts) {
    TesselRegressor model(c);
    // Must be set before the fit. It is the one setting that differs from the reference, which
    // keeps the default count.
    model.n_threads = threads;
    model.fit_boosting(X, y);
    expect_same_regressor(model, reference, X);
    // Prediction by blocks of rows: 4500 rows x 12 trees.
    EXPECT_TRUE(same_bits(reference.predict_raw(X, threads), predicted));
  }
}

TEST(ThreadCount, GeometryFitDoesNotDependOnTheThreadCount) {
  const MatrixXd X = normal_rows(3000, 8, 8);
  const VectorXd y = curved_target(X);
  const TesselConfig c = quick_config(12, 6);  // one refit point
  TesselRegressor reference(c);
  reference.fit_boosting(X, y);
  for (const int threads : kThreadCounts) {
    TesselRegressor model(c);
    model.n_threads = threads;
    model.fit_boosting(X, y);
    expect_same_regressor(model, reference, X);
  }
}

TEST(ThreadCount, MulticlassFitDoesNotDependOnTheThreadCount) {
  const MatrixXd X = normal_rows(1500, 6, 9);
  MatrixXd Y = MatrixXd::Zero(X.rows(), 4);
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    // The two conditions add up to a class from 0 to 3: X(i, 0) = 0.5 gives 1, a product of 0.4
    // gives 2 more, so the row gets class 3. Y then holds a single 1 per row.
    const int k = (X(i, 0) > 0 ? 1 : 0) + (X(i, 1) * X(i, 2) > 0.3 ? 2 : 0);
    Y(i, k) = 1.0;
  }
  const VectorXd weights = VectorXd::Ones(4);
  const TesselConfig c = quick_config(10, 5);
  TesselMulticlassClassifier reference(c);
  reference.fit(X, Y, weights);
  const MatrixXd raw = reference.predict_raw_multi(X, 1);
  for (const int threads : kThreadCounts) {
    TesselMulticlassClassifier model(c);
    model.n_threads = threads;
    model.fit(X, Y, weights);
    // Both the fit and the prediction run at this count. The training predictions checked next
    // come from the fit alone and help tell which of the two went wrong.
    EXPECT_TRUE(same_bits(model.predict_raw_multi(X, threads), raw)) << threads << " threads";
    EXPECT_TRUE(same_bits(model.train_predictions_multi, reference.train_predictions_multi));
    EXPECT_TRUE(model.partition_ids == reference.partition_ids);
  }
}

TEST(ThreadCount, OneFittedEngineAnswersSeveralCallersAtOnce) {
  // Predictions read the forest built at the end of the fit and write nothing
  // shared, so callers on their own threads (each itself on two) get the bits
  // of a lone call.
  const MatrixXd X = normal_rows(3000, 6, 11);
  TesselConfig cfg;
  cfg.d_geom_threshold = 10;
  cfg.n_rounds = 40;
  TesselRegressor reg(cfg);
  reg.fit_boosting(X, curved_target(X));
  MatrixXd Y = MatrixXd::Zero(X.rows(), 3);
  // Classes cycle with the row number, so the first 400 rows used for the fit below hold 134, 133
  // and 133 rows of the three classes.
  for (Eigen::Index i = 0; i < X.rows(); ++i) Y(i, i % 3) = 1.0;
  cfg.n_rounds = 5;
  TesselMulticlassClassifier multi(cfg);
  multi.fit(X.topRows(400), Y.topRows(400), VectorXd());
  const MatrixXd raw = reg.predict_raw(X, 1);
  const MatrixXd raw_multi = multi.predict_raw_multi(X, 1);
  // Sized before any thread starts, so each caller assigns only its own element and the vector
  // never reallocates under them.
  std::vector<MatrixXd> answers(8);
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < answers.size(); ++c) {
    // The index is captured by value because the loop changes it while callers run. The other
    // objects are captured by reference and outlive the threads, which are joined below.
    callers.emplace_back([&, c] {
      // The explicit MatrixXd gives both branches of the conditional one type.
      answers[c] = c % 2 == 0 ? MatrixXd(reg.predict_raw(X, 2)) : multi.predict_raw_multi(X, 2);
    });
  }
  // Joining comes before the comparison, so the answers are complete and visible to this thread
  // when they are read.
  for (std::thread& t : callers) t.join();
  for (std::size_t c = 0; c < answers.size(); ++c) {
    EXPECT_TRUE(same_bits(answers[c], c % 2 == 0 ? raw : raw_multi)) << "caller " << c;
  }
}

}  // namespace
}  // namespace tessel
