#include "tree/flat_forest.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tree/tree_node.hpp"

namespace tessel {

namespace {

// Rows are walked through a tree a block at a time, one step of every row of
// the block before the next step, so the independent loads of many rows overlap.
constexpr Eigen::Index kRowBlock = 128;
// Trees up to this deep are stored complete: at most 2^7 - 1 positions each.
constexpr int32_t kMaxCompleteDepth = 6;

// ThreadSanitizer instruments the resolver that picks a clone before its runtime
// is ready, and clang clones no function template: those builds take the portable
// version only (the same arithmetic).
#if defined(__SANITIZE_THREAD__) || defined(__clang__)
#define ZELM_FOREST_CLONES
#else
#define ZELM_FOREST_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// Longest path from the root to every node. Children always follow their
// parent, so one forward pass finds it (even when a damaged tree shares a child
// between nodes). Throws unless every split points forward inside the tree.
std::vector<int32_t> node_depths(const zelm::PartitionTree& tree) {
  if (!tree.fitted || tree.nodes.empty()) throw std::runtime_error("PartitionTree not fitted");
  const int32_t size = static_cast<int32_t>(tree.nodes.size());
  std::vector<int32_t> depth(static_cast<std::size_t>(size), 0);
  for (int32_t i = 0; i < size; ++i) {
    const zelm::TreeNode& node = tree.nodes[i];
    if (node.is_leaf) continue;
    if (node.left <= i || node.right <= i || node.left >= size || node.right >= size) {
      throw std::invalid_argument("FlatForest: tree node " + std::to_string(i) +
                                  " has invalid children");
    }
    depth[node.left] = std::max(depth[node.left], depth[i] + 1);
    depth[node.right] = std::max(depth[node.right], depth[i] + 1);
  }
  return depth;
}

}  // namespace

void FlatForest::add(const zelm::PartitionTree& tree, double learning_rate) {
  const std::vector<int32_t> depth = node_depths(tree);
  for (const zelm::TreeNode& node : tree.nodes) {
    if (node.is_leaf) continue;
    const auto at = std::lower_bound(split_columns_.begin(), split_columns_.end(), node.feature);
    if (at == split_columns_.end() || *at != node.feature) split_columns_.insert(at, node.feature);
  }
  const int32_t deepest = *std::max_element(depth.begin(), depth.end());
  const bool categorical = std::any_of(tree.nodes.begin(), tree.nodes.end(), [](const auto& node) {
    return !node.is_leaf && node.is_categorical_split();
  });
  categorical_.push_back(categorical ? 1 : 0);
  if (deepest <= kMaxCompleteDepth && !categorical) {
    add_complete(tree, learning_rate, deepest);
  } else {
    add_nodes(tree, learning_rate);
  }
  depths_.push_back(deepest);
}

void FlatForest::add_complete(const zelm::PartitionTree& tree, double learning_rate,
                              int32_t depth) {
  const std::size_t inner = (std::size_t{1} << depth) - 1;
  const std::size_t first_split = split_features_.size();
  const std::size_t first_leaf = leaf_values_.size();
  split_features_.resize(first_split + inner, 0);
  split_thresholds_.resize(first_split + inner, 0.0);
  split_missing_left_.resize(first_split + inner, 0);
  leaf_values_.resize(first_leaf + inner + 1, 0.0);
  // (node, position, level) still to place.
  std::vector<std::array<int64_t, 3>> pending = {{0, 0, 0}};
  while (!pending.empty()) {
    const auto [i, p, level] = pending.back();
    pending.pop_back();
    const zelm::TreeNode& node = tree.nodes[static_cast<std::size_t>(i)];
    const std::size_t position = static_cast<std::size_t>(p);
    if (level == depth) {
      leaf_values_[first_leaf + position - inner] = learning_rate * node.value;
      continue;
    }
    if (!node.is_leaf) {
      split_features_[first_split + position] = node.feature;
      split_thresholds_[first_split + position] = node.threshold;
      split_missing_left_[first_split + position] = node.missing_left ? 1 : 0;
    }
    pending.push_back({node.is_leaf ? i : node.left, 2 * p + 1, level + 1});
    pending.push_back({node.is_leaf ? i : node.right, 2 * p + 2, level + 1});
  }
  firsts_.push_back(static_cast<int32_t>(first_split));
  leaf_firsts_.push_back(static_cast<int32_t>(first_leaf));
}

void FlatForest::add_nodes(const zelm::PartitionTree& tree, double learning_rate) {
  const int32_t root = static_cast<int32_t>(nodes_.size());
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    const zelm::TreeNode& node = tree.nodes[i];
    Node flat;
    if (node.is_leaf) {
      flat.child[0] = flat.child[1] = root + static_cast<int32_t>(i);
    } else {
      flat.feature = node.feature;
      flat.threshold = node.threshold;
      flat.missing_left = node.missing_left ? 1 : 0;
      flat.child[0] = root + node.left;
      flat.child[1] = root + node.right;
    }
    const bool by_category = !node.is_leaf && node.is_categorical_split();
    node_categories_.emplace_back(
        static_cast<int32_t>(category_words_.size()),
        by_category ? static_cast<int32_t>(node.left_categories.size()) : 0);
    if (by_category) {
      category_words_.insert(category_words_.end(), node.left_categories.begin(),
                             node.left_categories.end());
    }
    nodes_.push_back(flat);
    node_values_.push_back(learning_rate * node.value);
  }
  firsts_.push_back(root);
  leaf_firsts_.push_back(-1);
}

namespace {

// True when any of the first `rows` entries of the given columns is NaN.
bool block_has_nan(const double* block, Eigen::Index rows, const std::vector<int32_t>& columns,
                   Eigen::Index column_stride) {
  for (const int32_t j : columns) {
    const double* const column = block + j * column_stride;
    bool nan = false;
    for (Eigen::Index i = 0; i < rows; ++i) nan |= column[i] != column[i];
    if (nan) return true;
  }
  return false;
}

// Four rows' values, and four 64-bit lanes of comparison results (-1 true, 0 false).
using Rows4 = double __attribute__((vector_size(32)));
using Lanes4 = int64_t __attribute__((vector_size(32)));

// at[i] = the heap position of the leaf that row i of a block without NaN
// reaches in a complete tree of depth Depth, four rows at a time. Every split of
// the tree is compared for all four rows, and each row keeps the comparisons on
// its own path: contiguous loads and compares, where following each row's own
// split gathers one value at a time. While trees are shallow the extra
// comparisons cost less than the gathers. Rows past the last four follow their
// own splits.
template <int Depth>
ZELM_FOREST_CLONES void walk_every_split(const double* block, Eigen::Index rows,
                                         Eigen::Index column_stride, const int32_t* feature,
                                         const double* threshold, int32_t* at) {
  constexpr int kSplits = (1 << Depth) - 1;
  std::array<const double*, kSplits> columns;
  std::array<Rows4, kSplits> cuts;
  for (int s = 0; s < kSplits; ++s) {
    columns[s] = block + feature[s] * column_stride;
    cuts[s] = Rows4{} + threshold[s];
  }
  Eigen::Index i = 0;
  for (; i + 4 <= rows; i += 4) {
    Lanes4 p = {0, 0, 0, 0};
    for (int level = 0; level < Depth; ++level) {
      const int first = (1 << level) - 1;
      Lanes4 right = {0, 0, 0, 0};
      for (int q = 0; q <= first; ++q) {
        Rows4 x;
        std::memcpy(&x, columns[first + q] + i, sizeof x);
        // ~(x <= cut): NaN-free here, so the side left_side gives.
        right |= (p == first + q) & ~(x <= cuts[first + q]);
      }
      p = 2 * p + 1 + (right & 1);
    }
    for (int k = 0; k < 4; ++k) at[i + k] = static_cast<int32_t>(p[k]);
  }
  for (; i < rows; ++i) {
    int32_t p = 0;
    for (int level = 0; level < Depth; ++level) {
      p = 2 * p + 2 - zelm::left_side(columns[p][i], cuts[p][0], 0);
    }
    at[i] = p;
  }
}

}  // namespace

void FlatForest::accumulate(const Eigen::Ref<const Eigen::MatrixXd>& X,
                            Eigen::Ref<Eigen::VectorXd> out) const {
  if (out.size() != X.rows()) {
    throw std::invalid_argument("FlatForest: X has " + std::to_string(X.rows()) +
                                " rows but the output has " + std::to_string(out.size()));
  }
  const double* const x = X.data();
  const Eigen::Index column_stride = X.outerStride();
  const int n_trees = size();
  std::array<int32_t, kRowBlock> at;

  for (Eigen::Index first = 0; first < X.rows(); first += kRowBlock) {
    const Eigen::Index rows = std::min(kRowBlock, X.rows() - first);
    const double* const block = x + first;
    double* const sums = out.data() + first;
    // A block without NaN never reads the splits' NaN sides: the plain
    // comparison keeps complete data as fast as it was. Only the columns a
    // split reads matter (a filler split's column decides nothing); one tree
    // added to many rows of many columns reads a few of them.
    const bool holes = block_has_nan(block, rows, split_columns_, column_stride);
    for (int t = 0; t < n_trees; ++t) {
      const int32_t depth = depths_[t];
      if (categorical_[t]) {
        walk_categories(block, rows, column_stride, t, at.data());
        for (Eigen::Index i = 0; i < rows; ++i) sums[i] += node_values_[at[i]];
        continue;
      }
      if (depth <= kMaxCompleteDepth) {
        const int32_t* const feature = split_features_.data() + firsts_[t];
        const double* const threshold = split_thresholds_.data() + firsts_[t];
        const double* const leaf = leaf_values_.data() + leaf_firsts_[t];
        const int32_t inner = (1 << depth) - 1;  // leaf positions count on from here
        if (depth == 0) {
          for (Eigen::Index i = 0; i < rows; ++i) sums[i] += leaf[0];
          continue;
        }
        if (holes) {
          walk_with_holes(block, rows, column_stride, t, at.data());
        } else if (depth == 3) {
          walk_every_split<3>(block, rows, column_stride, feature, threshold, at.data());
        } else if (depth == 2) {
          walk_every_split<2>(block, rows, column_stride, feature, threshold, at.data());
        } else {
          // Every row starts at the root: one split for all, a comparison the
          // compiler can vectorise.
          const double* const root_column = block + feature[0] * column_stride;
          for (Eigen::Index i = 0; i < rows; ++i) {
            at[i] = 2 - zelm::left_side(root_column[i], threshold[0], 0);
          }
          for (int32_t step = 1; step < depth; ++step) {
            for (Eigen::Index i = 0; i < rows; ++i) {
              const int32_t p = at[i];
              at[i] = 2 * p + 2 -
                      zelm::left_side(block[feature[p] * column_stride + i], threshold[p], 0);
            }
          }
        }
        for (Eigen::Index i = 0; i < rows; ++i) sums[i] += leaf[at[i] - inner];
        continue;
      }
      const Node* const nodes = nodes_.data();
      std::fill(at.begin(), at.begin() + rows, firsts_[t]);
      for (int32_t step = 0; step < depth; ++step) {
        for (Eigen::Index i = 0; i < rows; ++i) {
          const Node& node = nodes[at[i]];
          const double value = block[node.feature * column_stride + i];
          at[i] =
              node.child[1 - zelm::left_side(value, node.threshold, holes ? node.missing_left : 0)];
        }
      }
      for (Eigen::Index i = 0; i < rows; ++i) sums[i] += node_values_[at[i]];
    }
  }
}

void FlatForest::walk_with_holes(const double* block, Eigen::Index rows, Eigen::Index column_stride,
                                 int t, int32_t* at) const {
  const int32_t depth = depths_[t];
  const int32_t* const feature = split_features_.data() + firsts_[t];
  const double* const threshold = split_thresholds_.data() + firsts_[t];
  const int32_t* const missing_left = split_missing_left_.data() + firsts_[t];
  for (Eigen::Index i = 0; i < rows; ++i) at[i] = 0;
  for (int32_t step = 0; step < depth; ++step) {
    for (Eigen::Index i = 0; i < rows; ++i) {
      const int32_t p = at[i];
      at[i] = 2 * p + 2 -
              zelm::left_side(block[feature[p] * column_stride + i], threshold[p], missing_left[p]);
    }
  }
}

void FlatForest::walk_categories(const double* block, Eigen::Index rows, Eigen::Index column_stride,
                                 int t, int32_t* at) const {
  const int32_t depth = depths_[t];
  for (Eigen::Index i = 0; i < rows; ++i) at[i] = firsts_[t];
  for (int32_t step = 0; step < depth; ++step) {
    for (Eigen::Index i = 0; i < rows; ++i) {
      const Node& node = nodes_[at[i]];
      const double value = block[node.feature * column_stride + i];
      const auto [first_word, n_words] = node_categories_[at[i]];
      const bool left =
          n_words > 0
              ? zelm::category_goes_left(value, category_words_.data() + first_word,
                                         static_cast<std::size_t>(n_words), node.missing_left != 0)
              : zelm::left_side(value, node.threshold, node.missing_left) != 0;
      at[i] = node.child[left ? 0 : 1];
    }
  }
}

}  // namespace tessel
