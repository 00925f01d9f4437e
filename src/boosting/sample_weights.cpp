/*
 * Checks row weights, rescales them and computes weighted statistics. An empty weight vector
 * passes the check, stays empty when rescaled and selects the plain mean, but
 * weighted_upper_median reads one weight per value and so needs a full vector.
 */
#include "boosting/sample_weights.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessel {

void check_sample_weight(const Eigen::VectorXd& w, Eigen::Index n, const char* name) {
  if (w.size() == 0) return;
  const std::string label(name);
  if (w.size() != n) {
    throw std::invalid_argument(label + " has " + std::to_string(w.size()) + " entries but X has " +
                                std::to_string(n) + " rows");
  }
  // Comes before the sign test, which NaN would pass because it compares false with 0.
  if (!w.allFinite()) throw std::invalid_argument(label + " contains NaN or infinite values");
  if ((w.array() < 0.0).any()) throw std::invalid_argument(label + " contains negative values");
  if (!(w.array() > 0.0).any()) {
    throw std::invalid_argument(label +
                                " must hold at least one positive weight, but all are zero");
  }
}

bool has_zero_weight(const Eigen::VectorXd& w) { return (w.array() == 0.0).any(); }

Eigen::VectorXi positive_rows(const Eigen::VectorXd& w) {
  std::vector<int> rows;
  rows.reserve(static_cast<std::size_t>(w.size()));
  for (Eigen::Index i = 0; i < w.size(); ++i) {
    if (w[i] > 0.0) rows.push_back(static_cast<int>(i));
  }
  // The Map only views rows; building the returned vector copies the entries before rows is
  // destroyed.
  return Eigen::Map<const Eigen::VectorXi>(rows.data(), static_cast<Eigen::Index>(rows.size()));
}

Eigen::VectorXd relative_weights(const Eigen::VectorXd& w) {
  if (w.size() == 0 || (w.array() == w[0]).all()) return Eigen::VectorXd();
  // A power of two scales every weight exactly: integer weights stay whole
  // multiples of one step, so their sums are as exact as counts of repeated rows.
  int exponent = 0;
  // Weights 6 and 2: 6 is 0.75 * 2^3, so the exponent is 3 and the factor 1/8 gives 0.75 and 0.25.
  std::frexp(w.maxCoeff(), &exponent);
  return w * std::ldexp(1.0, -exponent);
}

double weighted_mean(const Eigen::Ref<const Eigen::VectorXd>& values, const Eigen::VectorXd& w) {
  const Eigen::Index n = values.size();
  if (n == 0) return 0.0;
  if (w.size() == 0) {
    // Summed in row order, as every unweighted mean of the engine is.
    double sum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) sum += values[i];
    return sum / static_cast<double>(n);
  }
  double weighted_sum = 0.0;
  double weight_sum = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    weighted_sum += w[i] * values[i];
    weight_sum += w[i];
  }
  // Divides without a test, so the weights must have a positive sum.
  return weighted_sum / weight_sum;
}

double weighted_upper_median(const Eigen::VectorXd& values, const Eigen::VectorXd& w) {
  std::vector<Eigen::Index> order(static_cast<std::size_t>(values.size()));
  std::iota(order.begin(), order.end(), Eigen::Index{0});
  // Equal values may land in either order, since the result is a value and not a row. NaN values
  // would break the strict ordering that sort requires.
  std::sort(order.begin(), order.end(),
            [&](Eigen::Index a, Eigen::Index b) { return values[a] < values[b]; });
  const double half = w.sum() / 2.0;
  double cumulative = 0.0;
  for (const Eigen::Index i : order) {
    cumulative += w[i];
    // The strict comparison makes this the upper median: values 1, 2, 3, 4 with unit weights have
    // half = 2, and the sum first exceeds it at 3.
    if (cumulative > half) return values[i];
  }
  return values[order.back()];  // rounding left the total just short of its half
}

}  // namespace tessel
