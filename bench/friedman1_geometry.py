"""friedman1 at 100 and 300 training rows, noise 1 and 3: the geometry path with the
estimators' defaults, with its settings before the ablation of bench/results/study_geometry,
and the plain path. Clean-target RMSE on 2 000 test rows, mean of five draws. Prints
markdown.

Run: .venv/bin/python bench/friedman1_geometry.py
"""
import numpy as np
from sklearn.datasets import make_friedman1

from tessel import TesselRegressor

VARIANTS = {
    "plain path": {"geometry_below_rows": 1},
    "geometry path, defaults": {},
    "geometry path, settings before the ablation": {
        "reduce_ratio": 0.7, "expand_ratio": 0.0, "refit_interval": 20,
        "shrink_synthetic_labels": False, "noise_guard": True},
}
TEST_ROWS, DRAWS = 2000, 5


def clean_rmse(n, noise, params):
    errors = []
    for seed in range(DRAWS):
        X, y = make_friedman1(n + TEST_ROWS, noise=noise, random_state=seed)
        clean = make_friedman1(n + TEST_ROWS, noise=0.0, random_state=seed)[1][n:]
        model = TesselRegressor(n_jobs=1, random_state=seed, **params).fit(X[:n], y[:n])
        errors.append(np.sqrt(np.mean((model.predict(X[n:]) - clean) ** 2)))
    return float(np.mean(errors))


def main():
    print("| noise | training rows | " + " | ".join(VARIANTS) + " |")
    print("|---:|---:|" + "---:|" * len(VARIANTS))
    for noise in (1.0, 3.0):
        for n in (100, 300):
            cells = [f"{clean_rmse(n, noise, p):.3f}" for p in VARIANTS.values()]
            print(f"| {noise:g} | {n} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
