#include "boosting/regressor.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tessel {

double TesselRegressor::initial_prediction(const Eigen::VectorXd& y) const {
  if (!uses_absolute_error()) return y.sum() / static_cast<double>(y.size());
  // For an even count this is the upper of the two middle values, not their mean.
  std::vector<double> copy(y.data(), y.data() + y.size());
  const auto middle = copy.begin() + static_cast<std::ptrdiff_t>(copy.size() / 2);
  std::nth_element(copy.begin(), middle, copy.end());
  return *middle;
}

double TesselRegressor::weighted_initial_prediction(const Eigen::VectorXd& y,
                                                    const Eigen::VectorXd& w) const {
  if (!uses_absolute_error()) return weighted_mean(y, w);
  return weighted_upper_median(y, w);
}

Eigen::VectorXd TesselRegressor::pseudo_residuals(const Eigen::VectorXd& y,
                                                  const Eigen::VectorXd& raw) const {
  Eigen::VectorXd r = y - raw;
  if (!uses_absolute_error()) return r;
  for (Eigen::Index i = 0; i < r.size(); ++i) {
    const double d = r[i];
    if (d > 0.0) {
      r[i] = 1.0;
    } else if (d < 0.0) {
      r[i] = -1.0;
    } else if (d == 0.0) {
      r[i] = 0.0;
    }  // NaN stays NaN, so sanitising zeroes the whole round.
  }
  return r;
}

Eigen::VectorXd TesselRegressor::refit_labels(const Eigen::VectorXd& y,
                                              const Eigen::VectorXd& raw) const {
  // Signs would make every resampled label +-1 whatever the units of y; the
  // residuals themselves carry them, and their signs are the pseudo-residuals.
  if (uses_absolute_error()) return y - raw;
  return pseudo_residuals(y, raw);
}

double TesselRegressor::mean_loss(const Eigen::Ref<const Eigen::MatrixXd>& Y,
                                  const Eigen::Ref<const Eigen::MatrixXd>& scores,
                                  const Eigen::VectorXd& w) const {
  const Eigen::Index n = Y.rows();
  if (n == 0) return 0.0;
  // Read once: comparing the loss name per row cost more than the loss itself.
  const bool absolute = uses_absolute_error();
  Eigen::VectorXd losses(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double d = Y(i, 0) - scores(i, 0);
    losses[i] = absolute ? std::abs(d) : 0.5 * d * d;
  }
  return weighted_mean(losses, w);
}

double leaf_median(std::vector<double>& values) {
  // The midpoint, not the upper middle, for even counts: it is unbiased under
  // y -> -y, and (a + b) / 2 still scales exactly with y.
  const auto upper = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), upper, values.end());
  if (values.size() % 2 == 1) return *upper;
  // nth_element leaves the lower half in front, so its maximum is the other middle.
  const double lower = *std::max_element(values.begin(), upper);
  return (lower + *upper) / 2.0;
}

double leaf_weighted_median(std::vector<std::pair<double, double>>& pairs) {
  std::sort(pairs.begin(), pairs.end());
  double total = 0.0;
  for (const auto& p : pairs) total += p.second;
  const double half = total / 2.0;
  double cumulative = 0.0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    cumulative += pairs[i].second;
    if (cumulative < half) continue;
    // Exactly half the weight on each side: the midpoint, as for an even count.
    if (cumulative == half && i + 1 < pairs.size()) {
      return (pairs[i].first + pairs[i + 1].first) / 2.0;
    }
    return pairs[i].first;
  }
  return pairs.back().first;  // rounding left the running sum short of its half
}

void TesselRegressor::set_leaf_values(WeakLearner& learner, const Eigen::VectorXi& leaf_of_row,
                                      const Eigen::VectorXd& y, const Eigen::VectorXd& raw,
                                      const Eigen::VectorXd& w) const {
  if (!uses_absolute_error()) return;
  const Eigen::VectorXd residuals = y - raw;
  // A round whose residuals are not finite was sanitised to a tree of zeros; keep it.
  if (!residuals.allFinite()) return;
  zelm::PartitionTree& tree = learner.tree;
  if (w.size() > 0) {
    std::vector<std::vector<std::pair<double, double>>> weighted(
        static_cast<std::size_t>(tree.n_leaves));
    for (Eigen::Index i = 0; i < residuals.size(); ++i) {
      weighted[static_cast<std::size_t>(leaf_of_row[i])].emplace_back(residuals[i], w[i]);
    }
    for (zelm::TreeNode& node : tree.nodes) {
      if (!node.is_leaf) continue;
      auto& pairs = weighted[static_cast<std::size_t>(node.leaf_id)];
      if (!pairs.empty()) node.value = leaf_weighted_median(pairs);
    }
    return;
  }
  std::vector<std::vector<double>> by_leaf(static_cast<std::size_t>(tree.n_leaves));
  for (Eigen::Index i = 0; i < residuals.size(); ++i) {
    by_leaf[static_cast<std::size_t>(leaf_of_row[i])].push_back(residuals[i]);
  }
  for (zelm::TreeNode& node : tree.nodes) {
    if (!node.is_leaf) continue;
    std::vector<double>& values = by_leaf[static_cast<std::size_t>(node.leaf_id)];
    if (!values.empty()) node.value = leaf_median(values);
  }
}

}  // namespace tessel
