"""Tessel: geometry-aware gradient boosting."""

from tessel._estimators import TesselClassifier, TesselRegressor
from tessel._explain import shap_model
from tessel._tessel_cpp import TesselConfig, variance_ordered_enable_timing

__all__ = [
    "TesselClassifier",
    "TesselConfig",
    "TesselRegressor",
    "shap_model",
    "variance_ordered_enable_timing",
]
__version__ = "0.1.0"
