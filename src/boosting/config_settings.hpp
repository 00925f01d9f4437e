// Every engine setting, declared once. The rows are expanded into the
// TesselConfig struct, its range checks, the saved format's field list (in row
// order: reordering rows changes the bytes of saved models), the Python binding
// and, through it, the estimators' parameter constraints, docstrings and stub.
//
// X(type, name, default, valid range, binding position, one-line doc)
//
// Bounds that guard the engine rather than state a meaning: max_depth stops at
// 29 because a tree's leaf budget, 2 << max_depth, is a 32-bit int; a learning
// rate above 1000 could carry predictions out of the double range in one round;
// y_weight is held in single precision; pos_class_weight scales residuals and
// stays within the magnitude accepted in data. NaN is accepted where it has a
// meaning: an automatic bandwidth, a y_weight that blends nothing, a positive
// class whose residuals are zeroed.
//
// The binding position is the place of the property in the Python class, which
// predates this table; a new setting takes the next free number, and its row
// goes at the end of the table, so that saved models of older versions, which
// hold the rows before it, still read.
#pragma once

#include <cfloat>
#include <cstdint>
#include <string>

#include "boosting/setting_range.hpp"

// clang-format off
#define TESSEL_CONFIG_SETTINGS(X)                                                                  \
  X(int32_t, n_rounds, 1000, range::at_least(0), 0,                                      \
    "Number of boosting rounds: one tree per round, or one tree per class and round with three "   \
    "or more classes.")                                                                            \
  X(double, learning_rate, 0.2, range::above_up_to(0.0, 1000.0), 1,                                \
    "Shrinkage factor applied to every tree's output.")                                            \
  X(int32_t, max_depth, 3, range::between(1, 29), 2,                                               \
    "Depth limit of each boosting tree.")                                                          \
  X(int32_t, min_samples_leaf, 5, range::at_least(1), 3,                                 \
    "Minimum number of rows per leaf of each boosting tree. Rows are counted whatever their "      \
    "``sample_weight``, and rows of weight 0 are left out before training, so they count for "    \
    "nothing.")                                                                                    \
  X(double, reduce_ratio, 0.7, range::between(0.0, 1.0), 4,                                       \
    "Base share of the real rows kept at each resampling; raised for noisy labels.")               \
  X(double, expand_ratio, 0.0, range::any(), 5,                                                   \
    "Synthetic rows per real row at each resampling; 0 leaves expansion to ``auto_expand``, "      \
    "and a negative ratio draws none at all.")                                                     \
  X(double, y_weight, 0.2, range::between_or_nan(0.0, FLT_MAX), 6,                                 \
    "Weight of the labels when the geometry model is refitted (held in single precision).")        \
  X(bool, adaptive_y_weight, true, range::any(), 19,                                               \
    "Scale ``y_weight`` at each refit by the absolute correlation between the labels and the "     \
    "geometry target, recording ``rho_trace_`` and ``yw_eff_trace_``.")                            \
  X(int32_t, refit_interval, 20, range::any(), 7,                                                  \
    "Rounds between two refits of the geometry model; 0 or less never refits.")                    \
  X(bool, auto_noise, true, range::any(), 8,                                                       \
    "Estimate the noise modulation at each resampling.")                                           \
  X(bool, noise_guard, true, range::any(), 9,                                                      \
    "On small data, skip or reject refits whose noise modulation is below "                        \
    "``refit_noise_floor``.")                                                                      \
  X(double, refit_noise_floor, 0.05, range::any(), 10,                                             \
    "Noise-modulation floor of ``noise_guard``.")                                                  \
  X(bool, auto_expand, true, range::any(), 11,                                                     \
    "Expand small data with synthetic rows automatically.")                                        \
  X(int32_t, min_train_samples, 5000, range::any(), 12,                                            \
    "Row count below which data counts as small.")                                                 \
  X(double, bandwidth, -1.0, range::any_or_nan(), 13,                                              \
    "Bandwidth of the synthetic-row generators; 0 or less chooses it automatically.")              \
  X(bool, selective_target, false, range::any(), 23,                                               \
    "Replace the geometry target by the selective target at refits.")                              \
  X(int32_t, selective_k_pairs, -1, range::any(), 24,                                              \
    "Pair-count argument of the selective target; 0 or less chooses it from the feature count.")   \
  X(int32_t, d_geom_threshold, 0, range::any(), 25,                                                \
    "When positive and the number of features is at most this value, the estimators grow their "   \
    "trees on the raw rows (the plain path), with no resampling. The fit then ends by fitting one geometry model on the training rows against "    \
    "the final ensemble's residuals, as a refit of the geometry path would see them (on a "        \
    "seeded sample of 5 000 rows when there are more), and keeps its whitening and partition "     \
    "tree for ``transform`` and ``apply``; no tree uses it. That adds at most about 3 % to a "     \
    "1 000-round fit of 1 000 to 100 000 rows of 10 to 40 features, and 4 to 30 % to a "           \
    "100-round fit (``bench/results/plain_geometry.md``).")                                        \
  X(double, residual_correct_lambda, 0.0, range::any(), 26,                                        \
    "Shrinkage of the per-partition correction of synthetic labels at refits; 0 or less "          \
    "switches it off.")                                                                            \
  X(bool, blend_cross_term, false, range::any(), 20,                                               \
    "Cross-term switch of the geometry model.")                                                    \
  X(bool, syn_partition_correct, false, range::any(), 21,                                          \
    "Shift synthetic labels so that each partition keeps the mean label of its real rows.")        \
  X(double, y_geom_coupling, 0.0, range::any(), 22,                                                \
    "Mix of the geometry target into the refit labels; 0 or less switches it off.")                \
  X(int32_t, zelm_min_samples_leaf, -1, range::any(), 14,                                          \
    "Minimum partition size of the geometry model; 0 or less uses its default.")                   \
  X(int32_t, zelm_n_partitions, -1, range::any(), 15,                                              \
    "Partition count of the geometry model; 0 or less uses its default with automatic tuning.")    \
  X(int32_t, n_bins, 64, range::between(2, 256), 16,                                               \
    "Number of bins of the feature binner of the boosting trees: a column with at most this "      \
    "many distinct values gets a bin per value, one with more is cut at quantiles; splits fall "   \
    "halfway between neighbouring training values. A column with missing values gets at most "     \
    "255 bins besides the one of its missing values.")                                             \
  X(std::string, partitioner, "zelm",                                                              \
    range::names("zelm|marn|fastzelm fastmarn|pyramid_marn"), 27,                                  \
    "Geometry target of the partitioner.")                                                         \
  X(std::string, reduce_method, "variance",                                                        \
    range::names("variance variance_ordered VarianceOrdered|centroid_fps CentroidFPS|"             \
                 "medoid_fps MedoidFPS|stratified Stratified|orthant_stratified"), 28,             \
    "Method that selects the real rows kept in each partition; \"orthant_stratified\" selects "    \
    "over all rows at once.")                                                                      \
  X(std::string, generation_strategy, "epanechnikov",                                              \
    range::names("epanechnikov Epanechnikov|multivariate_kde MultivariateKDE|"                     \
                 "bootstrap BootstrapNoise|copula UnivariateCopula|simplex_mixup SimplexMixup|"    \
                 "laplace Laplace|auto Auto"), 29,                                                 \
    "Generator of the synthetic rows; \"auto\" picks one of the others from the data.")            \
  X(bool, adaptive_reduce_ratio, false, range::any(), 30,                                          \
    "Keep more rows when the labels are heavy-tailed.")                                            \
  X(int32_t, sample_block_n, -1, range::any(), 31,                                                 \
    "When positive and below the number of samples, train on shuffled blocks of this many rows, "  \
    "moving to the next block at each refit.")                                                     \
  X(bool, leave_last_block_out, false, range::any(), 32,                                           \
    "Use one block fewer per pass over the blocks.")                                               \
  X(std::string, loss, "squared_error",                                                            \
    range::names("squared_error|absolute_error|quantile|huber|poisson|gamma|tweedie"), 33,         \
    "Regression loss. \"absolute_error\" grows the trees on the signs of the residuals, each "     \
    "leaf the median residual of its rows; \"quantile\" likewise, each leaf the ``quantile``-"     \
    "quantile of them; "                                                                           \
    "\"huber\" is squared error within a threshold, the ``alpha``-quantile of the absolute "        \
    "residuals of each round, and absolute error beyond it. \"poisson\", \"gamma\" and "            \
    "\"tweedie\" (variance power ``power``) model the log of the mean: ``predict`` returns the "    \
    "mean, y must be >= 0 with a positive sum (> 0 for \"gamma\"), and their leaves always take "  \
    "Newton steps. Not read by the classifier.")                                                   \
  X(double, convergence_tol, 0.0, range::any(), 34,                                                \
    "Early-stopping tolerance on the relative decrease of the mean gradient size between "         \
    "refits; 0 or less switches it off.")                                                          \
  X(double, pos_class_weight, 1.0, range::between_or_nan(0.0, 1e100), 35,                          \
    "Weight of the residuals of the positive class with two classes. Not read by the regressor "   \
    "or with three or more classes.")                                                              \
  X(int32_t, random_state, 42, range::any(), 17,                                                   \
    "Seed of every random stream of the engine.")                                                  \
  X(bool, variance_weighted, true, range::any(), 18,                                               \
    "Flag handed to the reduction and expansion of the geometry model.")                       \
  X(std::string, leaf_values, "newton", range::names("newton|gradient"), 36,                       \
    "What a leaf of the classifiers' trees holds: \"newton\", the Newton step "                    \
    "sum(g) / (sum(h) + ``l2_regularization``) of its rows' log-loss gradients g and hessians "    \
    "h, with the trees' splits scored by the same second-order gain; or \"gradient\", the mean "   \
    "of the gradients, a step that shrinks with the hessian (about 1 / K of a Newton step with "  \
    "K classes). The regressor's leaves are the same either way: the log-link losses always "      \
    "take Newton steps.")                                                                          \
  X(double, l2_regularization, 3.0, range::at_least(0.0), 37,                                     \
    "L2 penalty on the leaf values, counted in rows of the mean sample weight: added to every "   \
    "hessian sum of a leaf value and of a split's gain (to the weight of the rows for squared "   \
    "error), and a split that gains nothing under it is not made. The leaves of "                 \
    "``absolute_error``, ``quantile`` and ``huber``, medians and quantiles of residuals, do not "  \
    "read it.")                                                                                    \
  X(double, min_hessian_in_leaf, 1e-3, range::at_least(0.0), 38,                                  \
    "Smallest sum of hessians a leaf may hold, counted in rows of the mean sample weight (the "    \
    "regressor's hessians are 1): a split that leaves less on a side is not made, so "          \
    "leaves of rows that are already near certain stop growing.")                                 \
  X(std::string, importance_type, "gain", range::names("gain|split"), 39,                          \
    "What ``feature_importances_`` measures: \"gain\", each feature's share of the total split "   \
    "gain of every tree (of every class), or \"split\", its share of the splits. Changes no "       \
    "tree.")                                                                                       \
  X(bool, keep_training_data, false, range::any(), 40,                                             \
    "Keep the state a fit leaves about its training rows and its traces (``X_z_``, "               \
    "``partition_ids_``, ``train_predictions_``, ``train_score_``, ``validation_score_``, "        \
    "``rho_trace_`` and ``yw_eff_trace_``) in pickles and saved models. "                          \
    "By default they are kept only on the fitted estimator itself: a saved model then holds what " \
    "predictions, ``transform`` and ``apply`` read, none of the training rows, and its size does " \
    "not grow with them, and those attributes of the loaded model raise AttributeError.")          \
  X(double, quantile, 0.5, range::strictly_between(0.0, 1.0), 41,                                 \
    "The quantile that ``loss=\"quantile\"`` predicts. Not read by the other losses.")            \
  X(double, alpha, 0.9, range::strictly_between(0.0, 1.0), 42,                                    \
    "Quantile of the absolute residuals that sets the threshold of ``loss=\"huber\"`` in every "   \
    "round, so that it moves with the units of y. Not read by the other losses.")                 \
  X(double, power, 1.5, range::between(1.0, 2.0), 43,                                             \
    "Variance power of ``loss=\"tweedie\"``: 1 is the Poisson loss, 2 the gamma loss, and a "      \
    "power between them a compound Poisson-gamma one. Not read by the other losses.")              \
  X(double, bagging_temperature, 0.0, range::between(0.0, 10.0), 44,                              \
    "Bayesian bootstrap of the training rows: each tree grows on its rows weighed by "           \
    "(-log u)^t / Gamma(t + 1) times their sample weight, u uniform and drawn anew every round "   \
    "from ``random_state``. 0 weighs every row as given; larger values vary the weights more "    \
    "(1: exponential weights, of mean 1).")                                                      \
  X(bool, shrink_synthetic_labels, false, range::any(), 45,                                        \
    "Shrink the neighbour labels of the synthetic rows towards the model's prediction by the "     \
    "noise modulation m of each resampling: a label keeps the share m of its distance from the "   \
    "prediction (the kept rows' mean label at the first resampling). Without ``auto_noise`` m is " \
    "1 and nothing changes.")
// clang-format on
