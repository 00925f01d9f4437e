// Orthant-stratified selection over a whole training set: rows are grouped by the side
// of every column's median they lie on, the row count is spread over the groups by
// size times target spread (by size alone when no group's targets spread), and each group keeps
// rows spread evenly by their distance from its centroid. Values within 1e-10 of a median take a
// random side from pcg64; shares cut to a group's size are not passed on to other groups.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <map>
#include <pcg_random.hpp>
#include <vector>

namespace zelm {

// One entry per column, +1 or -1. Keys order lexicographically as signed bytes.
using OrthantKey = std::vector<int8_t>;
// Member rows of every orthant, ascending, in key order.
using Orthants = std::map<OrthantKey, std::vector<int>>;

// pcg64 on its default stream; the seed is widened as a signed value, so negative seeds
// are sign-extended into the engine's state type.
pcg64 orthant_engine(int seed);

// Groups the rows of X by their orthant around the column medians, drawing the sides of
// near-median values from `engine` row by row, column by column.
Orthants orthant_groups(const Eigen::Ref<const Eigen::MatrixXd>& X, pcg64& engine);

// Rows per orthant: proportional to `weights`, each share cut to its orthant's size, then
// one pass over the largest fractional parts hands out the remainder (full orthants skip
// their unit).
std::vector<int> orthant_allocation(const std::vector<int>& sizes,
                                    const std::vector<double>& weights, int target);

// Returns at most min(n_target, n) distinct rows (one row when n_target <= 0), ascending.
std::vector<int> orthant_stratified(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                    const Eigen::Ref<const Eigen::VectorXd>& y, int n_target,
                                    int seed);

}  // namespace zelm
