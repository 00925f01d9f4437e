#include "geometry/reduction/reduce.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "geometry/reduction/farthest_point.hpp"
#include "geometry/reduction/stratified.hpp"
#include "geometry/reduction/variance_ordered.hpp"

// Allocation failures on demand: while armed, a request of exactly one of two byte counts
// fails, which is how a selection method can fail inside a partition task. A third count
// is only counted.
namespace {

struct InjectedAllocationFailure : std::bad_alloc {
  explicit InjectedAllocationFailure(std::size_t b) : bytes(b) {}
  std::size_t bytes;
};

std::atomic<std::size_t> g_fail_bytes_a{0};
std::atomic<std::size_t> g_fail_bytes_b{0};
std::atomic<std::size_t> g_watched_bytes{0};
std::atomic<int> g_watched_count{0};

}  // namespace

void* operator new(std::size_t size) {
  if (size != 0 && (size == g_fail_bytes_a.load() || size == g_fail_bytes_b.load())) {
    throw InjectedAllocationFailure(size);
  }
  if (size != 0 && size == g_watched_bytes.load()) ++g_watched_count;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Not inlined: a free() inlined next to an operator new call looks mismatched to GCC.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using zelm::ReductionMethod;

Eigen::VectorXi ids_of(const std::vector<int>& ids) {
  return Eigen::Map<const Eigen::VectorXi>(ids.data(), static_cast<Eigen::Index>(ids.size()));
}

TEST(ComputeBudgets, Cases) {
  struct Case {
    const char* what;
    std::vector<int> sizes;  // rows of partition p, laid out consecutively
    int n_target, min_per_partition;
    bool cap_to_size;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"ideals 3.5 2.1 1.4: the largest fraction takes the unit", {5, 3, 2}, 7, 1, true, {4, 2, 1}},
      {"floors raised to the minimum; nothing can go back", {8, 1, 1}, 3, 1, true, {2, 1, 1}},
      {"ideals 2 .4 .4 1.2: the lowest fraction gives one back",
       {5, 1, 1, 3},
       4,
       1,
       true,
       {1, 1, 1, 1}},
      {"id 1 carries no row: minimum 1, then capped to 0", {4, 0, 4}, 5, 1, true, {2, 0, 2}},
      {"expansion: no floor, no cap", {5, 3, 2}, 20, 0, false, {10, 6, 4}},
      {"expansion: the unit meets a partition over its size and is dropped",
       {5, 3, 2},
       27,
       0,
       false,
       {13, 8, 5}},
  };
  for (const Case& c : cases) {
    std::vector<int> ids;
    for (std::size_t p = 0; p < c.sizes.size(); ++p) ids.insert(ids.end(), c.sizes[p], int(p));
    const Eigen::MatrixXd X = Eigen::MatrixXd::Ones(static_cast<int>(ids.size()), 2);
    const Eigen::VectorXi got = zelm::compute_budgets(ids_of(ids), c.n_target, c.min_per_partition,
                                                      false, X, c.cap_to_size);
    EXPECT_EQ(std::vector<int>(got.data(), got.data() + got.size()), c.expected) << c.what;
  }
}

TEST(ComputeBudgets, VarianceWeighting) {
  // Mean |x| per row: partition 0 rows score 3, partition 1 rows score 1.
  Eigen::MatrixXd X(4, 2);
  X << 3, -3,  //
      -2, 4,   //
      1, -1,   //
      0.5, 1.5;
  const Eigen::VectorXi ids = ids_of({0, 0, 1, 1});
  EXPECT_EQ(zelm::compute_budgets(ids, 4, 0, true, X, false), ids_of({3, 1}));
  EXPECT_EQ(zelm::compute_budgets(ids, 4, 0, true, X, true), ids_of({2, 1}));

  // All-zero rows: every weight is 0, so the even split applies and is never capped.
  const Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(4, 2);
  EXPECT_EQ(zelm::compute_budgets(ids_of({0, 1, 2, 2}), 7, 1, true, Z, true), ids_of({3, 2, 2}));

  // An id without a row of X to score.
  EXPECT_THROW(zelm::compute_budgets(ids_of({0, 0, 1, 1, 1}), 4, 0, true, X, false),
               std::invalid_argument);
}

TEST(ComputeBudgets, RowWeightsWeighTheShares) {
  const Eigen::VectorXi ids = ids_of({0, 0, 0, 0, 0, 1, 1, 1, 2, 2});
  Eigen::VectorXd w(10);
  w << 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 3, 3;
  const Eigen::MatrixXd X = Eigen::MatrixXd::Ones(10, 1);
  // Summed weights 2.5, 1.5 and 6 of 10: ideals 1.25, 0.75 and 3 for 5 rows.
  EXPECT_EQ(zelm::compute_budgets(ids, 5, 1, false, X, false, w), ids_of({1, 1, 3}));
  // The size cap still counts rows: partition 2 has two.
  EXPECT_EQ(zelm::compute_budgets(ids, 5, 1, false, X, true, w), ids_of({1, 1, 2}));
  // Unit weights are the counts.
  EXPECT_EQ(zelm::compute_budgets(ids, 5, 1, false, X, true, Eigen::VectorXd::Ones(10)),
            zelm::compute_budgets(ids, 5, 1, false, X, true));

  // Variance weighting takes weighted means: a row of weight 3 scores as three copies.
  Eigen::MatrixXd Z(4, 1);
  Z << 1, 5, 2, 2;
  Eigen::VectorXd w2(4);
  w2 << 3, 1, 1, 1;
  const Eigen::MatrixXd Z_copies = (Eigen::MatrixXd(6, 1) << 1, 1, 1, 5, 2, 2).finished();
  EXPECT_EQ(zelm::compute_budgets(ids_of({0, 0, 1, 1}), 6, 0, true, Z, false, w2),
            zelm::compute_budgets(ids_of({0, 0, 0, 0, 1, 1}), 6, 0, true, Z_copies, false));
}

// Ids spread over the rows so that local and global row numbers differ; id 3 is unused.
struct Partitioned {
  Eigen::MatrixXd X;
  Eigen::VectorXi ids;
};

Partitioned partitioned(const std::vector<int>& sizes, int d, unsigned seed) {
  std::vector<int> ids;
  for (std::size_t p = 0; p < sizes.size(); ++p) ids.insert(ids.end(), sizes[p], int(p));
  std::mt19937 rng(seed);
  std::shuffle(ids.begin(), ids.end(), rng);
  std::normal_distribution<double> normal(0.0, 1.0);
  Eigen::MatrixXd X(static_cast<int>(ids.size()), d);
  for (int i = 0; i < X.rows(); ++i) {
    for (int c = 0; c < d; ++c) X(i, c) = normal(rng) + ids[i];
  }
  return {X, ids_of(ids)};
}

const ReductionMethod kMethods[] = {ReductionMethod::CentroidFPS, ReductionMethod::MedoidFPS,
                                    ReductionMethod::VarianceOrdered, ReductionMethod::Stratified,
                                    ReductionMethod::OrthantStratified};

// The driver written out plainly: one direct call per partition, in partition order.
std::vector<int> reduce_by_hand(const Partitioned& data, int n_target, ReductionMethod method,
                                int seed) {
  const Eigen::VectorXi budgets = zelm::compute_budgets(data.ids, n_target, 1, false, data.X, true);
  std::vector<int> result;
  for (int j = 0; j < budgets.size(); ++j) {
    std::vector<int> rows;
    for (int i = 0; i < data.X.rows(); ++i) {
      if (data.ids[i] == j) rows.push_back(i);
    }
    if (rows.empty()) continue;
    Eigen::MatrixXd Xp(static_cast<int>(rows.size()), data.X.cols());
    for (std::size_t r = 0; r < rows.size(); ++r) Xp.row(r) = data.X.row(rows[r]);
    const int k = std::min<int>(static_cast<int>(rows.size()), budgets[j]);
    std::vector<int> local;
    switch (method) {
      case ReductionMethod::CentroidFPS:
        local = zelm::centroid_fps(Xp, k);
        break;
      case ReductionMethod::MedoidFPS:
        local = zelm::medoid_fps(Xp, k);
        break;
      case ReductionMethod::Stratified:
        local = zelm::stratified_select(Xp, k, static_cast<uint64_t>(int64_t{seed} + j));
        break;
      default:
        local = zelm::variance_ordered(Xp, k, 10);
    }
    for (int l : local) result.push_back(rows[l]);
  }
  return result;
}

TEST(Reduce, EveryMethodMatchesDirectCallsAtAnyThreadCount) {
  const Partitioned data = partitioned({30, 12, 45, 0, 1, 25}, 3, 11);
  for (ReductionMethod method : kMethods) {
    for (int seed : {7, -3}) {
      const std::vector<int> expected = reduce_by_hand(data, 40, method, seed);
      ASSERT_FALSE(expected.empty());
      for (int threads : {1, 2, 4}) {
        EXPECT_EQ(zelm::reduce(data.X, data.ids, 40, method, false, std::nullopt, seed, threads),
                  expected)
            << "method " << static_cast<int>(method) << " seed " << seed << " threads " << threads;
      }
    }
  }
}

TEST(Reduce, SameVectorWithOneAndFourThreadsOnLargePartitions) {
  // Partitions above 400 rows take the sampled paths of variance-ordered selection and the
  // approximate medoid.
  const Partitioned data = partitioned({450, 30, 700, 5}, 4, 5);
  for (ReductionMethod method : kMethods) {
    for (bool weighted : {false, true}) {
      const std::vector<int> one =
          zelm::reduce(data.X, data.ids, 300, method, weighted, std::nullopt, 42, 1);
      EXPECT_EQ(one, zelm::reduce(data.X, data.ids, 300, method, weighted, std::nullopt, 42, 4))
          << "method " << static_cast<int>(method);
      std::vector<int> sorted = one;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    }
  }
}

TEST(Reduce, FullBudgetsKeepEveryRowGroupedByPartition) {
  const Partitioned data = partitioned({6, 4, 0, 5}, 2, 3);
  std::vector<int> expected;
  for (int p : {0, 1, 3}) {
    for (int i = 0; i < data.ids.size(); ++i) {
      if (data.ids[i] == p) expected.push_back(i);
    }
  }
  for (ReductionMethod method : kMethods) {
    EXPECT_EQ(zelm::reduce(data.X, data.ids, 100, method, false, std::nullopt, 0, 2), expected)
        << "method " << static_cast<int>(method);
  }
}

TEST(Reduce, EveryNonEmptyPartitionKeepsARow) {
  const Partitioned data = partitioned({10, 10, 0, 10, 10}, 2, 8);
  const std::vector<int> got =
      zelm::reduce(data.X, data.ids, 2, ReductionMethod::CentroidFPS, false, std::nullopt, 0, 1);
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t j = 0; j < got.size(); ++j) EXPECT_EQ(data.ids[got[j]], j < 2 ? j : j + 1);
}

TEST(Reduce, PartitionCapAndUnknownMethod) {
  const Partitioned data = partitioned({8, 6, 7, 9}, 2, 4);
  const std::vector<int> all =
      zelm::reduce(data.X, data.ids, 12, ReductionMethod::MedoidFPS, false, std::nullopt, 0, 1);
  // Budgets stay those of all four partitions, so the capped result is a prefix.
  const std::vector<int> capped =
      zelm::reduce(data.X, data.ids, 12, ReductionMethod::MedoidFPS, false, 2, 0, 1);
  ASSERT_LT(capped.size(), all.size());
  EXPECT_EQ(capped, std::vector<int>(all.begin(), all.begin() + capped.size()));
  for (int row : capped) EXPECT_LT(data.ids[row], 2);

  EXPECT_TRUE(
      zelm::reduce(data.X, data.ids, 12, ReductionMethod::MedoidFPS, false, 0, 0, 1).empty());
  EXPECT_THROW(zelm::reduce(data.X, data.ids, 12, ReductionMethod::MedoidFPS, false, -1, 0, 1),
               std::length_error);
  EXPECT_TRUE(
      zelm::reduce(data.X, data.ids, 12, static_cast<ReductionMethod>(7), false, std::nullopt, 0, 2)
          .empty());
}

TEST(ReductionPool, ReusedPerThreadAndReplacedOnNewCount) {
  zelm::ThreadPool* two = &zelm::reduction_pool(2);
  EXPECT_EQ(two->workers.size(), 2u);
  EXPECT_EQ(&zelm::reduction_pool(2), two);
  std::thread([two] { EXPECT_NE(&zelm::reduction_pool(2), two); }).join();
  zelm::ThreadPool* three = &zelm::reduction_pool(3);
  EXPECT_NE(three, two);  // built while the old pool was still alive
  EXPECT_EQ(three->workers.size(), 3u);
  EXPECT_EQ(&zelm::reduction_pool(3), three);
}

TEST(Reduce, FailingPartitionsPropagateLowestAfterAllTasksRan) {
  // Stratified budgets 50, 300, 50, 350, 99250 (half of every partition). A task allocates
  // 4n and 8n bytes for its keys and 4k for its result, so 1200 and 1400 bytes are asked for
  // only by the results of partitions 1 and 3, and 397000 only by that of partition 4: the
  // last task and by far the longest, still running when partition 1 fails.
  std::vector<int> ids;
  for (auto [p, size] : {std::pair{0, 100}, {1, 600}, {2, 100}, {3, 700}, {4, 198500}}) {
    ids.insert(ids.end(), size, p);
  }
  const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(static_cast<int>(ids.size()), 2);
  const Eigen::VectorXi pid = ids_of(ids);
  auto run = [&] {
    return zelm::reduce(X, pid, 100000, ReductionMethod::Stratified, false, std::nullopt, 1, 2);
  };
  g_watched_bytes = 397000;
  g_watched_count = 0;
  const std::vector<int> clean = run();
  const int watched_in_clean_run = g_watched_count.exchange(0);
  ASSERT_GE(watched_in_clean_run, 1);

  std::size_t failed_bytes = 0;
  g_fail_bytes_a = 1400;
  g_fail_bytes_b = 1200;
  try {
    run();
  } catch (const InjectedAllocationFailure& e) {
    failed_bytes = e.bytes;
  }
  g_fail_bytes_a = 0;
  g_fail_bytes_b = 0;
  const int watched_in_failed_run = g_watched_count.exchange(0);
  g_watched_bytes = 0;

  EXPECT_EQ(failed_bytes, 1200u);  // partition 1, not partition 3
  EXPECT_EQ(watched_in_failed_run, watched_in_clean_run);
  EXPECT_EQ(run(), clean);  // the pool goes on working
}

}  // namespace
