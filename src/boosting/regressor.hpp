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
};

}  // namespace tessel
