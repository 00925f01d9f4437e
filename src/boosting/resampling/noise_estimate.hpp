// tessel::estimate_noise_modulation: how much of the targets' variance survives
// when each sampled row's target is replaced by the mean target of its nearest
// neighbours, mapped onto [0, 1] (1 = smooth signal, 0 = mostly noise). Beyond
// 500 rows the queries are the first 500 of a std::shuffle of all rows driven by
// std::mt19937 seeded with `seed`; a row never counts as its own neighbour, but
// its exact duplicates do.
#pragma once

#include <Eigen/Dense>
#include <cstdint>

namespace tessel {

// The pieces the distances are computed in: blocks of query rows against chunks
// of the rows (the last of either takes the remainder, up to twice as many),
// from one product each. The scratch is at most 4 x queries x rows doubles
// (4 MiB by default) however many rows there are. Eigen's product rounds every
// entry alike in any such piece when the query blocks are multiples of 8 (its
// column panels), so the result is bit-identical to one product of all queries
// with all rows, and does not depend on the sizes.
struct NoiseBlocks {
  Eigen::Index queries = 32;
  Eigen::Index rows = 4096;
};

// Throws std::invalid_argument when y has fewer entries than X has rows, or a
// block size is not positive. Query blocks may go to up to n_threads threads;
// each is computed as it would be alone, so the result does not depend on the count.
double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int32_t k,
                                 int32_t seed, const NoiseBlocks& blocks = NoiseBlocks{},
                                 int n_threads = 1);

// The same for rows weighted by w (positive; empty: unweighted): both variances
// are weighted, and a query's smoothed target is the weighted mean of its
// neighbours' targets.
double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                 const Eigen::VectorXd& w, int32_t k, int32_t seed,
                                 const NoiseBlocks& blocks = NoiseBlocks{}, int n_threads = 1);

}  // namespace tessel
