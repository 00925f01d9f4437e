#include "boosting/classifier.hpp"

#include <algorithm>
#include <cmath>

namespace tessel {

namespace {

// Logit of a share p clipped to [1e-7, 0.9999999].
double clipped_share_logit(double p) {
  // Written as negated comparisons so that a NaN mean lands on the upper clip.
  if (!(p < 0.9999999)) {
    p = 0.9999999;
  } else if (!(p > 1e-7)) {
    p = 1e-7;
  }
  return std::log(p / (1.0 - p));
}

}  // namespace

double TesselClassifier::initial_prediction(const Eigen::VectorXd& y) const {
  return clipped_share_logit(y.sum() / static_cast<double>(y.size()));
}

double TesselClassifier::weighted_initial_prediction(const Eigen::VectorXd& y,
                                                     const Eigen::VectorXd& w) const {
  return clipped_share_logit(weighted_mean(y, w));
}

Eigen::VectorXd TesselClassifier::pseudo_residuals(const Eigen::VectorXd& y,
                                                   const Eigen::VectorXd& raw) const {
  const double w = config.pos_class_weight;
  Eigen::VectorXd r(raw.size());
  for (Eigen::Index i = 0; i < raw.size(); ++i) {
    r[i] = y[i] - sigmoid(raw[i]);
    if (w != 1.0 && y[i] > 0.5) r[i] *= w;
  }
  return r;
}

Eigen::VectorXd TesselClassifier::targets_from_gradients(const Eigen::VectorXd& gradients,
                                                         const Eigen::VectorXd& raw) const {
  Eigen::VectorXd t(gradients.size());
  for (Eigen::Index i = 0; i < gradients.size(); ++i) t[i] = gradients[i] + sigmoid(raw[i]);
  return t;
}

double TesselClassifier::mean_loss(const Eigen::Ref<const Eigen::MatrixXd>& Y,
                                   const Eigen::Ref<const Eigen::MatrixXd>& scores,
                                   const Eigen::VectorXd& w) const {
  const Eigen::Index n = Y.rows();
  if (n == 0) return 0.0;
  Eigen::VectorXd losses(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    // log(1 + e^f) - y f, written so that neither sign of f overflows.
    const double f = scores(i, 0);
    losses[i] = std::max(f, 0.0) + std::log1p(std::exp(-std::abs(f))) - Y(i, 0) * f;
  }
  return weighted_mean(losses, w);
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

Eigen::VectorXi binary_labels(const Eigen::VectorXd& raw) {
  Eigen::VectorXi labels(raw.size());
  for (Eigen::Index i = 0; i < raw.size(); ++i) labels[i] = sigmoid(raw[i]) >= 0.5 ? 1 : 0;
  return labels;
}

}  // namespace tessel
