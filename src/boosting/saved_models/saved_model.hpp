// Saved models: a versioned binary snapshot of an estimator, enough for every
// prediction and geometry query to answer exactly as before.
//
//   "TESSELMD" | u32 format version | u8 engine kind | settings by name | state
//   | trees | geometry model (optional) | training state (only with
//   keep_training_data) | multiclass state
//
// The training state is what a fit leaves about its rows (whitened rows,
// partition ids, training predictions, early-stopping scores and the other
// traces): without keep_training_data it stays behind, so a saved model neither
// grows with the training rows nor holds them, and the loaded engine's
// has_training_data is false.
// Integers and doubles are little-endian, sizes are explicit 64-bit counts.
// Loading validates every count against the payload and every tree's links and
// feature indices, so a corrupted payload is refused instead of trusted. Every
// earlier version still loads (see the .cpp for what each added).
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
