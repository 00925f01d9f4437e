#include "boosting/engine.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "boosting/config_checks.hpp"
#include "boosting/geometry_loop.hpp"
#include "boosting/resampling/resample_plan.hpp"
#include "boosting/row_blocks.hpp"
#include "boosting/seeds.hpp"
#include "common/parallel_blocks.hpp"
#include "geometry/geometry_model.hpp"
#include "tree/flat_forest.hpp"
#include "tree/row_parallel.hpp"

namespace tessel {

namespace {

bool all_finite(const double* data, Eigen::Index size) {
  for (Eigen::Index i = 0; i < size; ++i) {
    if (!std::isfinite(data[i])) return false;
  }
  return true;
}

// The one output of the regressor and the binary classifier: the engine's own
// loss slots, the tree list `trees` and the start value base_score.
class SingleOutput : public LoopOutputs {
 public:
  SingleOutput(TesselBase& engine, const Eigen::MatrixXd& X) : e_(engine), X_(X) {}

  int count() const override { return 1; }
  Eigen::RowVectorXd start_scores(const Eigen::MatrixXd& targets,
                                  const Eigen::VectorXd& weights) override {
    e_.base_score = e_.start_value(targets.col(0), weights);
    return Eigen::RowVectorXd::Constant(1, e_.base_score);
  }
  Eigen::VectorXd gradient(int /*k*/, const Eigen::MatrixXd& targets,
                           const Eigen::MatrixXd& scores) const override {
    return e_.pseudo_residuals(targets.col(0), scores.col(0));
  }
  void keep_tree(int /*k*/, TesselBase::WeakLearner&& learner) override {
    e_.trees.push_back(std::move(learner));
  }
  Eigen::MatrixXd scores(const Eigen::MatrixXd& X) const override {
    return e_.predict_from_trees(X, -1);
  }
  Eigen::MatrixXd refit_values(const Eigen::MatrixXd& targets,
                               const Eigen::MatrixXd& scores) const override {
    return e_.refit_labels(targets.col(0), scores.col(0));
  }
  Eigen::VectorXd resample_labels(const Eigen::MatrixXd& values) const override {
    return values.col(0);
  }
  bool spreads_targets() const override { return false; }
  Eigen::MatrixXd targets_from_gradients(const Eigen::MatrixXd& values,
                                         const Eigen::MatrixXd& scores) const override {
    return e_.targets_from_gradients(values.col(0), scores.col(0));
  }
  void keep_rounds(int m) override { e_.trees.resize(static_cast<std::size_t>(m)); }
  void finish(const Eigen::MatrixXd& /*active_scores*/, bool geometry_kept) override {
    if (geometry_kept) e_.train_predictions = e_.predict_from_trees(X_, -1);
  }

 private:
  TesselBase& e_;
  const Eigen::MatrixXd& X_;
};

}  // namespace

void sanitize_residuals(Eigen::VectorXd& g) {
  if (!all_finite(g.data(), g.size())) g.setZero();
}

TesselBase::TesselBase(TesselConfig cfg) : config(std::move(cfg)) {}

TesselBase::~TesselBase() = default;

Eigen::VectorXd TesselBase::targets_from_gradients(const Eigen::VectorXd& gradients,
                                                   const Eigen::VectorXd& raw) const {
  return gradients + raw;
}

Eigen::VectorXd TesselBase::refit_labels(const Eigen::VectorXd& y,
                                         const Eigen::VectorXd& raw) const {
  return pseudo_residuals(y, raw);
}

void TesselBase::set_leaf_values(WeakLearner& /*learner*/, const Eigen::VectorXi& /*leaf_of_row*/,
                                 const Eigen::VectorXd& /*y*/, const Eigen::VectorXd& /*raw*/,
                                 const Eigen::VectorXd& /*w*/) const {}

void TesselBase::validate_training_data(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                        bool geometry_fit) {
  if (X.rows() == 0) throw std::invalid_argument("X has no rows");
  // A geometry fit reports the geometry model's own message, here, before any
  // state changes, rather than after the fit has begun.
  if (X.cols() == 0) {
    throw std::invalid_argument(geometry_fit ? "Need at least 1 feature" : "X has no columns");
  }
  if (X.rows() != y.size()) {
    throw std::invalid_argument("X has " + std::to_string(X.rows()) + " rows but y has " +
                                std::to_string(y.size()) + " entries");
  }
  check_no_infinity(X, "X");  // NaN is a missing value
  if (!all_finite(y.data(), y.size())) {
    throw std::invalid_argument("y contains NaN or infinite values");
  }
}

void TesselBase::validate_prediction_columns(const Eigen::MatrixXd& X) const {
  const auto expected = static_cast<Eigen::Index>(feature_indices.size());
  if (X.cols() != expected) {
    throw std::invalid_argument("X has " + std::to_string(X.cols()) +
                                " columns but the model was fitted on " + std::to_string(expected));
  }
  check_no_infinity(X, "X");
}

void TesselBase::report_progress(int trees_built, Eigen::Index training_rows, bool refit,
                                 double validation_loss) const {
  if (!progress) return;
  progress(FitProgress{trees_built, config.n_rounds, last_noise_modulation,
                       static_cast<int>(training_rows), refit, validation_loss});
}

ValidationMonitor TesselBase::monitor(const EarlyStopping& stopping) const {
  return ValidationMonitor(stopping,
                           [this](const Eigen::Ref<const Eigen::MatrixXd>& Y,
                                  const Eigen::Ref<const Eigen::MatrixXd>& scores,
                                  const Eigen::VectorXd& w) { return mean_loss(Y, scores, w); });
}

void TesselBase::keep_scores(const ValidationMonitor& monitor) {
  train_score = monitor.train_score;
  validation_score = monitor.validation_score;
}

void TesselBase::reset_fit_state(int n, int d) {
  convergence_round = -1;
  rho_trace.clear();
  yw_eff_trace.clear();
  convergence_trace.clear();
  train_score.clear();
  validation_score.clear();
  n_train = n;
  feature_indices.resize(d);
  for (int j = 0; j < d; ++j) feature_indices[j] = j;
}

void TesselBase::bin_features(const Eigen::MatrixXd& X, const Eigen::MatrixXd& X_active,
                              const Eigen::VectorXd& w) {
  binner.fit(X, config.n_bins, w, n_threads);
  X_binned = binner.transform(X_active, n_threads);
  bin_edges = binner.edges;
}

zelm::TreeConfig TesselBase::tree_config(int round) const {
  zelm::TreeConfig c;
  c.max_leaves = 2 << config.max_depth;
  c.min_samples_leaf = config.min_samples_leaf;
  c.max_depth = config.max_depth;
  c.n_bins = config.n_bins;
  c.n_threads = n_threads;
  c.random_state = offset_seed(config.random_state, round);
  c.split_strategy = zelm::SplitStrategy::Random;
  return c;
}

TesselBase::WeakLearner TesselBase::grow_tree(const Eigen::MatrixXd& X,
                                              const zelm::BinnedMatrix& Xb,
                                              const Eigen::VectorXd& g, int round) const {
  Eigen::VectorXi leaf_of_row;
  return grow_tree(X, Xb, g, round, leaf_of_row);
}

TesselBase::WeakLearner TesselBase::grow_tree(const Eigen::MatrixXd& X,
                                              const zelm::BinnedMatrix& Xb,
                                              const Eigen::VectorXd& g, int round,
                                              Eigen::VectorXi& leaf_of_row) const {
  return grow_tree(X, Xb, g, round, leaf_of_row, Eigen::VectorXd());
}

TesselBase::WeakLearner TesselBase::grow_tree(const Eigen::MatrixXd& X,
                                              const zelm::BinnedMatrix& Xb,
                                              const Eigen::VectorXd& g, int round,
                                              Eigen::VectorXi& leaf_of_row,
                                              const Eigen::VectorXd& w) const {
  WeakLearner learner;
  learner.tree.bin_edges = bin_edges;
  learner.tree.bin_edges_features = feature_indices;
  learner.tree.n_bins = config.n_bins;
  learner.tree.bin_edges_ready = true;
  leaf_of_row = learner.tree.build(X, Xb, feature_indices, {}, g, w, tree_config(round));
  learner.features = feature_indices;
  learner.learning_rate = config.learning_rate;
  return learner;
}

bool TesselBase::takes_plain_path(Eigen::Index d) const {
  return config.d_geom_threshold > 0 && d <= config.d_geom_threshold;
}

void TesselBase::fit_boosting(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                              const EarlyStopping& stopping, const Eigen::VectorXd& sample_weight) {
  validate_training_data(X, y, !takes_plain_path(X.cols()));
  check_sample_weight(sample_weight, X.rows(), "sample_weight");
  if (has_zero_weight(sample_weight)) {
    // Rows of weight 0 are dropped before anything (binning, blocks, geometry)
    // sees them, so they train exactly as rows never given.
    const Eigen::VectorXi rows = positive_rows(sample_weight);
    fit_boosting(X(rows, Eigen::all), y(rows), stopping, sample_weight(rows));
    return;
  }
  check_early_stopping(stopping, X.cols(), 1);
  check_config(config);
  check_training_inputs(config, X, y);
  const int n = static_cast<int>(X.rows());
  const int d = static_cast<int>(X.cols());
  const Eigen::VectorXd w = relative_weights(sample_weight);

  RowBlocks blocks(n, config);
  ActiveRows active = blocks.load(X, y);
  const Eigen::VectorXd w_active =
      blocks.block_mode() && w.size() > 0 ? Eigen::VectorXd(w(blocks.current_rows())) : w;

  // Reset (a negative round count was refused by check_config).
  trees.clear();
  trees.reserve(static_cast<std::size_t>(static_cast<int64_t>(config.n_rounds)));
  reset_fit_state(n, d);
  bin_features(X, active.X, w);

  ValidationMonitor watch = monitor(stopping);
  if (takes_plain_path(d)) {
    run_plain_path(active.X, active.y, w_active, watch);
  } else {
    active = ActiveRows();  // the loop loads its own blocks
    const Eigen::MatrixXd Y = y;
    SingleOutput outputs(*this, X);
    GeometryLoop(*this, outputs, blocks, X, Y, w, watch).run();
  }
  keep_scores(watch);
}

TesselBase::ResampleResult TesselBase::do_resample(const Eigen::MatrixXd& X,
                                                   const Eigen::VectorXd& y, int round,
                                                   std::shared_ptr<zelm::Zelm>& model) {
  return do_resample(X, y, Eigen::VectorXd(), round, model);
}

TesselBase::ResampleResult TesselBase::do_resample(
    const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w, int round,
    std::shared_ptr<zelm::Zelm>& model, const Eigen::MatrixXd& carry, double label_magnitude) {
  RowMajorMatrixXd knn_scratch;
  return resample_training_set(config, X, y, w, round, model,
                               {rho_trace, yw_eff_trace, label_magnitude}, knn_scratch, n_threads,
                               carry);
}

Eigen::VectorXd TesselBase::knn_assign_y(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R,
                                         const Eigen::VectorXd& y_R) const {
  RowMajorMatrixXd scratch;
  return knn_labels(Q, R, y_R, scratch, n_threads);
}

void TesselBase::run_plain_path(const Eigen::MatrixXd& X_active, const Eigen::VectorXd& y_active,
                                const Eigen::VectorXd& w_active, ValidationMonitor& monitor) {
  base_score = start_value(y_active, w_active);
  Eigen::VectorXd predictions = Eigen::VectorXd::Constant(X_active.rows(), base_score);
  monitor.start(Eigen::RowVectorXd::Constant(1, base_score), y_active, predictions, w_active);
  Eigen::VectorXi leaf_of_row;
  for (int r = 0; r < config.n_rounds; ++r) {
    Eigen::VectorXd g = pseudo_residuals(y_active, predictions);
    sanitize_residuals(g);
    WeakLearner learner = grow_tree(X_active, X_binned, g, r, leaf_of_row, w_active);
    set_leaf_values(learner, leaf_of_row, y_active, predictions, w_active);
    add_leaf_outputs(learner, leaf_of_row, predictions, n_threads);
    monitor.add_tree(0, learner.tree, learner.learning_rate);
    trees.push_back(std::move(learner));
    const bool stop = monitor.end_round(y_active, predictions, w_active);
    report_progress(r + 1, X_active.rows(), false, monitor.last_loss());
    if (stop) break;
  }
  const std::size_t rounds_grown = trees.size();
  if (monitor.active()) trees.resize(static_cast<std::size_t>(monitor.rounds_to_keep()));
  if (trees.size() < rounds_grown) predictions = predict_from_trees(X_active, -1);
  fit_plain_path_geometry(X_active, refit_labels(y_active, predictions), w_active);
  is_fitted = true;
}

void TesselBase::fit_plain_path_geometry(const Eigen::MatrixXd& X_active,
                                         const Eigen::VectorXd& labels,
                                         const Eigen::VectorXd& w_active) {
  // A geometry kept from an earlier fit would describe other rows.
  geometry.reset();
  X_z.resize(0, 0);
  partition_ids.resize(0);
  if (X_active.rows() < 2) return;  // whitening needs a spread
  // Seeded as the first geometry model of a geometry-path fit.
  zelm::Zelm model(geometry_config(config, 0, n_threads));
  model.fit(X_active, labels, std::nullopt, w_active);
  // Only what apply and to_z read stays, as a saved model keeps it. The model's
  // copies of the rows, each as large as X, and its generators would serve no
  // query here, yet hold memory and grow every saved model by the training matrix
  // (X_z and partition_ids would be to_z and apply of the rows trained on).
  auto kept = std::make_shared<zelm::Zelm>(model.config);
  kept->medians = std::move(model.medians);
  kept->whitener = std::move(model.whitener);
  kept->tree = std::move(model.tree);
  kept->fitted = true;
  geometry = std::move(kept);
}

Eigen::VectorXd TesselBase::predict_from_trees(const Eigen::MatrixXd& X, int k) const {
  return predict_from_trees(X, k, n_threads);
}

Eigen::VectorXd TesselBase::predict_from_trees(const Eigen::MatrixXd& X, int k, int threads) const {
  const int n_trees = static_cast<int>(trees.size());
  if (k < 0 || k > n_trees) k = n_trees;
  Eigen::VectorXd result = Eigen::VectorXd::Constant(X.rows(), base_score);
  if (X.rows() == 0) return result;
  FlatForest forest;
  for (int t = 0; t < k; ++t) forest.add(trees[t].tree, trees[t].learning_rate);
  accumulate_rows(forest, X, result, threads);
  return result;
}

void add_leaf_outputs(const TesselBase::WeakLearner& learner, const Eigen::VectorXi& leaf_of_row,
                      Eigen::Ref<Eigen::VectorXd> predictions, int n_threads) {
  const zelm::PartitionTree& tree = learner.tree;
  std::vector<double> scaled(static_cast<std::size_t>(tree.n_leaves), 0.0);
  for (const zelm::TreeNode& node : tree.nodes) {
    if (node.is_leaf) scaled[node.leaf_id] = learner.learning_rate * node.value;
  }
  // Each row adds its own leaf: blocks of rows on several threads give the same bits.
  constexpr Eigen::Index kRowsPerBlock = Eigen::Index{1} << 16;
  zelm::parallel_blocks(predictions.size(), predictions.size(), kRowsPerBlock, n_threads,
                        [&](int, long first, long count) {
                          for (Eigen::Index i = first; i < first + count; ++i) {
                            predictions[i] += scaled[leaf_of_row[i]];
                          }
                        });
}

void add_tree_outputs(const TesselBase::WeakLearner& learner, const Eigen::MatrixXd& X,
                      Eigen::Ref<Eigen::VectorXd> predictions, int n_threads) {
  FlatForest forest;
  forest.add(learner.tree, learner.learning_rate);
  accumulate_rows(forest, X, predictions, n_threads);
}

Eigen::RowVectorXd TesselBase::start_scores() const {
  return Eigen::RowVectorXd::Constant(1, base_score);
}

void TesselBase::validate_round_request(const Eigen::MatrixXd& X, int r,
                                        const Eigen::Ref<Eigen::MatrixXd>& scores,
                                        int outputs) const {
  if (!is_fitted) throw std::runtime_error("Model not fitted");
  validate_prediction_columns(X);
  if (r < 0 || r >= rounds_kept()) {
    throw std::invalid_argument("round " + std::to_string(r) + " is not one of the " +
                                std::to_string(rounds_kept()) + " kept rounds");
  }
  if (scores.rows() != X.rows() || scores.cols() != outputs) {
    throw std::invalid_argument("scores must have shape (" + std::to_string(X.rows()) + ", " +
                                std::to_string(outputs) + ")");
  }
}

void TesselBase::add_round_outputs(const Eigen::MatrixXd& X, int r,
                                   Eigen::Ref<Eigen::MatrixXd> scores) const {
  validate_round_request(X, r, scores, 1);
  add_tree_outputs(trees[static_cast<std::size_t>(r)], X, scores.col(0));
}

Eigen::VectorXd TesselBase::predict_raw(const Eigen::MatrixXd& X, int threads) const {
  if (!is_fitted) throw std::runtime_error("Model not fitted");
  validate_prediction_columns(X);
  return predict_from_trees(X, -1, threads);
}

std::vector<double> normalised_importances(const std::vector<const zelm::PartitionTree*>& trees,
                                           std::size_t n_features) {
  std::vector<double> sums(n_features, 0.0);
  for (const zelm::PartitionTree* tree : trees) {
    const std::vector<double>& imp = tree->feature_importances;
    const std::size_t m = std::min(n_features, imp.size());
    for (std::size_t j = 0; j < m; ++j) sums[j] += imp[j];
  }
  // Summed in ascending order, not in column order, so that reordering X's
  // columns reorders the importances without changing a bit of them.
  std::vector<double> ascending = sums;
  std::sort(ascending.begin(), ascending.end());
  double total = 0.0;
  for (double s : ascending) total += s;
  // Each tree's importances sum to 1 (it split) or 0 (it did not), so the total
  // counts the trees that split: it has no units, and only 0 means there is
  // nothing to share out. A tolerance such as 1e-12 would guard no real case.
  if (total > 0) {
    for (double& s : sums) s /= total;
  }
  return sums;
}

std::vector<double> TesselBase::feature_importances() const {
  if (trees.empty()) return {};
  std::vector<const zelm::PartitionTree*> list;
  list.reserve(trees.size());
  for (const WeakLearner& learner : trees) list.push_back(&learner.tree);
  return normalised_importances(list, feature_indices.size());
}

const zelm::Zelm& TesselBase::kept_geometry(const Eigen::MatrixXd& X) const {
  if (!geometry || !geometry->fitted) {
    throw std::runtime_error("No geometry state: re-fit the model.");
  }
  if (X.cols() != geometry->whitener.mean.size()) {
    throw std::invalid_argument("X has " + std::to_string(X.cols()) +
                                " columns but the geometry model was fitted on " +
                                std::to_string(geometry->whitener.mean.size()));
  }
  check_no_infinity(X, "X");
  return *geometry;
}

Eigen::VectorXi TesselBase::apply(const Eigen::MatrixXd& X) const {
  return kept_geometry(X).apply(X);
}

Eigen::MatrixXd TesselBase::to_z(const Eigen::MatrixXd& X) const {
  return kept_geometry(X).to_z(X);
}

}  // namespace tessel
