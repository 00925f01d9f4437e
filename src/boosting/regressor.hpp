// tessel::TesselRegressor: squared error by default; the exact loss text
// "absolute_error" selects absolute error (start value = upper median).
#pragma once

#include "boosting/engine.hpp"

namespace tessel {

class TesselRegressor : public TesselBase {
 public:
  explicit TesselRegressor(TesselConfig cfg = TesselConfig()) : TesselBase(std::move(cfg)) {}

  double initial_prediction(const Eigen::VectorXd& y) const override;
  Eigen::VectorXd pseudo_residuals(const Eigen::VectorXd& y,
                                   const Eigen::VectorXd& raw) const override;

  bool uses_absolute_error() const { return config.loss == "absolute_error"; }
};

}  // namespace tessel
