/*
 * Fits one small generator per partition of the rows and draws synthetic rows from them. prepare()
 * checks its inputs, groups the row numbers by partition id and has fit_partition() build a record
 * in params for each partition with rows, either inline or on the worker pool. generate() walks
 * the budgets, lets the strategy stored in each record choose the sampler for the continuous
 * columns, and draws each categorical column from its own frequencies. It reads the column lists
 * and records that prepare() stores, so it throws until a prepare() has completed.
 */
#include "geometry/expansion/expander.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "geometry/expansion/bootstrap_noise.hpp"
#include "geometry/expansion/epanechnikov.hpp"
#include "geometry/expansion/gaussian_copula.hpp"
#include "geometry/expansion/gaussian_kernel.hpp"
#include "geometry/expansion/laplace.hpp"
#include "geometry/expansion/partition_engine.hpp"
#include "geometry/expansion/simplex_mixup.hpp"

namespace zelm {
namespace {

// Fills a categorical column of the synthetic rows when the partition has no finite value to draw
// from.
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// Runs before prepare() assigns any member, so a rejected call leaves an earlier fit as it was.
void check_prepare_inputs(const Eigen::Ref<const Eigen::MatrixXd>& X,
                          const Eigen::VectorXi& partition_ids,
                          const std::vector<int>& continuous_columns,
                          const std::vector<int>& categorical_columns) {
  if (partition_ids.size() != X.rows()) {
    throw std::invalid_argument("partition_ids size must match X rows");
  }
  // The size test comes first because minCoeff() needs a non-empty vector. A negative id would
  // index outside the lists in group_rows().
  if (partition_ids.size() > 0 && partition_ids.minCoeff() < 0) {
    throw std::invalid_argument("partition ids must be non-negative");
  }
  const auto outside = [&](int c) { return c < 0 || c >= X.cols(); };
  if (std::any_of(continuous_columns.begin(), continuous_columns.end(), outside) ||
      std::any_of(categorical_columns.begin(), categorical_columns.end(), outside)) {
    throw std::invalid_argument("column index out of range");
  }
}

// Row numbers stay ascending within each partition, and an id without rows keeps an empty list:
// ids 0, 2, 0 with three partitions give {0, 2}, {} and {1}.
std::vector<std::vector<int>> group_rows(const Eigen::VectorXi& partition_ids, int n_partitions) {
  std::vector<std::vector<int>> members(n_partitions);
  for (Eigen::Index i = 0; i < partition_ids.size(); ++i) {
    members[partition_ids[i]].push_back(static_cast<int>(i));
  }
  return members;
}

// An empty column list still gives a matrix with rows.size() rows, which matters because
// fit_partition() reads the row count from the continuous matrix even when it has no columns.
Eigen::MatrixXd gather(const Eigen::Ref<const Eigen::MatrixXd>& X, const std::vector<int>& rows,
                       const std::vector<int>& columns) {
  Eigen::MatrixXd out(rows.size(), columns.size());
  for (size_t j = 0; j < columns.size(); ++j) {
    for (size_t i = 0; i < rows.size(); ++i) out(i, j) = X(rows[i], columns[j]);
  }
  return out;
}

// Divides by n, not n - 1. A column holding 1 and 3 has mean 2 and mean square 1, giving sqrt(1 +
// 1e-8); a constant column gives 1e-4.
std::vector<double> population_std(const Eigen::MatrixXd& Xc) {
  // The 1e-8 under the root keeps constant columns at a small positive spread.
  constexpr double kVarianceFloor = 1e-8;
  const Eigen::Index n = Xc.rows();
  std::vector<double> out(Xc.cols());
  for (Eigen::Index k = 0; k < Xc.cols(); ++k) {
    // With no rows the spread is the floor alone, not 0 / 0.
    double mean = 0.0;
    double squares = 0.0;
    if (n > 0) {
      for (Eigen::Index i = 0; i < n; ++i) mean += Xc(i, k);
      mean /= static_cast<double>(n);
      for (Eigen::Index i = 0; i < n; ++i) squares += (Xc(i, k) - mean) * (Xc(i, k) - mean);
      squares /= static_cast<double>(n);
    }
    out[k] = std::sqrt(squares + kVarianceFloor);
  }
  return out;
}

// Values in the order of their first row, so that a draw picks the same category
// whichever code it has; missing values are left out, so draws are real categories.
CategoryDistribution category_distribution(const Eigen::MatrixXd& Xcat, Eigen::Index j) {
  std::vector<std::pair<int32_t, int>> counts;  // (value, count) by first row
  // Maps a value to its index in counts. The map alone would order the values by size and lose the
  // order of first appearance.
  std::map<int32_t, std::size_t> position;
  int present = 0;
  for (Eigen::Index i = 0; i < Xcat.rows(); ++i) {
    const double x = Xcat(i, j);
    if (!std::isfinite(x)) continue;
    const auto value = static_cast<int32_t>(std::round(x));
    // emplace leaves an existing entry alone, so counts.size() is stored just for a new value,
    // where it is the index of the pair appended next. Codes 5, 2, 5 give (5, 2), (2, 1) and so
    // probabilities 2/3 and 1/3.
    const auto [at, added] = position.emplace(value, counts.size());
    if (added) counts.emplace_back(value, 0);
    ++counts[at->second].second;
    ++present;
  }
  // Without a finite value counts is empty, so the division by present is not reached and the
  // result is empty; generate() tests for that before it draws.
  CategoryDistribution distribution;
  distribution.reserve(counts.size());
  for (const auto& [value, count] : counts) {
    distribution.emplace_back(value, static_cast<double>(count) / static_cast<double>(present));
  }
  return distribution;
}

Eigen::MatrixXd sample_continuous(const PartitionKDEParams& P, int b, PartitionEngine& rng) {
  switch (P.strategy) {
    case GenerationStrategy::MultivariateKDE:
      return sample_gaussian_kernel(P, b, rng);
    case GenerationStrategy::BootstrapNoise:
      return sample_bootstrap_noise(P, b, rng);
    case GenerationStrategy::UnivariateCopula:
      return sample_gaussian_copula(P, b, rng);
    case GenerationStrategy::SimplexMixup:
      return sample_simplex_mixup(P, b, rng);
    case GenerationStrategy::Laplace:
      return sample_laplace(P, b, rng);
    default:
      return sample_epanechnikov(P, b, rng);
  }
}

}  // namespace

void run_per_partition(std::unique_ptr<ThreadPool>& pool, int n_threads, int n_partitions,
                       const std::function<void(int)>& task) {
  // The pool is left untouched here. A task that throws ends this loop at once, so later
  // partitions do not run.
  if (n_threads <= 1) {
    for (int p = 0; p < n_partitions; ++p) task(p);
    return;
  }
  // A pool with the right number of workers is reused by later calls.
  if (!pool || static_cast<int>(pool->workers.size()) != n_threads) {
    // The new pool is running before the old one is stopped and joined.
    pool = std::make_unique<ThreadPool>(n_threads);
  }
  std::vector<std::future<void>> pending;
  pending.reserve(n_partitions);
  std::exception_ptr submit_failure;
  try {
    // p is captured by value because it changes while queued tasks wait; task itself outlives them
    // thanks to the wait below. A failing submit is stored rather than thrown, so that the tasks
    // already queued are still waited for.
    for (int p = 0; p < n_partitions; ++p) pending.push_back(pool->submit([&task, p] { task(p); }));
  } catch (...) {
    submit_failure = std::current_exception();
  }
  // Tasks read the caller's inputs by reference: none may outlive this call.
  for (std::future<void>& f : pending) f.wait();
  // get() rethrows a task's exception, and the futures are in partition order, so the lowest
  // failing partition is reported. Merging this with the wait loop would leave the function while
  // later tasks still run. A task's failure takes precedence over a failed submit.
  for (std::future<void>& f : pending) f.get();
  if (submit_failure) std::rethrow_exception(submit_failure);
}

// With (3, 0.5) and (7, 0.5), g = 0.5 gives 3 and g = 0.6 gives 7.
int32_t draw_category(const CategoryDistribution& distribution, double g) {
  double running = 0.0;
  for (const auto& [value, probability] : distribution) {
    running += probability;
    if (g <= running) return value;
  }
  return distribution.back().first;
}

// With q = 3 the full covariance kernel needs 15 rows; with q = 10 it needs 20, so 19 rows fall to
// Epanechnikov.
GenerationStrategy Expander::auto_select_strategy(int n, int q) {
  return n >= std::max(2 * q, 15) ? GenerationStrategy::MultivariateKDE
                                  : GenerationStrategy::Epanechnikov;
}

void Expander::prepare(const Eigen::Ref<const Eigen::MatrixXd>& X,
                       const Eigen::VectorXi& partition_ids,
                       const std::vector<int>& continuous_columns_in,
                       const std::vector<int>& categorical_columns_in, GenerationStrategy strategy,
                       const std::string& /*bandwidth*/, int n_threads) {
  check_prepare_inputs(X, partition_ids, continuous_columns_in, categorical_columns_in);
  // Ids may have gaps: the highest id sets the number of records, so that params can be indexed by
  // id.
  const int n_partitions = partition_ids.size() > 0 ? partition_ids.maxCoeff() + 1 : 0;
  continuous_columns = continuous_columns_in;
  categorical_columns = categorical_columns_in;
  n_columns = static_cast<int32_t>(X.cols());
  n_continuous = static_cast<int32_t>(continuous_columns.size());

  const std::vector<std::vector<int>> members = group_rows(partition_ids, n_partitions);
  // Sized before any task starts: each task writes only its own record.
  params.resize(n_partitions);
  const auto fit_one = [&](int p) {
    if (members[p].empty()) {
      params[p].partition_id = p;
      return;
    }
    params[p] = fit_partition(gather(X, members[p], continuous_columns),
                              gather(X, members[p], categorical_columns), p, strategy);
  };
  run_per_partition(pool, n_threads, n_partitions, fit_one);
  // Set after all fits have finished, so a first prepare() that throws leaves generate() refusing
  // to run.
  fitted = true;
}

// Bandwidth and column_std are set before the family's own fit because that fit receives P and may
// read them, as fit_gaussian_kernel() does with the bandwidth.
PartitionKDEParams Expander::fit_partition(const Eigen::MatrixXd& Xc, const Eigen::MatrixXd& Xcat,
                                           int p, GenerationStrategy strategy) const {
  const int n = static_cast<int>(Xc.rows());
  const int q = static_cast<int>(Xc.cols());
  PartitionKDEParams P;
  P.partition_id = p;
  P.n_rows = n;
  // For n = 100 and q = 1 this is 100^(-1/5), about 0.4. Zero rows would give infinity, hence the
  // 1.0.
  P.bandwidth = n > 0 ? std::pow(static_cast<double>(n), -1.0 / (q + 4)) : 1.0;
  // Auto is settled per partition, so a single fit can mix families according to partition size.
  P.strategy = strategy == GenerationStrategy::Auto ? auto_select_strategy(n, q) : strategy;
  P.column_std = population_std(Xc);
  if (P.strategy == GenerationStrategy::Laplace) fit_laplace(Xc, P);
  P.data = Xc;
  if (P.strategy == GenerationStrategy::MultivariateKDE) fit_gaussian_kernel(Xc, P);
  if (P.strategy == GenerationStrategy::UnivariateCopula) fit_gaussian_copula(Xc, P);
  // Each categorical column keeps just its own frequencies; its dependence on other columns is not
  // recorded.
  for (Eigen::Index j = 0; j < Xcat.cols(); ++j) {
    P.categorical.push_back(category_distribution(Xcat, j));
  }
  return P;
}

Eigen::MatrixXd Expander::generate(const Eigen::VectorXi& budgets, int32_t seed) const {
  if (!fitted) throw std::runtime_error("Expander not fitted");
  // Negative budgets add no rows; summing them would shrink the output below what the
  // positive budgets write.
  Eigen::Index total = 0;
  for (Eigen::Index i = 0; i < budgets.size(); ++i) total += std::max(budgets[i], 0);
  // r is the first output row of the current budget. Budgets 2, -1, 3 give five rows: partition 0
  // fills rows 0 and 1, partition 2 fills rows 2 to 4.
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(total, n_columns);

  Eigen::Index r = 0;
  for (Eigen::Index i = 0; i < budgets.size(); ++i) {
    const int b = budgets[i];
    if (b <= 0) continue;
    // A budget beyond the fitted partitions is treated like a partition without rows.
    if (i >= static_cast<Eigen::Index>(params.size()) || params[i].n_rows == 0) {
      // These rows keep the zeros set above, and r still advances so that later partitions land in
      // their own rows.
      r += b;
      continue;
    }
    const PartitionKDEParams& P = params[i];
    // One engine serves the whole partition, continuous block first and categories after it, so
    // changing the order or number of draws changes the rows a seed gives.
    PartitionEngine rng = partition_engine(seed, i);

    const Eigen::MatrixXd block = sample_continuous(P, b, rng);
    const Eigen::Index q = std::min<Eigen::Index>(block.cols(), continuous_columns.size());
    for (Eigen::Index k = 0; k < q; ++k) {
      // Column k of the block belongs to the k-th continuous column: with continuous columns 0 and
      // 2, block column 1 goes to output column 2.
      out.block(r, continuous_columns[k], b, 1) = block.col(k);
    }

    const size_t n_categorical = std::min(categorical_columns.size(), P.categorical.size());
    for (size_t j = 0; j < n_categorical; ++j) {
      if (P.categorical[j].empty()) {
        // Every row of the partition misses the column: so do its synthetic rows.
        out.block(r, categorical_columns[j], b, 1).setConstant(kMissing);
        continue;
      }
      for (int row = 0; row < b; ++row) {
        out(r + row, categorical_columns[j]) = draw_category(P.categorical[j], canonical(rng));
      }
    }
    r += b;
  }
  return out;
}

}  // namespace zelm
