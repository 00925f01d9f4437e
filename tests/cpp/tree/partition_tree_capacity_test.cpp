// The node reservation of PartitionTree::build stays within what growth can
// fill, however large the leaf budget, and never changes the tree.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "tree/binner.hpp"
#include "tree/partition_tree.hpp"

namespace {

using zelm::PartitionTree;
using zelm::SplitStrategy;
using zelm::TreeConfig;

TreeConfig fixed(int max_leaves, int min_leaf, int max_depth) {
  TreeConfig c;
  c.max_leaves = max_leaves;
  c.min_samples_leaf = min_leaf;
  c.max_depth = max_depth;
  c.n_bins = 16;
  c.split_strategy = SplitStrategy::Best;
  return c;
}

struct Fixture {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  zelm::BinnedMatrix Xb;
  explicit Fixture(int n) : X(n, 2), y(n) {
    for (int i = 0; i < n; ++i) {
      X(i, 0) = i;
      X(i, 1) = (i * 7) % 5;
      y[i] = (i % 3) + 0.1 * i;
    }
    zelm::Binner binner;
    binner.fit(X, 16);
    Xb = binner.transform(X);
  }
  PartitionTree build(const TreeConfig& c) const {
    PartitionTree tree;
    tree.build(X, Xb, {0, 1}, {}, y, c);
    return tree;
  }
};

TEST(PartitionTreeCapacity, HugeBudgetsReserveOnlyWhatRowsAndDepthAllow) {
  const Fixture f(30);
  struct Case {
    int max_leaves, min_leaf, max_depth;
    size_t most;  // upper bound on the capacity of the grown node array
  };
  const Case cases[] = {
      {std::numeric_limits<int>::max(), 1, 29, 60},  // rows bound: 2 n
      {std::numeric_limits<int>::max(), 1, 2, 8},    // depth bound: 2^(D + 1)
      {1 << 30, 3, 12, 60},
      {std::numeric_limits<int>::max(), 1, -1, 1},  // a negative depth grows the root only
      {16, 1, 29, 32},                              // the budget itself: 2 x max leaves
  };
  for (const Case& c : cases) {
    const PartitionTree tree = f.build(fixed(c.max_leaves, c.min_leaf, c.max_depth));
    EXPECT_LE(tree.nodes.capacity(), c.most) << c.max_leaves << " " << c.max_depth;
    EXPECT_LE(tree.nodes.size(), tree.nodes.capacity());
  }
}

TEST(PartitionTreeCapacity, SameTreeWhateverTheBudgetBeyondTheRows) {
  const Fixture f(50);
  // With min leaf 1 and depth 6 no tree of 50 rows can use more than 50 leaves,
  // so any larger budget grows the same tree.
  const PartitionTree small = f.build(fixed(64, 1, 6));
  const PartitionTree huge = f.build(fixed(std::numeric_limits<int>::max(), 1, 6));
  ASSERT_EQ(small.nodes.size(), huge.nodes.size());
  for (size_t i = 0; i < small.nodes.size(); ++i) {
    EXPECT_EQ(small.nodes[i].feature, huge.nodes[i].feature);
    EXPECT_EQ(small.nodes[i].threshold, huge.nodes[i].threshold);
    EXPECT_EQ(small.nodes[i].value, huge.nodes[i].value);
    EXPECT_EQ(small.nodes[i].leaf_id, huge.nodes[i].leaf_id);
  }
  EXPECT_EQ(small.predict(f.X), huge.predict(f.X));
}

TEST(PartitionTreeCapacity, NegativeBudgetStillFailsAsALengthError) {
  const Fixture f(10);
  EXPECT_THROW(f.build(fixed(-1, 1, 3)), std::length_error);
  EXPECT_THROW(f.build(fixed(std::numeric_limits<int>::min(), 1, 3)), std::length_error);
}

}  // namespace
