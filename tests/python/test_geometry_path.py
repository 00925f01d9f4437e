import numpy as np
import pytest

from tessel._tessel_cpp import CppTesselClassifier, CppTesselRegressor, TesselConfig

ESTIMATORS = [CppTesselRegressor, CppTesselClassifier]


def make_data(n: int, d: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, -1] + 0.2 * rng.normal(size=n)
    return X, y


def target_for(cls, y):
    return (y > np.median(y)).astype(float) if cls is CppTesselClassifier else y


def config(**fields) -> TesselConfig:
    cfg = TesselConfig()
    cfg.n_rounds = 40
    cfg.refit_interval = 10
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def whiten(X):
    return (X - X.mean(axis=0)) / X.std(axis=0)


def check_fitted_state(m, X):
    np.testing.assert_allclose(m.X_z(), whiten(X), rtol=0, atol=1e-10)
    np.testing.assert_array_equal(m.partition_ids(), m.apply(X))
    assert m.partition_ids().dtype == np.int32
    if isinstance(m, CppTesselRegressor):
        np.testing.assert_array_equal(m.train_predictions(), m.predict(X))
    else:  # raw scores, recovered from the probabilities up to rounding
        p = m.predict_proba(X)[:, 1]
        np.testing.assert_allclose(m.train_predictions(), np.log(p / (1 - p)), rtol=0, atol=1e-8)
    np.testing.assert_allclose(m.to_z(X), m.X_z(), rtol=0, atol=1e-12)


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize(
    "setting, values",
    [
        ("reduce_method", ["variance", "VarianceOrdered", "variance_ordered", "centroid_fps",
                           "CentroidFPS", "medoid_fps", "MedoidFPS", "stratified", "Stratified",
                           "orthant_stratified", "OrthantStratified", ""]),
        ("generation_strategy", ["epanechnikov", "multivariate_kde", "MultivariateKDE", "bootstrap",
                                 "BootstrapNoise", "copula", "UnivariateCopula", "auto", "Auto",
                                 "simplex_mixup", "SimplexMixup", "laplace", "Laplace", "",
                                 "unknown"]),
        ("partitioner", ["zelm", "marn", "fastzelm", "fastmarn", "pyramid_marn", "other"]),
    ],
)
def test_every_accepted_name_trains(cls, setting, values):
    X, y = make_data(240, 4)
    for value in values:
        m = cls(config(**{setting: value})).fit(X, target_for(cls, y))
        assert np.isfinite(m.train_predictions()).all(), value
        assert m.n_init_reduced() > 0


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("n, d", [(200, 2), (1500, 12), (6000, 60)])
def test_defaults_train_and_keep_a_consistent_geometry(cls, n, d):
    X, y = make_data(n, d, seed=n)
    m = cls(config(n_rounds=30)).fit(X, target_for(cls, y))
    assert m.is_fitted() and m.n_train() == n
    assert np.isfinite(m.predict(X)).all()
    check_fitted_state(m, X)
    assert 0.0 <= m.init_noise_modulation() <= 1.0


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_same_config_is_bit_identical(cls):
    X, y = make_data(400, 5)
    cfg = config(n_rounds=60, convergence_tol=1e-4, sample_block_n=150, syn_partition_correct=True,
                 residual_correct_lambda=2.0, y_geom_coupling=0.3, selective_target=True,
                 adaptive_reduce_ratio=True)
    a = cls(cfg).fit(X, target_for(cls, y))
    b = cls(cfg).fit(X, target_for(cls, y))
    assert a.predict(X).tobytes() == b.predict(X).tobytes()
    assert a.rho_trace() == b.rho_trace() and a.yw_eff_trace() == b.yw_eff_trace()
    assert a.X_z().tobytes() == b.X_z().tobytes()


def test_regressor_learns_better_than_the_mean():
    X, y = make_data(800, 4)
    X_test, y_test = make_data(800, 4, seed=99)
    m = CppTesselRegressor(config(n_rounds=150)).fit(X, y)
    rmse = np.sqrt(np.mean((m.predict(X_test) - y_test) ** 2))
    assert rmse < 0.6 * np.std(y_test)


def test_adaptive_weight_traces_grow_once_per_refit():
    X, y = make_data(300, 3)
    m = CppTesselRegressor(config(n_rounds=40, refit_interval=10, noise_guard=False)).fit(X, y)
    assert len(m.rho_trace()) == 3 == len(m.yw_eff_trace())
    assert all(0 <= r <= 1 for r in m.rho_trace())
    np.testing.assert_allclose(m.yw_eff_trace(), 0.2 * np.array(m.rho_trace()))
    off = CppTesselRegressor(config(adaptive_y_weight=False, noise_guard=False)).fit(X, y)
    assert off.rho_trace() == [] and off.yw_eff_trace() == []


def test_zero_rounds_on_the_geometry_path():
    X, y = make_data(200, 3)
    m = CppTesselRegressor(config(n_rounds=0)).fit(X, y)
    assert m.feature_importances() == []
    pred = m.predict(X)
    assert np.all(pred == pred[0])
    assert m.n_init_reduced() > 0


def test_plain_fit_keeps_the_earlier_geometry():
    X5, y = make_data(200, 5)
    m = CppTesselRegressor(config(d_geom_threshold=3)).fit(X5, y)  # 5 columns: geometry path
    ids, X_z = m.apply(X5), m.X_z()
    m.fit(X5[:, :2], y)  # 2 columns: plain path
    np.testing.assert_array_equal(m.apply(X5), ids)
    np.testing.assert_array_equal(m.X_z(), X_z)
    assert m.predict(X5[:, :2]).shape == (200,)


def test_geometry_queries_check_the_column_count():
    X, y = make_data(200, 3)
    m = CppTesselRegressor(config()).fit(X, y)
    for query in (m.apply, m.to_z):
        with pytest.raises(ValueError, match="columns but the geometry model was fitted on 3"):
            query(np.zeros((2, 4)))


def test_convergence_stops_at_a_refit_point():
    X, y = make_data(300, 3)
    m = CppTesselRegressor(config(n_rounds=400, refit_interval=10, convergence_tol=0.5)).fit(X, y)
    r = m.convergence_round()
    assert r >= 30 and r % 10 == 0 and r < 400
