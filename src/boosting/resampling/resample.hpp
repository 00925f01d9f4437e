// One full cycle of the geometry engine: fit or refit the model, measure the
// label noise, keep a representative subset of the real rows, draw synthetic
// rows and label them from their real neighbours in whitened space. The first
// call (no fitted model yet) fits; later calls refit the same model.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <vector>

#include "boosting/resampling/knn_assign.hpp"
#include "boosting/tessel_config.hpp"

namespace zelm {
class Zelm;
}

namespace tessel {

// The training set of the next rounds: kept real rows on top of synthetic rows.
struct ResampleResult {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  Eigen::VectorXi reduced_indices;
  double noise_modulation = 1.0;
  int32_t n_synthetic = 0;
  // Weight of every training row (kept rows keep theirs, synthetic rows take
  // their neighbours'); empty when the rows drawn from were unweighted.
  Eigen::VectorXd w;
  // The synthetic rows' neighbour-weighted means of the carried columns, one
  // row per synthetic row (see resample_training_set); empty when none were
  // carried.
  Eigen::MatrixXd carried;
};

// What refits record about the label weight they used (adaptive_y_weight only).
struct RefitTraces {
  std::vector<double>& rho;
  std::vector<double>& y_weight;
  // Largest |label| of the fit. Refit labels are residuals, which shrink to
  // rounding noise of the labels on a target the trees fit exactly: a spread
  // negligible next to this records no correlation.
  double label_magnitude = 0.0;
};

// Draws the training set of `round` from the rows X with labels y and weights w
// (positive; empty for unit weights). model is fitted when empty or unfitted,
// refitted otherwise, and kept for the caller. Weights reach the noise estimate,
// the reduction budgets, the synthetic labels and the partition mean
// correction; whitening, partitioning, the orthant-stratified selection and
// the stump correction see rows alike. Every step may use n_threads threads; the
// result does not depend on the count. Columns of `carry` (one row per row of
// X) are interpolated to the synthetic rows from the same neighbours as y, with
// none of y's corrections, when the rows are unweighted: a caller that needs
// more columns than y finds the neighbours once.
ResampleResult resample_training_set(const TesselConfig& config, const Eigen::MatrixXd& X,
                                     const Eigen::VectorXd& y, const Eigen::VectorXd& w, int round,
                                     std::shared_ptr<zelm::Zelm>& model, RefitTraces traces,
                                     RowMajorMatrixXd& knn_scratch, int n_threads = 1,
                                     const Eigen::MatrixXd& carry = Eigen::MatrixXd(),
                                     const std::vector<int>& categorical_columns = {});

}  // namespace tessel
