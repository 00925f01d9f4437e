"""A first look at Tessel: configure, train on generated data, and predict."""

import time

import numpy as np

from tessel import _tessel_cpp
from tessel._tessel_cpp import CppTesselClassifier, CppTesselRegressor, TesselConfig


def make_data(n: int, d: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = np.sin(2 * X[:, 0]) + 0.5 * X[:, 1] ** 2 - X[:, 2] * X[:, 3] + 0.3 * rng.normal(size=n)
    return X, y


def main() -> None:
    print(_tessel_cpp.__doc__)
    X, y = make_data(2000, 6, seed=0)
    X_test, y_test = make_data(1000, 6, seed=1)

    cfg = TesselConfig()
    cfg.n_rounds = 300
    cfg.d_geom_threshold = X.shape[1]  # train on the raw rows
    print("configuration:", cfg)

    start = time.perf_counter()
    reg = CppTesselRegressor(cfg).fit(X, y)
    seconds = time.perf_counter() - start
    rmse = float(np.sqrt(np.mean((reg.predict(X_test) - y_test) ** 2)))
    baseline = float(np.sqrt(np.mean((y_test - y.mean()) ** 2)))
    print(f"{reg}: test RMSE {rmse:.3f} (predicting the mean: {baseline:.3f}), fit {seconds:.2f} s")
    importances = ", ".join(f"x{j}={v:.2f}" for j, v in enumerate(reg.feature_importances()))
    print("feature importances:", importances)

    labels = (y > np.median(y)).astype(float)
    clf = CppTesselClassifier(cfg).fit(X, labels)
    accuracy = float(np.mean(clf.predict(X_test) == (y_test > np.median(y))))
    print(f"{clf}: test accuracy {accuracy:.3f}")


if __name__ == "__main__":
    main()
