// The one place that maps a loss name to a loss object. A new regression loss
// is a class of its own and one line in the table of registry.cpp.
#pragma once

#include <memory>
#include <string>

#include "boosting/losses/loss.hpp"
#include "boosting/tessel_config.hpp"

namespace tessel {

// The regressor's loss named by cfg.loss, compared exactly; any other text
// (a misspelling too) means squared error, as it always has.
std::shared_ptr<const Loss> regression_loss(const TesselConfig& cfg);

}  // namespace tessel
