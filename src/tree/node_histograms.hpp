// Histograms of a tree grown over rows held apart in blocks (a cluster's
// partitions): each block sums its own rows per node of the tree's frontier,
// the blocks' sums are added in block order elsewhere, and the split of a node
// is chosen from the added slots by the same search a tree grown in one place
// uses. Every block sizes its slots from the cuts alone (not from the codes it
// happens to hold), so the slots of all blocks line up.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/binner.hpp"
#include "tree/histograms.hpp"
#include "tree/split_search.hpp"

namespace zelm {

// Slots per position of every block's histograms: room for each code the cuts
// give, the missing code included.
int block_slots(int n_bins, const std::vector<Eigen::VectorXd>& edges);

// The rows whose node_of_row is nodes[i], for every i, each list in row order.
// Rows of a node not listed (or of none, -1) are in no list.
std::vector<std::vector<int>> rows_of_nodes(const Eigen::Ref<const Eigen::VectorXi>& node_of_row,
                                            const std::vector<int>& nodes);

// The histograms of nodes[i] when with_histograms[i] (slots of 4 doubles: sum,
// hessian, count, weight, laid out node by node, position by position, code by
// code, as Slot holds them) and the totals of every listed node (n, weight,
// sum, hessian), from one block's rows. weights and hessians: one per row, or
// null for unit ones. histograms must hold nodes.size() x positions x slots x 4
// doubles and totals nodes.size() x 4.
void fill_block_histograms(const Eigen::Ref<const BinnedMatrix>& Xb,
                           const Eigen::Ref<const Eigen::VectorXd>& y, const double* weights,
                           const double* hessians,
                           const Eigen::Ref<const Eigen::VectorXi>& node_of_row,
                           const std::vector<int>& nodes, const std::vector<char>& with_histograms,
                           int slots, double* histograms, double* totals);

// choose_continuous_split on histograms given as slots of 4 doubles (positions
// x slots, laid out as fill_block_histograms writes them) and their totals.
SplitResult split_of_slots(const double* histograms, std::size_t positions, int slots,
                           const NodeTotals& totals, const std::vector<int>& features,
                           const std::vector<Eigen::VectorXd>& edges, const SplitRules& rules,
                           uint64_t seed);

}  // namespace zelm
