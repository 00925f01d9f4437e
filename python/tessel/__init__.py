"""Tessel: geometry-aware gradient boosting."""

from tessel._estimators import TesselClassifier, TesselRegressor
from tessel._tessel_cpp import TesselConfig, variance_ordered_enable_timing

__all__ = [
    "TesselClassifier",
    "TesselConfig",
    "TesselRegressor",
    "variance_ordered_enable_timing",
]
__version__ = "0.1.0"
