#include "boosting/geometry_loop.hpp"

#include <cstdint>
#include <utility>

#include "geometry/geometry_model.hpp"
#include "geometry/parallel/parallel_for.hpp"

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

GeometryLoop::GeometryLoop(TesselBase& engine, LoopOutputs& outputs, RowBlocks& blocks,
                           const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y,
                           const Eigen::VectorXd& W, ValidationMonitor& monitor)
    : e_(engine),
      outputs_(outputs),
      blocks_(blocks),
      X_(X),
      Y_(Y),
      W_(W),
      monitor_(monitor),
      K_(outputs.count()) {
  load_block();
}

void GeometryLoop::run() {
  const TesselConfig& cfg = e_.config;
  first_resampling();
  int m = 0;
  for (int r = 0; r < cfg.n_rounds; ++r) {
    grow_round(r);
    m = r + 1;
    const bool stop = monitor_.end_round(active_Y_, active_scores_, active_W_);
    e_.report_progress(m, train_.X.rows(), false, monitor_.last_loss());
    if (stop || m == cfg.n_rounds) break;
    if (cfg.refit_interval > 0 && m % cfg.refit_interval == 0) {
      if (!refit_point(m)) break;
      e_.report_progress(m, train_.X.rows(), true, monitor_.last_loss());
    }
  }
  keep_best_rounds(m);
  finish();
}

void GeometryLoop::load_block() {
  if (!blocks_.block_mode()) {
    active_X_ = X_;
    active_Y_ = Y_;
    active_W_ = W_;
    return;
  }
  const Eigen::VectorXi rows = blocks_.current_rows();
  active_X_ = X_(rows, Eigen::all);
  active_Y_ = Y_(rows, Eigen::all);
  if (W_.size() > 0) active_W_ = W_(rows);
}

// The first training set is drawn on the targets of output 0 whatever the
// output count; every output then takes its targets from the same rows.
void GeometryLoop::first_resampling() {
  ResampleResult res =
      e_.do_resample(active_X_, active_Y_.col(0), active_W_, 0, model_, carried_columns(active_Y_));
  e_.n_init_reduced = static_cast<int32_t>(res.reduced_indices.size());
  e_.init_noise_modulation = res.noise_modulation;
  e_.last_noise_modulation = res.noise_modulation;
  noise_reference_ = res.noise_modulation;
  const Eigen::VectorXd drawn = std::move(res.y);
  const Eigen::MatrixXd carried = std::move(res.carried);
  take_training_rows(std::move(res));
  train_.targets = training_values(drawn, active_Y_, carried);
  const Eigen::RowVectorXd start = outputs_.start_scores(train_.targets, train_.weights);
  train_.scores = start.replicate(train_.X.rows(), 1);
  active_scores_ = start.replicate(active_X_.rows(), 1);
  monitor_.start(start, active_Y_, active_scores_, active_W_);
  small_ = e_.config.auto_expand && e_.config.min_train_samples > blocks_.block_size;
}

void GeometryLoop::grow_round(int r) {
  if (rebin_) {
    train_.X_binned =
        training_codes(e_.binner, e_.X_binned, train_.X, train_.reduced_indices,
                       train_.n_synthetic == 0 && train_.rows_in_active, e_.n_threads);
    rebin_ = false;
  }
  std::vector<TesselBase::WeakLearner> learners(static_cast<std::size_t>(K_));
  zelm::parallel_for(K_, e_.n_threads, [&](int k) {
    Eigen::VectorXd g = outputs_.gradient(k, train_.targets, train_.scores);
    sanitize_residuals(g);
    Eigen::VectorXi leaf_of_row;
    TesselBase::WeakLearner& learner = learners[static_cast<std::size_t>(k)];
    learner = e_.grow_tree(train_.X, train_.X_binned, g, tree_seed_offset(r, K_, k), leaf_of_row,
                           train_.weights);
    e_.set_leaf_values(learner, leaf_of_row, train_.targets.col(k), train_.scores.col(k),
                       train_.weights);
    add_leaf_outputs(learner, leaf_of_row, train_.scores.col(k), e_.n_threads);
    add_tree_outputs(learner, active_X_, active_scores_.col(k), e_.n_threads);
    monitor_.add_tree(k, learner.tree, learner.learning_rate);
  });
  for (int k = 0; k < K_; ++k) {
    outputs_.keep_tree(k, std::move(learners[static_cast<std::size_t>(k)]));
  }
}

bool GeometryLoop::refit_point(int m) {
  const TesselConfig& cfg = e_.config;
  switched_ = false;
  if (blocks_.block_mode()) switch_block();
  const Eigen::MatrixXd values = outputs_.refit_values(active_Y_, active_scores_);
  const Eigen::VectorXd labels = outputs_.resample_labels(values);
  if (converged(labels, m)) return false;
  // The guard keeps the training rows, whose scores are current (see below).
  if (!switched_ && noise_guard_active() && cfg.refit_noise_floor > noise_reference_) {
    return true;
  }
  ResampleResult res =
      e_.do_resample(active_X_, labels, active_W_, m, model_, carried_columns(values));
  e_.last_noise_modulation = res.noise_modulation;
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
      train_.scores = outputs_.scores(train_.X);
    }
    return true;
  }
  const Eigen::VectorXd drawn = std::move(res.y);
  const Eigen::MatrixXd carried = std::move(res.carried);
  take_training_rows(std::move(res));
  const Eigen::MatrixXd gradients = training_values(drawn, values, carried);
  refresh_training_scores();
  train_.targets = outputs_.targets_from_gradients(gradients, train_.scores);
  rebin_ = true;
  return true;
}

void GeometryLoop::switch_block() {
  blocks_.advance();
  load_block();
  e_.X_binned = e_.binner.transform(active_X_, e_.n_threads);
  model_.reset();
  active_scores_ = outputs_.scores(active_X_);
  noise_reference_ = 1.0;
  switched_ = true;
  rebin_ = true;
}

// The geometry model, and the training set behind it, stay those of the last
// resampling even when later trees are dropped: the model describes the rows,
// not the ensemble.
void GeometryLoop::keep_best_rounds(int rounds_grown) {
  if (!monitor_.active()) return;
  const int keep = monitor_.rounds_to_keep();
  if (keep == rounds_grown) return;
  outputs_.keep_rounds(keep);
  active_scores_ = outputs_.scores(active_X_);
}

// Keeps the geometry model of the last resampling for the queries.
void GeometryLoop::finish() {
  e_.is_fitted = true;
  const bool kept = model_ && model_->fitted;
  if (kept) {
    e_.geometry = model_;
    e_.X_z = model_->X_z;
    e_.partition_ids = model_->partition_ids;
  }
  outputs_.finish(active_scores_, kept);
}

bool GeometryLoop::converged(const Eigen::VectorXd& labels, int m) {
  const double tol = e_.config.convergence_tol;
  if (!(tol > 0)) return false;
  const double mean_abs = active_W_.size() == 0
                              ? labels.cwiseAbs().sum() / static_cast<double>(labels.size())
                              : weighted_mean(labels.cwiseAbs(), active_W_);
  if (!convergence_reached(tol, e_.convergence_trace, mean_abs)) return false;
  e_.convergence_round = m;
  return true;
}

bool GeometryLoop::noise_guard_active() const {
  return e_.config.noise_guard && e_.config.auto_noise && small_;
}

void GeometryLoop::take_training_rows(ResampleResult&& res) {
  train_.X = std::move(res.X);
  train_.reduced_indices = std::move(res.reduced_indices);
  train_.n_synthetic = res.n_synthetic;
  train_.weights = std::move(res.w);
  train_.rows_in_active = true;
}

// The per-row values the resampling interpolates to the synthetic rows along
// with their labels: those training_values spreads, when the rows are
// unweighted (weighted rows take their own path there).
Eigen::MatrixXd GeometryLoop::carried_columns(const Eigen::MatrixXd& V) const {
  return outputs_.spreads_targets() && active_W_.size() == 0 ? V : Eigen::MatrixXd();
}

Eigen::MatrixXd GeometryLoop::training_values(const Eigen::VectorXd& drawn,
                                              const Eigen::MatrixXd& V,
                                              const Eigen::MatrixXd& carried) {
  if (!outputs_.spreads_targets()) return drawn;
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
    const Eigen::VectorXd w_kept =
        active_W_.size() > 0 ? Eigen::VectorXd(active_W_(train_.reduced_indices)) : active_W_;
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

void GeometryLoop::refresh_training_scores() {
  const Eigen::Index n_kept = train_.reduced_indices.size();
  const int n_syn = train_.n_synthetic;
  train_.scores.resize(train_.X.rows(), K_);
  train_.scores.topRows(n_kept) = active_scores_(train_.reduced_indices, Eigen::all);
  if (n_syn > 0) train_.scores.bottomRows(n_syn) = outputs_.scores(train_.X.bottomRows(n_syn));
}

}  // namespace tessel
