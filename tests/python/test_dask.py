"""Tessel on a real Dask cluster of two worker processes: scoring, fits and searches.

Every result is compared bit for bit with the same call on the computed data in this
process; the cluster only moves work around, it must not change a number.
"""

import concurrent.futures
import os
import pickle
import time

import numpy as np
import pandas as pd
import pytest

distributed = pytest.importorskip(
    "distributed", reason="the Dask tests need the extra tessel[dask] (dask, distributed)"
)

import dask  # noqa: E402
import dask.array as da  # noqa: E402
import dask.dataframe as dd  # noqa: E402
import joblib  # noqa: E402
from sklearn.base import clone  # noqa: E402
from sklearn.model_selection import (  # noqa: E402
    GridSearchCV,
    KFold,
    RandomizedSearchCV,
    cross_validate,
)

import tessel.dask as tdask  # noqa: E402
from tessel import TesselClassifier, TesselRegressor  # noqa: E402

# Under AddressSanitizer (make sanitize) the workers inherit the preloaded runtime, whose
# shadow memory and quarantine grow a process several times: with 1 GiB they would
# spill the model to disk and read it back for every block, or pause.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
WORKER_MEMORY = 2**30 * (4 if UNDER_ASAN else 1)


@pytest.fixture(scope="module")
def client():
    # Process workers, as on a real cluster: every model and block crosses a pickle.
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        memory_limit=WORKER_MEMORY,
        dashboard_address=":0",  # any free port: other clusters may hold the default
    ) as cluster, distributed.Client(cluster) as client:
        yield client


def assert_same_bits(actual, expected):
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape
    if expected.dtype.kind in "fiu":
        assert actual.dtype == expected.dtype
        assert actual.tobytes() == expected.tobytes()
    else:  # labels: equal values, whatever container dtype pandas inferred
        assert (actual == expected).all()


def make_data(n=600, d=5, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * rng.normal(size=n)
    return X, y


def frame(X):
    return pd.DataFrame(X, columns=[f"f{j}" for j in range(X.shape[1])])


@pytest.fixture(scope="module")
def fitted():
    """Local fits on named columns."""
    X, y = make_data()
    labels3 = np.array(["low", "mid", "high"])[np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))]
    return {
        # The geometry path at any size, so that transform and apply have a geometry.
        "regressor": TesselRegressor(n_rounds=40, geometry_below_rows=None).fit(frame(X), y),
        "binary": TesselClassifier(n_rounds=40).fit(frame(X), y > 0),
        "multiclass": TesselClassifier(n_rounds=40).fit(frame(X), labels3),
    }


METHODS = {
    "regressor": ["predict", "transform", "apply"],
    "binary": ["predict", "predict_proba", "decision_function"],
    "multiclass": ["predict", "predict_proba", "decision_function", "transform"],
}


@pytest.mark.parametrize("kind", METHODS)
def test_scoring_dask_collections_equals_local_bit_for_bit(client, fitted, kind):
    model = fitted[kind]
    X, _ = make_data(n=500, seed=1)
    # Uneven blocks, one of them empty as after a filter, columns split over two blocks.
    array = da.from_array(X, chunks=((0, 150, 250, 100), (2, 3)))
    frame_parts = dd.from_pandas(frame(X), npartitions=4)
    lazy = {}
    for method in METHODS[kind]:
        # An array for a model fitted on names: the local warning, when called.
        with pytest.warns(UserWarning, match="does not have valid feature names"):
            lazy[method, "array"] = getattr(tdask, method)(model, array)
        lazy[method, "frame"] = getattr(tdask, method)(model, frame_parts)
    for key, result in lazy.items():
        assert isinstance(result, (da.Array, dd.DataFrame, dd.Series)), key
    # Arrays and DataFrames computed apart: Dask warns when one call mixes the two kinds.
    results = {}
    for form in ("array", "frame"):
        keys = [key for key in lazy if key[1] == form]
        results.update(zip(keys, dask.compute(*[lazy[key] for key in keys])))
    for (method, form), result in results.items():
        expected = getattr(model, method)(frame(X))
        assert_same_bits(result, expected)
        if form == "frame":
            assert result.index.equals(frame(X).index), method
        if form == "frame" and result.ndim == 2:
            expected_columns = (
                model.get_feature_names_out() if method == "transform" else model.classes_
            )
            assert list(result.columns) == list(expected_columns)


# Counts its unpickling in each worker process: the model should cross once per worker.
UNPICKLED_IN = []


class CountedRegressor(TesselRegressor):
    def __setstate__(self, state):
        UNPICKLED_IN.append(os.getpid())
        super().__setstate__(state)


def unpickled_count():
    return len(UNPICKLED_IN)


def test_model_is_unpickled_once_per_worker_not_once_per_block(client):
    X, y = make_data()
    model = CountedRegressor(n_rounds=20).fit(X, y)
    blocks = 24
    result = tdask.predict(model, da.from_array(X, chunks=(len(X) // blocks, -1)))
    assert_same_bits(result.compute(), model.predict(X))
    counts = client.run(unpickled_count)
    assert sum(counts.values()) <= len(counts) < blocks, counts


# The thread count each block was scored with, in the process that scored it.
SCORED_WITH = []


class ThreadRecordingRegressor(TesselRegressor):
    def predict(self, X):
        SCORED_WITH.append(self._threads()["n_jobs"])
        return super().predict(X)


def scored_with():
    return list(SCORED_WITH)


def forget_scored():
    SCORED_WITH.clear()


# A worker scores one block per worker thread at a time: a block takes one thread,
# where n_jobs=None would give each every core; an n_jobs the caller set is kept.
@pytest.mark.parametrize("n_jobs, threads", [(None, 1), (3, 3)])
def test_each_block_scores_on_one_thread_unless_n_jobs_was_set(client, n_jobs, threads):
    X, y = make_data()
    model = ThreadRecordingRegressor(n_rounds=20, n_jobs=n_jobs).fit(X, y)
    client.run(forget_scored)
    result = tdask.predict(model, da.from_array(X, chunks=(100, -1)))
    assert_same_bits(result.compute(), model.predict(X))
    blocks = [t for per_worker in client.run(scored_with).values() for t in per_worker]
    assert blocks == [threads] * 6
    assert model.n_jobs == n_jobs  # the caller's estimator keeps its setting


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda df: df[df.columns[::-1]], id="columns-reordered"),
        pytest.param(lambda df: df.rename(columns={"f0": "other"}), id="column-renamed"),
        pytest.param(lambda df: df.drop(columns="f4"), id="column-missing"),
    ],
)
def test_dataframe_columns_are_checked_at_call_time_as_locally(fitted, change):
    model = fitted["binary"]
    X, _ = make_data(n=50, seed=2)
    with pytest.raises(ValueError) as local:
        model.predict(change(frame(X)))
    # No compute: the error comes from building the graph, with the local message.
    with pytest.raises(ValueError) as lazy:
        tdask.predict(model, change(dd.from_pandas(frame(X), npartitions=2)))
    assert str(lazy.value) == str(local.value)


@pytest.mark.parametrize(
    "call, error, message",
    [
        # the local column-count check, before anything runs
        (lambda m: tdask.predict(m, da.zeros((10, 4), chunks=5)), ValueError, "has 4 features"),
        (lambda m: tdask.predict(m, da.zeros(10, chunks=5)), ValueError, "2-dimensional"),
        (lambda m: tdask.predict(m, np.zeros((10, 5))), TypeError, "a Dask array or a Dask"),
        (lambda m: tdask.predict_proba(m, da.zeros((10, 5))), AttributeError, "predict_proba"),
        (lambda m: tdask.predict(TesselRegressor(), da.zeros((10, 5))), Exception, "not fitted"),
    ],
)
def test_bad_scoring_input_is_refused_when_called(call, error, message):
    model = TesselRegressor(n_rounds=5).fit(*make_data())
    with pytest.raises(error, match=message):
        call(model)


def test_geometry_queries_without_geometry_fail_as_locally():
    X, y = make_data()
    model = TesselRegressor(n_rounds=5, d_geom_threshold=5).fit(X[:1], y[:1])
    with pytest.raises(RuntimeError, match="No geometry state"):
        tdask.apply(model, da.from_array(X, chunks=100))


@pytest.mark.parametrize(
    "estimator, target, form",
    [
        # an array fit, y a Dask array
        (tdask.DaskTesselRegressor(n_rounds=30), "continuous", "array"),
        # a DataFrame fit, string labels in a Series, held-out rows gathered too (on the
        # geometry path: the plain path trains where the partitions live)
        (tdask.DaskTesselClassifier(n_rounds=30, geometry_below_rows=10_000), "labels", "frame"),
    ],
)
def test_fit_on_a_worker_equals_local_fit_bit_for_bit(client, estimator, target, form):
    X, y = make_data(n=700, seed=3)
    if target == "labels":
        y = np.where(y > 0, "yes", "no")
    X_train, y_train, X_val, y_val = X[:600], y[:600], X[600:], y[600:]
    if form == "frame":
        X_train, X_val = frame(X_train), frame(X_val)
        dX = dd.from_pandas(X_train, npartitions=3)
        dy = dd.from_pandas(pd.Series(y_train), npartitions=3)
        fit_params = {"X_val": dd.from_pandas(X_val, npartitions=2), "y_val": y_val}
        local_params = {"X_val": X_val, "y_val": y_val}
    else:
        dX, dy = da.from_array(X_train, chunks=(170, 2)), da.from_array(y_train, chunks=170)
        fit_params = local_params = {}
    assert estimator.fit(dX, dy, **fit_params) is estimator
    local = estimator.to_local()
    assert type(local) is estimator._local_class
    expected = type(local)(**local.get_params()).fit(X_train, y_train, **local_params)
    for model in (estimator, local, pickle.loads(pickle.dumps(local))):
        assert_same_bits(model.predict(X_val), expected.predict(X_val))
    lazy_val = dd.from_pandas(X_val, npartitions=2) if form == "frame" else da.from_array(X_val)
    assert_same_bits(estimator.predict(lazy_val).compute(), expected.predict(X_val))
    assert_same_bits(local.feature_importances_, expected.feature_importances_)
    if form == "frame":
        assert list(local.feature_names_in_) == list(expected.feature_names_in_)


def test_fit_refuses_data_beyond_the_worker_memory_limit(client):
    # Lazy zeros: the refusal comes before a single block is computed or moved.
    X, y = da.zeros((20_000_000, 10), chunks=(1_000_000, 10)), da.zeros(20_000_000)
    limit = f"{WORKER_MEMORY / 2**30:.2f}".replace(".", r"\.")
    with pytest.raises(ValueError, match=rf"takes 1\.64 GiB as float64.* {limit} GiB"):
        # On the geometry path, which gathers; the plain path trains on the partitions.
        tdask.DaskTesselRegressor(geometry_below_rows=10**9).fit(X, y)


def test_dask_estimator_shares_its_client_on_clone_and_drops_it_on_pickle(client):
    model = tdask.DaskTesselRegressor(n_rounds=5, client=client)
    assert clone(model).client is client
    restored = pickle.loads(pickle.dumps(model))
    assert restored.client is None
    assert restored.get_params()["n_rounds"] == 5


SEARCH_GRID = {"learning_rate": [0.1, 0.3], "max_depth": [2, 3]}


def run_searches(X, y, n_jobs):
    cv = KFold(3, shuffle=True, random_state=0)
    base = TesselRegressor(n_rounds=30)
    grid = GridSearchCV(base, SEARCH_GRID, cv=cv, n_jobs=n_jobs).fit(X, y)
    randomized = RandomizedSearchCV(
        base, {"y_weight": [0.1, 0.2, 0.4], **SEARCH_GRID}, n_iter=3, cv=cv,
        random_state=0, n_jobs=n_jobs,
    ).fit(X, y)  # fmt: skip
    scores = cross_validate(base, X, y, cv=cv, n_jobs=n_jobs, return_estimator=True)
    return grid, randomized, scores


def assert_same_searches(actual, expected, X):
    for got, want in zip(actual[:2], expected[:2]):
        assert got.best_params_ == want.best_params_
        assert got.cv_results_["params"] == want.cv_results_["params"]
        for key in [k for k in want.cv_results_ if "test_score" in k]:
            assert_same_bits(got.cv_results_[key], want.cv_results_[key])
        assert_same_bits(got.best_estimator_.predict(X), want.best_estimator_.predict(X))
    assert_same_bits(actual[2]["test_score"], expected[2]["test_score"])
    for got, want in zip(actual[2]["estimator"], expected[2]["estimator"]):
        assert_same_bits(got.predict(X), want.predict(X))


@pytest.mark.parametrize("backend_name", ["dask", tdask.SEARCH_BACKEND])
def test_search_and_cross_validation_on_the_cluster_equal_local(client, backend_name):
    X, y = make_data(n=300)
    local = run_searches(X, y, n_jobs=1)
    backend = joblib.parallel_config(backend=backend_name, scatter=[X, y])
    with distributed.get_task_stream(client) as tasks, backend:
        on_cluster = run_searches(X, y, n_jobs=-1)
    assert tasks.data  # the fits ran on the workers
    assert_same_searches(on_cluster, local, X)


def restart_a_busy_worker(client, future):
    """Restart a worker while it runs tasks of `future`'s computation."""
    deadline = time.monotonic() + 30
    while not future.done() and time.monotonic() < deadline:
        busy = [address for address, keys in client.processing().items() if keys]
        if busy:
            client.restart_workers([busy[0]])
            return
        time.sleep(0.005)
    pytest.fail("the computation ended before a worker could be restarted in it")


def test_worker_restart_mid_prediction_loses_and_duplicates_no_row(client):
    X, y = make_data(n=400)
    model = TesselRegressor(n_rounds=200).fit(X, y)
    rows = np.random.default_rng(5).normal(size=(100_000, 5))
    future = client.compute(tdask.predict(model, da.from_array(rows, chunks=(2_000, 5))))
    restart_a_busy_worker(client, future)
    assert_same_bits(future.result(), model.predict(rows))


def test_worker_restart_mid_search_gives_the_local_result(client):
    X, y = make_data(n=400)
    cv = KFold(3, shuffle=True, random_state=0)
    grid = {"learning_rate": [0.1, 0.2, 0.3], "max_depth": [2, 3]}
    search = GridSearchCV(TesselRegressor(n_rounds=60), grid, cv=cv)
    local = clone(search).set_params(n_jobs=1).fit(X, y)

    def fit_on_cluster():
        # Data handed over with scatter, which the restart may take (backend set per thread).
        with joblib.parallel_config(backend=tdask.SEARCH_BACKEND, scatter=[X, y]):
            return clone(search).set_params(n_jobs=-1).fit(X, y)

    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        running = pool.submit(fit_on_cluster)
        restart_a_busy_worker(client, running)
        on_cluster = running.result()
    assert on_cluster.cv_results_["params"] == local.cv_results_["params"]
    for key in [k for k in local.cv_results_ if "test_score" in k]:
        assert_same_bits(on_cluster.cv_results_[key], local.cv_results_[key])
