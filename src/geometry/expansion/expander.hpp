// Synthetic rows in whitened space, one small generator per partition. prepare() fits
// the generators (on a worker pool when asked); generate() draws each partition's rows
// from its own pcg64 engine, seeded from the seed and the partition number alone, so a
// partition's rows never depend on other partitions' budgets or on the thread count.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/thread_pool.hpp"
#include "geometry/zelm_config.hpp"

namespace zelm {

// Empirical distribution of one categorical column: (value, probability) pairs in
// ascending value order.
using CategoryDistribution = std::vector<std::pair<int32_t, double>>;

struct PartitionKDEParams {
  int32_t partition_id = -1;
  // 0 means nothing is generated for the partition.
  int32_t n_rows = 0;
  // sqrt(population variance + 1e-8) per continuous column.
  std::vector<double> column_std;
  std::vector<double> laplace_scale;
  Eigen::VectorXd laplace_location;
  Eigen::MatrixXd kde_cholesky;
  // The partition's continuous rows (n x q).
  Eigen::MatrixXd data;
  std::vector<std::vector<double>> copula_values;
  std::vector<std::vector<double>> copula_levels;
  Eigen::MatrixXd copula_cholesky;
  std::vector<CategoryDistribution> categorical;
  // n^(-1 / (q + 4)), a Scott-type factor.
  double bandwidth = 1.0;
  // The family actually used; never Auto once fitted.
  GenerationStrategy strategy = GenerationStrategy::Auto;
};

class Expander {
 public:
  std::vector<PartitionKDEParams> params;
  std::vector<int> continuous_columns;
  std::vector<int> categorical_columns;
  int32_t n_columns = 0;
  int32_t n_continuous = 0;
  bool fitted = false;
  std::unique_ptr<ThreadPool> pool;

  // X: whitened rows (n x d); partition_ids: one non-negative id per row. The bandwidth
  // text is accepted for the caller's convenience and has no effect: every family derives
  // its own scale.
  void prepare(const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::VectorXi& partition_ids,
               const std::vector<int>& continuous_columns,
               const std::vector<int>& categorical_columns, GenerationStrategy strategy,
               const std::string& bandwidth, int n_threads);

  // Xc and Xcat hold the partition's continuous and categorical columns, rows in
  // ascending row order.
  PartitionKDEParams fit_partition(const Eigen::MatrixXd& Xc, const Eigen::MatrixXd& Xcat, int p,
                                   GenerationStrategy strategy) const;

  // (sum of positive budgets) x n_columns; budgets[i] rows for partition i, stacked in
  // partition order.
  Eigen::MatrixXd generate(const Eigen::VectorXi& budgets, int32_t seed) const;

  static GenerationStrategy auto_select_strategy(int n, int q);
};

// Runs task(p) for p = 0 .. n_partitions - 1: in the calling thread when n_threads <= 1,
// else on `pool`, which is created or replaced when its worker count differs. Every task
// finishes before the failure of the lowest failing p is rethrown.
void run_per_partition(std::unique_ptr<ThreadPool>& pool, int n_threads, int n_partitions,
                       const std::function<void(int)>& task);

// The first value whose running probability reaches g, or the last value when rounding
// keeps the total below g. The distribution must not be empty.
int32_t draw_category(const CategoryDistribution& distribution, double g);

}  // namespace zelm
