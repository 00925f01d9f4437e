// tessel::FlatForest: boosting trees copied into flat arrays, for adding their
// outputs to many rows at once. A tree up to kMaxCompleteDepth deep is stored
// complete, in heap order (the children of position p are 2p + 1 and 2p + 2):
// a leaf above the deepest level is repeated down both sides of filler splits,
// so a row's path needs no child lookups and ends on a copy of its leaf
// whichever way a filler sends it. Deeper trees keep their own nodes, each
// holding both children (a leaf points at itself twice). Leaf values are stored
// already multiplied by the tree's learning rate, which is the same single
// rounding as multiplying the tree's output, and each row adds the trees in
// order: results are bit-identical to adding one tree's predict_into at a time.
// A NaN takes the side its split learnt for missing values, through the same
// left_side as the tree itself. A tree with a split on categories keeps its own
// nodes, whatever its depth, and only its walk reads their category sets, so
// trees of thresholds walk as fast as before.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <utility>
#include <vector>

#include "tree/partition_tree.hpp"

namespace tessel {

class FlatForest {
 public:
  // Appends a fitted tree whose outputs are scaled by learning_rate.
  void add(const zelm::PartitionTree& tree, double learning_rate);

  // out[i] += the scaled outputs of every tree for row i of X, in tree order.
  // X must have every column a split reads (as predictions check beforehand).
  void accumulate(const Eigen::Ref<const Eigen::MatrixXd>& X,
                  Eigen::Ref<Eigen::VectorXd> out) const;

  int size() const { return static_cast<int>(depths_.size()); }

 private:
  struct Node {
    double threshold = 0.0;
    int32_t feature = 0;
    int32_t missing_left = 0;
    int32_t child[2] = {0, 0};  // [goes left, otherwise]
  };

  void add_complete(const zelm::PartitionTree& tree, double learning_rate, int32_t depth);
  void add_nodes(const zelm::PartitionTree& tree, double learning_rate);
  // at[i] = the heap position of the leaf that row i of a block reaches in
  // complete tree t, a NaN taking the side its split learnt.
  void walk_with_holes(const double* block, Eigen::Index rows, Eigen::Index column_stride, int t,
                       int32_t* at) const;
  // at[i] = the node that row i of a block reaches in tree t, kept as nodes with
  // splits on categories among them.
  void walk_categories(const double* block, Eigen::Index rows, Eigen::Index column_stride, int t,
                       int32_t* at) const;

  std::vector<int32_t> depths_;
  // Every column a split of the forest reads, ascending.
  std::vector<int32_t> split_columns_;
  // Per tree: its first split position (complete) or its root node (deeper),
  // and its first leaf position (complete only).
  std::vector<int32_t> firsts_;
  std::vector<int32_t> leaf_firsts_;
  // Complete trees: a split per inner position, a scaled value per leaf position.
  std::vector<int32_t> split_features_;
  std::vector<double> split_thresholds_;
  std::vector<int32_t> split_missing_left_;
  std::vector<double> leaf_values_;
  // Deeper trees: their nodes, and a scaled value per node (read at leaves only).
  std::vector<Node> nodes_;
  std::vector<double> node_values_;
  // Per tree: whether it splits on categories. Per node of nodes_: the first of
  // its category words in category_words_ and their count (0: a threshold).
  std::vector<char> categorical_;
  std::vector<std::pair<int32_t, int32_t>> node_categories_;
  std::vector<uint32_t> category_words_;
};

}  // namespace tessel
