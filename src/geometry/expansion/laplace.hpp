// Independent Laplace marginals per continuous column (Laplace): location = column mean,
// scale = 1.4826 * median absolute deviation, floored at 1e-8. Medians are the values of
// rank floor(n / 2), the upper median for even n. Draws ignore the partition's rows apart
// from location and scale.
#pragma once

#include <Eigen/Dense>

#include "geometry/expansion/partition_engine.hpp"

namespace zelm {

struct PartitionKDEParams;

// Sets P.laplace_location and P.laplace_scale; needs at least one row.
void fit_laplace(const Eigen::MatrixXd& Xc, PartitionKDEParams& P);

Eigen::MatrixXd sample_laplace(const PartitionKDEParams& P, int b, PartitionEngine& rng);

}  // namespace zelm
