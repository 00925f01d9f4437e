#include "geometry/reduction/orthant_stratified.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// pcg64 from its definition (128-bit LCG, default stream, XSL-RR output after the step).
struct ReferencePcg64 {
  using u128 = unsigned __int128;
  static constexpr u128 kMultiplier = (u128{2549297995355413924ULL} << 64) | 4865540595714422341ULL;
  static constexpr u128 kIncrement = (u128{6364136223846793005ULL} << 64) | 1442695040888963407ULL;
  u128 state;

  explicit ReferencePcg64(u128 seed) : state((seed + kIncrement) * kMultiplier + kIncrement) {}

  uint64_t next() {
    state = state * kMultiplier + kIncrement;
    const uint64_t folded = static_cast<uint64_t>(state >> 64) ^ static_cast<uint64_t>(state);
    const unsigned rot = static_cast<unsigned>(state >> 122);
    return (folded >> rot) | (folded << ((64 - rot) & 63));
  }

  // Uniform 0 or 1 by rejection of the top two values; 1 is the + side.
  int8_t sign() {
    uint64_t x;
    do {
      x = next();
    } while (x >= ~uint64_t{0} - 1);
    return x >= (~uint64_t{0} >> 1) ? 1 : -1;
  }
};

Eigen::MatrixXd column(const std::vector<double>& values) {
  Eigen::MatrixXd X(static_cast<int>(values.size()), 1);
  for (std::size_t i = 0; i < values.size(); ++i) X(static_cast<int>(i), 0) = values[i];
  return X;
}

// Rows 0..s-1 hold -m for the magnitudes m, rows s..2s-1 hold +m: median 0, two orthants.
Eigen::MatrixXd mirrored(const std::vector<double>& magnitudes) {
  std::vector<double> values;
  for (double m : magnitudes) values.push_back(-m);
  for (double m : magnitudes) values.push_back(m);
  return column(values);
}

TEST(OrthantEngine, SignExtendsNegativeSeeds) {
  for (int seed : {0, 17, -1, -123456}) {
    pcg64 engine = zelm::orthant_engine(seed);
    ReferencePcg64 ref(static_cast<ReferencePcg64::u128>(static_cast<int64_t>(seed)));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(engine(), ref.next()) << "seed " << seed;
  }
}

TEST(OrthantGroups, KeysOrderAndMembers) {
  // Medians 2.5 and 25: every value lies clearly on one side, so no draws are made.
  Eigen::MatrixXd X(6, 2);
  X << 1, 30,  //
      4, 10,   //
      2, 10,   //
      3, 40,   //
      5, 20,   //
      0, 50;
  pcg64 engine = zelm::orthant_engine(3);
  const zelm::Orthants groups = zelm::orthant_groups(X, engine);
  const zelm::Orthants expected{
      {{-1, -1}, {2}}, {{-1, 1}, {0, 5}}, {{1, -1}, {1, 4}}, {{1, 1}, {3}}};
  EXPECT_EQ(groups, expected);
  EXPECT_EQ(engine(), zelm::orthant_engine(3)());  // the stream is untouched
}

TEST(OrthantGroups, NearMedianValuesDrawSidesRowThenColumn) {
  // Column 0 has median 3 (row 2 on it); column 1 has median 0 (rows 0, 1, 2 within 1e-10).
  // Draws: row 0 col 1, row 1 col 1, row 2 col 0, row 2 col 1.
  Eigen::MatrixXd X(5, 2);
  X << 1, 0,     //
      2, 5e-11,  //
      3, 0,      //
      4, 7,      //
      5, -7;
  for (int seed : {1, 2, 3, -9}) {
    ReferencePcg64 ref(static_cast<ReferencePcg64::u128>(static_cast<int64_t>(seed)));
    const int8_t s0 = ref.sign(), s1 = ref.sign(), s2a = ref.sign(), s2b = ref.sign();
    zelm::Orthants expected;
    expected[{-1, s0}].push_back(0);
    expected[{-1, s1}].push_back(1);
    expected[{s2a, s2b}].push_back(2);
    expected[{1, 1}].push_back(3);
    expected[{1, -1}].push_back(4);
    pcg64 engine = zelm::orthant_engine(seed);
    EXPECT_EQ(zelm::orthant_groups(X, engine), expected) << "seed " << seed;
  }
}

TEST(OrthantAllocation, Cases) {
  struct Case {
    std::vector<int> sizes;
    std::vector<double> weights;
    int target;
    std::vector<int> expected;
  };
  const Case cases[] = {
      // Ideals 9 and 1: the first share is cut to size 1, remainder 8; the single pass
      // finds the first orthant full and gives the second one unit: 3 rows in all.
      {{1, 9}, {9, 1}, 10, {1, 2}},
      // Ideals 1.4, 2.1, 3.5: the remaining unit goes to the largest fraction.
      {{10, 10, 10}, {2, 3, 5}, 7, {1, 2, 4}},
      // Weights summing to zero split evenly: 6 / 2 = 3 each.
      {{4, 4}, {0, 0}, 6, {3, 3}},
      // A target above the total size cannot be met.
      {{2, 3}, {1, 1}, 9, {2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zelm::orthant_allocation(c.sizes, c.weights, c.target), c.expected)
        << "target " << c.target;
  }
}

TEST(OrthantStratified, TakesEvenlySpacedPositionsOfTheDistanceOrder) {
  // Equal targets, so two equal orthants share the rows evenly. In the lower orthant the
  // distance order (farthest first) is rows 4,0,1,2,3 for five magnitudes and 5,0,1,2,4,3
  // for six; the upper orthant mirrors it.
  struct Case {
    std::vector<double> magnitudes;
    int n_target;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {{1, 2, 4, 8, 16}, 6, {1, 3, 4, 6, 8, 9}},       // 3 of 5: positions 0, 2, 4
      {{1, 2, 4, 8, 16, 32}, 4, {3, 5, 9, 11}},        // 2 of 6: positions 0, 5
      {{1, 2, 4, 8, 16, 32}, 6, {2, 3, 5, 8, 9, 11}},  // 3 of 6: 2.5 rounds up to 3
      {{1, 2, 4, 8, 16, 32}, 2, {5, 11}},              // 1 of 6: the farthest
      {{1, 2, 4, 8, 16, 32}, 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  for (const Case& c : cases) {
    const Eigen::MatrixXd X = mirrored(c.magnitudes);
    const Eigen::VectorXd y = Eigen::VectorXd::Constant(X.rows(), 4.0);
    EXPECT_EQ(zelm::orthant_stratified(X, y, c.n_target, 0), c.expected)
        << "n_target " << c.n_target;
  }
}

TEST(OrthantStratified, ShareCutToOrthantSizeIsNotPassedOn) {
  // The lower orthant's targets spread widely and claim nearly all ten rows but hold only
  // five; the upper orthant, with constant targets, gets one unit from the remainder.
  const Eigen::MatrixXd X = column({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  Eigen::VectorXd y(10);
  y << 0, 100, 200, 300, 400, 0, 0, 0, 0, 1;
  const std::vector<int> chosen = zelm::orthant_stratified(X, y, 10, 5);
  ASSERT_EQ(chosen.size(), 6u);
  EXPECT_EQ(std::vector<int>(chosen.begin(), chosen.begin() + 5),
            (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(chosen[5] == 5 || chosen[5] == 9) << chosen[5];  // both farthest from 7
}

TEST(OrthantStratified, TargetClamping) {
  const Eigen::MatrixXd X = mirrored({1, 2, 3});
  const Eigen::VectorXd y = Eigen::VectorXd::LinSpaced(6, 0.0, 5.0);
  for (int n_target : {0, -3}) EXPECT_EQ(zelm::orthant_stratified(X, y, n_target, 1).size(), 1u);
  for (int n_target : {6, 50}) {
    EXPECT_EQ(zelm::orthant_stratified(X, y, n_target, 1), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  }
  // One row with constant targets: shares follow the sizes, so it gets the unit.
  EXPECT_EQ(zelm::orthant_stratified(column({3.0}), Eigen::VectorXd::Zero(1), 1, 0),
            (std::vector<int>{0}));
  EXPECT_TRUE(zelm::orthant_stratified(Eigen::MatrixXd(0, 2), Eigen::VectorXd(0), 3, 0).empty());
  EXPECT_TRUE(zelm::orthant_stratified(Eigen::MatrixXd(4, 0), Eigen::VectorXd(4), 3, 0).empty());
}

TEST(OrthantStratified, DistinctAscendingAndWithinTarget) {
  struct Case {
    int n, d, n_target, seed;
    bool constant_column;
  };
  const Case cases[] = {{40, 2, 13, 1, false}, {200, 4, 57, 2, false}, {97, 3, 96, -7, false},
                        {30, 1, 11, 4, true},  {64, 3, 20, 8, true},   {15, 6, 15, 3, false}};
  for (const Case& c : cases) {
    std::mt19937_64 rng(static_cast<uint64_t>(c.n * 7 + c.d));
    std::normal_distribution<double> normal(0.0, 1.0);
    Eigen::MatrixXd X(c.n, c.d);
    Eigen::VectorXd y(c.n);
    for (int i = 0; i < c.n; ++i) {
      for (int t = 0; t < c.d; ++t) X(i, t) = c.constant_column && t == 0 ? 2.0 : normal(rng);
      y[i] = normal(rng);
    }
    const std::vector<int> chosen = zelm::orthant_stratified(X, y, c.n_target, c.seed);
    EXPECT_LE(static_cast<int>(chosen.size()), c.n_target) << "n=" << c.n;
    EXPECT_FALSE(chosen.empty());
    EXPECT_TRUE(std::is_sorted(chosen.begin(), chosen.end()));
    EXPECT_EQ(std::adjacent_find(chosen.begin(), chosen.end()), chosen.end());
    EXPECT_GE(chosen.front(), 0);
    EXPECT_LT(chosen.back(), c.n);
    EXPECT_EQ(chosen, zelm::orthant_stratified(X, y, c.n_target, c.seed));
  }
}

}  // namespace

TEST(OrthantStratified, UnitsOfTheTargetsChangeNoRow) {
  // Orthants of different spread and one of constant targets; shares depend on the
  // ratios of their spreads only.
  Eigen::MatrixXd X(40, 2);
  Eigen::VectorXd y(40);
  for (int i = 0; i < 40; ++i) {
    X(i, 0) = std::sin(1.3 * i);
    X(i, 1) = std::cos(0.7 * i + 0.2);
    y[i] = X(i, 0) > 0 ? (X(i, 1) > 0 ? 3.0 * std::sin(5.0 * i) : 0.25 * i) : 2.0;
  }
  const std::vector<int> reference = zelm::orthant_stratified(X, y, 13, 4);
  for (int k : {-70, -40, 40, 70}) {
    const Eigen::VectorXd scaled = y * std::ldexp(1.0, k);
    EXPECT_EQ(zelm::orthant_stratified(X, scaled, 13, 4), reference) << "2^" << k;
  }
}
