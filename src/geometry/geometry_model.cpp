/*
 * Fits a whitening transform, a partition tree and per-partition generators to a matrix, then
 * answers queries from them. fit() goes in a fixed order: whiten the filled rows into X_z, bin
 * them, compute a target and blend in labels, build the tree that gives partition_ids, and fit the
 * generators on those ids. refit() keeps the whitened rows, bins and unblended target and repeats
 * just the later steps. apply() and to_z() work on new rows with the fitted state alone, whereas
 * queries such as expand() and reduce() also need the training rows, which require_training_rows()
 * checks.
 */
#include "geometry/geometry_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "geometry/missing_values.hpp"
#include "geometry/partition_budget.hpp"
#include "geometry/partition_targets.hpp"

namespace zelm {

namespace {

// Column k of the result is column columns[k] of X, the same order in which bin_columns() collects
// the cuts.
Eigen::MatrixXd select_columns(const Eigen::MatrixXd& X, const std::vector<int>& columns) {
  Eigen::MatrixXd out(X.rows(), static_cast<Eigen::Index>(columns.size()));
  for (std::size_t k = 0; k < columns.size(); ++k) out.col(k) = X.col(columns[k]);
  return out;
}

// Threads for the per-partition steps on X (reduction, generator fits): below
// this many cells, waking their pools cost more than the work they shared out
// (a 300-row fit was 5 % slower on two threads than on one).
int partition_threads(const Eigen::MatrixXd& X, int n_threads) {
  // 2^17 is 131072 cells: 300 rows of 20 columns (6000) stay on one thread, 10000 rows of 20
  // columns (200000) use n_threads.
  constexpr int64_t kParallelCells = int64_t{1} << 17;
  return static_cast<int64_t>(X.rows()) * X.cols() < kParallelCells ? 1 : n_threads;
}

}  // namespace

void Zelm::require_fitted() const {
  if (!fitted) throw std::runtime_error("Zelm not fitted");
}

// Compares the shapes of the stored members instead of trusting one flag, so a model lacking one
// of them is detected. X_binned is compared by rows alone because it has no columns when every
// feature is binary.
bool Zelm::has_training_rows() const {
  const Eigen::Index n = X_z.rows();
  return fitted && n > 0 && X_z.cols() == whitener.mean.size() && X_train.rows() == n &&
         X_train.cols() == X_z.cols() && partition_ids.size() == n && X_binned.rows() == n &&
         geometry_target.size() == n && expander.fitted;
}

// query is the method name put into the message. The fitted test comes first so that an unfitted
// model gets the simpler error.
void Zelm::require_training_rows(const char* query) const {
  require_fitted();
  if (has_training_rows()) return;
  throw std::runtime_error(std::string("Zelm::") + query +
                           " reads the rows the model was fitted on, which this model does not "
                           "keep (a loaded model keeps only what apply and to_z read)");
}

// refit() calls this before it changes anything, so a wrong label count leaves the model usable.
// Missing labels are accepted.
void Zelm::check_refit_labels(const std::optional<VectorXd>& y) const {
  if (!fitted) throw std::runtime_error("Zelm::refit() called before fit()");
  require_training_rows("refit");
  if (y && y->size() != X_z.rows()) {
    throw std::invalid_argument("refit labels have " + std::to_string(y->size()) +
                                " entries but the model was fitted on " +
                                std::to_string(X_z.rows()) + " rows");
  }
}

// Gaps are filled with the medians stored by fit(), not with those of X, so a row's filled values
// do not depend on the other rows of the query.
Zelm::MatrixXd Zelm::whiten(const MatrixXd& X) const {
  return X.hasNaN() ? whitener.transform(fill_missing(X, medians)) : whitener.transform(X);
}

Zelm& Zelm::fit(const MatrixXd& X, const std::optional<VectorXd>& y,
                const std::optional<std::vector<std::string>>& /*names*/,
                const VectorXd& row_weights) {
  const Eigen::Index n = X.rows();
  const Eigen::Index d = X.cols();
  // Both size checks precede the reset of fitted, so a matrix that is too small leaves an earlier
  // fit in place.
  if (n < 2) throw std::invalid_argument("Need at least 2 samples");
  if (d < 1) throw std::invalid_argument("Need at least 1 feature");
  // A refit of a model whose new fit fails must not answer from half-replaced state.
  fitted = false;

  // Kept as given, missing values included, because reduce() and augment() return these rows and
  // prepare_generators() reads the category codes from them.
  X_train = X;
  medians = column_medians(X, row_weights);
  // Turns the column list into one flag per column for the whitener: with d = 4, columns 1 and 3
  // give false, true, false, true.
  std::vector<bool> categories(static_cast<std::size_t>(d), false);
  for (const int j : categorical_columns) {
    if (j < 0 || j >= d) {
      throw std::invalid_argument("categorical column " + std::to_string(j) +
                                  " is out of range for X with " + std::to_string(d) + " columns");
    }
    categories[static_cast<std::size_t>(j)] = true;
  }
  // The whitener is fitted on the filled rows and X_z comes from the same matrix, matching what
  // whiten() does later for new rows.
  if (X.hasNaN()) {
    const MatrixXd filled = fill_missing(X, medians);
    whitener.fit(filled, categories, row_weights);
    X_z = whitener.transform(filled);
  } else {
    whitener.fit(X, categories, row_weights);
    X_z = whitener.transform(X);
  }

  // Has to run after X_z is set and before tree.build(): it replaces the tree with a new one
  // holding the cuts and fills X_binned and both feature lists.
  bin_columns();
  geometry_target = compute_geometry_target();
  // Labels are blended into a copy. geometry_target stays unblended so that refit() can start from
  // it again instead of stacking one set of labels on another.
  VectorXd t = geometry_target;
  if (y && config.y_weight > 0) {
    t = blend_target(t, *y, config.y_weight, config.blend_cross_term);
  }
  partition_ids = tree.build(X_z, X_binned, continuous_features, binary_features, t,
                             partition_tree_config(config, X_z.rows(), X_z.cols()));
  // Needs the partition_ids just built, since one generator is fitted per id.
  prepare_generators();
  fitted = true;
  return *this;
}

// One sort per column of X_z gives the binary test and the cuts, which make the
// binner's codes and are the partition tree's candidate thresholds alike.
void Zelm::bin_columns() {
  // Checked before the feature lists are cleared or any column is sorted.
  Binner::check_bin_count(config.n_bins);
  continuous_features.clear();
  binary_features.clear();
  std::vector<char> binary;
  std::vector<Eigen::VectorXd> all_cuts = column_cuts(X_z, config.n_bins, binary, config.n_threads);
  std::vector<Eigen::VectorXd> cuts;
  // Binary columns get no cuts here. The k-th entry of cuts belongs to continuous_features[k]: if
  // column 1 of three is binary, the features are 0 and 2 and cuts[1] belongs to column 2.
  for (int j = 0; j < static_cast<int>(X_z.cols()); ++j) {
    if (binary[j]) {
      binary_features.push_back(j);
      continue;
    }
    continuous_features.push_back(j);
    cuts.push_back(std::move(all_cuts[j]));
  }

  // With no continuous column there is nothing to bin: the binner stays a new,
  // unfitted one, so a query of it says so instead of answering with no columns.
  binner = Binner();
  if (continuous_features.empty()) {
    X_binned = BinnedMatrix(X_z.rows(), 0);
  } else {
    binner.n_bins = config.n_bins;
    // A copy, because the tree takes over cuts by move further down; the move must stay after this
    // line.
    binner.edges = cuts;
    binner.is_binary.assign(continuous_features.size(), false);
    binner.fitted = true;
    // The binner's columns are positions in continuous_features, so X_z can be passed directly
    // just when every column is continuous; otherwise the matching columns are picked out first.
    X_binned = continuous_features.size() == static_cast<std::size_t>(X_z.cols())
                   ? binner.transform(X_z, config.n_threads)
                   : binner.transform(select_columns(X_z, continuous_features), config.n_threads);
  }

  tree = PartitionTree();
  tree.bin_edges = std::move(cuts);
  // Tells which column of X_z each entry of bin_edges belongs to, since binary columns leave gaps
  // in the numbering.
  tree.bin_edges_features = continuous_features;
  tree.bin_edges_ready = true;
}

// Any partitioner value other than 1, 2 or 3 lets the width decide: up to 50 columns use the
// pairwise target, 51 or more the sum target.
Zelm::VectorXd Zelm::compute_geometry_target() const {
  switch (config.partitioner) {
    case 2:
      return compute_sum_target(X_z);
    case 3:
      return compute_pyramid_target(X_z);
    case 1:
      return compute_marn_target(X_z);
    default:
      return X_z.cols() <= 50 ? compute_pairwise_target(X_z) : compute_sum_target(X_z);
  }
}

void Zelm::prepare_generators() {
  std::vector<int> continuous;
  for (int j = 0; j < static_cast<int>(X_z.cols()); ++j) {
    // binary_search requires categorical_columns in ascending order.
    if (!std::binary_search(categorical_columns.begin(), categorical_columns.end(), j)) {
      continuous.push_back(j);
    }
  }
  if (categorical_columns.empty()) {
    expander.prepare(X_z, partition_ids, continuous, {}, config.generation_strategy,
                     config.bandwidth, partition_threads(X_z, config.n_threads));
    return;
  }
  // The generators draw the categorical columns from their codes, not from z space.
  MatrixXd Z = X_z;
  // Z mixes two scales: continuous columns stay whitened while categorical ones hold the input
  // codes. Missing codes may remain, as the category counts skip values that are not finite.
  for (const int j : categorical_columns) Z.col(j) = X_train.col(j);
  expander.prepare(Z, partition_ids, continuous, categorical_columns, config.generation_strategy,
                   config.bandwidth, partition_threads(X_z, config.n_threads));
}

// A negative y_weight means the configured weight, and 0 ignores the labels. Without labels the
// tree is rebuilt from the stored geometry target alone.
Zelm& Zelm::refit(const std::optional<VectorXd>& y, double y_weight) {
  check_refit_labels(y);
  const double w = y_weight < 0 ? static_cast<double>(config.y_weight) : y_weight;
  VectorXd t = geometry_target;
  if (y && w > 0) t = blend_target(t, *y, w, config.blend_cross_term);
  const VectorXi old_ids = partition_ids;
  partition_ids = tree.build(X_z, X_binned, continuous_features, binary_features, t,
                             partition_tree_config(config, X_z.rows(), X_z.cols()));
  // The sizes are compared first because Eigen's element-wise comparison needs equal lengths.
  const bool changed =
      old_ids.size() != partition_ids.size() || !(old_ids.array() == partition_ids.array()).all();
  // The generators are fitted from the rows and their ids, and the rows do not change here, so
  // equal ids let the fit be skipped.
  if (changed) prepare_generators();
  return *this;
}

// The tree was built on X_z, so its thresholds apply to whitened values and new rows must go
// through whiten() first.
Zelm::VectorXi Zelm::apply(const MatrixXd& X) const {
  require_fitted();
  return tree.apply(whiten(X));
}

Zelm::MatrixXd Zelm::to_z(const MatrixXd& X) const {
  require_fitted();
  return whiten(X);
}

Zelm::MatrixXd Zelm::expand(int n, bool variance_weighted, std::optional<float> /*bandwidth*/,
                            const std::string& /*strategy*/, bool /*flag*/,
                            std::optional<int> /*seed*/) const {
  require_training_rows("expand");
  // n is split into one row count per partition, indexed by partition id as generate() expects.
  // The rows are then drawn in z space and mapped back by the whitener.
  const VectorXi budgets = compute_budgets(partition_ids, n, 0, variance_weighted, X_z, false);
  const MatrixXd Z = expander.generate(budgets, config.random_state);
  return whitener.inverse_transform(Z);
}

Zelm::MatrixXd Zelm::augment(int n, bool variance_weighted, std::optional<int> seed) const {
  const MatrixXd S = expand(n, variance_weighted, std::nullopt, "auto", false, seed);
  // Sized from the rows expand() returned rather than from n, so the two blocks fill the output
  // exactly. The training rows come first, in their input order.
  MatrixXd out(X_train.rows() + S.rows(), X_train.cols());
  out.topRows(X_train.rows()) = X_train;
  out.bottomRows(S.rows()) = S;
  return out;
}

// An explicit n wins over ratio; with neither, half of the rows are kept. The result indexes the
// training rows.
std::vector<int> Zelm::reduce_indices(std::optional<int> n, std::optional<double> ratio,
                                      const std::string& method, bool variance_weighted,
                                      std::optional<int> partition_cap,
                                      const VectorXd& row_weights) const {
  require_training_rows("reduce");
  const int N = static_cast<int>(X_z.rows());
  int count = 0;
  if (n) {
    count = *n;
  } else if (ratio) {
    // Clamped in double before the cast, so a huge or NaN ratio cannot overflow the int.
    const double wanted = std::round(static_cast<double>(N) * *ratio);
    // With N = 300, a ratio of 0.25 gives 75 and a ratio of 2 gives 300. NaN fails both
    // comparisons and gives 0, which the clamp below raises to 1.
    count = wanted >= N ? N : (wanted > 0 ? static_cast<int>(wanted) : 0);
  } else {
    count = N / 2;
  }
  // An n of zero or less becomes 1 and one above N becomes N. The range is valid because
  // require_training_rows() has ensured at least one row.
  count = std::clamp(count, 1, N);
  // The namespace is spelled out because the member function reduce() would otherwise hide the
  // free function.
  return zelm::reduce(X_z, partition_ids, count, parse_reduction_method(method), variance_weighted,
                      partition_cap, config.random_state, partition_threads(X_z, config.n_threads),
                      row_weights);
}

Zelm::MatrixXd Zelm::reduce(std::optional<int> n, std::optional<double> ratio,
                            const std::string& method, bool variance_weighted,
                            std::optional<int> partition_cap) const {
  const std::vector<int> idx = reduce_indices(n, ratio, method, variance_weighted, partition_cap);
  MatrixXd out(static_cast<Eigen::Index>(idx.size()), X_train.cols());
  // Rows are copied from X_train, not X_z, so the caller gets input values and not whitened ones.
  for (std::size_t i = 0; i < idx.size(); ++i) out.row(i) = X_train.row(idx[i]);
  return out;
}

std::vector<PartitionInfo> Zelm::get_partitions() const {
  require_training_rows("get_partitions");
  const int K = partition_ids.size() == 0 ? 0 : partition_ids.maxCoeff() + 1;
  const double d = static_cast<double>(X_z.cols());
  std::vector<int> count(K, 0);
  // Sums per partition: a of each row's mean absolute z, q of squared row norms, r of row norms.
  // They become means once the counts are known.
  std::vector<double> a(K, 0.0), q(K, 0.0), r(K, 0.0);
  for (Eigen::Index i = 0; i < X_z.rows(); ++i) {
    const int p = partition_ids[i];
    const double sq = X_z.row(i).squaredNorm();
    count[p] += 1;
    a[p] += X_z.row(i).cwiseAbs().sum() / d;
    q[p] += sq;
    r[p] += std::sqrt(sq);
  }
  std::vector<PartitionInfo> out(K);
  for (int p = 0; p < K; ++p) {
    out[p].id = p;
    out[p].size = count[p];
    // An id without rows keeps the default statistics, which avoids dividing by zero.
    if (count[p] == 0) continue;
    const double c = count[p];
    out[p].mean_abs_z = a[p] / c;
    // Mean of squares minus square of the mean: row norms 3 and 5 give 17 - 16 = 1.
    out[p].norm_variance = q[p] / c - (r[p] / c) * (r[p] / c);
  }
  return out;
}

// An unfitted model gives an empty list, but a fitted one without its training rows throws.
std::vector<int> Zelm::unique_partitions() const {
  if (!fitted) return {};  // no partitions yet
  require_training_rows("unique_partitions");
  std::vector<int> ids(partition_ids.data(), partition_ids.data() + partition_ids.size());
  std::sort(ids.begin(), ids.end());
  // unique() merges just adjacent equal values, hence the sort before it: ids 2, 0, 2 become 0, 2.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The novelty of a row is its Euclidean distance in z space to the nearest training row, found by
// comparing it with all of them, so the cost grows with the product of both row counts.
Zelm::VectorXd Zelm::compute_novelty(const MatrixXd& X) const {
  require_training_rows("compute_novelty");
  const MatrixXd Q = whiten(X);
  VectorXd out(Q.rows());
  constexpr Eigen::Index kBlock = 256;  // bounds the scratch, not the result
  for (Eigen::Index i = 0; i < Q.rows(); ++i) {
    double m = std::numeric_limits<double>::max();
    for (Eigen::Index start = 0; start < X_z.rows(); start += kBlock) {
      // The last block may be shorter: 300 training rows are read as 256 and then 44.
      const Eigen::Index rows = std::min(kBlock, X_z.rows() - start);
      for (Eigen::Index t = start; t < start + rows; ++t) {
        m = std::min(m, (Q.row(i) - X_z.row(t)).squaredNorm());
      }
    }
    // The minimum is taken over squared distances, which have the same order, so one square root
    // per query row is enough.
    out[i] = std::sqrt(m);
  }
  return out;
}

// Reads just the shape of X, not its values.
std::pair<int, int> Zelm::recommend_params(const MatrixXd& X) {
  return auto_tune_params(static_cast<int>(X.rows()), static_cast<int>(X.cols()), true);
}

// Names are matched exactly, including case, and an unknown one throws instead of falling back to
// a default.
ReductionMethod Zelm::parse_reduction_method(const std::string& name) {
  if (name == "centroid_fps" || name == "CentroidFPS") return ReductionMethod::CentroidFPS;
  if (name == "medoid_fps" || name == "MedoidFPS") return ReductionMethod::MedoidFPS;
  if (name == "variance" || name == "VarianceOrdered" || name == "variance_ordered") {
    return ReductionMethod::VarianceOrdered;
  }
  if (name == "stratified" || name == "Stratified") return ReductionMethod::Stratified;
  if (name == "orthant_stratified" || name == "OrthantStratified") {
    return ReductionMethod::OrthantStratified;
  }
  throw std::invalid_argument("Unknown reduction method: " + name);
}

// The short forms are "bootstrap" and "copula"; "bootstrap_noise", for example, is rejected.
GenerationStrategy Zelm::parse_generation_strategy(const std::string& name) {
  if (name == "auto" || name == "Auto") return GenerationStrategy::Auto;
  if (name == "epanechnikov" || name == "Epanechnikov") return GenerationStrategy::Epanechnikov;
  if (name == "multivariate_kde" || name == "MultivariateKDE") {
    return GenerationStrategy::MultivariateKDE;
  }
  if (name == "bootstrap" || name == "BootstrapNoise") return GenerationStrategy::BootstrapNoise;
  if (name == "copula" || name == "UnivariateCopula") return GenerationStrategy::UnivariateCopula;
  if (name == "simplex_mixup" || name == "SimplexMixup") return GenerationStrategy::SimplexMixup;
  if (name == "laplace" || name == "Laplace") return GenerationStrategy::Laplace;
  throw std::invalid_argument("Unknown generation strategy: " + name);
}

}  // namespace zelm
