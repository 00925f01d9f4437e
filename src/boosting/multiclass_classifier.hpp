// tessel::TesselMulticlassClassifier: K one-versus-rest logistic ensembles
// grown on one shared geometry-aware training set and combined by a softmax.
// The tree of class k in round r is seeded with random_state + r*K + k
// (wrapping in 32 bits); the loss slots of the base class are unused stubs.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <utility>
#include <vector>

#include "boosting/engine.hpp"

namespace tessel {

class TesselMulticlassClassifier : public TesselBase {
 public:
  explicit TesselMulticlassClassifier(TesselConfig cfg = TesselConfig())
      : TesselBase(std::move(cfg)) {}

  double initial_prediction(const Eigen::VectorXd& y) const override;
  double weighted_initial_prediction(const Eigen::VectorXd& y,
                                     const Eigen::VectorXd& w) const override;
  Eigen::VectorXd pseudo_residuals(const Eigen::VectorXd& y,
                                   const Eigen::VectorXd& raw) const override;

  // Y: one-hot class indicators (n x K). Weights of any length other than K
  // mean all ones. sample_weight: one non-negative weight per row, or empty
  // for unit weights; it multiplies the class weights.
  void fit(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y, const Eigen::VectorXd& class_weights,
           const EarlyStopping& stopping = EarlyStopping(),
           const Eigen::VectorXd& sample_weight = Eigen::VectorXd());
  // Cross-entropy of the softmax of the scores (the loss predict_proba answers
  // to), not the one-versus-rest losses the trees are grown on.
  double mean_loss(const Eigen::Ref<const Eigen::MatrixXd>& Y,
                   const Eigen::Ref<const Eigen::MatrixXd>& scores,
                   const Eigen::VectorXd& w) const override;
  int rounds_kept() const override;
  Eigen::RowVectorXd start_scores() const override;
  void add_round_outputs(const Eigen::MatrixXd& X, int r,
                         Eigen::Ref<Eigen::MatrixXd> scores) const override;
  // Predictions take blocks of rows on up to `threads` threads; the same bits at any count.
  Eigen::MatrixXd predict_raw_multi(const Eigen::MatrixXd& X, int threads = 1) const;
  Eigen::MatrixXd predict_proba_multi(const Eigen::MatrixXd& X, int threads = 1) const;
  // Ties, and NaN probabilities, keep the lower class index.
  Eigen::VectorXi predict_multi(const Eigen::MatrixXd& X, int threads = 1) const;
  std::vector<double> feature_importances_multi() const;

  // Raw scores of class k: init_scores[k] plus the shrunk outputs of its trees
  // (on n_threads threads, as every step of a fit).
  Eigen::VectorXd class_scores(const Eigen::MatrixXd& X, int k) const;
  Eigen::VectorXd class_scores(const Eigen::MatrixXd& X, int k, int threads) const;

  int32_t n_classes = 0;
  Eigen::VectorXd init_scores;
  Eigen::VectorXd class_weights;
  std::vector<std::vector<WeakLearner>> class_trees;
  Eigen::MatrixXd train_predictions_multi;

 protected:
  // Throws std::invalid_argument unless X and Y can be trained on.
  static void validate_multiclass_data(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y);
};

// Start value of a class's raw score from its share p of the rows: the logit
// of p clipped to [1e-7, 0.9999999] (a NaN share takes the upper clip).
double clipped_logit(double p);

// Row-wise softmax of raw scores.
Eigen::MatrixXd softmax_rows(Eigen::MatrixXd raw);
// Column of each row's largest entry; ties, and NaN entries, keep the lower index.
Eigen::VectorXi argmax_rows(const Eigen::MatrixXd& P);

// Mean over rows of -sum_k Y(i, k) log softmax(scores.row(i))[k], weighted by w
// when it is not empty.
double softmax_log_loss(const Eigen::Ref<const Eigen::MatrixXd>& Y,
                        const Eigen::Ref<const Eigen::MatrixXd>& scores,
                        const Eigen::VectorXd& w = Eigen::VectorXd());

// One-versus-rest logistic gradient of class k, y - sigmoid(raw), with the
// residuals of positive rows (y > 0.5) scaled by weight unless it is 1.0.
Eigen::VectorXd class_gradient(const Eigen::Ref<const Eigen::VectorXd>& y,
                               const Eigen::Ref<const Eigen::VectorXd>& raw, double weight);

}  // namespace tessel
