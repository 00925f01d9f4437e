/*
 * Fits one regression tree and sends rows through it. The shorter build overloads forward to the
 * longest with empty vectors; that one checks lengths, makes or reuses the cuts, lets a TreeGrower
 * do the growth and then takes over its results. Prediction walks raw values from node 0 and needs
 * neither codes nor cuts. The two evaluate functions run the search for a single node and leave
 * the tree unchanged.
 */
#include "tree/partition_tree.hpp"

#include <stdexcept>

#include "tree/grower.hpp"
#include "tree/histograms.hpp"

namespace zelm {

namespace {

// Cuts of every continuous position, as a Binner with n_bins would make them.
std::vector<Eigen::VectorXd> cut_columns(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                         const std::vector<int>& features, int n_bins) {
  // Indexed by position in features, not by column of X: with features {4, 7}, edges[1] holds the
  // cuts of column 7.
  std::vector<Eigen::VectorXd> edges;
  edges.reserve(features.size());
  for (const int f : features) {
    // Filled by quantile_cuts and then dropped, since the caller's lists already settle which
    // columns are continuous.
    bool binary = false;
    edges.push_back(quantile_cuts(sorted_copy(X.col(f)), n_bins, binary));
  }
  return edges;
}

// Needs at least the root, which growth appends first; a tree that never split returns it at once.
// The loop ends because children are appended after their parent, so the index rises at each step.
// The result points into nodes and lasts only while that vector is unchanged.
const TreeNode& leaf_of(const std::vector<TreeNode>& nodes,
                        const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::Index row) {
  const TreeNode* node = &nodes[0];
  while (!node->is_leaf) {
    node =
        &nodes[goes_left(X(row, node->feature), node->threshold, node->missing_left) ? node->left
                                                                                     : node->right];
  }
  return *node;
}

}  // namespace

Eigen::VectorXi PartitionTree::build(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                     const Eigen::Ref<const BinnedMatrix>& Xb,
                                     const std::vector<int>& continuous_features,
                                     const std::vector<int>& binary_list,
                                     const Eigen::Ref<const Eigen::VectorXd>& y,
                                     const TreeConfig& config) {
  return build(X, Xb, continuous_features, binary_list, y, Eigen::VectorXd(), config);
}

Eigen::VectorXi PartitionTree::build(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                     const Eigen::Ref<const BinnedMatrix>& Xb,
                                     const std::vector<int>& continuous_features,
                                     const std::vector<int>& binary_list,
                                     const Eigen::Ref<const Eigen::VectorXd>& y,
                                     const Eigen::Ref<const Eigen::VectorXd>& weights,
                                     const TreeConfig& config) {
  return build(X, Xb, continuous_features, binary_list, y, weights, Eigen::VectorXd(), config);
}

Eigen::VectorXi PartitionTree::build(
    const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const BinnedMatrix>& Xb,
    const std::vector<int>& continuous_features, const std::vector<int>& binary_list,
    const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::VectorXd>& weights,
    const Eigen::Ref<const Eigen::VectorXd>& hessians, const TreeConfig& config) {
  if (weights.size() != 0 && weights.size() != X.rows()) {
    throw std::invalid_argument("PartitionTree: weights must have one entry per row of X");
  }
  if (hessians.size() != 0 && hessians.size() != X.rows()) {
    throw std::invalid_argument("PartitionTree: hessians must have one entry per row of X");
  }
  // Reserved first: a budget too large to hold fails here, before any state changes.
  std::vector<TreeNode> grown;
  // With max_leaves 31, min_samples_leaf 20, max_depth 3 and 1000 rows, the limits are 62, 2000
  // and 16, so room for 16 nodes is reserved. The grower also sizes its queue from this capacity.
  grown.reserve(
      node_capacity(config.max_leaves, config.min_samples_leaf, config.max_depth, X.rows()));

  // The key is the feature list alone, order included, because cuts are stored by position. X and
  // n_bins are not compared, so new data under the same list needs bin_edges_ready cleared first.
  if (!bin_edges_ready || continuous_features != bin_edges_features) {
    bin_edges = cut_columns(X, continuous_features, config.n_bins);
    bin_edges_features = continuous_features;
    bin_edges_ready = true;
  }

  // The grower keeps references to these arguments and to bin_edges, so none may change or go away
  // before grow returns. Null is what selects unit weights or hessians.
  TreeGrower grower(std::move(grown), X, Xb, continuous_features, binary_list, bin_edges, y,
                    weights.size() == 0 ? nullptr : weights.data(),
                    hessians.size() == 0 ? nullptr : hessians.data(), config);
  grower.grow();

  // Assigned only after growth has finished, so an exception during it leaves the earlier nodes in
  // place. The grower's vectors are moved out, so each can be taken once.
  nodes = grower.nodes();
  feature_importances = grower.importances();
  n_features = static_cast<int32_t>(X.cols());
  n_leaves = grower.leaves();
  binary_features = binary_list;
  n_bins = config.n_bins;
  fitted = true;
  return grower.leaf_of_row();
}

Eigen::VectorXi PartitionTree::apply(const Eigen::Ref<const Eigen::MatrixXd>& X) const {
  if (!fitted) throw std::runtime_error("PartitionTree not fitted");
  Eigen::VectorXi ids(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) ids[i] = leaf_of(nodes, X, i).leaf_id;
  return ids;
}

void PartitionTree::predict_into(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                 Eigen::VectorXd& out) const {
  if (!fitted) throw std::runtime_error("PartitionTree not fitted");
  // Resized only on a length mismatch, so a buffer can be reused between calls; its values are
  // overwritten, not added to.
  if (out.size() != X.rows()) out.resize(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) out[i] = leaf_of(nodes, X, i).value;
}

Eigen::VectorXd PartitionTree::predict(const Eigen::Ref<const Eigen::MatrixXd>& X) const {
  Eigen::VectorXd out;
  predict_into(X, out);
  return out;
}

SplitResult PartitionTree::evaluate_continuous_splits(const std::vector<int>& indices,
                                                      const Eigen::Ref<const BinnedMatrix>& Xb,
                                                      const std::vector<int>& continuous_features,
                                                      const Eigen::Ref<const Eigen::VectorXd>& y,
                                                      const std::vector<Eigen::VectorXd>& bin_edges,
                                                      int n_bins, int min_samples_leaf,
                                                      SplitStrategy strategy, uint64_t seed) {
  if (continuous_features.empty()) return SplitResult();
  const std::size_t positions = continuous_features.size();
  // Codes may exceed n_bins: with n_bins 4, a largest code of 6 and 3 cuts, each position gets
  // max(5, 7, 5) = 7 slots.
  Histograms hist(positions,
                  Histograms::slots_needed(n_bins, largest_code(Xb), bin_edges, positions));
  // Null weights and hessians count as 1, so for 5 rows the weight and hessian totals are both 5.
  const NodeTotals totals = hist.fill(span_of(indices), Xb, y, nullptr, nullptr);
  SplitRules rules;
  rules.min_leaf = min_samples_leaf;
  rules.strategy = strategy;
  return choose_continuous_split(hist, totals, continuous_features, bin_edges, rules, seed);
}

SplitResult PartitionTree::evaluate_binary_splits(
    const std::vector<int>& indices, const Eigen::Ref<const Eigen::MatrixXd>& X,
    const std::vector<int>& binary_features, const Eigen::Ref<const Eigen::VectorXd>& y) const {
  // The final 0.0 is the l2 term, so these gains match the grower's only when its
  // l2_regularization is 0 and its rows are unweighted with unit hessians.
  return best_binary_split(span_of(indices), X, binary_features, y, nullptr, nullptr, 0.0);
}

}  // namespace zelm
