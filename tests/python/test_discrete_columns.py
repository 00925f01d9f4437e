"""Columns with few distinct values: flags, dummies, ordinal codes, integer levels, constants.

Every fit here is trained on rows whose signal lives only in discrete columns, so a column
that is never split on, or split on a partition other than the one scored, shows as a
training fit far from exact.
"""

import numpy as np
import pytest
from sklearn.datasets import load_diabetes

from engine_defaults import AS_ENGINE
from tessel import TesselClassifier, TesselRegressor

# The geometry path runs when the column count exceeds d_geom_threshold or the threshold
# is not positive; no data set here has 1000 columns.
PATHS = {
    "plain": {**AS_ENGINE, "d_geom_threshold": 1000},
    "geometry": {**AS_ENGINE, "d_geom_threshold": 0},
}
ROUNDS = 60


def shuffled_levels(n_levels, per_level, seed):
    """Level codes 0 .. n_levels - 1, `per_level` rows each, in random order."""
    return np.random.default_rng(seed).permutation(np.repeat(np.arange(n_levels), per_level))


def with_noise_columns(signal_columns, seed, n_noise=2):
    """The signal columns followed by `n_noise` standard normal columns that carry nothing."""
    signal_columns = np.asarray(signal_columns, dtype=np.float64).reshape(len(signal_columns), -1)
    noise = np.random.default_rng(seed + 100).normal(size=(len(signal_columns), n_noise))
    return np.hstack([signal_columns, noise])


# Each encoding maps level codes to the columns that carry them.
ENCODINGS = {
    "flag 0/1": (2, lambda level: level),
    "flag -3/7": (2, lambda level: np.array([-3.0, 7.0])[level]),
    "5-level one-hot": (5, lambda level: np.eye(5)[level]),
    "5-level ordinal": (5, lambda level: level),
}
# Effect of each level on y; for the classifier a level is positive when its effect is > 0.5.
# The pattern is not monotone in the code, so the ordinal column needs every boundary.
EFFECTS = {2: np.array([0.0, 5.0]), 5: np.array([0.0, 3.0, -2.0, 5.0, 1.0])}


def encoded_data(encoding, seed=0):
    n_levels, encode = ENCODINGS[encoding]
    level = shuffled_levels(n_levels, 300 // n_levels, seed)
    X = with_noise_columns(encode(level), seed)
    effect = EFFECTS[n_levels][level]
    y = effect + 0.1 * np.random.default_rng(seed + 200).normal(size=len(level))
    return X, y, (effect > 0.5).astype(int)


@pytest.mark.parametrize("path", list(PATHS))
@pytest.mark.parametrize("encoding", list(ENCODINGS))
def test_regressor_fits_a_signal_carried_by_discrete_columns(encoding, path):
    # Noise of sd 0.1 on effects of sd >= 2.5 leaves room for a training R^2 of 0.998.
    X, y, _ = encoded_data(encoding)
    model = TesselRegressor(n_rounds=ROUNDS, **PATHS[path]).fit(X, y)
    r2 = model.score(X, y)
    assert r2 >= 0.99, f"training R^2 {r2:.3f}"


@pytest.mark.parametrize("path", list(PATHS))
@pytest.mark.parametrize("encoding", list(ENCODINGS))
def test_classifier_separates_labels_determined_by_discrete_columns(encoding, path):
    X, _, labels = encoded_data(encoding)
    model = TesselClassifier(n_rounds=ROUNDS, **PATHS[path]).fit(X, labels)
    accuracy = np.mean(model.predict(X) == labels)
    assert accuracy == 1.0, f"training accuracy {accuracy:.3f}"


def test_multiclass_classifier_separates_classes_determined_by_two_flags():
    # Class = number of flags set; one flag coded 0/1, the other -3/7. The multiclass
    # engine always takes the geometry path.
    rng = np.random.default_rng(4)
    a, b = rng.integers(0, 2, size=(2, 300))
    X = with_noise_columns(np.column_stack([a, np.array([-3.0, 7.0])[b]]), seed=4, n_noise=1)
    labels = a + b
    model = TesselClassifier(n_rounds=ROUNDS).fit(X, labels)
    accuracy = np.mean(model.predict(X) == labels)
    assert accuracy == 1.0, f"training accuracy {accuracy:.3f}"
    assert np.all(model.feature_importances_[:2] > 0), model.feature_importances_


@pytest.mark.parametrize("path", list(PATHS))
@pytest.mark.parametrize("n_levels", [3, 4, 5, 6])
def test_regressor_recovers_the_mean_of_each_integer_level(n_levels, path):
    # One integer column, levels 2 .. n_levels + 1 in equal counts and random order (the
    # order that made quantile positions skip levels). Level effects alternate in sign
    # (1, -2, 3, -4, ...), so any two levels differ by at least 2 and none may share a bin.
    level = shuffled_levels(n_levels, 60, seed=n_levels)
    effects = np.array([(-1) ** j * (j + 1) for j in range(n_levels)], dtype=np.float64)
    y = effects[level] + 0.05 * np.random.default_rng(n_levels).normal(size=len(level))
    X = (level + 2.0)[:, None]
    level_means = np.array([y[level == j].mean() for j in range(n_levels)])
    error = np.abs(TesselRegressor(n_rounds=ROUNDS, **PATHS[path]).fit(X, y).predict(X)
                   - level_means[level])
    # Plain path: every leaf is a union of levels, so predictions converge on the level
    # means; with one random candidate per node, 60 rounds at rate 0.2 leave about 1e-3 of
    # y's spread on six levels. Geometry path: the trees also see synthetic rows labelled
    # from a few real neighbours, whose means stray by about the noise (0.05); a twentieth
    # of the smallest gap between effects still tells every level apart.
    tolerance = 0.01 * np.std(y) if path == "plain" else 0.1
    worst = error.max()
    assert worst <= tolerance, f"largest error against the level mean {worst:.3g}"


@pytest.mark.parametrize("path", list(PATHS))
@pytest.mark.parametrize("n_levels", [3, 6])
def test_classifier_separates_alternating_integer_levels(n_levels, path):
    # Label = parity of the level: every boundary between adjacent levels is needed.
    level = shuffled_levels(n_levels, 60, seed=n_levels)
    X, labels = (level + 2.0)[:, None], level % 2
    model = TesselClassifier(n_rounds=ROUNDS, **PATHS[path]).fit(X, labels)
    accuracy = np.mean(model.predict(X) == labels)
    assert accuracy == 1.0, f"training accuracy {accuracy:.3f}"


@pytest.mark.parametrize("path", list(PATHS))
@pytest.mark.parametrize("estimator", [TesselRegressor, TesselClassifier])
def test_diabetes_sex_column_is_used(estimator, path):
    # Column 1 of the diabetes data is sex, two values; it matters in every linear fit.
    X, y = load_diabetes(return_X_y=True)
    target = y if estimator is TesselRegressor else (y > np.median(y)).astype(int)
    model = estimator(n_rounds=ROUNDS, **PATHS[path]).fit(X, target)
    assert model.feature_importances_[1] > 0, model.feature_importances_


CONSTANT_SETTINGS = {
    "plain": PATHS["plain"],
    "geometry, default expansion": PATHS["geometry"],
    "geometry, no expansion": {**PATHS["geometry"], "auto_expand": False},
}


# n_classes None is the regressor; the multiclass engine always takes the geometry path.
@pytest.mark.parametrize(
    "n_classes, settings",
    [(n_classes, settings) for n_classes in (None, 2, 3) for settings in CONSTANT_SETTINGS
     if not (n_classes == 3 and settings == "plain")],
)
def test_constant_column_has_zero_importance(n_classes, settings):
    # The constant 3.7 is not a power of two, so its mean is not exact in every summation
    # order; synthetic rows must still not spread around it.
    rng = np.random.default_rng(5)
    X = rng.normal(size=(300, 3))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.2 * rng.normal(size=300)
    X = np.insert(X, 1, 3.7, axis=1)
    if n_classes is None:
        model = TesselRegressor(n_rounds=ROUNDS, **CONSTANT_SETTINGS[settings]).fit(X, y)
    else:
        labels = np.searchsorted(np.quantile(y, np.linspace(0, 1, n_classes + 1)[1:-1]), y)
        model = TesselClassifier(n_rounds=ROUNDS, **CONSTANT_SETTINGS[settings]).fit(X, labels)
    importances = model.feature_importances_
    assert importances[1] == 0.0, importances
    assert importances.sum() > 0, importances


# Values that were never seen in training and fall between two adjacent training values
# are split at the midpoint of the two. Columns: two levels far apart, and five unevenly
# spaced levels whose effects alternate, so every pair of neighbours predicts differently.
BETWEEN_COLUMNS = {
    "two levels": np.array([-3.0, 7.0]),
    "five levels": np.array([-2.0, 0.0, 1.0, 5.0, 6.5]),
}


@pytest.mark.parametrize("estimator", [TesselRegressor, TesselClassifier])
@pytest.mark.parametrize("column", list(BETWEEN_COLUMNS))
def test_unseen_values_between_two_levels_go_to_the_nearer_side_of_the_midpoint(
    column, estimator
):
    values = BETWEEN_COLUMNS[column]
    level = shuffled_levels(len(values), 60, seed=len(values))
    X = values[level][:, None]
    if estimator is TesselRegressor:
        target = np.where(level % 2 == 1, 4.0, -1.0) + level  # distinct, alternating
        model = estimator(n_rounds=ROUNDS, **PATHS["plain"]).fit(X, target)
        predict = model.predict
    else:
        model = estimator(n_rounds=ROUNDS, **PATHS["plain"]).fit(X, level % 2)
        predict = model.predict_proba
    for lower, upper in zip(values[:-1], values[1:]):
        midpoint = (lower + upper) / 2
        step = 1e-6 * (upper - lower)  # well clear of how the midpoint is rounded
        at_lower, at_upper = predict(np.array([[lower]])), predict(np.array([[upper]]))
        assert not np.array_equal(at_lower, at_upper), (lower, upper, at_lower)
        np.testing.assert_array_equal(predict(np.array([[midpoint - step]])), at_lower)
        np.testing.assert_array_equal(predict(np.array([[midpoint + step]])), at_upper)
