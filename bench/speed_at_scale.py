"""Speed at scale, before and after a change, in one run: the plain path's time per tree
at n x 30, the latency of a prediction of 1, 10 and 100 rows, and peak memory of a
fit at 10^6 x 30, each beside the peers.

A "before" is any directory that holds an installed `tessel` package (a copy of
site-packages/tessel taken before the change): --before DIR runs every Tessel cell
a second time with DIR first on the path. Every cell is a fresh process pinned with
taskset; repeats are interleaved across the libraries, so a change of the machine's
load falls on all of them alike, and the median is reported. The machine is shared:
the report gives the load average at the start and at the end of the run.

fit      Plain path (d_geom_threshold = d, no early stopping) against XGBoost in the
         matched setting of tessel_vs_peers.py (depth 3, learning rate 0.2, 64 bins,
         no L2), on make_friedman1 at --fit-sizes x 30 (50 rounds at 10^5 rows, 20 at
         10^6), on 1 and 2 cores; a one-round fit first warms up and gives the fixed
         cost. Milliseconds per tree, and per tree beyond the first.
predict  A default model of each library on make_friedman1 2 000 x 10 (Tessel: 1 000
         trees, early stopping off so that all are kept; XGBoost: its 100; CatBoost:
         its 1 000), predicting 1, 10 and 100 rows (best of 5 means over many calls)
         and 10^6 rows (median of 3), on 1 core.
accuracy 5-fold cross-validation of each library's defaults on scikit-learn's bundled
         tables and on make_friedman1 20 000 x 10 (RMSE, or log-loss): the same folds
         for before and after, with the share of held-out predictions whose bits moved.
small    The speed grid's cells of at most 5 000 rows (bench/tessel_vs_peers.py's
         speed worker, matched setting, 100 rounds: diabetes, breast_cancer and
         make_friedman1 at 442, 1 000 and 5 000 x 10 and 30) for Tessel's plain,
         geometry and no-refit variants, before and after, on 1 and 2 cores: each
         cell in two alternating processes per version, 3 timed fits each (median
         of the 6).
memory   Peak resident memory of a fit at 10^6 x 30 with each library's defaults but
         20 rounds (the peak comes from the rows, binning and first trees, not from
         the number of rounds), and the memory the fit added to the process holding
         its data.

Run: .venv/bin/python bench/speed_at_scale.py --before /tmp/tessel_before
Writes speed_at_scale.md and speed_at_scale.csv in --out (default bench/results).
"""

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import load_average, report_header, table_head, write_csv, write_markdown  # noqa: E402

FIT_ROUNDS = {100_000: 50, 1_000_000: 20}
PREDICT_ROWS = (1, 10, 100)
MEMORY_ROWS = 1_000_000
MEMORY_ROUNDS = 20


def friedman(n, d, seed=7):
    from sklearn.datasets import make_friedman1

    return make_friedman1(n, d, noise=1.0, random_state=seed)


def fit_model(lib, rounds, threads, d):
    if lib.startswith("tessel"):
        from tessel import TesselRegressor

        # Depth 3 as the peer's: the regressor's "auto" depth grows 6 from 10 000 rows on.
        return TesselRegressor(n_rounds=rounds, learning_rate=0.2, max_depth=3,
                               d_geom_threshold=d, early_stopping=False, n_jobs=threads)
    import xgboost

    return xgboost.XGBRegressor(n_estimators=rounds, learning_rate=0.2, max_depth=3,
                                max_leaves=8, min_child_weight=5, max_bin=64, reg_lambda=0.0,
                                tree_method="hist", n_jobs=threads, random_state=0)


def default_model(lib, threads, rounds=None):
    if lib.startswith("tessel"):
        from tessel import TesselRegressor

        extra = {"n_rounds": rounds} if rounds else {}
        return TesselRegressor(early_stopping=False, n_jobs=threads, **extra)
    if lib == "xgboost":
        import xgboost

        extra = {"n_estimators": rounds} if rounds else {}
        return xgboost.XGBRegressor(n_jobs=threads, random_state=0, **extra)
    if lib == "lightgbm":
        import lightgbm

        extra = {"n_estimators": rounds} if rounds else {}
        return lightgbm.LGBMRegressor(n_jobs=threads, random_state=0, verbose=-1, **extra)
    import catboost

    extra = {"iterations": rounds} if rounds else {}
    return catboost.CatBoostRegressor(verbose=False, allow_writing_files=False,
                                      thread_count=threads, random_seed=0, **extra)


def mean_seconds(call, least_seconds=0.2):
    """Mean seconds of one call, over enough calls to last least_seconds."""
    call()
    calls, start = 0, time.perf_counter()
    while True:
        call()
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= least_seconds:
            return elapsed / calls


def worker(job):
    threads = job["threads"]
    if job["kind"] == "fit":
        n, d = job["n"], 30
        X, y = friedman(n, d)
        # The one-round fit warms up (imports, first allocations) and times what a fit
        # costs besides its trees (checks, binning, the end of the fit).
        start = time.perf_counter()
        fit_model(job["lib"], 1, threads, d).fit(X, y)
        one = time.perf_counter() - start
        model = fit_model(job["lib"], job["rounds"], threads, d)
        start = time.perf_counter()
        model.fit(X, y)
        return {"seconds": time.perf_counter() - start, "one_round": one,
                "check": float(model.predict(X[:3]).sum())}
    if job["kind"] == "predict":
        X, y = friedman(2000, 10)
        model = default_model(job["lib"], threads).fit(X, y)
        rng_rows = friedman(max(PREDICT_ROWS), 10, seed=3)[0]
        out = {}
        for rows in PREDICT_ROWS:
            query = rng_rows[:rows].copy()
            out[str(rows)] = min(mean_seconds(lambda: model.predict(query)) for _ in range(5))
        big = friedman(1_000_000, 10, seed=4)[0]
        times = []
        for _ in range(3):
            start = time.perf_counter()
            model.predict(big)
            times.append(time.perf_counter() - start)
        out["1000000"] = statistics.median(times)
        out["trees"] = job["trees"]
        return out
    if job["kind"] == "accuracy":
        return cross_validation(job)
    X, y = friedman(MEMORY_ROWS, 30)
    held = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    default_model(job["lib"], threads, MEMORY_ROUNDS).fit(X, y)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return {"peak_mib": peak / 1024, "added_mib": (peak - held) / 1024}


ACCURACY_TABLES = ("diabetes", "breast_cancer", "wine", "digits", "friedman1")


def cross_validation(job):
    import numpy as np
    from sklearn import datasets
    from sklearn.metrics import log_loss, mean_squared_error
    from sklearn.model_selection import KFold, StratifiedKFold

    from tessel import TesselClassifier, TesselRegressor

    name = job["table"]
    if name == "friedman1":
        X, y = friedman(20_000, 10)
    else:
        X, y = getattr(datasets, f"load_{name}")(return_X_y=True)
    regression = name in ("diabetes", "friedman1")
    folds = (KFold if regression else StratifiedKFold)(5, shuffle=True, random_state=0)
    scores, predictions = [], []
    for train, test in folds.split(X, y):
        model = (TesselRegressor if regression else TesselClassifier)(n_jobs=1)
        model.fit(X[train], y[train])
        if regression:
            p = model.predict(X[test])
            scores.append(float(np.sqrt(mean_squared_error(y[test], p))))
        else:
            p = model.predict_proba(X[test])
            scores.append(float(log_loss(y[test], p, labels=model.classes_)))
        predictions.append(np.asarray(p, dtype=np.float64).ravel())
    flat = np.concatenate(predictions)
    return {"mean": float(np.mean(scores)), "sd": float(np.std(scores, ddof=1)),
            "metric": "RMSE" if regression else "log-loss", "bits": flat.view(np.uint64).tolist()}


def run_accuracy(args, tessels):
    rows = []
    for table in ACCURACY_TABLES:
        results = {lib: run({"kind": "accuracy", "lib": lib, "threads": 1, "table": table},
                            args.before) for lib in tessels}
        if any(r is None for r in results.values()):
            continue
        after = results["tessel"]["bits"]
        for lib, r in results.items():
            moved = sum(a != b for a, b in zip(r["bits"], after)) / len(after)
            rows.append({"section": "accuracy", "library": lib, "n": table, "d": r["metric"],
                         "cores": 1, "rounds": "", "value": r["mean"], "unit": r["metric"],
                         "spread": r["sd"], "check": moved})
        print(rows[-len(results):], flush=True)
    return rows


def run(job, before):
    env = dict(os.environ)
    if job["lib"] == "tessel-before":
        env["PYTHONPATH"] = before + os.pathsep + env.get("PYTHONPATH", "")
    cpus = ",".join(str(c) for c in range(job["threads"]))
    prefix = ["taskset", "-c", cpus] if shutil.which("taskset") else []
    done = subprocess.run([*prefix, sys.executable, __file__, "--worker", json.dumps(job)],
                          env=env, capture_output=True, text=True)
    lines = [ln for ln in done.stdout.splitlines() if ln.startswith("RESULT ")]
    if done.returncode != 0 or not lines:
        print(f"cell {job} failed:\n{done.stderr[-1500:]}", flush=True)
        return None
    return json.loads(lines[-1][len("RESULT "):])


def run_fit(args, tessels):
    rows = []
    for n in args.fit_sizes:
        rounds = FIT_ROUNDS.get(n, 20)
        for threads in (1, 2):
            times = {}
            for _ in range(args.repeats):
                for lib in [*tessels, "xgboost"]:
                    job = {"kind": "fit", "lib": lib, "n": n, "rounds": rounds, "threads": threads}
                    result = run(job, args.before)
                    if result:
                        times.setdefault(lib, []).append(result)
            for lib, results in times.items():
                seconds = [r["seconds"] for r in results]
                marginal = [(r["seconds"] - r["one_round"]) / (rounds - 1) for r in results]
                common = {"section": "fit", "library": lib, "n": n, "d": 30, "cores": threads,
                          "rounds": rounds, "spread": max(seconds) / min(seconds),
                          "check": results[0]["check"]}
                rows.append({**common, "value": 1e3 * statistics.median(seconds) / rounds,
                             "unit": "ms per tree"})
                rows.append({**common, "value": 1e3 * statistics.median(marginal),
                             "unit": "ms per further tree"})
                print(rows[-2:], flush=True)
    return rows


def run_predict(args, tessels):
    rows = []
    trees = {"tessel-before": 1000, "tessel": 1000, "xgboost": 100, "catboost": 1000}
    for lib in [*tessels, "xgboost", "catboost"]:
        result = run({"kind": "predict", "lib": lib, "threads": 1, "trees": trees[lib]},
                     args.before)
        if not result:
            continue
        for key in [str(r) for r in PREDICT_ROWS] + ["1000000"]:
            rows.append({"section": "predict", "library": lib, "n": int(key), "d": 10,
                         "cores": 1, "rounds": trees[lib], "value": 1e3 * result[key],
                         "unit": "ms per call"})
        print(rows[-4:], flush=True)
    return rows


def run_memory(args, tessels):
    rows = []
    for lib in [*tessels, "lightgbm", "xgboost"]:
        result = run({"kind": "memory", "lib": lib, "threads": 2}, args.before)
        if result:
            for key in ("peak_mib", "added_mib"):
                rows.append({"section": "memory", "library": lib, "n": MEMORY_ROWS, "d": 30,
                             "cores": 2, "rounds": MEMORY_ROUNDS, "value": result[key],
                             "unit": key})
            print(rows[-2:], flush=True)
    return rows


SMALL_CELLS = ([{"data": "diabetes"}, {"data": "breast_cancer"}]
               + [{"data": "friedman1", "n": n, "d": d} for d in (10, 30)
                  for n in (442, 1000, 5000)])
SMALL_LIBS = ("tessel-plain", "tessel-geometry", "tessel-norefit")


def run_small(args, tessels):
    peers_script = Path(__file__).resolve().parent / "tessel_vs_peers.py"
    rows = []
    for threads in (1, 2):
        cpus = ",".join(str(c) for c in range(threads))
        prefix = ["taskset", "-c", cpus] if shutil.which("taskset") else []
        for cell in SMALL_CELLS:
            job = dict(cell, threads=threads, rounds=100, repeats=3, libs=list(SMALL_LIBS))
            times = {}
            for _ in range(2):
                for version in tessels:
                    env = dict(os.environ)
                    if version == "tessel-before":
                        env["PYTHONPATH"] = args.before + os.pathsep + env.get("PYTHONPATH", "")
                    done = subprocess.run([*prefix, sys.executable, str(peers_script), "--worker",
                                           json.dumps(job)], env=env, capture_output=True,
                                          text=True)
                    lines = [ln for ln in done.stdout.splitlines() if ln.startswith("RESULT ")]
                    if done.returncode != 0 or not lines:
                        print(f"cell {job} failed:\n{done.stderr[-1500:]}", flush=True)
                        continue
                    result = json.loads(lines[-1][len("RESULT "):])
                    for lib, entry in result["libs"].items():
                        times.setdefault((version, lib), []).extend(entry.get("all", []))
            label = cell["data"] + (f" {cell['n']} x {cell['d']}" if "n" in cell else "")
            for (version, lib), seconds in times.items():
                rows.append({"section": "small", "library": version, "n": label, "d": lib,
                             "cores": threads, "rounds": 100,
                             "value": 1e3 * statistics.median(seconds) / 100,
                             "unit": "ms per tree", "spread": max(seconds) / min(seconds),
                             "check": ""})
            print(rows[-len(times):], flush=True)
    return rows


def markdown(rows, load_at_start, args):
    lines = report_header(
        "Speed at scale: before and after",
        f"Generated by `bench/speed_at_scale.py --sections {','.join(args.sections)}` "
        f"with {args.repeats} interleaved repeats (median); every cell a fresh pinned process.",
        load_at_start)
    libs = lambda section: list(dict.fromkeys(r["library"] for r in rows  # noqa: E731
                                              if r["section"] == section))
    fit = [r for r in rows if r["section"] == "fit"]
    if fit:
        names = libs("fit")
        lines += ["## Plain path, ms per tree (make_friedman1, 30 columns)\n",
                  "Per tree: a whole fit over its rounds. Per further tree: the fit less a "
                  "one-round fit, over the rounds less one (the trees without the fit's fixed "
                  "costs: checks, binning, the end of the fit).\n",
                  *table_head(["rows", "cores", "rounds", "figure", *names,
                               "max/min of repeats"], left=4)]
        for n in sorted({r["n"] for r in fit}):
            for cores in (1, 2):
                for unit in ("ms per tree", "ms per further tree"):
                    cell = {r["library"]: r for r in fit
                            if r["n"] == n and r["cores"] == cores and r["unit"] == unit}
                    if not cell:
                        continue
                    values = [f"{cell[lib]['value']:.2f}" if lib in cell else "-" for lib in names]
                    spread = max(r["spread"] for r in cell.values())
                    rounds = next(iter(cell.values()))["rounds"]
                    lines.append(f"| {n:,} | {cores} | {rounds} | {unit[3:]} | "
                                 + " | ".join(values) + f" | {spread:.2f} |")
        lines.append("")
    predict = [r for r in rows if r["section"] == "predict"]
    if predict:
        names = libs("predict")
        lines += ["## Prediction of a default model, ms per call, 1 core\n",
                  *table_head(["rows", *names])]
        trees = {r["library"]: r["rounds"] for r in predict}
        lines.append("| (trees) | " + " | ".join(str(trees[lib]) for lib in names) + " |")
        for n in [*PREDICT_ROWS, 1_000_000]:
            cell = {r["library"]: r["value"] for r in predict if r["n"] == n}
            lines.append(f"| {n:,} | " + " | ".join(f"{cell.get(lib, float('nan')):.3f}"
                                                     for lib in names) + " |")
        lines.append("")
    accuracy = [r for r in rows if r["section"] == "accuracy"]
    if accuracy:
        names = libs("accuracy")
        lines += ["## Accuracy of the defaults, 5-fold cross-validation (mean, sd)\n",
                  "Moved: the share of held-out predictions of the first library whose bits "
                  "differ from the last's.\n",
                  *table_head(["table", "metric", *names, "moved"], left=2)]
        for table in dict.fromkeys(r["n"] for r in accuracy):
            cell = {r["library"]: r for r in accuracy if r["n"] == table}
            first = cell[names[0]]
            lines.append(f"| {table} | {first['unit']} | "
                         + " | ".join(f"{cell[lib]['value']:.4f} ({cell[lib]['spread']:.4f})"
                                      for lib in names)
                         + f" | {100 * first['check']:.1f} % |")
        lines.append("")
    small = [r for r in rows if r["section"] == "small"]
    if small:
        names = libs("small")
        lines += ["## The speed grid's cells of at most 5 000 rows, ms per tree\n",
                  "Matched setting, 100 rounds; median of 6 fits in two alternating processes "
                  "per version.\n",
                  *table_head(["cell", "variant", "cores", *names, "after / before",
                               "max/min of repeats"], left=3)]
        for cores in (1, 2):
            for cell in dict.fromkeys(r["n"] for r in small):
                for variant in SMALL_LIBS:
                    got = {r["library"]: r for r in small if r["n"] == cell
                           and r["d"] == variant and r["cores"] == cores}
                    if not got:
                        continue
                    values = [f"{got[lib]['value']:.3f}" if lib in got else "-" for lib in names]
                    ratio = (f"{got['tessel']['value'] / got['tessel-before']['value']:.2f}"
                             if len(got) == 2 else "-")
                    spread = max(r["spread"] for r in got.values())
                    lines.append(f"| {cell} | {variant[7:]} | {cores} | " + " | ".join(values)
                                 + f" | {ratio} | {spread:.2f} |")
        lines.append("")
    memory = [r for r in rows if r["section"] == "memory"]
    if memory:
        names = libs("memory")
        lines += [f"## Peak memory of a default fit at {MEMORY_ROWS:,} x 30 ({MEMORY_ROUNDS} "
                  "rounds, 2 cores), MiB\n", *table_head(["", *names])]
        for key, title in (("peak_mib", "peak resident"), ("added_mib", "added by the fit")):
            cell = {r["library"]: r["value"] for r in memory if r["unit"] == key}
            lines.append(f"| {title} | " + " | ".join(f"{cell[lib]:.0f}" for lib in names) + " |")
        lines.append("")
    return lines


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", help="directory holding the 'before' tessel package")
    parser.add_argument("--sections", default="fit,predict,accuracy,memory")
    parser.add_argument("--fit-sizes", default="100000,1000000")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--out", default=str(Path(__file__).resolve().parent / "results"))
    parser.add_argument("--worker")
    args = parser.parse_args(argv)
    if args.worker:
        print("RESULT " + json.dumps(worker(json.loads(args.worker))), flush=True)
        return
    args.sections = args.sections.split(",")
    args.fit_sizes = [int(n) for n in args.fit_sizes.split(",")]
    tessels = (["tessel-before"] if args.before else []) + ["tessel"]
    load_at_start = load_average()
    rows = []
    runners = (("fit", run_fit), ("small", run_small), ("predict", run_predict),
               ("accuracy", run_accuracy), ("memory", run_memory))
    for section, runner in runners:
        if section in args.sections:
            rows += runner(args, tessels)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    write_csv(out / "speed_at_scale.csv", rows,
              ["section", "library", "n", "d", "cores", "rounds", "value", "unit", "spread",
               "check"])
    print(write_markdown(out / "speed_at_scale.md", markdown(rows, load_at_start, args)))


if __name__ == "__main__":
    main(sys.argv[1:])
