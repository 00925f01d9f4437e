#include "boosting/resampling/resample.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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
  // The map only views v; converting it to the return type copies the entries, so the result
  // outlives a temporary passed in.
  return Eigen::Map<const Eigen::VectorXi>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// Label weight of a refit: y_weight, scaled by |corr(y, geometry target)| when
// adaptive (and recorded in the traces).
double refit_label_weight(const TesselConfig& config, const Eigen::VectorXd& y,
                          const zelm::Zelm& model, RefitTraces& traces) {
  double w = config.y_weight;
  if (!config.adaptive_y_weight) return w;
  const LabelMoments m = label_moments(y);
  // This exit comes before the division by s, and before either trace is written, so the two
  // traces stay equally long.
  if (m.degenerate(traces.label_magnitude)) return w;
  const double s = std::sqrt(m.variance);
  // Only y needs centring: its deviations sum to zero, so a constant offset in the geometry target
  // cancels out. The target's spread is not divided out.
  const double cov = ((y.array() - m.mean) * model.geometry_target.array()).sum();
  const double n = static_cast<double>(y.size());
  // The clamp matters because s divides by n but the sum is divided by n - 1. A target equal to
  // the population z-score of 5 labels gives 5/4, which becomes 1.
  const double rho = std::clamp(cov / (s * (n - 1)), -1.0, 1.0);
  const double a = std::abs(rho);
  traces.rho.push_back(a);
  w = a * config.y_weight;
  traces.y_weight.push_back(w);
  return w;
}

// Fits a new model on the first call, refits the kept one (its whitening,
// binning and geometry target carry over) on later calls.
void fit_or_refit_model(const TesselConfig& config, const Eigen::MatrixXd& X,
                        const Eigen::VectorXd& y, int round, std::shared_ptr<zelm::Zelm>& model,
                        RefitTraces& traces, int n_threads,
                        const std::vector<int>& categorical_columns) {
  if (!model || !model->fitted) {
    model = std::make_shared<zelm::Zelm>(geometry_config(config, round, n_threads));
    model->categorical_columns = categorical_columns;
    model->fit(X, y);
    return;
  }
  model->check_refit_labels(y);  // before the label weight reads the geometry target
  const double w = refit_label_weight(config, y, *model, traces);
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

// Row numbers of the real rows kept, partition by partition.
std::vector<int> keep_real_rows(const TesselConfig& config, const zelm::Zelm& model,
                                const Eigen::VectorXd& y, const Eigen::VectorXd& w, int n_keep,
                                int32_t seed) {
  const std::string method = canonical_choice("reduce_method", config.reduce_method);
  if (method == "orthant_stratified") return zelm::orthant_stratified(model.X_z, y, n_keep, seed);
  return model.reduce_indices(n_keep, std::nullopt, method, config.variance_weighted, std::nullopt,
                              w);
}

// Synthetic rows in the units of X (none when the plan asks for none).
Eigen::MatrixXd draw_synthetic_rows(const TesselConfig& config, const zelm::Zelm& model,
                                    int n_expand) {
  // The 0 x 0 result has no rows, which makes the caller skip labelling altogether.
  if (n_expand <= 0) return Eigen::MatrixXd();
  const std::string strategy = canonical_choice("generation_strategy", config.generation_strategy);
  return model.expand(n_expand, config.variance_weighted, std::nullopt, strategy, false,
                      std::nullopt);
}

// Each synthetic row takes the categories of its nearest kept real row in whitened
// space (ties: the first such row), the row whose label weighs most in its own: a
// category drawn apart from the row's place would be labelled by neighbours of
// other categories, and wash out what the categories say about the target.
// Distances are squared norms plus one product, a block of synthetic rows at a time.
void take_nearest_categories(const zelm::Zelm& model, const Eigen::MatrixXd& X,
                             const Eigen::VectorXi& kept, Eigen::MatrixXd& S) {
  if (model.categorical_columns.empty() || S.rows() == 0 || kept.size() == 0) return;
  constexpr Eigen::Index kBlock = 256;
  const Eigen::MatrixXd Z_S = model.to_z(S);
  const Eigen::MatrixXd Z_red = model.X_z(kept, Eigen::all);
  const Eigen::VectorXd reference_norms = Z_red.rowwise().squaredNorm();
  for (Eigen::Index first = 0; first < S.rows(); first += kBlock) {
    const Eigen::Index rows = std::min(kBlock, S.rows() - first);
    Eigen::MatrixXd d2 = -2.0 * Z_S.middleRows(first, rows) * Z_red.transpose();
    d2.colwise() += Z_S.middleRows(first, rows).rowwise().squaredNorm();
    d2.rowwise() += reference_norms.transpose();
    for (Eigen::Index i = 0; i < rows; ++i) {
      Eigen::Index nearest = 0;
      d2.row(i).minCoeff(&nearest);
      for (const int c : model.categorical_columns) S(first + i, c) = X(kept[nearest], c);
    }
  }
}

// Labels (and, for weighted rows, weights) of synthetic rows S from their kept
// real neighbours in whitened space, then the optional per-partition
// corrections (the stumps only at refits).
Eigen::VectorXd label_synthetic_rows(const TesselConfig& config, const zelm::Zelm& model,
                                     const Eigen::MatrixXd& S, const Eigen::VectorXi& kept,
                                     const Eigen::VectorXd& y, const Eigen::VectorXd& w, bool refit,
                                     RowMajorMatrixXd& knn_scratch, Eigen::VectorXd& w_S,
                                     int n_threads, const Eigen::MatrixXd& carry,
                                     Eigen::MatrixXd& carried) {
  const Eigen::VectorXd y_red = y(kept);
  const Eigen::MatrixXd Z_S = model.to_z(S);
  // Z_red, y_red and the weights are all picked by kept, so a neighbour's row number means the
  // same row in each of them.
  const Eigen::MatrixXd Z_red = model.X_z(kept, Eigen::all);
  Eigen::VectorXd y_S;
  if (w.size() == 0) {
    // Each column's labels are computed on their own, so y_S is what it would
    // be alone; only the neighbour search is shared with the carried columns.
    Eigen::MatrixXd columns(kept.size(), 1 + carry.cols());
    // The labels take column 0 and carried column c takes column c + 1; the results are split the
    // same way below.
    columns.col(0) = y_red;
    if (carry.cols() > 0) columns.rightCols(carry.cols()) = carry(kept, Eigen::all);
    const Eigen::MatrixXd labels = knn_label_columns(Z_S, Z_red, columns, knn_scratch, n_threads);
    y_S = labels.col(0);
    if (carry.cols() > 0) carried = labels.rightCols(carry.cols());
  } else {
    // This branch fills w_S and leaves carried as it came in; the unweighted branch does the
    // reverse.
    WeightedLabels labelled =
        knn_weighted_labels(Z_S, Z_red, y_red, w(kept), knn_scratch, n_threads);
    y_S = std::move(labelled.labels);
    w_S = std::move(labelled.weights);
  }
  // Without either correction the function returns before the synthetic rows are sent through the
  // partitioning.
  const bool stumps = refit && config.residual_correct_lambda > 0;
  if (!config.syn_partition_correct && !stumps) return y_S;
  const Eigen::VectorXi S_ids = model.apply(S);  // read by both corrections
  if (config.syn_partition_correct) {
    if (w.size() == 0) {
      partition_mean_correction(y_red, model.partition_ids(kept), S_ids, y_S);
    } else {
      partition_mean_correction(y_red, model.partition_ids(kept), w(kept), S_ids, w_S, y_S);
    }
  }
  // The stumps are fitted on all rows of X, not just the kept ones, and come after the mean
  // correction. Both work on y_S alone, so carried columns stay plain neighbour means.
  if (stumps) {
    apply_partition_stumps(
        fit_partition_stumps(model.X_z, y, model.partition_ids, config.residual_correct_lambda),
        Z_S, S_ids, y_S);
  }
  return y_S;
}

}  // namespace

ResampleResult resample_training_set(const TesselConfig& config, const Eigen::MatrixXd& X,
                                     const Eigen::VectorXd& y, const Eigen::VectorXd& w, int round,
                                     std::shared_ptr<zelm::Zelm>& model, RefitTraces traces,
                                     RowMajorMatrixXd& knn_scratch, int n_threads,
                                     const Eigen::MatrixXd& carry,
                                     const std::vector<int>& categorical_columns) {
  if (w.size() > 0 && w.size() != X.rows()) {
    throw std::invalid_argument("resampling: w must have one entry per row of X");
  }
  if (carry.cols() > 0 && carry.rows() != X.rows()) {
    throw std::invalid_argument("resampling: carry must have one row per row of X");
  }
  const int n = static_cast<int>(X.rows());
  const int32_t seed = offset_seed(config.random_state, round);
  const bool refit = model && model->fitted;
  fit_or_refit_model(config, X, y, round, model, traces, n_threads, categorical_columns);

  const double m = config.auto_noise ? estimate_noise_modulation(model->X_z, y, w, 10, seed,
                                                                 NoiseBlocks{}, n_threads)
                                     : 1.0;
  const double bump = config.auto_noise ? 1.0 - m : 0.0;
  ResampleResult result;
  result.noise_modulation = m;
  result.reduced_indices =
      to_vector(keep_real_rows(config, *model, y, w, keep_count(config, n, bump, y), seed));
  const Eigen::Index k = result.reduced_indices.size();

  Eigen::MatrixXd S =
      draw_synthetic_rows(config, *model, expansion_count(config, n, static_cast<int>(k), m));
  take_nearest_categories(*model, X, result.reduced_indices, S);
  const Eigen::Index s = S.rows();
  result.X.resize(k + s, X.cols());
  result.X.topRows(k) = X(result.reduced_indices, Eigen::all);
  result.y.resize(k + s);
  result.y.head(k) = y(result.reduced_indices);
  if (w.size() > 0) {
    result.w.resize(k + s);
    result.w.head(k) = w(result.reduced_indices);
  }
  if (s > 0) {
    result.X.bottomRows(s) = S;
    Eigen::VectorXd w_S;
    result.y.tail(s) = label_synthetic_rows(config, *model, S, result.reduced_indices, y, w, refit,
                                            knn_scratch, w_S, n_threads, carry, result.carried);
    if (w.size() > 0) result.w.tail(s) = w_S;
  }
  result.n_synthetic = static_cast<int32_t>(s);
  return result;
}

}  // namespace tessel
