/*
 * Defines the geometry path as an unconditional throw, so a fit that reaches it stops with the
 * setting to change.
 */
#include <stdexcept>

#include "boosting/engine.hpp"

namespace tessel {

void TesselBase::run_geometry_path(const Eigen::MatrixXd&, const Eigen::VectorXd&, RowBlocks&,
                                   ActiveRows&) {
  throw std::runtime_error(
      "The geometry path is not available in this build: set d_geom_threshold to at least the "
      "number of columns to train on the raw rows");
}

}  // namespace tessel
