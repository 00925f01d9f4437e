// Reduction driver: splits a row count into per-partition budgets and keeps that many rows
// of every partition with one selection method. Results are grouped by partition and do not
// depend on the thread count: every method is deterministic and the Stratified seed of
// partition j is seed + j. Parallel calls reuse one worker pool per calling thread.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/thread_pool.hpp"

namespace zelm {

enum class ReductionMethod : int32_t {
  CentroidFPS = 0,
  MedoidFPS = 1,
  VarianceOrdered = 2,
  Stratified = 3,
  OrthantStratified = 4,  // variance-ordered inside the driver
};

// One budget per partition id 0..max id: proportional to the row counts, or to the mean
// absolute value of the rows when variance_weighted (at least a quarter of the mean over
// all rows, so a partition at the centre keeps rows), floored at min_per_partition. The
// remainder is settled in one pass over the fractional parts, so the sum can miss
// n_target. When every weight is (near) zero the split is even and never capped.
// row_weights (one per id, positive; empty for unit weights) make a partition's
// share its summed row weight, or its weighted mean absolute value; the floor
// and the size cap still count rows.
Eigen::VectorXi compute_budgets(const Eigen::Ref<const Eigen::VectorXi>& partition_ids,
                                int n_target, int min_per_partition, bool variance_weighted,
                                const Eigen::Ref<const Eigen::MatrixXd>& X, bool cap_to_size,
                                const Eigen::VectorXd& row_weights = Eigen::VectorXd());

// The calling thread's pool with n_threads (>= 2) workers; a pool of another size is
// replaced, the new one running before the old one is stopped and joined.
ThreadPool& reduction_pool(int n_threads);

// Global row indices, partition 0 first, each partition in the order its method chose
// them. Only partitions below partition_cap take part; every non-empty partition keeps at
// least one row. n_threads <= 1 runs in the calling thread. row_weights weigh
// the budgets as in compute_budgets.
std::vector<int> reduce(const Eigen::Ref<const Eigen::MatrixXd>& X,
                        const Eigen::Ref<const Eigen::VectorXi>& partition_ids, int n_target,
                        ReductionMethod method, bool variance_weighted,
                        std::optional<int> partition_cap, int seed, int n_threads,
                        const Eigen::VectorXd& row_weights = Eigen::VectorXd());

}  // namespace zelm
