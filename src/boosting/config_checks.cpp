#include "boosting/config_checks.hpp"

namespace tessel {

void check_config(const TesselConfig& /*cfg*/) {}

}  // namespace tessel
