// tessel::TesselClassifier: binary logistic loss on targets 0/1. Only the
// residuals of positive rows are scaled by pos_class_weight.
#pragma once

#include <cmath>

#include "boosting/engine.hpp"

namespace tessel {

inline double sigmoid(double t) { return 1.0 / (std::exp(-t) + 1.0); }

// Rows of [1 - sigmoid(raw), sigmoid(raw)].
Eigen::MatrixXd binary_probabilities(const Eigen::VectorXd& raw);
// Label 1 where sigmoid(raw) >= 0.5; a NaN compares false and gives 0.
Eigen::VectorXi binary_labels(const Eigen::VectorXd& raw);

class TesselClassifier : public TesselBase {
 public:
  explicit TesselClassifier(TesselConfig cfg = TesselConfig()) : TesselBase(std::move(cfg)) {}

  double initial_prediction(const Eigen::VectorXd& y) const override;
  // The clipped logit of the weighted share of positive rows.
  double weighted_initial_prediction(const Eigen::VectorXd& y,
                                     const Eigen::VectorXd& w) const override;
  Eigen::VectorXd pseudo_residuals(const Eigen::VectorXd& y,
                                   const Eigen::VectorXd& raw) const override;
  Eigen::VectorXd targets_from_gradients(const Eigen::VectorXd& gradients,
                                         const Eigen::VectorXd& raw) const override;

  // Mean log-loss of the sigmoid of the scores; unweighted by pos_class_weight.
  double mean_loss(const Eigen::Ref<const Eigen::MatrixXd>& Y,
                   const Eigen::Ref<const Eigen::MatrixXd>& scores,
                   const Eigen::VectorXd& w) const override;

  // Rows of [P(0), P(1)], P(1) the sigmoid of the raw score.
  Eigen::MatrixXd predict_proba(const Eigen::MatrixXd& X, int threads = 1) const;
  // Label 1 when P(1) >= 0.5; a NaN probability compares false and gives 0.
  Eigen::VectorXi predict_labels(const Eigen::MatrixXd& X, int threads = 1) const;
};

}  // namespace tessel
