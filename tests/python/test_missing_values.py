"""Missing values (NaN) in X: learnt by the trees, filled with medians for the geometry.

Every behaviour runs over the three engines (regressor, two classes, three classes) and
both paths (raw rows, geometry); the three-class engine always takes the geometry path.
"""

import pickle

import numpy as np
import pandas as pd
import pytest

from tessel import TesselClassifier, TesselRegressor

N_ROUNDS = 60

# (engine, path): the estimator's kind and whether the trees see the raw rows.
ENGINES = [
    ("regressor", "plain"),
    ("regressor", "geometry"),
    ("binary", "plain"),
    ("binary", "geometry"),
    ("multiclass", "geometry"),
]
IDS = [f"{engine}-{path}" for engine, path in ENGINES]


def make_estimator(engine, path, d, **params):
    cls = TesselRegressor if engine == "regressor" else TesselClassifier
    # Every row trains (no rows held out), so the columns' medians are those of X.
    settings = {"n_rounds": N_ROUNDS, "random_state": 3, "early_stopping": False}
    if path == "plain":
        settings["d_geom_threshold"] = d
    else:
        settings["geometry_below_rows"] = None  # the geometry path at any row count
    return cls(**(settings | params))


def targets(engine, signal):
    """The engine's target for a real-valued signal: itself, its sign, or its tercile."""
    if engine == "regressor":
        return signal
    if engine == "binary":
        return (signal > np.median(signal)).astype(int)
    return np.digitize(signal, np.quantile(signal, [1 / 3, 2 / 3]))


def error(engine, model, X, y):
    if engine == "regressor":
        return float(np.mean((model.predict(X) - y) ** 2))
    return float(np.mean(model.predict(X) != y))


def outputs(model, X, geometry):
    """Every answer of a fitted model on X, as arrays to compare bit for bit."""
    answers = [model.predict(X)]
    if isinstance(model, TesselClassifier):
        answers.append(model.predict_proba(X))
    if geometry:
        answers += [model.transform(X), model.apply(X)]
    return answers


def assert_same_bits(first, second):
    for a, b in zip(first, second, strict=True):
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes()


def punch_holes(X, share, seed, columns=None):
    X = X.copy()
    rng = np.random.default_rng(seed)
    columns = range(X.shape[1]) if columns is None else columns
    for j in columns:
        X[rng.random(len(X)) < share, j] = np.nan
    return X


@pytest.fixture(scope="module")
def signal_data():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(900, 4))
    signal = 2.0 * X[:, 0] + 0.5 * X[:, 1] + 0.1 * rng.normal(size=900)
    return X[:600], signal[:600], X[600:], signal[600:]


@pytest.mark.parametrize("engine, path", ENGINES, ids=IDS)
def test_holes_at_random_in_the_signal_column_cost_little(engine, path, signal_data):
    # 10 % of the signal column missing, at fit and at prediction: the error stays near
    # the complete fit's, far from that of a fit without the column.
    X, signal, X_test, signal_test = signal_data
    y, y_test = targets(engine, signal), targets(engine, signal_test)
    X_holes, X_test_holes = punch_holes(X, 0.1, 1, [0]), punch_holes(X_test, 0.1, 2, [0])

    complete = error(engine, make_estimator(engine, path, 4).fit(X, y), X_test, y_test)
    holes = error(engine, make_estimator(engine, path, 4).fit(X_holes, y), X_test_holes, y_test)
    dropped = error(
        engine, make_estimator(engine, path, 3).fit(X[:, 1:], y), X_test[:, 1:], y_test
    )
    assert holes < complete + 0.3 * (dropped - complete)


@pytest.mark.parametrize("engine, path", ENGINES, ids=IDS)
def test_missingness_that_carries_the_signal_is_learnt(engine, path):
    # Column 2 is missing in 30 % of the rows, and whether it is missing is the target:
    # the error falls to a fraction of that of a fit without the column. (On the
    # geometry path the synthetic rows, complete and labelled from neighbours that see
    # a hole as the median, blur it for the regressor, which the factor 3 allows for.)
    rng = np.random.default_rng(5)
    X = rng.normal(size=(800, 4))
    missing = rng.random(800) < 0.3
    X[missing, 2] = np.nan
    signal = 3.0 * missing + 0.3 * (X[:, 0] > 0)
    if engine == "regressor":
        y = signal
    else:
        y = missing.astype(int) + ((X[:, 0] > 0) if engine == "multiclass" else 0)
    train, test = slice(0, 600), slice(600, None)
    model = make_estimator(engine, path, 4).fit(X[train], y[train])
    without = np.delete(X, 2, axis=1)
    blind = make_estimator(engine, path, 3).fit(without[train], y[train])
    assert error(engine, model, X[test], y[test]) < error(engine, blind, without[test], y[test]) / 3


@pytest.mark.parametrize("engine, path", ENGINES, ids=IDS)
def test_missing_values_only_at_prediction(engine, path, signal_data):
    X, signal, X_test, _ = signal_data
    model = make_estimator(engine, path, 4).fit(X, targets(engine, signal))
    queries = punch_holes(X_test, 0.3, 4)
    queries[0] = np.nan  # a row with nothing present
    predicted = model.predict(queries)
    assert predicted.shape == (len(queries),)
    if engine == "regressor":
        assert np.isfinite(predicted).all()
    else:
        proba = model.predict_proba(queries)
        assert np.isfinite(proba).all() and np.allclose(proba.sum(axis=1), 1.0)
    # Row by row or all at once, the answers are the same.
    assert_same_bits([model.predict(queries[:1])], [predicted[:1]])
    if path == "geometry":
        # The geometry sees each hole as the training column's median.
        filled = np.where(np.isnan(queries), np.median(X, axis=0), queries)
        assert_same_bits(
            [model.transform(queries), model.apply(queries)],
            [model.transform(filled), model.apply(filled)],
        )


@pytest.mark.parametrize("engine, path", ENGINES, ids=IDS)
def test_a_column_with_no_value(engine, path, signal_data):
    X, signal, X_test, _ = signal_data
    y = targets(engine, signal)
    with_empty = np.column_stack([X, np.full(len(X), np.nan)])
    model = make_estimator(engine, path, 5).fit(with_empty, y)
    queries = np.column_stack([X_test, X_test[:, 0]])  # a value where none was seen
    if path == "plain":
        assert model.feature_importances_[-1] == 0.0
        # On the raw rows the empty column changes nothing at all, not even the
        # random draw of the split candidates.
        reference = make_estimator(engine, path, 4).fit(X, y)
        assert_same_bits(outputs(model, queries, False), outputs(reference, X_test, False))
    else:
        # Its median is taken as 0: a constant column of mean 0 and scale 1. (The
        # synthetic rows hold that 0 where every real row holds NaN, so a tree may
        # still split real from synthetic rows on it.)
        assert np.all(model.X_z_[:, -1] == 0.0)
        assert np.all(model.transform(queries)[:, -1] == queries[:, -1])


@pytest.mark.parametrize("engine, path", ENGINES, ids=IDS)
def test_a_row_with_no_value_trains_and_predicts(engine, path, signal_data):
    X, signal, X_test, _ = signal_data
    X = X.copy()
    X[[3, 50]] = np.nan
    model = make_estimator(engine, path, 4).fit(X, targets(engine, signal))
    empty_row = np.full((1, 4), np.nan)
    assert np.isfinite(model.predict(empty_row)).all()
    if path == "geometry":
        assert np.isfinite(model.transform(empty_row)).all()


@pytest.mark.parametrize("engine, path", ENGINES, ids=IDS)
def test_holes_in_every_column_of_a_tiny_data_set(engine, path):
    X = np.array(
        [[0.1, np.nan, 3.0], [np.nan, 1.0, 2.0], [0.5, 2.0, np.nan], [0.7, np.nan, 1.0],
         [np.nan, 0.2, 0.5], [0.9, 0.4, np.nan], [0.2, 0.6, 0.1], [np.nan, np.nan, np.nan],
         [0.4, 0.8, 0.3]]
    )  # fmt: skip
    signal = np.array([1.0, 2.0, 0.5, 3.0, 1.5, 2.5, 0.2, 1.8, 2.2])
    model = make_estimator(engine, path, 3, n_rounds=10).fit(X, targets(engine, signal))
    scores = model.predict(X) if engine == "regressor" else model.predict_proba(X)
    assert len(scores) == 9 and np.isfinite(scores).all()


@pytest.mark.parametrize("engine, path", ENGINES, ids=IDS)
def test_pickle_round_trip_keeps_every_bit(engine, path, signal_data):
    X, signal, X_test, _ = signal_data
    model = make_estimator(engine, path, 4).fit(punch_holes(X, 0.2, 6), targets(engine, signal))
    restored = pickle.loads(pickle.dumps(model))
    queries = punch_holes(X_test, 0.2, 7)
    geometry = path == "geometry"
    assert_same_bits(outputs(restored, queries, geometry), outputs(model, queries, geometry))


@pytest.mark.parametrize("engine", ["regressor", "binary"])
def test_monotone_transform_of_a_column_with_holes_changes_nothing_on_the_raw_rows(
    engine, signal_data
):
    # The trees read only the order of the present values and where the holes are.
    # (Whitening reads the values themselves, so the geometry path is not invariant.)
    path = "plain"
    X, signal, X_test, _ = signal_data
    y = targets(engine, signal)
    X, X_test = punch_holes(X, 0.2, 8), punch_holes(X_test, 0.2, 9)
    moved, moved_test = X.copy(), X_test.copy()
    moved[:, 1], moved_test[:, 1] = np.exp(X[:, 1]), np.exp(X_test[:, 1])
    first = make_estimator(engine, path, 4).fit(X, y)
    second = make_estimator(engine, path, 4).fit(moved, y)
    assert_same_bits(outputs(first, X_test, False), outputs(second, moved_test, False))


@pytest.mark.parametrize("engine, path", ENGINES, ids=IDS)
def test_pandas_missing_markers_are_nan(engine, path, signal_data):
    X, signal, X_test, _ = signal_data
    X = punch_holes(X, 0.2, 10)
    frame = pd.DataFrame(
        {
            "nullable": pd.array(X[:, 0], dtype="Float64"),  # NaN becomes pd.NA
            "object": pd.Series([pd.NA if np.isnan(v) else v for v in X[:, 1]], dtype=object),
            "plain": X[:, 2],
            "integers": pd.array(np.where(np.isnan(X[:, 3]), None, np.round(X[:, 3] * 1000)),
                                 dtype="Int64"),
        }
    )  # fmt: skip
    as_floats = X.copy()
    as_floats[:, 3] = np.round(X[:, 3] * 1000)
    y = targets(engine, signal)
    from_frame = make_estimator(engine, path, 4).fit(frame, y)
    from_array = make_estimator(engine, path, 4).fit(as_floats, y)
    assert_same_bits(
        outputs(from_frame, frame, path == "geometry"),
        outputs(from_array, as_floats, path == "geometry"),
    )


# Weights on rows with holes. A row of weight 0 is dropped before binning, hole or not,
# so it changes no bit (the medians the geometry fills in included).
@pytest.mark.parametrize("engine, path", ENGINES, ids=IDS)
def test_zero_weights_on_rows_with_holes_equal_dropping_them(engine, path, signal_data):
    X, signal, X_test, _ = signal_data
    X = punch_holes(X, 0.3, 12)
    y = targets(engine, signal)
    w = np.random.default_rng(13).integers(0, 3, size=len(y)).astype(np.float64)
    keep = w > 0
    weighted = make_estimator(engine, path, 4).fit(X, y, sample_weight=w)
    dropped = make_estimator(engine, path, 4).fit(X[keep], y[keep], sample_weight=w[keep])
    queries = punch_holes(X_test, 0.3, 14)
    geometry = path == "geometry"
    assert_same_bits(outputs(weighted, queries, geometry), outputs(dropped, queries, geometry))


# Whole weights on the plain path train as repeated rows, the side of the holes included:
# absolute error sums signs of +-1 (exact); squared error sums real residuals in another
# order (equal to the last few bits).
@pytest.mark.parametrize("loss, rtol", [("absolute_error", 0.0), ("squared_error", 1e-9)])
def test_whole_weights_on_rows_with_holes_equal_repeated_rows(loss, rtol, signal_data):
    X, signal, _, _ = signal_data
    X, y = punch_holes(X[:200], 0.3, 15), signal[:200]
    w = np.random.default_rng(16).integers(1, 4, size=200).astype(np.float64)
    # Counting rows cannot tell them apart; the L2 penalty counts rows of the mean
    # weight, which repetition changes.
    fields = {"loss": loss, "min_samples_leaf": 1, "l2_regularization": 0.0}
    weighted = make_estimator("regressor", "plain", 4, **fields).fit(X, y, sample_weight=w)
    rows = np.repeat(np.arange(200), w.astype(int))
    repeated = make_estimator("regressor", "plain", 4, **fields).fit(X[rows], y[rows])
    np.testing.assert_allclose(weighted.predict(X), repeated.predict(X), rtol=rtol, atol=0)


# Sizes at which the binner cuts and codes, the trees fill their histograms and the
# predictions run in blocks on several threads: the holes' code and side must come
# out the same at any thread count.
@pytest.mark.parametrize(
    "engine, path, n",
    [("regressor", "plain", 12000), ("binary", "geometry", 3000), ("multiclass", "geometry", 3000)],
)
def test_holes_give_the_same_bits_at_any_thread_count(engine, path, n):
    rng = np.random.default_rng(17)
    X = rng.normal(size=(n, 12))
    signal = X[:, 0] + np.sin(X[:, 1]) + 0.3 * rng.normal(size=n)
    X = punch_holes(X, 0.2, 18)
    X[: n // 10, 2] = np.nan  # missingness that carries signal
    signal[: n // 10] += 1.0
    y = targets(engine, signal)
    geometry = path == "geometry"
    answers = []
    for n_jobs in (1, 2, 3, 8):
        model = make_estimator(engine, path, 12, n_rounds=20, n_jobs=n_jobs).fit(X, y)
        answers.append(outputs(model, X, geometry))
    for other in answers[1:]:
        assert_same_bits(other, answers[0])
