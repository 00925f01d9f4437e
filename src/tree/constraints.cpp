#include "tree/constraints.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace zelm {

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
  for (const std::vector<int>& group : c.interaction_groups) {
    for (const int j : group) {
      if (j < 0 || j >= n_columns) {
        throw std::invalid_argument("interaction_cst names column " + std::to_string(j) +
                                    " but X has " + std::to_string(n_columns) + " columns");
      }
    }
  }
}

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

double bounded_value(double sum, double hessian, double l2, double lower, double upper) {
  const double denominator = hessian + l2;
  const double value = denominator > 0.0 ? sum / denominator : 0.0;
  return std::clamp(value, lower, upper);
}

void settle_monotonic(std::vector<TreeNode>& nodes, const std::vector<int8_t>& monotonic) {
  if (nodes.empty() || monotonic.empty()) return;
  // The lowest and highest leaf value below every node, in one backward pass.
  std::vector<std::pair<double, double>> range(nodes.size());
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
      node.value = std::clamp(node.value, lo, hi);
      continue;
    }
    const auto l = static_cast<std::size_t>(node.left);
    const auto r = static_cast<std::size_t>(node.right);
    bounds[l] = bounds[r] = {lo, hi};
    const bool marked =
        node.feature >= 0 && static_cast<std::size_t>(node.feature) < monotonic.size();
    const int8_t direction = marked ? monotonic[static_cast<std::size_t>(node.feature)] : 0;
    if (direction == 0) continue;
    const auto clamped = [&](double v) { return std::clamp(v, lo, hi); };
    if (direction > 0) {
      const double middle = (clamped(range[l].second) + clamped(range[r].first)) / 2.0;
      bounds[l].second = middle;
      bounds[r].first = middle;
    } else {
      const double middle = (clamped(range[l].first) + clamped(range[r].second)) / 2.0;
      bounds[l].first = middle;
      bounds[r].second = middle;
    }
  }
}

}  // namespace zelm
