"""Tessel next to the usual gradient-boosting libraries, every model with its defaults.

Trains TesselRegressor and TesselClassifier on three data sets bundled with
scikit-learn, beside scikit-learn's HistGradientBoosting, LightGBM and XGBoost, and
prints one table: the cross-validated error and the mean fit time of each library.
Every library sees the same folds and runs on one thread, so that the fit times
compare the algorithms rather than the thread counts. A peer library that is not
installed is left out.

Run it with `make demo`, or `.venv/bin/python scripts/demo.py` once set up.
"""

import importlib
import sys
import time

import numpy as np
import threadpoolctl
from sklearn.datasets import load_breast_cancer, load_diabetes, load_wine
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
from sklearn.model_selection import KFold, StratifiedKFold

from tessel import TesselClassifier, TesselRegressor

N_FOLDS = 5

# name, loader, task, what the error column means
DATASETS = [
    ("diabetes", load_diabetes, "regression", "RMSE"),
    ("breast_cancer", load_breast_cancer, "2 classes", "error rate"),
    ("wine", load_wine, "3 classes", "error rate"),
]


def libraries():
    """(name, regressor factory, classifier factory) of every library that is installed."""
    found = [
        # One thread, as every peer here: Tessel's n_jobs=None would take every core.
        ("Tessel", lambda: TesselRegressor(n_jobs=1), lambda: TesselClassifier(n_jobs=1)),
        (
            "scikit-learn HistGB",
            lambda: HistGradientBoostingRegressor(random_state=0),
            lambda: HistGradientBoostingClassifier(random_state=0),
        ),
    ]
    peers = [
        ("LightGBM", "lightgbm", "LGBMRegressor", "LGBMClassifier", {"n_jobs": 1, "verbose": -1}),
        ("XGBoost", "xgboost", "XGBRegressor", "XGBClassifier", {"n_jobs": 1}),
    ]
    for name, module_name, regressor, classifier, quiet in peers:
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            print(f"{name} is not installed (pip install {module_name}): left out.")
            continue
        reg_cls, clf_cls = getattr(module, regressor), getattr(module, classifier)
        found.append(
            (
                name,
                lambda cls=reg_cls, kw=quiet: cls(random_state=0, **kw),
                lambda cls=clf_cls, kw=quiet: cls(random_state=0, **kw),
            )
        )
    return found


class ProgressBar:
    """A one-line text bar; redrawn in place on a terminal, printed per step otherwise."""

    def __init__(self, total, width=30, stream=sys.stdout):
        self.total, self.width, self.stream = total, width, stream
        self.done = 0
        self.start = time.perf_counter()
        self.live = stream.isatty()

    def step(self, text):
        self.done += 1
        filled = self.width * self.done // self.total
        bar = "#" * filled + "." * (self.width - filled)
        elapsed = time.perf_counter() - self.start
        line = f"[{bar}] {self.done:3d}/{self.total} fits {elapsed:5.0f} s  {text}"
        if self.live:
            self.stream.write("\r" + line.ljust(100))
            if self.done == self.total:
                self.stream.write("\n")
        elif self.done == self.total or self.done % 10 == 0:
            self.stream.write(line + "\n")
        self.stream.flush()


def cross_validate(make_model, X, y, folds, is_regression, progress, label):
    """Mean and sd of the fold errors, and the mean fit time in seconds."""
    errors, fit_seconds = [], []
    for train, test in folds:
        model = make_model()
        start = time.perf_counter()
        model.fit(X[train], y[train])
        fit_seconds.append(time.perf_counter() - start)
        predicted = model.predict(X[test])
        if is_regression:
            errors.append(float(np.sqrt(np.mean((predicted - y[test]) ** 2))))
        else:
            errors.append(float(np.mean(predicted != y[test])))
        progress.step(label)
    return float(np.mean(errors)), float(np.std(errors)), float(np.mean(fit_seconds))


def main():
    # scikit-learn's HistGradientBoosting takes its thread count from OpenMP.
    threadpoolctl.threadpool_limits(limits=1)
    libs = libraries()
    progress = ProgressBar(len(DATASETS) * len(libs) * N_FOLDS)
    rows = []
    for data_name, load, task, error_name in DATASETS:
        X, y = load(return_X_y=True)
        is_regression = task == "regression"
        splitter = (KFold if is_regression else StratifiedKFold)(
            n_splits=N_FOLDS, shuffle=True, random_state=0
        )
        folds = list(splitter.split(X, y))
        for lib_name, make_regressor, make_classifier in libs:
            make_model = make_regressor if is_regression else make_classifier
            mean, sd, seconds = cross_validate(
                make_model, X, y, folds, is_regression, progress, f"{data_name}: {lib_name}"
            )
            rows.append((f"{data_name} ({X.shape[0]}x{X.shape[1]}, {task})", lib_name,
                         error_name, mean, sd, seconds))

    print(f"\n{N_FOLDS}-fold cross-validation, every library with its default settings "
          "(Tessel: up to 1000 rounds; its classifier stops early), one thread each")
    header = f"{'data':34} {'library':20} {'CV error (mean ± sd)':>26} {'fit time':>10}"
    print(header)
    print("-" * len(header))
    previous = None
    for data, lib, error_name, mean, sd, seconds in rows:
        shown = data if data != previous else ""
        previous = data
        if error_name == "RMSE":
            error = f"RMSE {mean:7.2f} ± {sd:5.2f}"
        else:
            error = f"error {100 * mean:5.2f}% ± {100 * sd:4.2f}%"
        print(f"{shown:34} {lib:20} {error:>26} {seconds:8.3f} s")
    total = time.perf_counter() - progress.start
    print(f"fit time: mean seconds per fit. Whole run: {total:.0f} s.")


if __name__ == "__main__":
    main()
