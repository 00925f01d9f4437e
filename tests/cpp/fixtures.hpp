// Small deterministic data shared by the engine tests: smooth, distinct rows
// whose columns differ in frequency, so partitions and splits are non-trivial.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <string>
#include <vector>

namespace fixtures {

inline Eigen::MatrixXd wavy(int n, int d) {
  Eigen::MatrixXd X(n, d);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < d; ++j) X(i, j) = std::sin(0.37 * i * (j + 1) + j) + 0.01 * i;
  return X;
}

// The same shape for tens of thousands of rows: the row term repeats every 97
// rows, so values stay bounded and distinct enough to cut at quantiles.
inline Eigen::MatrixXd wavy_bounded(int n, int d) {
  Eigen::MatrixXd X(n, d);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < d; ++j) X(i, j) = std::sin(0.37 * i * (j + 1) + j) + 0.01 * (i % 97);
  return X;
}

using Values = std::vector<double>;

inline Values values_of(const Eigen::VectorXd& v) { return Values(v.data(), v.data() + v.size()); }

// Expects `f` to throw exactly E with the given message.
template <class E, class F>
void expect_throw_with(F f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (...) {
    ADD_FAILURE() << "wrong exception type, expected: " << message;
  }
}

}  // namespace fixtures
