// Settings and inputs that would crash, overflow or ask for an absurd
// allocation are refused with std::invalid_argument before a fit changes
// anything; the message names the setting and the accepted range. Settings that
// are merely unusual keep their documented meaning (a NaN weight, for one, still
// turns its residuals into a zeroed round).
#pragma once

#include <Eigen/Dense>
#include <cstdint>

#include "boosting/tessel_config.hpp"

namespace tessel {

// Largest magnitude accepted in training data and in the settings that scale
// it. Squares and sums of many rows of such values stay far below the double
// range, so no statistic of a fit can overflow to infinity.
constexpr double kMaxMagnitude = 1e100;

// Most synthetic values (rows times columns) one resampling may ask for: 512 MiB
// per copy, and a resampling holds a few copies (raw, whitened, training set).
constexpr double kMaxSyntheticValues = 67108864.0;

void check_config(const TesselConfig& cfg);

// Throws unless every entry of M is NaN or within kMaxMagnitude; `name` is the
// argument's name in the message. NaN entries are left to the callers' own checks.
void check_magnitudes(const Eigen::Ref<const Eigen::MatrixXd>& M, const char* name);

// Throws unless M is free of ±infinity; `name` is the argument's name in the
// message. NaN passes: it stands for a missing value.
void check_no_infinity(const Eigen::Ref<const Eigen::MatrixXd>& M, const char* name);

// Checks of settings against the data they will be used on: the magnitudes of X
// and of the targets Y (one column per output), and the synthetic rows that
// expand_ratio would ask for on n_rows real rows of X.
void check_training_inputs(const TesselConfig& cfg, const Eigen::Ref<const Eigen::MatrixXd>& X,
                           const Eigen::Ref<const Eigen::MatrixXd>& Y);

}  // namespace tessel
