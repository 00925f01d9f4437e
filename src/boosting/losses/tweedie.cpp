/*
 * Implements the log-link losses around one variance power, with scores held as F = log(mu).
 * check_targets guards the domain that the logs and powers elsewhere rely on. Gradients and
 * hessians come straight from F, while the loss and the refit residuals go through mu = exp(F).
 * refit_values and targets_from_values are a pair: one subtracts the mean, the other adds it back.
 */
#include "boosting/losses/tweedie.hpp"

#include <cmath>
#include <stdexcept>

#include "boosting/sample_weights.hpp"
#include "boosting/setting_range.hpp"

namespace tessel {

// The general formula divides by 1 - p and 2 - p, so both ends need their own limit forms. At p =
// 1 a zero count skips the log term, whose limit is 0 but which would compute as NaN. For p = 1.5,
// y = 0 and mu = 4, just the last term remains: 2 / 0.5 = 4.
double half_tweedie_deviance(double y, double mu, double p) {
  if (p == 1.0) return (y > 0.0 ? y * std::log(y / mu) : 0.0) - y + mu;
  if (p == 2.0) return std::log(mu / y) + y / mu - 1.0;
  return std::pow(y, 2.0 - p) / ((1.0 - p) * (2.0 - p)) - y * std::pow(mu, 1.0 - p) / (1.0 - p) +
         std::pow(mu, 2.0 - p) / (2.0 - p);
}

Eigen::RowVectorXd TweedieLoss::start_scores(const Eigen::MatrixXd& Y,
                                             const Eigen::VectorXd& w) const {
  // The log is finite only for a positive mean, hence the positive sum check_targets asks for.
  return Eigen::RowVectorXd::Constant(1, std::log(weighted_mean(Y.col(0), w)));
}

Eigen::VectorXd TweedieLoss::pseudo_residuals(int /*k*/, const MatrixRef& Y,
                                              const MatrixRef& scores) const {
  Eigen::VectorXd g(Y.rows());
  for (Eigen::Index i = 0; i < Y.rows(); ++i) {
    const double F = scores(i, 0);
    // exp((1 - p) F) and exp((2 - p) F) directly: mu^(1 - p) would overflow
    // through mu where the product does not.
    g[i] = Y(i, 0) * std::exp((1.0 - power_) * F) - std::exp((2.0 - power_) * F);
  }
  return g;
}

Eigen::VectorXd TweedieLoss::hessians(int /*k*/, const MatrixRef& Y,
                                      const MatrixRef& scores) const {
  Eigen::VectorXd h(Y.rows());
  for (Eigen::Index i = 0; i < Y.rows(); ++i) {
    const double F = scores(i, 0);
    // Minus the derivative of the pseudo-residual in F: mu at p = 1, y / mu at p = 2.
    h[i] = (2.0 - power_) * std::exp((2.0 - power_) * F) -
           (1.0 - power_) * Y(i, 0) * std::exp((1.0 - power_) * F);
  }
  return h;
}

void TweedieLoss::check_targets(const MatrixRef& Y, const char* name) const {
  const bool strictly_positive = power_ == 2.0;
  const std::string loss_name = name_ == "tweedie"
                                    ? "loss=\"tweedie\" with power=" + number_text(power_)
                                    : "loss=\"" + name_ + "\"";
  const std::string needs =
      strictly_positive
          ? " needs every value of " + std::string(name) + " to be positive"
          : " needs every value of " + std::string(name) + " to be >= 0, and some above 0";
  double sum = 0.0;
  for (Eigen::Index i = 0; i < Y.rows(); ++i) {
    const double y = Y(i, 0);
    // The negated comparisons also reject NaN, which fails every ordering test.
    if (strictly_positive ? !(y > 0.0) : !(y >= 0.0)) {
      throw std::invalid_argument(loss_name + needs + "; got " + number_text(y) + " at row " +
                                  std::to_string(i));
    }
    sum += y;
  }
  // Zero rows pass; all-zero targets do not.
  if (Y.rows() > 0 && !(sum > 0.0)) {
    throw std::invalid_argument(loss_name + needs + "; every value is 0");
  }
}

double TweedieLoss::mean_loss(const MatrixRef& Y, const MatrixRef& scores,
                              const Eigen::VectorXd& w) const {
  return mean_of_rows(Y.rows(), w, [&](Eigen::Index i) {
    return half_tweedie_deviance(Y(i, 0), std::exp(scores(i, 0)), power_);
  });
}

Eigen::MatrixXd TweedieLoss::refit_values(const MatrixRef& Y, const MatrixRef& scores) const {
  Eigen::MatrixXd values(Y.rows(), 1);
  for (Eigen::Index i = 0; i < Y.rows(); ++i) values(i, 0) = Y(i, 0) - std::exp(scores(i, 0));
  return values;
}

Eigen::MatrixXd TweedieLoss::targets_from_values(const Eigen::MatrixXd& values,
                                                 const MatrixRef& scores) const {
  Eigen::MatrixXd targets(values.rows(), 1);
  // A synthetic row's residual, interpolated from its neighbours, may reach
  // below its own mean; a target below 0 is no observation of a count.
  for (Eigen::Index i = 0; i < values.rows(); ++i) {
    // With F = 0 the mean is 1, so a residual of -1.5 gives -0.5 and is raised to 0.
    targets(i, 0) = std::max(0.0, values(i, 0) + std::exp(scores(i, 0)));
  }
  return targets;
}

}  // namespace tessel
