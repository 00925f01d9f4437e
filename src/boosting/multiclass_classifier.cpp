/*
 * Trains one tree list per class through hooks that the inherited training loop calls, and turns
 * the summed scores into probabilities and labels. fit only forwards its inputs; reset_outputs
 * sizes the per-class state, which set_start_scores and output_trees then work on. Prediction is a
 * chain: output_scores gives raw scores, softmax_rows normalises them and argmax_rows picks a
 * column. class_trees, init_scores and class_weights share the class index k, so they must keep
 * the same length K.
 */
#include "boosting/multiclass_classifier.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace tessel {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;

void TesselMulticlassClassifier::fit(const MatrixXd& X, const MatrixXd& Y, const VectorXd& weights,
                                     const EarlyStopping& stopping, const VectorXd& sample_weight) {
  fit_outputs({X, Y, sample_weight, stopping, &weights, false, !takes_plain_path(X.cols())});
}

std::shared_ptr<const Loss> TesselMulticlassClassifier::loss() const {
  // Reads class_weights at the time of the call, so within a fit reset_outputs has to run first;
  // otherwise the loss would carry the previous fit's weights.
  return std::make_shared<const MulticlassLogLoss>(class_weights);
}

void TesselMulticlassClassifier::reset_outputs(const FitInputs& in) {
  const int K = static_cast<int>(in.Y.cols());
  // Reserved before anything is assigned, so that a failed reservation changes nothing.
  std::vector<std::vector<WeakLearner>> fresh_trees(static_cast<std::size_t>(K));
  for (std::vector<WeakLearner>& list : fresh_trees) {
    // A negative n_rounds would convert to a huge size, and reserve would throw here with the old
    // model intact.
    list.reserve(static_cast<std::size_t>(static_cast<int64_t>(config.n_rounds)));
  }
  const bool given = in.class_weights != nullptr && in.class_weights->size() == K;
  n_classes = K;
  class_weights = given ? *in.class_weights : VectorXd::Ones(K);
  class_trees = std::move(fresh_trees);
  init_scores = VectorXd::Zero(K);
  trees.clear();
  base_score = 0.0;
}

std::vector<TesselBase::WeakLearner>& TesselMulticlassClassifier::output_trees(int k) {
  // at() throws std::out_of_range for a class outside 0 .. K-1, which before the first
  // reset_outputs means any k.
  return class_trees.at(static_cast<std::size_t>(k));
}

const std::vector<TesselBase::WeakLearner>& TesselMulticlassClassifier::output_trees(int k) const {
  return class_trees.at(static_cast<std::size_t>(k));
}

void TesselMulticlassClassifier::set_start_scores(const Eigen::RowVectorXd& start) {
  init_scores = start.transpose();
}

void TesselMulticlassClassifier::keep_fit_scores(const MatrixXd& /*X*/,
                                                 const MatrixXd& active_scores,
                                                 bool geometry_kept) {
  if (geometry_kept) train_predictions.resize(0);
  train_predictions_multi = active_scores;
}

Eigen::RowVectorXd TesselMulticlassClassifier::start_scores() const {
  return init_scores.transpose();
}

VectorXd TesselMulticlassClassifier::class_scores(const MatrixXd& X, int k) const {
  return class_scores(X, k, n_threads);
}

VectorXd TesselMulticlassClassifier::class_scores(const MatrixXd& X, int k, int threads) const {
  return scores_from(output_trees(k), init_scores[k], -1, X, threads);
}

MatrixXd TesselMulticlassClassifier::predict_raw_multi(const MatrixXd& X, int threads) const {
  if (!is_fitted) throw std::runtime_error("Model not fitted");
  validate_prediction_columns(X);
  return output_scores(X, threads);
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
    // The largest entry became exp(0) = 1, so finite scores give a total of at least 1 and no
    // division by zero. Scores 1000 and 1001 become 0.368 and 1, total 1.368, hence 0.269 and
    // 0.731.
    for (Index k = 0; k < P.cols(); ++k) P(i, k) /= total;
  }
  return P;
}

VectorXi TesselMulticlassClassifier::predict_multi(const MatrixXd& X, int threads) const {
  // One NaN score makes its row's total NaN and so the whole row, and argmax_rows then answers
  // class 0.
  return argmax_rows(predict_proba_multi(X, threads));
}

VectorXi argmax_rows(const MatrixXd& P) {
  VectorXi labels = VectorXi::Zero(P.rows());
  for (Index i = 0; i < P.rows(); ++i) {
    for (Index k = 1; k < P.cols(); ++k) {
      // The strict comparison keeps the first of equal entries: 0.4, 0.4, 0.2 gives 0.
      if (P(i, k) > P(i, labels[i])) labels[i] = static_cast<int>(k);
    }
  }
  return labels;
}

std::vector<double> TesselMulticlassClassifier::feature_importances_multi() const {
  return feature_importances_multi(config.importance_type);
}

std::vector<double> TesselMulticlassClassifier::feature_importances_multi(
    const std::string& importance_type) const {
  if (class_trees.empty()) {
    canonical_choice("importance_type", importance_type);  // a wrong name is refused all the same
    return {};
  }
  return importances_of_outputs(importance_type);
}

}  // namespace tessel
