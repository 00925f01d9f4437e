"""5-fold cross-validated accuracy of a default multiclass fit next to
scikit-learn's HistGradientBoostingClassifier with default settings, on the
wine and digits data bundled with scikit-learn.

Run from the repository root: .venv/bin/python bench/multiclass_accuracy.py
"""

import time

import numpy as np
from sklearn.datasets import load_digits, load_wine
from sklearn.ensemble import HistGradientBoostingClassifier
from sklearn.model_selection import StratifiedKFold

from tessel._tessel_cpp import CppTesselMulticlassClassifier, TesselConfig


def tessel_fold(X_train, y_train, X_test, K):
    model = CppTesselMulticlassClassifier(TesselConfig())
    model.fit(X_train, np.eye(K)[y_train], np.ones(K))
    proba = model.predict_proba(X_test)
    # Sanity before the score counts: a softmax whose argmax is the prediction.
    assert np.allclose(proba.sum(axis=1), 1.0)
    pred = model.predict(X_test)
    assert np.array_equal(pred, proba.argmax(axis=1))
    return pred


def sklearn_fold(X_train, y_train, X_test, K):
    return HistGradientBoostingClassifier().fit(X_train, y_train).predict(X_test)


def cross_validate(fit_predict, X, y, K):
    folds = StratifiedKFold(n_splits=5, shuffle=True, random_state=0)
    scores = []
    start = time.perf_counter()
    for train, test in folds.split(X, y):
        pred = fit_predict(X[train], y[train], X[test], K)
        scores.append(np.mean(pred == y[test]))
    return np.array(scores), time.perf_counter() - start


def main():
    print(f"{'data':8} {'n':>5} {'d':>3} {'K':>3}  {'estimator':32} {'accuracy':>16}  {'time':>7}")
    for name, load in (("wine", load_wine), ("digits", load_digits)):
        X, y = load(return_X_y=True)
        X = X.astype(np.float64)
        K = int(y.max()) + 1
        for label, fit_predict in (("CppTesselMulticlassClassifier", tessel_fold),
                                   ("HistGradientBoostingClassifier", sklearn_fold)):
            scores, seconds = cross_validate(fit_predict, X, y, K)
            print(f"{name:8} {X.shape[0]:5d} {X.shape[1]:3d} {K:3d}  {label:32} "
                  f"{scores.mean():.4f} +- {scores.std():.4f}  {seconds:6.1f}s")


if __name__ == "__main__":
    main()
