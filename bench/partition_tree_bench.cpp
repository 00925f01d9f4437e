// Times PartitionTree::build as the boosting engine uses it: Random strategy,
// depth 3, at most 16 leaves, min leaf 5, 64 bins, binner edges preloaded.
// The counter time_per_row_feature divides the build's CPU time by the
// row-feature cells its histogram passes visit: a row visits one histogram per
// internal node on its path, so a depth-3 tree makes about three passes.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tree/binner.hpp"
#include "tree/partition_tree.hpp"

namespace {

struct Problem {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  zelm::Binner binner;
  zelm::BinnedMatrix Xb;
  std::vector<int> features;
};

Problem make_problem(int n, int d) {
  Problem p;
  std::mt19937_64 rng(12345);
  std::normal_distribution<double> normal;
  p.X.resize(n, d);
  for (int j = 0; j < d; ++j) {
    for (int i = 0; i < n; ++i) p.X(i, j) = normal(rng);
  }
  p.y.resize(n);
  for (int i = 0; i < n; ++i) {
    p.y[i] = std::sin(p.X(i, 0)) + 0.5 * p.X(i, 1 % d) * p.X(i, 2 % d) + 0.1 * normal(rng);
  }
  p.binner.fit(p.X, 64);
  p.Xb = p.binner.transform(p.X);
  p.features.resize(static_cast<size_t>(d));
  std::iota(p.features.begin(), p.features.end(), 0);
  return p;
}

zelm::TreeConfig boosting_tree_config(int32_t random_state) {
  zelm::TreeConfig c;
  c.max_leaves = 2 << 3;
  c.min_samples_leaf = 5;
  c.max_depth = 3;
  c.n_bins = 64;
  c.split_strategy = zelm::SplitStrategy::Random;
  c.random_state = random_state;
  c.n_threads = 1;  // the single-core kernel; bench/parallel_bench.cpp times threads
  return c;
}

zelm::PartitionTree preloaded_tree(const Problem& p) {
  zelm::PartitionTree tree;
  tree.bin_edges = p.binner.edges;
  tree.bin_edges_features = p.features;
  tree.n_bins = 64;
  tree.bin_edges_ready = true;
  return tree;
}

// Row-feature cells the histogram passes of a fitted tree visited: every
// training row once per internal node on its path, times the feature count.
double histogram_cells(const zelm::PartitionTree& tree, const Eigen::VectorXi& leaf_of_row, int d) {
  std::vector<int> depth_of_leaf(static_cast<size_t>(tree.n_leaves), 0);
  std::vector<std::pair<int, int>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    const zelm::TreeNode& t = tree.nodes[node];
    if (t.is_leaf) {
      depth_of_leaf[t.leaf_id] = depth;
    } else {
      stack.push_back({t.left, depth + 1});
      stack.push_back({t.right, depth + 1});
    }
  }
  double rows = 0.0;
  for (Eigen::Index i = 0; i < leaf_of_row.size(); ++i) rows += depth_of_leaf[leaf_of_row[i]];
  return rows * d;
}

// The built tree must agree with the stand-alone split search at the root and
// route its own training rows to the leaf ids build reported.
std::string check_against_reference(const Problem& p) {
  zelm::PartitionTree tree = preloaded_tree(p);
  const zelm::TreeConfig config = boosting_tree_config(7);
  const Eigen::VectorXi ids = tree.build(p.X, p.Xb, p.features, {}, p.y, config);
  std::vector<int> all(static_cast<size_t>(p.X.rows()));
  std::iota(all.begin(), all.end(), 0);
  const zelm::SplitResult root = zelm::PartitionTree::evaluate_continuous_splits(
      all, p.Xb, p.features, p.y, p.binner.edges, 64, 5, zelm::SplitStrategy::Random,
      uint64_t{7});  // node 0 at depth 0: the seed is random_state itself
  if (tree.nodes[0].feature != root.feature || tree.nodes[0].threshold != root.threshold) {
    return "root split differs from evaluate_continuous_splits";
  }
  if (tree.apply(p.X) != ids) return "apply disagrees with the leaf ids of build";
  return "";
}

void BM_BuildRandomDepth3(benchmark::State& state) {
  const Problem p =
      make_problem(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::string error = check_against_reference(p);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Rounds cycle through a few seeds, as successive boosting rounds would, and
  // their cell counts are taken before the clock starts.
  constexpr int kSeeds = 16;
  std::vector<double> cells_of_seed(kSeeds);
  for (int s = 0; s < kSeeds; ++s) {
    zelm::PartitionTree tree = preloaded_tree(p);
    const Eigen::VectorXi ids =
        tree.build(p.X, p.Xb, p.features, {}, p.y, boosting_tree_config(42 + s));
    cells_of_seed[s] = histogram_cells(tree, ids, static_cast<int>(p.X.cols()));
  }
  double cells = 0.0;
  int round = 0;
  for (auto _ : state) {
    const int s = round++ % kSeeds;
    zelm::PartitionTree tree = preloaded_tree(p);
    const Eigen::VectorXi ids =
        tree.build(p.X, p.Xb, p.features, {}, p.y, boosting_tree_config(42 + s));
    benchmark::DoNotOptimize(ids.data());
    cells += cells_of_seed[s];
  }
  // Cells per CPU second, inverted: time per cell, printed with its unit (ps or ns).
  state.counters["time_per_row_feature"] =
      benchmark::Counter(cells, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["passes"] = cells / (static_cast<double>(state.iterations()) *
                                      static_cast<double>(p.X.rows() * p.X.cols()));
}
BENCHMARK(BM_BuildRandomDepth3)
    ->Args({5000, 10})
    ->Args({100000, 30})
    ->Unit(benchmark::kMicrosecond);

// The histogram kernel alone: one split search over all rows.
void BM_RootSplitSearch(benchmark::State& state) {
  const Problem p =
      make_problem(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<int> all(static_cast<size_t>(p.X.rows()));
  std::iota(all.begin(), all.end(), 0);
  for (auto _ : state) {
    const zelm::SplitResult s = zelm::PartitionTree::evaluate_continuous_splits(
        all, p.Xb, p.features, p.y, p.binner.edges, 64, 5, zelm::SplitStrategy::Random, 42);
    benchmark::DoNotOptimize(s.gain);
  }
  state.counters["time_per_row_feature"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * p.X.rows() * p.X.cols(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RootSplitSearch)->Args({5000, 10})->Args({100000, 30})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
