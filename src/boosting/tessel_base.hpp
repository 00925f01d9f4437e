// Every public name of the boosting engine (namespace tessel).
#pragma once

#include "boosting/byte_stream.hpp"
#include "boosting/classifier.hpp"
#include "boosting/config_checks.hpp"
#include "boosting/engine.hpp"
#include "boosting/geometry_loop.hpp"
#include "boosting/multiclass_classifier.hpp"
#include "boosting/noise_estimate.hpp"
#include "boosting/regressor.hpp"
#include "boosting/resample_plan.hpp"
#include "boosting/row_blocks.hpp"
#include "boosting/saved_model.hpp"
#include "boosting/seeds.hpp"
#include "boosting/synthetic_corrections.hpp"
#include "boosting/tessel_config.hpp"
#include "geometry/zelm.hpp"
