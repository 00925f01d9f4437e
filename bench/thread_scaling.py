"""What a second core buys, measured the way the aims of threading are stated.

1. Plain-path and default geometry fits of make_friedman1 at 100 000 x 30 (100 rounds,
   the speed grid's matched setting), n_jobs=2 against n_jobs=1.
2. Prediction of 1 000 000 rows by a 100-round model, n_jobs=2 against n_jobs=1.
3. Small fits (diabetes, breast_cancer, friedman1 at 300 and 1 000 rows): n_jobs=None
   against n_jobs=1, which must cost at most 5 % (at least 15 turns each, interleaved).
4. Two default fits in two Python threads at once (n_jobs=1 each) against one fit (at
   least 7 interleaved turns each).

Medians of --repeats runs after a warm-up (none with a single repeat), wall time. Pin the process to the cores it may use
(`taskset -c 0,1`); the load average before and after is part of the result, since
other work on the machine slows every figure. Writes bench/results/thread_scaling.md.
"""

import argparse
import os
import statistics
import threading
from pathlib import Path

from common import load_average, median_seconds, table_head, timed, write_markdown
from sklearn import datasets

from tessel import TesselClassifier, TesselRegressor


def friedman(n, d, seed=0):
    return datasets.make_friedman1(n_samples=n, n_features=d, noise=1.0, random_state=seed)


# The speed grid's matched setting: the regressor's "auto" depth and early stopping
# would grow depth 6 and stop early from 10 000 rows on.
MATCHED = {"learning_rate": 0.2, "max_depth": 3, "early_stopping": False}


def large_fits(repeats):
    X, y = friedman(100_000, 30)
    rows = []
    # The regressor's default takes the plain path from 1 000 rows, so the geometry fit asks
    # for it at every size.
    for label, extra in (("plain path", {"d_geom_threshold": 30}),
                         ("geometry", {"geometry_below_rows": None})):
        seconds = {}
        for jobs in (1, 2):
            seconds[jobs] = median_seconds(
                lambda: TesselRegressor(n_rounds=100, n_jobs=jobs, **MATCHED, **extra).fit(X, y),
                repeats)
        rows.append((f"fit {label}, friedman1 100 000 x 30, 100 rounds", seconds[1], seconds[2]))
    return rows


def prediction(repeats):
    X, y = friedman(20_000, 10)
    model = TesselRegressor(n_rounds=100, d_geom_threshold=10, **MATCHED).fit(X, y)
    X_new, _ = friedman(1_000_000, 10, seed=1)
    seconds = {}
    for jobs in (1, 2):
        model.set_params(n_jobs=jobs)
        seconds[jobs] = median_seconds(lambda: model.predict(X_new), repeats)
    return [("predict 1 000 000 rows, 100 trees", seconds[1], seconds[2])]


def small_fits(repeats):
    # Fits of a few milliseconds: many more repeats, the two settings taking turns so
    # that a slow spell of the machine hits both alike.
    turns = max(repeats, 15)
    cases = [("diabetes", *datasets.load_diabetes(return_X_y=True), TesselRegressor),
             ("breast_cancer", *datasets.load_breast_cancer(return_X_y=True), TesselClassifier),
             ("friedman1 300 x 10", *friedman(300, 10), TesselRegressor),
             ("friedman1 1 000 x 10", *friedman(1000, 10), TesselRegressor)]
    rows = []
    for name, X, y, cls in cases:
        times = {1: [], None: []}
        for turn in range(turns + 1):
            for jobs in (1, None):
                _, seconds = timed(lambda: cls(n_rounds=100, n_jobs=jobs).fit(X, y))
                if turn > 0:  # the first turn warms up
                    times[jobs].append(seconds)
        rows.append((f"default fit {name}, 100 rounds (n_jobs=None vs 1)",
                     statistics.median(times[1]), statistics.median(times[None])))
    return rows


def concurrent_fits(repeats):
    X, y = friedman(20_000, 10)

    def one():
        TesselRegressor(n_rounds=100, n_jobs=1).fit(X, y)

    def two():
        threads = [threading.Thread(target=one) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    # One and two fits take turns, so that a slow spell of the machine hits both alike.
    times = {one: [], two: []}
    for turn in range(max(repeats, 7) + 1):
        for run in (one, two):
            _, seconds = timed(run)
            if turn > 0:  # the first turn warms up
                times[run].append(seconds)
    return [("two default fits in two Python threads vs one fit, friedman1 20 000 x 10",
             statistics.median(times[one]), statistics.median(times[two]))]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--sections", default="large,predict,small,concurrent")
    parser.add_argument("--out", type=Path,
                        default=Path(__file__).resolve().parent / "results" / "thread_scaling.md")
    args = parser.parse_args(argv)
    load_start = load_average()
    sections = {"large": large_fits, "predict": prediction, "small": small_fits,
                "concurrent": concurrent_fits}
    rows = []
    for name in args.sections.split(","):
        for row in sections[name](args.repeats):
            rows.append(row)
            print(f"{row[0]}: {row[1]:.4f} s -> {row[2]:.4f} s", flush=True)
    lines = ["# Threads: what the second core buys\n",
             f"Generated by `bench/thread_scaling.py --repeats {args.repeats}` on "
             f"{len(os.sched_getaffinity(0))} usable core(s); load average {load_start:.1f} at "
             f"the start, {load_average():.1f} at the end. Wall seconds, medians.\n",
             *table_head(["measurement", "baseline s", "compared s", "baseline ÷ compared"])]
    for text, base, other in rows:
        lines.append(f"| {text} | {base:.4f} | {other:.4f} | {base / other:.2f} |")
    print(write_markdown(args.out, lines))


if __name__ == "__main__":
    main()
