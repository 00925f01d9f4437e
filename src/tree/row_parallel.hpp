// Prediction spread over threads by blocks of rows. A row's output is the sum of
// its trees in tree order whichever block it falls in, so the results are the
// same bits at any thread count; small inputs stay on the calling thread.
#pragma once

#include <Eigen/Dense>

#include "tree/flat_forest.hpp"

namespace tessel {

// out[i] += the scaled outputs of every tree of forest for row i of X.
void accumulate_rows(const FlatForest& forest, const Eigen::Ref<const Eigen::MatrixXd>& X,
                     Eigen::Ref<Eigen::VectorXd> out, int n_threads);

// Blocks of rows worth a thread each for work = rows x trees, at most n_threads.
int row_blocks_for(Eigen::Index rows, Eigen::Index trees, int n_threads);

}  // namespace tessel
