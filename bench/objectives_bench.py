"""Objectives beyond squared error on real targets of the suite: the pinball loss of
quantile models (quantile 0.1, 0.5 and 0.9) and the Poisson and gamma deviance of
log-link models, Tessel against scikit-learn's HistGradientBoostingRegressor and
LightGBM with the same objective, each with its own defaults otherwise.

quantile  Tables with skewed or heteroscedastic positive targets (wages, salaries,
          strength): mean pinball loss at each quantile, and the share of held-out
          rows at or below the predicted quantile (its coverage).
poisson   Integer targets >= 0 (cpus' performance, highway miles per gallon,
          diabetes' progression score, credit balances with their zeros): mean
          Poisson deviance.
gamma     Positive targets (wages, salaries, prices): mean gamma deviance.

One repetition of 5-fold cross-validation (3-fold with --quick), the same folds for
every library; means over the folds, and each library's score as a ratio of
Tessel's (above 1: Tessel's loss is lower). Writes objectives.md and objectives.csv.
Run as the objectives section of bench/tessel_vs_peers.py (make bench), or alone:
.venv/bin/python bench/objectives_bench.py [--quick] [--out DIR]
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np
from common import ROOT, load_average, select_tables, table_head, write_csv, write_markdown

QUANTILE_TABLES = ("concrete", "wage", "cps1985", "hitters")
POISSON_TABLES = ("cpus", "mpg", "diabetes", "credit")
GAMMA_TABLES = ("hitters", "cps1985", "wage", "car_prices")
QUANTILES = (0.1, 0.5, 0.9)
LIBRARIES = ("tessel", "sklearn-hgb", "lightgbm")


def make_model(lib, objective, alpha=None):
    """Each library's defaults with the objective (and its quantile) set."""
    if lib == "tessel":
        from tessel import TesselRegressor

        params = {"loss": objective, "n_jobs": 1}
        if objective == "quantile":
            params["quantile"] = alpha
        return TesselRegressor(**params)
    if lib == "sklearn-hgb":
        from sklearn.ensemble import HistGradientBoostingRegressor

        params = {"loss": objective, "random_state": 0}
        if objective == "quantile":
            params["quantile"] = alpha
        return HistGradientBoostingRegressor(**params)
    import lightgbm

    params = {"objective": objective, "verbose": -1, "n_jobs": 1, "random_state": 0}
    if objective == "quantile":
        params["alpha"] = alpha
    return lightgbm.LGBMRegressor(**params)


def scores(objective, alpha, y, predicted):
    from sklearn.metrics import mean_gamma_deviance, mean_pinball_loss, mean_poisson_deviance

    if objective == "quantile":
        return {"loss": mean_pinball_loss(y, predicted, alpha=alpha),
                "coverage": float(np.mean(y <= predicted))}
    # A non-positive mean has no deviance; no log-link model predicts one.
    predicted = np.maximum(predicted, 1e-12)
    metric = mean_poisson_deviance if objective == "poisson" else mean_gamma_deviance
    return {"loss": metric(y, predicted), "coverage": float("nan")}


def cells(quick):
    """(table name, objective, quantile or None) of every cell."""
    out = [(name, "quantile", a) for name in QUANTILE_TABLES for a in QUANTILES]
    out += [(name, "poisson", None) for name in POISSON_TABLES]
    out += [(name, "gamma", None) for name in GAMMA_TABLES]
    return out[::2] if quick else out


def run(out, quick=False):
    from sklearn.model_selection import KFold

    try:
        import lightgbm  # noqa: F401

        libraries = LIBRARIES
    except ImportError:
        print("LightGBM is not installed (pip install lightgbm): left out.")
        libraries = LIBRARIES[:2]
    load_at_start = load_average()
    plan = cells(quick)
    tables = {t.name: t for t in select_tables(sorted({name for name, _, _ in plan}))[0]}
    rows = []
    folds = KFold(3 if quick else 5, shuffle=True, random_state=0)
    for name, objective, alpha in plan:
        table = tables[name]
        X, y = table.X, np.asarray(table.y, dtype=np.float64)
        for lib in libraries:
            losses, coverages, seconds = [], [], 0.0
            for train, test in folds.split(X):
                model = make_model(lib, objective, alpha)
                start = time.perf_counter()
                model.fit(X[train], y[train])
                seconds += time.perf_counter() - start
                s = scores(objective, alpha, y[test], model.predict(X[test]))
                losses.append(s["loss"])
                coverages.append(s["coverage"])
            rows.append({"data": name, "n": X.shape[0], "d": X.shape[1],
                         "objective": objective, "quantile": "" if alpha is None else alpha,
                         "library": lib, "loss_mean": float(np.mean(losses)),
                         "loss_sd": float(np.std(losses)),
                         "coverage": float(np.mean(coverages)), "fit_seconds": seconds})
            print(f"{name} {objective} {alpha or ''} {lib}: {rows[-1]['loss_mean']:.4g}",
                  flush=True)
    write_csv(out / "objectives.csv", rows,
              ["data", "n", "d", "objective", "quantile", "library", "loss_mean", "loss_sd",
               "coverage", "fit_seconds"])
    write_markdown(out / "objectives.md", markdown(rows, libraries, quick, load_at_start))
    return rows


def markdown(rows, libraries, quick, load_at_start):
    lines = ["# Objectives: pinball loss and deviances against the peers", "",
             f"Generated by `bench/objectives_bench.py{' --quick' if quick else ''}`; load "
             f"average at start {load_at_start:.1f}. Mean over {'3' if quick else '5'} folds "
             "(sd); the ratio is the peer's loss over Tessel's (above 1: Tessel lower). "
             "Coverage: the share of held-out rows at or below the predicted quantile.", ""]
    peers = [lib for lib in libraries if lib != "tessel"]
    titles = ["data", "n", "objective"] + [f"{lib}" for lib in libraries] + \
        [f"{lib} ÷ tessel" for lib in peers]
    lines += table_head(titles, left=3)
    by_cell = {}
    for r in rows:
        by_cell.setdefault((r["data"], r["n"], r["objective"], r["quantile"]), {})[r["library"]] = r
    for (name, n, objective, alpha), libs in by_cell.items():
        label = objective if alpha == "" else f"quantile {alpha:g}"
        values = []
        for lib in libraries:
            r = libs[lib]
            cov = "" if np.isnan(r["coverage"]) else f", cov {r['coverage']:.3f}"
            values.append(f"{r['loss_mean']:.4g} ({r['loss_sd']:.2g}){cov}")
        ratios = [f"{libs[lib]['loss_mean'] / libs['tessel']['loss_mean']:.3f}" for lib in peers]
        lines.append(f"| {name} | {n} | {label} | " + " | ".join(values + ratios) + " |")
    return lines


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--out", type=Path)
    args = parser.parse_args(argv)
    out = args.out or ROOT / "bench" / "results" / ("quick" if args.quick else "")
    out.mkdir(parents=True, exist_ok=True)
    run(out, args.quick)


if __name__ == "__main__":
    main(sys.argv[1:])
