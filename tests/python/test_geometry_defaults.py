"""The estimators' geometry path: the "auto" expansion that fades with the rows, and the
synthetic labels shrunk towards the model's prediction by the noise estimate."""

import numpy as np
import pytest

from tessel import TesselClassifier, TesselRegressor
from tessel._params import auto_expand_ratio


def rows(n=300, seed=0, noise=0.5):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + rng.normal(scale=noise, size=n)
    return X, y


def fit(n=300, cls=TesselRegressor, target=lambda y: y, n_jobs=1, **params):
    X, y = rows(n)
    return cls(n_rounds=30, n_jobs=n_jobs, **params).fit(X, target(y)), X


@pytest.mark.parametrize(
    ("n", "ratio"), [(100, 9.0), (300, 1.0), (900, 1.0 / 9.0), (50, 18.0), (1, 900.0)]
)
def test_the_auto_expansion_fades_with_the_rows_and_holds_900_rows_below_100(n, ratio):
    assert auto_expand_ratio(n) == pytest.approx(ratio, rel=1e-15)


@pytest.mark.parametrize("n", [60, 300])
def test_auto_expansion_is_its_ratio_written_out(n):
    auto, X = fit(n)
    written, _ = fit(n, expand_ratio=auto_expand_ratio(n))
    assert auto.get_params()["expand_ratio"] == "auto"
    assert np.array_equal(auto.predict(X), written.predict(X))


def test_auto_expansion_draws_nothing_without_auto_expand():
    off, X = fit(auto_expand=False)
    none, _ = fit(expand_ratio=-1.0, auto_expand=False)
    assert np.array_equal(off.predict(X), none.predict(X))
    assert not np.array_equal(off.predict(X), fit()[0].predict(X))


def test_the_classifier_takes_the_same_geometry_path_when_asked():
    X, y = rows()
    labels = np.digitize(y, [-0.5, 0.5])
    # The ratio counts the rows trained on: 240 once early stopping holds a fifth out.
    common = {"n_rounds": 20, "n_jobs": 1, "geometry_below_rows": None}
    auto = TesselClassifier(**common).fit(X, labels)
    written = TesselClassifier(**common, expand_ratio=auto_expand_ratio(240)).fit(X, labels)
    assert auto.get_params()["expand_ratio"] == "auto"
    assert np.array_equal(auto.predict_proba(X), written.predict_proba(X))


def test_shrunk_labels_change_a_noisy_fit_and_nothing_without_the_noise_estimate():
    shrunk, X = fit(shrink_synthetic_labels=True)
    plain, _ = fit(shrink_synthetic_labels=False)
    assert not np.array_equal(shrunk.predict(X), plain.predict(X))
    without = [fit(shrink_synthetic_labels=s, auto_noise=False)[0].predict(X) for s in (True, False)]
    assert np.array_equal(*without)


@pytest.mark.parametrize(
    ("cls", "target"),
    [(TesselRegressor, lambda y: y), (TesselClassifier, lambda y: np.digitize(y, [-0.5, 0.5]))],
    ids=["regressor", "multiclass"],
)
def test_shrunk_labels_are_the_same_at_any_thread_count(cls, target):
    extra = {"geometry_below_rows": None, "shrink_synthetic_labels": True}
    one, X = fit(cls=cls, target=target, **extra)
    out = one.predict if cls is TesselRegressor else one.predict_proba
    for n_jobs in (2, 8):
        other, _ = fit(cls=cls, target=target, n_jobs=n_jobs, **extra)
        again = other.predict if cls is TesselRegressor else other.predict_proba
        assert np.array_equal(out(X), again(X))


def test_the_geometry_defaults_follow_the_units_of_y():
    # Powers of two scale every sum exactly: the kept rows' mean, the shrunk labels and
    # the noise estimate's variance ratio, so the fit in other units is the same fit.
    X, y = rows()
    model = TesselRegressor(n_rounds=30, n_jobs=1)
    base = model.fit(X, y).predict(X)
    assert np.array_equal(model.fit(X, 8.0 * y).predict(X), 8.0 * base)
