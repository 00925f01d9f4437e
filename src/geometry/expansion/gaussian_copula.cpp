/*
 * Models each column by its own quantile table and the dependence between columns by a correlation
 * of rank-based normal scores. Fitting turns ranks into scores and factors their correlation;
 * sampling runs the other way, from correlated normals through probabilities to table values. Both
 * directions share the tables and the factor in the partition record, and empty level tables mark
 * a partition that was not fitted.
 */
#include "geometry/expansion/gaussian_copula.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "geometry/expansion/epanechnikov.hpp"
#include "geometry/expansion/expander.hpp"
#include "geometry/expansion/floored_cholesky.hpp"

namespace zelm {
namespace {

constexpr double kSqrt2 = 1.4142135623730951;

std::vector<int> ascending_order(const Eigen::MatrixXd& Xc, Eigen::Index k) {
  std::vector<int> order(Xc.rows());
  std::iota(order.begin(), order.end(), 0);
  // Stable, so tied rows keep their row order and the scores do not depend on the
  // library's sort internals.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return Xc(a, k) < Xc(b, k); });
  return order;
}

// Entry i interpolates the sorted column at position (i / 1999) * (n - 1). The last entry
// is the column maximum, so the table is ascending end to end.
std::vector<double> quantile_table(const std::vector<double>& sorted) {
  const int n = static_cast<int>(sorted.size());
  const int last = kCopulaTableSize - 1;
  std::vector<double> table(kCopulaTableSize);
  for (int i = 0; i < last; ++i) {
    const double t = (static_cast<double>(i) / last) * static_cast<double>(n - 1);
    // The cap keeps sorted[j + 1] in range, so at least two values are needed. With n = 3 and i =
    // 500, t is about 0.50025, roughly halfway between the first two values.
    const int j = std::min(static_cast<int>(std::floor(t)), n - 2);
    const double f = t - j;
    table[i] = sorted[j] + f * (sorted[j + 1] - sorted[j]);
  }
  table[last] = sorted[n - 1];
  return table;
}

std::vector<double> level_table() {
  const int last = kCopulaTableSize - 1;
  std::vector<double> levels(kCopulaTableSize);
  for (int i = 0; i < kCopulaTableSize; ++i) levels[i] = static_cast<double>(i) / last;
  return levels;
}

// Correlation of the normal scores; the 1e-8 guard keeps a zero-spread column finite.
Eigen::MatrixXd score_correlation(const Eigen::MatrixXd& Z) {
  const Eigen::Index n = Z.rows();
  const Eigen::Index q = Z.cols();
  const Eigen::RowVectorXd mean = Z.colwise().mean();
  const Eigen::MatrixXd centred = Z.rowwise() - mean;
  const Eigen::MatrixXd covariance = (centred.transpose() * centred) / static_cast<double>(n - 1);
  const Eigen::VectorXd sd = covariance.diagonal().cwiseSqrt();
  Eigen::MatrixXd R(q, q);
  for (Eigen::Index j = 0; j < q; ++j) {
    for (Eigen::Index i = 0; i < q; ++i) R(i, j) = covariance(i, j) / (sd[i] * sd[j] + 1e-8);
  }
  // The 1e-8 in the denominator pulls the diagonal slightly below 1, so it is set back exactly.
  R.diagonal().setOnes();
  return R;
}

// Finds the first level not below u and interpolates from the one before it. For u = 0.5 the
// position is 999.5, halfway between entries 999 and 1000.
double read_table(const std::vector<double>& levels, const std::vector<double>& values, double u) {
  const size_t pos = std::lower_bound(levels.begin(), levels.end(), u) - levels.begin();
  if (pos == 0) return values[0];
  if (pos >= values.size()) return values.back();
  const double step = (u - levels[pos - 1]) / (levels[pos] - levels[pos - 1] + 1e-15);
  return values[pos - 1] + step * (values[pos] - values[pos - 1]);
}

}  // namespace

double copula_normal_score(double u) {
  // A and B at u = 1e-12, so the tails stop at about +/-7.04 instead of diverging.
  constexpr double kTailA = 255.82842404186135;
  constexpr double kTailB = -8.79162768758686;
  constexpr double kA = 0.147;
  constexpr double kTwoOverPiA = 4.330746750799873;
  double sign;
  double A;
  double B;
  // The tails are split off because the logarithm below diverges as u reaches 0 or 1.
  if (u < 1e-12) {
    sign = -1.0;
    A = kTailA;
    B = kTailB;
  } else if (u > 1.0 - 1e-12) {
    sign = 1.0;
    A = kTailA;
    B = kTailB;
  } else {
    // At u = 0.5, x and l are 0, so sqrt(A) equals B and the score is 0.
    const double x = 2.0 * u - 1.0;
    const double l = std::log(1.0 - x * x);
    B = l / 2.0 + kTwoOverPiA;
    A = B * B - l / kA;
    sign = x >= 0.0 ? 1.0 : -1.0;
  }
  return sign * std::sqrt(std::sqrt(A) - B) * kSqrt2;
}

void fit_gaussian_copula(const Eigen::MatrixXd& Xc, PartitionKDEParams& P) {
  const Eigen::Index n = Xc.rows();
  const Eigen::Index q = Xc.cols();
  // Returning before the level tables are assigned is what sends sampling to its fallback.
  if (q < 1 || n <= 2) return;
  const std::vector<double> levels = level_table();
  P.copula_values.assign(q, {});
  P.copula_levels.assign(q, levels);

  Eigen::MatrixXd Z(n, q);
  std::vector<double> sorted(n);
  for (Eigen::Index k = 0; k < q; ++k) {
    const std::vector<int> order = ascending_order(Xc, k);
    for (Eigen::Index r = 0; r < n; ++r) {
      sorted[r] = Xc(order[r], k);
      // Dividing by n + 1 keeps ranks strictly inside (0, 1): four rows give 0.2, 0.4, 0.6 and
      // 0.8.
      const double u = static_cast<double>(r + 1) / static_cast<double>(n + 1);
      Z(order[r], k) = copula_normal_score(u);
    }
    P.copula_values[k] = quantile_table(sorted);
  }

  const std::optional<Eigen::MatrixXd> L = floored_cholesky(score_correlation(Z));
  // If factoring fails, the identity makes the columns independent while each keeps its own
  // quantile table.
  P.copula_cholesky = L ? *L : Eigen::MatrixXd(Eigen::MatrixXd::Identity(q, q));
}

Eigen::MatrixXd sample_gaussian_copula(const PartitionKDEParams& P, int b, PartitionEngine& rng) {
  if (P.copula_levels.empty()) return sample_epanechnikov(P, b, rng);
  constexpr double kMinU = 1e-6;
  constexpr double kMaxU = 0.999999;
  const Eigen::MatrixXd& L = P.copula_cholesky;
  const Eigen::Index q = L.rows();
  std::normal_distribution<double> normal(0.0, 1.0);
  Eigen::MatrixXd block(b, q);
  Eigen::VectorXd z(q);
  Eigen::VectorXd y(q);
  for (int row = 0; row < b; ++row) {
    // The whole vector is drawn before the factor is applied, since y[k] combines z[0] to z[k].
    for (Eigen::Index k = 0; k < q; ++k) z[k] = normal(rng);
    apply_lower_factor(L, z, y);
    for (Eigen::Index k = 0; k < q; ++k) {
      // The normal distribution function turns y = 0 into u = 0.5. The result is an interpolated
      // table value, so samples stay within the column's observed range.
      const double u = std::clamp((std::erf(y[k] / kSqrt2) + 1.0) * 0.5, kMinU, kMaxU);
      block(row, k) = read_table(P.copula_levels[k], P.copula_values[k], u);
    }
  }
  return block;
}

}  // namespace zelm
