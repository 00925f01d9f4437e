/*
 * Picks random rows by ranking one random key per row; the engine is local to the call, so
 * concurrent calls share no state.
 */
#include "geometry/reduction/stratified.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zelm {

pcg64 stratified_engine(uint64_t seed) { return pcg64(seed); }

std::vector<int> stratified_select(const Eigen::Ref<const Eigen::MatrixXd>& X, int k,
                                   uint64_t seed) {
  const int n = static_cast<int>(X.rows());
  std::vector<int> rows(static_cast<std::size_t>(n));
  std::iota(rows.begin(), rows.end(), 0);
  if (k >= n) return rows;
  // A negative k would put the middle iterator of the partial sort before the start of rows.
  if (k <= 0) return {};

  pcg64 engine = stratified_engine(seed);
  // Values within 2^10 of 2^64 round up to 2^64 on conversion; keep keys below 1.
  const double below_one = std::nextafter(1.0, 0.0);
  std::vector<double> key(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    key[i] = std::min(static_cast<double>(engine()) * 0x1p-64, below_one);
  }
  // The early returns leave 0 < k < n here, so only k positions need ordering.
  std::partial_sort(rows.begin(), rows.begin() + k, rows.end(),
                    [&](int a, int b) { return key[a] < key[b]; });
  rows.resize(static_cast<std::size_t>(k));
  return rows;
}

}  // namespace zelm
