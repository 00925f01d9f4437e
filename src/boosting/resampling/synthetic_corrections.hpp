// Per-partition corrections of synthetic labels after the kNN assignment.
// Both read the labels as assigned before changing any of them, so the order
// of the rows never matters.
#pragma once

#include <Eigen/Dense>
#include <vector>

namespace tessel {

// Shifts the synthetic labels of every partition that has both kept real rows
// and synthetic rows so that they share the real rows' mean.
void partition_mean_correction(const Eigen::VectorXd& y_real, const Eigen::VectorXi& real_ids,
                               const Eigen::VectorXi& synthetic_ids, Eigen::VectorXd& y_synthetic);
// The same with weighted means, real rows weighted by w_real and synthetic
// rows by w_synthetic.
void partition_mean_correction(const Eigen::VectorXd& y_real, const Eigen::VectorXi& real_ids,
                               const Eigen::VectorXd& w_real, const Eigen::VectorXi& synthetic_ids,
                               const Eigen::VectorXd& w_synthetic, Eigen::VectorXd& y_synthetic);

// One decision stump per partition of the training rows.
struct PartitionStump {
  bool present = false;
  int feature = -1;
  double threshold = 0.0;
  double left = 0.0;
  double right = 0.0;
};

// Fits a stump on every partition with at least six rows: splits leave three or
// more rows on each side, ties keep the lower feature and the smaller split,
// and both means shrink towards 0 by `lambda` pseudo-rows.
std::vector<PartitionStump> fit_partition_stumps(const Eigen::MatrixXd& Z, const Eigen::VectorXd& y,
                                                 const Eigen::VectorXi& partition_ids,
                                                 double lambda);

// Adds each synthetic row's stump value (rows of partitions without a stump keep theirs).
void apply_partition_stumps(const std::vector<PartitionStump>& stumps, const Eigen::MatrixXd& Z_S,
                            const Eigen::VectorXi& synthetic_ids, Eigen::VectorXd& y_synthetic);

}  // namespace tessel
