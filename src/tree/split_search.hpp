// The split of a node: from its histograms for binned (continuous) columns, from
// the raw values (x <= 0 left) for binary ones. Best keeps the first of equal
// gains in column order, then candidate order; a continuous split wins a tie
// with a binary one. Where a node's rows have holes in a column, each cut is
// scored with the holes right, then left (ties keep them right), and one more
// candidate sends every present value left and the holes right.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "tree/constraints.hpp"
#include "tree/histograms.hpp"
#include "tree/row_partition.hpp"
#include "tree/tree_config.hpp"

namespace zelm {

struct SplitResult {
  bool found = false;
  int32_t feature = -1;
  double threshold = 0.0;
  bool is_binary = false;
  double gain = -1.0;
  int32_t bin = -1;
  bool missing_left = false;
  // A split on a categorical column: the codes sent left and the codes the
  // node's rows have, as bit sets (see TreeNode). Empty for a threshold split.
  std::vector<uint32_t> left_categories;
  std::vector<uint32_t> seen_categories;

  bool is_categorical() const { return !left_categories.empty(); }
};

// What makes a candidate valid, and how it is scored: each side keeps min_leaf
// rows and, when min_hessian is positive, a hessian sum of at least min_hessian;
// l2 is added to every hessian sum of the gain.
struct SplitRules {
  int min_leaf = 1;
  double min_hessian = 0.0;
  double l2 = 0.0;
  SplitStrategy strategy = SplitStrategy::Best;
  // A node under constraints (null: none, and the plain gain): candidates are
  // scored by bounded_gain in the direction of their position.
  const NodeLimits* limits = nullptr;
  int8_t direction = 0;
};

SplitRules split_rules(const TreeConfig& config);

// Decrease of the regularised second-order loss when the rows of `left` go
// left: G_L^2 / (H_L + l2) + G_R^2 / (H_R + l2) - G^2 / (H + l2), where a side
// without hessian (and no l2) scores 0. With unit hessians and l2 = 0 it is the
// decrease of the weighted sum of squared deviations of the targets.
double split_gain(const NodeTotals& totals, const NodeTotals& left, double l2);

// The gain of a split under node bounds [lower, upper]: each side's value is
// clipped to the bounds and scored by the second-order objective 2 S v - (H +
// l2) v^2 it reaches there (S^2 / (H + l2) when unclipped). A split whose side
// values run against `direction` (+1: left <= right, -1: left >= right) has
// gain -infinity, so no search takes it.
double bounded_gain(const NodeTotals& totals, const NodeTotals& left, double l2, int8_t direction,
                    double lower, double upper);

// The totals of a node's rows with one more slot's rows added, lane by lane.
NodeTotals with(NodeTotals left, const Slot& slot);

// Whether the left side `left` and the rest of the node may both be sides.
bool fits(const NodeTotals& totals, const NodeTotals& left, const SplitRules& rules);

// True when a candidate of this gain replaces `best`: by more than rounding
// (a share of 1e-12 of best's gain), so that candidates whose gains are equal
// but for rounding keep the first of them.
bool beats(double gain, const SplitResult& best);

// Seed of the Random strategy's stream at a node.
uint64_t node_seed(int node, int depth, int32_t random_state);

// Position k of the histograms holds the codes of column features[k], cut at
// edges[k]. Candidate j sends codes 0..j left and is applied as x <= edges[k][j];
// where the rows have holes, candidate E = edges[k].size() sends every present
// code left. A candidate must leave what the rules ask on each side. Random
// scores one valid candidate per position, drawn from the MMIX stream started
// at seed | 1. With rules.limits, positions it does not allow are passed over
// (and draw nothing). categories: per position, its number of categories when the
// column is categorical (see categorical_split.hpp; Random draws one prefix of
// its sorted categories from the same stream), else 0; empty when none is.
SplitResult choose_continuous_split(const Histograms& histograms, const NodeTotals& totals,
                                    const std::vector<int>& features,
                                    const std::vector<Eigen::VectorXd>& edges,
                                    const SplitRules& rules, uint64_t seed,
                                    const std::vector<int32_t>& categories = {});

// x <= 0 goes left; no minimum leaf size or hessian is applied here. weights and
// hessians: one per row, or null for unit ones.
SplitResult best_binary_split(RowSpan rows, const Eigen::Ref<const Eigen::MatrixXd>& X,
                              const std::vector<int>& binary_features,
                              const Eigen::Ref<const Eigen::VectorXd>& y, const double* weights,
                              const double* hessians, double l2);

}  // namespace zelm
