// Every public name of the geometry engine (namespace zelm).
#pragma once

#include "geometry/reduction/timing_switch.hpp"
#include "geometry/zelm_config.hpp"
