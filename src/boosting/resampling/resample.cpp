#include "boosting/resampling/resample.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "boosting/resampling/noise_estimate.hpp"
#include "boosting/resampling/resample_plan.hpp"
#include "boosting/resampling/synthetic_corrections.hpp"
#include "boosting/seeds.hpp"
#include "geometry/geometry_model.hpp"
#include "geometry/partition_targets.hpp"
#include "geometry/reduction/orthant_stratified.hpp"

namespace tessel {

namespace {

Eigen::VectorXi to_vector(const std::vector<int>& v) {
  return Eigen::Map<const Eigen::VectorXi>(v.data(), static_cast<Eigen::Index>(v.size()));
}

}  // namespace

ResampleResult resample_training_set(const TesselConfig& config, const Eigen::MatrixXd& X,
                                     const Eigen::VectorXd& y, int round,
                                     std::shared_ptr<zelm::Zelm>& model, RefitTraces traces,
                                     RowMajorMatrixXd& knn_scratch) {
  const int n = static_cast<int>(X.rows());
  const int32_t seed = offset_seed(config.random_state, round);
  const zelm::ZelmConfig new_model_config = geometry_config(config, round);

  const bool was_fitted = model && model->fitted;
  if (!was_fitted) {
    model = std::make_shared<zelm::Zelm>(new_model_config);
    model->fit(X, y);
  } else {
    double w = config.y_weight;
    if (config.adaptive_y_weight) {
      const LabelMoments m = label_moments(y);
      if (!m.degenerate()) {
        const double s = std::sqrt(m.variance);
        const double cov = ((y.array() - m.mean) * model->geometry_target.array()).sum();
        const double rho = std::clamp(cov / (s * (n - 1)), -1.0, 1.0);
        const double a = std::abs(rho);
        traces.rho.push_back(a);
        w = a * config.y_weight;
        traces.y_weight.push_back(w);
      }
    }
    if (config.selective_target) {
      model->geometry_target =
          zelm::compute_selective_target(model->X_z, y, config.selective_k_pairs);
    }
    Eigen::VectorXd y_ref = y;
    if (config.y_geom_coupling > 0) {
      y_ref = coupled_labels(y, model->geometry_target, config.y_geom_coupling);
    }
    model->refit(y_ref, w);
  }

  double m = 1.0;
  double bump = 0.0;
  if (config.auto_noise) {
    m = estimate_noise_modulation(model->X_z, y, 10, seed);
    bump = 1.0 - m;
  }

  const int n_keep = keep_count(config, n, bump, y);
  std::vector<int> kept;
  if (config.reduce_method == "orthant_stratified") {
    kept = zelm::orthant_stratified(model->X_z, y, n_keep, seed);
  } else {
    const std::string method = config.reduce_method.empty() ? "variance" : config.reduce_method;
    kept = model->reduce_indices(n_keep, std::nullopt, method, config.variance_weighted);
  }

  ResampleResult result;
  result.reduced_indices = to_vector(kept);
  result.noise_modulation = m;
  const Eigen::MatrixXd X_red = X(result.reduced_indices, Eigen::all);
  const Eigen::VectorXd y_red = y(result.reduced_indices);
  const int k = static_cast<int>(kept.size());

  Eigen::MatrixXd S;
  const int n_expand = expansion_count(config, n, k, m);
  if (n_expand > 0) {
    const std::string strategy =
        config.generation_strategy.empty() ? "epanechnikov" : config.generation_strategy;
    S = model->expand(n_expand, config.variance_weighted, std::nullopt, strategy, false,
                      std::nullopt);
  }
  if (S.rows() == 0) {
    result.X = X_red;
    result.y = y_red;
    result.n_synthetic = 0;
    return result;
  }

  const Eigen::MatrixXd Z_red = model->X_z(result.reduced_indices, Eigen::all);
  const Eigen::MatrixXd Z_S = model->to_z(S);
  Eigen::VectorXd y_S = knn_labels(Z_S, Z_red, y_red, knn_scratch);

  if (config.syn_partition_correct) {
    const Eigen::VectorXi real_ids = model->partition_ids(result.reduced_indices);
    partition_mean_correction(y_red, real_ids, model->apply(S), y_S);
  }
  if (was_fitted && config.residual_correct_lambda > 0) {
    const std::vector<PartitionStump> stumps =
        fit_partition_stumps(model->X_z, y, model->partition_ids, config.residual_correct_lambda);
    apply_partition_stumps(stumps, Z_S, model->apply(S), y_S);
  }

  const Eigen::Index s = S.rows();
  result.X.resize(k + s, X.cols());
  result.X.topRows(k) = X_red;
  result.X.bottomRows(s) = S;
  result.y.resize(k + s);
  result.y.head(k) = y_red;
  result.y.tail(s) = y_S;
  result.n_synthetic = static_cast<int32_t>(s);
  return result;
}

}  // namespace tessel
