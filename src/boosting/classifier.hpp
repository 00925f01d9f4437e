// tessel::TesselClassifier: binary logistic loss on targets 0/1. Only the
// residuals of positive rows are scaled by pos_class_weight.
#pragma once

#include <memory>
#include <utility>

#include "boosting/engine.hpp"
#include "boosting/losses/log_loss.hpp"

namespace tessel {

// Rows of [1 - sigmoid(raw), sigmoid(raw)].
Eigen::MatrixXd binary_probabilities(const Eigen::VectorXd& raw);
// Label 1 where sigmoid(raw) >= 0.5; a NaN compares false and gives 0.
Eigen::VectorXi binary_labels(const Eigen::VectorXd& raw);

class TesselClassifier : public SingleOutputEngine {
 public:
  explicit TesselClassifier(TesselConfig cfg = TesselConfig())
      : SingleOutputEngine(std::move(cfg)) {}

  // The binary log-loss, its positive rows weighted by pos_class_weight.
  std::shared_ptr<const Loss> loss() const override;

  // Rows of [P(0), P(1)], P(1) the sigmoid of the raw score.
  Eigen::MatrixXd predict_proba(const Eigen::MatrixXd& X, int threads = 1) const;
  // Label 1 when P(1) >= 0.5; a NaN probability compares false and gives 0.
  Eigen::VectorXi predict_labels(const Eigen::MatrixXd& X, int threads = 1) const;
};

}  // namespace tessel
