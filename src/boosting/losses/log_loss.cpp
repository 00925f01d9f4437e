#include "boosting/losses/log_loss.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "boosting/sample_weights.hpp"

namespace tessel {

namespace {

// p (1 - p) of the sigmoid of raw, scaled on positive rows by weight as
// class_gradient scales their residuals. A soft target y in (0, 1) (a synthetic
// row's, interpolated from its real neighbours) floors it at y (1 - y), the
// curvature where that row's loss is least: such a row can never be fitted by
// the real rows' confident scores around it, and at p (1 - p) alone its Newton
// step (y - p) / (p (1 - p)) grows without bound as they grow. Targets of 0 and
// 1 keep p (1 - p).
Eigen::VectorXd logistic_hessians(const Eigen::Ref<const Eigen::VectorXd>& y,
                                  const Eigen::Ref<const Eigen::VectorXd>& raw, double weight) {
  Eigen::VectorXd h(raw.size());
  for (Eigen::Index i = 0; i < raw.size(); ++i) {
    const double p = sigmoid(raw[i]);
    h[i] = std::max(p * (1.0 - p), y[i] * (1.0 - y[i]));
    if (weight != 1.0 && y[i] > 0.5) h[i] *= weight;
  }
  return h;
}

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

Eigen::VectorXd class_gradient(const Eigen::Ref<const Eigen::VectorXd>& y,
                               const Eigen::Ref<const Eigen::VectorXd>& raw, double weight) {
  // A NaN weight compares unequal to 1.0 and is applied like any other.
  const bool weighted = weight != 1.0;
  Eigen::VectorXd g(raw.size());
  for (Eigen::Index i = 0; i < raw.size(); ++i) {
    g[i] = y[i] - sigmoid(raw[i]);
    if (weighted && y[i] > 0.5) g[i] *= weight;
  }
  return g;
}

double softmax_log_loss(const Eigen::Ref<const Eigen::MatrixXd>& Y,
                        const Eigen::Ref<const Eigen::MatrixXd>& scores, const Eigen::VectorXd& w) {
  const Eigen::Index n = scores.rows();
  double total = 0.0;
  double weight = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    // log-sum-exp shifted by the row maximum, so large scores do not overflow.
    const double top = scores.row(i).maxCoeff();
    double sum = 0.0;
    for (Eigen::Index k = 0; k < scores.cols(); ++k) sum += std::exp(scores(i, k) - top);
    const double log_norm = top + std::log(sum);
    if (w.size() == 0) {
      for (Eigen::Index k = 0; k < scores.cols(); ++k) {
        total += Y(i, k) * (log_norm - scores(i, k));
      }
      continue;
    }
    double row = 0.0;
    for (Eigen::Index k = 0; k < scores.cols(); ++k) row += Y(i, k) * (log_norm - scores(i, k));
    total += w[i] * row;
    weight += w[i];
  }
  if (n == 0) return 0.0;
  return w.size() == 0 ? total / static_cast<double>(n) : total / weight;
}

Eigen::RowVectorXd BinaryLogLoss::start_scores(const Eigen::MatrixXd& Y,
                                               const Eigen::VectorXd& w) const {
  const Eigen::VectorXd y = Y.col(0);
  const double share =
      w.size() == 0 ? y.sum() / static_cast<double>(y.size()) : weighted_mean(y, w);
  return Eigen::RowVectorXd::Constant(1, clipped_logit(share));
}

Eigen::VectorXd BinaryLogLoss::pseudo_residuals(int /*k*/, const MatrixRef& Y,
                                                const MatrixRef& scores) const {
  return class_gradient(Y.col(0), scores.col(0), positive_weight_);
}

Eigen::VectorXd BinaryLogLoss::hessians(int /*k*/, const MatrixRef& Y,
                                        const MatrixRef& scores) const {
  return logistic_hessians(Y.col(0), scores.col(0), positive_weight_);
}

double BinaryLogLoss::mean_loss(const MatrixRef& Y, const MatrixRef& scores,
                                const Eigen::VectorXd& w) const {
  return mean_of_rows(Y.rows(), w, [&](Eigen::Index i) {
    // log(1 + e^f) - y f, written so that neither sign of f overflows.
    const double f = scores(i, 0);
    return std::max(f, 0.0) + std::log1p(std::exp(-std::abs(f))) - Y(i, 0) * f;
  });
}

Eigen::RowVectorXd MulticlassLogLoss::start_scores(const Eigen::MatrixXd& Y,
                                                   const Eigen::VectorXd& w) const {
  Eigen::RowVectorXd start(Y.cols());
  for (Eigen::Index k = 0; k < Y.cols(); ++k) {
    start[k] = w.size() == 0 ? clipped_logit(Y.col(k).sum() / static_cast<double>(Y.rows()))
                             : clipped_logit(weighted_mean(Y.col(k), w));
  }
  return start;
}

Eigen::VectorXd MulticlassLogLoss::pseudo_residuals(int k, const MatrixRef& Y,
                                                    const MatrixRef& scores) const {
  return class_gradient(Y.col(k), scores.col(k), class_weights_[k]);
}

Eigen::VectorXd MulticlassLogLoss::hessians(int k, const MatrixRef& Y,
                                            const MatrixRef& scores) const {
  return logistic_hessians(Y.col(k), scores.col(k), class_weights_[k]);
}

double MulticlassLogLoss::mean_loss(const MatrixRef& Y, const MatrixRef& scores,
                                    const Eigen::VectorXd& w) const {
  return softmax_log_loss(Y, scores, w);
}

Eigen::VectorXd MulticlassLogLoss::resample_labels(const Eigen::MatrixXd& G) const {
  Eigen::VectorXd q(G.rows());
  for (Eigen::Index i = 0; i < G.rows(); ++i) {
    double s = 0.0;
    for (Eigen::Index k = 0; k < G.cols(); ++k) s += G(i, k) * G(i, k);
    q[i] = std::sqrt(s);
  }
  return q;
}

}  // namespace tessel
