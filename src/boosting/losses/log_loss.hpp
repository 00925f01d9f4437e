// Logistic losses: the binary log-loss on targets 0/1, and K one-versus-rest
// logistic outputs whose mean loss is the cross-entropy of their softmax (what
// the multiclass probabilities answer to). In both, only the residuals of
// positive rows are scaled by their class's weight. Start values are clipped
// logits, so a class that is absent or everywhere still starts finite.
#pragma once

#include <cmath>

#include "boosting/losses/loss.hpp"

namespace tessel {

inline double sigmoid(double t) { return 1.0 / (std::exp(-t) + 1.0); }

// Start value of a raw score from a share p of the rows: the logit of p clipped
// to [1e-7, 0.9999999] (a NaN share takes the upper clip).
double clipped_logit(double p);

// One-versus-rest logistic gradient y - sigmoid(raw), with the residuals of
// positive rows (y > 0.5) scaled by weight unless it is 1.0.
Eigen::VectorXd class_gradient(const Eigen::Ref<const Eigen::VectorXd>& y,
                               const Eigen::Ref<const Eigen::VectorXd>& raw, double weight);

// Mean over rows of -sum_k Y(i, k) log softmax(scores.row(i))[k], weighted by w
// when it is not empty.
double softmax_log_loss(const Eigen::Ref<const Eigen::MatrixXd>& Y,
                        const Eigen::Ref<const Eigen::MatrixXd>& scores,
                        const Eigen::VectorXd& w = Eigen::VectorXd());

// Raw scores are log-odds; a share of 0 or 1 maps to a finite, clipped score.
class LogisticLinkLoss : public Loss {
 public:
  double link(double mean) const override { return clipped_logit(mean); }
  double inverse_link(double raw) const override { return sigmoid(raw); }
};

class BinaryLogLoss : public LogisticLinkLoss {
 public:
  explicit BinaryLogLoss(double positive_weight) : positive_weight_(positive_weight) {}

  int outputs() const override { return 1; }
  // The clipped logit of the (weighted) share of positive rows.
  Eigen::RowVectorXd start_scores(const Eigen::MatrixXd& Y,
                                  const Eigen::VectorXd& w) const override;
  Eigen::VectorXd pseudo_residuals(int k, const MatrixRef& Y,
                                   const MatrixRef& scores) const override;
  // p (1 - p), scaled on positive rows as their residuals are.
  Eigen::VectorXd hessians(int k, const MatrixRef& Y, const MatrixRef& scores) const override;
  // Mean log-loss of the sigmoid of the scores; unweighted by the positive weight.
  double mean_loss(const MatrixRef& Y, const MatrixRef& scores,
                   const Eigen::VectorXd& w) const override;

 private:
  double positive_weight_;
};

class MulticlassLogLoss : public LogisticLinkLoss {
 public:
  // One weight per class for the residuals of its positive rows.
  explicit MulticlassLogLoss(Eigen::VectorXd class_weights)
      : class_weights_(std::move(class_weights)) {}

  int outputs() const override { return static_cast<int>(class_weights_.size()); }
  // Each class's clipped logit of its (weighted) share of the rows.
  Eigen::RowVectorXd start_scores(const Eigen::MatrixXd& Y,
                                  const Eigen::VectorXd& w) const override;
  // The shares of the real rows: a synthetic row's interpolated membership is
  // no observation of its class.
  bool starts_on_real_rows() const override { return true; }
  Eigen::VectorXd pseudo_residuals(int k, const MatrixRef& Y,
                                   const MatrixRef& scores) const override;
  // p_k (1 - p_k) of the one-versus-rest sigmoid the gradients come from,
  // scaled on positive rows as their residuals are.
  Eigen::VectorXd hessians(int k, const MatrixRef& Y, const MatrixRef& scores) const override;
  // Cross-entropy of the softmax of the scores, not the one-versus-rest losses
  // the trees are grown on.
  double mean_loss(const MatrixRef& Y, const MatrixRef& scores,
                   const Eigen::VectorXd& w) const override;
  // The norm of each row's K gradients: the geometry is refitted to where the
  // classes are still wrong, whichever class it is.
  Eigen::VectorXd resample_labels(const Eigen::MatrixXd& values) const override;

 private:
  Eigen::VectorXd class_weights_;
};

}  // namespace tessel
