"""Settings: their valid ranges at the estimators and at the engine, the estimators'
signatures and docstrings built from the settings table, and the stub that lists them."""

import importlib
import inspect
import pickle
import pydoc
import re
import runpy
import struct
from pathlib import Path

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.utils._param_validation import InvalidParameterError

import tessel
from tessel import TesselClassifier, TesselRegressor, _docs, _params
from tessel._tessel_cpp import CppTesselRegressor, TesselConfig, _settings_table

FLT_MAX = float(np.finfo(np.float32).max)


def below(x):
    return float(np.nextafter(x, -np.inf))


def above(x):
    return float(np.nextafter(x, np.inf))


# (setting, values just inside its bounds, values just outside). Settings whose only
# bounds are the 32-bit limits of their type are checked in test_sklearn_estimators.
BOUNDS = [
    ("n_rounds", [0], [-1]),
    ("learning_rate", [5e-324, 1000.0], [0.0, -0.1, above(1000.0)]),  # 0 trains nothing
    ("max_depth", [1, 29], [0, 30]),  # 0: a constant model; 30: 2 << 30 leaves overflow
    ("min_samples_leaf", [1], [0]),
    ("reduce_ratio", [0.0, 1.0], [below(0.0), above(1.0), -1.0, 5.0]),
    ("y_weight", [0.0, FLT_MAX], [below(0.0), above(FLT_MAX)]),  # held in single precision
    ("n_bins", [2, 256], [1, 257]),
    ("pos_class_weight", [0.0, 1e100], [below(0.0), above(1e100)]),
    # The log-link losses need y >= 0: test_objectives trains them.
    ("loss", ["absolute_error", "quantile", "huber"], ["absolute", "hinge", ""]),
    ("quantile", [5e-324, below(1.0)], [0.0, 1.0]),
    ("alpha", [5e-324, below(1.0)], [0.0, 1.0]),
    ("power", [1.0, 2.0], [below(1.0), above(2.0)]),
    ("bagging_temperature", [0.0, 10.0], [below(0.0), above(10.0)]),
    ("reduce_method", ["VarianceOrdered"], ["OrthantStratified", ""]),
    ("leaf_values", ["newton", "gradient"], ["Newton", "mean", ""]),
    ("l2_regularization", [0.0, 1e300], [below(0.0), -1.0]),
    ("min_hessian_in_leaf", [0.0, 1e300], [below(0.0)]),
]
INSIDE = [(name, value) for name, inside, _ in BOUNDS for value in inside]
OUTSIDE = [(name, value) for name, _, outside in BOUNDS for value in outside]

# Quick fits on the geometry path, with a refit.
QUICK = {"n_rounds": 3, "refit_interval": 2}


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(40, 3))
    return X, X[:, 0] + 0.1 * rng.normal(size=40)


def engine(**fields):
    cfg = TesselConfig()
    for name, value in {**QUICK, **fields}.items():
        setattr(cfg, name, value)
    return CppTesselRegressor(cfg)


@pytest.mark.parametrize("name, value", INSIDE)
def test_values_inside_the_bounds_train_at_the_estimator_and_the_engine(name, value, data):
    X, y = data
    TesselRegressor(**{**QUICK, name: value}).fit(X, y)
    assert engine(**{name: value}).fit(X, y).is_fitted()


@pytest.mark.parametrize("name, value", OUTSIDE)
def test_values_outside_the_bounds_are_refused_by_name(name, value, data):
    X, y = data
    for cls in (TesselRegressor, TesselClassifier):
        est = cls(**{**QUICK, name: value})
        message = f"The '{name}' parameter of {cls.__name__} must be "
        with pytest.raises(InvalidParameterError, match=f"^{re.escape(message)}"):
            est.fit(X, y > 0)
    model = engine(**{name: value})
    with pytest.raises(ValueError, match=f"^{name} must be .*; got "):
        model.fit(X, y)
    assert not model.is_fitted()


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("learning_rate", 0.0, "learning_rate must be greater than 0 and at most 1000; got 0"),
        ("max_depth", 0, "max_depth must be between 1 and 29; got 0"),
        ("reduce_ratio", 5.0, "reduce_ratio must be between 0 and 1; got 5"),
        ("loss", "hinge", 'loss must be one of "squared_error", "absolute_error", "quantile", '
         '"huber", "poisson", "gamma", "tweedie"; got "hinge"'),
        ("partitioner", "MARN", 'partitioner must be one of "zelm", "marn", "fastzelm" '
                                '(or "fastmarn"), "pyramid_marn"; got "MARN"'),
        ("refit_noise_floor", np.nan, "refit_noise_floor must be a number; got nan"),
    ],
)  # fmt: skip
def test_engine_messages_name_the_setting_its_range_and_the_value(name, value, message, data):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        engine(**{name: value}).fit(*data)


def test_nan_keeps_its_engine_meaning_where_it_has_one(data):
    # An automatic bandwidth, a y_weight that blends nothing: the engine keeps these for
    # its callers, while the estimators, like scikit-learn's, refuse NaN parameters.
    X, y = data
    for name in ("bandwidth", "y_weight", "pos_class_weight"):
        assert engine(**{name: np.nan}).fit(X, y).is_fitted()
        with pytest.raises(InvalidParameterError, match=f"^The '{name}' parameter"):
            TesselRegressor(**{**QUICK, name: np.nan}).fit(X, y)


def test_estimators_take_every_engine_setting_with_the_table_default():
    table = {row["name"]: row for row in _settings_table()}
    assert list(table) == list(_params.CONFIG_NAMES)
    for cls, overrides in [
        (TesselRegressor, {"learning_rate": 0.05, "l2_regularization": 5.0, "max_depth": "auto",
                          "reduce_ratio": 1.0, "expand_ratio": "auto",
                          "shrink_synthetic_labels": True, "noise_guard": False}),
        (TesselClassifier, {"learning_rate": "auto", "reduce_ratio": 1.0, "expand_ratio": "auto",
                           "shrink_synthetic_labels": True}),
    ]:
        signature = inspect.signature(cls.__init__).parameters
        for name, row in table.items():
            assert signature[name].kind is inspect.Parameter.KEYWORD_ONLY
            assert signature[name].default == overrides.get(name, row["default"]), name
            assert getattr(TesselConfig(), name) == row["default"]


@pytest.mark.parametrize("cls", [TesselRegressor, TesselClassifier])
def test_generated_constructor_works_with_clone_pickle_and_help(cls, data):
    est = cls(n_rounds=4, max_depth=2)
    assert clone(est).get_params() == est.get_params()
    assert pickle.loads(pickle.dumps(est)).get_params() == est.get_params()
    X, y = data
    fitted = pickle.loads(pickle.dumps(cls(**QUICK).fit(X, y > 0)))
    assert fitted.n_iter_ == 3
    text = pydoc.render_doc(cls)
    assert "min_train_samples : int, default=5000" in text
    assert cls.__init__.__qualname__ == f"{cls.__name__}.__init__"


def _public_objects():
    """Every public class of the package, its public methods and properties, and the
    package's public functions."""
    modules = [tessel, tessel._tessel_cpp]
    try:  # an optional extra: its docs count when Dask is installed
        modules.append(importlib.import_module("tessel.dask"))
    except ImportError:
        pass
    for module in modules:
        for name in dir(module):
            obj = getattr(module, name)
            if name.startswith("_") or inspect.ismodule(obj):
                continue
            yield f"{module.__name__}.{name}", obj
            if inspect.isclass(obj):
                for member in dir(obj):
                    if not member.startswith("_") or member == "__init__":
                        yield f"{module.__name__}.{name}.{member}", getattr(obj, member, None)


def test_rendered_docstrings_hold_no_placeholder():
    placeholders = {}
    for where, obj in _public_objects():
        if obj is None or not (callable(obj) or isinstance(obj, property)):
            continue
        # A placeholder stands alone on its line; "<metadata_routing>" inside a line is
        # a cross-reference of scikit-learn's inherited docs.
        text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
        found = re.findall(r"^\s*<[A-Za-z_]+>\s*$", text, re.MULTILINE)
        if found:
            placeholders[where] = found
    assert placeholders == {}
    for cls in (TesselRegressor, TesselClassifier):
        assert "sample_weight : array-like of shape (n_samples,)" in inspect.getdoc(cls.fit)


@pytest.mark.parametrize(
    "doc, message",
    [
        ("Fit.\n\n    X : array\n", "has no <name> line"),
        # A misspelt entry would otherwise be shown to users as it stands.
        ("Fit.\n\n    <sample_weights>\n", "names no shared entry 'sample_weights'"),
    ],
)
def test_fit_entries_refuse_a_docstring_they_cannot_fill(doc, message):
    def fit():
        pass

    fit.__doc__ = doc
    with pytest.raises(ValueError, match=re.escape(message)):
        _docs.with_fit_entries(fit)


def test_attribute_docs_are_written_once():
    # The properties and the class docstrings show the same text.
    for name in ("convergence_round_", "train_predictions_", "rho_trace_"):
        doc = getattr(TesselRegressor, name).__doc__
        flat = " ".join(TesselClassifier.__doc__.split())
        assert " ".join(doc.split()) in flat, name


def test_saved_settings_keep_their_byte_layout(data):
    # The saved format stores the settings in the table's order, each as its name, a type
    # tag and its value; a change here changes the bytes of every saved model. Distinct
    # values show a swap.
    layout = [
        ("<i", "n_rounds", 3), ("<d", "learning_rate", 0.25), ("<i", "max_depth", 4),
        ("<i", "min_samples_leaf", 6), ("<d", "reduce_ratio", 0.5), ("<d", "expand_ratio", 0.0),
        ("<d", "y_weight", 0.3), ("?", "adaptive_y_weight", False), ("<i", "refit_interval", 2),
        ("?", "auto_noise", True), ("?", "noise_guard", False), ("<d", "refit_noise_floor", 0.07),
        ("?", "auto_expand", True), ("<i", "min_train_samples", 77), ("<d", "bandwidth", -2.0),
        ("?", "selective_target", False), ("<i", "selective_k_pairs", -3),
        ("<i", "d_geom_threshold", 0), ("<d", "residual_correct_lambda", 0.125),
        ("?", "blend_cross_term", True), ("?", "syn_partition_correct", False),
        ("<d", "y_geom_coupling", 0.0625), ("<i", "zelm_min_samples_leaf", -4),
        ("<i", "zelm_n_partitions", -5), ("<i", "n_bins", 33), ("s", "partitioner", "marn"),
        ("s", "reduce_method", "stratified"), ("s", "generation_strategy", "copula"),
        ("?", "adaptive_reduce_ratio", True), ("<i", "sample_block_n", -6),
        ("?", "leave_last_block_out", True), ("s", "loss", "absolute_error"),
        ("<d", "convergence_tol", 0.001), ("<d", "pos_class_weight", 1.5),
        ("<i", "random_state", 1234), ("?", "variance_weighted", False),
        ("s", "leaf_values", "newton"), ("<d", "l2_regularization", 0.75),
        ("<d", "min_hessian_in_leaf", 0.01),
        ("s", "importance_type", "split"), ("?", "keep_training_data", True),
        ("<d", "quantile", 0.25), ("<d", "alpha", 0.8), ("<d", "power", 1.25),
        ("<d", "bagging_temperature", 0.375), ("?", "shrink_synthetic_labels", True),
    ]  # fmt: skip
    tags = {"<i": 1, "<d": 2, "?": 3, "s": 4}
    expected = struct.pack("<Q", len(layout))
    for kind, name, value in layout:
        expected += struct.pack("<Q", len(name)) + name.encode() + bytes([tags[kind]])
        if kind == "s":
            expected += struct.pack("<Q", len(value)) + value.encode()
        else:
            expected += struct.pack(kind, value)
    cfg = TesselConfig()
    for _, name, value in layout:
        setattr(cfg, name, value)
    payload = CppTesselRegressor(cfg).fit(*data).__getstate__()
    assert expected in payload


def test_stub_lists_the_settings_of_the_table():
    generator = runpy.run_path(str(Path(__file__).parents[2] / "scripts" / "generate_stub.py"))
    current = generator["STUB"].read_text()
    assert generator["generated_stub"](current, _settings_table()) == current, (
        "the stub is stale: run scripts/generate_stub.py"
    )
