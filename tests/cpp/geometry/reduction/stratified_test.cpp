/*
 * Checks seeded row selection against an independently written generator. The reference generator
 * is first held to fixed outputs, then the library engine is compared with it draw by draw, and
 * finally whole selections are compared with a full sort of reference keys. A failure in an
 * earlier stage therefore makes the later comparisons unreliable. The remaining tests cover
 * independence from the matrix values and the limits of k.
 */
#include "geometry/reduction/stratified.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace {

// pcg64 from its definition: a 128-bit LCG on the default stream, seeded by one bump of
// (seed + increment), each output taken after the step through XSL-RR.
struct ReferencePcg64 {
  using u128 = unsigned __int128;
  static constexpr u128 kMultiplier = (u128{2549297995355413924ULL} << 64) | 4865540595714422341ULL;
  // Must stay declared before state: members initialize in declaration order, and the one-argument
  // constructor reads increment while computing state.
  u128 increment = (u128{6364136223846793005ULL} << 64) | 1442695040888963407ULL;
  u128 state;

  explicit ReferencePcg64(u128 seed) : state((seed + increment) * kMultiplier + increment) {}
  // Shifting left and setting the low bit keeps the increment odd, which the LCG needs for its
  // full period; stream 54 gives 109.
  ReferencePcg64(u128 seed, u128 stream) : increment((stream << 1) | 1) {
    state = (seed + increment) * kMultiplier + increment;
  }

  uint64_t next() {
    state = state * kMultiplier + increment;
    const uint64_t folded = static_cast<uint64_t>(state >> 64) ^ static_cast<uint64_t>(state);
    const unsigned rot = static_cast<unsigned>(state >> 122);
    // The mask matters when rot is 0: a shift by 64 would be undefined, while (64 - 0) & 63 gives
    // 0 and leaves folded unchanged.
    return (folded >> rot) | (folded << ((64 - rot) & 63));
  }
};

TEST(StratifiedEngine, ReferenceReproducesPublishedPcg64Outputs) {
  // The PCG library's own check output for pcg64 with seed 42 on stream 54.
  ReferencePcg64 ref(42, 54);
  for (uint64_t expected : {0x86b1da1d72062b68ULL, 0x1304aa46c9853d39ULL, 0xa3670e9e0dd50358ULL}) {
    EXPECT_EQ(ref.next(), expected);
  }
}

TEST(StratifiedEngine, MatchesReferenceStream) {
  // The last seed, 2^64 - 3, has its top bit set, so sign extension to 128 bits would start a
  // different stream.
  for (uint64_t seed : {uint64_t{0}, uint64_t{42}, ~uint64_t{0} - 2}) {
    pcg64 engine = zelm::stratified_engine(seed);
    ReferencePcg64 ref(seed);  // a 64-bit seed is zero-extended
    for (int i = 0; i < 8; ++i) EXPECT_EQ(engine(), ref.next()) << "seed " << seed << " draw " << i;
  }
}

// The k rows with the smallest reference keys, smallest first.
std::vector<int> reference_selection(int n, int k, uint64_t seed) {
  ReferencePcg64 ref(seed);
  std::vector<double> key(n);
  // One draw per row in row order, so row i always owns draw i.
  for (int i = 0; i < n; ++i) key[i] = static_cast<double>(ref.next()) * 0x1p-64;
  std::vector<int> rows(n);
  std::iota(rows.begin(), rows.end(), 0);
  std::sort(rows.begin(), rows.end(), [&](int a, int b) { return key[a] < key[b]; });
  rows.resize(k);
  return rows;
}

TEST(StratifiedSelect, TakesSmallestKeysOfTheSeededStream) {
  struct Case {
    int n, k;
    uint64_t seed;
  };
  for (const Case& c : {Case{10, 1, 7}, Case{50, 7, 12345}, Case{300, 120, ~uint64_t{0} - 11}}) {
    const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(c.n, 2);
    EXPECT_EQ(zelm::stratified_select(X, c.k, c.seed), reference_selection(c.n, c.k, c.seed))
        << "n=" << c.n << " k=" << c.k;
  }
}

TEST(StratifiedSelect, DependsOnRowCountAndSeedOnly) {
  const Eigen::MatrixXd A = Eigen::MatrixXd::Random(40, 3);
  const Eigen::MatrixXd B = Eigen::MatrixXd::Constant(40, 1, 9.0);
  const std::vector<int> a = zelm::stratified_select(A, 12, 99);
  EXPECT_EQ(a, zelm::stratified_select(B, 12, 99));
  EXPECT_NE(a, zelm::stratified_select(A, 12, 100));
  std::vector<int> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(StratifiedSelect, SizeEdges) {
  const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(5, 1);
  const std::vector<int> all{0, 1, 2, 3, 4};
  // With k at or above the row count the result is in row order, not key order.
  EXPECT_EQ(zelm::stratified_select(X, 5, 3), all);
  EXPECT_EQ(zelm::stratified_select(X, 6, 3), all);
  EXPECT_TRUE(zelm::stratified_select(X, 0, 3).empty());
  EXPECT_TRUE(zelm::stratified_select(X, -4, 3).empty());
}

}  // namespace
