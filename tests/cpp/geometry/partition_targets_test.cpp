/*
 * Compares the partition targets with slow twins written as plain loops. Each target turns a
 * matrix, and for some a response y, into one z-scored value per row, so the z-score and its guard
 * against negligible spread underlie all the tests. Random inputs come from fixed seeds. Results
 * are compared within a tolerance against the twins, but bit for bit where two calls of the
 * library itself must agree.
 */
#include "geometry/partition_targets.hpp"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// ---- Naive twins: straight from the formulas, one loop per sum. ----

VectorXd naive_zscore(const VectorXd& v) {
  // Divides by n, not n - 1. The vector must not be empty, because Eigen's maxCoeff needs at least
  // one value.
  const double n = static_cast<double>(v.size());
  double mean = 0.0;
  for (double x : v) mean += x;
  mean /= n;
  double var = 0.0;
  for (double x : v) var += (x - mean) * (x - mean);
  double sd = std::sqrt(var / n);
  // The guard is relative to the largest magnitude, so the units of v do not matter. Below it the
  // values are only centred, which turns a constant vector into zeros instead of dividing by zero
  // or by rounding noise.
  if (sd <= 1e-9 * v.cwiseAbs().maxCoeff()) sd = 1.0;
  VectorXd out(v.size());
  for (Eigen::Index i = 0; i < v.size(); ++i) out[i] = (v[i] - mean) / sd;
  return out;
}

VectorXd pair_product(const MatrixXd& Z, Eigen::Index a, Eigen::Index b) {
  VectorXd p(Z.rows());
  for (Eigen::Index i = 0; i < Z.rows(); ++i) p[i] = Z(i, a) * Z(i, b);
  return p;
}

VectorXd naive_pairwise(const MatrixXd& Z) {
  VectorXd t = VectorXd::Zero(Z.rows());
  for (Eigen::Index a = 0; a < Z.cols(); ++a) {
    // Each product is standardised before it is added, so a pair with large products does not
    // dominate the sum. With a single column there is no pair and the total stays zero.
    for (Eigen::Index b = a + 1; b < Z.cols(); ++b) t += naive_zscore(pair_product(Z, a, b));
  }
  return naive_zscore(t);
}

VectorXd naive_sum(const MatrixXd& Z) {
  VectorXd t = VectorXd::Zero(Z.rows());
  for (Eigen::Index i = 0; i < Z.rows(); ++i) {
    for (Eigen::Index j = 0; j < Z.cols(); ++j) t[i] += Z(i, j);
  }
  return naive_zscore(t);
}

VectorXd naive_marn(const MatrixXd& Z) {
  VectorXd t = VectorXd::Zero(Z.rows());
  for (Eigen::Index i = 0; i < Z.rows(); ++i) {
    for (Eigen::Index a = 0; a < Z.cols(); ++a) {
      // Here the products are added as they are, without standardising each pair as the pairwise
      // target does.
      for (Eigen::Index b = a + 1; b < Z.cols(); ++b) t[i] += std::abs(Z(i, a) * Z(i, b));
    }
  }
  return naive_zscore(t);
}

VectorXd naive_pyramid(const MatrixXd& Z) {
  VectorXd t(Z.rows());
  for (Eigen::Index i = 0; i < Z.rows(); ++i) {
    double s = 0.0;
    double a = 0.0;
    for (Eigen::Index j = 0; j < Z.cols(); ++j) {
      s += Z(i, j);
      a += std::abs(Z(i, j));
    }
    // Zero when all entries of the row share a sign and negative otherwise: (1, -2) gives |-1| - 3
    // = -2.
    t[i] = std::abs(s) - a;
  }
  return naive_zscore(t);
}

VectorXd naive_blend(const VectorXd& t, const VectorXd& y, double w, bool cross) {
  const Eigen::Index n = y.size();
  const double lo = *std::min_element(y.begin(), y.end());
  const double hi = *std::max_element(y.begin(), y.end());
  VectorXd yn = VectorXd::Zero(n);
  // Scales y to the range 0 to 1. A y whose range is negligible for its size stays at zero, so its
  // deviations vanish and only t shapes the result.
  if (hi - lo > 1e-9 * std::max(std::abs(lo), std::abs(hi))) {
    for (Eigen::Index i = 0; i < n; ++i) yn[i] = (y[i] - lo) / (hi - lo);
  }
  std::vector<double> s(yn.begin(), yn.end());
  std::sort(s.begin(), s.end());
  const double med = n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2.0;
  VectorXd dev(n);
  for (Eigen::Index i = 0; i < n; ++i) dev[i] = std::abs(yn[i] - med);
  const VectorXd dz = naive_zscore(dev);
  const VectorXd gz = naive_zscore(t);
  VectorXd b = (1.0 - w) * gz + w * dz;
  // The cross term is the standardised product of both parts and carries the weight w, so it
  // vanishes at w = 0.
  if (cross) b += w * naive_zscore(dz.cwiseProduct(gz));
  return naive_zscore(b);
}

// Scores every pair, keeps the k best (earlier pair first among equal scores) and sums
// them best first.
VectorXd naive_selective(const MatrixXd& Z, const VectorXd& y, int k) {
  struct Pair {
    double score;
    Eigen::Index a, b;
  };
  // k must not exceed the number of pairs, as the final loop indexes the sorted list without a
  // check.
  const VectorXd yz = naive_zscore(y);
  std::vector<Pair> pairs;
  for (Eigen::Index a = 0; a < Z.cols(); ++a) {
    for (Eigen::Index b = a + 1; b < Z.cols(); ++b) {
      const VectorXd pz = naive_zscore(pair_product(Z, a, b));
      double dot = 0.0;
      for (Eigen::Index i = 0; i < Z.rows(); ++i) dot += pz[i] * yz[i];
      // The z-scores use n but this divides by n - 1, so a perfect match gives n / (n - 1), for 10
      // rows 1.11.
      const double r = dot / static_cast<double>(Z.rows() - 1);
      // Values at or beyond 1 in size are set to 1.0 and tie. A NaN fails both comparisons and
      // also gets 1.0.
      pairs.push_back({(r > -1.0 && r < 1.0) ? std::abs(r) : 1.0, a, b});
    }
  }
  // Pairs were added in the order (0,1), (0,2) and so on; a stable sort keeps that order among
  // equal scores, while a plain sort might not.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& x, const Pair& y) { return x.score > y.score; });
  VectorXd t = VectorXd::Zero(Z.rows());
  for (int p = 0; p < k; ++p) t += naive_zscore(pair_product(Z, pairs[p].a, pairs[p].b));
  return naive_zscore(t);
}

// ---- Fixtures ----

MatrixXd random_matrix(int n, int d, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  MatrixXd Z(n, d);
  for (int j = 0; j < d; ++j) {
    // Values are drawn column by column, so the loop order is part of what a seed produces.
    for (int i = 0; i < n; ++i) Z(i, j) = normal(gen);
  }
  return Z;
}

// A response driven by two interactions plus noise, so pair scores are well separated.
VectorXd interaction_response(const MatrixXd& Z, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 0.3);
  VectorXd y(Z.rows());
  for (Eigen::Index i = 0; i < Z.rows(); ++i) {
    // Needs at least three columns. With exactly three, the two interactions are the pairs (0,2)
    // and (1,2).
    y[i] = Z(i, 0) * Z(i, Z.cols() - 1) + 0.5 * Z(i, 1) * Z(i, 2) + normal(gen);
  }
  return y;
}

// A length mismatch is recorded as a failure here and 0 returned, so the subtraction never sees
// unequal sizes. Two empty vectors differ by 0.
double max_abs_diff(const VectorXd& a, const VectorXd& b) {
  EXPECT_EQ(a.size(), b.size());
  if (a.size() != b.size() || a.size() == 0) return 0.0;
  return (a - b).cwiseAbs().maxCoeff();
}

// Twins may add in another order than the library and so differ in the last digits. The compared
// values are z-scores, which makes an absolute limit meaningful.
constexpr double kTol = 1e-10;

// ---- zscore ----

TEST(Zscore, Cases) {
  // For 1, 2, 3 the mean is 2 and the population variance 2/3, so the outer values become 1 /
  // sqrt(2/3) = sqrt(1.5) in size.
  const double r = std::sqrt(1.5);
  struct Case {
    std::string name;
    std::vector<double> in;
    std::vector<double> out;
  };
  // In the last case the mean and sd are both 9e-9, far above the guard of 1e-9 * 1.8e-8, so the
  // values become -1 and 1.
  const std::vector<Case> cases = {
      {"population sd", {1, 2, 3}, {-r, 0, r}},
      {"constant", {0.1, 0.1, 0.1}, {0, 0, 0}},
      {"single value", {5}, {0}},
      {"empty", {}, {}},
      // sd 2^-41 next to values near 1 is negligible, so it counts as 1: only centred.
      {"spread below guard",
       {1, 1 + std::ldexp(1.0, -40)},
       {-std::ldexp(1.0, -41), std::ldexp(1.0, -41)}},
      // The same small spread in small units is a real one.
      {"spread above guard", {0, 1.8e-8}, {-1, 1}},
  };
  for (const Case& c : cases) {
    const VectorXd v = Eigen::Map<const VectorXd>(c.in.data(), c.in.size());
    const VectorXd z = zelm::zscore(v);
    ASSERT_EQ(z.size(), static_cast<Eigen::Index>(c.out.size())) << c.name;
    for (Eigen::Index i = 0; i < z.size(); ++i) {
      // The fixed part of the tolerance covers expected zeros, where a relative one would allow no
      // rounding at all.
      EXPECT_NEAR(z[i], c.out[i], 1e-15 + 1e-14 * std::abs(c.out[i])) << c.name << " [" << i << "]";
    }
  }
}

// ---- Row-wise targets ----

using Target = std::function<VectorXd(const MatrixXd&)>;

// The library function takes an Eigen Ref, so a block can be passed as a view; the twin takes a
// plain matrix.
struct NamedTarget {
  std::string name;
  std::function<VectorXd(const Eigen::Ref<const MatrixXd>&)> fast;
  Target naive;
};

std::vector<NamedTarget> row_targets() {
  return {{"pairwise", zelm::compute_pairwise_target, naive_pairwise},
          {"sum", zelm::compute_sum_target, naive_sum},
          {"marn", zelm::compute_marn_target, naive_marn},
          {"pyramid", zelm::compute_pyramid_target, naive_pyramid}};
}

TEST(RowTargets, MatchNaiveTwins) {
  struct Shape {
    int n, d;
  };
  // Covers the degenerate shapes too: one row, one column, and no columns, where the row sums are
  // empty and the target is zero.
  for (const Shape s :
       {Shape{1, 3}, Shape{2, 1}, Shape{3, 2}, Shape{40, 5}, Shape{33, 12}, Shape{25, 0}}) {
    const MatrixXd Z = random_matrix(s.n, s.d, 100u + static_cast<unsigned>(s.n * s.d));
    for (const NamedTarget& t : row_targets()) {
      const VectorXd got = t.fast(Z);
      ASSERT_EQ(got.size(), s.n) << t.name;
      ASSERT_TRUE(got.allFinite()) << t.name;
      EXPECT_LT(max_abs_diff(got, t.naive(Z)), kTol) << t.name << " n=" << s.n << " d=" << s.d;
    }
  }
}

TEST(RowTargets, ConstantQuantityGivesZeros) {
  MatrixXd equal_sums(4, 3);
  // Each row adds up to 6, for example -4 + 8 + 2, so the sum target has no spread.
  equal_sums << 1.0, 2.0, 3.0,  //
      3.0, 2.0, 1.0,            //
      0.5, 0.5, 5.0,            //
      -4.0, 8.0, 2.0;
  MatrixXd one_sign_rows(4, 3);
  // No row mixes signs, zeros aside, so the absolute sum equals the sum of absolute values and
  // each row scores 0.
  one_sign_rows << 1.0, 2.0, 3.0,  //
      -3.0, -2.0, -0.5,            //
      0.0, 4.0, 0.25,              //
      -1.0, 0.0, -7.0;
  struct Case {
    std::string name;
    std::function<VectorXd(const Eigen::Ref<const MatrixXd>&)> target;
    MatrixXd Z;
  };
  const std::vector<Case> cases = {
      {"pairwise, one column", zelm::compute_pairwise_target, random_matrix(9, 1, 1)},
      {"marn, one column", zelm::compute_marn_target, random_matrix(9, 1, 2)},
      {"sum, equal row sums", zelm::compute_sum_target, equal_sums},
      {"pyramid, rows of one sign", zelm::compute_pyramid_target, one_sign_rows},
      {"pairwise, one row", zelm::compute_pairwise_target, random_matrix(1, 4, 3)},
  };
  for (const Case& c : cases) {
    const VectorXd got = c.target(c.Z);
    ASSERT_EQ(got.size(), c.Z.rows()) << c.name;
    EXPECT_LT(got.cwiseAbs().maxCoeff(), 1e-12) << c.name;
  }
}

TEST(RowTargets, StridedBlockInputMatchesItsCopyBitwise) {
  const MatrixXd big = random_matrix(50, 9, 7);
  // A view into big, whose columns lie 50 values apart instead of 37. It reads the memory of big,
  // which must outlive it.
  const auto block = big.block(3, 1, 37, 6);
  const MatrixXd copy = block;
  for (const NamedTarget& t : row_targets()) {
    // Exact equality means the memory layout must not change the order in which values are added.
    EXPECT_EQ(t.fast(block), t.fast(copy)) << t.name;
  }
  const VectorXd y = interaction_response(copy, 8);
  EXPECT_EQ(zelm::compute_selective_target(block, y, 3),
            zelm::compute_selective_target(copy, y, 3));
}

// ---- blend_target ----

TEST(BlendTarget, MatchesNaiveTwin) {
  struct Case {
    int n;
    double w;
    bool cross;
  };
  for (const Case c : {Case{7, 0.3, false}, Case{8, 0.3, true}, Case{31, 0.75, true},
                       Case{40, 0.5, false}, Case{2, 0.4, true}}) {
    const MatrixXd Z = random_matrix(c.n, 2, 11u + static_cast<unsigned>(c.n));
    VectorXd y = Z.col(0).array().exp();
    // In the case with two rows this makes y constant, so the branch without range is covered as
    // well.
    y[0] = y[c.n - 1];  // a tie in y
    const VectorXd t = Z.col(1);
    EXPECT_LT(max_abs_diff(zelm::blend_target(t, y, c.w, c.cross), naive_blend(t, y, c.w, c.cross)),
              kTol)
        << "n=" << c.n << " w=" << c.w << " cross=" << c.cross;
  }
}

TEST(BlendTarget, EvenCountUsesMeanOfMiddleValues) {
  // y' = (0, .1, .2, 1), median 0.15, deviations (.15, .05, .05, .85).
  const VectorXd y = (VectorXd(4) << 0.0, 1.0, 2.0, 10.0).finished();
  const VectorXd t = (VectorXd(4) << 3.0, -1.0, 2.0, 0.5).finished();
  const VectorXd dev = (VectorXd(4) << 0.15, 0.05, 0.05, 0.85).finished();
  // At w = 1 without the cross term only the deviations remain, and z-scoring them a second time
  // changes no more than rounding.
  EXPECT_LT(max_abs_diff(zelm::blend_target(t, y, 1.0, false), zelm::zscore(dev)), 1e-14);
}

TEST(BlendTarget, WeightExtremesAndConstantResponse) {
  const MatrixXd Z = random_matrix(25, 3, 21);
  const VectorXd y = Z.col(0);
  const VectorXd t1 = Z.col(1);
  const VectorXd t2 = Z.col(2);

  // At w = 0 the cross term is weighted away too, even though it is switched on.
  EXPECT_LT(max_abs_diff(zelm::blend_target(t1, y, 0.0, true), zelm::zscore(t1)), 1e-14);
  // w = 1 without the cross term ignores t entirely.
  EXPECT_EQ(zelm::blend_target(t1, y, 1.0, false), zelm::blend_target(t2, y, 1.0, false));
  // The cross term contains t, so two different t give different results even at w = 1.
  EXPECT_NE(zelm::blend_target(t1, y, 1.0, true), zelm::blend_target(t2, y, 1.0, true));

  // A constant y has no deviation from its median, so only t remains.
  const VectorXd flat = VectorXd::Constant(25, 4.2);
  for (const bool cross : {false, true}) {
    // What remains is 0.4 times the z-scored t, and the final z-score removes that factor.
    EXPECT_LT(max_abs_diff(zelm::blend_target(t1, flat, 0.6, cross), zelm::zscore(t1)), 1e-14)
        << "cross=" << cross;
  }
}

TEST(BlendTarget, TinySizesAndLengthMismatch) {
  EXPECT_EQ(zelm::blend_target(VectorXd(0), VectorXd(0), 0.5, true).size(), 0);
  const VectorXd one = VectorXd::Constant(1, 3.0);
  // A single value has no spread and is only centred, which gives 0.
  EXPECT_EQ(zelm::blend_target(one, one, 0.5, true), VectorXd::Zero(1));
  EXPECT_THROW(zelm::blend_target(VectorXd::Zero(3), VectorXd::Zero(4), 0.5, false),
               std::invalid_argument);
}

// ---- compute_selective_target ----

TEST(SelectiveTarget, PairCountFromK) {
  // pairs_used = -1: the full pairwise target is returned.
  struct Case {
    int d;
    int k;
    int pairs_used;
  };
  // A k of 0 or less selects the default, the larger of 5 and P / 8 with P = d * (d - 1), in
  // integer division. There are P / 2 distinct pairs; once k reaches that number, nothing is left
  // to select.
  const std::vector<Case> cases = {
      {5, 0, 5},                                        // P = 20: default 5 of 10 pairs
      {4, 0, 5},                                        // 6 pairs > 5
      {3, 0, -1},                                       // 3 pairs <= 5
      {7, 0, 5},                                        // P = 42 > 39: 42 / 8 = 5
      {10, 0, 11},                                      // P = 90: 90 / 8 = 11
      {10, -3, 11}, {5, 3, 3}, {5, 9, 9}, {5, 10, -1},  // k equal to the pair count
      {6, 1, 1},
  };
  for (const Case& c : cases) {
    const MatrixXd Z = random_matrix(60, c.d, 300u + static_cast<unsigned>(c.d));
    const VectorXd y = interaction_response(Z, 400u + static_cast<unsigned>(c.d));
    const VectorXd got = zelm::compute_selective_target(Z, y, c.k);
    if (c.pairs_used < 0) {
      // Compared bit for bit, so summing all pairs best first, with its different rounding, would
      // not be enough.
      EXPECT_EQ(got, zelm::compute_pairwise_target(Z)) << "d=" << c.d << " k=" << c.k;
    } else {
      EXPECT_LT(max_abs_diff(got, naive_selective(Z, y, c.pairs_used)), kTol)
          << "d=" << c.d << " k=" << c.k;
      // The pair count matters: one pair fewer gives a different target.
      if (c.pairs_used > 1) {
        EXPECT_GT(max_abs_diff(got, naive_selective(Z, y, c.pairs_used - 1)), 1e-6)
            << "d=" << c.d << " k=" << c.k;
      }
    }
  }
}

TEST(SelectiveTarget, TooFewRowsOrColumnsGiveZscoreOfY) {
  // Two rows, one column and no rows each fall back to the z-scored y, which is empty in the last
  // case.
  for (const auto& [n, d] : {std::pair{2, 4}, std::pair{10, 1}, std::pair{0, 3}}) {
    const MatrixXd Z = random_matrix(n, d, 5);
    const VectorXd y = VectorXd::LinSpaced(n, -1.0, 3.0);
    EXPECT_EQ(zelm::compute_selective_target(Z, y, 0), zelm::zscore(y)) << n << "x" << d;
  }
  EXPECT_THROW(zelm::compute_selective_target(random_matrix(5, 3, 1), VectorXd::Zero(4), 0),
               std::invalid_argument);
}

TEST(SelectiveTarget, EqualScoresKeepEarliestPairs) {
  // A constant y scores every pair 0, so none displaces the first k.
  const MatrixXd Z = random_matrix(30, 5, 17);
  const VectorXd y = VectorXd::Constant(30, 1.0);
  VectorXd first_five = VectorXd::Zero(30);
  int taken = 0;
  // Both loops stop at five, the default count for 5 columns, which takes (0,1), (0,2), (0,3),
  // (0,4) and (1,2).
  for (Eigen::Index a = 0; a < 5 && taken < 5; ++a) {
    for (Eigen::Index b = a + 1; b < 5 && taken < 5; ++b, ++taken) {
      first_five += naive_zscore(pair_product(Z, a, b));
    }
  }
  EXPECT_LT(max_abs_diff(zelm::compute_selective_target(Z, y, 0), naive_zscore(first_five)), kTol);
}

TEST(SelectiveTarget, ScoresAtOrAboveOneTie) {
  // r = (pz . yz) / (n - 1) exceeds 1 for a near-perfect correlation; such pairs all score
  // 1.0, so a later exact match cannot displace an earlier near match.
  const int n = 10;
  MatrixXd Z = random_matrix(n, 5, 23);
  // Column 0 follows column 3 to within 0.1 percent and column 1 copies column 4, so pair (0,1)
  // nearly equals y and comes first in pair order.
  for (int i = 0; i < n; ++i) Z(i, 0) = Z(i, 3) * (1.0 + 0.001 * std::sin(i));
  Z.col(1) = Z.col(4);
  const VectorXd y = Z.col(3).cwiseProduct(Z.col(4));  // pairs (1,3) and (3,4) match exactly

  const VectorXd got = zelm::compute_selective_target(Z, y, 1);
  // Standardised twice because the selected product is z-scored once on its own and again as the
  // sum of one pair.
  const VectorXd near_match = naive_zscore(naive_zscore(pair_product(Z, 0, 1)));
  const VectorXd exact_match = naive_zscore(naive_zscore(y));
  EXPECT_LT(max_abs_diff(got, near_match), kTol);
  // Shows that the two candidates differ measurably, so the check before it can tell which pair
  // was kept.
  EXPECT_GT(max_abs_diff(got, exact_match), 1e-6);
}

}  // namespace

// ---- Units ----

TEST(TargetsOfY, PowerOfTwoUnitsChangeNoBit) {
  // y spans about 1, so 2^-40 puts its spread below the old absolute floors (1e-8);
  // 2^40 puts a near-constant y's spread far above them.
  std::mt19937_64 gen(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  const int n = 40;
  MatrixXd Z(n, 5);
  for (Eigen::Index i = 0; i < Z.size(); ++i) Z.data()[i] = normal(gen);
  VectorXd y(n);
  for (int i = 0; i < n; ++i) y[i] = Z(i, 0) * Z(i, 1) + 0.3 * normal(gen);
  const VectorXd t = zelm::compute_pairwise_target(Z);
  // Scaling by a power of two changes only the exponent of each value. Guards relative to the size
  // of y then decide the same way, and the factor cancels without any rounding.
  for (double scale : {std::ldexp(1.0, -40), std::ldexp(1.0, -21), std::ldexp(1.0, 40)}) {
    SCOPED_TRACE(scale);
    const VectorXd ys = y * scale;
    EXPECT_EQ(zelm::zscore(ys), zelm::zscore(y));
    EXPECT_EQ(zelm::blend_target(t, ys, 0.4, true), zelm::blend_target(t, y, 0.4, true));
    EXPECT_EQ(zelm::compute_selective_target(Z, ys, 3), zelm::compute_selective_target(Z, y, 3));
  }
}

TEST(TargetsOfY, ConstantAtAnyMagnitudeGivesNearZeros) {
  // The mean of 1e12 repeated 37 times is not exactly 1e12, so the deviations are
  // rounding noise, which must not be blown up to unit spread.
  for (double c : {1e12, 3.0, 1e-30}) {
    SCOPED_TRACE(c);
    // Adds a ramp of at most 1e-15 of c, far below the relative guard of the z-score, so the
    // result should only be centred.
    const VectorXd v = VectorXd::Constant(37, c) + VectorXd::LinSpaced(37, 0.0, c * 1e-15);
    // Centred values keep the units of v, so the limit grows with c: 1 for 1e12, where
    // neighbouring doubles are already about 1e-4 apart, and 3e-12 for 3.
    EXPECT_LE(zelm::zscore(v).cwiseAbs().maxCoeff(), 1e-12 * std::max(1.0, c));
  }
}
