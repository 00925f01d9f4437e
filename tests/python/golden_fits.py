"""A fixed set of fits whose predictions are kept, bit for bit, in golden/predictions.json.

The values were recorded before any speed work on the engines; a change that moves a
single bit of them changes what the library computes. Regenerate only for a deliberate
change of results:

    .venv/bin/python tests/python/golden_fits.py --write
"""

import json
import pathlib
import sys

import numpy as np

from engine_defaults import AS_ENGINE
from tessel import TesselClassifier, TesselRegressor

GOLDEN_FILE = pathlib.Path(__file__).with_name("golden") / "predictions.json"


def _regression_data(n, d, seed):
    rng = np.random.default_rng(seed)
    X = rng.uniform(0.0, 1.0, size=(n + 60, d))
    y = 10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3]
    y = y + rng.normal(0.0, 1.0, size=n + 60)
    return X[:n], y[:n], X[n:]


def _noise_data(n, d, n_classes, seed):
    """Labels with no relation to X (classes when n_classes > 0): the noise guard holds
    the training rows at every refit."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(0.0, 1.0, size=(n + 60, d))
    y = rng.integers(0, n_classes, size=n) if n_classes else rng.normal(size=n)
    return X[:n], y, X[n:]


def _classification_data(n, d, n_classes, seed):
    X, y, X_query = _regression_data(n, d, seed)
    edges = np.quantile(y, np.linspace(0.0, 1.0, n_classes + 1)[1:-1])
    return X, np.searchsorted(edges, y), X_query


BEFORE_NEWTON = {"leaf_values": "gradient", "l2_regularization": 0.0}
CASES_BEFORE_NEWTON = [
    ("regressor geometry default", TesselRegressor, (_regression_data, 300, 6, 3),
     dict(n_rounds=80)),
    ("classifier geometry", TesselClassifier, (_classification_data, 800, 6, 2, 9),
     dict(n_rounds=60, refit_interval=15, generation_strategy="simplex_mixup",
          pos_class_weight=1.5)),
    ("multiclass geometry", TesselClassifier, (_classification_data, 600, 5, 3, 10),
     dict(n_rounds=30, refit_interval=10, generation_strategy="laplace")),
]

REGRESSOR_GEOMETRY = {"reduce_ratio": 1.0, "expand_ratio": "auto",
                      "shrink_synthetic_labels": True, "noise_guard": False,
                      "learning_rate": 0.05, "l2_regularization": 5.0}

# (name, estimator class, data maker and its arguments, estimator parameters)
CASES = [
    ("regressor plain", TesselRegressor, (_regression_data, 400, 5, 1),
     dict(n_rounds=60, d_geom_threshold=5)),
    ("regressor plain absolute error", TesselRegressor, (_regression_data, 700, 6, 2),
     dict(n_rounds=40, d_geom_threshold=6, loss="absolute_error", n_bins=32)),
    ("regressor geometry default", TesselRegressor, (_regression_data, 300, 6, 3),
     dict(n_rounds=80)),
    ("regressor geometry large expanded", TesselRegressor, (_regression_data, 6000, 8, 4),
     dict(n_rounds=30, refit_interval=10, expand_ratio=0.5, reduce_ratio=0.9,
          min_train_samples=100)),
    ("regressor geometry blocks", TesselRegressor, (_regression_data, 1500, 5, 5),
     dict(n_rounds=40, refit_interval=10, sample_block_n=500, reduce_method="orthant_stratified",
          generation_strategy="copula", partitioner="marn")),
    ("regressor geometry options", TesselRegressor, (_regression_data, 900, 7, 6),
     dict(n_rounds=50, refit_interval=10, selective_target=True, y_geom_coupling=0.3,
          residual_correct_lambda=0.5, syn_partition_correct=True, generation_strategy="auto",
          reduce_method="centroid_fps", partitioner="pyramid_marn", convergence_tol=1e-3)),
    ("regressor geometry no refits", TesselRegressor, (_regression_data, 2000, 12, 7),
     dict(n_rounds=40, refit_interval=0, generation_strategy="multivariate_kde")),
    ("classifier plain", TesselClassifier, (_classification_data, 500, 4, 2, 8),
     dict(n_rounds=50, d_geom_threshold=4)),
    ("classifier geometry", TesselClassifier, (_classification_data, 800, 6, 2, 9),
     dict(n_rounds=60, refit_interval=15, generation_strategy="simplex_mixup",
          pos_class_weight=1.5)),
    ("multiclass geometry", TesselClassifier, (_classification_data, 600, 5, 3, 10),
     dict(n_rounds=30, refit_interval=10, generation_strategy="laplace")),
    ("multiclass geometry bootstrap", TesselClassifier, (_classification_data, 1200, 9, 4, 11),
     dict(n_rounds=20, refit_interval=5, generation_strategy="bootstrap",
          reduce_method="stratified")),
    # Added later, recorded from the code before refits held by the noise guard stopped
    # re-predicting the training rows they keep.
    ("regressor geometry noise guard", TesselRegressor, (_noise_data, 400, 5, 0, 12),
     dict(n_rounds=60, refit_interval=10)),
    ("multiclass geometry noise guard", TesselClassifier, (_noise_data, 500, 5, 3, 13),
     dict(n_rounds=30, refit_interval=10)),
    # Added with Newton leaves and the L2 penalty as defaults: the mean leaves without a
    # penalty still give, bit for bit, what these three fits gave before (recorded then
    # under the names without "before").
    *[(f"{name}, leaves as before", cls, data, {**params, **BEFORE_NEWTON})
      for name, cls, data, params in CASES_BEFORE_NEWTON],
    # Added with the regressor's own geometry path: every real row kept, the expansion
    # that fades with the rows, the shrunk synthetic labels and no noise guard.
    ("regressor geometry, the estimator's defaults", TesselRegressor,
     (_regression_data, 300, 6, 14), dict(n_rounds=60, **REGRESSOR_GEOMETRY)),
    ("regressor geometry, the estimator's defaults below 100 rows", TesselRegressor,
     (_regression_data, 70, 4, 15), dict(n_rounds=40, **REGRESSOR_GEOMETRY)),
]


def _hex(values):
    return [float(v).hex() for v in np.asarray(values, dtype=np.float64).ravel()]


def outputs(case, n_jobs=None):
    """Every output of one case's fit on n_jobs threads, as lists of hex floats keyed by
    name."""
    _, cls, (make, *args), params = case
    X, y, X_query = make(*args)
    # The recorded bits are the engine's defaults', whatever the estimators' become.
    model = cls(**{**AS_ENGINE, **params}, n_jobs=n_jobs).fit(X, y)
    result = {}
    if cls is TesselRegressor:
        result["predict"] = _hex(model.predict(X_query))
    else:
        result["predict_proba"] = _hex(model.predict_proba(X_query))
    result["train_predictions"] = _hex(model.train_predictions_)
    if params.get("d_geom_threshold", 0) == 0:
        result["transform"] = _hex(model.transform(X_query))
        result["apply"] = _hex(model.apply(X_query))
    return result


def main(argv):
    if argv != ["--write"]:
        sys.exit(__doc__)
    GOLDEN_FILE.parent.mkdir(exist_ok=True)
    golden = {case[0]: outputs(case) for case in CASES}
    GOLDEN_FILE.write_text(json.dumps(golden, indent=0, sort_keys=True) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
