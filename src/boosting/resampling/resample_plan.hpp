// The arithmetic of one resampling: the geometry model's settings, how many
// real rows to keep and how many synthetic rows to draw. Kept apart from the
// driver so each rule can be checked on its own numbers.
#pragma once

#include <Eigen/Dense>
#include <cstdint>

#include "boosting/tessel_config.hpp"
#include "geometry/zelm_config.hpp"

namespace tessel {

// Settings of a geometry model created at `round`. A partitioner or strategy
// text outside the settings table is refused by name.
zelm::ZelmConfig geometry_config(const TesselConfig& cfg, int round, int n_threads = 1);

// Code of a partitioner name or alias: "zelm" 0, "marn" 1, "fastzelm" 2, "pyramid_marn" 3.
int32_t partitioner_code(const std::string& name);
// Generation strategy of a name or alias.
zelm::GenerationStrategy generation_strategy_code(const std::string& name);

// Real rows to keep out of n, given the noise bump 1 - m and the labels y (read
// only by the heavy-tail adjustment, through the ratio of two order statistics
// of |y|, so the units of y do not matter).
int keep_count(const TesselConfig& cfg, int n, double bump, const Eigen::VectorXd& y);

// Synthetic rows to draw for n active rows of which k are kept, at noise
// modulation m; 0 when no expansion applies.
int expansion_count(const TesselConfig& cfg, int n, int k, double m);

// Population mean and variance of y, and its largest |value|.
struct LabelMoments {
  double mean = 0.0;
  double variance = 0.0;
  double max_abs = 0.0;
  Eigen::Index count = 0;
  // True for labels with no spread worth standardising: fewer than two, or a
  // deviation negligible next to their own magnitude, or next to
  // reference_magnitude when that is larger (the scale of the labels the values
  // came from: residuals left over from a constant are rounding noise of it).
  // Never an absolute floor, so labels in other units decide alike.
  bool degenerate(double reference_magnitude = 0.0) const;
};
LabelMoments label_moments(const Eigen::VectorXd& y);

// Refit labels drawn towards the geometry target t by kappa: mean + spread *
// (kappa * t + (1 - kappa) * zscore(y)). Degenerate labels come back unchanged.
Eigen::VectorXd coupled_labels(const Eigen::VectorXd& y, const Eigen::VectorXd& t, double kappa);

// Truncates towards zero into the int range; NaN gives 0.
int truncate_to_int(double x);

}  // namespace tessel
