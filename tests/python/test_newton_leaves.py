"""Newton leaves, L2 regularisation and the minimum hessian of a leaf, through the
estimators on both paths."""

import numpy as np
import pytest
from sklearn.datasets import make_classification
from sklearn.metrics import log_loss

from tessel import TesselClassifier, TesselRegressor

PATHS = {"plain": {"geometry_below_rows": 1}, "geometry": {"geometry_below_rows": None}}


def classes(n_classes, n=240):
    return make_classification(n, 6, n_informative=4, n_redundant=0, n_classes=n_classes,
                               n_clusters_per_class=1, flip_y=0.05, random_state=0)


def regression(n=240):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(n, 5))
    return X, 10.0 + np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * rng.normal(size=n)


ESTIMATORS = {
    "regressor": (TesselRegressor, regression),
    "binary": (TesselClassifier, lambda: classes(2)),
    "3 classes": (TesselClassifier, lambda: classes(3)),
}


def scores(model, X):
    if isinstance(model, TesselRegressor):
        return model.predict(X)
    return model.predict_proba(X)


@pytest.mark.parametrize("n_classes", [2, 3])
@pytest.mark.parametrize("path", list(PATHS))
def test_newton_steps_fit_the_rows_in_fewer_rounds(n_classes, path):
    # A gradient step is about p (1 - p) of a Newton step, so after the same few
    # rounds the Newton model has come further.
    X, y = classes(n_classes)
    fits = {
        leaves: TesselClassifier(n_rounds=15, leaf_values=leaves, n_jobs=1, **PATHS[path]).fit(X, y)
        for leaves in ("gradient", "newton")
    }
    losses = {leaves: log_loss(y, m.predict_proba(X)) for leaves, m in fits.items()}
    assert losses["newton"] < losses["gradient"], losses


@pytest.mark.parametrize("estimator", list(ESTIMATORS))
@pytest.mark.parametrize("path", list(PATHS))
def test_an_overwhelming_penalty_or_minimum_hessian_leaves_the_start_scores(estimator, path):
    cls, make = ESTIMATORS[estimator]
    X, y = make()
    common = dict(n_rounds=10, leaf_values="newton", n_jobs=1, **PATHS[path])
    start = scores(cls(**{**common, "n_rounds": 0}).fit(X, y), X)
    # Every leaf holds sum(g) / (sum(h) + 1e300): far below the last bit of the start.
    penalised = scores(cls(l2_regularization=1e300, **common).fit(X, y), X)
    np.testing.assert_array_equal(penalised, start)
    # No split leaves 1e300 of hessian a side: each tree is one leaf, the same for
    # every row.
    unsplit = scores(cls(min_hessian_in_leaf=1e300, **common).fit(X, y), X)
    assert len(np.unique(unsplit, axis=0)) == 1


@pytest.mark.parametrize("path", list(PATHS))
def test_three_classes_take_the_plain_path_from_geometry_below_rows(path):
    X, y = classes(3)
    model = TesselClassifier(n_rounds=20, n_jobs=1, **PATHS[path]).fit(X, y)
    plain = path == "plain"
    # The plain path draws no first training set of its own.
    assert (model.n_init_reduced_ == 0) == plain
    proba = model.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    assert model.transform(X).shape == X.shape and model.apply(X).shape == (len(X),)
    again = TesselClassifier(n_rounds=20, n_jobs=2, **PATHS[path]).fit(X, y)
    np.testing.assert_array_equal(again.predict_proba(X), proba)
