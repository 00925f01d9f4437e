// Friedman #1 data for the C++ benchmarks: uniform features, the first five of
// which carry the signal, plus unit Gaussian noise; the same seed gives the same
// rows on every platform (the standard 64-bit Mersenne Twister).
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <random>

namespace bench {

struct Data {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
};

inline Data friedman1(int n, int d, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::normal_distribution<double> normal;
  Data out;
  out.X.resize(n, d);
  out.y.resize(n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < d; ++j) out.X(i, j) = uniform(rng);
    const auto x = [&](int j) { return out.X(i, j); };
    out.y[i] = 10.0 * std::sin(M_PI * x(0) * x(1)) + 20.0 * (x(2) - 0.5) * (x(2) - 0.5) +
               10.0 * x(3) + 5.0 * x(4) + normal(rng);
  }
  return out;
}

}  // namespace bench
