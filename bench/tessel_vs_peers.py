"""Tessel against scikit-learn's HistGradientBoosting, LightGBM, XGBoost and CatBoost.

Eight sections, side by side in one run; every result is also given as a ratio
Tessel / peer (cluster: cluster / one process). An eighth, suite, runs only when
asked for (--sections suite).

speed     Fit time only, on scikit-learn's bundled data and on make_friedman1 at
          n x d from --sizes x --dims, in the matched setting. Each cell runs in its
          own process pinned with taskset to 1 core and to 2 cores, the peers' thread
          settings set to match. Per library: one warm-up fit, then --repeats fits
          interleaved across the libraries, median. Reported as milliseconds per tree;
          the plain path also as nanoseconds per row x feature x histogram pass
          (three passes per round, one per level of a depth-3 tree, so the figure
          includes the fit's non-histogram work).
accuracy  Repeated 5-fold cross-validation with the same folds for every library:
          RMSE for regression, log-loss and accuracy for classification, mean and sd,
          and wins/ties/losses of Tessel's default geometry path against each peer.
stages    Where a default geometry fit spends its time: the C++ program
          boosting_fit_bench records one fit under perf, and every sample is charged
          to the outermost engine step on its call stack.
memory    Peak resident memory of the first resampling of a geometry fit at 10^5 and
          10^6 rows, against the input's size.
cluster   Tessel on a local Dask cluster of 2 worker processes (bench/cluster_bench.py):
          scoring 10 000 000 rows and a 24-candidate x 5-fold search, each against
          one process; writes cluster.md and cluster.csv. Needs tessel[dask].
missing   Missing values: the bundled data sets with 0 %, 10 % and 30 % of their cells
          removed at random (seeded; the same holes for every library), each library
          with its defaults and its own handling of NaN, the same repeated 5-fold CV
          as accuracy. Writes missing_values.md and missing_values.csv.
explain   Explanations (bench/explain_bench.py): contributions for 10 000 rows of a
          default model against LightGBM's pred_contrib and XGBoost's pred_contribs on
          models with as many trees, the importance given to pure-noise columns, and
          the README's bar chart of mean |contribution|. Writes explain.md,
          explain.csv, explain_importance.csv and explain_mean_abs_contrib.png.
objectives
          Quantile, Poisson and gamma objectives on real targets of the suite
          (bench/objectives_bench.py): pinball loss and coverage at quantiles 0.1, 0.5
          and 0.9, and Poisson and gamma deviance, against HistGradientBoosting and
          LightGBM with the same objective, 5-fold CV. Writes objectives.md and
          objectives.csv.
categorical  Categorical columns (bench/categorical_bench.py): suite tables with text
          columns given natively (each library's own categorical support), one-hot
          and as ordinal codes, every library with its defaults, repeated 5-fold CV
          error side by side. Writes categorical.md and categorical.csv.
suite     Learning curves on a broad set of real tables (bench/real_suite.py, run in
          a process of its own): a grid of Tessel settings against today's defaults
          and the peers' defaults at 100, 300 and 1 000 training rows, and on large
          tables too at 3 000, 10 000 and 30 000 when --suite-sizes asks; summaries for
          the choosing half of the tables (A), the confirming half (B) and all.
          --suite-sets, --suite-sizes, --suite-draws, --suite-settings, --suite-half
          and --suite-from change it. Long: hours for the whole grid, minutes with
          --quick. Writes suite.md, suite_runs.csv and suite_cells.csv.

Settings. Matched: the same rounds for everyone (--rounds), learning rate 0.2, depth
3, 8 leaves, minimum leaf 5, 64 bins, no L2, no early stopping; LightGBM with
extra_trees to match Tessel's one random threshold per feature. Defaults: each
library's own. Tessel runs four ways: the plain path (d_geom_threshold = d; two-class
and regression only), the default geometry path, the geometry path without refits
(refit_interval = 0), and "geometry off": the geometry path keeping every real row
and adding none (reduce_ratio 1, no noise estimate, no expansion, no refits).

Before a library is timed, its fit must pass a floor on held-out rows (regression:
RMSE below 0.95 x the sd of the targets; classification: accuracy above the majority
share plus half the rest); one that fails is reported and left out.

Output in --out (default bench/results, or bench/results/quick with --quick):
results.md, speed.csv, accuracy.csv, stages.csv, memory.csv, missing_values.md,
missing_values.csv, accuracy_vs_time.png and fit_time_vs_n.png.

Run: make bench (full grid), make bench BENCH_ARGS=--quick,
make bench BENCH_ARGS="--sections suite --quick", or
.venv/bin/python bench/tessel_vs_peers.py --help
"""

import argparse
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import threadpoolctl
from common import (DISCRETE_TABLES, LABELS, PEER_MODULES, PEERS, ROOT, TESSEL_VARIANTS,
                    ProgressBar, applies, load_average, load_data, make_model, missing_peers,
                    pyplot, report_header, save_figure, table_head, timed, write_csv,
                    write_markdown)

SPEED_LIBS = ("tessel-plain", "tessel-geometry", "tessel-norefit") + PEERS
TITLE = "Tessel against the usual gradient-boosting libraries"
# Repeats whose slowest is more than this multiple of the fastest are flagged.
UNSTEADY_SPREAD = 2.0


# ---------------------------------------------------------------- models


def scores(model, X, y, task):
    """{'rmse'} or {'logloss', 'accuracy'} of a fitted model on (X, y)."""
    if task == "regression":
        return {"rmse": float(np.sqrt(np.mean((model.predict(X) - y) ** 2)))}
    from sklearn.metrics import accuracy_score, log_loss

    proba = model.predict_proba(X)
    return {
        "logloss": float(log_loss(y, proba, labels=model.classes_)),
        "accuracy": float(accuracy_score(y, model.predict(X))),
    }


def floor_failure(result, y_reference, task):
    """Text of a failed sanity floor, or None."""
    if task == "regression":
        limit = 0.95 * float(np.std(y_reference))
        if not result["rmse"] < limit:
            return f"RMSE {result['rmse']:.3g} not below 0.95 x sd = {limit:.3g}"
        return None
    majority = float(np.max(np.bincount(y_reference.astype(int)))) / len(y_reference)
    limit = majority + 0.5 * (1.0 - majority)
    if not result["accuracy"] > limit:
        return f"accuracy {result['accuracy']:.3f} not above {limit:.3f}"
    return None


def run_worker(job, prefix=(), env=None):
    """(result, "") of `job` run by a fresh process of this script, started after
    `prefix` (a taskset pinning); (None, the end of its error output) when it fails."""
    command = [*prefix, sys.executable, str(Path(__file__).resolve()), "--worker",
               json.dumps(job)]
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    lines = [ln for ln in done.stdout.splitlines() if ln.startswith("RESULT ")]
    if done.returncode != 0 or not lines:
        return None, done.stderr[-2000:]
    return json.loads(lines[-1][len("RESULT "):]), ""


# ---------------------------------------------------------------- speed


def speed_cells(args):
    cells = [{"data": "diabetes"}, {"data": "breast_cancer"}]
    cells += [{"data": "friedman1", "n": n, "d": d} for d in args.dims for n in args.sizes]
    return cells


def speed_worker(job):
    """Runs in a pinned process: times every library on one cell, returns a dict."""
    X, y, task = load_data(job["data"], job.get("n"), job.get("d"))
    n, d = X.shape
    threads, rounds, repeats = job["threads"], job["rounds"], job["repeats"]
    if job["data"] == "friedman1":
        X_check, y_check, _ = load_data("friedman1", 2000, d, seed=1)
        X_fit, y_fit = X, y
    else:
        from sklearn.model_selection import train_test_split

        X_fit, X_check, y_fit, y_check = train_test_split(X, y, test_size=0.25, random_state=0)
    out = {"libs": {}, "n": n, "d": d, "task": task}
    libs = [lib for lib in job["libs"] if applies(lib, task)]
    ready = []
    for lib in libs:
        try:
            model = make_model(lib, task, "matched", rounds, threads, d)
            model.fit(X_fit, y_fit)  # the check fit doubles as the warm-up
            failure = floor_failure(scores(model, X_check, y_check, task), y_check, task)
            if job["data"] != "friedman1":
                make_model(lib, task, "matched", rounds, threads, d).fit(X, y)
        except Exception as error:  # a peer's failure is a finding, not a crash
            failure = f"{type(error).__name__}: {error}"
        if failure:
            out["libs"][lib] = {"error": failure}
        else:
            ready.append(lib)
    times = {lib: [] for lib in ready}
    for _ in range(repeats):
        for lib in ready:
            model = make_model(lib, task, "matched", rounds, threads, d)
            times[lib].append(timed(lambda: model.fit(X, y))[1])
    for lib in ready:
        median = statistics.median(times[lib])
        entry = {"seconds": median, "all": times[lib], "ms_per_tree": 1e3 * median / rounds,
                 "spread": max(times[lib]) / min(times[lib])}
        if lib == "tessel-plain":
            entry["ns_per_cell_pass"] = 1e9 * median / (rounds * n * d * 3)
        out["libs"][lib] = entry
    return out


def run_speed(args, libs):
    taskset = shutil.which("taskset")
    if taskset is None:
        print("taskset not found: speed cells run unpinned.")
    cells = speed_cells(args)
    bar = ProgressBar(len(cells) * len(args.cores), "speed")
    rows = []
    for cores in args.cores:
        cpus = ",".join(str(c) for c in range(cores))
        env = dict(os.environ)
        for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
            env[var] = str(cores)
        for cell in cells:
            job = dict(cell, threads=cores, rounds=args.rounds, repeats=args.repeats,
                        libs=[lib for lib in SPEED_LIBS if lib in libs])
            size = f" n={cell['n']} d={cell['d']}" if "n" in cell else ""
            label = f"{cell['data']}{size}, {cores} core(s)"
            bar.step(f"now: {label}", count=0)
            result, failure = run_worker(job, [taskset, "-c", cpus] if taskset else [], env)
            if result is None:
                print(f"\nspeed cell {label} failed:\n{failure}")
                bar.step(label)
                continue
            for lib, entry in result["libs"].items():
                rows.append({"data": cell["data"], "n": result["n"], "d": result["d"],
                             "cores": cores, "library": lib, **{k: v for k, v in entry.items()
                                                                if k != "all"}})
            bar.step(label)
    return rows


def run_histogram_kernel(args):
    """Nanoseconds per row x feature of one root split search, from the C++ program
    partition_tree_bench pinned to one core; {} when it is not built."""
    program = Path(args.cpp_build) / "partition_tree_bench"
    if not program.exists():
        print(f"{program} not built: the histogram kernel is not measured.")
        return {}
    command = [str(program), "--benchmark_filter=BM_RootSplitSearch", "--benchmark_format=json"]
    if shutil.which("taskset"):
        command = ["taskset", "-c", "0"] + command
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        print(f"partition_tree_bench failed:\n{done.stderr[-2000:]}")
        return {}
    return {b["name"].split("/", 1)[1].replace("/", " x "): 1e9 * b["time_per_row_feature"]
            for b in json.loads(done.stdout)["benchmarks"] if "time_per_row_feature" in b}


# ---------------------------------------------------------------- memory


def memory_worker(job):
    """Runs in its own process: peak resident memory of the first resampling of a
    default geometry fit (one round) on friedman1 n x d, next to the input's size;
    with expand_ratio > 0 the resampling also draws and labels synthetic rows."""
    import resource

    from tessel import TesselRegressor

    X, y, _ = load_data("friedman1", job["n"], job["d"])
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    _, seconds = timed(lambda: TesselRegressor(n_rounds=1, expand_ratio=job["expand_ratio"])
                       .fit(X, y))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB on Linux
    return {"n": job["n"], "d": job["d"], "expand_ratio": job["expand_ratio"],
            "input_mb": X.nbytes / 2**20,
            "growth_mb": (peak - before) / 1024, "seconds": seconds}


def run_memory(args):
    rows = []
    for n in args.memory_sizes:
        for expand_ratio in (0.0, 0.5):
            print(f"memory: one-round default geometry fit, friedman1 n={n} d=10, "
                  f"expand_ratio={expand_ratio} ...", flush=True)
            job = {"kind": "memory", "n": n, "d": 10, "expand_ratio": expand_ratio}
            result, failure = run_worker(job)
            if result is None:
                print(f"memory run n={n} failed:\n{failure}")
                continue
            rows.append(result)
    return rows


def memory_markdown(rows):
    lines = ["\n## Memory of the geometry path\n",
             "Growth of the peak resident set during a one-round default geometry fit (the "
             "first resampling: geometry model, noise estimate, reduction, and with "
             "expand_ratio 0.5 the synthetic rows and their kNN labels) on friedman1 with "
             "10 columns. The noise estimate's distance scratch is at most 4 MiB and the kNN "
             "labels' at most 5 MiB at any n (pieces of at most 2 x 32 queries by 2 x 4096 "
             "rows, and 2 x 64 queries by at most 5000 reference rows); what remains grows "
             "with the rows themselves (copies of the data, whitened and binned rows, the "
             "synthetic rows).\n",
             *table_head(["n", "expand_ratio", "input MB", "growth MB", "growth ÷ input",
                          "fit s"], left=0)]
    for r in rows:
        lines.append(f"| {r['n']} | {r.get('expand_ratio', 0.0):g} | {r['input_mb']:.0f} | "
                     f"{r['growth_mb']:.0f} | {r['growth_mb'] / r['input_mb']:.1f} | "
                     f"{r['seconds']:.1f} |")
    return lines


def run_explain(args):
    import explain_bench

    return explain_bench.run(args.out, args.quick)


def run_objectives(args):
    import objectives_bench

    return objectives_bench.run(args.out, args.quick)


def run_categorical(args):
    import categorical_bench

    return categorical_bench.run(args.out, args.quick, args.cv_repeats)


def run_cluster(args):
    try:
        import cluster_bench
    except ImportError as error:  # tessel.dask's extra is not installed
        print(f"cluster section left out: {error}")
        return []
    return cluster_bench.run(args.out, args.quick)


# ---------------------------------------------------------------- cross-validation


def cv_folds(X, y, task, repeats):
    """The (train, test) rows of repeated 5-fold CV, stratified for classification; the
    same for every library."""
    from sklearn.model_selection import RepeatedKFold, RepeatedStratifiedKFold

    splitter = RepeatedKFold if task == "regression" else RepeatedStratifiedKFold
    return list(splitter(n_splits=5, n_repeats=repeats, random_state=0).split(X, y))


def cross_validate(plan, rounds, title):
    """One row per planned (row, setting, X, y, folds, label): the row with the
    library's scores per fold, its mean fit time and the error of a failing fold (a
    failure is reported, not raised: the run goes on). One thread each: the fit times
    stay comparable, and on a shared machine several spinning threads would only slow
    one another down."""
    bar = ProgressBar(sum(len(entry[4]) for entry in plan), title)
    rows = []
    with threadpoolctl.threadpool_limits(limits=1):
        for row, setting, X, y, folds, label in plan:
            task, lib = row["task"], row["library"]
            fold_scores, fit_seconds, error = [], [], None
            for train, test in folds:
                try:
                    model = make_model(lib, task, setting, rounds, 1, X.shape[1])
                    fit_seconds.append(timed(lambda: model.fit(X[train], y[train]))[1])
                    fold_scores.append(scores(model, X[test], y[test], task))
                except Exception as failure:
                    error = f"{type(failure).__name__}: {failure}"
                bar.step(label)
            rows.append(dict(row, n=X.shape[0], d=X.shape[1], folds=fold_scores, error=error,
                             fit_seconds=float(np.mean(fit_seconds)) if fit_seconds
                             else math.nan))
    return rows


def fold_means(rows):
    """The rows with the mean and sd over their folds of each metric, for the CSV files."""
    return [dict(r, **{f"{m}_{k}": f(vals) for m in ("rmse", "logloss", "accuracy")
                       for k, f in (("mean", np.mean), ("sd", np.std))
                       if (vals := [s[m] for s in r["folds"] if m in s])})
            for r in rows]


# ---------------------------------------------------------------- missing values

MISSING_DATASETS = ("diabetes", "breast_cancer", "wine")
MISSING_SHARES = (0.0, 0.1, 0.3)


def with_holes(X, share, seed):
    """X with each cell removed (set to NaN) with probability `share`, drawn from `seed`."""
    X = X.copy()
    X[np.random.default_rng(seed).random(X.shape) < share] = np.nan
    return X


def run_missing(args, libs):
    plan = []
    for data_index, name in enumerate(MISSING_DATASETS):
        X, y, task = load_data(name)
        folds = cv_folds(X, y, task, args.cv_repeats)
        for share_index, share in enumerate(MISSING_SHARES):
            X_share = with_holes(X, share, seed=1000 * data_index + share_index)
            for lib in ["tessel-geometry"] + list(PEERS):
                if lib in libs:
                    row = {"data": name, "task": task, "missing_share": share, "library": lib}
                    plan.append((row, "defaults", X_share, y, folds,
                                 f"{name} {share:.0%} {LABELS[lib]}"))
    return cross_validate(plan, args.rounds, "missing values")


def missing_markdown(rows, args):
    libs = [lib for lib in ["tessel-geometry"] + list(PEERS)
            if any(r["library"] == lib for r in rows)]
    lines = [f"\n## Missing values: {args.cv_repeats} × 5-fold cross-validation, defaults\n",
             "Cells removed at random (seeded, the same holes for every library); each "
             "library trains and predicts with NaN in its own way. RMSE for regression, "
             "log-loss for classification (accuracy in missing_values.csv), mean ± sd over "
             "the folds; in brackets Tessel ÷ the library (below 1: Tessel better).\n",
             *table_head(["data", "missing"] + [LABELS[lib] for lib in libs])]
    keyed = {(r["data"], r["missing_share"], r["library"]): r for r in rows}
    for name in MISSING_DATASETS:
        for share in MISSING_SHARES:
            cells = []
            tessel = keyed.get((name, share, "tessel-geometry"))
            for lib in libs:
                r = keyed.get((name, share, lib))
                if r is None or not r["folds"] or r["error"]:
                    cells.append(f"**{r['error']}**" if r and r["error"] else "")
                    continue
                metric = "rmse" if r["task"] == "regression" else "logloss"
                vals = [s[metric] for s in r["folds"]]
                cell = f"{np.mean(vals):.4g} ± {np.std(vals):.2g}"
                if lib != "tessel-geometry" and tessel and tessel["folds"]:
                    t = np.mean([s[metric] for s in tessel["folds"]])
                    cell += f" ({t / np.mean(vals):.2f})"
                cells.append(cell)
            lines.append(f"| {name} | {share:.0%} | " + " | ".join(cells) + " |")
    return lines


def write_missing(out, rows, args, header):
    write_csv(out / "missing_values.csv", fold_means(rows),
              ["data", "task", "n", "d", "missing_share", "library", "rmse_mean", "rmse_sd",
               "logloss_mean", "logloss_sd", "accuracy_mean", "accuracy_sd", "fit_seconds",
               "error"])
    lines = missing_markdown(rows, args)
    write_markdown(out / "missing_values.md", header + lines)
    return lines


# ---------------------------------------------------------------- accuracy


def accuracy_datasets(quick=False):
    bundled = [("diabetes", None, None), ("friedman1", 1000, 10), ("breast_cancer", None, None),
               ("wine", None, None)]
    discrete = [(name, None, None) for name in DISCRETE_TABLES]
    return bundled + (discrete[:2] if quick else discrete)


def run_accuracy(args, libs):
    plan = []
    for name, n, d in accuracy_datasets(args.quick):
        X, y, task = load_data(name, n, d)
        folds = cv_folds(X, y, task, args.cv_repeats)
        for setting in ("matched", "defaults"):
            # With defaults, Tessel runs its default path only.
            for lib in libs if setting == "matched" else ["tessel-geometry"] + list(PEERS):
                if lib in libs and applies(lib, task):
                    row = {"data": name, "task": task, "setting": setting, "library": lib}
                    plan.append((row, setting, X, y, folds, f"{name} {setting} {LABELS[lib]}"))
    rows = cross_validate(plan, args.rounds, "accuracy")
    for row, (_, _, _, y, _, _) in zip(rows, plan):
        if row["folds"] and not row["error"]:
            means = {m: float(np.mean([s[m] for s in row["folds"]])) for m in row["folds"][0]}
            row["error"] = floor_failure(means, y, row["task"])
    return rows


def wins_ties_losses(rows):
    """Tessel's default geometry path against each peer: per data set, setting and metric,
    a win or loss when the mean paired fold difference exceeds its standard error."""
    table = {}
    by_key = {(r["data"], r["setting"], r["library"]): r for r in rows if r["folds"]}
    for (data, setting, lib), peer in by_key.items():
        tessel = by_key.get((data, setting, "tessel-geometry"))
        if lib not in PEERS or tessel is None:
            continue
        for metric in tessel["folds"][0]:
            diff = np.array([t[metric] - p[metric] for t, p in zip(tessel["folds"], peer["folds"])])
            if metric == "accuracy":
                diff = -diff  # lower is better for every compared quantity
            se = float(np.std(diff, ddof=1) / np.sqrt(len(diff))) if len(diff) > 1 else 0.0
            key = (setting, lib)
            w, t, l = table.get(key, (0, 0, 0))
            if abs(diff.mean()) <= se:
                t += 1
            elif diff.mean() < 0:
                w += 1
            else:
                l += 1
            table[key] = (w, t, l)
    return table


# ---------------------------------------------------------------- stages

STAGES = [
    ("trees (split search)", ("tessel::TesselBase::grow_tree",)),
    ("geometry model fit/refit", ("zelm::Zelm::fit", "zelm::Zelm::refit", "run_per_partition")),
    ("noise estimate", ("estimate_noise_modulation",)),
    ("reduction", ("zelm::Zelm::reduce_indices", "zelm::reduce", "orthant_stratified")),
    ("expansion", ("zelm::Zelm::expand", "Expander::generate")),
    ("kNN labels", ("knn_assign_y",)),
    ("re-prediction of synthetic rows (and final training predictions)",
     ("predict_from_trees", "TesselBase::scores_from")),
    ("tree outputs of training and real rows",
     ("add_leaf_outputs", "add_tree_outputs", "PartitionTree::predict_into")),
    ("binning and rebinning",
     ("training_codes", "Binner::transform", "Binner::fit", "bin_features")),
    ("gradients", ("pseudo_residuals", "targets_from_values", "sanitize_residuals")),
    ("whitening of synthetic rows", ("zelm::Zelm::to_z",)),
]


FRAME = re.compile(r"^\s+[0-9a-f]+ (.+?)(?: \(inlined\))?$")


def stage_of(stack):
    """The stage of the outermost matching frame of a root-first stack, or None."""
    for frame in stack:
        for stage, patterns in STAGES:
            if any(p in frame for p in patterns):
                return stage
    return None


def run_stages(args):
    program = Path(args.cpp_build) / "boosting_fit_bench"
    perf = shutil.which("perf")
    if perf is None:
        print("perf not found (Debian package linux-perf): stage breakdown skipped.")
        return []
    if not program.exists():
        print(f"{program} not built (make bench-cpp-build): stage breakdown skipped.")
        return []
    rows = []
    for n, d, rounds in args.stage_sizes:
        with tempfile.TemporaryDirectory() as tmp:
            data = Path(tmp) / "perf.data"
            command = [perf, "record", "-q", "-F", "999", "--call-graph", "dwarf,16384",
                       "-o", str(data), "--"]
            if shutil.which("taskset"):
                command += ["taskset", "-c", "0"]
            command += [str(program), "--benchmark_filter=DefaultGeometryFit",
                        f"--profile_n={n}", f"--profile_d={d}", f"--profile_rounds={rounds}",
                        "--benchmark_format=json"]
            print(f"stages: recording a default geometry fit, friedman1 n={n} d={d}, "
                  f"{rounds} rounds, 1 core ...", flush=True)
            recorded = subprocess.run(command, capture_output=True, text=True)
            if recorded.returncode != 0:
                print(f"perf record failed:\n{recorded.stderr[-2000:]}")
                continue
            bench = json.loads(recorded.stdout)["benchmarks"][0]
            if bench.get("error_occurred"):
                print(f"stage fit failed its check: {bench.get('error_message')}")
                continue
            fit_ms = bench["real_time"]
            script = subprocess.run([perf, "script", "-i", str(data), "-F", "ip,sym"],
                                    capture_output=True, text=True)
            if script.returncode != 0:
                print(f"perf script failed:\n{script.stderr[-2000:]}")
                continue
        counts, total = {}, 0
        for block in script.stdout.split("\n\n"):
            # One sample: its call chain, one "address symbol" line per frame, leaf first.
            leaf_first = [m.group(1) for m in map(FRAME.match, block.splitlines()) if m]
            stack = leaf_first[::-1]
            # Samples of the harness (data, checks) are left out; pool workers are kept.
            if not any("fit_boosting" in f or "ThreadPool" in f for f in stack):
                continue
            stage = stage_of(stack) or "other (copies, allocation, bookkeeping)"
            counts[stage] = counts.get(stage, 0) + 1
            total += 1
        if total == 0:
            print(f"perf recorded no sample inside the fit:\n{script.stderr[-2000:]}")
            continue
        for stage, count in sorted(counts.items(), key=lambda kv: -kv[1]):
            rows.append({"n": n, "d": d, "rounds": rounds, "stage": stage, "samples": count,
                         "share": count / total, "ms": fit_ms * count / total,
                         "fit_ms": fit_ms})
    return rows


# ---------------------------------------------------------------- report



def fmt(x, digits=3):
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "–"
    return f"{x:.{digits}g}"


def speed_markdown(rows, args):
    lines = []
    cells = sorted({(r["data"], r["n"], r["d"]) for r in rows},
                   key=lambda c: (c[0] != "diabetes", c[0] != "breast_cancer", c[2], c[1]))
    libs = [lib for lib in SPEED_LIBS if any(r["library"] == lib for r in rows)]
    get = {(r["data"], r["n"], r["d"], r["cores"], r["library"]): r for r in rows}
    for cores in args.cores:
        lines += [f"\n### Milliseconds per tree, {cores} core(s), matched setting, "
                  f"{args.rounds} rounds (median of {args.repeats})\n",
                  *table_head(["data", "n", "d"] + [LABELS[lib] for lib in libs])]
        for data, n, d in cells:
            values = []
            for lib in libs:
                r = get.get((data, n, d, cores, lib))
                if r is None:
                    values.append("–")
                elif r.get("error"):
                    values.append("check failed")
                else:
                    busy = r.get("spread", 1.0) > UNSTEADY_SPREAD
                    values.append(fmt(r["ms_per_tree"]) + (" †" if busy else ""))
            lines.append(f"| {data} | {n} | {d} | " + " | ".join(values) + " |")
        ratio_cols = [("tessel-plain", "xgboost"), ("tessel-geometry", "xgboost"),
                      ("tessel-geometry", "tessel-plain"), ("tessel-norefit", "tessel-geometry"),
                      ("tessel-plain", "lightgbm"), ("tessel-plain", "sklearn-hgb"),
                      ("tessel-plain", "catboost"), ("tessel-geometry", "lightgbm"),
                      ("tessel-geometry", "sklearn-hgb"), ("tessel-geometry", "catboost")]
        short = {"tessel-plain": "plain", "tessel-geometry": "geometry",
                 "tessel-norefit": "no-refit", "xgboost": "XGB", "lightgbm": "LGBM",
                 "sklearn-hgb": "HGB", "catboost": "CatB"}
        lines += [f"\n### Fit-time ratios, {cores} core(s)\n",
                  *table_head(["data", "n", "d"]
                              + [f"{short[a]} ÷ {short[b]}" for a, b in ratio_cols]
                              + ["plain ns per row·feature·pass"])]
        for data, n, d in cells:
            values = []
            for a, b in ratio_cols:
                ra, rb = get.get((data, n, d, cores, a)), get.get((data, n, d, cores, b))
                ok = ra and rb and "seconds" in ra and "seconds" in rb
                values.append(fmt(ra["seconds"] / rb["seconds"]) if ok else "–")
            plain = get.get((data, n, d, cores, "tessel-plain"))
            values.append(fmt(plain.get("ns_per_cell_pass")) if plain else "–")
            lines.append(f"| {data} | {n} | {d} | " + " | ".join(values) + " |")
    if any(r.get("spread", 1.0) > UNSTEADY_SPREAD for r in rows):
        lines.append(f"\n† The slowest repeat took more than {UNSTEADY_SPREAD:g} × the fastest: "
                     "other work on the machine disturbed these timings.")
    failures = [r for r in rows if r.get("error")]
    for r in failures:
        lines.append(f"\n{LABELS[r['library']]} failed its check on {r['data']} n={r['n']} "
                     f"d={r['d']} ({r['cores']} core(s)), left out: {r['error']}")
    return lines


def aims_markdown(speed_rows, kernel):
    get = {(r["data"], r["n"], r["d"], r["library"]): r for r in speed_rows
           if r["cores"] == 1 and "seconds" in r}

    def ratio(a, b, pick):
        values = [(key, get[key]["seconds"] / get[(key[0], key[1], key[2], b)]["seconds"])
                  for key in get if key[3] == a and pick(key)
                  and (key[0], key[1], key[2], b) in get]
        return values

    def verdict(values, limit):
        if not values:
            return "not measured", "–"
        worst = max(v for _, v in values)
        shown = ", ".join(f"{k[0]} {k[1]}×{k[2]}: {v:.2f}" for k, v in values)
        return ("met" if worst <= limit else "not met"), shown

    aims = [
        ("plain path per tree ≤ 0.3 × XGBoost at n ≤ 1 000", 0.3,
         ratio("tessel-plain", "xgboost", lambda k: k[1] <= 1000)),
        ("plain path per tree ≤ 0.85 × XGBoost at 5 000 × 10", 0.85,
         ratio("tessel-plain", "xgboost", lambda k: k[0] == "friedman1" and k[1:3] == (5000, 10))),
        ("plain path per tree ≤ 1.5 × XGBoost at 100 000 × 30", 1.5,
         ratio("tessel-plain", "xgboost",
               lambda k: k[0] == "friedman1" and k[1:3] == (100000, 30))),
        ("default geometry fit ≤ 5 × XGBoost (same rounds) at n ≤ 5 000", 5.0,
         ratio("tessel-geometry", "xgboost", lambda k: k[1] <= 5000)),
        ("default geometry fit ≤ 2 × Tessel plain path at n ≥ 100 000", 2.0,
         ratio("tessel-geometry", "tessel-plain", lambda k: k[1] >= 100000)),
    ]
    lines = ["\n## Aims (one core)\n", *table_head(["aim", "verdict", "measured ratios"], left=3)]
    for text, limit, values in aims:
        status, shown = verdict(values, limit)
        lines.append(f"| {text} | {status} | {shown} |")
    cells = [r.get("ns_per_cell_pass") for r in speed_rows
             if r["cores"] == 1 and r["library"] == "tessel-plain" and r.get("ns_per_cell_pass")]
    if kernel:
        status = "met" if max(kernel.values()) <= 0.75 else "not met"
        shown = ", ".join(f"{size}: {ns:.2f} ns" for size, ns in kernel.items())
        lines.append(f"| histogram ≤ 0.75 ns per row × feature × pass | {status} | "
                     f"root split search alone: {shown} |")
    if cells:
        lines.append(f"| (whole plain fit per row × feature × pass, for scale) | – | "
                     f"{min(cells):.2f}–{max(cells):.2f} ns |")
    return lines


def accuracy_markdown(rows, args, wtl):
    lines = [f"\n## Accuracy: {args.cv_repeats} × 5-fold cross-validation, same folds for "
             "every library\n",
             "Ratios are Tessel's default geometry path ÷ the library in the same setting "
             "(below 1 is better for RMSE and log-loss). Fit time: the mean per fold, one "
             "thread per library.\n"]
    keyed = {(r["data"], r["setting"], r["library"]): r for r in rows}
    from tessel import _params

    defaults = (f"each library's own defaults; Tessel: 1000 rounds; the regressor at learning "
                f"rate {_params.AUTO_LEARNING_RATE} with the geometry path below "
                f"{_params.REGRESSOR_GEOMETRY_BELOW_ROWS:,} training rows; the classifier at "
                f"{_params.AUTO_LEARNING_RATE} with two classes and fewer than "
                f"{_params.SMALL_CLASSIFIER_ROWS} training rows, else "
                f"{_params.CLASSIFIER_LEARNING_RATE}, with the geometry path at any size")
    for setting in ("matched", "defaults"):
        note = (f"same {args.rounds} rounds, learning rate 0.2, depth 3; Tessel's geometry "
                "path at any size" if setting == "matched" else defaults)
        lines += [f"\n### Setting: {setting} ({note})\n",
                  *table_head(["data", "library", "RMSE", "log-loss", "accuracy", "fit s",
                               "ratio"], left=2)]
        for r in (r for r in rows if r["setting"] == setting):
            cols = []
            for metric in ("rmse", "logloss", "accuracy"):
                vals = [s[metric] for s in r["folds"] if metric in s]
                cols.append(f"{np.mean(vals):.4g} ± {np.std(vals):.2g}" if vals else "")
            tessel = keyed.get((r["data"], setting, "tessel-geometry"))
            ratio = ""
            if tessel and tessel["folds"] and r["folds"] and r["library"] in PEERS:
                metric = "rmse" if r["task"] == "regression" else "logloss"
                t = np.mean([s[metric] for s in tessel["folds"]])
                p = np.mean([s[metric] for s in r["folds"]])
                ratio = f"{metric} {t / p:.3f}"
            status = f" (**{r['error']}**)" if r.get("error") else ""
            lines.append(f"| {r['data']} | {LABELS[r['library']]}{status} | " + " | ".join(cols)
                         + f" | {fmt(r['fit_seconds'])} | {ratio} |")
    lines += ["\n### Wins / ties / losses of Tessel's default geometry path\n",
              "Per data set and metric (RMSE; log-loss and accuracy): a win or a loss when the "
              "mean paired fold difference exceeds its standard error, else a tie.\n",
              *table_head(["setting", "peer", "wins", "ties", "losses"], left=2)]
    for (setting, lib), (w, t, l) in sorted(wtl.items()):
        lines.append(f"| {setting} | {LABELS[lib]} | {w} | {t} | {l} |")
    return lines


def stages_markdown(rows):
    lines = ["\n## Stage breakdown of a default geometry fit (perf, one core)\n",
             "Every perf sample is charged to the outermost engine step on its call stack; "
             "milliseconds are the share times the fit's wall time.\n"]
    for key in sorted({(r["n"], r["d"], r["rounds"]) for r in rows}):
        part = [r for r in rows if (r["n"], r["d"], r["rounds"]) == key]
        lines += [f"\n### friedman1 n={key[0]} d={key[1]}, {key[2]} rounds, fit "
                  f"{part[0]['fit_ms']:.0f} ms\n", *table_head(["stage", "share", "ms"])]
        for r in part:
            lines.append(f"| {r['stage']} | {100 * r['share']:.1f}% | {r['ms']:.1f} |")
    return lines


def plots(out, speed_rows, accuracy_rows):
    plt = pyplot()
    if plt is None:
        print("matplotlib not installed: plots skipped.")
        return []
    made = []
    colors = {lib: f"C{i}" for i, lib in enumerate(TESSEL_VARIANTS + PEERS)}
    if accuracy_rows:
        datasets = list(dict.fromkeys(r["data"] for r in accuracy_rows))
        fig, axes = plt.subplots(1, len(datasets), figsize=(4 * len(datasets) + 2.5, 4))
        axes = np.atleast_1d(axes)
        for ax, data in zip(axes, datasets):
            part = [r for r in accuracy_rows if r["data"] == data and r["folds"]]
            metric = "rmse" if part and part[0]["task"] == "regression" else "accuracy"
            for r in part:
                value = np.mean([s[metric] for s in r["folds"]])
                ax.scatter(r["fit_seconds"], value, color=colors[r["library"]],
                           marker="o" if r["setting"] == "matched" else "s",
                           label=f"{LABELS[r['library']]}, {r['setting']}")
            ax.set_xscale("log")
            ax.set_xlabel("mean fit time per fold (s)")
            ax.set_ylabel("RMSE (lower is better)" if metric == "rmse"
                          else "accuracy (higher is better)")
            ax.set_title(data)
        made.append(save_figure(plt, fig, axes, 2.4 / (4 * len(datasets) + 2.5),
                                out / "accuracy_vs_time.png"))
    friedman = [r for r in speed_rows if r["data"] == "friedman1" and "seconds" in r]
    if friedman:
        dims = sorted({r["d"] for r in friedman})
        fig, axes = plt.subplots(1, len(dims), figsize=(5.5 * len(dims) + 3, 4.5))
        axes = np.atleast_1d(axes)
        for ax, d in zip(axes, dims):
            for lib in SPEED_LIBS:
                for cores, style in ((1, "-"), (2, "--")):
                    pts = sorted((r["n"], r["seconds"]) for r in friedman
                                 if r["d"] == d and r["library"] == lib and r["cores"] == cores)
                    if pts:
                        ax.plot(*zip(*pts), style, marker="o", color=colors[lib],
                                label=f"{LABELS[lib]}, {cores} core(s)")
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_xlabel("rows n")
            ax.set_ylabel("fit time (s), median")
            ax.set_title(f"make_friedman1, d = {d}, matched setting")
        made.append(save_figure(plt, fig, axes, 3 / (5.5 * len(dims) + 3),
                                out / "fit_time_vs_n.png"))
    return made


# ---------------------------------------------------------------- main


def run_suite(args, suite_args):
    """The suite section: bench/real_suite.py in a process of its own, writing to the
    same folder; it takes the --suite-* options."""
    command = [sys.executable, str(Path(__file__).resolve().parent / "real_suite.py"),
               "--out", str(args.out), *(["--quick"] if args.quick else []), *suite_args]
    if subprocess.run(command).returncode != 0:
        print("suite section failed: its output is above.")


def parse_args(argv):
    """(args, the options left to the suite section)."""
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="The suite section also takes the --suite-* options of bench/real_suite.py "
               "(see its --help).")
    ints = lambda text: [int(v) for v in text.split(",") if v]  # noqa: E731
    parser.add_argument("--quick", action="store_true",
                        help="a few minutes: small grid, 3 repeats, one CV repetition")
    parser.add_argument("--sizes", type=ints, help="rows of the friedman1 speed grid")
    parser.add_argument("--dims", type=ints, help="columns of the friedman1 speed grid")
    parser.add_argument("--cores", type=ints, help="core counts to pin to (default 1,2)")
    parser.add_argument("--repeats", type=int, help="timed fits per library and cell")
    parser.add_argument("--rounds", type=int, default=100, help="rounds of the matched setting")
    parser.add_argument("--cv-repeats", type=int, help="repetitions of 5-fold CV")
    parser.add_argument("--sections",
                        default="speed,accuracy,stages,memory,cluster,missing,explain,"
                                "objectives,categorical")
    parser.add_argument("--cpp-build", default=str(ROOT / "build" / "bench"),
                        help="build directory of the C++ benchmark programs")
    parser.add_argument("--out", type=Path)
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args, suite_args = parser.parse_known_args(argv)
    args.sections = set(args.sections.split(","))
    if suite_args and "suite" not in args.sections:
        parser.error(f"unrecognized arguments: {' '.join(suite_args)}")
    quick = args.quick
    args.sizes = args.sizes or ([1000, 5000] if quick else [442, 1000, 5000, 20000, 100000])
    args.dims = args.dims or ([10] if quick else [10, 30])
    args.cores = args.cores or [1, 2]
    args.repeats = args.repeats or (3 if quick else 5)
    args.cv_repeats = args.cv_repeats or (1 if quick else 3)
    args.stage_sizes = [(1000, 10, 1000)] if quick else [(1000, 10, 1000), (20000, 10, 200)]
    args.memory_sizes = [100000] if quick else [100000, 1000000]
    args.out = args.out or ROOT / "bench" / "results" / ("quick" if quick else "")
    return args, suite_args


def main(argv):
    args, suite_args = parse_args(argv)
    if args.worker:
        job = json.loads(args.worker)
        worker = memory_worker if job.get("kind") == "memory" else speed_worker
        print("RESULT " + json.dumps(worker(job)))
        return
    start = time.perf_counter()
    load_at_start = load_average()
    absent = missing_peers()
    for lib in absent:
        print(f"{LABELS[lib]} is not installed (pip install {PEER_MODULES[lib]}): left out.")
    libs = [lib for lib in TESSEL_VARIANTS + PEERS if lib not in absent]
    args.out.mkdir(parents=True, exist_ok=True)

    speed_rows = run_speed(args, libs) if "speed" in args.sections else []
    kernel = run_histogram_kernel(args) if "speed" in args.sections else {}
    accuracy_rows = run_accuracy(args, libs) if "accuracy" in args.sections else []
    stage_rows = run_stages(args) if "stages" in args.sections else []
    memory_rows = run_memory(args) if "memory" in args.sections else []
    cluster_lines = run_cluster(args) if "cluster" in args.sections else []
    missing_rows = run_missing(args, libs) if "missing" in args.sections else []
    explain_lines = run_explain(args) if "explain" in args.sections else []
    objective_rows = run_objectives(args) if "objectives" in args.sections else []
    categorical_lines = run_categorical(args) if "categorical" in args.sections else []
    header = report_header(TITLE, f"Generated by `bench/tessel_vs_peers.py {' '.join(argv)}`.",
                           load_at_start)
    if "suite" in args.sections:
        run_suite(args, suite_args)
    missing_lines = write_missing(args.out, missing_rows, args, header) if missing_rows else []
    if not args.sections & {"speed", "accuracy", "stages", "memory"}:
        if missing_lines:
            print("\n".join(missing_lines))
            print(f"missing values written to {args.out}")
        if explain_lines:
            print(f"explanations written to {args.out}")
        if objective_rows:
            print(f"objectives written to {args.out}")
        if categorical_lines:
            print("\n".join(categorical_lines))
            print(f"categorical columns written to {args.out}")
        return  # the other sections' files stay as they are

    write_csv(args.out / "speed.csv", speed_rows,
              ["data", "n", "d", "cores", "library", "seconds", "ms_per_tree",
               "ns_per_cell_pass", "spread", "error"])
    write_csv(args.out / "accuracy.csv", fold_means(accuracy_rows),
              ["data", "task", "n", "d", "setting", "library", "rmse_mean", "rmse_sd",
               "logloss_mean", "logloss_sd", "accuracy_mean", "accuracy_sd", "fit_seconds",
               "error"])
    write_csv(args.out / "stages.csv", stage_rows,
              ["n", "d", "rounds", "stage", "samples", "share", "ms", "fit_ms"])
    write_csv(args.out / "memory.csv", memory_rows,
              ["n", "d", "expand_ratio", "input_mb", "growth_mb", "seconds"])
    made = plots(args.out, speed_rows, accuracy_rows)

    lines = report_header(TITLE, f"Generated by `bench/tessel_vs_peers.py"
                          f"{' --quick' if args.quick else ''}` in "
                          f"{time.perf_counter() - start:.0f} s.", load_at_start)
    if absent:
        lines.append("Not installed, left out: " + ", ".join(LABELS[p] for p in absent) + ".\n")
    if speed_rows:
        lines += ["\n## Speed (fit time only)\n",
                  "Each cell runs pinned to the given cores; Tessel gets as many threads "
                  "(n_jobs) as the peers."]
        lines += speed_markdown(speed_rows, args)
        lines += aims_markdown(speed_rows, kernel)
    if accuracy_rows:
        lines += accuracy_markdown(accuracy_rows, args, wins_ties_losses(accuracy_rows))
    if stage_rows:
        lines += stages_markdown(stage_rows)
    if memory_rows:
        lines += memory_markdown(memory_rows)
    lines += cluster_lines
    lines += missing_lines
    lines += explain_lines
    if made:
        lines += ["\n## Plots\n"] + [f"![{p.stem}]({p.name})" for p in made]
    print(write_markdown(args.out / "results.md", lines))
    print(f"written to {args.out}")


if __name__ == "__main__":
    main(sys.argv[1:])
