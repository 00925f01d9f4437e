"""Docstrings of the estimator classes: their parameters, attributes and examples.

Method docstrings stay beside their methods; everything the two class docstrings say
lives here, written once and assembled for each class.
"""

import textwrap

from tessel._params import CONFIG_NAMES
from tessel._tessel_cpp import TesselConfig

# One entry per constructor parameter, in signature order.
PARAMETER_DOCS = {
    "n_rounds": "Number of boosting rounds: one tree per round, or one tree per class "
    "and round with three or more classes.",
    "learning_rate": "Shrinkage factor applied to every tree's output.",
    "max_depth": "Depth limit of each boosting tree.",
    "min_samples_leaf": "Minimum number of rows per leaf of each boosting tree. Rows "
    "are counted whatever their ``sample_weight``, and rows of weight 0 are left out "
    "before training, so they count for nothing.",
    "reduce_ratio": "Base share of the real rows kept at each resampling; raised for "
    "noisy labels.",
    "expand_ratio": "Synthetic rows per real row at each resampling; 0 leaves "
    "expansion to ``auto_expand``.",
    "y_weight": "Weight of the labels when the geometry model is refitted.",
    "adaptive_y_weight": "Scale ``y_weight`` at each refit by the absolute correlation "
    "between the labels and the geometry target, recording ``rho_trace_`` and "
    "``yw_eff_trace_``.",
    "refit_interval": "Rounds between two refits of the geometry model; 0 or less never "
    "refits.",
    "auto_noise": "Estimate the noise modulation at each resampling.",
    "noise_guard": "On small data, skip or reject refits whose noise modulation is "
    "below ``refit_noise_floor``.",
    "refit_noise_floor": "Noise-modulation floor of ``noise_guard``.",
    "auto_expand": "Expand small data with synthetic rows automatically.",
    "min_train_samples": "Row count below which data counts as small.",
    "bandwidth": "Bandwidth of the synthetic-row generators; 0 or less chooses it "
    "automatically.",
    "selective_target": "Replace the geometry target by the selective target at refits.",
    "selective_k_pairs": "Pair-count argument of the selective target.",
    "d_geom_threshold": "When positive and the number of features is at most this "
    "value, the regressor and the two-class classifier grow their trees on the raw "
    "rows (the plain path), with no resampling. The fit then ends by fitting one "
    "geometry model on the training rows against the final ensemble's residuals, as "
    "a refit of the geometry path would see them, and keeps its whitening and "
    "partition tree for ``transform`` and ``apply``; no tree uses it. That adds 2 to "
    "6 % to a 1 000-round fit of 1 000 to 100 000 rows of 10 to 40 features, and 14 "
    "to 49 % to a 100-round fit (``bench/results/plain_geometry.md``). Not read with "
    "three or more classes.",
    "residual_correct_lambda": "Shrinkage of the per-partition correction of synthetic "
    "labels at refits; 0 or less switches it off.",
    "blend_cross_term": "Cross-term switch of the geometry model.",
    "syn_partition_correct": "Shift synthetic labels so that each partition keeps the "
    "mean label of its real rows.",
    "y_geom_coupling": "Mix of the geometry target into the refit labels; 0 or less "
    "switches it off.",
    "zelm_min_samples_leaf": "Minimum partition size of the geometry model; 0 or less "
    "uses its default.",
    "zelm_n_partitions": "Partition count of the geometry model; 0 or less uses its "
    "default with automatic tuning.",
    "n_bins": "Number of bins of the feature binner of the boosting trees (at most 256): a "
    "column with at most this many distinct values gets a bin per value, one with more is "
    "cut at quantiles; splits fall halfway between neighbouring training values. A column "
    "with missing values gets at most 255 bins besides the one of its missing values.",
    "partitioner": 'Geometry target of the partitioner: "zelm", "marn", "fastzelm" '
    '(also spelt "fastmarn") or "pyramid_marn".',
    "reduce_method": 'Method that selects the real rows kept in each partition: '
    '"variance" (also "variance_ordered", "VarianceOrdered"), "centroid_fps" '
    '("CentroidFPS"), "medoid_fps" ("MedoidFPS"), "stratified" ("Stratified") or '
    '"orthant_stratified", which selects over all rows at once.',
    "generation_strategy": 'Generator of the synthetic rows: "epanechnikov", '
    '"multivariate_kde", "bootstrap", "copula", "simplex_mixup", "laplace" or "auto"; '
    'each also under its CamelCase name ("Epanechnikov", "MultivariateKDE", '
    '"BootstrapNoise", "UnivariateCopula", "SimplexMixup", "Laplace", "Auto").',
    "adaptive_reduce_ratio": "Keep more rows when the labels are heavy-tailed.",
    "sample_block_n": "When positive and below the number of samples, train on "
    "shuffled blocks of this many rows, moving to the next block at each refit.",
    "leave_last_block_out": "Use one block fewer per pass over the blocks.",
    "loss": 'Regression loss: "squared_error", or "absolute_error" (trees grown on the '
    "signs of the residuals, each leaf the median residual of its rows). Not read by "
    "the classifier.",
    "convergence_tol": "Early-stopping tolerance on the relative decrease of the mean "
    "gradient size between refits; 0 or less switches it off.",
    "pos_class_weight": "Weight of the residuals of the positive class with two "
    "classes. Not read by the regressor or with three or more classes.",
    "random_state": "Seed of every random stream of the engine: an int in the 32-bit "
    "signed range is the seed itself; None or a ``numpy.random.RandomState`` draws one "
    "seed at each fit.",
    "variance_weighted": "Flag handed to the reduction and expansion of the geometry "
    "model.",
}

_EARLY_STOPPING = """\
early_stopping : "auto" or bool, default="auto"
    Stop boosting when the loss on held-out rows stops improving, and keep the
    ensemble of its best round. "auto" stops early when the training set has more than
    10 000 rows or ``X_val`` and ``y_val`` are given to fit; True always; False never.
scoring : "loss", default="loss"
    What early stopping watches: the engine's own loss (half the squared error, the
    absolute error, or the log-loss of the predicted probabilities).
validation_fraction : float, int or None, default=0.1
    Share (a float in (0, 1)) or count (an int) of the training rows held out for
    early stopping, drawn with ``random_state`` and stratified by class for the
    classifier; the held-out rows take no part in training. None watches the loss of
    the training rows. Not read without early stopping or when ``X_val`` is given.
n_iter_no_change : int, default=10
    Training stops when none of the last ``n_iter_no_change`` scores beats the score
    just before them by more than ``tol``.
tol : float, default=1e-7
    Absolute improvement of the watched score that counts as progress.
"""

_VERBOSE = """\
n_jobs : int or None, default=None
    Threads that fit and the predictions may use. None means all the cores this
    process may run on, as in LightGBM and XGBoost, and not one job as in
    scikit-learn; a positive count that many; -1 all cores, -2 all but one, and so
    on, as in scikit-learn. The results are the same, bit for bit, at any count;
    small data stays on one thread.
    Fits and predictions release the interpreter lock, so estimators fitted in several
    Python threads run at the same time.
verbose : int, default=0
    0 trains silently; 1 draws a progress bar over the rounds with the current noise
    modulation, training-set size and, with early stopping, the watched loss; 2 also
    prints one line per refit point.
"""

_CLASS_WEIGHT = """\
class_weight : dict, "balanced" or None, default=None
    Weights of the classes: a dict from labels to weights (labels left out weigh
    1), "balanced" for weights inversely proportional to the class frequencies, or
    None for equal weights. With two classes the ratio of the weight of
    ``classes_[1]`` to that of ``classes_[0]`` multiplies ``pos_class_weight``; with
    three or more each class's weight scales the residuals of its own samples in its
    ensemble.
"""

# The sample_weight entry of both estimators' fit docstrings, at their indentation.
SAMPLE_WEIGHT = textwrap.indent(
    """\
sample_weight : array-like of shape (n_samples,), default=None
    Non-negative, finite weight of each sample; None weighs them alike. Only their
    ratios matter: weights that are all equal train exactly as None. A sample of
    weight 0 is left out before training and changes nothing. With ``class_weight``
    the two multiply. The initial score, the bin edges (quantiles where repeated
    samples would put them), the split gains, the leaf values, the importances and
    the loss that early stopping watches are weighted; ``min_samples_leaf`` still
    counts samples. After a plain-path fit, ``transform`` whitens with weighted
    means, spreads and medians, as repeated samples would. On the geometry path the
    kept real rows keep their weights, the noise estimate and the per-partition
    budgets of the reduction are weighted, and a synthetic row takes the
    inverse-distance mean of its three nearest real rows' weights and the weighted
    mean of their labels, so that a weight of k is close to, but not the same as,
    repeating a sample k times; its whitening and partitions count samples alike.
""",
    "        ",
)


def with_sample_weight(fit):
    """`fit` with the line "<sample_weight>" of its docstring replaced by SAMPLE_WEIGHT."""
    fit.__doc__ = fit.__doc__.replace("        <sample_weight>\n", SAMPLE_WEIGHT)
    return fit


_SUMMARY = """\
Every ``refit_interval`` rounds the features are whitened and partitioned by their
interaction structure; each partition keeps a representative share of its rows and
gains synthetic rows labelled from their real neighbours, and the following trees
are grown on that resampled set. Small, noisy data sets are where this pays off: by
default the regressor takes this geometry path below 1 000 training rows and grows
plain gradient-boosted trees on more (``geometry_below_rows``).

Missing values (NaN, or ``pd.NA`` in pandas columns) are accepted at fit and at
prediction. Each split of a tree learns which side its missing values go to (a split
that saw none sends them to its larger child), and a split may separate missing from
present values. The geometry steps replace a missing value by its feature's median over
the training samples (0 for a feature with none), and so do ``transform`` and
``apply``. Infinite values are refused.
"""

_COMMON_ATTRIBUTES = """\
n_features_in_ : int
    Number of features seen during fit.
feature_names_in_ : ndarray of shape (n_features_in_,)
    Names of the features seen during fit. Defined only when X has string column names.
feature_importances_ : ndarray of shape (n_features_in_,)
    Normalised split importance of each feature, summed over all trees.
convergence_round_ : int
    Number of trees at which early stopping (``convergence_tol``) fired, or -1.
noise_modulation_ : float
    Noise modulation of the last resampling attempt; 1.0 on the plain path, which
    resamples nothing.
init_noise_modulation_ : float
    Noise modulation of the first resampling; 1.0 on the plain path.
n_init_reduced_ : int
    Number of real rows kept by the first resampling; 0 on the plain path.
X_z_ : ndarray of shape (n_geometry_rows, n_features_in_)
    Whitened rows the last geometry model was fitted on: all training rows, or the
    last block with ``sample_block_n``. Empty on the plain path, which keeps no copy
    of its rows: there it is ``transform`` of the training rows.
partition_ids_ : ndarray of shape (n_geometry_rows,), dtype int32
    Partition id of each row of ``X_z_``; on the plain path empty, and ``apply`` of
    the training rows.
rho_trace_ : ndarray of shape (n_refits,)
    Absolute correlation between the geometry target and the residuals at each
    refit; empty when ``adaptive_y_weight`` is False.
yw_eff_trace_ : ndarray of shape (n_refits,)
    Effective ``y_weight`` (``y_weight`` times ``rho``) at each refit.
do_early_stopping_ : bool
    Whether the last fit stopped on held-out rows (see ``early_stopping``).
n_iter_ : int
    Number of boosting rounds in the kept ensemble: the best round with early
    stopping, else the rounds grown.
train_score_ : ndarray of shape (n_rounds_grown + 1,)
    Negative mean loss of the training rows before the first round and after every
    round grown, including rounds after the best that were dropped; entries 0 to
    ``n_iter_`` describe the kept ensemble. Empty without early stopping.
validation_score_ : ndarray of shape (n_rounds_grown + 1,)
    The same on the held-out rows; empty without early stopping or with
    ``validation_fraction=None``.
"""


# Type lines that differ from the engine field's type.
_TYPES = {"random_state": "int, RandomState instance or None"}


def _default_text(value):
    return f'"{value}"' if isinstance(value, str) else repr(value)


_SUITE = (
    "Chosen on the real-data suite of ``make bench`` (59 tables at 100, 300 and 1 000 "
    "training rows, five draws each; ``bench/results/suite.md``) and its "
    "cross-validation; the engine's ``TesselConfig`` keeps 0.2."
)

# Estimator defaults that differ from the engine's: (type line, default, text).
_REGRESSOR_DEFAULTS = {
    "learning_rate": (
        'float or "auto"',
        0.05,
        PARAMETER_DOCS["learning_rate"] + ' "auto" is 0.05. ' + _SUITE,
    ),
}
_CLASSIFIER_DEFAULTS = {
    "learning_rate": (
        'float or "auto"',
        "auto",
        PARAMETER_DOCS["learning_rate"]
        + ' "auto" is 0.05 with two classes and fewer than 300 training rows, and 0.2 '
        "otherwise: lower rates gained on small two-class sets and lost on larger ones and "
        "on the 10-class tables. " + _SUITE,
    ),
}

_GEOMETRY_BELOW_ROWS = """\
geometry_below_rows : int or None, default={default}
    The regressor and the two-class classifier take the geometry path only when they
    train on fewer rows than this; from this many rows on they grow their trees on the
    raw rows (the plain path, as with ``d_geom_threshold``), and ``transform`` and
    ``apply`` answer from one geometry model fitted at the end of the fit on the
    training rows. None takes the geometry path at any row count. {why}
"""
_REGRESSOR_GEOMETRY = _GEOMETRY_BELOW_ROWS.format(
    default=1000,
    why="On the real-data suite the plain path did better from 1 000 training rows on.",
)
_CLASSIFIER_GEOMETRY = _GEOMETRY_BELOW_ROWS.format(
    default=None,
    why="Not read with three or more classes, which always take the geometry path.",
)


def _parameters(geometry, extra="", overrides=None):
    """The numpydoc Parameters section: the engine fields (with the estimator's own
    defaults where `overrides` gives them), `geometry` (the ``geometry_below_rows``
    entry), early stopping, ``n_jobs``, ``verbose``, then `extra`."""
    defaults = TesselConfig()
    overrides = overrides or {}
    lines = ["Parameters", "----------"]
    for name in CONFIG_NAMES:
        default = getattr(defaults, name)
        kind = _TYPES.get(name, type(default).__name__)
        text = PARAMETER_DOCS[name]
        if name in overrides:
            kind, default, text = overrides[name]
        lines.append(f"{name} : {kind}, default={_default_text(default)}")
        lines.append(textwrap.fill(text, 80, initial_indent="    ", subsequent_indent="    "))
    return "\n".join(lines) + "\n" + geometry + _EARLY_STOPPING + _VERBOSE + extra


REGRESSOR = f"""\
Gradient-boosted regression trees grown on a geometry-aware resampling of the data.

{_SUMMARY}
{_parameters(_REGRESSOR_GEOMETRY, overrides=_REGRESSOR_DEFAULTS)}
Attributes
----------
{_COMMON_ATTRIBUTES}\
train_predictions_ : ndarray of shape (n_samples,)
    Predictions for the training samples at the end of the fit; empty on the plain
    path.

See Also
--------
TesselClassifier : The classifier on the same engine.

Examples
--------
>>> from sklearn.datasets import load_diabetes
>>> from tessel import TesselRegressor
>>> X, y = load_diabetes(return_X_y=True)
>>> model = TesselRegressor(n_rounds=100).fit(X, y)
>>> model.predict(X[:3]).shape
(3,)
"""

CLASSIFIER = f"""\
Gradient-boosted classification trees grown on a geometry-aware resampling of the data.

Two classes train one logistic ensemble; three or more train one logistic ensemble per
class, combined by a softmax.

{_SUMMARY}
{_parameters(_CLASSIFIER_GEOMETRY, _CLASS_WEIGHT, _CLASSIFIER_DEFAULTS)}
Attributes
----------
classes_ : ndarray of shape (n_classes,)
    The class labels, sorted.
{_COMMON_ATTRIBUTES}\
    Both traces exist with two classes only: the multiclass engine keeps none.
train_predictions_ : ndarray of shape (n_samples,) or (n_rows, n_classes)
    Raw training scores at the end of the fit: log-odds of ``classes_[1]`` for the
    training samples with two classes (empty on the plain path); with three or more,
    one logit per class for the rows trained on (the last block with
    ``sample_block_n``).

See Also
--------
TesselRegressor : The regressor on the same engine.

Examples
--------
>>> from sklearn.datasets import load_iris
>>> from tessel import TesselClassifier
>>> X, y = load_iris(return_X_y=True)
>>> model = TesselClassifier(n_rounds=100).fit(X, y)
>>> model.predict_proba(X[:3]).shape
(3, 3)
"""
