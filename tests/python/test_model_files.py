"""Model files (save_model / load_model), what pickles keep, and dump_model."""

import io
import json
import pickle
import pickletools
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_array_equal

from sklearn.exceptions import NotFittedError

from tessel import TesselClassifier, TesselRegressor, load_model

TRAINING_ATTRIBUTES = ["X_z_", "partition_ids_", "train_predictions_", "rho_trace_",
                       "yw_eff_trace_", "train_score_", "validation_score_"]  # fmt: skip


def _data(n, seed=0, holes=True):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 4] + 0.3 * rng.normal(size=n)
    if holes:
        X[rng.random(X.shape) < 0.05] = np.nan
    return X, y


def _fits():
    """(name, fitted estimator, query rows): each engine, on each path, labels of each kind."""
    X, y = _data(300)
    frame = pd.DataFrame(X, columns=[f"f{j}" for j in range(5)])
    words = np.array(["low", "mid", "high"])[np.digitize(y, [-0.5, 0.5])]
    fits = [
        ("regressor geometry", TesselRegressor(n_rounds=20, random_state=3).fit(X, y), X),
        ("regressor plain", TesselRegressor(n_rounds=20, geometry_below_rows=100).fit(X, y), X),
        ("binary bool labels", TesselClassifier(n_rounds=20).fit(X, y > 0), X),
        ("binary plain, frame", TesselClassifier(n_rounds=20, geometry_below_rows=10)
         .fit(frame, np.where(y > 0, 7, -2)), frame),
        ("three word classes, class weights", TesselClassifier(
            n_rounds=10, class_weight={"low": 2.0, "mid": 1.0},
            random_state=np.random.RandomState(5)).fit(frame, words), frame),
        ("early stopping", TesselRegressor(n_rounds=30, early_stopping=True).fit(X, y), X),
        # Parameters that are sequences of each kind, and a log-link loss.
        ("poisson, constraints", TesselRegressor(
            n_rounds=10, loss="poisson", monotonic_cst=[1, 0, 0, -1, 0],
            interaction_cst=[(0, 1), {2, 3}, [4]]).fit(X, np.exp(y)), X),
        ("quantile, constraints by name", TesselClassifier(
            n_rounds=10, monotonic_cst={"f0": 1}, interaction_cst=((0, 1, 2),),
            scoring="roc_auc").fit(frame, y > 0), frame),
    ]  # fmt: skip
    return fits


FITS = _fits()
IDS = [name for name, _, _ in FITS]


def _answers(model, X):
    out = [model.predict(X), model.transform(X), model.apply(X), model.feature_importances_,
           model.n_iter_]
    if isinstance(model, TesselClassifier):
        out += [model.predict_proba(X), model.decision_function(X), model.classes_]
    return [np.asarray(a) for a in out]


def _assert_same_answers(a, b, X):
    for left, right in zip(_answers(a, X), _answers(b, X), strict=True):
        assert left.dtype == right.dtype
        assert_array_equal(left, right, strict=True)
        assert left.tobytes() == right.tobytes()


def _equal_params(a, b):
    pa, pb = a.get_params(), b.get_params()
    rs_a, rs_b = pa.pop("random_state"), pb.pop("random_state")
    if isinstance(rs_a, np.random.RandomState):
        state_a, state_b = rs_a.get_state(), rs_b.get_state()
        assert state_a[0] == state_b[0] and state_a[2:] == state_b[2:]
        assert_array_equal(state_a[1], state_b[1], strict=True)
    else:
        assert rs_a == rs_b
    return pa == pb


@pytest.mark.parametrize("name, model, X", FITS, ids=IDS)
def test_a_saved_model_loads_into_the_same_estimator(name, model, X, tmp_path):
    path = tmp_path / "model.tessel"
    model.save_model(path)
    loaded = load_model(path)
    assert type(loaded) is type(model)
    assert _equal_params(loaded, model)
    assert loaded.n_features_in_ == model.n_features_in_
    assert_array_equal(getattr(loaded, "feature_names_in_", []), getattr(model, "feature_names_in_", []))
    _assert_same_answers(loaded, model, X)
    # A file object, or str path, serves as well, and the bytes are those of a pickle's engine.
    buffer = io.BytesIO()
    model.save_model(buffer)
    assert buffer.getvalue() == path.read_bytes()
    assert model._engine.__getstate__() in buffer.getvalue()
    _assert_same_answers(load_model(io.BytesIO(buffer.getvalue())), model, X)
    _assert_same_answers(load_model(str(path)), model, X)


@pytest.mark.parametrize("name, model, X", FITS, ids=IDS)
def test_loaded_models_leave_the_training_state_behind(name, model, X):
    for loaded in (pickle.loads(pickle.dumps(model)), load_model(io.BytesIO(_bytes(model)))):
        _assert_same_answers(loaded, model, X)
        multiclass = len(getattr(model, "classes_", ())) > 2
        for attribute in TRAINING_ATTRIBUTES:
            if multiclass and attribute.endswith("trace_"):
                continue  # not recorded with three or more classes
            getattr(model, attribute)  # the fitted estimator answers
            with pytest.raises(AttributeError, match=(
                rf"^{attribute} is not available: this {type(model).__name__} was loaded from a "
                r"model saved without its training data\. Fit it again, or fit it with "
                r"keep_training_data=True before saving, to keep it\.$")):  # fmt: skip
                getattr(loaded, attribute)
            assert not hasattr(loaded, attribute)


def _bytes(model):
    buffer = io.BytesIO()
    model.save_model(buffer)
    return buffer.getvalue()


@pytest.mark.parametrize("cls", [TesselRegressor, TesselClassifier])
def test_keep_training_data_keeps_it_through_pickles_and_files(cls):
    X, y = _data(200, seed=4)
    model = cls(n_rounds=10, keep_training_data=True).fit(X, y if cls is TesselRegressor else y > 0)
    for loaded in (pickle.loads(pickle.dumps(model)), load_model(io.BytesIO(_bytes(model)))):
        for attribute in TRAINING_ATTRIBUTES:
            assert_array_equal(getattr(loaded, attribute), getattr(model, attribute), strict=True)


def _arrays_in_pickle(data):
    """Every array reachable from what a pickle loads, and every engine payload it holds."""
    arrays, payloads, seen = [], [], set()

    def visit(obj):
        if id(obj) in seen:
            return
        seen.add(id(obj))
        if isinstance(obj, np.ndarray):
            arrays.append(obj)
            if obj.dtype == object:
                for item in obj.ravel():
                    visit(item)
        elif isinstance(obj, dict):
            for key, value in obj.items():
                visit(key)
                visit(value)
        elif isinstance(obj, (list, tuple, set)):
            for item in obj:
                visit(item)
        elif hasattr(obj, "__dict__"):
            visit(vars(obj))

    visit(pickle.loads(data))
    for _, arg, _ in pickletools.genops(data):
        if isinstance(arg, bytes) and arg.startswith(b"TESSELMD"):
            payloads.append(arg)
    return arrays, payloads


def test_a_pickle_holds_no_array_with_a_row_per_training_row():
    n = 1237  # no other size of the model is near it
    X, y = _data(n, seed=9, holes=False)
    # The geometry path on every row, whose fit leaves the most about them.
    settings = {"n_rounds": 20, "geometry_below_rows": None, "early_stopping": False}
    model = TesselClassifier(**settings).fit(X, y > 0)
    training = [model.X_z_, model.train_predictions_, X]
    assert len(model.partition_ids_) == n  # the fitted estimator holds them
    arrays, payloads = _arrays_in_pickle(pickle.dumps(model))
    assert len(payloads) == 1 and arrays  # classes_ at least
    assert not [a for a in arrays if n in a.shape]
    # No value of a training row, whitened or not, nor a training prediction, is in the
    # engine's bytes (a tree's threshold lies between two training values, never on one),
    # but for the column medians that fill missing values, which may be one.
    payload = payloads[0]
    windows = {payload[i : i + 8] for i in range(len(payload) - 7)}
    values = {v.tobytes(): v for a in training for v in np.ravel(a).astype("<f8")}
    medians = model.dump_model()["geometry"]["medians"]
    assert {values[w] for w in windows & values.keys()} <= set(medians)
    # With keep_training_data they are there, and the payload grows with them.
    kept = TesselClassifier(**settings, keep_training_data=True).fit(X, y > 0)
    _, (kept_payload,) = _arrays_in_pickle(pickle.dumps(kept))
    assert kept.X_z_.tobytes(order="F") in kept_payload  # column by column, as the engine holds it
    assert len(kept_payload) > len(payload) + X.size * 8


def test_pickle_size_does_not_grow_with_the_training_rows():
    sizes = []
    for n in (600, 6000):
        X, y = _data(n, seed=2, holes=False)
        model = TesselClassifier(n_rounds=20, max_depth=3, geometry_below_rows=None)
        sizes.append(len(pickle.dumps(model.fit(X, y > 0))))
    # The same number of trees of the same depth; only the geometry's partition count
    # follows the rows, slowly. The 5 400 rows more would add 216 000 bytes of X_z.
    assert sizes[1] < 1.25 * sizes[0]


@pytest.mark.parametrize(
    "damage, error, message",
    [
        (lambda b: b"", ValueError, "^Not a readable Tessel model file: it does not start with TESSELMF$"),
        (lambda b: b"PK\x03\x04" + b[4:], ValueError, "does not start with TESSELMF"),
        (lambda b: b[:8] + (7).to_bytes(4, "little") + b[12:], ValueError,
         r"^Unsupported Tessel model file version 7 \(this version of tessel reads versions 1 to 1\)$"),
        (lambda b: b[:40], ValueError, "it is truncated"),
        (lambda b: b[:-1], ValueError, "its model holds .* bytes where the header says"),
        (lambda b: b + b"\x00", ValueError, "its model holds .* bytes where the header says"),
        (lambda b: b.replace(b'"estimator": "TesselRegressor"', b'"estimator": "TesselRegresser"'),
         ValueError, "its header is damaged"),
        (lambda b: b.replace(b'"n_rounds": 20', b'"n_roundz": 20'), ValueError, "its header is damaged"),
        (lambda b: b.replace(b'"n_features_in_": 5', b'"n_features_in_": 0'), ValueError, "n_features_in_ is 0"),
        (lambda b: b.replace(b'"params": {', b'"params":[{').replace(b'}, "n_features_in_"', b'}],"n_features_in_"'),
         ValueError, "its header is damaged"),
        (lambda b: b.replace(b'{"estimator"', b'["estimator"'), ValueError, "its header is damaged"),
        (lambda b: b.replace(b"TESSELMD\x07\x00\x00\x00\x01", b"TESSELMD\x07\x00\x00\x00\x09"), ValueError,
         "another kind of estimator"),
        (lambda b: b.replace(b"TESSELMD\x07\x00\x00\x00", b"TESSELMD\x63\x00\x00\x00"), ValueError,
         "Unsupported saved model format version 99"),
    ],
    ids=["empty", "zip", "newer version", "truncated", "short engine", "trailing byte",
         "unknown estimator", "unknown parameter", "no features", "parameters not an object",
         "header not an object",
         "unknown engine", "newer engine"],
)  # fmt: skip
def test_damaged_files_are_refused_with_the_fault_named(damage, error, message):
    X, y = _data(100, holes=False)
    data = _bytes(TesselRegressor(n_rounds=20).fit(X, y))
    with pytest.raises(error, match=message):
        load_model(io.BytesIO(damage(data)))


def test_a_file_must_hold_the_engine_its_estimator_needs():
    X, y = _data(100, holes=False)
    regressor = _bytes(TesselRegressor(n_rounds=5).fit(X, y))
    classifier = _bytes(TesselClassifier(n_rounds=5).fit(X, y > 0))
    engine = classifier[classifier.index(b"TESSELMD") :]
    header = regressor[: regressor.index(b"TESSELMD") - 8]
    forged = header + len(engine).to_bytes(8, "little") + engine
    with pytest.raises(ValueError, match="its CppTesselClassifier does not match a TesselRegressor"):
        load_model(io.BytesIO(forged))


def test_parameters_a_file_cannot_describe_are_refused_at_save(tmp_path):
    X, y = _data(100, holes=False)
    model = TesselClassifier(n_rounds=5).fit(X, y > 0)
    model.class_weight = {object(): 1.0}  # a label no file can name
    path = tmp_path / "model.tessel"
    path.write_bytes(b"earlier file")
    with pytest.raises(TypeError, match="parameter class_weight holds a value of type object"):
        model.save_model(path)
    assert path.read_bytes() == b"earlier file"  # a failed save leaves the file as it was
    with pytest.raises(NotFittedError):
        TesselRegressor().save_model(path)


# A model file written by the first version of the file format, with what that build
# answered; every later build must read it and answer the same.
def test_model_files_of_every_version_answer_as_they_did():
    data = Path(__file__).parent / "data"
    old = np.load(data / "model_file_1.npz")
    model = load_model(data / "model_file_1.tessel")
    X = pd.DataFrame(old["X_query"], columns=["a", "b", "c", "d"])
    assert list(model.classes_) == ["high", "low", "mid"]
    assert_array_equal(model.predict(X), old["predict"], strict=True)
    assert_array_equal(model.predict_proba(X), old["predict_proba"], strict=True)
    assert_array_equal(model.transform(X), old["transform"], strict=True)
    assert_array_equal(model.apply(X), old["apply"], strict=True)


def _walk(node, row):
    while "split_feature" in node:
        x = row[node["split_feature"]]
        left = node["default_left"] if np.isnan(x) else x <= node["threshold"]
        node = node["left_child"] if left else node["right_child"]
    return node


@pytest.mark.parametrize("name, model, X", FITS, ids=IDS)
def test_dump_model_predicts_bit_for_bit(name, model, X):
    dump = json.loads(json.dumps(model.dump_model()))  # plain data, through JSON and back
    rows = np.asarray(X, dtype=np.float64)
    k = dump["num_tree_per_iteration"]
    scores = np.tile(np.array(dump["start_scores"]), (len(rows), 1))
    assert [t["output"] for t in dump["tree_info"]] == list(range(k)) * model.n_iter_
    for tree in dump["tree_info"]:
        for i, row in enumerate(rows):
            scores[i, tree["output"]] += _walk(tree["tree_structure"], row)["leaf_value"]
    if isinstance(model, TesselClassifier):
        assert scores.tobytes() == model.decision_function(X).reshape(len(X), k).tobytes()
    else:  # the regressor's predictions are the means its loss links the scores to
        assert model._engine.means_of(scores[:, 0]).tobytes() == model.predict(X).tobytes()
    geometry = dump["geometry"]
    filled = np.where(np.isnan(rows), geometry["medians"], rows)
    z = (filled - geometry["mean"]) / geometry["scale"]
    ids = [_walk(geometry["partition_tree"], row)["partition"] for row in z]
    assert_array_equal(ids, model.apply(X))
    assert dump["feature_names"] == list(getattr(model, "feature_names_in_", [f"x{j}" for j in range(5)]))
