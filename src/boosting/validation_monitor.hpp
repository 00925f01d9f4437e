// tessel::ValidationMonitor: early stopping on held-out rows. It keeps the raw
// scores of the validation rows current by adding each new tree's outputs as
// the tree is kept (never predicting them again from scratch), records the
// loss after every round, and says when a fit should stop. The one training
// loop drives it for every engine, with or without resampling.
//
// Scores are negative losses, so higher is better; entry 0 is the start value.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "tree/partition_tree.hpp"

namespace tessel {

// What a fit is asked to stop on. Without validation rows (X has no rows) the
// loss of the training rows is watched instead.
struct EarlyStopping {
  bool enabled = false;
  Eigen::MatrixXd X;
  Eigen::MatrixXd Y;  // one column per output, as the engine's targets
  // One weight per validation row for a weighted mean loss; empty for a plain mean.
  Eigen::VectorXd weights;
  int32_t n_iter_no_change = 10;
  double tol = 1e-7;
};

// True when none of the last n_iter_no_change scores beats, by more than tol,
// the score n_iter_no_change rounds before them. Fewer than n_iter_no_change + 1
// scores never stop. A NaN score is no improvement.
bool no_recent_improvement(const std::vector<double>& scores, int n_iter_no_change, double tol);

// Number of rounds whose score is highest; ties keep the fewest rounds.
int best_round(const std::vector<double>& scores);

class ValidationMonitor {
 public:
  // Mean loss of raw scores (one column per output) against targets Y, weighted
  // by one weight per row (empty: a plain mean).
  using Loss = std::function<double(const Eigen::Ref<const Eigen::MatrixXd>& Y,
                                    const Eigen::Ref<const Eigen::MatrixXd>& scores,
                                    const Eigen::VectorXd& weights)>;

  // A score of raw scores (one column per output) of the training rows
  // (validation false) or of the validation rows, higher is better: what a
  // caller's own metric says of them.
  using Scorer = std::function<double(bool validation, const Eigen::MatrixXd& scores)>;

  // Keeps a reference to stopping, which must outlive the monitor.
  ValidationMonitor(const EarlyStopping& stopping, Loss loss);

  // Records scorer's scores in place of the negative loss (empty: the loss).
  void score_with(Scorer scorer) { scorer_ = std::move(scorer); }

  bool active() const { return stopping_.enabled; }
  bool has_validation_rows() const { return stopping_.X.rows() > 0; }
  const Eigen::MatrixXd& X() const { return stopping_.X; }

  // Records the scores of the start values; train_Y/train_scores are the
  // training rows' targets and running scores, train_weights their weights
  // (empty when unweighted).
  void start(const Eigen::RowVectorXd& start_scores,
             const Eigen::Ref<const Eigen::MatrixXd>& train_Y,
             const Eigen::Ref<const Eigen::MatrixXd>& train_scores,
             const Eigen::VectorXd& train_weights);
  // Adds the outputs of output k's new tree, scaled by learning_rate, to the
  // validation scores.
  void add_tree(int k, const zelm::PartitionTree& tree, double learning_rate);
  // Records the scores after a round; true when the fit should stop.
  bool end_round(const Eigen::Ref<const Eigen::MatrixXd>& train_Y,
                 const Eigen::Ref<const Eigen::MatrixXd>& train_scores,
                 const Eigen::VectorXd& train_weights);
  // Rounds to keep once training ends: the best round of the watched scores.
  int rounds_to_keep() const;
  // Loss of the last round on the watched rows (NaN when inactive).
  double last_loss() const;

  std::vector<double> train_score;
  std::vector<double> validation_score;

 private:
  void record(const Eigen::Ref<const Eigen::MatrixXd>& train_Y,
              const Eigen::Ref<const Eigen::MatrixXd>& train_scores,
              const Eigen::VectorXd& train_weights);
  const std::vector<double>& watched() const;

  const EarlyStopping& stopping_;
  Loss loss_;
  Scorer scorer_;
  Eigen::MatrixXd scores_;
  Eigen::VectorXd validation_weights_;  // stopping_.weights as relative_weights gives them
};

}  // namespace tessel
