// Settings that would crash, overflow or ask for an absurd allocation are
// refused with std::invalid_argument before a fit changes anything. Settings
// that are merely unusual keep their documented meaning.
#pragma once

#include "boosting/tessel_config.hpp"

namespace tessel {

void check_config(const TesselConfig& cfg);

}  // namespace tessel
