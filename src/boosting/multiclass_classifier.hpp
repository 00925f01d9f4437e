// tessel::TesselMulticlassClassifier: K one-versus-rest logistic ensembles
// grown on one shared geometry-aware training set and combined by a softmax.
// It trains in the engine's one loop with K outputs; the tree of class k in
// round r is seeded with random_state + r*K + k (wrapping in 32 bits).
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "boosting/engine.hpp"
#include "boosting/losses/log_loss.hpp"

namespace tessel {

class TesselMulticlassClassifier : public TesselBase {
 public:
  explicit TesselMulticlassClassifier(TesselConfig cfg = TesselConfig())
      : TesselBase(std::move(cfg)) {}

  // Y: one-hot class indicators (n x K). Weights of any length other than K
  // mean all ones. sample_weight: one non-negative weight per row, or empty
  // for unit weights; it multiplies the class weights.
  void fit(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y, const Eigen::VectorXd& class_weights,
           const EarlyStopping& stopping = EarlyStopping(),
           const Eigen::VectorXd& sample_weight = Eigen::VectorXd());
  // K one-versus-rest log-losses with the class weights of the last fit.
  std::shared_ptr<const Loss> loss() const override;
  int outputs() const override { return n_classes; }
  Eigen::RowVectorXd start_scores() const override;
  // Predictions take blocks of rows on up to `threads` threads; the same bits at any count.
  Eigen::MatrixXd predict_raw_multi(const Eigen::MatrixXd& X, int threads = 1) const;
  Eigen::MatrixXd predict_proba_multi(const Eigen::MatrixXd& X, int threads = 1) const;
  // Ties, and NaN probabilities, keep the lower class index.
  Eigen::VectorXi predict_multi(const Eigen::MatrixXd& X, int threads = 1) const;
  // feature_importances over the trees of every class; an empty list before a fit.
  std::vector<double> feature_importances_multi() const;
  std::vector<double> feature_importances_multi(const std::string& importance_type) const;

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
  // K, the class weights, the start scores and the tree lists are replaced
  // together, so predictions never read past one of them.
  void reset_outputs(const FitInputs& in) override;
  std::vector<WeakLearner>& output_trees(int k) override;
  const std::vector<WeakLearner>& output_trees(int k) const override;
  void set_start_scores(const Eigen::RowVectorXd& start) override;
  // The raw scores of the active rows, always; the single-output
  // train_predictions are emptied when the fit kept a geometry model.
  void keep_fit_scores(const Eigen::MatrixXd& X, const Eigen::MatrixXd& active_scores,
                       bool geometry_kept) override;
};

// Row-wise softmax of raw scores.
Eigen::MatrixXd softmax_rows(Eigen::MatrixXd raw);
// Column of each row's largest entry; ties, and NaN entries, keep the lower index.
Eigen::VectorXi argmax_rows(const Eigen::MatrixXd& P);

}  // namespace tessel
