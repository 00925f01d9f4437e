"""Threads: n_jobs resolves like scikit-learn's except for None (every core, as in
LightGBM and XGBoost), fits and predictions release the interpreter lock, and one fitted model serves several threads at once. That results do
not depend on the thread count is shown by test_golden.py at 1, 2, 3 and 8 threads."""

import re
import threading
from pathlib import Path

import numpy as np
import pytest

from tessel import TesselClassifier, TesselRegressor
from tessel._params import thread_count
from tessel._tessel_cpp import CppTesselMulticlassClassifier, CppTesselRegressor


@pytest.mark.parametrize(
    "n_jobs, cores, expected",
    [
        (None, 4, 4),  # every core the process may use
        (-1, 4, 4),  # all
        (-2, 4, 3),  # all but one
        (-9, 4, 1),  # never fewer than one
        (3, 4, 3),  # as given, even beyond the cores
        (8, 2, 8),
    ],
)
def test_n_jobs_counts_threads(monkeypatch, n_jobs, cores, expected):
    monkeypatch.setattr("os.sched_getaffinity", lambda pid: set(range(cores)))
    assert thread_count(n_jobs) == expected


def test_the_docs_say_none_is_every_core_and_not_scikit_learns_one_job():
    readme = (Path(__file__).parents[2] / "README.md").read_text()
    start = readme.index("`n_jobs` sets")
    for doc in (readme[start : readme.index("\n\n", start)], TesselClassifier.__doc__):
        text = " ".join(doc.replace("`", "").split())
        assert re.search(r"None (\(the default\) )?means (every core|all the cores)", text)
        assert "not one job as in scikit-learn" in text


@pytest.mark.parametrize("n_jobs, shown", [(0, "0"), (1.5, "1.5"), ("2", "'2'")])
def test_bad_n_jobs_is_refused(n_jobs, shown, regression_data):
    X, y = regression_data(100, 3)
    message = (
        "The 'n_jobs' parameter of TesselRegressor must be an int in the range (-inf, -1], "
        f"an int in the range [1, inf) or None. Got {shown} instead."
    )
    with pytest.raises(ValueError) as info:
        TesselRegressor(n_rounds=2, n_jobs=n_jobs).fit(X, y)
    assert str(info.value) == message


def test_engines_refuse_fewer_than_one_thread(regression_data):
    X, y = regression_data(100, 3)
    model = CppTesselRegressor()
    with pytest.raises(ValueError, match="^n_jobs must be >= 1, got 0$"):
        model.fit(X, y, n_jobs=0)
    assert not model.is_fitted()
    model.fit(X, y, n_jobs=2)
    with pytest.raises(ValueError, match="^n_jobs must be >= 1, got -1$"):
        model.predict(X, n_jobs=-1)


def test_a_fit_lets_other_python_threads_run(regression_data):
    X, y = regression_data(3000, 8, seed=1)
    model = TesselRegressor(n_rounds=150, n_jobs=1)
    fitting = threading.Thread(target=model.fit, args=(X, y))
    steps = 0
    fitting.start()
    while fitting.is_alive():
        steps += 1  # runs only while the fit does not hold the interpreter lock
    fitting.join()
    assert steps > 1000
    assert model.predict(X[:5]).shape == (5,)


def _in_threads(calls):
    """Runs every call on its own thread at once; returns their results in order."""
    results = [None] * len(calls)
    errors = []
    barrier = threading.Barrier(len(calls))

    def run(i, call):
        try:
            barrier.wait()
            results[i] = call()
        except BaseException as error:  # re-raised below, on the test's thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def test_two_fits_in_two_threads_give_the_results_of_two_fits_in_turn(regression_data):
    X, y = regression_data(800, 6, seed=2)
    labels = np.digitize(y, np.quantile(y, [0.33, 0.66]))
    make = [
        lambda: TesselRegressor(n_rounds=40, n_jobs=2),
        lambda: TesselClassifier(n_rounds=40, n_jobs=1),
    ]
    targets = [y, labels]
    alone = [m().fit(X, t).predict(X) for m, t in zip(make, targets)]
    together = _in_threads(
        [lambda m=m, t=t: m().fit(X, t).predict(X) for m, t in zip(make, targets)]
    )
    for a, b in zip(alone, together):
        np.testing.assert_array_equal(a, b)


def test_one_fitted_model_predicts_in_several_threads_at_once(regression_data):
    X, y = regression_data(600, 5, seed=3)
    model = TesselClassifier(n_rounds=30).fit(X, np.digitize(y, [-0.5, 0.5]))
    expected = model.predict_proba(X)
    calls = [lambda n=n: model.predict_proba(X) if n % 2 else model.predict(X) for n in range(6)]
    for n, got in enumerate(_in_threads(calls)):
        if n % 2:
            np.testing.assert_array_equal(got, expected)
        else:
            np.testing.assert_array_equal(got, model.classes_[expected.argmax(axis=1)])


def test_refitting_an_engine_while_other_threads_query_it(regression_data):
    # The queries see the old state or the new one, never a mixture, and never crash.
    X, y = regression_data(400, 4, seed=4)
    Y = np.eye(3)[np.digitize(y, [-0.5, 0.5])]
    engine = CppTesselMulticlassClassifier().fit(X, Y, np.ones(3))
    before = engine.predict_raw(X)
    refit = CppTesselMulticlassClassifier()
    refit.fit(X[::-1].copy(), Y[::-1].copy(), np.ones(3))
    after = refit.predict_raw(X)
    stop = threading.Event()

    def query():
        seen = []
        while not stop.is_set():
            seen.append(engine.predict_raw(X, n_jobs=2))
            engine.apply(X)
        return seen

    def refit_then_stop():
        engine.fit(X[::-1].copy(), Y[::-1].copy(), np.ones(3), n_jobs=2)
        stop.set()

    *queried, _ = _in_threads([query, query, refit_then_stop])
    for raw in (r for seen in queried for r in seen):
        assert np.array_equal(raw, before) or np.array_equal(raw, after)
    np.testing.assert_array_equal(engine.predict_raw(X), after)


def test_a_large_query_predicts_the_same_bits_in_any_layout_and_thread_count(regression_data):
    # Large enough that the query rows are copied in several blocks.
    X, y = regression_data(300, 4)
    model = TesselRegressor(n_rounds=20, d_geom_threshold=4).fit(X, y)
    rng = np.random.default_rng(0)
    big = rng.standard_normal((40_000, 2 * X.shape[1]))
    expected = model._engine.predict(np.ascontiguousarray(big[:, ::2]), n_jobs=1)
    # Unaligned, as Dask can hand rows over: one byte into a buffer.
    buffer = np.zeros(big[:, ::2].nbytes + 1, dtype=np.uint8)
    unaligned = np.frombuffer(buffer[1:].data, dtype=np.float64).reshape(big[:, ::2].shape)
    unaligned[...] = big[:, ::2]
    assert not unaligned.flags.aligned
    # Views read backwards: each holds the same values as big[:, ::2].
    backwards = np.ascontiguousarray(big[::-1, ::-1])
    layouts = {"C": np.ascontiguousarray(big[:, ::2]), "F": np.asfortranarray(big[:, ::2]),
               "strided view": big[:, ::2], "unaligned": unaligned,
               "reversed rows": np.ascontiguousarray(big[::-1, ::2])[::-1],
               "reversed strided view": backwards[::-1, ::-2]}
    for name, query in layouts.items():
        for n_jobs in (1, 3):
            got = model._engine.predict(query, n_jobs=n_jobs)
            np.testing.assert_array_equal(got, expected, err_msg=f"{name}, {n_jobs} threads")
