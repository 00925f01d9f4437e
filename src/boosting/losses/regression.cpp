#include "boosting/losses/regression.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "boosting/sample_weights.hpp"

namespace tessel {

Eigen::RowVectorXd SquaredError::start_scores(const Eigen::MatrixXd& Y,
                                              const Eigen::VectorXd& w) const {
  const Eigen::VectorXd y = Y.col(0);
  const double mean = w.size() == 0 ? y.sum() / static_cast<double>(y.size()) : weighted_mean(y, w);
  return Eigen::RowVectorXd::Constant(1, mean);
}

Eigen::VectorXd SquaredError::pseudo_residuals(int /*k*/, const MatrixRef& Y,
                                               const MatrixRef& scores) const {
  return Y.col(0) - scores.col(0);
}

Eigen::VectorXd IdentityLinkLoss::hessians(int /*k*/, const MatrixRef& Y,
                                           const MatrixRef& /*scores*/) const {
  return Eigen::VectorXd::Ones(Y.rows());
}

double SquaredError::mean_loss(const MatrixRef& Y, const MatrixRef& scores,
                               const Eigen::VectorXd& w) const {
  return mean_of_rows(Y.rows(), w, [&](Eigen::Index i) {
    const double d = Y(i, 0) - scores(i, 0);
    return 0.5 * d * d;
  });
}

Eigen::RowVectorXd AbsoluteError::start_scores(const Eigen::MatrixXd& Y,
                                               const Eigen::VectorXd& w) const {
  if (w.size() > 0) return Eigen::RowVectorXd::Constant(1, weighted_upper_median(Y.col(0), w));
  std::vector<double> copy(Y.col(0).data(), Y.col(0).data() + Y.rows());
  const auto middle = copy.begin() + static_cast<std::ptrdiff_t>(copy.size() / 2);
  std::nth_element(copy.begin(), middle, copy.end());
  return Eigen::RowVectorXd::Constant(1, *middle);
}

Eigen::VectorXd AbsoluteError::pseudo_residuals(int /*k*/, const MatrixRef& Y,
                                                const MatrixRef& scores) const {
  Eigen::VectorXd r = Y.col(0) - scores.col(0);
  for (Eigen::Index i = 0; i < r.size(); ++i) {
    const double d = r[i];
    if (d > 0.0) {
      r[i] = 1.0;
    } else if (d < 0.0) {
      r[i] = -1.0;
    } else if (d == 0.0) {
      r[i] = 0.0;
    }
  }
  return r;
}

Eigen::MatrixXd AbsoluteError::refit_values(const MatrixRef& Y, const MatrixRef& scores) const {
  return Y.col(0) - scores.col(0);
}

double AbsoluteError::mean_loss(const MatrixRef& Y, const MatrixRef& scores,
                                const Eigen::VectorXd& w) const {
  return mean_of_rows(Y.rows(), w,
                      [&](Eigen::Index i) { return std::abs(Y(i, 0) - scores(i, 0)); });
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

void AbsoluteError::renew_leaves(int /*k*/, zelm::PartitionTree& tree,
                                 const Eigen::VectorXi& leaf_of_row, const MatrixRef& Y,
                                 const MatrixRef& scores, const Eigen::VectorXd& w) const {
  const Eigen::VectorXd residuals = Y.col(0) - scores.col(0);
  // A round whose residuals are not finite was sanitised to a tree of zeros; keep it.
  if (!residuals.allFinite()) return;
  const auto n_leaves = static_cast<std::size_t>(tree.n_leaves);
  if (w.size() > 0) {
    std::vector<std::vector<std::pair<double, double>>> weighted(n_leaves);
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
  // The weighted median with unit weights would give the same values; the sort
  // it needs is slower than nth_element.
  std::vector<std::vector<double>> by_leaf(n_leaves);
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
