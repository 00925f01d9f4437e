"""Early stopping on held-out rows, the scores it records and staged predictions."""

import pickle

import numpy as np
import pytest
from sklearn.metrics import make_scorer, mean_pinball_loss
from sklearn.model_selection import train_test_split

from tessel import TesselClassifier, TesselRegressor


def noisy_regression(n=300, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return X, np.sin(2 * X[:, 0]) + rng.normal(scale=1.0, size=n)


def noisy_labels(n=300, n_classes=2, seed=0):
    X, y = noisy_regression(n, seed)
    return X, np.digitize(y, np.quantile(y, np.linspace(0, 1, n_classes + 1)[1:-1]))


def stops_here(scores, n, tol):
    """The stopping rule, written out: nothing among the last n beats the one before."""
    return len(scores) > n and not np.any(scores[-n:] > scores[-n - 1] + tol)


# The geometry path at any row count: these sets have 300 rows.
FAST = {"learning_rate": 0.5, "refit_interval": 7, "n_rounds": 300, "geometry_below_rows": None}

# Each path the engine can take, with the data it is fitted on.
PATHS = {
    "plain": (TesselRegressor, {"d_geom_threshold": 3}, noisy_regression),
    "geometry": (TesselRegressor, {}, noisy_regression),
    "absolute error": (TesselRegressor, {"loss": "absolute_error"}, noisy_regression),
    "binary": (TesselClassifier, {}, noisy_labels),
    "multiclass": (TesselClassifier, {}, lambda: noisy_labels(n_classes=3)),
    "blocks": (TesselRegressor, {"sample_block_n": 120}, noisy_regression),
}


@pytest.mark.parametrize("path", PATHS)
def test_stops_where_the_rule_fires_and_keeps_the_best_round(path):
    cls, settings, make = PATHS[path]
    X, y = make()
    model = cls(**FAST, **settings, early_stopping=True, n_iter_no_change=5).fit(X, y)
    scores = model.validation_score_
    assert len(scores) < FAST["n_rounds"] + 1  # stopped early on this noise
    assert stops_here(scores, 5, 1e-7) and not stops_here(scores[:-1], 5, 1e-7)
    assert model.n_iter_ == int(np.argmax(scores)) < len(scores) - 1
    assert len(model.train_score_) == len(scores) and model.do_early_stopping_


@pytest.mark.parametrize(
    "cls, make, loss",
    [
        (TesselRegressor, noisy_regression, lambda y, s: 0.5 * np.mean((y - s) ** 2)),
        (TesselClassifier, noisy_labels,
         lambda y, s: np.mean(np.logaddexp(0, s) - y * s)),
    ],
)  # fmt: skip
def test_given_validation_rows_are_the_ones_scored(cls, make, loss):
    X, y = make()
    X_val, y_val = make(seed=1)
    model = cls(**dict(FAST, n_rounds=40)).fit(X, y, X_val=X_val, y_val=y_val)
    # "auto" turns on with X_val; nothing is held out of X itself.
    assert model.do_early_stopping_ and len(model.partition_ids_) == len(X)
    raw = "decision_function" if cls is TesselClassifier else "predict"
    staged = list(getattr(model, "staged_" + raw)(X_val))
    assert np.array_equal(staged[-1], getattr(model, raw)(X_val))
    for k, scores in enumerate(staged, start=1):
        assert model.validation_score_[k] == pytest.approx(-loss(y_val, scores), rel=1e-12)


@pytest.mark.parametrize("n_classes", [2, 3])
@pytest.mark.parametrize("held_out", ["given", "split off"])
def test_the_held_out_loss_weighs_rows_by_their_class_weight(n_classes, held_out):
    from sklearn.metrics import log_loss
    from sklearn.utils.class_weight import compute_class_weight

    X, y = noisy_labels(n_classes=n_classes)
    class_weight = "balanced" if n_classes == 2 else {0: 4.0, 1: 1.0, 2: 0.5}
    model = TesselClassifier(**dict(FAST, n_rounds=30), class_weight=class_weight,
                             early_stopping=True)
    if held_out == "given":
        X_val, y_val = noisy_labels(n_classes=n_classes, seed=1)
        w_val = np.random.default_rng(2).uniform(0.5, 2.0, len(y_val))
        model.fit(X, y, X_val=X_val, y_val=y_val, sample_weight_val=w_val)
        y_train = y
    else:
        model.fit(X, y)
        # The same seeded, stratified split the estimator draws.
        X_train, X_val, y_train, y_val = train_test_split(
            X, y, test_size=model.validation_fraction, stratify=y,
            random_state=model.random_state)
        w_val = np.ones(len(y_val))
    weights = compute_class_weight(class_weight, classes=model.classes_, y=y_train)
    expected = w_val * weights[y_val]
    for k, proba in enumerate(model.staged_predict_proba(X_val), start=1):
        assert model.validation_score_[k] == pytest.approx(
            -log_loss(y_val, proba, sample_weight=expected), rel=1e-9)


def test_class_weights_that_leave_no_held_out_row_a_weight_are_refused():
    X, y = noisy_labels(n_classes=3)
    model = TesselClassifier(**dict(FAST, n_rounds=5), class_weight={0: 1.0, 1: 0.0, 2: 0.0})
    with pytest.raises(ValueError, match="every held-out row a weight of 0"):
        model.fit(X, y, X_val=X[y != 0], y_val=y[y != 0])
    assert not hasattr(model, "classes_")


def test_the_split_is_seeded_and_held_out_of_the_whole_fit():
    X, y = noisy_labels(n=200, n_classes=3)
    settings = dict(FAST, n_rounds=30, early_stopping=True, random_state=3)
    model = TesselClassifier(**settings, validation_fraction=0.25).fit(X, y)
    again = TesselClassifier(**settings, validation_fraction=0.25).fit(X, y)
    assert np.array_equal(model.predict_proba(X), again.predict_proba(X))
    # The split is scikit-learn's, stratified and seeded by random_state; fitting on
    # its two halves by hand gives the same bits, so the held-out rows reached nothing.
    X_tr, X_va, y_tr, y_va = train_test_split(X, y, test_size=0.25, stratify=y, random_state=3)
    by_hand = TesselClassifier(**settings).fit(X_tr, y_tr, X_val=X_va, y_val=y_va)
    assert np.array_equal(model.predict_proba(X), by_hand.predict_proba(X))
    assert len(model.partition_ids_) == len(model.train_predictions_) == 150
    counted = TesselRegressor(**settings, validation_fraction=37).fit(*noisy_regression(200))
    assert len(counted.partition_ids_) == len(counted.train_predictions_) == 163


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"X_val": np.zeros((5, 3))}, "X_val is given but y_val is not"),
        ({"y_val": np.zeros(5)}, "y_val is given but X_val is not"),
        ({"X_val": np.zeros((5, 4)), "y_val": np.zeros(5)}, "X has 4 features, but"),
        ({"X_val": np.zeros((5, 3)), "y_val": np.zeros(4)}, "inconsistent numbers of samples"),
        ({"X_val": np.zeros((5, 3)), "y_val": np.zeros((5, 2))}, "y should be a 1d array"),
        ({"X_val": np.full((5, 3), np.inf), "y_val": np.zeros(5)}, r"^X_val contains infinite values"),
        ({"X_val": np.zeros((5, 3)), "y_val": np.array([0, 1, 7, 0, 9])},
         r"y_val contains labels not seen in training: \[7, 9\]"),
    ],
)  # fmt: skip
def test_bad_validation_rows_are_refused_and_change_nothing(kwargs, message):
    X, y = noisy_labels(n=60)
    model = TesselClassifier(n_rounds=5).fit(X, y)
    before = model.predict_proba(X)
    with pytest.raises(ValueError, match=message):
        model.fit(X, y, **kwargs)
    assert np.array_equal(model.predict_proba(X), before)


def test_validation_rows_need_early_stopping_on():
    X, y = noisy_regression(50)
    with pytest.raises(ValueError, match="early_stopping is False"):
        TesselRegressor(n_rounds=5, early_stopping=False).fit(X, y, X_val=X, y_val=y)


def test_without_validation_rows_the_training_loss_is_watched():
    X, y = noisy_regression()
    model = TesselRegressor(**FAST, early_stopping=True, validation_fraction=None).fit(X, y)
    assert len(model.validation_score_) == 0 and len(model.partition_ids_) == len(X)
    assert model.n_iter_ == int(np.argmax(model.train_score_))


STAGED = {
    "plain": (TesselRegressor, {"d_geom_threshold": 3}, noisy_regression, "predict"),
    "geometry, rounds on both sides of refits": (TesselRegressor, {}, noisy_regression, "predict"),
    "blocks": (TesselRegressor, {"sample_block_n": 100}, noisy_regression, "predict"),
    "binary": (TesselClassifier, {}, noisy_labels, "predict_proba"),
    "multiclass": (TesselClassifier, {}, lambda: noisy_labels(n_classes=3), "predict_proba"),
}


@pytest.mark.parametrize("case", STAGED)
def test_staged_outputs_equal_refits_with_that_many_rounds(case):
    cls, settings, make, method = STAGED[case]
    X, y = make()
    base = dict(settings, learning_rate=0.3, refit_interval=5, early_stopping=False)
    model = cls(**base, n_rounds=12).fit(X, y)
    stages = list(getattr(model, "staged_" + method)(X))
    assert len(stages) == 12
    for k in (1, 5, 6, 11, 12):  # before, at and after refit points
        refit = cls(**base, n_rounds=k).fit(X, y)
        assert np.array_equal(stages[k - 1], getattr(refit, method)(X)), k
    if cls is TesselClassifier:
        for staged, method in ((model.staged_predict, "predict"),
                               (model.staged_decision_function, "decision_function")):  # fmt: skip
            assert np.array_equal(list(staged(X))[-1], getattr(model, method)(X))


def test_a_stopped_model_stages_only_its_kept_rounds():
    X, y = noisy_regression()
    model = TesselRegressor(**FAST, early_stopping=True, n_iter_no_change=5).fit(X, y)
    stages = list(model.staged_predict(X))
    assert len(stages) == model.n_iter_ and np.array_equal(stages[-1], model.predict(X))


@pytest.mark.parametrize("cls, make", [(TesselRegressor, noisy_regression),
                                       (TesselClassifier, lambda: noisy_labels(n_classes=3))])  # fmt: skip
def test_pickles_keep_the_kept_round_and_the_scores_only_when_asked(cls, make):
    X, y = make()
    for keep in (False, True):
        model = cls(**FAST, early_stopping=True, n_iter_no_change=5, keep_training_data=keep)
        model.fit(X, y)
        back = pickle.loads(pickle.dumps(model))
        assert back.n_iter_ == model.n_iter_ and back.do_early_stopping_
        # The scores are traces of the fit, kept like its other training state.
        for name in ("train_score_", "validation_score_"):
            assert hasattr(back, name) is keep
            if keep:
                assert np.array_equal(getattr(back, name), getattr(model, name)), name
        assert len(model.validation_score_) > 0


def test_progress_shows_the_watched_loss(capsys):
    X, y = noisy_regression(120)
    TesselRegressor(n_rounds=5, early_stopping=True, verbose=1).fit(X, y)
    assert "loss " in capsys.readouterr().err
    TesselRegressor(n_rounds=5, early_stopping=False, verbose=1).fit(X, y)
    assert "loss " not in capsys.readouterr().err


# scoring: a scikit-learn scorer in place of the loss. Each case names the scorer as
# the estimator takes it and the metric that recomputes its value from predictions.
def _neg_mae(model, X, y):
    return -np.mean(np.abs(model.predict(X) - y))


SCORERS = {
    "regressor r2": (TesselRegressor, {}, noisy_regression, "r2",
                     lambda m, X, y, p: 1 - np.sum((y - p) ** 2) / np.sum((y - y.mean()) ** 2),
                     "predict"),
    "quantile pinball": (TesselRegressor, {"loss": "quantile", "quantile": 0.8},
                         noisy_regression,
                         make_scorer(mean_pinball_loss, alpha=0.8, greater_is_better=False),
                         None, None),
    "regressor callable": (TesselRegressor, {"d_geom_threshold": 3}, noisy_regression, _neg_mae,
                           lambda m, X, y, p: -np.mean(np.abs(p - y)), "predict"),
    "binary roc_auc": (TesselClassifier, {}, noisy_labels, "roc_auc", None, None),
    "binary score": (TesselClassifier, {}, noisy_labels, None,  # the estimator's accuracy
                     lambda m, X, y, p: np.mean(p == y), "predict"),
    "multiclass accuracy": (TesselClassifier, {}, lambda: noisy_labels(n_classes=3), "accuracy",
                            lambda m, X, y, p: np.mean(p == y), "predict"),
}


@pytest.mark.parametrize("case", SCORERS)
def test_a_scorer_decides_where_training_stops(case):
    from sklearn.metrics import check_scoring

    cls, settings, make, scoring, metric, staged = SCORERS[case]
    X, y = make()
    X, X_val, y, y_val = train_test_split(X, y, test_size=0.3, random_state=0)
    model = cls(**FAST, **settings, scoring=scoring, n_iter_no_change=5).fit(
        X, y, X_val=X_val, y_val=y_val)
    scores = model.validation_score_
    assert stops_here(scores, 5, 1e-7) and not stops_here(scores[:-1], 5, 1e-7)
    assert model.n_iter_ == int(np.argmax(scores))
    # The kept model scores what was recorded for its round, by the scorer itself.
    scorer = check_scoring(model, scoring=scoring)
    assert scorer(model, X_val, y_val) == pytest.approx(scores[model.n_iter_], rel=1e-12)
    assert model.train_score_[model.n_iter_] == pytest.approx(scorer(model, X, y), rel=1e-12)
    if metric is not None:
        # Every round recorded, from the staged predictions.
        stages = list(getattr(model, f"staged_{staged}")(X_val))
        expected = [metric(model, X_val, y_val, p) for p in stages]
        np.testing.assert_allclose(scores[1:model.n_iter_ + 1], expected, rtol=1e-12)


def test_an_unknown_scorer_is_refused_by_scikit_learn():
    X, y = noisy_regression(n=60)
    with pytest.raises(ValueError, match="'r3' is not a valid scoring value"):
        TesselRegressor(n_rounds=5, early_stopping=True, scoring="r3").fit(X, y)


def test_a_scorer_without_held_out_rows_refuses_blocks_of_the_training_rows():
    X, y = noisy_regression(n=200)
    with pytest.raises(ValueError, match="^scoring='r2' scores the training rows when nothing"):
        TesselRegressor(n_rounds=5, early_stopping=True, validation_fraction=None,
                        sample_block_n=50, scoring="r2").fit(X, y)
    # Without blocks the training rows are scored.
    model = TesselRegressor(n_rounds=20, early_stopping=True, validation_fraction=None,
                            scoring="r2").fit(X, y)
    assert model.train_score_[model.n_iter_] == pytest.approx(model.score(X, y), rel=1e-12)


@pytest.mark.parametrize("rows, large", [(9_999, False), (10_000, True)])
def test_the_regressors_auto_depth_and_stopping_start_at_10000_rows(rows, large):
    # Counted on the rows given to fit, before any are held out.
    X, y = noisy_regression(n=rows)
    auto = TesselRegressor(n_rounds=20).fit(X, y)
    spelled = TesselRegressor(n_rounds=20, max_depth=6 if large else 3,
                              early_stopping=large).fit(X, y)
    assert auto.do_early_stopping_ is large
    assert np.array_equal(auto.predict(X), spelled.predict(X))

    def depth(node):
        return 0 if "leaf_value" in node else 1 + max(depth(node["left_child"]),
                                                      depth(node["right_child"]))

    trees = auto.dump_model()["tree_info"]
    assert max(depth(t["tree_structure"]) for t in trees) == (6 if large else 3)
