// Exact path-dependent SHAP values of one boosting tree: each feature's share of
// the tree's output for a row, with the expected output over its training rows
// as the baseline, by the polynomial algorithm over the tree's root-to-leaf
// paths. Where a row's feature is not "known", a split's output is the mix of
// both children weighted by the training cover each received; so every node
// needs a positive cover, which fits record as the tree grows. A row walks its
// own path through left_side, NaN taking the side its split learnt. The shares
// of one row add up, with the expected value, to the tree's scaled output
// (up to rounding), and a feature no split of the tree reads gets exactly 0.
#pragma once

#include <Eigen/Dense>
#include <vector>

#include "tree/partition_tree.hpp"

namespace tessel {

// True when every node of the tree carries a positive cover; trees loaded from
// a format that did not keep covers have none.
bool has_covers(const zelm::PartitionTree& tree);

// The tree's cover-weighted mean output, times scale: the baseline of its
// contributions. Each split's value is the mean of its children weighted by
// their covers, as the contributions weigh them.
double expected_output(const zelm::PartitionTree& tree, double scale);

// Scratch of the path of unique features; one per thread, reused across trees.
struct ShapPath {
  int feature = 0;
  double zero_fraction = 0.0;
  double one_fraction = 0.0;
  double weight = 0.0;
};

class TreeShap {
 public:
  // The tree must have covers (has_covers) and outlive this object.
  TreeShap(const zelm::PartitionTree& tree, double scale);

  // phi[f] += the contribution of feature f to the tree's scaled output for the
  // row whose feature f is x[f * stride]. path: scratch of at least path_size().
  void add(const double* x, long stride, double* phi, std::vector<ShapPath>& path) const;

  // Room recurse needs for the tree's depth D: the paths of levels 0 .. D + 1.
  std::size_t path_size() const { return path_size_; }

 private:
  void recurse(int node, const double* x, long stride, double* phi, ShapPath* parent,
               int unique_depth, double zero_fraction, double one_fraction, int feature) const;

  const zelm::PartitionTree& tree_;
  const double scale_;
  std::size_t path_size_ = 0;
};

// One tree of an output, its outputs multiplied by scale.
struct ScaledTree {
  const zelm::PartitionTree* tree = nullptr;
  double scale = 1.0;
};

using ContributionMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Row i of the result holds, for each output k in turn, the contributions of the
// d columns of X to output k's score for row i of X, then its expected score:
// start[k] plus every tree's expected_output. Each row sums its trees in order,
// and rows are shared out in blocks over up to n_threads threads, so the values
// are the same bits at any thread count. Every tree needs covers (has_covers);
// X must have every column a split reads.
ContributionMatrix forest_contributions(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                        const std::vector<std::vector<ScaledTree>>& outputs,
                                        const Eigen::Ref<const Eigen::RowVectorXd>& start,
                                        int n_threads);

}  // namespace tessel
