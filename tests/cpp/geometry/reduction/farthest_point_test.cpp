#include "geometry/reduction/farthest_point.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace {

Eigen::MatrixXd random_points(int n, int d, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  Eigen::MatrixXd X(n, d);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < d; ++c) X(i, c) = normal(rng);
  }
  return X;
}

Eigen::MatrixXd column(const std::vector<double>& values) {
  Eigen::MatrixXd X(static_cast<int>(values.size()), 1);
  for (std::size_t i = 0; i < values.size(); ++i) X(static_cast<int>(i), 0) = values[i];
  return X;
}

// Plain O(n^2) table of squared distances, summed over the columns in order.
std::vector<std::vector<double>> naive_squared_distances(const Eigen::MatrixXd& X) {
  const int n = static_cast<int>(X.rows());
  std::vector<std::vector<double>> D(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      for (int c = 0; c < X.cols(); ++c) D[i][j] += (X(i, c) - X(j, c)) * (X(i, c) - X(j, c));
    }
  }
  return D;
}

// Farthest-point sampling written from its definition: each step rescans the whole chosen
// set for every row instead of keeping a running minimum.
std::vector<int> naive_fps(const Eigen::MatrixXd& X, int start, int k) {
  const auto D = naive_squared_distances(X);
  const int n = static_cast<int>(X.rows());
  std::vector<int> chosen{start};
  while (static_cast<int>(chosen.size()) < k) {
    int best = -1;
    double best_sq = -1.0;
    for (int i = 0; i < n; ++i) {
      double to_set = D[i][chosen[0]];
      for (int c : chosen) to_set = std::min(to_set, D[i][c]);
      if (to_set > best_sq) {
        best_sq = to_set;
        best = i;
      }
    }
    chosen.push_back(best);
  }
  return chosen;
}

int naive_centroid_row(const Eigen::MatrixXd& X) {
  const Eigen::RowVectorXd mean = X.colwise().mean();
  int best = 0;
  for (int i = 1; i < X.rows(); ++i) {
    if ((X.row(i) - mean).squaredNorm() < (X.row(best) - mean).squaredNorm()) best = i;
  }
  return best;
}

int naive_medoid_row(const Eigen::MatrixXd& X) {
  const auto D = naive_squared_distances(X);
  int best = 0;
  double best_total = INFINITY;
  for (int i = 0; i < X.rows(); ++i) {
    double total = 0.0;
    for (int j = 0; j < X.rows(); ++j) total += std::sqrt(D[i][j]);
    if (total < best_total - 1e-9) {
      best_total = total;
      best = i;
    }
  }
  return best;
}

TEST(FarthestPoint, WorkedExampleOneColumn) {
  // Centroid 3.25: start at 2, then the far 10, then 0 (distance 4 beats 1's distance 1).
  const Eigen::MatrixXd X = column({0, 1, 2, 10});
  EXPECT_EQ(zelm::centroid_fps(X, 3), (std::vector<int>{2, 3, 0}));
  EXPECT_EQ(zelm::centroid_fps(X, 1), (std::vector<int>{2}));
}

TEST(FarthestPoint, CentroidAndMedoidStartsDiffer) {
  // The outlier drags the centroid (21.2) towards row 3; the medoid stays at the median.
  const Eigen::MatrixXd X = column({0, 1, 2, 3, 100});
  EXPECT_EQ(zelm::centroid_fps(X, 1), (std::vector<int>{3}));
  EXPECT_EQ(zelm::medoid_fps(X, 1), (std::vector<int>{2}));
  EXPECT_EQ(zelm::medoid_fps(X, 2), (std::vector<int>{2, 4}));
}

TEST(FarthestPoint, NonPositiveKReturnsStartAlone) {
  const Eigen::MatrixXd X = column({0, 1, 2, 3, 100});
  EXPECT_EQ(zelm::centroid_fps(X, 0), (std::vector<int>{3}));
  EXPECT_EQ(zelm::medoid_fps(X, -2), (std::vector<int>{2}));
}

TEST(FarthestPoint, KAtLeastNReturnsAllRowsInOrder) {
  const Eigen::MatrixXd X = random_points(6, 2, 1);
  const std::vector<int> all{0, 1, 2, 3, 4, 5};
  for (int k : {6, 7, 100}) {
    EXPECT_EQ(zelm::centroid_fps(X, k), all) << "k=" << k;
    EXPECT_EQ(zelm::medoid_fps(X, k), all) << "k=" << k;
  }
}

TEST(FarthestPoint, TieToCentroidGoesToLowerRow) {
  // Centroid 0: rows 1 and 2 are both at distance 1.
  EXPECT_EQ(zelm::centroid_fps(column({5, -1, 1, -5}), 1), (std::vector<int>{1}));
  EXPECT_EQ(zelm::centroid_fps(column({5, 1, -1, -5}), 1), (std::vector<int>{1}));
}

TEST(FarthestPoint, MatchesNaiveTwin) {
  struct Case {
    int n, d, k;
  };
  for (const Case& c : {Case{7, 1, 4}, Case{50, 3, 12}, Case{120, 5, 119}, Case{200, 2, 30}}) {
    const Eigen::MatrixXd X = random_points(c.n, c.d, static_cast<unsigned>(c.n * 31 + c.d));
    const std::vector<int> by_centroid = zelm::centroid_fps(X, c.k);
    EXPECT_EQ(by_centroid, naive_fps(X, naive_centroid_row(X), c.k)) << "n=" << c.n;
    const std::vector<int> by_medoid = zelm::medoid_fps(X, c.k);
    EXPECT_EQ(by_medoid, naive_fps(X, naive_medoid_row(X), c.k)) << "n=" << c.n;
  }
}

TEST(FarthestPoint, DuplicatesNeverRepeatARow) {
  // After rows 0 and 3 every row is at distance 0 from the chosen set; the remaining
  // duplicates are taken lowest-numbered first instead of row 0 again.
  const Eigen::MatrixXd X = column({0, 0, 0, 5, 5});
  EXPECT_EQ(zelm::centroid_fps(X, 4), (std::vector<int>{0, 3, 1, 2}));

  Eigen::MatrixXd same = Eigen::MatrixXd::Constant(6, 3, 1.5);
  for (auto select : {zelm::centroid_fps, zelm::medoid_fps}) {
    EXPECT_EQ(select(same, 5), (std::vector<int>{0, 1, 2, 3, 4}));
  }
}

// Rows 0..39 hold 1..40 on one side of the centroid, which the far rows pin at exactly 0.
// Among the m nearest rows (values 1..m) the medoid is the median: with m = 30 the values 15
// and 16 tie and the earlier candidate (15, row 14) wins; with m = 31 it is 16 (row 15).
Eigen::MatrixXd medoid_candidates_fixture(int n) {
  std::vector<double> values;
  for (int v = 1; v <= 40; ++v) values.push_back(v);
  if (n % 2 == 1) {
    values.push_back(-820);
  } else {
    values.insert(values.end(), {-410, -410});
  }
  const int pairs = (n - static_cast<int>(values.size())) / 2;
  for (int p = 0; p < pairs; ++p) values.insert(values.end(), {1000, -1000});
  return column(values);
}

TEST(FarthestPoint, MedoidCandidateCountOnLargeSets) {
  // n = 201: max(30, 14) = 30 candidates; n = 1000: floor(sqrt(1000)) = 31 candidates.
  const Eigen::MatrixXd X201 = medoid_candidates_fixture(201);
  const Eigen::MatrixXd X1000 = medoid_candidates_fixture(1000);
  ASSERT_EQ(X201.rows(), 201);
  ASSERT_EQ(X1000.rows(), 1000);
  ASSERT_EQ(X1000.sum(), 0.0);
  EXPECT_EQ(zelm::medoid_fps(X201, 1), (std::vector<int>{14}));
  EXPECT_EQ(zelm::medoid_fps(X1000, 1), (std::vector<int>{15}));
}

TEST(FarthestPoint, LargeSetsSelectDistinctRowsInTwinOrder) {
  const Eigen::MatrixXd X = random_points(450, 3, 9);
  const std::vector<int> chosen = zelm::medoid_fps(X, 40);
  ASSERT_EQ(chosen.size(), 40u);
  EXPECT_EQ(std::set<int>(chosen.begin(), chosen.end()).size(), 40u);
  EXPECT_EQ(chosen, naive_fps(X, chosen[0], 40));
}

}  // namespace
