#include "geometry/missing_values.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace zelm {

Eigen::VectorXd column_medians(const Eigen::Ref<const Eigen::MatrixXd>& X) {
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
