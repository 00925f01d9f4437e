"""Contributions (``predict(X, pred_contrib=True)``), their export to shap, and the
importances.

Every case fits one small model and checks that the contributions add up to the raw
score, equal shap's own exact algorithm on the same trees, give a column no tree reads
exactly 0 and are the same bits at any thread count. shap is an independent oracle: it
walks the exported arrays with its own code.
"""

import functools
import pickle

import numpy as np
import pytest
import shap

from engine_defaults import AS_ENGINE
from tessel import TesselClassifier, TesselRegressor, shap_model

N_FEATURES = 5
UNUSED = 3  # a constant column: no split can read it


@functools.cache
def data(seed=3, n=240):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, N_FEATURES))
    X[:, UNUSED] = 1.5
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * X[:, 4] + 0.2 * rng.normal(size=n)
    return X, y


def with_holes(X, seed=4, share=0.1):
    """X with a share of the cells of columns 0, 1 and 4 missing."""
    rng = np.random.default_rng(seed)
    X = X.copy()
    for j in (0, 1, 4):
        X[rng.random(len(X)) < share, j] = np.nan
    return X


def labels(y, n_classes):
    return np.searchsorted(np.quantile(y, np.linspace(0, 1, n_classes + 1)[1:-1]), y)


PATHS = {
    "geometry": {**AS_ENGINE, "geometry_below_rows": None},
    "plain": {**AS_ENGINE, "geometry_below_rows": 1},
}

# (engine, path, variant): NaN rows learn their sides at fit and are explained along
# them; sample weights weigh the covers.
CASES = [
    ("regressor", "geometry", "holes"),
    ("regressor", "geometry", "weights"),
    ("regressor", "plain", "holes"),
    ("regressor", "plain", "weights"),
    ("binary", "geometry", "holes"),
    ("binary", "plain", "weights"),
    ("binary", "plain", "holes"),
    ("multiclass", "geometry", "holes"),
    ("multiclass", "geometry", "weights"),
    ("multiclass", "plain", "holes"),
]


@functools.cache
def fitted(engine, path, variant):
    X, y = data()
    weights = None
    if variant == "holes":
        X = with_holes(X)
    else:
        weights = np.random.default_rng(5).uniform(0.2, 3.0, size=len(y))
    if engine == "regressor":
        model, target = TesselRegressor(n_rounds=60, **PATHS[path]), y
    else:
        n_classes = 2 if engine == "binary" else 3
        model, target = TesselClassifier(n_rounds=60, **PATHS[path]), labels(y, n_classes)
    return model.fit(X, target, sample_weight=weights)


@functools.cache
def queries():
    """Training-like rows, rows with holes in every column a split reads, and rows past
    the training range."""
    X, _ = data()
    rng = np.random.default_rng(6)
    far = rng.normal(scale=4.0, size=(60, N_FEATURES))
    far[:, UNUSED] = -7.0  # a value never seen in the constant column
    rows = np.vstack([X, with_holes(X[:120], seed=8, share=0.5), far])
    rows.flags.writeable = False
    return rows


def raw_scores(model, X):
    if isinstance(model, TesselRegressor):
        return model.predict(X)[:, None]
    scores = model.decision_function(X)
    return scores[:, None] if scores.ndim == 1 else scores


def blocks(model, X):
    """Contributions as (rows, outputs, features + 1)."""
    phi = model.predict(X, pred_contrib=True)
    return phi.reshape(len(X), -1, N_FEATURES + 1)


@pytest.mark.parametrize("engine, path, variant", CASES)
def test_contributions_add_up_to_the_raw_score(engine, path, variant):
    model, X = fitted(engine, path, variant), queries()
    phi = blocks(model, X)
    raw = raw_scores(model, X)
    assert phi.shape == (len(X), raw.shape[1], N_FEATURES + 1)
    # Relative to the size of the terms added, which a score near 0 does not show.
    scale = np.abs(phi).sum(axis=2) + np.abs(raw)
    assert np.all(np.abs(phi.sum(axis=2) - raw) <= 1e-9 * scale)
    # The expected value is one number per output, the same for every row.
    assert np.all(phi[:, :, -1] == phi[0, :, -1])


@pytest.mark.parametrize("engine, path, variant", CASES)
def test_contributions_equal_shap_exact_values_on_the_same_trees(engine, path, variant):
    model, X = fitted(engine, path, variant), queries()
    phi = blocks(model, X)
    explainer = shap.TreeExplainer(shap_model(model))
    values = np.asarray(explainer.shap_values(X))
    if values.ndim == 2:
        values = values[:, :, None]
    values = values.transpose(0, 2, 1)  # shap puts the outputs last
    scale = np.abs(phi).sum(axis=2, keepdims=True)
    assert np.all(np.abs(phi[:, :, :-1] - values) <= 1e-9 * scale)
    expected = np.atleast_1d(explainer.expected_value)
    np.testing.assert_allclose(phi[0, :, -1], expected, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("engine, path, variant", CASES)
def test_a_column_no_tree_reads_gets_exactly_zero(engine, path, variant):
    model = fitted(engine, path, variant)
    phi = blocks(model, queries())
    assert np.all(phi[:, :, UNUSED] == 0.0)
    assert np.count_nonzero(phi[:, :, 0]) > 0
    assert model.feature_importances_[UNUSED] == 0.0


@pytest.mark.parametrize("engine, path, variant", CASES)
def test_contributions_are_the_same_bits_at_any_thread_count(engine, path, variant):
    model = pickle.loads(pickle.dumps(fitted(engine, path, variant)))  # covers survive
    X = queries()
    reference = fitted(engine, path, variant).set_params(n_jobs=1)
    want = reference.predict(X, pred_contrib=True).tobytes()
    for n_jobs in (2, 8):
        assert model.set_params(n_jobs=n_jobs).predict(X, pred_contrib=True).tobytes() == want


def test_layout_follows_lightgbm_and_scikit_learn_input():
    # Rows in any NumPy layout or a DataFrame give the same values; with three classes
    # one block of features + 1 columns per class, in the order of classes_.
    pd = pytest.importorskip("pandas")
    model, X = fitted("multiclass", "geometry", "holes"), queries()
    phi = model.predict(X, pred_contrib=True)
    assert phi.shape == (len(X), 3 * (N_FEATURES + 1))
    for same in (np.asfortranarray(X), pd.DataFrame(X)):
        assert model.predict(same, pred_contrib=True).tobytes() == phi.tobytes()
    reversed_rows = model.predict(X[::-1], pred_contrib=True)
    assert reversed_rows[::-1].tobytes() == phi.tobytes()


@pytest.mark.parametrize(
    "rows, message",
    [
        (np.zeros((2, N_FEATURES + 1)), "X has 6 features"),
        (np.full((2, N_FEATURES), np.inf), r"^X contains infinite values \(row 0, column 0\)"),
    ],
)
def test_bad_rows_are_refused(rows, message):
    model = fitted("regressor", "plain", "holes")
    with pytest.raises(ValueError, match=message):
        model.predict(rows, pred_contrib=True)


def test_unfitted_estimators_refuse():
    from sklearn.exceptions import NotFittedError

    for model in (TesselRegressor(), TesselClassifier()):
        with pytest.raises(NotFittedError):
            model.predict(np.zeros((2, 3)), pred_contrib=True)
        with pytest.raises(NotFittedError):
            shap_model(model)


@pytest.mark.parametrize("path", list(PATHS))
def test_target_in_other_units_scales_the_contributions_exactly(path):
    # Times a power of two, every leaf, start score and expectation scales exactly, and
    # the splits and covers stay as they were.
    X, y = data()
    X = with_holes(X)
    base = TesselRegressor(n_rounds=40, **PATHS[path]).fit(X, y)
    scaled = TesselRegressor(n_rounds=40, **PATHS[path]).fit(X, y * 8.0)
    assert (
        scaled.predict(queries(), pred_contrib=True).tobytes()
        == (8.0 * base.predict(queries(), pred_contrib=True)).tobytes()
    )
    assert scaled.feature_importances_.tobytes() == base.feature_importances_.tobytes()


def test_pure_noise_features_get_little_importance_at_the_defaults():
    # Two real features beside three of pure noise, where the trees of late rounds fit
    # mostly noise: summed split gains credit each tree by what it explains. (Each
    # tree's gains as shares of its own, averaged, gave the noise features 49 % and 43 %
    # here, against 0.6 % and 0.5 % now.)
    rng = np.random.default_rng(0)
    for n in (500, 1500):  # the regressor's geometry path, then its plain path
        X = rng.normal(size=(n, 5))
        y = 2 * X[:, 0] + np.sin(2 * X[:, 1]) + rng.normal(scale=0.3, size=n)
        importances = TesselRegressor().fit(X, y).feature_importances_
        assert importances.sum() == pytest.approx(1.0, abs=1e-12)
        assert importances[2:].sum() <= 0.05, (n, importances)


@pytest.mark.parametrize("engine, path, variant", CASES[::2])
def test_split_importance_is_the_share_of_the_splits(engine, path, variant):
    model = fitted(engine, path, variant)
    engine_ = model._engine
    counts = np.zeros(N_FEATURES)
    for k in range(engine_.start_scores().size):
        for tree in engine_.tree_arrays(k):
            splits = tree["features"][tree["children_left"] >= 0]
            counts += np.bincount(splits, minlength=N_FEATURES)
    model = pickle.loads(pickle.dumps(model))
    model.set_params(importance_type="split")  # read as it stands, no refit needed
    np.testing.assert_allclose(model.feature_importances_, counts / counts.sum(), rtol=1e-15)
    gain = model.set_params(importance_type="gain").feature_importances_
    assert gain.sum() == pytest.approx(1.0, abs=1e-12)
    assert not np.array_equal(gain, counts / counts.sum())


def test_importance_type_changes_no_tree():
    X, y = data()
    gain = TesselRegressor(n_rounds=30, importance_type="gain").fit(X, y)
    split = TesselRegressor(n_rounds=30, importance_type="split").fit(X, y)
    assert gain.predict(X).tobytes() == split.predict(X).tobytes()
    assert split.feature_importances_.tobytes() == gain.set_params(
        importance_type="split"
    ).feature_importances_.tobytes()
    with pytest.raises(ValueError, match="importance_type"):
        TesselRegressor(n_rounds=3, importance_type="cover").fit(X, y)
