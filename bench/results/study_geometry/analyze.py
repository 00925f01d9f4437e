"""Tables and plot of the ablation of the geometry path: each variant against the geometry
path at the installed defaults (geo) and against the plain path (geo_plain), per half,
task and size. Reads every suite_runs.csv under this folder, or the files given; prints
markdown and writes ablation.png (error relative to the plain path against the training
size, one line per variant; ``--plot NAME`` names the file)."""
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1]))
import real_suite as rs  # noqa: E402

SIZES = (100, 300, 1000, 3000)
TASKS = {"regression": ("regression",), "classification": ("binary", "multiclass")}
BASE, PLAIN = "geo", "geo_plain"


def changes(paired, setting, against, size):
    """Per-cell % change of the mean error of `setting` against `against`, the paired
    comparison (-1, 0, 1) and whether it is a clear loss beyond 2 %."""
    out = []
    for (data, n), by in sorted(paired.items()):
        if n != size or setting not in by or against not in by:
            continue
        a, b = by[setting], by[against]
        out.append((data, 100.0 * (a.mean() / b.mean() - 1.0), rs.compare(a, b),
                    rs.clear_loss(a, b)))
    return out


def table(paired, settings, against, title):
    lines = [f"\n#### {title}\n",
             "| variant | " + " | ".join(f"n={n}: change · w/t/l" for n in SIZES)
             + " | clear > 2 % |", "|---|" + "---:|" * len(SIZES) + "---|"]
    for s in settings:
        if s == against:
            continue
        cols, clear = [], []
        for n in SIZES:
            c = changes(paired, s, against, n)
            if not c:
                cols.append("–")
                continue
            w, t, l = (sum(x[2] == v for x in c) for v in (-1, 0, 1))
            cols.append(f"{np.mean([x[1] for x in c]):+.1f} % · {w}/{t}/{l}")
            clear += [f"{x[0]}@{n} {x[1]:+.0f} %" for x in c if x[3]]
        lines.append(f"| {s} | " + " | ".join(cols) + f" | {len(clear)}"
                     + (": " + ", ".join(clear[:6]) + (" …" if len(clear) > 6 else "")
                        if clear else "") + " |")
    return lines


def plot(paired_by, settings, path):
    plt = rs.pyplot()
    if plt is None:
        return
    panels = [(task, half) for task in TASKS for half in ("A", "B") if (task, half) in paired_by]
    fig, axes = plt.subplots(1, len(panels), figsize=(5 * len(panels), 4.5), squeeze=False)
    for ax, key in zip(axes[0], panels):
        paired = paired_by[key]
        for i, s in enumerate(settings):
            xs, ys = [], []
            for n in SIZES:
                c = changes(paired, s, PLAIN, n)
                if c:
                    xs.append(n)
                    ys.append(np.mean([x[1] for x in c]))
            if xs:
                ax.plot(xs, ys, marker="o", lw=2.5 if s == BASE else 1, label=s,
                        color="k" if s == BASE else plt.cm.tab20(i % 20),
                        linestyle="-" if i < 11 else "--")
        ax.axhline(0, color="k", lw=0.8)
        ax.set_xscale("log")
        ax.set_title(f"{key[0]}, half {key[1]}")
        ax.set_xlabel("training rows")
        ax.set_ylabel("mean error change against the plain path, %")
    rs.save_figure(plt, fig, axes[0], 0.16, path)


def main(argv):
    plot_name = "ablation.png"
    if argv[:1] == ["--plot"]:
        plot_name, argv = argv[1], argv[2:]
    paths = argv or sorted(HERE.glob("*/suite_runs.csv"))
    rows = rs.load_runs(paths)
    settings = list(dict.fromkeys(r["config"] for r in rows if r["kind"] == "tessel"))
    lines, paired_by = [], {}
    for name, tasks in TASKS.items():
        for half in ("A", "B"):
            paired = rs.cells([r for r in rows if r["task"] in tasks
                               and rs.half_of(r["data"]) == half])
            if not paired:
                continue
            paired_by[(name, half)] = paired
            lines += table(paired, settings, BASE,
                           f"{name}, half {half}: each variant against the geometry path")
            lines += table(paired, settings, PLAIN,
                           f"{name}, half {half}: each variant against the plain path")
    print("\n".join(lines))
    plot(paired_by, [s for s in settings if s != PLAIN], HERE / plot_name)


if __name__ == "__main__":
    main(sys.argv[1:])
