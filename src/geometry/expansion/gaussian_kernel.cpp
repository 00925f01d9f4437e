/*
 * Fits a lower factor of the bandwidth-scaled covariance once per partition, then draws each row
 * as a random data row plus that factor applied to standard normals. With too few rows the fit
 * returns before writing kde_cholesky, and the sampler takes an empty factor as its cue to fall
 * back.
 */
#include "geometry/expansion/gaussian_kernel.hpp"

#include <optional>
#include <random>

#include "geometry/expansion/epanechnikov.hpp"
#include "geometry/expansion/expander.hpp"
#include "geometry/expansion/floored_cholesky.hpp"

namespace zelm {

void fit_gaussian_kernel(const Eigen::MatrixXd& Xc, PartitionKDEParams& P) {
  const Eigen::Index n = Xc.rows();
  const Eigen::Index q = Xc.cols();
  if (q < 1 || n < 2) return;
  const double h = P.bandwidth;
  const Eigen::RowVectorXd mean = Xc.colwise().mean();
  const Eigen::MatrixXd centred = Xc.rowwise() - mean;
  const Eigen::MatrixXd covariance = (centred.transpose() * centred) / static_cast<double>(n - 1);
  const Eigen::MatrixXd scaled = covariance * (h * h);
  const std::optional<Eigen::MatrixXd> L = floored_cholesky(scaled);
  // Without a factor the kernel becomes isotropic with standard deviation h in each column, so the
  // sampler still finds a q by q matrix.
  P.kde_cholesky = L ? *L : Eigen::MatrixXd(h * Eigen::MatrixXd::Identity(q, q));
}

Eigen::MatrixXd sample_gaussian_kernel(const PartitionKDEParams& P, int b, PartitionEngine& rng) {
  if (P.kde_cholesky.rows() == 0) return sample_epanechnikov(P, b, rng);
  const Eigen::MatrixXd& D = P.data;
  const Eigen::MatrixXd& L = P.kde_cholesky;
  const int n = P.n_rows;
  const Eigen::Index q = D.cols();
  std::normal_distribution<double> normal(0.0, 1.0);
  Eigen::MatrixXd block(b, q);
  Eigen::VectorXd z(q);
  Eigen::VectorXd offset(q);
  for (int row = 0; row < b; ++row) {
    const int idx = uniform_index(rng, n);
    // Independent normals, which a lower factor L turns into offsets with covariance L L^T.
    for (Eigen::Index k = 0; k < q; ++k) z[k] = normal(rng);
    apply_lower_factor(L, z, offset);
    block.row(row) = D.row(idx) + offset.transpose();
  }
  return block;
}

}  // namespace zelm
