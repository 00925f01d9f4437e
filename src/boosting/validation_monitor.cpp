/*
 * Keeps one score history for the training rows and, when there are validation rows, a second for
 * those. A fit calls start once, then add_tree for each new tree and end_round after the round's
 * last tree, since end_round scores the running validation scores as they stand. Stopping, the
 * choice of rounds and the reported loss all read the same history, picked by watched.
 */
#include "boosting/validation_monitor.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "boosting/config_checks.hpp"
#include "boosting/sample_weights.hpp"
#include "tree/flat_forest.hpp"

namespace tessel {

bool no_recent_improvement(const std::vector<double>& scores, int n_iter_no_change, double tol) {
  const std::size_t reference_position = static_cast<std::size_t>(n_iter_no_change) + 1;
  if (n_iter_no_change < 1 || scores.size() < reference_position) return false;
  // The reference is the score n_iter_no_change rounds back, not the best so
  // far: a slow steady gain keeps training even after an earlier peak.
  const double reference = scores[scores.size() - reference_position] + tol;
  // With n_iter_no_change 2, tol 0.01 and scores -0.50, -0.495, -0.492, the bar is -0.49; neither
  // later score passes it, so training stops.
  for (std::size_t i = scores.size() - reference_position + 1; i < scores.size(); ++i) {
    if (scores[i] > reference) return false;
  }
  return true;
}

int best_round(const std::vector<double>& scores) {
  int best = 0;
  for (std::size_t i = 1; i < scores.size(); ++i) {
    // Strictly greater: a tie keeps the smaller ensemble; NaN never wins.
    if (scores[i] > scores[static_cast<std::size_t>(best)] ||
        std::isnan(scores[static_cast<std::size_t>(best)])) {
      best = static_cast<int>(i);
    }
  }
  // Entry 0 is scored before any tree, so the index is itself a count of rounds; an empty history
  // gives 0.
  return best;
}

ValidationMonitor::ValidationMonitor(const EarlyStopping& stopping, Loss loss)
    : stopping_(stopping), loss_(std::move(loss)) {}

void ValidationMonitor::start(const Eigen::RowVectorXd& start_scores,
                              const Eigen::Ref<const Eigen::MatrixXd>& train_Y,
                              const Eigen::Ref<const Eigen::MatrixXd>& train_scores,
                              const Eigen::VectorXd& train_weights) {
  if (!active()) return;
  train_score.clear();
  validation_score.clear();
  // Every validation row begins at the same start scores, one column per output.
  scores_ = start_scores.replicate(stopping_.X.rows(), 1);
  validation_weights_ = relative_weights(stopping_.weights);
  record(train_Y, train_scores, train_weights);
}

void ValidationMonitor::add_tree(int k, const zelm::PartitionTree& tree, double learning_rate) {
  if (!active() || !has_validation_rows()) return;
  FlatForest forest;
  forest.add(tree, learning_rate);
  forest.accumulate(stopping_.X, scores_.col(k));
}

bool ValidationMonitor::end_round(const Eigen::Ref<const Eigen::MatrixXd>& train_Y,
                                  const Eigen::Ref<const Eigen::MatrixXd>& train_scores,
                                  const Eigen::VectorXd& train_weights) {
  if (!active()) return false;
  // Recorded before the test, so the round just grown counts among the recent ones.
  record(train_Y, train_scores, train_weights);
  return no_recent_improvement(watched(), stopping_.n_iter_no_change, stopping_.tol);
}

int ValidationMonitor::rounds_to_keep() const { return best_round(watched()); }

double ValidationMonitor::last_loss() const {
  if (!active() || watched().empty()) return std::numeric_limits<double>::quiet_NaN();
  // Undoes the sign flip of record; with a scorer set, this is the negated metric rather than a
  // loss.
  return -watched().back();
}

void ValidationMonitor::record(const Eigen::Ref<const Eigen::MatrixXd>& train_Y,
                               const Eigen::Ref<const Eigen::MatrixXd>& train_scores,
                               const Eigen::VectorXd& train_weights) {
  // The scorer receives neither targets nor weights, so it must bring its own.
  if (scorer_) {
    train_score.push_back(scorer_(false, train_scores));
    if (has_validation_rows()) validation_score.push_back(scorer_(true, scores_));
    return;
  }
  train_score.push_back(-loss_(train_Y, train_scores, train_weights));
  if (has_validation_rows()) {
    validation_score.push_back(-loss_(stopping_.Y, scores_, validation_weights_));
  }
}

const std::vector<double>& ValidationMonitor::watched() const {
  return has_validation_rows() ? validation_score : train_score;
}

}  // namespace tessel
