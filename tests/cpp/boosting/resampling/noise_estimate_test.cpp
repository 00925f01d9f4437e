#include "boosting/resampling/noise_estimate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kPi = 3.14159265358979323846;

double variance(const std::vector<double>& v) {
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / v.size();
  double s = 0.0;
  for (double x : v) s += (x - mean) * (x - mean);
  return s / v.size();
}

std::vector<int> all_rows(int n) {
  std::vector<int> rows(n);
  std::iota(rows.begin(), rows.end(), 0);
  return rows;
}

std::vector<int> shuffled_queries(int n, int32_t seed) {
  std::vector<int> rows = all_rows(n);
  std::mt19937 gen(static_cast<uint32_t>(seed));
  std::shuffle(rows.begin(), rows.end(), gen);
  rows.resize(500);
  return rows;
}

// Naive twin with the neighbour count given: per-pair distances, a full stable
// sort per query, the query's own row skipped by number. Returns the modulation
// before clamping, so a test can see that it lies inside (0, 1).
double naive_unclamped(const MatrixXd& X, const VectorXd& y, int k_eff,
                       const std::vector<int>& queries) {
  const int n = static_cast<int>(X.rows());
  std::vector<double> smoothed;
  for (int q : queries) {
    std::vector<std::pair<double, int>> d;
    for (int i = 0; i < n; ++i) d.push_back({(X.row(q) - X.row(i)).squaredNorm(), i});
    std::stable_sort(d.begin(), d.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    double sum = 0.0;
    int added = 0;
    for (int p = 0; p < n && added < k_eff; ++p) {
      if (d[p].second == q) continue;
      sum += y[d[p].second];
      ++added;
    }
    smoothed.push_back(sum / added);
  }
  const std::vector<double> ys(y.data(), y.data() + y.size());
  return (variance(smoothed) / variance(ys) - 0.15) / 0.45;
}

// A smooth signal buried in enough noise that the modulation stays strictly
// inside (0, 1), where it tells neighbour counts and query sets apart.
void noisy_signal(int n, uint64_t seed, MatrixXd& X, VectorXd& y) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  X.resize(n, 2);
  y.resize(n);
  for (int i = 0; i < n; ++i) {
    X(i, 0) = u(gen);
    X(i, 1) = u(gen);
    y[i] = std::sin(2.0 * kPi * X(i, 0)) + 5.0 * (u(gen) - 0.5);
  }
}

// The computation before it was blocked: one distance matrix for all queries and
// an index sort per query, kept as the plain twin of the blocked one.
double population_variance(const VectorXd& v) {
  double sum = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) sum += v[i];
  const double mean = sum / static_cast<double>(v.size());
  double squares = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) squares += (v[i] - mean) * (v[i] - mean);
  return squares / static_cast<double>(v.size());
}

double one_matrix_estimate(const MatrixXd& X, const VectorXd& y, int k, int32_t seed) {
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::Index n = X.rows();
  const double var_y = population_variance(y);
  const Eigen::Index cap = n < 120 ? 3 : n / 30;
  const Eigen::Index k_eff = std::min({static_cast<Eigen::Index>(k), n - 1, cap});
  std::vector<Eigen::Index> queries(static_cast<std::size_t>(n));
  std::iota(queries.begin(), queries.end(), Eigen::Index{0});
  if (n > 500) {
    std::mt19937 gen(static_cast<uint32_t>(seed));
    std::shuffle(queries.begin(), queries.end(), gen);
    queries.resize(500);
  }
  const Eigen::Index m = static_cast<Eigen::Index>(queries.size());
  MatrixXd Q(m, X.cols());
  for (Eigen::Index j = 0; j < m; ++j) Q.row(j) = X.row(queries[j]);
  RowMajor D(m, n);
  D.noalias() = -2.0 * Q * X.transpose();
  D.colwise() += Q.rowwise().squaredNorm();
  D.rowwise() += X.rowwise().squaredNorm().transpose();
  D = D.cwiseMax(0.0);
  VectorXd smoothed(m);
  std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
  for (Eigen::Index j = 0; j < m; ++j) {
    const double* dist = D.data() + j * n;
    std::iota(order.begin(), order.end(), Eigen::Index{0});
    std::partial_sort(order.begin(), order.begin() + (k_eff + 1), order.end(),
                      [dist](Eigen::Index a, Eigen::Index b) { return dist[a] < dist[b]; });
    double sum = 0.0;
    Eigen::Index added = 0;
    for (Eigen::Index p = 0; p <= k_eff && added < k_eff; ++p) {
      if (order[p] == queries[j]) continue;
      sum += y[order[p]];
      ++added;
    }
    smoothed[j] = added > 0 ? sum / static_cast<double>(added) : y[queries[j]];
  }
  return std::clamp((population_variance(smoothed) / var_y - 0.15) / 0.45, 0.0, 1.0);
}

TEST(NoiseEstimate, NeighbourCountIsCappedBySetSize) {
  struct Case {
    int n, k, k_eff;
  };
  const std::vector<Case> cases = {
      {100, 10, 3},                              // small sets: at most 3 neighbours whatever k is
      {119, 10, 3}, {120, 10, 4},                // from 120 rows on: n / 30
      {150, 10, 5}, {300, 10, 10}, {300, 4, 4},  // k caps too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n) + ", k = " + std::to_string(c.k));
    MatrixXd X;
    VectorXd y;
    noisy_signal(c.n, 5 + c.n, X, y);
    const double want = naive_unclamped(X, y, c.k_eff, all_rows(c.n));
    ASSERT_GT(want, 0.0);
    ASSERT_LT(want, 1.0);
    const double got = tessel::estimate_noise_modulation(X, y, c.k, 3);
    EXPECT_NEAR(got, want, 1e-12);
    for (int other : {c.k_eff - 1, c.k_eff + 1}) {
      if (other < 1) continue;
      EXPECT_GT(std::abs(got - naive_unclamped(X, y, other, all_rows(c.n))), 1e-6) << other;
    }
  }
}

TEST(NoiseEstimate, QueriesAreShuffledOnlyBeyond500Rows) {
  for (int n : {500, 501}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    MatrixXd X;
    VectorXd y;
    noisy_signal(n, 17, X, y);
    const int k_eff = n / 30;
    std::vector<double> results;
    for (int32_t seed : {1, 2, -1}) {
      const std::vector<int> queries = n > 500 ? shuffled_queries(n, seed) : all_rows(n);
      const double want = naive_unclamped(X, y, k_eff, queries);
      ASSERT_GT(want, 0.0);
      ASSERT_LT(want, 1.0);
      results.push_back(tessel::estimate_noise_modulation(X, y, 100, seed));
      EXPECT_NEAR(results.back(), want, 1e-12) << "seed " << seed;
    }
    if (n == 500) {
      EXPECT_EQ(results[0], results[1]);
      EXPECT_EQ(results[0], results[2]);
    } else {
      EXPECT_NE(results[0], results[1]);
      EXPECT_NE(results[0], results[2]);
    }
  }
}

TEST(NoiseEstimate, ExactDuplicatesOfAQueryAreNeighbours) {
  // Every row has a twin elsewhere in the set; only the query's own row number
  // is skipped, so its twin's target is averaged in.
  MatrixXd X0;
  VectorXd y0;
  noisy_signal(80, 23, X0, y0);
  MatrixXd X(160, 2);
  VectorXd y(160);
  X << X0, X0.colwise().reverse();
  y << y0, y0;
  const double want = naive_unclamped(X, y, 3, all_rows(160));
  ASSERT_GT(want, 0.0);
  ASSERT_LT(want, 1.0);
  EXPECT_NEAR(tessel::estimate_noise_modulation(X, y, 3, 0), want, 1e-12);
}

TEST(NoiseEstimate, EqualWeightsChangeNothing) {
  MatrixXd X;
  VectorXd y;
  noisy_signal(700, 31, X, y);  // beyond 500 rows: sampled queries
  const double plain = tessel::estimate_noise_modulation(X, y, 10, 4);
  // Weights of 1 and of a power of two give the same bits; others only round differently.
  EXPECT_EQ(tessel::estimate_noise_modulation(X, y, VectorXd::Ones(700), 10, 4), plain);
  EXPECT_EQ(tessel::estimate_noise_modulation(X, y, VectorXd::Constant(700, 4.0), 10, 4), plain);
  EXPECT_NEAR(tessel::estimate_noise_modulation(X, y, VectorXd::Constant(700, 0.3), 10, 4), plain,
              1e-12);
}

TEST(NoiseEstimate, SignalAndNoiseLandAtTheEnds) {
  std::mt19937_64 gen(29);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // A smooth target of well separated rows keeps its variance under smoothing.
  MatrixXd line(200, 1);
  VectorXd smooth(200);
  for (int i = 0; i < 200; ++i) {
    line(i, 0) = i / 199.0;
    smooth[i] = line(i, 0) * line(i, 0);
  }
  EXPECT_GE(tessel::estimate_noise_modulation(line, smooth, 10, 0), 0.99);
  // Targets unrelated to the rows lose most of it (beyond 500 rows: sampled queries).
  MatrixXd X(800, 3);
  VectorXd noise(800);
  for (Eigen::Index i = 0; i < X.size(); ++i) X.data()[i] = u(gen);
  for (int i = 0; i < 800; ++i) noise[i] = u(gen);
  EXPECT_LE(tessel::estimate_noise_modulation(X, noise, 10, 0), 0.1);
}

TEST(NoiseEstimate, DegenerateInputs) {
  struct Case {
    std::string name;
    MatrixXd X;
    VectorXd y;
    int k;
    double expected;
  };
  const MatrixXd X = MatrixXd::Random(50, 2);
  VectorXd varying(50);
  for (int i = 0; i < 50; ++i) varying[i] = i % 7;
  const std::vector<Case> cases = {
      {"constant y", X, VectorXd::Constant(50, 3.5), 10, 0.0},
      {"one row", MatrixXd::Ones(1, 2), VectorXd::Constant(1, 2.0), 10, 0.0},
      {"no rows", MatrixXd(0, 2), VectorXd(0), 10, 0.0},
      {"k = 0", X, varying, 0, 1.0},
      {"negative k", X, varying, -4, 1.0},
      // Each of two rows is the other's only neighbour: the targets swap, variance stays.
      {"two rows", MatrixXd::Identity(2, 2), VectorXd::LinSpaced(2, 0.0, 1.0), 10, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tessel::estimate_noise_modulation(c.X, c.y, c.k, 0), c.expected);
  }
}

TEST(NoiseEstimate, RejectsTooFewTargetsAndEmptyBlocks) {
  try {
    tessel::estimate_noise_modulation(MatrixXd::Random(10, 2), VectorXd::Ones(9), 10, 0);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("y has only 9"), std::string::npos) << e.what();
  }
  for (const tessel::NoiseBlocks blocks : {tessel::NoiseBlocks{0, 10}, tessel::NoiseBlocks{8, 0}}) {
    EXPECT_THROW(tessel::estimate_noise_modulation(MatrixXd::Random(10, 2), VectorXd::Ones(10), 3,
                                                   0, blocks),
                 std::invalid_argument);
  }
}

TEST(NoiseEstimate, PiecesMatchOneDistanceMatrix) {
  std::mt19937_64 gen(3);
  std::normal_distribution<double> normal;
  // Row counts around the 500 queries and the query blocks, columns around the
  // product's packet widths, and rows repeated so distance ties are common.
  // (Wide rows split the product's inner dimension into blocks too.)
  for (int n : {7, 16, 23, 499, 500, 501, 1203}) {
    for (int d : {1, 2, 5, 13, n == 501 ? 700 : 3}) {
      SCOPED_TRACE(std::to_string(n) + " rows, " + std::to_string(d) + " columns");
      MatrixXd X(n, d);
      VectorXd y(n);
      for (Eigen::Index i = 0; i < X.size(); ++i) X.data()[i] = normal(gen) * (1 + i % 7);
      for (int i = 0; i < n; ++i) y[i] = normal(gen) + X(i, 0);
      for (int i = 3; i < n; i += 4) X.row(i) = X.row(i - 3);
      for (int k : {1, 10, 40}) {
        const double want = one_matrix_estimate(X, y, k, 9);
        EXPECT_EQ(tessel::estimate_noise_modulation(X, y, k, 9), want);
        // (queries, rows) per piece: one query block and chunks of rows, chunks
        // that are no multiple of 8, and many small pieces both ways.
        for (const tessel::NoiseBlocks blocks :
             {tessel::NoiseBlocks{512, 100}, tessel::NoiseBlocks{24, 333},
              tessel::NoiseBlocks{8, 64}}) {
          EXPECT_EQ(tessel::estimate_noise_modulation(X, y, k, 9, blocks), want)
              << blocks.queries << " x " << blocks.rows;
        }
      }
    }
  }
}

}  // namespace

TEST(NoiseEstimate, UnitsOfTheTargetsDoNotMatter) {
  // var(y) of a unit-scale y times 2^-40 is about 1e-24, under the old absolute floor.
  std::mt19937_64 gen(31);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  MatrixXd X(300, 2);
  VectorXd y(300);
  for (Eigen::Index i = 0; i < X.size(); ++i) X.data()[i] = u(gen);
  for (int i = 0; i < 300; ++i) y[i] = std::sin(6 * X(i, 0)) + 0.5 * u(gen);
  const double reference = tessel::estimate_noise_modulation(X, y, 10, 3);
  ASSERT_GT(reference, 0.0);
  for (int k : {-70, -40, -1, 1, 40, 70}) {
    const VectorXd scaled = y * std::ldexp(1.0, k);
    EXPECT_EQ(tessel::estimate_noise_modulation(X, scaled, 10, 3), reference) << "2^" << k;
  }
  // A constant far from 1 is still constant, even where rounding leaves its mean inexact.
  EXPECT_EQ(tessel::estimate_noise_modulation(X, VectorXd::Constant(300, 0.1 * 1e12), 10, 3), 0.0);
}
