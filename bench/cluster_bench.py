"""Tessel on a local Dask cluster of two worker processes against one process.

scoring  tessel.dask.predict on 10 000 000 rows x 10 columns, generated block by
         block by dask (40 blocks of 250 000 rows): on the cluster, and in this
         process with Dask's synchronous scheduler on the same graph. Rows per second.
search   GridSearchCV over 24 candidates x 5 folds on friedman1: through
         tessel.dask.SEARCH_BACKEND on the cluster, and with n_jobs=1 here.

Both compare the cluster's result with the local one bit for bit before they report a
time. The machine is shared: the load average is reported with the results.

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


def run(out, quick=False):
    """Both measurements on a fresh cluster; writes cluster.md and cluster.csv to `out`."""
    from distributed import Client, LocalCluster

    load_before = load_average()
    rows = SCORING_ROWS if not quick else SCORING_ROWS // 10
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      memory_limit="4GiB", dashboard_address=":0") as cluster, \
            Client(cluster) as client:
        print(f"cluster: scoring {rows} rows ...", flush=True)
        results = [run_scoring(client, rows, rounds=100)]
        print("cluster: 24 x 5 search ...", flush=True)
        results.append(run_search(client, n_rows=500 if quick else 1000,
                                  rounds=50 if quick else 100))
    lines = markdown(results, load_before, load_average(), "1 thread, 4 GiB each")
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
    args = parser.parse_args(argv)
    run(args.out or ROOT / "bench" / "results" / ("quick" if args.quick else ""), args.quick)


if __name__ == "__main__":
    main(sys.argv[1:])
