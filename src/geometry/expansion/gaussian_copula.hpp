// Gaussian copula over the empirical marginals (UnivariateCopula). Fitting keeps a
// 2000-entry quantile table per column and the Cholesky factor of the correlation of the
// rows' normal scores; sampling draws correlated normals, maps them to probabilities and
// reads the tables back by interpolation. Needs q >= 1 and more than 2 rows; otherwise the
// tables stay empty and the partition samples with the Epanechnikov rule.
#pragma once

#include <Eigen/Dense>

#include "geometry/expansion/partition_engine.hpp"

namespace zelm {

struct PartitionKDEParams;

inline constexpr int kCopulaTableSize = 2000;

// Closed-form approximation of the standard normal quantile, sqrt(2) * erfinv(2u - 1).
// Probabilities within 1e-12 of 0 or 1 take the tail value at 1e-12 (about -/+7.04).
double copula_normal_score(double u);

// Sets P.copula_values, P.copula_levels and P.copula_cholesky from the partition's
// continuous rows Xc.
void fit_gaussian_copula(const Eigen::MatrixXd& Xc, PartitionKDEParams& P);

Eigen::MatrixXd sample_gaussian_copula(const PartitionKDEParams& P, int b, PartitionEngine& rng);

}  // namespace zelm
