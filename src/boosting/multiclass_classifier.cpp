// The multiclass engine drives the geometry loop with K outputs that share one
// training set; only the per-class arithmetic lives here.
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
#include "boosting/geometry_loop.hpp"
#include "boosting/row_blocks.hpp"
#include "geometry/geometry_model.hpp"
#include "tree/flat_forest.hpp"
#include "tree/row_parallel.hpp"

namespace tessel {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;
using WeakLearner = TesselBase::WeakLearner;
using ResampleResult = TesselBase::ResampleResult;

// K one-versus-rest logistic outputs: targets are class indicators, and a
// refit point resamples on the row norms of the K gradients.
class ClassOutputs : public LoopOutputs {
 public:
  explicit ClassOutputs(TesselMulticlassClassifier& engine) : e_(engine) {}

  int count() const override { return e_.n_classes; }
  Eigen::RowVectorXd start_scores(const MatrixXd& /*targets*/,
                                  const VectorXd& /*weights*/) override {
    return e_.init_scores.transpose();
  }
  VectorXd gradient(int k, const MatrixXd& targets, const MatrixXd& scores) const override {
    return class_gradient(targets.col(k), scores.col(k), e_.class_weights[k]);
  }
  void keep_tree(int k, WeakLearner&& learner) override {
    e_.class_trees[k].push_back(std::move(learner));
  }
  MatrixXd scores(const MatrixXd& X) const override {
    MatrixXd R(X.rows(), e_.n_classes);
    for (int k = 0; k < e_.n_classes; ++k) R.col(k) = e_.class_scores(X, k);
    return R;
  }
  MatrixXd refit_values(const MatrixXd& targets, const MatrixXd& scores) const override {
    MatrixXd G(targets.rows(), e_.n_classes);
    for (int k = 0; k < e_.n_classes; ++k) G.col(k) = gradient(k, targets, scores);
    return G;
  }
  VectorXd resample_labels(const MatrixXd& G) const override {
    VectorXd q(G.rows());
    for (Index i = 0; i < G.rows(); ++i) {
      double s = 0.0;
      for (Index k = 0; k < G.cols(); ++k) s += G(i, k) * G(i, k);
      q[i] = std::sqrt(s);
    }
    return q;
  }
  bool spreads_targets() const override { return true; }
  // Gradients back to targets on the probability scale, class by class.
  MatrixXd targets_from_gradients(const MatrixXd& G, const MatrixXd& scores) const override {
    MatrixXd T = G;
    for (Index k = 0; k < T.cols(); ++k) {
      for (Index i = 0; i < T.rows(); ++i) T(i, k) += sigmoid(scores(i, k));
    }
    return T;
  }
  void keep_rounds(int m) override {
    for (std::vector<WeakLearner>& list : e_.class_trees) list.resize(static_cast<std::size_t>(m));
  }
  void finish(const MatrixXd& active_scores, bool geometry_kept) override {
    if (geometry_kept) e_.train_predictions.resize(0);
    e_.train_predictions_multi = active_scores;
  }

 private:
  TesselMulticlassClassifier& e_;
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

double softmax_log_loss(const Eigen::Ref<const MatrixXd>& Y,
                        const Eigen::Ref<const MatrixXd>& scores, const VectorXd& w) {
  const Index n = scores.rows();
  double total = 0.0;
  double weight = 0.0;
  for (Index i = 0; i < n; ++i) {
    // log-sum-exp shifted by the row maximum, so large scores do not overflow.
    const double top = scores.row(i).maxCoeff();
    double sum = 0.0;
    for (Index k = 0; k < scores.cols(); ++k) sum += std::exp(scores(i, k) - top);
    const double log_norm = top + std::log(sum);
    if (w.size() == 0) {
      for (Index k = 0; k < scores.cols(); ++k) total += Y(i, k) * (log_norm - scores(i, k));
      continue;
    }
    double row = 0.0;
    for (Index k = 0; k < scores.cols(); ++k) row += Y(i, k) * (log_norm - scores(i, k));
    total += w[i] * row;
    weight += w[i];
  }
  if (n == 0) return 0.0;
  return w.size() == 0 ? total / static_cast<double>(n) : total / weight;
}

double TesselMulticlassClassifier::initial_prediction(const VectorXd& /*y*/) const { return 0.0; }

double TesselMulticlassClassifier::weighted_initial_prediction(const VectorXd& /*y*/,
                                                               const VectorXd& /*w*/) const {
  return 0.0;
}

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
  validate_training_data(X, Y.col(0), true);
}

void TesselMulticlassClassifier::fit(const MatrixXd& X, const MatrixXd& Y, const VectorXd& weights,
                                     const EarlyStopping& stopping, const VectorXd& sample_weight) {
  validate_multiclass_data(X, Y);
  check_sample_weight(sample_weight, X.rows(), "sample_weight");
  if (has_zero_weight(sample_weight)) {
    // As in fit_boosting: rows of weight 0 train exactly as rows never given.
    const VectorXi rows = positive_rows(sample_weight);
    fit(X(rows, Eigen::all), Y(rows, Eigen::all), weights, stopping, sample_weight(rows));
    return;
  }
  check_early_stopping(stopping, X.cols(), Y.cols());
  check_config(config);
  check_training_inputs(config, X, Y);
  if (weights.size() == Y.cols()) check_magnitudes(weights, "class_weights");
  const int n = static_cast<int>(X.rows());
  const int d = static_cast<int>(X.cols());
  const int K = static_cast<int>(Y.cols());

  const VectorXd w = relative_weights(sample_weight);
  RowBlocks blocks(n, config);
  const MatrixXd active_Y =
      blocks.block_mode() ? MatrixXd(Y(blocks.current_rows(), Eigen::all)) : Y;
  const VectorXd active_w =
      blocks.block_mode() && w.size() > 0 ? VectorXd(w(blocks.current_rows())) : w;

  // Reserved before anything is assigned: K, the start values and the tree lists are
  // only ever replaced together, so predictions never read past one of them.
  std::vector<std::vector<WeakLearner>> fresh_trees(K);
  for (std::vector<WeakLearner>& list : fresh_trees) {
    list.reserve(static_cast<std::size_t>(static_cast<int64_t>(config.n_rounds)));
  }
  VectorXd start(K);
  for (int k = 0; k < K; ++k) {
    start[k] = active_w.size() == 0
                   ? clipped_logit(active_Y.col(k).sum() / static_cast<double>(active_Y.rows()))
                   : clipped_logit(weighted_mean(active_Y.col(k), active_w));
  }

  n_classes = K;
  class_weights = weights.size() == K ? weights : VectorXd::Ones(K);
  class_trees = std::move(fresh_trees);
  init_scores = std::move(start);
  trees.clear();
  reset_fit_state(n, d);
  bin_features(X, blocks.block_mode() ? MatrixXd(X(blocks.current_rows(), Eigen::all)) : X, w);
  base_score = 0.0;

  ClassOutputs outputs(*this);
  ValidationMonitor watch = monitor(stopping);
  GeometryLoop(*this, outputs, blocks, X, Y, w, watch).run();
  keep_scores(watch);
}

double TesselMulticlassClassifier::mean_loss(const Eigen::Ref<const MatrixXd>& Y,
                                             const Eigen::Ref<const MatrixXd>& scores,
                                             const VectorXd& w) const {
  return softmax_log_loss(Y, scores, w);
}

int TesselMulticlassClassifier::rounds_kept() const {
  return class_trees.empty() ? 0 : static_cast<int>(class_trees[0].size());
}

Eigen::RowVectorXd TesselMulticlassClassifier::start_scores() const {
  return init_scores.transpose();
}

void TesselMulticlassClassifier::add_round_outputs(const MatrixXd& X, int r,
                                                   Eigen::Ref<MatrixXd> scores) const {
  validate_round_request(X, r, scores, n_classes);
  for (int k = 0; k < n_classes; ++k) {
    add_tree_outputs(class_trees[k][static_cast<std::size_t>(r)], X, scores.col(k));
  }
}

VectorXd TesselMulticlassClassifier::class_scores(const MatrixXd& X, int k) const {
  return class_scores(X, k, n_threads);
}

VectorXd TesselMulticlassClassifier::class_scores(const MatrixXd& X, int k, int threads) const {
  VectorXd scores = VectorXd::Constant(X.rows(), init_scores[k]);
  if (X.rows() == 0) return scores;
  FlatForest forest;
  for (const WeakLearner& learner : class_trees[k]) forest.add(learner.tree, learner.learning_rate);
  accumulate_rows(forest, X, scores, threads);
  return scores;
}

MatrixXd TesselMulticlassClassifier::predict_raw_multi(const MatrixXd& X, int threads) const {
  if (!is_fitted) throw std::runtime_error("Model not fitted");
  validate_prediction_columns(X);
  MatrixXd R(X.rows(), n_classes);
  for (int k = 0; k < n_classes; ++k) R.col(k) = class_scores(X, k, threads);
  return R;
}

MatrixXd TesselMulticlassClassifier::predict_proba_multi(const MatrixXd& X, int threads) const {
  return softmax_rows(predict_raw_multi(X, threads));
}

MatrixXd softmax_rows(MatrixXd P) {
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

VectorXi TesselMulticlassClassifier::predict_multi(const MatrixXd& X, int threads) const {
  return argmax_rows(predict_proba_multi(X, threads));
}

VectorXi argmax_rows(const MatrixXd& P) {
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
  std::vector<const zelm::PartitionTree*> list;
  for (int k = 0; k < n_classes; ++k) {
    for (const WeakLearner& learner : class_trees[k]) list.push_back(&learner.tree);
  }
  return normalised_importances(list, feature_indices.size());
}

}  // namespace tessel
