// Losses of the regressor with a log link: the raw score F is the log of the
// mean mu = exp(F), which predict returns. One class serves the Tweedie family
// of variance power p in [1, 2]: p = 1 is the Poisson loss (counts), p = 2 the
// gamma loss (positive sizes), and a power between them a compound
// Poisson-gamma one (sums of claims, many of them 0). The trees always take
// Newton steps on the half deviance's hessians, and the geometry is refitted
// on the response residuals y - mu, which keep the units of y as the labels of
// the first resampling do; targets rebuilt from them are floored at 0, the edge
// of the domain.
#pragma once

#include <cmath>
#include <string>
#include <utility>

#include "boosting/losses/loss.hpp"

namespace tessel {

class TweedieLoss : public Loss {
 public:
  // name: the loss's name in messages ("poisson", "gamma" or "tweedie").
  TweedieLoss(std::string name, double power) : name_(std::move(name)), power_(power) {}

  int outputs() const override { return 1; }
  // The log of the (weighted) mean of y.
  Eigen::RowVectorXd start_scores(const Eigen::MatrixXd& Y,
                                  const Eigen::VectorXd& w) const override;
  // mu^(1 - p) (y - mu).
  Eigen::VectorXd pseudo_residuals(int k, const MatrixRef& Y,
                                   const MatrixRef& scores) const override;
  // (2 - p) mu^(2 - p) - (1 - p) y mu^(1 - p), positive for y >= 0 and p in [1, 2].
  Eigen::VectorXd hessians(int k, const MatrixRef& Y, const MatrixRef& scores) const override;
  bool newton_only() const override { return true; }
  // y >= 0 with a positive sum for p < 2; y > 0 for p = 2.
  void check_targets(const MatrixRef& Y, const char* name) const override;
  // Mean half deviance.
  double mean_loss(const MatrixRef& Y, const MatrixRef& scores,
                   const Eigen::VectorXd& w) const override;
  double link(double mean) const override { return std::log(mean); }
  double inverse_link(double raw) const override { return std::exp(raw); }
  Eigen::MatrixXd refit_values(const MatrixRef& Y, const MatrixRef& scores) const override;
  Eigen::MatrixXd targets_from_values(const Eigen::MatrixXd& values,
                                      const MatrixRef& scores) const override;

  double power() const { return power_; }

 private:
  std::string name_;
  double power_;
};

// Half the Tweedie unit deviance of a target y >= 0 (> 0 for p = 2) at mean mu > 0.
double half_tweedie_deviance(double y, double mu, double power);

}  // namespace tessel
