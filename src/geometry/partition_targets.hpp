// Geometry targets of the partition tree: one value per row of a whitened matrix Z that
// measures how strongly the row takes part in feature interactions. Every result is a
// z-score with the population deviation, and a deviation that is negligible next to the
// values' largest magnitude counts as 1, so a constant quantity comes out as (near) zeros
// rather than NaN, whatever its units.
#pragma once

#include <Eigen/Core>

namespace zelm {

// (v - mean) / sd, population sd; sd <= 1e-9 * max|v| is replaced by 1.
Eigen::VectorXd zscore(const Eigen::Ref<const Eigen::VectorXd>& v);

// zscore of the sum over all column pairs a < b of zscore(Z_a * Z_b).
Eigen::VectorXd compute_pairwise_target(const Eigen::Ref<const Eigen::MatrixXd>& Z);

// zscore of the row sums.
Eigen::VectorXd compute_sum_target(const Eigen::Ref<const Eigen::MatrixXd>& Z);

// zscore of the sum over column pairs of |Z_a * Z_b|, computed in O(n d).
Eigen::VectorXd compute_marn_target(const Eigen::Ref<const Eigen::MatrixXd>& Z);

// zscore of |row sum| - (sum of absolute values); zero for rows of one sign.
Eigen::VectorXd compute_pyramid_target(const Eigen::Ref<const Eigen::MatrixXd>& Z);

// zscore of (1 - w) zscore(t) + w zscore(|y' - median y'|), y' being y min-max normalised
// (all zeros when y's range is at most 1e-9 * max|y|),
// plus w times the z-scored product of the two parts when blend_cross_term is set.
// Throws std::invalid_argument when t and y differ in length.
Eigen::VectorXd blend_target(const Eigen::Ref<const Eigen::VectorXd>& t,
                             const Eigen::Ref<const Eigen::VectorXd>& y, double w,
                             bool blend_cross_term);

// The pairwise target restricted to the k pairs whose standardised product correlates
// most with y (k < 1 picks a default from d). Ties never enter the kept set: a later pair
// must score strictly higher than the weakest kept one. Throws std::invalid_argument when
// y's length is not Z.rows().
Eigen::VectorXd compute_selective_target(const Eigen::Ref<const Eigen::MatrixXd>& Z,
                                         const Eigen::Ref<const Eigen::VectorXd>& y, int k);

}  // namespace zelm
