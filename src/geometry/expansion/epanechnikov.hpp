// Epanechnikov product kernel around a random row of the partition, width
// bandwidth * column_std per column. It needs no fitting and is the fallback of every
// family that cannot fit a partition (too few rows, no tables).
#pragma once

#include <Eigen/Dense>

#include "geometry/expansion/partition_engine.hpp"

namespace zelm {

struct PartitionKDEParams;

// b rows x q continuous columns; each value stays within bandwidth * column_std of the
// chosen row, since the kernel has that support.
Eigen::MatrixXd sample_epanechnikov(const PartitionKDEParams& P, int b, PartitionEngine& rng);

}  // namespace zelm
