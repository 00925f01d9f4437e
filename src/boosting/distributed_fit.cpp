/*
 * Fits a boosted model whose rows stay in separate blocks, with the engine holding only a sample
 * of them. start_block_fit must run first: it cuts the bins and fills feature_indices and
 * bin_edges, which the later tree building reads. block_codes and block_gradients then serve a
 * single block and leave the engine unchanged. finish_block_fit turns the grown node lists into
 * ordinary trees, installs them, and fits the geometry on the sample.
 */
#include "boosting/distributed_fit.hpp"

#include <numeric>
#include <stdexcept>
#include <utility>

namespace tessel {

void start_block_fit(TesselBase& engine, const Eigen::MatrixXd& X_sample,
                     const Eigen::VectorXd& w_sample, int32_t n_train, double row_weight_unit) {
  if (X_sample.rows() < 1) throw std::invalid_argument("the sample of rows is empty");
  if (w_sample.size() != 0 && w_sample.size() != X_sample.rows()) {
    throw std::invalid_argument("the sample's weights do not match its rows");
  }
  engine.trees.clear();
  // A negative n_rounds is raised to 0 first, because cast to size_t it would become an enormous
  // reservation.
  engine.trees.reserve(static_cast<std::size_t>(std::max(0, engine.config.n_rounds)));
  // -1 stands for no convergence; record_convergence stores a round here once the tolerance is
  // met.
  engine.convergence_round = -1;
  engine.rho_trace.clear();
  engine.yw_eff_trace.clear();
  engine.convergence_trace.clear();
  engine.train_score.clear();
  engine.validation_score.clear();
  engine.n_train = n_train;
  engine.row_weight_unit = row_weight_unit;
  engine.categorical_features.clear();
  // The counts are emptied before the binner is fitted, at the point where bin_features sets them,
  // so none are left from an earlier fit with categorical columns.
  engine.binner.category_counts.clear();
  engine.binner.fit(X_sample, engine.config.n_bins, w_sample, engine.n_threads);
  engine.bin_edges = engine.binner.edges;
  engine.feature_indices.resize(static_cast<std::size_t>(X_sample.cols()));
  std::iota(engine.feature_indices.begin(), engine.feature_indices.end(), 0);
  // The engine holds no coded rows in this kind of fit; codes of an earlier fit would describe
  // other rows.
  engine.X_binned.resize(0, 0);
}

zelm::BinnedMatrix block_codes(const std::vector<Eigen::VectorXd>& edges,
                               const Eigen::MatrixXd& X) {
  if (X.cols() != static_cast<Eigen::Index>(edges.size())) {
    throw std::invalid_argument("the block has " + std::to_string(X.cols()) +
                                " columns but the bins were cut on " +
                                std::to_string(edges.size()));
  }
  // Coding reads the cuts alone (and category counts, which this fit has none of).
  zelm::Binner binner;
  binner.edges = edges;
  binner.is_binary.assign(edges.size(), false);
  // The cuts were assigned by hand rather than by fit(), so the binner has to be marked as fitted
  // here.
  binner.fitted = true;
  return binner.transform(X, 1);
}

// With hessians that are all 1 the Newton step sum(g) / sum(h) is the plain mean of the gradients,
// so such a loss needs no hessian vector even when "newton" is configured.
bool takes_newton_steps(const TesselBase& engine) {
  const std::shared_ptr<const Loss> loss = engine.loss();
  return (engine.config.leaf_values == "newton" || loss->newton_only()) && !loss->unit_hessians();
}

bool keeps_tree_leaves(const TesselBase& engine) { return !engine.loss()->needs_rows_together(); }

BlockGradients block_gradients(const SingleOutputEngine& engine, const Eigen::VectorXd& y,
                               const Eigen::VectorXd& raw, const Eigen::VectorXd& w) {
  if (raw.size() != y.size() || (w.size() != 0 && w.size() != y.size())) {
    throw std::invalid_argument("targets, raw scores and weights of a block differ in length");
  }
  const std::shared_ptr<const Loss> loss = engine.loss();
  const Eigen::MatrixXd Y = y;
  const Eigen::MatrixXd S = raw;
  BlockGradients out;
  out.gradients = loss->weighted_pseudo_residuals(0, Y, S, w);
  // The weights go into the gradients above but not into this call, so the hessians come back
  // unweighted. Without Newton steps the vector stays at size 0, which is how a caller can tell.
  if (takes_newton_steps(engine)) out.hessians = loss->hessians(0, Y, S);
  return out;
}

namespace {

zelm::PartitionTree tree_of_nodes(const TesselBase& engine, std::vector<zelm::TreeNode> nodes) {
  const int n_columns = static_cast<int>(engine.feature_indices.size());
  const int n_nodes = static_cast<int>(nodes.size());
  if (n_nodes == 0) throw std::invalid_argument("a tree without nodes");
  zelm::PartitionTree tree;
  tree.feature_importances.assign(static_cast<std::size_t>(n_columns), 0.0);
  double total_gain = 0.0;
  for (int i = 0; i < n_nodes; ++i) {
    const zelm::TreeNode& node = nodes[static_cast<std::size_t>(i)];
    if (node.is_leaf) {
      ++tree.n_leaves;
      continue;
    }
    // Children must come after their parent and lie side by side, so a walk from the root moves
    // forward and ends. In a tree of 3 nodes, a root with left 1 and right 2 passes; left 0 would
    // loop back to the root and is refused.
    if (node.feature < 0 || node.feature >= n_columns || node.left <= i ||
        node.right != node.left + 1 || node.right >= n_nodes) {
      throw std::invalid_argument("a tree's split node " + std::to_string(i) +
                                  " has a bad column or children");
    }
    tree.feature_importances[static_cast<std::size_t>(node.feature)] += node.gain;
    total_gain += node.gain;
  }
  // As a grown tree's: each column's share of the tree's total gain.
  if (total_gain > 0.0) {
    // Gains of 3 on column 0 and 1 on column 2 become shares 0.75 and 0.25. A tree that is a
    // single leaf has no gain and keeps its zeros.
    for (double& g : tree.feature_importances) g /= total_gain;
  }
  tree.nodes = std::move(nodes);
  tree.n_features = n_columns;
  tree.fitted = true;
  tree.bin_edges = engine.bin_edges;
  tree.bin_edges_features = engine.feature_indices;
  tree.n_bins = engine.config.n_bins;
  tree.bin_edges_ready = true;
  return tree;
}

}  // namespace

void finish_block_fit(SingleOutputEngine& engine, double start_score,
                      std::vector<std::vector<zelm::TreeNode>> trees,
                      const Eigen::MatrixXd& X_sample, const Eigen::VectorXd& y_sample,
                      const Eigen::VectorXd& w_sample, std::vector<double> train_score,
                      std::vector<double> validation_score) {
  // The learners are built apart from the engine, so a malformed tree throws before any of the
  // engine's fields change.
  std::vector<TesselBase::WeakLearner> learners;
  learners.reserve(trees.size());
  for (std::vector<zelm::TreeNode>& nodes : trees) {
    TesselBase::WeakLearner learner;
    learner.tree = tree_of_nodes(engine, std::move(nodes));
    learner.features = engine.feature_indices;
    learner.learning_rate = engine.config.learning_rate;
    learners.push_back(std::move(learner));
  }
  engine.base_score = start_score;
  engine.trees = std::move(learners);
  engine.train_score = std::move(train_score);
  engine.validation_score = std::move(validation_score);
  // Set before predict_raw below, which throws on an engine that is not fitted.
  engine.is_fitted = true;
  engine.has_training_data = true;
  // Needs the new trees in place, since the cached forest is tied to their address and count;
  // predict_raw then reads that cache.
  engine.rebuild_forests();
  // The refit labels of the final ensemble on the sample, as a plain-path fit
  // gives its geometry the labels of its rows.
  const std::shared_ptr<const Loss> loss = engine.loss();
  const Eigen::MatrixXd S = engine.predict_raw(X_sample, engine.n_threads);
  const Eigen::MatrixXd Y = y_sample;
  const Eigen::MatrixXd values = loss->refit_values(Y, S);
  engine.fit_plain_path_geometry(X_sample, loss->resample_labels(values), w_sample);
}

}  // namespace tessel
