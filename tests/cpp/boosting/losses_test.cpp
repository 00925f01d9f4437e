#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "boosting/tessel_base.hpp"

namespace {

using Eigen::VectorXd;

tessel::TesselConfig with_loss(const char* loss) {
  tessel::TesselConfig c;
  c.loss = loss;
  return c;
}

VectorXd vec(std::initializer_list<double> v) {
  VectorXd out(v.size());
  int i = 0;
  for (double x : v) out[i++] = x;
  return out;
}

TEST(RegressorLoss, SquaredErrorStartsAtTheMeanWithPlainResiduals) {
  const tessel::TesselRegressor reg(with_loss("squared_error"));
  EXPECT_DOUBLE_EQ(reg.initial_prediction(vec({1, 2, 3, 10})), 4.0);
  EXPECT_EQ(reg.pseudo_residuals(vec({1, 2, 3, 10}), vec({4, 4, 4, 4})), vec({-3, -2, -1, 6}));
}

TEST(RegressorLoss, AbsoluteErrorStartsAtTheUpperMedianWithSignResiduals) {
  const tessel::TesselRegressor reg(with_loss("absolute_error"));
  EXPECT_EQ(reg.initial_prediction(vec({1, 2, 3, 10})), 3.0);
  EXPECT_EQ(reg.initial_prediction(vec({5, 1, 3})), 3.0);
  EXPECT_EQ(reg.pseudo_residuals(vec({5, 1, 3}), vec({3, 3, 3})), vec({1, -1, 0}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(reg.pseudo_residuals(vec({nan}), vec({0}))[0]));
}

TEST(RegressorLoss, AnyOtherLossTextIsSquaredError) {
  const tessel::TesselRegressor reg(with_loss("absolute"));
  EXPECT_DOUBLE_EQ(reg.initial_prediction(vec({1, 2, 3, 10})), 4.0);
  EXPECT_EQ(reg.pseudo_residuals(vec({1}), vec({4})), vec({-3}));
}

TEST(RegressorLoss, TargetsFromGradientsAddTheRawScores) {
  const tessel::TesselRegressor reg;
  EXPECT_EQ(reg.targets_from_gradients(vec({1, -2}), vec({0.5, 0.5})), vec({1.5, -1.5}));
}

TEST(ClassifierLoss, StartValueIsTheClippedLogit) {
  const tessel::TesselClassifier clf;
  EXPECT_DOUBLE_EQ(clf.initial_prediction(vec({1, 1})), std::log(0.9999999 / (1 - 0.9999999)));
  EXPECT_DOUBLE_EQ(clf.initial_prediction(vec({0, 0})), std::log(1e-7 / (1 - 1e-7)));
  EXPECT_DOUBLE_EQ(clf.initial_prediction(vec({1, 0, 0, 0})), std::log(0.25 / 0.75));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_DOUBLE_EQ(clf.initial_prediction(vec({nan})), std::log(0.9999999 / (1 - 0.9999999)));
  EXPECT_EQ(0.9999999, 1.0 - 1e-7);
}

TEST(ClassifierLoss, OnlyPositiveResidualsAreWeighted) {
  tessel::TesselConfig c;
  EXPECT_EQ(tessel::TesselClassifier(c).pseudo_residuals(vec({1, 0}), vec({0, 0})),
            vec({0.5, -0.5}));
  c.pos_class_weight = 3.0;
  EXPECT_EQ(tessel::TesselClassifier(c).pseudo_residuals(vec({1, 0}), vec({0, 0})),
            vec({1.5, -0.5}));
}

TEST(ClassifierLoss, TargetsFromGradientsAreOnTheProbabilityScale) {
  const tessel::TesselClassifier clf;
  EXPECT_EQ(clf.targets_from_gradients(vec({0.5, -0.5}), vec({0, 0})), vec({1, 0}));
}

TEST(SanitizeResiduals, AnyNonFiniteEntryZeroesTheWholeVector) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double bad : {nan, inf, -inf}) {
    VectorXd g = vec({1, bad, 3});
    tessel::sanitize_residuals(g);
    EXPECT_EQ(g, vec({0, 0, 0}));
  }
  VectorXd fine = vec({1, -2, 3});
  tessel::sanitize_residuals(fine);
  EXPECT_EQ(fine, vec({1, -2, 3}));
}

}  // namespace
