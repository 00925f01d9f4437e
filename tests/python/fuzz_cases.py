"""Fuzz cases for the compiled estimators, and a runner that tries each in a child process.

A case is a plain dict: the estimator's name, the TesselConfig fields that differ from
the defaults, and a short recipe for the data (built from a seed in the child), so a
failure report is a few lines of JSON that reproduce the example exactly:

    python tests/python/fuzz_cases.py '<case json>'

runs one case in this process, without limits, and prints its outcome.
"""

from __future__ import annotations

import json
import multiprocessing
import os
import pickle
import resource
import sys
import time

import numpy as np

ESTIMATORS = ("regressor", "classifier", "multiclass")
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
NAN, INF = float("nan"), float("inf")

# Values a double field takes besides its own typical ones.
ODD_FLOATS = [NAN, INF, -INF, -1e300, -1.0, -1e-300, -0.0, 0.0, 1e-300, 1e300]

# Candidate values per field: typical values first (hypothesis shrinks towards the
# front of each list), then zero, negative, huge and NaN values. n_rounds stays
# small: a huge round count is a legitimately long fit, not a fault.
FIELD_VALUES: dict[str, list] = {
    "n_rounds": [3, 1, 2, 8, 20, 0, -1, INT32_MIN],
    "learning_rate": [0.2, 0.05, 0.5, 1.0, 2.0, 10.0, *ODD_FLOATS],
    "max_depth": [3, 1, 2, 5, 8, 0, 12, 20, 29, 30, 31, 32, 63, 64, 1000, -1, INT32_MIN, INT32_MAX],
    "min_samples_leaf": [5, 1, 2, 20, 0, -1, INT32_MIN, INT32_MAX],
    "reduce_ratio": [0.7, 0.3, 1.0, 2.0, *ODD_FLOATS],
    "expand_ratio": [0.0, 0.5, 1.0, 3.0, 50.0, 1e4, 1e9, *ODD_FLOATS],
    "y_weight": [0.2, 0.5, 1.0, 5.0, *ODD_FLOATS],
    "adaptive_y_weight": [True, False],
    "refit_interval": [2, 1, 3, 20, 0, -1, INT32_MIN, INT32_MAX],
    "auto_noise": [True, False],
    "noise_guard": [True, False],
    "refit_noise_floor": [0.05, 0.5, 1.0, *ODD_FLOATS],
    "auto_expand": [True, False],
    "min_train_samples": [5000, 10, 100, 1, 0, -1, 50000, INT32_MIN, INT32_MAX],
    "bandwidth": [-1.0, 0.1, 1.0, 5.0, *ODD_FLOATS],
    "selective_target": [False, True],
    "selective_k_pairs": [-1, 1, 2, 5, 100, 0, INT32_MIN, INT32_MAX],
    "d_geom_threshold": [0, 1, 2, 5, 100, -1, INT32_MIN, INT32_MAX],
    "residual_correct_lambda": [0.0, 0.5, 1.0, 5.0, *ODD_FLOATS],
    "blend_cross_term": [False, True],
    "syn_partition_correct": [False, True],
    "y_geom_coupling": [0.0, 0.3, 1.0, 2.0, *ODD_FLOATS],
    "zelm_min_samples_leaf": [-1, 1, 2, 5, 20, 0, 1000, INT32_MIN, INT32_MAX],
    "zelm_n_partitions": [-1, 1, 2, 3, 10, 0, 1000, 100000, INT32_MIN, INT32_MAX],
    "n_bins": [64, 2, 3, 16, 255, 256, 257, 1, 0, -1, INT32_MIN, INT32_MAX],
    "partitioner": ["zelm", "marn", "fastzelm", "fastmarn", "pyramid_marn", "", "ZELM", "none"],
    "reduce_method": [
        "variance", "variance_ordered", "VarianceOrdered", "centroid_fps", "CentroidFPS",
        "medoid_fps", "stratified", "orthant_stratified", "OrthantStratified", "", "bogus",
    ],
    "generation_strategy": [
        "epanechnikov", "Epanechnikov", "multivariate_kde", "bootstrap", "copula", "auto",
        "simplex_mixup", "laplace", "", "bogus",
    ],
    "adaptive_reduce_ratio": [False, True],
    "sample_block_n": [-1, 2, 3, 10, 50, 1, 0, INT32_MIN, INT32_MAX],
    "leave_last_block_out": [False, True],
    "loss": ["squared_error", "absolute_error", "", "huber", "quantile", "poisson", "tweedie",
             "hinge"],
    "quantile": [0.5, 0.01, 0.99, 0.0, 1.0, *ODD_FLOATS],
    "alpha": [0.9, 0.5, 1e-300, 1.0, *ODD_FLOATS],
    "power": [1.5, 1.0, 2.0, 0.5, *ODD_FLOATS],
    "convergence_tol": [0.0, 1e-3, 0.1, 1.0, *ODD_FLOATS],
    "pos_class_weight": [1.0, 0.5, 3.0, *ODD_FLOATS],
    "random_state": [42, 0, 1, -1, 12345, INT32_MIN, INT32_MAX],
    "variance_weighted": [True, False],
}

DATA_CHOICES: dict[str, list] = {
    "n": [5, 2, 3, 4, 8, 20, 60, 150],
    "d": [3, 1, 2, 5, 60],
    "columns": ["normal", "constant", "binary", "integers", "duplicate", "mixed"],
    "scale": ["unit", "tiny", "mixed", "1e-150", "1e50", "huge", "neg_huge", "1e150", "wild"],
    "rows": ["distinct", "duplicated", "all_equal"],
    "target": ["signal", "constant", "noise", "binary", "huge", "tiny", "one_class", "raw"],
    "n_classes": [3, 2, 4, 5],
    "class_weights": ["ones", "random", "zero", "negative", "nan", "huge", "wrong_length"],
    # Missing values (NaN) punched into X once the target is drawn.
    "holes": ["none", "random", "signal_column", "first_row", "whole_column", "everywhere"],
    "sample_weight": ["none", "integers", "random", "some_zero", "ones", "one_positive",
                      "tiny", "huge", "all_zero", "negative", "nan", "wrong_length"],
}

SCALES = {"unit": 1.0, "tiny": 1e-300, "huge": 1e300, "neg_huge": -1e300, "1e150": 1e150,
          "1e-150": 1e-150, "1e50": 1e50}
# Column scales of the mixed recipes: "mixed" stays within the accepted magnitudes.
MIXED_SCALES = {"mixed": [1e-300, 1.0, 1e50, 1e-5, 1e8], "wild": [1e-300, 1.0, 1e300, 1e-5, 1e8]}


def default_case(estimator: str = "regressor") -> dict:
    data = {key: values[0] for key, values in DATA_CHOICES.items()}
    data["seed"] = 0
    return {"estimator": estimator, "config": {"n_rounds": 3, "refit_interval": 2}, "data": data}


# --------------------------------------------------------------------------- data


def build_data(case: dict):
    """(X, y, Y, class_weights) of a data recipe; y is the target the estimator gets."""
    rng = np.random.default_rng(case["seed"])
    n, d = case["n"], case["d"]
    X = rng.normal(size=(n, d))
    kinds = case["columns"]
    for j in range(d):
        kind = kinds if kinds != "mixed" else ["normal", "constant", "binary", "integers"][j % 4]
        if kind == "constant":
            X[:, j] = 1.5
        elif kind == "binary":
            X[:, j] = rng.integers(0, 2, size=n).astype(float)
        elif kind == "integers":
            X[:, j] = rng.integers(-2, 3, size=n).astype(float)
        elif kind == "duplicate" and j > 0:
            X[:, j] = X[:, 0]
    if case["scale"] in MIXED_SCALES:
        X *= np.array([MIXED_SCALES[case["scale"]][j % 5] for j in range(d)])
    else:
        X *= SCALES[case["scale"]]
    if case["rows"] == "duplicated":
        X = X[np.arange(n) % max(1, n // 2)]
    elif case["rows"] == "all_equal":
        X = np.repeat(X[:1], n, axis=0)

    signal = np.tanh(X[:, 0] / (np.abs(X[:, 0]).max() or 1.0)) + rng.normal(scale=0.1, size=n)
    target = case["target"]
    if target == "constant":
        y = np.full(n, 2.5)
    elif target == "noise":
        y = rng.normal(size=n)
    elif target == "binary" or target == "one_class":
        y = (signal > 0).astype(float) if target == "binary" else np.ones(n)
    elif target == "huge":
        y = signal * 1e300
    elif target == "tiny":
        y = signal * 1e-300
    else:
        y = signal
    K = case["n_classes"]
    if target == "one_class":
        labels = np.zeros(n, dtype=int)
    else:
        labels = np.digitize(y, np.quantile(y, np.linspace(0, 1, K + 1)[1:-1]))
    Y = np.eye(K)[labels]
    weights = {
        "ones": np.ones(K),
        "random": rng.uniform(0.1, 5.0, size=K),
        "zero": np.zeros(K),
        "negative": -np.ones(K),
        "nan": np.full(K, NAN),
        "huge": np.full(K, 1e300),
        "wrong_length": np.ones(K + 1),
    }[case["class_weights"]]
    holes = case.get("holes", "none")
    if holes == "random":
        X[rng.random(size=X.shape) < 0.2] = NAN
    elif holes == "signal_column":
        X[rng.random(size=n) < 0.5, 0] = NAN
    elif holes == "first_row":
        X[0] = NAN
    elif holes == "whole_column":
        X[:, -1] = NAN
    elif holes == "everywhere":
        X[:] = NAN
    return np.ascontiguousarray(X), y, Y, weights


def sample_weights(case: dict, n: int):
    """The sample_weight of a data recipe, or None; drawn from a stream of its own, so
    that the other data of a seed stay as they were."""
    rng = np.random.default_rng([case["seed"], 1])
    kind = case.get("sample_weight", "none")
    if kind == "none":
        return None
    one_positive = np.zeros(n)
    one_positive[0] = 2.0
    return {
        "integers": rng.integers(0, 4, size=n).astype(float),
        "random": rng.uniform(0.01, 10.0, size=n),
        "some_zero": rng.uniform(0.5, 2.0, size=n) * (np.arange(n) % 3 != 0),
        "ones": np.ones(n),
        "one_positive": one_positive,
        "tiny": rng.uniform(1, 2, size=n) * 1e-300,
        "huge": rng.uniform(1, 2, size=n) * 1e300,
        "all_zero": np.zeros(n),
        "negative": np.r_[-1.0, np.ones(n - 1)],
        "nan": np.r_[NAN, np.ones(n - 1)],
        "wrong_length": np.ones(n + 1),
    }[kind]


def classifier_labels(case: dict, y: np.ndarray) -> np.ndarray:
    """0/1 labels for the binary classifier ("raw" passes the target through as it is)."""
    if case["target"] == "raw":
        return y
    if case["target"] == "one_class":
        return np.ones_like(y)
    return (y > np.median(y)).astype(float)


# --------------------------------------------------------------------------- one case


def make_config(fields: dict):
    from tessel._tessel_cpp import TesselConfig

    cfg = TesselConfig()
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def _check_finite(name: str, values) -> None:
    arr = np.asarray(values, dtype=float)
    if not np.all(np.isfinite(arr)):
        raise AssertionError(f"{name} has non-finite values: {arr.ravel()[:6]}")


def exercise(case: dict) -> dict:
    """Trains and queries one estimator. Returns the outcome; raises on a wrong result."""
    from tessel import _tessel_cpp as tc

    X, y, Y, weights = build_data(case["data"])
    sample_weight = sample_weights(case["data"], X.shape[0])
    cls = {"regressor": tc.CppTesselRegressor, "classifier": tc.CppTesselClassifier,
           "multiclass": tc.CppTesselMulticlassClassifier}[case["estimator"]]
    model = cls(make_config(case["config"]))
    try:
        if case["estimator"] == "multiclass":
            model.fit(X, Y, weights, sample_weight=sample_weight)
        elif case["estimator"] == "classifier":
            model.fit(X, classifier_labels(case["data"], y), sample_weight=sample_weight)
        else:
            model.fit(X, y, sample_weight=sample_weight)
    except ValueError as error:
        if not str(error).strip():
            raise AssertionError("ValueError without a message") from error
        return {"outcome": "refused", "message": str(error)}

    with_holes = X.copy()
    with_holes[::2, 0] = NAN
    queries = [X, X[::-1] * 3.0 + 1.0, np.zeros((1, X.shape[1])), with_holes]
    for Q in queries:
        if case["estimator"] == "regressor":
            out = model.predict(Q)
            _check_finite("predict", out)
        else:
            proba = model.predict_proba(Q)
            _check_finite("predict_proba", proba)
            if np.any(proba < 0) or np.any(proba > 1) or not np.allclose(proba.sum(axis=1), 1):
                raise AssertionError(f"predict_proba is not a distribution: {proba[:3]}")
            model.predict(Q)
    _check_finite("feature_importances", model.feature_importances())
    clone = pickle.loads(pickle.dumps(model))
    first = model.predict(X) if case["estimator"] == "regressor" else model.predict_proba(X)
    again = clone.predict(X) if case["estimator"] == "regressor" else clone.predict_proba(X)
    if not np.array_equal(first, again):
        raise AssertionError("a pickled copy predicts differently")
    return {"outcome": "trained", "message": ""}


# --------------------------------------------------------------------------- child processes


def sanitized() -> bool:
    return "san" in os.environ.get("LD_PRELOAD", "")


def _child(case: dict, memory_bytes: int, conn) -> None:
    # Under a sanitizer the shadow memory needs a huge address space; the
    # sanitizer's own allocator checks stand in for the limit there.
    if memory_bytes > 0 and not sanitized():
        limit = current_address_space() + memory_bytes
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        result = exercise(case)
    except BaseException as error:  # noqa: BLE001 - every failure is reported to the parent
        result = {"outcome": "failed", "message": f"{type(error).__name__}: {error}"}
    conn.send(result)
    conn.close()


_CONTEXT = None


def _context():
    global _CONTEXT
    if _CONTEXT is None:
        _CONTEXT = multiprocessing.get_context("forkserver")
        # Children fork from a server that has already loaded the module: seconds saved per case.
        _CONTEXT.set_forkserver_preload(["numpy", "tessel._tessel_cpp", "fuzz_cases"])
    return _CONTEXT


def current_address_space() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    return 0


def run_case(case: dict, timeout: float = 60.0, memory_mb: int = 3072) -> dict:
    """Runs one case in a child limited to `timeout` seconds and `memory_mb` MiB of
    address space on top of what the interpreter already maps. The outcome is
    "trained", "refused", or a fault: "failed" (wrong result or unexpected
    exception), "crashed" (killed by a signal or exited early) or "timeout"."""
    ctx = _context()
    receiver, sender = ctx.Pipe(duplex=False)
    budget = memory_mb * 2**20
    process = ctx.Process(target=_child, args=(case, budget, sender))
    start = time.monotonic()
    process.start()
    sender.close()
    result = None
    answered = receiver.poll(timeout)  # also true when the child died and closed the pipe
    if answered:
        try:
            result = receiver.recv()
        except EOFError:
            pass
    process.join(5.0 if answered else 0.0)
    if process.is_alive():
        process.kill()
        process.join()
        if not answered:
            result = {"outcome": "timeout", "message": f"no answer within {timeout:.0f} s"}
    if result is None:
        result = {"outcome": "crashed", "message": f"exit code {process.exitcode}"}
    elif process.exitcode not in (0, None) and result["outcome"] in ("trained", "refused"):
        result = {"outcome": "crashed", "message": f"exit code {process.exitcode} after answering"}
    result["seconds"] = round(time.monotonic() - start, 3)
    receiver.close()
    return result


def describe(case: dict) -> str:
    return json.dumps(case, sort_keys=True, default=str)


def main(argv: list[str]) -> int:
    case = json.loads(argv[1])
    print(exercise(case))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
