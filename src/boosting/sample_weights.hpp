// Row weights of a fit. Only their ratios matter: a fit scales them by a power
// of two (exactly) so that the largest lies in [0.5, 1), and weights that are
// all equal train exactly as no weights at all (an empty vector stands for that
// everywhere). A row of weight 0 is dropped before anything else sees it, so it
// changes nothing, not even the binning.
#pragma once

#include <Eigen/Dense>

namespace tessel {

// Throws std::invalid_argument unless w is empty or holds n finite,
// non-negative entries of which at least one is positive; `name` names the
// argument in the message.
void check_sample_weight(const Eigen::VectorXd& w, Eigen::Index n, const char* name);

// True when some entry of w is 0.
bool has_zero_weight(const Eigen::VectorXd& w);

// Indices of the rows whose weight is positive, in order.
Eigen::VectorXi positive_rows(const Eigen::VectorXd& w);

// The weights a fit trains with: empty when w is empty or every entry equals
// the first, otherwise w times the power of two that brings its largest entry
// into [0.5, 1), so that no sum of weights or of weighted values can overflow.
Eigen::VectorXd relative_weights(const Eigen::VectorXd& w);

// Mean of values weighted by w, or the plain mean when w is empty, summed in
// row order either way. Empty values give 0.
double weighted_mean(const Eigen::Ref<const Eigen::VectorXd>& values, const Eigen::VectorXd& w);

// The upper weighted median: the smallest value whose cumulative weight, in
// ascending order of the values, exceeds half the total. With unit weights it
// is the element at position n / 2 of the sorted values. Requires n >= 1.
double weighted_upper_median(const Eigen::VectorXd& values, const Eigen::VectorXd& w);

}  // namespace tessel
