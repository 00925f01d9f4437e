"""Tessel on a local Dask cluster of two worker processes against one process.

scoring  tessel.dask.predict on 10 000 000 rows x 10 columns, generated block by
         block by dask (40 blocks of 250 000 rows): on the cluster, and in this
         process with Dask's synchronous scheduler on the same graph. Rows per second.
search   GridSearchCV over 24 candidates x 5 folds on friedman1: through
         tessel.dask.SEARCH_BACKEND on the cluster, and with n_jobs=1 here.

training  DaskTesselRegressor.fit on 1 000 000 rows x 30 columns that stay in the
         workers' partitions, against lightgbm.dask and xgboost.dask (those installed),
         100 rounds of depth 6 each, one fresh cluster per library: fit seconds, peak
         resident memory per worker and the RMSE on 100 000 held-out rows. Tessel's
         model is first checked against its fit on 3 workers, bit for bit.

Scoring and search compare the cluster's result with the local one bit for bit before
they report a time. The machine is shared: the load average is reported with the results.

Run as the cluster section of bench/tessel_vs_peers.py (make bench), or alone:
.venv/bin/python bench/cluster_bench.py [--quick] [--out DIR]
"""

import argparse
import importlib
import sys
from pathlib import Path

from common import ROOT, load_average, table_head, timed, write_csv, write_markdown

SCORING_ROWS = 10_000_000
SCORING_COLUMNS = 10
SEARCH_GRID = {
    "learning_rate": [0.05, 0.1, 0.2],
    "max_depth": [2, 3],
    "y_weight": [0.1, 0.3],
    "reduce_ratio": [0.6, 0.8],
}


def run_scoring(client, rows, rounds):
    import dask
    import dask.array as da
    from sklearn.datasets import make_friedman1

    import tessel.dask
    from tessel import TesselRegressor

    X, y = make_friedman1(n_samples=2000, n_features=SCORING_COLUMNS, random_state=0)
    model = TesselRegressor(n_rounds=rounds).fit(X, y)
    blocks = max(1, rows // 250_000)
    data = da.random.default_rng(0).uniform(size=(rows, SCORING_COLUMNS),
                                            chunks=(rows // blocks, SCORING_COLUMNS))
    lazy = tessel.dask.predict(model, data)
    # Warm-up: the workers import Tessel and scikit-learn with their first model.
    client.compute(tessel.dask.predict(model, data[:1000])).result()
    with dask.config.set(scheduler="sync"):
        local, local_seconds = timed(lazy.compute)
    on_cluster, cluster_seconds = timed(lambda: client.compute(lazy).result())
    if on_cluster.tobytes() != local.tobytes():
        raise SystemExit("cluster predictions differ from the one-process ones")
    return {"task": "scoring", "size": f"{rows} rows x {SCORING_COLUMNS} columns, {blocks} blocks",
            "local_seconds": local_seconds, "cluster_seconds": cluster_seconds,
            "local_rate": rows / local_seconds, "cluster_rate": rows / cluster_seconds}


def run_search(client, n_rows, rounds):
    import joblib
    from sklearn.datasets import make_friedman1
    from sklearn.model_selection import GridSearchCV, KFold

    import tessel.dask
    from tessel import TesselRegressor

    X, y = make_friedman1(n_samples=n_rows, n_features=10, noise=1.0, random_state=0)
    search = GridSearchCV(TesselRegressor(n_rounds=rounds), SEARCH_GRID,
                          cv=KFold(5, shuffle=True, random_state=0))
    local, local_seconds = timed(lambda: search.set_params(n_jobs=1).fit(X, y).cv_results_)
    client.run(importlib.import_module, "sklearn.model_selection")  # warm-up, as for scoring
    with joblib.parallel_config(backend=tessel.dask.SEARCH_BACKEND, scatter=[X, y]):
        on_cluster, cluster_seconds = timed(
            lambda: search.set_params(n_jobs=-1).fit(X, y).cv_results_)
    for key in [k for k in local if "test_score" in k]:
        if on_cluster[key].tobytes() != local[key].tobytes():
            raise SystemExit(f"cluster search differs from the local one in {key}")
    fits = len(local["params"]) * 5
    return {"task": "search", "size": f"{len(local['params'])} candidates x 5 folds, "
            f"{n_rows} rows, {rounds} rounds", "local_seconds": local_seconds,
            "cluster_seconds": cluster_seconds, "local_rate": fits / local_seconds,
            "cluster_rate": fits / cluster_seconds}


TRAIN_COLUMNS = 30
TRAIN_ROUNDS = 100
TRAIN_DEPTH = 6


def _training_data(rows, seed, block_rows=250_000):
    """Rows generated block by block on the workers: friedman1 on the first five
    columns, noise columns beside them, and Gaussian noise on the target."""
    import dask.array as da
    import numpy as np

    rng = da.random.default_rng(seed)
    X = rng.uniform(size=(rows, TRAIN_COLUMNS), chunks=(block_rows, TRAIN_COLUMNS))

    def friedman(block):
        noise = np.random.default_rng(int(abs(block[0, 0]) * 2**31)).normal(size=block.shape[0])
        return (10 * np.sin(np.pi * block[:, 0] * block[:, 1]) + 20 * (block[:, 2] - 0.5) ** 2
                + 10 * block[:, 3] + 5 * block[:, 4] + noise)

    y = X.map_blocks(friedman, drop_axis=1, dtype=np.float64)
    return X, y


def _peak_worker_mib(client):
    import resource

    peaks = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    return max(peaks.values()) / 1024  # kilobytes on Linux


def _fit_tessel(client, X, y):
    import tessel.dask

    model = tessel.dask.DaskTesselRegressor(
        n_rounds=TRAIN_ROUNDS, max_depth=TRAIN_DEPTH, learning_rate=0.1, early_stopping=False,
        client=client)
    return model.fit(X, y)


def _fit_lightgbm(client, X, y):
    import lightgbm.dask

    model = lightgbm.dask.DaskLGBMRegressor(
        n_estimators=TRAIN_ROUNDS, max_depth=TRAIN_DEPTH, num_leaves=2**TRAIN_DEPTH,
        learning_rate=0.1, client=client, verbose=-1)
    return model.fit(X, y)


def _fit_xgboost(client, X, y):
    import xgboost.dask

    model = xgboost.dask.DaskXGBRegressor(
        n_estimators=TRAIN_ROUNDS, max_depth=TRAIN_DEPTH, learning_rate=0.1, tree_method="hist")
    model.client = client
    return model.fit(X, y)


TRAINERS = {"Tessel": (None, _fit_tessel), "LightGBM": ("lightgbm.dask", _fit_lightgbm),
            "XGBoost": ("xgboost.dask", _fit_xgboost)}


def run_training(rows, memory_limit, workers=2):
    """One fresh cluster per library, so that each worker's peak memory is its own."""
    import numpy as np
    from distributed import Client, LocalCluster

    results = []
    for library, (module, fit) in TRAINERS.items():
        if module is not None:
            try:
                importlib.import_module(module)
            except ImportError as error:
                print(f"cluster training: {library} left out ({error})", flush=True)
                continue
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          memory_limit=memory_limit, dashboard_address=":0") as cluster, \
                Client(cluster) as client:
            X, y = _training_data(rows, seed=0)
            X, y = client.persist([X, y])
            X_test, y_test = _training_data(100_000, seed=1)
            X_test, y_test = X_test.compute(), y_test.compute()
            client.run(importlib.import_module, "tessel")  # imports out of the timing
            before = _peak_worker_mib(client)
            print(f"cluster training: {library} on {rows} rows ...", flush=True)
            model, seconds = timed(lambda: fit(client, X, y))
            peak = _peak_worker_mib(client)
            predict = model.to_local().predict if library == "Tessel" else None
            if library == "LightGBM":
                predict = model.to_local().predict
            elif library == "XGBoost":
                import xgboost
                booster = model.get_booster()
                predict = lambda A: booster.predict(xgboost.DMatrix(A))  # noqa: E731
            rmse = float(np.sqrt(np.mean((predict(X_test) - y_test) ** 2)))
            if library == "Tessel":
                _check_tessel_on_three_workers(model, rows, memory_limit, X_test)
            results.append({"task": "training", "library": library,
                            "size": f"{rows} rows x {TRAIN_COLUMNS} columns",
                            "fit_seconds": seconds, "worker_peak_mib": peak,
                            "worker_mib_before_fit": before, "test_rmse": rmse})
    return results


def _check_tessel_on_three_workers(model, rows, memory_limit, X_test):
    """The same rows on three workers give the same model, bit for bit."""
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                      memory_limit=memory_limit, dashboard_address=":0") as cluster, \
            Client(cluster) as client:
        X, y = _training_data(rows, seed=0)
        twin = _fit_tessel(client, X, y)
    if twin.predict(X_test).tobytes() != model.predict(X_test).tobytes():
        raise SystemExit("Tessel's cluster fit differs between 2 and 3 workers")


def training_markdown(rows):
    lines = ["\n## Training on the cluster\n",
             f"Two worker processes (1 thread each); the rows stay in the workers' "
             f"partitions. {TRAIN_ROUNDS} rounds of depth {TRAIN_DEPTH}, learning rate 0.1, "
             "every library; RMSE on 100 000 held-out rows (the noise alone gives 1.0). "
             "Peak memory is the largest worker's resident peak over its life (data, "
             "imports and the fit); before: the same just before the fit.\n",
             *table_head(["library", "size", "fit s", "worker peak MiB",
                          "worker MiB before fit", "test RMSE"], left=2)]
    for r in rows:
        lines.append(f"| {r['library']} | {r['size']} | {r['fit_seconds']:.1f} | "
                     f"{r['worker_peak_mib']:,.0f} | {r['worker_mib_before_fit']:,.0f} | "
                     f"{r['test_rmse']:.3f} |")
    return lines


def markdown(rows, load_before, load_after, workers):
    lines = ["\n## On a local Dask cluster\n",
             f"Two worker processes ({workers}) on this machine against one process; "
             f"load average {load_before:.1f} before and {load_after:.1f} after (the machine "
             "is shared, so the ratios are only as steady as the load). Every cluster "
             "result was checked bit for bit against the local one first.\n",
             *table_head(["task", "size", "one process s", "cluster s", "one process /s",
                          "cluster /s", "speed-up"], left=2)]
    for r in rows:
        unit = "rows" if r["task"] == "scoring" else "fits"
        lines.append(f"| {r['task']} | {r['size']} | {r['local_seconds']:.1f} | "
                     f"{r['cluster_seconds']:.1f} | {r['local_rate']:,.0f} {unit} | "
                     f"{r['cluster_rate']:,.0f} {unit} | "
                     f"{r['local_seconds'] / r['cluster_seconds']:.2f} |")
    return lines


def run(out, quick=False, training_only=False, train_rows=None):
    """The measurements on fresh clusters; writes cluster.md, cluster.csv and
    cluster_training.csv to `out`."""
    from distributed import Client, LocalCluster

    load_before = load_average()
    sizes = train_rows or [1_000_000 if not quick else 100_000]
    training = [r for rows in sizes for r in run_training(rows, "6GiB")]
    train_lines = training_markdown(training)
    out.mkdir(parents=True, exist_ok=True)
    write_csv(out / "cluster_training.csv", training, list(training[0]))
    if training_only:
        print(write_markdown(out / "cluster_training.md", [
            "# Training Tessel on a Dask cluster\n",
            f"Generated by `bench/cluster_bench.py --training-only{' --quick' if quick else ''}`; "
            f"load average {load_before:.1f} before and {load_average():.1f} after.\n",
            *train_lines]))
        return train_lines
    rows = SCORING_ROWS if not quick else SCORING_ROWS // 10
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      memory_limit="4GiB", dashboard_address=":0") as cluster, \
            Client(cluster) as client:
        print(f"cluster: scoring {rows} rows ...", flush=True)
        results = [run_scoring(client, rows, rounds=100)]
        print("cluster: 24 x 5 search ...", flush=True)
        results.append(run_search(client, n_rows=500 if quick else 1000,
                                  rounds=50 if quick else 100))
    lines = markdown(results, load_before, load_average(), "1 thread, 4 GiB each") + train_lines
    out.mkdir(parents=True, exist_ok=True)
    write_csv(out / "cluster.csv", results, list(results[0]))
    print(write_markdown(out / "cluster.md", [
        "# Tessel on a Dask cluster\n",
        f"Generated by `bench/cluster_bench.py{' --quick' if quick else ''}`.\n", *lines]))
    return lines


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="a tenth of the rows, a smaller search")
    parser.add_argument("--out", type=Path)
    parser.add_argument("--training-only", action="store_true",
                        help="only the training section (cluster_training.md)")
    parser.add_argument("--train-rows", type=int, nargs="+",
                        help="training sizes (default 1 000 000; 10 000 000 takes Tessel "
                             "about 10 times as long)")
    args = parser.parse_args(argv)
    run(args.out or ROOT / "bench" / "results" / ("quick" if args.quick else ""), args.quick,
        args.training_only, args.train_rows)


if __name__ == "__main__":
    main(sys.argv[1:])
