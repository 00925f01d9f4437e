"""Explanations: the speed of per-row contributions against LightGBM's and XGBoost's,
what the importances credit to pure noise, and a picture of mean |contribution|.

speed       Contributions (exact path-dependent SHAP values plus the expected value)
            for 10 000 rows of a default Tessel model, against LightGBM's
            predict(pred_contrib=True) and XGBoost's predict(pred_contribs=True) on
            models with the same number of trees per output, the same depth and
            Tessel's minimum leaf, so about as many leaves (reported): regression (friedman1, 2 000 training rows: the plain
            path; 500: the geometry path), two classes (breast cancer) and three
            (wine). Each library's contributions must add up to its own raw scores
            before it is timed; median of --repeats runs after a warm-up, at 1 and 2
            threads. Run pinned to the cores it may use (taskset -c 0,1).
importance  Share of the importances given to three pure-noise columns beside two
            real ones, at 100, 300 and 1 000 rounds: Tessel's gain importance (split
            gains summed over all trees, normalised once), the per-tree shares it
            replaced (each tree's gains as shares of its own, averaged), its split
            counts, and LightGBM's gain importance with as many trees.
picture     Mean |contribution| of each feature of a default regressor on the diabetes
            data, as a bar chart (explain_mean_abs_contrib.png), shown in the README.

Writes explain.md, explain.csv and explain_mean_abs_contrib.png to --out. Run as the
explain section of bench/tessel_vs_peers.py (make bench), or alone:
.venv/bin/python bench/explain_bench.py [--quick] [--out DIR]
"""

import argparse
import sys
from pathlib import Path

import numpy as np
from common import (
    ROOT,
    load_average,
    median_seconds,
    pyplot,
    table_head,
    write_csv,
    write_markdown,
)

QUERY_ROWS = 10_000


def tables():
    """(name, X_train, y_train, X_query, task): 10 000 query rows each."""
    from sklearn import datasets

    rng = np.random.default_rng(0)
    out = []
    for n in (2000, 500):
        X, y = datasets.make_friedman1(n_samples=n, n_features=10, noise=1.0, random_state=0)
        Q, _ = datasets.make_friedman1(n_samples=QUERY_ROWS, n_features=10, random_state=1)
        out.append((f"friedman1 {n}x10", X, y, Q, "regression"))
    for name, load, task in (("breast_cancer", datasets.load_breast_cancer, "binary"),
                             ("wine", datasets.load_wine, "multiclass")):
        X, y = load(return_X_y=True)
        # Training rows drawn again, each column jittered by a tenth of its spread.
        Q = X[rng.integers(0, len(X), QUERY_ROWS)]
        Q = Q + 0.1 * X.std(axis=0) * rng.normal(size=Q.shape)
        out.append((name, X, y, Q, task))
    return out


def leaves_per_tree(counts):
    return float(np.mean(counts)) if len(counts) else float("nan")


def tessel_model(X, y, task, threads):
    from tessel import TesselClassifier, TesselRegressor

    model = (TesselRegressor if task == "regression" else TesselClassifier)(n_jobs=threads)
    model.fit(X, y)
    engine = model._engine
    outputs = engine.start_scores().size
    leaves = [int((t["children_left"] < 0).sum()) for k in range(outputs)
              for t in engine.tree_arrays(k)]
    raw = model.predict if task == "regression" else model.decision_function
    return model, lambda Q: model.predict(Q, pred_contrib=True), raw, engine.n_iter(), leaves


def lightgbm_model(X, y, task, rounds, depth, threads):
    import lightgbm

    cls = lightgbm.LGBMRegressor if task == "regression" else lightgbm.LGBMClassifier
    # Tessel's minimum leaf of 5 rows and almost no floor on a leaf's hessian (none at
    # all trips a check of LightGBM's on near-certain rows), so that the
    # trees grow about as many leaves as Tessel's.
    model = cls(n_estimators=rounds, max_depth=depth, num_leaves=2**depth, min_child_samples=5,
                min_child_weight=1e-5, n_jobs=threads, random_state=0, verbose=-1).fit(X, y)
    dump = model.booster_.dump_model()["tree_info"]
    leaves = [t["num_leaves"] for t in dump]
    raw = model.predict if task == "regression" else (lambda Q: model.predict(Q, raw_score=True))
    return model, lambda Q: model.predict(Q, pred_contrib=True), raw, rounds, leaves


def xgboost_model(X, y, task, rounds, depth, threads):
    import xgboost

    cls = xgboost.XGBRegressor if task == "regression" else xgboost.XGBClassifier
    model = cls(n_estimators=rounds, max_depth=depth, min_child_weight=0.0, tree_method="hist",
                n_jobs=threads, random_state=0).fit(X, y)
    booster = model.get_booster()
    frame = booster.trees_to_dataframe()
    leaves = frame[frame["Feature"] == "Leaf"].groupby("Tree").size().to_numpy()

    def contributions(Q):
        phi = booster.predict(xgboost.DMatrix(Q, nthread=threads), pred_contribs=True)
        return phi.reshape(len(Q), -1)

    def raw(Q):
        return booster.predict(xgboost.DMatrix(Q, nthread=threads), output_margin=True)

    return model, contributions, raw, rounds, leaves


def check_adds_up(contributions, raw, Q, d, name):
    """Each output's contributions plus its expected value give the raw score (to the
    precision of float32, in which XGBoost adds them up)."""
    phi = np.asarray(contributions(Q[:500]), dtype=np.float64)
    scores = np.asarray(raw(Q[:500]), dtype=np.float64).reshape(500, -1)
    blocks = phi.reshape(500, -1, d + 1)
    scale = np.abs(blocks).sum(axis=2)
    if not np.all(np.abs(blocks.sum(axis=2) - scores) <= 1e-5 * scale + 1e-9):
        raise AssertionError(f"{name}: contributions do not add up to the raw scores")


def run_speed(repeats, thread_counts):
    rows = []
    for name, X, y, Q, task in tables():
        d = X.shape[1]
        for threads in thread_counts:
            _, contrib, raw, rounds, leaves = tessel_model(X, y, task, threads)
            check_adds_up(contrib, raw, Q, d, "Tessel")
            tessel_seconds = median_seconds(lambda: contrib(Q), repeats)
            row = {"data": name, "task": task, "threads": threads, "rounds": rounds,
                   "tessel_seconds": tessel_seconds, "tessel_leaves": leaves_per_tree(leaves)}
            for lib, make in (("lightgbm", lightgbm_model), ("xgboost", xgboost_model)):
                try:
                    _, c, r, _, peer_leaves = make(X, y, task, rounds, 3, threads)
                except ImportError:
                    row[f"{lib}_seconds"] = row[f"{lib}_leaves"] = float("nan")
                    continue
                check_adds_up(c, r, Q, d, lib)
                row[f"{lib}_seconds"] = median_seconds(lambda: c(Q), repeats)
                row[f"{lib}_leaves"] = leaves_per_tree(peer_leaves)
            rows.append(row)
            print(row, flush=True)
    return rows


def per_tree_shares(model, d):
    """The importances Tessel reported before: each tree's gains as shares of its own
    total, summed over the trees, then normalised."""
    engine, sums = model._engine, np.zeros(d)
    for k in range(engine.start_scores().size):
        for tree in engine.tree_arrays(k):
            splits = tree["children_left"] >= 0
            gains = np.bincount(tree["features"][splits], weights=tree["split_gain"][splits],
                                minlength=d)
            if gains.sum() > 0:
                sums += gains / gains.sum()
    return sums / sums.sum()


def run_importance(round_counts):
    import lightgbm

    from tessel import TesselRegressor

    rows = []
    for n in (500, 1500):  # the regressor's default geometry path, then its plain path
        rng = np.random.default_rng(0)
        X = rng.normal(size=(n, 5))
        y = 2 * X[:, 0] + np.sin(2 * X[:, 1]) + rng.normal(scale=0.3, size=n)
        for rounds in round_counts:
            model = TesselRegressor(n_rounds=rounds).fit(X, y)
            gain = model.feature_importances_
            split = model.set_params(importance_type="split").feature_importances_
            peer = lightgbm.LGBMRegressor(n_estimators=rounds, importance_type="gain",
                                          verbose=-1, random_state=0).fit(X, y)
            peer_gain = peer.feature_importances_ / peer.feature_importances_.sum()
            rows.append({"n": n, "rounds": rounds, "gain": gain[2:].sum(),
                         "per_tree_shares": per_tree_shares(model, 5)[2:].sum(),
                         "split": split[2:].sum(), "lightgbm_gain": peer_gain[2:].sum()})
            print(rows[-1], flush=True)
    return rows


def draw_picture(out):
    """Bar chart of mean |contribution| per feature of a default regressor on diabetes."""
    plt = pyplot()
    if plt is None:
        return None
    from sklearn.datasets import load_diabetes

    from tessel import TesselRegressor

    data = load_diabetes(as_frame=True)
    model = TesselRegressor().fit(data.data, data.target)
    phi = model.predict(data.data, pred_contrib=True)[:, :-1]
    mean_abs = np.abs(phi).mean(axis=0)
    order = np.argsort(mean_abs)
    fig, ax = plt.subplots(figsize=(5.5, 3.6))
    ax.barh(np.asarray(data.data.columns)[order], mean_abs[order], color="#3b6ea8")
    ax.set_xlabel("mean |contribution| to the prediction (disease progression)")
    ax.set_title("TesselRegressor on the diabetes data", fontsize=10)
    fig.tight_layout()
    path = out / "explain_mean_abs_contrib.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def markdown(speed_rows, importance_rows, picture, load_start):
    lines = ["\n## Explanations\n",
             f"Load average {load_start:.1f} at the start, {load_average():.1f} at the end.\n",
             f"Contributions for {QUERY_ROWS} rows, median seconds. Every library's "
             "contributions add up to its raw scores (checked first); the peers grow as "
             "many trees per output as Tessel's default model kept, at its depth of 3 "
             "(leaves: mean per tree).\n"]
    lines += table_head(["data", "threads", "trees", "Tessel s", "leaves", "LightGBM s",
                         "leaves", "XGBoost s", "leaves", "÷ LightGBM", "÷ XGBoost"], 1)
    for r in speed_rows:
        lines.append(
            f"| {r['data']} | {r['threads']} | {r['rounds']} | {r['tessel_seconds']:.3f} | "
            f"{r['tessel_leaves']:.1f} | {r['lightgbm_seconds']:.3f} | "
            f"{r['lightgbm_leaves']:.1f} | {r['xgboost_seconds']:.3f} | "
            f"{r['xgboost_leaves']:.1f} | {r['tessel_seconds'] / r['lightgbm_seconds']:.2f} | "
            f"{r['tessel_seconds'] / r['xgboost_seconds']:.2f} |")
    lines += ["\nShare of the importances given to three pure-noise columns beside two "
              "real ones (y = 2 x0 + sin(2 x1) + noise of sd 0.3), default regressor:\n"]
    lines += table_head(["rows", "rounds", "gain (now)", "per-tree shares (before)",
                         "split", "LightGBM gain"], 2)
    for r in importance_rows:
        lines.append(f"| {r['n']} | {r['rounds']} | {100 * r['gain']:.2f} % | "
                     f"{100 * r['per_tree_shares']:.1f} % | {100 * r['split']:.1f} % | "
                     f"{100 * r['lightgbm_gain']:.2f} % |")
    if picture is not None:
        lines += ["", f"![mean |contribution|]({picture.name})"]
    return lines


def run(out, quick=False, repeats=None):
    load_start = load_average()
    repeats = repeats or 3
    speed_rows = run_speed(repeats, (1,) if quick else (1, 2))
    importance_rows = run_importance((100, 1000) if quick else (100, 300, 1000))
    out.mkdir(parents=True, exist_ok=True)
    picture = draw_picture(out)
    write_csv(out / "explain.csv", speed_rows, list(speed_rows[0]))
    write_csv(out / "explain_importance.csv", importance_rows, list(importance_rows[0]))
    lines = markdown(speed_rows, importance_rows, picture, load_start)
    print(write_markdown(out / "explain.md", [
        "# Explanations\n", f"Generated by `bench/explain_bench.py{' --quick' if quick else ''}`.\n",
        *lines[1:]]))
    return lines


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one thread count, fewer repeats")
    parser.add_argument("--repeats", type=int)
    parser.add_argument("--out", type=Path)
    args = parser.parse_args(argv)
    run(args.out or ROOT / "bench" / "results" / ("quick" if args.quick else ""), args.quick,
        args.repeats)


if __name__ == "__main__":
    main(sys.argv[1:])
