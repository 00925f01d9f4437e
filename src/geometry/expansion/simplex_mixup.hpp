// A random point on the segment between two random rows of the partition
// (SimplexMixup). The two rows may coincide; a partition of one row has no segment and
// samples with the Epanechnikov rule instead.
#pragma once

#include <Eigen/Dense>

#include "geometry/expansion/partition_engine.hpp"

namespace zelm {

struct PartitionKDEParams;

Eigen::MatrixXd sample_simplex_mixup(const PartitionKDEParams& P, int b, PartitionEngine& rng);

}  // namespace zelm
