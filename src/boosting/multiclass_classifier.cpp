// The multiclass loop follows the single-output geometry loop step for step;
// only the arithmetic is per class. All classes share one training set:
//
//   active rows (X, Y) --do_resample--> training set = [kept real rows ; synthetic rows]
//     A: b x K scores                       S: scores, T: per-class targets
//        ^                                       |
//        +--- every refit_interval: resample on the row norms of the gradients
#include "boosting/multiclass_classifier.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "boosting/classifier.hpp"
#include "boosting/config_checks.hpp"
#include "boosting/flat_forest.hpp"
#include "boosting/geometry_loop.hpp"
#include "boosting/row_blocks.hpp"
#include "geometry/geometry_model.hpp"

namespace tessel {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;
using WeakLearner = TesselBase::WeakLearner;
using ResampleResult = TesselBase::ResampleResult;

MatrixXd take_rows(const MatrixXd& M, const VectorXi& rows) {
  MatrixXd out(rows.size(), M.cols());
  for (Index i = 0; i < rows.size(); ++i) out.row(i) = M.row(rows[i]);
  return out;
}

// The rows a fit currently treats as real, with their class indicators.
struct ActiveClassRows {
  MatrixXd X;
  MatrixXd Y;
};

// Same rows, in the same order, as RowBlocks::load.
ActiveClassRows load_active(const RowBlocks& blocks, const MatrixXd& X, const MatrixXd& Y) {
  if (!blocks.block_mode()) return {X, Y};
  VectorXi rows(blocks.block_size);
  const int first = blocks.block * blocks.block_size;
  for (int i = 0; i < blocks.block_size; ++i) rows[i] = blocks.perm[first + i];
  return {take_rows(X, rows), take_rows(Y, rows)};
}

// Offset that grow_tree adds to random_state: r*K + k, taken modulo 2^32 so
// that the wrapped seed comes out right for any round and class count.
int tree_seed_offset(int r, int K, int k) {
  const uint64_t offset = static_cast<uint64_t>(static_cast<int64_t>(r) * K + k);
  return static_cast<int>(static_cast<uint32_t>(offset));
}

// The resampled rows the trees are grown on, with per-class targets and scores.
struct ClassTrainingSet {
  MatrixXd X;
  MatrixXd T;
  MatrixXd S;
  VectorXi reduced_indices;
  int n_synthetic = 0;
  zelm::BinnedMatrix X_binned;
  // False only after a resampling was rejected at a block switch: the kept rows
  // then index the previous block, not the active one.
  bool rows_in_active = true;
};

class MulticlassLoop {
 public:
  MulticlassLoop(TesselMulticlassClassifier& engine, const MatrixXd& X, const MatrixXd& Y,
                 RowBlocks& blocks, ActiveClassRows active)
      : e_(engine),
        cfg_(engine.config),
        X_(X),
        Y_(Y),
        blocks_(blocks),
        K_(engine.n_classes),
        active_(std::move(active)) {}

  void run() {
    start_scores();
    first_resampling();
    for (int r = 0; r < cfg_.n_rounds; ++r) {
      grow_round(r);
      const int m = r + 1;
      e_.report_progress(m, train_.X.rows(), false);
      if (m == cfg_.n_rounds) break;
      if (cfg_.refit_interval > 0 && m % cfg_.refit_interval == 0) {
        if (!refit_point(m)) break;
        e_.report_progress(m, train_.X.rows(), true);
      }
    }
    finish();
  }

 private:
  void start_scores() {
    A_.resize(active_.X.rows(), K_);
    for (int k = 0; k < K_; ++k) A_.col(k).setConstant(e_.init_scores[k]);
  }

  // The first training set is drawn on the indicator of class 0 whatever K is;
  // every class then takes its targets from the same kept and synthetic rows.
  void first_resampling() {
    ResampleResult res = e_.do_resample(active_.X, active_.Y.col(0), 0, model_);
    e_.n_init_reduced = static_cast<int32_t>(res.reduced_indices.size());
    e_.init_noise_modulation = res.noise_modulation;
    e_.last_noise_modulation = res.noise_modulation;
    noise_reference_ = res.noise_modulation;
    take_training_rows(std::move(res));
    train_.T = training_targets(active_.Y);
    train_.S.resize(train_.X.rows(), K_);
    for (int k = 0; k < K_; ++k) train_.S.col(k).setConstant(e_.init_scores[k]);
    small_ = cfg_.auto_expand && cfg_.min_train_samples > blocks_.block_size;
  }

  void grow_round(int r) {
    if (rebin_) {
      train_.X_binned = training_codes(e_.binner, e_.X_binned, train_.X, train_.reduced_indices,
                                       train_.n_synthetic == 0 && train_.rows_in_active);
      rebin_ = false;
    }
    Eigen::VectorXi leaf_of_row;
    for (int k = 0; k < K_; ++k) {
      VectorXd g = class_gradient(train_.T.col(k), train_.S.col(k), e_.class_weights[k]);
      sanitize_residuals(g);
      WeakLearner learner =
          e_.grow_tree(train_.X, train_.X_binned, g, tree_seed_offset(r, K_, k), leaf_of_row);
      add_leaf_outputs(learner, leaf_of_row, train_.S.col(k));
      add_tree_outputs(learner, active_.X, A_.col(k));
      e_.class_trees[k].push_back(std::move(learner));
    }
  }

  // Refit point after m rounds; returns false when training stops here.
  bool refit_point(int m) {
    switched_ = false;
    if (blocks_.block_mode()) switch_block();
    const MatrixXd G = active_gradients();
    const VectorXd q = row_norms(G);
    if (cfg_.convergence_tol > 0 && convergence_reached(cfg_.convergence_tol, e_.convergence_trace,
                                                        q.sum() / static_cast<double>(q.size()))) {
      e_.convergence_round = m;
      return false;
    }
    if (!switched_ && noise_guard_active() && cfg_.refit_noise_floor > noise_reference_) {
      refresh_training_scores();
      return true;
    }
    ResampleResult res = e_.do_resample(active_.X, q, m, model_);
    e_.last_noise_modulation = res.noise_modulation;
    noise_reference_ = res.noise_modulation;
    const bool rejected = !res.X.allFinite() || !res.y.allFinite() ||
                          (noise_guard_active() && cfg_.refit_noise_floor > res.noise_modulation);
    if (rejected) {
      if (switched_) {
        train_.rows_in_active = false;
        train_.S = all_class_scores(train_.X);
      } else {
        refresh_training_scores();
      }
      return true;
    }
    take_training_rows(std::move(res));
    train_.T = training_targets(G);
    refresh_training_scores();
    // Gradients back to targets on the probability scale, class by class.
    for (int k = 0; k < K_; ++k) {
      for (Index i = 0; i < train_.T.rows(); ++i) train_.T(i, k) += sigmoid(train_.S(i, k));
    }
    rebin_ = true;
    return true;
  }

  void switch_block() {
    blocks_.advance();
    active_ = load_active(blocks_, X_, Y_);
    e_.X_binned = e_.binner.transform(active_.X);
    model_.reset();
    A_ = all_class_scores(active_.X);
    noise_reference_ = 1.0;
    switched_ = true;
    rebin_ = true;
    small_ = cfg_.auto_expand && cfg_.min_train_samples > blocks_.block_size;
  }

  void finish() {
    e_.is_fitted = true;
    if (model_ && model_->fitted) {
      e_.geometry = model_;
      e_.X_z = model_->X_z;
      e_.partition_ids = model_->partition_ids;
      e_.train_predictions.resize(0);
    }
    e_.train_predictions_multi = std::move(A_);
  }

  void take_training_rows(ResampleResult&& res) {
    train_.X = std::move(res.X);
    train_.reduced_indices = std::move(res.reduced_indices);
    train_.n_synthetic = res.n_synthetic;
    train_.rows_in_active = true;
  }

  // Per-class targets of the current training rows from per-active-row values V
  // (b x K): kept rows copy their row of V; synthetic rows interpolate each
  // column from their real neighbours in whitened space.
  MatrixXd training_targets(const MatrixXd& V) const {
    const Index n_kept = train_.reduced_indices.size();
    MatrixXd T = MatrixXd::Zero(train_.X.rows(), K_);
    for (Index i = 0; i < n_kept; ++i) T.row(i) = V.row(train_.reduced_indices[i]);
    if (train_.n_synthetic > 0 && model_ && model_->fitted) {
      const MatrixXd Z_red = take_rows(model_->X_z, train_.reduced_indices);
      const MatrixXd Z_syn = model_->to_z(train_.X.bottomRows(train_.n_synthetic));
      for (int k = 0; k < K_; ++k) {
        const VectorXd y_red = T.col(k).head(n_kept);
        T.col(k).tail(train_.n_synthetic) = e_.knn_assign_y(Z_syn, Z_red, y_red);
      }
    }
    return T;
  }

  // Scores of the training rows: kept rows from the active scores, synthetic
  // rows by predicting them with every tree.
  void refresh_training_scores() {
    const Index n_kept = train_.reduced_indices.size();
    train_.S.resize(train_.n_synthetic > 0 ? train_.X.rows() : n_kept, K_);
    for (Index i = 0; i < n_kept; ++i) train_.S.row(i) = A_.row(train_.reduced_indices[i]);
    if (train_.n_synthetic > 0) {
      train_.S.bottomRows(train_.n_synthetic) =
          all_class_scores(train_.X.bottomRows(train_.n_synthetic));
    }
  }

  MatrixXd all_class_scores(const MatrixXd& X) const {
    MatrixXd R(X.rows(), K_);
    for (int k = 0; k < K_; ++k) R.col(k) = e_.class_scores(X, k);
    return R;
  }

  MatrixXd active_gradients() const {
    MatrixXd G(active_.Y.rows(), K_);
    for (int k = 0; k < K_; ++k) {
      G.col(k) = class_gradient(active_.Y.col(k), A_.col(k), e_.class_weights[k]);
    }
    return G;
  }

  static VectorXd row_norms(const MatrixXd& G) {
    VectorXd q(G.rows());
    for (Index i = 0; i < G.rows(); ++i) {
      double s = 0.0;
      for (Index k = 0; k < G.cols(); ++k) s += G(i, k) * G(i, k);
      q[i] = std::sqrt(s);
    }
    return q;
  }

  bool noise_guard_active() const { return cfg_.noise_guard && cfg_.auto_noise && small_; }

  TesselMulticlassClassifier& e_;
  const TesselConfig& cfg_;
  const MatrixXd& X_;
  const MatrixXd& Y_;
  RowBlocks& blocks_;
  const int K_;
  ActiveClassRows active_;
  MatrixXd A_;
  ClassTrainingSet train_;
  std::shared_ptr<zelm::Zelm> model_;
  double noise_reference_ = 1.0;
  bool rebin_ = true;
  bool switched_ = false;
  bool small_ = false;
};

}  // namespace

double clipped_logit(double p) {
  // Negated comparisons, so that a NaN share lands on the upper clip.
  if (!(p < 0.9999999)) {
    p = 0.9999999;
  } else if (!(p > 1e-7)) {
    p = 1e-7;
  }
  return std::log(p / (1.0 - p));
}

VectorXd class_gradient(const Eigen::Ref<const VectorXd>& y, const Eigen::Ref<const VectorXd>& raw,
                        double weight) {
  // A NaN weight compares unequal to 1.0 and is applied like any other.
  const bool weighted = weight != 1.0;
  VectorXd g(raw.size());
  for (Index i = 0; i < raw.size(); ++i) {
    g[i] = y[i] - sigmoid(raw[i]);
    if (weighted && y[i] > 0.5) g[i] *= weight;
  }
  return g;
}

double TesselMulticlassClassifier::initial_prediction(const VectorXd& /*y*/) const { return 0.0; }

VectorXd TesselMulticlassClassifier::pseudo_residuals(const VectorXd& /*y*/,
                                                      const VectorXd& /*raw*/) const {
  return VectorXd();
}

void TesselMulticlassClassifier::validate_multiclass_data(const MatrixXd& X, const MatrixXd& Y) {
  if (Y.cols() == 0) throw std::invalid_argument("Y has no columns");
  if (X.rows() != Y.rows()) {
    throw std::invalid_argument("X has " + std::to_string(X.rows()) + " rows but Y has " +
                                std::to_string(Y.rows()) + " rows");
  }
  if (!Y.allFinite()) throw std::invalid_argument("Y contains NaN or infinite values");
  validate_training_data(X, Y.col(0));
}

void TesselMulticlassClassifier::fit(const MatrixXd& X, const MatrixXd& Y,
                                     const VectorXd& weights) {
  validate_multiclass_data(X, Y);
  check_config(config);
  check_training_inputs(config, X, Y);
  if (weights.size() == Y.cols()) check_magnitudes(weights, "class_weights");
  const int n = static_cast<int>(X.rows());
  const int d = static_cast<int>(X.cols());
  const int K = static_cast<int>(Y.cols());

  RowBlocks blocks(n, config);
  ActiveClassRows active = load_active(blocks, X, Y);

  // Reserved before anything is assigned: a negative round count fails here as
  // a container length error, and K, the start values and the tree lists are
  // only ever replaced together, so predictions never read past one of them.
  std::vector<std::vector<WeakLearner>> fresh_trees(K);
  for (std::vector<WeakLearner>& list : fresh_trees) {
    list.reserve(static_cast<std::size_t>(static_cast<int64_t>(config.n_rounds)));
  }
  VectorXd start(K);
  for (int k = 0; k < K; ++k) {
    start[k] = clipped_logit(active.Y.col(k).sum() / static_cast<double>(active.Y.rows()));
  }

  n_classes = K;
  class_weights = weights.size() == K ? weights : VectorXd::Ones(K);
  class_trees = std::move(fresh_trees);
  init_scores = std::move(start);
  trees.clear();
  reset_fit_state(n, d);
  bin_features(X, active.X);
  base_score = 0.0;

  MulticlassLoop(*this, X, Y, blocks, std::move(active)).run();
}

VectorXd TesselMulticlassClassifier::class_scores(const MatrixXd& X, int k) const {
  VectorXd scores = VectorXd::Constant(X.rows(), init_scores[k]);
  if (X.rows() == 0) return scores;
  FlatForest forest;
  for (const WeakLearner& learner : class_trees[k]) forest.add(learner.tree, learner.learning_rate);
  forest.accumulate(X, scores);
  return scores;
}

MatrixXd TesselMulticlassClassifier::predict_raw_multi(const MatrixXd& X) const {
  if (!is_fitted) throw std::runtime_error("Model not fitted");
  validate_prediction_columns(X);
  MatrixXd R(X.rows(), n_classes);
  for (int k = 0; k < n_classes; ++k) R.col(k) = class_scores(X, k);
  return R;
}

MatrixXd TesselMulticlassClassifier::predict_proba_multi(const MatrixXd& X) const {
  MatrixXd P = predict_raw_multi(X);
  for (Index i = 0; i < P.rows(); ++i) {
    // Shifting by the row maximum keeps exp from overflowing on large scores.
    double top = P(i, 0);
    for (Index k = 1; k < P.cols(); ++k) {
      if (P(i, k) > top) top = P(i, k);
    }
    double total = 0.0;
    for (Index k = 0; k < P.cols(); ++k) {
      P(i, k) = std::exp(P(i, k) - top);
      total += P(i, k);
    }
    for (Index k = 0; k < P.cols(); ++k) P(i, k) /= total;
  }
  return P;
}

VectorXi TesselMulticlassClassifier::predict_multi(const MatrixXd& X) const {
  const MatrixXd P = predict_proba_multi(X);
  VectorXi labels = VectorXi::Zero(P.rows());
  for (Index i = 0; i < P.rows(); ++i) {
    for (Index k = 1; k < P.cols(); ++k) {
      if (P(i, k) > P(i, labels[i])) labels[i] = static_cast<int>(k);
    }
  }
  return labels;
}

std::vector<double> TesselMulticlassClassifier::feature_importances_multi() const {
  if (class_trees.empty()) return {};
  const std::size_t L = feature_indices.size();
  std::vector<double> sums(L, 0.0);
  for (int k = 0; k < n_classes; ++k) {
    for (const WeakLearner& learner : class_trees[k]) {
      const std::vector<double>& imp = learner.tree.feature_importances;
      const std::size_t m = std::min(L, imp.size());
      for (std::size_t j = 0; j < m; ++j) sums[j] += imp[j];
    }
  }
  double total = 0.0;
  for (double s : sums) total += s;
  if (total > 0) {
    for (double& s : sums) s /= total;
  }
  return sums;
}

}  // namespace tessel
