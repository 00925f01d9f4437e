/*
 * Turns the configuration and a few figures about the labels into model settings, row counts and
 * refit labels, without touching a model or drawing anything. The noise figure m works in two
 * directions: 1 - m raises the number of real rows kept, while m scales down the number of
 * synthetic rows. Standardising starts from label_moments, whose degenerate test has to come
 * before a division by the spread.
 */
#include "boosting/resampling/resample_plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "boosting/seeds.hpp"
#include "geometry/relative_spread.hpp"

namespace tessel {

int truncate_to_int(double x) {
  // NaN has to leave here, because clamp would pass it on to the cast.
  if (std::isnan(x)) return 0;
  constexpr double kMax = std::numeric_limits<int>::max();
  constexpr double kMin = std::numeric_limits<int>::min();
  // Clamping comes before the cast, as converting a double outside the int range is undefined. So
  // 2.9 gives 2, -2.9 gives -2 and 1e12 gives 2147483647.
  return static_cast<int>(std::clamp(std::trunc(x), kMin, kMax));
}

int32_t partitioner_code(const std::string& name) {
  const std::string canonical = canonical_choice("partitioner", name);
  if (canonical == "marn") return 1;
  if (canonical == "fastzelm") return 2;
  if (canonical == "pyramid_marn") return 3;
  // The default name ends here, and so would a name added to the settings table without a line
  // above.
  return 0;
}

zelm::GenerationStrategy generation_strategy_code(const std::string& name) {
  using zelm::GenerationStrategy;
  const std::string canonical = canonical_choice("generation_strategy", name);
  if (canonical == "multivariate_kde") return GenerationStrategy::MultivariateKDE;
  if (canonical == "bootstrap") return GenerationStrategy::BootstrapNoise;
  if (canonical == "copula") return GenerationStrategy::UnivariateCopula;
  if (canonical == "auto") return GenerationStrategy::Auto;
  if (canonical == "simplex_mixup") return GenerationStrategy::SimplexMixup;
  if (canonical == "laplace") return GenerationStrategy::Laplace;
  return GenerationStrategy::Epanechnikov;
}

zelm::ZelmConfig geometry_config(const TesselConfig& cfg, int round, int n_threads) {
  zelm::ZelmConfig z;
  z.n_threads = n_threads;
  if (cfg.zelm_n_partitions > 0) z.n_partitions = cfg.zelm_n_partitions;
  if (cfg.zelm_min_samples_leaf > 0) z.min_samples_leaf = cfg.zelm_min_samples_leaf;
  z.n_bins = 16;  // the geometry binner is coarser than the boosting trees' one
  z.random_state = offset_seed(cfg.random_state, round);
  z.y_weight = static_cast<float>(cfg.y_weight);
  z.blend_cross_term = cfg.blend_cross_term;
  // Tuning is on exactly when no partition count was configured; a positive count is taken as
  // given.
  z.auto_tune = cfg.zelm_n_partitions <= 0;
  if (cfg.bandwidth > 0) {
    // The largest double prints as 309 digits, a point and six decimals, which fits.
    char text[512];
    std::snprintf(text, sizeof(text), "%f", cfg.bandwidth);
    z.bandwidth = text;
  } else {
    z.bandwidth = "auto";
  }
  z.split_strategy = zelm::SplitStrategy::Best;
  z.partitioner = partitioner_code(cfg.partitioner);
  z.generation_strategy = generation_strategy_code(cfg.generation_strategy);
  return z;
}

namespace {

// Order statistic of rank `pos` (0-based) of |y|.
double abs_order_statistic(const Eigen::VectorXd& y, int pos) {
  // Works on a copy because nth_element reorders its input. pos must lie below y.size().
  std::vector<double> a(static_cast<std::size_t>(y.size()));
  for (Eigen::Index i = 0; i < y.size(); ++i) a[i] = std::abs(y[i]);
  std::nth_element(a.begin(), a.begin() + pos, a.end());
  return a[pos];
}

}  // namespace

int keep_count(const TesselConfig& cfg, int n, double bump, const Eigen::VectorXd& y) {
  const double r_eff = std::min(1.0, cfg.reduce_ratio + bump * (1.0 - cfg.reduce_ratio));
  // The floor of 10 holds even for smaller n, so n = 6 returns 10.
  int n_keep = std::max(10, truncate_to_int(n * r_eff));
  // For n > 10 both ranks below stay under n, provided y has n entries: n = 11 reads ranks 5 and
  // 9.
  if (cfg.adaptive_reduce_ratio && n > 10) {
    // Heavy-tailed labels keep up to 15 points more of the rows.
    const double med = abs_order_statistic(y, n / 2);
    const double p90 = abs_order_statistic(y, truncate_to_int(0.9 * n));
    // A ratio of two order statistics of |y|, free of y's units. All-zero labels
    // have no tail; a zero median under a non-zero p90 is the heaviest tail.
    const double ratio = p90 == 0.0 ? 0.0 : p90 / med;
    // A ratio up to 1.5 adds nothing, 3.5 adds 0.1, and 4.5 or more, infinity included, adds the
    // full 0.15.
    const double tau = std::clamp((ratio - 1.5) / 20.0, 0.0, 0.15);
    const double r2 = r_eff + tau;
    n_keep = r2 > 1.0 ? n : truncate_to_int(r2 * n);
    n_keep = std::max(10, n_keep);
  }
  return n_keep;
}

int expansion_count(const TesselConfig& cfg, int n, int k, double m) {
  const double f = std::max(0.1, m);
  // Any non-zero expand_ratio switches the automatic rule off.
  const bool automatic = cfg.auto_expand && cfg.min_train_samples > n && cfg.expand_ratio == 0.0 &&
                         cfg.min_train_samples > k;
  if (automatic) {
    // Computed in 64 bits so that 5 * n cannot overflow. With n = 100, k = 40, min_train_samples =
    // 5000 and m = 0.5, the target is 1000 and (1000 - 40) * 0.5 = 480 rows are drawn.
    const int64_t target = std::min<int64_t>(cfg.min_train_samples,
                                             std::max<int64_t>(5 * static_cast<int64_t>(n), 1000));
    return std::max(0, truncate_to_int(static_cast<double>(target - k) * f));
  }
  if (cfg.expand_ratio > 0) return std::max(0, truncate_to_int(cfg.expand_ratio * n * f));
  return 0;
}

// Empty y gives NaN for mean and variance, and only maxCoeff needs a guard; degenerate then
// reports true through the count.
LabelMoments label_moments(const Eigen::VectorXd& y) {
  const double n = static_cast<double>(y.size());
  LabelMoments m;
  m.mean = y.sum() / n;
  m.variance = (y.array() - m.mean).square().sum() / n;
  m.max_abs = y.size() > 0 ? y.cwiseAbs().maxCoeff() : 0.0;
  m.count = y.size();
  return m;
}

bool LabelMoments::degenerate(double reference_magnitude) const {
  // NaN variances count as degenerate, as they did against the old absolute floor.
  return count <= 1 || !(variance >= 0.0) ||
         zelm::negligible_spread(std::sqrt(variance), std::max(max_abs, reference_magnitude));
}

Eigen::VectorXd coupled_labels(const Eigen::VectorXd& y, const Eigen::VectorXd& t, double kappa) {
  const LabelMoments m = label_moments(y);
  if (m.degenerate()) return y;
  const double s = std::sqrt(m.variance);
  const Eigen::VectorXd z = (y.array() - m.mean) / s;
  // With mean 10, spread 2 and kappa 0.25, a label of 8 has z = -1; where t = 1, b is -0.5 and the
  // label becomes 9.
  const Eigen::VectorXd b = kappa * t + (1.0 - kappa) * z;
  return (m.mean + s * b.array()).matrix();
}

}  // namespace tessel
