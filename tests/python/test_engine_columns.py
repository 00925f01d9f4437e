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


@pytest.mark.parametrize(
    "d_geom_threshold, message",
    [
        (0, "Need at least 1 feature"),  # a geometry fit: the geometry model's words
        (2, "X has no columns"),  # a plain fit builds no geometry
    ],
)
@pytest.mark.parametrize("cls", [CppTesselRegressor, CppTesselClassifier])
def test_binary_and_regression_engines(cls, d_geom_threshold, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        cls(config(d_geom_threshold)).fit(np.zeros((5, 0)), np.zeros(5))


def test_multiclass_engine_always_fits_a_geometry():
    m = CppTesselMulticlassClassifier(config(2))
    with pytest.raises(ValueError, match="^Need at least 1 feature$"):
        m.fit(np.zeros((3, 0)), np.eye(3), np.ones(3))
