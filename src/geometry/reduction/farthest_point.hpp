// Farthest-point selection: start from one central row, then repeatedly take the row
// farthest from everything chosen so far. Deterministic; ties go to the lowest row number.
// Once every remaining row duplicates a chosen one, the lowest-numbered row not yet chosen
// is taken, so the result never holds a row twice.
#pragma once

#include <Eigen/Dense>
#include <vector>

namespace zelm {

// Starts from the row nearest to the centroid (column means). Returns min(k, n) rows in the
// order they were chosen; 0..n-1 in order when k >= n; the starting row alone when k <= 0.
std::vector<int> centroid_fps(const Eigen::Ref<const Eigen::MatrixXd>& X, int k);

// Starts from the medoid: exact for n <= 200; above that, the medoid of the
// max(30, floor(sqrt(n))) rows nearest the centroid. Same result conventions as centroid_fps.
std::vector<int> medoid_fps(const Eigen::Ref<const Eigen::MatrixXd>& X, int k);

}  // namespace zelm
