"""Constructor parameters of the estimators: their constraints and their engine config.

Every engine configuration field is a constructor parameter. scikit-learn checks each
parameter against `CONFIG_CONSTRAINTS` at fit; `engine_config` then copies the checked
values into a `TesselConfig`.
"""

import os
from numbers import Integral, Real

import numpy as np
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, RealNotInt, StrOptions

from tessel._tessel_cpp import TesselConfig

_INT32_MIN = int(np.iinfo(np.int32).min)
_INT32_MAX = int(np.iinfo(np.int32).max)

# The engine holds its integers in 32 bits: a wider value must be refused, not wrapped.
_INT32 = [Interval(Integral, _INT32_MIN, _INT32_MAX, closed="both")]
_FLOAT = [Interval(Real, None, None, closed="neither")]
_BOOL = ["boolean"]

# Names the engine accepts, aliases included. Its resampling step maps any other text to
# the default method without a word, so the estimators refuse it instead.
LOSSES = ("squared_error", "absolute_error")
PARTITIONERS = ("zelm", "marn", "fastzelm", "fastmarn", "pyramid_marn")
REDUCE_METHODS = (
    "variance", "variance_ordered", "VarianceOrdered",
    "centroid_fps", "CentroidFPS",
    "medoid_fps", "MedoidFPS",
    "stratified", "Stratified",
    # Only this spelling: the engine's resampling runs "OrthantStratified" as "variance".
    "orthant_stratified",
)  # fmt: skip
GENERATION_STRATEGIES = (
    "epanechnikov", "Epanechnikov",
    "multivariate_kde", "MultivariateKDE",
    "bootstrap", "BootstrapNoise",
    "copula", "UnivariateCopula",
    "simplex_mixup", "SimplexMixup",
    "laplace", "Laplace",
    "auto", "Auto",
)  # fmt: skip


def _names(names):
    # Set-like and ordered: an error message lists the names in the order written here,
    # the same in every run, where a set would follow the per-process string hash.
    return StrOptions(dict.fromkeys(names).keys())


# Engine configuration fields in declaration order.
CONFIG_CONSTRAINTS = {
    "n_rounds": [Interval(Integral, 0, _INT32_MAX, closed="both")],
    "learning_rate": _FLOAT,
    "max_depth": _INT32,
    "min_samples_leaf": _INT32,
    "reduce_ratio": _FLOAT,
    "expand_ratio": _FLOAT,
    "y_weight": _FLOAT,
    "adaptive_y_weight": _BOOL,
    "refit_interval": _INT32,
    "auto_noise": _BOOL,
    "noise_guard": _BOOL,
    "refit_noise_floor": _FLOAT,
    "auto_expand": _BOOL,
    "min_train_samples": _INT32,
    "bandwidth": _FLOAT,
    "selective_target": _BOOL,
    "selective_k_pairs": _INT32,
    "d_geom_threshold": _INT32,
    "residual_correct_lambda": _FLOAT,
    "blend_cross_term": _BOOL,
    "syn_partition_correct": _BOOL,
    "y_geom_coupling": _FLOAT,
    "zelm_min_samples_leaf": _INT32,
    "zelm_n_partitions": _INT32,
    "n_bins": _INT32,
    "partitioner": [_names(PARTITIONERS)],
    "reduce_method": [_names(REDUCE_METHODS)],
    "generation_strategy": [_names(GENERATION_STRATEGIES)],
    "adaptive_reduce_ratio": _BOOL,
    "sample_block_n": _INT32,
    "leave_last_block_out": _BOOL,
    "loss": [_names(LOSSES)],
    "convergence_tol": _FLOAT,
    "pos_class_weight": _FLOAT,
    # An int is the engine's seed itself, negative ones included; None or a generator
    # draws one at fit.
    "random_state": _INT32 + [np.random.RandomState, None],
    "variance_weighted": _BOOL,
}
CONFIG_NAMES = tuple(CONFIG_CONSTRAINTS)

# Early stopping on held-out rows, with scikit-learn's meanings. These settings are
# not engine configuration: they are handed to the engine's fit with the rows.
EARLY_STOPPING_CONSTRAINTS = {
    "early_stopping": [StrOptions({"auto"}), "boolean"],
    "scoring": [StrOptions({"loss"})],
    # A float is the share of the rows held out, an int their count; None watches the
    # training rows.
    "validation_fraction": [
        Interval(RealNotInt, 0, 1, closed="neither"),
        Interval(Integral, 1, None, closed="left"),
        None,
    ],
    "n_iter_no_change": [Interval(Integral, 1, _INT32_MAX, closed="both")],
    "tol": [Interval(Real, 0, None, closed="left")],
}
EARLY_STOPPING_NAMES = tuple(EARLY_STOPPING_CONSTRAINTS)

# "auto" turns early stopping on above this many rows (scikit-learn's threshold).
AUTO_EARLY_STOPPING_ROWS = 10_000

# Estimator defaults that differ from the engine's, chosen on the real-data suite
# (bench/real_suite.py, results in bench/results/suite.md) and checked on the
# benchmark's cross-validation: the regressor learns at 0.05 and takes the plain path
# from 1 000 training rows on; the classifier learns at 0.05 only with two classes and
# fewer than 300 training rows, and keeps the engine's 0.2 and the geometry path
# otherwise (lower rates lost on the 10-class tables and on larger two-class sets).
AUTO_LEARNING_RATE = 0.05
CLASSIFIER_LEARNING_RATE = 0.2
SMALL_CLASSIFIER_ROWS = 300
REGRESSOR_GEOMETRY_BELOW_ROWS = 1000

ESTIMATOR_CONSTRAINTS = {
    "geometry_below_rows": [Interval(Integral, 1, None, closed="left"), None],
}
ESTIMATOR_NAMES = tuple(ESTIMATOR_CONSTRAINTS)

PARAMETER_CONSTRAINTS = {
    **CONFIG_CONSTRAINTS,
    "learning_rate": _FLOAT + [StrOptions({"auto"})],
    **ESTIMATOR_CONSTRAINTS,
    **EARLY_STOPPING_CONSTRAINTS,
    # Threads: None all usable cores (as LightGBM and XGBoost count them, where
    # scikit-learn's None is one job); -1 all, -2 all but one, ... as scikit-learn
    # counts them; 0 means nothing and is refused.
    "n_jobs": [
        Interval(Integral, None, -1, closed="right"),
        Interval(Integral, 1, None, closed="left"),
        None,
    ],
    "verbose": [Interval(Integral, 0, None, closed="left")],
}

_ENGINE_DEFAULTS = TesselConfig()


def _usable_cores():
    # The cores this process may run on, which a container or taskset can make fewer
    # than the machine has.
    if hasattr(os, "sched_getaffinity"):
        return max(len(os.sched_getaffinity(0)), 1)
    return os.cpu_count() or 1


def thread_count(n_jobs):
    """The engine's thread count for the estimator parameter ``n_jobs``."""
    if n_jobs is None:
        return _usable_cores()
    if n_jobs < 0:
        return max(_usable_cores() + 1 + n_jobs, 1)
    return int(n_jobs)


def _engine_seed(random_state):
    """The engine's 32-bit seed: an int as given, else one draw from the generator."""
    if isinstance(random_state, Integral):
        return int(random_state)
    return int(check_random_state(random_state).randint(_INT32_MAX))


def engine_config(estimator):
    """A `TesselConfig` holding the estimator's parameters, already checked by scikit-learn.

    An "auto" learning rate becomes the two-class and regression value here; `fit_config`
    settles what depends on the rows trained on."""
    cfg = TesselConfig()
    for name in CONFIG_NAMES:
        kind = type(getattr(_ENGINE_DEFAULTS, name))
        value = getattr(estimator, name)
        if name == "random_state":
            value = _engine_seed(value)
        elif name == "learning_rate" and value == "auto":
            value = AUTO_LEARNING_RATE
        setattr(cfg, name, kind(value))
    return cfg


def fit_config(estimator, cfg, X, n_classes=None):
    """`cfg` settled for training on the rows `X` (held-out rows already split off) with
    `n_classes` classes (None for regression): the classifier's "auto" learning rate,
    and the plain path from `geometry_below_rows` rows on."""
    if n_classes is not None and estimator.learning_rate == "auto":
        small = n_classes == 2 and X.shape[0] < SMALL_CLASSIFIER_ROWS
        cfg.learning_rate = AUTO_LEARNING_RATE if small else CLASSIFIER_LEARNING_RATE
    if n_classes is not None and n_classes > 2:
        return cfg  # the multiclass engine has no plain path
    below = estimator.geometry_below_rows
    if below is not None and X.shape[0] >= below:
        # The engine takes the plain path when the column count is within the threshold.
        cfg.d_geom_threshold = max(cfg.d_geom_threshold, X.shape[1])
    return cfg
