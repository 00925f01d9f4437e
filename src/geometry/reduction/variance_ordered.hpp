// Variance-ordered selection: keeps the rows whose nearest-neighbour distances vary
// most. Sets above 400 rows are scored on a random subset of 400, and shares above
// 0.65 (20 * budget > 13 * n, so exactly 0.65 is still scored) are sampled at random.
// Every random draw is seeded from n and the budget alone, so the result is a pure
// function of the inputs.
#pragma once

#include <Eigen/Dense>
#include <vector>

#include "geometry/reduction/timing_switch.hpp"

namespace zelm {

// Returns `budget` distinct row numbers of X (all rows, in order, when budget >= n).
// k is the neighbour count of the scores. While the timing switch is on, every scoring
// pass prints one line with its timings to standard output.
std::vector<int> variance_ordered(const Eigen::Ref<const Eigen::MatrixXd>& X, int budget, int k);

}  // namespace zelm
