/*
 * Reduces each column to a location and a robust scale, then samples every cell independently by
 * inverting the Laplace distribution function on one uniform draw.
 */
#include "geometry/expansion/laplace.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "geometry/expansion/expander.hpp"

namespace zelm {
namespace {

// nth_element reorders its input, so the vector is taken by value. The rank must lie below the
// size, which n / 2 does for any n of at least 1.
double value_of_rank(std::vector<double> values, size_t rank) {
  std::nth_element(values.begin(), values.begin() + rank, values.end());
  return values[rank];
}

}  // namespace

void fit_laplace(const Eigen::MatrixXd& Xc, PartitionKDEParams& P) {
  constexpr double kMadToScale = 1.4826;
  constexpr double kMinScale = 1e-8;
  const Eigen::Index n = Xc.rows();
  const Eigen::Index q = Xc.cols();
  if (n < 1) return;
  const size_t middle = static_cast<size_t>(n / 2);
  P.laplace_location = Eigen::VectorXd(q);
  P.laplace_scale.assign(q, 0.0);
  std::vector<double> column(n);
  std::vector<double> deviation(n);
  for (Eigen::Index k = 0; k < q; ++k) {
    double sum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
      column[i] = Xc(i, k);
      sum += column[i];
    }
    P.laplace_location[k] = sum / static_cast<double>(n);
    const double median = value_of_rank(column, middle);
    for (Eigen::Index i = 0; i < n; ++i) deviation[i] = std::abs(column[i] - median);
    const double mad = value_of_rank(deviation, middle);
    // A column in which more than half the values are equal has a median deviation of 0 and takes
    // the floor.
    P.laplace_scale[k] = std::max(kMadToScale * mad, kMinScale);
  }
}

Eigen::MatrixXd sample_laplace(const PartitionKDEParams& P, int b, PartitionEngine& rng) {
  // Keeps the log finite when g sits exactly on 0.
  constexpr double kLogGuard = 1e-15;
  const Eigen::Index q = P.laplace_location.size();
  Eigen::MatrixXd block(b, q);
  for (int row = 0; row < b; ++row) {
    for (Eigen::Index k = 0; k < q; ++k) {
      const double g = canonical(rng);
      // The log is at most about 0, so the sign of the scale picks the side: g = 0.75 gives
      // log(0.5) = -0.693 and lands 0.693 scales above the location, g = 0.25 as far below.
      const double a = std::log(1.0 - 2.0 * std::abs(g - 0.5) + kLogGuard);
      const double scale = P.laplace_scale[k];
      block(row, k) = P.laplace_location[k] + a * (g > 0.5 ? -scale : scale);
    }
  }
  return block;
}

}  // namespace zelm
