#include "boosting/noise_estimate.hpp"

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "boosting/smallest_first.hpp"

namespace tessel {

namespace {

using RowMajorMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Below this variance the targets count as constant: nothing to smooth.
constexpr double kConstantTargetVariance = 1e-12;
// At most 500 query rows, so the cost stays linear in n.
constexpr Eigen::Index kMaxQueries = 500;
// Small sets get at most 3 neighbours; larger ones one per 30 rows.
constexpr Eigen::Index kSmallSetRows = 120;
constexpr Eigen::Index kSmallSetNeighbours = 3;
constexpr Eigen::Index kRowsPerNeighbour = 30;
// Variance ratios at or below 0.15 map to 0, at or above 0.6 to 1.
constexpr double kRatioFloor = 0.15;
constexpr double kRatioSpan = 0.45;

double population_variance(const Eigen::VectorXd& v) {
  const Eigen::Index size = v.size();
  double sum = 0.0;
  for (Eigen::Index i = 0; i < size; ++i) sum += v[i];
  const double mean = sum / static_cast<double>(size);
  double squares = 0.0;
  for (Eigen::Index i = 0; i < size; ++i) {
    const double centred = v[i] - mean;
    squares += centred * centred;
  }
  return squares / static_cast<double>(size);
}

std::vector<Eigen::Index> query_rows(Eigen::Index n, int32_t seed) {
  std::vector<Eigen::Index> rows(static_cast<std::size_t>(n));
  std::iota(rows.begin(), rows.end(), Eigen::Index{0});
  if (n <= kMaxQueries) return rows;
  std::mt19937 gen(static_cast<uint32_t>(seed));
  std::shuffle(rows.begin(), rows.end(), gen);
  rows.resize(static_cast<std::size_t>(kMaxQueries));
  return rows;
}

// Distances are computed for this many queries at a time, so the scratch is
// kQueryBlock x n doubles (the last block takes the remainder, up to twice as
// many) instead of 500 x n. Blocks start at multiples of every column panel of
// Eigen's product (the queries are its columns), so each block rounds its
// entries exactly as one product over all queries would.
constexpr Eigen::Index kQueryBlock = 8;

// Row j of D = max(0, |Q_j|^2 + |X_i|^2 - 2 Q_j.X_i) over every row i of X,
// for the queries first .. first + D.rows() - 1, from one blocked product.
void squared_distances(const Eigen::MatrixXd& Q, Eigen::Index first, const Eigen::MatrixXd& X,
                       const Eigen::VectorXd& q_norms, const Eigen::VectorXd& x_norms,
                       RowMajorMatrixXd& D) {
  D.noalias() = -2.0 * Q.middleRows(first, D.rows()) * X.transpose();
  const Eigen::Index n = X.rows();
  const double* const xn = x_norms.data();
  for (Eigen::Index j = 0; j < D.rows(); ++j) {
    double* const d = D.data() + j * n;
    const double qn = q_norms[first + j];
    for (Eigen::Index i = 0; i < n; ++i) {
      const double e = (d[i] + qn) + xn[i];
      d[i] = e < 0.0 ? 0.0 : e;
    }
  }
}

}  // namespace

double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int32_t k,
                                 int32_t seed) {
  const Eigen::Index n = X.rows();
  if (y.size() < n) {
    throw std::invalid_argument("estimate_noise_modulation: X has " + std::to_string(n) +
                                " rows but y has only " + std::to_string(y.size()) + " entries");
  }
  // No targets means no variance; without this the mean would be 0/0.
  if (y.size() == 0) return 0.0;
  const double var_y = population_variance(y);
  if (var_y < kConstantTargetVariance) return 0.0;

  const Eigen::Index cap = n < kSmallSetRows ? kSmallSetNeighbours : n / kRowsPerNeighbour;
  const Eigen::Index k_eff = std::min({static_cast<Eigen::Index>(k), n - 1, cap});
  if (k_eff < 1) return 1.0;

  const std::vector<Eigen::Index> queries = query_rows(n, seed);
  const Eigen::Index m = static_cast<Eigen::Index>(queries.size());
  Eigen::MatrixXd Q(m, X.cols());
  for (Eigen::Index j = 0; j < m; ++j) Q.row(j) = X.row(queries[j]);
  // The norms as one expression each, evaluated once: the same values a single
  // broadcast over the whole distance matrix adds.
  const Eigen::VectorXd q_norms = Q.rowwise().squaredNorm();
  const Eigen::VectorXd x_norms = X.rowwise().squaredNorm();

  Eigen::VectorXd smoothed(m);
  RowMajorMatrixXd D;
  std::vector<Eigen::Index> nearest;
  for (Eigen::Index first = 0; first < m;) {
    const Eigen::Index rows = m - first < 2 * kQueryBlock ? m - first : kQueryBlock;
    if (D.rows() != rows) D.resize(rows, n);
    squared_distances(Q, first, X, q_norms, x_norms, D);
    for (Eigen::Index b = 0; b < rows; ++b) {
      const Eigen::Index j = first + b;
      const Eigen::Index self = queries[j];
      smallest_first(D.data() + b * n, n, k_eff + 1, nearest);
      double sum = 0.0;
      Eigen::Index added = 0;
      // Skip the query's own row by number: its exact duplicates are neighbours.
      for (Eigen::Index p = 0; p <= k_eff && added < k_eff; ++p) {
        if (nearest[p] == self) continue;
        sum += y[nearest[p]];
        ++added;
      }
      smoothed[j] = added > 0 ? sum / static_cast<double>(added) : y[self];
    }
    first += rows;
  }

  const double var_s = population_variance(smoothed);
  const double t = (var_s / var_y - kRatioFloor) / kRatioSpan;
  return std::clamp(t, 0.0, 1.0);
}

}  // namespace tessel
