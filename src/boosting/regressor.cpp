#include "boosting/regressor.hpp"

#include <algorithm>
#include <vector>

namespace tessel {

double TesselRegressor::initial_prediction(const Eigen::VectorXd& y) const {
  if (!uses_absolute_error()) return y.sum() / static_cast<double>(y.size());
  // For an even count this is the upper of the two middle values, not their mean.
  std::vector<double> copy(y.data(), y.data() + y.size());
  const auto middle = copy.begin() + static_cast<std::ptrdiff_t>(copy.size() / 2);
  std::nth_element(copy.begin(), middle, copy.end());
  return *middle;
}

Eigen::VectorXd TesselRegressor::pseudo_residuals(const Eigen::VectorXd& y,
                                                  const Eigen::VectorXd& raw) const {
  Eigen::VectorXd r = y - raw;
  if (!uses_absolute_error()) return r;
  for (Eigen::Index i = 0; i < r.size(); ++i) {
    const double d = r[i];
    if (d > 0.0) {
      r[i] = 1.0;
    } else if (d < 0.0) {
      r[i] = -1.0;
    } else if (d == 0.0) {
      r[i] = 0.0;
    }  // NaN stays NaN, so sanitising zeroes the whole round.
  }
  return r;
}

}  // namespace tessel
