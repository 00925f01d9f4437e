// Gaussian kernel with the partition's full covariance around a random row
// (MultivariateKDE). The kernel covariance is bandwidth^2 times the sample covariance
// (divisor n - 1) with eigenvalues floored at 1e-6; fewer than 2 rows leave no factor
// and the partition samples with the Epanechnikov rule instead.
#pragma once

#include <Eigen/Dense>

#include "geometry/expansion/partition_engine.hpp"

namespace zelm {

struct PartitionKDEParams;

// Sets P.kde_cholesky from the partition's continuous rows Xc and P.bandwidth.
void fit_gaussian_kernel(const Eigen::MatrixXd& Xc, PartitionKDEParams& P);

Eigen::MatrixXd sample_gaussian_kernel(const PartitionKDEParams& P, int b, PartitionEngine& rng);

}  // namespace zelm
