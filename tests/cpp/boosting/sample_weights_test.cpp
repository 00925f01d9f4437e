/*
 * Checks the helpers that validate sample weights, rescale them and compute weighted statistics.
 * An empty weight vector stands for unit weights throughout, and relative_weights returns one when
 * all weights are equal. The weighted medians are compared with plain medians of a list in which
 * each value is repeated as often as its weight says.
 */
#include "boosting/sample_weights.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "boosting/regressor.hpp"
#include "fixtures.hpp"

namespace {

using Eigen::VectorXd;
using fixtures::expect_throw_with;

// The parameter is taken by value and the map only points into it, so the return type must stay an
// owning VectorXd; returning the map would leave it dangling.
VectorXd vec(std::vector<double> v) {
  return Eigen::Map<VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// Each value repeated as often as its (whole) weight says.
std::vector<double> repeated(const VectorXd& values, const VectorXd& w) {
  // The cast drops any fraction, so only whole weights give a faithful list; a weight of 0 leaves
  // its value out.
  std::vector<double> out;
  for (Eigen::Index i = 0; i < values.size(); ++i)
    out.insert(out.end(), static_cast<int>(w[i]), values[i]);
  return out;
}

TEST(SampleWeights, BadWeightsAreRefusedWithTheirReason) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    VectorXd w;
    const char* message;
  } cases[] = {
      {vec({1, 2}), "w has 2 entries but X has 3 rows"},
      {vec({1, nan, 1}), "w contains NaN or infinite values"},
      {vec({1, inf, 1}), "w contains NaN or infinite values"},
      {vec({1, -1e-300, 1}), "w contains negative values"},
      {vec({0, 0, 0}), "w must hold at least one positive weight, but all are zero"},
  };
  for (const auto& c : cases) {
    // The third argument is the name that opens each message, so callers can report which weights
    // were bad.
    expect_throw_with<std::invalid_argument>([&] { tessel::check_sample_weight(c.w, 3, "w"); },
                                             c.message);
  }
  EXPECT_NO_THROW(tessel::check_sample_weight(VectorXd(), 3, "w"));  // empty: unit weights
  // Zeros are fine beside a positive weight, and neither a huge value nor the smallest subnormal
  // double is refused.
  EXPECT_NO_THROW(tessel::check_sample_weight(vec({0, 1e300, 5e-324}), 3, "w"));
}

TEST(SampleWeights, EqualWeightsAreNoWeightsAndOthersScaleByAPowerOfTwo) {
  EXPECT_EQ(tessel::relative_weights(vec({0.1, 0.1, 0.1})).size(), 0);
  EXPECT_EQ(tessel::relative_weights(VectorXd()).size(), 0);
  for (const VectorXd& w : {vec({1, 2, 3}), vec({1e-300, 3e-300}), vec({1e300, 7, 0.25})}) {
    const VectorXd r = tessel::relative_weights(w);
    // Row 0 serves as the reference, so the first weight of each case must not be zero.
    const double factor = r[0] / w[0];
    int exponent = 0;
    // frexp splits a number into a mantissa in [0.5, 1) and an exponent; the mantissa is exactly
    // 0.5 just for powers of two. Weights 1, 2, 3 become 0.25, 0.5, 0.75 with factor 1/4, which
    // puts the largest in [0.5, 1).
    EXPECT_EQ(std::frexp(factor, &exponent), 0.5);  // a power of two
    for (Eigen::Index i = 0; i < w.size(); ++i) EXPECT_EQ(r[i], w[i] * factor);
    EXPECT_GE(r.maxCoeff(), 0.5);
    EXPECT_LT(r.maxCoeff(), 1.0);
  }
}

TEST(SampleWeights, WeightedMediansEqualTheMediansOfRepeatedValues) {
  const std::pair<VectorXd, VectorXd> cases[] = {
      {vec({5, 1, 3}), vec({1, 1, 1})},         // odd count
      {vec({1, 2, 3, 10}), vec({1, 1, 1, 1})},  // even count: upper middle, or midpoint
      {vec({1, 2, 3, 10}), vec({3, 1, 1, 2})},  // weight piles up on the smallest value
      {vec({4, 4, 1, 9}), vec({1, 2, 2, 3})},   // ties in value
      {vec({2, 8}), vec({2, 2})},               // half the weight on each side
  };
  for (const auto& [values, w] : cases) {
    std::vector<double> rep = repeated(values, w);
    std::vector<double> sorted = rep;
    std::sort(sorted.begin(), sorted.end());
    // For weights 3, 1, 1, 2 the list is 1, 1, 1, 2, 3, 10, 10 and position 3 holds 2. With half
    // the weight on each side, 2, 2, 8, 8 gives the upper value, 8.
    EXPECT_EQ(tessel::weighted_upper_median(values, w), sorted[sorted.size() / 2]);
    std::vector<std::pair<double, double>> pairs;
    for (Eigen::Index i = 0; i < values.size(); ++i) pairs.emplace_back(values[i], w[i]);
    EXPECT_EQ(tessel::leaf_weighted_median(pairs), tessel::leaf_median(rep));
  }
}

TEST(SampleWeights, WeightedMeanSumsInRowOrder) {
  EXPECT_EQ(tessel::weighted_mean(vec({1, 2, 4}), VectorXd()), 7.0 / 3.0);
  // (1 * 1 + 0 * 2 + 3 * 4) / (1 + 0 + 3) = 13 / 4: the divisor is the sum of the weights, not the
  // row count.
  EXPECT_EQ(tessel::weighted_mean(vec({1, 2, 4}), vec({1, 0, 3})), 13.0 / 4.0);
  // No rows give 0 instead of the NaN that 0 / 0 would produce.
  EXPECT_EQ(tessel::weighted_mean(VectorXd(), VectorXd()), 0.0);
}

TEST(SampleWeights, PositiveRowsKeepTheirOrder) {
  const Eigen::VectorXi rows = tessel::positive_rows(vec({0, 2, 0, 1, 3}));
  EXPECT_EQ(std::vector<int>(rows.data(), rows.data() + rows.size()), (std::vector<int>{1, 3, 4}));
  EXPECT_TRUE(tessel::has_zero_weight(vec({1, 0})));
  EXPECT_FALSE(tessel::has_zero_weight(vec({1, 2})));
}

}  // namespace
