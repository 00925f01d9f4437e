#include "geometry/reduction/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "geometry/reduction/farthest_point.hpp"
#include "geometry/reduction/stratified.hpp"
#include "geometry/reduction/variance_ordered.hpp"

namespace zelm {
namespace {

constexpr int kVarianceNeighbours = 10;
constexpr double kCentreWeightShare = 0.25;

// row_weights: one per entry of partition_ids, or empty for unit weights.
std::vector<double> partition_weights(const Eigen::Ref<const Eigen::VectorXi>& partition_ids,
                                      const std::vector<int>& counts, bool variance_weighted,
                                      const Eigen::Ref<const Eigen::MatrixXd>& X,
                                      const Eigen::VectorXd& row_weights) {
  const std::size_t K = counts.size();
  const bool weighted = row_weights.size() > 0;
  std::vector<double> w(K, 0.0);
  if (!variance_weighted) {
    if (!weighted) {
      for (std::size_t p = 0; p < K; ++p) w[p] = counts[p];
      return w;
    }
    for (Eigen::Index i = 0; i < partition_ids.size(); ++i) w[partition_ids[i]] += row_weights[i];
    return w;
  }
  // Every id scores its own row of X, so X must have a row for each of them.
  if (partition_ids.size() > X.rows()) {
    throw std::invalid_argument("partition_ids has more entries than X has rows");
  }
  const int d = static_cast<int>(X.cols());
  std::vector<double> mass(weighted ? K : 0, 0.0);
  for (Eigen::Index i = 0; i < partition_ids.size(); ++i) {
    double sum = 0.0;
    for (int c = 0; c < d; ++c) sum += std::abs(X(i, c));
    if (weighted) {
      w[partition_ids[i]] += row_weights[i] * (sum / d);
      mass[partition_ids[i]] += row_weights[i];
    } else {
      w[partition_ids[i]] += sum / d;
    }
  }
  // A partition at the centre of z space (a middle level of a discrete column has
  // every z exactly 0) would get no budget and vanish from training; each keeps at
  // least a quarter of the weight of an average row.
  if (weighted) {
    // The same with weighted means: a row of weight k scores as k copies of it.
    const double overall =
        std::accumulate(w.begin(), w.end(), 0.0) / std::accumulate(mass.begin(), mass.end(), 0.0);
    for (std::size_t p = 0; p < K; ++p) {
      w[p] = counts[p] > 0 ? std::max(w[p] / mass[p], kCentreWeightShare * overall) : 0.0;
    }
    return w;
  }
  const double overall = std::accumulate(w.begin(), w.end(), 0.0) /
                         static_cast<double>(std::max<Eigen::Index>(partition_ids.size(), 1));
  for (std::size_t p = 0; p < K; ++p) {
    w[p] = counts[p] > 0 ? std::max(w[p] / counts[p], kCentreWeightShare * overall) : 0.0;
  }
  return w;
}

std::vector<int> select_rows(const Eigen::MatrixXd& Xp, int k, ReductionMethod method,
                             uint64_t stratified_seed) {
  switch (method) {
    case ReductionMethod::CentroidFPS:
      return centroid_fps(Xp, k);
    case ReductionMethod::MedoidFPS:
      return medoid_fps(Xp, k);
    case ReductionMethod::VarianceOrdered:
    case ReductionMethod::OrthantStratified:
      return variance_ordered(Xp, k, kVarianceNeighbours);
    case ReductionMethod::Stratified:
      return stratified_select(Xp, k, stratified_seed);
  }
  return {};  // a value outside the enumeration selects nothing
}

// Runs every task, then rethrows the failure of the lowest-numbered partition. Tasks still
// queued or running use the caller's working data, so none may be abandoned.
void run_on_pool(ThreadPool& pool, int K, const std::function<void(int)>& task) {
  std::vector<std::future<void>> futures;
  futures.reserve(static_cast<std::size_t>(K));  // no reallocation once tasks are queued
  try {
    for (int j = 0; j < K; ++j) futures.push_back(pool.submit(task, j));
  } catch (...) {
    for (std::future<void>& f : futures) f.wait();
    throw;
  }
  std::exception_ptr first_failure;
  for (std::future<void>& f : futures) {
    try {
      f.get();
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace

Eigen::VectorXi compute_budgets(const Eigen::Ref<const Eigen::VectorXi>& partition_ids,
                                int n_target, int min_per_partition, bool variance_weighted,
                                const Eigen::Ref<const Eigen::MatrixXd>& X, bool cap_to_size,
                                const Eigen::VectorXd& row_weights) {
  const int K = partition_ids.maxCoeff() + 1;
  std::vector<int> counts(static_cast<std::size_t>(K), 0);
  for (Eigen::Index i = 0; i < partition_ids.size(); ++i) ++counts[partition_ids[i]];
  if (row_weights.size() > 0 && row_weights.size() != partition_ids.size()) {
    throw std::invalid_argument("row_weights must have one entry per partition id");
  }

  const std::vector<double> w =
      partition_weights(partition_ids, counts, variance_weighted, X, row_weights);
  const double total = std::accumulate(w.begin(), w.end(), 0.0);
  Eigen::VectorXi budget = Eigen::VectorXi::Zero(K);

  if (total < 1e-12) {
    const int base = n_target / K;
    const int rem = n_target % K;
    for (int p = 0; p < K; ++p) budget[p] = std::max(min_per_partition, p < rem ? base + 1 : base);
    return budget;
  }

  std::vector<double> frac(static_cast<std::size_t>(K));
  int assigned = 0;
  for (int p = 0; p < K; ++p) {
    const double ideal = w[p] / total * n_target;
    const int whole = static_cast<int>(std::floor(ideal));
    budget[p] = std::max(whole, min_per_partition);
    frac[p] = ideal - whole;
    assigned += budget[p];
  }

  // One pass only: a unit meeting a full (or minimal) partition is dropped, not passed on.
  const int r = n_target - assigned;
  std::vector<int> order(static_cast<std::size_t>(K));
  std::iota(order.begin(), order.end(), 0);
  if (r > 0) {
    std::sort(order.begin(), order.end(), [&](int a, int b) { return frac[a] > frac[b]; });
    for (int i = 0; i < std::min(r, K); ++i) {
      const int p = order[i];
      if (budget[p] < counts[p]) ++budget[p];
    }
  } else if (r < 0) {
    std::sort(order.begin(), order.end(), [&](int a, int b) { return frac[a] < frac[b]; });
    for (int i = 0; i < std::min(-r, K); ++i) {
      const int p = order[i];
      if (budget[p] > min_per_partition) --budget[p];
    }
  }

  if (cap_to_size) {
    for (int p = 0; p < K; ++p) budget[p] = std::min(budget[p], counts[p]);
  }
  return budget;
}

ThreadPool& reduction_pool(int n_threads) {
  thread_local std::unique_ptr<ThreadPool> slot;
  if (!slot || static_cast<int>(slot->workers.size()) != n_threads) {
    auto fresh = std::make_unique<ThreadPool>(n_threads);
    slot = std::move(fresh);  // stores the running pool, then stops and joins the old one
  }
  return *slot;
}

std::vector<int> reduce(const Eigen::Ref<const Eigen::MatrixXd>& X,
                        const Eigen::Ref<const Eigen::VectorXi>& partition_ids, int n_target,
                        ReductionMethod method, bool variance_weighted,
                        std::optional<int> partition_cap, int seed, int n_threads,
                        const Eigen::VectorXd& row_weights) {
  const int n = static_cast<int>(X.rows());
  const int d = static_cast<int>(X.cols());
  int K = partition_ids.maxCoeff() + 1;
  if (partition_cap) K = std::min(K, *partition_cap);

  // Budgets cover every id, whatever the cap says.
  const Eigen::VectorXi budgets =
      compute_budgets(partition_ids, n_target, 1, variance_weighted, X, true, row_weights);

  // A negative cap becomes an impossible size here and std::vector throws length_error.
  std::vector<std::vector<int>> members(static_cast<std::size_t>(K));
  for (int i = 0; i < n; ++i) {
    const int p = partition_ids[i];
    if (p < K) members[p].push_back(i);
  }
  std::vector<std::vector<int>> selected(static_cast<std::size_t>(K));

  // Shares X, members and budgets read-only; writes only selected[j].
  const std::function<void(int)> task = [&](int j) {
    const std::vector<int>& rows = members[j];
    if (rows.empty()) return;
    const int k = std::min(static_cast<int>(rows.size()), budgets[j]);
    if (k <= 0) return;
    Eigen::MatrixXd Xp(static_cast<Eigen::Index>(rows.size()), d);
    for (std::size_t r = 0; r < rows.size(); ++r) Xp.row(r) = X.row(rows[r]);
    const uint64_t stratified_seed =
        static_cast<uint64_t>(static_cast<int64_t>(seed) + static_cast<int64_t>(j));
    const std::vector<int> local = select_rows(Xp, k, method, stratified_seed);
    std::vector<int>& out = selected[j];
    out.reserve(local.size());
    for (int l : local) out.push_back(rows[l]);
  };

  if (n_threads <= 1) {
    for (int j = 0; j < K; ++j) task(j);
  } else {
    run_on_pool(reduction_pool(n_threads), K, task);
  }

  std::size_t total = 0;
  for (const std::vector<int>& part : selected) total += part.size();
  std::vector<int> result;
  result.reserve(total);
  for (const std::vector<int>& part : selected)
    result.insert(result.end(), part.begin(), part.end());
  return result;
}

}  // namespace zelm
