"""Data and engine-configuration factories shared by the test modules."""

import numpy as np
import pytest

from tessel._tessel_cpp import TesselConfig


def _config(*layers, **fields) -> TesselConfig:
    cfg = TesselConfig()
    for layer in (*layers, fields):
        for name, value in layer.items():
            setattr(cfg, name, value)  # an unknown name raises AttributeError
    return cfg


@pytest.fixture
def rng():
    return np.random.default_rng(7)


@pytest.fixture(scope="session")
def engine_config():
    """Factory of engine configurations: the defaults, then each dict of fields in turn,
    then the keyword fields, so a module's base settings come first and a test's last."""
    return _config


@pytest.fixture(scope="session")
def plain_cfg():
    """Factory of configurations that train on the raw rows (no geometry) for d columns."""

    def make(d: int, **fields) -> TesselConfig:
        return _config({"d_geom_threshold": d, "n_rounds": 20}, fields)

    return make


def _regression_data(n: int, d: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, -1] + 0.2 * rng.normal(size=n)
    return X, y


@pytest.fixture(scope="session")
def regression_data():
    """Factory of (X, y): normal features, a target with a curve, an interaction and noise."""
    return _regression_data
