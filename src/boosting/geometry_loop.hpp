// Pieces of the geometry-path boosting loop shared by the single-output loop
// and the multiclass loop. The binned training matrix must always equal
// binner.transform(training matrix); copying codes row by row is only a
// shortcut for when that equality is known to hold.
#pragma once

#include <Eigen/Dense>
#include <vector>

#include "geometry/binner.hpp"

namespace tessel {

// Binned form of a training set. When copy_rows holds (no synthetic rows, and
// the kept rows index the current active rows) the codes are taken from
// active_codes instead of binning the training matrix again.
zelm::BinnedMatrix training_codes(const zelm::Binner& binner,
                                  const zelm::BinnedMatrix& active_codes,
                                  const Eigen::MatrixXd& X_train,
                                  const Eigen::VectorXi& reduced_indices, bool copy_rows);

// Convergence test of a refit point. Only when tol > 0: appends mean_residual
// to trace and returns true when the residual fell by less than the relative
// tol over the last two refit points (a rise also stops training).
bool convergence_reached(double tol, std::vector<double>& trace, double mean_residual);

}  // namespace tessel
