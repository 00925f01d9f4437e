/*
 * Finds a loss by scanning a table that pairs each name with a factory function, called on a
 * match.
 */
#include "boosting/losses/registry.hpp"

#include "boosting/losses/regression.hpp"

namespace tessel {

namespace {

struct Registration {
  const char* name;
  std::shared_ptr<const Loss> (*make)(const TesselConfig& cfg);
};

// Ignores cfg, so it suits only default-constructible losses; one that takes settings needs its
// own function with this signature.
template <class L>
std::shared_ptr<const Loss> make_plain(const TesselConfig& /*cfg*/) {
  return std::make_shared<const L>();
}

// The first entry is the default.
const Registration kRegressionLosses[] = {
    {"squared_error", &make_plain<SquaredError>},
    {"absolute_error", &make_plain<AbsoluteError>},
};

}  // namespace

std::shared_ptr<const Loss> regression_loss(const TesselConfig& cfg) {
  for (const Registration& entry : kRegressionLosses) {
    if (cfg.loss == entry.name) return entry.make(cfg);
  }
  return kRegressionLosses[0].make(cfg);
}

}  // namespace tessel
