// Stratified selection: k distinct rows of one partition drawn uniformly at random.
// Each row gets one pcg64 key in row order and the k smallest keys win, so the result
// depends only on the row count and the seed, never on the values of X.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <pcg_random.hpp>
#include <vector>

namespace zelm {

// pcg64 on its default stream, seeded from the 64-bit value.
pcg64 stratified_engine(uint64_t seed);

// Returns 0..n-1 in order when k >= n, otherwise the k rows with the smallest keys in
// ascending key order; empty when k <= 0.
std::vector<int> stratified_select(const Eigen::Ref<const Eigen::MatrixXd>& X, int k,
                                   uint64_t seed);

}  // namespace zelm
