import math
import re

import numpy as np
import pytest

import reference_boosting as ref
from tessel._tessel_cpp import CppTesselClassifier, CppTesselRegressor, TesselConfig

SHARED_TAIL = [
    "is_fitted", "convergence_round", "last_noise_modulation", "rho_trace", "yw_eff_trace",
    "X_z", "partition_ids", "train_predictions", "to_z", "apply", "feature_importances",
    "init_noise_modulation", "n_train", "n_init_reduced", "__repr__",
]
MEMBERS = {
    CppTesselRegressor: ["__init__", "fit", "predict"] + SHARED_TAIL,
    CppTesselClassifier: ["__init__", "fit", "predict", "predict_proba"] + SHARED_TAIL,
}
DOCS = {
    (CppTesselRegressor, "fit"): "Fit the regressor. X: (n, d) float64, y: (n,) float64",
    (CppTesselRegressor, "predict"): "Predict continuous values. Returns ndarray (n,).",
    (CppTesselClassifier, "fit"): "Fit the classifier. y must be float-encoded 0/1.",
    (CppTesselClassifier, "predict"): "Hard class labels (0 or 1). Returns ndarray (n,) int.",
    (CppTesselClassifier, "predict_proba"): "Class probabilities. Returns ndarray (n, 2) with [P(0), P(1)].",
    (CppTesselRegressor, "rho_trace"): "Per-refit |\u03c1(geom, residuals)| trace. Empty if adaptive_y_weight=False.",
    (CppTesselRegressor, "yw_eff_trace"): "Per-refit effective y_weight trace (= y_weight * |\u03c1|).",
    (CppTesselClassifier, "rho_trace"): "Per-refit |\u03c1(geom, residuals)| trace. Empty if adaptive_y_weight=False.",
}
ESTIMATORS = [CppTesselRegressor, CppTesselClassifier]


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_members_in_registration_order(cls):
    names = [k for k in cls.__dict__ if k in MEMBERS[cls]]
    assert names == MEMBERS[cls]


@pytest.mark.parametrize("cls, member", list(DOCS))
def test_docstrings(cls, member):
    assert getattr(cls, member).__doc__.rstrip().endswith(DOCS[(cls, member)])


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_fresh_state(cls):
    m = cls()
    assert repr(m) == f"<{cls.__name__} fitted=False>"
    assert m.is_fitted() is False
    assert m.convergence_round() == -1
    assert m.last_noise_modulation() == 1.0 and m.init_noise_modulation() == 1.0
    assert m.n_train() == 0 and m.n_init_reduced() == 0
    assert m.rho_trace() == [] and m.yw_eff_trace() == [] and m.feature_importances() == []
    assert m.X_z().shape == (0, 0)
    assert m.partition_ids().shape == (0,) and m.partition_ids().dtype == np.int32
    assert m.train_predictions().shape == (0,)
    with pytest.raises(RuntimeError, match="^Model not fitted$"):
        m.predict(np.zeros((2, 3)))
    for query in (m.apply, m.to_z):
        with pytest.raises(RuntimeError, match=r"^No geometry state: re-fit the model\.$"):
            query(np.zeros((2, 3)))


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_constructor_arguments(cls):
    assert cls(cfg=TesselConfig()).is_fitted() is False
    with pytest.raises(TypeError):
        cls(None)
    with pytest.raises(TypeError):
        cls(cfg=5)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_geometry_queries_are_positional_only(cls, plain_cfg, rng):
    X = rng.normal(size=(40, 2))
    m = cls(plain_cfg(2)).fit(X, (X[:, 0] > 0).astype(float))
    for query in (m.apply, m.to_z):
        with pytest.raises(TypeError):
            query(X=X)
        assert len(query(X)) == 40  # a plain-path fit keeps a geometry too


def test_config_is_copied_at_construction(plain_cfg, rng):
    X = rng.normal(size=(60, 2))
    y = X[:, 0] + rng.standard_t(1, size=60)
    cfg = plain_cfg(2, n_rounds=0, loss="absolute_error")
    m = CppTesselRegressor(cfg)
    cfg.loss = "squared_error"
    m.fit(X, y)
    # Absolute error starts at the upper median, whatever the config says now.
    assert m.predict(X[:1])[0] == np.sort(y)[30]


# The engine's default leaves (Newton steps with its L2 penalty), and the mean leaves
# of the gradients with no penalty.
LEAVES = [{}, {"leaf_values": "gradient", "l2_regularization": 0.0}]


def reference_leaves(cfg):
    return dict(l2=cfg.l2_regularization, min_hessian=cfg.min_hessian_in_leaf,
                newton=cfg.leaf_values == "newton")


@pytest.mark.parametrize("leaves", LEAVES)
def test_regressor_matches_reference(plain_cfg, rng, leaves):
    X = rng.normal(size=(150, 3))
    X[:, 2] = rng.integers(0, 2, size=150)  # a binary column is a candidate like any other
    y = np.sin(2 * X[:, 0]) + 0.5 * X[:, 1] ** 2 + 0.1 * rng.normal(size=150)
    cfg = plain_cfg(3, n_rounds=15, learning_rate=0.3, max_depth=3, min_samples_leaf=4, n_bins=16,
                    random_state=11, **leaves)
    m = CppTesselRegressor(cfg)
    assert m.fit(X, y) is m
    base, _, expected = ref.fit_plain_boosting(X, y, n_rounds=15, learning_rate=0.3, max_depth=3,
                                               min_leaf=4, n_bins=16, random_state=11,
                                               **reference_leaves(cfg))
    np.testing.assert_allclose(m.predict(X), expected, rtol=0, atol=1e-9)
    imp = m.feature_importances()
    assert len(imp) == 3 and imp[2] > 0.0 and math.isclose(sum(imp), 1.0)
    assert repr(m) == "<CppTesselRegressor fitted=True>" and m.n_train() == 150
    # The plain path keeps the queries of a geometry model, not its rows.
    assert m.X_z().shape == (0, 0) and m.train_predictions().shape == (0,)
    assert m.to_z(X).shape == (150, 3)


@pytest.mark.parametrize("leaves", LEAVES)
def test_classifier_matches_reference_and_link(plain_cfg, rng, leaves):
    X = rng.normal(size=(120, 2))
    y = (X[:, 0] + 0.5 * rng.normal(size=120) > 0).astype(float)
    cfg = plain_cfg(2, n_rounds=10, random_state=3, n_bins=32, **leaves)
    m = CppTesselClassifier(cfg)
    m.fit(X, y)
    _, _, raw = ref.fit_plain_boosting(X, y, n_rounds=10, learning_rate=0.2, max_depth=3, min_leaf=5,
                                       n_bins=32, random_state=3, loss="logistic",
                                       **reference_leaves(cfg))
    proba = m.predict_proba(X)
    p = 1 / (np.exp(-raw) + 1)
    np.testing.assert_allclose(proba[:, 1], p, rtol=0, atol=1e-9)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    labels = m.predict(X)
    assert labels.dtype == np.int32
    np.testing.assert_array_equal(labels, (proba[:, 1] >= 0.5).astype(np.int32))


@pytest.mark.parametrize(
    "loss, y, start",
    [
        ("squared_error", [1, 2, 3, 10], 4.0),  # mean
        ("absolute_error", [1, 2, 3, 10], 3.0),  # upper of the two middle values
        ("absolute_error", [5, 1, 3], 3.0),  # median
    ],
)
def test_zero_rounds_predict_the_start_value(plain_cfg, loss, y, start):
    X = np.arange(len(y), dtype=float).reshape(-1, 1)
    m = CppTesselRegressor(plain_cfg(1, n_rounds=0, loss=loss)).fit(X, np.array(y, dtype=float))
    assert m.is_fitted()
    np.testing.assert_array_equal(m.predict(X), np.full(len(y), start))
    assert m.feature_importances() == []


@pytest.mark.parametrize("y, start", [([1.0, 1.0], math.log(0.9999999 / (1 - 0.9999999))),
                                      ([0.0, 0.0], math.log(1e-7 / (1 - 1e-7))),
                                      ([1.0, 0.0, 0.0, 0.0], math.log(0.25 / 0.75))])
def test_classifier_start_value_is_clipped_logit(plain_cfg, y, start):
    X = np.arange(len(y), dtype=float).reshape(-1, 1)
    m = CppTesselClassifier(plain_cfg(1, n_rounds=0)).fit(X, np.array(y))
    np.testing.assert_allclose(m.predict_proba(X)[:, 1], 1 / (math.exp(-start) + 1), rtol=1e-15)


def test_raw_score_zero_gives_label_one(plain_cfg):
    X = np.array([[0.0], [1.0]])
    m = CppTesselClassifier(plain_cfg(1, n_rounds=0)).fit(X, np.array([0.0, 1.0]))
    np.testing.assert_array_equal(m.predict(X), [1, 1])
    np.testing.assert_array_equal(m.predict_proba(X), [[0.5, 0.5], [0.5, 0.5]])


def test_block_mode_trains_on_block_zero_only(plain_cfg, rng):
    X = rng.normal(size=(90, 2))
    y = X[:, 0] * 3
    full = CppTesselRegressor(plain_cfg(2, n_rounds=0)).fit(X, y)
    block = CppTesselRegressor(plain_cfg(2, n_rounds=0, sample_block_n=30)).fit(X, y)
    perm = ref_block_permutation(90, 42)
    assert block.predict(X[:1])[0] == pytest.approx(np.mean(y[perm[:30]]), abs=1e-12)
    assert full.predict(X[:1])[0] == pytest.approx(np.mean(y), abs=1e-12)
    assert block.n_train() == 90


def ref_block_permutation(n: int, seed: int) -> list[int]:
    state = (seed * ref.MMIX_MUL + ref.MMIX_INC) & ref.MASK64
    perm = list(range(n))
    for i in range(n - 1):
        state = (state * ref.MMIX_MUL + ref.MMIX_INC) & ref.MASK64
        j = i + (state >> 33) % (n - i)
        perm[i], perm[j] = perm[j], perm[i]
    return perm


def test_accepts_lists_and_integer_arrays(plain_cfg):
    X = [[0, 1], [1, 0], [2, 2], [3, 1]] * 5
    y = np.array([1, 2, 3, 4] * 5, dtype=np.int64)
    m = CppTesselRegressor(plain_cfg(2, min_samples_leaf=2)).fit(X, y)
    out = m.predict(X)
    assert out.dtype == np.float64 and out.shape == (20,)
    assert m.predict(np.asarray(X, dtype=np.float32)).tolist() == out.tolist()


def test_returned_arrays_are_copies(plain_cfg, rng):
    X = rng.normal(size=(30, 1))
    m = CppTesselRegressor(plain_cfg(1)).fit(X, X[:, 0])
    first = m.predict(X)
    first[:] = 0
    assert not np.all(m.predict(X) == 0)


BAD_FITS = [
    (np.zeros((3, 2)), np.zeros(4), "X has 3 rows but y has 4 entries"),
    (np.zeros((0, 2)), np.zeros(0), "X has no rows"),
    (np.zeros((3, 0)), np.zeros(3), "X has no columns"),
    (np.array([[0.0], [np.inf]]), np.zeros(2),
     re.escape("X contains infinite values (row 1, column 0); a missing value must be NaN")),
    (np.zeros((2, 1)), np.array([1.0, -np.inf]), "y contains NaN or infinite values"),
]


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("X, y, message", BAD_FITS)
def test_bad_training_data_is_rejected_without_losing_the_model(cls, plain_cfg, rng, X, y, message):
    Xg = rng.normal(size=(40, 1))
    yg = (Xg[:, 0] > 0).astype(float)
    m = cls(plain_cfg(1)).fit(Xg, yg)
    before = m.predict(Xg)
    with pytest.raises(ValueError, match=f"^{message}$"):
        m.fit(X, y)
    np.testing.assert_array_equal(m.predict(Xg), before)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_prediction_column_count_is_checked(cls, plain_cfg, rng):
    X = rng.normal(size=(40, 2))
    m = cls(plain_cfg(2)).fit(X, (X[:, 0] > 0).astype(float))
    for bad in (np.zeros((3, 1)), np.zeros((3, 5))):
        with pytest.raises(ValueError, match="columns but the model was fitted on 2"):
            m.predict(bad)
    assert m.predict(np.zeros((0, 2))).shape[0] == 0


def test_negative_rounds_are_refused(plain_cfg):
    m = CppTesselRegressor(plain_cfg(1, n_rounds=-1))
    with pytest.raises(ValueError, match="^n_rounds must be at least 0; got -1$"):
        m.fit(np.zeros((4, 1)), np.zeros(4))
    assert m.is_fitted() is False


@pytest.mark.parametrize("bad", [np.zeros((2, 2, 2)), "text", None])
def test_unconvertible_arguments_raise_type_error(plain_cfg, bad):
    with pytest.raises(TypeError):
        CppTesselRegressor(plain_cfg(1)).fit(bad, np.zeros(2))


def test_refit_with_a_different_column_count(plain_cfg, rng):
    m = CppTesselRegressor(plain_cfg(5))
    m.fit(rng.normal(size=(30, 2)), rng.normal(size=30))
    X3 = rng.normal(size=(30, 3))
    m.fit(X3, X3[:, 2])
    assert m.predict(X3).shape == (30,)
    assert len(m.feature_importances()) == 3
