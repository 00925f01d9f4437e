"""Constructor parameters of the estimators, each declared once.

Engine settings come from the compiled module's settings table (name, type, default,
valid range, doc), read at import, so the estimators accept exactly the values the
engine does and state the same ranges. The parameters that are not engine settings,
and the estimators' own defaults where they differ from the engine's, are declared
below. `_estimators` builds each estimator's ``__init__`` and parameter constraints
from these declarations, and `_docs` their docstrings.
"""

import dataclasses
import math
import os
from numbers import Integral, Real

import numpy as np
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, RealNotInt, StrOptions

from tessel._tessel_cpp import TesselConfig, _settings_table

_INT32_MIN = int(np.iinfo(np.int32).min)
_INT32_MAX = int(np.iinfo(np.int32).max)


@dataclasses.dataclass(frozen=True)
class Parameter:
    """One constructor parameter: its default, its scikit-learn constraints, the type
    line of its docstring entry and the entry's text."""

    name: str
    default: object
    constraints: list
    type_text: str
    doc: str


def _names(names):
    # Set-like and ordered: an error message lists the names in the order written here,
    # the same in every run, where a set would follow the per-process string hash.
    return StrOptions(dict.fromkeys(names).keys())


def _bound(value, integral):
    # The engine holds its integers in 32 bits: an unbounded side stops at the 32-bit
    # limit, so that a wider value is refused rather than wrapped.
    if math.isinf(value):
        return (_INT32_MIN if value < 0 else _INT32_MAX) if integral else None
    return int(value) if integral else float(value)


def _closed(row, integral):
    low_closed = integral or not row["low_open"] and math.isfinite(row["low"])
    high_closed = integral or not row["high_open"] and math.isfinite(row["high"])
    return {
        (True, True): "both", (True, False): "left", (False, True): "right",
        (False, False): "neither",
    }[(low_closed, high_closed)]  # fmt: skip


def _constraints(row):
    """scikit-learn constraints of one row of the engine's settings table. NaN, which
    the engine accepts for a few settings as "automatic", is refused here as scikit-learn
    refuses it: an estimator parameter says what it means."""
    if row["type"] == "bool":
        return ["boolean"]
    if row["type"] == "str":
        return [_names(name for group in row["names"] for name in group)]
    integral = row["type"] == "int"
    return [
        Interval(
            Integral if integral else Real,
            _bound(row["low"], integral),
            _bound(row["high"], integral),
            closed=_closed(row, integral),
        )
    ]


def _names_sentence(groups):
    """'One of "a", "b" (also "c") or "d".' for the name groups of a text setting."""
    shown = []
    for canonical, *aliases in groups:
        also = ", ".join(f'"{alias}"' for alias in aliases)
        shown.append(f'"{canonical}" (also {also})' if aliases else f'"{canonical}"')
    return "One of " + ", ".join(shown[:-1]) + " or " + shown[-1] + "."


def _range_sentence(row):
    """'Values must be in the range [0, 1].' for a number bounded on at least one side."""
    low, high = row["low"], row["high"]
    if math.isinf(low) and math.isinf(high):
        return ""
    show = (lambda v: str(int(v))) if row["type"] == "int" else repr
    left = "(-inf" if math.isinf(low) else ("(" if row["low_open"] else "[") + show(low)
    right = "inf)" if math.isinf(high) else show(high) + (")" if row["high_open"] else "]")
    return f" Values must be in the range {left}, {right}."


def _engine_parameter(row):
    doc = row["doc"]
    if row["type"] == "str":
        doc = f"{doc} {_names_sentence(row['names'])}"
    elif row["type"] != "bool":
        doc += _range_sentence(row)
    return Parameter(row["name"], row["default"], _constraints(row), row["type"], doc)


ENGINE_TABLE = tuple(_settings_table())
CONFIG_NAMES = tuple(row["name"] for row in ENGINE_TABLE)
CONFIG_CONSTRAINTS = {row["name"]: _constraints(row) for row in ENGINE_TABLE}
# Accepted names of the text settings, aliases included, in the table's order.
_TEXT_NAMES = {
    row["name"]: tuple(name for group in row["names"] for name in group)
    for row in ENGINE_TABLE
    if row["type"] == "str"
}
LOSSES = _TEXT_NAMES["loss"]
PARTITIONERS = _TEXT_NAMES["partitioner"]
REDUCE_METHODS = _TEXT_NAMES["reduce_method"]
GENERATION_STRATEGIES = _TEXT_NAMES["generation_strategy"]

# "auto" turns early stopping on from this many training rows: the regressor from
# 10 000 (holding rows out lost at 1 000 and 3 000 rows on the real-data suite, and
# with deeper trees it gained from 10 000), the classifier at any size (Newton leaves
# that stop on held-out rows beat a fixed 1 000 rounds at every size).
REGRESSOR_AUTO_EARLY_STOPPING_ROWS = 10_000
CLASSIFIER_AUTO_EARLY_STOPPING_ROWS = 0
# From REGRESSOR_LARGE_ROWS training rows on, the regressor's "auto" depth grows its
# trees to REGRESSOR_LARGE_MAX_DEPTH: with more rows than a depth of 3 can use, depth 6
# with early stopping gained 2-3 % at 10 000 rows on both halves of the suite.
REGRESSOR_LARGE_ROWS = REGRESSOR_AUTO_EARLY_STOPPING_ROWS
REGRESSOR_LARGE_MAX_DEPTH = 6

# Estimator defaults that differ from the engine's, chosen on the real-data suite
# (bench/real_suite.py, results in bench/results/suite.md) and checked on the
# benchmark's cross-validation: the regressor learns at 0.05, takes the plain path
# from 1 000 training rows on and shrinks its leaves by an L2 penalty of 5 rows; the
# classifier learns at 0.05 only with two classes and fewer than 300 training rows,
# keeps the engine's 0.2 otherwise, grows its trees on the rows as given (the plain
# path) and stops on a fifth of its rows held out, after 30 rounds without progress.
AUTO_LEARNING_RATE = 0.05
CLASSIFIER_LEARNING_RATE = 0.2
SMALL_CLASSIFIER_ROWS = 300
REGRESSOR_GEOMETRY_BELOW_ROWS = 1000
REGRESSOR_L2_REGULARIZATION = 5.0
# The estimators' geometry path, set by the suite's ablation of its steps
# (bench/results/study_geometry/): every real row kept, and synthetic rows that fade as
# the real rows grow, 9 (100 / n)^2 per real row at n training rows (9 at 100 rows, 1 at
# 300, 0.09 at 1 000), with their labels shrunk towards the model's prediction by the
# noise estimate. A real row carries more than an interpolated one, and with more real
# rows the neighbour labels add more bias than the rows they add are worth; the refits,
# which redraw the synthetic labels from the current residuals, undo the smoothing that
# fixed neighbour labels leave.
GEOMETRY_REDUCE_RATIO = 1.0
# The regressor's geometry path refits without the noise guard: the shrunk synthetic
# labels already follow the noise estimate, and without the guard it gained at 100 and
# 300 rows on both halves of the suite (the classifier's lost at 100 rows, so it keeps it).
REGRESSOR_NOISE_GUARD = False
AUTO_EXPAND_AT_100_ROWS = 9.0
AUTO_EXPAND_DECAY = 2.0
GEOMETRY_SHRINK_SYNTHETIC_LABELS = True
CLASSIFIER_GEOMETRY_BELOW_ROWS = 1
CLASSIFIER_VALIDATION_FRACTION = 0.2
CLASSIFIER_N_ITER_NO_CHANGE = 30

_SUITE = (
    "Chosen on the real-data suite of ``make bench`` (59 tables at 100, 300 and 1 000 "
    "training rows, five draws each; ``bench/results/suite.md``) and its "
    "cross-validation; the engine's ``TesselConfig`` keeps 0.2."
)

_ENGINE = {row["name"]: _engine_parameter(row) for row in ENGINE_TABLE}
_LEARNING_RATE = dataclasses.replace(
    _ENGINE["learning_rate"],
    constraints=_ENGINE["learning_rate"].constraints + [StrOptions({"auto"})],
    type_text='float or "auto"',
)
_EXPAND_RATIO = dataclasses.replace(
    _ENGINE["expand_ratio"],
    constraints=_ENGINE["expand_ratio"].constraints + [StrOptions({"auto"})],
    type_text='float or "auto"',
)
_MAX_DEPTH = dataclasses.replace(
    _ENGINE["max_depth"],
    constraints=_ENGINE["max_depth"].constraints + [StrOptions({"auto"})],
    type_text='int or "auto"',
)
AUTO_MAX_DEPTH = _ENGINE["max_depth"].default
# An int is the engine's seed itself, negative ones included; None or a generator
# draws one at fit.
_RANDOM_STATE = dataclasses.replace(
    _ENGINE["random_state"],
    constraints=_ENGINE["random_state"].constraints + [np.random.RandomState, None],
    type_text="int, RandomState instance or None",
    doc="Seed of every random stream of the engine: an int in the 32-bit signed range is "
    "the seed itself; None or a ``numpy.random.RandomState`` draws one seed at each fit.",
)

_SUITE_SHORT = "See ``bench/results/suite.md``."
_ABLATION = "Chosen by the ablation of the geometry path, ``bench/results/study_geometry/``."
_ENGINE_KEEPS = f"The engine's ``TesselConfig`` keeps {_ENGINE['l2_regularization'].default:g}."

_GEOMETRY_BELOW_ROWS = Parameter(
    "geometry_below_rows",
    None,
    [Interval(Integral, 1, None, closed="left"), None],
    "int or None",
    "The estimators take the geometry path only when they train on fewer rows than "
    "this; from this many rows on they grow their trees on the raw rows (the plain "
    "path, as with ``d_geom_threshold``), and ``transform`` and "
    "``apply`` answer from one geometry model fitted at the end of the fit on the "
    "training rows. None takes the geometry path at any row count.",
)

# Parameters that are not engine settings, in signature order. Early stopping takes
# scikit-learn's meanings; these settings are handed to the engine's fit with the rows.
_EARLY_STOPPING = Parameter(
    "early_stopping", "auto", [StrOptions({"auto"}), "boolean"], '"auto" or bool',
    "Stop boosting when the loss on held-out rows stops improving, and keep the "
    'ensemble of its best round. "auto" stops early when ``X_val`` and ``y_val`` are '
    "given to fit, and otherwise as the estimator's default says; True always; False "
    "never.",
)
_VALIDATION_FRACTION = Parameter(
    "validation_fraction", 0.1,
    # A float is the share of the rows held out, an int their count; None watches
    # the training rows.
    [Interval(RealNotInt, 0, 1, closed="neither"),
     Interval(Integral, 1, None, closed="left"), None],
    "float, int or None",
    "Share (a float in (0, 1)) or count (an int) of the training rows held out for "
    "early stopping, drawn with ``random_state`` and stratified by class for the "
    "classifier; the held-out rows take no part in training. None watches the loss "
    "of the training rows. Not read without early stopping or when ``X_val`` is "
    "given.",
)
_N_ITER_NO_CHANGE = Parameter(
    "n_iter_no_change", 10, [Interval(Integral, 1, _INT32_MAX, closed="both")], "int",
    "Training stops when none of the last ``n_iter_no_change`` scores beats the score "
    "just before them by more than ``tol``.",
)

_MONOTONIC_CST = Parameter(
    "monotonic_cst", None, ["array-like", dict, None], "array-like of int or dict or None",
    "Monotonic constraint of each feature, as in scikit-learn: 1 increasing, -1 "
    "decreasing, 0 free, given by position (one entry per feature) or as a dict by "
    "feature name (features left out are free). Every tree of both paths keeps them: a "
    "split on a constrained feature whose sides run the wrong way is not made, and each "
    "split hands the bounds of its values down to the splits below, so predictions never "
    "move against a constraint, whatever the other features (missing values included) "
    "hold. With two classes the constraints hold over the probability of "
    "``classes_[1]``; like scikit-learn, three or more classes refuse them.",
)
_INTERACTION_CST = Parameter(
    "interaction_cst", None,
    [StrOptions({"pairwise", "no_interactions"}), list, tuple, None],
    '{"pairwise", "no_interactions"}, sequence of lists/tuples/sets of int, or None',
    "Interaction constraints, as in scikit-learn: each item is a set of feature indices "
    "that may interact, and features that no item lists form one more set together. A "
    "path from the root of a tree to a leaf only splits on features that one set holds "
    "all of, in every tree of both paths (and of every class). \"pairwise\" allows each "
    "pair, \"no_interactions\" no interaction at all. None leaves features free.",
)

_ESTIMATOR_ONLY = (
    _GEOMETRY_BELOW_ROWS,
    _MONOTONIC_CST,
    _INTERACTION_CST,
    _EARLY_STOPPING,
    Parameter(
        "scoring", "loss", [str, callable, None], 'str, callable or None',
        "What early stopping watches, as in scikit-learn's histogram gradient boosting: "
        '"loss", the engine\'s own loss (half the squared error, the absolute error, the '
        "pinball loss, the Huber loss, the half deviance of the log-link losses, or the "
        "log-loss of the predicted probabilities); the name of any scikit-learn scorer "
        '(such as "r2", "neg_mean_absolute_error", "roc_auc"); a callable '
        "``scorer(estimator, X, y)``; or None for the estimator's ``score``. A scorer is "
        "called after every round on the held-out rows (or, with nothing held out, on the "
        "training rows) with the predictions of that round, and ``train_score_`` and "
        "``validation_score_`` record what it returns, higher being better.",
    ),
    _VALIDATION_FRACTION,
    _N_ITER_NO_CHANGE,
    Parameter(
        "tol", 1e-7, [Interval(Real, 0, None, closed="left")], "float",
        "Absolute improvement of the watched score that counts as progress.",
    ),
    Parameter(
        "n_jobs", None,
        # None is every usable core, as LightGBM and XGBoost count; negative counts
        # are scikit-learn's; 0 means nothing and is refused.
        [Interval(Integral, None, -1, closed="right"),
         Interval(Integral, 1, None, closed="left"), None],
        "int or None",
        "Threads that fit and the predictions may use. None means all the cores this "
        "process may run on, as in LightGBM and XGBoost, and not one job as in "
        "scikit-learn; a positive count that many; -1 all cores, -2 all but one, and so "
        "on, as in scikit-learn. The results are the same, bit for bit, at any count; "
        "small data stays on one thread. Fits and predictions release the interpreter "
        "lock, so estimators fitted in several Python threads run at the same time.",
    ),
    Parameter(
        "verbose", 0, [Interval(Integral, 0, None, closed="left")], "int",
        "0 trains silently; 1 draws a progress bar over the rounds with the current noise "
        "modulation, training-set size and, with early stopping, the watched loss; 2 also "
        "prints one line per refit point.",
    ),
    Parameter(
        "categorical_features", "from_dtype",
        ["array-like", StrOptions({"from_dtype"}), None],
        'array-like of int, str or bool, "from_dtype" or None',
        "The columns that hold categories, as in scikit-learn's histogram gradient "
        'boosting: "from_dtype" takes the ``category`` columns of a pandas DataFrame and '
        "its columns of text (string, or object columns holding text); a list of column "
        "indices, or of names of a DataFrame's columns; a boolean mask over the columns; "
        "None for none. A NumPy array carries no column types: declare its text columns "
        "here. Each categorical column may have at most 255 categories, the distinct "
        "values of its training rows, matched by value at prediction; its trees split it "
        "on sets of categories, and the geometry gives it no distance. A missing value, "
        "and at prediction a category the training rows did not have, goes where each "
        "split sends missing values: the side learnt from the training rows missing the "
        "value, else the child that received more training rows.",
    ),
)  # fmt: skip

_CLASS_WEIGHT = Parameter(
    "class_weight",
    None,
    [dict, StrOptions({"balanced"}), None],
    'dict, "balanced" or None',
    "Weights of the classes: a dict from labels to weights (labels left out weigh 1), "
    '"balanced" for weights inversely proportional to the class frequencies, or None for '
    "equal weights. With two classes the ratio of the weight of ``classes_[1]`` to that "
    "of ``classes_[0]`` multiplies ``pos_class_weight``; with three or more each class's "
    "weight scales the residuals of its own samples in its ensemble. The held-out loss "
    "that early stopping watches weighs each row by its class's weight too.",
)


def _with(parameter, default, extra_doc):
    return dataclasses.replace(parameter, default=default, doc=f"{parameter.doc} {extra_doc}")


# The estimators' geometry path, the same for both (the classifier takes it only when
# ``geometry_below_rows`` says so).
_GEOMETRY_PATH = {
    "reduce_ratio": _with(
        _ENGINE["reduce_ratio"],
        GEOMETRY_REDUCE_RATIO,
        "The estimators keep every real row: dropping rows lost on the real-data suite at "
        f"100 and 300 training rows. {_ABLATION}",
    ),
    "expand_ratio": _with(
        _EXPAND_RATIO,
        "auto",
        f'"auto" draws {AUTO_EXPAND_AT_100_ROWS:g} (100 / n)^{AUTO_EXPAND_DECAY:g} synthetic '
        "rows per real row on n training rows (9 at 100 rows, 1 at 300; 900 synthetic rows "
        "in all below 100 rows), scaled by the noise modulation: synthetic rows gained at "
        "100 training rows and cost accuracy from 300 on, where the real rows cover the "
        f"space. {_ABLATION}",
    ),
    "shrink_synthetic_labels": _with(
        _ENGINE["shrink_synthetic_labels"],
        GEOMETRY_SHRINK_SYNTHETIC_LABELS,
        f"The estimators shrink them. {_ABLATION}",
    ),
}


# Each estimator's parameters in signature order: the engine settings in table order,
# then the estimator's own, with the estimators' defaults where they differ.
REGRESSOR_PARAMETERS = tuple(
    {
        **_ENGINE,
        "learning_rate": _with(
            _LEARNING_RATE, AUTO_LEARNING_RATE, f'"auto" is {AUTO_LEARNING_RATE}. {_SUITE}'
        ),
        "max_depth": _with(
            _MAX_DEPTH,
            "auto",
            f'"auto" is {AUTO_MAX_DEPTH} below 10 000 training rows and '
            f"{REGRESSOR_LARGE_MAX_DEPTH} from 10 000 on, where "
            '``early_stopping="auto"`` also starts: deeper trees with early stopping '
            "gained at 10 000 and 30 000 training rows on the real-data suite and lost "
            f"at 3 000. {_SUITE_SHORT}",
        ),
        **_GEOMETRY_PATH,
        "noise_guard": _with(
            _ENGINE["noise_guard"],
            REGRESSOR_NOISE_GUARD,
            "The regressor refits without it: its shrunk synthetic labels already follow the "
            f"noise estimate. {_ABLATION}",
        ),
        "random_state": _RANDOM_STATE,
        **{p.name: p for p in _ESTIMATOR_ONLY},
        "geometry_below_rows": _with(
            _GEOMETRY_BELOW_ROWS,
            REGRESSOR_GEOMETRY_BELOW_ROWS,
            "On the real-data suite the plain path did better from 1 000 training rows on.",
        ),
        "l2_regularization": _with(
            _ENGINE["l2_regularization"],
            REGRESSOR_L2_REGULARIZATION,
            f"The regressor's {REGRESSOR_L2_REGULARIZATION:g} did better than 0, 3 and 10 "
            f"on the real-data suite. {_ENGINE_KEEPS}",
        ),
        "early_stopping": _with(
            _EARLY_STOPPING,
            "auto",
            '"auto" stops early from 10 000 training rows on, where the trees of '
            '``max_depth="auto"`` grow deeper; holding rows out lost at 1 000 and 3 000 '
            f"rows on the real-data suite. {_SUITE_SHORT}",
        ),
    }.values()
)
CLASSIFIER_PARAMETERS = tuple(
    {
        **_ENGINE,
        "learning_rate": _with(
            _LEARNING_RATE,
            "auto",
            f'"auto" is {AUTO_LEARNING_RATE} with two classes and fewer than '
            f"{SMALL_CLASSIFIER_ROWS} training rows, and {CLASSIFIER_LEARNING_RATE} "
            "otherwise: lower rates gained on small two-class sets and lost on larger ones "
            f"and on the 10-class tables. {_SUITE}",
        ),
        **_GEOMETRY_PATH,
        "random_state": _RANDOM_STATE,
        **{p.name: p for p in _ESTIMATOR_ONLY},
        "geometry_below_rows": _with(
            _GEOMETRY_BELOW_ROWS,
            CLASSIFIER_GEOMETRY_BELOW_ROWS,
            "1, the classifier's default, takes the plain path at every size: with Newton "
            "leaves and early stopping it did better than the geometry path at 100, 300 "
            f"and 1 000 training rows on the real-data suite ({_SUITE_SHORT[4:-1]}), and as "
            "well as the geometry path with the settings of its ablation "
            "(``bench/results/study_geometry/``).",
        ),
        "early_stopping": _with(
            _EARLY_STOPPING,
            "auto",
            '"auto" stops early at any size: held-out rows and their best round did better '
            f"than a fixed number of rounds at every size of the real-data suite. {_SUITE_SHORT}",
        ),
        "validation_fraction": _with(
            _VALIDATION_FRACTION,
            CLASSIFIER_VALIDATION_FRACTION,
            f"The classifier holds out {CLASSIFIER_VALIDATION_FRACTION:g}. {_SUITE_SHORT}",
        ),
        "n_iter_no_change": _with(
            _N_ITER_NO_CHANGE,
            CLASSIFIER_N_ITER_NO_CHANGE,
            f"The classifier waits {CLASSIFIER_N_ITER_NO_CHANGE} rounds. {_SUITE_SHORT}",
        ),
        "class_weight": _CLASS_WEIGHT,
    }.values()
)


def constraints(parameters):
    """The ``_parameter_constraints`` of an estimator with these parameters."""
    return {p.name: p.constraints for p in parameters}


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
        elif name == "max_depth" and value == "auto":
            value = AUTO_MAX_DEPTH
        elif name == "expand_ratio" and value == "auto":
            value = 0.0  # settled by fit_config from the rows trained on
        setattr(cfg, name, kind(value))
    return cfg


def auto_expand_ratio(n_rows):
    """Synthetic rows per real row of ``expand_ratio="auto"`` on `n_rows` training rows:
    below 100 rows a fixed 900 synthetic rows in all, as at 100 rows, rather than a
    count that grows without bound as the rows shrink."""
    n_rows = max(int(n_rows), 1)
    if n_rows < 100:
        return AUTO_EXPAND_AT_100_ROWS * (100.0 / n_rows)
    return AUTO_EXPAND_AT_100_ROWS * (100.0 / n_rows) ** AUTO_EXPAND_DECAY


def fit_config(estimator, cfg, X, n_classes=None, rows_given=None):
    """`cfg` settled for training on the rows `X` (held-out rows already split off) with
    `n_classes` classes (None for regression): the "auto" expansion, the
    classifier's "auto" learning rate,
    the "auto" depth from the `rows_given` to fit (before any were held out, as early
    stopping's "auto" counts them), and the plain path from `geometry_below_rows` rows
    on."""
    rows_given = X.shape[0] if rows_given is None else rows_given
    if estimator.expand_ratio == "auto":
        # auto_expand off draws no synthetic rows, as it does under the engine's 0.
        cfg.expand_ratio = auto_expand_ratio(X.shape[0]) if cfg.auto_expand else 0.0
    if estimator.max_depth == "auto" and rows_given >= REGRESSOR_LARGE_ROWS:
        cfg.max_depth = REGRESSOR_LARGE_MAX_DEPTH
    if n_classes is not None and estimator.learning_rate == "auto":
        small = n_classes == 2 and X.shape[0] < SMALL_CLASSIFIER_ROWS
        cfg.learning_rate = AUTO_LEARNING_RATE if small else CLASSIFIER_LEARNING_RATE
    below = estimator.geometry_below_rows
    if below is not None and X.shape[0] >= below:
        # The engine takes the plain path when the column count is within the threshold.
        cfg.d_geom_threshold = max(cfg.d_geom_threshold, X.shape[1])
    return cfg
