/*
 * Turns raw scores into predictions, entry by entry, through the inverse link of the loss that the
 * config selects.
 */
#include "boosting/regressor.hpp"

#include "boosting/losses/registry.hpp"

namespace tessel {

std::shared_ptr<const Loss> TesselRegressor::loss() const { return regression_loss(config); }

Eigen::VectorXd TesselRegressor::predict(const Eigen::MatrixXd& X, int threads) const {
  return means_of(predict_raw(X, threads));
}

// The loss is looked up once, before the loop; empty scores give an empty result.
Eigen::VectorXd TesselRegressor::means_of(const Eigen::VectorXd& raw) const {
  const std::shared_ptr<const Loss> fit_loss = loss();
  Eigen::VectorXd means = raw;
  for (Eigen::Index i = 0; i < means.size(); ++i) means[i] = fit_loss->inverse_link(raw[i]);
  return means;
}

}  // namespace tessel
