// tessel::TesselRegressor: squared error by default; the `loss` setting names
// another regression loss (losses/registry.hpp), absolute error among them.
#pragma once

#include <memory>
#include <utility>

#include "boosting/engine.hpp"
#include "boosting/losses/regression.hpp"

namespace tessel {

class TesselRegressor : public SingleOutputEngine {
 public:
  explicit TesselRegressor(TesselConfig cfg = TesselConfig())
      : SingleOutputEngine(std::move(cfg)) {}

  std::shared_ptr<const Loss> loss() const override;
  // The predicted means: the raw scores through the loss's inverse link (the
  // raw scores themselves for the losses on the scale of y).
  Eigen::VectorXd predict(const Eigen::MatrixXd& X, int threads = 1) const;
  // The means that raw scores of this model's loss stand for.
  Eigen::VectorXd means_of(const Eigen::VectorXd& raw) const;
};

}  // namespace tessel
