// tessel::FlatForest: boosting trees copied into one flat node array, for
// adding their outputs to many rows at once. Each node holds both children
// (a leaf points at itself twice), so a row takes exactly `depth` branch-free
// steps per tree. Leaf values are stored already multiplied by the tree's
// learning rate, which is the same single rounding as multiplying the tree's
// output, and each row adds the trees in order: results are bit-identical to
// adding one tree's predict_into at a time.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "geometry/partition_tree.hpp"

namespace tessel {

class FlatForest {
 public:
  // Appends a fitted tree whose outputs are scaled by learning_rate.
  void add(const zelm::PartitionTree& tree, double learning_rate);

  // out[i] += the scaled outputs of every tree for row i of X, in tree order.
  // X must have every column a split reads (as predictions check beforehand).
  void accumulate(const Eigen::Ref<const Eigen::MatrixXd>& X,
                  Eigen::Ref<Eigen::VectorXd> out) const;

  int size() const { return static_cast<int>(roots_.size()); }

 private:
  struct Node {
    double threshold = 0.0;
    int32_t feature = 0;
    int32_t child[2] = {0, 0};  // [x <= threshold, otherwise]
  };

  std::vector<Node> nodes_;
  std::vector<double> scaled_values_;  // per node; read at leaves only
  std::vector<int32_t> roots_;
  std::vector<int32_t> depths_;
};

}  // namespace tessel
