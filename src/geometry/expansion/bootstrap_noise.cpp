/*
 * Resamples stored rows with replacement and jitters every column independently, in proportion to
 * that column's spread.
 */
#include "geometry/expansion/bootstrap_noise.hpp"

#include <random>

#include "geometry/expansion/expander.hpp"

namespace zelm {

Eigen::MatrixXd sample_bootstrap_noise(const PartitionKDEParams& P, int b, PartitionEngine& rng) {
  constexpr double kNoiseScale = 0.1;
  const Eigen::MatrixXd& D = P.data;
  const int n = P.n_rows;
  const Eigen::Index q = D.cols();
  std::normal_distribution<double> normal(0.0, 1.0);
  Eigen::MatrixXd block(b, q);
  for (int row = 0; row < b; ++row) {
    // One index serves the whole row, so the columns of a sampled row stay together and keep their
    // joint structure.
    const int idx = uniform_index(rng, n);
    for (Eigen::Index k = 0; k < q; ++k) {
      block(row, k) = D(idx, k) + (normal(rng) * kNoiseScale) * P.column_std[k];
    }
  }
  return block;
}

}  // namespace zelm
