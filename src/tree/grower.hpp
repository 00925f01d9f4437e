// Breadth-first growth of one tree. Every node's rows are a piece of one row
// order, split in place; nodes wait in a first-in first-out list that never
// gives back its room, and leaf ids count 0, 1, 2, ... in the order leaves are
// finalised. A split chosen on codes is applied to raw values and kept only
// when that leaves min_samples_leaf rows (and min_hessian_in_leaf) a side. A split whose node saw
// no hole in its feature sends NaN to the child that received more training rows (ties: right).
// Of two children that may split, only the one with fewer rows (ties: left) fills its
// histograms from its rows; its sibling's are the parent's minus those.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "tree/binner.hpp"
#include "tree/constraints.hpp"
#include "tree/histograms.hpp"
#include "tree/row_partition.hpp"
#include "tree/split_search.hpp"
#include "tree/tree_config.hpp"
#include "tree/tree_node.hpp"

namespace zelm {

// Room for every node growth can append, so children never reallocate: 2 x max
// leaves, but no more than the other limits allow for n rows. A negative budget
// wraps to a huge request and fails as a length error.
std::size_t node_capacity(int max_leaves, int min_leaf, int max_depth, Eigen::Index n);

class TreeGrower {
 public:
  // nodes: empty, with room for every node growth may append (node_capacity).
  // Column k of Xb holds the codes of X's column continuous[k], cut at edges[k]
  // (categories[k] > 0: a categorical column of that many codes; empty: none is);
  // y holds the rows' gradients (targets); weights and hessians: one per row, or
  // null for unit ones.
  TreeGrower(std::vector<TreeNode> nodes, const Eigen::Ref<const Eigen::MatrixXd>& X,
             const Eigen::Ref<const BinnedMatrix>& Xb, const std::vector<int>& continuous,
             const std::vector<int>& binary, const std::vector<Eigen::VectorXd>& edges,
             const Eigen::Ref<const Eigen::VectorXd>& y, const double* weights,
             const double* hessians, const TreeConfig& config,
             const std::vector<int32_t>& categories = {});

  void grow();

  // Each column's share of the total gain (all 0 when nothing split).
  std::vector<double> importances();
  std::vector<TreeNode> nodes() { return std::move(nodes_); }
  Eigen::VectorXi leaf_of_row() { return std::move(leaf_of_row_); }
  int32_t leaves() const { return leaves_; }

 private:
  // A node waiting to be split or finalised: its rows are order_[begin, end).
  struct WorkItem {
    int node;
    std::size_t begin;
    std::size_t end;
    int depth;
    int histograms = -1;  // index of the node's ready histograms in sets_, or -1
  };

  // The histograms of one node and the totals of its rows.
  struct HistogramSet {
    Histograms histograms;
    NodeTotals totals;
  };

  RowSpan rows_of(const WorkItem& item) const {
    return RowSpan{order_.data() + item.begin, item.end - item.begin};
  }
  bool may_split(const WorkItem& item) const;
  // Whether both sides of the split of these rows hold min_hessian_in_leaf.
  bool sides_hold_hessian(RowSpan rows, const Sides& sides, const SplitResult& split) const;
  // Whether a child queued now may still be split when its turn comes.
  bool may_split_later(const WorkItem& child) const;
  // A free histogram set, or a new one; -1 when none is free and the sets in use
  // reach their memory budget, unless the set is needed now.
  int take_set(bool needed_now);
  void give_back(int& set);
  // The item's histograms and totals, filled from its rows unless ready.
  HistogramSet& histograms_of(WorkItem& item);
  // Hands the split node's histograms on to its children (queue entries left
  // and right): the smaller child's from its rows, the other's by subtraction.
  void pass_histograms(int& parent, WorkItem& left, WorkItem& right);
  SplitResult choose_split(WorkItem& item);
  bool try_split(WorkItem& item);
  void make_leaf(const WorkItem& item);
  // The values of the two sides of a split on a monotonic column, within the
  // node's bounds, from its rows order_[begin, middle) and [middle, end).
  std::pair<double, double> side_values(const WorkItem& item, std::size_t middle) const;

  const Eigen::Ref<const Eigen::MatrixXd>& X_;
  const Eigen::Ref<const BinnedMatrix>& Xb_;
  const std::vector<int>& continuous_;
  const std::vector<int>& binary_;
  const std::vector<Eigen::VectorXd>& edges_;
  const Eigen::Ref<const Eigen::VectorXd>& y_;
  const double* const weights_;
  const double* const hessians_;
  const TreeConfig& config_;
  const std::vector<int32_t> categories_;
  const int slots_;  // histogram slots per position
  std::size_t max_sets_;
  std::deque<HistogramSet> sets_;  // a deque: taking a set moves no other
  std::vector<int> free_sets_;
  std::vector<TreeNode> nodes_;
  std::vector<double> gains_;
  double total_gain_ = 0.0;
  int32_t leaves_ = 0;
  Eigen::VectorXi leaf_of_row_;
  std::vector<int> order_;
  std::vector<int> spare_;
  std::vector<WorkItem> queue_;
  std::size_t next_ = 0;
  NodeConstraints constraints_;
};

}  // namespace zelm
