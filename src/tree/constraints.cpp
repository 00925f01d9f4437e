/*
 * Checks the constraints a tree is grown under, tracks them node by node during growth, and
 * adjusts leaf values once the tree is grown. check_constraints has to accept the input first,
 * because the later functions index by column without a range check. NodeConstraints works from
 * the root down: limits tells the split search what a node may use, and split fills in the
 * children's groups and bounds, so it must run before anything is asked about those children.
 * settle_monotonic uses none of that state and needs only the finished nodes.
 */
#include "tree/constraints.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

namespace zelm {

// A list of zeros counts as no constraint, so {0, 0, 0} alone leaves NodeConstraints inactive.
bool TreeConstraints::has_monotonic() const {
  return std::any_of(monotonic.begin(), monotonic.end(), [](int8_t c) { return c != 0; });
}

void check_constraints(const TreeConstraints& c, Eigen::Index n_columns) {
  if (!c.monotonic.empty() && static_cast<Eigen::Index>(c.monotonic.size()) != n_columns) {
    throw std::invalid_argument("monotonic_cst has " + std::to_string(c.monotonic.size()) +
                                " entries but X has " + std::to_string(n_columns) + " columns");
  }
  for (const int8_t m : c.monotonic) {
    if (m < -1 || m > 1) {
      throw std::invalid_argument("monotonic_cst must hold -1, 0 or 1; got " + std::to_string(m));
    }
  }
  // Groups may overlap, repeat a column or be empty; only the column range is checked.
  for (const std::vector<int>& group : c.interaction_groups) {
    for (const int j : group) {
      if (j < 0 || j >= n_columns) {
        throw std::invalid_argument("interaction_cst names column " + std::to_string(j) +
                                    " but X has " + std::to_string(n_columns) + " columns");
      }
    }
  }
}

// With 5 columns, {{0, 1}, {1, 2}} gains the group {3, 4}. Without any groups the result is one
// group of all columns.
std::vector<std::vector<int>> completed_groups(const std::vector<std::vector<int>>& groups,
                                               Eigen::Index n_columns) {
  std::vector<char> listed(static_cast<std::size_t>(n_columns), 0);
  for (const std::vector<int>& group : groups) {
    for (const int j : group) listed[static_cast<std::size_t>(j)] = 1;
  }
  std::vector<std::vector<int>> all = groups;
  std::vector<int> rest;
  for (Eigen::Index j = 0; j < n_columns; ++j) {
    if (!listed[static_cast<std::size_t>(j)]) rest.push_back(static_cast<int>(j));
  }
  if (!rest.empty()) all.push_back(std::move(rest));
  return all;
}

NodeConstraints::NodeConstraints(const TreeConstraints* c, const std::vector<int>& continuous,
                                 Eigen::Index n_columns, std::size_t capacity) {
  // Only the addresses of c and continuous are kept, so both must outlive this object.
  if (c == nullptr || (!c->has_monotonic() && !c->has_interactions())) return;
  active_ = true;
  constraints_ = c;
  continuous_ = &continuous;
  // The root's slot must exist even for a capacity of 0, since node_groups_[0] is written below.
  capacity = std::max<std::size_t>(capacity, 1);
  const std::size_t positions = continuous.size();
  if (c->has_monotonic()) {
    // Indexed by position in continuous, not by column: with continuous = {2, 5}, column 5's
    // direction lands in direction_[1].
    direction_.resize(positions);
    for (std::size_t k = 0; k < positions; ++k) {
      direction_[k] = c->monotonic[static_cast<std::size_t>(continuous[k])];
    }
    limits_.direction = &direction_;
    bounds_.assign(capacity, {-kInf, kInf});
  }
  if (c->has_interactions()) {
    const std::vector<std::vector<int>> groups = completed_groups(c->interaction_groups, n_columns);
    group_has_.assign(groups.size(), std::vector<char>(static_cast<std::size_t>(n_columns), 0));
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (const int j : groups[g]) group_has_[g][static_cast<std::size_t>(j)] = 1;
    }
    node_groups_.assign(capacity, {});
    node_groups_[0].resize(groups.size());
    std::iota(node_groups_[0].begin(), node_groups_[0].end(), 0);
    allowed_.assign(positions, 0);
    limits_.allowed = &allowed_;
  }
}

// Returns the same object on every active call, overwritten by the next one, so a caller must
// finish with one node's limits before asking for another's. A column is allowed when at least one
// of the node's groups holds it: with groups {0, 1} and {1, 2}, a split on 1 leaves 0, 1 and 2
// open below, a split on 0 only 0 and 1.
const NodeLimits* NodeConstraints::limits(int node) {
  if (!active_) return nullptr;
  limits_.lower = lower(node);
  limits_.upper = upper(node);
  if (!group_has_.empty()) {
    for (std::size_t k = 0; k < continuous_->size(); ++k) {
      const auto column = static_cast<std::size_t>((*continuous_)[k]);
      char allowed = 0;
      for (const int g : node_groups_[index(node)]) {
        allowed |= group_has_[static_cast<std::size_t>(g)][column];
      }
      allowed_[k] = allowed;
    }
  }
  return &limits_;
}

int8_t NodeConstraints::direction_of_column(int column) const {
  if (!active_ || constraints_->monotonic.empty()) return 0;
  return constraints_->monotonic[static_cast<std::size_t>(column)];
}

void NodeConstraints::split(int node, int column, int left, double left_value, double right_value) {
  if (!active_) return;
  const std::size_t l = index(left);
  if (!group_has_.empty()) {
    std::vector<int> kept;
    for (const int g : node_groups_[index(node)]) {
      if (group_has_[static_cast<std::size_t>(g)][static_cast<std::size_t>(column)]) {
        kept.push_back(g);
      }
    }
    node_groups_[l] = kept;
    node_groups_[l + 1] = std::move(kept);
  }
  // Empty when only interaction groups are active; the children then need nothing more.
  if (bounds_.empty()) return;
  const auto [lo, hi] = bounds_[index(node)];
  bounds_[l] = bounds_[l + 1] = {lo, hi};
  const int8_t direction = direction_of_column(column);
  if (direction == 0) return;
  // Every leaf below the left child stays on its side of the midpoint, every
  // leaf below the right child on the other.
  const double middle = (left_value + right_value) / 2.0;
  // With direction +1 and side values 1 and 3, the left child is capped at 2 and the right starts
  // at 2. Both values must lie within the node's own bounds: the midpoint then does too, and no
  // child gets a lower bound above its upper one, which std::clamp requires.
  if (direction > 0) {
    bounds_[l].second = middle;
    bounds_[l + 1].first = middle;
  } else {
    bounds_[l].first = middle;
    bounds_[l + 1].second = middle;
  }
}

double NodeConstraints::clip(int node, double value) const {
  if (bounds_.empty()) return value;
  return std::clamp(value, lower(node), upper(node));
}

// The fallback 0 is clamped as well, so bounds [0.5, 2] turn it into 0.5.
double bounded_value(double sum, double hessian, double l2, double lower, double upper) {
  const double denominator = hessian + l2;
  const double value = denominator > 0.0 ? sum / denominator : 0.0;
  return std::clamp(value, lower, upper);
}

void settle_monotonic(std::vector<TreeNode>& nodes, const std::vector<int8_t>& monotonic) {
  if (nodes.empty() || monotonic.empty()) return;
  // The lowest and highest leaf value below every node, in one backward pass.
  std::vector<std::pair<double, double>> range(nodes.size());
  // Children come after their parents, so both their ranges are ready when the parent is reached.
  for (std::size_t i = nodes.size(); i-- > 0;) {
    const TreeNode& node = nodes[i];
    if (node.is_leaf) {
      range[i] = {node.value, node.value};
    } else {
      const auto& l = range[static_cast<std::size_t>(node.left)];
      const auto& r = range[static_cast<std::size_t>(node.right)];
      range[i] = {std::min(l.first, r.first), std::max(l.second, r.second)};
    }
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<std::pair<double, double>> bounds(nodes.size(), {-kInf, kInf});
  // Forward: a node's bounds are set before its children are visited. The
  // leaves below a node under bounds [lo, hi] range over its range clamped to
  // them, since every bound above it is nested in [lo, hi].
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    TreeNode& node = nodes[i];
    const auto [lo, hi] = bounds[i];
    if (node.is_leaf) {
      // Only the node changes; range keeps the values from before settling, which the midpoints
      // below are computed from.
      node.value = std::clamp(node.value, lo, hi);
      continue;
    }
    const auto l = static_cast<std::size_t>(node.left);
    const auto r = static_cast<std::size_t>(node.right);
    bounds[l] = bounds[r] = {lo, hi};
    // A feature outside the list counts as free, and its children inherit the bounds unchanged.
    const bool marked =
        node.feature >= 0 && static_cast<std::size_t>(node.feature) < monotonic.size();
    const int8_t direction = marked ? monotonic[static_cast<std::size_t>(node.feature)] : 0;
    if (direction == 0) continue;
    // Copies: a lambda may not capture a structured binding before C++20.
    const auto clamped = [low = lo, high = hi](double v) { return std::clamp(v, low, high); };
    // If the left side's highest leaf is 5 and the right side's lowest is 3, the midpoint 4 caps
    // the left and lifts the right. Under an upper bound of 3.5 the 5 counts as 3.5, giving 3.25;
    // clamping both ends keeps the midpoint inside [lo, hi].
    if (direction > 0) {
      const double middle = (clamped(range[l].second) + clamped(range[r].first)) / 2.0;
      bounds[l].second = middle;
      bounds[r].first = middle;
    } else {
      // For a decreasing column the ends that can clash are the left side's lowest and the right
      // side's highest: 2 and 6 part at 4, with the left kept above it.
      const double middle = (clamped(range[l].first) + clamped(range[r].second)) / 2.0;
      bounds[l].first = middle;
      bounds[r].second = middle;
    }
  }
}

}  // namespace zelm
