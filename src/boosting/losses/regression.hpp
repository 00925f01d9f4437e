// Losses of the regressor: squared error, and absolute error, whose trees are
// grown on the signs of y - F but whose leaves hold the median of their rows'
// residuals y - F, and whose refits resample those residuals: a step is
// measured in the units of y, not in steps of 1.
#pragma once

#include <utility>
#include <vector>

#include "boosting/losses/loss.hpp"

namespace tessel {

// A one-output loss on the scale of y: the raw score is the prediction itself,
// and the curvature is taken as 1 (a leaf's Newton step is then its mean).
class IdentityLinkLoss : public Loss {
 public:
  int outputs() const override { return 1; }
  Eigen::VectorXd hessians(int k, const MatrixRef& Y, const MatrixRef& scores) const override;
  bool unit_hessians() const override { return true; }
  double link(double mean) const override { return mean; }
  double inverse_link(double raw) const override { return raw; }
};

class SquaredError : public IdentityLinkLoss {
 public:
  // The (weighted) mean.
  Eigen::RowVectorXd start_scores(const Eigen::MatrixXd& Y,
                                  const Eigen::VectorXd& w) const override;
  Eigen::VectorXd pseudo_residuals(int k, const MatrixRef& Y,
                                   const MatrixRef& scores) const override;
  // Half the mean squared error.
  double mean_loss(const MatrixRef& Y, const MatrixRef& scores,
                   const Eigen::VectorXd& w) const override;
};

class AbsoluteError : public IdentityLinkLoss {
 public:
  bool needs_rows_together() const override { return true; }
  // The upper (weighted) median: for an even count the upper of the two middle
  // values, not their mean.
  Eigen::RowVectorXd start_scores(const Eigen::MatrixXd& Y,
                                  const Eigen::VectorXd& w) const override;
  // Signs of y - F; a NaN difference stays NaN, so sanitising zeroes the round.
  Eigen::VectorXd pseudo_residuals(int k, const MatrixRef& Y,
                                   const MatrixRef& scores) const override;
  // Each leaf's (weighted) median of its rows' residuals y - F.
  void renew_leaves(int k, zelm::PartitionTree& tree, const Eigen::VectorXi& leaf_of_row,
                    const MatrixRef& Y, const MatrixRef& scores,
                    const Eigen::VectorXd& w) const override;
  double mean_loss(const MatrixRef& Y, const MatrixRef& scores,
                   const Eigen::VectorXd& w) const override;
  // Signs would make every resampled label +-1 whatever the units of y; the
  // residuals themselves carry them, and their signs are the pseudo-residuals.
  Eigen::MatrixXd refit_values(const MatrixRef& Y, const MatrixRef& scores) const override;
};

// Median of values (reordered in place): the middle value, or the midpoint of the
// two middle values for an even count. Requires at least one value.
double leaf_median(std::vector<double>& values);

// Weighted median of (value, weight) pairs (reordered in place): the smallest
// value whose cumulative weight passes half the total, or the midpoint of it
// and the next value when the cumulative weight lands exactly on the half. With
// unit weights it equals leaf_median. Requires at least one pair.
double leaf_weighted_median(std::vector<std::pair<double, double>>& pairs);

}  // namespace tessel
