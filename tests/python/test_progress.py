import _thread
import signal
import threading
import time

import numpy as np
import pytest

from tessel._tessel_cpp import (
    CppTesselClassifier,
    CppTesselMulticlassClassifier,
    CppTesselRegressor,
)


def fit_engine(m, X, y, **kwargs):
    """Fits any of the three engines on targets derived from y."""
    if isinstance(m, CppTesselMulticlassClassifier):
        return m.fit(X, np.eye(3)[np.digitize(y, [-0.5, 0.5])], np.ones(3), **kwargs)
    return m.fit(X, (y > 0).astype(float) if isinstance(m, CppTesselClassifier) else y, **kwargs)


def fit(cls, cfg, X, y, **kwargs):
    return fit_engine(cls(cfg), X, y, **kwargs)


# Few rounds, two refit points, and no guard that could skip one.
QUICK = {"n_rounds": 25, "refit_interval": 10, "noise_guard": False}


ENGINES = [CppTesselRegressor, CppTesselClassifier, CppTesselMulticlassClassifier]


@pytest.mark.parametrize("cls", ENGINES)
def test_progress_reports_every_round_and_refit_point(cls, engine_config, regression_data):
    X, y = regression_data(200, 3, seed=5)
    calls = []
    fit(cls, engine_config(QUICK), X, y, progress=lambda *a: calls.append(a))
    rounds = [c for c in calls if not c[4]]
    refits = [c for c in calls if c[4]]
    assert [c[0] for c in rounds] == list(range(1, 26))
    assert [c[0] for c in refits] == [10, 20]  # none after the last round
    for trees, n_rounds, noise, rows, _ in calls:
        assert n_rounds == 25 and 0.0 <= noise <= 1.0 and rows > 0


def test_plain_path_reports_too(engine_config, regression_data):
    X, y = regression_data(200, 3, seed=5)
    calls = []
    m = CppTesselRegressor(engine_config(QUICK, d_geom_threshold=5))
    m.fit(X, y, progress=lambda *a: calls.append(a))
    assert [c[0] for c in calls] == list(range(1, 26)) and not any(c[4] for c in calls)


def test_progress_is_keyword_only(engine_config, regression_data):
    X, y = regression_data(200, 3, seed=5)
    with pytest.raises(TypeError):
        CppTesselRegressor(engine_config(QUICK)).fit(X, y, print)


def snapshot(m, X):
    return (m.predict(X).tobytes(), m.X_z().tobytes(), m.n_train(), m.feature_importances())


@pytest.mark.parametrize("cls", ENGINES)
def test_an_exception_in_the_callback_leaves_the_model_as_it_was(
    cls, engine_config, regression_data
):
    X, y = regression_data(200, 3, seed=5)
    m = fit(cls, engine_config(QUICK), X, y)
    before = snapshot(m, X)

    def stop(trees, *_):
        if trees == 12:
            raise ValueError("enough")

    X2, y2 = regression_data(150, 3, seed=9)
    with pytest.raises(ValueError, match="^enough$"):
        fit_engine(m, X2, y2, progress=stop)
    assert snapshot(m, X) == before


@pytest.mark.parametrize("cls", ENGINES)
def test_ctrl_c_stops_a_long_fit_cleanly(cls, engine_config, regression_data):
    X, y = regression_data(300, 3, seed=5)
    m = fit(cls, engine_config(QUICK), X, y)
    before = snapshot(m, X)
    long_fit = cls(engine_config(QUICK, n_rounds=10**7))
    started = threading.Event()
    deadline = time.monotonic() + 120

    def interrupt_once_started():
        started.wait(30)
        _thread.interrupt_main()  # as if the user pressed Ctrl-C

    def report(*args):
        started.set()
        if time.monotonic() > deadline:  # fail instead of running on for ever
            raise RuntimeError("the interrupt did not stop the fit")

    # Python's own Ctrl-C handler, as in an interactive session. A process started in the
    # background by a non-interactive shell inherits SIGINT ignored, and interrupt_main
    # then does nothing.
    previous_handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    interrupter = threading.Thread(target=interrupt_once_started)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            fit_engine(long_fit, X, y, progress=report)
    finally:
        interrupter.join()
        signal.signal(signal.SIGINT, previous_handler)
    assert long_fit.is_fitted() is False
    assert snapshot(m, X) == before


def test_a_failed_fit_keeps_the_previous_model(engine_config, regression_data):
    X, y = regression_data(200, 3, seed=5)
    cfg = engine_config(QUICK, reduce_method="nearest")  # refused by name
    m = CppTesselRegressor(engine_config(QUICK)).fit(X, y)
    before = snapshot(m, X)
    bad = CppTesselRegressor(cfg)
    with pytest.raises(ValueError, match='^reduce_method must be one of .*; got "nearest"$'):
        bad.fit(X, y)
    assert bad.is_fitted() is False
    assert snapshot(m, X) == before


@pytest.mark.parametrize(
    "verbose, refit_lines",
    [
        (0, 0),  # silent
        (1, 0),  # the bar only
        (2, 2),  # the bar and one line per refit point
    ],
)
def test_scikit_learn_estimators_report_progress(capsys, verbose, refit_lines, regression_data):
    from tessel import TesselRegressor

    X, y = regression_data(200, 3, seed=5)
    TesselRegressor(n_rounds=25, refit_interval=10, noise_guard=False, verbose=verbose).fit(X, y)
    err = capsys.readouterr().err
    assert err.count("refit after") == refit_lines
    assert ("25/25 trees" in err) == (verbose > 0)


@pytest.mark.parametrize("verbose", [-1, 1.5, "2"])
def test_bad_verbose_is_refused(verbose, regression_data):
    from tessel import TesselRegressor

    X, y = regression_data(200, 3, seed=5)
    with pytest.raises(ValueError, match=r"'verbose' parameter of TesselRegressor must be an int in the range \[0, inf\)"):
        TesselRegressor(n_rounds=2, verbose=verbose).fit(X, y)
