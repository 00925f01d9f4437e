import numpy as np
import pytest

from tessel import _params
from tessel._tessel_cpp import CppTesselClassifier, CppTesselRegressor

ESTIMATORS = [CppTesselRegressor, CppTesselClassifier]


def target_for(cls, y):
    return (y > np.median(y)).astype(float) if cls is CppTesselClassifier else y


# Quick geometry fits: few rounds, several refits.
GEOMETRY = {"n_rounds": 40, "refit_interval": 10}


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


# Every name the estimators accept, one tuple per method with its aliases, and the
# package's list it must match.
ACCEPTED = {
    "reduce_method": (_params.REDUCE_METHODS, [
        ("variance", "VarianceOrdered", "variance_ordered"), ("centroid_fps", "CentroidFPS"),
        ("medoid_fps", "MedoidFPS"), ("stratified", "Stratified"), ("orthant_stratified",),
    ]),
    "generation_strategy": (_params.GENERATION_STRATEGIES, [
        ("epanechnikov", "Epanechnikov"), ("multivariate_kde", "MultivariateKDE"),
        ("bootstrap", "BootstrapNoise"), ("copula", "UnivariateCopula"),
        ("simplex_mixup", "SimplexMixup"), ("laplace", "Laplace"), ("auto", "Auto"),
    ]),
    "partitioner": (_params.PARTITIONERS, [
        ("zelm",), ("marn",), ("fastzelm", "fastmarn"), ("pyramid_marn",),
    ]),
}  # fmt: skip
# Texts the engine once ran as its default method without a word; it refuses them now.
UNKNOWN_NAMES = {
    "reduce_method": ["", "OrthantStratified"],
    "generation_strategy": ["", "unknown", "KDE"],
    "partitioner": ["", "other", "Marn"],
}


# "auto" picks one of the other generators from the data, so it may match one of them.
CHOOSERS = {"auto"}
# A fixed partition count: the automatic one gives small data so few partitions that two
# methods can keep the same rows.
NAMES_TRAINED = {**GEOMETRY, "zelm_n_partitions": 8}


def fitted_bits(m, X):
    return m.train_predictions().tobytes() + m.predict(X).tobytes()


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("setting", ACCEPTED)
def test_every_accepted_name_trains(cls, setting, regression_data, engine_config):
    X, y = regression_data(240, 4)
    accepted, methods = ACCEPTED[setting]
    assert sorted(name for names in methods for name in names) == sorted(accepted)
    bits = {}
    for names in methods:
        for name in names:
            m = cls(engine_config(NAMES_TRAINED, **{setting: name}))
            m.fit(X, target_for(cls, y))
            assert np.isfinite(m.train_predictions()).all(), name
            assert m.n_init_reduced() > 0
            bits[name] = fitted_bits(m, X)
        # Aliases of one method train the same model.
        assert {bits[name] for name in names} == {bits[names[0]]}, names
    # Distinct methods train distinct models: a parser that mapped every name to the
    # default would fail here.
    distinct = [names[0] for names in methods if names[0] not in CHOOSERS]
    assert len({bits[name] for name in distinct}) == len(distinct)
    for text in UNKNOWN_NAMES[setting]:
        m = cls(engine_config(NAMES_TRAINED, **{setting: text}))
        with pytest.raises(ValueError, match=f'^{setting} must be one of .*; got "{text}"$'):
            m.fit(X, target_for(cls, y))
        assert not m.is_fitted()


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("n, d", [(200, 2), (1500, 12), (6000, 60)])
def test_defaults_train_and_keep_a_consistent_geometry(cls, n, d, regression_data, engine_config):
    X, y = regression_data(n, d, seed=n)
    m = cls(engine_config(GEOMETRY, n_rounds=30)).fit(X, target_for(cls, y))
    assert m.is_fitted() and m.n_train() == n
    assert np.isfinite(m.predict(X)).all()
    check_fitted_state(m, X)
    assert 0.0 <= m.init_noise_modulation() <= 1.0


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_same_config_is_bit_identical(cls, regression_data, engine_config):
    X, y = regression_data(400, 5)
    cfg = engine_config(GEOMETRY, n_rounds=60, convergence_tol=1e-4, sample_block_n=150,
                        syn_partition_correct=True,
                 residual_correct_lambda=2.0, y_geom_coupling=0.3, selective_target=True,
                 adaptive_reduce_ratio=True)
    a = cls(cfg).fit(X, target_for(cls, y))
    b = cls(cfg).fit(X, target_for(cls, y))
    assert a.predict(X).tobytes() == b.predict(X).tobytes()
    assert a.rho_trace() == b.rho_trace() and a.yw_eff_trace() == b.yw_eff_trace()
    assert a.X_z().tobytes() == b.X_z().tobytes()


def test_regressor_learns_better_than_the_mean(regression_data, engine_config):
    X, y = regression_data(800, 4)
    X_test, y_test = regression_data(800, 4, seed=99)
    m = CppTesselRegressor(engine_config(GEOMETRY, n_rounds=150)).fit(X, y)
    rmse = np.sqrt(np.mean((m.predict(X_test) - y_test) ** 2))
    assert rmse < 0.6 * np.std(y_test)


def test_adaptive_weight_traces_grow_once_per_refit(regression_data, engine_config):
    X, y = regression_data(300, 3)
    m = CppTesselRegressor(engine_config(GEOMETRY, noise_guard=False)).fit(X, y)
    assert len(m.rho_trace()) == 3 == len(m.yw_eff_trace())
    assert all(0 <= r <= 1 for r in m.rho_trace())
    np.testing.assert_allclose(m.yw_eff_trace(), 0.2 * np.array(m.rho_trace()))
    off_cfg = engine_config(GEOMETRY, adaptive_y_weight=False, noise_guard=False)
    off = CppTesselRegressor(off_cfg).fit(X, y)
    assert off.rho_trace() == [] and off.yw_eff_trace() == []


def test_zero_rounds_on_the_geometry_path(regression_data, engine_config):
    X, y = regression_data(200, 3)
    m = CppTesselRegressor(engine_config(GEOMETRY, n_rounds=0)).fit(X, y)
    assert m.feature_importances() == []
    pred = m.predict(X)
    assert np.all(pred == pred[0])
    assert m.n_init_reduced() > 0


def test_plain_fit_replaces_the_earlier_geometry(regression_data, engine_config):
    X5, y = regression_data(200, 5)
    # 5 columns: geometry path
    m = CppTesselRegressor(engine_config(GEOMETRY, d_geom_threshold=3)).fit(X5, y)
    m.fit(X5[:, :2], y)  # 2 columns: plain path, with a geometry of its own rows
    assert m.to_z(X5[:, :2]).shape == (200, 2) and m.X_z().shape == (0, 0)
    with pytest.raises(ValueError, match="columns but the geometry model was fitted on 2"):
        m.apply(X5)


def test_geometry_queries_check_the_column_count(regression_data, engine_config):
    X, y = regression_data(200, 3)
    m = CppTesselRegressor(engine_config(GEOMETRY)).fit(X, y)
    for query in (m.apply, m.to_z):
        with pytest.raises(ValueError, match="columns but the geometry model was fitted on 3"):
            query(np.zeros((2, 4)))


def test_convergence_stops_at_a_refit_point(regression_data, engine_config):
    X, y = regression_data(300, 3)
    cfg = engine_config(GEOMETRY, n_rounds=400, convergence_tol=0.5)
    m = CppTesselRegressor(cfg).fit(X, y)
    r = m.convergence_round()
    assert r >= 30 and r % 10 == 0 and r < 400
