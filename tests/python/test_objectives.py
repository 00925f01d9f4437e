"""Losses beyond squared and absolute error, and the constraints every tree keeps.

Each property is checked on both training paths: the plain path (trees on the rows
as given) and the geometry path (trees on resampled rows)."""

import numpy as np
import pytest
from sklearn.metrics import mean_poisson_deviance

from tessel import TesselClassifier, TesselRegressor

PATHS = {
    "plain": dict(geometry_below_rows=1),
    "geometry": dict(geometry_below_rows=None),
}


def path_params(name):
    return PATHS[name]


# ---------------------------------------------------------------------------
# Losses


@pytest.fixture(scope="module")
def heteroscedastic():
    # The spread of y grows with x0, so each quantile is its own function of x0.
    rng = np.random.default_rng(7)
    n = 4000
    X = rng.uniform(0, 1, size=(n, 3))
    y = 3 * X[:, 0] + X[:, 1] + (0.2 + 2 * X[:, 0]) * rng.normal(size=n)
    return X[:2000], y[:2000], X[2000:], y[2000:]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("alpha", [0.1, 0.5, 0.9])
def test_quantile_models_cover_their_share_of_held_out_rows(heteroscedastic, alpha, path):
    X, y, X_test, y_test = heteroscedastic
    model = TesselRegressor(loss="quantile", quantile=alpha, n_rounds=150, learning_rate=0.1,
                            early_stopping=False, **path_params(path)).fit(X, y)
    coverage = np.mean(y_test <= model.predict(X_test))
    assert abs(coverage - alpha) <= 0.03, coverage


@pytest.mark.parametrize("path", PATHS)
def test_poisson_beats_squared_error_in_poisson_deviance_on_counts(path):
    rng = np.random.default_rng(11)
    n = 3000
    X = rng.normal(size=(n, 4))
    y = rng.poisson(np.exp(0.8 * X[:, 0] - 0.5 * X[:, 1] * X[:, 2])).astype(float)
    train, test = slice(0, 1500), slice(1500, None)
    common = dict(n_rounds=150, learning_rate=0.1, early_stopping=False, **path_params(path))
    poisson = TesselRegressor(loss="poisson", **common).fit(X[train], y[train])
    squared = TesselRegressor(**common).fit(X[train], y[train])
    mean = poisson.predict(X[test])
    assert np.all(mean > 0)
    # Squared error may predict below 0, where the deviance is undefined.
    clipped = np.maximum(squared.predict(X[test]), 1e-6)
    assert mean_poisson_deviance(y[test], mean) < mean_poisson_deviance(y[test], clipped)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("loss, params", [
    ("gamma", {}),
    ("tweedie", {"power": 1.5}),
    ("tweedie", {"power": 1.0}),  # the Poisson loss itself
])
def test_log_link_losses_predict_the_mean_on_its_own_scale(loss, params, path):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(800, 3))
    mean = np.exp(1 + 0.5 * X[:, 0])
    y = rng.gamma(2.0, mean / 2.0)
    model = TesselRegressor(loss=loss, n_rounds=60, early_stopping=False, **params,
                            **path_params(path)).fit(X, y)
    predicted = model.predict(X)
    assert np.all(predicted > 0)
    # The means follow the true means, and staged predictions end on predict.
    assert np.corrcoef(np.log(predicted), np.log(mean))[0, 1] > 0.8
    np.testing.assert_array_equal(list(model.staged_predict(X))[-1], predicted)
    # Contributions add up to the raw score, the log of the mean.
    contributions = model.predict(X[:5], pred_contrib=True)
    np.testing.assert_allclose(contributions.sum(axis=1), np.log(predicted[:5]), rtol=1e-9)


@pytest.mark.parametrize("loss, params, y, message", [
    ("poisson", {}, [1.0, -0.5, 2.0, 0.0],
     'loss="poisson" needs every value of y to be >= 0, and some above 0; got -0.5 at row 1'),
    ("poisson", {}, [0.0, 0.0, 0.0, 0.0],
     'loss="poisson" needs every value of y to be >= 0, and some above 0; every value is 0'),
    ("gamma", {}, [1.0, 2.0, 0.0, 3.0],
     'loss="gamma" needs every value of y to be positive; got 0 at row 2'),
    ("tweedie", {"power": 1.5}, [1.0, 2.0, 3.0, -1.0],
     'loss="tweedie" with power=1.5 needs every value of y to be >= 0, and some above 0; '
     "got -1 at row 3"),
    ("tweedie", {"power": 2.0}, [1.0, 0.0, 3.0, 1.0],
     'loss="tweedie" with power=2 needs every value of y to be positive; got 0 at row 1'),
])
def test_targets_outside_a_losss_domain_are_refused_by_name(loss, params, y, message):
    X = np.arange(8.0).reshape(4, 2)
    model = TesselRegressor(loss=loss, n_rounds=3, **params)
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(") + "$"):
        model.fit(X, np.array(y))
    assert not hasattr(model, "n_features_in_")


def test_a_refusal_names_the_callers_row_when_rows_are_held_out():
    X = np.arange(80.0).reshape(40, 2)
    y = np.arange(1.0, 41.0)
    y[27] = -2.0
    with pytest.raises(ValueError, match="; got -2 at row 27$"):
        TesselRegressor(loss="poisson", n_rounds=3, early_stopping=True).fit(X, y)


def test_held_out_targets_outside_the_domain_are_refused_as_y_val():
    X = np.arange(40.0).reshape(20, 2)
    y = np.arange(1.0, 21.0)
    with pytest.raises(ValueError, match='^loss="gamma" needs every value of y_val to be positive'):
        TesselRegressor(loss="gamma", n_rounds=3).fit(X, y, X_val=X[:3], y_val=[1.0, -1.0, 2.0])


# ---------------------------------------------------------------------------
# Monotonic constraints

def monotone_data(n=600, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, size=(n, 4))
    # Not monotone in x0 or x1 without the constraint: a bump and a wiggle.
    y = X[:, 0] + 1.5 * np.sin(3 * X[:, 0]) - X[:, 1] + np.cos(4 * X[:, 1]) + X[:, 2] * X[:, 3]
    y += 0.3 * rng.normal(size=n)
    X[rng.random(size=X.shape) < 0.05] = np.nan  # holes everywhere, constrained columns too
    return X, y


def grid_predictions(predict, column, seed=1, n_lines=40, n_steps=60):
    """Predictions along a sorted grid of `column`, one line per random setting of the
    other features (some of them missing); shape (n_lines, n_steps)."""
    rng = np.random.default_rng(seed)
    lines = rng.uniform(-2.5, 2.5, size=(n_lines, 4))
    lines[rng.random(size=lines.shape) < 0.2] = np.nan
    steps = np.linspace(-2.5, 2.5, n_steps)
    rows = np.repeat(lines, n_steps, axis=0)
    rows[:, column] = np.tile(steps, n_lines)
    return predict(rows).reshape(n_lines, n_steps)


MONOTONE_CASES = [
    # (estimator, loss, constraint given as)
    ("regressor", "squared_error", "list"),
    ("regressor", "absolute_error", "list"),  # renewed median leaves
    ("regressor", "quantile", "dict"),
    ("regressor", "poisson", "list"),
    ("classifier", None, "list"),
]


def fit_monotone(kind, loss, given, path, constrained=True):
    """A model of monotone_data with x0 increasing and x1 decreasing, and a function
    that predicts the rows of a plain array."""
    import pandas as pd

    X, y = monotone_data()
    cst = [1, -1, 0, 0]
    if given == "dict":
        X = pd.DataFrame(X, columns=["a", "b", "c", "d"])
        cst = {"a": 1, "b": -1}
    common = dict(n_rounds=60, early_stopping=False, monotonic_cst=cst if constrained else None,
                  **path_params(path))
    if kind == "classifier":
        model = TesselClassifier(**common).fit(X, (y > np.median(y)).astype(int))
    else:
        target = np.exp(y / 3) if loss == "poisson" else y
        model = TesselRegressor(loss=loss, **common).fit(X, target)
    columns = X.columns if given == "dict" else None

    def predict(rows):
        rows = rows if columns is None else pd.DataFrame(rows, columns=columns)
        return model.predict_proba(rows)[:, 1] if kind == "classifier" else model.predict(rows)

    return predict


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("kind, loss, given", MONOTONE_CASES)
def test_predictions_are_monotone_along_constrained_features(kind, loss, given, path):
    predict = fit_monotone(kind, loss, given, path)
    for column, direction in [(0, 1), (1, -1)]:
        steps = np.diff(grid_predictions(predict, column), axis=1) * direction
        assert np.all(steps >= 0), (column, steps.min())


@pytest.mark.parametrize("path", PATHS)
def test_without_the_constraint_the_same_fit_is_not_monotone(path):
    # What the test above would miss if constraints were ignored.
    predict = fit_monotone("regressor", "squared_error", "list", path, constrained=False)
    assert np.any(np.diff(grid_predictions(predict, 0), axis=1) < 0)


def test_multiclass_refuses_monotonic_constraints_as_scikit_learn_does():
    X, y = monotone_data(n=150)
    labels = np.digitize(y, np.nanquantile(y, [1 / 3, 2 / 3]))
    with pytest.raises(ValueError, match="^monotonic constraints are not supported for "
                                         "multiclass classification.$"):
        TesselClassifier(n_rounds=3, monotonic_cst=[1, 0, 0, 0]).fit(X, labels)


@pytest.mark.parametrize("cst, message", [
    ([1, 0, 0], r"^monotonic_cst has shape \(3,\) but the input data X has 4 features.$"),
    ([2, 0, 0, 0], r"^monotonic_cst must be an array-like of -1, 0 or 1. Observed values: \[2\].$"),
    ({"a": 1}, "^TesselRegressor was not fitted on data with feature names"),
])
def test_malformed_monotonic_constraints_are_refused(cst, message):
    X, y = monotone_data(n=50)
    with pytest.raises(ValueError, match=message):
        TesselRegressor(n_rounds=3, monotonic_cst=cst).fit(X, y)


# ---------------------------------------------------------------------------
# Interaction constraints

def tree_paths(node, above=()):
    """Every root-to-leaf path of a dumped tree as the features split on, in order."""
    if "leaf_value" in node:
        yield above
        return
    here = above + (node["split_feature"],)
    yield from tree_paths(node["left_child"], here)
    yield from tree_paths(node["right_child"], here)


def interaction_data(n=500, d=6, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    # Every pair interacts in y, so unconstrained trees mix the groups.
    y = X[:, 0] * X[:, 3] + X[:, 1] * X[:, 4] + X[:, 2] * X[:, 5] + 0.1 * rng.normal(size=n)
    return X, y


INTERACTION_CASES = [
    # (estimator, interaction_cst, the groups every path must fit in)
    ("regressor", [[0, 1], [2, 3]], [{0, 1}, {2, 3}, {4, 5}]),  # 4 and 5 form their own group
    ("regressor", [{0, 1, 2}, {2, 3, 4, 5}], [{0, 1, 2}, {2, 3, 4, 5}]),  # overlapping
    ("regressor", "no_interactions", [{j} for j in range(6)]),
    ("binary", [(0, 3), (1, 4), (2, 5)], [{0, 3}, {1, 4}, {2, 5}]),
    ("multiclass", [[0, 1, 2], [3, 4, 5]], [{0, 1, 2}, {3, 4, 5}]),
]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("kind, cst, groups", INTERACTION_CASES)
def test_no_tree_path_mixes_features_of_different_groups(kind, cst, groups, path):
    X, y = interaction_data()
    common = dict(n_rounds=20, max_depth=4, early_stopping=False, interaction_cst=cst,
                  **path_params(path))
    if kind == "regressor":
        model = TesselRegressor(**common).fit(X, y)
    else:
        cuts = [np.median(y)] if kind == "binary" else np.quantile(y, [1 / 3, 2 / 3])
        model = TesselClassifier(**common).fit(X, np.digitize(y, cuts))
    paths = [p for tree in model.dump_model()["tree_info"] for p in
             tree_paths(tree["tree_structure"])]
    assert max(len(p) for p in paths) >= 2  # the trees did grow deep
    for p in paths:
        assert any(set(p) <= g for g in groups), p


@pytest.mark.parametrize("cst, message", [
    ([[0, 9]],
     r"^Interaction constraints must consist of integer indices in \[0, n_features - 1\]"),
    ([0, 1], "^Interaction constraints must be a sequence of tuples or lists, got: "),
])
def test_malformed_interaction_constraints_are_refused(cst, message):
    X, y = interaction_data(n=50)
    with pytest.raises(ValueError, match=message):
        TesselRegressor(n_rounds=3, interaction_cst=cst).fit(X, y)


# ---------------------------------------------------------------------------
# Threads

@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("params", [
    dict(loss="quantile", quantile=0.7, monotonic_cst=[1, -1, 0, 0]),
    dict(loss="huber", interaction_cst=[[0, 1], [2, 3]]),
    dict(loss="tweedie", monotonic_cst=[0, 1, 0, 0], interaction_cst="pairwise"),
], ids=["quantile monotone", "huber interactions", "tweedie both"])
def test_the_new_losses_and_constraints_give_the_same_bits_at_any_thread_count(params, path):
    X, y = monotone_data(n=400)
    y = np.exp(y / 3) if params["loss"] == "tweedie" else y
    fits = [TesselRegressor(n_rounds=30, early_stopping=False, n_jobs=n_jobs, **params,
                            **path_params(path)).fit(X, y).predict(X) for n_jobs in (1, 2, 3, 8)]
    for other in fits[1:]:
        np.testing.assert_array_equal(other, fits[0])
