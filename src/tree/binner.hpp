// Per-feature binning of a dense matrix into 8-bit codes, the input of the
// partition tree's histogram split search. Each feature keeps an ascending list
// of cut values; a value's code is the number of cuts below it, so the codes
// 0..j are exactly the values x <= cut j and a split scored on codes is applied
// to raw values with the same comparison. A cut lies halfway between two
// adjacent training values, so unseen values go to the nearer one.
//
// A column with at most n_bins distinct values gets a bin per value; a column
// with more is cut at sample quantiles (weighted ones when rows carry weights,
// placed where rows repeated as often as their weights would put them). Cuts
// depend only on the order of the values, never on their units: no tolerance is
// involved.
//
// A missing value (NaN) gets a code of its own, one above the largest code of a
// present value (E + 1 for E cuts), so the codes of present values are those of
// the column without its holes. Cuts come from the present values only (and
// their weights); a column with holes is cut into at most 255 bins, so that its
// missing code still fits in 8 bits.
//
// A categorical column of K categories holds codes 0 .. K - 1; its cuts are
// 0.5, 1.5, ..., K - 1.5, so a code's bin is the code itself and K is the missing
// code. Anything else in such a column (NaN, or a value that is no code) is
// binned as missing. At most kMostCategories categories fit beside that code.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <utility>
#include <vector>

namespace zelm {

using BinnedMatrix = Eigen::Matrix<uint8_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Ascending copy of a column with not-a-number values placed last, so that the
// sort always sees a strict weak ordering.
std::vector<double> sorted_copy(const Eigen::Ref<const Eigen::VectorXd>& column);

// A value t with a <= t < b for a < b, as close to their midpoint as rounding
// allows, so that x <= t keeps a on the left and b on the right.
double cut_between(double a, double b);

// Cut values of one column from its ascending copy (as sorted_copy gives; NaN
// entries at the end are ignored, and leave room for their code: at most 255
// bins then). `binary` tells whether the column has at most two distinct values
// (then it has one cut, or none when it is constant). weights: one positive
// weight per entry of sorted (empty: unit weights); a column with more than
// n_bins distinct values is cut where rows repeated as often as their weights
// (in units of the smallest present weight) would be cut.
Eigen::VectorXd quantile_cuts(const std::vector<double>& sorted, int32_t n_bins, bool& binary,
                              const std::vector<double>& weights = {});

// quantile_cuts(sorted_copy(column), n_bins, binary), the same bits, in time
// linear in the rows and logarithmic in n_bins rather than in the rows.
Eigen::VectorXd unweighted_cuts(const Eigen::Ref<const Eigen::VectorXd>& column, int32_t n_bins,
                                bool& binary);

// quantile_cuts of every column of X (its rows weighted when weights, one per
// row, are given), each column on its own so that up to n_threads threads may
// share them; binary[j] is set to 1 for a binary column j.
std::vector<Eigen::VectorXd> column_cuts(const Eigen::Ref<const Eigen::MatrixXd>& X, int32_t n_bins,
                                         std::vector<char>& binary, int n_threads,
                                         const Eigen::VectorXd& weights = Eigen::VectorXd());

// Categories a categorical column may have: codes 0 .. 254 and the missing code 255.
constexpr int32_t kMostCategories = 255;

// The cuts of a categorical column of n_categories codes (see above).
Eigen::VectorXd category_cuts(int32_t n_categories);

struct Binner {
  int32_t n_bins = 32;
  // Per column, its number of categories when categorical, 0 otherwise; empty
  // when no column is. Set before fit; fit checks it against X.
  std::vector<int32_t> category_counts;
  // Ascending cut values per feature, at most n_bins - 1 of them; empty for a
  // constant (or entirely missing) feature.
  std::vector<Eigen::VectorXd> edges;
  std::vector<bool> is_binary;
  bool fitted = false;

  // Returns a copy of is_binary. Rejects n_bins outside [2, 256] and a matrix
  // without rows before touching any state. Columns are cut on up to n_threads
  // threads, each on its own, so the cuts do not depend on the count.
  std::vector<bool> fit(const Eigen::Ref<const Eigen::MatrixXd>& X, int32_t requested_bins,
                        int n_threads = 1);
  // The same with one positive weight per row of X (empty: unweighted).
  std::vector<bool> fit(const Eigen::Ref<const Eigen::MatrixXd>& X, int32_t requested_bins,
                        const Eigen::VectorXd& weights, int n_threads = 1);

  // Throws std::invalid_argument unless 2 <= n_bins <= 256.
  static void check_bin_count(int32_t n_bins);

  // NaN gets the feature's missing code. Throws std::invalid_argument for a NaN
  // in a feature that has no code to spare (255 cuts, fitted without holes).
  // Rows are coded in blocks on up to n_threads threads.
  BinnedMatrix transform(const Eigen::Ref<const Eigen::MatrixXd>& X, int n_threads = 1) const;

  // The code of a missing value of the feature: one above its present codes.
  static int missing_code(const Eigen::VectorXd& cuts) { return static_cast<int>(cuts.size()) + 1; }

  // The cut between codes <= bin and codes > bin of a feature.
  double get_threshold(int32_t feature, int32_t bin) const;
};

}  // namespace zelm
