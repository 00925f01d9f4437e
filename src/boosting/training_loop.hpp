// The geometry loop: boosting on a resampled training set that is redrawn every
// refit_interval rounds, while the scores of the real (active) rows are kept
// current for the refits and the convergence test. One loop serves one output
// (regression, binary classification) and K outputs (multiclass); what differs
// per output sits behind LoopOutputs.
//
//   active rows  --resample-->  training set = [kept real rows ; synthetic rows]
//        ^                            |
//        +---- every refit_interval --+   (a block switch loads the next block first)
//
// The binned training matrix always equals binner.transform(training matrix);
// copying codes row by row is only a shortcut for when that equality holds.
#pragma once

#include <Eigen/Dense>
#include <memory>
#include <vector>

#include "boosting/engine.hpp"
#include "boosting/resampling/knn_assign.hpp"
#include "boosting/row_blocks.hpp"
#include "boosting/validation_monitor.hpp"
#include "geometry/binner.hpp"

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

// The per-output arithmetic of the loop. Targets and scores are matrices with
// one column per output; `values` are per-row gradients of a refit point.
class LoopOutputs {
 public:
  virtual ~LoopOutputs() = default;

  // Number of outputs: trees grown per round and columns of every matrix.
  virtual int count() const = 0;
  // Start score of every output, from the targets of the first training set
  // and their weights (empty when unweighted).
  virtual Eigen::RowVectorXd start_scores(const Eigen::MatrixXd& targets,
                                          const Eigen::VectorXd& weights) = 0;
  // Gradient of output k that round r's tree k is grown against.
  virtual Eigen::VectorXd gradient(int k, const Eigen::MatrixXd& targets,
                                   const Eigen::MatrixXd& scores) const = 0;
  virtual void keep_tree(int k, TesselBase::WeakLearner&& learner) = 0;
  // Raw scores of rows X from every tree kept so far.
  virtual Eigen::MatrixXd scores(const Eigen::MatrixXd& X) const = 0;
  // Per-row values of a refit point, and the one label per row that the
  // convergence test reads and the geometry engine resamples on.
  virtual Eigen::MatrixXd refit_values(const Eigen::MatrixXd& targets,
                                       const Eigen::MatrixXd& scores) const = 0;
  virtual Eigen::VectorXd resample_labels(const Eigen::MatrixXd& values) const = 0;
  // True when every output's targets are carried onto the training rows by
  // neighbours; false when the resampled labels are the (single) target.
  virtual bool spreads_targets() const = 0;
  // Training targets from gradient values on the training rows and their scores.
  virtual Eigen::MatrixXd targets_from_gradients(const Eigen::MatrixXd& values,
                                                 const Eigen::MatrixXd& scores) const = 0;
  // Drops every tree grown after round m.
  virtual void keep_rounds(int m) = 0;
  // Keeps what the fit reports about the active rows once training ends.
  virtual void finish(const Eigen::MatrixXd& active_scores, bool geometry_kept) = 0;
};

class GeometryLoop {
 public:
  // X and Y are the whole data of the fit (Y: one column per output), W the
  // weights of its rows (positive, or empty for unit weights). The monitor
  // watches the active rows, or its own validation rows, every round.
  GeometryLoop(TesselBase& engine, LoopOutputs& outputs, RowBlocks& blocks,
               const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y, const Eigen::VectorXd& W,
               ValidationMonitor& monitor);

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

  void load_block();
  void first_resampling();
  // One tree per output, the outputs on separate threads when there are several
  // (each writes only its own column of the scores).
  void grow_round(int r);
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
  // Scores of the training rows: kept rows from the active scores, synthetic
  // rows by predicting them with every tree.
  void refresh_training_scores();

  TesselBase& e_;
  LoopOutputs& outputs_;
  RowBlocks& blocks_;
  const Eigen::MatrixXd& X_;
  const Eigen::MatrixXd& Y_;
  const Eigen::VectorXd& W_;
  ValidationMonitor& monitor_;
  const int K_;
  Eigen::MatrixXd active_X_;
  Eigen::MatrixXd active_Y_;
  Eigen::VectorXd active_W_;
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
