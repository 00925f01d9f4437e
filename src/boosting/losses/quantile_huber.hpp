// Robust losses of the regressor, both on the scale of y. Quantile (pinball)
// loss: trees are grown on the signs of y - F weighted alpha and 1 - alpha,
// and each leaf holds the alpha-quantile of its rows' residuals, as absolute
// error's hold their median. Huber loss: squared error within a threshold,
// absolute error beyond it; the threshold is the alpha-quantile of |y - F| in
// every round, so it moves with the units of y, and each leaf holds the median
// of its residuals plus the mean of their clipped deviations from it. Both
// refit the geometry on the residuals y - F, in the units of y.
#pragma once

#include <utility>
#include <vector>

#include "boosting/losses/regression.hpp"

namespace tessel {

// The alpha-quantile of (value, weight) pairs (reordered in place): the
// smallest value whose cumulative weight reaches a share alpha of the total, or
// the midpoint of it and the next value when it lands exactly on that share.
// With unit weights and alpha = 0.5 it is leaf_median. Requires at
// least one pair.
double weighted_quantile(std::vector<std::pair<double, double>>& pairs, double alpha);

// The same for unit weights, by selection rather than a sort: equal, bit for
// bit, to the pairs version with every weight 1 (values are reordered).
double unit_weight_quantile(std::vector<double>& values, double alpha);

// The alpha-quantile of values weighted by w (empty: unit weights).
double weighted_quantile(const Eigen::Ref<const Eigen::VectorXd>& values, const Eigen::VectorXd& w,
                         double alpha);

class QuantileLoss : public IdentityLinkLoss {
 public:
  bool needs_rows_together() const override { return true; }
  explicit QuantileLoss(double alpha) : alpha_(alpha) {}

  // The (weighted) alpha-quantile of y.
  Eigen::RowVectorXd start_scores(const Eigen::MatrixXd& Y,
                                  const Eigen::VectorXd& w) const override;
  // The quantile of the real rows, for the reason of renews_on_real_rows.
  bool starts_on_real_rows() const override { return true; }
  bool renews_on_real_rows() const override { return true; }
  // alpha where y > F, alpha - 1 where y < F, 0 on the mark; NaN stays NaN.
  Eigen::VectorXd pseudo_residuals(int k, const MatrixRef& Y,
                                   const MatrixRef& scores) const override;
  void renew_leaves(int k, zelm::PartitionTree& tree, const Eigen::VectorXi& leaf_of_row,
                    const MatrixRef& Y, const MatrixRef& scores,
                    const Eigen::VectorXd& w) const override;
  // Mean pinball loss.
  double mean_loss(const MatrixRef& Y, const MatrixRef& scores,
                   const Eigen::VectorXd& w) const override;
  Eigen::MatrixXd refit_values(const MatrixRef& Y, const MatrixRef& scores) const override;

 private:
  double alpha_;
};

class HuberLoss : public IdentityLinkLoss {
 public:
  bool needs_rows_together() const override { return true; }
  explicit HuberLoss(double alpha) : alpha_(alpha) {}

  // The (weighted) upper median, as absolute error starts.
  Eigen::RowVectorXd start_scores(const Eigen::MatrixXd& Y,
                                  const Eigen::VectorXd& w) const override;
  Eigen::VectorXd pseudo_residuals(int k, const MatrixRef& Y,
                                   const MatrixRef& scores) const override;
  // y - F clipped to the round's threshold, which weighs the rows by w.
  Eigen::VectorXd weighted_pseudo_residuals(int k, const MatrixRef& Y, const MatrixRef& scores,
                                            const Eigen::VectorXd& w) const override;
  void renew_leaves(int k, zelm::PartitionTree& tree, const Eigen::VectorXi& leaf_of_row,
                    const MatrixRef& Y, const MatrixRef& scores,
                    const Eigen::VectorXd& w) const override;
  // Mean Huber loss at the threshold of these rows.
  double mean_loss(const MatrixRef& Y, const MatrixRef& scores,
                   const Eigen::VectorXd& w) const override;
  Eigen::MatrixXd refit_values(const MatrixRef& Y, const MatrixRef& scores) const override;

  // The threshold of residuals r: their (weighted) alpha-quantile of |r|.
  double threshold(const Eigen::VectorXd& r, const Eigen::VectorXd& w) const;

 private:
  double alpha_;
};

}  // namespace tessel
