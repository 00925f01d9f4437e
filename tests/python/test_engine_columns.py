"""A fit on X with no columns, as the compiled engines report it."""

import numpy as np
import pytest

from tessel._tessel_cpp import (
    CppTesselClassifier,
    CppTesselMulticlassClassifier,
    CppTesselRegressor,
    TesselConfig,
)


def config(d_geom_threshold):
    cfg = TesselConfig()
    cfg.d_geom_threshold = d_geom_threshold
    cfg.n_rounds = 3
    return cfg


# A geometry fit reports in the geometry model's words; a plain fit builds no geometry.
COLUMNLESS = [(0, "Need at least 1 feature"), (2, "X has no columns")]


@pytest.mark.parametrize("d_geom_threshold, message", COLUMNLESS)
@pytest.mark.parametrize("cls", [CppTesselRegressor, CppTesselClassifier])
def test_binary_and_regression_engines(cls, d_geom_threshold, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        cls(config(d_geom_threshold)).fit(np.zeros((5, 0)), np.zeros(5))


@pytest.mark.parametrize("d_geom_threshold, message", COLUMNLESS)
def test_multiclass_engine(d_geom_threshold, message):
    m = CppTesselMulticlassClassifier(config(d_geom_threshold))
    with pytest.raises(ValueError, match=f"^{message}$"):
        m.fit(np.zeros((3, 0)), np.eye(3), np.ones(3))
