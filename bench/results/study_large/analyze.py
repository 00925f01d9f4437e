"""Tables of the study of the large sizes: each candidate against the installed defaults
and against the defaults before Newton leaves, per half, with wins / ties / losses against
the peers (same draws). Reads tessel/suite_runs.csv and peers/suite_runs.csv here, or the
files given; prints markdown."""
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1]))
import real_suite as rs  # noqa: E402

PEERS = ["catboost", "sklearn-hgb", "lightgbm"]
SIZES = (3000, 10000, 30000)
TASKS = {"classification": ("binary", "multiclass"), "regression": ("regression",)}
PREVIOUS = {"classification": "previous_clf", "regression": "previous_reg"}


# The defaults chosen: the regressor's trees grow to depth 6 and stop early from 10 000
# training rows on (large_d6_es there, the installed defaults below); the classifier
# keeps the installed defaults at every size.
CHOSEN = {"regression": ("large_d6_es", 10_000), "binary": (None, None),
          "multiclass": (None, None)}


def with_chosen(rows):
    """The rows plus the chosen defaults as a setting of their own, "chosen"."""
    out = list(rows)
    for r in rows:
        setting, start = CHOSEN[r["task"]]
        large = setting is not None and r["size"] >= start
        if r["config"] == (setting if large else "installed"):
            out.append(dict(r, config="chosen"))
    return out


def as_baseline(rows, baseline):
    """The rows with `baseline` renamed "default", the name the summary compares with."""
    out = []
    for r in rows:
        if r["config"] == "default":
            continue
        out.append(dict(r, config="default") if r["config"] == baseline else r)
    return out


def catboost_counts(rows, setting, tasks, half):
    """Cells won or tied against CatBoost per size: "w+t/cells"."""
    paired = rs.cells([r for r in rows if r["task"] in tasks
                       and (half is None or rs.half_of(r["data"]) == half)])
    out = []
    for n in SIZES:
        good = total = 0
        for (data, size), by in paired.items():
            if size == n and setting in by and "catboost" in by:
                total += 1
                good += rs.compare(by[setting], by["catboost"]) <= 0
        out.append(f"{good}/{total}")
    return " · ".join(f"n={n}: {c}" for n, c in zip(SIZES, out))


def main(argv):
    paths = argv or [HERE / name / "suite_runs.csv" for name in
                     ("tessel", "tessel_clf", "tessel_clf_previous", "peers")]
    rows = with_chosen(rs.load_runs([p for p in map(Path, paths) if p.exists()]))
    settings = sorted({r["config"] for r in rows if r["kind"] == "tessel"})
    lines = []
    for name, tasks in TASKS.items():
        candidates = [s for s in settings if s != PREVIOUS[name]
                      and any(r["config"] == s and r["task"] in tasks for r in rows)]
        for half in ("A", "B"):
            lines += rs.summary_table(
                f"{name}, half {half}: change against the installed defaults",
                as_baseline(rows, "installed"), candidates, PEERS, tasks, half, SIZES)
        for half in ("A", "B"):
            lines += rs.summary_table(
                f"{name}, half {half}: change against the defaults before Newton leaves",
                as_baseline(rows, PREVIOUS[name]), candidates, PEERS, tasks, half, SIZES)
        lines.append(f"\n{name}, cells won or tied against CatBoost:\n")
        for s in [PREVIOUS[name], *candidates]:
            lines.append(f"- {s}: " + " ; ".join(
                f"half {h} {catboost_counts(rows, s, tasks, h)}" for h in ("A", "B")))
    print("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1:])
