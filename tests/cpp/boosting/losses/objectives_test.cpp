// The quantile, Huber and Tweedie-family losses on their own: their quantile
// rule, and gradients and hessians against the derivatives of their mean loss.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "boosting/tessel_base.hpp"

namespace tessel {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

TEST(WeightedQuantile, TakesTheFirstValueReachingItsShareAndMidpointsOnTheMark) {
  struct Case {
    std::vector<double> values;
    std::vector<double> weights;  // empty: unit weights
    double alpha;
    double expected;
  };
  const Case cases[] = {
      {{5, 1, 3}, {}, 0.5, 3.0},         // the median of an odd count
      {{4, 1, 3, 2}, {}, 0.5, 2.5},      // the midpoint of the middle two, as leaf_median
      {{4, 1, 3, 2, 5}, {}, 0.1, 1.0},   // 0.5 rows of share: the first
      {{4, 1, 3, 2, 5}, {}, 0.9, 5.0},   // 4.5 rows: the last
      {{1, 2, 3, 4, 5}, {}, 0.2, 1.5},   // exactly one row of five: midpoint
      {{1, 2, 3}, {1, 1, 8}, 0.5, 3.0},  // the heavy row holds the middle
      {{1, 2, 3}, {8, 1, 1}, 0.9, 2.5},  // 9 of 10 reached exactly at the second
  };
  for (const Case& c : cases) {
    const VectorXd v = Eigen::Map<const VectorXd>(c.values.data(), c.values.size());
    const VectorXd w =
        c.weights.empty()
            ? VectorXd()
            : VectorXd(Eigen::Map<const VectorXd>(c.weights.data(), c.weights.size()));
    EXPECT_EQ(weighted_quantile(v, w, c.alpha), c.expected) << c.alpha;
  }
  std::vector<double> even = {4, 1, 3, 2};
  EXPECT_EQ(leaf_median(even), 2.5);
}

TEST(WeightedQuantile, SelectionWithUnitWeightsEqualsTheSortedScan) {
  // The naive twin: the pairs version, which sorts, with every weight 1.
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> size(1, 40);
  std::uniform_int_distribution<int> value(-5, 5);  // many ties
  const double alphas[] = {0.5, 0.1, 0.9, 0.3, 0.25, 0.75, 1e-9, 1 - 1e-9, 0.2};
  for (int trial = 0; trial < 300; ++trial) {
    const int n = size(gen);
    std::vector<double> values(static_cast<std::size_t>(n));
    for (double& v : values) v = value(gen) + 0.5 * value(gen);
    for (const double alpha : alphas) {
      std::vector<std::pair<double, double>> pairs;
      for (const double v : values) pairs.emplace_back(v, 1.0);
      std::vector<double> copy = values;
      EXPECT_EQ(unit_weight_quantile(copy, alpha), weighted_quantile(pairs, alpha))
          << n << " " << alpha;
    }
  }
}

// Central differences of the mean loss (unweighted, so the loss of one row is
// n times its share) in each row's score.
VectorXd numeric_gradient(const Loss& loss, const MatrixXd& Y, const MatrixXd& F, double step) {
  VectorXd g(Y.rows());
  for (Eigen::Index i = 0; i < Y.rows(); ++i) {
    MatrixXd up = F, down = F;
    up(i, 0) += step;
    down(i, 0) -= step;
    const double n = static_cast<double>(Y.rows());
    g[i] =
        -n * (loss.mean_loss(Y, up, VectorXd()) - loss.mean_loss(Y, down, VectorXd())) / (2 * step);
  }
  return g;
}

TEST(TweedieLosses, GradientsAndHessiansAreThoseOfTheirHalfDeviance) {
  MatrixXd Y(5, 1), F(5, 1);
  Y << 0.0, 0.5, 1.0, 3.0, 7.0;
  F << -1.0, 0.2, 0.0, 1.5, 1.0;
  const std::pair<std::string, double> family[] = {
      {"poisson", 1.0}, {"tweedie", 1.2}, {"tweedie", 1.5}, {"tweedie", 1.9}, {"gamma", 2.0}};
  for (const auto& [name, power] : family) {
    // Gamma needs y > 0.
    MatrixXd y = Y;
    if (power == 2.0) y(0, 0) = 0.25;
    const TweedieLoss loss(name, power);
    const VectorXd g = loss.pseudo_residuals(0, y, F);
    EXPECT_TRUE(g.isApprox(numeric_gradient(loss, y, F, 1e-5), 1e-6)) << power;
    // The hessian is the gradient's own derivative.
    const double step = 1e-5;
    const VectorXd h = loss.hessians(0, y, F);
    const VectorXd dg = (loss.pseudo_residuals(0, y, F.array() - step) -
                         loss.pseudo_residuals(0, y, F.array() + step)) /
                        (2 * step);
    EXPECT_TRUE(h.isApprox(dg, 1e-6)) << power;
    EXPECT_GT(h.minCoeff(), 0.0) << power;
    EXPECT_TRUE(loss.newton_only());
    EXPECT_DOUBLE_EQ(loss.inverse_link(loss.link(2.5)), 2.5);
    // The start is the log of the mean, whose gradients sum to 0 at p = 1.
    EXPECT_DOUBLE_EQ(loss.start_scores(y, VectorXd())[0], std::log(y.mean()));
  }
}

TEST(TweedieLosses, TargetsRebuiltFromResidualsStayInTheDomain) {
  const TweedieLoss loss("poisson", 1.0);
  MatrixXd values(3, 1), F(3, 1);
  values << -5.0, 0.5, -1.0;
  F << 0.0, 0.0, std::log(3.0);
  const MatrixXd T = loss.targets_from_values(values, F);
  EXPECT_EQ(T(0, 0), 0.0);  // a residual below the mean
  EXPECT_DOUBLE_EQ(T(1, 0), 1.5);
  EXPECT_DOUBLE_EQ(T(2, 0), 2.0);
}

TEST(HuberLoss, ClipsResidualsAtTheirAlphaQuantileAndIsQuadraticWithin) {
  MatrixXd Y(5, 1), F = MatrixXd::Zero(5, 1);
  Y << -10.0, -1.0, 0.5, 2.0, 40.0;
  const HuberLoss loss(0.5);  // |r| = 0.5 1 2 10 40: 2.5 of 5 reached at 2
  EXPECT_EQ(loss.threshold(Y.col(0), VectorXd()), 2.0);
  VectorXd expected(5);
  expected << -2.0, -1.0, 0.5, 2.0, 2.0;
  EXPECT_EQ(loss.pseudo_residuals(0, Y, F), expected);
  // On the mark (3 of 5 rows at 2) the midpoint with the next; weights move it.
  EXPECT_EQ(HuberLoss(0.6).threshold(Y.col(0), VectorXd()), 6.0);
  VectorXd w(5);
  w << 1, 1, 1, 1, 20;
  EXPECT_EQ(loss.threshold(Y.col(0), w), 40.0);  // the heavy row holds most of the share
}

TEST(QuantileLoss, GradientsAreTheSignsWeightedByAlpha) {
  MatrixXd Y(4, 1), F(4, 1);
  Y << 1.0, 2.0, 3.0, NAN;
  F << 2.0, 2.0, 2.0, 2.0;
  const QuantileLoss loss(0.25);
  const VectorXd g = loss.pseudo_residuals(0, Y, F);
  EXPECT_EQ(g[0], -0.75);
  EXPECT_EQ(g[1], 0.0);
  EXPECT_EQ(g[2], 0.25);
  EXPECT_TRUE(std::isnan(g[3]));  // sanitising then zeroes the round
  EXPECT_DOUBLE_EQ(loss.mean_loss(Y.topRows(3), F.topRows(3), VectorXd()), (0.75 + 0.25) / 3);
}

}  // namespace
}  // namespace tessel
