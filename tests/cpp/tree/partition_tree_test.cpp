#include "tree/partition_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "tree/binner.hpp"

namespace {

using fixtures::expect_throw_with;
using fixtures::Values;
using fixtures::values_of;
using zelm::BinnedMatrix;
using zelm::PartitionTree;
using zelm::SplitResult;
using zelm::SplitStrategy;
using zelm::TreeConfig;
using zelm::TreeNode;

// 0, 1, ..., n - 1: all rows, or the column list of n columns.
std::vector<int> first_n(Eigen::Index n) {
  std::vector<int> rows(static_cast<size_t>(n));
  std::iota(rows.begin(), rows.end(), 0);
  return rows;
}

// The defaults matter to callers that pass neither value: random_state feeds the draws of the
// Random strategy, and n_bins sets how finely a tree cuts its columns when no cuts were preloaded.
// In that case the codes handed to build agree with the tree's own cuts only if they came from a
// binner with the same bin count.
TreeConfig fixed_config(int max_leaves, int min_leaf, int max_depth, SplitStrategy strategy,
                        int32_t random_state = 42, int n_bins = 32) {
  TreeConfig c;
  c.max_leaves = max_leaves;
  c.min_samples_leaf = min_leaf;
  c.max_depth = max_depth;
  c.split_strategy = strategy;
  c.random_state = random_state;
  c.n_bins = n_bins;
  return c;
}

// A tree whose cut cache holds the binner's cuts, as the boosting engine sets it up.
PartitionTree tree_with_edges_of(const zelm::Binner& binner) {
  PartitionTree tree;
  tree.bin_edges = binner.edges;
  // The cache counts only for the feature list it was made for, so this list must equal the
  // continuous columns later passed to build. Numbering the columns from 0 fits because the tests
  // using this helper put their continuous columns first in X.
  tree.bin_edges_features = first_n(static_cast<Eigen::Index>(binner.edges.size()));
  tree.n_bins = binner.n_bins;
  tree.bin_edges_ready = true;
  return tree;
}

// ---- Naive twins of the split search --------------------------------------

// The MMIX stream, written out again here so the tree's own cannot hide an error.
struct ReferenceLcg {
  // Unsigned arithmetic wraps modulo 2^64, which is the modulus of the generator. The draw is the
  // top 31 bits of the new state, because the low bits of such a generator repeat after short
  // periods. Users start it from seed | 1, so two seeds that differ only in the lowest bit give
  // one stream.
  uint64_t state;
  uint64_t next_draw() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }
};

// s^2 / n of a side of n unit-weight rows summing to s.
double side_score(double n, double s) { return s * s / n; }

// The decrease of the squared deviations, written as the split search scores
// it (sums of squares q cancel, so the twin takes and ignores them).
double reference_gain(int64_t n, double s, double /*q*/, int64_t nl, double sl, double /*ql*/) {
  // An empty side would score 0 * 0 / 0, which is NaN, so a split that separates nothing is given
  // gain 0 instead. The check also covers n = 0, where nl is 0 too.
  if (nl == 0 || nl == n) return 0.0;
  // Example: 100 rows of which 50 sum to 0 on the left and 50 sum to 50 on the right give 0 + 2500
  // / 50 - 2500 / 100 = 25. Keep the order left, right, minus parent: regrouping the terms can
  // change the last bit, and gains are compared exactly.
  return side_score(static_cast<double>(nl), sl) + side_score(static_cast<double>(n - nl), s - sl) -
         side_score(static_cast<double>(n), s);
}

uint64_t reference_seed(int node, int depth, int32_t random_state) {
  // Both products are taken in 64 bits, where even the largest int node times its factor stays
  // below 2^63. A negative random_state is sign-extended before the xor and so flips the upper
  // bits as well. The root has node 0 and depth 0, so its seed is random_state itself.
  const int64_t mixed = (static_cast<int64_t>(node) * 2654435761LL) ^
                        (static_cast<int64_t>(depth) * 40503LL) ^
                        static_cast<int64_t>(random_state);
  return static_cast<uint64_t>(mixed);
}

void consider(SplitResult& best, double gain, int feature, double threshold, bool binary, int bin,
              bool missing_left = false) {
  // A later candidate must win by more than rounding: 1e-12 of the best's gain.
  const bool wins = best.found ? gain > best.gain + 1e-12 * std::abs(best.gain) : gain > best.gain;
  if (wins) {
    best = SplitResult{true, feature, threshold, binary, gain, bin, missing_left, {}, {}};
  }
}

// One plain histogram per feature (257 slots, sums in row order), then every
// candidate j scored from cumulative slot sums. Where the rows have holes (code
// E + 1), candidate j < E is scored with them right, then left, and candidate E
// puts every present value left and the holes right.
SplitResult naive_continuous(const std::vector<int>& rows, const BinnedMatrix& Xb,
                             const std::vector<int>& features, const Eigen::VectorXd& y,
                             const std::vector<Eigen::VectorXd>& edges, int min_leaf,
                             SplitStrategy strategy, uint64_t seed) {
  SplitResult best;
  best.gain = -std::numeric_limits<double>::infinity();  // below any finite gain
  double s = 0.0;
  double q = 0.0;
  // The node total is summed over the rows in the given order and not from the histogram slots.
  // Both ways agree in exact arithmetic but can round differently, and the gain built on s must
  // match to the last bit.
  for (const int r : rows) {
    s += y[r];
    q += y[r] * y[r];
  }
  const int64_t n = static_cast<int64_t>(rows.size());
  // One stream serves all features of the node. It moves on only when a feature has at least one
  // valid candidate, so the draw a column gets depends on how many usable columns precede it.
  ReferenceLcg lcg{seed | 1};
  for (size_t k = 0; k < features.size(); ++k) {
    // Slots 0 to 255 take every 8-bit code, and slot 256 keeps the index E + 1 in range for a
    // column with 255 cuts.
    std::vector<int64_t> count(257, 0);
    std::vector<double> sum(257, 0.0);
    std::vector<double> sum_sq(257, 0.0);
    for (const int r : rows) {
      const int code = Xb(r, static_cast<Eigen::Index>(k));
      count[code] += 1;
      sum[code] += y[r];
      sum_sq[code] += y[r] * y[r];
    }
    const Eigen::Index E = edges[k].size();
    const int64_t m = count[E + 1];
    // Both sides must reach min_leaf. With min_leaf 0 even an empty side passes, and such a
    // candidate then scores gain 0. When min_leaf is more than half the rows nothing passes: 200
    // rows with min_leaf 150 would need 300.
    const auto fits = [&](int64_t left) { return left >= min_leaf && n - left >= min_leaf; };
    // The counts and sums cover present values with codes 0 to j only. The totals of the holes are
    // added at scoring time, so one candidate serves both directions for the holes.
    struct Candidate {
      int j;
      int64_t nl;
      double sl, ql;
    };
    std::vector<Candidate> valid;
    int64_t nl = 0;
    double sl = 0.0;
    double ql = 0.0;
    // E cuts give candidates 0 to E - 1, and j = E is added only when the node has holes. With E =
    // 3 and some holes j runs over 0, 1, 2, 3. Without holes j = 3 would put all rows left and
    // split nothing.
    for (int j = 0; j < E + (m > 0 ? 1 : 0); ++j) {
      nl += count[j];
      sl += sum[j];
      ql += sum_sq[j];
      // A cut is kept if it satisfies min_leaf with the holes on at least one side, and it enters
      // the list once even if both work. The random draw therefore chooses between cuts, not
      // between pairs of cut and direction. Sending holes left is barred at j = E, because that
      // would leave the right side empty.
      const bool either = fits(nl) || (m > 0 && j < E && fits(nl + m));
      if (either) valid.push_back({j, nl, sl, ql});
    }
    // This must come before the draw. A column without candidates would otherwise use up a number
    // of the stream, shift the choices of all later columns and divide by a list size of zero.
    if (valid.empty()) continue;
    if (strategy == SplitStrategy::Random) {
      // Random picks one cut in each column, but the columns still compete by gain, and both hole
      // directions of the picked cut are scored below.
      const Candidate pick = valid[lcg.next_draw() % valid.size()];
      valid = {pick};
    }
    for (const Candidate& c : valid) {
      // Every present value is at most infinity, so the missing-or-not candidate can be applied
      // with the usual comparison: present values go left and NaN follows missing_left, which
      // stays false for it.
      const double threshold = c.j < E ? edges[k][c.j] : std::numeric_limits<double>::infinity();
      // The direction with holes on the right is offered first and so wins a tie against holes on
      // the left. The kept candidate may satisfy min_leaf in only one direction, hence the
      // separate check for each.
      if (fits(c.nl)) {
        consider(best, reference_gain(n, s, q, c.nl, c.sl, c.ql), features[k], threshold, false,
                 c.j);
      }
      if (m > 0 && c.j < E && fits(c.nl + m)) {
        consider(best, reference_gain(n, s, q, c.nl + m, c.sl + sum[E + 1], c.ql + sum_sq[E + 1]),
                 features[k], threshold, false, c.j, true);
      }
    }
  }
  // A fresh result replaces the starting one, whose gain is still minus infinity, so that the
  // comparison of all fields also holds when nothing was found.
  return best.found ? best : SplitResult();
}

// No minimum leaf size is applied here. A column that sends every row to one side is still found,
// with gain 0, and it is left to the growth of the tree to turn such a split down.
SplitResult naive_binary(const std::vector<int>& rows, const Eigen::MatrixXd& X,
                         const std::vector<int>& features, const Eigen::VectorXd& y) {
  SplitResult best;
  best.gain = -std::numeric_limits<double>::infinity();  // below any finite gain
  double s = 0.0;
  double q = 0.0;
  for (const int r : rows) {
    s += y[r];
    q += y[r] * y[r];
  }
  for (const int f : features) {
    int64_t nl = 0;
    double sl = 0.0;
    double ql = 0.0;
    for (const int r : rows) {
      // NaN compares false and goes right, while -0.0 equals 0.0 and goes left. This is the same
      // test as applying a threshold of 0 to the raw value.
      if (X(r, f) <= 0.0) {
        nl += 1;
        sl += y[r];
        ql += y[r] * y[r];
      }
    }
    consider(best, reference_gain(static_cast<int64_t>(rows.size()), s, q, nl, sl, ql), f, 0.0,
             true, -1);
  }
  return best.found ? best : SplitResult();
}

// Doubles are compared with plain equality, which also works for the infinite threshold of a
// missing-or-not split. If only the gain differs, suspect a changed order of summation before
// suspecting the choice of candidate.
void expect_same_split(const SplitResult& got, const SplitResult& want, const std::string& what) {
  EXPECT_EQ(got.found, want.found) << what;
  EXPECT_EQ(got.feature, want.feature) << what;
  EXPECT_EQ(got.threshold, want.threshold) << what;
  EXPECT_EQ(got.is_binary, want.is_binary) << what;
  EXPECT_EQ(got.gain, want.gain) << what;
  EXPECT_EQ(got.bin, want.bin) << what;
  EXPECT_EQ(got.missing_left, want.missing_left) << what;
}

// ---- Fixtures -------------------------------------------------------------

// Mixed data: d_cont continuous columns, then binary columns coded 0 / 1, and a
// target that interacts both kinds.
struct Mixed {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  std::vector<int> continuous;
  std::vector<int> binary;
  zelm::Binner binner;  // over the continuous columns, in list order
  // Column k holds the codes of feature continuous[k]. Binary columns have no codes and are read
  // from X.
  BinnedMatrix Xb;
};

// With hole_share > 0, that share of the continuous cells (column 0 and every
// third row of column 1 more often) becomes NaN after the target is drawn.
Mixed make_mixed(int n, int d_cont, int d_bin, int n_bins, uint64_t seed, double hole_share = 0.0) {
  // d_cont must be at least 1, because the target reads column 0 and takes an index modulo d_cont.
  // The same seed repeats the data within one standard library, but std::normal_distribution may
  // produce other numbers in another one, so tests should not pin values drawn here.
  Mixed m;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  m.X.resize(n, d_cont + d_bin);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < d_cont; ++j) m.X(i, j) = normal(rng);
    for (int j = 0; j < d_bin; ++j) m.X(i, d_cont + j) = static_cast<double>(rng() % 2);
  }
  m.y.resize(n);
  for (int i = 0; i < n; ++i) {
    const double b = d_bin > 0 ? m.X(i, d_cont) : 0.0;
    // The index 1 % d_cont is the second continuous column, or column 0 if there is only one.
    // Without binary columns b is 0 and the interaction term drops out.
    m.y[i] = std::sin(2.0 * m.X(i, 0)) + 1.5 * b * m.X(i, 1 % d_cont) + 0.3 * normal(rng);
  }
  if (hole_share > 0.0) {
    std::uniform_real_distribution<double> unit;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < d_cont; ++j) {
        // A tripled share may exceed 1, and then every such cell becomes a hole: 0.4 gives 1.2,
        // and the draw is always below 1. A share of 0.15 gives 0.45 in those rows of column 1 and
        // stays 0.15 elsewhere.
        const double share = j == 1 && i % 3 == 0 ? 3.0 * hole_share : hole_share;
        if (unit(rng) < share) m.X(i, j) = std::numeric_limits<double>::quiet_NaN();
      }
    }
  }
  m.continuous = first_n(d_cont);
  for (int j = 0; j < d_bin; ++j) m.binary.push_back(d_cont + j);
  Eigen::MatrixXd cont(n, d_cont);
  for (int k = 0; k < d_cont; ++k) cont.col(k) = m.X.col(m.continuous[k]);
  // The binner is fitted after the holes are made, so cuts and codes belong to the same matrix the
  // tree is built on.
  m.binner.fit(cont, n_bins);
  m.Xb = m.binner.transform(cont);
  return m;
}

// Row lists of every node, rows in index order, found by walking the raw values.
std::vector<std::vector<int>> rows_per_node(const PartitionTree& tree, const Eigen::MatrixXd& X) {
  // Each row is added to every node on its path, so the root lists all rows and an inner node
  // lists the rows of both children. Taking the rows in rising order keeps each list sorted, which
  // the exact comparison of sums and leaf means depends on.
  std::vector<std::vector<int>> rows(tree.nodes.size());
  for (int i = 0; i < X.rows(); ++i) {
    int node = 0;
    while (true) {
      rows[node].push_back(i);
      const TreeNode& t = tree.nodes[node];
      if (t.is_leaf) break;
      node = zelm::goes_left(X(i, t.feature), t.threshold, t.missing_left) ? t.left : t.right;
    }
  }
  return rows;
}

// A single forward pass is enough because children are stored after their parent, so depth[i] is
// final by the time node i is reached.
std::vector<int> depth_per_node(const PartitionTree& tree) {
  std::vector<int> depth(tree.nodes.size(), 0);
  for (size_t i = 0; i < tree.nodes.size(); ++i) {
    if (!tree.nodes[i].is_leaf) {
      depth[tree.nodes[i].left] = depth[i] + 1;
      depth[tree.nodes[i].right] = depth[i] + 1;
    }
  }
  return depth;
}

// ---- Split search ---------------------------------------------------------

TEST(PartitionTreeSplits, ContinuousSearchMatchesNaiveTwin) {
  // Complete columns, then columns with holes (some nodes then hold none in a
  // feature, others many).
  for (const double holes : {0.0, 0.1, 0.4}) {
    SCOPED_TRACE("hole share " + std::to_string(holes));
    const Mixed m = make_mixed(300, 4, 0, 16, 11, holes);
    std::mt19937_64 rng(5);
    std::vector<int> subset;
    for (int i = 0; i < 300; ++i) {
      if (rng() % 3 != 0) subset.push_back(i);
    }
    std::vector<int> shuffled = subset;  // the sums follow the given order
    std::shuffle(shuffled.begin(), shuffled.end(), rng);

    struct Case {
      const char* what;
      std::vector<int> rows;
      int min_leaf;
    };
    const std::vector<Case> cases = {
        {"all rows", first_n(300), 5},
        {"subset", subset, 20},
        {"shuffled subset", shuffled, 1},
        {"min leaf 0 admits every candidate", subset, 0},
        {"min leaf too large: nothing found", subset, 150},
        {"two rows", {3, 250}, 1},
    };
    for (const Case& c : cases) {
      for (const SplitStrategy strategy : {SplitStrategy::Best, SplitStrategy::Random}) {
        // Seeds 0 and 1 start the same stream once the lowest bit is set, and the largest value
        // checks that nothing narrows the seed on its way. Under Best the seed must make no
        // difference to the result.
        for (const uint64_t seed : {0ULL, 1ULL, 12345ULL, 0xFFFFFFFFFFFFFFFFULL}) {
          const std::string what = std::string(c.what) + " strategy " +
                                   std::to_string(static_cast<int>(strategy)) + " seed " +
                                   std::to_string(seed);
          const SplitResult got = PartitionTree::evaluate_continuous_splits(
              c.rows, m.Xb, m.continuous, m.y, m.binner.edges, 16, c.min_leaf, strategy, seed);
          expect_same_split(got,
                            naive_continuous(c.rows, m.Xb, m.continuous, m.y, m.binner.edges,
                                             c.min_leaf, strategy, seed),
                            what);
        }
      }
    }
    const SplitResult none = PartitionTree::evaluate_continuous_splits(
        first_n(300), m.Xb, {}, m.y, {}, 16, 5, SplitStrategy::Best, 1);
    expect_same_split(none, SplitResult(), "no continuous features");
  }
}

TEST(PartitionTreeSplits, CodesAndEdgesBeyondNBinsStayInBounds) {
  // Codes up to 200, and 100 cuts over codes below 40, with n_bins = 4:
  // callers never pass this, but the histograms must still hold every code
  // and every candidate.
  const int n = 400;
  std::mt19937_64 rng(9);
  BinnedMatrix Xb(n, 2);
  Eigen::VectorXd y(n);
  for (int i = 0; i < n; ++i) {
    Xb(i, 0) = static_cast<uint8_t>(rng() % 201);
    Xb(i, 1) = static_cast<uint8_t>(rng() % 40);
    y[i] = static_cast<double>(Xb(i, 1) % 7) + 0.01 * static_cast<double>(rng() % 100);
  }
  std::vector<Eigen::VectorXd> edges(2);
  // With 6 cuts the code 7 is E + 1 and counts as a hole. Codes 8 to 200 belong to no candidate:
  // they count towards the node's total but are never added to a left side.
  edges[0] = Eigen::VectorXd::LinSpaced(6, 0.0, 5.0);
  // Codes stop at 39, so from j = 39 on every row is on the left. Those candidates pass with
  // min_leaf 0, at gain 0, and fail with min_leaf 3. They take part in the random draw only in the
  // first case.
  edges[1] = Eigen::VectorXd::LinSpaced(100, 0.0, 99.0);
  // Codes and cuts are looked up by position in the feature list, not by feature number. Here
  // feature 1 has its codes in column 0, and the result must still name feature 1.
  const BinnedMatrix second_only = Xb.rightCols(1);
  for (const SplitStrategy strategy : {SplitStrategy::Best, SplitStrategy::Random}) {
    for (const int min_leaf : {0, 3}) {
      expect_same_split(PartitionTree::evaluate_continuous_splits(first_n(n), Xb, {0, 1}, y, edges,
                                                                  4, min_leaf, strategy, 77),
                        naive_continuous(first_n(n), Xb, {0, 1}, y, edges, min_leaf, strategy, 77),
                        "both columns");
      expect_same_split(
          PartitionTree::evaluate_continuous_splits(first_n(n), second_only, {1}, y, {edges[1]}, 4,
                                                    min_leaf, strategy, 77),
          naive_continuous(first_n(n), second_only, {1}, y, {edges[1]}, min_leaf, strategy, 77),
          "more cuts than codes");
    }
  }
}

TEST(PartitionTreeSplits, RandomDrawsFromTheMmixStream) {
  // 0..99 in ten bins opened at 10 20 30 40 50 59 69 79 89. With min leaf 15
  // the valid candidates are j = 1..7. Seed 12345 (already odd) gives the first
  // state 2021368500568277588, draw 235318264, and 235318264 % 7 = 6.
  Eigen::MatrixXd X(100, 2);
  for (int i = 0; i < 100; ++i) {
    X(i, 0) = 2.0;  // constant: no candidate
    X(i, 1) = i;
  }
  zelm::Binner binner;
  binner.fit(X, 10);
  ASSERT_EQ(values_of(binner.edges[1]),
            (Values{9.5, 19.5, 29.5, 39.5, 49.5, 58.5, 68.5, 78.5, 88.5}));
  const BinnedMatrix Xb = binner.transform(X);
  Eigen::VectorXd y(100);
  for (int i = 0; i < 100; ++i) y[i] = std::cos(0.3 * i);

  ReferenceLcg lcg{12345};
  EXPECT_EQ(lcg.next_draw(), 235318264u);
  EXPECT_EQ(lcg.state, 2021368500568277588ULL);

  // Candidate j = 0 puts only 10 rows left and j = 8 only 11 right, both under 15. The list thus
  // starts at j = 1, and draw index 6 is j = 7, with 79 rows left and 21 right.
  for (const uint64_t seed : {12345ULL, 12344ULL}) {  // seed | 1 is the same state
    const SplitResult s = PartitionTree::evaluate_continuous_splits(
        first_n(100), Xb, {0, 1}, y, binner.edges, 10, 15, SplitStrategy::Random, seed);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.feature, 1);  // the candidate-free column did not take the draw
    EXPECT_EQ(s.bin, 7);
    EXPECT_EQ(s.threshold, 78.5);
  }
}

TEST(PartitionTreeSplits, BestKeepsTheFirstOfEqualGains) {
  // The same column twice, and a target with two equally good cuts.
  Eigen::MatrixXd X(8, 1);
  X.col(0) << 0, 1, 2, 3, 4, 5, 6, 7;
  Eigen::VectorXd y(8);
  y << 1, 0, 0, 0, 0, 0, 0, 1;
  zelm::Binner binner;
  binner.fit(X, 8);
  BinnedMatrix Xb(8, 2);
  Xb.col(0) = binner.transform(X).col(0);
  Xb.col(1) = Xb.col(0);
  const std::vector<Eigen::VectorXd> edges = {binner.edges[0], binner.edges[0]};
  // Feature 5 is listed before 3, so the expected winner shows that list order decides and not the
  // smaller number. The first cut gains 1 / 1 + 1 / 7 - 4 / 8, about 0.643, and the cut before row
  // 7 has the same terms with the sides swapped.
  const SplitResult s = PartitionTree::evaluate_continuous_splits(first_n(8), Xb, {5, 3}, y, edges,
                                                                  8, 1, SplitStrategy::Best, 0);
  // Cutting after row 0 or before row 7 gains the same; j = 0 comes first.
  EXPECT_EQ(s.feature, 5);
  EXPECT_EQ(s.bin, 0);
}

TEST(PartitionTreeSplits, BinarySearchMatchesNaiveTwin) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Eigen::MatrixXd X(8, 4);
  X.col(0) << 0, 1, 0, 1, 1, 0, 1, 1;
  X.col(1) << -2, 3, -0.0, nan, 5, -1, 2, 0;  // NaN is not <= 0: it goes right
  X.col(2) << 1, 1, 1, 1, 1, 1, 1, 1;         // every row right: gain 0
  X.col(3) << 1, 0, 0, 1, 0, 1, 0, 0;
  Eigen::VectorXd y(8);
  y << 0.5, 2.0, -1.0, 3.0, 2.5, 0.0, 1.0, -0.5;
  const PartitionTree tree;
  for (const std::vector<int>& features :
       {std::vector<int>{0, 1, 2, 3}, std::vector<int>{2}, std::vector<int>{3, 0}}) {
    for (const std::vector<int>& rows : {first_n(8), std::vector<int>{7, 1, 4, 2, 6}}) {
      expect_same_split(tree.evaluate_binary_splits(rows, X, features, y),
                        naive_binary(rows, X, features, y), "binary");
    }
  }
  // This split leaves the left side empty and is still reported as found, so the found flag alone
  // does not mean that a split can be applied.
  const SplitResult all_right = tree.evaluate_binary_splits(first_n(8), X, {2}, y);
  EXPECT_TRUE(all_right.found);
  EXPECT_EQ(all_right.gain, 0.0);
  EXPECT_TRUE(all_right.is_binary);
  EXPECT_EQ(all_right.bin, -1);
  expect_same_split(tree.evaluate_binary_splits(first_n(8), X, {}, y), SplitResult(), "none");
}

// ---- Growth ---------------------------------------------------------------

TEST(PartitionTreeBuild, EveryNodeMatchesTheNaiveSearchOnItsRows) {
  struct Case {
    const char* what;
    SplitStrategy strategy;
    int32_t random_state;
    bool preload_binner_edges;
    int d_bin;
    double holes = 0.0;
  };
  const std::vector<Case> cases = {
      {"best, own edges, binary columns", SplitStrategy::Best, 42, false, 2},
      {"random, own edges, binary columns", SplitStrategy::Random, 42, false, 2},
      {"random, negative random_state", SplitStrategy::Random, -7, false, 2},
      {"random, binner edges preloaded", SplitStrategy::Random, 3, true, 0},
      {"best, binner edges preloaded", SplitStrategy::Best, 3, true, 1},
      {"random, binner edges, holes", SplitStrategy::Random, 3, true, 0, 0.15},
      {"best, binner edges, holes", SplitStrategy::Best, 5, true, 1, 0.15},
  };
  for (const Case& c : cases) {
    const Mixed m = make_mixed(600, 4, c.d_bin, 16, 21, c.holes);
    PartitionTree tree = c.preload_binner_edges ? tree_with_edges_of(m.binner) : PartitionTree();
    const TreeConfig config = fixed_config(14, 10, 5, c.strategy, c.random_state, 16);
    const Eigen::VectorXi ids = tree.build(m.X, m.Xb, m.continuous, m.binary, m.y, config);
    SCOPED_TRACE(c.what);

    ASSERT_TRUE(tree.fitted);
    ASSERT_GT(tree.n_leaves, 4);
    EXPECT_LE(tree.n_leaves, 14);
    EXPECT_EQ(tree.n_features, m.X.cols());
    EXPECT_EQ(tree.binary_features, m.binary);
    EXPECT_EQ(tree.n_bins, 16);
    if (c.preload_binner_edges) {
      for (size_t k = 0; k < m.continuous.size(); ++k) {
        EXPECT_EQ(values_of(tree.bin_edges[k]), values_of(m.binner.edges[k]));
      }
    }

    const std::vector<std::vector<int>> rows = rows_per_node(tree, m.X);
    const std::vector<int> depth = depth_per_node(tree);
    std::vector<double> gains(static_cast<size_t>(m.X.cols()), 0.0);
    double total = 0.0;
    int next_leaf = 0;
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
      const TreeNode& node = tree.nodes[i];
      const std::vector<int>& r = rows[i];
      if (node.is_leaf) {
        // Pop order is node order, so leaf ids follow node indices.
        EXPECT_EQ(node.leaf_id, next_leaf++);
        double s = 0.0;
        for (const int row : r) s += m.y[row];
        EXPECT_EQ(node.value, s / static_cast<double>(r.size()));
        for (const int row : r) ASSERT_EQ(ids[row], node.leaf_id);
        continue;
      }
      EXPECT_EQ(node.right, node.left + 1);
      const SplitResult a =
          naive_continuous(r, m.Xb, m.continuous, m.y, tree.bin_edges, 10, c.strategy,
                           reference_seed(static_cast<int>(i), depth[i], c.random_state));
      const SplitResult b = naive_binary(r, m.X, m.binary, m.y);
      const SplitResult& want =
          a.found && (!b.found || b.gain <= a.gain + 1e-12 * std::abs(a.gain)) ? a : b;
      ASSERT_TRUE(want.found);
      EXPECT_EQ(node.feature, want.feature) << "node " << i;
      EXPECT_EQ(node.threshold, want.threshold) << "node " << i;
      EXPECT_EQ(node.is_binary_split, want.is_binary) << "node " << i;
      // Holes go where the search sent them; without any, NaN follows the
      // larger child (ties: right).
      const bool holes_here = std::any_of(
          r.begin(), r.end(), [&](int row) { return std::isnan(m.X(row, node.feature)); });
      const size_t n_left = rows[node.left].size();
      EXPECT_EQ(node.missing_left, holes_here ? want.missing_left : n_left > r.size() - n_left)
          << "node " << i;
      gains[want.feature] += want.gain;
      total += want.gain;
    }
    EXPECT_EQ(next_leaf, tree.n_leaves);
    ASSERT_GT(total, 0.0);
    double sum = 0.0;
    // A child's histograms got by subtraction from its parent's differ from its
    // own rows' sums in the last bits, and so do the gains.
    for (size_t f = 0; f < gains.size(); ++f) {
      EXPECT_NEAR(tree.feature_importances[f], gains[f] / total, 1e-12);
      sum += tree.feature_importances[f];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_EQ(tree.apply(m.X), ids);
  }
}

// So many columns and bins that the histograms kept for queued nodes reach their
// memory budget (600 columns x 257 slots, some 13 sets), so that nodes of the
// deeper levels fill their own: every split is still the best on the node's rows.
TEST(PartitionTreeBuild, WideTreeBeyondItsKeptHistogramsStillSplitsBest) {
  const Mixed m = make_mixed(2000, 600, 0, 255, 5);
  PartitionTree tree = tree_with_edges_of(m.binner);
  const TreeConfig config = fixed_config(64, 10, 6, SplitStrategy::Best, 1, 255);
  tree.build(m.X, m.Xb, m.continuous, m.binary, m.y, config);
  ASSERT_GT(tree.n_leaves, 20);
  const std::vector<std::vector<int>> rows = rows_per_node(tree, m.X);
  for (size_t i = 0; i < tree.nodes.size(); ++i) {
    const TreeNode& node = tree.nodes[i];
    if (node.is_leaf) continue;
    const SplitResult want = naive_continuous(rows[i], m.Xb, m.continuous, m.y, tree.bin_edges, 10,
                                              SplitStrategy::Best, 0);
    EXPECT_EQ(node.feature, want.feature) << "node " << i;
    EXPECT_EQ(node.threshold, want.threshold) << "node " << i;
  }
}

TEST(PartitionTreeBuild, LeafBudgetAndDepthTable) {
  Eigen::MatrixXd X(200, 1);
  Eigen::VectorXd y(200);
  for (int i = 0; i < 200; ++i) {
    X(i, 0) = i;
    y[i] = std::sin(0.05 * i) + 0.001 * i * i;
  }
  zelm::Binner binner;
  binner.fit(X, 32);
  const BinnedMatrix Xb = binner.transform(X);
  struct Case {
    int max_leaves;
    int max_depth;
    int leaves;
  };
  const std::vector<Case> cases = {
      {1, 10, 1},                          // 0 + 0 + 1 < 1 fails: the root stays a leaf
      {2, 10, 2},                          // only the root splits
      {3, 10, 3}, {5, 10, 5}, {16, 0, 1},  // depth 0: the root is a leaf
      {16, 1, 2}, {16, 2, 4}, {1000, 3, 8},
  };
  for (const Case& c : cases) {
    PartitionTree tree;
    const Eigen::VectorXi ids = tree.build(
        X, Xb, {0}, {}, y, fixed_config(c.max_leaves, 5, c.max_depth, SplitStrategy::Best));
    EXPECT_EQ(tree.n_leaves, c.leaves) << c.max_leaves << " leaves, depth " << c.max_depth;
    // Each split turns one leaf into an inner node with two leaves, so L leaves come with L - 1
    // inner nodes: 8 leaves make 15 nodes.
    EXPECT_EQ(tree.nodes.size(), static_cast<size_t>(2 * c.leaves - 1));
    EXPECT_EQ(ids.maxCoeff(), c.leaves - 1);
    EXPECT_EQ(ids.minCoeff(), 0);
  }
}

TEST(PartitionTreeBuild, LeavesAreNumberedBreadthFirst) {
  // A 20 x 20 grid; the target jumps by 10 across x0 = 0.5 and by 1 across
  // x1 = 0.5, so the root cuts x0 and both children cut x1.
  Eigen::MatrixXd X(400, 2);
  Eigen::VectorXd y(400);
  for (int i = 0; i < 400; ++i) {
    X(i, 0) = (i % 20) / 20.0 + 0.025;
    X(i, 1) = (i / 20) / 20.0 + 0.025;
    y[i] = 10.0 * (X(i, 0) > 0.5) + (X(i, 1) > 0.5);
  }
  zelm::Binner binner;
  binner.fit(X, 32);
  PartitionTree tree;
  const Eigen::VectorXi ids =
      tree.build(X, binner.transform(X), {0, 1}, {}, y, fixed_config(8, 5, 2, SplitStrategy::Best));
  ASSERT_EQ(tree.n_leaves, 4);
  ASSERT_EQ(tree.nodes.size(), 7u);
  // With half the rows on each side a jump of d gains 400 * 0.25 * d^2. That is 10000 for the jump
  // in x0 and 100 for the jump in x1, so the order of the cuts is not close.
  EXPECT_EQ(tree.nodes[0].feature, 0);
  EXPECT_EQ(tree.nodes[0].left, 1);
  EXPECT_EQ(tree.nodes[1].left, 3);
  EXPECT_EQ(tree.nodes[2].left, 5);
  for (const int child : {1, 2}) EXPECT_EQ(tree.nodes[child].feature, 1);
  for (int i = 0; i < 400; ++i) {
    const bool right0 = X(i, 0) > tree.nodes[0].threshold;
    const TreeNode& child = tree.nodes[right0 ? 2 : 1];
    const bool right1 = X(i, 1) > child.threshold;
    // The left child's leaves are nodes 3 and 4 with ids 0 and 1, the right child's are nodes 5
    // and 6 with ids 2 and 3. Row 19 has x0 = 0.975 and x1 = 0.025, so it goes right, then left,
    // and gets id 2.
    EXPECT_EQ(ids[i], 2 * right0 + right1) << "row " << i;
  }
}

TEST(PartitionTreeBuild, TargetUnitsChangeNoSplitAndScaleEveryValue) {
  // A constant target rounds gains to tiny values of either sign; at every scale
  // the same candidates must win and leaf values scale exactly.
  Mixed m = make_mixed(400, 3, 1, 16, 13);
  for (const bool constant : {false, true}) {
    const Eigen::VectorXd y = constant ? Eigen::VectorXd::Constant(400, 0.1) : m.y;
    PartitionTree reference = tree_with_edges_of(m.binner);
    const TreeConfig config = fixed_config(8, 5, 3, SplitStrategy::Random, 42, 16);
    reference.build(m.X, m.Xb, m.continuous, m.binary, y, config);
    for (const int k : {-70, -1, 1, 70}) {
      // A power of two changes only the exponent, so sums and leaf means scale without new
      // rounding and gains scale by its square. An absolute tolerance in the choice of candidates
      // would fail here, since at k = -70 the gains shrink by 2^140.
      const double factor = std::ldexp(1.0, k);
      PartitionTree tree = tree_with_edges_of(m.binner);
      tree.build(m.X, m.Xb, m.continuous, m.binary, y * factor, config);
      ASSERT_EQ(tree.nodes.size(), reference.nodes.size()) << "2^" << k;
      for (size_t i = 0; i < tree.nodes.size(); ++i) {
        EXPECT_EQ(tree.nodes[i].feature, reference.nodes[i].feature);
        EXPECT_EQ(tree.nodes[i].threshold, reference.nodes[i].threshold);
        EXPECT_EQ(tree.nodes[i].value, reference.nodes[i].value * factor);
      }
      EXPECT_EQ(tree.feature_importances, reference.feature_importances) << "2^" << k;
    }
  }
}

TEST(PartitionTreeBuild, AllZeroTargetStillSplitsWithZeroImportances) {
  const Mixed m = make_mixed(100, 3, 0, 16, 2);
  const Eigen::VectorXd zeros = Eigen::VectorXd::Zero(100);
  for (const SplitStrategy strategy : {SplitStrategy::Best, SplitStrategy::Random}) {
    // Every gain is 0, which beats the starting -1.
    PartitionTree tree = tree_with_edges_of(m.binner);
    tree.build(m.X, m.Xb, m.continuous, {}, zeros, fixed_config(8, 5, 2, strategy, 42, 16));
    EXPECT_FALSE(tree.nodes[0].is_leaf);
    EXPECT_GE(tree.n_leaves, 3);
    // The gains add up to 0, so dividing by their total would give NaN. The importances must stay
    // 0 although the tree did split.
    EXPECT_EQ(tree.feature_importances, Values(3, 0.0));
    for (const TreeNode& node : tree.nodes) EXPECT_EQ(node.value, 0.0);
  }
}

TEST(PartitionTreeBuild, AppliedSplitSendsLeftExactlyTheRowsScoredLeft) {
  // Cuts 24.5 49.5 73.5. Candidate j = 1 scores codes 0..1 on the left, a
  // perfect cut of this target, and is applied as x <= 49.5: the same rows.
  Eigen::MatrixXd X(100, 1);
  Eigen::VectorXd y(100);
  for (int i = 0; i < 100; ++i) {
    X(i, 0) = i;
    y[i] = i >= 50 ? 1.0 : 0.0;
  }
  zelm::Binner binner;
  binner.fit(X, 4);
  PartitionTree tree = tree_with_edges_of(binner);
  const Eigen::VectorXi ids = tree.build(X, binner.transform(X), {0}, {}, y,
                                         fixed_config(2, 1, 1, SplitStrategy::Best, 42, 4));
  ASSERT_EQ(tree.n_leaves, 2);
  EXPECT_EQ(tree.nodes[0].threshold, 49.5);
  EXPECT_EQ(tree.feature_importances, Values{1.0});
  EXPECT_EQ(ids[49], 0);
  EXPECT_EQ(ids[50], 1);
  EXPECT_EQ(tree.nodes[1].value, 0.0);
  EXPECT_EQ(tree.nodes[2].value, 1.0);
  EXPECT_EQ(values_of(tree.bin_edges[0]), (Values{24.5, 49.5, 73.5}));  // cache untouched
}

TEST(PartitionTreeBuild, TwoValuedAndFewValuedColumnsSplitBetweenTheirValues) {
  // A 0/1 flag, the same flag coded {-3, 7}, and five levels: the split falls
  // halfway between two values, and values between them go to the nearer one.
  struct Case {
    const char* what;
    Values levels;
    int cut_after;  // levels 0..cut_after carry y = 0, the rest y = 1
    double threshold;
  };
  const std::vector<Case> cases = {
      {"flag 0 / 1", {0, 1}, 0, 0.5},
      {"flag -3 / 7", {-3, 7}, 0, 2.0},
      {"levels 0..4, cut after 2", {0, 1, 2, 3, 4}, 2, 2.5},
  };
  for (const Case& c : cases) {
    const int n = 200;
    const int n_levels = static_cast<int>(c.levels.size());
    Eigen::MatrixXd X(n, 1);
    Eigen::VectorXd y(n);
    for (int i = 0; i < n; ++i) {
      // 7 shares no factor with 2 or 5, so the levels come up equally often: 100 rows each for a
      // flag and 40 each for the five levels.
      const int level = (i * 7) % n_levels;
      X(i, 0) = c.levels[level];
      y[i] = level > c.cut_after ? 1.0 : 0.0;
    }
    zelm::Binner binner;
    binner.fit(X, 32);
    PartitionTree tree = tree_with_edges_of(binner);
    tree.build(X, binner.transform(X), {0}, {}, y, fixed_config(2, 1, 1, SplitStrategy::Best));
    ASSERT_EQ(tree.n_leaves, 2) << c.what;
    EXPECT_EQ(tree.nodes[0].threshold, c.threshold) << c.what;
    EXPECT_EQ(tree.predict(X), y) << c.what;
    Eigen::MatrixXd between(2, 1);
    // These are the closest doubles on either side of the threshold. The lower one must get the
    // left value and the upper one the right value, which pins the cut to the last bit.
    between << std::nextafter(c.threshold, -1e9), std::nextafter(c.threshold, 1e9);
    EXPECT_EQ(tree.predict(between), (Eigen::VectorXd(2) << 0.0, 1.0).finished()) << c.what;
  }
}

TEST(PartitionTreeBuild, AppliedSplitBelowMinLeafMakesALeaf) {
  // Cuts set by hand that disagree with the codes: the only candidate scores 4
  // rows (code 0) left, valid for min leaf 3, but x <= 1.5 leaves a single row
  // on the right.
  Eigen::MatrixXd X(10, 1);
  X.col(0) << 0, 0, 0, 0, 1, 1, 1, 1, 1, 2;
  const Eigen::VectorXd y = X.col(0);
  BinnedMatrix Xb(10, 1);
  for (int i = 0; i < 10; ++i) Xb(i, 0) = X(i, 0) > 0 ? 1 : 0;
  struct Case {
    int min_leaf;
    int leaves;
  };
  // The applied cut puts 9 rows left and 1 right. Min leaf 3 refuses that although the scored
  // split of 4 and 6 was valid, and min leaf 1 accepts it. The size check therefore has to be made
  // again on the rows as they are really divided.
  for (const Case c : {Case{3, 1}, Case{1, 2}}) {
    PartitionTree tree;
    tree.bin_edges = {(Eigen::VectorXd(1) << 1.5).finished()};
    tree.bin_edges_features = {0};
    tree.bin_edges_ready = true;
    tree.build(X, Xb, {0}, {}, y, fixed_config(4, c.min_leaf, 1, SplitStrategy::Best));
    EXPECT_EQ(tree.n_leaves, c.leaves) << "min leaf " << c.min_leaf;
  }
}

TEST(PartitionTreeBuild, MissingValuesGoWhereTheirSplitLearnt) {
  // One stump on x = 0 .. 99 (y = 0 below 50, 1 from 50) with every tenth
  // value missing; where the holes go depends on their targets.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double hole_target;  // NaN: the holes keep the target of their row
    bool hole_left;
    double threshold;
  };
  const std::vector<Case> cases = {
      {"holes like the left side go left", 0.0, true, 49.5},
      {"holes like the right side go right", 1.0, false, 49.5},
      // Only the missingness carries the signal: present values left, holes right.
      {"missing or not", 5.0, false, std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Eigen::MatrixXd X(100, 1);
    Eigen::VectorXd y(100);
    for (int i = 0; i < 100; ++i) {
      const bool hole = i % 10 == 3;
      X(i, 0) = hole ? nan : i;
      y[i] = hole ? c.hole_target : (i < 50 ? 0.0 : 1.0);
    }
    // Clearing the present rows to 0 leaves a difference only between holes and values. The 10
    // holes sum to 50, so setting them apart gains 2500 / 10 - 2500 / 100 = 225, and no cut
    // between present values can do that.
    if (c.hole_target == 5.0) {
      for (int i = 0; i < 100; ++i) y[i] = std::isnan(X(i, 0)) ? 5.0 : 0.0;
    }
    zelm::Binner binner;
    binner.fit(X, 128);
    for (const SplitStrategy strategy : {SplitStrategy::Best, SplitStrategy::Random}) {
      PartitionTree tree = tree_with_edges_of(binner);
      const Eigen::VectorXi ids =
          tree.build(X, binner.transform(X), {0}, {}, y, fixed_config(2, 1, 1, strategy));
      ASSERT_EQ(tree.n_leaves, 2);
      EXPECT_EQ(tree.apply(X), ids);
      if (strategy == SplitStrategy::Random) continue;  // a random cut: only the routing holds
      EXPECT_EQ(tree.nodes[0].threshold, c.threshold);
      EXPECT_EQ(tree.nodes[0].missing_left, c.hole_left);
      const Eigen::MatrixXd hole = Eigen::MatrixXd::Constant(1, 1, nan);
      EXPECT_EQ(tree.apply(hole)[0], c.hole_left ? 0 : 1);
      // In each case the best split leaves both leaves with a single target value, so the leaf
      // that receives the holes predicts exactly their target.
      EXPECT_EQ(tree.predict(hole)[0], c.hole_target);
    }
  }
}

TEST(PartitionTreeBuild, WithoutHolesNaNFollowsTheLargerChild) {
  // Trained on complete rows, a split sends NaN to the child that received more
  // training rows; equal children send it right.
  struct Case {
    int cut_after;  // rows 0 .. cut_after - 1 have target 0, the rest 1
    bool nan_left;
  };
  for (const Case& c : std::vector<Case>{{70, true}, {30, false}, {50, false}}) {
    Eigen::MatrixXd X(100, 1);
    Eigen::VectorXd y(100);
    for (int i = 0; i < 100; ++i) {
      X(i, 0) = i;
      y[i] = i < c.cut_after ? 0.0 : 1.0;
    }
    zelm::Binner binner;
    binner.fit(X, 128);
    PartitionTree tree = tree_with_edges_of(binner);
    tree.build(X, binner.transform(X), {0}, {}, y, fixed_config(2, 1, 1, SplitStrategy::Best));
    ASSERT_EQ(tree.n_leaves, 2) << "cut after " << c.cut_after;
    // The left child must be strictly larger: 70 > 30 sends NaN left, while 30 > 70 and 50 > 50
    // are both false and send it right.
    EXPECT_EQ(tree.nodes[0].missing_left, c.nan_left) << "cut after " << c.cut_after;
    const Eigen::MatrixXd hole =
        Eigen::MatrixXd::Constant(1, 1, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(tree.apply(hole)[0], c.nan_left ? 0 : 1) << "cut after " << c.cut_after;
  }
}

TEST(PartitionTreeBuild, ContinuousWinsTiesWithBinary) {
  // Column 1 is the binary twin of a cut of column 0 (cuts 24.5 49.5 73.5).
  struct Case {
    const char* what;
    int cut;
    int feature;
    double threshold;
  };
  // At cut 50 both columns gain 25 and the continuous one stays. At cut 60 the flag gains 1600 /
  // 40 - 1600 / 100 = 24, while the best continuous cut, 49.5, reaches only 1600 / 50 - 16 = 16.
  for (const Case c : {Case{"same partition, equal gain: continuous", 50, 0, 49.5},
                       Case{"no continuous cut at 60: binary", 60, 1, 0.0}}) {
    Eigen::MatrixXd X(100, 2);
    Eigen::VectorXd y(100);
    for (int i = 0; i < 100; ++i) {
      X(i, 0) = i;
      X(i, 1) = i >= c.cut ? 1.0 : 0.0;
      y[i] = X(i, 1);
    }
    zelm::Binner binner;
    binner.fit(X.leftCols(1), 4);
    PartitionTree tree = tree_with_edges_of(binner);
    tree.build(X, binner.transform(X.leftCols(1)), {0}, {1}, y,
               fixed_config(2, 1, 1, SplitStrategy::Best, 42, 4));
    EXPECT_EQ(tree.nodes[0].feature, c.feature) << c.what;
    EXPECT_EQ(tree.nodes[0].threshold, c.threshold) << c.what;
    EXPECT_EQ(tree.nodes[0].is_binary_split, c.feature == 1) << c.what;
  }
}

TEST(PartitionTreeBuild, BinaryColumnAboveZeroEverywhereLeavesALeaf) {
  const Eigen::MatrixXd X = Eigen::MatrixXd::Ones(20, 1);
  Eigen::VectorXd y = Eigen::VectorXd::LinSpaced(20, 0.0, 1.0);
  PartitionTree tree;
  // The code matrix has rows but no columns, since there are no continuous features. The only
  // candidate is the split with an empty left side and gain 0, so the root must stay a leaf and
  // nothing is added to the importances.
  const Eigen::VectorXi ids =
      tree.build(X, BinnedMatrix(20, 0), {}, {0}, y, fixed_config(8, 2, 3, SplitStrategy::Best));
  EXPECT_EQ(tree.n_leaves, 1);
  EXPECT_EQ(ids, Eigen::VectorXi::Zero(20));
  EXPECT_EQ(tree.feature_importances, Values{0.0});
}

TEST(PartitionTreeBuild, RandomIsReproducibleAndSeedMovesOnlyThresholds) {
  const Mixed m = make_mixed(1000, 4, 0, 64, 8);
  const auto build = [&](int32_t random_state) {
    PartitionTree tree = tree_with_edges_of(m.binner);
    tree.build(m.X, m.Xb, m.continuous, {}, m.y,
               fixed_config(16, 5, 3, SplitStrategy::Random, random_state, 64));
    return tree;
  };
  const PartitionTree a = build(42);
  const PartitionTree b = build(42);
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    EXPECT_EQ(a.nodes[i].feature, b.nodes[i].feature);
    EXPECT_EQ(a.nodes[i].threshold, b.nodes[i].threshold);
    EXPECT_EQ(a.nodes[i].leaf_id, b.nodes[i].leaf_id);
    EXPECT_EQ(a.nodes[i].value, b.nodes[i].value);
  }
  EXPECT_EQ(a.feature_importances, b.feature_importances);
  EXPECT_EQ(a.apply(m.X), b.apply(m.X));

  int differing = 0;
  // By the seed rule of the twins 42 and 43 differ only in the lowest bit, which is set anyway, so
  // they draw the same cuts. The differences are therefore summed over several seeds and not
  // demanded of each one.
  for (int32_t rs = 43; rs < 48; ++rs) {
    const PartitionTree other = build(rs);
    EXPECT_EQ(other.n_leaves, 8);  // full depth-3 tree whatever the seed
    // The loop indexes both trees with the same i. That holds because each one is a full tree of
    // depth 3 and so has 15 nodes in the same layout.
    for (size_t i = 0; i < other.nodes.size(); ++i) {
      EXPECT_EQ(other.nodes[i].is_leaf, a.nodes[i].is_leaf);
      EXPECT_EQ(other.nodes[i].leaf_id, a.nodes[i].leaf_id);
      differing += other.nodes[i].threshold != a.nodes[i].threshold ? 1 : 0;
    }
  }
  EXPECT_GT(differing, 0);
}

TEST(PartitionTreeBuild, OwnCutsAreTheBinnersTable) {
  // Without a preloaded cache the tree cuts each column as a Binner with the
  // same bin count does, so codes from such a binner and its cuts agree.
  struct Case {
    Values column;
    int n_bins;
  };
  const std::vector<Case> cases = {
      {{5, 1, 1, 3, 3, 3, 2}, 2},
      {{5, 1, 1, 3, 3, 3, 2}, 4},
      {{5, 4, 3, 2, 1, 0}, 2},
      {{4, 4, 4}, 8},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 3},
  };
  for (const Case& c : cases) {
    const Eigen::Index n = static_cast<Eigen::Index>(c.column.size());
    const Eigen::MatrixXd X = Eigen::Map<const Eigen::VectorXd>(c.column.data(), n);
    zelm::Binner binner;
    binner.fit(X, c.n_bins);
    PartitionTree tree;
    // Depth 0 keeps the root a leaf, yet the cuts are still made and cached. The codes are never
    // used for a split, so zeros will do.
    tree.build(X, BinnedMatrix::Zero(n, 1), {0}, {}, Eigen::VectorXd::Zero(n),
               fixed_config(4, 1, 0, SplitStrategy::Best, 42, c.n_bins));
    ASSERT_TRUE(tree.bin_edges_ready);
    EXPECT_EQ(tree.bin_edges_features, std::vector<int>{0});
    EXPECT_EQ(values_of(tree.bin_edges[0]), values_of(binner.edges[0]));
  }
}

TEST(PartitionTreeBuild, RebuildKeepsTheEdgeCacheOnlyForTheSameFeatureList) {
  const Mixed first = make_mixed(200, 3, 0, 16, 1);
  const Mixed second = make_mixed(150, 3, 1, 16, 2);
  const TreeConfig config = fixed_config(8, 5, 3, SplitStrategy::Best);
  PartitionTree tree;
  tree.build(first.X, first.Xb, {0, 1, 2}, {}, first.y, config);
  const std::vector<Eigen::VectorXd> cached = tree.bin_edges;

  // The list of continuous features is the same, so the cuts of the first data set stay although
  // the rows are new. The feature count, importances and binary columns must follow the second
  // build.
  const Eigen::VectorXi ids = tree.build(second.X, second.Xb, {0, 1, 2}, {3}, second.y, config);
  ASSERT_EQ(tree.bin_edges.size(), 3u);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(values_of(tree.bin_edges[k]), values_of(cached[k]));
  EXPECT_EQ(ids.size(), 150);
  EXPECT_EQ(tree.n_features, 4);
  EXPECT_EQ(tree.feature_importances.size(), 4u);
  EXPECT_EQ(tree.binary_features, std::vector<int>{3});

  BinnedMatrix one_column = second.Xb.rightCols(1);
  // A different feature list discards the cache, and the new cuts come from column 2 of the second
  // data set with the config's default of 32 bins. The codes were made with 16 bins, so only the
  // cuts are checked after this build.
  tree.build(second.X, one_column, {2}, {}, second.y, config);
  EXPECT_EQ(tree.bin_edges_features, std::vector<int>{2});
  ASSERT_EQ(tree.bin_edges.size(), 1u);
  zelm::Binner own;
  own.fit(second.X.col(2), 32);
  EXPECT_EQ(values_of(tree.bin_edges[0]), values_of(own.edges[0]));
}

TEST(PartitionTreeBuild, TinyAndEmptyInputsGiveOneLeaf) {
  Eigen::MatrixXd X(9, 1);
  X.col(0) << 3, 1, 4, 1, 5, 9, 2, 6, 5;
  Eigen::VectorXd y(9);
  y << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  zelm::Binner binner;
  binner.fit(X, 4);
  PartitionTree tree;
  const Eigen::VectorXi ids =
      tree.build(X, binner.transform(X), {0}, {}, y, fixed_config(8, 5, 3, SplitStrategy::Best));
  EXPECT_EQ(tree.nodes.size(), 1u);  // 9 rows < 2 * min leaf
  EXPECT_EQ(tree.n_leaves, 1);
  EXPECT_EQ(tree.nodes[0].leaf_id, 0);
  EXPECT_EQ(tree.nodes[0].value, 5.0);
  EXPECT_EQ(ids, Eigen::VectorXi::Zero(9));
  EXPECT_EQ(tree.apply(X), Eigen::VectorXi::Zero(9));
  // The vector starts with 3 entries for 9 rows, so predict_into has to resize its output and
  // cannot rely on the caller for the length.
  Eigen::VectorXd out(3);
  tree.predict_into(X, out);
  EXPECT_EQ(out, Eigen::VectorXd::Constant(9, 5.0));
  EXPECT_EQ(tree.predict(X.topRows(2)), Eigen::VectorXd::Constant(2, 5.0));

  PartitionTree empty;
  const Eigen::VectorXi none =
      empty.build(Eigen::MatrixXd(0, 2), BinnedMatrix(0, 2), {0, 1}, {}, Eigen::VectorXd(0),
                  fixed_config(8, 1, 3, SplitStrategy::Best));
  EXPECT_EQ(none.size(), 0);
  EXPECT_EQ(empty.n_leaves, 1);
  // A leaf without rows has no mean, so its value is set to 0 where 0 / 0 would give NaN.
  EXPECT_EQ(empty.nodes[0].value, 0.0);
  EXPECT_TRUE(empty.bin_edges[0].size() == 0);
}

TEST(PartitionTreeBuild, ErrorsBeforeBuildAndANegativeLeafBudget) {
  const PartitionTree tree;
  const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(2, 1);
  Eigen::VectorXd out;
  expect_throw_with<std::runtime_error>([&] { tree.apply(X); }, "PartitionTree not fitted");
  expect_throw_with<std::runtime_error>([&] { tree.predict(X); }, "PartitionTree not fitted");
  expect_throw_with<std::runtime_error>([&] { tree.predict_into(X, out); },
                                        "PartitionTree not fitted");

  // A rejected rebuild leaves the fitted tree answering as before.
  Eigen::MatrixXd Z(40, 1);
  for (int i = 0; i < 40; ++i) Z(i, 0) = i;
  const Eigen::VectorXd y = Z.col(0);
  zelm::Binner binner;
  binner.fit(Z, 8);
  PartitionTree fitted;
  fitted.build(Z, binner.transform(Z), {0}, {}, y, fixed_config(4, 5, 2, SplitStrategy::Best));
  const Eigen::VectorXd before = fitted.predict(Z);
  const size_t node_count = fitted.nodes.size();
  ASSERT_GT(node_count, 1u);
  // The budget has to be rejected before the old nodes are touched. If build cleared the tree
  // first, the two checks below would meet an empty or half-built tree.
  EXPECT_THROW(
      fitted.build(Z, binner.transform(Z), {0}, {}, y, fixed_config(-1, 5, 2, SplitStrategy::Best)),
      std::length_error);
  EXPECT_EQ(fitted.predict(Z), before);
  EXPECT_EQ(fitted.nodes.size(), node_count);
}

}  // namespace
