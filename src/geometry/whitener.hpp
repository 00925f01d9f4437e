// Per-column standardisation into z space and back: z = (x - mean) / scale.
// The scale is the population standard deviation (divisor n), so z does not depend on a
// column's units. A column whose training values are all equal is constant: mean is that
// value and scale 1.0, so it maps to exactly 0, and the inverse map gives back exactly
// that value whatever z it is handed (synthetic rows drawn in z space with noise in every
// column must not invent a spread the data never had). Rows may carry weights, which
// count as repetitions: a row of weight k moves the mean and the spread as k copies of
// it would (the divisor is the total weight).
//
// A column of the categorical mask holds category codes, which have no distance
// between them: it maps to 0 in z space, so it moves no distance, partition or
// selection there, and the inverse map passes its values through, so that codes
// drawn in z space come back as codes.
#pragma once

#include <Eigen/Core>
#include <vector>

namespace zelm {

class Whitener {
 public:
  Eigen::VectorXd mean;
  Eigen::VectorXd scale;
  std::vector<bool> cat_mask;  // per column; empty reads as all false
  std::vector<bool> constant;  // per column; empty reads as all false
  bool fitted = false;

  // Throws std::invalid_argument when the mask length is not X.cols(), or when weights
  // is neither empty (unit weights) nor one positive weight per row; the previous state
  // is then left as it was.
  Whitener& fit(const Eigen::Ref<const Eigen::MatrixXd>& X, const std::vector<bool>& mask,
                const Eigen::VectorXd& weights = Eigen::VectorXd());

  // Both maps throw std::runtime_error before fit and std::invalid_argument for a column
  // count other than the fitted one.
  Eigen::MatrixXd transform(const Eigen::Ref<const Eigen::MatrixXd>& X) const;
  Eigen::MatrixXd inverse_transform(const Eigen::Ref<const Eigen::MatrixXd>& Z) const;
};

}  // namespace zelm
