// Per-feature quantile binning of a dense matrix into 8-bit codes, the input of
// the partition tree's histogram split search. A feature with at most two
// distinct values is binary: its edges are its extremes and its code says which
// side of their midpoint a value lies on. Other features are cut at sample
// quantiles, and their top bin is closed at both ends.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace zelm {

using BinnedMatrix = Eigen::Matrix<uint8_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Ascending copy of a column with not-a-number values placed last, so that the
// sort always sees a strict weak ordering.
std::vector<double> sorted_copy(const Eigen::Ref<const Eigen::VectorXd>& column);

// Quantile edges of one column from its ascending copy (as sorted_copy gives);
// `binary` tells whether the column has at most two distinct values, in which
// case the edges are its extremes.
Eigen::VectorXd quantile_edges(const std::vector<double>& sorted, int32_t n_bins, bool& binary);

struct Binner {
  int32_t n_bins = 32;
  std::vector<Eigen::VectorXd> edges;
  std::vector<bool> is_binary;
  bool fitted = false;

  // Returns a copy of is_binary. Rejects n_bins outside [2, 256] and a matrix
  // without rows before touching any state.
  std::vector<bool> fit(const Eigen::Ref<const Eigen::MatrixXd>& X, int32_t requested_bins);

  // Throws std::invalid_argument unless 2 <= n_bins <= 256.
  static void check_bin_count(int32_t n_bins);

  BinnedMatrix transform(const Eigen::Ref<const Eigen::MatrixXd>& X) const;

  // Midpoint between edges bin and bin + 1 of a feature.
  double get_threshold(int32_t feature, int32_t bin) const;
};

}  // namespace zelm
