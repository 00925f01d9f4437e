/*
 * Checks how a column of doubles becomes a short ascending list of cuts, and how those cuts turn
 * values into 8-bit bin codes. fit stores the cuts in edges, next to is_binary, n_bins and fitted;
 * transform and get_threshold then read that state, so they throw until a fit has succeeded or the
 * fields have been filled by hand. A present value's code is the number of cuts strictly below it,
 * which makes "code <= k" and "x <= cut k" pick the same rows. Missing values are NaN: they take
 * no part in the cuts and get the code one above the last bin. Expected results come from
 * hand-worked tables, a naive count, a sorted column or physically repeated rows.
 */
#include "tree/binner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"

namespace {

using zelm::BinnedMatrix;
using zelm::Binner;

using fixtures::expect_throw_with;
using fixtures::Values;
using fixtures::values_of;

// Naive code: count the cuts below x.
int naive_code(double x, const Eigen::VectorXd& cuts) {
  int below = 0;
  // The strict comparison leaves a value equal to a cut in the lower bin. Each comparison with NaN
  // is false, so a NaN would count 0 here; tests with holes must choose the missing code before
  // calling this.
  for (Eigen::Index k = 0; k < cuts.size(); ++k) below += cuts[k] < x ? 1 : 0;
  return below;
}

// The Map only views the vector's buffer; returning a MatrixXd copies it, so the result stays
// valid after v is gone. An empty v gives a matrix of 0 rows and 1 column.
Eigen::MatrixXd column_of(const Values& v) {
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

TEST(Binner, QuantileCutsOfZeroToNinetyNine) {
  // Rows in descending order, so the cuts depend on the sort.
  Eigen::MatrixXd X(100, 1);
  for (int i = 0; i < 100; ++i) X(i, 0) = 99 - i;
  Binner b;
  const std::vector<bool> flags = b.fit(X, 4);

  EXPECT_EQ(flags, std::vector<bool>{false});
  EXPECT_EQ(b.is_binary, flags);
  EXPECT_EQ(b.n_bins, 4);
  EXPECT_TRUE(b.fitted);
  // Positions 24.75, 49.5 and 74.25 (the half rounds away from zero) open bins
  // at 25, 50 and 74; each cut lies halfway to the value below.
  EXPECT_EQ(values_of(b.edges[0]), (Values{24.5, 49.5, 73.5}));

  const BinnedMatrix codes = b.transform(X);
  ASSERT_EQ(codes.rows(), 100);
  ASSERT_EQ(codes.cols(), 1);
  for (int i = 0; i < 100; ++i) {
    const double x = X(i, 0);
    // The bounds are the values that open bins, not the cuts: among whole numbers x < 25 and x <=
    // 24.5 are the same test. The four bins hold 25, 25, 24 and 26 rows, uneven because of the
    // rounded positions.
    const int expected = x < 25 ? 0 : x < 50 ? 1 : x < 74 ? 2 : 3;
    EXPECT_EQ(codes(i, 0), expected) << "x = " << x;
  }
  // Values beyond the fitted range fall into the end bins.
  Eigen::MatrixXd outside(2, 1);
  outside << -1e9, 1e9;
  const BinnedMatrix oc = b.transform(outside);
  EXPECT_EQ(oc(0, 0), 0);
  EXPECT_EQ(oc(1, 0), 3);
  // Bin 1 is bounded above by the second cut, so the threshold of bin k is entry k of the
  // feature's edge list.
  EXPECT_EQ(b.get_threshold(0, 1), 49.5);
}

TEST(Binner, CutsTable) {
  struct Case {
    const char* what;
    Values column;
    int n_bins;
    Values cuts;
  };
  // In the second row the sorted column is 0 0 0 0 0 0 1 2; position 3.5 rounds to 4, where the
  // value is still the minimum 0, so a cut there would have nothing below it. In the row of values
  // 1e-16 apart, positions 1 and 2 of four values open the bins, which leaves the top two values
  // together.
  const std::vector<Case> cases = {
      {"position 2.5 rounds up to 3, not to the even 2", {5, 4, 3, 2, 1, 0}, 2, {2.5}},
      {"positions count repeated rows: a median at the minimum opens no bin",
       {0, 2, 0, 0, 1, 0, 0, 0},
       2,
       {}},
      {"a bin per value when they fit: every boundary is a candidate",
       {1, 2, 3, 3, 3},
       16,
       {1.5, 2.5}},
      {"five evenly filled levels keep five bins",
       {4, 0, 3, 1, 2, 4, 0, 3, 1, 2},
       32,
       {0.5, 1.5, 2.5, 3.5}},
      {"values 1e-16 apart are as distinct as any",
       {0, 1e-16, 2e-16, 3e-16},
       3,
       {0.5e-16, 1.5e-16}},
      {"a scale of 2^-66 loses nothing",
       {0x1p-66, 0x2p-66, 0x3p-66, 0x4p-66},
       32,
       {0x3p-67, 0x5p-67, 0x7p-67}},
      {"two values: one cut at the midpoint", {-3, 7, 7, -3}, 32, {2}},
      {"one value: no cut", {4, 4, 4}, 32, {}},
  };
  for (const Case& c : cases) {
    Binner b;
    b.fit(column_of(c.column), c.n_bins);
    // The comparison is exact, without a tolerance, so a change in how a midpoint is rounded shows
    // up here.
    EXPECT_EQ(values_of(b.edges[0]), c.cuts) << c.what;
  }
}

TEST(Binner, EveryLevelOfAFewValuedColumnGetsItsOwnCode) {
  // Five integer levels, 120 rows each, in random order: codes 0..4 in level order.
  std::mt19937_64 rng(5);
  std::vector<double> v;
  for (int level = 0; level < 5; ++level) v.insert(v.end(), 120, level);
  std::shuffle(v.begin(), v.end(), rng);
  const Eigen::MatrixXd X = column_of(v);
  Binner b;
  b.fit(X, 32);
  const BinnedMatrix codes = b.transform(X);
  // Levels are the whole numbers 0 to 4, with cuts at 0.5, 1.5, 2.5 and 3.5, so the code of a
  // level equals the level itself and can be compared with X directly.
  for (Eigen::Index i = 0; i < X.rows(); ++i) EXPECT_EQ(codes(i, 0), X(i, 0));
}

TEST(Binner, ColumnsWithAtMostTwoValuesAreBinary) {
  // Column 0 constant, column 1 two values, column 2 two values given in reverse.
  Eigen::MatrixXd X(6, 3);
  X.col(0).setConstant(3.5);
  X.col(1) << -1, 4, -1, 4, 4, -1;
  X.col(2) << 10, 10, 10, 2, 2, 10;
  Binner b;
  EXPECT_EQ(b.fit(X, 8), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(b.edges[0].size(), 0);
  EXPECT_EQ(values_of(b.edges[1]), (Values{1.5}));
  EXPECT_EQ(values_of(b.edges[2]), (Values{6}));
  EXPECT_EQ(b.get_threshold(1, 0), 1.5);

  // Later values, inside and outside the fitted range, including the midpoint.
  Eigen::MatrixXd Q(5, 3);
  Q.col(0) << 3.5, -100, 100, 3.5, 3.4;
  Q.col(1) << -50, 1.5, 1.5000001, 50, 4;
  Q.col(2) << 6, 6.0000001, 0, 99, 10;
  const BinnedMatrix c = b.transform(Q);
  // Indexed by column first, then row. Column 1 has its cut at (-1 + 4) / 2 = 1.5: the query 1.5
  // is not above it and gets 0, while 1.5000001 gets 1. Column 2 does the same around (2 + 10) / 2
  // = 6.
  const std::vector<std::vector<int>> expected = {
      {0, 0, 0, 0, 0},  // a constant column has a single bin
      {0, 0, 1, 1, 1},
      {0, 1, 0, 1, 1},
  };
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c(i, j), expected[j][i]) << "row " << i << " col " << j;
  }
}

TEST(Binner, RandomColumnsKeepTheCutInvariantsAndMatchNaiveCodes) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  const int n = 500;
  // Continuous, heavily repeated (10 values), three values, and a heavy tail.
  Eigen::MatrixXd X(n, 4);
  for (int i = 0; i < n; ++i) {
    X(i, 0) = normal(rng);
    X(i, 1) = static_cast<double>(rng() % 10);
    X(i, 2) = static_cast<double>(rng() % 3) * 0.25;
    X(i, 3) = std::exp(3.0 * normal(rng));
  }
  // Runs from the smallest to the largest accepted bin count, with 255 and 256 on either side of
  // the point where the top code is used up.
  for (const int n_bins : {2, 3, 16, 64, 255, 256}) {
    Binner b;
    b.fit(X, n_bins);
    const BinnedMatrix codes = b.transform(X);
    for (int j = 0; j < X.cols(); ++j) {
      const Eigen::VectorXd& cuts = b.edges[j];
      // All four columns hold more than two distinct values, so none may be flagged binary and
      // each must have at least one cut, even with only two bins.
      ASSERT_FALSE(b.is_binary[j]);
      ASSERT_GE(cuts.size(), 1);
      ASSERT_LE(cuts.size(), n_bins - 1);
      for (Eigen::Index k = 1; k < cuts.size(); ++k) EXPECT_GT(cuts[k], cuts[k - 1]);
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(codes(i, j), naive_code(X(i, j), cuts)) << "n_bins " << n_bins;
        // The split of candidate k is applied as x <= cut k: the same rows.
        for (Eigen::Index k = 0; k < cuts.size(); ++k) {
          // This equivalence lets a split found on codes be applied to raw values. With cuts 1, 2,
          // 3 and x = 2 the code is 1: candidate 0 sends the row right under both tests, candidate
          // 1 sends it left under both. It would break for x equal to a cut if codes counted cuts
          // <= x.
          ASSERT_EQ(codes(i, j) <= k, X(i, j) <= cuts[k]);
        }
      }
      // The largest value lies above the last cut, so the top bin is occupied and the highest code
      // equals the number of cuts.
      EXPECT_EQ(codes.col(j).maxCoeff(), cuts.size());
      // No cut without training values on both sides.
      EXPECT_GT(cuts[0], X.col(j).minCoeff());
      EXPECT_LT(cuts[cuts.size() - 1], X.col(j).maxCoeff());
    }
    // With fewer bins than the ten values of column 1 some values must share a bin, so the exact
    // counts hold only from 10 bins up.
    if (n_bins >= 10) {
      EXPECT_EQ(b.edges[1].size(), 9) << "ten values, ten bins";
      EXPECT_EQ(b.edges[2].size(), 2) << "three values, three bins";
    }
  }
}

// The binner cuts unweighted columns by selection, not by sorting them: every
// bit of the cuts and of the binary flag must be those of the sorted column's.
TEST(Binner, CutsBySelectionAreThoseOfTheSortedColumn) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = std::numeric_limits<double>::denorm_min();
  std::vector<std::pair<std::string, Values>> columns;
  // Calls value once per row in index order, so the random columns depend only on the seed and on
  // the order of the add calls. Inserting a new column in the middle changes the draws of those
  // after it.
  const auto add = [&](const std::string& name, int n, auto value) {
    Values v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = value(i);
    columns.emplace_back(name, v);
  };
  add("continuous", 5000, [&](int) { return normal(rng); });
  add("continuous with holes", 3000, [&](int) { return rng() % 7 == 0 ? nan : normal(rng); });
  add("heavy ties", 4000, [&](int) { return std::floor(std::exp(2.0 * normal(rng))); });
  // Zeros of both signs compare equal, so selection may meet them in another order than the sort
  // does. A cut between a zero and the smallest subnormal has to be a zero itself, and its sign
  // then depends on which zero was taken.
  add("signed zeros and neighbours", 2000, [&](int) {
    const double pick[] = {-0.0, 0.0, tiny, -tiny, 1.0, std::nextafter(1.0, 2.0)};
    return pick[rng() % 6];
  });
  add("zeros around continuous", 3000,
      [&](int) { return rng() % 2 == 0 ? (rng() % 2 ? -0.0 : 0.0) : normal(rng); });
  // Distinct-value counts at and next to the bin limits tried below, where a column changes from
  // one bin per value to quantile cuts. With holes, the limit of 256 bins drops to 255.
  for (const int u : {2, 3, 63, 64, 65, 255, 256, 257}) {
    add(std::to_string(u) + " values", 3000, [&](int) { return static_cast<double>(rng() % u); });
    add(std::to_string(u) + " values with holes", 3000,
        [&](int) { return rng() % 5 == 0 ? nan : static_cast<double>(rng() % u); });
  }
  add("sorted", 1000, [](int i) { return static_cast<double>(i); });
  add("reversed", 1000, [](int i) { return static_cast<double>(-i); });
  add("one value", 100, [](int) { return 2.5; });
  add("holes only", 50, [&](int) { return nan; });
  add("one row", 1, [](int) { return 1.0; });
  add("fewer rows than bins", 40, [&](int) { return normal(rng); });
  for (const auto& [name, v] : columns) {
    const Eigen::VectorXd column = column_of(v);
    for (const int n_bins : {2, 3, 16, 64, 255, 256}) {
      // The two flags start out different, so if neither function wrote its result the comparison
      // below would fail.
      bool sorted_binary = false;
      bool selected_binary = true;
      // The reference path: quantile_cuts takes the column already sorted, while unweighted_cuts
      // gets the same values in their original order.
      const Eigen::VectorXd expected =
          zelm::quantile_cuts(zelm::sorted_copy(column), n_bins, sorted_binary);
      const Eigen::VectorXd cuts = zelm::unweighted_cuts(column, n_bins, selected_binary);
      ASSERT_EQ(selected_binary, sorted_binary) << name << ", " << n_bins << " bins";
      ASSERT_EQ(cuts.size(), expected.size()) << name << ", " << n_bins << " bins";
      for (Eigen::Index k = 0; k < cuts.size(); ++k) {
        // -0.0 == 0.0 holds, so the value comparison alone would miss a cut that differs in its
        // sign bit.
        ASSERT_EQ(std::signbit(cuts[k]), std::signbit(expected[k])) << name << " cut " << k;
        ASSERT_EQ(cuts[k], expected[k]) << name << ", " << n_bins << " bins, cut " << k;
      }
    }
  }
}

TEST(Binner, CutsAndCodesFollowAColumnsUnitsExactly) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd X(300, 2);
  for (int i = 0; i < 300; ++i) {
    X(i, 0) = normal(rng);
    X(i, 1) = static_cast<double>(rng() % 6);
  }
  Binner reference;
  reference.fit(X, 32);
  for (const int k : {-70, -27, -1, 1, 27, 70}) {
    // A power of two changes only the exponent of these values, so order, midpoints and codes must
    // carry over without rounding. A factor such as 10 would round, and the exact comparisons
    // below could fail.
    const double factor = std::ldexp(1.0, k);
    Binner b;
    b.fit(X * factor, 32);
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(values_of(b.edges[j]), values_of(reference.edges[j] * factor)) << "2^" << k;
    }
    EXPECT_EQ(b.transform(X * factor), reference.transform(X)) << "2^" << k;
  }
}

TEST(Binner, CutBetweenNeighboursKeepsThemApart) {
  const double big = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    const char* what;
    double a;
    double b;
  };
  // A plain (a + b) / 2 fails on several rows. Between -1 - 2^-52 and -1 the midpoint is a tie
  // that rounds to the even -1, which is b; for 1 and 2 subnormal units it rounds to 2, again b.
  // For the largest doubles the sum is infinite. For the opposite extremes it is the difference b
  // - a that overflows, so a + (b - a) / 2 fails there.
  const std::vector<Case> cases = {
      {"adjacent doubles", 1.0, std::nextafter(1.0, 2.0)},
      {"adjacent doubles below zero", std::nextafter(-1.0, -2.0), -1.0},
      {"the largest doubles, whose sum overflows", std::nextafter(big, 0.0), big},
      {"opposite extremes", -big, big},
      {"subnormal neighbours", tiny, 2 * tiny},
      {"zero and the smallest subnormal", 0.0, tiny},
  };
  for (const Case& c : cases) {
    const double t = zelm::cut_between(c.a, c.b);
    EXPECT_LE(c.a, t) << c.what;
    // The upper bound is strict because codes count cuts strictly below a value: a cut equal to b
    // would leave a and b in the same bin. A cut equal to a still separates them.
    EXPECT_LT(t, c.b) << c.what;
  }
  EXPECT_EQ(zelm::cut_between(1.0, 3.0), 2.0);
}

TEST(Binner, TwoHundredFiftySixBinsUseTheWholeCodeRange) {
  Eigen::MatrixXd X(1000, 1);
  for (int i = 0; i < 1000; ++i) X(i, 0) = i;
  Binner b;
  b.fit(X, 256);
  ASSERT_EQ(b.edges[0].size(), 255);
  const BinnedMatrix codes = b.transform(X);
  EXPECT_EQ(codes(0, 0), 0);
  EXPECT_EQ(codes(999, 0), 255);
  // The rows ascend, so the codes may not fall anywhere; a code that wrapped past 255 would show
  // as a drop.
  for (int i = 1; i < 1000; ++i) EXPECT_GE(codes(i, 0), codes(i - 1, 0));
}

TEST(Binner, RefitReplacesEveryList) {
  Eigen::MatrixXd wide(4, 3);
  // The values fill the matrix row by row, so the columns are 1 2 3 4, then 0 0 1 1, then 5 6 7 8.
  // The refit on one column must shrink the lists from three entries to one, not just overwrite
  // the first.
  wide << 1, 0, 5, 2, 0, 6, 3, 1, 7, 4, 1, 8;
  Binner b;
  b.fit(wide, 4);
  Eigen::MatrixXd narrow(3, 1);
  narrow << 9, 9, 9;
  EXPECT_EQ(b.fit(narrow, 5), std::vector<bool>{true});
  ASSERT_EQ(b.edges.size(), 1u);
  EXPECT_EQ(b.edges[0].size(), 0);
  EXPECT_EQ(b.n_bins, 5);
}

TEST(Binner, FailedFitLeavesThePreviousState) {
  Eigen::MatrixXd X(100, 1);
  for (int i = 0; i < 100; ++i) X(i, 0) = i;
  Binner b;
  b.fit(X, 4);
  const Binner before = b;
  // Differs from X in width and content, so a fit that stored anything before checking its
  // arguments would leave two edge lists or other cuts behind.
  const Eigen::MatrixXd other = Eigen::MatrixXd::Ones(5, 2);

  expect_throw_with<std::invalid_argument>([&] { b.fit(other, 1); }, "n_bins must be >= 2");
  expect_throw_with<std::invalid_argument>([&] { b.fit(other, -3); }, "n_bins must be >= 2");
  // Codes are 8-bit: 257 bins would wrap the top code to 0.
  expect_throw_with<std::invalid_argument>([&] { b.fit(other, 257); }, "n_bins must be <= 256");
  // The bin count is valid here, so the missing rows are the only reason to refuse.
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
  // 32 is the value a newly made binner holds; the rejected 1 must not have been stored.
  EXPECT_EQ(fresh.n_bins, 32);
  EXPECT_TRUE(fresh.edges.empty());
}

TEST(Binner, BadReadsThrow) {
  Binner b;
  const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(3, 1);
  expect_throw_with<std::runtime_error>([&] { b.transform(X); }, "Binner not fitted");
  expect_throw_with<std::runtime_error>([&] { b.get_threshold(0, 0); }, "Binner not fitted");

  Eigen::MatrixXd Y(100, 1);
  for (int i = 0; i < 100; ++i) Y(i, 0) = i;
  b.fit(Y, 4);  // three cuts: bins 0..3
  EXPECT_EQ(b.get_threshold(0, 2), 73.5);
  // Four bins have only three cuts: the last bin has no upper bound, so its number is a valid code
  // but not a valid threshold index.
  expect_throw_with<std::out_of_range>([&] { b.get_threshold(0, 3); }, "bin out of range");
  expect_throw_with<std::out_of_range>([&] { b.get_threshold(0, -1); }, "bin out of range");
  // A feature past the edge list would be an out-of-bounds read.
  expect_throw_with<std::out_of_range>([&] { b.get_threshold(1, 0); }, "feature out of range");
  expect_throw_with<std::out_of_range>([&] { b.get_threshold(-1, 0); }, "feature out of range");
  expect_throw_with<std::invalid_argument>(
      [&] { b.transform(Eigen::MatrixXd::Zero(3, 2)); },
      "Binner: input column count does not match the fitted one");
}

TEST(Binner, NotANumberIsLeftOutOfTheCutsWhateverTheRowOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> values;
  for (int i = 0; i < 100; ++i) values.push_back(i);
  for (int i = 0; i < 5; ++i) values.push_back(nan);
  // Copied before the first shuffle, while the 100 numbers still come first and the holes last.
  std::vector<double> finite(values.begin(), values.begin() + 100);
  Binner without_nan;
  without_nan.fit(column_of(finite), 8);
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 5; ++trial) {
    std::shuffle(values.begin(), values.end(), rng);
    Binner b;
    b.fit(column_of(values), 8);
    // If the five holes counted as rows sorted to the end, the first position would be 104 / 8 =
    // 13 instead of 99 / 8 = 12.375, and the first cut would move from 11.5 to 12.5.
    EXPECT_EQ(values_of(b.edges[0]), values_of(without_nan.edges[0]));
  }
}

TEST(Binner, CodesAreThoseOfLowerBound) {
  // Ascending cuts set by hand, against values on, between and beyond them and
  // NaN: the code is lower_bound's position, the number of cuts below x, and a
  // NaN's is one above the largest.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937_64 rng(8);
  std::uniform_int_distribution<int> small(-3, 12);
  for (int trial = 0; trial < 200; ++trial) {
    // Sizes run from 0 to 8, so the trials include binners without a cut, where present values get
    // 0 and NaN gets 1.
    std::vector<double> v(static_cast<size_t>(trial % 9));
    for (double& c : v) c = small(rng);
    std::sort(v.begin(), v.end());
    // Cuts have to be strictly ascending; small integers drawn at random repeat often, so
    // duplicates are dropped after sorting.
    v.erase(std::unique(v.begin(), v.end()), v.end());
    const Eigen::VectorXd cuts = column_of(v);
    Binner b;
    // Filling the fields by hand skips fit and so tests transform alone. One entry in each list
    // describes a one-column binner, and fitted has to be set because transform throws without it.
    b.edges = {cuts};
    b.is_binary = {false};
    b.fitted = true;
    Eigen::MatrixXd X(35, 1);
    // Steps of 0.5 from -4.5 to 12 land on every possible cut from -3 to 12 and halfway between
    // neighbours, which covers ties as well as values strictly between cuts.
    for (int i = 0; i < 34; ++i) X(i, 0) = -4.5 + 0.5 * i;
    X(34, 0) = nan;
    const BinnedMatrix codes = b.transform(X);
    for (int i = 0; i < 35; ++i) {
      const Eigen::Index want =
          std::lower_bound(cuts.data(), cuts.data() + cuts.size(), X(i, 0)) - cuts.data();
      // NaN needs its own branch: no cut compares below it, so lower_bound would return 0, the
      // code of the first bin.
      ASSERT_EQ(codes(i, 0), std::isnan(X(i, 0)) ? cuts.size() + 1 : want)
          << "trial " << trial << ", x = " << X(i, 0);
    }
  }
}

TEST(Binner, MissingValuesGetACodeAboveEveryPresentOne) {
  // Holes change neither the cuts nor the codes of the present values; every
  // hole gets E + 1 for E cuts, whatever the column looks like otherwise.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Values present;
    int n_bins;
  };
  Values many;
  for (int i = 0; i < 300; ++i) many.push_back(std::sin(0.37 * i) * 1e3);
  const std::vector<Case> cases = {
      {"quantile cuts", many, 32},
      {"a bin per value", {3.0, 1.0, 2.0, 2.0, 5.0, 1.0}, 32},
      {"two values", {0.0, 1.0, 1.0, 0.0}, 8},
      {"constant", {7.0, 7.0, 7.0}, 8},
      {"nothing present", {}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Values with_holes;
    for (size_t i = 0; i < c.present.size(); ++i) {
      // A hole goes in before the second, fifth, eighth value and so on, and one more at the end,
      // so each case has a hole, including the one with nothing present. The second case becomes 3
      // NaN 1 2 2 NaN 5 1 NaN.
      if (i % 3 == 1) with_holes.push_back(nan);
      with_holes.push_back(c.present[i]);
    }
    with_holes.push_back(nan);
    Binner holes;
    holes.fit(column_of(with_holes), c.n_bins);
    const BinnedMatrix codes = holes.transform(column_of(with_holes));
    const Eigen::Index E = holes.edges[0].size();
    // With nothing present there is no complete column to compare with, since fit refuses zero
    // rows. The column of holes alone still fits: it has no cuts, and its holes get code 1.
    if (!c.present.empty()) {
      Binner complete;
      complete.fit(column_of(c.present), c.n_bins);
      EXPECT_EQ(values_of(holes.edges[0]), values_of(complete.edges[0]));
    } else {
      EXPECT_EQ(E, 0);
    }
    for (size_t i = 0; i < with_holes.size(); ++i) {
      const int want = std::isnan(with_holes[i]) ? static_cast<int>(E) + 1
                                                 : naive_code(with_holes[i], holes.edges[0]);
      ASSERT_EQ(codes(static_cast<Eigen::Index>(i), 0), want) << "row " << i;
    }
  }
}

TEST(Binner, AColumnWithHolesKeepsTheTopCodeForThem) {
  // 256 bins would use every 8-bit code; a column with holes gets 255 bins, so
  // its holes take code 255. A complete column keeps all 256.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Eigen::MatrixXd X(1001, 2);
  for (int i = 0; i < 1000; ++i) X(i, 0) = X(i, 1) = i;
  X(1000, 0) = nan;
  X(1000, 1) = 1000;
  Binner b;
  b.fit(X, 256);
  // 255 bins need 254 cuts, so present values use codes 0 to 254 and the hole gets 254 + 1 = 255.
  // The complete column has 255 cuts; a hole there would need code 256, which does not fit in 8
  // bits.
  EXPECT_EQ(b.edges[0].size(), 254);
  EXPECT_EQ(b.edges[1].size(), 255);
  const BinnedMatrix codes = b.transform(X);
  EXPECT_EQ(codes(1000, 0), 255);
  EXPECT_EQ(codes(999, 0), 254);
  // A hole where the fit saw none and no code is left is refused, not wrapped to 0.
  Eigen::MatrixXd late_hole = X.topRows(1);
  late_hole(0, 1) = nan;
  expect_throw_with<std::invalid_argument>(
      [&] { b.transform(late_hole); },
      "Binner: feature 1 had no missing values at fit and has no code left for one");
}

TEST(WeightedBinner, WholeWeightsCutWhereRepeatedRowsCut) {
  std::mt19937 gen(17);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> copies(1, 4);
  const int n = 300;  // far more distinct values than bins: quantile cuts
  Eigen::MatrixXd X(n, 2);
  Eigen::VectorXd w(n);
  std::vector<int> rows;
  for (int i = 0; i < n; ++i) {
    X(i, 0) = normal(gen);
    X(i, 1) = std::floor(4.0 * normal(gen));  // repeated values too
    w[i] = copies(gen);
    // Row i is listed as many times as its weight says, so indexing X with this list builds the
    // repeated matrix that the weighted fit must match.
    rows.insert(rows.end(), static_cast<int>(w[i]), i);
  }
  w[0] = 1.0;  // the unit of the weights
  // Row 0 was listed with its drawn weight before that weight became 1. Searching from the second
  // entry on removes the other copies of index 0 and keeps the first, so the list agrees with the
  // weights again.
  rows.erase(std::remove(rows.begin() + 1, rows.end(), 0), rows.end());
  const Eigen::VectorXi index = Eigen::Map<Eigen::VectorXi>(rows.data(), rows.size());
  for (const int n_bins : {4, 16, 64}) {
    zelm::Binner weighted, repeated, unit, plain;
    weighted.fit(X, n_bins, w);
    repeated.fit(X(index, Eigen::all), n_bins);
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(values_of(weighted.edges[j]), values_of(repeated.edges[j])) << n_bins << " " << j;
    }
    // Equal weights cut as no weights, and a common scale (a power of two, exact)
    // changes nothing.
    unit.fit(X, n_bins, Eigen::VectorXd::Constant(n, 0.375));
    plain.fit(X, n_bins);
    EXPECT_EQ(values_of(unit.edges[0]), values_of(plain.edges[0]));
    zelm::Binner scaled;
    // At 2^-600 a product of two weights would underflow to zero, so this also checks that the
    // cuts depend on the ratios of the weights and not on their size.
    scaled.fit(X, n_bins, w * std::ldexp(1.0, -600));
    EXPECT_EQ(values_of(scaled.edges[0]), values_of(weighted.edges[0]));
  }
}

TEST(WeightedBinner, HolesNeitherWeighNorCount) {
  // Weighted cuts of a column with holes are those of its present rows with their
  // weights, even where a hole carries the smallest weight (the unit of the
  // others); every hole gets the code above the present ones, and 256 bins leave
  // the top code to the holes as unweighted cuts do.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937 gen(5);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> copies(2, 5);
  const int n = 1200;
  Eigen::MatrixXd X(n, 1);
  Eigen::VectorXd w(n);
  std::vector<int> present;
  for (int i = 0; i < n; ++i) {
    X(i, 0) = normal(gen);
    w[i] = copies(gen);
    // Every seventh row becomes a hole, 171 of 1200. The 1029 rows left are still far more than
    // 256, so quantile cuts are needed at each bin count tried.
    if (i % 7 == 3) {
      X(i, 0) = nan;
      w[i] = 0.25;
    } else {
      present.push_back(i);
    }
  }
  const Eigen::VectorXi rows = Eigen::Map<Eigen::VectorXi>(present.data(), present.size());
  for (const int n_bins : {16, 255, 256}) {
    SCOPED_TRACE(n_bins);
    Binner holes, complete;
    holes.fit(X, n_bins, w);
    // The column without holes would be given all 256 bins, so its limit is lowered to 255 by hand
    // to match what the column with holes gets. Rows and weights are picked with the same index
    // list to keep them paired.
    complete.fit(X(rows, Eigen::all), std::min(n_bins, 255), w(rows));
    EXPECT_EQ(values_of(holes.edges[0]), values_of(complete.edges[0]));
    const BinnedMatrix codes = holes.transform(X);
    const int missing = Binner::missing_code(holes.edges[0]);
    // Codes are stored in 8 bits, so a missing code above 255 could not be told apart from a low
    // bin. With 254 cuts it is exactly 255.
    ASSERT_LE(missing, 255);
    for (int i = 0; i < n; ++i) {
      const int want = std::isnan(X(i, 0)) ? missing : naive_code(X(i, 0), holes.edges[0]);
      ASSERT_EQ(codes(i, 0), want) << "row " << i;
    }
  }
}

}  // namespace
