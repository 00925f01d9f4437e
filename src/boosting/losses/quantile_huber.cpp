/*
 * Quantile and Huber losses for single-output boosting, both built on the residuals of column 0
 * and on weighted quantiles of them. Trees are grown on bounded pseudo-residuals, then
 * renew_leaves groups the raw residuals by leaf and overwrites the leaf values with robust
 * constants. Empty weights mean unit weights and take a selection-based path, while weighted rows
 * are sorted as (value, weight) pairs; both paths follow the same rule for ties. Huber also
 * derives its clipping threshold afresh from the residuals of whichever rows it is handed.
 */
#include "boosting/losses/quantile_huber.hpp"

#include <algorithm>
#include <cmath>

namespace tessel {

namespace {

Eigen::VectorXd residuals_of(const Loss::MatrixRef& Y, const Loss::MatrixRef& scores) {
  return Y.col(0) - scores.col(0);
}

// (value, weight) pairs of each leaf's rows, by leaf id.
std::vector<std::vector<std::pair<double, double>>> pairs_by_leaf(
    const zelm::PartitionTree& tree, const Eigen::VectorXi& leaf_of_row, const Eigen::VectorXd& r,
    const Eigen::VectorXd& w) {
  // Indexed directly by leaf id, so ids in leaf_of_row must lie in [0, n_leaves).
  std::vector<std::vector<std::pair<double, double>>> by_leaf(
      static_cast<std::size_t>(tree.n_leaves));
  for (Eigen::Index i = 0; i < r.size(); ++i) {
    by_leaf[static_cast<std::size_t>(leaf_of_row[i])].emplace_back(r[i], w.size() > 0 ? w[i] : 1.0);
  }
  return by_leaf;
}

// Sets every leaf that holds rows to leaf_value(its pairs).
template <class Rows, class LeafValue>
void renew_each_leaf(zelm::PartitionTree& tree, std::vector<Rows>& by_leaf, LeafValue leaf_value) {
  for (zelm::TreeNode& node : tree.nodes) {
    if (!node.is_leaf) continue;
    auto& pairs = by_leaf[static_cast<std::size_t>(node.leaf_id)];
    // A leaf that received no rows keeps the value it was grown with; the quantile functions need
    // at least one element.
    if (!pairs.empty()) node.value = leaf_value(pairs);
  }
}

}  // namespace

// Walks the sorted pairs until their share of the total weight reaches alpha, reordering the
// caller's vector. Values 1, 2, 3, 4 with unit weights give 2.5 at alpha 0.5, where the share is
// hit exactly after 2, and 3 at alpha 0.6.
double weighted_quantile(std::vector<std::pair<double, double>>& pairs, double alpha) {
  std::sort(pairs.begin(), pairs.end());
  double total = 0.0;
  for (const auto& p : pairs) total += p.second;
  // The share reached is compared, not the weight against alpha * total: a
  // ratio of exact sums is the same double however the weights are scaled or
  // rows repeated (3 of 10 and 0.75 of 2.5 are both 0.3), where 0.3 * 10 is
  // not 3.
  double cumulative = 0.0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    cumulative += pairs[i].second;
    const double reached = cumulative / total;
    if (reached < alpha) continue;
    if (reached == alpha && i + 1 < pairs.size()) {
      return (pairs[i].first + pairs[i + 1].first) / 2.0;
    }
    return pairs[i].first;
  }
  return pairs.back().first;  // rounding left the running sum short of its share
}

double unit_weight_quantile(std::vector<double>& values, double alpha) {
  // The first position k (0-based, ascending) whose share (k + 1) / n reaches
  // alpha, found with the very comparisons the pairs version makes.
  const auto n = static_cast<double>(values.size());
  const auto share = [&](std::size_t k) { return static_cast<double>(k + 1) / n; };
  const std::size_t last = values.size() - 1;
  // The rounded product is only a first guess, which the two loops below move to the exact
  // position. The max keeps alpha 0 from casting -1 to an unsigned type, and the min keeps the
  // guess inside the vector.
  std::size_t k = std::min(last, static_cast<std::size_t>(std::max(0.0, std::ceil(alpha * n) - 1)));
  while (k > 0 && !(share(k - 1) < alpha)) --k;
  while (k < last && share(k) < alpha) ++k;
  const auto kth = values.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(values.begin(), kth, values.end());
  // At alpha 1 the share is met by the last element, which has no successor to average with.
  if (share(k) == alpha && k < last) {
    // nth_element leaves the larger values behind the k-th; their least is the next.
    return (*kth + *std::min_element(kth + 1, values.end())) / 2.0;
  }
  return *kth;
}

double weighted_quantile(const Eigen::Ref<const Eigen::VectorXd>& values, const Eigen::VectorXd& w,
                         double alpha) {
  if (w.size() == 0) {
    // Copied because the selection reorders its input.
    std::vector<double> copy(values.data(), values.data() + values.size());
    return unit_weight_quantile(copy, alpha);
  }
  std::vector<std::pair<double, double>> pairs;
  pairs.reserve(static_cast<std::size_t>(values.size()));
  for (Eigen::Index i = 0; i < values.size(); ++i) {
    pairs.emplace_back(values[i], w.size() > 0 ? w[i] : 1.0);
  }
  return weighted_quantile(pairs, alpha);
}

Eigen::RowVectorXd QuantileLoss::start_scores(const Eigen::MatrixXd& Y,
                                              const Eigen::VectorXd& w) const {
  return Eigen::RowVectorXd::Constant(1, weighted_quantile(Y.col(0), w, alpha_));
}

Eigen::VectorXd QuantileLoss::pseudo_residuals(int /*k*/, const MatrixRef& Y,
                                               const MatrixRef& scores) const {
  Eigen::VectorXd r = residuals_of(Y, scores);
  for (Eigen::Index i = 0; i < r.size(); ++i) {
    // A NaN residual fails all three comparisons and stays NaN in the result, so it remains
    // visible to the caller.
    const double d = r[i];
    if (d > 0.0) {
      r[i] = alpha_;
    } else if (d < 0.0) {
      r[i] = alpha_ - 1.0;
    } else if (d == 0.0) {
      r[i] = 0.0;
    }
  }
  return r;
}

// The pseudo-residuals carry only the sign of each error, so their mean says nothing about its
// size. Each leaf instead gets the alpha-quantile of its rows' raw residuals, the constant that
// minimises the quantile loss there.
void QuantileLoss::renew_leaves(int /*k*/, zelm::PartitionTree& tree,
                                const Eigen::VectorXi& leaf_of_row, const MatrixRef& Y,
                                const MatrixRef& scores, const Eigen::VectorXd& w) const {
  const Eigen::VectorXd r = residuals_of(Y, scores);
  if (!r.allFinite()) return;  // a sanitised round keeps its tree of zeros
  if (w.size() == 0) {
    std::vector<std::vector<double>> by_leaf(static_cast<std::size_t>(tree.n_leaves));
    for (Eigen::Index i = 0; i < r.size(); ++i) {
      by_leaf[static_cast<std::size_t>(leaf_of_row[i])].push_back(r[i]);
    }
    renew_each_leaf(tree, by_leaf, [&](auto& v) { return unit_weight_quantile(v, alpha_); });
    return;
  }
  auto by_leaf = pairs_by_leaf(tree, leaf_of_row, r, w);
  renew_each_leaf(tree, by_leaf, [&](auto& pairs) { return weighted_quantile(pairs, alpha_); });
}

double QuantileLoss::mean_loss(const MatrixRef& Y, const MatrixRef& scores,
                               const Eigen::VectorXd& w) const {
  return mean_of_rows(Y.rows(), w, [&](Eigen::Index i) {
    const double d = Y(i, 0) - scores(i, 0);
    // Both branches are non-negative: at alpha 0.9 a residual of 2 costs 1.8 and one of -2 costs
    // 0.2.
    return d >= 0.0 ? alpha_ * d : (alpha_ - 1.0) * d;
  });
}

// Raw residuals rather than pseudo-residuals, because targets_from_values adds the mean back to
// these values, and a sign alone could not restore a target.
Eigen::MatrixXd QuantileLoss::refit_values(const MatrixRef& Y, const MatrixRef& scores) const {
  return residuals_of(Y, scores);
}

Eigen::RowVectorXd HuberLoss::start_scores(const Eigen::MatrixXd& Y,
                                           const Eigen::VectorXd& w) const {
  return AbsoluteError().start_scores(Y, w);
}

// Here alpha_ is a share of the rows, not a distance: absolute residuals 1, 2, 3, 10 at 0.75 give
// (3 + 10) / 2 = 6.5. Callers rule out empty and non-finite residuals first.
double HuberLoss::threshold(const Eigen::VectorXd& r, const Eigen::VectorXd& w) const {
  return weighted_quantile(r.cwiseAbs(), w, alpha_);
}

Eigen::VectorXd HuberLoss::pseudo_residuals(int k, const MatrixRef& Y,
                                            const MatrixRef& scores) const {
  return weighted_pseudo_residuals(k, Y, scores, Eigen::VectorXd());
}

Eigen::VectorXd HuberLoss::weighted_pseudo_residuals(int /*k*/, const MatrixRef& Y,
                                                     const MatrixRef& scores,
                                                     const Eigen::VectorXd& w) const {
  Eigen::VectorXd r = residuals_of(Y, scores);
  if (r.size() == 0 || !r.allFinite()) return r;  // sanitising zeroes a poisoned round
  const double delta = threshold(r, w);
  // As a quantile of absolute values delta is never negative, so the bounds are in the order
  // std::clamp requires.
  for (Eigen::Index i = 0; i < r.size(); ++i) r[i] = std::clamp(r[i], -delta, delta);
  return r;
}

void HuberLoss::renew_leaves(int /*k*/, zelm::PartitionTree& tree,
                             const Eigen::VectorXi& leaf_of_row, const MatrixRef& Y,
                             const MatrixRef& scores, const Eigen::VectorXd& w) const {
  const Eigen::VectorXd r = residuals_of(Y, scores);
  if (r.size() == 0 || !r.allFinite()) return;
  // One threshold from all the rows passed in, shared by every leaf.
  const double delta = threshold(r, w);
  // One step of the Huber M-estimate from the leaf's median: robust where the
  // leaf's mean would follow its outliers.
  if (w.size() == 0) {
    std::vector<std::vector<double>> by_leaf(static_cast<std::size_t>(tree.n_leaves));
    for (Eigen::Index i = 0; i < r.size(); ++i) {
      by_leaf[static_cast<std::size_t>(leaf_of_row[i])].push_back(r[i]);
    }
    // With delta 2, residuals 0, 1, 11 have median 1 and clipped deviations -1, 0, 2, so the leaf
    // becomes 1 + 1/3, where the plain mean would be 4.
    renew_each_leaf(tree, by_leaf, [&](std::vector<double>& values) {
      const double median = unit_weight_quantile(values, 0.5);
      double sum = 0.0;
      for (const double value : values) sum += std::clamp(value - median, -delta, delta);
      return median + sum / static_cast<double>(values.size());
    });
    return;
  }
  auto by_leaf = pairs_by_leaf(tree, leaf_of_row, r, w);
  // The same step with weights: clipped deviations are averaged by row weight around the weighted
  // median.
  renew_each_leaf(tree, by_leaf, [&](auto& pairs) {
    const double median = weighted_quantile(pairs, 0.5);
    double sum = 0.0;
    double weight = 0.0;
    for (const auto& [value, wi] : pairs) {
      sum += wi * std::clamp(value - median, -delta, delta);
      weight += wi;
    }
    return median + sum / weight;
  });
}

double HuberLoss::mean_loss(const MatrixRef& Y, const MatrixRef& scores,
                            const Eigen::VectorXd& w) const {
  const Eigen::VectorXd r = residuals_of(Y, scores);
  if (r.size() == 0) return 0.0;
  // NaN values cannot be ordered, so no quantile is taken when a residual is not finite. With
  // delta 0 such a row still yields NaN below, while finite rows yield 0.
  const double delta = r.allFinite() ? threshold(r, w) : 0.0;
  return mean_of_rows(r.size(), w, [&](Eigen::Index i) {
    const double a = std::abs(r[i]);
    // The quadratic and linear parts meet at a = delta: with delta 2, a = 2 gives 2 from either
    // formula, and a = 3 gives 4.
    return a <= delta ? 0.5 * a * a : delta * (a - 0.5 * delta);
  });
}

// Left unclipped, so that adding the mean back recovers the target of an outlying row too.
Eigen::MatrixXd HuberLoss::refit_values(const MatrixRef& Y, const MatrixRef& scores) const {
  return residuals_of(Y, scores);
}

}  // namespace tessel
