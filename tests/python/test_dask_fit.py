"""Fits that train where the partitions live, on clusters of two and three worker
processes whose memory limit is below the size of the training data.

The model must not depend on the cluster: the same rows in the same order give the
same bits on any number of workers, with any partitions, and after a lost worker;
against a local fit of the same rows (whose cuts it shares when every row is in the
sample) it differs only by the order in which sums are added.
"""

import concurrent.futures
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

import tessel.dask as tdask  # noqa: E402
from tessel import TesselClassifier, TesselRegressor  # noqa: E402

# Below the training data (about 2.6 MB of rows): a fit that gathered them to one worker
# would be refused, and no worker may hold them all. The memory manager's thresholds are
# off, since a worker process alone takes more than this.
WORKER_MEMORY = 2**21
ROWS, COLUMNS = 30_000, 10
BLOCK_ROWS = 4_300  # 7 blocks: an odd count, so the sum tree carries one up unpaired
FIT_SECONDS = 240


@pytest.fixture(scope="module")
def memory_config():
    with dask.config.set(
        {
            "distributed.worker.memory.target": False,
            "distributed.worker.memory.spill": False,
            "distributed.worker.memory.pause": False,
            "distributed.worker.memory.terminate": False,
        }
    ):
        yield


def make_cluster(n_workers):
    return distributed.LocalCluster(
        n_workers=n_workers,
        threads_per_worker=1,
        processes=True,
        memory_limit=WORKER_MEMORY,
        dashboard_address=":0",
        death_timeout=60,  # a worker left behind by a failed test ends itself
    )


@pytest.fixture(scope="module")
def two_workers(memory_config):
    with make_cluster(2) as cluster, distributed.Client(cluster, timeout=60) as client:
        yield client


@pytest.fixture(scope="module")
def three_workers(memory_config):
    with make_cluster(3) as cluster, distributed.Client(cluster, timeout=60) as client:
        yield client


def within(seconds, call, *args, **kwargs):
    """call(*args, **kwargs), failing the test instead of hanging past `seconds`."""
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        return pool.submit(call, *args, **kwargs).result(timeout=seconds)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(ROWS, COLUMNS))
    X[rng.random(X.shape) < 0.03] = np.nan  # holes in every column
    y = np.sin(2 * np.nan_to_num(X[:, 0])) + np.nan_to_num(X[:, 1]) * 0.5
    y += 0.3 * rng.normal(size=ROWS)
    w = rng.integers(0, 4, size=ROWS).astype(np.float64)  # rows of weight 0 too
    X_val = rng.normal(size=(5_000, COLUMNS))
    y_val = np.sin(2 * X_val[:, 0]) + X_val[:, 1] * 0.5
    return X, y, w, X_val, y_val


def dask_fit(client, estimator, X, y, chunks, **fit_params):
    estimator.set_params(client=client)
    lazy = {
        name: da.from_array(value, chunks=chunks[0]) if value is not None else None
        for name, value in fit_params.items()
    }
    return within(
        FIT_SECONDS,
        estimator.fit,
        da.from_array(X, chunks=(chunks[0], -1)),
        da.from_array(y, chunks=chunks[0]),
        block_rows=BLOCK_ROWS,
        **lazy,
    )


def assert_same_model(a, b, X):
    assert a.predict(X).tobytes() == b.predict(X).tobytes()
    assert a.dump_model() == b.dump_model()


def test_training_data_is_larger_than_any_worker(data, two_workers):
    X, y, *_ = data
    assert X.nbytes > WORKER_MEMORY
    # The fit that gathers rows to one worker refuses them here.
    with pytest.raises(ValueError, match="largest worker memory limit"):
        tdask.DaskTesselRegressor(geometry_below_rows=10**9, client=two_workers).fit(
            da.from_array(X, chunks=(BLOCK_ROWS, -1)), da.from_array(y, chunks=BLOCK_ROWS)
        )


def test_model_is_the_same_on_any_cluster_and_partitions_and_near_the_local_fit(
    data, two_workers, three_workers
):
    X, y, *_ = data
    params = dict(n_rounds=25, max_depth=3, early_stopping=False)
    on_two = dask_fit(two_workers, tdask.DaskTesselRegressor(**params), X, y, (5_000,))
    # Other partitions of the same rows in the same order, on three workers.
    on_three = dask_fit(three_workers, tdask.DaskTesselRegressor(**params), X, y, (1_700,))
    assert_same_model(on_two, on_three, X)
    local = TesselRegressor(**params).fit(X, y)
    np.testing.assert_allclose(on_two.predict(X), local.predict(X), rtol=0, atol=1e-9)
    assert on_two.n_features_in_ == COLUMNS
    # An ordinary fitted model: it pickles, saves and loads, and predicts the same bits.
    restored = pickle.loads(pickle.dumps(on_two.to_local()))
    assert restored.predict(X).tobytes() == on_two.predict(X).tobytes()


# Each case: estimator class, local class, target maker, settings.
SETTINGS = [
    # binary log-loss, Newton leaves, weights with zeros, string labels
    (tdask.DaskTesselClassifier, TesselClassifier, "labels", dict(n_rounds=20)),
    # a log-link loss, whose leaves are always Newton steps, with L2 and a minimum hessian
    (
        tdask.DaskTesselRegressor,
        TesselRegressor,
        "counts",
        dict(n_rounds=20, loss="poisson", l2_regularization=3.0, min_hessian_in_leaf=5.0),
    ),
    # squared error with gradient leaves and a leaf-size floor
    (
        tdask.DaskTesselRegressor,
        TesselRegressor,
        "continuous",
        dict(n_rounds=20, leaf_values="gradient", min_samples_leaf=300, max_depth=4),
    ),
]


def targets(kind, y):
    if kind == "labels":
        return np.where(y > 0.2, "yes", "no")
    if kind == "counts":
        return np.floor(np.exp(y)).astype(np.float64)
    return y


@pytest.mark.parametrize("dask_class, local_class, kind, params", SETTINGS)
def test_losses_weights_and_holes_train_as_locally(
    data, two_workers, three_workers, dask_class, local_class, kind, params
):
    X, y, w, *_ = data
    t = targets(kind, y)
    params = dict(params, early_stopping=False)
    if kind == "labels":
        # The labels go to the workers as an object array; give them as a Series.
        dX = dd.from_pandas(pd.DataFrame(X, columns=[f"c{j}" for j in range(COLUMNS)]), 6)
        dy = dd.from_pandas(pd.Series(t), 6)
        model = within(
            FIT_SECONDS,
            dask_class(**params, client=two_workers).fit,
            dX,
            dy,
            sample_weight=dd.from_pandas(pd.Series(w), 6),
            block_rows=BLOCK_ROWS,
        )
        assert list(model.feature_names_in_) == list(dX.columns)
        local = local_class(**params).fit(pd.DataFrame(X, columns=dX.columns), t, sample_weight=w)
        assert list(model.classes_) == ["no", "yes"]
        X_query = pd.DataFrame(X, columns=dX.columns)
        raw, expected = model.decision_function(X_query), local.decision_function(X_query)
    else:
        model = dask_fit(two_workers, dask_class(**params), X, t, (3_000,), sample_weight=w)
        local = local_class(**params).fit(X, t, sample_weight=w)
        raw, expected = model.predict(X), local.predict(X)
        X_query = X
        twin = dask_fit(three_workers, dask_class(**params), X, t, (7_000,), sample_weight=w)
        assert_same_model(model, twin, X)
    np.testing.assert_allclose(raw, expected, rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(
        model.feature_importances_, local.feature_importances_, rtol=1e-9, atol=1e-12
    )
    assert model.predict(X_query[:5]).shape == (5,)


def test_early_stopping_on_a_dask_validation_set_keeps_the_local_round(data, two_workers):
    X, y, w, X_val, y_val = data
    params = dict(n_rounds=300, max_depth=3, learning_rate=0.3, early_stopping=True,
                  n_iter_no_change=5)
    model = dask_fit(
        two_workers, tdask.DaskTesselRegressor(**params), X, y, (6_000,),
        X_val=X_val, y_val=y_val,
    )
    local = TesselRegressor(**params).fit(X, y, X_val=X_val, y_val=y_val)
    assert model.n_iter_ == local.n_iter_ < 300
    np.testing.assert_allclose(model.validation_score_, local.validation_score_, atol=1e-12)
    np.testing.assert_allclose(model.predict(X_val), local.predict(X_val), atol=1e-9)


def test_bins_cut_on_a_sample_are_the_same_on_any_cluster(data, two_workers, three_workers):
    X, y, *_ = data
    params = dict(n_rounds=15, max_depth=3, early_stopping=False)
    fits = [
        within(
            FIT_SECONDS,
            tdask.DaskTesselRegressor(**params, client=client).fit,
            da.from_array(X, chunks=(chunks, -1)),
            da.from_array(y, chunks=chunks),
            block_rows=BLOCK_ROWS,
            bin_sample_rows=5_000,
        )
        for client, chunks in ((two_workers, 3_000), (three_workers, 10_000))
    ]
    assert_same_model(*fits, X)
    exact = TesselRegressor(**params).fit(X, y)
    # Cuts from a sixth of the rows cost little on these rows.
    mse = [np.nanmean((m.predict(X) - y) ** 2) for m in (fits[0], exact)]
    assert mse[0] < 1.05 * mse[1]


@pytest.mark.parametrize(
    "estimator, fit_params, error, message",
    [
        # a leaf of quantile loss is a quantile of its rows, which sums cannot give
        (tdask.DaskTesselRegressor(loss="quantile"), {}, ValueError, "loss='quantile' takes"),
        (tdask.DaskTesselRegressor(loss="absolute_error"), {}, ValueError, "'absolute_error'"),
        (tdask.DaskTesselRegressor(monotonic_cst=[1] + [0] * 9), {}, ValueError,
         "monotonic_cst is not supported"),
        # nothing to hold out rows from: the validation set must be given
        (tdask.DaskTesselRegressor(early_stopping=True), {}, ValueError, "give X_val and y_val"),
        (tdask.DaskTesselClassifier(class_weight="balanced"), {}, ValueError, "class_weight"),
        (tdask.DaskTesselRegressor(), {"block_rows": 0}, ValueError, "block_rows must be"),
        # a held-out label the training rows lack
        (tdask.DaskTesselClassifier(), {"X_val": np.zeros((10, 10)), "y_val": np.full(10, 5)},
         ValueError, "y_val holds labels that y does not: \\[5\\]"),
        (tdask.DaskTesselRegressor(), {"verbose": 1}, TypeError, "'verbose'"),
    ],
)
def test_settings_the_partition_fit_cannot_train_are_refused(
    data, two_workers, estimator, fit_params, error, message
):
    X, y, *_ = data
    estimator.set_params(client=two_workers)
    y = np.abs(y) if "Classifier" not in type(estimator).__name__ else (y > 0).astype(int)
    with pytest.raises(error, match=message):
        within(
            FIT_SECONDS,
            estimator.fit,
            da.from_array(X[:3000], chunks=(1000, -1)),
            da.from_array(y[:3000], chunks=1000),
            **fit_params,
        )
    assert not hasattr(estimator, "_engine")


def test_three_classes_gather_as_the_geometry_path_does(data, two_workers):
    # The multiclass engine trains on the geometry path, which needs the rows together:
    # the fit gathers them, and here the workers' memory limit refuses that.
    X, y, *_ = data
    labels = np.digitize(y, [-0.5, 0.5])
    with pytest.raises(ValueError, match="largest worker memory limit"):
        within(
            FIT_SECONDS,
            tdask.DaskTesselClassifier(client=two_workers).fit,
            da.from_array(X, chunks=(BLOCK_ROWS, -1)),
            da.from_array(labels, chunks=BLOCK_ROWS),
        )


def test_bad_rows_in_a_partition_are_refused_with_the_local_message(data, two_workers):
    X, y, *_ = data
    X = X[:3000].copy()
    X[2500, 3] = np.inf
    with pytest.raises(ValueError, match="infinite value"):
        within(
            FIT_SECONDS,
            tdask.DaskTesselRegressor(client=two_workers).fit,
            da.from_array(X, chunks=(1000, -1)),
            da.from_array(y[:3000], chunks=1000),
        )


def test_a_worker_lost_mid_fit_changes_nothing(data, three_workers):
    X, y, w, *_ = data
    params = dict(n_rounds=40, max_depth=3, early_stopping=False)
    expected = dask_fit(three_workers, tdask.DaskTesselRegressor(**params), X, y, (4_000,),
                        sample_weight=w)
    model = tdask.DaskTesselRegressor(**params)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        running = pool.submit(dask_fit, three_workers, model, X, y, (4_000,), sample_weight=w)
        time.sleep(3.0)  # some rounds in: every worker holds blocks' codes and scores
        held = {a: len(keys) for a, keys in three_workers.has_what().items()}
        three_workers.restart_workers([max(sorted(held), key=held.get)])
        assert not running.done(), "the fit ended before a worker could be lost in it"
        running.result(timeout=FIT_SECONDS)
    # The lost blocks reran from their chains of tasks on the other workers.
    assert_same_model(model, expected, X)


def unaligned(values):
    """A copy of float64 `values` whose data starts one byte past an aligned address, as
    an array unpickled from a byte stream may."""
    raw = np.zeros(values.size * 8 + 1, dtype=np.uint8)
    out = raw[1:].view(np.float64)
    out[:] = values
    assert not out.flags.aligned
    return out


def test_block_histograms_read_unaligned_arrays_as_aligned_ones():
    from tessel import _tessel_cpp

    rng = np.random.default_rng(3)
    codes = rng.integers(0, 8, size=(50, 3)).astype(np.uint8)
    g, h, w = rng.normal(size=50), rng.random(50) + 0.1, rng.random(50)
    nodes = np.zeros(50, dtype=np.int32)
    args = (nodes, [0], [True], 9)
    expected = _tessel_cpp._block_histograms(codes, g, h, w, *args)
    got = _tessel_cpp._block_histograms(codes, g, unaligned(h), unaligned(w), *args)
    for a, b in zip(got, expected):
        assert a.tobytes() == b.tobytes()
