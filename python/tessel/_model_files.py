"""Model files: an estimator saved to disk and loaded back, and its trees as plain data.

A model file is a short header and the engine's own saved format, the same bytes a
pickle of the engine holds::

    b"TESSELMF"                  8 bytes: the format, a Tessel model file
    file version                 u32, little-endian
    header length                u32
    header                       UTF-8 JSON: the estimator's class name, its
                                 parameters and the description of its training
                                 input (n_features_in_, feature_names_in_, classes_)
    engine length                u64
    engine                       the engine's payload ("TESSELMD", its own format
                                 version, the engine kind, trees, geometry)

Nothing follows the engine. Loading runs no code from the file: the header is JSON
and the engine payload is validated completely by the compiled loader, so a damaged
or hostile file is refused with ValueError. Each file version stays readable; the
engine payload carries its own version, and every earlier one loads.
"""

import json
import os
import struct
from numbers import Integral, Real

import numpy as np
from sklearn.utils.validation import check_is_fitted

from tessel import _categories, _tessel_cpp

MAGIC = b"TESSELMF"
FILE_VERSION = 1
_HEAD = struct.Struct("<8sII")
_ENGINE_LENGTH = struct.Struct("<Q")
# The engine kind byte follows the engine payload's magic and version.
_ENGINE_KIND_OFFSET = 12
_ENGINES = {
    1: _tessel_cpp.CppTesselRegressor,
    2: _tessel_cpp.CppTesselClassifier,
    3: _tessel_cpp.CppTesselMulticlassClassifier,
}


class _Unsaveable(TypeError):
    pass


def _encode(value, what):
    """`value` as JSON data that `_decode` turns back into an equal value."""
    if value is None or isinstance(value, (bool, np.bool_)):
        return None if value is None else bool(value)
    if isinstance(value, str):
        return value
    if isinstance(value, Integral):
        return int(value)
    if isinstance(value, Real):
        return float(value)
    if isinstance(value, dict):
        return {"dict": [[_encode(k, what), _encode(v, what)] for k, v in value.items()]}
    # Sequences (monotonic_cst, interaction_cst) keep their kind; a set's members are
    # stored sorted, so that one set always gives the same file.
    if isinstance(value, np.ndarray) and value.ndim == 1 and value.dtype.kind in "biuf":
        return {"ndarray": [value.dtype.str, [_encode(v.item(), what) for v in value]]}
    if isinstance(value, (list, tuple)):
        return {type(value).__name__: [_encode(v, what) for v in value]}
    if isinstance(value, (set, frozenset)):
        return {"set": [_encode(v, what) for v in sorted(value)]}
    if isinstance(value, np.ndarray) and value.ndim == 1:
        # Any other array of single values (categorical_features' names) reads back
        # as the list of its values.
        return {"list": [_encode(v, what) for v in value.tolist()]}
    if isinstance(value, np.random.RandomState):
        name, keys, pos, has_gauss, cached = value.get_state()
        return {"RandomState": [name, keys.tolist(), pos, has_gauss, cached]}
    raise _Unsaveable(
        f"{what} holds a value of type {type(value).__name__}, which a model file cannot "
        "hold; pickle the estimator instead."
    )


def _decode(data):
    if isinstance(data, dict):
        if data.keys() == {"dict"}:
            return {_decode(k): _decode(v) for k, v in data["dict"]}
        if data.keys() == {"list"} and isinstance(data["list"], list):
            return [_decode(v) for v in data["list"]]
        if data.keys() == {"tuple"}:
            return tuple(_decode(v) for v in data["tuple"])
        if data.keys() == {"set"}:
            return {_decode(v) for v in data["set"]}
        if data.keys() == {"ndarray"}:
            dtype, values = data["ndarray"]
            if np.dtype(dtype).kind not in "biuf":
                raise ValueError(f"an array of dtype {dtype} cannot be read")
            return np.asarray([_decode(v) for v in values], dtype=np.dtype(dtype))
        if data.keys() == {"RandomState"}:
            name, keys, pos, has_gauss, cached = data["RandomState"]
            state = np.random.RandomState()
            state.set_state((name, np.asarray(keys, dtype=np.uint32), pos, has_gauss, cached))
            return state
        raise ValueError(f"unknown value {sorted(data)!r}")
    if isinstance(data, list):
        raise ValueError("a list where a single value belongs")
    return data


def _encode_labels(classes):
    values = [_encode(v.item() if isinstance(v, np.generic) else v, "classes_") for v in classes]
    return {"dtype": classes.dtype.str, "values": values}


def _decode_labels(data):
    dtype = np.dtype(data["dtype"])
    if dtype.kind not in "biufUO":
        raise ValueError(f"classes_ of dtype {dtype} cannot be read")
    values = [_decode(v) for v in data["values"]]
    if dtype.kind == "O":
        classes = np.empty(len(values), dtype=object)
        classes[:] = values
        return classes
    return np.asarray(values, dtype=dtype)


def _header(estimator):
    params = estimator.get_params(deep=False)
    header = {
        "estimator": type(estimator).__name__,
        "params": {name: _encode(value, f"parameter {name}") for name, value in params.items()},
        "n_features_in_": int(estimator.n_features_in_),
        "do_early_stopping_": bool(estimator.do_early_stopping_),
    }
    if hasattr(estimator, "feature_names_in_"):
        header["feature_names_in_"] = [str(name) for name in estimator.feature_names_in_]
    if hasattr(estimator, "classes_"):
        header["classes_"] = _encode_labels(estimator.classes_)
    return header


def model_bytes(estimator):
    """The bytes of the model file of a fitted `estimator`."""
    check_is_fitted(estimator)
    try:
        header = json.dumps(_header(estimator), allow_nan=True).encode("utf-8")
    except _Unsaveable as e:
        raise TypeError(str(e)) from None
    engine = estimator._engine.__getstate__()
    return b"".join(
        (
            _HEAD.pack(MAGIC, FILE_VERSION, len(header)),
            header,
            _ENGINE_LENGTH.pack(len(engine)),
            engine,
        )
    )


def _refuse(problem):
    raise ValueError(f"Not a readable Tessel model file: {problem}")


def _split(data):
    """(header dict, engine payload) of the bytes of a model file."""
    if len(data) < _HEAD.size or data[: len(MAGIC)] != MAGIC:
        _refuse(f"it does not start with {MAGIC.decode()}")
    _, version, header_length = _HEAD.unpack_from(data)
    if not 1 <= version <= FILE_VERSION:
        raise ValueError(
            f"Unsupported Tessel model file version {version} (this version of tessel reads "
            f"versions 1 to {FILE_VERSION})"
        )
    start = _HEAD.size
    end = start + header_length
    if end + _ENGINE_LENGTH.size > len(data):
        _refuse("it is truncated")
    try:
        header = json.loads(data[start:end].decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        _refuse(f"its header is damaged ({e})")
    if not isinstance(header, dict):
        _refuse("its header is not a JSON object")
    (engine_length,) = _ENGINE_LENGTH.unpack_from(data, end)
    engine = data[end + _ENGINE_LENGTH.size :]
    if len(engine) != engine_length:
        _refuse(f"its model holds {len(engine)} bytes where the header says {engine_length}")
    return header, engine


def _engine(payload):
    kind = payload[_ENGINE_KIND_OFFSET] if len(payload) > _ENGINE_KIND_OFFSET else None
    cls = _ENGINES.get(kind, _tessel_cpp.CppTesselRegressor)  # the loader names the fault
    engine = cls.__new__(cls)
    engine.__setstate__(bytes(payload))
    return engine


def _described(header, estimators):
    """The estimator the header names, with its parameters and the description of its
    training input, and the number of classes its engine must have (None: regressor)."""
    cls = estimators[header["estimator"]]
    params = {name: _decode(value) for name, value in header["params"].items()}
    estimator = cls(**params)
    n_features = header["n_features_in_"]
    if not isinstance(n_features, int) or isinstance(n_features, bool) or n_features < 1:
        raise ValueError(f"n_features_in_ is {n_features!r}")
    estimator.n_features_in_ = n_features
    names = header.get("feature_names_in_")
    if names is not None:
        if len(names) != n_features or not all(isinstance(n, str) for n in names):
            raise ValueError("feature_names_in_ does not name every feature")
        estimator.feature_names_in_ = np.asarray(names, dtype=object)
    estimator.do_early_stopping_ = bool(header["do_early_stopping_"])
    if "classes_" in header:
        estimator.classes_ = _decode_labels(header["classes_"])
    return estimator


def estimator_from_bytes(data, estimators):
    """The estimator saved in the model file `data`; `estimators` maps class names to
    the classes a file may hold."""
    header, payload = _split(bytes(data))
    try:
        estimator = _described(header, estimators)
    except (AttributeError, KeyError, TypeError, ValueError) as e:
        _refuse(f"its header is damaged ({type(e).__name__}: {e})")
    engine = _engine(payload)
    classes = getattr(estimator, "classes_", None)
    expected = {
        _tessel_cpp.CppTesselRegressor: None,
        _tessel_cpp.CppTesselClassifier: 2,
        _tessel_cpp.CppTesselMulticlassClassifier: getattr(engine, "n_classes", lambda: 0)(),
    }[type(engine)]
    if (classes is None) != (expected is None) or (
        classes is not None and len(classes) != expected
    ):
        _refuse(f"its {type(engine).__name__} does not match a {type(estimator).__name__}")
    estimator._engine = engine
    return estimator


def save(estimator, path):
    data = model_bytes(estimator)
    if hasattr(path, "write"):
        path.write(data)
        return
    # Written beside the target and renamed over it, so a failed save leaves any
    # earlier file whole.
    path = os.fspath(path)
    partial = f"{path}.partial"
    with open(partial, "wb") as f:
        f.write(data)
    os.replace(partial, path)


def load(path, estimators):
    if hasattr(path, "read"):
        return estimator_from_bytes(path.read(), estimators)
    with open(os.fspath(path), "rb") as f:
        return estimator_from_bytes(f.read(), estimators)


def _node(table, i, shrinkage, counts=None):
    """Node i of a tree's node table as nested dicts; leaves hold their values already
    multiplied by `shrinkage` (None: the partition tree, whose leaves are partitions).
    A split on categories (`counts`: the number of categories of each categorical
    column) lists the codes it sends left, as LightGBM does: decision_type "==" and a
    threshold such as "1||3||7"; any other value of the column takes default_left."""
    if table["is_leaf"][i]:
        if shrinkage is None:
            return {"partition": int(table["leaf_id"][i])}
        return {
            "leaf_index": int(table["leaf_id"][i]),
            "leaf_value": float(shrinkage * table["value"][i]),
        }
    feature = int(table["feature"][i])
    codes = table["left_categories"][i]
    if codes:
        count = (counts or {}).get(feature, max(codes) + 1)
        threshold = "||".join(str(c) for c in codes if c < count)
        decision = "=="
    else:
        threshold, decision = float(table["threshold"][i]), "<="
    return {
        "split_index": int(i),
        "split_feature": feature,
        "threshold": threshold,
        "decision_type": decision,
        "default_left": bool(table["missing_left"][i]),
        "missing_type": "NaN",
        "left_child": _node(table, int(table["left"][i]), shrinkage, counts),
        "right_child": _node(table, int(table["right"][i]), shrinkage, counts),
    }


# How the raw scores read: as predictions (both regression losses), or as log-odds of
# classes_[1], or as logits of a softmax over the classes.
_OBJECTIVES = {
    _tessel_cpp.CppTesselRegressor: "regression",
    _tessel_cpp.CppTesselClassifier: "binary",
    _tessel_cpp.CppTesselMulticlassClassifier: "multiclass",
}


def dump(estimator):
    """The trees of a fitted `estimator` (and the geometry behind transform and apply)
    as plain Python data; see the estimators' ``dump_model``."""
    check_is_fitted(estimator)
    engine = estimator._engine
    outputs = engine._tree_tables()
    names = getattr(estimator, "feature_names_in_", None)
    n_features = estimator.n_features_in_
    encoding = engine.categorical_features()
    counts = {j: len(labels) for j, _, labels in encoding}
    trees = []
    for r in range(len(outputs[0]) if outputs else 0):
        for k, rounds in enumerate(outputs):
            shrinkage, table = rounds[r]
            trees.append(
                {
                    "tree_index": len(trees),
                    "iteration": r,
                    "output": k,
                    "num_leaves": int(table["n_leaves"]),
                    "shrinkage": float(shrinkage),
                    "tree_structure": _node(table, 0, shrinkage, counts),
                }
            )
    dumped = {
        "name": "tessel",
        "estimator": type(estimator).__name__,
        "objective": _OBJECTIVES[type(engine)],
        "num_class": len(getattr(estimator, "classes_", [None])),
        "num_tree_per_iteration": len(outputs),
        "max_feature_idx": n_features - 1,
        "feature_names": (
            [str(n) for n in names] if names is not None else [f"x{j}" for j in range(n_features)]
        ),
        # Per categorical column (by index, as text for JSON), its categories in code order.
        "categories": {
            str(j): values
            for (j, _, _), values in zip(encoding, _categories.categories_of(encoding))
        },
        "start_scores": [float(s) for s in np.ravel(engine.start_scores())],
        "tree_info": trees,
        "geometry": None,
    }
    if hasattr(estimator, "classes_"):
        dumped["classes"] = [v.item() if isinstance(v, np.generic) else v for v in estimator.classes_]
    geometry = engine._geometry_table()
    if geometry is not None:
        dumped["geometry"] = {
            "mean": [float(v) for v in geometry["mean"]],
            "scale": [float(v) for v in geometry["scale"]],
            "medians": [float(v) for v in geometry["medians"]],
            "partition_tree": _node(geometry["tree"], 0, None, counts),
        }
    return dumped

