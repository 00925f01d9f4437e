#include "geometry/reduction/variance_ordered.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <numeric>
#include <ostream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/thread_pool.hpp"

namespace zelm {
namespace {

// Independent model of the sampling stream: the MMIX linear congruential generator and
// a partial Fisher-Yates shuffle driven by it.
std::vector<int> reference_sample(int n, int steps, uint64_t state) {
  std::vector<int> idx(n);
  std::iota(idx.begin(), idx.end(), 0);
  for (int i = 0; i < steps; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const uint64_t r = (state >> 33) % static_cast<uint64_t>(n - i);
    std::swap(idx[i], idx[i + r]);
  }
  idx.resize(steps);
  return idx;
}

uint64_t high_share_state(uint64_t n, uint64_t b) {
  return (n * 6364136223846793005ULL + b) | 1ULL;
}

// Plain scoring: pairwise distances by explicit differences, a full stable sort of each
// row's neighbours, two-pass variances and a stable ranking. Agrees with the fast path
// whenever no two distances or scores tie.
std::vector<int> naive_scored_selection(const Eigen::MatrixXd& X, int b, int k) {
  const int n = static_cast<int>(X.rows());
  const int kn = std::min(k, n - 1);
  std::vector<std::vector<double>> d2(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      for (int c = 0; c < X.cols(); ++c) {
        const double diff = X(i, c) - X(j, c);
        d2[i][j] += diff * diff;
      }
    }
  }
  std::vector<double> score(n, 0.0);
  for (int i = 0; i < n && kn >= 1; ++i) {
    std::vector<int> by_distance(n);
    std::iota(by_distance.begin(), by_distance.end(), 0);
    std::stable_sort(by_distance.begin(), by_distance.end(),
                     [&](int a, int c) { return d2[i][a] < d2[i][c]; });
    std::vector<double> taken;
    for (int pos = 0; pos <= kn && static_cast<int>(taken.size()) < kn; ++pos) {
      const double v = d2[i][by_distance[pos]];
      if (v > 1e-15) taken.push_back(std::sqrt(v));
    }
    if (taken.size() < 2) continue;
    const double mean = std::accumulate(taken.begin(), taken.end(), 0.0) / taken.size();
    double var = 0.0;
    for (double t : taken) var += (t - mean) * (t - mean);
    score[i] = var / taken.size();
  }
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int c) { return score[a] > score[c]; });
  order.resize(b);
  return order;
}

std::vector<int> rows_of(const std::vector<int>& sample, const std::vector<int>& local) {
  std::vector<int> out;
  for (int v : local) out.push_back(sample[v]);
  return out;
}

Eigen::MatrixXd random_points(int n, int d, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  Eigen::MatrixXd X(n, d);
  for (int j = 0; j < d; ++j) {
    for (int i = 0; i < n; ++i) X(i, j) = normal(gen);
  }
  return X;
}

std::vector<int> iota_vector(int n) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

class VarianceOrderedTest : public ::testing::Test {
 protected:
  void TearDown() override { variance_ordered_enable_timing(false); }
};

TEST_F(VarianceOrderedTest, BudgetCoveringTheSetReturnsAllRowsInOrder) {
  const Eigen::MatrixXd X = random_points(7, 3, 1);
  EXPECT_EQ(variance_ordered(X, 7, 10), iota_vector(7));
  EXPECT_EQ(variance_ordered(X, 50, 10), iota_vector(7));
  EXPECT_EQ(variance_ordered(X.topRows(1), 1, 10), iota_vector(1));
}

// The first rows of the n = 20, b = 14 stream, worked out with arbitrary-precision integers.
TEST_F(VarianceOrderedTest, HighShareStreamMatchesWorkedValues) {
  const std::vector<int> expected = {3, 18, 1, 2, 7, 11, 13, 12, 15, 19, 8, 5, 4, 14};
  EXPECT_EQ(variance_ordered(random_points(20, 4, 2), 14, 10), expected);
  EXPECT_EQ(reference_sample(20, 14, high_share_state(20, 14)), expected);
}

// Each case names the path the budget must take; the expectation is rebuilt from the
// reference stream and the naive scoring.
struct PathCase {
  const char* name;
  int n;
  int b;
  int d;
};

void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name << " (n=" << c.n << ", b=" << c.b << ", d=" << c.d << ")";
}

class VarianceOrderedPathTest : public VarianceOrderedTest,
                                public ::testing::WithParamInterface<PathCase> {};

std::vector<int> expected_selection(const Eigen::MatrixXd& X, int b, int k) {
  const int n = static_cast<int>(X.rows());
  if (b >= n) return iota_vector(n);
  if (20LL * b > 13LL * n) return reference_sample(n, b, high_share_state(n, b));
  const int kn = std::min(k, n - 1);
  if (n > 400) {
    const uint64_t state = static_cast<uint64_t>(n) | 1ULL;
    if (b >= 400) return reference_sample(n, b, state);
    const std::vector<int> drawn = reference_sample(n, 400, state);
    Eigen::MatrixXd subset(400, X.cols());
    for (int r = 0; r < 400; ++r) subset.row(r) = X.row(drawn[r]);
    return rows_of(drawn, expected_selection(subset, b, kn));
  }
  return naive_scored_selection(X, b, kn);
}

TEST_P(VarianceOrderedPathTest, MatchesReferenceStreamAndNaiveScores) {
  const PathCase& c = GetParam();
  const Eigen::MatrixXd X = random_points(c.n, c.d, 100 + c.n + c.b);
  const std::vector<int> got = variance_ordered(X, c.b, 10);
  EXPECT_EQ(got, expected_selection(X, c.b, 10));

  ASSERT_EQ(got.size(), static_cast<std::size_t>(c.b));
  EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size()) << "a row chosen twice";
  for (int v : got) ASSERT_TRUE(v >= 0 && v < c.n);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, VarianceOrderedPathTest,
    ::testing::Values(
        // Share of exactly 0.65 is still scored; one more row tips it into sampling.
        PathCase{"ScoredAtShare065", 20, 13, 3}, PathCase{"SampledAboveShare065", 20, 14, 3},
        PathCase{"ScoredAtShare065Wide", 200, 130, 12},
        PathCase{"SampledAboveShare065Wide", 200, 131, 12},
        // Five or more columns: the rounding of the Gram product must not turn a row into
        // its own neighbour.
        PathCase{"ScoredManyColumns", 300, 40, 30}, PathCase{"ScoredFull400", 400, 25, 10},
        // Large sets: b >= 400 samples from start state n|1; share 0.65 exactly as well.
        PathCase{"LargeBudgetSampled", 1000, 500, 5}, PathCase{"LargeAtShare065", 1000, 650, 5},
        PathCase{"LargeAboveShare065", 1000, 651, 5},
        // Large sets with b < 400: 400 drawn rows are scored, or sampled again inside.
        PathCase{"SubsetScored", 401, 10, 6}, PathCase{"SubsetInnerSampled", 1000, 300, 6},
        PathCase{"SubsetInnerScoredAt065", 1000, 260, 6}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST_F(VarianceOrderedTest, LargeBudgetUsesStartStateFromSetSize) {
  const std::vector<int> got = variance_ordered(random_points(1000, 2, 3), 500, 10);
  EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 8),
            (std::vector<int>{863, 586, 305, 501, 955, 734, 800, 722}));
}

// Integer coordinates keep every distance exact.
//   rows 0-2: three copies of one point  -> only duplicates nearby, score 0
//   rows 3-4: two copies of one point    -> one real distance, score 0
//   rows 5-10: two loose triples         -> two unequal distances each, distinct scores > 0
// If duplicates were counted, rows 3-4 would collect {0, ~70} and outrank everything.
TEST_F(VarianceOrderedTest, DuplicatesAndSingleDistancesScoreZero) {
  Eigen::MatrixXd X(11, 2);
  X << 0, 0, 0, 0, 0, 0, 100, 0, 100, 0, 50, 50, 50, 53, 50, 60, -50, -50, -50, -49, -50, -43;
  const std::vector<int> got = variance_ordered(X, 6, 2);
  EXPECT_EQ(std::set<int>(got.begin(), got.end()), (std::set<int>{5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(got, naive_scored_selection(X, 6, 2));
}

TEST_F(VarianceOrderedTest, NeighbourCountBelowOneStillReturnsBudget) {
  const Eigen::MatrixXd X = random_points(30, 3, 4);
  for (int k : {0, -5}) {
    const std::vector<int> got = variance_ordered(X, 5, k);
    EXPECT_EQ(got.size(), 5u);
    EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), 5u);
  }
}

TEST_F(VarianceOrderedTest, NonPositiveBudgetSelectsNothing) {
  for (int n : {30, 900}) {
    const Eigen::MatrixXd X = random_points(n, 3, 5);
    EXPECT_TRUE(variance_ordered(X, 0, 10).empty());
    EXPECT_TRUE(variance_ordered(X, -3, 10).empty());
  }
}

TEST_F(VarianceOrderedTest, SameResultOnWorkerThreadsInAnyOrder) {
  std::vector<Eigen::MatrixXd> sets;
  std::vector<int> budgets;
  for (int i = 0; i < 8; ++i) {
    sets.push_back(random_points(60 + 120 * i, 5, 40 + i));
    budgets.push_back(7 + 11 * i);
  }
  std::vector<std::vector<int>> serial;
  for (int i = 0; i < 8; ++i) serial.push_back(variance_ordered(sets[i], budgets[i], 10));

  ThreadPool pool(3);
  std::vector<std::future<std::vector<int>>> futures(8);
  for (int i = 7; i >= 0; --i) {
    futures[i] =
        pool.submit([&sets, &budgets, i] { return variance_ordered(sets[i], budgets[i], 10); });
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(futures[i].get(), serial[i]) << "set " << i;
}

struct TimingCase {
  const char* name;
  int n;
  int b;
  int lines;     // timing lines expected while the switch is on
  int scored_n;  // n printed on that line
};

void PrintTo(const TimingCase& c, std::ostream* os) {
  *os << c.name << " (n=" << c.n << ", b=" << c.b << ")";
}

class VarianceOrderedTimingTest : public VarianceOrderedTest,
                                  public ::testing::WithParamInterface<TimingCase> {};

TEST_P(VarianceOrderedTimingTest, PrintsOneLinePerScoringPassOnlyWhileSwitchIsOn) {
  const TimingCase& c = GetParam();
  const Eigen::MatrixXd X = random_points(c.n, 3, 6);

  testing::internal::CaptureStdout();
  variance_ordered(X, c.b, 10);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  variance_ordered_enable_timing(true);
  testing::internal::CaptureStdout();
  variance_ordered(X, c.b, 10);
  const std::string out = testing::internal::GetCapturedStdout();
  if (c.lines == 0) {
    EXPECT_EQ(out, "");
  } else {
    const std::string line = "  VO n=" + std::to_string(c.scored_n) +
                             " budget=" + std::to_string(c.b) +
                             ": gemm=[0-9]+\\.[0-9][0-9]ms loop=[0-9]+\\.[0-9][0-9]ms "
                             "sort=[0-9]+\\.[0-9][0-9]ms\n";
    EXPECT_TRUE(std::regex_match(out, std::regex(line))) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, VarianceOrderedTimingTest,
                         ::testing::Values(TimingCase{"Scored", 20, 13, 1, 20},
                                           TimingCase{"HighShare", 20, 14, 0, 0},
                                           TimingCase{"CoveringBudget", 20, 20, 0, 0},
                                           TimingCase{"SubsetScored", 401, 10, 1, 400},
                                           TimingCase{"SubsetInnerSampled", 1000, 300, 0, 0},
                                           TimingCase{"LargeBudgetSampled", 1000, 500, 0, 0}),
                         [](const ::testing::TestParamInfo<TimingCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zelm
