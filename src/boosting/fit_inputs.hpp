// Every check of a fit's inputs, in one place, before the fit changes anything:
// the training rows, their targets and weights, the held-out rows of early
// stopping, the settings and the class weights. Each refusal is a
// std::invalid_argument that names the input.
//
// Rows of weight 0 are dropped before anything else sees them (see
// sample_weights.hpp), so what is measured on rows (magnitudes, the synthetic
// rows a ratio asks for) is measured on the rows the fit keeps.
#pragma once

#include <Eigen/Dense>

#include "boosting/tessel_config.hpp"
#include "boosting/validation_monitor.hpp"

namespace tessel {

// One fit's inputs as the engine's entry receives them.
struct FitInputs {
  const Eigen::MatrixXd& X;
  // One column per output.
  const Eigen::MatrixXd& Y;
  // One non-negative weight per row, or empty for unit weights.
  const Eigen::VectorXd& sample_weight;
  const EarlyStopping& stopping;
  // The multiclass engine's per-class weights; null for the other engines.
  const Eigen::VectorXd* class_weights = nullptr;
  // Messages name the targets y (a vector: one-output engines) or Y.
  bool targets_are_vector = true;
  // A fit on the geometry path words a missing column as the geometry model does.
  bool geometry_fit = true;
};

// The checks that read every row given, the weights first among them.
void check_given_rows(const FitInputs& in);

// The checks that read only the rows a fit keeps, and the settings.
void check_kept_rows(const FitInputs& in, const TesselConfig& cfg);

// Throws unless `stopping` can be used for a fit on n_columns columns with
// n_outputs target columns.
void check_early_stopping(const EarlyStopping& stopping, Eigen::Index n_columns,
                          Eigen::Index n_outputs);

}  // namespace tessel
