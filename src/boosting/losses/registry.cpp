/*
 * Turns the configured loss name into a loss object: regression_loss walks a constant table of
 * names and factory pointers, and the matching factory builds a new immutable object. Each factory
 * hands its loss just the setting it takes, so nothing is shared between calls.
 */
#include "boosting/losses/registry.hpp"

#include "boosting/losses/quantile_huber.hpp"
#include "boosting/losses/regression.hpp"
#include "boosting/losses/tweedie.hpp"

namespace tessel {

namespace {

struct Registration {
  const char* name;
  std::shared_ptr<const Loss> (*make)(const TesselConfig& cfg);
};

// Gives losses without settings the signature the table's pointer needs; cfg goes unread.
template <class L>
std::shared_ptr<const Loss> make_plain(const TesselConfig& /*cfg*/) {
  return std::make_shared<const L>();
}

std::shared_ptr<const Loss> make_quantile(const TesselConfig& cfg) {
  return std::make_shared<const QuantileLoss>(cfg.quantile);
}

std::shared_ptr<const Loss> make_huber(const TesselConfig& cfg) {
  return std::make_shared<const HuberLoss>(cfg.alpha);
}

// cfg.power has no say here: the exact 1.0 selects the p == 1.0 branch of half_tweedie_deviance.
std::shared_ptr<const Loss> make_poisson(const TesselConfig& /*cfg*/) {
  return std::make_shared<const TweedieLoss>("poisson", 1.0);
}

std::shared_ptr<const Loss> make_gamma(const TesselConfig& /*cfg*/) {
  return std::make_shared<const TweedieLoss>("gamma", 2.0);
}

std::shared_ptr<const Loss> make_tweedie(const TesselConfig& cfg) {
  return std::make_shared<const TweedieLoss>("tweedie", cfg.power);
}

// The first entry is the default.
const Registration kRegressionLosses[] = {
    {"squared_error", &make_plain<SquaredError>},
    {"absolute_error", &make_plain<AbsoluteError>},
    {"quantile", &make_quantile},
    {"huber", &make_huber},
    {"poisson", &make_poisson},
    {"gamma", &make_gamma},
    {"tweedie", &make_tweedie},
};

}  // namespace

std::shared_ptr<const Loss> regression_loss(const TesselConfig& cfg) {
  for (const Registration& entry : kRegressionLosses) {
    if (cfg.loss == entry.name) return entry.make(cfg);
  }
  // No name matched; reordering the table would change this fallback.
  return kRegressionLosses[0].make(cfg);
}

}  // namespace tessel
