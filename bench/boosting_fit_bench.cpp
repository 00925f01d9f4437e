// Times whole regressor fits on Friedman #1 data three ways: the plain path
// (d_geom_threshold = d), the default geometry path, and the geometry path without
// refits (refit_interval = 0), at 100 rounds with every other setting at its default.
// Counters: time per tree, and for the plain path nanoseconds per row x
// feature x histogram pass (time_per_cell_pass), counting three passes per round (one per level of
// a depth-3 tree), so the figure also carries the fit's non-histogram work.
//
// DefaultGeometryFit runs one default fit (1000 rounds) and is what the stage
// breakdown of bench/tessel_vs_peers.py records under perf; PlainFit is its
// plain-path twin, to profile the plain path at scale; --profile_n,
// --profile_d and --profile_rounds change the size of both, and
// --profile_threads the threads of both (1 unless given).
//
// Before any timing, a fit of each kind must predict fresh rows of the same
// function better than their mean does.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "boosting/regressor.hpp"
#include "boosting/tessel_config.hpp"
#include "friedman1.hpp"

namespace {

constexpr int kRounds = 100;
constexpr double kPassesPerRound = 3.0;

using bench::Data;
using bench::friedman1;

enum class Path { Plain, Geometry, GeometryNoRefit };

tessel::TesselConfig config_for(Path path, int d, int rounds) {
  tessel::TesselConfig c;
  c.n_rounds = rounds;
  if (path == Path::Plain) c.d_geom_threshold = d;
  if (path == Path::GeometryNoRefit) c.refit_interval = 0;
  return c;
}

std::string check_fit(Path path, const Data& train, int rounds, int threads) {
  const Data fresh = friedman1(2000, static_cast<int>(train.X.cols()), 99);
  tessel::TesselRegressor model(config_for(path, static_cast<int>(train.X.cols()), rounds));
  model.n_threads = threads;
  model.fit_boosting(train.X, train.y);
  const Eigen::VectorXd residual = model.predict_raw(fresh.X) - fresh.y;
  const double rmse = std::sqrt(residual.squaredNorm() / static_cast<double>(fresh.y.size()));
  const double sd = std::sqrt((fresh.y.array() - fresh.y.mean()).square().mean());
  if (!(rmse < 0.8 * sd)) {
    return "held-out RMSE " + std::to_string(rmse) + " not below 0.8 x sd " + std::to_string(sd);
  }
  return "";
}

void BM_Fit(benchmark::State& state, Path path, int n, int d, int rounds, int threads = 1) {
  const Data data = friedman1(n, d, 7);
  const std::string error = check_fit(path, data, rounds, threads);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    tessel::TesselRegressor model(config_for(path, d, rounds));
    model.n_threads = threads;
    model.fit_boosting(data.X, data.y);
    benchmark::DoNotOptimize(model.trees.data());
  }
  const double fits = static_cast<double>(state.iterations());
  // Rate counters inverted: time per unit, printed with its own time unit.
  state.counters["time_per_tree"] =
      benchmark::Counter(fits * rounds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (path == Path::Plain) {
    const double cells = fits * rounds * kPassesPerRound * n * d;
    state.counters["time_per_cell_pass"] =
        benchmark::Counter(cells, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
}

int flag_value(int& argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      const int value = std::atoi(argv[i] + prefix.size());
      for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
      --argc;
      return value;
    }
  }
  return fallback;
}

void register_all(int profile_n, int profile_d, int profile_rounds, int profile_threads) {
  const struct {
    Path path;
    const char* name;
  } paths[] = {{Path::Plain, "plain"},
               {Path::Geometry, "geometry"},
               {Path::GeometryNoRefit, "geometry_norefit"}};
  const int sizes[][2] = {{1000, 10}, {5000, 10}, {20000, 10}, {20000, 30}};
  for (const auto& size : sizes) {
    for (const auto& p : paths) {
      const int n = size[0];
      const int d = size[1];
      const Path path = p.path;
      const std::string name = std::string("Fit/") + p.name + "/n:" + std::to_string(n) +
                               "/d:" + std::to_string(d) + "/rounds:" + std::to_string(kRounds);
      benchmark::RegisterBenchmark(name.c_str(),
                                   [=](benchmark::State& s) { BM_Fit(s, path, n, d, kRounds); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  const std::string name = "DefaultGeometryFit/n:" + std::to_string(profile_n) +
                           "/d:" + std::to_string(profile_d) +
                           "/rounds:" + std::to_string(profile_rounds);
  benchmark::RegisterBenchmark(name.c_str(),
                               [=](benchmark::State& s) {
                                 BM_Fit(s, Path::Geometry, profile_n, profile_d, profile_rounds,
                                        profile_threads);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  const std::string plain = "PlainFit/n:" + std::to_string(profile_n) +
                            "/d:" + std::to_string(profile_d) +
                            "/rounds:" + std::to_string(profile_rounds);
  benchmark::RegisterBenchmark(plain.c_str(),
                               [=](benchmark::State& s) {
                                 BM_Fit(s, Path::Plain, profile_n, profile_d, profile_rounds,
                                        profile_threads);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = flag_value(argc, argv, "profile_n", 1000);
  const int d = flag_value(argc, argv, "profile_d", 10);
  const int rounds = flag_value(argc, argv, "profile_rounds", 1000);
  const int threads = flag_value(argc, argv, "profile_threads", 1);
  register_all(n, d, rounds, threads);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
