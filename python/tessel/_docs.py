"""Docstrings of the estimators: their parameters, attributes and examples.

Method docstrings stay beside their methods; everything the two class docstrings say
is assembled here from the parameter declarations of `_params` and the attribute
entries below, each written once.
"""

import re
import textwrap

from tessel import _params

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

``predict(X, pred_contrib=True)`` explains each prediction (the raw score, for the
classifier): the exact path-dependent SHAP value of every feature, then the expected
value, adding up to the prediction. A split's unvisited side is weighed by the training
rows each child received, as recorded at fit: on the geometry path these are the rows
the tree was grown on (the kept and synthetic rows of its resampling), weighed by their
``sample_weight``. ``tessel.shap_model(model)`` hands the same trees to
``shap.TreeExplainer``.
"""


# Fitted attributes shared by both estimators, in the order the class docstrings list
# them: (type line, text). The estimators' properties take their docstrings from here.
ATTRIBUTES = {
    "n_features_in_": ("int", "Number of features seen during fit."),
    "feature_names_in_": (
        "ndarray of shape (n_features_in_,)",
        "Names of the features seen during fit. Defined only when X has string column "
        "names.",
    ),
    "is_categorical_": (
        "ndarray of shape (n_features_in_,) or None",
        "Which features are categorical (see ``categorical_features``), or None when none "
        "is.",
    ),
    "categories_": (
        "list of length n_features_in_, or None",
        "Per feature, the categories of a categorical one in code order (the distinct "
        "values of its training rows, sorted) and None for a numeric one; None when no "
        "feature is categorical.",
    ),
    "feature_importances_": (
        "ndarray of shape (n_features_in_,)",
        "Share of each feature in the split gains (``importance_type=\"gain\"``) or in "
        "the splits (``\"split\"``) of every tree, of every class, normalised once to sum "
        "to 1 (all zeros when no tree split). A model saved before split gains were kept "
        "gives as its gain importance each tree's gains as shares of its own, averaged.",
    ),
    "convergence_round_": (
        "int",
        "Number of trees at which early stopping on ``convergence_tol`` fired, or -1 when "
        "it did not.",
    ),
    "noise_modulation_": (
        "float",
        "Noise modulation of the last resampling attempt of the fit; 1.0 on the plain "
        "path, which resamples nothing.",
    ),
    "init_noise_modulation_": (
        "float",
        "Noise modulation of the first resampling of the fit; 1.0 on the plain path.",
    ),
    "n_init_reduced_": (
        "int",
        "Number of real rows kept by the first resampling of the fit; 0 on the plain path.",
    ),
    "X_z_": (
        "ndarray of shape (n_geometry_rows, n_features_in_)",
        "Whitened rows the last geometry model was fitted on: all training rows, or the "
        "last block with ``sample_block_n``. Empty on the plain path, which keeps no copy "
        "of its rows: there it is ``transform`` of the training rows."
        " Kept in pickles and saved models only with ``keep_training_data``; on a model "
        "loaded without it, reading it raises AttributeError.",
    ),
    "partition_ids_": (
        "ndarray of shape (n_geometry_rows,), dtype int32",
        "Partition id of each row of ``X_z_``; on the plain path empty, and ``apply`` of "
        "the training rows."
        " Kept in pickles and saved models only with ``keep_training_data``; on a model "
        "loaded without it, reading it raises AttributeError.",
    ),
    "rho_trace_": (
        "ndarray of shape (n_refits,)",
        "Absolute correlation between the geometry target and the residuals at each "
        "refit; empty when ``adaptive_y_weight`` is False. Not recorded with three or "
        "more classes."
        " Kept in pickles and saved models only with ``keep_training_data``; on a model "
        "loaded without it, reading it raises AttributeError.",
    ),
    "yw_eff_trace_": (
        "ndarray of shape (n_refits,)",
        "Effective ``y_weight`` (``y_weight`` times ``rho``) at each refit. Not recorded "
        "with three or more classes."
        " Kept in pickles and saved models only with ``keep_training_data``; on a model "
        "loaded without it, reading it raises AttributeError.",
    ),
    "do_early_stopping_": (
        "bool",
        "Whether the last fit stopped on held-out rows (see ``early_stopping``).",
    ),
    "n_iter_": (
        "int",
        "Number of boosting rounds in the kept ensemble: the best round with early "
        "stopping, else the rounds grown.",
    ),
    "train_score_": (
        "ndarray of shape (n_rounds_grown + 1,)",
        "Negative mean loss of the training rows (with a ``scoring`` other than "
        '"loss", the scorer\'s value) before the first round and after every '
        "round grown, including rounds after the best that were dropped; entries 0 to "
        "``n_iter_`` describe the kept ensemble. Empty without early stopping."
        " Kept in pickles and saved models only with ``keep_training_data``; on a model "
        "loaded without it, reading it raises AttributeError.",
    ),
    "validation_score_": (
        "ndarray of shape (n_rounds_grown + 1,)",
        "The same on the held-out rows; empty without early stopping or with "
        "``validation_fraction=None``."
        " Kept in pickles and saved models only with ``keep_training_data``; on a model "
        "loaded without it, reading it raises AttributeError.",
    ),
    "train_predictions_": (
        "ndarray of shape (n_samples,) or (n_rows, n_classes)",
        "Raw predictions for the training samples at the end of the fit (empty on the "
        "plain path): the regressor's predictions, or the log-odds of ``classes_[1]`` with "
        "two classes; with three or more classes, one logit per class for the rows "
        "trained on (the last block with ``sample_block_n``)."
        " Kept in pickles and saved models only with ``keep_training_data``; on a model "
        "loaded without it, reading it raises AttributeError.",
    ),
}
_CLASSES = {"classes_": ("ndarray of shape (n_classes,)", "The class labels, sorted.")}


def attribute(name):
    """The text of the fitted attribute `name`, for its property's docstring."""
    return ATTRIBUTES[name][1]


def _entry(name, type_text, text):
    body = textwrap.fill(text, 80, initial_indent="    ", subsequent_indent="    ")
    return f"{name} : {type_text}\n{body}\n"


def _default_text(value):
    return f'"{value}"' if isinstance(value, str) else repr(value)


def _section(title, entries):
    return f"{title}\n{'-' * len(title)}\n" + "".join(entries)


def _parameters(parameters):
    return _section(
        "Parameters",
        (
            _entry(p.name, f"{p.type_text}, default={_default_text(p.default)}", p.doc)
            for p in parameters
        ),
    )


def _attributes(attributes):
    return _section("Attributes", (_entry(name, *value) for name, value in attributes.items()))


# Entries the two estimators' fit docstrings share, each written here once and put
# where the docstring has a line "<name>".
FIT_ENTRIES = {
    "X": """\
X : array-like of shape (n_samples, n_features)
    Training samples, numeric; NaN marks a missing value, infinities are
    refused.
""",
    "sample_weight": """\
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
    "X_val": """\
X_val : array-like of shape (n_val, n_features), default=None
    Held-out samples that early stopping watches instead of a share of X.
    Given with ``y_val``, and only when ``early_stopping`` is not False.
""",
    "sample_weight_val": """\
sample_weight_val : array-like of shape (n_val,), default=None
    Weights of the rows of ``X_val`` in the loss early stopping watches; None
    weighs them alike. When the estimator holds out a share of X itself, the
    held-out rows keep their ``sample_weight``.
""",
}

_PLACEHOLDER = re.compile(r"^([ \t]*)<(\w+)>\n", re.MULTILINE)


def with_fit_entries(fit):
    """`fit` with each line "<name>" of its docstring replaced by ``FIT_ENTRIES[name]``,
    at the indentation the line has: the compiler strips a docstring's common
    indentation from Python 3.13 on, so it depends on the interpreter."""
    names = [match.group(2) for match in _PLACEHOLDER.finditer(fit.__doc__)]
    if not names:
        raise ValueError(f"{fit.__qualname__} has no <name> line in its docstring")
    unknown = sorted(set(names) - FIT_ENTRIES.keys())
    if unknown:
        raise ValueError(f"{fit.__qualname__} names no shared entry {unknown[0]!r}")
    fit.__doc__ = _PLACEHOLDER.sub(
        lambda match: textwrap.indent(FIT_ENTRIES[match.group(2)], match.group(1)),
        fit.__doc__,
    )
    return fit


REGRESSOR = f"""\
Gradient-boosted regression trees grown on a geometry-aware resampling of the data.

{_SUMMARY}
{_parameters(_params.REGRESSOR_PARAMETERS)}
{_attributes(ATTRIBUTES)}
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
{_parameters(_params.CLASSIFIER_PARAMETERS)}
{_attributes({**_CLASSES, **ATTRIBUTES})}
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
