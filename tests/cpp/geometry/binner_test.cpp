/*
 * Checks how Binner turns columns into quantile edges and then values into 8-bit codes. A fit
 * sorts each column, picks rows at evenly spaced positions as edges and drops near repeats, while
 * a column with at most two values is flagged binary and split at its midpoint. A transform and
 * get_threshold then read those stored edges, so they need a fit first. Small inputs have edges
 * worked out by hand, and random ones are compared with a naive count or std::upper_bound. A
 * rejected fit must leave the earlier state as it was.
 */
#include "geometry/binner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace {

using zelm::BinnedMatrix;
using zelm::Binner;

using fixtures::expect_throw_with;
using fixtures::Values;
using fixtures::values_of;

// Naive code: count the edges <= x, then clamp into [0, E - 2].
int naive_code(double x, const Eigen::VectorXd& e, bool binary) {
  // The comparison is strict, so a value exactly on the midpoint gets code 0.
  if (binary) return x > (e[0] + e[1]) * 0.5 ? 1 : 0;
  Eigen::Index b = 0;
  for (Eigen::Index k = 0; k < e.size(); ++k) b += e[k] <= x ? 1 : 0;
  // With edges {0, 25, 50, 74, 99}, x = 60 counts three edges and gets code 2. x = 99 counts five,
  // and the clamp brings 4 down to 3, the last bin. NaN would count none and get 0, unlike in
  // Binner, so this helper is not meant for it.
  return b == 0 ? 0 : static_cast<int>(std::min(b - 1, e.size() - 2));
}

TEST(Binner, QuantileEdgesOfZeroToNinetyNine) {
  // Rows in descending order, so the edges depend on the sort.
  Eigen::MatrixXd X(100, 1);
  for (int i = 0; i < 100; ++i) X(i, 0) = 99 - i;
  Binner b;
  const std::vector<bool> flags = b.fit(X, 4);

  EXPECT_EQ(flags, std::vector<bool>{false});
  EXPECT_EQ(b.is_binary, flags);
  EXPECT_EQ(b.n_bins, 4);
  EXPECT_TRUE(b.fitted);
  // Positions 0, 24.75, 49.5, 74.25, 99: the half rounds away from zero.
  EXPECT_EQ(values_of(b.edges[0]), (Values{0, 25, 50, 74, 99}));

  const BinnedMatrix codes = b.transform(X);
  ASSERT_EQ(codes.rows(), 100);
  ASSERT_EQ(codes.cols(), 1);
  for (int i = 0; i < 100; ++i) {
    const double x = X(i, 0);
    // A bin includes its lower edge and excludes its upper one, so 25 already has code 1. Only the
    // last bin also includes its upper edge, 99.
    const int expected = x < 25 ? 0 : x < 50 ? 1 : x < 74 ? 2 : 3;
    EXPECT_EQ(codes(i, 0), expected) << "x = " << x;
  }
  // Values beyond the fitted range fall into the end bins.
  Eigen::MatrixXd outside(2, 1);
  outside << -1e9, 1e9;
  const BinnedMatrix oc = b.transform(outside);
  EXPECT_EQ(oc(0, 0), 0);
  EXPECT_EQ(oc(1, 0), 3);
  // The threshold of a bin is the midpoint of its two edges, here (25 + 50) / 2.
  EXPECT_EQ(b.get_threshold(0, 1), 37.5);
}

TEST(Binner, QuantileEdgesTable) {
  struct Case {
    const char* what;
    Values column;
    int n_bins;
    Values edges;
  };
  // Edge k of n_bins sits at sorted position k * (rows - 1) / n_bins, rounded. In the second case
  // 1 * 7 / 2 = 3.5 becomes 4, and sorted row 4 still holds 0, which repeats the first edge and is
  // dropped. Only 0 and 2 remain.
  const std::vector<Case> cases = {
      {"position 2.5 rounds up to 3, not to the even 2", {5, 4, 3, 2, 1, 0}, 2, {0, 3, 5}},
      {"positions count repeated rows: the median row holds 0",
       {0, 2, 0, 0, 1, 0, 0, 0},
       2,
       {0, 2}},
      {"quantiles within 1e-15 of the last edge are dropped", {0, 4e-16, 8e-16, 1}, 3, {0, 1}},
      {"nothing beyond the first edge survives: the extremes",
       {0, 1e-16, 2e-16, 3e-16},
       3,
       {0, 3e-16}},
      {"more bins than distinct values", {1, 2, 3, 3, 3}, 16, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    const Eigen::MatrixXd X = Eigen::Map<const Eigen::VectorXd>(
        c.column.data(), static_cast<Eigen::Index>(c.column.size()));
    Binner b;
    // Each column here has more than two distinct values. Ending up with two edges does not make a
    // column binary; the number of distinct values does.
    EXPECT_EQ(b.fit(X, c.n_bins), std::vector<bool>{false}) << c.what;
    EXPECT_EQ(values_of(b.edges[0]), c.edges) << c.what;
  }
}

TEST(Binner, ColumnsWithAtMostTwoValuesAreBinary) {
  // Column 0 constant, column 1 two values, column 2 two values given in reverse.
  Eigen::MatrixXd X(6, 3);
  X.col(0).setConstant(3.5);
  X.col(1) << -1, 4, -1, 4, 4, -1;
  X.col(2) << 10, 10, 10, 2, 2, 10;
  Binner b;
  EXPECT_EQ(b.fit(X, 8), (std::vector<bool>{true, true, true}));
  // A constant column stores its value twice, so it has two edges and a midpoint like any other
  // binary column.
  EXPECT_EQ(values_of(b.edges[0]), (Values{3.5, 3.5}));
  EXPECT_EQ(values_of(b.edges[1]), (Values{-1, 4}));
  EXPECT_EQ(values_of(b.edges[2]), (Values{2, 10}));
  EXPECT_EQ(b.get_threshold(1, 0), 1.5);

  // Later values, inside and outside the fitted range, including the midpoint.
  Eigen::MatrixXd Q(5, 3);
  // The midpoint of the constant column is 3.5 itself, so 3.5 is not above it and gets code 0.
  Q.col(0) << 3.5, -100, 100, 3.5, 3.4;
  Q.col(1) << -50, 1.5, 1.5000001, 50, 4;
  Q.col(2) << 6, 6.0000001, 0, 99, 10;
  const BinnedMatrix c = b.transform(Q);
  // Indexed by column first, then by row, the other way round from the code matrix.
  const std::vector<std::vector<int>> expected = {
      {0, 0, 1, 0, 0},  // nothing but 100 is above the constant's midpoint
      {0, 0, 1, 1, 1},
      {0, 1, 0, 1, 1},
  };
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c(i, j), expected[j][i]) << "row " << i << " col " << j;
  }
}

TEST(Binner, RandomColumnsKeepTheEdgeInvariantsAndMatchNaiveCodes) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  const int n = 500;
  // Continuous, heavily repeated (10 values), three values, and a heavy tail.
  Eigen::MatrixXd X(n, 4);
  for (int i = 0; i < n; ++i) {
    X(i, 0) = normal(rng);
    X(i, 1) = static_cast<double>(rng() % 10);
    // Three distinct values are the fewest that keep a column out of the binary case.
    X(i, 2) = static_cast<double>(rng() % 3) * 0.25;
    X(i, 3) = std::exp(3.0 * normal(rng));
  }
  // 2 and 256 are the smallest and largest bin counts that fit accepts.
  for (const int n_bins : {2, 3, 16, 64, 255, 256}) {
    Binner b;
    b.fit(X, n_bins);
    const BinnedMatrix codes = b.transform(X);
    for (int j = 0; j < X.cols(); ++j) {
      const Eigen::VectorXd& e = b.edges[j];
      ASSERT_FALSE(b.is_binary[j]);
      ASSERT_GE(e.size(), 2);
      // n_bins bins have at most n_bins + 1 edges, and repeated quantiles leave fewer. These are
      // fatal asserts because the lines below index into the edges.
      ASSERT_LE(e.size(), n_bins + 1);
      EXPECT_EQ(e[0], X.col(j).minCoeff());
      EXPECT_EQ(e[e.size() - 1], X.col(j).maxCoeff());
      for (Eigen::Index k = 1; k < e.size(); ++k) EXPECT_GT(e[k], e[k - 1]);
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(codes(i, j), naive_code(X(i, j), e, false)) << "n_bins " << n_bins;
      }
      // The column's maximum equals the last edge, so it is clamped into the last bin and the top
      // code is in use.
      EXPECT_EQ(codes.col(j).maxCoeff(), e.size() - 2);
    }
    if (n_bins > 10) {
      // Ten distinct values leave at most ten edges, so codes stop at 8.
      EXPECT_LE(b.edges[1].size(), 10);
      EXPECT_LE(codes.col(1).maxCoeff(), 8);
    }
  }
}

TEST(Binner, TwoHundredFiftySixBinsUseTheWholeCodeRange) {
  Eigen::MatrixXd X(1000, 1);
  for (int i = 0; i < 1000; ++i) X(i, 0) = i;
  Binner b;
  b.fit(X, 256);
  // The positions lie 999 / 256, about 3.9 rows, apart, so no two edges coincide and all 257
  // remain. That makes 255 the top code, the largest an 8-bit code can hold.
  ASSERT_EQ(b.edges[0].size(), 257);
  const BinnedMatrix codes = b.transform(X);
  EXPECT_EQ(codes(0, 0), 0);
  EXPECT_EQ(codes(999, 0), 255);
  for (int i = 1; i < 1000; ++i) EXPECT_GE(codes(i, 0), codes(i - 1, 0));
}

TEST(Binner, RefitReplacesEveryList) {
  Eigen::MatrixXd wide(4, 3);
  // The values are filled in row by row, so the middle column is 0, 0, 1, 1 and binary, while the
  // outer two are not.
  wide << 1, 0, 5, 2, 0, 6, 3, 1, 7, 4, 1, 8;
  Binner b;
  b.fit(wide, 4);
  Eigen::MatrixXd narrow(3, 1);
  narrow << 9, 9, 9;
  // Going from three columns to one shows that the lists are replaced and do not keep entries from
  // the wider fit.
  EXPECT_EQ(b.fit(narrow, 5), std::vector<bool>{true});
  ASSERT_EQ(b.edges.size(), 1u);
  EXPECT_EQ(values_of(b.edges[0]), (Values{9, 9}));
  EXPECT_EQ(b.n_bins, 5);
}

TEST(Binner, FailedFitLeavesThePreviousState) {
  Eigen::MatrixXd X(100, 1);
  for (int i = 0; i < 100; ++i) X(i, 0) = i;
  Binner b;
  b.fit(X, 4);
  const Binner before = b;
  // Differs from X in width and is constant, so a rejected fit that had already stored something
  // would change the number of edges or the binary flags.
  const Eigen::MatrixXd other = Eigen::MatrixXd::Ones(5, 2);

  expect_throw_with<std::invalid_argument>([&] { b.fit(other, 1); }, "n_bins must be >= 2");
  expect_throw_with<std::invalid_argument>([&] { b.fit(other, -3); }, "n_bins must be >= 2");
  // Codes are 8-bit: 257 bins would wrap the top code to 0.
  expect_throw_with<std::invalid_argument>([&] { b.fit(other, 257); }, "n_bins must be <= 256");
  expect_throw_with<std::invalid_argument>([&] { b.fit(Eigen::MatrixXd(0, 2), 4); },
                                           "Binner needs at least 1 row");

  EXPECT_EQ(b.n_bins, before.n_bins);
  EXPECT_EQ(b.is_binary, before.is_binary);
  ASSERT_EQ(b.edges.size(), 1u);
  EXPECT_EQ(values_of(b.edges[0]), values_of(before.edges[0]));
  EXPECT_TRUE(b.fitted);

  // A new binner stays unfitted after a rejected fit.
  Binner fresh;
  expect_throw_with<std::invalid_argument>([&] { fresh.fit(other, 1); }, "n_bins must be >= 2");
  EXPECT_FALSE(fresh.fitted);
  // 32 is the default, so the rejected count was not stored either.
  EXPECT_EQ(fresh.n_bins, 32);
  EXPECT_TRUE(fresh.edges.empty());
}

TEST(Binner, ReadsBeforeFitAndOutOfRangeBinsThrow) {
  Binner b;
  const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(3, 1);
  expect_throw_with<std::runtime_error>([&] { b.transform(X); }, "Binner not fitted");
  expect_throw_with<std::runtime_error>([&] { b.get_threshold(0, 0); }, "Binner not fitted");

  Eigen::MatrixXd Y(100, 1);
  for (int i = 0; i < 100; ++i) Y(i, 0) = i;
  b.fit(Y, 4);  // five edges: bins 0..3
  // Bin 3 lies between the last two edges, 74 and 99. Five edges make four bins, so index 4 below
  // is the first one out of range.
  EXPECT_EQ(b.get_threshold(0, 3), (74.0 + 99.0) * 0.5);
  expect_throw_with<std::out_of_range>([&] { b.get_threshold(0, 4); }, "bin out of range");
  expect_throw_with<std::out_of_range>([&] { b.get_threshold(0, -1); }, "bin out of range");
  // A feature past the edge list would be an out-of-bounds read.
  expect_throw_with<std::out_of_range>([&] { b.get_threshold(1, 0); }, "feature out of range");
  expect_throw_with<std::out_of_range>([&] { b.get_threshold(-1, 0); }, "feature out of range");
}

TEST(Binner, NotANumberSortsLastAndDoesNotDependOnRowOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> values;
  for (int i = 0; i < 100; ++i) values.push_back(i);
  for (int i = 0; i < 5; ++i) values.push_back(nan);
  std::mt19937_64 rng(3);
  Values reference_edges;
  for (int trial = 0; trial < 5; ++trial) {
    // Each trial places the five NaNs at other rows. A sort that compared them with plain < would
    // have no consistent order, and the edges could change with the shuffle.
    std::shuffle(values.begin(), values.end(), rng);
    const Eigen::MatrixXd X = Eigen::Map<Eigen::VectorXd>(values.data(), 105);
    Binner b;
    b.fit(X, 8);
    const Eigen::VectorXd& e = b.edges[0];
    // NaN must never become an edge, or comparisons against it would be false for any value.
    ASSERT_TRUE(e.allFinite());
    for (Eigen::Index k = 1; k < e.size(); ++k) EXPECT_GT(e[k], e[k - 1]);
    if (trial == 0) reference_edges = values_of(e);
    EXPECT_EQ(values_of(e), reference_edges);
    // Not-a-number is at or above every edge: the top bin.
    Eigen::MatrixXd q(1, 1);
    q << nan;
    EXPECT_EQ(b.transform(q)(0, 0), e.size() - 2);
  }
}

TEST(Binner, CodesAreThoseOfUpperBound) {
  // Ascending edges set by hand, repeats included, against values on, between
  // and beyond them and NaN: the code is upper_bound's position less one, clamped.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937_64 rng(8);
  std::uniform_int_distribution<int> small(-3, 12);
  for (int trial = 0; trial < 200; ++trial) {
    Eigen::VectorXd e(2 + trial % 9);
    for (Eigen::Index k = 0; k < e.size(); ++k) e[k] = small(rng);
    std::sort(e.data(), e.data() + e.size());
    Binner b;
    // The fields are filled in directly, because a fit would drop repeated edges and this test
    // needs them. The fitted flag has to be set too, or transform would throw.
    b.edges = {e};
    b.is_binary = {false};
    b.fitted = true;
    Eigen::MatrixXd X(18, 1);
    for (int i = 0; i < 17; ++i) X(i, 0) = -4.5 + i;
    X(17, 0) = nan;
    const BinnedMatrix codes = b.transform(X);
    for (int i = 0; i < 18; ++i) {
      // For edges {0, 0, 5}, x = 2.5 gives position 2 and code 1, and x = 5.5 gives position 3,
      // which is clamped to 1 as well. NaN is not less than any edge, so upper_bound returns the
      // end and the code is the top bin.
      const Eigen::Index at = std::upper_bound(e.data(), e.data() + e.size(), X(i, 0)) - e.data();
      const Eigen::Index want = at == 0 ? 0 : std::min(at - 1, e.size() - 2);
      ASSERT_EQ(codes(i, 0), want) << "trial " << trial << ", x = " << X(i, 0);
    }
  }
}

}  // namespace
