"""How far sample weights are from dropping and repeating rows, path by path.

For each seed: a regression task (n rows, 6 columns, an interacting signal plus noise)
with integer weights 0..3 drawn independently of the target. Four fits of the same
estimator: with the weights, on the rows repeated as often as their weights say, the
same repeated rows with another random_state (the spread a seed alone causes), and
without weights. Reported: the mean absolute gap between predictions on fresh test
rows, and each fit's test RMSE against the noiseless signal. The plain path also
reports the largest relative gap on the rows trained on (rows of weight 0 are unseen,
so a tie between columns that split the trained rows alike may route them either way).

    python bench/sample_weights.py [--seeds 6] [--rows 300] [--out bench/results/sample_weights.md]
"""

import argparse
import statistics

import numpy as np

from tessel import TesselRegressor


def task(seed, n):
    rng = np.random.default_rng(seed)
    signal = lambda X: np.sin(X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + 0.3 * X[:, 3]  # noqa: E731
    X = rng.normal(size=(n, 6))
    y = signal(X) + rng.normal(scale=0.3, size=n)
    w = rng.integers(0, 4, size=n).astype(np.float64)
    X_test = rng.normal(size=(2000, 6))
    return X, y, w, X_test, signal(X_test)


def measure(path, seed, n):
    X, y, w, X_test, y_test = task(seed, n)
    rows = np.repeat(np.arange(n), w.astype(int))
    fields = {"n_rounds": 200, **path}
    if "d_geom_threshold" in path:
        fields["min_samples_leaf"] = 1  # the leaf minimum counts rows
    fits = {
        "weighted": TesselRegressor(**fields).fit(X, y, sample_weight=w),
        "repeated": TesselRegressor(**fields).fit(X[rows], y[rows]),
        "reseeded": TesselRegressor(**fields, random_state=7).fit(X[rows], y[rows]),
        "unweighted": TesselRegressor(**fields).fit(X, y),
        "dropped": TesselRegressor(**fields).fit(X[w > 0], y[w > 0]),
    }
    zeroed = TesselRegressor(**fields).fit(X, y, sample_weight=(w > 0) * 1.0)
    pred = {name: est.predict(X_test) for name, est in fits.items()}
    seen = X[w > 0]
    trained_gap = np.max(
        np.abs(fits["weighted"].predict(seen) - fits["repeated"].predict(seen))
        / np.maximum(np.abs(fits["repeated"].predict(seen)), 1e-300)
    )
    return {
        "zero = drop (bits)": np.array_equal(zeroed.predict(X_test), pred["dropped"]),
        "gap weighted-repeated": np.abs(pred["weighted"] - pred["repeated"]).mean(),
        "gap reseeded-repeated": np.abs(pred["reseeded"] - pred["repeated"]).mean(),
        "gap unweighted-repeated": np.abs(pred["unweighted"] - pred["repeated"]).mean(),
        "max rel gap on trained rows": trained_gap,
        **{f"RMSE {name}": np.sqrt(np.mean((p - y_test) ** 2)) for name, p in pred.items()},
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, default=6)
    parser.add_argument("--rows", type=int, default=300)
    parser.add_argument("--out", default=None)
    args = parser.parse_args()
    lines = [
        f"Sample weights against dropped and repeated rows: {args.rows} rows, 6 columns, "
        f"integer weights 0..3, {args.seeds} seeds, 200 rounds; mean over seeds (min .. max).",
        "",
        "| measure | plain path | geometry path |",
        "|---|---|---|",
    ]
    results = {}
    for label, path in (
        ("plain path", {"d_geom_threshold": 6}),
        ("geometry path", {"geometry_below_rows": None}),
    ):
        runs = [measure(path, seed, args.rows) for seed in range(args.seeds)]
        results[label] = {key: [run[key] for run in runs] for key in runs[0]}
    for key in results["plain path"]:
        cells = []
        for label in ("plain path", "geometry path"):
            values = results[label][key]
            if isinstance(values[0], (bool, np.bool_)):
                cells.append("all" if all(values) else f"{sum(values)}/{len(values)}")
            else:
                cells.append(
                    f"{statistics.mean(values):.3g} ({min(values):.3g} .. {max(values):.3g})"
                )
        lines.append(f"| {key} | {cells[0]} | {cells[1]} |")
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        with open(args.out, "w") as out:
            out.write(text)


if __name__ == "__main__":
    main()
