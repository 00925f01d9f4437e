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

// Throws std::invalid_argument when y has fewer entries than X has rows.
double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int32_t k,
                                 int32_t seed);

}  // namespace tessel
