// The split of a node: from its histograms for binned (continuous) columns, from
// the raw values (x <= 0 left) for binary ones. Best keeps the first of equal
// gains in column order, then candidate order; a continuous split wins a tie
// with a binary one. Where a node's rows have holes in a column, each cut is
// scored with the holes right, then left (ties keep them right), and one more
// candidate sends every present value left and the holes right.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "tree/histograms.hpp"
#include "tree/row_partition.hpp"
#include "tree/tree_config.hpp"

namespace zelm {

struct SplitResult {
  bool found = false;
  int32_t feature = -1;
  double threshold = 0.0;
  bool is_binary = false;
  double gain = -1.0;
  int32_t bin = -1;
  bool missing_left = false;
};

// Decrease of the (weighted) sum of squared deviations when nl rows of weight
// wl, sum sl and sum of squares ql go left. Unweighted rows pass their counts
// as weights, exact in a double, so the arithmetic is that of plain counts.
double split_gain(const NodeTotals& totals, int64_t nl, double wl, double sl, double ql);

// Seed of the Random strategy's stream at a node.
uint64_t node_seed(int node, int depth, int32_t random_state);

// Position k of the histograms holds the codes of column features[k], cut at
// edges[k]. Candidate j sends codes 0..j left and is applied as x <= edges[k][j];
// where the rows have holes, candidate E = edges[k].size() sends every present
// code left. A candidate must leave min_leaf rows a side. Random scores one valid
// candidate per position, drawn from the MMIX stream started at seed | 1.
SplitResult choose_continuous_split(const Histograms& histograms, const NodeTotals& totals,
                                    const std::vector<int>& features,
                                    const std::vector<Eigen::VectorXd>& edges, int min_leaf,
                                    SplitStrategy strategy, uint64_t seed);

// x <= 0 goes left; no minimum leaf size is applied here. weights: one per row,
// or null for unit weights.
SplitResult best_binary_split(RowSpan rows, const Eigen::Ref<const Eigen::MatrixXd>& X,
                              const std::vector<int>& binary_features,
                              const Eigen::Ref<const Eigen::VectorXd>& y, const double* weights);

}  // namespace zelm
