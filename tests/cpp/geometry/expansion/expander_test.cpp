#include "geometry/expansion/expander.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "geometry/expansion/epanechnikov.hpp"
#include "geometry/expansion/partition_engine.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXi;
using zelm::Expander;
using zelm::GenerationStrategy;

// Partitions of very different sizes (1, 2, 3, 40, 25 rows and one empty id), centred
// 100 apart in column 0 so that every synthetic row can be traced to its partition.
// Column 3 holds small integer categories.
struct Partitioned {
  MatrixXd X;
  VectorXi ids;
};

Partitioned partitioned_rows() {
  const std::vector<int> sizes = {40, 1, 2, 0, 25, 3};
  int n = 0;
  for (int s : sizes) n += s;
  Partitioned d{MatrixXd(n, 4), VectorXi(n)};
  std::mt19937 gen(17);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_int_distribution<int> category(0, 3);
  // Rows of different partitions interleave, as they do in a partition tree's output.
  std::vector<int> order(n);
  int row = 0;
  for (int p = 0; p < static_cast<int>(sizes.size()); ++p) {
    for (int i = 0; i < sizes[p]; ++i) order[row++] = p;
  }
  std::shuffle(order.begin(), order.end(), gen);
  for (int i = 0; i < n; ++i) {
    const int p = order[i];
    d.ids[i] = p;
    d.X(i, 0) = 100.0 * p + normal(gen);
    d.X(i, 1) = normal(gen) + 0.5 * d.X(i, 0);
    d.X(i, 2) = normal(gen);
    d.X(i, 3) = category(gen);
  }
  return d;
}

Expander prepared(GenerationStrategy strategy, int n_threads) {
  const Partitioned d = partitioned_rows();
  Expander e;
  e.prepare(d.X, d.ids, {0, 1, 2}, {3}, strategy, "auto", n_threads);
  return e;
}

TEST(Expander, AutoSelectStrategy) {
  struct Case {
    int n, q;
    GenerationStrategy expected;
  };
  for (const Case c : {Case{15, 7, GenerationStrategy::MultivariateKDE},
                       Case{14, 7, GenerationStrategy::Epanechnikov},
                       Case{40, 20, GenerationStrategy::MultivariateKDE},
                       Case{39, 20, GenerationStrategy::Epanechnikov},
                       Case{14, 1, GenerationStrategy::Epanechnikov}}) {
    EXPECT_EQ(Expander::auto_select_strategy(c.n, c.q), c.expected) << c.n << " " << c.q;
  }
}

TEST(Expander, FitPartitionRecord) {
  const Expander e;
  // One row: bandwidth 1, the requested family kept, but no kernel factor to sample with.
  const zelm::PartitionKDEParams one =
      e.fit_partition(MatrixXd{{1.0, 2.0}}, MatrixXd(1, 0), 4, GenerationStrategy::MultivariateKDE);
  EXPECT_EQ(one.partition_id, 4);
  EXPECT_EQ(one.n_rows, 1);
  EXPECT_EQ(one.bandwidth, 1.0);
  EXPECT_EQ(one.strategy, GenerationStrategy::MultivariateKDE);
  EXPECT_EQ(one.kde_cholesky.size(), 0);
  EXPECT_TRUE(one.categorical.empty());

  // 32 rows, 1 column: bandwidth 32^(-1/5) = 1/2; Auto resolves to the kernel family.
  MatrixXd column(32, 1);
  for (int i = 0; i < 32; ++i) column(i, 0) = i % 4;
  const zelm::PartitionKDEParams auto_fit =
      e.fit_partition(column, MatrixXd(32, 0), 0, GenerationStrategy::Auto);
  EXPECT_DOUBLE_EQ(auto_fit.bandwidth, 0.5);
  EXPECT_EQ(auto_fit.strategy, GenerationStrategy::MultivariateKDE);
  EXPECT_EQ(auto_fit.kde_cholesky.rows(), 1);
  // Values 0..3 evenly: population variance 1.25.
  EXPECT_DOUBLE_EQ(auto_fit.column_std[0], std::sqrt(1.25 + 1e-8));
  EXPECT_TRUE(auto_fit.data == column);
}

TEST(Expander, CategoricalDistributionAndDraws) {
  MatrixXd cat(5, 2);
  // Rounding is half away from zero: -0.5 -> -1, 0.5 -> 1, 1.49 -> 1.
  cat << 0, -0.5, 0, 0.5, 1, 1.49, 2, 2, 0.2, 2;
  const zelm::PartitionKDEParams P =
      Expander().fit_partition(MatrixXd(4, 0), cat.topRows(4), 0, GenerationStrategy::Epanechnikov);
  ASSERT_EQ(P.categorical.size(), 2u);
  EXPECT_EQ(P.categorical[0], (zelm::CategoryDistribution{{0, 0.5}, {1, 0.25}, {2, 0.25}}));
  EXPECT_EQ(P.categorical[1], (zelm::CategoryDistribution{{-1, 0.25}, {1, 0.5}, {2, 0.25}}));

  struct Case {
    double g;
    int32_t expected;
  };
  for (const Case c : {Case{0.0, 0}, Case{0.5, 0}, Case{0.6, 1}, Case{0.75, 1}, Case{0.9, 2},
                       Case{0.9999999999999999, 2}}) {
    EXPECT_EQ(zelm::draw_category(P.categorical[0], c.g), c.expected) << c.g;
  }
  // Probabilities that sum below g fall through to the last value.
  EXPECT_EQ(zelm::draw_category({{3, 0.3}, {7, 0.3}}, 0.9), 7);

  // Categories keep the order of their first row, whatever their codes, and
  // missing values are no category.
  MatrixXd later(5, 1);
  later << 7, std::nan(""), 2, 7, 5;
  const zelm::PartitionKDEParams Q =
      Expander().fit_partition(MatrixXd(5, 0), later, 0, GenerationStrategy::Epanechnikov);
  EXPECT_EQ(Q.categorical[0], (zelm::CategoryDistribution{{7, 0.5}, {2, 0.25}, {5, 0.25}}));
}

TEST(Expander, BudgetsStackPartitionsInOrder) {
  const Expander e = prepared(GenerationStrategy::Epanechnikov, 1);
  const MatrixXd out = e.generate(VectorXi{{3, 0, 2}}, 5);
  ASSERT_EQ(out.rows(), 5);
  ASSERT_EQ(out.cols(), 4);
  for (int i = 0; i < 5; ++i) {
    const double centre = i < 3 ? 0.0 : 200.0;
    EXPECT_NEAR(out(i, 0), centre, 10.0) << i;
  }

  // A negative budget adds no rows, like 0; budgets past the last partition give zero rows.
  EXPECT_TRUE(e.generate(VectorXi{{3, -4, 2}}, 5) == out);
  const MatrixXd longer = e.generate(VectorXi{{3, 0, 2, 0, 0, 0, 4}}, 5);
  ASSERT_EQ(longer.rows(), 9);
  EXPECT_TRUE(longer.topRows(5) == out);
  EXPECT_TRUE(longer.bottomRows(4).isZero(0.0));
}

TEST(Expander, EmptyPartitionGivesZeroRowsAndKeepsOldRecordOnRefit) {
  Expander e = prepared(GenerationStrategy::Epanechnikov, 1);
  ASSERT_EQ(e.params.size(), 6u);
  EXPECT_EQ(e.params[3].partition_id, 3);
  EXPECT_EQ(e.params[3].n_rows, 0);
  const MatrixXd out = e.generate(VectorXi{{0, 0, 0, 4, 1}}, 1);
  EXPECT_TRUE(out.topRows(4).isZero(0.0));
  EXPECT_NEAR(out(4, 0), 400.0, 10.0);

  // Refit with partition 1 emptied and the last partition dropped.
  Partitioned d = partitioned_rows();
  for (int i = 0; i < d.ids.size(); ++i) {
    if (d.ids[i] == 1) d.ids[i] = 0;
    if (d.ids[i] == 5) d.ids[i] = 4;
  }
  const MatrixXd old_data = e.params[1].data;
  e.prepare(d.X, d.ids, {0, 1, 2}, {3}, GenerationStrategy::Epanechnikov, "auto", 1);
  ASSERT_EQ(e.params.size(), 5u);
  EXPECT_EQ(e.params[1].n_rows, 1);
  EXPECT_TRUE(e.params[1].data == old_data);
  EXPECT_EQ(e.params[0].n_rows, 41);
}

// Reproducibility over every family: the same rows with one thread or several, and a
// partition's rows do not move when another partition's budget changes.
class ExpanderStrategies : public ::testing::TestWithParam<GenerationStrategy> {};

TEST_P(ExpanderStrategies, ThreadCountAndOtherBudgetsDoNotChangeRows) {
  const Expander serial = prepared(GetParam(), 1);
  const Expander parallel = prepared(GetParam(), 4);
  const VectorXi budgets{{7, 3, 4, 2, 6, 5}};
  const MatrixXd a = serial.generate(budgets, 42);
  EXPECT_TRUE(a == parallel.generate(budgets, 42));
  EXPECT_TRUE(a.allFinite());
  EXPECT_FALSE(a == serial.generate(budgets, 43));

  // Rows of partitions 1.. start after partition 0's block, whatever its size.
  const MatrixXd fewer = serial.generate(VectorXi{{1, 3, 4, 2, 6, 5}}, 42);
  EXPECT_TRUE(fewer.bottomRows(a.rows() - 7) == a.bottomRows(a.rows() - 7));
  // Category draws follow the whole continuous block, so only the continuous part matches.
  EXPECT_TRUE(fewer.row(0).head(3) == a.row(0).head(3));

  // Category draws only produce values seen in their partition.
  for (int i = 0; i < a.rows(); ++i) {
    const double c = a(i, 3);
    const bool zero_row = i >= 14 && i < 16;  // the empty partition 3
    ASSERT_TRUE(zero_row ? c == 0.0 : (c == 0 || c == 1 || c == 2 || c == 3)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllFamilies, ExpanderStrategies,
    ::testing::Values(GenerationStrategy::Epanechnikov, GenerationStrategy::MultivariateKDE,
                      GenerationStrategy::BootstrapNoise, GenerationStrategy::UnivariateCopula,
                      GenerationStrategy::Auto, GenerationStrategy::SimplexMixup,
                      GenerationStrategy::Laplace));

// The partition's stream: continuous block first, then one canonical draw per category,
// from pcg64 seeded with (seed sign-extended) + i * 6364136223846793005.
TEST(Expander, DrawsFollowThePartitionStream) {
  const Expander e = prepared(GenerationStrategy::Epanechnikov, 1);
  const MatrixXd out = e.generate(VectorXi{{0, 3}}, -1);
  ASSERT_EQ(out.rows(), 3);
  pcg64 rng(UINT64_MAX + 6364136223846793005ULL);
  const MatrixXd block = zelm::sample_epanechnikov(e.params[1], 3, rng);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(out.row(i).head(3) == block.row(i)) << i;
    EXPECT_EQ(out(i, 3), zelm::draw_category(e.params[1].categorical[0], zelm::canonical(rng)));
  }
}

TEST(Expander, CategoricalColumnsKeepTheirFrequencies) {
  // Column 0 categorical (0, 0, 1, 2), column 1 continuous.
  const MatrixXd X{{0, 1.0}, {0, 2.0}, {1, 3.0}, {2, 4.0}};
  Expander e;
  e.prepare(X, VectorXi::Zero(4), {1}, {0}, GenerationStrategy::Epanechnikov, "auto", 1);
  const MatrixXd out = e.generate(VectorXi{{8000}}, 3);
  double counts[3] = {0, 0, 0};
  for (int i = 0; i < out.rows(); ++i) counts[static_cast<int>(out(i, 0))] += 1.0 / 8000;
  EXPECT_NEAR(counts[0], 0.5, 0.02);
  EXPECT_NEAR(counts[1], 0.25, 0.02);
  EXPECT_NEAR(counts[2], 0.25, 0.02);
  EXPECT_GE(out.col(1).minCoeff(), 1.0 - e.params[0].bandwidth * e.params[0].column_std[0]);
}

TEST(Expander, Errors) {
  EXPECT_THROW(
      {
        try {
          Expander().generate(VectorXi{{1}}, 0);
        } catch (const std::runtime_error& err) {
          EXPECT_STREQ(err.what(), "Expander not fitted");
          throw;
        }
      },
      std::runtime_error);

  const MatrixXd X = MatrixXd::Zero(3, 2);
  struct Case {
    VectorXi ids;
    std::vector<int> continuous;
    std::vector<int> categorical;
  };
  for (const Case& c :
       {Case{VectorXi{{0, 1}}, {0, 1}, {}}, Case{VectorXi{{0, -1, 0}}, {0, 1}, {}},
        Case{VectorXi{{0, 0, 0}}, {0, 2}, {}}, Case{VectorXi{{0, 0, 0}}, {0}, {-1}}}) {
    Expander e;
    EXPECT_THROW(
        e.prepare(X, c.ids, c.continuous, c.categorical, GenerationStrategy::Auto, "auto", 1),
        std::invalid_argument);
    EXPECT_FALSE(e.fitted);
  }
}

TEST(Expander, PoolIsKeptForTheSameCountAndReplacedOtherwise) {
  const Partitioned d = partitioned_rows();
  Expander e;
  const auto prepare = [&](int n_threads) {
    e.prepare(d.X, d.ids, {0, 1, 2}, {3}, GenerationStrategy::Auto, "auto", n_threads);
  };
  prepare(1);
  EXPECT_EQ(e.pool, nullptr);
  prepare(2);
  ASSERT_NE(e.pool, nullptr);
  const zelm::ThreadPool* first = e.pool.get();
  EXPECT_EQ(e.pool->workers.size(), 2u);
  prepare(2);
  EXPECT_EQ(e.pool.get(), first);
  prepare(3);
  EXPECT_EQ(e.pool->workers.size(), 3u);
  prepare(1);
  EXPECT_EQ(e.pool->workers.size(), 3u);
}

// Every task finishes before the failure of the lowest failing partition comes out.
TEST(RunPerPartition, LowestFailureIsRethrownAfterAllTasks) {
  for (int n_threads : {1, 3}) {
    std::unique_ptr<zelm::ThreadPool> pool;
    std::vector<int> finished(8, 0);
    const auto task = [&](int p) {
      if (p == 5) throw std::runtime_error("five");
      if (p == 2) {
        // Fail late, after higher partitions have already failed on other workers.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        throw std::runtime_error("two");
      }
      finished[p] = 1;
    };
    try {
      zelm::run_per_partition(pool, n_threads, 8, task);
      FAIL() << "no exception";
    } catch (const std::runtime_error& err) {
      EXPECT_STREQ(err.what(), "two");
    }
    if (n_threads == 1) {
      // In the calling thread the partitions run in order and the first failure stops them.
      EXPECT_EQ(finished, (std::vector<int>{1, 1, 0, 0, 0, 0, 0, 0}));
    } else {
      EXPECT_EQ(finished, (std::vector<int>{1, 1, 0, 1, 1, 0, 1, 1}));
    }
  }
}

}  // namespace
