/*
 * Turns targets into per-output residuals at a refit, and such values back into targets, column by
 * column.
 */
#include "boosting/losses/loss.hpp"

namespace tessel {

Eigen::MatrixXd Loss::refit_values(const MatrixRef& Y, const MatrixRef& scores) const {
  Eigen::MatrixXd values(Y.rows(), outputs());
  for (int k = 0; k < outputs(); ++k) values.col(k) = pseudo_residuals(k, Y, scores);
  return values;
}

Eigen::MatrixXd Loss::targets_from_values(const Eigen::MatrixXd& values,
                                          const MatrixRef& scores) const {
  Eigen::MatrixXd targets(values.rows(), values.cols());
  for (Eigen::Index k = 0; k < values.cols(); ++k) {
    for (Eigen::Index i = 0; i < values.rows(); ++i) {
      // With a logistic link, a value of 0.3 at raw score 0 gives 0.3 + 0.5 = 0.8.
      targets(i, k) = values(i, k) + inverse_link(scores(i, k));
    }
  }
  return targets;
}

}  // namespace tessel
