// tessel::TesselRegressor: squared error by default; the exact loss text
// "absolute_error" selects absolute error (start value = upper median). Under
// absolute error the trees are grown on the signs of y - F, but each leaf's
// value is the median of its rows' residuals y - F, and refits resample those
// residuals, so a step is measured in the units of y, not in steps of 1.
#pragma once

#include <utility>
#include <vector>

#include "boosting/engine.hpp"

namespace tessel {

class TesselRegressor : public TesselBase {
 public:
  explicit TesselRegressor(TesselConfig cfg = TesselConfig()) : TesselBase(std::move(cfg)) {}

  double initial_prediction(const Eigen::VectorXd& y) const override;
  // The weighted mean, or the upper weighted median under absolute error.
  double weighted_initial_prediction(const Eigen::VectorXd& y,
                                     const Eigen::VectorXd& w) const override;
  Eigen::VectorXd pseudo_residuals(const Eigen::VectorXd& y,
                                   const Eigen::VectorXd& raw) const override;
  Eigen::VectorXd refit_labels(const Eigen::VectorXd& y, const Eigen::VectorXd& raw) const override;
  void set_leaf_values(WeakLearner& learner, const Eigen::VectorXi& leaf_of_row,
                       const Eigen::VectorXd& y, const Eigen::VectorXd& raw,
                       const Eigen::VectorXd& w) const override;

  // Half the mean squared error, or the mean absolute error.
  double mean_loss(const Eigen::Ref<const Eigen::MatrixXd>& Y,
                   const Eigen::Ref<const Eigen::MatrixXd>& scores,
                   const Eigen::VectorXd& w) const override;

  bool uses_absolute_error() const { return config.loss == "absolute_error"; }
};

// Median of values (reordered in place): the middle value, or the midpoint of the
// two middle values for an even count. Requires at least one value.
double leaf_median(std::vector<double>& values);

// Weighted median of (value, weight) pairs (reordered in place): the smallest
// value whose cumulative weight passes half the total, or the midpoint of it
// and the next value when the cumulative weight lands exactly on the half. With
// unit weights it equals leaf_median. Requires at least one pair.
double leaf_weighted_median(std::vector<std::pair<double, double>>& pairs);

}  // namespace tessel
