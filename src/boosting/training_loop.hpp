// The training loop of every engine: K outputs (one tree each per round), with
// or without a resampler.
//
// Plain: trees are grown on the active rows as given.
// Geometry: trees are grown on a resampled training set that is redrawn every
// refit_interval rounds, while the scores of the real (active) rows are kept
// current for the refits and the convergence test.
//
//   active rows  --resample-->  training set = [kept real rows ; synthetic rows]
//        ^                            |
//        +---- every refit_interval --+   (a block switch loads the next block first)
//
// What differs per loss sits behind Loss; what differs per engine (where its
// trees and start scores live) behind the engine's output methods. The binned
// training matrix always equals binner.transform(training matrix); copying
// codes row by row is only a shortcut for when that equality holds.
#pragma once

#include <Eigen/Dense>
#include <memory>
#include <vector>

#include "boosting/engine.hpp"
#include "boosting/losses/loss.hpp"
#include "boosting/resampling/knn_assign.hpp"
#include "boosting/row_blocks.hpp"
#include "boosting/validation_monitor.hpp"
#include "tree/binner.hpp"

namespace zelm {
class Zelm;
}

namespace tessel {

// Binned form of a training set. When copy_rows holds (no synthetic rows, and
// the kept rows index the current active rows) the codes are taken from
// active_codes instead of binning the training matrix again.
zelm::BinnedMatrix training_codes(const zelm::Binner& binner,
                                  const zelm::BinnedMatrix& active_codes,
                                  const Eigen::MatrixXd& X_train,
                                  const Eigen::VectorXi& reduced_indices, bool copy_rows,
                                  int n_threads = 1);

// Convergence test of a refit point. Only when tol > 0: appends mean_residual
// to trace and returns true when the residual fell by less than the relative
// tol over the last two refit points (a rise also stops training).
bool convergence_reached(double tol, std::vector<double>& trace, double mean_residual);

class TrainingLoop {
 public:
  // X and Y are the whole data of the fit (Y: one column per output), W the
  // weights of its rows (positive, or empty for unit weights); all three must
  // outlive the loop, which reads them in place. The monitor watches the
  // active rows, or its own validation rows, every round. Without `resample`
  // the trees grow on the active rows (block 0 in block mode) as given.
  TrainingLoop(TesselBase& engine, const Loss& loss, RowBlocks& blocks, const Eigen::MatrixXd& X,
               const Eigen::MatrixXd& Y, const Eigen::VectorXd& W, ValidationMonitor& monitor,
               bool resample);

  void run();

 private:
  // The resampled rows trees are grown on, with their targets and running scores.
  struct TrainingSet {
    Eigen::MatrixXd X;
    Eigen::MatrixXd targets;
    Eigen::MatrixXd scores;
    Eigen::VectorXi reduced_indices;
    int n_synthetic = 0;
    Eigen::VectorXd weights;  // empty when the fit is unweighted
    zelm::BinnedMatrix X_binned;
    // False only after a resampling was rejected at a block switch: the kept
    // rows then index the previous block, not the active one.
    bool rows_in_active = true;
  };

  // The active rows: all of the fit's rows, read in place, or one block's copy.
  const Eigen::MatrixXd& active_X() const { return blocks_.block_mode() ? block_X_ : X_; }
  const Eigen::MatrixXd& active_Y() const { return blocks_.block_mode() ? block_Y_ : Y_; }
  const Eigen::VectorXd& active_W() const { return blocks_.block_mode() ? block_W_ : W_; }

  void load_block();
  // The start scores, on the active rows (plain) or the first training set.
  void start();
  void first_resampling();
  // One tree per output, the outputs on separate threads when there are several
  // (each writes only its own column of the scores).
  void grow_round(int r);
  // The weights the trees of round r grow on under bagging_temperature > 0: the
  // rows' weights `w` (none: 1) times a Bayesian bootstrap draw; empty when off.
  Eigen::VectorXd bagged_weights(const Eigen::VectorXd& w, Eigen::Index n, int r) const;
  // The loss's renewal of a new tree's leaves, on the real training rows only
  // when the loss asks for that.
  void renew_leaves(int k, zelm::PartitionTree& tree, const Eigen::VectorXi& leaf_of_row,
                    const Eigen::MatrixXd& T, const Eigen::MatrixXd& S,
                    const Eigen::VectorXd& w) const;
  // Refit point after m rounds; returns false when training stops here.
  bool refit_point(int m);
  void switch_block();
  // Cuts the ensemble back to the monitor's best round.
  void keep_best_rounds(int rounds_grown);
  void finish();

  bool converged(const Eigen::VectorXd& labels, int m);
  bool noise_guard_active() const;
  void take_training_rows(ResampleResult&& res);
  // Targets of the training rows: drawn labels as they are, or per-active-row
  // values carried over (kept rows copy theirs, synthetic rows interpolate
  // their real neighbours in whitened space).
  // `carried`: the synthetic rows' values as the resampling interpolated them,
  // or empty to find their neighbours here.
  Eigen::MatrixXd training_values(const Eigen::VectorXd& drawn, const Eigen::MatrixXd& V,
                                  const Eigen::MatrixXd& carried);
  Eigen::MatrixXd carried_columns(const Eigen::MatrixXd& V) const;
  // With shrink_synthetic_labels, moves the synthetic rows' entries of T towards
  // the model's prediction by the noise modulation of the last draw: 0 for refit
  // values, each column's weighted mean over the kept rows for the first training
  // set's targets.
  void shrink_synthetic_labels(Eigen::MatrixXd& T, bool values) const;
  // Scores of the training rows: kept rows from the active scores, synthetic
  // rows by predicting them with every tree.
  void refresh_training_scores();

  TesselBase& e_;
  const Loss& loss_;
  RowBlocks& blocks_;
  const Eigen::MatrixXd& X_;
  const Eigen::MatrixXd& Y_;
  const Eigen::VectorXd& W_;
  ValidationMonitor& monitor_;
  const int K_;
  const bool resample_;
  // One output resamples its own values, so the drawn labels are its targets;
  // several outputs resample one label per row, and their values ride along.
  const bool spreads_targets_;
  // Trees take Newton steps on the loss's hessians; unit hessians need none.
  const bool newton_;
  // Largest |label| of the whole fit: what refit residuals count as rounding noise of.
  const double label_magnitude_;
  Eigen::MatrixXd block_X_;
  Eigen::MatrixXd block_Y_;
  Eigen::VectorXd block_W_;
  Eigen::MatrixXd active_scores_;
  TrainingSet train_;
  std::shared_ptr<zelm::Zelm> model_;
  RowMajorMatrixXd knn_scratch_;
  double noise_reference_ = 1.0;
  bool rebin_ = true;
  bool switched_ = false;
  bool small_ = false;
};

}  // namespace tessel
