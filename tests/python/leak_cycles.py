"""Repeated fit / predict / pickle cycles of the three compiled estimators, under valgrind.

    python tests/python/leak_cycles.py CYCLES     # run the cycles (no valgrind)
    python tests/python/leak_cycles.py --check    # what `make leaks` runs

The interpreter itself never frees some of what it allocates at start-up (module
tables, interned strings, the extension's registered types), so valgrind reports
lost blocks for any Python run, and the first few cycles add some more as lazily
built caches fill. The check therefore runs five cycles and then fifteen: anything
leaked per cycle would show as lost blocks that grow with the cycle count. The extension is loaded on its own, without the package's
scikit-learn layer, to keep the runs short under valgrind.
"""

import importlib.machinery
import importlib.util
import os
import pickle
import re
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

import numpy as np


def load_extension():
    """tessel._tessel_cpp from the first tessel package on sys.path, without tessel/__init__."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    for entry in sys.path:
        path = Path(entry or ".") / "tessel" / f"_tessel_cpp{suffix}"
        if path.is_file():
            loader = importlib.machinery.ExtensionFileLoader("tessel._tessel_cpp", str(path))
            found = importlib.util.spec_from_file_location("tessel._tessel_cpp", path, loader=loader)
            module = importlib.util.module_from_spec(found)
            loader.exec_module(module)
            return module
    raise SystemExit("tessel._tessel_cpp not found on sys.path")


def cycle(tc, X, y, Y, rounds):
    """One fit, predict and pickle round trip of every estimator, geometry and plain paths,
    plus a refused fit and a fit whose geometry model throws midway."""
    for plain in (False, True):
        cfg = tc.TesselConfig()
        cfg.n_rounds = rounds
        cfg.refit_interval = 3
        cfg.reduce_method = "stratified"
        if plain:
            cfg.d_geom_threshold = X.shape[1]
        models = [
            tc.CppTesselRegressor(cfg).fit(X, y),
            tc.CppTesselClassifier(cfg).fit(X, (y > 0).astype(float)),
            tc.CppTesselMulticlassClassifier(cfg).fit(X, Y, np.array([1.0, 2.0, 0.5])),
        ]
        for model in models:
            model.predict(X)
            clone = pickle.loads(pickle.dumps(model))
            clone.predict(X[:5])
            model.feature_importances()
            if not plain:
                model.apply(X)
                model.to_z(X)
    refused = tc.TesselConfig()
    refused.max_depth = 40
    failing = tc.TesselConfig()
    failing.n_rounds = rounds
    failing.reduce_method = "no-such-method"
    for cfg in (refused, failing):
        try:
            tc.CppTesselRegressor(cfg).fit(X, y)
        except ValueError:
            pass
        else:
            raise SystemExit("a bad configuration was accepted")


def lost_blocks(cycles):
    """Blocks definitely and indirectly lost in a valgrind run of `cycles` cycles."""
    with tempfile.TemporaryDirectory() as tmp:
        log = Path(tmp) / "valgrind.log"
        env = dict(os.environ, PYTHONMALLOC="malloc", PYTHONHASHSEED="0")
        subprocess.run(
            ["valgrind", "--leak-check=full", f"--log-file={log}", sys.executable, __file__,
             str(cycles)],
            check=True, env=env,
        )
        text = log.read_text()
    total = 0
    for kind in ("definitely", "indirectly"):
        match = re.search(rf"{kind} lost: [\d,]+ bytes in ([\d,]+) blocks", text)
        total += int(match.group(1).replace(",", "")) if match else 0
    return total


def check():
    few, many = 5, 15
    before, after = lost_blocks(few), lost_blocks(many)
    print(f"lost blocks: {before} after {few} cycles, {after} after {many} cycles")
    # Each cycle runs eight fits; a leak in any of them adds a block per cycle at
    # least. (The command line itself, "5" or "15", may shift a few bytes.)
    if after - before >= many - few:
        raise SystemExit("lost blocks grow with the number of fit/predict/pickle cycles")
    print("no blocks lost per cycle")


def main():
    if sys.argv[1:] == ["--check"]:
        check()
        return
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    tc = load_extension()
    rng = np.random.default_rng(5)
    X = rng.normal(size=(120, 4))
    y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=120)
    Y = np.eye(3)[np.digitize(y, [-0.4, 0.4])]
    for _ in range(cycles):
        cycle(tc, X, y, Y, rounds=8)
    print(f"{cycles} cycles done")


if __name__ == "__main__":
    main()
