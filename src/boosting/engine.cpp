/*
 * Implements the engine shared by the boosted models: checking and preparing training data,
 * growing single trees, predicting, and explaining the result. A fit passes from fit_boosting
 * through fit_outputs, which drops rows of weight 0, to train, which resets the state, cuts the
 * bins and hands the engine to TrainingLoop. Predictions add scaled tree outputs to a start score,
 * through a flattened forest that is cached in forests_ and tied to the address and length of the
 * tree list. Any change to the trees must therefore be followed by extend_forests or
 * rebuild_forests for the cache to be used. The geometry model is separate state, read by apply
 * and to_z.
 */
#include "boosting/engine.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "boosting/config_checks.hpp"
#include "boosting/fit_inputs.hpp"
#include "boosting/resampling/resample_plan.hpp"
#include "boosting/row_blocks.hpp"
#include "boosting/seeds.hpp"
#include "boosting/tessel_config.hpp"
#include "boosting/training_loop.hpp"
#include "common/mmix_stream.hpp"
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

}  // namespace

// One bad entry discards the whole vector: residuals 0.5, NaN, -1 become 0, 0, 0, so a tree grown
// on them has nothing to fit.
void sanitize_residuals(Eigen::VectorXd& g) {
  if (!all_finite(g.data(), g.size())) g.setZero();
}

// Falls back to unit hessians for the whole vector, so 0.2, -0.1 becomes 1, 1. The size is tested
// before minCoeff because Eigen does not allow that call on an empty vector.
void sanitize_hessians(Eigen::VectorXd& h) {
  if (!all_finite(h.data(), h.size()) || (h.size() > 0 && h.minCoeff() < 0.0)) h.setOnes();
}

TesselBase::TesselBase(TesselConfig cfg) : config(std::move(cfg)) {}

TesselBase::~TesselBase() = default;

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
  // The callback is optional, and calling an empty std::function would throw.
  if (!progress) return;
  progress(FitProgress{trees_built, config.n_rounds, last_noise_modulation,
                       static_cast<int>(training_rows), refit, validation_loss});
}

// The returned monitor holds a reference to the loss, not a share in its ownership, so the loss
// must outlive it. train() keeps its shared_ptr until the monitor's scores have been stored.
ValidationMonitor TesselBase::monitor(const EarlyStopping& stopping, const Loss& loss) {
  return ValidationMonitor(
      stopping, [&loss](const Eigen::Ref<const Eigen::MatrixXd>& Y,
                        const Eigen::Ref<const Eigen::MatrixXd>& scores,
                        const Eigen::VectorXd& w) { return loss.mean_loss(Y, scores, w); });
}

void TesselBase::keep_scores(const ValidationMonitor& monitor) {
  train_score = monitor.train_score;
  validation_score = monitor.validation_score;
}

// Clears what the last fit recorded but leaves the trees alone; reset_outputs drops those. The
// feature indices become 0 to d - 1, and their count is what predictions later compare X's columns
// with.
void TesselBase::reset_fit_state(int n, int d) {
  convergence_round = -1;
  has_training_data = true;
  rho_trace.clear();
  yw_eff_trace.clear();
  convergence_trace.clear();
  train_score.clear();
  validation_score.clear();
  n_train = n;
  feature_indices.resize(d);
  for (int j = 0; j < d; ++j) feature_indices[j] = j;
}

std::vector<int> TesselBase::categorical_columns() const {
  std::vector<int> columns;
  for (const CategoricalFeature& f : categorical_features) columns.push_back(f.column);
  return columns;
}

// The cuts come from all of X with its weights, while codes are made only for X_active, the rows
// about to be trained on. The cuts thus do not depend on which block of rows is current. The
// category counts have to be set before the binner is fitted.
void TesselBase::bin_features(const Eigen::MatrixXd& X, const Eigen::MatrixXd& X_active,
                              const Eigen::VectorXd& w) {
  binner.category_counts = category_counts(categorical_features, X.cols());
  binner.fit(X, config.n_bins, w, n_threads);
  X_binned = binner.transform(X_active, n_threads);
  // Kept outside the binner as well, because grow_tree copies the cuts from here into each tree.
  bin_edges = binner.edges;
}

zelm::TreeConfig TesselBase::tree_config(int round) const {
  zelm::TreeConfig c;
  // This is 2 to the power max_depth + 1: a depth of 3 gives 16, twice the 8 leaves that three
  // levels of binary splits can make. The depth, not the leaf count, is therefore the limit that
  // acts.
  c.max_leaves = 2 << config.max_depth;
  c.min_samples_leaf = config.min_samples_leaf;
  c.max_depth = config.max_depth;
  c.n_bins = config.n_bins;
  c.n_threads = n_threads;
  // The seed moves with the round, so rounds do not all repeat the same random draws, while the
  // same random_state and round give the same seed again.
  c.random_state = offset_seed(config.random_state, round);
  c.split_strategy = zelm::SplitStrategy::Random;
  // Both limits are configured in units of rows but compared with weighted sums, so they are
  // scaled by the mean relative weight. With a unit of 0.5, an l2 of 2 becomes 1; without weights
  // the unit is 1 and nothing changes.
  c.l2_regularization = config.l2_regularization * row_weight_unit;
  c.min_hessian_in_leaf = config.min_hessian_in_leaf * row_weight_unit;
  c.constraints = tree_constraints;
  return c;
}

// For callers that do not need to know which leaf each training row fell into; the assignment is
// made and dropped.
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

// The other overloads end here. The tree is given the engine's cuts and category counts before
// build, so that it carries what it needs to route raw feature values after the engine's binner is
// gone. The engine itself is not changed: the caller appends the learner to a tree list.
TesselBase::WeakLearner TesselBase::grow_tree(
    const Eigen::MatrixXd& X, const zelm::BinnedMatrix& Xb, const Eigen::VectorXd& g, int round,
    Eigen::VectorXi& leaf_of_row, const Eigen::VectorXd& w, const Eigen::VectorXd& h) const {
  WeakLearner learner;
  learner.tree.bin_edges = bin_edges;
  learner.tree.bin_edges_features = feature_indices;
  learner.tree.n_bins = config.n_bins;
  learner.tree.bin_edges_ready = true;
  learner.tree.category_counts = binner.category_counts;
  // The leaf ids returned for the training rows let add_leaf_outputs update scores without walking
  // the tree again.
  leaf_of_row = learner.tree.build(X, Xb, feature_indices, {}, g, w, h, tree_config(round));
  learner.features = feature_indices;
  learner.learning_rate = config.learning_rate;
  return learner;
}

// A threshold of 0 or less turns the plain path off. With a threshold of 5, 5 columns take the
// plain path and 6 take the resampling one.
bool TesselBase::takes_plain_path(Eigen::Index d) const {
  return config.d_geom_threshold > 0 && d <= config.d_geom_threshold;
}

void TesselBase::fit_boosting(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                              const EarlyStopping& stopping, const Eigen::VectorXd& sample_weight) {
  const Eigen::MatrixXd Y = y;
  // The last flag asks for a geometry fit exactly when the column count rules out the plain path,
  // the same test by which train() decides whether to resample.
  fit_outputs({X, Y, sample_weight, stopping, nullptr, true, !takes_plain_path(X.cols())});
}

// Checks run in two stages. Those before the weight test see the rows as given, including rows of
// weight 0; the checks on row counts and targets see only the rows that will train. A bad target
// on a row of weight 0 therefore does not stop the fit.
void TesselBase::fit_outputs(const FitInputs& in) {
  check_given_rows(in);
  check_categorical_features(categorical_features);
  check_category_codes(in.X, categorical_features);
  // Without zero weights the caller's data go straight to training, which saves copying the
  // matrices.
  if (!has_zero_weight(in.sample_weight)) {
    check_kept_rows(in, config);
    check_targets_and_constraints(in);
    train(in);
    return;
  }
  // Rows of weight 0 are dropped before anything (binning, blocks, geometry)
  // sees them, so they train exactly as rows never given.
  const Eigen::VectorXi rows = positive_rows(in.sample_weight);
  // For weights 1, 0, 2 this keeps rows 0 and 2. X, Y and w are cut by the same index list, so
  // their rows still correspond.
  const Eigen::MatrixXd X = in.X(rows, Eigen::all);
  const Eigen::MatrixXd Y = in.Y(rows, Eigen::all);
  const Eigen::VectorXd w = in.sample_weight(rows);
  FitInputs kept{X, Y, w, in.stopping, in.class_weights, in.targets_are_vector, in.geometry_fit};
  check_kept_rows(kept, config);
  check_targets_and_constraints(kept);
  train(kept);
}

// Targets are checked by the loss itself, since what counts as valid depends on it. Validation
// targets are checked only when early stopping is on and has rows, and messages name y or Y
// according to the shape the user passed.
void TesselBase::check_targets_and_constraints(const FitInputs& in) const {
  if (tree_constraints) zelm::check_constraints(*tree_constraints, in.X.cols());
  const std::shared_ptr<const Loss> fit_loss = loss();
  if (fit_loss->outputs() != in.Y.cols()) return;  // train() refuses the shape
  fit_loss->check_targets(in.Y, in.targets_are_vector ? "y" : "Y");
  if (in.stopping.enabled && in.stopping.Y.rows() > 0) {
    fit_loss->check_targets(in.stopping.Y, in.targets_are_vector ? "y_val" : "Y_val");
  }
}

// The order matters: the old forest and trees go first, then the traces are reset, then the bins
// are cut, since the loop works on binned rows. Only after the loop are the scores stored and the
// forest completed.
void TesselBase::train(const FitInputs& in) {
  const int n = static_cast<int>(in.X.rows());
  const int d = static_cast<int>(in.X.cols());
  const Eigen::VectorXd w = relative_weights(in.sample_weight);
  // tree_config reads this unit in every round, so it has to be set before the loop starts.
  row_weight_unit = w.size() == 0 ? 1.0 : weighted_mean(w, Eigen::VectorXd());
  RowBlocks blocks(n, config);

  // Clearing a vector keeps its storage, so a refit with the same number of trees could have the
  // address and length of the old list. The stale forest would then pass for the new one if it
  // were not dropped here.
  forests_.reset();
  reset_outputs(in);
  const std::shared_ptr<const Loss> fit_loss = loss();
  if (fit_loss->outputs() != in.Y.cols()) {
    throw std::invalid_argument("the targets have " + std::to_string(in.Y.cols()) +
                                " columns but the loss has " + std::to_string(fit_loss->outputs()) +
                                " outputs");
  }
  reset_fit_state(n, d);
  if (blocks.block_mode()) {
    // In block mode only the current block's rows are coded, though the cuts still come from every
    // row.
    bin_features(in.X, in.X(blocks.current_rows(), Eigen::all), w);
  } else {
    bin_features(in.X, in.X, w);
  }

  ValidationMonitor watch = monitor(in.stopping, *fit_loss);
  watch.score_with(stopping_scorer);
  const bool resample = !takes_plain_path(d);
  TrainingLoop(*this, *fit_loss, blocks, in.X, in.Y, w, watch, resample).run();
  keep_scores(watch);
  rebuild_forests();
}

void TesselBase::reset_outputs(const FitInputs& /*in*/) {
  // Reserving room for all rounds keeps the list from moving as trees are appended. extend_forests
  // compares its address and would otherwise have to rebuild the forest.
  trees.clear();
  trees.reserve(static_cast<std::size_t>(static_cast<int64_t>(config.n_rounds)));
}

// The base engine has a single list, so the output number is ignored. Code that loops over outputs
// goes through this accessor and so also works for an engine with one list per output.
std::vector<TesselBase::WeakLearner>& TesselBase::output_trees(int /*k*/) { return trees; }

const std::vector<TesselBase::WeakLearner>& TesselBase::output_trees(int /*k*/) const {
  return trees;
}

void TesselBase::set_start_scores(const Eigen::RowVectorXd& start) { base_score = start[0]; }

void TesselBase::keep_fit_scores(const Eigen::MatrixXd& X, const Eigen::MatrixXd& /*active_scores*/,
                                 bool geometry_kept) {
  // Here -1 means all trees. Nothing is stored when no geometry was kept, so train_predictions is
  // not refreshed by such a fit.
  if (geometry_kept) train_predictions = predict_from_trees(X, -1);
}

// The first resampling is also the latest one so far, hence both noise fields are set;
// report_progress reads the latest.
void TesselBase::record_first_resampling(Eigen::Index rows_kept, double noise_modulation) {
  n_init_reduced = static_cast<int32_t>(rows_kept);
  init_noise_modulation = noise_modulation;
  last_noise_modulation = noise_modulation;
}

// Returns true when the tolerance is met, and only then records the round. Otherwise
// convergence_round keeps the -1 set at the start of the fit.
bool TesselBase::record_convergence(double mean_residual, int m) {
  if (!convergence_reached(config.convergence_tol, convergence_trace, mean_residual)) return false;
  convergence_round = m;
  return true;
}

// Codes a new set of rows under the cuts made by bin_features, which must have run before. Cutting
// anew here would give the same code a different meaning from one round to the next.
void TesselBase::bin_active_rows(const Eigen::MatrixXd& X_active) {
  X_binned = binner.transform(X_active, n_threads);
}

// The geometry, X_z and partition_ids are replaced together so that they describe the same rows.
// The model must not be null.
void TesselBase::keep_geometry(const std::shared_ptr<zelm::Zelm>& model) {
  geometry = model;
  X_z = model->X_z;
  partition_ids = model->partition_ids;
}

// The unweighted form: an empty weight vector stands for equal weights, and the carried columns
// and label magnitude take their declared defaults.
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
                               carry, categorical_columns());
}

Eigen::VectorXd TesselBase::knn_assign_y(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R,
                                         const Eigen::VectorXd& y_R) const {
  RowMajorMatrixXd scratch;
  return knn_labels(Q, R, y_R, scratch, n_threads);
}

// Starts from an empty forest per output and lets extend_forests fill it. The entries {nullptr, 0}
// count as extendable and the new pointer has one owner, so the two methods do not call each other
// endlessly.
void TesselBase::rebuild_forests() {
  forests_ = std::make_shared<Forests>();
  forests_->per_output.resize(static_cast<std::size_t>(outputs()));
  forests_->built_from.assign(static_cast<std::size_t>(outputs()), {nullptr, 0});
  extend_forests();
}

void TesselBase::extend_forests() {
  const auto K = static_cast<std::size_t>(outputs());
  // A use count above 1 means a copy of the engine shares this cache. Adding trees to it would
  // change the forest the copy predicts from, so a separate one is built instead.
  bool extendable = forests_ && forests_.use_count() == 1 && forests_->per_output.size() == K;
  for (std::size_t k = 0; extendable && k < K; ++k) {
    const std::vector<WeakLearner>& list = output_trees(static_cast<int>(k));
    const auto& from = forests_->built_from[k];
    // Trees are only ever appended during a fit, into storage reserved for
    // all of them; a list that moved or shrank is built anew.
    extendable = from.second == 0 || (from.first == list.data() && from.second <= list.size());
  }
  if (!extendable) {
    rebuild_forests();
    return;
  }
  for (std::size_t k = 0; k < K; ++k) {
    const std::vector<WeakLearner>& list = output_trees(static_cast<int>(k));
    auto& from = forests_->built_from[k];
    // Only trees not yet in the forest are added: with 10 built and 12 in the list, trees 10 and
    // 11 are appended. A fit that extends after each round thus avoids flattening all earlier
    // trees again.
    for (std::size_t t = from.second; t < list.size(); ++t) {
      forests_->per_output[k].add(list[t].tree, list[t].learning_rate);
    }
    from = {list.data(), list.size()};
  }
}

const FlatForest* TesselBase::cached_forest(const std::vector<WeakLearner>& list) const {
  // Copies of an engine hold the same trees at other addresses, and a list
  // edited by hand changes its length or its storage: either way the cache no
  // longer describes these trees, and predictions build a forest of their own.
  const Forests* f = forests_.get();
  if (f == nullptr) return nullptr;
  for (std::size_t k = 0; k < f->built_from.size(); ++k) {
    // Both address and length must match. The pointer returned belongs to forests_ and is valid
    // only until the cache is replaced.
    if (f->built_from[k].first == list.data() && f->built_from[k].second == list.size()) {
      return &f->per_output[k];
    }
  }
  return nullptr;
}

Eigen::VectorXd TesselBase::scores_from(const std::vector<WeakLearner>& list, double start,
                                        int rounds, const Eigen::MatrixXd& X, int threads) const {
  const int n_trees = static_cast<int>(list.size());
  // A negative count, or one beyond the list, means all trees: with 50 trees, -1 and 80 both give
  // 50. A count of 0 is kept and returns the start score alone.
  if (rounds < 0 || rounds > n_trees) rounds = n_trees;
  Eigen::VectorXd result = Eigen::VectorXd::Constant(X.rows(), start);
  if (X.rows() == 0) return result;
  // The cached forest holds the complete list, so it cannot answer for fewer rounds; those get a
  // temporary forest of the first trees.
  const FlatForest* cached = rounds == n_trees ? cached_forest(list) : nullptr;
  if (cached != nullptr) {
    accumulate_rows(*cached, X, result, threads);
    return result;
  }
  FlatForest forest;
  for (int t = 0; t < rounds; ++t) forest.add(list[t].tree, list[t].learning_rate);
  accumulate_rows(forest, X, result, threads);
  return result;
}

Eigen::MatrixXd TesselBase::output_scores(const Eigen::MatrixXd& X, int threads) const {
  const int K = outputs();
  const Eigen::RowVectorXd start = start_scores();
  Eigen::MatrixXd R(X.rows(), K);
  // Column k starts from its own start score and adds all the trees of output k.
  for (int k = 0; k < K; ++k) R.col(k) = scores_from(output_trees(k), start[k], -1, X, threads);
  return R;
}

std::vector<Eigen::Index> plain_geometry_rows(Eigen::Index n, int32_t random_state) {
  // An empty result means "use every row", not "use none"; the caller tests for it.
  if (n <= kPlainGeometryRows) return {};
  // A partial Fisher-Yates shuffle, its draws seeded from random_state alone;
  // the rows are then taken in their own order.
  const uint64_t state = static_cast<uint64_t>(static_cast<uint32_t>(random_state)) | 1ULL;
  std::vector<Eigen::Index> idx = zelm::partial_shuffle<Eigen::Index>(n, kPlainGeometryRows, state);
  idx.resize(static_cast<std::size_t>(kPlainGeometryRows));
  std::sort(idx.begin(), idx.end());
  return idx;
}

void TesselBase::fit_plain_path_geometry(const Eigen::MatrixXd& X_active,
                                         const Eigen::VectorXd& labels,
                                         const Eigen::VectorXd& w_active) {
  // A geometry kept from an earlier fit would describe other rows.
  geometry.reset();
  X_z.resize(0, 0);
  partition_ids.resize(0);
  // The geometry stays null in this case, so apply and to_z report that there is no geometry
  // state, while predictions from the trees still work.
  if (X_active.rows() < 2) return;  // whitening needs a spread
  // Seeded as the first geometry model of a geometry-path fit.
  zelm::Zelm model(geometry_config(config, 0, n_threads));
  model.categorical_columns = categorical_columns();
  // The model describes the data, and no tree reads it: beyond a few thousand rows
  // a fixed sample of them describes it as well, at a cost that stops growing with
  // the rows (on all of 100 000 rows it cost a third of a 100-round fit).
  const std::vector<Eigen::Index> rows = plain_geometry_rows(X_active.rows(), config.random_state);
  if (rows.empty()) {
    model.fit(X_active, labels, std::nullopt, w_active);
  } else {
    const Eigen::VectorXd w_rows =
        w_active.size() == 0 ? Eigen::VectorXd() : Eigen::VectorXd(w_active(rows));
    model.fit(X_active(rows, Eigen::all), labels(rows), std::nullopt, w_rows);
  }
  // Only what apply and to_z read stays, as a saved model keeps it. The model's
  // copies of the rows, each as large as X, and its generators would serve no
  // query here, yet hold memory and grow every saved model by the training matrix
  // (X_z and partition_ids would be to_z and apply of the rows trained on).
  auto kept = std::make_shared<zelm::Zelm>(model.config);
  kept->medians = std::move(model.medians);
  kept->whitener = std::move(model.whitener);
  kept->categorical_columns = std::move(model.categorical_columns);
  kept->tree = std::move(model.tree);
  // The parts were moved in by hand instead of coming from fit(), and kept_geometry refuses a
  // model without this flag.
  kept->fitted = true;
  geometry = std::move(kept);
}

Eigen::VectorXd TesselBase::predict_from_trees(const Eigen::MatrixXd& X, int k) const {
  return predict_from_trees(X, k, n_threads);
}

// Here k is a number of rounds, not an output: -1 takes all trees, and 10 the first ten.
Eigen::VectorXd TesselBase::predict_from_trees(const Eigen::MatrixXd& X, int k, int threads) const {
  return scores_from(trees, base_score, k, X, threads);
}

// Adds a tree's output to the scores of rows whose leaf is already known. leaf_of_row must come
// from this same tree and hold an id for each prediction, because the ids index the table
// directly.
void add_leaf_outputs(const TesselBase::WeakLearner& learner, const Eigen::VectorXi& leaf_of_row,
                      Eigen::Ref<Eigen::VectorXd> predictions, int n_threads) {
  const zelm::PartitionTree& tree = learner.tree;
  std::vector<double> scaled(static_cast<std::size_t>(tree.n_leaves), 0.0);
  for (const zelm::TreeNode& node : tree.nodes) {
    // Leaf values are scaled once per leaf instead of once per row: a value of 2 at a learning
    // rate of 0.1 is stored as 0.2. Leaf ids must lie in 0 to n_leaves - 1.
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

// For rows whose leaves are not known, such as rows the tree was not grown on: they are routed
// through a forest made of this one tree.
void add_tree_outputs(const TesselBase::WeakLearner& learner, const Eigen::MatrixXd& X,
                      Eigen::Ref<Eigen::VectorXd> predictions, int n_threads) {
  FlatForest forest;
  forest.add(learner.tree, learner.learning_rate);
  accumulate_rows(forest, X, predictions, n_threads);
}

Eigen::RowVectorXd TesselBase::start_scores() const {
  return Eigen::RowVectorXd::Constant(1, base_score);
}

int TesselBase::rounds_kept() const {
  return outputs() == 0 ? 0 : static_cast<int>(output_trees(0).size());
}

// Adds one round to scores the caller already holds. The start scores are not included, so a
// caller stepping through rounds 0, 1, 2 begins with start_scores() and reuses the same matrix.
// The shape is checked first because the scores are written in place.
void TesselBase::add_round_outputs(const Eigen::MatrixXd& X, int r,
                                   Eigen::Ref<Eigen::MatrixXd> scores) const {
  if (!is_fitted) throw std::runtime_error("Model not fitted");
  validate_prediction_columns(X);
  if (r < 0 || r >= rounds_kept()) {
    throw std::invalid_argument("round " + std::to_string(r) + " is not one of the " +
                                std::to_string(rounds_kept()) + " kept rounds");
  }
  const int K = outputs();
  if (scores.rows() != X.rows() || scores.cols() != K) {
    throw std::invalid_argument("scores must have shape (" + std::to_string(X.rows()) + ", " +
                                std::to_string(K) + ")");
  }
  for (int k = 0; k < K; ++k) {
    // at(): a tree list cut by hand may be shorter than output 0's.
    add_tree_outputs(output_trees(k).at(static_cast<std::size_t>(r)), X, scores.col(k));
  }
}

Eigen::VectorXd TesselBase::predict_raw(const Eigen::MatrixXd& X, int threads) const {
  if (!is_fitted) throw std::runtime_error("Model not fitted");
  validate_prediction_columns(X);
  return predict_from_trees(X, -1, threads);
}

namespace {

// sums scaled to sum to 1 when they sum to more than 0. Summed in ascending
// order, not in column order, so that reordering X's columns reorders the
// shares without changing a bit of them. Only a total of 0 means there is
// nothing to share out: gains scale with y squared, so a tolerance such as
// 1e-12 would zero the importances of a target in small units.
std::vector<double> shares_of(std::vector<double> sums) {
  std::vector<double> ascending = sums;
  std::sort(ascending.begin(), ascending.end());
  double total = 0.0;
  for (double s : ascending) total += s;
  if (total > 0) {
    for (double& s : sums) s /= total;
  }
  return sums;
}

// Fitted trees record a positive cover on every node, beside its gain; older
// saved formats kept neither.
bool has_node_gains(const zelm::PartitionTree& tree) {
  // Looking at the root is enough, because a tree records covers on all of its nodes or on none.
  return !tree.nodes.empty() && tree.nodes[0].cover > 0;
}

}  // namespace

// Every tree counts alike here, since what is added are its own shares. If one tree has a gain of
// 100 on column 0 and another a gain of 1 on column 1, the result is 0.5 and 0.5, where
// total_importances would give about 0.99 and 0.01.
std::vector<double> normalised_importances(const std::vector<const zelm::PartitionTree*>& trees,
                                           std::size_t n_features) {
  std::vector<double> sums(n_features, 0.0);
  for (const zelm::PartitionTree* tree : trees) {
    const std::vector<double>& imp = tree->feature_importances;
    // A tree's vector may be shorter or longer than n_features; only the common part is read.
    const std::size_t m = std::min(n_features, imp.size());
    for (std::size_t j = 0; j < m; ++j) sums[j] += imp[j];
  }
  return shares_of(std::move(sums));
}

std::vector<double> total_importances(const std::vector<const zelm::PartitionTree*>& trees,
                                      std::size_t n_features, const std::string& importance_type) {
  const bool gain = canonical_choice("importance_type", importance_type) == "gain";
  // One tree without recorded gains switches the whole model to the per-tree shares, since mixing
  // raw gains with shares would add quantities on different scales.
  if (gain && !std::all_of(trees.begin(), trees.end(),
                           [](const zelm::PartitionTree* t) { return has_node_gains(*t); })) {
    return normalised_importances(trees, n_features);
  }
  // Trees in order, and nodes in order within each: the same sums at any thread count.
  std::vector<double> sums(n_features, 0.0);
  for (const zelm::PartitionTree* tree : trees) {
    for (const zelm::TreeNode& node : tree->nodes) {
      if (node.is_leaf || node.feature < 0 ||
          static_cast<std::size_t>(node.feature) >= n_features) {
        continue;
      }
      // With any type other than gain, each split counts 1, so the shares are those of the number
      // of splits per column.
      sums[static_cast<std::size_t>(node.feature)] += gain ? node.gain : 1.0;
    }
  }
  return shares_of(std::move(sums));
}

std::vector<double> TesselBase::feature_importances() const {
  return feature_importances(config.importance_type);
}

std::vector<double> TesselBase::feature_importances(const std::string& importance_type) const {
  if (trees.empty()) {
    canonical_choice("importance_type", importance_type);  // a wrong name is refused all the same
    return {};
  }
  return importances_of_outputs(importance_type);
}

// Collects pointers into the tree lists rather than copying the trees, so the lists must not
// change until the sums are done. The trees of all outputs are pooled into one set of shares.
std::vector<double> TesselBase::importances_of_outputs(const std::string& importance_type) const {
  std::vector<const zelm::PartitionTree*> list;
  for (int k = 0; k < outputs(); ++k) {
    for (const WeakLearner& learner : output_trees(k)) list.push_back(&learner.tree);
  }
  return total_importances(list, feature_indices.size(), importance_type);
}

// Splits each prediction into parts per feature, starting from the same start scores as
// output_scores. Covers are checked tree by tree before any work is done, so one tree without them
// refuses the whole call.
ContributionMatrix TesselBase::contributions(const Eigen::MatrixXd& X, int threads) const {
  if (!is_fitted) throw std::runtime_error("Model not fitted");
  validate_prediction_columns(X);
  std::vector<std::vector<ScaledTree>> lists(static_cast<std::size_t>(outputs()));
  for (int k = 0; k < outputs(); ++k) {
    for (const WeakLearner& learner : output_trees(k)) {
      if (!has_covers(learner.tree)) {
        throw std::runtime_error(
            "This model keeps no training covers (it was saved by an earlier version): refit "
            "it to compute contributions.");
      }
      // The tree is referred to by address and paired with its learning rate, so that
      // contributions are on the scale of the predictions.
      lists[static_cast<std::size_t>(k)].push_back({&learner.tree, learner.learning_rate});
    }
  }
  return forest_contributions(X, lists, start_scores(), threads);
}

void TesselBase::require_training_data(const char* what) const {
  if (has_training_data) return;
  throw std::runtime_error(std::string(what) +
                           " is not available: the model was saved without its training data. "
                           "Fit it again, or save it with keep_training_data=True, to keep it.");
}

// The common gate for apply and to_z. The expected column count is read from the whitener, one of
// the parts that fit_plain_path_geometry keeps, so the test works on a reduced model too. The
// reference returned is to the engine's own model and lasts only while that is kept.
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

namespace tessel {

double SingleOutputEngine::initial_prediction(const Eigen::VectorXd& y) const {
  return weighted_initial_prediction(y, Eigen::VectorXd());
}

// The loss takes and returns matrices with a column per output; a single-output engine passes one
// column and takes entry 0.
double SingleOutputEngine::weighted_initial_prediction(const Eigen::VectorXd& y,
                                                       const Eigen::VectorXd& w) const {
  const Eigen::MatrixXd Y = y;
  return loss()->start_scores(Y, w)[0];
}

// The first argument, 0, is the output number, the only one this engine has. The result is not
// sanitised here, so non-finite values reach the caller.
Eigen::VectorXd SingleOutputEngine::pseudo_residuals(const Eigen::VectorXd& y,
                                                     const Eigen::VectorXd& raw) const {
  return loss()->pseudo_residuals(0, y, raw);
}

Eigen::VectorXd SingleOutputEngine::refit_labels(const Eigen::VectorXd& y,
                                                 const Eigen::VectorXd& raw) const {
  return loss()->refit_values(y, raw).col(0);
}

// Lets the loss turn gradient values back into targets at the given raw scores, and keeps the one
// column there is.
Eigen::VectorXd SingleOutputEngine::targets_from_gradients(const Eigen::VectorXd& gradients,
                                                           const Eigen::VectorXd& raw) const {
  return loss()->targets_from_values(gradients, raw).col(0);
}

}  // namespace tessel
