// tessel::Loss: what one boosting fit needs to know about its loss. A fit has K
// outputs, one raw score each; targets and scores are matrices with one column
// per output, and weights hold one positive weight per row (empty: unit weights).
// A loss is immutable once made, so one object may serve every thread of a fit.
//
// Raw scores live on the link scale: inverse_link(raw) is the loss's mean, and
// link(mean) the raw score of a mean. The training loop reads nothing else.
#pragma once

#include <Eigen/Dense>
#include <memory>

#include "boosting/sample_weights.hpp"
#include "tree/partition_tree.hpp"

namespace tessel {

class Loss {
 public:
  using MatrixRef = Eigen::Ref<const Eigen::MatrixXd>;

  virtual ~Loss() = default;

  // Number of outputs: trees per round and columns of every matrix.
  virtual int outputs() const = 0;
  // Raw score of every output before any tree, from the rows' targets Y and
  // their weights w.
  virtual Eigen::RowVectorXd start_scores(const Eigen::MatrixXd& Y,
                                          const Eigen::VectorXd& w) const = 0;
  // True when the start scores come from the real rows rather than from the
  // first training set (labels and all) that the geometry path draws.
  virtual bool starts_on_real_rows() const { return false; }
  // The negative gradient of output k, what its tree is grown on.
  virtual Eigen::VectorXd pseudo_residuals(int k, const MatrixRef& Y,
                                           const MatrixRef& scores) const = 0;
  // The same for rows weighted by w (empty: unit weights), for a loss whose
  // gradient depends on a statistic of all the rows (Huber's threshold).
  virtual Eigen::VectorXd weighted_pseudo_residuals(int k, const MatrixRef& Y,
                                                    const MatrixRef& scores,
                                                    const Eigen::VectorXd& /*w*/) const {
    return pseudo_residuals(k, Y, scores);
  }
  // The second derivative of output k's loss, per row.
  virtual Eigen::VectorXd hessians(int k, const MatrixRef& Y, const MatrixRef& scores) const = 0;
  // True when every hessian is 1: trees then need none to take Newton steps.
  virtual bool unit_hessians() const { return false; }
  // True when the trees take Newton steps whatever leaf_values says: a mean
  // gradient is no step at all on the log scale of a count.
  virtual bool newton_only() const { return false; }
  // Throws std::invalid_argument, naming the loss and `name` (the targets'
  // name in messages), when a target lies outside the loss's domain.
  virtual void check_targets(const MatrixRef& /*Y*/, const char* /*name*/) const {}
  // True when renew_leaves reads only the real rows of a resampled training
  // set (the rows on top): synthetic rows' labels are averages of neighbours,
  // narrower than the data, and would pull a tail quantile towards the middle.
  virtual bool renews_on_real_rows() const { return false; }
  // True when a statistic of all the rows together (a median, a quantile)
  // makes the start score, the gradients or the leaves: a fit over blocks of
  // rows held apart, which only adds the blocks' sums, cannot train the loss.
  virtual bool needs_rows_together() const { return false; }
  // Final leaf values of output k's tree, just grown against pseudo_residuals
  // on rows whose leaf ids are leaf_of_row. The tree leaves hold the Newton
  // steps of the pseudo-residuals (their weighted means under unit hessians);
  // a loss whose best constant is not that step renews them here.
  virtual void renew_leaves(int /*k*/, zelm::PartitionTree& /*tree*/,
                            const Eigen::VectorXi& /*leaf_of_row*/, const MatrixRef& /*Y*/,
                            const MatrixRef& /*scores*/, const Eigen::VectorXd& /*w*/) const {}
  // Mean loss of raw scores against targets Y, weighted by w when it is not
  // empty: what early stopping watches and the fit's scores record.
  virtual double mean_loss(const MatrixRef& Y, const MatrixRef& scores,
                           const Eigen::VectorXd& w) const = 0;
  virtual double link(double mean) const = 0;
  virtual double inverse_link(double raw) const = 0;

  // Per-row values of a refit point (one column per output), which the
  // resampling spreads to the rows it draws; targets_from_values turns them
  // back into targets. The pseudo-residuals by default.
  virtual Eigen::MatrixXd refit_values(const MatrixRef& Y, const MatrixRef& scores) const;
  // The one label per row that the resampling and the convergence test read.
  virtual Eigen::VectorXd resample_labels(const Eigen::MatrixXd& values) const {
    return values.col(0);
  }
  // Targets of rows whose refit values and raw scores are given: by default
  // the values plus the mean the scores stand for.
  virtual Eigen::MatrixXd targets_from_values(const Eigen::MatrixXd& values,
                                              const MatrixRef& scores) const;

 protected:
  // The (w-weighted) mean over n rows of row_loss(i), summed in row order.
  template <class RowLoss>
  static double mean_of_rows(Eigen::Index n, const Eigen::VectorXd& w, RowLoss row_loss) {
    if (n == 0) return 0.0;
    Eigen::VectorXd losses(n);
    for (Eigen::Index i = 0; i < n; ++i) losses[i] = row_loss(i);
    return weighted_mean(losses, w);
  }
};

}  // namespace tessel
