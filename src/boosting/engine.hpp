// tessel::TesselBase: the boosting engine of every estimator. It owns the
// trees of each output, the boosting binner and the geometry model of its last
// fit; a fit checks its inputs (fit_inputs.hpp), then one training loop
// (training_loop.hpp) grows the trees its loss asks for. Inputs are validated
// before any state changes, so a rejected call leaves a fitted model answering
// as before.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "boosting/categorical_features.hpp"
#include "boosting/fit_inputs.hpp"
#include "boosting/losses/loss.hpp"
#include "boosting/resampling/knn_assign.hpp"
#include "boosting/resampling/resample.hpp"
#include "boosting/row_blocks.hpp"
#include "boosting/sample_weights.hpp"
#include "boosting/tessel_config.hpp"
#include "boosting/validation_monitor.hpp"
#include "tree/binner.hpp"
#include "tree/flat_forest.hpp"
#include "tree/partition_tree.hpp"
#include "tree/tree_shap.hpp"

namespace zelm {
class Zelm;
}

namespace tessel {

// A lock that an engine copy does not share: each engine has its own.
struct StateLock {
  StateLock() = default;
  StateLock(const StateLock&) {}
  StateLock& operator=(const StateLock&) { return *this; }
  mutable std::shared_mutex mutex;
};

class TesselBase {
 public:
  struct WeakLearner {
    zelm::PartitionTree tree;
    std::vector<int> features;
    double learning_rate = 0.0;
  };

  using ResampleResult = tessel::ResampleResult;

  // What a fit reports after every round and every refit point.
  struct FitProgress {
    int trees_built = 0;
    int n_rounds = 0;
    double noise_modulation = 1.0;
    int training_rows = 0;
    bool refit = false;
    // Loss early stopping watches after this round; NaN when it is off.
    double validation_loss = 0.0;
  };
  using ProgressCallback = std::function<void(const FitProgress&)>;

  using RowMajorMatrixXd = tessel::RowMajorMatrixXd;

  explicit TesselBase(TesselConfig cfg);
  TesselBase(const TesselBase&) = default;
  TesselBase(TesselBase&&) = default;
  TesselBase& operator=(const TesselBase&) = default;
  TesselBase& operator=(TesselBase&&) = default;
  virtual ~TesselBase();

  // The loss a fit of this engine trains on, as its settings (and, multiclass,
  // its class weights) stand now.
  virtual std::shared_ptr<const Loss> loss() const = 0;
  // Outputs of the model: raw scores per row, and trees per round.
  virtual int outputs() const { return 1; }
  // Boosting rounds in the kept ensemble.
  int rounds_kept() const;
  // The kept trees of output k (0 <= k < outputs()), in round order.
  const std::vector<WeakLearner>& output_trees_of(int k) const { return output_trees(k); }
  // Raw score of every output before any tree.
  virtual Eigen::RowVectorXd start_scores() const;
  // scores(i, k) += the outputs of round r's tree for output k on row i of X,
  // added the way a prediction adds them, so that starting from start_scores
  // and adding rounds 0 .. m-1 gives the predictions of the first m rounds bit
  // for bit. Throws std::invalid_argument on a wrong round or shape.
  void add_round_outputs(const Eigen::MatrixXd& X, int r, Eigen::Ref<Eigen::MatrixXd> scores) const;
  // Raw scores of every output (one column each) from every kept tree, on up to
  // `threads` threads by blocks of rows; the same bits at any count.
  Eigen::MatrixXd output_scores(const Eigen::MatrixXd& X, int threads) const;
  // Rebuilds the flat form of the trees that predictions walk. Fits and loads
  // call it; a caller that edits the trees by hand calls it afterwards.
  void rebuild_forests();

  // With stopping enabled the fit watches a loss after every round and keeps
  // the ensemble of its best round (see ValidationMonitor). sample_weight: one
  // non-negative weight per row, or empty for unit weights (sample_weights.hpp).
  void fit_boosting(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                    const EarlyStopping& stopping = EarlyStopping(),
                    const Eigen::VectorXd& sample_weight = Eigen::VectorXd());
  // On n_threads threads, as every step of a fit.
  Eigen::VectorXd predict_from_trees(const Eigen::MatrixXd& X, int k) const;
  Eigen::VectorXd predict_from_trees(const Eigen::MatrixXd& X, int k, int threads) const;
  // Blocks of rows on up to `threads` threads; the same bits at any count.
  Eigen::VectorXd predict_raw(const Eigen::MatrixXd& X, int threads = 1) const;
  // Each column's share of what importance_type measures over every tree of every
  // output: "gain", the split gains summed; "split", the splits counted. Normalised
  // once, at the end. Trees loaded from a format that kept no gains (before
  // version 4) give their "gain" as before: each tree's gains as shares of its
  // own, summed, then normalised. No trees: an empty list.
  std::vector<double> feature_importances() const;
  std::vector<double> feature_importances(const std::string& importance_type) const;
  // Exact path-dependent SHAP contributions of every column to every output's raw
  // score, and the expected raw score (see forest_contributions for the layout),
  // on up to `threads` threads; the same bits at any count. Throws
  // std::runtime_error when a tree has no training covers (a model saved before
  // they were kept).
  ContributionMatrix contributions(const Eigen::MatrixXd& X, int threads = 1) const;
  // Throws std::runtime_error naming `what` when has_training_data is false.
  void require_training_data(const char* what) const;
  Eigen::VectorXi apply(const Eigen::MatrixXd& X) const;
  Eigen::MatrixXd to_z(const Eigen::MatrixXd& X) const;
  // Fits (or refits) the geometry model on X and draws the next training set.
  // Not const: refits may extend rho_trace and yw_eff_trace.
  ResampleResult do_resample(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int round,
                             std::shared_ptr<zelm::Zelm>& model);
  // The same for rows weighted by w (empty: unweighted); the result carries the
  // weights of its training rows, and the columns of `carry` interpolated to
  // its synthetic rows (see resample_training_set). label_magnitude: the
  // largest |label| of the fit, which refit labels' spreads are judged against.
  ResampleResult do_resample(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                             const Eigen::VectorXd& w, int round,
                             std::shared_ptr<zelm::Zelm>& model,
                             const Eigen::MatrixXd& carry = Eigen::MatrixXd(),
                             double label_magnitude = 0.0);
  // The geometry a plain-path fit keeps for apply and to_z: a model fitted once on
  // the rows trained on against `labels`, the refit labels of the final ensemble, as
  // a refit of the geometry path would see them, its z space weighing the rows by w
  // (empty: unit weights). Only its whitening and partition tree are kept, as a saved
  // model keeps them; X_z and partition_ids stay empty. A fit on fewer than 2 rows
  // keeps no geometry; one on more than kPlainGeometryRows rows fits the model on
  // the rows plain_geometry_rows draws.
  void fit_plain_path_geometry(const Eigen::MatrixXd& X_active, const Eigen::VectorXd& labels,
                               const Eigen::VectorXd& w_active);

  // Labels each query row by inverse-distance weighting over its three nearest
  // reference rows (knn_labels with a scratch of its own).
  Eigen::VectorXd knn_assign_y(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R,
                               const Eigen::VectorXd& y_R) const;

  TesselConfig config;
  bool is_fitted = false;
  int32_t convergence_round = -1;
  double last_noise_modulation = 1.0;
  double init_noise_modulation = 1.0;
  int32_t n_train = 0;
  int32_t n_init_reduced = 0;
  std::vector<double> rho_trace;
  std::vector<double> yw_eff_trace;
  std::vector<double> convergence_trace;
  // Negative mean loss before the first round and after every round grown
  // (past the kept ones too); empty unless early stopping was on.
  std::vector<double> train_score;
  std::vector<double> validation_score;
  double base_score = 0.0;
  std::vector<WeakLearner> trees;
  std::shared_ptr<zelm::Zelm> geometry;
  Eigen::MatrixXd X_z;
  Eigen::VectorXi partition_ids;
  Eigen::VectorXd train_predictions;
  // False on a model loaded from a payload saved without keep_training_data:
  // X_z, partition_ids, train_predictions and the traces were left behind, and
  // their accessors refuse rather than answer as if the fit had left them empty.
  bool has_training_data = true;
  // The columns that hold category codes, with their categories; set before a
  // fit, which splits them on sets of categories, and kept by saved models.
  std::vector<CategoricalFeature> categorical_features;
  // Their column indices, ascending.
  std::vector<int> categorical_columns() const;
  zelm::Binner binner;
  zelm::BinnedMatrix X_binned;
  std::vector<int> feature_indices;
  std::vector<Eigen::VectorXd> bin_edges;

  // Optional; empty costs nothing. An exception thrown by it stops the fit and
  // propagates out of it (this is how an interrupt ends a long fit).
  ProgressCallback progress;
  // Threads a fit may use, the calling thread included; 1 runs everything on the
  // calling thread. Like progress, not a setting of the model: a fit gives the
  // same bits at any count. Only the calling thread reports progress.
  int n_threads = 1;
  // Mean relative weight of the fit's rows (1 when unweighted): the unit in which
  // l2_regularization and min_hessian_in_leaf count rows, so that scaling every
  // weight by one factor changes no tree.
  double row_weight_unit = 1.0;
  // With early stopping on, what the fit watches in place of its loss (empty:
  // the loss). Like progress, not a setting of the model.
  ValidationMonitor::Scorer stopping_scorer;
  // Monotonic and interaction constraints of every boosting tree (null: none).
  // Like n_threads, not a saved setting: only training reads them, and a fit
  // checks them against its columns.
  std::shared_ptr<const zelm::TreeConstraints> tree_constraints;
  // For callers that share one engine between threads: queries of the fitted
  // state hold it shared, replacing the fitted state holds it exclusively.
  StateLock state_lock;
  void report_progress(int trees_built, Eigen::Index training_rows, bool refit,
                       double validation_loss) const;
  // The monitor of a fit on `loss`, which must outlive it.
  static ValidationMonitor monitor(const EarlyStopping& stopping, const Loss& loss);
  // Keeps the scores a finished fit recorded.
  void keep_scores(const ValidationMonitor& monitor);

  // Configuration of the boosting tree grown in round r.
  zelm::TreeConfig tree_config(int round) const;
  // Grows one boosting tree on (X, Xb) against g, using the boosting binner's cut points.
  WeakLearner grow_tree(const Eigen::MatrixXd& X, const zelm::BinnedMatrix& Xb,
                        const Eigen::VectorXd& g, int round) const;
  // The same, also giving the leaf id build assigned to every row of X.
  WeakLearner grow_tree(const Eigen::MatrixXd& X, const zelm::BinnedMatrix& Xb,
                        const Eigen::VectorXd& g, int round, Eigen::VectorXi& leaf_of_row) const;
  // The same on rows weighted by w (empty: unweighted), with g the rows'
  // gradients and h their hessians (empty: unit hessians, a tree of means).
  WeakLearner grow_tree(const Eigen::MatrixXd& X, const zelm::BinnedMatrix& Xb,
                        const Eigen::VectorXd& g, int round, Eigen::VectorXi& leaf_of_row,
                        const Eigen::VectorXd& w,
                        const Eigen::VectorXd& h = Eigen::VectorXd()) const;

 protected:
  // The one entry of every fit: checks the inputs, drops rows of weight 0,
  // then trains the engine's outputs on the rest.
  void fit_outputs(const FitInputs& in);
  // Throws when the tree constraints do not fit X's columns, or a target of the
  // fit (or of its held-out rows) lies outside the domain of its loss.
  void check_targets_and_constraints(const FitInputs& in) const;
  // Readies the tree lists (and start scores) of the outputs a fit on `in` trains.
  virtual void reset_outputs(const FitInputs& in);
  // The tree list of output k.
  virtual std::vector<WeakLearner>& output_trees(int k);
  virtual const std::vector<WeakLearner>& output_trees(int k) const;
  virtual void set_start_scores(const Eigen::RowVectorXd& start);
  // Keeps what a finished fit reports about its rows: the raw scores of the
  // active rows, and (geometry path) whether the fit kept a geometry model.
  virtual void keep_fit_scores(const Eigen::MatrixXd& X, const Eigen::MatrixXd& active_scores,
                               bool geometry_kept);
  // True when a fit on d columns grows its trees on the rows as given.
  bool takes_plain_path(Eigen::Index d) const;
  // Throws std::invalid_argument when X's column count differs from the fitted
  // one or X holds an infinite value (NaN is a missing value and passes).
  void validate_prediction_columns(const Eigen::MatrixXd& X) const;
  // feature_importances over the trees of every output.
  std::vector<double> importances_of_outputs(const std::string& importance_type) const;
  // start + the scaled outputs of the first `rounds` trees of list (all: -1) for
  // every row of X.
  Eigen::VectorXd scores_from(const std::vector<WeakLearner>& list, double start, int rounds,
                              const Eigen::MatrixXd& X, int threads) const;
  // Throws when no fitted geometry model is kept, or X does not match it or
  // holds an infinite value.
  const zelm::Zelm& kept_geometry(const Eigen::MatrixXd& X) const;

 private:
  friend class TrainingLoop;

  // The flat form of every output's trees, and what it was built from.
  struct Forests {
    std::vector<FlatForest> per_output;
    std::vector<std::pair<const WeakLearner*, std::size_t>> built_from;
  };

  // Trains on inputs that passed every check and keep every row.
  void train(const FitInputs& in);
  // Clears what every fit recomputes and records the data's shape.
  void reset_fit_state(int n, int d);
  // Fits the boosting binner on all of X (its rows weighted by w, when not
  // empty) and bins the active rows.
  void bin_features(const Eigen::MatrixXd& X, const Eigen::MatrixXd& X_active,
                    const Eigen::VectorXd& w);
  // The cached forest of the trees in `list`, or null when none describes them.
  const FlatForest* cached_forest(const std::vector<WeakLearner>& list) const;

  // What the training loop reports back as it goes.
  void record_first_resampling(Eigen::Index rows_kept, double noise_modulation);
  void record_noise_modulation(double noise_modulation) {
    last_noise_modulation = noise_modulation;
  }
  // Appends a refit point's mean residual; true (and the round recorded) when
  // training has converged after m rounds.
  bool record_convergence(double mean_residual, int m);
  void bin_active_rows(const Eigen::MatrixXd& X_active);
  void keep_geometry(const std::shared_ptr<zelm::Zelm>& model);
  void finish_fit() { is_fitted = true; }

  // Brings the forests up to the trees grown since they were built: the trees
  // a fit appends are added, anything else rebuilds them.
  void extend_forests();

  // Shared by copies, which read it only; extended in place only while this
  // engine is its one holder (during its own fit).
  std::shared_ptr<Forests> forests_;
};

// The regressor and the binary classifier: one output, trained on a vector y.
// The members below answer for output 0 of the engine's loss.
class SingleOutputEngine : public TesselBase {
 public:
  using TesselBase::TesselBase;

  // The start value of rows y (weighted by w).
  double initial_prediction(const Eigen::VectorXd& y) const;
  double weighted_initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const;
  // What the next tree is grown on: the negative gradient of the loss.
  Eigen::VectorXd pseudo_residuals(const Eigen::VectorXd& y, const Eigen::VectorXd& raw) const;
  // The per-row values a refit point resamples (see Loss::refit_values).
  Eigen::VectorXd refit_labels(const Eigen::VectorXd& y, const Eigen::VectorXd& raw) const;
  // Targets from resampled values and the raw scores of their rows.
  Eigen::VectorXd targets_from_gradients(const Eigen::VectorXd& gradients,
                                         const Eigen::VectorXd& raw) const;
};

// predictions[i] += the learner's scaled output for row i of its training set,
// read from the leaf build assigned the row (the rows a tree is grown on take
// the same path as a prediction would route them), on up to n_threads threads.
void add_leaf_outputs(const TesselBase::WeakLearner& learner, const Eigen::VectorXi& leaf_of_row,
                      Eigen::Ref<Eigen::VectorXd> predictions, int n_threads = 1);
// predictions[i] += the learner's scaled output for row i of X (on up to
// n_threads threads, by blocks of rows).
void add_tree_outputs(const TesselBase::WeakLearner& learner, const Eigen::MatrixXd& X,
                      Eigen::Ref<Eigen::VectorXd> predictions, int n_threads = 1);

// Rows a plain-path fit's geometry model is fitted on, beyond which a sample serves.
constexpr Eigen::Index kPlainGeometryRows = 5000;
// Sorted indices of kPlainGeometryRows of n rows drawn by an MMIX stream seeded from
// random_state; empty (all rows) when n is at most that.
std::vector<Eigen::Index> plain_geometry_rows(Eigen::Index n, int32_t random_state);

// Sum of per-tree importances over trees, scaled to sum to 1 (see the .cpp for
// when it is left unscaled). Positions past a tree's own list count as 0.
std::vector<double> normalised_importances(const std::vector<const zelm::PartitionTree*>& trees,
                                           std::size_t n_features);
// Each column's share of the split gains ("gain") or of the splits ("split",
// canonical names of importance_type) of every node of every tree, normalised
// once. Where a tree kept no node gains, "gain" falls back to
// normalised_importances.
std::vector<double> total_importances(const std::vector<const zelm::PartitionTree*>& trees,
                                      std::size_t n_features, const std::string& importance_type);

// Replaces every entry by 0 when any entry is NaN or infinite, so a poisoned
// round fits a tree of zeros instead of spreading non-finite values.
void sanitize_residuals(Eigen::VectorXd& g);
// Hessians of which one is not finite or negative are replaced by unit ones,
// the step of the mean.
void sanitize_hessians(Eigen::VectorXd& h);

}  // namespace tessel
