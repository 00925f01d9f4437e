"""Summary of study CSVs against the installed defaults and the peers (earlier suite runs)."""
import csv, sys
sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parents[2]))
import numpy as np
import real_suite as rs

PEERS = ["sklearn-hgb", "lightgbm", "xgboost", "catboost"]

def load(paths, peer_file=str(__import__("pathlib").Path(__file__).resolve().parents[1] / "suite_runs.csv")):
    rows = []
    for p in paths:
        for r in csv.DictReader(open(p)):
            rows.append(r)
    for r in csv.DictReader(open(peer_file)):
        if r["config"] in PEERS:
            rows.append(r)
    for r in rows:
        r["size"] = int(r["size"]); r["draw"] = int(r["draw"])
        for k in ("rmse", "logloss"):
            r[k] = float(r[k]) if r.get(k) not in (None, "") else float("nan")
        if r["config"] == "installed":
            r["config"] = "default"
    return rows

def report(rows, settings, tasks, data_filter=None, sizes=(100, 300, 1000)):
    if data_filter is not None:
        rows = [r for r in rows if r["data"] in data_filter]
    have = {(r["data"], r["size"]) for r in rows if r["config"] in settings or r["config"] == "default"}
    rows = [r for r in rows if (r["data"], r["size"]) in have]
    summ = rs.summarize(rows, ["default"] + settings, PEERS, tasks)
    print(f"{'setting':22s} cells  " + "  ".join(f"n={n:>5}" for n in sizes) + "  clear>2%  catboost w/t/l  hgb w/t/l  lgbm w/t/l")
    for e in summ:
        by = "  ".join(f"{np.mean(e['by_size'][n]):+6.1f}%" if e['by_size'].get(n) else "     – " for n in sizes)
        cb = "{}/{}/{}".format(*e["wtl"]["catboost"]); hg = "{}/{}/{}".format(*e["wtl"]["sklearn-hgb"]); lg = "{}/{}/{}".format(*e["wtl"]["lightgbm"])
        clear = ",".join(f"{k[0]}@{k[1]}{c:+.0f}" for c, k in sorted(e["clear"], reverse=True)[:4])
        print(f"{e['setting']:22s} {e['cells']:5d}  {by}  {len(e['clear']):3d} {clear[:40]:40s} cb {cb:9s} hgb {hg:9s} lgb {lg}")
    # per-size catboost w+t
    paired = rs.cells([r for r in rows if r["task"] in tasks])
    for s in ["default"] + settings:
        out = []
        for n in sizes:
            wt = tot = 0
            for (d, size), by in paired.items():
                if size != n or s not in by or "catboost" not in by: continue
                tot += 1; wt += rs.compare(by[s], by["catboost"]) <= 0
            out.append(f"{wt}/{tot}")
        print(f"   {s:22s} vs catboost wins+ties per size: {' '.join(out)}")

if __name__ == "__main__":
    paths = sys.argv[1].split(","); tasks = set(sys.argv[2].split(",")); settings = sys.argv[3].split(",")
    rows = load(paths)
    report(rows, settings, tasks)
