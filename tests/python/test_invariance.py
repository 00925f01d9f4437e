"""Metamorphic checks: change the input in a way that must not change the model, compare bits.

Each case fits a base model and a model on the changed input with the same settings and
compares predictions (probabilities for the classifiers), importances and, on the geometry
path, whitened coordinates and partition ids byte for byte.
"""

import functools

import numpy as np
import pytest

from engine_defaults import AS_ENGINE
from tessel import TesselClassifier, TesselRegressor

# The geometry path runs when the column count exceeds d_geom_threshold or the threshold
# is not positive; no data set here has 1000 columns.
PATHS = {
    "plain": {**AS_ENGINE, "d_geom_threshold": 1000},
    "geometry": {**AS_ENGINE, "d_geom_threshold": 0},
}
ROUNDS = 40
# (engine, path) pairs; the multiclass engine always takes the geometry path.
ENGINE_PATHS = [
    ("regressor", "plain"),
    ("regressor", "geometry"),
    ("binary", "plain"),
    ("binary", "geometry"),
    ("multiclass", "geometry"),
]


@functools.cache
def data():
    """Three normal columns and a 5-level integer column, all carrying signal."""
    rng = np.random.default_rng(11)
    X = rng.normal(size=(300, 4))
    X[:, 3] = rng.integers(0, 5, size=300)
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * X[:, 3] + 0.2 * rng.normal(size=300)
    X.flags.writeable = False
    y.flags.writeable = False
    return X, y


def target(engine, y):
    if engine == "regressor":
        return y
    n_classes = 2 if engine == "binary" else 3
    return np.searchsorted(np.quantile(y, np.linspace(0, 1, n_classes + 1)[1:-1]), y)


def fit(engine, path, X, y, **settings):
    estimator = TesselRegressor if engine == "regressor" else TesselClassifier
    return estimator(n_rounds=ROUNDS, **PATHS[path], **settings).fit(X, target(engine, y))


def outputs(model, X):
    """Predictions (class probabilities for a classifier)."""
    return model.predict(X) if isinstance(model, TesselRegressor) else model.predict_proba(X)


@functools.cache
def base_model(engine, path):
    X, y = data()
    return fit(engine, path, X, y)


def assert_same_bits(actual, expected, what):
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.dtype == expected.dtype and actual.shape == expected.shape, what
    if actual.tobytes() != expected.tobytes():
        differ = actual != expected
        pytest.fail(
            f"{what}: {np.count_nonzero(differ)} of {differ.size} values differ, largest "
            f"difference {np.max(np.abs(actual.astype(float) - expected.astype(float))):.3g}"
        )


@pytest.mark.parametrize("engine, path", ENGINE_PATHS)
@pytest.mark.parametrize("column", [0, 3])  # a continuous column, the 5-level column
@pytest.mark.parametrize("k", [-70, -27, 27, 70])
def test_column_times_a_power_of_two_changes_no_bit(k, column, engine, path):
    # Scaling by 2^k is exact, so means, spreads and the order of values scale exactly too;
    # -27 puts a unit-spread column's std below 1e-8, -70 its gaps below 1e-15.
    X, y = data()
    scaled = X.copy()
    scaled[:, column] *= 2.0**k
    base, model = base_model(engine, path), fit(engine, path, scaled, y)
    assert_same_bits(outputs(model, scaled), outputs(base, X), "predictions")
    assert_same_bits(model.feature_importances_, base.feature_importances_, "importances")
    assert_same_bits(
        model.predict(scaled, pred_contrib=True), base.predict(X, pred_contrib=True),
        "contributions",
    )
    if path == "geometry":
        # Whitening divides the scale out, so the whitened rows match too.
        assert_same_bits(model.transform(scaled), base.transform(X), "whitened rows")
        assert_same_bits(model.apply(scaled), base.apply(X), "partition ids")


def ranks(values):
    """Index of each value among the sorted distinct values."""
    return np.unique(values, return_inverse=True)[1]


INCREASING = {
    "x + 10": lambda x: x + 10.0,
    "exp": np.exp,
    "cube": lambda x: x**3,
}


@pytest.mark.parametrize("engine", ["regressor", "binary"])
@pytest.mark.parametrize("column", [0, 3])  # a continuous column, the 5-level column
@pytest.mark.parametrize("transform", list(INCREASING))
def test_strictly_increasing_transform_of_a_column_changes_no_training_prediction(
    transform, column, engine
):
    # Plain path only: the geometry path whitens values, which does depend on them.
    X, y = data()
    changed = X.copy()
    changed[:, column] = INCREASING[transform](X[:, column])
    # The transform keeps the column's order, its ties and its distinct values distinct.
    np.testing.assert_array_equal(ranks(changed[:, column]), ranks(X[:, column]))
    base, model = base_model(engine, "plain"), fit(engine, "plain", changed, y)
    assert_same_bits(outputs(model, changed), outputs(base, X), "training predictions")
    assert_same_bits(model.feature_importances_, base.feature_importances_, "importances")


def with_constant_column(X):
    # 3.7 is not a power of two, so its mean is not exact in every summation order.
    return np.insert(X, 2, 3.7, axis=1)


@pytest.mark.parametrize("engine", ["regressor", "binary"])
def test_constant_column_appended_changes_no_bit_on_the_plain_path(engine):
    X, y = data()
    base, model = base_model(engine, "plain"), fit(engine, "plain", with_constant_column(X), y)
    assert_same_bits(outputs(model, with_constant_column(X)), outputs(base, X), "predictions")
    assert_same_bits(
        model.feature_importances_,
        np.insert(base.feature_importances_, 2, 0.0),
        "importances (the constant column's must be exactly 0)",
    )


@pytest.mark.parametrize("engine", ["regressor", "binary", "multiclass"])
def test_constant_column_appended_on_the_geometry_path(engine):
    X, y = data()
    Xc = with_constant_column(X)
    base, model = base_model(engine, "geometry"), fit(engine, "geometry", Xc, y)
    importances = model.feature_importances_
    assert importances[2] == 0.0, importances
    # Whitening is per column: the other columns' whitened values do not move.
    assert_same_bits(np.delete(model.transform(Xc), 2, axis=1), base.transform(X), "whitened rows")


@pytest.mark.xfail(
    raises=AssertionError,
    strict=True,
    reason="the geometry model tunes its partition tree from the column count, so an extra "
    "column, even a constant one, changes the partitions and with them the resampled rows",
)
@pytest.mark.parametrize("engine", ["regressor", "binary", "multiclass"])
def test_constant_column_appended_keeps_geometry_predictions(engine):
    X, y = data()
    Xc = with_constant_column(X)
    base, model = base_model(engine, "geometry"), fit(engine, "geometry", Xc, y)
    np.testing.assert_array_equal(outputs(model, Xc), outputs(base, X))


RENAMES = {
    "binary": [("no", "yes"), (-1, 5), (False, True)],
    "multiclass": [("a", "b", "c"), (-7, 0, 5)],
}


@pytest.mark.parametrize(
    "engine, path, names",
    [(engine, path, names) for engine, path in ENGINE_PATHS if engine != "regressor"
     for names in RENAMES[engine]],
)
def test_renamed_labels_change_no_probability(engine, path, names):
    # Each renaming keeps the order of the classes, so probability columns line up.
    X, y = data()
    names = np.array(names, dtype=object if isinstance(names[0], str) else None)
    codes = target(engine, y)
    model = (TesselClassifier(n_rounds=ROUNDS, **PATHS[path])).fit(X, names[codes])
    base = base_model(engine, path)
    assert list(model.classes_) == list(names)
    assert_same_bits(model.predict_proba(X), base.predict_proba(X), "probabilities")
    np.testing.assert_array_equal(model.predict(X), names[base.predict(X)])



@functools.cache
def two_level_data():
    """Six 0/1 columns of unequal weight. Every split takes the best of each column's
    one cut, so a plain-path fit on reordered columns grows the same trees. The noise
    keeps both classes in every node: in a pure one every cut gains only rounding
    noise, and which column takes it may depend on the order."""
    rng = np.random.default_rng(1)
    X = rng.integers(0, 2, size=(300, 6)).astype(np.float64)
    y = X @ np.array([1.0, 0.7, 0.5, 0.3, 0.2, 0.1]) + 2.0 * rng.normal(size=300)
    return X, y


@pytest.mark.parametrize("engine", ["regressor", "binary"])
@pytest.mark.parametrize("order", [[3, 0, 4, 1, 5, 2], [5, 4, 3, 2, 1, 0], [1, 2, 3, 4, 5, 0]])
def test_reordered_columns_reorder_the_importances_bit_for_bit(order, engine):
    # The geometry path draws its synthetic rows column by column, so only the plain
    # path trains the same model on reordered columns.
    X, y = two_level_data()
    base, model = fit(engine, "plain", X, y), fit(engine, "plain", X[:, order], y)
    assert_same_bits(outputs(model, X[:, order]), outputs(base, X), "predictions")
    assert_same_bits(model.feature_importances_, base.feature_importances_[order], "importances")
    # The expected value stays last.
    columns = [*order, len(order)]
    assert_same_bits(
        model.predict(X[:, order], pred_contrib=True),
        base.predict(X, pred_contrib=True)[:, columns],
        "contributions",
    )
