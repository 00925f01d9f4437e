/*
 * Rejects unusable fit inputs by throwing std::invalid_argument, and changes none of them.
 * check_given_rows tests the data and its row weights, while check_kept_rows tests the
 * early-stopping settings, the configuration and the class weights. Checks run in sequence and the
 * first failure throws, so their order decides which message a caller sees when several things are
 * wrong.
 */
#include "boosting/fit_inputs.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "boosting/config_checks.hpp"
#include "boosting/sample_weights.hpp"

namespace tessel {

namespace {

std::string count(Eigen::Index n) { return std::to_string(n); }

// Matrix targets pass through the first block and then the shared checks, which they already
// satisfy where the two overlap; vector targets meet the shared checks alone, so their messages
// say "y".
void check_targets(const FitInputs& in) {
  const Eigen::MatrixXd& X = in.X;
  const Eigen::MatrixXd& Y = in.Y;
  if (!in.targets_are_vector) {
    // The multiclass engine names its target matrix, and refuses it before X.
    if (Y.cols() == 0) throw std::invalid_argument("Y has no columns");
    if (X.rows() != Y.rows()) {
      throw std::invalid_argument("X has " + count(X.rows()) + " rows but Y has " +
                                  count(Y.rows()) + " rows");
    }
    if (!Y.allFinite()) throw std::invalid_argument("Y contains NaN or infinite values");
  }
  // Tested before the row counts are compared: an empty X with a vector of 5 labels reports "X has
  // no rows", not a mismatch.
  if (X.rows() == 0) throw std::invalid_argument("X has no rows");
  // A geometry fit reports the geometry model's own message, here, before any
  // state changes, rather than after the fit has begun.
  if (X.cols() == 0) {
    throw std::invalid_argument(in.geometry_fit ? "Need at least 1 feature" : "X has no columns");
  }
  if (X.rows() != Y.rows()) {
    throw std::invalid_argument("X has " + count(X.rows()) + " rows but y has " + count(Y.rows()) +
                                " entries");
  }
  check_no_infinity(X, "X");  // NaN is a missing value
  // Column 0 is enough here, since a target matrix had every column tested above.
  if (!Y.col(0).allFinite()) throw std::invalid_argument("y contains NaN or infinite values");
}

}  // namespace

void check_given_rows(const FitInputs& in) {
  check_targets(in);
  check_sample_weight(in.sample_weight, in.X.rows(), "sample_weight");
}

void check_kept_rows(const FitInputs& in, const TesselConfig& cfg) {
  check_early_stopping(in.stopping, in.X.cols(), in.Y.cols());
  check_config(cfg);
  check_training_inputs(cfg, in.X, in.Y);
  // The null test must come first, because the pointer is dereferenced right after it.
  if (in.class_weights != nullptr && in.class_weights->size() == in.Y.cols()) {
    check_magnitudes(*in.class_weights, "class_weights");
  }
}

void check_early_stopping(const EarlyStopping& s, Eigen::Index n_columns, Eigen::Index n_outputs) {
  if (!s.enabled) return;
  if (s.n_iter_no_change < 1) {
    throw std::invalid_argument("n_iter_no_change must be at least 1, got " +
                                std::to_string(s.n_iter_no_change));
  }
  // The negated comparison also catches NaN, for which tol >= 0.0 is false; isfinite then stops
  // positive infinity, and 0 passes.
  if (!(s.tol >= 0.0) || !std::isfinite(s.tol)) {
    throw std::invalid_argument("tol must be finite and non-negative");
  }
  // Both empty means no validation set was given. If only one is empty, the shape checks below
  // throw.
  if (s.X.rows() == 0 && s.Y.rows() == 0) return;
  if (s.X.cols() != n_columns) {
    throw std::invalid_argument("X_val has " + count(s.X.cols()) + " columns but X has " +
                                count(n_columns));
  }
  if (s.Y.rows() != s.X.rows() || s.Y.cols() != n_outputs) {
    throw std::invalid_argument("y_val has shape (" + count(s.Y.rows()) + ", " + count(s.Y.cols()) +
                                ") but X_val has " + count(s.X.rows()) + " rows and the fit " +
                                count(n_outputs) + " outputs");
  }
  check_no_infinity(s.X, "X_val");  // NaN is a missing value
  if (!s.Y.allFinite()) throw std::invalid_argument("y_val contains NaN or infinite values");
  check_sample_weight(s.weights, s.X.rows(), "sample_weight_val");
}

}  // namespace tessel
