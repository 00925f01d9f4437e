/*
 * Checks the loss rules through the regressor and classifier: start values, residuals, the targets
 * of a redrawn training set and the labels used for resampling. Most cases use a few hand-computed
 * numbers and need no fit. The leaf tests do fit one tree, then rebuild each leaf's value from the
 * rows that land in it. That works because a single round's residuals are all taken against
 * base_score.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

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

// The start value is the element at n / 2 after sorting: index 2 of {1, 2, 3, 10} gives 3, not the
// midpoint 2.5. Leaves differ here, as leaf_median does take the midpoint.
TEST(RegressorLoss, AbsoluteErrorStartsAtTheUpperMedianWithSignResiduals) {
  const tessel::TesselRegressor reg(with_loss("absolute_error"));
  EXPECT_EQ(reg.initial_prediction(vec({1, 2, 3, 10})), 3.0);
  EXPECT_EQ(reg.initial_prediction(vec({5, 1, 3})), 3.0);
  EXPECT_EQ(reg.pseudo_residuals(vec({5, 1, 3}), vec({3, 3, 3})), vec({1, -1, 0}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN target must stay NaN; a sign built from two comparisons would give 0 and look like a
  // perfect fit.
  EXPECT_TRUE(std::isnan(reg.pseudo_residuals(vec({nan}), vec({0}))[0]));
}

TEST(RegressorLoss, AnyOtherLossTextIsSquaredError) {
  const tessel::TesselRegressor reg(with_loss("absolute"));
  EXPECT_DOUBLE_EQ(reg.initial_prediction(vec({1, 2, 3, 10})), 4.0);
  EXPECT_EQ(reg.pseudo_residuals(vec({1}), vec({4})), vec({-3}));
}

// The regressor's scores are already on the target scale, so 1 + 0.5 = 1.5 and -2 + 0.5 = -1.5.
TEST(RegressorLoss, TargetsFromGradientsAddTheRawScores) {
  const tessel::TesselRegressor reg;
  EXPECT_EQ(reg.targets_from_gradients(vec({1, -2}), vec({0.5, 0.5})), vec({1.5, -1.5}));
}

// The mean label is clipped to [1e-7, 1 - 1e-7] before the logit, which keeps single-class data
// finite at about +-16.118. One positive in four gives log(0.25 / 0.75), about -1.0986.
TEST(ClassifierLoss, StartValueIsTheClippedLogit) {
  const tessel::TesselClassifier clf;
  EXPECT_DOUBLE_EQ(clf.initial_prediction(vec({1, 1})), std::log(0.9999999 / (1 - 0.9999999)));
  EXPECT_DOUBLE_EQ(clf.initial_prediction(vec({0, 0})), std::log(1e-7 / (1 - 1e-7)));
  EXPECT_DOUBLE_EQ(clf.initial_prediction(vec({1, 0, 0, 0})), std::log(0.25 / 0.75));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN mean ends at the upper bound, so the start value is finite even then.
  EXPECT_DOUBLE_EQ(clf.initial_prediction(vec({nan})), std::log(0.9999999 / (1 - 0.9999999)));
  EXPECT_EQ(0.9999999, 1.0 - 1e-7);
}

// At raw score 0 the probability is 0.5. Weight 3 turns the positive residual 0.5 into 1.5 and
// leaves the negative one at -0.5.
TEST(ClassifierLoss, OnlyPositiveResidualsAreWeighted) {
  tessel::TesselConfig c;
  EXPECT_EQ(tessel::TesselClassifier(c).pseudo_residuals(vec({1, 0}), vec({0, 0})),
            vec({0.5, -0.5}));
  c.pos_class_weight = 3.0;
  EXPECT_EQ(tessel::TesselClassifier(c).pseudo_residuals(vec({1, 0}), vec({0, 0})),
            vec({1.5, -0.5}));
}

// The logistic of the score is added, not the score itself: 0.5 + 0.5 = 1 and -0.5 + 0.5 = 0,
// which gives back the labels.
TEST(ClassifierLoss, TargetsFromGradientsAreOnTheProbabilityScale) {
  const tessel::TesselClassifier clf;
  EXPECT_EQ(clf.targets_from_gradients(vec({0.5, -0.5}), vec({0, 0})), vec({1, 0}));
}

// The vector is changed in place. Finite entries beside a bad one are dropped too, while a fully
// finite vector passes through untouched.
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

namespace absolute_error_leaves {

TEST(LeafMedian, MiddleValueOrMidpointOfTheTwo) {
  struct Case {
    std::vector<double> values;
    double expected;
  };
  // The six-value case sorts to -9, -2, 0.5, 4, 4, 10, so the result is (0.5 + 4) / 2 = 2.25.
  const Case cases[] = {
      {{7.0}, 7.0},
      {{3.0, -1.0}, 1.0},      // even: midpoint, not the upper value
      {{5.0, 1.0, 3.0}, 3.0},  // odd: the middle value
      {{10.0, -2.0, 4.0, 4.0, 0.5, -9.0}, 2.25},
      {{2.0, 2.0, 2.0, 2.0}, 2.0},
  };
  for (const Case& c : cases) {
    std::vector<double> values = c.values;
    EXPECT_EQ(tessel::leaf_median(values), c.expected);
  }
}

// Plain-path absolute-error fit of one round at learning rate 1 on skewed targets.
tessel::TesselRegressor one_round(const Eigen::MatrixXd& X, const VectorXd& y, const char* loss) {
  tessel::TesselConfig c = with_loss(loss);
  c.n_rounds = 1;
  // At rate 1 a leaf value can be compared directly with the residuals, with no shrinkage to undo.
  c.learning_rate = 1.0;
  // Two features stay below this threshold, so the tree grows on the rows as given and applying it
  // to X recovers its training leaves.
  c.d_geom_threshold = 5;
  c.min_samples_leaf = 3;
  tessel::TesselRegressor reg(c);
  reg.fit_boosting(X, y);
  return reg;
}

TEST(AbsoluteErrorLeaves, EachLeafHoldsTheMedianOfItsResiduals) {
  const int n = 60;
  Eigen::MatrixXd X(n, 2);
  VectorXd y(n);
  for (int i = 0; i < n; ++i) {
    X(i, 0) = i;
    X(i, 1) = (i * 7) % 11;
    y[i] = 1000.0 * std::exp(0.05 * i) * (i % 3 == 0 ? 2.0 : 1.0);  // far from +-1 units
  }
  const tessel::TesselRegressor reg = one_round(X, y, "absolute_error");
  ASSERT_EQ(reg.trees.size(), 1u);
  const zelm::PartitionTree& tree = reg.trees[0].tree;
  // With a single leaf the check would not show that medians are taken leaf by leaf.
  ASSERT_GT(tree.n_leaves, 1);
  const Eigen::VectorXi leaf = tree.apply(X);
  for (const zelm::TreeNode& node : tree.nodes) {
    if (!node.is_leaf) continue;
    std::vector<double> residuals;
    for (int i = 0; i < n; ++i) {
      if (leaf[i] == node.leaf_id) residuals.push_back(y[i] - reg.base_score);
    }
    // An empty leaf has no median, and the midpoint branch below would index before the start of
    // the vector.
    ASSERT_FALSE(residuals.empty());
    std::sort(residuals.begin(), residuals.end());
    const std::size_t m = residuals.size();
    const double median =
        m % 2 ? residuals[m / 2] : (residuals[m / 2 - 1] + residuals[m / 2]) / 2.0;
    EXPECT_EQ(node.value, median) << "leaf " << node.leaf_id;
  }
  // Squared error keeps the Newton step of its residuals under the penalty,
  // sum / (count + l2), as the tree built it.
  const tessel::TesselRegressor sq = one_round(X, y, "squared_error");
  const Eigen::VectorXi sq_leaf = sq.trees[0].tree.apply(X);
  for (const zelm::TreeNode& node : sq.trees[0].tree.nodes) {
    if (!node.is_leaf) continue;
    double sum = 0.0;
    int count = 0;
    for (int i = 0; i < n; ++i) {
      if (sq_leaf[i] == node.leaf_id) {
        sum += y[i] - sq.base_score;
        ++count;
      }
    }
    const double step = sum / (count + sq.config.l2_regularization);
    // The tolerance is relative because the tree may add the residuals in another order, which
    // changes the rounding.
    EXPECT_NEAR(node.value, step, 1e-9 * std::abs(step));
  }
}

// Labels for a redraw keep their size: 5 - 3 = 2 and -8 - 3 = -11, where signs would give 1 and
// -1. Both regression losses therefore agree here, and the classifier uses label minus
// probability.
TEST(AbsoluteErrorLeaves, RefitsResampleResidualsNotSigns) {
  const VectorXd y = vec({5, 1, 3, -8});
  const VectorXd raw = vec({3, 3, 3, 3});
  EXPECT_EQ(tessel::TesselRegressor(with_loss("absolute_error")).refit_labels(y, raw),
            vec({2, -2, 0, -11}));
  EXPECT_EQ(tessel::TesselRegressor(with_loss("squared_error")).refit_labels(y, raw),
            vec({2, -2, 0, -11}));
  tessel::TesselClassifier clf;
  EXPECT_EQ(clf.refit_labels(vec({1, 0}), vec({0, 0})), vec({0.5, -0.5}));
}

}  // namespace absolute_error_leaves
