#include "geometry/reduction/variance_ordered.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>

#include "common/mmix_stream.hpp"

namespace zelm {
namespace {

constexpr int kScoredRows = 400;
// Squared distances at or below this are the row itself or exact duplicates of it.
constexpr double kSelfDistance = 1e-15;

// Stream of the high-share random path. Computed in unsigned arithmetic: the signed
// product of the definition wraps identically modulo 2^64 without overflowing.
uint64_t high_share_start_state(int64_t n, int64_t budget) {
  return (static_cast<uint64_t>(n) * kMmixMultiplier + static_cast<uint64_t>(budget)) | 1ULL;
}

// Stream of the large-set paths (n > 400).
uint64_t large_set_start_state(int64_t n) { return static_cast<uint64_t>(n) | 1ULL; }

std::vector<int> first_of_shuffle(int n, int steps, uint64_t state) {
  std::vector<int> idx = partial_shuffle(n, steps, state);
  idx.resize(steps);
  return idx;
}

// D(i, j) = max(0, |x_i|^2 + |x_j|^2 - 2 x_i . x_j): one product instead of pairwise loops.
// The squared norms are taken from the product's own diagonal: norms summed in another
// order differ from it by a few ulps, which for five or more columns often lifts a row's
// distance to itself above the duplicate threshold and lets the row count as its own
// neighbour. With the diagonal, D(i, i) is exactly 0.
Eigen::MatrixXd squared_distances(const Eigen::Ref<const Eigen::MatrixXd>& X) {
  const Eigen::Index n = X.rows();
  Eigen::MatrixXd D(n, n);
  D.noalias() = X * X.transpose();
  const Eigen::VectorXd q = D.diagonal();
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = 0; i < n; ++i) {
      D(i, j) = std::max(0.0, q(i) + q(j) - 2.0 * D(i, j));
    }
  }
  return D;
}

// Population variance of the distances from each row to its kn nearest other rows;
// duplicates of the row are skipped and fewer than two distances score 0.
std::vector<double> neighbour_variance_scores(const Eigen::MatrixXd& D, int kn) {
  const int n = static_cast<int>(D.rows());
  std::vector<double> scores(n, 0.0);
  if (kn < 1) return scores;
  std::vector<double> row(n);
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) row[j] = D(i, j);
    std::iota(order.begin(), order.end(), 0);
    std::nth_element(order.begin(), order.begin() + kn, order.end(),
                     [&row](int a, int b) { return row[a] < row[b]; });
    double sum = 0.0;
    double sum_sq = 0.0;
    int m = 0;
    for (int pos = 0; pos <= kn && m < kn; ++pos) {
      const double d2 = row[order[pos]];
      if (d2 <= kSelfDistance) continue;
      sum += std::sqrt(d2);
      sum_sq += d2;
      ++m;
    }
    if (m > 1) {
      const double mean = sum / m;
      scores[i] = sum_sq / m - mean * mean;
    }
  }
  return scores;
}

double elapsed_ms(std::chrono::system_clock::time_point from,
                  std::chrono::system_clock::time_point to) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) /
         1e6;
}

std::vector<int> score_and_rank(const Eigen::Ref<const Eigen::MatrixXd>& X, int budget, int kn) {
  const int n = static_cast<int>(X.rows());
  const auto t0 = std::chrono::system_clock::now();
  const Eigen::MatrixXd D = squared_distances(X);
  const auto t1 = std::chrono::system_clock::now();
  const std::vector<double> scores = neighbour_variance_scores(D, kn);
  const auto t2 = std::chrono::system_clock::now();
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::partial_sort(order.begin(), order.begin() + budget, order.end(),
                    [&scores](int a, int b) { return scores[a] > scores[b]; });
  const auto t3 = std::chrono::system_clock::now();
  if (variance_ordered_timing_enabled()) {
    // One print call per line, so lines of concurrent calls never interleave.
    std::printf("  VO n=%d budget=%d: gemm=%.2fms loop=%.2fms sort=%.2fms\n", n, budget,
                elapsed_ms(t0, t1), elapsed_ms(t1, t2), elapsed_ms(t2, t3));
    std::fflush(stdout);
  }
  order.resize(budget);
  return order;
}

}  // namespace

std::vector<int> variance_ordered(const Eigen::Ref<const Eigen::MatrixXd>& X, int budget, int k) {
  const int n = static_cast<int>(X.rows());
  if (budget >= n) {
    std::vector<int> all(n);
    std::iota(all.begin(), all.end(), 0);
    return all;
  }
  // A non-positive budget would index before the start of the ranking.
  if (budget <= 0) return {};
  if (20LL * budget > 13LL * n) {
    return first_of_shuffle(n, budget, high_share_start_state(n, budget));
  }
  const int kn = std::min(k, n - 1);
  if (n > kScoredRows) {
    const uint64_t state = large_set_start_state(n);
    if (budget >= kScoredRows) return first_of_shuffle(n, budget, state);
    const std::vector<int> drawn = first_of_shuffle(n, kScoredRows, state);
    Eigen::MatrixXd subset(kScoredRows, X.cols());
    for (int r = 0; r < kScoredRows; ++r) subset.row(r) = X.row(drawn[r]);
    std::vector<int> chosen = variance_ordered(subset, budget, kn);
    for (int& v : chosen) v = drawn[v];
    return chosen;
  }
  return score_and_rank(X, budget, kn);
}

}  // namespace zelm
