// Constraints a boosting tree grows under, and their bookkeeping per node.
//
// Monotonic: a column marked +1 (-1) may only raise (lower) the tree's output
// as it grows. Each node carries bounds on the values below it; a split on a
// marked column is refused when its sides' values run the wrong way, and
// otherwise hands the midpoint of the two values to its children as the upper
// bound of one and the lower bound of the other, so every leaf on one side
// stays on its side of every leaf on the other. Leaf values are clipped to
// their bounds; leaves renewed after growth (medians, quantiles) are settled
// again by settle_monotonic.
//
// Interaction: columns may share a root-to-leaf path only when some group holds
// them all. A node keeps the groups that hold every column split on above it;
// its split may use any column of those groups. Columns in no group form one
// more group together, so a constraint never forbids a column outright.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "tree/tree_node.hpp"

namespace zelm {

struct TreeConstraints {
  // One entry per column of X: +1 increasing, -1 decreasing, 0 free; empty: none.
  std::vector<int8_t> monotonic;
  // Groups of column indices; empty: any columns may interact.
  std::vector<std::vector<int>> interaction_groups;

  bool has_monotonic() const;
  bool has_interactions() const { return !interaction_groups.empty(); }
};

// Throws std::invalid_argument unless every entry fits a fit on n_columns columns.
void check_constraints(const TreeConstraints& c, Eigen::Index n_columns);

// The groups with the columns of no group added as one more group.
std::vector<std::vector<int>> completed_groups(const std::vector<std::vector<int>>& groups,
                                               Eigen::Index n_columns);

// What the split search of one node may use: which positions of the column
// list, which direction each one's split must run, and the bounds on values.
struct NodeLimits {
  const std::vector<char>* allowed = nullptr;      // per position; null: all
  const std::vector<int8_t>* direction = nullptr;  // per position; null: none
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();

  bool allows(std::size_t k) const { return allowed == nullptr || (*allowed)[k] != 0; }
  int8_t direction_of(std::size_t k) const { return direction ? (*direction)[k] : int8_t{0}; }
};

// The constraints of one tree as it grows, node by node (by node index): the
// interaction groups each node may still use and the bounds on its values.
// Inactive (and free of cost) without constraints.
class NodeConstraints {
 public:
  // c: null or the tree's constraints; continuous: the columns of the split
  // search's positions; capacity: the most nodes the tree may hold.
  NodeConstraints(const TreeConstraints* c, const std::vector<int>& continuous,
                  Eigen::Index n_columns, std::size_t capacity);

  bool active() const { return active_; }
  // What node's split search may use; null when inactive.
  const NodeLimits* limits(int node);
  // Direction (+1, -1, 0) a split on column must run.
  int8_t direction_of_column(int column) const;
  // Hands node's groups and bounds to its children left and left + 1, after a
  // split on column whose sides' values are left_value and right_value (read
  // only when the column is monotonic).
  void split(int node, int column, int left, double left_value, double right_value);
  // value clipped to node's bounds.
  double clip(int node, double value) const;
  double lower(int node) const { return bounds_.empty() ? -kInf : bounds_[index(node)].first; }
  double upper(int node) const { return bounds_.empty() ? kInf : bounds_[index(node)].second; }

 private:
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  static std::size_t index(int node) { return static_cast<std::size_t>(node); }

  bool active_ = false;
  const TreeConstraints* constraints_ = nullptr;
  const std::vector<int>* continuous_ = nullptr;
  // The completed groups and which columns each holds; by node, the groups it
  // may use and its bounds; by position, the direction and what a node allows.
  std::vector<std::vector<char>> group_has_;
  std::vector<std::vector<int>> node_groups_;
  std::vector<std::pair<double, double>> bounds_;
  std::vector<int8_t> direction_;
  std::vector<char> allowed_;
  NodeLimits limits_;
};

// The Newton value sum / (hessian + l2) of a side, clipped to [lower, upper]; 0
// with nothing to divide by.
double bounded_value(double sum, double hessian, double l2, double lower, double upper);

// Clips the leaf values of a grown tree (nodes: children after their parents)
// so that its output is monotonic along every marked column: at each split on
// one, the leaves below the two children are parted at the midpoint between
// the nearest values of the two sides, narrowed by the bounds of the splits
// above. Leaves that already keep every constraint do not change.
void settle_monotonic(std::vector<TreeNode>& nodes, const std::vector<int8_t>& monotonic);

}  // namespace zelm
