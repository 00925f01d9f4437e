"""Categorical columns: which columns are categorical, their encoding, and what the
models do with them. Most cases are metamorphic: a change of the input that must not
change the model must leave every prediction bit as it was."""

import io
import json
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import HistGradientBoostingRegressor

import tessel
from tessel import TesselClassifier, TesselRegressor

COLOURS = ["red", "green", "blue", "pink", "teal"]


def _frame(n, seed=0):
    """A colour column whose categories shift the target, a store id column of integer
    labels, and a numeric column; a few colours are missing."""
    rng = np.random.default_rng(seed)
    colour = rng.choice(COLOURS, n)
    store = rng.choice([101, 2205, 37, 9, 480, 12], n)
    x = rng.normal(size=n)
    effect = {"red": 0.0, "green": 2.0, "blue": -1.0, "pink": 0.5, "teal": 3.0}
    y = np.array([effect[c] for c in colour]) + 0.3 * (store % 7) + x + rng.normal(0, 0.2, n)
    colour = colour.astype(object)
    colour[rng.random(n) < 0.05] = None
    frame = pd.DataFrame({"colour": pd.Categorical(colour), "store": pd.Categorical(store), "x": x})
    return frame, y


# Each engine on each path: the regressor's plain path from 1 000 rows on, its geometry
# path below; the binary classifier; the multiclass classifier.
ENGINES = [
    pytest.param(lambda: TesselRegressor(n_rounds=30, random_state=1), 1200, None, id="regressor-plain"),
    pytest.param(lambda: TesselRegressor(n_rounds=30, random_state=1), 300, None, id="regressor-geometry"),
    pytest.param(lambda: TesselClassifier(n_rounds=30, random_state=1), 600, 2, id="binary"),
    pytest.param(lambda: TesselClassifier(n_rounds=20, random_state=1), 300, 3, id="multiclass"),
]


def _target(y, n_classes):
    if n_classes is None:
        return y
    return np.digitize(y, np.quantile(y, np.linspace(0, 1, n_classes + 1)[1:-1]))


def _scores(model, X):
    if isinstance(model, TesselClassifier):
        return model.decision_function(X)
    return model.predict(X)


def _rename(frame):
    # Another name for every category, in another sorted order.
    colour = frame["colour"].cat.rename_categories(lambda c: f"{len(c)}-{c[::-1]}")
    return frame.assign(colour=colour)


def _reorder(frame):
    # The same values, the dtype's categories reversed, with one no row has.
    colour = frame["colour"].cat.set_categories(["violet", *reversed(COLOURS)])
    return frame.assign(colour=colour)


def _as_text(frame):
    # Store ids as text: "101" < "12" < "2205" sorts otherwise than 12 < 101 < 2205.
    return frame.assign(store=frame["store"].astype(str).astype("string"))


def _as_object(frame):
    return frame.assign(colour=frame["colour"].astype(object), store=frame["store"].astype(int))


# Changes of the input that change no model: (change, categorical_features it needs).
SAME_MODEL = [
    pytest.param(_rename, "from_dtype", id="renamed categories"),
    pytest.param(_reorder, "from_dtype", id="reordered dtype categories"),
    pytest.param(_as_text, "from_dtype", id="integer labels as text"),
    pytest.param(_as_object, ["colour", "store"], id="object and integer columns by name"),
    pytest.param(_as_object, [0, 1], id="object and integer columns by index"),
    pytest.param(_as_object, [True, True, False], id="object and integer columns by mask"),
]


@pytest.mark.parametrize("make, n, n_classes", ENGINES)
@pytest.mark.parametrize("change, declared", SAME_MODEL)
def test_a_change_of_labels_or_types_changes_no_prediction(make, n, n_classes, change, declared):
    X, y = _frame(n)
    y = _target(y, n_classes)
    base = make().fit(X, y)
    changed = make().set_params(categorical_features=declared).fit(change(X), y)
    np.testing.assert_array_equal(_scores(changed, change(X)), _scores(base, X))
    assert base.is_categorical_.tolist() == [True, True, False]


def test_prediction_matches_categories_by_value():
    X, y = _frame(1200)
    model = TesselRegressor(n_rounds=30, random_state=1).fit(X, y)
    # Prediction rows whose dtype orders the categories otherwise, or holds only some.
    for colour in (_reorder(X)["colour"], X["colour"].astype(object).astype("category")):
        np.testing.assert_array_equal(model.predict(X.assign(colour=colour)), model.predict(X))


def test_held_out_rows_are_encoded_as_the_training_rows():
    X, y = _frame(1200)
    make = lambda: TesselRegressor(n_rounds=40, early_stopping=True, random_state=1)  # noqa: E731
    given = make().fit(X[:900], y[:900], X_val=X[900:], y_val=y[900:])
    reordered = make().fit(X[:900], y[:900], X_val=_reorder(X[900:]), y_val=y[900:])
    assert given.validation_score_.tolist() == reordered.validation_score_.tolist()
    np.testing.assert_array_equal(given.predict(X), reordered.predict(X))


def test_unseen_categories_predict_as_missing_values():
    X, y = _frame(1200)
    model = TesselRegressor(n_rounds=30, random_state=1).fit(X, y)
    unseen = X.assign(colour=pd.Categorical(["mauve"] * len(X)))
    missing = X.assign(colour=pd.Categorical([None] * len(X), categories=COLOURS))
    np.testing.assert_array_equal(model.predict(unseen), model.predict(missing))
    assert model.categories_[0] == sorted(COLOURS)
    assert model.categories_[2] is None


def test_categorical_models_save_pickle_and_dump():
    X, y = _frame(1200)
    # Declared by name: a model file keeps the list as it was given.
    model = TesselRegressor(n_rounds=30, random_state=1, categorical_features=["colour", "store"])
    model.fit(X, y)
    buffer = io.BytesIO()
    model.save_model(buffer)
    buffer.seek(0)
    for copy in (tessel.load_model(buffer), pickle.loads(pickle.dumps(model))):
        np.testing.assert_array_equal(copy.predict(_reorder(X)), model.predict(X))
        assert copy.categories_ == model.categories_
        assert copy.get_params()["categorical_features"] == ["colour", "store"]
    dump = json.loads(json.dumps(model.dump_model()))
    assert dump["categories"]["1"] == [9, 12, 37, 101, 480, 2205]
    splits = []
    pending = [tree["tree_structure"] for tree in dump["tree_info"]]
    while pending:
        node = pending.pop()
        if "split_feature" in node:
            splits.append(node)
            pending += [node["left_child"], node["right_child"]]
    on_colour = [s for s in splits if s["split_feature"] == 0]
    assert on_colour and all(s["decision_type"] == "==" for s in on_colour)
    assert all(int(c) < len(COLOURS) for s in on_colour for c in s["threshold"].split("||"))
    with pytest.raises(ValueError, match="sets of categories"):
        tessel.shap_model(model)


def test_contributions_add_up_on_categorical_models():
    X, y = _frame(1200)
    model = TesselRegressor(n_rounds=30, random_state=1).fit(X, y)
    phi = model.predict(X, pred_contrib=True)
    np.testing.assert_allclose(phi.sum(axis=1), model.predict(X), rtol=1e-10, atol=1e-10)


def test_fits_do_not_depend_on_the_thread_count():
    X, y = _frame(3000)
    one = TesselRegressor(n_rounds=20, n_jobs=1).fit(X, y).predict(X)
    four = TesselRegressor(n_rounds=20, n_jobs=4).fit(X, y).predict(X)
    np.testing.assert_array_equal(one, four)


def test_weights_of_two_count_as_repeated_rows():
    X, y = _frame(1200)
    w = np.where(np.arange(len(y)) % 5 == 0, 2.0, 1.0)
    repeated = np.flatnonzero(w == 2.0)
    X2 = pd.concat([X, X.iloc[repeated]], ignore_index=True)
    y2 = np.concatenate([y, y[repeated]])
    # Without an L2 penalty, which counts in units of the mean weight.
    make = lambda: TesselRegressor(  # noqa: E731
        n_rounds=20, min_samples_leaf=1, l2_regularization=0.0, random_state=1
    )
    weighted = make().fit(X, y, sample_weight=w).predict(X)
    np.testing.assert_allclose(make().fit(X2, y2).predict(X), weighted, rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize(
    "X, declared, message",
    [
        # a NumPy array carries no types: its text column is named, with the remedy
        (np.array([["red", 1.0], ["blue", 2.0]] * 5, dtype=object), "from_dtype",
         r"^Column 0 of X holds text \('red'\).*categorical_features=\[0\]"),
        (np.array([["1.5", "red"], ["2", "blue"]] * 5), "from_dtype",
         r"^Column 1 of X holds text \('red'\).*categorical_features=\[1\]"),
        # a DataFrame's text column left out of an explicit list
        (pd.DataFrame({"a": ["x", "y"] * 5, "b": range(10)}), ["b"],
         r"^Column 'a' of X holds text \('x'\).*categorical_features=\['a'\]"),
        (pd.DataFrame({"a": range(300), "b": range(300)}), ["a"],
         r"^Categorical column 'a' has 300 categories .* at most 255"),
        (pd.DataFrame({"a": ["x", 1] * 5, "b": range(10)}), ["a"], r"mixes kinds of values"),
        (np.zeros((10, 2)), [2], r"column index 2, but X has 2 columns"),
        (np.zeros((10, 2)), ["a"], r"only a pandas DataFrame has"),
        (pd.DataFrame({"a": range(10)}), ["z"], r"names the column 'z'"),
        (np.zeros((10, 2)), [True], r"one entry per column of X \(2\), got 1"),
        (np.zeros((10, 2)), [0.5], r"must hold column indices"),
    ],
)  # fmt: skip
def test_bad_declarations_are_refused_with_the_column_named(X, declared, message):
    with pytest.raises(ValueError, match=message):
        TesselRegressor(n_rounds=2, categorical_features=declared).fit(X, np.arange(len(X)))


def test_a_categorical_column_takes_no_monotonic_constraint():
    X = pd.DataFrame({"c": pd.Categorical(list("abcab") * 4), "x": np.arange(20.0)})
    model = TesselRegressor(n_rounds=2, monotonic_cst={"c": 1})
    with pytest.raises(ValueError, match="^Categorical features cannot have monotonic"):
        model.fit(X, np.arange(20.0))
    assert not hasattr(model, "n_iter_")
    # A constraint on the numeric column is kept, beside the categories.
    TesselRegressor(n_rounds=2, monotonic_cst={"x": 1}).fit(X, np.arange(20.0))


def test_a_declared_numpy_column_of_text_is_encoded():
    X, y = _frame(1200)
    array = X.assign(colour=X["colour"].astype(object)).to_numpy(dtype=object)
    model = TesselRegressor(n_rounds=30, random_state=1, categorical_features=[0, 1]).fit(array, y)
    base = TesselRegressor(n_rounds=30, random_state=1).fit(X, y)
    np.testing.assert_array_equal(model.predict(array), base.predict(X))


def test_store_ids_are_learnt_about_as_well_as_by_histogram_gradient_boosting():
    # 200 store ids and one numeric column: as numbers the ids mean nothing.
    rng = np.random.default_rng(3)
    n, n_stores = 5000, 200
    store = rng.integers(0, n_stores, n)
    effect = rng.normal(0, 1, n_stores)
    x = rng.normal(size=n)
    y = effect[store] + 0.5 * x + rng.normal(0, 0.3, n)
    X = pd.DataFrame({"store": pd.Categorical(101 + 11 * store), "x": x})
    train, test = slice(0, 4000), slice(4000, None)
    tessel_rmse = np.sqrt(
        np.mean((TesselRegressor(random_state=0).fit(X[train], y[train]).predict(X[test]) - y[test]) ** 2)
    )
    hgb = HistGradientBoostingRegressor(categorical_features="from_dtype", random_state=0)
    hgb_rmse = np.sqrt(np.mean((hgb.fit(X[train], y[train]).predict(X[test]) - y[test]) ** 2))
    assert tessel_rmse <= 1.1 * hgb_rmse
