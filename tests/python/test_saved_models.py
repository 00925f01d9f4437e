import io
import pickle
from pathlib import Path

import joblib
import numpy as np
import pytest

from tessel._tessel_cpp import (
    CppTesselClassifier,
    CppTesselMulticlassClassifier,
    CppTesselRegressor,
)


SAVED = {
    "n_rounds": 30, "refit_interval": 10, "convergence_tol": 1e-9, "loss": "absolute_error",
    "reduce_method": "stratified",
}  # fmt: skip
PLAIN = {"d_geom_threshold": 10}


@pytest.fixture(scope="module")
def fitted(regression_data, engine_config):
    """Factory of (model, X): one engine fitted with `SAVED`, on the plain path or not."""

    def fit(cls, plain):
        X, y = regression_data(240, 4, seed=3)
        cfg = engine_config(SAVED, PLAIN if plain else {})
        if cls is CppTesselMulticlassClassifier:
            Y = np.eye(3)[np.digitize(y, [-0.5, 0.5])]
            return cls(cfg).fit(X, Y, np.array([1.0, 2.0, 1.0])), X
        target = (y > 0).astype(float) if cls is CppTesselClassifier else y
        return cls(cfg).fit(X, target), X

    return fit


def answers(m, X):
    """Everything a fitted model answers from, as comparable bytes."""
    out = [m.predict(X).tobytes(), repr(m), m.is_fitted(), m.convergence_round(),
           m.last_noise_modulation(), m.init_noise_modulation(), m.n_train(), m.n_init_reduced(),
           m.X_z().tobytes(), m.partition_ids().tobytes(), m.feature_importances()]
    if isinstance(m, CppTesselMulticlassClassifier):
        out += [m.n_classes(), m.predict_raw(X).tobytes(), m.train_predictions_multi().tobytes()]
    else:
        out += [m.rho_trace(), m.yw_eff_trace(), m.train_predictions().tobytes()]
    if not isinstance(m, CppTesselRegressor):
        out.append(m.predict_proba(X).tobytes())
    try:
        out += [m.apply(X).tobytes(), m.to_z(X).tobytes()]
    except RuntimeError as e:
        out.append(str(e))
    return out


ENGINES = [CppTesselRegressor, CppTesselClassifier, CppTesselMulticlassClassifier]


@pytest.mark.parametrize("cls", ENGINES)
@pytest.mark.parametrize("plain", [True, False], ids=["plain", "geometry"])
def test_pickle_and_joblib_round_trips_are_bit_identical(cls, plain, fitted):
    m, X = fitted(cls, plain)
    restored = pickle.loads(pickle.dumps(m))
    assert type(restored) is cls
    assert restored.to_z(X).shape == X.shape  # every path keeps its geometry
    assert answers(restored, X) == answers(m, X)
    buffer = io.BytesIO()
    joblib.dump(m, buffer)
    buffer.seek(0)
    assert answers(joblib.load(buffer), X) == answers(m, X)


@pytest.mark.parametrize("cls", ENGINES)
def test_unfitted_estimators_pickle(cls):
    restored = pickle.loads(pickle.dumps(cls()))
    assert restored.is_fitted() is False
    with pytest.raises(RuntimeError, match="Model not fitted"):
        restored.predict(np.zeros((1, 2)))


def test_a_payload_loads_only_into_its_own_kind():
    state = CppTesselMulticlassClassifier().__getstate__()
    with pytest.raises(ValueError, match="another kind of estimator"):
        CppTesselClassifier.__new__(CppTesselClassifier).__setstate__(state)


def test_loaded_model_keeps_its_settings(regression_data, engine_config):
    cfg = engine_config(d_geom_threshold=5, n_rounds=0, loss="absolute_error")
    X, y = regression_data(11, 2, seed=3)
    m = pickle.loads(pickle.dumps(CppTesselRegressor(cfg)))
    m.fit(X, y)  # still absolute error: the start value is the upper median
    assert m.predict(X[:1])[0] == np.sort(y)[5]


@pytest.fixture(scope="module")
def payload(fitted):
    m, X = fitted(CppTesselRegressor, plain=False)
    return m.__getstate__(), X


def test_truncated_payloads_are_refused_at_every_offset(payload):
    state, _ = payload
    step = max(1, len(state) // 400)
    for cut in list(range(0, len(state), step)) + [len(state) - 1]:
        with pytest.raises(ValueError):
            CppTesselRegressor.__new__(CppTesselRegressor).__setstate__(state[:cut])


def test_corrupted_payloads_never_crash(payload):
    state, X = payload
    rng = np.random.default_rng(0)
    refused = 0
    for offset in rng.choice(len(state), size=400, replace=False):
        for value in (0x00, 0xFF, state[offset] ^ 0x80):
            bad = bytearray(state)
            bad[offset] = value
            m = CppTesselRegressor.__new__(CppTesselRegressor)
            try:
                m.__setstate__(bytes(bad))
            except ValueError:
                refused += 1
                continue
            # A payload that still validates must give a usable model.
            try:
                m.predict(X)
                m.apply(X)
            except (ValueError, RuntimeError):
                pass
    assert refused > 0


@pytest.mark.parametrize(
    "state, message",
    [
        (b"", "Not a saved Tessel model"),  # empty
        (b"PICKLEDX" + bytes(20), "Not a saved Tessel model"),  # foreign payload
        (b"TESSELMD" + (99).to_bytes(4, "little") + b"\x01", "Unsupported saved model format version 99"),
        (b"TESSELMD" + (1).to_bytes(4, "little") + b"\x02", "another kind of estimator"),  # classifier bytes
        (b"TESSELMD" + (1).to_bytes(4, "little") + b"\x01", "truncated"),
    ],
)
def test_foreign_payloads_name_the_problem(state, message):
    with pytest.raises(ValueError, match=message):
        CppTesselRegressor.__new__(CppTesselRegressor).__setstate__(state)


def test_trailing_bytes_and_huge_counts_are_refused(payload):
    state, _ = payload
    with pytest.raises(ValueError, match="unexpected bytes"):
        CppTesselRegressor.__new__(CppTesselRegressor).__setstate__(state + b"\x00")
    # The first text field's length, made absurd: refused before any allocation.
    header = 8 + 4 + 1
    offset = header + 4 + 8 + 4 + 4 + 8 + 8 + 8 + 1 + 4 + 1 + 1 + 8 + 1 + 4 + 8 + 1 + 4 + 4 + 8 + 1 + 1 + 8 + 4 + 4 + 4
    bad = state[:offset] + (2**62).to_bytes(8, "little") + state[offset + 8:]
    with pytest.raises(ValueError, match="exceeds the payload"):
        CppTesselRegressor.__new__(CppTesselRegressor).__setstate__(bad)


def test_scikit_learn_estimators_pickle_and_search_in_processes(regression_data):
    from sklearn.model_selection import GridSearchCV

    from tessel import TesselClassifier, TesselRegressor

    X, y = regression_data(240, 4, seed=3)
    labels = np.array(["low", "mid", "high"])[np.digitize(y, [-0.5, 0.5])]
    for model, target in ((TesselRegressor(n_rounds=20), y), (TesselClassifier(n_rounds=20), labels)):
        model.fit(X, target)
        restored = pickle.loads(pickle.dumps(model))
        assert restored.predict(X).tobytes() == model.predict(X).tobytes()
        assert restored.transform(X).tobytes() == model.transform(X).tobytes()
    grid = {"learning_rate": [0.1, 0.3], "max_depth": [2, 3]}
    search = GridSearchCV(TesselRegressor(n_rounds=20), grid, cv=3, n_jobs=2).fit(X, y)
    assert set(search.best_params_) == set(grid)
    assert search.best_estimator_.predict(X).shape == (len(y),)


# Models saved by the build before splits moved to cuts between neighbouring values,
# with what that build answered. Trees store thresholds, so they predict as they did.
OLD_MODELS = {
    "regressor_plain": CppTesselRegressor,
    "regressor_geometry": CppTesselRegressor,
    "classifier_geometry": CppTesselClassifier,
    "multiclass_geometry": CppTesselMulticlassClassifier,
}


@pytest.mark.parametrize("name", list(OLD_MODELS))
def test_models_saved_by_an_earlier_build_answer_as_they_did(name):
    old = np.load(Path(__file__).parent / "data" / "saved_before_cut_binning.npz")
    X = old["X_query"]
    m = OLD_MODELS[name].__new__(OLD_MODELS[name])
    m.__setstate__(old[name + "_state"].tobytes())
    np.testing.assert_array_equal(m.predict(X), old[name + "_predict"])
    if name + "_proba" in old:
        np.testing.assert_array_equal(m.predict_proba(X), old[name + "_proba"])
    if name + "_apply" in old:
        np.testing.assert_array_equal(m.apply(X), old[name + "_apply"])
        np.testing.assert_array_equal(m.to_z(X), old[name + "_to_z"])
    else:  # saved by a plain-path fit of a build that kept no geometry there
        with pytest.raises(RuntimeError, match=r"^No geometry state: re-fit the model\.$"):
            m.apply(X)


# Models saved by the build before missing values were learnt (format version 2), with
# what that build answered. Their splits send NaN right, as that build's did; their
# geometry fills a hole with the column mean, which whitens to 0.
@pytest.mark.parametrize("name", list(OLD_MODELS))
def test_models_saved_before_missing_values_answer_as_they_did(name):
    old = np.load(Path(__file__).parent / "data" / "saved_before_missing_values.npz")
    holes = old["X_query_holes"]
    m = OLD_MODELS[name].__new__(OLD_MODELS[name])
    m.__setstate__(old[name + "_state"].tobytes())
    np.testing.assert_array_equal(m.predict(holes), old[name + "_predict_holes"])
    if name + "_proba_holes" in old:
        np.testing.assert_array_equal(m.predict_proba(holes), old[name + "_proba_holes"])
    if name + "_apply" in old:
        np.testing.assert_array_equal(m.apply(old["X_query"]), old[name + "_apply"])
        np.testing.assert_array_equal(m.to_z(old["X_query"]), old[name + "_to_z"])
        z = m.to_z(holes)
        assert np.all(z[np.isnan(holes)] == 0.0)
        np.testing.assert_array_equal(z[~np.isnan(holes)], m.to_z(np.nan_to_num(holes))[~np.isnan(holes)])
    # Saved again, the model holds the new state and answers the same.
    again = OLD_MODELS[name].__new__(OLD_MODELS[name])
    again.__setstate__(m.__getstate__())
    np.testing.assert_array_equal(again.predict(holes), old[name + "_predict_holes"])


# Trees saved before covers and split gains were kept cannot be explained; their gain
# importances stay what those builds answered (each tree's shares of its own gains,
# averaged), and their splits can still be counted.
@pytest.mark.parametrize("name", list(OLD_MODELS))
def test_models_saved_before_covers_refuse_contributions(name):
    old = np.load(Path(__file__).parent / "data" / "saved_before_missing_values.npz")
    m = OLD_MODELS[name].__new__(OLD_MODELS[name])
    m.__setstate__(old[name + "_state"].tobytes())
    again = OLD_MODELS[name].__new__(OLD_MODELS[name])
    again.__setstate__(m.__getstate__())  # saved again: still without covers
    for model in (m, again):
        with pytest.raises(RuntimeError, match="keeps no training covers .* refit it"):
            model.contributions(old["X_query"])
        gain, split = model.feature_importances(), model.feature_importances("split")
        assert len(gain) == len(split) == old["X_query"].shape[1]
        assert sum(gain) == pytest.approx(1.0) and sum(split) == pytest.approx(1.0)
    assert m.feature_importances() == again.feature_importances()

