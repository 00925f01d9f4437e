import re

import numpy as np
import pytest

from tessel._tessel_cpp import CppTesselMulticlassClassifier as MC
from tessel._tessel_cpp import TesselConfig

MEMBERS = [
    "__init__", "fit", "predict", "predict_proba", "predict_raw", "is_fitted", "convergence_round",
    "last_noise_modulation", "n_classes", "X_z", "partition_ids", "to_z", "apply",
    "feature_importances", "train_predictions_multi", "init_noise_modulation", "n_train",
    "n_init_reduced", "__repr__",
]
DOCS = {
    "fit": "Fit multiclass classifier. Y: (n, K) one-hot, class_weights: (K,).",
    "predict": "Argmax class labels. Returns ndarray (n,) int.",
    "predict_proba": "Softmax probabilities. Returns ndarray (n, K).",
    "predict_raw": "Raw logits. Returns ndarray (n, K).",
}


# Quick geometry fits: few rounds, several refits.
QUICK = {"n_rounds": 30, "refit_interval": 10}


def blobs(n: int, K: int, d: int = 4, seed: int = 0):
    """K Gaussian blobs in d columns; returns X, the one-hot Y and the labels."""
    rng = np.random.default_rng(seed)
    labels = np.arange(n) % K
    centres = rng.normal(scale=3.0, size=(K, d))
    X = centres[labels] + rng.normal(size=(n, d))
    return X, np.eye(K)[labels], labels


def test_members_in_registration_order_and_docstrings():
    assert [k for k in MC.__dict__ if k in MEMBERS] == MEMBERS
    for name in ("rho_trace", "yw_eff_trace", "train_predictions"):
        assert not hasattr(MC, name)
    for name, doc in DOCS.items():
        assert getattr(MC, name).__doc__.rstrip().endswith(doc)


def test_fresh_state():
    m = MC()
    assert repr(m) == "<CppTesselMulticlassClassifier fitted=False K=0>"
    assert m.is_fitted() is False and m.n_classes() == 0 and m.convergence_round() == -1
    assert m.last_noise_modulation() == 1.0 and m.init_noise_modulation() == 1.0
    assert m.n_train() == 0 and m.n_init_reduced() == 0 and m.feature_importances() == []
    assert m.X_z().shape == (0, 0) and m.train_predictions_multi().shape == (0, 0)
    assert m.partition_ids().shape == (0,) and m.partition_ids().dtype == np.int32
    for predict in (m.predict, m.predict_proba, m.predict_raw):
        with pytest.raises(RuntimeError, match="^Model not fitted$"):
            predict(np.zeros((2, 3)))
    for query in (m.apply, m.to_z):
        with pytest.raises(RuntimeError, match=r"^No geometry state: re-fit the model\.$"):
            query(np.zeros((2, 3)))
    assert MC(cfg=TesselConfig()).n_classes() == 0
    with pytest.raises(TypeError):
        MC(None)


MODES = {
    "default": {},
    "block": {"sample_block_n": 100},  # 100 of 300 rows per block, switching at refits
    "no_refit": {"refit_interval": 0},  # the first training set serves every round
    "plain": {"d_geom_threshold": 100},  # trees on the rows as given
    "newton": {"leaf_values": "newton", "l2_regularization": 1.0},
    "plain_newton": {"d_geom_threshold": 100, "leaf_values": "newton"},
}


@pytest.mark.parametrize("K", [2, 3, 10])
@pytest.mark.parametrize("mode", list(MODES))
def test_fit_and_predict(K, mode, engine_config):
    X, Y, labels = blobs(300, K)
    m = MC(engine_config(QUICK, **MODES[mode]))
    assert m.fit(X, Y, class_weights=np.ones(K)) is m
    assert repr(m) == f"<CppTesselMulticlassClassifier fitted=True K={K}>"
    assert m.n_classes() == K and m.n_train() == 300

    raw = m.predict_raw(X)
    proba = m.predict_proba(X)
    pred = m.predict(X)
    assert raw.shape == proba.shape == (300, K)
    assert np.isfinite(proba).all()
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    soft = np.exp(raw - raw.max(axis=1, keepdims=True))
    np.testing.assert_allclose(proba, soft / soft.sum(axis=1, keepdims=True), rtol=1e-12)
    assert pred.dtype == np.int32
    np.testing.assert_array_equal(pred, proba.argmax(axis=1))
    # Close to a nearest-centroid rule, which suits Gaussian blobs.
    centres = np.array([X[labels == k].mean(axis=0) for k in range(K)])
    nearest = ((X[:, None, :] - centres[None]) ** 2).sum(axis=2).argmin(axis=1)
    assert np.mean(pred == labels) > np.mean(nearest == labels) - 0.1

    block = 100 if mode == "block" else 300
    tp = m.train_predictions_multi()
    assert tp.shape == (block, K)
    if mode != "block":
        np.testing.assert_array_equal(tp, raw)
    if "d_geom_threshold" in MODES[mode]:
        # A plain fit keeps a geometry model for the queries, not its training rows.
        assert m.X_z().size == 0 and m.partition_ids().size == 0
    else:
        assert m.X_z().shape == (block, 4) and m.partition_ids().shape == (block,)
    assert m.to_z(X[:5]).shape == (5, 4) and m.apply(X[:5]).dtype == np.int32
    imp = m.feature_importances()
    assert len(imp) == 4 and sum(imp) == pytest.approx(1.0)


@pytest.mark.parametrize("mode", list(MODES))
def test_same_config_is_bit_identical(mode, engine_config):
    X, Y, _ = blobs(200, 3, seed=1)
    a = MC(engine_config(QUICK, **MODES[mode]))
    b = MC(engine_config(QUICK, **MODES[mode]))
    a.fit(X, Y, np.ones(3))
    b.fit(X, Y, np.ones(3))
    np.testing.assert_array_equal(a.predict_raw(X), b.predict_raw(X))
    np.testing.assert_array_equal(a.train_predictions_multi(), b.train_predictions_multi())
    np.testing.assert_array_equal(a.partition_ids(), b.partition_ids())
    assert a.feature_importances() == b.feature_importances()


def test_class_weights_of_the_wrong_length_mean_all_ones(engine_config):
    X, Y, _ = blobs(150, 3, seed=2)
    ones = MC(engine_config(QUICK)).fit(X, Y, np.ones(3))
    for weights in ([2.0, 2.0], [], np.full(4, 0.5)):
        m = MC(engine_config(QUICK)).fit(X=X, Y=Y, class_weights=weights)
        np.testing.assert_array_equal(m.predict_raw(X), ones.predict_raw(X))
    weighted = MC(engine_config(QUICK)).fit(X, Y, [1.0, 4.0, 1.0])
    assert not np.array_equal(weighted.predict_raw(X), ones.predict_raw(X))


def test_geometry_queries_are_positional_only(engine_config):
    X, Y, _ = blobs(100, 2, seed=3)
    m = MC(engine_config(QUICK, n_rounds=5)).fit(X, Y, np.ones(2))
    for query in (m.apply, m.to_z):
        with pytest.raises(TypeError):
            query(X=X)


BAD_FITS = [
    (np.zeros((3, 2)), np.zeros((4, 2)), "X has 3 rows but Y has 4 rows"),
    (np.zeros((3, 2)), np.zeros((3, 0)), "Y has no columns"),
    (np.zeros((0, 2)), np.zeros((0, 2)), "X has no rows"),
    (np.zeros((3, 0)), np.eye(3), "Need at least 1 feature"),  # every fit has a geometry
    (np.array([[0.0], [-np.inf]]), np.eye(2),
     re.escape("X contains infinite values (row 1, column 0); a missing value must be NaN")),
    (np.zeros((2, 1)), np.array([[1.0, 0.0], [0.0, np.inf]]), "Y contains NaN or infinite values"),
]


@pytest.mark.parametrize("X, Y, message", BAD_FITS)
def test_bad_training_data_is_rejected_without_losing_the_model(X, Y, message, engine_config):
    Xg, Yg, _ = blobs(90, 3, seed=4)
    m = MC(engine_config(QUICK, n_rounds=5)).fit(Xg, Yg, np.ones(3))
    before = m.predict_raw(Xg)
    with pytest.raises(ValueError, match=f"^{message}$"):
        m.fit(X, Y, np.ones(Y.shape[1]))
    np.testing.assert_array_equal(m.predict_raw(Xg), before)
    assert repr(m) == "<CppTesselMulticlassClassifier fitted=True K=3>"


def test_other_argument_errors(engine_config):
    X, Y, _ = blobs(90, 3, seed=5)
    m = MC(engine_config(QUICK, n_rounds=5)).fit(X, Y, np.ones(3))
    for predict in (m.predict, m.predict_proba, m.predict_raw):
        with pytest.raises(ValueError, match="^X has 5 columns but the model was fitted on 4$"):
            predict(np.zeros((2, 5)))
    with pytest.raises(TypeError):
        m.fit(X, np.zeros((90, 3, 1)), np.ones(3))
    with pytest.raises(ValueError, match="^n_rounds must be at least 0; got -1$"):
        MC(engine_config(QUICK, n_rounds=-1)).fit(X, Y, np.ones(3))
