/*
 * Supplies the binary classifier's loss and turns raw scores into probabilities or labels through
 * one sigmoid, so both answers rest on the same value.
 */
#include "boosting/classifier.hpp"

#include <algorithm>
#include <cmath>

namespace tessel {

// Built anew on each call, so it carries the positive-class weight the config holds at that
// moment.
std::shared_ptr<const Loss> TesselClassifier::loss() const {
  return std::make_shared<const BinaryLogLoss>(config.pos_class_weight);
}

Eigen::MatrixXd TesselClassifier::predict_proba(const Eigen::MatrixXd& X, int threads) const {
  return binary_probabilities(predict_raw(X, threads));
}

Eigen::MatrixXd binary_probabilities(const Eigen::VectorXd& raw) {
  Eigen::MatrixXd proba(raw.size(), 2);
  for (Eigen::Index i = 0; i < raw.size(); ++i) {
    const double p = sigmoid(raw[i]);
    proba(i, 0) = 1.0 - p;
    proba(i, 1) = p;
  }
  return proba;
}

Eigen::VectorXi TesselClassifier::predict_labels(const Eigen::MatrixXd& X, int threads) const {
  return binary_labels(predict_raw(X, threads));
}

// A raw score of 0 gives 0.5, and that tie goes to class 1.
Eigen::VectorXi binary_labels(const Eigen::VectorXd& raw) {
  Eigen::VectorXi labels(raw.size());
  for (Eigen::Index i = 0; i < raw.size(); ++i) labels[i] = sigmoid(raw[i]) >= 0.5 ? 1 : 0;
  return labels;
}

}  // namespace tessel
