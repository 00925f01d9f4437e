#include "geometry/whitener.hpp"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

std::vector<bool> no_categoricals(Eigen::Index d) {
  return std::vector<bool>(static_cast<std::size_t>(d), false);
}

// Columns of very different location and spread, one of them a tiny-spread column.
MatrixXd mixed_columns(int n) {
  MatrixXd X(n, 4);
  for (int i = 0; i < n; ++i) {
    X(i, 0) = std::sin(0.7 * i) * 1e4 + 3e5;
    X(i, 1) = static_cast<double>(i % 5) - 2.0;
    X(i, 2) = std::cos(1.3 * i) * 1e-3;
    X(i, 3) = 7.0 + ((i % 2) ? 1e-12 : 0.0);
  }
  return X;
}

TEST(Whitener, ConstantAndTwoValueColumns) {
  MatrixXd X(4, 2);
  X << 3.5, 0.0,  //
      3.5, 2.0,   //
      3.5, 0.0,   //
      3.5, 2.0;
  zelm::Whitener w;
  w.fit(X, no_categoricals(2));
  ASSERT_TRUE(w.fitted);
  EXPECT_EQ(w.mean, (VectorXd(2) << 3.5, 1.0).finished());
  // Population form: the 0/2 column has sd 1, not sqrt(4/3).
  EXPECT_EQ(w.scale, (VectorXd(2) << 1.0, 1.0).finished());

  const MatrixXd Z = w.transform(X);
  MatrixXd expected(4, 2);
  expected << 0.0, -1.0,  //
      0.0, 1.0,           //
      0.0, -1.0,          //
      0.0, 1.0;
  EXPECT_EQ(Z, expected);
  EXPECT_EQ(w.inverse_transform(Z), X);
}

TEST(Whitener, ConstantColumnsMapToZeroAndBackToTheirValue) {
  // 0.1 has no exact mean over three rows in every order; the constant must be exact.
  MatrixXd X(3, 2);
  X << 0.1, 1.0,  //
      0.1, 2.0,   //
      0.1, 4.0;
  zelm::Whitener w;
  w.fit(X, no_categoricals(2));
  EXPECT_EQ(w.constant, (std::vector<bool>{true, false}));
  EXPECT_EQ(w.mean[0], 0.1);
  EXPECT_EQ(w.scale[0], 1.0);
  EXPECT_EQ(w.transform(X).col(0), VectorXd::Zero(3));
  // Whatever z a generator draws for it, the column keeps its value.
  const MatrixXd Z = (MatrixXd(2, 2) << 0.3, 0.3, -2.0, -2.0).finished();
  const MatrixXd back = w.inverse_transform(Z);
  EXPECT_EQ(back.col(0), VectorXd::Constant(2, 0.1));
  EXPECT_EQ(back(0, 1), 0.3 * w.scale[1] + w.mean[1]);
}

TEST(Whitener, TinySpreadsAreStandardisedLikeAnyOther) {
  // No spread is too small to count: sd of {0, s} is s / 2 and z is -1, +1.
  // Below about 1e-154 the squares underflow, and the largest magnitude stands in.
  struct Case {
    double s;
    double expected_scale;
  };
  for (const Case c : {Case{1.8e-8, 0.9e-8}, Case{2e-200, 2e-200}, Case{1e-300, 1e-300}}) {
    MatrixXd X(2, 1);
    X << 0.0, c.s;
    zelm::Whitener w;
    w.fit(X, no_categoricals(1));
    EXPECT_EQ(w.scale[0], c.expected_scale) << "s=" << c.s;
    EXPECT_EQ(w.constant, std::vector<bool>{false});
    const MatrixXd Z = w.transform(X);
    EXPECT_TRUE(Z.allFinite());
    EXPECT_LT(Z(0, 0), 0.0);
    EXPECT_GT(Z(1, 0), 0.0);
  }
}

TEST(Whitener, ColumnUnitsChangeNoWhitenedBit) {
  const MatrixXd X = mixed_columns(57);
  zelm::Whitener reference;
  reference.fit(X, no_categoricals(4));
  const MatrixXd Z = reference.transform(X);
  // From 2^520 on the squared deviations overflow, and at 2^1004 the sums do too.
  for (const int k : {-70, -27, 27, 70, 520, 600, 1004}) {
    const double factor = std::ldexp(1.0, k);
    zelm::Whitener w;
    w.fit(X * factor, no_categoricals(4));
    EXPECT_EQ(w.mean, reference.mean * factor) << "2^" << k;
    EXPECT_EQ(w.scale, reference.scale * factor) << "2^" << k;
    EXPECT_EQ(w.transform(X * factor), Z) << "2^" << k;
    EXPECT_EQ(w.inverse_transform(Z), reference.inverse_transform(Z) * factor) << "2^" << k;
  }
}

TEST(Whitener, TransformStandardisesAndInverseRoundTrips) {
  const MatrixXd X = mixed_columns(57);
  zelm::Whitener w;
  w.fit(X, no_categoricals(X.cols()));
  const MatrixXd Z = w.transform(X);
  ASSERT_EQ(Z.rows(), X.rows());
  ASSERT_EQ(Z.cols(), X.cols());
  for (Eigen::Index j = 0; j < 3; ++j) {
    const double mean = Z.col(j).mean();
    const double var = (Z.col(j).array() - mean).square().mean();
    EXPECT_NEAR(mean, 0.0, 1e-12) << "column " << j;
    EXPECT_NEAR(var, 1.0, 1e-12) << "column " << j;
  }
  // Column 3 varies by 1e-12 only, a spread like any other: its two levels fall
  // on either side of 0 at about one unit (near 7 that spread is a few hundred ulps).
  for (Eigen::Index i = 0; i < Z.rows(); ++i) {
    EXPECT_EQ(Z(i, 3) > 0.0, X(i, 3) > 7.0);
    EXPECT_NEAR(std::abs(Z(i, 3)), 1.0, 0.05);
  }

  const MatrixXd back = w.inverse_transform(Z);
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    const double tol = 1e-14 * (X.col(j).cwiseAbs().maxCoeff() + 1.0);
    EXPECT_LT((back.col(j) - X.col(j)).cwiseAbs().maxCoeff(), tol) << "column " << j;
  }

  // New rows use the training statistics, not their own.
  const MatrixXd fresh = MatrixXd::Constant(3, 4, 1.0);
  const MatrixXd Zf = w.transform(fresh);
  for (Eigen::Index j = 0; j < 4; ++j) {
    EXPECT_EQ(Zf(0, j), (1.0 - w.mean[j]) / w.scale[j]);
  }
}

TEST(Whitener, StridedBlockInputMatchesItsCopy) {
  // A block of a larger matrix has an outer stride that differs from its row count, and
  // its columns start at unaligned addresses.
  const MatrixXd big = mixed_columns(60);
  const auto block = big.block(3, 1, 41, 3);
  const MatrixXd copy = block;

  zelm::Whitener from_block;
  zelm::Whitener from_copy;
  from_block.fit(block, no_categoricals(3));
  from_copy.fit(copy, no_categoricals(3));
  EXPECT_EQ(from_block.mean, from_copy.mean);
  EXPECT_EQ(from_block.scale, from_copy.scale);
  EXPECT_EQ(from_block.transform(block), from_copy.transform(copy));
}

TEST(Whitener, CategoricalColumnsCarryNoDistanceAndComeBackAsCodes) {
  const MatrixXd X = mixed_columns(20);
  zelm::Whitener plain;
  zelm::Whitener masked;
  plain.fit(X, no_categoricals(4));
  masked.fit(X, {false, true, false, true});
  const MatrixXd Z = masked.transform(X);
  const MatrixXd Z_plain = plain.transform(X);
  for (const int j : {0, 2}) EXPECT_EQ(Z.col(j), Z_plain.col(j)) << "numeric column " << j;
  for (const int j : {1, 3}) EXPECT_TRUE(Z.col(j).isZero(0.0)) << "categorical column " << j;
  // Codes drawn in z space pass through the inverse map unchanged.
  MatrixXd drawn = Z;
  drawn.col(1).setConstant(4.0);
  const MatrixXd back = masked.inverse_transform(drawn);
  EXPECT_TRUE((back.col(1).array() == 4.0).all());
  EXPECT_EQ(back.col(0), plain.inverse_transform(Z_plain).col(0));
}

TEST(Whitener, RefitReplacesStateAndFailedRefitKeepsIt) {
  const MatrixXd X = mixed_columns(20);
  zelm::Whitener w;
  w.fit(X, {true, false, true, false});

  MatrixXd narrow(3, 2);
  narrow << 1, 10, 2, 20, 3, 30;
  EXPECT_EQ(&w.fit(narrow, {true, false}), &w);
  EXPECT_EQ(w.mean, (VectorXd(2) << 0.0, 20.0).finished());
  EXPECT_EQ(w.cat_mask, (std::vector<bool>{true, false}));

  const VectorXd mean = w.mean;
  const VectorXd scale = w.scale;
  try {
    w.fit(X, {false, true});
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "cat_mask size must match X columns");
  }
  EXPECT_TRUE(w.fitted);
  EXPECT_EQ(w.mean, mean);
  EXPECT_EQ(w.scale, scale);
  EXPECT_EQ(w.cat_mask, (std::vector<bool>{true, false}));
}

TEST(Whitener, MapsRejectUnfittedAndWrongWidth) {
  const MatrixXd X = mixed_columns(10);
  zelm::Whitener w;
  for (const bool inverse : {false, true}) {
    try {
      inverse ? w.inverse_transform(X) : w.transform(X);
      FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Whitener not fitted");
    }
  }
  w.fit(X, no_categoricals(4));
  EXPECT_THROW(w.transform(X.leftCols(3)), std::invalid_argument);
  EXPECT_THROW(w.inverse_transform(MatrixXd::Zero(2, 5)), std::invalid_argument);
}

TEST(Whitener, NoRowsGivesIdentityMap) {
  zelm::Whitener w;
  w.fit(MatrixXd(0, 2), no_categoricals(2));
  EXPECT_EQ(w.mean, VectorXd::Zero(2));
  EXPECT_EQ(w.scale, VectorXd::Ones(2));
  const MatrixXd X = (MatrixXd(1, 2) << 4.0, -1.5).finished();
  EXPECT_EQ(w.transform(X), X);
}

TEST(Whitener, IntegerWeightsWhitenAsRepeatedRows) {
  // Weights 1, 0.5 and 0.25 times whole numbers, as a fit scales them: sums of
  // the weighted rows and of the repeated rows agree to the last few bits.
  const MatrixXd X = mixed_columns(12);
  const std::vector<int> counts = {3, 1, 2, 4, 1, 1, 2, 3, 1, 2, 1, 4};
  VectorXd w(12);
  std::vector<int> rows;
  for (int i = 0; i < 12; ++i) {
    w[i] = 0.25 * counts[i];
    rows.insert(rows.end(), counts[i], i);
  }
  zelm::Whitener weighted;
  zelm::Whitener repeated;
  weighted.fit(X, no_categoricals(4), w);
  repeated.fit(X(rows, Eigen::all), no_categoricals(4));
  // Column 3 spreads 1e-12 around 7: one last bit of its mean moves its spread by
  // 1e-4 relatively, whichever way the rows are summed, so it is left out here.
  for (int j = 0; j < 3; ++j) {
    EXPECT_NEAR(weighted.mean[j], repeated.mean[j], 1e-14 * std::abs(repeated.mean[j])) << j;
    EXPECT_NEAR(weighted.scale[j], repeated.scale[j], 1e-12 * repeated.scale[j]) << j;
  }
  EXPECT_EQ(weighted.constant, repeated.constant);
  // Unit weights are no weights, bit for bit.
  zelm::Whitener plain;
  zelm::Whitener unit;
  plain.fit(X, no_categoricals(4));
  unit.fit(X, no_categoricals(4), VectorXd::Ones(12));
  EXPECT_EQ(unit.mean, plain.mean);
  EXPECT_EQ(unit.scale, plain.scale);
}

TEST(Whitener, BadWeightsAreRefusedAndKeepTheFit) {
  const MatrixXd X = mixed_columns(6);
  zelm::Whitener w;
  w.fit(X, no_categoricals(4));
  const VectorXd mean = w.mean;
  const VectorXd zero_weight = (VectorXd(6) << 1, 1, 0, 1, 1, 1).finished();
  const VectorXd nan_weight =
      (VectorXd(6) << 1, 1, std::numeric_limits<double>::quiet_NaN(), 1, 1, 1).finished();
  for (const VectorXd& bad : {VectorXd(VectorXd::Ones(5)), zero_weight, nan_weight}) {
    try {
      w.fit(X.topRows(3), no_categoricals(4), bad);
      ADD_FAILURE() << "accepted " << bad.transpose();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Whitener: weights must hold one positive, finite weight per row");
    }
    EXPECT_EQ(w.mean, mean);
  }
}

}  // namespace
