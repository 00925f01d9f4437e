"""Study driver: Tessel candidates relative to the installed defaults, on one half of the
suite's tables, rows in suite_runs.csv form (peers come from earlier runs: same draws)."""
import argparse, csv, sys, time
from pathlib import Path
sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parents[2]))
import numpy as np
import real_suite as rs
from common import select_tables

CANDIDATES = {
    "installed": {},
    "newton": {"leaf_values": "newton"},
    "newton_l2_1": {"leaf_values": "newton", "l2_regularization": 1.0},
    "newton_l2_3": {"leaf_values": "newton", "l2_regularization": 3.0},
    "newton_l2_3_lr0.1": {"leaf_values": "newton", "l2_regularization": 3.0, "learning_rate": 0.1},
    "newton_l2_3_lr0.05": {"leaf_values": "newton", "l2_regularization": 3.0, "learning_rate": 0.05},
    "newton_l2_3_es": {"leaf_values": "newton", "l2_regularization": 3.0, "early_stopping": True,
                       "validation_fraction": 0.2, "n_iter_no_change": 30},
    "newton_l2_3_plain": {"leaf_values": "newton", "l2_regularization": 3.0, "geometry_below_rows": 1},
    "newton_l2_3_d6_r300": {"leaf_values": "newton", "l2_regularization": 3.0, "max_depth": 6, "n_rounds": 300},
    "newton_l2_3_lr0.02": {"leaf_values": "newton", "l2_regularization": 3.0, "learning_rate": 0.02},
    "newton_l2_3_lr0.05_es": {"leaf_values": "newton", "l2_regularization": 3.0, "learning_rate": 0.05,
                              "early_stopping": True, "validation_fraction": 0.2, "n_iter_no_change": 30},
    "newton_l2_1_lr0.05": {"leaf_values": "newton", "l2_regularization": 1.0, "learning_rate": 0.05},
    "grad_es": {"early_stopping": True, "validation_fraction": 0.2, "n_iter_no_change": 30},
    "newton_l2_1_es": {"leaf_values": "newton", "l2_regularization": 1.0, "early_stopping": True,
                       "validation_fraction": 0.2, "n_iter_no_change": 30},
    "newton_l2_3_es_lr0.1": {"leaf_values": "newton", "l2_regularization": 3.0, "learning_rate": 0.1,
                             "early_stopping": True, "validation_fraction": 0.2, "n_iter_no_change": 30},
    "newton_l2_3_es_d4": {"leaf_values": "newton", "l2_regularization": 3.0, "max_depth": 4,
                          "early_stopping": True, "validation_fraction": 0.2, "n_iter_no_change": 30},
    "newton_l2_3_es10": {"leaf_values": "newton", "l2_regularization": 3.0, "early_stopping": True,
                         "validation_fraction": 0.1, "n_iter_no_change": 30},
    "l2_3_es": {"l2_regularization": 3.0, "early_stopping": True, "validation_fraction": 0.2,
                "n_iter_no_change": 30},
    "l2_1_es": {"l2_regularization": 1.0, "early_stopping": True, "validation_fraction": 0.2,
                "n_iter_no_change": 30},
    "grad_es10": {"early_stopping": True, "validation_fraction": 0.1, "n_iter_no_change": 30},
    "l2_3_d4": {"l2_regularization": 3.0, "max_depth": 4},
    "l2_3_lr0.1": {"l2_regularization": 3.0, "learning_rate": 0.1},
    "l2_3_lr0.03": {"l2_regularization": 3.0, "learning_rate": 0.03},
    "l2_3_d4_lr0.03": {"l2_regularization": 3.0, "max_depth": 4, "learning_rate": 0.03},
    "newton_l2_3_es_plain": {"leaf_values": "newton", "l2_regularization": 3.0, "early_stopping": True,
                             "validation_fraction": 0.2, "n_iter_no_change": 30, "geometry_below_rows": 1},
    "newton_l2_3_es_below1000": {"leaf_values": "newton", "l2_regularization": 3.0, "early_stopping": True,
                                 "validation_fraction": 0.2, "n_iter_no_change": 30, "geometry_below_rows": 1000},
    "newton_l2_3_es_p50": {"leaf_values": "newton", "l2_regularization": 3.0, "early_stopping": True,
                           "validation_fraction": 0.2, "n_iter_no_change": 50},
    "l2_5": {"l2_regularization": 5.0},
    "l2_20": {"l2_regularization": 20.0},
    "l2_10_lr0.03": {"l2_regularization": 10.0, "learning_rate": 0.03},
    "newton_l2_3_es_frac": {"leaf_values": "newton", "l2_regularization": 3.0, "early_stopping": True,
                            "validation_fraction": 0.15, "n_iter_no_change": 30},
    "newton_l2_3_es_plain_lr0.2": {"leaf_values": "newton", "l2_regularization": 3.0, "early_stopping": True,
                                   "validation_fraction": 0.2, "n_iter_no_change": 30, "geometry_below_rows": 1,
                                   "learning_rate": 0.2},
    "newton_l2_3_es_plain_lr0.1": {"leaf_values": "newton", "l2_regularization": 3.0, "early_stopping": True,
                                   "validation_fraction": 0.2, "n_iter_no_change": 30, "geometry_below_rows": 1,
                                   "learning_rate": 0.1},
    "old_clf": {"leaf_values": "gradient", "l2_regularization": 0.0, "early_stopping": False,
                "geometry_below_rows": None},
    "old_reg": {"l2_regularization": 0.0},
    "l2_1": {"l2_regularization": 1.0},
    "l2_3": {"l2_regularization": 3.0},
    "l2_10": {"l2_regularization": 10.0},
}

def half_of(tables):
    """Within each task, tables sorted by name alternate A, B, A, ..."""
    out = {}
    for task in ("regression", "binary", "multiclass"):
        names = sorted(t.name for t in tables if t.task == task)
        for i, n in enumerate(names):
            out[n] = "AB"[i % 2]
    return out

def main():
    p = argparse.ArgumentParser()
    p.add_argument("--settings"); p.add_argument("--half"); p.add_argument("--tasks")
    p.add_argument("--sizes", default="100,300,1000"); p.add_argument("--draws", type=int, default=5)
    p.add_argument("--first-draw", type=int, default=0); p.add_argument("--out")
    p.add_argument("--large", action="store_true")
    a = p.parse_args()
    import threadpoolctl
    from tessel import TesselClassifier, TesselRegressor
    tables, _ = select_tables(large=a.large)
    halves = half_of(tables)
    tasks = a.tasks.split(",")
    tables = [t for t in tables if t.task in tasks and (a.half in (None, "all") or halves[t.name] == a.half)]
    sizes = [int(s) for s in a.sizes.split(",")]
    settings = a.settings.split(",")
    fields = ["data", "task", "rows", "d", "size", "draw", "config", "kind", "rmse", "logloss",
              "accuracy", "fit_seconds", "error"]
    out = Path(a.out); new = not out.exists()
    f = open(out, "a", newline=""); w = csv.DictWriter(f, fields)
    if new: w.writeheader()
    t0 = time.time()
    with threadpoolctl.threadpool_limits(limits=1):
        for table in tables:
            for size in rs.training_sizes(table, sizes):
                for draw in range(a.first_draw, a.draws):
                    train, test = rs.draw_split(table, size, draw)
                    y_eval = table.y if table.y_eval is None else table.y_eval
                    for s in settings:
                        cls = TesselRegressor if table.task == "regression" else TesselClassifier
                        model = cls(n_jobs=1, **CANDIDATES[s])
                        row = {"data": table.name, "task": table.task, "rows": len(table.y),
                               "d": table.X.shape[1], "size": size, "draw": draw, "config": s,
                               "kind": "tessel", "error": ""}
                        try:
                            sc, sec = rs.fit_and_score(model, table.X[train], table.y[train],
                                                       table.X[test], y_eval[test], table.task)
                            row.update(sc, fit_seconds=sec)
                        except Exception as e:
                            row["error"] = f"{type(e).__name__}: {e}"
                        w.writerow(row); f.flush()
            print(f"{table.name} done {time.time()-t0:.0f}s", flush=True)

if __name__ == "__main__":
    main()
