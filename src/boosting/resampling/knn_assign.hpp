// Labels for synthetic rows by inverse-distance weighting over their three
// nearest reference rows (ties go to the smaller reference index). Beyond 5000
// reference rows a fixed subset is searched, drawn by an MMIX stream seeded
// from the row count alone, so equal-sized reference sets give the same subset.
#pragma once

#include <Eigen/Dense>

namespace tessel {

using RowMajorMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Label of every row of Q from the rows of R and their labels y_R. Queries are
// taken in blocks whose squared distances go to `scratch`, which keeps its
// storage between calls; a caller labelling many sets reuses one scratch.
// With n_threads > 1 runs of blocks go to other threads, each with a scratch
// of its own; every block is computed as it would be alone, so the labels are
// the same bits at any count.
// Throws std::invalid_argument when R is empty or the shapes disagree.
Eigen::VectorXd knn_labels(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R,
                           const Eigen::VectorXd& y_R, RowMajorMatrixXd& scratch,
                           int n_threads = 1);

// The same for every column of Y_R at once: the neighbours and their weights are
// found once, and column c of the result equals knn_labels with y_R = Y_R.col(c).
Eigen::MatrixXd knn_label_columns(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R,
                                  const Eigen::MatrixXd& Y_R, RowMajorMatrixXd& scratch,
                                  int n_threads = 1);

// Labels and weights of the rows of Q from reference rows weighted by w_R
// (positive): a neighbour counts by its inverse distance times its weight, so
// a label is the weighted mean of the neighbours' labels, and a query's weight
// is the inverse-distance mean of its neighbours' weights (a synthetic row
// stands for as much as the real rows around it).
struct WeightedLabels {
  Eigen::VectorXd labels;
  Eigen::VectorXd weights;
};
WeightedLabels knn_weighted_labels(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R,
                                   const Eigen::VectorXd& y_R, const Eigen::VectorXd& w_R,
                                   RowMajorMatrixXd& scratch, int n_threads = 1);

}  // namespace tessel
