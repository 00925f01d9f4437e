"""The real-data suite's selection rule (bench/common.py): what it drops, how it
encodes, and which tables it leaves out. A slip here silently changes the suite."""

import sys
from pathlib import Path

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import common  # noqa: E402


def frame(n=200, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "rownames": np.arange(n),
        "name": [f"person {i % 40}" for i in range(n)],  # 40 levels: free text
        "smoker": rng.choice(["no", "yes"], n),
        "region": rng.choice(["east", "north", "west"], n),
        "age": rng.integers(20, 70, n).astype(float),
        "sparse": np.where(np.arange(n) % 2 == 0, np.nan, 1.0),  # half missing
        "constant": 3.0,
        "income": rng.normal(50, 10, n),
        "label": rng.choice([10, 2], n),  # numeric labels sort as numbers: 2 before 10
    })


def test_encoding_drops_text_sparse_and_constant_columns_and_incomplete_rows():
    data = frame()
    data.loc[[3, 4], "age"] = np.nan
    X, y, task, notes = common.encode_frame(data, "label", "classification")
    # smoker 0/1, region one-hot (3), age, income; no rownames, name, sparse, constant
    assert X.shape == (198, 6)
    assert task == "binary"
    kept = data.drop(index=[3, 4])
    np.testing.assert_array_equal(X[:, 0], (kept["smoker"] == "yes").to_numpy(float))
    np.testing.assert_array_equal(X[:, 1:4].sum(axis=1), 1.0)
    np.testing.assert_array_equal(y, (kept["label"] == 10).to_numpy(int))
    assert not np.isnan(X).any()
    assert any("name dropped" in n for n in notes)
    assert any("sparse dropped" in n for n in notes)
    assert "2 rows with missing values dropped" in notes


def test_regression_target_and_leak_columns():
    data = frame()
    X, y, task, _ = common.encode_frame(data, "income", "regression", dropped=("label",))
    assert task == "regression" and X.shape == (200, 5)
    np.testing.assert_array_equal(y, data["income"].to_numpy())


@pytest.mark.parametrize("change, target, kind, reason", [
    (lambda f: f.head(100), "label", "classification", "complete rows"),
    (lambda f: f.assign(label=np.r_[np.zeros(195), np.ones(5)]), "label", "classification",
     "smallest class has 5 rows"),
    (lambda f: f.assign(label=np.arange(200) % 13), "label", "classification", "13 classes"),
    (lambda f: f, "age", "regression", None),  # 50 distinct values: kept
    (lambda f: f.assign(age=f["age"] % 10), "age", "regression", "10 distinct values"),
    (lambda f: f[["smoker", "name", "label"]], "label", "classification",
     "1 columns after encoding"),
])
def test_rule_leaves_out(change, target, kind, reason):
    data = change(frame())
    if reason is None:
        common.encode_frame(data, target, kind)
        return
    with pytest.raises(common.Skip, match=reason):
        common.encode_frame(data, target, kind)
