// Saved models: a versioned binary snapshot of an estimator, enough for every
// prediction, geometry query and accessor to answer exactly as before.
//
//   "TESSELMD" | u32 format version | u8 engine kind | settings | state | trees
//   | geometry model (optional) | multiclass state (multiclass only)
//
// Integers and doubles are little-endian, sizes are explicit 64-bit counts.
// Loading validates every count against the payload and every tree's links and
// feature indices, so a corrupted payload is refused instead of trusted.
#pragma once

#include <string>
#include <string_view>

#include "boosting/classifier.hpp"
#include "boosting/multiclass_classifier.hpp"
#include "boosting/regressor.hpp"

namespace tessel {

std::string save_model(const TesselRegressor& engine);
std::string save_model(const TesselClassifier& engine);
std::string save_model(const TesselMulticlassClassifier& engine);

// Each throws std::invalid_argument naming what is wrong and leaves `engine`
// untouched unless the whole payload is valid.
void load_model(std::string_view bytes, TesselRegressor& engine);
void load_model(std::string_view bytes, TesselClassifier& engine);
void load_model(std::string_view bytes, TesselMulticlassClassifier& engine);

}  // namespace tessel
