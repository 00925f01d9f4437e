#include "tree/binner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/parallel_blocks.hpp"
#include "common/parallel_for.hpp"

namespace zelm {

double cut_between(double a, double b) {
  // Halves first, so that the sum cannot overflow; the check catches the
  // rounding up to b of two neighbouring doubles and the subnormal range.
  const double t = a * 0.5 + b * 0.5;
  return a <= t && t < b ? t : a;
}

// Codes run up to 255; a column with holes keeps the top one for them.
constexpr int32_t kMostBinsWithHoles = 255;

namespace {

// Where each present entry of a sorted column ends when rows are repeated as
// often as their weights, in units of the smallest weight, so that whole
// weights with a 1 among them count as the rows they stand for and any common
// scale cancels. Empty for unit weights, and for a spread of weights beyond the
// double range, which is cut as unit weights are.
std::vector<double> cumulative_weights(const std::vector<double>& weights, size_t n) {
  if (weights.empty()) return {};
  double unit = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < n; ++i) unit = std::min(unit, weights[i]);
  std::vector<double> cumulative(n);
  double total = 0.0;
  for (size_t i = 0; i < n; ++i) {
    total += weights[i] / unit;
    cumulative[i] = total;
  }
  if (!std::isfinite(total)) return {};
  return cumulative;
}

}  // namespace

Eigen::VectorXd quantile_cuts(const std::vector<double>& sorted, int32_t n_bins, bool& binary,
                              const std::vector<double>& weights) {
  const auto first_nan =
      std::find_if(sorted.begin(), sorted.end(), [](double v) { return std::isnan(v); });
  const int64_t n = first_nan - sorted.begin();
  if (first_nan != sorted.end()) n_bins = std::min(n_bins, kMostBinsWithHoles);
  std::vector<double> cuts;
  int64_t u = n > 0 ? 1 : 0;
  for (int64_t i = 1; i < n; ++i) u += sorted[i] != sorted[i - 1] ? 1 : 0;
  binary = u <= 2;

  if (u <= n_bins) {
    // A bin per distinct value: every boundary between two neighbours is a
    // candidate, and weights move no cut.
    cuts.reserve(static_cast<size_t>(std::max<int64_t>(u - 1, 0)));
    for (int64_t i = 1; i < n; ++i) {
      if (sorted[i] != sorted[i - 1]) cuts.push_back(cut_between(sorted[i - 1], sorted[i]));
    }
    return Eigen::Map<const Eigen::VectorXd>(cuts.data(), static_cast<Eigen::Index>(cuts.size()));
  }

  // Quantile bins: the order statistic at position round(k / n_bins * (total - 1))
  // opens bin k, cut just below it; repeated or minimal order statistics open no
  // bin. Unweighted, the total is n and the order statistic at position p is
  // entry p; weighted, it is the entry whose repeated rows cover position p.
  const std::vector<double> cumulative = cumulative_weights(weights, static_cast<size_t>(n));
  const double total = cumulative.empty() ? static_cast<double>(n) : cumulative.back();
  const auto present_end = sorted.begin() + n;
  const int64_t m = n_bins;
  cuts.reserve(static_cast<size_t>(m - 1));
  for (int64_t k = 1; k < m; ++k) {
    const double pos = std::round(static_cast<double>(k) / static_cast<double>(m) * (total - 1.0));
    size_t index = 0;
    if (cumulative.empty()) {
      index = static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>(pos), 0, n - 1));
    } else {
      const auto at = std::upper_bound(cumulative.begin(), cumulative.end(), std::max(0.0, pos));
      index = at == cumulative.end() ? static_cast<size_t>(n - 1) : at - cumulative.begin();
    }
    const double q = sorted[index];
    const auto first_q = std::lower_bound(sorted.begin(), present_end, q);
    if (first_q == sorted.begin()) continue;
    const double t = cut_between(*(first_q - 1), q);
    if (cuts.empty() || t > cuts.back()) cuts.push_back(t);
  }
  return Eigen::Map<const Eigen::VectorXd>(cuts.data(), static_cast<Eigen::Index>(cuts.size()));
}

namespace {

// The number of cuts below x, by a binary search whose halving step is a
// select instead of a branch: a row's bin is unpredictable, so branches
// mispredict. (code_of handles NaN before it gets here.)
Eigen::Index cuts_below(const double* cuts, Eigen::Index len, double x) {
  if (len == 0) return 0;
  const double* base = cuts;
  while (len > 1) {
    const Eigen::Index half = len / 2;
    base = base[half] < x ? base + half : base;
    len -= half;
  }
  return (base - cuts) + (*base < x ? 1 : 0);
}

// The code of x among ascending cuts: how many cuts lie below x; a NaN gets
// the missing code.
uint8_t code_of(double x, const Eigen::VectorXd& cuts) {
  if (std::isnan(x)) return static_cast<uint8_t>(Binner::missing_code(cuts));
  return static_cast<uint8_t>(cuts_below(cuts.data(), cuts.size(), x));
}

// Rows of a column to sort, and cells to code per block of rows, below which the
// work stays on one thread: estimates that bench/parallel_bench.cpp checks on idle cores.
constexpr Eigen::Index kParallelSortRows = 4096;
constexpr Eigen::Index kCellsPerCodingBlock = 1 << 16;

}  // namespace

std::vector<double> sorted_copy(const Eigen::Ref<const Eigen::VectorXd>& column) {
  std::vector<double> v(column.data(), column.data() + column.size());
  std::sort(v.begin(), v.end(),
            [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  return v;
}

namespace {

// Up to `most` distinct values of v[0, n) in ascending order, and whether there
// are more (then the list stops at most + 1). Values equal under < are one value.
bool at_most_distinct(const double* v, std::size_t n, std::size_t most,
                      std::vector<double>& distinct) {
  distinct.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const double x = v[i];
    if (!distinct.empty() && x == distinct.back()) continue;  // runs of one value are common
    const auto at = std::lower_bound(distinct.begin(), distinct.end(), x);
    if (at != distinct.end() && !(x < *at)) continue;
    distinct.insert(at, x);
    if (distinct.size() > most) return false;
  }
  return true;
}

// Puts the order statistics at the ascending positions [first, last) of v (no
// NaN) in place, as nth_element does for one: each element before one of them
// is no larger, each after no smaller.
void select_positions(double* v, std::size_t lo, std::size_t hi, const std::size_t* first,
                      const std::size_t* last) {
  while (first < last) {
    const std::size_t* const middle = first + (last - first) / 2;
    std::nth_element(v + lo, v + *middle, v + hi);
    select_positions(v, lo, *middle, first, middle);
    lo = *middle + 1;
    first = middle + 1;
  }
}

}  // namespace

// The same cuts as quantile_cuts of the sorted column, without the sort: what
// those cuts read of it is the distinct values (when there are few), the order
// statistics at the cut positions and the value just below each, which a
// selection at those positions and one pass find.
Eigen::VectorXd unweighted_cuts(const Eigen::Ref<const Eigen::VectorXd>& column, int32_t n_bins,
                                bool& binary) {
  std::vector<double> v(column.data(), column.data() + column.size());
  const auto holes = std::partition(v.begin(), v.end(), [](double x) { return !std::isnan(x); });
  const std::size_t n = static_cast<std::size_t>(holes - v.begin());
  if (holes != v.end()) n_bins = std::min(n_bins, kMostBinsWithHoles);
  std::vector<double> cuts;
  std::vector<double> distinct;
  if (at_most_distinct(v.data(), n, static_cast<std::size_t>(n_bins), distinct)) {
    binary = distinct.size() <= 2;
    for (std::size_t i = 1; i < distinct.size(); ++i) {
      cuts.push_back(cut_between(distinct[i - 1], distinct[i]));
    }
    return Eigen::Map<const Eigen::VectorXd>(cuts.data(), static_cast<Eigen::Index>(cuts.size()));
  }
  binary = false;
  // Positions as quantile_cuts takes them for a total of n unit rows.
  const int64_t m = n_bins;
  std::vector<std::size_t> positions;
  positions.reserve(static_cast<size_t>(m - 1));
  for (int64_t k = 1; k < m; ++k) {
    const double pos = std::round(static_cast<double>(k) / static_cast<double>(m) *
                                  (static_cast<double>(n) - 1.0));
    positions.push_back(static_cast<std::size_t>(
        std::clamp<int64_t>(static_cast<int64_t>(pos), 0, static_cast<int64_t>(n) - 1)));
  }
  std::vector<std::size_t> unique_positions = positions;
  unique_positions.erase(std::unique(unique_positions.begin(), unique_positions.end()),
                         unique_positions.end());
  select_positions(v.data(), 0, n, unique_positions.data(),
                   unique_positions.data() + unique_positions.size());
  // The largest value below each order statistic: below the previous one's
  // position everything is at most that statistic, so only the stretch since
  // it needs a look.
  cuts.reserve(positions.size());
  bool have_below = false;
  double below = 0.0;
  std::size_t scanned = 0;
  double previous = 0.0;
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const std::size_t p = positions[k];
    const double q = v[p];
    if (scanned > 0 && previous < q) {
      below = previous;
      have_below = true;
    }
    for (std::size_t i = scanned; i < p; ++i) {
      if (v[i] < q && (!have_below || v[i] > below)) {
        below = v[i];
        have_below = true;
      }
    }
    scanned = std::max(scanned, p + 1);
    previous = q;
    if (!have_below) continue;  // q is the smallest value
    const double t = cut_between(below, q);
    if (cuts.empty() || t > cuts.back()) cuts.push_back(t);
  }
  return Eigen::Map<const Eigen::VectorXd>(cuts.data(), static_cast<Eigen::Index>(cuts.size()));
}

namespace {

// The cuts of one column, its rows weighted when weights are given. Weighted
// rows sort as (value, weight) pairs so that each weight stays with its value;
// unweighted rows sort the bare values, the cheaper sort of the same sequence.
Eigen::VectorXd cuts_of_column(const Eigen::Ref<const Eigen::VectorXd>& x,
                               const Eigen::VectorXd& weights, int32_t n_bins, bool& binary) {
  if (weights.size() == 0) return unweighted_cuts(x, n_bins, binary);
  std::vector<std::pair<double, double>> column(static_cast<size_t>(x.size()));
  for (Eigen::Index i = 0; i < x.size(); ++i) column[i] = {x[i], weights[i]};
  // NaN would break the ordering of a plain sort: holes go to the end first.
  const auto holes = std::partition(column.begin(), column.end(),
                                    [](const auto& p) { return !std::isnan(p.first); });
  std::sort(column.begin(), holes);
  std::vector<double> values(column.size());
  std::vector<double> value_weights(column.size());
  for (size_t i = 0; i < column.size(); ++i) {
    values[i] = column[i].first;
    value_weights[i] = column[i].second;
  }
  return quantile_cuts(values, n_bins, binary, value_weights);
}

}  // namespace

std::vector<Eigen::VectorXd> column_cuts(const Eigen::Ref<const Eigen::MatrixXd>& X, int32_t n_bins,
                                         std::vector<char>& binary, int n_threads,
                                         const Eigen::VectorXd& weights) {
  const Eigen::Index d = X.cols();
  std::vector<Eigen::VectorXd> cuts(static_cast<size_t>(d));
  // Not a vector<bool>: its bits share bytes, and tasks write them concurrently.
  binary.assign(static_cast<size_t>(d), 0);
  parallel_for(static_cast<int>(d), X.rows() < kParallelSortRows ? 1 : n_threads, [&](int j) {
    bool column_binary = false;
    cuts[j] = cuts_of_column(X.col(j), weights, n_bins, column_binary);
    binary[j] = column_binary ? 1 : 0;
  });
  return cuts;
}

Eigen::VectorXd category_cuts(int32_t n_categories) {
  Eigen::VectorXd cuts(std::max<int32_t>(n_categories - 1, 0));
  for (Eigen::Index c = 0; c < cuts.size(); ++c) cuts[c] = static_cast<double>(c) + 0.5;
  return cuts;
}

namespace {

bool is_categorical(const std::vector<int32_t>& counts, Eigen::Index j) {
  return !counts.empty() && counts[static_cast<std::size_t>(j)] > 0;
}

// The bin of x in a categorical column of n_categories codes: the code itself,
// or the missing code for NaN and anything that is no code.
uint8_t category_code_of(double x, int32_t n_categories) {
  const bool code = x >= 0.0 && x < static_cast<double>(n_categories) &&
                    static_cast<double>(static_cast<int32_t>(x)) == x;
  return static_cast<uint8_t>(code ? static_cast<int32_t>(x) : n_categories);
}

}  // namespace

void Binner::check_bin_count(int32_t n_bins) {
  if (n_bins < 2) throw std::invalid_argument("n_bins must be >= 2");
  if (n_bins > 256) throw std::invalid_argument("n_bins must be <= 256");
}

std::vector<bool> Binner::fit(const Eigen::Ref<const Eigen::MatrixXd>& X, int32_t requested_bins,
                              int n_threads) {
  return fit(X, requested_bins, Eigen::VectorXd(), n_threads);
}

std::vector<bool> Binner::fit(const Eigen::Ref<const Eigen::MatrixXd>& X, int32_t requested_bins,
                              const Eigen::VectorXd& weights, int n_threads) {
  check_bin_count(requested_bins);
  if (X.rows() < 1) throw std::invalid_argument("Binner needs at least 1 row");
  if (weights.size() != 0 && weights.size() != X.rows()) {
    throw std::invalid_argument("Binner: weights must have one entry per row of X");
  }

  if (!category_counts.empty() && category_counts.size() != static_cast<std::size_t>(X.cols())) {
    throw std::invalid_argument("Binner: category counts must have one entry per column of X");
  }
  for (std::size_t j = 0; j < category_counts.size(); ++j) {
    if (category_counts[j] < 0 || category_counts[j] > kMostCategories) {
      throw std::invalid_argument("Binner: categorical feature " + std::to_string(j) + " has " +
                                  std::to_string(category_counts[j]) + " categories; at most " +
                                  std::to_string(kMostCategories) + " are supported");
    }
  }

  std::vector<char> binary;
  std::vector<Eigen::VectorXd> new_edges =
      column_cuts(X, requested_bins, binary, n_threads, weights);
  // A categorical column is never binary: its splits are sets of categories.
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    if (!is_categorical(category_counts, j)) continue;
    new_edges[j] = category_cuts(category_counts[j]);
    binary[j] = 0;
  }
  std::vector<bool> new_binary(binary.begin(), binary.end());

  n_bins = requested_bins;
  edges = std::move(new_edges);
  is_binary = std::move(new_binary);
  fitted = true;
  return is_binary;
}

BinnedMatrix Binner::transform(const Eigen::Ref<const Eigen::MatrixXd>& X, int n_threads) const {
  if (!fitted) throw std::runtime_error("Binner not fitted");
  if (static_cast<size_t>(X.cols()) != edges.size()) {
    throw std::invalid_argument("Binner: input column count does not match the fitted one");
  }
  if (!category_counts.empty() && category_counts.size() != edges.size()) {
    throw std::invalid_argument("Binner: category counts do not match the fitted columns");
  }
  BinnedMatrix out(X.rows(), X.cols());
  // Checked before any coding: a hole with no code left would wrap to code 0.
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    if (is_categorical(category_counts, j)) continue;
    if (missing_code(edges[j]) > 255 && X.col(j).hasNaN()) {
      throw std::invalid_argument("Binner: feature " + std::to_string(j) +
                                  " had no missing values at fit and has no code left for one");
    }
  }
  parallel_blocks(X.rows(), X.size(), kCellsPerCodingBlock, n_threads,
                  [&](int, long first, long count) {
                    const Eigen::Index last = first + count;
                    for (Eigen::Index j = 0; j < X.cols(); ++j) {
                      if (is_categorical(category_counts, j)) {
                        const int32_t k = category_counts[j];
                        for (Eigen::Index i = first; i < last; ++i)
                          out(i, j) = category_code_of(X(i, j), k);
                        continue;
                      }
                      const Eigen::VectorXd& cuts = edges[j];
                      for (Eigen::Index i = first; i < last; ++i)
                        out(i, j) = code_of(X(i, j), cuts);
                    }
                  });
  return out;
}

double Binner::get_threshold(int32_t feature, int32_t bin) const {
  if (!fitted) throw std::runtime_error("Binner not fitted");
  // An unchecked feature index would read past the edge list.
  if (feature < 0 || static_cast<size_t>(feature) >= edges.size()) {
    throw std::out_of_range("feature out of range");
  }
  const Eigen::VectorXd& cuts = edges[feature];
  if (bin < 0 || bin >= cuts.size()) throw std::out_of_range("bin out of range");
  return cuts[bin];
}

}  // namespace zelm
