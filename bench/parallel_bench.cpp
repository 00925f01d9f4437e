// Each parallel step of the engine at 1 and 2 threads, at sizes around the point
// where its second thread starts to pay: a tree's split search (per node, from
// kParallelHistogramCells row x position cells on), prediction by blocks of rows
// (kRowTreesPerBlock row x tree visits per block), kNN labels and the noise
// estimate by query blocks (kPairsPerThread query x row pairs per thread), and the
// binner (kParallelSortRows rows per column sort, kCellsPerCodingBlock cells per
// block of codes). Below those sizes both counts run the same single-thread code,
// so the two timings agree. The constants are first estimates (some tens of
// microseconds of work, about what waking a thread costs): run this on idle
// cores to see whether the second thread pays just above them. Wall time, since
// the work is spread over threads.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "boosting/resampling/knn_assign.hpp"
#include "boosting/resampling/noise_estimate.hpp"
#include "tree/binner.hpp"
#include "tree/flat_forest.hpp"
#include "tree/partition_tree.hpp"
#include "tree/row_parallel.hpp"

namespace {

Eigen::MatrixXd normal_rows(Eigen::Index n, Eigen::Index d, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd X(n, d);
  for (Eigen::Index j = 0; j < d; ++j)
    for (Eigen::Index i = 0; i < n; ++i) X(i, j) = normal(rng);
  return X;
}

Eigen::VectorXd target_of(const Eigen::MatrixXd& X) {
  Eigen::VectorXd y(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) y[i] = std::sin(X(i, 0)) + X(i, 1) * X(i, 2);
  return y;
}

zelm::TreeConfig boosting_tree_config(int threads) {
  zelm::TreeConfig c;
  c.max_leaves = 16;
  c.min_samples_leaf = 5;
  c.max_depth = 3;
  c.n_bins = 64;
  c.split_strategy = zelm::SplitStrategy::Random;
  c.n_threads = threads;
  return c;
}

// One boosting tree (depth 3) on n rows x d columns.
void BM_TreeBuild(benchmark::State& state) {
  const Eigen::MatrixXd X = normal_rows(state.range(0), state.range(1), 1);
  const Eigen::VectorXd y = target_of(X);
  zelm::Binner binner;
  binner.fit(X, 64);
  const zelm::BinnedMatrix Xb = binner.transform(X);
  std::vector<int> features(static_cast<std::size_t>(X.cols()));
  std::iota(features.begin(), features.end(), 0);
  const zelm::TreeConfig config = boosting_tree_config(static_cast<int>(state.range(2)));
  for (auto _ : state) {
    zelm::PartitionTree tree;
    tree.bin_edges = binner.edges;
    tree.bin_edges_features = features;
    tree.n_bins = 64;
    tree.bin_edges_ready = true;
    benchmark::DoNotOptimize(tree.build(X, Xb, features, {}, y, config).data());
  }
}
BENCHMARK(BM_TreeBuild)
    ->ArgsProduct({{500, 1000, 2000, 5000, 20000, 100000}, {10, 30}, {1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Scores of rows x trees depth-3 trees.
void BM_Predict(benchmark::State& state) {
  const Eigen::MatrixXd X = normal_rows(state.range(0), 10, 2);
  const Eigen::MatrixXd train = normal_rows(2000, 10, 3);
  const Eigen::VectorXd y = target_of(train);
  zelm::Binner binner;
  binner.fit(train, 64);
  const zelm::BinnedMatrix Xb = binner.transform(train);
  std::vector<int> features(10);
  std::iota(features.begin(), features.end(), 0);
  tessel::FlatForest forest;
  for (int t = 0; t < state.range(1); ++t) {
    zelm::PartitionTree tree;
    zelm::TreeConfig config = boosting_tree_config(1);
    config.random_state = t;
    tree.build(train, Xb, features, {}, y, config);
    forest.add(tree, 0.1);
  }
  const int threads = static_cast<int>(state.range(2));
  Eigen::VectorXd out = Eigen::VectorXd::Zero(X.rows());
  for (auto _ : state) {
    tessel::accumulate_rows(forest, X, out, threads);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Predict)
    ->ArgsProduct({{1000, 10000, 100000, 1000000}, {1, 100}, {1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Labels of q synthetic rows from r reference rows.
void BM_KnnLabels(benchmark::State& state) {
  const Eigen::MatrixXd R = normal_rows(state.range(1), 10, 4);
  const Eigen::MatrixXd Q = normal_rows(state.range(0), 10, 5);
  const Eigen::VectorXd y = R.col(0);
  const int threads = static_cast<int>(state.range(2));
  tessel::RowMajorMatrixXd scratch;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessel::knn_labels(Q, R, y, scratch, threads).data());
  }
}
BENCHMARK(BM_KnnLabels)
    ->ArgsProduct({{128, 512, 2048, 8192}, {200, 1000, 5000}, {1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The noise estimate of n rows (500 queries from 500 rows on).
void BM_NoiseEstimate(benchmark::State& state) {
  const Eigen::MatrixXd X = normal_rows(state.range(0), 10, 6);
  const Eigen::VectorXd y = target_of(X);
  const int threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tessel::estimate_noise_modulation(X, y, 10, 3, tessel::NoiseBlocks{}, threads));
  }
}
BENCHMARK(BM_NoiseEstimate)
    ->ArgsProduct({{200, 500, 2000, 20000, 100000}, {1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Cuts of n rows x d columns, then their codes.
void BM_BinnerFit(benchmark::State& state) {
  const Eigen::MatrixXd X = normal_rows(state.range(0), state.range(1), 7);
  const int threads = static_cast<int>(state.range(2));
  for (auto _ : state) {
    zelm::Binner binner;
    benchmark::DoNotOptimize(binner.fit(X, 64, threads));
  }
}
BENCHMARK(BM_BinnerFit)
    ->ArgsProduct({{1000, 4000, 20000, 100000}, {10, 30}, {1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_BinnerTransform(benchmark::State& state) {
  const Eigen::MatrixXd X = normal_rows(state.range(0), state.range(1), 8);
  zelm::Binner binner;
  binner.fit(X, 64);
  const int threads = static_cast<int>(state.range(2));
  for (auto _ : state) benchmark::DoNotOptimize(binner.transform(X, threads).data());
}
BENCHMARK(BM_BinnerTransform)
    ->ArgsProduct({{1000, 4000, 20000, 100000}, {10, 30}, {1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
