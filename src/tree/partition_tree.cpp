/*
 * Grows a regression tree from binned codes and walks it on raw values. The two shorter build
 * overloads pass empty vectors on to the last one, which checks sizes, settles the cuts, lets a
 * TreeGrower grow the nodes and then stores its results in the tree's fields. Prediction reads
 * those fields, so it throws until a build has finished. Two further methods score a split of a
 * given set of rows without changing the tree.
 */
#include "tree/partition_tree.hpp"

#include <stdexcept>
#include <string>

#include "tree/grower.hpp"
#include "tree/histograms.hpp"

namespace zelm {

namespace {

// Cuts of every continuous position, as a Binner with n_bins would make them.
std::vector<Eigen::VectorXd> cut_columns(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                         const std::vector<int>& features, int n_bins,
                                         const std::vector<int32_t>& categories) {
  std::vector<Eigen::VectorXd> edges;
  edges.reserve(features.size());
  for (std::size_t k = 0; k < features.size(); ++k) {
    // categories is either empty or has one entry per position, so it is indexed by k and not by
    // the column number. A categorical position takes its cuts from the category count alone; its
    // values in X are not looked at.
    if (!categories.empty() && categories[k] > 0) {
      edges.push_back(category_cuts(categories[k]));
      continue;
    }
    // quantile_cuts needs this argument, but its value is not used here: the position keeps its
    // cuts either way.
    bool binary = false;
    edges.push_back(quantile_cuts(sorted_copy(X.col(features[k])), n_bins, binary));
  }
  return edges;
}

// The category count of every position of features (empty when no column is
// categorical).
std::vector<int32_t> categories_at(const std::vector<int32_t>& counts,
                                   const std::vector<int>& features) {
  // Reorders counts from columns of X to positions of features: counts {0, 5, 0} with features {1,
  // 2} give {5, 0}.
  std::vector<int32_t> at;
  if (counts.empty()) return at;
  at.reserve(features.size());
  for (const int f : features) {
    if (f < 0 || static_cast<std::size_t>(f) >= counts.size()) {
      throw std::invalid_argument("PartitionTree: category counts do not cover column " +
                                  std::to_string(f));
    }
    at.push_back(counts[static_cast<std::size_t>(f)]);
  }
  return at;
}

// Walks from the root, nodes[0], to the leaf that row falls in. nodes must not be empty, and X
// must have its columns in the training order, because node->feature is a column number of X. The
// reference returned points into nodes and lives no longer than it.
const TreeNode& leaf_of(const std::vector<TreeNode>& nodes,
                        const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::Index row) {
  const TreeNode* node = &nodes[0];
  while (!node->is_leaf) {
    node = &nodes[goes_left(*node, X(row, node->feature)) ? node->left : node->right];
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
  // An empty vector stands for unit weights; the next overload does the same for hessians.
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
  // Size 0 is the mark for unit weights and passes. Other sizes must match, because the grower
  // gets a bare pointer with no length.
  if (weights.size() != 0 && weights.size() != X.rows()) {
    throw std::invalid_argument("PartitionTree: weights must have one entry per row of X");
  }
  if (hessians.size() != 0 && hessians.size() != X.rows()) {
    throw std::invalid_argument("PartitionTree: hessians must have one entry per row of X");
  }
  // Reserved first: a budget too large to hold fails here, before any state changes.
  std::vector<TreeNode> grown;
  grown.reserve(
      node_capacity(config.max_leaves, config.min_samples_leaf, config.max_depth, X.rows()));

  // Worked out on every build, even when the cuts are cached, since the grower needs the counts
  // too. A feature outside category_counts throws here, before the cache or the nodes change.
  const std::vector<int32_t> categories = categories_at(category_counts, continuous_features);
  // Only the feature list, order included, is compared. A new X, n_bins or category_counts keeps
  // the cached cuts until bin_edges_ready is cleared, so a caller that bins its data anew must
  // refresh the cache or clear the flag.
  if (!bin_edges_ready || continuous_features != bin_edges_features) {
    bin_edges = cut_columns(X, continuous_features, config.n_bins, categories);
    bin_edges_features = continuous_features;
    bin_edges_ready = true;
  }

  // Null tells the grower to use unit weights or hessians. The pointers are borrowed from the
  // arguments, which outlive the grower. The node storage reserved above is moved in, not copied.
  TreeGrower grower(std::move(grown), X, Xb, continuous_features, binary_list, bin_edges, y,
                    weights.size() == 0 ? nullptr : weights.data(),
                    hessians.size() == 0 ? nullptr : hessians.data(), config, categories);
  grower.grow();

  // The results are stored only once grow has returned, so if it throws, an earlier tree's nodes
  // are still in place, though the cut cache may already be new.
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
  // Gives the leaf's own number, leaf_id, and not its index in nodes.
  for (Eigen::Index i = 0; i < X.rows(); ++i) ids[i] = leaf_of(nodes, X, i).leaf_id;
  return ids;
}

void PartitionTree::predict_into(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                 Eigen::VectorXd& out) const {
  if (!fitted) throw std::runtime_error("PartitionTree not fitted");
  // A buffer of the right size is reused, so repeated calls on equally many rows do not allocate
  // it again. Old values are overwritten, not added to.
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
  // Without positions there is nothing to search; the default result means no split was found.
  if (continuous_features.empty()) return SplitResult();
  const std::size_t positions = continuous_features.size();
  // The slots cover the largest code in all of Xb, not just in the rows of indices, as well as the
  // codes n_bins and the cuts call for.
  Histograms hist(positions,
                  Histograms::slots_needed(n_bins, largest_code(Xb), bin_edges, positions));
  const NodeTotals totals = hist.fill(span_of(indices), Xb, y, nullptr, nullptr);
  // Fields not set here keep the defaults of SplitRules.
  SplitRules rules;
  rules.min_leaf = min_samples_leaf;
  rules.strategy = strategy;
  return choose_continuous_split(hist, totals, continuous_features, bin_edges, rules, seed);
}

SplitResult PartitionTree::evaluate_binary_splits(
    const std::vector<int>& indices, const Eigen::Ref<const Eigen::MatrixXd>& X,
    const std::vector<int>& binary_features, const Eigen::Ref<const Eigen::VectorXd>& y) const {
  // With an L2 penalty of 0 a split that gains nothing still counts as found: a column whose rows
  // all go to one side scores 0, which beats the starting gain of minus infinity. Callers have to
  // look at the gain as well as at found.
  return best_binary_split(span_of(indices), X, binary_features, y, nullptr, nullptr, 0.0);
}

}  // namespace zelm
