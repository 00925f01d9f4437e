/*
 * Repairs a symmetric matrix through its eigenvalues before factoring it, and multiplies vectors
 * by the resulting factor.
 */
#include "geometry/expansion/floored_cholesky.hpp"

namespace zelm {

std::optional<Eigen::MatrixXd> floored_cholesky(const Eigen::MatrixXd& S) {
  constexpr double kEigenvalueFloor = 1e-6;
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(S);
  if (eigen.info() != Eigen::Success) return std::nullopt;
  // Eigenvalues 2 and 0 become 2 and 1e-6, which makes the rebuilt matrix positive definite up to
  // rounding.
  const Eigen::VectorXd lifted = eigen.eigenvalues().cwiseMax(kEigenvalueFloor);
  const Eigen::MatrixXd repaired =
      eigen.eigenvectors() * lifted.asDiagonal() * eigen.eigenvectors().transpose();

  const Eigen::LLT<Eigen::MatrixXd> llt(repaired);
  if (llt.info() != Eigen::Success) return std::nullopt;
  return Eigen::MatrixXd(llt.matrixL());
}

// out must already hold q entries and be distinct from z, whose earlier entries later rows still
// read.
void apply_lower_factor(const Eigen::MatrixXd& L, const Eigen::VectorXd& z, Eigen::VectorXd& out) {
  const Eigen::Index q = L.rows();
  for (Eigen::Index i = 0; i < q; ++i) {
    double sum = 0.0;
    for (Eigen::Index j = 0; j <= i; ++j) sum += L(i, j) * z[j];
    out[i] = sum;
  }
}

}  // namespace zelm
