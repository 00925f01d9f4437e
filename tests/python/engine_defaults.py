"""Estimator settings under which the estimators train as the engine does with its own
defaults. The estimators' default learning rate, their row count for the geometry
path, the regressor's L2 penalty and geometry-path settings and the classifier's early
stopping were chosen on real data and differ from the engine's; tests that compare with
the engine, pin recorded bits or need the geometry at any row count use these."""

from tessel import TesselConfig

AS_ENGINE = {"learning_rate": TesselConfig().learning_rate, "geometry_below_rows": None,
             "l2_regularization": TesselConfig().l2_regularization, "early_stopping": False,
             "reduce_ratio": TesselConfig().reduce_ratio, "expand_ratio": TesselConfig().expand_ratio,
             "refit_interval": TesselConfig().refit_interval,
             "noise_guard": TesselConfig().noise_guard,
             "shrink_synthetic_labels": TesselConfig().shrink_synthetic_labels}
