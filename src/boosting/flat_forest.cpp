#include "boosting/flat_forest.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace tessel {

namespace {

// Rows are walked through a tree a block at a time, one step of every row of
// the block before the next step, so the independent loads of many rows overlap.
constexpr Eigen::Index kRowBlock = 128;

}  // namespace

void FlatForest::add(const zelm::PartitionTree& tree, double learning_rate) {
  if (!tree.fitted || tree.nodes.empty()) throw std::runtime_error("PartitionTree not fitted");
  const int32_t root = static_cast<int32_t>(nodes_.size());
  const int32_t size = static_cast<int32_t>(tree.nodes.size());
  std::vector<Node> flat(static_cast<std::size_t>(size));
  std::vector<double> scaled(static_cast<std::size_t>(size));
  // Children always follow their parent, so one forward pass finds the longest
  // path to every node (even when a damaged tree shares a child between nodes).
  std::vector<int32_t> depth(static_cast<std::size_t>(size), 0);
  int32_t deepest = 0;
  for (int32_t i = 0; i < size; ++i) {
    const zelm::TreeNode& node = tree.nodes[i];
    scaled[i] = learning_rate * node.value;
    if (node.is_leaf) {
      flat[i].child[0] = flat[i].child[1] = root + i;
      continue;
    }
    if (node.left <= i || node.right <= i || node.left >= size || node.right >= size) {
      throw std::invalid_argument("FlatForest: tree node " + std::to_string(i) +
                                  " has invalid children");
    }
    flat[i].feature = node.feature;
    flat[i].threshold = node.threshold;
    flat[i].child[0] = root + node.left;
    flat[i].child[1] = root + node.right;
    depth[node.left] = std::max(depth[node.left], depth[i] + 1);
    depth[node.right] = std::max(depth[node.right], depth[i] + 1);
    deepest = std::max(deepest, depth[i] + 1);
  }
  nodes_.insert(nodes_.end(), flat.begin(), flat.end());
  scaled_values_.insert(scaled_values_.end(), scaled.begin(), scaled.end());
  roots_.push_back(root);
  depths_.push_back(deepest);
}

void FlatForest::accumulate(const Eigen::Ref<const Eigen::MatrixXd>& X,
                            Eigen::Ref<Eigen::VectorXd> out) const {
  if (out.size() != X.rows()) {
    throw std::invalid_argument("FlatForest: X has " + std::to_string(X.rows()) +
                                " rows but the output has " + std::to_string(out.size()));
  }
  const Node* const nodes = nodes_.data();
  const double* const values = scaled_values_.data();
  const double* const x = X.data();
  const Eigen::Index column_stride = X.outerStride();
  const int n_trees = size();
  std::array<int32_t, kRowBlock> at;

  for (Eigen::Index first = 0; first < X.rows(); first += kRowBlock) {
    const Eigen::Index rows = std::min(kRowBlock, X.rows() - first);
    const double* const block = x + first;
    double* const sums = out.data() + first;
    for (int t = 0; t < n_trees; ++t) {
      std::fill(at.begin(), at.begin() + rows, roots_[t]);
      for (int32_t step = 0; step < depths_[t]; ++step) {
        for (Eigen::Index i = 0; i < rows; ++i) {
          const Node& node = nodes[at[i]];
          const bool goes_left = block[node.feature * column_stride + i] <= node.threshold;
          at[i] = node.child[goes_left ? 0 : 1];
        }
      }
      for (Eigen::Index i = 0; i < rows; ++i) sums[i] += values[at[i]];
    }
  }
}

}  // namespace tessel
