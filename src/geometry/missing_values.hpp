// Missing values (NaN) before the geometry steps, which need complete rows:
// each hole is filled with its column's median over the training rows. The
// median, unlike the mean, is not dragged by skewed columns or outliers and is
// a value the column can take. A column with no present value at all fills
// with 0, which whitens to a constant column.
#pragma once

#include <Eigen/Dense>

namespace zelm {

// Median of the present values of every column (the mean of the two middle
// values for an even count); 0 where a column has none. With weights (one
// positive weight per row; empty for unit weights) a row counts as that many
// repetitions of itself: the middle values are those where the cumulative
// weight reaches half the column's total.
Eigen::VectorXd column_medians(const Eigen::Ref<const Eigen::MatrixXd>& X,
                               const Eigen::VectorXd& weights = Eigen::VectorXd());

// X with every NaN of column j replaced by fill[j].
Eigen::MatrixXd fill_missing(const Eigen::Ref<const Eigen::MatrixXd>& X,
                             const Eigen::VectorXd& fill);

}  // namespace zelm
