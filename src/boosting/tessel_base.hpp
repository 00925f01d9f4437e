// Every public name of the boosting engine (namespace tessel).
#pragma once

#include "boosting/tessel_config.hpp"
#include "geometry/zelm.hpp"
