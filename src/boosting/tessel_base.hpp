// Every public name of the boosting engine (namespace tessel).
#pragma once

#include "boosting/classifier.hpp"
#include "boosting/engine.hpp"
#include "boosting/regressor.hpp"
#include "boosting/row_blocks.hpp"
#include "boosting/tessel_config.hpp"
#include "geometry/zelm.hpp"
