/*
 * Interpolates between pairs of a partition's rows drawn with replacement, and hands partitions of
 * fewer than two rows to the Epanechnikov sampler.
 */
#include "geometry/expansion/simplex_mixup.hpp"

#include "geometry/expansion/epanechnikov.hpp"
#include "geometry/expansion/expander.hpp"

namespace zelm {

Eigen::MatrixXd sample_simplex_mixup(const PartitionKDEParams& P, int b, PartitionEngine& rng) {
  const int n = P.n_rows;
  if (n < 2) return sample_epanechnikov(P, b, rng);
  const Eigen::MatrixXd& D = P.data;
  const Eigen::Index q = D.cols();
  Eigen::MatrixXd block(b, q);
  for (int row = 0; row < b; ++row) {
    const int i1 = uniform_index(rng, n);
    const int i2 = uniform_index(rng, n);
    const double w = canonical(rng);
    // One w serves the whole row; values 2 and 6 with w = 0.25 give 3.
    for (Eigen::Index k = 0; k < q; ++k) block(row, k) = D(i1, k) + w * (D(i2, k) - D(i1, k));
  }
  return block;
}

}  // namespace zelm
