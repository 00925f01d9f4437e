/*
 * Picks the regressor's loss from its config on each call.
 */
#include "boosting/regressor.hpp"

#include "boosting/losses/registry.hpp"

namespace tessel {

std::shared_ptr<const Loss> TesselRegressor::loss() const { return regression_loss(config); }

}  // namespace tessel
