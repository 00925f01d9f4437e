"""scikit-learn estimators over the compiled engine.

The estimators validate and convert their input, call one engine operation and convert
the result back; they never change what the engine computes. A fitted estimator holds
its engine in `_engine`, and every fitted attribute other than the description of the
training input (`n_features_in_`, `feature_names_in_`, `classes_`) is read from it.
"""

import contextlib
import itertools
import sys
from numbers import Integral

import numpy as np
from scipy.special import log_expit, log_softmax
from sklearn.base import (
    BaseEstimator,
    ClassifierMixin,
    ClassNamePrefixFeaturesOutMixin,
    RegressorMixin,
    TransformerMixin,
    _fit_context,
)
from sklearn.metrics import accuracy_score, check_scoring, r2_score
from sklearn.model_selection import train_test_split
from sklearn.utils.class_weight import compute_class_weight
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import (
    _check_monotonic_cst,
    _check_sample_weight,
    check_array,
    check_consistent_length,
    check_is_fitted,
    column_or_1d,
    validate_data,
)

from tessel import _categories, _docs, _model_files, _tessel_cpp
from tessel._progress import ProgressBar
from tessel._params import (
    CLASSIFIER_AUTO_EARLY_STOPPING_ROWS,
    CLASSIFIER_PARAMETERS,
    REGRESSOR_AUTO_EARLY_STOPPING_ROWS,
    REGRESSOR_PARAMETERS,
    constraints,
    engine_config,
    fit_config,
    thread_count,
)

try:
    from sklearn.utils.metadata_routing import AutoRequestMixin
except ImportError:  # scikit-learn before 1.10 auto-requests nothing, for its own estimators too

    class AutoRequestMixin:
        pass


def _fitted_state(estimator):
    return {
        name: value
        for name, value in vars(estimator).items()
        if name == "_engine" or (name.endswith("_") and not name.startswith("__"))
    }


@contextlib.contextmanager
def _unchanged_on_failure(estimator):
    """Put back the fitted state of `estimator` when the block raises.

    Input validation records the new input's description on the estimator before the
    engine runs; a fit that then fails must not leave it beside the previous engine.
    """
    before = _fitted_state(estimator)
    try:
        yield
    except BaseException:
        for name in _fitted_state(estimator):
            delattr(estimator, name)
        vars(estimator).update(before)
        raise
    finally:
        # The encoding a fit learnt lives on in its engine only.
        vars(estimator).pop("_fit_encoding", None)


def _missing_as_nan(X):
    """`X` with every missing marker of an object column (``pd.NA``, None) as NaN.

    scikit-learn converts pandas' nullable columns itself; an object column holding
    ``pd.NA`` would fail the conversion to float64 instead.
    """
    pd = sys.modules.get("pandas")  # without pandas loaded, X cannot hold pd.NA
    if pd is None:
        return X
    if isinstance(X, pd.DataFrame):
        if any(dtype == object for dtype in X.dtypes):
            X = X.astype(object).mask(X.isna(), np.nan)
        return X
    if isinstance(X, np.ndarray) and X.dtype == object:
        return np.where(pd.isna(X), np.nan, X)
    return X


def _as_table(X):
    """X as a DataFrame or a 2-D NumPy array where it is one, for its categorical columns;
    anything else (sparse matrices, other shapes) as it is, for validation to judge."""
    if _categories._is_frame(X) or isinstance(X, np.ndarray):
        return X
    if isinstance(X, (list, tuple)):
        try:
            table = np.asarray(X, dtype=object)
        except ValueError:
            return X
        return table if table.ndim == 2 else X
    return X


def _encoding(estimator):
    """(column, kind, labels) of each categorical column of the model, or of the fit
    under way."""
    if hasattr(estimator, "_fit_encoding"):
        return estimator._fit_encoding
    engine = getattr(estimator, "_engine", None)
    return engine.categorical_features() if engine is not None else []


def _checked_X(estimator, X, **kwargs):
    """X as a float64 array; NaN marks a missing value, ±inf is left for the engine to refuse.

    Categorical columns become their codes: a fit (``reset``, the default) learns their
    encoding from X, every other call uses the model's."""
    X = _as_table(X)
    table = _categories._is_frame(X) or isinstance(X, np.ndarray) and X.ndim == 2
    if kwargs.get("reset", True):
        encoding = []
        if table:
            mask = _categories.categorical_mask(
                getattr(estimator, "categorical_features", None), X
            )
            _categories.refuse_text(X, mask)
            encoding = [] if mask is None else _categories.learn(X, mask)
        estimator._fit_encoding = encoding
    else:
        encoding = _encoding(estimator)
        if table and X.shape[1] == getattr(estimator, "n_features_in_", -1):
            mask = np.zeros(X.shape[1], dtype=bool)
            mask[[j for j, _, _ in encoding]] = True
            _categories.refuse_text(X, mask)
    if table:
        X = _categories.encode(X, encoding)
    return validate_data(
        estimator, _missing_as_nan(X), dtype=np.float64, ensure_all_finite=False, **kwargs
    )


def _takes_geometry_path(cfg, X):
    # Mirrors the engine's choice; the multiclass engine always takes the geometry path.
    return not 0 < cfg.d_geom_threshold or X.shape[1] > cfg.d_geom_threshold


class _ScoredRows:
    """Stands in for the estimator being fitted when a scorer judges a round: its
    predictions of the rows scored are those of the raw scores of the round, whatever
    rows it is asked about (the scorer passes exactly those)."""

    def __init__(self, estimator, engine, raw, classes):
        self._estimator = estimator
        self._engine = engine
        self._raw = raw
        if classes is not None:
            self.classes_ = classes

    def __sklearn_tags__(self):
        return self._estimator.__sklearn_tags__()

    def get_params(self, deep=True):
        return self._estimator.get_params(deep)

    def decision_function(self, X):
        return self._raw[:, 0] if self._raw.shape[1] == 1 else self._raw

    def predict_proba(self, X):
        if self._raw.shape[1] == 1:
            return self._engine.proba_from_raw(self._raw[:, 0])
        return np.exp(log_softmax(self._raw, axis=1))

    def score(self, X, y, sample_weight=None):
        # The estimator's own score, as scoring=None asks for: R^2 or accuracy.
        metric = r2_score if not hasattr(self, "classes_") else accuracy_score
        return metric(y, self.predict(X), sample_weight=sample_weight)

    def predict(self, X):
        if not hasattr(self, "classes_"):
            return self._engine.means_of(self._raw[:, 0])
        if self._raw.shape[1] == 1:
            return self.classes_[self._engine.labels_from_raw(self._raw[:, 0])]
        return self.classes_[self.predict_proba(X).argmax(axis=1)]


def _interaction_groups(interaction_cst, n_features):
    """``interaction_cst`` as lists of feature indices, checked as scikit-learn checks
    them; the features no group lists are left for the engine to group."""
    if interaction_cst is None:
        return []
    if interaction_cst == "no_interactions":
        return [[j] for j in range(n_features)]
    if interaction_cst == "pairwise":
        return [list(pair) for pair in itertools.combinations(range(n_features), 2)]
    try:
        groups = [set(group) for group in interaction_cst]
    except TypeError:
        raise ValueError(
            "Interaction constraints must be a sequence of tuples or lists, got:"
            f" {interaction_cst!r}."
        ) from None
    for group in groups:
        for j in group:
            if isinstance(j, (bool, np.bool_)) or not (
                isinstance(j, Integral) and 0 <= j < n_features
            ):
                raise ValueError(
                    "Interaction constraints must consist of integer indices in"
                    f" [0, n_features - 1] = [0, {n_features - 1}], specifying the"
                    f" position of features, got invalid indices: {group!r}"
                )
    return [sorted(int(j) for j in group) for group in groups]


def _label(value):
    return value.item() if isinstance(value, np.generic) else value


def _one_hot(codes, n_classes):
    one_hot = np.zeros((len(codes), n_classes), dtype=np.float64)
    one_hot[np.arange(len(codes)), codes] = 1.0
    return one_hot


def _refuse_infinity(X):
    """The engine's refusal of an infinite value, naming the caller's row and column
    (the first in column order, as the engine scans)."""
    found = np.argwhere(np.isinf(X.T))
    if found.size:
        column, row = found[0]
        raise ValueError(
            f"X contains infinite values (row {row}, column {column}); a missing value "
            "must be NaN"
        )


def _checked_weights(sample_weight, X, name):
    """`sample_weight` as a float64 array of one finite, non-negative weight per row of
    X with at least one positive, or None when it is None."""
    if sample_weight is None:
        return None
    weights = _check_sample_weight(
        sample_weight, X, dtype=np.float64, ensure_non_negative=True,
        allow_all_zero_weights=True,
    )  # fmt: skip
    if not np.isfinite(weights).all():
        raise ValueError(f"Input {name} contains NaN or infinity.")
    if not (weights > 0).any():
        raise ValueError(f"{name} must hold at least one positive weight, but all are zero.")
    return weights


def _positive_rows(sample_weight, *arrays):
    """The rows of `arrays` whose weight is positive, and their weights.

    A row of weight 0 is dropped before the labels are read or the held-out rows are
    drawn, so it changes nothing at all, as the engine drops it before training.
    """
    if sample_weight is None or (sample_weight > 0).all():
        return (*arrays, sample_weight)
    keep = sample_weight > 0
    return (*(a[keep] for a in arrays), sample_weight[keep])


def _class_weighted(sample_weight_val, class_weights):
    """The held-out rows' weights times their classes' weights."""
    weights = class_weights if sample_weight_val is None else sample_weight_val * class_weights
    if not (weights > 0).any():
        raise ValueError(
            "The class_weight gives every held-out row a weight of 0: early stopping has "
            "no loss to watch. Give a held-out class a positive weight, or set "
            "early_stopping=False."
        )
    return weights


def _validation_codes(classes, y_val):
    """Positions of the held-out labels in `classes`; a label not trained on is refused."""
    unseen = ~np.isin(y_val, classes)
    if unseen.any():
        shown = [_label(v) for v in np.unique(y_val[unseen])[:5]]
        raise ValueError(
            f"y_val contains labels not seen in training: {shown}; the classes are "
            f"{[_label(c) for c in classes]}."
        )
    return np.searchsorted(classes, y_val)


def _init_for(class_name, parameters):
    """The ``__init__`` of an estimator taking `parameters` as keywords, each stored
    under its own name as scikit-learn expects.

    Written out as source so that it is an ordinary function with a real signature:
    scikit-learn reads the parameter names from ``inspect.signature``, ``help`` shows
    them, and a mistyped keyword is refused by Python itself, naming `class_name`.
    """
    names = [p.name for p in parameters]
    arguments = ", ".join(f"{name}=_defaults[{i}]" for i, name in enumerate(names))
    body = "".join(f"    self.{name} = {name}\n" for name in names)
    namespace = {"_defaults": tuple(p.default for p in parameters)}
    exec(f"def __init__(self, *, {arguments}):\n{body}", namespace)  # noqa: S102
    init = namespace["__init__"]
    init.__qualname__ = f"{class_name}.__init__"
    init.__module__ = __name__
    return init


def _engine_attribute(accessor, name):
    """A fitted attribute read from the engine's `accessor`, documented in `_docs`."""
    return property(lambda self: self._engine_state(accessor), doc=_docs.attribute(name))


def _trace_attribute(accessor, name):
    return property(lambda self: self._trace(accessor, name), doc=_docs.attribute(name))


def _floats(values):
    return np.asarray(values, dtype=np.float64)


def _training_attribute(accessor, name, convert=None):
    """A fitted attribute about the training rows or the fit's traces, which a model
    loaded without ``keep_training_data`` lacks."""

    def get(self):
        value = self._training_state(accessor, name)
        return value if convert is None else convert(value)

    return property(get, doc=_docs.attribute(name))


class _TesselEstimator(
    AutoRequestMixin, ClassNamePrefixFeaturesOutMixin, TransformerMixin, BaseEstimator
):
    """Parameters, input checks, geometry queries and training traces of both estimators."""

    def __sklearn_is_fitted__(self):
        return hasattr(self, "_engine")

    def get_metadata_routing(self):
        """Get the metadata routing of this estimator.

        With metadata routing on, ``sample_weight`` reaches ``fit`` and ``score``, and
        ``X_val``, ``y_val`` and ``sample_weight_val`` reach ``fit``, unless a
        ``set_fit_request`` or ``set_score_request`` says otherwise: the requests
        scikit-learn's own histogram gradient boosting makes.

        Returns
        -------
        routing : MetadataRequest
            The requests of each method.
        """
        requests = super().get_metadata_routing()
        if hasattr(requests.fit, "add_auto_request"):  # scikit-learn 1.10 and later
            requests.fit.add_auto_request("X_val", "y_val", "sample_weight_val")
        return requests

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        # The trees learn where missing values go; the geometry fills them with medians.
        tags.input_tags.allow_nan = True
        return tags

    @property
    def _n_features_out(self):
        # transform whitens each feature on its own: one output column per input column.
        check_is_fitted(self)
        return self.n_features_in_

    @contextlib.contextmanager
    def _progress(self):
        """The engine's progress callback for this fit, or None when silent."""
        if self.verbose == 0:
            yield None
            return
        bar = ProgressBar(self.verbose)
        try:
            yield bar
        finally:
            bar.close()

    def _require_geometry_rows(self, X):
        # The geometry model whitens the features, which takes at least two rows.
        if X.shape[0] < 2:
            raise ValueError(
                f"Found array with {X.shape[0]} sample(s) (shape={X.shape}) while a "
                f"minimum of 2 is required by {type(self).__name__} to build its geometry."
            )

    def _query_input(self, X):
        if not hasattr(self, "_engine"):
            check_is_fitted(self)  # raises scikit-learn's own error
        # A non-empty float64 NumPy matrix of the fitted width, given to an estimator
        # fitted without feature names, passes every check below unchanged (NaN marks a
        # missing value, infinity is the engine's to refuse). It goes straight to the
        # engine: on a few rows those checks cost several times the prediction.
        if (
            type(X) is np.ndarray
            and X.dtype == np.float64
            and X.ndim == 2
            and X.shape[0] > 0
            and X.shape[1] == getattr(self, "n_features_in_", None)
            and not hasattr(self, "feature_names_in_")
        ):
            return X
        return _checked_X(self, X, reset=False)

    def _threads(self):
        """Threads the engine may use in this call, from ``n_jobs`` as it is now."""
        return {"n_jobs": thread_count(self.n_jobs)}

    def _validation_rows(self, X_val, y_val, y_dtype, sample_weight_val=None):
        """Checked X_val, 1-D y_val and their weights, or Nones when not given."""
        if X_val is None and y_val is None:
            if sample_weight_val is not None:
                raise ValueError(
                    "sample_weight_val is given but X_val and y_val are not: it weighs "
                    "the rows of X_val."
                )
            return None, None, None
        if X_val is None or y_val is None:
            given, missing = ("X_val", "y_val") if y_val is None else ("y_val", "X_val")
            raise ValueError(f"{given} is given but {missing} is not: pass both or neither.")
        if self.early_stopping is False:
            raise ValueError(
                "X_val and y_val are given while early_stopping is False; set "
                "early_stopping to 'auto' or True to stop on them."
            )
        X_val = _checked_X(self, X_val, reset=False)
        y_val = column_or_1d(check_array(y_val, ensure_2d=False, dtype=y_dtype))
        check_consistent_length(X_val, y_val)
        return X_val, y_val, _checked_weights(sample_weight_val, X_val, "sample_weight_val")

    def _stopping_rows(self, seed, X, y, X_val, y_val, stratify, weights=(None, None)):
        """The rows the engine trains on, the rows it watches, whether it stops early,
        and the weights of both sets of rows.

        Held-out rows are split off here, before the engine sees anything, so its
        binning, whitening, partitioning and resampling know only the training rows.
        Sample weights go with their rows.
        """
        sample_weight, sample_weight_val = weights
        given = X_val is not None
        if self.early_stopping == "auto":
            enabled = given or X.shape[0] >= self._auto_early_stopping_rows
        else:
            enabled = bool(self.early_stopping)
        self.do_early_stopping_ = enabled
        if enabled and not given and self.validation_fraction is not None:
            # The engine names the row of an infinity among the rows it gets; once
            # some are held out, those are no longer the caller's rows.
            _refuse_infinity(X)
            split = train_test_split(
                X,
                y,
                *([] if sample_weight is None else [sample_weight]),
                test_size=self.validation_fraction,
                stratify=y if stratify else None,
                random_state=seed % 2**32,
            )
            X, X_val, y, y_val = split[:4]
            if sample_weight is not None:
                sample_weight, sample_weight_val = split[4:]
        return X, y, X_val, y_val, enabled, (sample_weight, sample_weight_val)

    def _fit_input(self, X, y, sample_weight, X_val, y_val, sample_weight_val):
        """Checked training rows and targets, less the rows of weight 0, checked
        held-out rows and targets (Nones when not given), and the weights of both.

        Each estimator says how its y is checked (``_checked_training_input``) and
        what it is converted to (``_y_dtype``); the order of the checks, and so which
        error a caller sees first, is the same for both."""
        X, y = self._checked_training_input(X, y)
        sample_weight = _checked_weights(sample_weight, X, "sample_weight")
        X_val, y_val, sample_weight_val = self._validation_rows(
            X_val, y_val, self._y_dtype, sample_weight_val
        )
        X, y, sample_weight = _positive_rows(sample_weight, X, np.asarray(y, dtype=self._y_dtype))
        return X, y, X_val, y_val, (sample_weight, sample_weight_val)

    def _fit_engine(self, engine, data, stopping, weights, y_val_name="y_val", classes=None):
        """`engine` fitted on `data` (the leading positional arguments of its fit), with
        early stopping as `stopping` says, the sample weights and the progress bar.
        `classes`: the classifier's labels, which the engine's targets code."""
        engine.set_constraints(*self._tree_constraints(engine))
        enabled, X_val, Y_val = stopping
        engine.set_scorer(
            self._stopping_scorer(engine, data, (X_val, Y_val), weights, classes) if enabled
            else None
        )
        try:
            return self._fit_with(engine, data, stopping, weights, y_val_name)
        finally:
            engine.set_scorer(None)  # the scorer holds this estimator and its rows

    def _stopping_scorer(self, engine, data, held_out, weights, classes):
        """The engine's scorer for ``scoring``, or None for the loss: called with the
        raw scores of the training rows (validation False) or of the held-out rows, it
        scores the predictions they stand for with scikit-learn's scorer."""
        if isinstance(self.scoring, str) and self.scoring == "loss":
            return None
        scorer = check_scoring(self, scoring=self.scoring)
        X_val, Y_val = held_out

        def labels(targets):
            if classes is None:
                return targets
            codes = targets.argmax(axis=1) if targets.ndim == 2 else targets.astype(np.intp)
            return classes[codes]

        X, targets = data[0], data[1]
        sets = {False: (X, labels(targets), weights[0])}
        if X_val is not None:
            sets[True] = (X_val, labels(Y_val), weights[1])
        block = self.sample_block_n
        if X_val is None and 0 < block < X.shape[0]:
            raise ValueError(
                f"scoring={self.scoring!r} scores the training rows when nothing is held out, "
                "but sample_block_n trains on blocks of them; hold rows out "
                "(validation_fraction or X_val) or use scoring='loss'."
            )

        def score(validation, raw):
            rows, y, w = sets[validation]
            if raw.shape[0] != rows.shape[0]:
                return float("nan")  # a block of the training rows, not all of them
            scored = _ScoredRows(self, engine, raw, classes)
            kwargs = {} if w is None else {"sample_weight": w}
            return float(scorer(scored, rows, y, **kwargs))

        return score

    def _fit_with(self, engine, data, stopping, weights, y_val_name):
        enabled, X_val, Y_val = stopping
        arguments = {
            "early_stopping": enabled,
            "X_val": X_val,
            y_val_name: Y_val,
            "n_iter_no_change": self.n_iter_no_change,
            "tol": float(self.tol),
        }
        for name, weight in zip(("sample_weight", "sample_weight_val"), weights):
            if weight is not None:
                arguments[name] = weight
        engine.set_categorical_features(_encoding(self))
        with self._progress() as progress:
            return engine.fit(*data, progress=progress, **arguments, **self._threads())

    def _tree_constraints(self, engine):
        """The engine's form of ``monotonic_cst`` and ``interaction_cst``: -1/0/1 per
        feature (empty: none) and lists of feature indices (empty: none)."""
        monotonic = []
        if self.monotonic_cst is not None:
            if isinstance(engine, _tessel_cpp.CppTesselMulticlassClassifier):
                raise ValueError(
                    "monotonic constraints are not supported for multiclass classification."
                )
            if not isinstance(self.monotonic_cst, dict):
                given = np.asarray(self.monotonic_cst)
                if given.shape != (self.n_features_in_,):
                    raise ValueError(
                        f"monotonic_cst has shape {given.shape} but the input data X has "
                        f"{self.n_features_in_} features."
                    )
            monotonic = [int(c) for c in _check_monotonic_cst(self, self.monotonic_cst)]
            # A set of categories has no order for predictions to follow.
            if any(monotonic[j] != 0 for j, _, _ in _encoding(self)):
                raise ValueError("Categorical features cannot have monotonic constraints.")
        return monotonic, _interaction_groups(self.interaction_cst, self.n_features_in_)

    def _staged_scores(self, X):
        """Raw scores (n_samples, n_outputs) after each kept round, as fresh arrays."""
        X = self._query_input(X)
        engine = self._engine
        scores = np.asfortranarray(np.tile(engine.start_scores(), (X.shape[0], 1)))
        for r in range(engine.n_iter()):
            engine.add_round_outputs(X, r, scores)
            yield scores.copy()

    n_iter_ = _engine_attribute("n_iter", "n_iter_")

    def _is_categorical(self):
        check_is_fitted(self)
        encoding = _encoding(self)
        if not encoding:
            return None
        mask = np.zeros(self.n_features_in_, dtype=bool)
        mask[[j for j, _, _ in encoding]] = True
        return mask

    is_categorical_ = property(_is_categorical, doc=_docs.attribute("is_categorical_"))

    def _column_categories(self):
        check_is_fitted(self)
        encoding = _encoding(self)
        if not encoding:
            return None
        categories = [None] * self.n_features_in_
        for (j, _, _), values in zip(encoding, _categories.categories_of(encoding)):
            categories[j] = values
        return categories

    categories_ = property(_column_categories, doc=_docs.attribute("categories_"))

    train_score_ = _training_attribute("train_score", "train_score_", _floats)
    validation_score_ = _training_attribute("validation_score", "validation_score_", _floats)

    def apply(self, X):
        """Partition of each sample under the geometry model kept by the last fit.

        On the geometry path that is the model of the last resampling. On the plain
        path (see ``d_geom_threshold`` and ``geometry_below_rows``) no tree uses a
        geometry: the fit ends by fitting one geometry model on the training rows
        against the residuals of the final ensemble, as a refit of the geometry path
        would (on a seeded sample of 5 000 of them when there are more), and keeps
        its whitening and partition tree. That adds at most about 3 % to a 1 000-round
        fit and more to a short one (see ``d_geom_threshold``).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input samples.

        Returns
        -------
        ids : ndarray of shape (n_samples,), dtype int32
            Partition id of each sample, between 0 and the number of partitions - 1.

        Raises
        ------
        RuntimeError
            When the last fit trained on a single row, too few to whiten.
        """
        X = self._query_input(X)
        return self._engine.apply(X)

    def transform(self, X):
        """Whitened coordinates of the samples under the geometry model of the last fit.

        Each feature is centred and scaled by the mean and population standard
        deviation of the rows the geometry model was fitted on; a missing value is
        first replaced by its feature's median over those rows. A categorical column
        has no distance to whiten and is 0 throughout. On the plain path
        (see ``d_geom_threshold`` and ``geometry_below_rows``) that model is fitted
        once at the end of the fit, on the training rows, and weighs them by their
        ``sample_weight`` (see ``apply`` for what it costs).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input samples.

        Returns
        -------
        X_z : ndarray of shape (n_samples, n_features)
            The whitened samples; a DataFrame or other container when ``set_output``
            asks for one, its columns named by ``get_feature_names_out``.

        Raises
        ------
        RuntimeError
            When the last fit trained on a single row, too few to whiten.
        """
        X = self._query_input(X)
        return self._engine.to_z(X)

    def _engine_state(self, accessor):
        check_is_fitted(self)
        return getattr(self._engine, accessor)()

    def _require_training_data(self, name):
        check_is_fitted(self)
        if not self._engine.has_training_data():
            raise AttributeError(
                f"{name} is not available: this {type(self).__name__} was loaded from a "
                "model saved without its training data. Fit it again, or fit it with "
                "keep_training_data=True before saving, to keep it."
            )

    def _training_state(self, accessor, name):
        self._require_training_data(name)
        return getattr(self._engine, accessor)()

    def _trace(self, accessor, name):
        check_is_fitted(self)
        if not hasattr(self._engine, accessor):
            raise AttributeError(
                f"{accessor}_ is not recorded by the multiclass engine "
                f"({len(self.classes_)} classes)."
            )
        self._require_training_data(name)
        return np.asarray(getattr(self._engine, accessor)(), dtype=np.float64)

    def save_model(self, path):
        """Save the fitted model to a file that ``tessel.load_model`` reads back.

        The file holds the parameters, the description of the training input
        (``n_features_in_``, ``feature_names_in_``, ``classes_``) and the engine's
        versioned binary format, the one pickles hold: everything ``predict``,
        ``transform`` and ``apply`` read, bit for bit. The training rows' state
        (``X_z_``, ``partition_ids_``, ``train_predictions_`` and the traces) is kept
        only when the model was fitted with ``keep_training_data=True``. Loading runs
        no code from the file, unlike unpickling, and every earlier format version
        stays readable.

        Parameters
        ----------
        path : str, path-like or binary file object
            Where to write. A path is written whole or not at all: an existing file
            is replaced only once the new one is complete.

        Raises
        ------
        TypeError
            When a parameter holds a value a file cannot describe (anything but
            None, numbers, text, dicts of those, or a ``numpy.random.RandomState``).
        """
        _model_files.save(self, path)

    def dump_model(self):
        """The model as plain Python data: its trees, start scores and geometry.

        Laid out like LightGBM's ``dump_model``: ``tree_info`` lists the trees in
        round order (with several classes, one per class within a round), each with
        ``shrinkage`` and a nested ``tree_structure`` of splits (``split_feature``,
        ``threshold``, ``decision_type`` ``"<="``, ``default_left`` for missing
        values) and leaves. A ``leaf_value`` is already multiplied by the tree's
        shrinkage: starting from ``start_scores`` and adding the leaf each row
        reaches, tree by tree in order, gives ``decision_function`` (``predict`` for
        the regressor, or its log under a log-link loss) bit for bit. ``geometry``
        holds what ``transform`` and ``apply`` read, or None: a row's missing values
        take the ``medians``, then
        ``(x - mean) / scale`` is ``transform``, and the leaf of ``partition_tree``
        it reaches is ``apply``. The result converts to JSON with ``json.dumps``.

        Returns
        -------
        model : dict
            Plain lists, dicts, numbers, booleans and strings.
        """
        return _model_files.dump(self)

    def _feature_importances(self):
        check_is_fitted(self)
        # An estimator pickled before importance_type existed reads the engine's own.
        kind = getattr(self, "importance_type", None)
        return np.asarray(self._engine.feature_importances(kind), dtype=np.float64)

    feature_importances_ = property(
        _feature_importances, doc=_docs.attribute("feature_importances_")
    )
    convergence_round_ = _engine_attribute("convergence_round", "convergence_round_")
    noise_modulation_ = _engine_attribute("last_noise_modulation", "noise_modulation_")
    init_noise_modulation_ = _engine_attribute("init_noise_modulation", "init_noise_modulation_")
    n_init_reduced_ = _engine_attribute("n_init_reduced", "n_init_reduced_")
    X_z_ = _training_attribute("X_z", "X_z_")
    partition_ids_ = _training_attribute("partition_ids", "partition_ids_")
    rho_trace_ = _trace_attribute("rho_trace", "rho_trace_")
    yw_eff_trace_ = _trace_attribute("yw_eff_trace", "yw_eff_trace_")

    def _train_predictions(self):
        self._require_training_data("train_predictions_")
        per_class = getattr(self._engine, "train_predictions_multi", None)
        return per_class() if per_class is not None else self._engine.train_predictions()

    train_predictions_ = property(_train_predictions, doc=_docs.attribute("train_predictions_"))


class TesselRegressor(RegressorMixin, _TesselEstimator):
    __doc__ = _docs.REGRESSOR
    _parameter_constraints = constraints(REGRESSOR_PARAMETERS)
    __init__ = _init_for("TesselRegressor", REGRESSOR_PARAMETERS)
    _y_dtype = np.float64
    _auto_early_stopping_rows = REGRESSOR_AUTO_EARLY_STOPPING_ROWS

    def _checked_training_input(self, X, y):
        return _checked_X(self, X, y=y, y_numeric=True)

    @_fit_context(prefer_skip_nested_validation=True)
    @_docs.with_fit_entries
    def fit(self, X, y, sample_weight=None, *, X_val=None, y_val=None, sample_weight_val=None):
        """Train the regressor from scratch.

        Parameters
        ----------
        <X>
        y : array-like of shape (n_samples,)
            Target values, finite and numeric.
        <sample_weight>
        <X_val>
        y_val : array-like of shape (n_val,), default=None
            Target values of ``X_val``.
        <sample_weight_val>

        Returns
        -------
        self : TesselRegressor
            The fitted estimator.
        """
        with _unchanged_on_failure(self):
            cfg = engine_config(self)
            X, y, X_val, y_val, weights = self._fit_input(
                X, y, sample_weight, X_val, y_val, sample_weight_val
            )
            # Before rows are held out, so that a refusal names the caller's row.
            domain = _tessel_cpp.CppTesselRegressor(cfg)
            domain.check_targets(y)
            if y_val is not None:
                domain.check_targets(y_val, "y_val")
            rows_given = X.shape[0]
            X, y, X_val, y_val, enabled, weights = self._stopping_rows(
                cfg.random_state, X, y, X_val, y_val, False, weights
            )
            cfg = fit_config(self, cfg, X, rows_given=rows_given)
            if _takes_geometry_path(cfg, X):
                self._require_geometry_rows(X)
            engine = _tessel_cpp.CppTesselRegressor(cfg)
            self._engine = self._fit_engine(engine, (X, y), (enabled, X_val, y_val), weights)
        return self

    def staged_predict(self, X):
        """Predicted values after each boosting round of the kept ensemble.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input samples.

        Yields
        ------
        y : ndarray of shape (n_samples,)
            The predictions of the first 1, 2, ... ``n_iter_`` rounds; the last equals
            ``predict(X)``.
        """
        for scores in self._staged_scores(X):
            yield self._engine.means_of(scores[:, 0])

    def predict(self, X, *, pred_contrib=False):
        """Predict target values, or each feature's contribution to them.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input samples.
        pred_contrib : bool, default=False
            Return the exact path-dependent SHAP values of the predictions instead, as
            LightGBM's ``pred_contrib`` does: the contribution of each feature, then the
            expected prediction (see the class docstring's section on explanations).

        Returns
        -------
        y : ndarray of shape (n_samples,) or (n_samples, n_features + 1)
            The predicted values (with ``loss="poisson"``, ``"gamma"`` or ``"tweedie"``
            the predicted means); with ``pred_contrib``, each row's contributions and,
            last, the expected value, which add up to the prediction (under those
            log-link losses, to the log of the predicted mean).
        """
        X = self._query_input(X)
        if pred_contrib:
            return self._engine.contributions(X, **self._threads())
        return self._engine.predict(X, **self._threads())


class TesselClassifier(ClassifierMixin, _TesselEstimator):
    __doc__ = _docs.CLASSIFIER
    _parameter_constraints = constraints(CLASSIFIER_PARAMETERS)
    __init__ = _init_for("TesselClassifier", CLASSIFIER_PARAMETERS)
    _y_dtype = None  # labels keep their own type
    _auto_early_stopping_rows = CLASSIFIER_AUTO_EARLY_STOPPING_ROWS

    def _checked_training_input(self, X, y):
        X, y = _checked_X(self, X, y=y)
        check_classification_targets(y)
        return X, y

    def _class_weights(self, classes, y):
        weights = compute_class_weight(self.class_weight, classes=classes, y=y)
        return np.asarray(weights, dtype=np.float64)

    def _fit_binary(self, cfg, X, classes, codes, weights, stopping, sample_weights):
        if not weights[0] > 0:
            raise ValueError(
                f"The class_weight of the negative class {_label(classes[0])!r} must be "
                f"positive with two classes. Got {_label(weights[0])!r}."
            )
        if _takes_geometry_path(cfg, X):
            self._require_geometry_rows(X)
        # The engine weighs the positive rows' residuals only: their ratio keeps the balance.
        cfg.pos_class_weight = cfg.pos_class_weight * (weights[1] / weights[0])
        engine = _tessel_cpp.CppTesselClassifier(cfg)
        enabled, X_val, val_codes = stopping
        Y_val = None if val_codes is None else val_codes.astype(np.float64)
        return self._fit_engine(
            engine, (X, codes.astype(np.float64)), (enabled, X_val, Y_val), sample_weights,
            classes=classes,
        )

    def _fit_multiclass(self, cfg, X, classes, codes, weights, stopping, sample_weights):
        self._require_geometry_rows(X)
        engine = _tessel_cpp.CppTesselMulticlassClassifier(cfg)
        enabled, X_val, val_codes = stopping
        Y_val = None if val_codes is None else _one_hot(val_codes, len(classes))
        return self._fit_engine(
            engine,
            (X, _one_hot(codes, len(classes)), weights),
            (enabled, X_val, Y_val),
            sample_weights,
            "Y_val",
            classes,
        )

    @_fit_context(prefer_skip_nested_validation=True)
    @_docs.with_fit_entries
    def fit(self, X, y, sample_weight=None, *, X_val=None, y_val=None, sample_weight_val=None):
        """Train the classifier from scratch.

        Two classes train the binary engine on labels encoded 0 (``classes_[0]``) and
        1 (``classes_[1]``); three or more train one ensemble per class.

        Parameters
        ----------
        <X>
        y : array-like of shape (n_samples,)
            Class labels: strings, integers, booleans or any sortable values; at
            least two distinct classes.
        <sample_weight>
        <X_val>
        y_val : array-like of shape (n_val,), default=None
            Labels of ``X_val``, each one seen in ``y``.
        <sample_weight_val>

        Returns
        -------
        self : TesselClassifier
            The fitted estimator.
        """
        with _unchanged_on_failure(self):
            cfg = engine_config(self)
            # Classes are read from the rows that weigh something: a label carried
            # only by rows of weight 0 is no class of the model.
            X, y, X_val, y_val, weights = self._fit_input(
                X, y, sample_weight, X_val, y_val, sample_weight_val
            )
            classes, codes = np.unique(y, return_inverse=True)
            if len(classes) < 2:
                raise ValueError(
                    f"{type(self).__name__} needs samples of at least two classes, but y "
                    f"contains only one class: {_label(classes[0])!r}."
                )
            val_codes = None
            if X_val is not None:
                check_classification_targets(y_val)
                val_codes = _validation_codes(classes, y_val)
            X, codes, X_val, val_codes, enabled, sample_weights = self._stopping_rows(
                cfg.random_state, X, codes, X_val, val_codes, True, weights
            )
            # Weighed on the rows trained on; with nothing held out these are y itself.
            y_train = y if X.shape[0] == len(y) else classes[codes]
            weights = self._class_weights(classes, y_train)
            if self.class_weight is not None and X_val is not None:
                # The held-out loss weighs its rows as training does, so that early
                # stopping watches the loss the class weights ask for.
                sample_weights = (
                    sample_weights[0],
                    _class_weighted(sample_weights[1], weights[val_codes]),
                )
            cfg = fit_config(self, cfg, X, len(classes))
            fit_engine = self._fit_binary if len(classes) == 2 else self._fit_multiclass
            engine = fit_engine(
                cfg, X, classes, codes, weights, (enabled, X_val, val_codes), sample_weights
            )
            self.classes_ = classes
            self._engine = engine
        return self

    def predict(self, X, *, pred_contrib=False):
        """Predict class labels, or each feature's contribution to the raw scores.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input samples.
        pred_contrib : bool, default=False
            Return the exact path-dependent SHAP values of the raw scores
            (``decision_function``: log-odds with two classes, one logit per class with
            more) instead, as LightGBM's ``pred_contrib`` does.

        Returns
        -------
        y : ndarray of shape (n_samples,), (n_samples, n_features + 1) or \
(n_samples, n_classes * (n_features + 1))
            The predicted labels, taken from ``classes_``. With ``pred_contrib``, each
            row's contributions of the features and, last, the expected raw score, which
            add up to ``decision_function``; with three or more classes one such block
            per class in the order of ``classes_`` (LightGBM's layout: reshape to
            ``(n_samples, n_classes, n_features + 1)`` for one block per class).
        """
        X = self._query_input(X)
        if pred_contrib:
            return self._engine.contributions(X, **self._threads())
        return self.classes_[self._engine.predict(X, **self._threads())]

    def predict_proba(self, X):
        """Predict class probabilities.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input samples.

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
            Probability of each class, columns in the order of ``classes_``.
        """
        X = self._query_input(X)
        return self._engine.predict_proba(X, **self._threads())

    def predict_log_proba(self, X):
        """Predict the logarithms of the class probabilities.

        Computed from the raw scores rather than as ``log(predict_proba(X))``, so that a
        probability too small for a float64 still has a finite logarithm.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input samples.

        Returns
        -------
        log_proba : ndarray of shape (n_samples, n_classes)
            Log-probability of each class, columns in the order of ``classes_``.
        """
        X = self._query_input(X)
        if self._is_binary():
            scores = _tessel_cpp._classifier_raw_scores(self._engine, X, **self._threads())
            return np.column_stack([log_expit(-scores), log_expit(scores)])
        return log_softmax(self._engine.predict_raw(X, **self._threads()), axis=1)

    def _is_binary(self):
        return isinstance(self._engine, _tessel_cpp.CppTesselClassifier)

    def decision_function(self, X):
        """Raw scores of the boosted ensembles.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input samples.

        Returns
        -------
        scores : ndarray of shape (n_samples,) or (n_samples, n_classes)
            With two classes the log-odds of ``classes_[1]``; with more, one logit per
            class, whose softmax is ``predict_proba``.
        """
        X = self._query_input(X)
        if self._is_binary():
            return _tessel_cpp._classifier_raw_scores(self._engine, X, **self._threads())
        return self._engine.predict_raw(X, **self._threads())

    def staged_decision_function(self, X):
        """Raw scores after each boosting round of the kept ensemble.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input samples.

        Yields
        ------
        scores : ndarray of shape (n_samples,) or (n_samples, n_classes)
            ``decision_function`` of the first 1, 2, ... ``n_iter_`` rounds.
        """
        for scores in self._staged_scores(X):
            yield scores[:, 0] if self._is_binary() else scores

    def staged_predict_proba(self, X):
        """Class probabilities after each boosting round of the kept ensemble.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input samples.

        Yields
        ------
        proba : ndarray of shape (n_samples, n_classes)
            ``predict_proba`` of the first 1, 2, ... ``n_iter_`` rounds.
        """
        for scores in self.staged_decision_function(X):
            yield self._engine.proba_from_raw(scores)

    def staged_predict(self, X):
        """Predicted labels after each boosting round of the kept ensemble.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The input samples.

        Yields
        ------
        y : ndarray of shape (n_samples,)
            ``predict`` of the first 1, 2, ... ``n_iter_`` rounds.
        """
        for scores in self.staged_decision_function(X):
            yield self.classes_[self._engine.labels_from_raw(scores)]


def load_model(path):
    """Load an estimator saved by ``save_model``.

    Parameters
    ----------
    path : str, path-like or binary file object
        The file to read.

    Returns
    -------
    estimator : TesselRegressor or TesselClassifier
        The fitted estimator, with the parameters it was saved with. It predicts,
        transforms and applies exactly as the saved one did. Without
        ``keep_training_data`` its ``X_z_``, ``partition_ids_``,
        ``train_predictions_``, ``rho_trace_`` and ``yw_eff_trace_`` raise
        AttributeError.

    Raises
    ------
    ValueError
        When the file is not a Tessel model file, is damaged, or was written by a
        newer version of tessel in a format this one does not read.
    """
    return _model_files.load(
        path, {"TesselRegressor": TesselRegressor, "TesselClassifier": TesselClassifier}
    )
