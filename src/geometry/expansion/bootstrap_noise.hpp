// A random row of the partition plus Gaussian noise of 0.1 * column_std per column
// (BootstrapNoise). No fitting; a constant column still gets noise of 0.1 * 1e-4
// because column_std carries a 1e-8 variance floor.
#pragma once

#include <Eigen/Dense>

#include "geometry/expansion/partition_engine.hpp"

namespace zelm {

struct PartitionKDEParams;

Eigen::MatrixXd sample_bootstrap_noise(const PartitionKDEParams& P, int b, PartitionEngine& rng);

}  // namespace zelm
