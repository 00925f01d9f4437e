import copy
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
    """Factory of (model, X): one engine fitted with `SAVED`, on the plain path or not;
    `fitted.data(cls)` gives the arguments of its fit."""

    def data(cls):
        X, y = regression_data(240, 4, seed=3)
        if cls is CppTesselMulticlassClassifier:
            return X, np.eye(3)[np.digitize(y, [-0.5, 0.5])], np.array([1.0, 2.0, 1.0])
        return X, (y > 0).astype(float) if cls is CppTesselClassifier else y

    def fit(cls, plain, **settings):
        cfg = engine_config(SAVED, PLAIN if plain else {}, settings)
        arguments = data(cls)
        return cls(cfg).fit(*arguments), arguments[0]

    fit.data = data
    return fit


def answers(m, X):
    """Everything a fitted model answers from, as comparable bytes, but its training state."""
    out = [m.predict(X).tobytes(), repr(m), m.is_fitted(), m.convergence_round(),
           m.last_noise_modulation(), m.init_noise_modulation(), m.n_train(), m.n_init_reduced(),
           m.feature_importances(), m.n_iter()]
    if isinstance(m, CppTesselMulticlassClassifier):
        out += [m.n_classes(), m.predict_raw(X).tobytes()]
    if not isinstance(m, CppTesselRegressor):
        out.append(m.predict_proba(X).tobytes())
    try:
        out += [m.apply(X).tobytes(), m.to_z(X).tobytes()]
    except RuntimeError as e:
        out.append(str(e))
    return out


def training_state(m):
    """What a fit leaves about its training rows, as comparable bytes."""
    out = [m.X_z().tobytes(), m.partition_ids().tobytes(), m.train_score(), m.validation_score()]
    if isinstance(m, CppTesselMulticlassClassifier):
        return out + [m.train_predictions_multi().tobytes()]
    return out + [m.train_predictions().tobytes(), m.rho_trace(), m.yw_eff_trace()]


TRAINING_STATE = ["X_z", "partition_ids", "train_predictions", "rho_trace", "yw_eff_trace",
                  "train_predictions_multi", "train_score", "validation_score"]  # fmt: skip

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
def test_a_saved_model_leaves_its_training_state_behind_unless_asked(cls, fitted):
    m, X = fitted(cls, plain=False)
    assert m.has_training_data() and len(m.partition_ids()) == len(X)
    restored = pickle.loads(pickle.dumps(m))
    assert not restored.has_training_data()
    for name in TRAINING_STATE:
        if hasattr(restored, name):
            with pytest.raises(RuntimeError, match=rf"^{name} is not available: the model was "
                               r"saved without its training data\. .*keep_training_data=True"):
                getattr(restored, name)()
    # Saved again, it still says so; a copy in the process keeps everything.
    assert not pickle.loads(pickle.dumps(restored)).has_training_data()
    for copied in (copy.copy(m), copy.deepcopy(m)):
        assert copied.has_training_data()
        assert answers(copied, X) == answers(m, X)
        assert training_state(copied) == training_state(m)
    # A new fit of the loaded model records its own.
    assert restored.fit(*fitted.data(cls)).has_training_data()


@pytest.mark.parametrize("cls", ENGINES)
@pytest.mark.parametrize("plain", [True, False], ids=["plain", "geometry"])
def test_keep_training_data_saves_the_training_state(cls, plain, fitted):
    m, X = fitted(cls, plain, keep_training_data=True)
    restored = pickle.loads(pickle.dumps(m))
    assert restored.has_training_data()
    assert answers(restored, X) == answers(m, X)
    assert training_state(restored) == training_state(m)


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
        (b"TESSELMD" + (4).to_bytes(4, "little") + b"\x01", "truncated"),
        (b"TESSELMD" + (5).to_bytes(4, "little") + b"\x01", "truncated"),
        (b"TESSELMD" + (6).to_bytes(4, "little") + b"\x01", "truncated"),
    ],
)
def test_foreign_payloads_name_the_problem(state, message):
    with pytest.raises(ValueError, match=message):
        CppTesselRegressor.__new__(CppTesselRegressor).__setstate__(state)


def _setting_name(name):
    return len(name).to_bytes(8, "little") + name


@pytest.mark.parametrize(
    "old, new, message",
    [
        (_setting_name(b"n_rounds"), _setting_name(b"n_roundz"),
         'has the setting "n_roundz", which this build does not know'),
        (_setting_name(b"y_weight"), _setting_name(b"n_rounds"), "setting n_rounds is stored twice"),
        (_setting_name(b"max_depth") + b"\x01", _setting_name(b"max_depth") + b"\x02",
         "setting max_depth has type tag 2, expected 1"),
        # Read by feature_importances, so refused at load rather than at that query.
        (_setting_name(b"importance_type") + b"\x04" + (4).to_bytes(8, "little") + b"gain",
         _setting_name(b"importance_type") + b"\x04" + (4).to_bytes(8, "little") + b"gaim",
         'corrupted: importance_type must be one of "gain", "split"; got "gaim"'),
    ],
    ids=["unknown", "twice", "wrong type", "unknown importance type"],
)
def test_settings_are_read_by_name_and_type(payload, old, new, message):
    state, _ = payload
    assert state.count(old) == 1
    with pytest.raises(ValueError, match=message):
        CppTesselRegressor.__new__(CppTesselRegressor).__setstate__(state.replace(old, new))


def test_trailing_bytes_and_huge_counts_are_refused(payload):
    state, _ = payload
    with pytest.raises(ValueError, match="unexpected bytes"):
        CppTesselRegressor.__new__(CppTesselRegressor).__setstate__(state + b"\x00")
    # The settings count, then the first setting's name length, made absurd: each
    # refused before any allocation.
    header = 8 + 4 + 1
    for offset in (header, header + 8):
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


# Models saved by the build of each format version from 3 on, fitted on rows with
# holes, with what that build answered. Version 6 saves the training state only with
# keep_training_data: its file holds each model both ways.
SAVED_FILES = [(version, name, "") for version in (3, 4, 5) for name in OLD_MODELS] + [
    (6, name, suffix) for name in OLD_MODELS for suffix in ("", "_compact")
]


@pytest.mark.parametrize(
    "version, name, suffix", SAVED_FILES, ids=[f"v{v}-{n}{s}" for v, n, s in SAVED_FILES]
)
def test_models_of_every_format_version_answer_as_they_did(version, name, suffix):
    old = np.load(Path(__file__).parent / "data" / f"saved_format_{version}.npz")
    holes = old["X_query_holes"]
    cls = OLD_MODELS[name]
    m = cls.__new__(cls)
    m.__setstate__(old[name + suffix + "_state"].tobytes())
    np.testing.assert_array_equal(m.predict(holes), old[name + "_predict_holes"])
    if name + "_proba_holes" in old:
        np.testing.assert_array_equal(m.predict_proba(holes), old[name + "_proba_holes"])
    np.testing.assert_array_equal(m.apply(holes), old[name + "_apply_holes"])
    np.testing.assert_array_equal(m.to_z(holes), old[name + "_to_z_holes"])
    assert m.has_training_data() is (suffix == "")
    if m.has_training_data():
        np.testing.assert_array_equal(m.X_z(), old[name + "_X_z"])
        np.testing.assert_array_equal(m.partition_ids(), old[name + "_partition_ids"])
        per_class = getattr(m, "train_predictions_multi", None)
        train_predictions = per_class() if per_class else m.train_predictions()
        np.testing.assert_array_equal(train_predictions, old[name + "_train_predictions"])
        if name + "_rho_trace" in old:
            np.testing.assert_array_equal(m.rho_trace(), old[name + "_rho_trace"])
