"""Query rows in any layout NumPy can hold give the bits of their C-ordered copy, in
every method that takes rows."""

import inspect

import numpy as np
import pytest

from tessel import TesselClassifier, TesselRegressor

N_ROWS, N_COLS = 40, 4


def spaced(X):
    """X inside a larger buffer, every other row and column."""
    buffer = np.full((2 * X.shape[0], 2 * X.shape[1]), np.nan)
    buffer[::2, ::2] = X
    return buffer


def packed_field(X):
    """X as a field of packed records: rows 36 bytes apart, so misaligned and not
    stepping by whole doubles."""
    records = np.zeros(X.shape[0], dtype=[("x", "<f8", (X.shape[1],)), ("tag", "<i4")])
    records["x"] = X
    return records["x"]


LAYOUTS = {
    "reversed rows": lambda X: X[::-1],
    "reversed columns": lambda X: X[:, ::-1],
    "reversed both": lambda X: X[::-1, ::-1],
    "Fortran order, reversed rows": lambda X: np.asfortranarray(X)[::-1],
    "negative-stride strided view": lambda X: spaced(X)[::-2, ::-2],
    "packed record field": packed_field,
    "one row broadcast": lambda X: np.broadcast_to(X[0], X.shape),
}

# Every method that takes rows, by engine.
QUERIES = {
    "regressor": ["predict", "staged_predict", "transform", "apply"],
    "classifier": [
        "predict", "predict_proba", "predict_log_proba", "decision_function", "staged_predict",
        "staged_predict_proba", "staged_decision_function", "transform", "apply",
    ],
}  # fmt: skip


@pytest.fixture(scope="module")
def models():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(120, N_COLS))
    score = X[:, 0] + 0.5 * X[:, 1] * X[:, 2]
    classes = np.searchsorted(np.quantile(score, [1 / 3, 2 / 3]), score)
    return {
        "regressor": TesselRegressor(n_rounds=12, refit_interval=4).fit(X, score),
        "binary": TesselClassifier(n_rounds=12, refit_interval=4).fit(X, classes > 0),
        "multiclass": TesselClassifier(n_rounds=12, refit_interval=4).fit(X, classes),
    }


def answers(model, X):
    methods = QUERIES["regressor" if isinstance(model, TesselRegressor) else "classifier"]
    out = {}
    for name in methods:
        result = getattr(model, name)(X)
        out[name] = np.asarray(list(result) if inspect.isgenerator(result) else result)
    return out


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("engine", ["regressor", "binary", "multiclass"])
def test_every_query_reads_any_layout_as_its_c_copy(models, engine, layout):
    X = np.random.default_rng(6).normal(size=(N_ROWS, N_COLS))
    query = LAYOUTS[layout](X)
    expected = answers(models[engine], np.ascontiguousarray(query))
    got = answers(models[engine], query)
    for name, values in expected.items():
        assert got[name].dtype == values.dtype, name
        assert got[name].tobytes() == values.tobytes(), name
