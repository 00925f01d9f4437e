#include "tree/tree_shap.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/parallel_blocks.hpp"

namespace tessel {

namespace {

// The path of unique features from the root to a node: entry i holds a feature,
// the share of cover that followed the path where the feature is unknown (zero
// fraction), 1 or 0 for whether the row itself follows it (one fraction), and
// the weight of subsets of size i. Entry 0 stands for the empty subset.

// Appends a feature to the path of unique_depth + 1 entries, updating the
// subset weights.
void extend(ShapPath* path, int unique_depth, double zero_fraction, double one_fraction,
            int feature) {
  path[unique_depth] = {feature, zero_fraction, one_fraction, unique_depth == 0 ? 1.0 : 0.0};
  const double n = unique_depth + 1;
  for (int i = unique_depth - 1; i >= 0; --i) {
    path[i + 1].weight += one_fraction * path[i].weight * (i + 1) / n;
    path[i].weight = zero_fraction * path[i].weight * (unique_depth - i) / n;
  }
}

// Undoes extend for entry `index`, as if its feature had never been added.
void unwind(ShapPath* path, int unique_depth, int index) {
  const double one_fraction = path[index].one_fraction;
  const double zero_fraction = path[index].zero_fraction;
  const double n = unique_depth + 1;
  double next_one_portion = path[unique_depth].weight;
  for (int i = unique_depth - 1; i >= 0; --i) {
    if (one_fraction != 0) {
      const double kept = path[i].weight;
      path[i].weight = next_one_portion * n / ((i + 1) * one_fraction);
      next_one_portion = kept - path[i].weight * zero_fraction * (unique_depth - i) / n;
    } else {
      path[i].weight = path[i].weight * n / (zero_fraction * (unique_depth - i));
    }
  }
  for (int i = index; i < unique_depth; ++i) {
    path[i].feature = path[i + 1].feature;
    path[i].zero_fraction = path[i + 1].zero_fraction;
    path[i].one_fraction = path[i + 1].one_fraction;
  }
}

// The total subset weight the path would have without entry `index`, without
// changing the path.
double unwound_sum(const ShapPath* path, int unique_depth, int index) {
  const double one_fraction = path[index].one_fraction;
  const double zero_fraction = path[index].zero_fraction;
  const double n = unique_depth + 1;
  double next_one_portion = path[unique_depth].weight;
  double total = 0.0;
  for (int i = unique_depth - 1; i >= 0; --i) {
    if (one_fraction != 0) {
      const double w = next_one_portion * n / ((i + 1) * one_fraction);
      total += w;
      next_one_portion = path[i].weight - w * zero_fraction * (unique_depth - i) / n;
    } else {
      total += path[i].weight / zero_fraction * n / (unique_depth - i);
    }
  }
  return total;
}

// Deeper than any fit grows (max_depth stops at 29), far below what would
// strain the recursion's stack or its path scratch.
constexpr int kMaxExplainedDepth = 64;

// The depth of the deepest leaf. The walk visits every path, so it insists on
// a tree: each node but the root the child of exactly one split (a loaded
// payload's links are only known to point forward).
int tree_depth(const std::vector<zelm::TreeNode>& nodes) {
  std::vector<int> depth(nodes.size(), 0);
  std::vector<char> reached(nodes.size(), 0);
  int deepest = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const zelm::TreeNode& node = nodes[i];
    if (node.is_leaf) continue;
    for (const int child : {node.left, node.right}) {
      if (child <= static_cast<int>(i) || static_cast<std::size_t>(child) >= nodes.size() ||
          reached[child]) {
        throw std::invalid_argument("TreeShap: node " + std::to_string(i) +
                                    " does not link a tree");
      }
      reached[child] = 1;
      depth[child] = depth[i] + 1;
    }
    deepest = std::max(deepest, depth[i] + 1);
  }
  if (deepest > kMaxExplainedDepth) {
    throw std::invalid_argument("TreeShap: a tree " + std::to_string(deepest) +
                                " levels deep is deeper than " +
                                std::to_string(kMaxExplainedDepth));
  }
  return deepest;
}

}  // namespace

bool has_covers(const zelm::PartitionTree& tree) {
  if (tree.nodes.empty()) return false;
  for (const zelm::TreeNode& node : tree.nodes) {
    if (!(node.cover > 0) || !std::isfinite(node.cover)) return false;
  }
  return true;
}

double expected_output(const zelm::PartitionTree& tree, double scale) {
  // Children follow their parents, so one backward pass reaches the root last.
  std::vector<double> mean(tree.nodes.size(), 0.0);
  for (std::size_t i = tree.nodes.size(); i-- > 0;) {
    const zelm::TreeNode& node = tree.nodes[i];
    if (node.is_leaf) {
      mean[i] = scale * node.value;
    } else {
      const zelm::TreeNode& left = tree.nodes[node.left];
      const zelm::TreeNode& right = tree.nodes[node.right];
      mean[i] = (left.cover * mean[node.left] + right.cover * mean[node.right]) / node.cover;
    }
  }
  return mean.empty() ? 0.0 : mean[0];
}

TreeShap::TreeShap(const zelm::PartitionTree& tree, double scale) : tree_(tree), scale_(scale) {
  if (!has_covers(tree)) {
    throw std::invalid_argument("TreeShap: the tree has no training covers");
  }
  const std::size_t D = static_cast<std::size_t>(tree_depth(tree.nodes));
  path_size_ = (D + 2) * (D + 3) / 2;
}

void TreeShap::add(const double* x, long stride, double* phi, std::vector<ShapPath>& path) const {
  if (path.size() < path_size_) path.resize(path_size_);
  recurse(0, x, stride, phi, path.data(), 0, 1.0, 1.0, -1);
}

// The path of this node starts right after its parent's, which stays intact for
// the parent's other child.
void TreeShap::recurse(int node_index, const double* x, long stride, double* phi, ShapPath* parent,
                       int unique_depth, double zero_fraction, double one_fraction,
                       int feature) const {
  ShapPath* path = parent + unique_depth + 1;
  std::copy(parent, parent + unique_depth, path);
  extend(path, unique_depth, zero_fraction, one_fraction, feature);

  const zelm::TreeNode& node = tree_.nodes[node_index];
  if (node.is_leaf) {
    const double value = scale_ * node.value;
    for (int i = 1; i <= unique_depth; ++i) {
      const double w = unwound_sum(path, unique_depth, i);
      phi[path[i].feature] += w * (path[i].one_fraction - path[i].zero_fraction) * value;
    }
    return;
  }

  const double v = x[static_cast<long>(node.feature) * stride];
  const bool left = zelm::goes_left(node, v);
  const int hot = left ? node.left : node.right;
  const int cold = left ? node.right : node.left;
  const double hot_zero_fraction = tree_.nodes[hot].cover / node.cover;
  const double cold_zero_fraction = tree_.nodes[cold].cover / node.cover;
  double incoming_zero_fraction = 1.0;
  double incoming_one_fraction = 1.0;

  // A feature already on the path is taken off it and put back with the
  // fractions of both its splits combined.
  int index = 0;
  while (index <= unique_depth && path[index].feature != node.feature) ++index;
  if (index <= unique_depth) {
    incoming_zero_fraction = path[index].zero_fraction;
    incoming_one_fraction = path[index].one_fraction;
    unwind(path, unique_depth, index);
    --unique_depth;
  }

  recurse(hot, x, stride, phi, path, unique_depth + 1, hot_zero_fraction * incoming_zero_fraction,
          incoming_one_fraction, node.feature);
  recurse(cold, x, stride, phi, path, unique_depth + 1, cold_zero_fraction * incoming_zero_fraction,
          0.0, node.feature);
}

namespace {

// Row x leaf visits per block of rows given to a thread: each costs a few
// path updates, about as much as a row x tree visit of a prediction.
constexpr int64_t kRowLeavesPerBlock = int64_t{1} << 13;

}  // namespace

ContributionMatrix forest_contributions(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                        const std::vector<std::vector<ScaledTree>>& outputs,
                                        const Eigen::Ref<const Eigen::RowVectorXd>& start,
                                        int n_threads) {
  const Eigen::Index n = X.rows();
  const Eigen::Index d = X.cols();
  const Eigen::Index K = static_cast<Eigen::Index>(outputs.size());
  if (start.size() != K) {
    throw std::invalid_argument("forest_contributions: " + std::to_string(start.size()) +
                                " start scores for " + std::to_string(K) + " outputs");
  }
  std::vector<std::vector<TreeShap>> explainers(outputs.size());
  Eigen::RowVectorXd expected = start;
  int64_t leaves = 0;
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    explainers[k].reserve(outputs[k].size());
    for (const ScaledTree& t : outputs[k]) {
      for (const zelm::TreeNode& node : t.tree->nodes) {
        if (!node.is_leaf && (node.feature < 0 || node.feature >= d)) {
          throw std::invalid_argument("forest_contributions: a split reads column " +
                                      std::to_string(node.feature) + " of " + std::to_string(d));
        }
      }
      explainers[k].emplace_back(*t.tree, t.scale);
      expected[static_cast<Eigen::Index>(k)] += expected_output(*t.tree, t.scale);
      leaves += std::max<int64_t>(t.tree->n_leaves, 1);
    }
  }
  ContributionMatrix phi = ContributionMatrix::Zero(n, K * (d + 1));
  if (n == 0) return phi;
  const long stride = static_cast<long>(X.outerStride());
  zelm::parallel_blocks(n, n * std::max<int64_t>(leaves, 1), kRowLeavesPerBlock, n_threads,
                        [&](int, long first, long count) {
                          std::vector<ShapPath> path;
                          for (long i = first; i < first + count; ++i) {
                            const double* x = X.data() + i;
                            for (Eigen::Index k = 0; k < K; ++k) {
                              double* row = phi.row(i).data() + k * (d + 1);
                              for (const TreeShap& tree : explainers[k]) {
                                tree.add(x, stride, row, path);
                              }
                              row[d] = expected[k];
                            }
                          }
                        });
  return phi;
}

}  // namespace tessel
