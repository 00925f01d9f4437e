// Times zelm::Zelm::fit and Zelm::expand on 100 000 rows at 10 and 50 columns for
// every generation family, with 1 and 2 worker threads, and the steps of fit one by
// one (whitening, binning, geometry target, partition tree, expander.prepare) by
// calling the same public pieces in the same order. Before anything is timed, the
// reproduced steps must give the model's own whitened rows and partition ids, and
// expand must give the same finite rows with 1 and 2 threads.
//
// Every timing is wall-clock time (UseRealTime): prepare runs on worker threads, whose
// CPU time the calling thread's clock would not see. expand draws in the calling
// thread, so its two thread counts should agree; they are both timed to show it.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "geometry/expansion/expander.hpp"
#include "geometry/geometry_model.hpp"
#include "geometry/partition_budget.hpp"
#include "geometry/partition_targets.hpp"
#include "geometry/reduction/reduce.hpp"
#include "geometry/whitener.hpp"
#include "geometry/zelm_config.hpp"
#include "tree/binner.hpp"
#include "tree/partition_tree.hpp"

namespace {

constexpr int kRows = 100000;
constexpr int kSyntheticRows = 100000;
const int kColumnCounts[] = {10, 50};
const int kThreadCounts[] = {1, 2};

const std::pair<zelm::GenerationStrategy, const char*> kFamilies[] = {
    {zelm::GenerationStrategy::Epanechnikov, "Epanechnikov"},
    {zelm::GenerationStrategy::MultivariateKDE, "MultivariateKDE"},
    {zelm::GenerationStrategy::BootstrapNoise, "BootstrapNoise"},
    {zelm::GenerationStrategy::UnivariateCopula, "UnivariateCopula"},
    {zelm::GenerationStrategy::Auto, "Auto"},
    {zelm::GenerationStrategy::SimplexMixup, "SimplexMixup"},
    {zelm::GenerationStrategy::Laplace, "Laplace"},
};

// Three shifted clusters, neighbouring columns correlated, the last column skewed:
// enough structure for the partition tree to find interactions and for the families
// to differ, with no column binary.
Eigen::MatrixXd make_rows(int n, int d) {
  std::mt19937_64 rng(20240607 + d);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> cluster(0, 2);
  Eigen::MatrixXd X(n, d);
  for (int i = 0; i < n; ++i) {
    const double shift = 2.0 * cluster(rng);
    double previous = normal(rng);
    for (int j = 0; j < d; ++j) {
      const double z = normal(rng);
      X(i, j) = z + 0.5 * previous + (j < 3 ? shift : 0.0);
      previous = z;
    }
    X(i, d - 1) = std::exp(0.5 * X(i, d - 1));
  }
  return X;
}

const Eigen::MatrixXd& rows_of(int d) {
  static std::map<int, Eigen::MatrixXd> cache;
  auto it = cache.find(d);
  if (it == cache.end()) it = cache.emplace(d, make_rows(kRows, d)).first;
  return it->second;
}

zelm::ZelmConfig model_config(zelm::GenerationStrategy family, int threads) {
  zelm::ZelmConfig c;
  c.generation_strategy = family;
  c.n_threads = threads;
  return c;
}

// The steps of Zelm::fit, reproduced from the public pieces in the same order.
struct Steps {
  Eigen::MatrixXd X_z;
  std::vector<int> continuous;
  std::vector<int> binary;
  zelm::BinnedMatrix X_binned;
  Eigen::VectorXd target;
  Eigen::VectorXi partition_ids;
};

Eigen::MatrixXd whiten(const Eigen::MatrixXd& X) {
  zelm::Whitener w;
  w.fit(X, std::vector<bool>(static_cast<size_t>(X.cols()), false));
  return w.transform(X);
}

void bin(const Eigen::MatrixXd& X_z, int n_bins, Steps& s) {
  const std::vector<bool> is_binary = zelm::Binner().fit(X_z, n_bins);
  s.continuous.clear();
  s.binary.clear();
  for (int j = 0; j < static_cast<int>(X_z.cols()); ++j) {
    (is_binary[j] ? s.binary : s.continuous).push_back(j);
  }
  Eigen::MatrixXd Zc(X_z.rows(), static_cast<Eigen::Index>(s.continuous.size()));
  for (size_t k = 0; k < s.continuous.size(); ++k) Zc.col(k) = X_z.col(s.continuous[k]);
  zelm::Binner binner;
  binner.fit(Zc, n_bins);
  s.X_binned = binner.transform(Zc);
}

Eigen::VectorXd target_of(const Eigen::MatrixXd& X_z) {
  // The default partitioner: pairwise products up to 50 columns, row sums above.
  return X_z.cols() <= 50 ? zelm::compute_pairwise_target(X_z) : zelm::compute_sum_target(X_z);
}

Eigen::VectorXi grow_tree(const Steps& s, const zelm::ZelmConfig& config) {
  zelm::PartitionTree tree;
  return tree.build(s.X_z, s.X_binned, s.continuous, s.binary, s.target,
                    zelm::partition_tree_config(config, s.X_z.rows(), s.X_z.cols()));
}

void prepare(zelm::Expander& expander, const Steps& s, const zelm::ZelmConfig& config) {
  std::vector<int> all(static_cast<size_t>(s.X_z.cols()));
  for (int j = 0; j < static_cast<int>(all.size()); ++j) all[j] = j;
  expander.prepare(s.X_z, s.partition_ids, all, {}, config.generation_strategy, config.bandwidth,
                   config.n_threads);
}

Steps run_steps(const Eigen::MatrixXd& X, const zelm::ZelmConfig& config) {
  Steps s;
  s.X_z = whiten(X);
  bin(s.X_z, config.n_bins, s);
  s.target = target_of(s.X_z);
  s.partition_ids = grow_tree(s, config);
  return s;
}

const Steps& steps_of(int d) {
  static std::map<int, Steps> cache;
  auto it = cache.find(d);
  if (it == cache.end()) {
    it = cache.emplace(d, run_steps(rows_of(d), model_config(kFamilies[0].first, 1))).first;
  }
  return it->second;
}

// Fitted models, kept for the expand timings and the thread-count comparison.
const zelm::Zelm& fitted_model(zelm::GenerationStrategy family, int d, int threads) {
  static std::map<std::tuple<int, int, int>, std::unique_ptr<zelm::Zelm>> cache;
  const auto key = std::make_tuple(static_cast<int>(family), d, threads);
  auto it = cache.find(key);
  if (it == cache.end()) {
    auto model = std::make_unique<zelm::Zelm>(model_config(family, threads));
    model->fit(rows_of(d));
    it = cache.emplace(key, std::move(model)).first;
  }
  return *it->second;
}

// The reproduced steps must match what fit itself computed, or the step timings
// describe some other computation.
std::string check_steps(int d) {
  const zelm::Zelm& model = fitted_model(kFamilies[0].first, d, 1);
  const Steps& s = steps_of(d);
  if (!(s.X_z.array() == model.X_z.array()).all()) return "whitened rows differ from fit";
  if (s.continuous != model.continuous_features) return "continuous features differ from fit";
  if (!(s.partition_ids.array() == model.partition_ids.array()).all()) {
    return "partition ids differ from fit";
  }
  if (model.unique_partitions().size() < 2) return "fit found a single partition";
  return "";
}

std::string check_expand(zelm::GenerationStrategy family, int d, int threads) {
  const zelm::Zelm& model = fitted_model(family, d, threads);
  const Eigen::MatrixXd rows = model.expand(kSyntheticRows, true);
  // The budgets' remainder is settled in one pass, so the total may miss the request.
  const int budgeted =
      zelm::compute_budgets(model.partition_ids, kSyntheticRows, 0, true, model.X_z, false).sum();
  if (rows.rows() != budgeted || rows.cols() != d) return "expand returned the wrong shape";
  if (!rows.allFinite()) return "expand returned non-finite values";
  const Eigen::MatrixXd single = fitted_model(family, d, 1).expand(kSyntheticRows, true);
  if (!(rows.array() == single.array()).all()) return "expand differs between thread counts";
  return "";
}

void BM_Fit(benchmark::State& state, zelm::GenerationStrategy family, int d, int threads) {
  const Eigen::MatrixXd& X = rows_of(d);
  const std::string error = check_steps(d);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    zelm::Zelm model(model_config(family, threads));
    model.fit(X);
    benchmark::DoNotOptimize(model.partition_ids.data());
  }
  state.counters["partitions"] =
      static_cast<double>(fitted_model(family, d, threads).unique_partitions().size());
}

void BM_Expand(benchmark::State& state, zelm::GenerationStrategy family, int d, int threads) {
  const std::string error = check_expand(family, d, threads);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const zelm::Zelm& model = fitted_model(family, d, threads);
  double rows = 0.0;
  for (auto _ : state) {
    const Eigen::MatrixXd synthetic = model.expand(kSyntheticRows, true);
    benchmark::DoNotOptimize(synthetic.data());
    rows += static_cast<double>(synthetic.rows());
  }
  state.counters["rows_per_second"] = benchmark::Counter(rows, benchmark::Counter::kIsRate);
}

// Steps that do not depend on the family or the thread count.
enum class Step { Whiten, Bin, Target, Tree };

void BM_Step(benchmark::State& state, Step step, int d) {
  const std::string error = check_steps(d);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const Eigen::MatrixXd& X = rows_of(d);
  const Steps& done = steps_of(d);
  const zelm::ZelmConfig config = model_config(kFamilies[0].first, 1);
  for (auto _ : state) {
    switch (step) {
      case Step::Whiten:
        benchmark::DoNotOptimize(whiten(X).data());
        break;
      case Step::Bin: {
        Steps s;
        bin(done.X_z, config.n_bins, s);
        benchmark::DoNotOptimize(s.X_binned.data());
        break;
      }
      case Step::Target:
        benchmark::DoNotOptimize(target_of(done.X_z).data());
        break;
      case Step::Tree:
        benchmark::DoNotOptimize(grow_tree(done, config).data());
        break;
    }
  }
}

void BM_Prepare(benchmark::State& state, zelm::GenerationStrategy family, int d, int threads) {
  const std::string error = check_steps(d);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const Steps& done = steps_of(d);
  const zelm::ZelmConfig config = model_config(family, threads);
  for (auto _ : state) {
    // A fresh expander, as a fresh model has: its pool is started inside the timing.
    zelm::Expander expander;
    prepare(expander, done, config);
    benchmark::DoNotOptimize(expander.params.data());
  }
}

void register_all() {
  const auto add = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  for (const int d : kColumnCounts) {
    const std::string dn = "/d:" + std::to_string(d);
    add("Step/whiten" + dn, [d](benchmark::State& s) { BM_Step(s, Step::Whiten, d); });
    add("Step/bin" + dn, [d](benchmark::State& s) { BM_Step(s, Step::Bin, d); });
    add("Step/target" + dn, [d](benchmark::State& s) { BM_Step(s, Step::Target, d); });
    add("Step/tree" + dn, [d](benchmark::State& s) { BM_Step(s, Step::Tree, d); });
    for (const auto& [family, family_name] : kFamilies) {
      for (const int t : kThreadCounts) {
        const std::string suffix =
            std::string("/") + family_name + dn + "/threads:" + std::to_string(t);
        const zelm::GenerationStrategy f = family;
        add("Step/prepare" + suffix, [f, d, t](benchmark::State& s) { BM_Prepare(s, f, d, t); });
        add("Fit" + suffix, [f, d, t](benchmark::State& s) { BM_Fit(s, f, d, t); });
        add("Expand" + suffix, [f, d, t](benchmark::State& s) { BM_Expand(s, f, d, t); });
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
