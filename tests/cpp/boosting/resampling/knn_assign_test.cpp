#include "boosting/resampling/knn_assign.hpp"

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

#include "boosting/regressor.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Naive twin: per-pair distances, a stable sort (equal distances keep the
// smaller index first), the three nearest, inverse-distance weights.
VectorXd naive_knn_assign(const MatrixXd& Q, const MatrixXd& R, const VectorXd& y) {
  VectorXd out(Q.rows());
  for (Eigen::Index i = 0; i < Q.rows(); ++i) {
    std::vector<std::pair<double, Eigen::Index>> d;
    for (Eigen::Index j = 0; j < R.rows(); ++j)
      d.push_back({(Q.row(i) - R.row(j)).squaredNorm(), j});
    std::stable_sort(d.begin(), d.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t k = std::min<std::size_t>(3, d.size());
    double wy = 0.0, w = 0.0;
    for (std::size_t s = 0; s < k; ++s) {
      const double ws = 1.0 / (std::sqrt(d[s].first) + 1e-10);
      wy += ws * y[d[s].second];
      w += ws;
    }
    out[i] = wy / w;
  }
  return out;
}

// Independent reference of the subsample stream: MMIX seeded with (r | 1),
// a partial Fisher-Yates shuffle of 0..r-1 over its first 5000 positions.
std::vector<int> reference_rows(int r) {
  std::vector<int> idx(r);
  std::iota(idx.begin(), idx.end(), 0);
  uint64_t state = static_cast<uint64_t>(static_cast<int64_t>(r)) | 1;
  for (int i = 0; i < 5000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    std::swap(idx[i], idx[i + (state >> 33) % static_cast<uint64_t>(r - i)]);
  }
  idx.resize(5000);
  return idx;
}

MatrixXd rows(std::initializer_list<std::initializer_list<double>> values) {
  const Eigen::Index d = values.size() == 0 ? 0 : values.begin()->size();
  MatrixXd M(values.size(), d);
  Eigen::Index i = 0;
  for (const auto& row : values) {
    Eigen::Index j = 0;
    for (double v : row) M(i, j++) = v;
    ++i;
  }
  return M;
}

VectorXd vec(std::initializer_list<double> values) {
  VectorXd v(values.size());
  Eigen::Index i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

struct WorkedCase {
  std::string name;
  MatrixXd Q, R;
  VectorXd y_R, expected;
};

TEST(KnnAssign, WorkedExamples) {
  const std::vector<WorkedCase> cases = {
      // k = 1: every query, near or far, takes the only row's label.
      {"one reference row", rows({{0, 0}, {5, 5}, {-40, 3}}), rows({{5, 5}}), vec({7}),
       vec({7, 7, 7})},
      // weights 1 and 1/3: (1*0 + 4/3) / (4/3) = 1.
      {"distances 1 and 3", rows({{0}}), rows({{1}, {3}}), vec({0, 4}), vec({1.0})},
      {"three equidistant rows", rows({{0, 0}}), rows({{1, 0}, {0, 1}, {-1, 0}}), vec({1, 2, 3}),
       vec({2.0})},
      // A fourth row at the same distance loses to the three smaller indices...
      {"fourth equidistant row last", rows({{0, 0}}), rows({{1, 0}, {0, 1}, {-1, 0}, {0, -1}}),
       vec({1, 2, 3, 100}), vec({2.0})},
      // ...and wins against the largest index when it comes first.
      {"fourth equidistant row first", rows({{0, 0}}), rows({{0, -1}, {1, 0}, {0, 1}, {-1, 0}}),
       vec({100, 1, 2, 3}), vec({103.0 / 3.0})},
      {"zero query rows", MatrixXd(0, 2), rows({{1, 0}, {0, 1}}), vec({1, 2}), VectorXd(0)},
  };
  for (const WorkedCase& c : cases) {
    SCOPED_TRACE(c.name);
    tessel::TesselRegressor engine;
    const VectorXd got = engine.knn_assign_y(c.Q, c.R, c.y_R);
    ASSERT_EQ(got.size(), c.expected.size());
    for (Eigen::Index i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-8);
  }
}

TEST(KnnAssign, MatchesNaiveTwinWhileScratchChangesShape) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  std::uniform_int_distribution<int> grid(-2, 2);
  tessel::RowMajorMatrixXd scratch;
  // Shapes grow, shrink and repeat, so a stale or reused scratch would show.
  const std::vector<std::pair<int, int>> shapes = {{40, 200}, {7, 3}, {40, 200}, {1, 2}, {25, 60}};
  for (bool integer_grid : {false, true}) {
    for (const auto& [q, r] : shapes) {
      SCOPED_TRACE(std::to_string(q) + "x" + std::to_string(r) + (integer_grid ? " grid" : ""));
      // On a small integer grid distances are exact and ties abound, which pins the tie rule.
      auto draw = [&] { return integer_grid ? static_cast<double>(grid(gen)) : u(gen); };
      MatrixXd Q(q, 3), R(r, 3);
      VectorXd y(r);
      for (Eigen::Index i = 0; i < Q.size(); ++i) Q.data()[i] = draw();
      for (Eigen::Index i = 0; i < R.size(); ++i) R.data()[i] = draw();
      for (int i = 0; i < r; ++i) y[i] = u(gen);
      // Every third query is a near-copy of a reference row: its tiny distance
      // is swamped by rounding, can come out below 0, and must still give a
      // large finite weight to that row.
      for (int i = 0; i < q; i += 3) Q.row(i) = R.row((i * 7) % r).array() + 1e-9;
      const VectorXd got = tessel::knn_labels(Q, R, y, scratch);
      const VectorXd want = naive_knn_assign(Q, R, y);
      EXPECT_EQ(scratch.rows(), q);
      EXPECT_EQ(scratch.cols(), r);
      ASSERT_EQ(got.size(), q);
      for (int i = 0; i < q; ++i) {
        const double tolerance = (i % 3 == 0 ? 1e-5 : 1e-9) * (1.0 + std::abs(want[i]));
        EXPECT_NEAR(got[i], want[i], tolerance) << "query " << i;
      }
    }
  }
}

TEST(KnnAssign, LargeReferenceSetsSearchAFixedSubsetInStreamOrder) {
  // Rows on the integer line with labels j^2: distances are exact, and a query
  // halfway between two kept rows ties its third neighbour between two rows, so
  // both the chosen subset and its order show in the labels.
  for (int r : {5000, 5001, 5002, 7000}) {
    SCOPED_TRACE("r = " + std::to_string(r));
    MatrixXd R(r, 1);
    VectorXd y(r);
    for (int j = 0; j < r; ++j) {
      R(j, 0) = j;
      y[j] = static_cast<double>(j) * j;
    }
    std::vector<int> kept(r);
    std::iota(kept.begin(), kept.end(), 0);
    if (r > 5000) kept = reference_rows(r);
    MatrixXd R_kept(5000, 1);
    VectorXd y_kept(5000);
    for (int i = 0; i < 5000; ++i) {
      R_kept(i, 0) = R(kept[i], 0);
      y_kept[i] = y[kept[i]];
    }
    std::vector<bool> is_kept(r, false);
    for (int j : kept) is_kept[j] = true;
    const auto dropped = std::find(is_kept.begin(), is_kept.end(), false) - is_kept.begin();

    std::vector<double> at = {0.0, r - 1.0, 2500.5, kept[0] + 0.5, kept[4999] - 0.5, 1234.0};
    if (r > 5000) at.insert(at.end(), {static_cast<double>(dropped), dropped + 0.5, dropped - 0.5});
    MatrixXd Q(at.size(), 1);
    for (std::size_t i = 0; i < at.size(); ++i) Q(i, 0) = at[i];

    tessel::RowMajorMatrixXd scratch;
    const VectorXd got = tessel::knn_labels(Q, R, y, scratch);
    const VectorXd want = naive_knn_assign(Q, R_kept, y_kept);
    EXPECT_EQ(scratch.cols(), 5000);
    for (Eigen::Index i = 0; i < Q.rows(); ++i)
      EXPECT_DOUBLE_EQ(got[i], want[i]) << "x = " << at[i];
    if (r > 5000) {
      // The dropped row's own label would dominate if it had been searched.
      const double own = static_cast<double>(dropped) * dropped;
      EXPECT_GT(std::abs(got[at.size() - 3] - own), 0.5);
    }
  }
}

TEST(KnnAssign, RejectsInputsItCannotLabelFrom) {
  struct BadCase {
    MatrixXd R;
    VectorXd y_R;
    std::string message_part;
  };
  const std::vector<BadCase> cases = {
      {MatrixXd(0, 2), VectorXd(0), "no rows"},              // labels would be 0/0
      {rows({{1, 2, 3}}), vec({1}), "columns"},              // Q has 2 columns
      {rows({{1, 2}, {3, 4}}), vec({1}), "y_R has only 1"},  // row 1 would have no label
  };
  tessel::TesselRegressor engine;
  const MatrixXd Q = rows({{0, 0}, {1, 1}});
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.message_part);
    try {
      engine.knn_assign_y(Q, c.R, c.y_R);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

}  // namespace

namespace {

TEST(KnnWeightedLabels, NeighboursCountByClosenessTimesWeight) {
  // Two reference rows at distances 1 and 3 with labels 0 and 4 and weights 1 and 3:
  // closeness 1 and 1/3, so the label is (1*1*0 + 1/3*3*4) / (1*1 + 1/3*3) = 2 and the
  // weight (1*1 + 1/3*3) / (1 + 1/3) = 1.5.
  Eigen::MatrixXd Q(1, 1), R(2, 1);
  Q << 0.0;
  R << 1.0, -3.0;
  Eigen::VectorXd y(2), w(2);
  y << 0.0, 4.0;
  w << 1.0, 3.0;
  tessel::RowMajorMatrixXd scratch;
  const tessel::WeightedLabels out = tessel::knn_weighted_labels(Q, R, y, w, scratch);
  EXPECT_NEAR(out.labels[0], 2.0, 1e-9);
  EXPECT_NEAR(out.weights[0], 1.5, 1e-9);
}

TEST(KnnWeightedLabels, UnitWeightsGiveTheUnweightedLabelsBitForBit) {
  std::mt19937 gen(3);
  std::normal_distribution<double> normal;
  // Past 5000 reference rows too, where both search the same subsample.
  for (const Eigen::Index r : {Eigen::Index{40}, Eigen::Index{5003}}) {
    Eigen::MatrixXd Q(150, 3), R(r, 3);
    for (Eigen::Index i = 0; i < Q.size(); ++i) Q.data()[i] = normal(gen);
    for (Eigen::Index i = 0; i < R.size(); ++i) R.data()[i] = normal(gen);
    Eigen::VectorXd y(r);
    for (Eigen::Index i = 0; i < r; ++i) y[i] = normal(gen);
    tessel::RowMajorMatrixXd scratch;
    const Eigen::VectorXd plain = tessel::knn_labels(Q, R, y, scratch);
    const tessel::WeightedLabels unit =
        tessel::knn_weighted_labels(Q, R, y, Eigen::VectorXd::Ones(r), scratch);
    EXPECT_TRUE((plain.array() == unit.labels.array()).all());
    EXPECT_TRUE((unit.weights.array() == 1.0).all());
  }
}

}  // namespace
