#include "geometry/missing_values.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zelm {

namespace {

// The mean of the two middle values of rows repeated as often as their weights:
// the lower is the first value whose cumulative weight reaches half the total,
// the upper the first that passes it (the same value unless half falls exactly
// between two values).
double weighted_median(std::vector<std::pair<double, double>>& present) {
  std::sort(present.begin(), present.end());
  double total = 0.0;
  for (const auto& value_weight : present) total += value_weight.second;
  const double half = total * 0.5;
  double cumulative = 0.0;
  std::size_t k = 0;
  while (k + 1 < present.size() && cumulative + present[k].second < half) {
    cumulative += present[k++].second;
  }
  const double lower = present[k].first;
  cumulative += present[k].second;
  if (cumulative > half || k + 1 == present.size()) return lower;
  return lower * 0.5 + present[k + 1].first * 0.5;
}

Eigen::VectorXd weighted_column_medians(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                        const Eigen::VectorXd& weights) {
  Eigen::VectorXd medians = Eigen::VectorXd::Zero(X.cols());
  std::vector<std::pair<double, double>> present;
  present.reserve(static_cast<std::size_t>(X.rows()));
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    present.clear();
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
      if (!std::isnan(X(i, j))) present.emplace_back(X(i, j), weights[i]);
    }
    if (!present.empty()) medians[j] = weighted_median(present);
  }
  return medians;
}

}  // namespace

Eigen::VectorXd column_medians(const Eigen::Ref<const Eigen::MatrixXd>& X,
                               const Eigen::VectorXd& weights) {
  if (weights.size() > 0) {
    if (weights.size() != X.rows()) {
      throw std::invalid_argument("column_medians: weights must have one entry per row of X");
    }
    // A sort per column; the unweighted medians below need only a selection.
    return weighted_column_medians(X, weights);
  }
  Eigen::VectorXd medians = Eigen::VectorXd::Zero(X.cols());
  std::vector<double> present;
  present.reserve(static_cast<std::size_t>(X.rows()));
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    present.clear();
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
      if (!std::isnan(X(i, j))) present.push_back(X(i, j));
    }
    if (present.empty()) continue;
    const auto middle = present.begin() + static_cast<std::ptrdiff_t>(present.size() / 2);
    std::nth_element(present.begin(), middle, present.end());
    double median = *middle;
    if (present.size() % 2 == 0) {
      // The largest value below the middle one; halves first, so the sum cannot overflow.
      const double below = *std::max_element(present.begin(), middle);
      median = below * 0.5 + median * 0.5;
    }
    medians[j] = median;
  }
  return medians;
}

Eigen::MatrixXd fill_missing(const Eigen::Ref<const Eigen::MatrixXd>& X,
                             const Eigen::VectorXd& fill) {
  if (fill.size() != X.cols()) {
    throw std::invalid_argument("fill_missing: input column count does not match the fill values");
  }
  Eigen::MatrixXd out = X;
  for (Eigen::Index j = 0; j < out.cols(); ++j) {
    for (Eigen::Index i = 0; i < out.rows(); ++i) {
      if (std::isnan(out(i, j))) out(i, j) = fill[j];
    }
  }
  return out;
}

}  // namespace zelm
