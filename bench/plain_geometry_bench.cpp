// What the geometry model kept by a plain-path fit costs: whole plain-path
// regressor fits (which end by fitting it) against that last step alone
// (TesselBase::fit_plain_path_geometry on the same rows and final labels), on
// Friedman #1 data with 10 columns at 1 000, 10 000 and 100 000 rows and with 40
// columns at 10 000 and 100 000 rows, one thread,
// at the estimators' 1 000 rounds and at 100 rounds (early stopping, on by
// default above 10 000 rows, often keeps about that many). The fit without the
// step takes the difference.
//
// Before any timing, each fit must predict fresh rows of the same function
// better than their mean does, and its kept geometry must answer for the rows
// it was fitted on as it recorded them.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>
#include <string>

#include "boosting/regressor.hpp"
#include "boosting/tessel_config.hpp"
#include "friedman1.hpp"

namespace {

using bench::Data;
using bench::friedman1;

tessel::TesselConfig plain_config(int rounds) {
  tessel::TesselConfig c;
  c.n_rounds = rounds;
  c.learning_rate = 0.05;  // the regressor's default
  c.d_geom_threshold = 1000;
  return c;
}

std::string check_fit(const tessel::TesselRegressor& model, const Data& train) {
  const Data fresh = friedman1(2000, static_cast<int>(train.X.cols()), 99);
  const Eigen::VectorXd residual = model.predict_raw(fresh.X) - fresh.y;
  const double rmse = std::sqrt(residual.squaredNorm() / static_cast<double>(fresh.y.size()));
  const double sd = std::sqrt((fresh.y.array() - fresh.y.mean()).square().mean());
  if (!(rmse < 0.8 * sd)) return "held-out RMSE not below 0.8 x sd";
  // Only the queries are kept (partition_ids and X_z stay empty): they must
  // answer for the rows trained on.
  if (model.apply(train.X).size() != train.X.rows() || !model.to_z(train.X).allFinite()) {
    return "the kept geometry does not answer for its own rows";
  }
  return "";
}

void BM_PlainFit(benchmark::State& state, int n, int d, int rounds) {
  const Data data = friedman1(n, d, 7);
  tessel::TesselRegressor reference(plain_config(rounds));
  reference.fit_boosting(data.X, data.y);
  const std::string error = check_fit(reference, data);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    tessel::TesselRegressor model(plain_config(rounds));
    model.fit_boosting(data.X, data.y);
    benchmark::DoNotOptimize(model.trees.data());
  }
}

void BM_PlainGeometryStep(benchmark::State& state, int n, int d, int rounds) {
  const Data data = friedman1(n, d, 7);
  tessel::TesselRegressor model(plain_config(rounds));
  model.fit_boosting(data.X, data.y);
  const std::string error = check_fit(model, data);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const Eigen::VectorXd labels = model.refit_labels(data.y, model.predict_raw(data.X));
  for (auto _ : state) {
    model.fit_plain_path_geometry(data.X, labels, Eigen::VectorXd());
    benchmark::DoNotOptimize(model.partition_ids.data());
  }
}

void register_all() {
  const int sizes[][2] = {{1000, 10}, {10000, 10}, {100000, 10}, {10000, 40}, {100000, 40}};
  for (const auto& size : sizes) {
    const int n = size[0];
    const int d = size[1];
    const std::string shape = "/n:" + std::to_string(n) + "/d:" + std::to_string(d);
    for (const int rounds : {1000, 100}) {
      benchmark::RegisterBenchmark(
          ("PlainFit" + shape + "/rounds:" + std::to_string(rounds)).c_str(),
          [=](benchmark::State& s) { BM_PlainFit(s, n, d, rounds); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark(("PlainGeometryStep" + shape).c_str(),
                                 [=](benchmark::State& s) { BM_PlainGeometryStep(s, n, d, 100); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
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
