"""Units of y: squared-error, absolute-error, quantile and Huber predictions must
scale with y bit for bit, and absolute-error fits must move in the units of y, not
in steps of one."""

import numpy as np
import pytest
from sklearn.datasets import make_friedman1
from sklearn.metrics import r2_score

from tessel import TesselConfig, TesselRegressor
from tessel._tessel_cpp import CppTesselRegressor

POWERS = (-70, -21, -1, 1, 19, 70)

FITS = [
    # (case id, estimator parameters)
    ("plain squared", dict(d_geom_threshold=6)),
    ("plain absolute", dict(d_geom_threshold=6, loss="absolute_error")),
    ("geometry squared", dict()),
    ("geometry absolute", dict(loss="absolute_error")),
    # Every label-dependent rule of resampling switched on at once.
    ("geometry options", dict(adaptive_reduce_ratio=True, y_geom_coupling=0.3,
                              selective_target=True, reduce_method="orthant_stratified",
                              residual_correct_lambda=0.5, syn_partition_correct=True,
                              convergence_tol=1e-3)),
    ("geometry blocks absolute", dict(sample_block_n=150, loss="absolute_error")),
    # Leaves at quantiles of the residuals; a threshold that is a quantile of them.
    ("plain quantile", dict(d_geom_threshold=6, loss="quantile", quantile=0.8)),
    ("geometry quantile", dict(loss="quantile", quantile=0.2)),
    ("plain huber", dict(d_geom_threshold=6, loss="huber", alpha=0.7)),
    ("geometry huber", dict(loss="huber")),
    ("plain huber monotone", dict(d_geom_threshold=6, loss="huber", monotonic_cst=[1, 0, -1, 0, 0, 0])),
    # The penalty adds to counts of rows, which have no units of y.
    ("plain squared l2", dict(d_geom_threshold=6, l2_regularization=3.0)),
    ("geometry squared l2", dict(l2_regularization=3.0)),
]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 6))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * rng.normal(size=300)
    return X, y


def fit(X, y, params):
    return TesselRegressor(n_rounds=40, refit_interval=10, **params).fit(X, y)


@pytest.mark.parametrize("params", [p for _, p in FITS], ids=[name for name, _ in FITS])
def test_y_times_a_power_of_two_scales_every_prediction_exactly(data, params):
    X, y = data
    reference = fit(X, y, params)
    geometry = "d_geom_threshold" not in params
    for k in POWERS:
        scale = 2.0**k
        model = fit(X, y * scale, params)
        np.testing.assert_array_equal(model.predict(X), reference.predict(X) * scale,
                                      err_msg=f"2^{k}")
        if geometry:
            np.testing.assert_array_equal(model.train_predictions_,
                                          reference.train_predictions_ * scale,
                                          err_msg=f"2^{k}")
            assert model.convergence_round_ == reference.convergence_round_
            assert model.rho_trace_.tobytes() == reference.rho_trace_.tobytes()


@pytest.mark.parametrize("d_geom_threshold", [10, 0], ids=["plain", "geometry"])
def test_absolute_error_learns_y_in_thousands(d_geom_threshold):
    # Leaves of signs moved each prediction by at most learning_rate per round:
    # R^2 was 0.014 here.
    X, y = make_friedman1(n_samples=500, noise=1, random_state=0)
    y = 1000 * y
    model = TesselRegressor(n_rounds=200, loss="absolute_error",
                            d_geom_threshold=d_geom_threshold).fit(X, y)
    assert r2_score(y, model.predict(X)) >= 0.8


@pytest.mark.parametrize("k", [0, -30, 40])
def test_constant_target_records_no_correlation_of_rounding_noise(k):
    # These rows leave residuals of both signs, one or two ulps of y: a spread of
    # their own, but rounding noise next to y. Without the noise guard every refit
    # would otherwise record a correlation with that noise.
    cfg = TesselConfig()
    cfg.n_rounds, cfg.refit_interval, cfg.noise_guard = 12, 2, False
    X = np.random.default_rng(4).normal(size=(150, 4))
    y = np.full(150, 1.7 * 2.0**k)
    model = CppTesselRegressor(cfg).fit(X, y)
    assert model.rho_trace() == [] and model.yw_eff_trace() == []
    np.testing.assert_allclose(model.predict(X), y, rtol=1e-15)
