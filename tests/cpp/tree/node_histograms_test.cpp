// Histograms summed block by block against one node's own: rows split into blocks
// and added back in block order give the slots and the split of the rows taken
// together (integer gradients, so that every sum is exact whatever its order), and
// rows of nodes not asked for, or of no node, are in no sum.
#include "tree/node_histograms.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tree/binner.hpp"
#include "tree/tree_config.hpp"

namespace zelm {
namespace {

struct Rows {
  Eigen::MatrixXd X;
  BinnedMatrix Xb;
  Eigen::VectorXd g;
  std::vector<Eigen::VectorXd> edges;
};

Rows make_rows(int n, int d) {
  Rows r;
  r.X.resize(n, d);
  r.g.resize(n);
  uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((state >> 33) % 1000);
  };
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < d; ++j) r.X(i, j) = next() / 10.0;
    r.g[i] = static_cast<double>(next() % 21 - 10);  // integers: exact sums in any order
  }
  r.X(3, 1) = std::numeric_limits<double>::quiet_NaN();
  Binner binner;
  binner.fit(r.X, 16);
  r.edges = binner.edges;
  r.Xb = binner.transform(r.X);
  return r;
}

TEST(NodeHistograms, BlocksAddedInOrderGiveTheNodesSlotsAndSplit) {
  const Rows r = make_rows(600, 3);
  const int slots = block_slots(16, r.edges);
  const std::size_t positions = 3;
  const std::size_t node_doubles = positions * static_cast<std::size_t>(slots) * 4;
  // Two nodes (5 and 9), rows alternating, and every tenth row in none.
  Eigen::VectorXi node_of_row(600);
  for (int i = 0; i < 600; ++i) node_of_row[i] = i % 10 == 0 ? -1 : (i % 2 ? 5 : 9);
  const std::vector<int> nodes = {5, 9};
  std::vector<double> summed(2 * node_doubles, 0.0), totals(8, 0.0);
  for (const auto& [first, count] : {std::pair{0, 250}, std::pair{250, 350}}) {
    std::vector<double> h(2 * node_doubles), t(8);
    fill_block_histograms(r.Xb.middleRows(first, count), r.g.segment(first, count), nullptr,
                          nullptr, node_of_row.segment(first, count), nodes, {1, 1}, slots,
                          h.data(), t.data());
    for (std::size_t i = 0; i < h.size(); ++i) summed[i] += h[i];
    for (std::size_t i = 0; i < t.size(); ++i) totals[i] += t[i];
  }
  std::vector<int> rows_of_5;
  for (int i = 0; i < 600; ++i) {
    if (node_of_row[i] == 5) rows_of_5.push_back(i);
  }
  Histograms own(positions, slots);
  const NodeTotals own_totals = own.fill(span_of(rows_of_5), r.Xb, r.g, nullptr, nullptr);
  for (std::size_t k = 0; k < positions; ++k) {
    for (int c = 0; c < slots; ++c) {
      for (int lane = 0; lane < 4; ++lane) {
        EXPECT_EQ(summed[(k * slots + c) * 4 + lane], own.position(k)[c].lanes[lane]);
      }
    }
  }
  EXPECT_EQ(totals[0], static_cast<double>(own_totals.n));
  EXPECT_EQ(totals[2], own_totals.sum);
  NodeTotals t;
  t.n = static_cast<int64_t>(totals[0]);
  t.weight = totals[1];
  t.sum = totals[2];
  t.hessian = totals[3];
  TreeConfig config;
  config.min_samples_leaf = 10;
  config.split_strategy = SplitStrategy::Random;
  const std::vector<int> features = {0, 1, 2};
  const SplitRules rules = split_rules(config);
  for (const uint64_t seed : {uint64_t{1}, uint64_t{77}, uint64_t{1} << 40}) {
    const SplitResult blocks =
        split_of_slots(summed.data(), positions, slots, t, features, r.edges, rules, seed);
    const SplitResult whole =
        choose_continuous_split(own, own_totals, features, r.edges, rules, seed);
    ASSERT_TRUE(whole.found);
    EXPECT_EQ(blocks.feature, whole.feature);
    EXPECT_EQ(blocks.bin, whole.bin);
    EXPECT_EQ(blocks.gain, whole.gain);
    EXPECT_EQ(blocks.missing_left, whole.missing_left);
  }
  // A node asked for without histograms gets its totals and zero slots.
  std::vector<double> h(2 * node_doubles, 1.0), tot(8);
  fill_block_histograms(r.Xb, r.g, nullptr, nullptr, node_of_row, nodes, {0, 1}, slots, h.data(),
                        tot.data());
  for (std::size_t i = 0; i < node_doubles; ++i) ASSERT_EQ(h[i], 0.0);
  EXPECT_EQ(tot[0], totals[0]);
}

TEST(NodeHistograms, RowsOfNodesKeepRowOrderAndSkipOtherNodes) {
  const Eigen::VectorXi node_of_row = (Eigen::VectorXi(7) << 2, -1, 4, 2, 7, 4, 2).finished();
  const std::vector<std::vector<int>> rows = rows_of_nodes(node_of_row, {4, 2});
  EXPECT_EQ(rows[0], (std::vector<int>{2, 5}));
  EXPECT_EQ(rows[1], (std::vector<int>{0, 3, 6}));
  EXPECT_THROW(rows_of_nodes(node_of_row, {-1}), std::invalid_argument);
}

}  // namespace
}  // namespace zelm
