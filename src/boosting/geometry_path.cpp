// The geometry path of fit_boosting: trees are grown on a resampled training
// set that is redrawn every refit_interval rounds, while the predictions of the
// real (active) rows are kept current for the refits and the convergence test.
//
//   active rows  --do_resample-->  training set = [kept real rows ; synthetic rows]
//        ^                               |
//        +---- every refit_interval -----+   (a block switch loads the next block first)
#include <cmath>
#include <memory>

#include "boosting/engine.hpp"
#include "boosting/geometry_loop.hpp"
#include "geometry/geometry_model.hpp"

namespace tessel {

namespace {

bool all_finite(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
  return X.allFinite() && y.allFinite();
}

// The resampled rows trees are grown on, with their running raw predictions.
struct TrainingSet {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  Eigen::VectorXi reduced_indices;
  int n_synthetic = 0;
  Eigen::VectorXd predictions;
  zelm::BinnedMatrix X_binned;
  // False only after a resampling was rejected at a block switch: the kept rows
  // then index the previous block, not the active one.
  bool rows_in_active = true;

  void take(TesselBase::ResampleResult&& res) {
    X = std::move(res.X);
    y = std::move(res.y);
    reduced_indices = std::move(res.reduced_indices);
    n_synthetic = res.n_synthetic;
    rows_in_active = true;
  }
};

struct GeometryLoopState {
  std::shared_ptr<zelm::Zelm> model;
  ActiveRows active;
  Eigen::VectorXd active_predictions;
  TrainingSet train;
  double noise_reference = 1.0;
  bool rebin = true;
  bool switched = false;
  bool small = false;
};

}  // namespace

// Local helpers need the engine's protected state, so they are spelled out as
// lambdas over `this` inside one function that reads as the loop's recipe.
void TesselBase::run_geometry_path(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                   RowBlocks& blocks, ActiveRows& active) {
  GeometryLoopState s;
  s.active = std::move(active);

  // Training predictions of a fresh training set, from the active predictions
  // of its real rows and a full prediction of its synthetic rows.
  auto refresh_training_predictions = [&]() {
    const Eigen::Index k = s.train.reduced_indices.size();
    s.train.predictions.resize(s.train.X.rows());
    for (Eigen::Index i = 0; i < k; ++i) {
      s.train.predictions[i] = s.active_predictions[s.train.reduced_indices[i]];
    }
    if (s.train.n_synthetic > 0) {
      s.train.predictions.tail(s.train.X.rows() - k) =
          predict_from_trees(s.train.X.bottomRows(s.train.X.rows() - k), -1);
    }
  };

  auto rebuild_training_codes = [&]() {
    s.train.X_binned = training_codes(binner, X_binned, s.train.X, s.train.reduced_indices,
                                      s.train.n_synthetic == 0 && s.train.rows_in_active);
  };

  auto switch_block = [&]() {
    blocks.advance();
    s.active = blocks.load(X, y);
    X_binned = binner.transform(s.active.X);
    s.model.reset();
    s.active_predictions = predict_from_trees(s.active.X, -1);
    s.noise_reference = 1.0;
    s.switched = true;
    s.rebin = true;
  };

  // Returns true when the convergence test stops training at m trees.
  auto converged = [&](const Eigen::VectorXd& g_real, int m) {
    if (!(config.convergence_tol > 0)) return false;
    const double mean_abs = g_real.cwiseAbs().sum() / static_cast<double>(g_real.size());
    if (!convergence_reached(config.convergence_tol, convergence_trace, mean_abs)) return false;
    convergence_round = m;
    return true;
  };

  auto noise_guard_active = [&]() { return config.noise_guard && config.auto_noise && s.small; };

  // Refit point after m trees; returns false when training stops here.
  auto refit_point = [&](int m) {
    s.switched = false;
    if (blocks.block_mode()) switch_block();
    const Eigen::VectorXd g_real = refit_labels(s.active.y, s.active_predictions);
    if (converged(g_real, m)) return false;
    if (!s.switched && noise_guard_active() && config.refit_noise_floor > s.noise_reference) {
      refresh_training_predictions();
      return true;
    }
    ResampleResult res = do_resample(s.active.X, g_real, m, s.model);
    last_noise_modulation = res.noise_modulation;
    s.noise_reference = res.noise_modulation;
    const bool rejected = !all_finite(res.X, res.y) ||
                          (noise_guard_active() && config.refit_noise_floor > res.noise_modulation);
    if (rejected) {
      if (s.switched) {
        s.train.rows_in_active = false;
        s.train.predictions = predict_from_trees(s.train.X, -1);
      } else {
        refresh_training_predictions();
      }
      return true;
    }
    const Eigen::VectorXd gradients = res.y;
    s.train.take(std::move(res));
    refresh_training_predictions();
    s.train.y = targets_from_gradients(gradients, s.train.predictions);
    s.rebin = true;
    return true;
  };

  // Step 1: the first resampling, on the targets themselves.
  {
    ResampleResult res = do_resample(s.active.X, s.active.y, 0, s.model);
    n_init_reduced = static_cast<int32_t>(res.reduced_indices.size());
    init_noise_modulation = res.noise_modulation;
    last_noise_modulation = res.noise_modulation;
    s.noise_reference = res.noise_modulation;
    s.train.take(std::move(res));
  }
  base_score = initial_prediction(s.train.y);
  s.train.predictions = Eigen::VectorXd::Constant(s.train.X.rows(), base_score);
  s.active_predictions = Eigen::VectorXd::Constant(s.active.X.rows(), base_score);
  s.small = config.auto_expand && config.min_train_samples > blocks.block_size;

  Eigen::VectorXi leaf_of_row;
  for (int r = 0; r < config.n_rounds; ++r) {
    Eigen::VectorXd g = pseudo_residuals(s.train.y, s.train.predictions);
    sanitize_residuals(g);
    if (s.rebin) {
      rebuild_training_codes();
      s.rebin = false;
    }
    WeakLearner learner = grow_tree(s.train.X, s.train.X_binned, g, r, leaf_of_row);
    set_leaf_values(learner, leaf_of_row, s.train.y, s.train.predictions);
    add_leaf_outputs(learner, leaf_of_row, s.train.predictions);
    add_tree_outputs(learner, s.active.X, s.active_predictions);
    trees.push_back(std::move(learner));

    const int m = r + 1;
    report_progress(m, s.train.X.rows(), false);
    if (m == config.n_rounds) break;
    if (config.refit_interval > 0 && m % config.refit_interval == 0) {
      if (!refit_point(m)) break;
      report_progress(m, s.train.X.rows(), true);
    }
  }

  // Finish: keep the geometry model of the last resampling for the queries.
  is_fitted = true;
  if (s.model && s.model->fitted) {
    geometry = s.model;
    X_z = s.model->X_z;
    partition_ids = s.model->partition_ids;
    train_predictions = predict_from_trees(X, -1);
  }
}

}  // namespace tessel
