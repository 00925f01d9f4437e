"""Sample weights: what they must leave unchanged, what they must equal, and what they refuse.

Weighted fits are compared with fits that drop or repeat rows, or scale every weight,
rather than with stored numbers.
"""

import pickle
import re

import numpy as np
import pytest
import sklearn
from numpy.testing import assert_allclose, assert_array_equal
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score
from sklearn.utils.estimator_checks import (
    check_all_zero_sample_weights_error,
    check_classifiers_one_label_sample_weights,
    check_sample_weight_equivalence_on_dense_data,
    check_sample_weights_list,
    check_sample_weights_not_an_array,
    check_sample_weights_not_overwritten,
    check_sample_weights_pandas_series,
    check_sample_weights_shape,
)

from tessel import TesselClassifier, TesselRegressor
from tessel._tessel_cpp import CppTesselMulticlassClassifier, CppTesselRegressor

PLAIN = {"d_geom_threshold": 4}  # four columns: trees grow on the rows as given
# The L2 penalty counts rows of the mean weight, so that only the ratios of weights
# matter; repeating rows changes that mean, so weights equal repetition only without it.
UNPENALISED = {"l2_regularization": 0.0}
GEOMETRY = {"geometry_below_rows": None}  # resamples through the geometry model at any size


@pytest.fixture
def data():
    """Integer features (41 values a column, fewer than n_bins, so every value has a bin
    of its own whatever rows are given) and a learnable target."""
    rng = np.random.default_rng(11)
    X = rng.integers(-20, 21, size=(90, 4)).astype(np.float64)
    y = 0.5 * X[:, 0] + np.sin(X[:, 1]) + rng.normal(scale=0.3, size=90)
    w = rng.integers(0, 4, size=90).astype(np.float64)  # about a quarter are 0
    return X, y, w


def targets(kind, y):
    if kind == "binary":
        return (y > np.median(y)).astype(int)
    if kind == "counts":
        return np.round(np.exp(y / 4))
    if kind == "multiclass":
        return np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    return y


ESTIMATORS = {
    "squared": (TesselRegressor, {}, "regression"),
    "absolute": (TesselRegressor, {"loss": "absolute_error"}, "regression"),
    "quantile": (TesselRegressor, {"loss": "quantile", "quantile": 0.3}, "regression"),
    "huber": (TesselRegressor, {"loss": "huber", "alpha": 0.7}, "regression"),
    "poisson": (TesselRegressor, {"loss": "poisson"}, "counts"),
    "binary": (TesselClassifier, {}, "binary"),
    "multiclass": (TesselClassifier, {}, "multiclass"),
}


def outputs(est, X):
    return est.predict_proba(X) if isinstance(est, TesselClassifier) else est.predict(X)


@pytest.mark.parametrize("path", [PLAIN, GEOMETRY], ids=["plain", "geometry"])
@pytest.mark.parametrize("name", ESTIMATORS)
def test_zero_weights_equal_dropping_the_rows(name, path, data):
    X, y, w = data
    cls, params, kind = ESTIMATORS[name]
    y = targets(kind, y)
    fields = {"n_rounds": 30, "refit_interval": 10, **params, **path}
    weighted = cls(**fields).fit(X, y, sample_weight=(w > 0) * 1.0)
    dropped = cls(**fields).fit(X[w > 0], y[w > 0])
    assert_array_equal(outputs(weighted, X), outputs(dropped, X))
    assert_array_equal(weighted.feature_importances_, dropped.feature_importances_)


# Integer weights against repeated rows on the plain path, with min_samples_leaf=1 so
# that counting rows cannot tell them apart. Absolute error grows its trees on signs of
# +-1, whose weighted sums are whole numbers, and takes weighted medians: exact. The
# other losses sum products of weights with real residuals in another order than the
# repeated rows do: equal to the last few bits.
@pytest.mark.parametrize(
    "name, rtol",
    # Not quantile or Huber: their gradients (alpha and alpha - 1, clipped residuals)
    # sum inexactly, and splits whose gains tie exactly (few distinct gradients make
    # many such ties) then go either way with the last bit.
    [("absolute", 0.0), ("squared", 1e-9), ("binary", 1e-9), ("poisson", 1e-9)],
)
def test_integer_weights_equal_repeated_rows_on_the_plain_path(name, rtol, data):
    X, y, w = data
    cls, params, kind = ESTIMATORS[name]
    y = targets(kind, y)
    fields = {"n_rounds": 40, "min_samples_leaf": 1, "early_stopping": False, **params, **PLAIN,
              **UNPENALISED}
    weighted = cls(**fields).fit(X, y, sample_weight=w)
    rows = np.repeat(np.arange(len(y)), w.astype(int))
    repeated = cls(**fields).fit(X[rows], y[rows])
    # Only the rows trained on: where two columns split the training rows alike, the
    # last bits may pick either column, and unseen rows can fall on either side.
    seen = w > 0
    assert_allclose(outputs(weighted, X[seen]), outputs(repeated, X[seen]), rtol=rtol, atol=0)


def test_the_plain_path_geometry_weighs_rows_as_repeated_rows(data):
    X, y, w = data
    X = X.copy()
    X[::7, 1] = np.nan  # filled with the weighted median before whitening
    weighted = TesselRegressor(n_rounds=10, **PLAIN).fit(X, y, sample_weight=w)
    rows = np.repeat(np.arange(len(y)), w.astype(int))
    repeated = TesselRegressor(n_rounds=10, **PLAIN).fit(X[rows], y[rows])
    assert_allclose(weighted.transform(X), repeated.transform(X), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("scale", [3.0, 0.1, 1e-200, 1e200])
@pytest.mark.parametrize("path", [PLAIN, GEOMETRY], ids=["plain", "geometry"])
@pytest.mark.parametrize("name", ["squared", "binary", "multiclass"])
def test_equal_weights_train_exactly_as_no_weights(name, path, scale, data):
    X, y, _ = data
    cls, params, kind = ESTIMATORS[name]
    y = targets(kind, y)
    fields = {"n_rounds": 20, **params, **path}
    weighted = cls(**fields).fit(X, y, sample_weight=np.full(len(y), scale))
    plain = cls(**fields).fit(X, y)
    assert_array_equal(outputs(weighted, X), outputs(plain, X))


# The L2 penalty and the minimum hessian count rows of the mean weight, so they too
# leave the weights' scale without effect.
@pytest.mark.parametrize("penalty", [{}, {"leaf_values": "newton", "l2_regularization": 3.0,
                                          "min_hessian_in_leaf": 0.5}], ids=["none", "l2"])
@pytest.mark.parametrize("name", ["squared", "binary"])
def test_only_the_ratios_of_weights_matter(name, penalty, data):
    X, y, w = data
    cls, params, kind = ESTIMATORS[name]
    y = targets(kind, y)
    fields = {"n_rounds": 30, **params, **PLAIN, **penalty}
    base = cls(**fields).fit(X, y, sample_weight=w + 0.5)
    # A power of two scales every sum exactly: the same bits.
    assert_array_equal(
        outputs(cls(**fields).fit(X, y, sample_weight=(w + 0.5) * 8.0), X), outputs(base, X)
    )
    assert_allclose(
        outputs(cls(**fields).fit(X, y, sample_weight=(w + 0.5) * 0.3), X), outputs(base, X),
        rtol=1e-9,
    )  # fmt: skip


@pytest.mark.parametrize("path", [PLAIN, GEOMETRY], ids=["plain", "geometry"])
@pytest.mark.parametrize("n_classes", [2, 3])
def test_weights_flip_the_decision(n_classes, path):
    # Features that tell nothing: the model can only predict the class that weighs most.
    X = np.zeros((120, 4))
    y = np.arange(120) % n_classes
    y[:12] = 0  # class 0 is the most frequent
    # Every row trains: held-out rows would move the shares the start scores come from.
    # On the geometry path rows that are all alike are resampled with class shares of
    # their own, which Newton steps reach within these rounds; mean leaves stay near the
    # real shares, where the weights show.
    fields = {"n_rounds": 20, "early_stopping": False, **path}
    if path is GEOMETRY:
        fields.update(leaf_values="gradient", l2_regularization=0.0)
    unweighted = TesselClassifier(**fields).fit(X, y)
    w = np.where(y == n_classes - 1, 3.0, 1.0)
    weighted = TesselClassifier(**fields).fit(X, y, sample_weight=w)
    assert_array_equal(unweighted.predict(X[:1]), [0])
    assert_array_equal(weighted.predict(X[:1]), [n_classes - 1])


@pytest.mark.parametrize(
    "settings",
    [
        {},  # refits every 20 rounds, automatic expansion of small data
        {"refit_interval": 5, "sample_block_n": 40, "syn_partition_correct": True},
        {"expand_ratio": 1.0, "reduce_method": "stratified", "loss": "absolute_error"},
        {"variance_weighted": False, "early_stopping": True, "validation_fraction": 0.2},
    ],
)
def test_geometry_path_with_weights_trains_and_repeats_itself(settings, data):
    X, y, w = data
    settings = {**settings, **GEOMETRY}
    fit = lambda: TesselRegressor(n_rounds=30, **settings).fit(X, y, sample_weight=w + 0.25)  # noqa: E731
    first, second = fit(), fit()
    assert_array_equal(first.predict(X), second.predict(X))
    assert_array_equal(first.transform(X), second.transform(X))
    assert np.isfinite(first.predict(X)).all()
    # The weights reach the model.
    unweighted = TesselRegressor(n_rounds=30, **settings).fit(X, y)
    assert not np.array_equal(first.predict(X), unweighted.predict(X))


def test_geometry_path_weights_approximate_repeated_rows():
    # The rule of thumb on the geometry path: whitening, partitions, reduction and
    # expansion count rows, so integer weights cannot equal repeated rows; they come as
    # close to the repeated fit as a refit of the repeated rows with another seed.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 6))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + rng.normal(scale=0.3, size=300)
    w = rng.integers(0, 4, size=300).astype(np.float64)
    rows = np.repeat(np.arange(300), w.astype(int))
    X_test = rng.normal(size=(500, 6))
    fields = {"n_rounds": 100, **GEOMETRY}
    repeated = TesselRegressor(**fields).fit(X[rows], y[rows]).predict(X_test)
    reseeded = TesselRegressor(**fields, random_state=7).fit(X[rows], y[rows]).predict(X_test)
    weighted = TesselRegressor(**fields).fit(X, y, sample_weight=w).predict(X_test)
    seed_gap = np.abs(reseeded - repeated).mean()
    assert np.abs(weighted - repeated).mean() < 1.25 * seed_gap


def test_class_weight_and_sample_weight_multiply(data):
    X, y, w = data
    labels = np.array(["neg", "pos"])[targets("binary", y)]
    both = TesselClassifier(n_rounds=20, class_weight={"neg": 1.0, "pos": 3.0})
    both.fit(X, labels, sample_weight=w + 1.0)
    by_engine = TesselClassifier(n_rounds=20, pos_class_weight=3.0)
    by_engine.fit(X, labels, sample_weight=w + 1.0)
    assert_array_equal(both.predict_proba(X), by_engine.predict_proba(X))


MESSAGES = {
    "negative": ("Negative values in data passed to `sample_weight`.", None),
    "nan": ("Input sample_weight contains NaN.", None),
    "inf": ("Input sample_weight contains infinity", None),
    "short": ("sample_weight.shape == (89,), expected (90,)!", None),
    "2-D": ("Sample weights must be 1D array or scalar, got 2D array.", None),
    "all zero": ("sample_weight must hold at least one positive weight, but all are zero.", None),
    "scalar nan": ("Input sample_weight contains NaN or infinity.", None),
}


def bad_weights(kind, n):
    w = np.ones(n)
    if kind == "negative":
        w[3] = -0.5
    elif kind == "nan":
        w[3] = np.nan
    elif kind == "inf":
        w[3] = np.inf
    elif kind == "short":
        w = w[:-1]
    elif kind == "2-D":
        w = np.ones((n, 2))
    elif kind == "all zero":
        w = np.zeros(n)
    elif kind == "scalar nan":
        w = np.nan
    return w


@pytest.mark.parametrize("kind", MESSAGES)
@pytest.mark.parametrize("name", ["squared", "binary", "multiclass"])
def test_bad_weights_are_refused_and_change_nothing(name, kind, data):
    X, y, _ = data
    cls, params, target = ESTIMATORS[name]
    y = targets(target, y)
    est = cls(n_rounds=10, **params).fit(X, y)
    before = outputs(est, X)
    with pytest.raises(ValueError, match="^" + re.escape(MESSAGES[kind][0])):
        est.fit(X, y, sample_weight=bad_weights(kind, len(y)))
    assert_array_equal(outputs(est, X), before)


@pytest.mark.parametrize(
    "weights, message",
    [
        (np.r_[-1.0, np.ones(89)], "^sample_weight contains negative values$"),
        (np.r_[np.nan, np.ones(89)], "^sample_weight contains NaN or infinite values$"),
        (np.ones(91), "^sample_weight has 91 entries but X has 90 rows$"),
        (np.zeros(90), "^sample_weight must hold at least one positive weight, but all are zero$"),
    ],
)
def test_the_engine_checks_weights_itself(weights, message, data, engine_config):
    X, y, _ = data
    engine = CppTesselRegressor(engine_config(n_rounds=5)).fit(X, y)
    before = engine.predict(X)
    with pytest.raises(ValueError, match=message):
        engine.fit(X, y, sample_weight=weights)
    assert_array_equal(engine.predict(X), before)
    multiclass = CppTesselMulticlassClassifier(engine_config(n_rounds=5))
    with pytest.raises(ValueError, match=message):
        multiclass.fit(X, np.eye(3)[targets("multiclass", y)], np.ones(3), sample_weight=weights)
    assert not multiclass.is_fitted()


def test_validation_weights_weigh_the_watched_loss(data):
    X, y, _ = data
    X_val, y_val = X[:30] + 0.5, y[:30]
    keep = np.arange(30) % 3 != 0
    fields = {"n_rounds": 25, "n_iter_no_change": 100, **PLAIN}
    zeroed = TesselRegressor(**fields).fit(
        X, y, X_val=X_val, y_val=y_val, sample_weight_val=keep * 1.0
    )
    dropped = TesselRegressor(**fields).fit(X, y, X_val=X_val[keep], y_val=y_val[keep])
    assert_allclose(zeroed.validation_score_, dropped.validation_score_, rtol=1e-12)
    unweighted = TesselRegressor(**fields).fit(X, y, X_val=X_val, y_val=y_val)
    assert not np.allclose(zeroed.validation_score_, unweighted.validation_score_)


def test_held_out_rows_keep_their_weights(data):
    X, y, w = data
    fields = {"n_rounds": 20, "early_stopping": True, "validation_fraction": 0.3, **PLAIN}
    est = TesselRegressor(**fields).fit(X, y, sample_weight=w + 1.0)
    # The same split, drawn by hand: the training rows keep their weights, the held-out
    # rows weigh the watched loss.
    rows = np.arange(len(y))
    train, held_out = sklearn.model_selection.train_test_split(
        rows, test_size=0.3, random_state=42
    )
    by_hand = TesselRegressor(**{**fields, "early_stopping": True}).fit(
        X[train], y[train], sample_weight=w[train] + 1.0, X_val=X[held_out], y_val=y[held_out],
        sample_weight_val=w[held_out] + 1.0,
    )  # fmt: skip
    assert_array_equal(est.validation_score_, by_hand.validation_score_)
    assert_array_equal(est.predict(X), by_hand.predict(X))


def test_validation_weights_need_validation_rows(data):
    X, y, _ = data
    with pytest.raises(ValueError, match="^sample_weight_val is given but X_val and y_val"):
        TesselRegressor(n_rounds=5).fit(X, y, sample_weight_val=np.ones(90))


def test_a_weighted_model_pickles_like_any_other(data):
    X, y, w = data
    est = TesselRegressor(n_rounds=20).fit(X, y, sample_weight=w)
    clone = pickle.loads(pickle.dumps(est))
    assert_array_equal(clone.predict(X), est.predict(X))


# With routing on, requests default as for scikit-learn's own estimators: the weights
# reach fit and score unless a request says otherwise.
@pytest.mark.parametrize(
    "requests, fit_weighted, score_weighted",
    [
        ({"fit": True}, True, True),  # set_fit_request alone
        ({}, True, True),  # nothing set
        ({"fit": True, "score": False}, True, False),
        ({"fit": False}, False, True),
    ],
)
@pytest.mark.parametrize("cls", [TesselRegressor, TesselClassifier])
def test_metadata_routing_passes_the_weights(cls, requests, fit_weighted, score_weighted, data):
    X, y, w = data
    y = targets("regression" if cls is TesselRegressor else "binary", y)
    w = w + 0.5
    folds = KFold(3)
    with sklearn.config_context(enable_metadata_routing=True):
        est = cls(n_rounds=15, **PLAIN)
        if "fit" in requests:
            est = est.set_fit_request(sample_weight=requests["fit"])
        if "score" in requests:
            est = est.set_score_request(sample_weight=requests["score"])
        scores = cross_val_score(est, X, y, cv=folds, params={"sample_weight": w})
    by_hand = [
        cls(n_rounds=15, **PLAIN)
        .fit(X[train], y[train], sample_weight=w[train] if fit_weighted else None)
        .score(X[test], y[test], sample_weight=w[test] if score_weighted else None)
        for train, test in folds.split(X)
    ]
    assert_array_equal(scores, by_hand)


def test_metadata_routing_passes_held_out_rows_to_fit(data):
    X, y, w = data
    X_val, y_val = X[:30] + 0.5, y[:30]
    params = {"X_val": X_val, "y_val": y_val, "sample_weight_val": w[:30] + 1}
    est = TesselRegressor(n_rounds=40, early_stopping=True, n_iter_no_change=3, **PLAIN)
    with sklearn.config_context(enable_metadata_routing=True):
        scores = cross_val_score(est, X, y, cv=KFold(3), params=params)
    by_hand = [
        clone(est).fit(X[train], y[train], **params).score(X[test], y[test])
        for train, test in KFold(3).split(X)
    ]
    assert_array_equal(scores, by_hand)


def test_grid_search_fits_with_the_weights(data):
    X, y, w = data
    grid = GridSearchCV(TesselRegressor(n_rounds=10, **PLAIN), {"max_depth": [2, 3]}, cv=3)
    grid.fit(X, y, sample_weight=w + 0.5)
    refit = TesselRegressor(n_rounds=10, max_depth=grid.best_params_["max_depth"], **PLAIN)
    refit.fit(X, y, sample_weight=w + 0.5)
    assert_array_equal(grid.predict(X), refit.predict(X))


# scikit-learn's sample-weight checks on the plain path, where weights mean what they
# say: min_samples_leaf=1, since the leaf minimum counts rows and repeating a row adds
# rows; and stumps, since the check also predicts its rows of weight 0, which no tree
# saw (test_integer_weights_equal_repeated_rows_on_the_plain_path compares the rows
# trained on at depth 3). The check compares transform too: the geometry a plain-path
# fit keeps whitens with weighted means and spreads. Its three classes train the
# multiclass engine, which takes the plain path as the others do.
PLAIN_CHECKS = [
    check_sample_weights_pandas_series,
    check_sample_weights_not_an_array,
    check_sample_weights_list,
    check_sample_weights_shape,
    check_sample_weights_not_overwritten,
    check_all_zero_sample_weights_error,
    check_sample_weight_equivalence_on_dense_data,
]


@pytest.mark.parametrize("check", PLAIN_CHECKS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("cls", [TesselRegressor, TesselClassifier])
def test_scikit_learn_weight_checks_on_the_plain_path(check, cls):
    est = cls(n_rounds=20, min_samples_leaf=1, max_depth=1, d_geom_threshold=10_000,
              early_stopping=False, **UNPENALISED)
    check(type(est).__name__, est)


def test_scikit_learn_one_label_check_on_the_binary_plain_path():
    est = TesselClassifier(n_rounds=20, d_geom_threshold=10_000)
    check_classifiers_one_label_sample_weights(type(est).__name__, est)
