"""The Bayesian bootstrap of the rows (bagging_temperature): seeded, the same at any
thread count, off by default, and blind to the units of the sample weights."""

import numpy as np
import pytest

from tessel import TesselClassifier, TesselRegressor


def rows(n=400, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + rng.normal(scale=0.5, size=n)
    return X, y


# Each engine, on each path it takes: the geometry path below 1 000 rows for the
# regressor, the plain path for the classifiers.
CASES = {
    "regressor, geometry": (TesselRegressor, lambda y: y),
    "regressor, plain": (TesselRegressor, lambda y: y, {"geometry_below_rows": 1}),
    "binary": (TesselClassifier, lambda y: y > 0),
    "multiclass": (TesselClassifier, lambda y: np.digitize(y, [-0.5, 0.5])),
}


def fitted(case, n_jobs=1, weights=None, **params):
    cls, target, *extra = CASES[case]
    X, y = rows()
    model = cls(n_rounds=40, n_jobs=n_jobs, **(extra[0] if extra else {}), **params)
    return model.fit(X, target(y), sample_weight=weights), X


def outputs(model, X):
    return model.predict(X) if isinstance(model, TesselRegressor) else model.predict_proba(X)


@pytest.mark.parametrize("case", CASES)
def test_the_bootstrap_is_seeded_and_the_same_at_any_thread_count(case):
    model, X = fitted(case, bagging_temperature=1.0)
    reference = outputs(model, X)
    for threads in (2, 8):
        assert np.array_equal(outputs(fitted(case, threads, bagging_temperature=1.0)[0], X),
                              reference)
    # Weights drawn anew: another seed, or none at all, grows other trees.
    other, _ = fitted(case, bagging_temperature=1.0, random_state=7)
    plain, _ = fitted(case)
    assert not np.array_equal(outputs(other, X), reference)
    assert not np.array_equal(outputs(plain, X), reference)
    assert np.array_equal(outputs(fitted(case, bagging_temperature=0.0)[0], X),
                          outputs(plain, X))


@pytest.mark.parametrize("case", ["regressor, plain", "binary"])
def test_only_the_ratios_of_the_sample_weights_matter_under_the_bootstrap(case):
    n = len(rows()[1])
    weights = np.random.default_rng(3).uniform(0.5, 2.0, n)
    one, X = fitted(case, weights=weights, bagging_temperature=0.5)
    scaled, _ = fitted(case, weights=weights * 8.0, bagging_temperature=0.5)
    assert np.array_equal(outputs(one, X), outputs(scaled, X))
