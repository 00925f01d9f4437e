/*
 * Learns per-column bin edges from sample quantiles, then maps values to the index of the interval
 * holding them. Fitting sorts each column and stores its edges with a flag for two-valued columns;
 * coding and threshold lookup read that state and throw until a fit has completed.
 */
#include "geometry/binner.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zelm {

namespace {

// Quantiles closer than this to the previous edge would leave an empty bin.
constexpr double kEdgeTolerance = 1e-15;

Eigen::VectorXd two_edges(double lo, double hi) {
  Eigen::VectorXd e(2);
  e << lo, hi;
  return e;
}

}  // namespace

Eigen::VectorXd quantile_edges(const std::vector<double>& sorted, int32_t n_bins, bool& binary) {
  const int64_t n = static_cast<int64_t>(sorted.size());
  // Equal values are adjacent after sorting, so one pass counts the distinct ones; the caller must
  // pass at least one value.
  int64_t u = 1;
  for (int64_t i = 1; i < n; ++i) u += sorted[i] != sorted[i - 1] ? 1 : 0;

  binary = u <= 2;
  if (binary) return two_edges(sorted.front(), sorted.back());

  // No more intervals than distinct values: {1, 2, 2, 5} with 32 bins gives m = 3, quantiles 1, 2,
  // 2, 5 and, once the repeat is dropped, edges 1, 2, 5.
  const int64_t m = std::min<int64_t>(n_bins, u);
  std::vector<double> kept;
  kept.reserve(static_cast<size_t>(m) + 1);
  for (int64_t k = 0; k <= m; ++k) {
    const double pos =
        std::round(static_cast<double>(k) / static_cast<double>(m) * static_cast<double>(n - 1));
    const int64_t p = std::clamp<int64_t>(static_cast<int64_t>(pos), 0, n - 1);
    const double q = sorted[static_cast<size_t>(p)];
    if (kept.empty() || q > kept.back() + kEdgeTolerance) kept.push_back(q);
  }
  if (kept.size() < 2) return two_edges(sorted.front(), sorted.back());
  return Eigen::Map<const Eigen::VectorXd>(kept.data(), static_cast<Eigen::Index>(kept.size()));
}

namespace {

// upper_bound's position of x among ascending edges (the number of edges x is
// not below), by a binary search whose halving step is a select instead of a
// branch: a row's bin is unpredictable, so branches mispredict.
Eigen::Index upper_bound_index(const double* edges, Eigen::Index len, double x) {
  if (len == 0) return 0;
  const double* base = edges;
  while (len > 1) {
    // The remaining length shrinks the same way whatever the comparison says. For edges 1, 2, 5
    // and x = 3, base moves to 2 and stays there, giving index 2.
    const Eigen::Index half = len / 2;
    base = x < base[half] ? base : base + half;
    len -= half;
  }
  return (base - edges) + (x < *base ? 0 : 1);
}

// With edges 1, 2, 5, the value 3 gets code 1, 0.5 falls into bin 0, and 5 or above is held in bin
// 1 by the cap. In a binary column the midpoint itself gets code 0.
uint8_t code_of(double x, const Eigen::VectorXd& e, bool binary) {
  if (binary) return x > (e[0] + e[1]) * 0.5 ? 1 : 0;
  const Eigen::Index n_edges = e.size();
  const Eigen::Index b = upper_bound_index(e.data(), n_edges, x);
  if (b == 0) return 0;
  return static_cast<uint8_t>(std::min(b - 1, n_edges - 2));
}

}  // namespace

std::vector<double> sorted_copy(const Eigen::Ref<const Eigen::VectorXd>& column) {
  std::vector<double> v(column.data(), column.data() + column.size());
  std::sort(v.begin(), v.end(),
            [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  return v;
}

// 256 is the largest count whose codes, 0 to 255, fit in uint8_t.
void Binner::check_bin_count(int32_t n_bins) {
  if (n_bins < 2) throw std::invalid_argument("n_bins must be >= 2");
  if (n_bins > 256) throw std::invalid_argument("n_bins must be <= 256");
}

std::vector<bool> Binner::fit(const Eigen::Ref<const Eigen::MatrixXd>& X, int32_t requested_bins) {
  check_bin_count(requested_bins);
  if (X.rows() < 1) throw std::invalid_argument("Binner needs at least 1 row");

  const Eigen::Index d = X.cols();
  // Built in locals so that an exception in any column leaves the previous fit intact.
  std::vector<Eigen::VectorXd> new_edges(static_cast<size_t>(d));
  std::vector<bool> new_binary(static_cast<size_t>(d), false);
  for (Eigen::Index j = 0; j < d; ++j) {
    bool binary = false;
    new_edges[j] = quantile_edges(sorted_copy(X.col(j)), requested_bins, binary);
    new_binary[j] = binary;
  }

  n_bins = requested_bins;
  edges = std::move(new_edges);
  is_binary = std::move(new_binary);
  fitted = true;
  return is_binary;
}

BinnedMatrix Binner::transform(const Eigen::Ref<const Eigen::MatrixXd>& X) const {
  if (!fitted) throw std::runtime_error("Binner not fitted");
  BinnedMatrix out(X.rows(), X.cols());
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    const Eigen::VectorXd& e = edges[j];
    const bool binary = is_binary[j];
    for (Eigen::Index i = 0; i < X.rows(); ++i) out(i, j) = code_of(X(i, j), e, binary);
  }
  return out;
}

double Binner::get_threshold(int32_t feature, int32_t bin) const {
  if (!fitted) throw std::runtime_error("Binner not fitted");
  // An unchecked feature index would read past the edge list.
  if (feature < 0 || static_cast<size_t>(feature) >= edges.size()) {
    throw std::out_of_range("feature out of range");
  }
  const Eigen::VectorXd& e = edges[feature];
  // Bin b needs edge b + 1, so the last valid bin is size - 2. For a binary feature only bin 0
  // exists, and its threshold equals the cut in code_of.
  if (bin < 0 || bin > e.size() - 2) throw std::out_of_range("bin out of range");
  return (e[bin] + e[bin + 1]) * 0.5;
}

}  // namespace zelm
