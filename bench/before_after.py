"""Tessel's cross-validated error before and after a change of its defaults, from two
accuracy.csv files of `bench/tessel_vs_peers.py --sections accuracy`, with the best peer
of the after run beside it. Prints markdown.

Run: .venv/bin/python bench/before_after.py BEFORE.csv AFTER.csv
"""
import csv
import sys

PEERS = ("sklearn-hgb", "lightgbm", "xgboost", "catboost")


def load(path):
    return {(r["data"], r["setting"], r["library"]): r for r in csv.DictReader(open(path))}


def metric(row):
    return "rmse" if row["task"] == "regression" else "logloss"


def measured(row):
    """Whether the row has its metric (its error column may hold a missed aim only)."""
    return row is not None and row[f"{metric(row)}_mean"] != ""


def main(before_path, after_path):
    before, after = load(before_path), load(after_path)
    lines = ["| data | training rows per fold | metric | Tessel before | Tessel after | change "
             "| best peer |", "|---|---:|---|---:|---:|---:|---|"]
    for (data, setting, library), new in after.items():
        old = before.get((data, setting, library))
        if setting != "defaults" or library != "tessel-geometry" or not (
                measured(new) and measured(old)):
            continue
        m = metric(new)
        a, b = float(old[f"{m}_mean"]), float(new[f"{m}_mean"])
        accuracy = "" if m == "rmse" else (
            f" (acc. {float(old['accuracy_mean']):.4g} → {float(new['accuracy_mean']):.4g})")
        peers = [(float(after[(data, setting, p)][f"{m}_mean"]), p) for p in PEERS
                 if measured(after.get((data, setting, p)))]
        best = min(peers) if peers else None
        lines.append(f"| {data} | {int(int(new['n']) * 0.8)} | {m} | {a:.4g} | {b:.4g}{accuracy} "
                     f"| {100 * (b / a - 1):+.1f} % | "
                     + (f"{best[1]} {best[0]:.4g}" if best else "–") + " |")
    same = sum(1 for k, new in after.items() if k[1] == "matched" and k[2].startswith("tessel")
               and k in before and before[k][f"{metric(new)}_mean"] == new[f"{metric(new)}_mean"])
    total = sum(1 for k in after if k[1] == "matched" and k[2].startswith("tessel") and k in before)
    lines.append(f"\nmatched setting: {same} of {total} Tessel rows identical")
    print("\n".join(lines))


if __name__ == "__main__":
    main(*sys.argv[1:3])
