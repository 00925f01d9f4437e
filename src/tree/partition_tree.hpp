// A breadth-first regression tree on one target: the boosting engine's weak
// learner and the geometry model's partitioner. Splits are scored from 8-bit
// code histograms and applied to raw values as x <= cut; since a code counts
// the binner's cuts below a value, the applied split sends left exactly the rows
// that were scored on the left.
//
// Missing values (NaN, the binner's code E + 1 for E cuts) go to the side each
// split learnt for them: where a node's rows have holes in a feature, every
// candidate is scored with the holes on the right and on the left, and the
// better side is kept (ties: right). One more candidate puts every present value
// left and the holes right (threshold +inf), so "missing or not" can be learnt.
// A split whose node saw no hole in its feature sends NaN to the child that
// received more training rows (ties: right). Leaf ids count 0, 1, 2, ... in the
// order leaves are finalised.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "tree/binner.hpp"
#include "tree/split_search.hpp"
#include "tree/tree_config.hpp"
#include "tree/tree_node.hpp"

namespace zelm {

struct PartitionTree {
  std::vector<TreeNode> nodes;
  std::vector<double> feature_importances;
  int32_t n_features = 0;
  int32_t n_leaves = 0;
  bool fitted = false;
  // The binner's cuts per position of bin_edges_features. Callers may fill this
  // cache (and set bin_edges_ready) with the cuts that made Xb's codes; otherwise
  // build cuts X's columns itself, as a Binner with config.n_bins would.
  std::vector<Eigen::VectorXd> bin_edges;
  std::vector<int> bin_edges_features;
  std::vector<int> binary_features;
  int32_t n_bins = 32;
  bool bin_edges_ready = false;
  // Per column of X, its number of categories when categorical (its values are
  // then codes 0 .. count - 1, split on as sets, see categorical_split.hpp), 0
  // otherwise; empty when no column is. A training aid like the edge cache.
  std::vector<int32_t> category_counts;

  // Column k of Xb holds the codes of X's column continuous_features[k].
  // Returns the leaf id of every training row.
  Eigen::VectorXi build(const Eigen::Ref<const Eigen::MatrixXd>& X,
                        const Eigen::Ref<const BinnedMatrix>& Xb,
                        const std::vector<int>& continuous_features,
                        const std::vector<int>& binary_features,
                        const Eigen::Ref<const Eigen::VectorXd>& y, const TreeConfig& config);
  // The same with a positive weight per row (empty: unit weights, the tree
  // above): histogram sums, gains and leaf values are weighted, while the
  // minimum leaf size still counts rows.
  Eigen::VectorXi build(const Eigen::Ref<const Eigen::MatrixXd>& X,
                        const Eigen::Ref<const BinnedMatrix>& Xb,
                        const std::vector<int>& continuous_features,
                        const std::vector<int>& binary_features,
                        const Eigen::Ref<const Eigen::VectorXd>& y,
                        const Eigen::Ref<const Eigen::VectorXd>& weights, const TreeConfig& config);
  // The same with y the rows' gradients and a non-negative hessian per row
  // (empty: unit hessians, the tree above): gains and leaves are second-order,
  // each leaf sum(w g) / (sum(w h) + l2).
  Eigen::VectorXi build(
      const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const BinnedMatrix>& Xb,
      const std::vector<int>& continuous_features, const std::vector<int>& binary_features,
      const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::VectorXd>& weights,
      const Eigen::Ref<const Eigen::VectorXd>& hessians, const TreeConfig& config);

  Eigen::VectorXi apply(const Eigen::Ref<const Eigen::MatrixXd>& X) const;
  void predict_into(const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::VectorXd& out) const;
  Eigen::VectorXd predict(const Eigen::Ref<const Eigen::MatrixXd>& X) const;

  // The split search of one node over every row in indices (see
  // choose_continuous_split); the histograms are sized for n_bins.
  static SplitResult evaluate_continuous_splits(const std::vector<int>& indices,
                                                const Eigen::Ref<const BinnedMatrix>& Xb,
                                                const std::vector<int>& continuous_features,
                                                const Eigen::Ref<const Eigen::VectorXd>& y,
                                                const std::vector<Eigen::VectorXd>& bin_edges,
                                                int n_bins, int min_samples_leaf,
                                                SplitStrategy strategy, uint64_t seed);

  // x <= 0 goes left; no minimum leaf size is applied here.
  SplitResult evaluate_binary_splits(const std::vector<int>& indices,
                                     const Eigen::Ref<const Eigen::MatrixXd>& X,
                                     const std::vector<int>& binary_features,
                                     const Eigen::Ref<const Eigen::VectorXd>& y) const;
};

}  // namespace zelm
