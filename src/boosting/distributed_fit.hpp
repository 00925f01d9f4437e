// The engine's side of a fit over rows held apart in blocks (a Dask cluster's
// partitions). A driver keeps the engine: it cuts the bins on a sample of the
// rows, each block codes its own rows and takes the loss's gradients of them
// here, and the trees the driver grows from the blocks' summed histograms
// (tree/node_histograms.hpp) come back into the engine as an ordinary fitted
// model: predictions, saved files and pickles work as after any fit.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "boosting/engine.hpp"
#include "tree/binner.hpp"
#include "tree/tree_node.hpp"

namespace tessel {

// Readies `engine` for a fit of n_train rows of X_sample's columns: the
// boosting binner cut on X_sample (its rows weighted by w_sample, relative
// weights as a fit takes them; empty: unweighted), no trees, and the unit in
// which l2 and the minimum leaf hessian count rows (the mean relative weight
// of the training rows, 1 when unweighted).
void start_block_fit(TesselBase& engine, const Eigen::MatrixXd& X_sample,
                     const Eigen::VectorXd& w_sample, int32_t n_train, double row_weight_unit);

// The codes of a block's rows under the cuts of the engine's binner (its
// bin_edges): the blocks receive the cuts, since a saved or pickled engine
// keeps no binner.
zelm::BinnedMatrix block_codes(const std::vector<Eigen::VectorXd>& edges, const Eigen::MatrixXd& X);

// The gradients a round's tree is grown on for a block's rows y with raw
// scores `raw` (weighted by w; empty: unit weights), and their hessians when
// the engine's trees take Newton steps (else empty). Not sanitised: the
// driver sees a non-finite gradient or hessian anywhere in the summed root
// totals and then grows the round's tree as the engine would.
struct BlockGradients {
  Eigen::VectorXd gradients;
  Eigen::VectorXd hessians;
};
BlockGradients block_gradients(const SingleOutputEngine& engine, const Eigen::VectorXd& y,
                               const Eigen::VectorXd& raw, const Eigen::VectorXd& w);

// Whether the engine's trees take Newton steps (and so need hessians).
bool takes_newton_steps(const TesselBase& engine);

// Whether the engine's loss keeps the leaves the trees give (its best constant
// in a leaf is the Newton step), so that summed statistics of the blocks make
// every leaf.
bool keeps_tree_leaves(const TesselBase& engine);

// Ends a fit: the start score, the trees in round order (their nodes as grown,
// each tree's feature importances made from the node gains as a grown tree's
// are), and the geometry that apply and to_z answer from, fitted as after a
// plain-path fit on the sample rows X_sample with targets y_sample (weights
// w_sample, relative; empty: unit). train_score and validation_score: the
// scores early stopping recorded (empty when it was off), as a fit keeps them.
void finish_block_fit(SingleOutputEngine& engine, double start_score,
                      std::vector<std::vector<zelm::TreeNode>> trees,
                      const Eigen::MatrixXd& X_sample, const Eigen::VectorXd& y_sample,
                      const Eigen::VectorXd& w_sample, std::vector<double> train_score = {},
                      std::vector<double> validation_score = {});

}  // namespace tessel
