// Lower Cholesky factor of a symmetric matrix after lifting every eigenvalue below
// 1e-6 to 1e-6, so that zero-variance or collinear partitions still get a valid factor.
// Returns nothing when the factorisation reports failure; callers pick their fallback.
#pragma once

#include <Eigen/Dense>
#include <optional>

namespace zelm {

std::optional<Eigen::MatrixXd> floored_cholesky(const Eigen::MatrixXd& S);

// out = L * z for a lower-triangular L, reading only the lower triangle.
void apply_lower_factor(const Eigen::MatrixXd& L, const Eigen::VectorXd& z, Eigen::VectorXd& out);

}  // namespace zelm
