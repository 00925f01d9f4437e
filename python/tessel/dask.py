"""Tessel on a Dask cluster: lazy scoring of Dask collections, and fits on one worker.

Scoring runs the fitted local estimator's own method on each block, so a block's
result is the local result for those rows bit for bit. The model enters the task
graph as a single key that every block depends on: a worker fetches and unpickles it
once, however many blocks it scores, and a worker lost mid-way only costs its blocks,
which the scheduler reruns elsewhere from the same graph. A worker runs one block per
worker thread at a time, so each block is scored on one thread (unless the estimator's
``n_jobs`` was set): the estimator's default, every core, would start as many threads
per block as the machine has cores.

A fit takes the path a local fit of as many rows would: on the plain path (from
``geometry_below_rows`` rows on) it trains where the partitions live, each block of rows
summing its own histograms (see ``tessel._dask_fit``), and gives the same model bit for
bit on any cluster; on the geometry path, whose neighbour search needs the rows
together, it gathers the rows to one worker and trains the local estimator there on
their concatenation, in their order, so it equals a local fit on the computed
collections.
"""

import copy
import inspect
import math
import numbers

import numpy as np
import pandas as pd

try:
    import dask
    import dask.array as da
    import dask.dataframe as dd
    import distributed
    import joblib
    from joblib._dask import DaskDistributedBackend
except ImportError as error:  # an optional extra: say how to get it
    raise ImportError(
        "tessel.dask needs Dask and distributed: pip install 'tessel[dask]'"
    ) from error

from sklearn.base import clone
from sklearn.utils.validation import check_is_fitted

from tessel import _dask_fit
from tessel._estimators import (
    TesselClassifier,
    TesselRegressor,
    _fitted_state,
    _takes_geometry_path,
    _unchanged_on_failure,
)
from tessel._params import engine_config, fit_config

__all__ = [
    "SEARCH_BACKEND",
    "DaskTesselClassifier",
    "DaskTesselRegressor",
    "apply",
    "decision_function",
    "predict",
    "predict_proba",
    "transform",
]

# Peak memory of a fit on one worker per byte of its rows as float64 (X and y): the
# benchmark's memory section measures a geometry fit at 1e6 x 10 growing by 7 to 8.4
# times the input, and the worker also holds the gathered blocks and their
# concatenation.
FIT_MEMORY_PER_INPUT_BYTE = 10


def _is_dask(data):
    return isinstance(data, (da.Array, dd.DataFrame, dd.Series))


def _local_model(model):
    to_local = getattr(model, "to_local", None)
    return to_local() if to_local is not None else model


# ---------------------------------------------------------------- scoring


def _as_pandas(values, index, columns):
    values = np.asarray(values)
    if values.ndim == 1:
        return pd.Series(values, index=index)
    return pd.DataFrame(values, index=index, columns=columns)


def _score_block(block, model, method, empty):
    # A block without rows (a filtered partition) is normal in a collection; the local
    # estimator refuses an input without rows, so it is answered here.
    if block.shape[0] == 0:
        return empty.copy()
    return np.asarray(getattr(model, method)(block))


def _score_partition(part, model, method, empty, columns):
    if len(part) == 0:
        return _as_pandas(empty, part.index, columns)
    return _as_pandas(getattr(model, method)(part), part.index, columns)


def _output_columns(model, method, sample):
    if sample.ndim == 1:
        return None
    if method == "transform":
        return list(model.get_feature_names_out())
    return list(model.classes_)


def _score_array(estimator, method, X, model_key):
    if X.ndim != 2:
        raise ValueError(f"Expected a 2-dimensional Dask array, got {X.ndim} dimension(s).")
    # One row through the local method raises what a local call would (column count,
    # a missing geometry, ...) now rather than at compute, and gives the output's form.
    sample = np.asarray(getattr(estimator, method)(np.zeros((1, X.shape[1]), dtype=X.dtype)))
    empty = sample[:0]
    X = X.rechunk({1: -1})  # every block holds whole rows
    options = dict(dtype=sample.dtype, meta=empty, token=f"tessel-{method}")
    if sample.ndim == 1:
        return da.map_blocks(_score_block, X, model_key, method, empty, drop_axis=1, **options)
    chunks = (X.chunks[0], (sample.shape[1],))
    return da.map_blocks(_score_block, X, model_key, method, empty, chunks=chunks, **options)


def _score_frame(estimator, method, X, model_key):
    # Dask's stand-in rows carry the columns, their order and dtypes: the local method
    # checks them as it checks a local DataFrame, now rather than at compute.
    rows = X._meta_nonempty
    sample = np.asarray(getattr(estimator, method)(rows))
    columns = _output_columns(estimator, method, sample)
    meta = _as_pandas(sample[:0], rows.index[:0], columns)
    token = f"tessel-{method}"
    return X.map_partitions(
        _score_partition, model_key, method, sample[:0], columns, meta=meta, token=token
    )


def _block_model(estimator):
    """The local estimator that scores each block: the workers get the plain one (a Dask
    estimator would score its blocks lazily), and with ``n_jobs`` at its default (None,
    every core) one thread per block, since each worker thread scores a block of its own.
    Threads never change a result, so the blocks still equal the local call."""
    model = _local_model(estimator)
    if model.get_params()["n_jobs"] is None:
        model = copy.copy(model)  # the caller's estimator keeps its own n_jobs
        model.n_jobs = 1
    return model


def _lazy(estimator, method, X):
    """`estimator`'s method on the blocks of X; checks, messages and names are its own."""
    check_is_fitted(estimator)
    getattr(estimator, method)  # its own AttributeError, e.g. a regressor's predict_proba
    model_key = dask.delayed(_block_model(estimator), pure=True)
    if isinstance(X, da.Array):
        return _score_array(estimator, method, X, model_key)
    if isinstance(X, dd.DataFrame):
        return _score_frame(estimator, method, X, model_key)
    raise TypeError(
        f"X must be a Dask array or a Dask DataFrame, got {type(X).__name__}; call the "
        f"estimator's own {method} on data in memory."
    )


def predict(model, X):
    """Lazy predictions of a fitted Tessel estimator on a Dask array or DataFrame.

    Parameters
    ----------
    model : TesselRegressor, TesselClassifier or a Dask estimator of this module
        The fitted estimator.
    X : dask.array.Array of shape (n_samples, n_features) or dask.dataframe.DataFrame
        The samples; a DataFrame's columns are checked as ``model.predict`` checks
        them, when this function is called.

    Returns
    -------
    y : dask.array.Array of shape (n_samples,) or dask.dataframe.Series
        A Dask array for an array, a Series on the partitions' index for a DataFrame;
        computed block by block on the workers, each block equal to ``model.predict``
        of its rows. Each block is scored on one thread when ``model.n_jobs`` is None
        (its default), as a worker runs one block per worker thread, and on
        ``model.n_jobs`` threads otherwise.
    """
    return _lazy(model, "predict", X)


def predict_proba(model, X):
    """Lazy class probabilities of a fitted classifier; see ``predict``.

    Returns a Dask array of shape (n_samples, n_classes), or a Dask DataFrame whose
    columns are ``classes_``.
    """
    return _lazy(model, "predict_proba", X)


def decision_function(model, X):
    """Lazy raw scores of a fitted classifier; see ``predict``.

    Returns one score per sample with two classes, one per class with more (a Dask
    DataFrame whose columns are ``classes_`` for a DataFrame).
    """
    return _lazy(model, "decision_function", X)


def transform(model, X):
    """Lazy whitened coordinates under the geometry model of the last fit; see ``predict``.

    Returns a Dask array of shape (n_samples, n_features), or a Dask DataFrame whose
    columns are ``get_feature_names_out()``.
    """
    return _lazy(model, "transform", X)


def apply(model, X):
    """Lazy partition ids (int32) under the geometry model of the last fit; see ``predict``."""
    return _lazy(model, "apply", X)


# ---------------------------------------------------------------- fitting on one worker


def _gib(n_bytes):
    return f"{n_bytes / 2**30:.2f} GiB"


def _blocks(data):
    """The collection's blocks in row order, as delayed objects."""
    if isinstance(data, da.Array):
        data = data.rechunk({1: -1}) if data.ndim == 2 else data
        return list(data.to_delayed().ravel())
    return list(data.to_delayed())


def _concatenate(blocks):
    if isinstance(blocks[0], (pd.DataFrame, pd.Series)):
        return pd.concat(blocks)
    return np.concatenate(blocks)


def _row_count(data):
    if isinstance(data, da.Array):
        if math.isnan(data.shape[0]):
            data = data.compute_chunk_sizes()
        return data.shape[0]
    return len(data)


def _column_count(data):
    if isinstance(data, dd.DataFrame):
        return len(data.columns)
    return 1 if data.ndim == 1 else data.shape[1]


def _fit_worker(client, n_bytes):
    """Address of the worker with the most memory; refuses data too large for it."""
    workers = client.scheduler_info(n_workers=-1)["workers"]
    if not workers:
        raise RuntimeError("The Dask cluster has no workers to fit on.")
    # The largest memory limit, ties to the first address: the same worker every time.
    address, info = min(
        workers.items(), key=lambda item: (-(item[1]["memory_limit"] or 0), item[0])
    )
    limit = info["memory_limit"]
    if not limit:  # no limit set: the worker's machine is the limit
        limit = client.run(lambda: distributed.system.MEMORY_LIMIT, workers=[address])[address]
    needed = FIT_MEMORY_PER_INPUT_BYTE * n_bytes
    if needed > limit:
        raise ValueError(
            f"The training data takes {_gib(n_bytes)} as float64, and a fit on one worker "
            f"needs about {FIT_MEMORY_PER_INPUT_BYTE} times that ({_gib(needed)}), but the "
            f"largest worker memory limit is {_gib(limit)}. Fit on a sample of the rows or "
            f"give the workers more memory."
        )
    return address


def _fit_on_worker(estimator, X_blocks, y_blocks, fit_params, gathered, use_worker_threads):
    X, y = _concatenate(X_blocks), _concatenate(y_blocks)
    fit_params = {
        name: _concatenate(value) if name in gathered else value
        for name, value in fit_params.items()
    }
    if use_worker_threads:
        estimator.set_params(n_jobs=distributed.get_worker().state.nthreads)
    return estimator.fit(X, y, **fit_params)


class _DaskTesselEstimator:
    """What the Dask estimators add to the local ones: fits on a worker, lazy scoring.

    Data in memory is fitted and scored locally, as by the local estimator.
    """

    _local_class = None

    def _local_params(self):
        params = self.get_params(deep=False)
        del params["client"]
        return params

    def to_local(self):
        """The local estimator with these parameters and, when fitted, this fit.

        Returns
        -------
        estimator : TesselRegressor or TesselClassifier
            Usable, picklable and scorable without a cluster.
        """
        local = self._local_class(**self._local_params())
        vars(local).update(_fitted_state(self))
        return local

    def _get_client(self):
        return self.client if self.client is not None else distributed.default_client()

    def __sklearn_clone__(self):
        # The client is shared, not copied: it holds the live connection to the cluster.
        params = {name: clone(value, safe=False) for name, value in self._local_params().items()}
        twin = type(self)(**params, client=self.client)
        if hasattr(self, "_sklearn_output_config"):
            twin._sklearn_output_config = copy.deepcopy(self._sklearn_output_config)
        return twin

    def __getstate__(self):
        # A client belongs to its process; an unpickled estimator uses the default one.
        state = super().__getstate__()
        state["client"] = None
        return state

    def _worker_threads_wanted(self, params):
        # Through n_jobs only where the estimator has it, and only when left at its default.
        if "n_jobs" not in params:
            return False
        default = inspect.signature(self._local_class).parameters["n_jobs"].default
        return params["n_jobs"] is None or params["n_jobs"] == default

    def _fits_on_partitions(self, n_rows, n_columns):
        # The path a local fit of these rows takes: the plain path trains where the
        # partitions live, the geometry path needs the rows together.
        shape = _dask_fit._Shape(n_rows, n_columns)
        classes = 2 if isinstance(self, TesselClassifier) else None
        cfg = fit_config(self, engine_config(self), shape, n_classes=classes)
        return not _takes_geometry_path(cfg, shape)

    def _many_classes(self, y):
        # Three or more classes train the multiclass engine, which takes the geometry
        # path: such a fit gathers, as a local one would need the rows together.
        if not isinstance(self, TesselClassifier):
            return False
        labels = y.drop_duplicates() if isinstance(y, dd.Series) else da.unique(y)
        return len(labels.compute()) > 2

    def _fit_partitions(self, client, X, y, fit_params, block_rows, bin_sample_rows):
        known = {"sample_weight", "X_val", "y_val", "sample_weight_val"}
        unknown = sorted(set(fit_params) - known)
        if unknown:
            raise TypeError(f"fit() got an unexpected keyword argument {unknown[0]!r}")
        # Held-out rows and weights in memory join the graph as one block each.
        fit_params = {
            name: value if value is None or _is_dask(value) else da.from_array(np.asarray(value))
            for name, value in fit_params.items()
        }
        fit = _dask_fit.BlockFit(
            self,
            client,
            isinstance(self, TesselClassifier),
            _dask_fit.BLOCK_ROWS if block_rows is None else int(block_rows),
            _dask_fit.BIN_SAMPLE_ROWS if bin_sample_rows is None else int(bin_sample_rows),
        )
        with _unchanged_on_failure(self):
            for name in _fitted_state(self):
                delattr(self, name)
            fit.fit(X, y, **fit_params)
        return self

    def _fit_dask(self, X, y, fit_params):
        self._validate_params()
        client = self._get_client()
        fit_params = dict(fit_params)
        block_rows = fit_params.pop("block_rows", None)
        bin_sample_rows = fit_params.pop("bin_sample_rows", None)
        for name, value in (("block_rows", block_rows), ("bin_sample_rows", bin_sample_rows)):
            if value is not None and not (
                isinstance(value, numbers.Integral) and not isinstance(value, bool) and value >= 1
            ):
                raise ValueError(f"{name} must be an int >= 1, got {value!r}.")
        n_rows = _row_count(X)
        if self._fits_on_partitions(n_rows, _column_count(X)) and not self._many_classes(y):
            return self._fit_partitions(client, X, y, fit_params, block_rows, bin_sample_rows)
        gathered = {name for name, value in fit_params.items() if _is_dask(value)}
        n_bytes = 8 * n_rows * (_column_count(X) + _column_count(y))
        address = _fit_worker(client, n_bytes)
        params = self._local_params()
        # Blocks are computed where they are; only the fit is held to the chosen worker.
        X_blocks = client.compute(_blocks(X))
        y_blocks = client.compute(_blocks(y))
        fit_params = {
            name: client.compute(_blocks(value)) if name in gathered else value
            for name, value in fit_params.items()
        }
        future = client.submit(
            _fit_on_worker,
            self._local_class(**params),
            X_blocks,
            y_blocks,
            fit_params,
            gathered,
            self._worker_threads_wanted(params),
            workers=[address],
            # A lost worker's fit reruns elsewhere rather than wait for an address
            # that a restarted worker will not have.
            allow_other_workers=True,
            pure=False,
        )
        fitted = future.result()
        for name in _fitted_state(self):
            delattr(self, name)
        vars(self).update(_fitted_state(fitted))
        return self

    def fit(self, X, y, **fit_params):
        """Train on Dask collections on the cluster, or on data in memory locally.

        With a Dask array or DataFrame of at least ``geometry_below_rows`` rows (every
        size for the classifier, by default) the fit takes the plain path where the
        partitions live: the rows are cut into blocks of ``block_rows`` rows in their
        order, each block sums the histograms of its rows per tree level, the sums are
        added in block order and the splits and leaves come from them. The model is the
        same bits on any number of workers, with any partitions and after a lost
        worker, and within rounding (1e-9 and better) of a local fit of the same rows;
        its bins are cut on up to ``bin_sample_rows`` rows (all of them, and so the
        local cuts, when there are no more). ``sample_weight``, ``X_val``, ``y_val`` and
        ``sample_weight_val`` may be Dask collections or arrays; early stopping watches
        the loss on ``X_val`` (``"auto"`` stops only when it is given). Losses whose
        leaves need a quantile of their rows (``quantile``,
        ``absolute_error``, ``huber``), categorical columns, ``class_weight``,
        constraints, ``bagging_temperature``, ``sample_block_n`` and scorers other than
        the loss are refused there.

        With fewer rows (the geometry path, whose neighbour search needs the rows
        together), or three or more classes, the rows (and any Dask collection among
        ``fit_params``, e.g. ``X_val``) are gathered to the worker with the most
        memory, which trains the local estimator on them; the fit equals a local fit on
        the computed collections bit for bit. Data that would not fit in that worker's
        memory limit is refused with a ``ValueError`` naming its size.

        Parameters
        ----------
        X : Dask array or DataFrame, or array-like, of shape (n_samples, n_features)
            Training samples.
        y : Dask array or Series, or array-like, of shape (n_samples,)
            Targets.
        **fit_params : dict
            Passed to the local estimator's ``fit``; on the cluster's plain path also
            ``block_rows`` (int, rows per block, default ``tessel._dask_fit.BLOCK_ROWS``)
            and ``bin_sample_rows`` (int, rows the bins are cut on, default
            ``tessel._dask_fit.BIN_SAMPLE_ROWS``).

        Returns
        -------
        self
            The fitted estimator.
        """
        if _is_dask(X) or _is_dask(y):
            if not (_is_dask(X) and _is_dask(y)):
                raise TypeError(
                    "X and y must both be Dask collections or both be in memory; got "
                    f"{type(X).__name__} and {type(y).__name__}."
                )
            return self._fit_dask(X, y, fit_params)
        return super().fit(X, y, **fit_params)

    def _score(self, method, X):
        if _is_dask(X):
            return _lazy(self, method, X)
        return getattr(super(), method)(X)

    def predict(self, X):
        """Predictions: lazy for a Dask collection (see ``tessel.dask.predict``)."""
        return self._score("predict", X)

    def transform(self, X):
        """Whitened coordinates: lazy for a Dask collection (see ``tessel.dask.transform``)."""
        return self._score("transform", X)

    def apply(self, X):
        """Partition ids: lazy for a Dask collection (see ``tessel.dask.apply``)."""
        return self._score("apply", X)


def _init_with_client(local_class, class_name):
    """A constructor taking the local class's parameters, whatever they are, and ``client``."""
    local_init = local_class.__init__
    signature = inspect.signature(local_init)
    known = set(signature.parameters) - {"self"}

    def __init__(self, *, client=None, **params):
        unknown = sorted(set(params) - known)
        if unknown:
            raise TypeError(
                f"{class_name}.__init__() got an unexpected keyword argument {unknown[0]!r}"
            )
        local_init(self, **params)
        self.client = client

    client_parameter = inspect.Parameter("client", inspect.Parameter.KEYWORD_ONLY, default=None)
    __init__.__signature__ = signature.replace(
        parameters=[*signature.parameters.values(), client_parameter]
    )
    __init__.__qualname__ = f"{class_name}.__init__"
    return __init__


_CLIENT_DOC = """\
client : distributed.Client or None, default=None
    The cluster to fit on; None uses the default client at fit. Not pickled.
"""


def _doc_with_client(local_class):
    head, rest = local_class.__doc__.split("\nAttributes\n", 1)
    summary = (
        f"{local_class.__name__} on a Dask cluster: trains on Dask collections where "
        f"their partitions live (or, on the geometry path, on one worker) and scores "
        f"them lazily, block by block.\n\n"
    )
    return summary + head + _CLIENT_DOC + "\nAttributes\n" + rest


class DaskTesselRegressor(_DaskTesselEstimator, TesselRegressor):
    _local_class = TesselRegressor
    _parameter_constraints = {**TesselRegressor._parameter_constraints, "client": "no_validation"}
    __doc__ = _doc_with_client(TesselRegressor)
    __init__ = _init_with_client(TesselRegressor, "DaskTesselRegressor")


class DaskTesselClassifier(_DaskTesselEstimator, TesselClassifier):
    _local_class = TesselClassifier
    _parameter_constraints = {**TesselClassifier._parameter_constraints, "client": "no_validation"}
    __doc__ = _doc_with_client(TesselClassifier)
    __init__ = _init_with_client(TesselClassifier, "DaskTesselClassifier")

    def predict_proba(self, X):
        """Class probabilities: lazy for a Dask collection (see ``tessel.dask.predict_proba``)."""
        return self._score("predict_proba", X)

    def decision_function(self, X):
        """Raw scores: lazy for a Dask collection (see ``tessel.dask.decision_function``)."""
        return self._score("decision_function", X)


# ---------------------------------------------------------------- searches


class _RerunnableDaskBackend(DaskDistributedBackend):
    """joblib's Dask backend with every task rerunnable after the loss of a worker.

    joblib's own backend scatters the data (``scatter``, and each large argument of a
    call such as a fold's row indices) into worker memory. Scattered data has no
    recipe: a worker lost mid-search takes its copy along, and every fit still
    waiting for it is cancelled. Here the data named in ``scatter`` enters the graph
    as a task that returns it, which the scheduler reruns when the result is lost, and
    every other argument travels inside its own task.
    """

    def __init__(self, scatter=None, **backend_args):
        super().__init__(**backend_args)
        if scatter:
            self._scatter = list(scatter)
            tasks = [dask.delayed(data, pure=True) for data in self._scatter]
            futures = self.client.compute(tasks)
            self.data_futures = {id(data): f for data, f in zip(self._scatter, futures)}

    def start_call(self):
        super().start_call()
        self.call_data_futures = None  # joblib scatters nothing on its own then

    def stop_call(self):
        self.call_data_futures = {}
        super().stop_call()

    def __reduce__(self):
        return (_RerunnableDaskBackend, ())

    def get_nested_backend(self):
        return _RerunnableDaskBackend(client=self.client), -1


# The joblib backend name of searches and cross-validation on the cluster:
# ``with joblib.parallel_config(backend=SEARCH_BACKEND): GridSearchCV(...).fit(X, y)``.
SEARCH_BACKEND = "tessel-dask"
joblib.register_parallel_backend(SEARCH_BACKEND, _RerunnableDaskBackend)
