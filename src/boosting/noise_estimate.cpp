#include "boosting/noise_estimate.hpp"

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessel {

namespace {

using RowMajorMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Below this variance the targets count as constant: nothing to smooth.
constexpr double kConstantTargetVariance = 1e-12;
// Bounds the distance matrix to 500 x n, so the cost stays linear in n.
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

// D(j, i) = max(0, |Q_j|^2 + |X_i|^2 - 2 Q_j.X_i), from one blocked product.
RowMajorMatrixXd squared_distances(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& X) {
  RowMajorMatrixXd D(Q.rows(), X.rows());
  D.noalias() = -2.0 * Q * X.transpose();
  D.colwise() += Q.rowwise().squaredNorm();
  D.rowwise() += X.rowwise().squaredNorm().transpose();
  double* d = D.data();
  const Eigen::Index size = D.size();
  for (Eigen::Index e = 0; e < size; ++e) {
    if (d[e] < 0.0) d[e] = 0.0;
  }
  return D;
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
  const RowMajorMatrixXd D = squared_distances(Q, X);

  Eigen::VectorXd smoothed(m);
  std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
  for (Eigen::Index j = 0; j < m; ++j) {
    const Eigen::Index self = queries[j];
    const double* dist = D.data() + j * n;
    std::iota(order.begin(), order.end(), Eigen::Index{0});
    std::partial_sort(order.begin(), order.begin() + (k_eff + 1), order.end(),
                      [dist](Eigen::Index a, Eigen::Index b) { return dist[a] < dist[b]; });
    double sum = 0.0;
    Eigen::Index added = 0;
    // Skip the query's own row by number: its exact duplicates are neighbours.
    for (Eigen::Index p = 0; p <= k_eff && added < k_eff; ++p) {
      if (order[p] == self) continue;
      sum += y[order[p]];
      ++added;
    }
    smoothed[j] = added > 0 ? sum / static_cast<double>(added) : y[self];
  }

  const double var_s = population_variance(smoothed);
  const double t = (var_s / var_y - kRatioFloor) / kRatioSpan;
  return std::clamp(t, 0.0, 1.0);
}

}  // namespace tessel
