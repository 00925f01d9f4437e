import numpy as np
import pytest

from tessel._tessel_cpp import TesselConfig


@pytest.fixture
def rng():
    return np.random.default_rng(7)


@pytest.fixture
def plain_cfg():
    """Factory of configurations that train on the raw rows (no geometry) for d columns."""

    def make(d: int, **fields) -> TesselConfig:
        cfg = TesselConfig()
        cfg.d_geom_threshold = d
        cfg.n_rounds = 20
        for name, value in fields.items():
            setattr(cfg, name, value)
        return cfg

    return make
