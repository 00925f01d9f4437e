#include "boosting/training_loop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <pcg_random.hpp>
#include <utility>

#include "boosting/sample_weights.hpp"
#include "common/parallel_for.hpp"
#include "geometry/geometry_model.hpp"

namespace tessel {

namespace {

// Offset that grow_tree adds to random_state for tree k of round r among K
// outputs: r*K + k, taken modulo 2^32 so the wrapped seed comes out right for
// any round and output count. With one output it is the round itself.
int tree_seed_offset(int r, int K, int k) {
  const uint64_t offset = static_cast<uint64_t>(static_cast<int64_t>(r) * K + k);
  return static_cast<int>(static_cast<uint32_t>(offset));
}

}  // namespace

zelm::BinnedMatrix training_codes(const zelm::Binner& binner,
                                  const zelm::BinnedMatrix& active_codes,
                                  const Eigen::MatrixXd& X_train,
                                  const Eigen::VectorXi& reduced_indices, bool copy_rows,
                                  int n_threads) {
  if (!copy_rows) return binner.transform(X_train, n_threads);
  return active_codes(reduced_indices, Eigen::all);
}

bool convergence_reached(double tol, std::vector<double>& trace, double mean_residual) {
  if (!(tol > 0)) return false;
  trace.push_back(mean_residual);
  const std::size_t t = trace.size();
  if (t < 3) return false;
  const double t_new = trace[t - 1];
  const double t_old = trace[t - 3];
  // No residual left two refits ago: nothing more to gain. Otherwise a ratio of
  // two residual sizes, so the units of y do not change when training stops.
  if (t_old == 0.0) return true;
  const double rel = (t_old - t_new) / t_old;
  return rel < tol;
}

TrainingLoop::TrainingLoop(TesselBase& engine, const Loss& loss, RowBlocks& blocks,
                           const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y,
                           const Eigen::VectorXd& W, ValidationMonitor& monitor, bool resample)
    : e_(engine),
      loss_(loss),
      blocks_(blocks),
      X_(X),
      Y_(Y),
      W_(W),
      monitor_(monitor),
      K_(loss.outputs()),
      resample_(resample),
      spreads_targets_(loss.outputs() > 1),
      newton_((engine.config.leaf_values == "newton" || loss.newton_only()) &&
              !loss.unit_hessians()),
      label_magnitude_(Y.size() > 0 ? Y.cwiseAbs().maxCoeff() : 0.0) {
  load_block();
}

void TrainingLoop::run() {
  const TesselConfig& cfg = e_.config;
  if (resample_) first_resampling();
  start();
  int m = 0;
  for (int r = 0; r < cfg.n_rounds; ++r) {
    grow_round(r);
    m = r + 1;
    const Eigen::Index rows = resample_ ? train_.X.rows() : active_X().rows();
    const bool stop = monitor_.end_round(active_Y(), active_scores_, active_W());
    e_.report_progress(m, rows, false, monitor_.last_loss());
    if (stop || m == cfg.n_rounds) break;
    if (resample_ && cfg.refit_interval > 0 && m % cfg.refit_interval == 0) {
      if (!refit_point(m)) break;
      e_.report_progress(m, train_.X.rows(), true, monitor_.last_loss());
    }
  }
  keep_best_rounds(m);
  finish();
}

void TrainingLoop::load_block() {
  if (!blocks_.block_mode()) return;
  const Eigen::VectorXi rows = blocks_.current_rows();
  block_X_ = X_(rows, Eigen::all);
  block_Y_ = Y_(rows, Eigen::all);
  if (W_.size() > 0) block_W_ = W_(rows);
}

void TrainingLoop::start() {
  const bool on_active = !resample_ || loss_.starts_on_real_rows();
  const Eigen::RowVectorXd start = on_active ? loss_.start_scores(active_Y(), active_W())
                                             : loss_.start_scores(train_.targets, train_.weights);
  e_.set_start_scores(start);
  if (resample_) train_.scores = start.replicate(train_.X.rows(), 1);
  active_scores_ = start.replicate(active_X().rows(), 1);
  monitor_.start(start, active_Y(), active_scores_, active_W());
}

// The first training set is drawn on the targets of output 0 whatever the
// output count; every output then takes its targets from the same rows.
void TrainingLoop::first_resampling() {
  ResampleResult res = e_.do_resample(active_X(), active_Y().col(0), active_W(), 0, model_,
                                      carried_columns(active_Y()), label_magnitude_);
  e_.record_first_resampling(res.reduced_indices.size(), res.noise_modulation);
  noise_reference_ = res.noise_modulation;
  const Eigen::VectorXd drawn = std::move(res.y);
  const Eigen::MatrixXd carried = std::move(res.carried);
  take_training_rows(std::move(res));
  train_.targets = training_values(drawn, active_Y(), carried);
  shrink_synthetic_labels(train_.targets, false);
  small_ = e_.config.auto_expand && e_.config.min_train_samples > blocks_.block_size;
}

void TrainingLoop::grow_round(int r) {
  if (resample_ && rebin_) {
    train_.X_binned =
        training_codes(e_.binner, e_.X_binned, train_.X, train_.reduced_indices,
                       train_.n_synthetic == 0 && train_.rows_in_active, e_.n_threads);
    rebin_ = false;
  }
  // Without a resampler the training rows are the active rows themselves.
  const Eigen::MatrixXd& X = resample_ ? train_.X : active_X();
  const zelm::BinnedMatrix& Xb = resample_ ? train_.X_binned : e_.X_binned;
  const Eigen::MatrixXd& T = resample_ ? train_.targets : active_Y();
  const Eigen::VectorXd& given_w = resample_ ? train_.weights : active_W();
  const Eigen::VectorXd bagged = bagged_weights(given_w, X.rows(), r);
  const Eigen::VectorXd& w = bagged.size() > 0 ? bagged : given_w;
  Eigen::MatrixXd& S = resample_ ? train_.scores : active_scores_;
  std::vector<TesselBase::WeakLearner> learners(static_cast<std::size_t>(K_));
  zelm::parallel_for(K_, e_.n_threads, [&](int k) {
    Eigen::VectorXd g = loss_.weighted_pseudo_residuals(k, T, S, w);
    sanitize_residuals(g);
    // Every row's own hessian at its own score: on the geometry path a synthetic
    // row's target is interpolated from its real neighbours and its score is the
    // ensemble's prediction there, so its gradient and hessian are those of the
    // loss at that point, like a real row's.
    Eigen::VectorXd h;
    if (newton_) {
      h = loss_.hessians(k, T, S);
      sanitize_hessians(h);
    }
    Eigen::VectorXi leaf_of_row;
    TesselBase::WeakLearner& learner = learners[static_cast<std::size_t>(k)];
    learner = e_.grow_tree(X, Xb, g, tree_seed_offset(r, K_, k), leaf_of_row, w, h);
    renew_leaves(k, learner.tree, leaf_of_row, T, S, w);
    // Renewed leaves (medians, quantiles) know nothing of the bounds the tree
    // grew under; settling changes no leaf that keeps them.
    if (e_.tree_constraints && e_.tree_constraints->has_monotonic()) {
      zelm::settle_monotonic(learner.tree.nodes, e_.tree_constraints->monotonic);
    }
    add_leaf_outputs(learner, leaf_of_row, S.col(k), e_.n_threads);
    if (resample_) add_tree_outputs(learner, active_X(), active_scores_.col(k), e_.n_threads);
    monitor_.add_tree(k, learner.tree, learner.learning_rate);
  });
  for (int k = 0; k < K_; ++k) {
    e_.output_trees(k).push_back(std::move(learners[static_cast<std::size_t>(k)]));
  }
}

Eigen::VectorXd TrainingLoop::bagged_weights(const Eigen::VectorXd& w, Eigen::Index n,
                                             int r) const {
  const double t = e_.config.bagging_temperature;
  if (!(t > 0.0)) return Eigen::VectorXd();
  // One stream per round, drawn in row order on this thread: the same weights at any
  // thread count, and every output of the round grows on the same draw.
  pcg64 stream(static_cast<pcg_extras::pcg128_t>(static_cast<uint32_t>(e_.config.random_state)),
               static_cast<pcg_extras::pcg128_t>(static_cast<uint32_t>(r)));
  // Dividing by E[(-log u)^t] keeps the mean weight at 1, the unit in which the L2
  // penalty and the minimum hessian count rows.
  const double mean = std::tgamma(t + 1.0);
  Eigen::VectorXd b(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double u = (static_cast<double>(stream() >> 11) + 0.5) * 0x1p-53;  // in (0, 1)
    b[i] = std::pow(-std::log(u), t) / mean;
  }
  if (w.size() > 0) b.array() *= w.array();
  return b;
}

void TrainingLoop::renew_leaves(int k, zelm::PartitionTree& tree,
                                const Eigen::VectorXi& leaf_of_row, const Eigen::MatrixXd& T,
                                const Eigen::MatrixXd& S, const Eigen::VectorXd& w) const {
  loss_.renew_leaves(k, tree, leaf_of_row, T, S, w);
  if (!resample_ || !loss_.renews_on_real_rows() || train_.n_synthetic == 0) return;
  // Again on the real rows alone; a leaf that holds none keeps the value of all its rows.
  const Eigen::Index n_real = train_.reduced_indices.size();
  const Eigen::VectorXd w_real = w.size() > 0 ? Eigen::VectorXd(w.head(n_real)) : w;
  loss_.renew_leaves(k, tree, leaf_of_row.head(n_real), T.topRows(n_real), S.topRows(n_real),
                     w_real);
}

bool TrainingLoop::refit_point(int m) {
  const TesselConfig& cfg = e_.config;
  switched_ = false;
  if (blocks_.block_mode()) switch_block();
  const Eigen::MatrixXd values = loss_.refit_values(active_Y(), active_scores_);
  const Eigen::VectorXd labels = loss_.resample_labels(values);
  if (converged(labels, m)) return false;
  // The guard keeps the training rows, whose scores are current (see below).
  if (!switched_ && noise_guard_active() && cfg.refit_noise_floor > noise_reference_) {
    return true;
  }
  ResampleResult res = e_.do_resample(active_X(), labels, active_W(), m, model_,
                                      carried_columns(values), label_magnitude_);
  e_.record_noise_modulation(res.noise_modulation);
  noise_reference_ = res.noise_modulation;
  // The kept real rows may hold missing values (NaN) of their own; only the
  // drawn synthetic rows, complete by construction, can be poisoned.
  const bool rejected = !res.X.bottomRows(res.n_synthetic).allFinite() || !res.y.allFinite() ||
                        (noise_guard_active() && cfg.refit_noise_floor > res.noise_modulation);
  if (rejected) {
    // A rejected draw keeps the training rows. Without a block switch their
    // scores are current: each tree added its leaf outputs to them as it grew,
    // the same sums in the same order as predicting them anew. After a switch
    // their kept rows no longer index the active block, so predict them whole.
    if (switched_) {
      train_.rows_in_active = false;
      e_.extend_forests();
      train_.scores = e_.output_scores(train_.X, e_.n_threads);
    }
    return true;
  }
  const Eigen::VectorXd drawn = std::move(res.y);
  const Eigen::MatrixXd carried = std::move(res.carried);
  take_training_rows(std::move(res));
  Eigen::MatrixXd gradients = training_values(drawn, values, carried);
  shrink_synthetic_labels(gradients, true);
  refresh_training_scores();
  train_.targets = loss_.targets_from_values(gradients, train_.scores);
  rebin_ = true;
  return true;
}

void TrainingLoop::switch_block() {
  blocks_.advance();
  load_block();
  e_.bin_active_rows(active_X());
  model_.reset();
  e_.extend_forests();
  active_scores_ = e_.output_scores(active_X(), e_.n_threads);
  noise_reference_ = 1.0;
  switched_ = true;
  rebin_ = true;
}

// The geometry model, and the training set behind it, stay those of the last
// resampling even when later trees are dropped: the model describes the rows,
// not the ensemble.
void TrainingLoop::keep_best_rounds(int rounds_grown) {
  if (!monitor_.active()) return;
  const int keep = monitor_.rounds_to_keep();
  if (keep == rounds_grown) return;
  for (int k = 0; k < K_; ++k) e_.output_trees(k).resize(static_cast<std::size_t>(keep));
  e_.extend_forests();
  active_scores_ = e_.output_scores(active_X(), e_.n_threads);
}

// Keeps the geometry model of the last resampling for the queries. A plain
// fit keeps one fitted on its rows against the final ensemble's refit labels,
// as a refit would see them.
void TrainingLoop::finish() {
  e_.finish_fit();
  e_.extend_forests();
  if (!resample_) {
    const Eigen::MatrixXd values = loss_.refit_values(active_Y(), active_scores_);
    e_.fit_plain_path_geometry(active_X(), loss_.resample_labels(values), active_W());
    e_.keep_fit_scores(X_, active_scores_, false);
    return;
  }
  const bool kept = model_ && model_->fitted;
  if (kept) e_.keep_geometry(model_);
  e_.keep_fit_scores(X_, active_scores_, kept);
}

bool TrainingLoop::converged(const Eigen::VectorXd& labels, int m) {
  if (!(e_.config.convergence_tol > 0)) return false;
  const Eigen::VectorXd& w = active_W();
  const double mean_abs = w.size() == 0
                              ? labels.cwiseAbs().sum() / static_cast<double>(labels.size())
                              : weighted_mean(labels.cwiseAbs(), w);
  return e_.record_convergence(mean_abs, m);
}

bool TrainingLoop::noise_guard_active() const {
  return e_.config.noise_guard && e_.config.auto_noise && small_;
}

void TrainingLoop::take_training_rows(ResampleResult&& res) {
  train_.X = std::move(res.X);
  train_.reduced_indices = std::move(res.reduced_indices);
  train_.n_synthetic = res.n_synthetic;
  train_.weights = std::move(res.w);
  train_.rows_in_active = true;
}

// The per-row values the resampling interpolates to the synthetic rows along
// with their labels: those training_values spreads, when the rows are
// unweighted (weighted rows take their own path there).
Eigen::MatrixXd TrainingLoop::carried_columns(const Eigen::MatrixXd& V) const {
  return spreads_targets_ && active_W().size() == 0 ? V : Eigen::MatrixXd();
}

Eigen::MatrixXd TrainingLoop::training_values(const Eigen::VectorXd& drawn,
                                              const Eigen::MatrixXd& V,
                                              const Eigen::MatrixXd& carried) {
  if (!spreads_targets_) return drawn;
  const Eigen::Index n_kept = train_.reduced_indices.size();
  const int n_syn = train_.n_synthetic;
  Eigen::MatrixXd T = Eigen::MatrixXd::Zero(train_.X.rows(), K_);
  T.topRows(n_kept) = V(train_.reduced_indices, Eigen::all);
  if (n_syn > 0 && carried.rows() == n_syn && carried.cols() == K_) {
    // The resampling found these rows' neighbours and interpolated V already.
    T.bottomRows(n_syn) = carried;
  } else if (n_syn > 0 && model_ && model_->fitted) {
    const Eigen::MatrixXd Z_kept = model_->X_z(train_.reduced_indices, Eigen::all);
    const Eigen::MatrixXd Z_syn = model_->to_z(train_.X.bottomRows(n_syn));
    const Eigen::VectorXd& w = active_W();
    const Eigen::VectorXd w_kept =
        w.size() > 0 ? Eigen::VectorXd(w(train_.reduced_indices)) : Eigen::VectorXd();
    if (w_kept.size() == 0) {
      // Every output's synthetic targets come from the same neighbours.
      const Eigen::MatrixXd Y_kept = T.topRows(n_kept);
      T.bottomRows(n_syn) = knn_label_columns(Z_syn, Z_kept, Y_kept, knn_scratch_, e_.n_threads);
    } else {
      for (int k = 0; k < K_; ++k) {
        const Eigen::VectorXd y_kept = T.col(k).head(n_kept);
        T.col(k).tail(n_syn) =
            knn_weighted_labels(Z_syn, Z_kept, y_kept, w_kept, knn_scratch_, e_.n_threads).labels;
      }
    }
  }
  return T;
}

// A synthetic row's label averages three noisy neighbours: where the noise
// estimate says little of the labels is signal, the model's own prediction
// there is the better guess, and the label keeps only the share m of its
// distance from it.
void TrainingLoop::shrink_synthetic_labels(Eigen::MatrixXd& T, bool values) const {
  const double m = noise_reference_;  // the noise modulation of the draw just taken
  const int n_syn = train_.n_synthetic;
  if (!e_.config.shrink_synthetic_labels || n_syn == 0 || !(m < 1.0)) return;
  const Eigen::Index n_kept = train_.reduced_indices.size();
  const Eigen::VectorXd w_kept =
      train_.weights.size() > 0 ? Eigen::VectorXd(train_.weights.head(n_kept)) : Eigen::VectorXd();
  const double share = std::max(0.0, m);
  for (Eigen::Index k = 0; k < T.cols(); ++k) {
    const double prediction =
        values || n_kept == 0 ? 0.0 : weighted_mean(T.col(k).head(n_kept), w_kept);
    auto synthetic = T.col(k).tail(n_syn).array();
    synthetic = prediction + share * (synthetic - prediction);
  }
}

void TrainingLoop::refresh_training_scores() {
  const Eigen::Index n_kept = train_.reduced_indices.size();
  const int n_syn = train_.n_synthetic;
  train_.scores.resize(train_.X.rows(), K_);
  train_.scores.topRows(n_kept) = active_scores_(train_.reduced_indices, Eigen::all);
  if (n_syn > 0) {
    e_.extend_forests();
    train_.scores.bottomRows(n_syn) = e_.output_scores(train_.X.bottomRows(n_syn), e_.n_threads);
  }
}

}  // namespace tessel
