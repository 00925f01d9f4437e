// Small deterministic data shared by the engine tests: smooth, distinct rows
// whose columns differ in frequency, so partitions and splits are non-trivial.
#pragma once

#include <Eigen/Dense>
#include <cmath>

namespace fixtures {

inline Eigen::MatrixXd wavy(int n, int d) {
  Eigen::MatrixXd X(n, d);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < d; ++j) X(i, j) = std::sin(0.37 * i * (j + 1) + j) + 0.01 * i;
  return X;
}

}  // namespace fixtures
