"""Thread independence and flat memory of the compiled estimators."""

import functools
import pickle
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import fuzz_cases
from tessel._tessel_cpp import (
    CppTesselClassifier,
    CppTesselMulticlassClassifier,
    CppTesselRegressor,
)


# Short fits with several refits.
QUICK = {"n_rounds": 12, "refit_interval": 4}


# (estimator, settings): geometry and plain paths, every reduction family, block mode.
JOBS = [
    ("regressor", {}),
    ("regressor", {"reduce_method": "stratified", "sample_block_n": 60}),
    ("regressor", {"d_geom_threshold": 10, "loss": "absolute_error"}),
    ("classifier", {"reduce_method": "centroid_fps"}),
    ("classifier", {"generation_strategy": "multivariate_kde", "expand_ratio": 2.0}),
    ("multiclass", {"reduce_method": "orthant_stratified"}),
    ("multiclass", {"generation_strategy": "copula", "zelm_n_partitions": 6}),
    ("regressor", {"reduce_method": "medoid_fps", "selective_target": True}),
]


def train(job, regression_data, engine_config):
    """Fits one job from scratch; returns its pickled state and its predictions."""
    index, (kind, fields) = job
    X, y = regression_data(150, 4, seed=index)
    cfg = engine_config(QUICK, fields, random_state=index)
    if kind == "multiclass":
        Y = np.eye(3)[np.digitize(y, [-0.5, 0.5])]
        model = CppTesselMulticlassClassifier(cfg).fit(X, Y, np.array([1.0, 1.5, 0.5]))
        out = model.predict_proba(X)
    elif kind == "classifier":
        model = CppTesselClassifier(cfg).fit(X, (y > 0).astype(float))
        out = model.predict_proba(X)
    else:
        model = CppTesselRegressor(cfg).fit(X, y)
        out = model.predict(X)
    return pickle.dumps(model), out


def test_estimators_trained_in_threads_match_sequential_training(regression_data, engine_config):
    train_job = functools.partial(
        train, regression_data=regression_data, engine_config=engine_config
    )
    jobs = list(enumerate(JOBS))
    sequential = [train_job(job) for job in jobs]
    # Each job twice, so that the same settings also run side by side.
    with ThreadPoolExecutor(max_workers=4) as pool:
        concurrent = list(pool.map(train_job, jobs + jobs))
    for i, (state, out) in enumerate(concurrent):
        expected_state, expected_out = sequential[i % len(jobs)]
        assert state == expected_state, JOBS[i % len(jobs)]
        assert np.array_equal(out, expected_out), JOBS[i % len(jobs)]


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


@pytest.mark.skipif(
    fuzz_cases.sanitized(), reason="a sanitizer's quarantine keeps freed memory resident"
)
def test_resident_memory_stays_flat_over_200_fits(regression_data, engine_config):
    X, y = regression_data(120, 4, seed=1)
    Y = np.eye(3)[np.digitize(y, [-0.5, 0.5])]
    weights = np.ones(3)
    cfg = engine_config(n_rounds=6, refit_interval=2, random_state=3)

    def fit(i):
        kind = i % 3
        if kind == 0:
            model = CppTesselRegressor(cfg).fit(X, y)
        elif kind == 1:
            model = CppTesselClassifier(cfg).fit(X, (y > 0).astype(float))
        else:
            model = CppTesselMulticlassClassifier(cfg).fit(X, Y, weights)
        pickle.loads(pickle.dumps(model)).predict(X)

    for i in range(30):  # allocator pools and thread-local worker pools settle first
        fit(i)
    before = resident_bytes()
    for i in range(200):
        fit(i)
    grown = resident_bytes() - before
    # One leaked model of this size is about 100 kB; 200 of them would be 20 MB.
    assert grown < 4 * 2**20, f"resident memory grew by {grown / 2**20:.1f} MiB over 200 fits"
