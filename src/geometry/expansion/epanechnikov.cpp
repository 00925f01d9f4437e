#include "geometry/expansion/epanechnikov.hpp"

#include <cmath>

#include "geometry/expansion/expander.hpp"

namespace zelm {

Eigen::MatrixXd sample_epanechnikov(const PartitionKDEParams& P, int b, PartitionEngine& rng) {
  const Eigen::MatrixXd& D = P.data;
  const int n = P.n_rows;
  const Eigen::Index q = D.cols();
  const double h = P.bandwidth;
  Eigen::MatrixXd block(b, q);
  for (int row = 0; row < b; ++row) {
    const int idx = uniform_index(rng, n);
    for (Eigen::Index k = 0; k < q; ++k) {
      const double s = h * P.column_std[k];
      const double v1 = s * uniform_symmetric(rng);
      const double v2 = s * uniform_symmetric(rng);
      const double v3 = s * uniform_symmetric(rng);
      // Median-of-three rule: keeping v2 when v3 is the largest in magnitude, else v3,
      // turns three uniforms into one draw with density proportional to 1 - (e/s)^2.
      const bool v3_largest = std::abs(v3) >= std::abs(v2) && std::abs(v3) >= std::abs(v1);
      const double e = v3_largest ? v2 : v3;
      block(row, k) = D(idx, k) + e;
    }
  }
  return block;
}

}  // namespace zelm
