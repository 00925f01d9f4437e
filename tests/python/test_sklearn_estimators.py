import re
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import scipy.sparse
from numpy.testing import assert_allclose, assert_array_equal
from sklearn.exceptions import NotFittedError
from sklearn.utils._param_validation import InvalidParameterError
from sklearn.utils.class_weight import compute_class_weight
from sklearn.utils.estimator_checks import parametrize_with_checks

from engine_defaults import AS_ENGINE
from tessel import TesselClassifier, TesselConfig, TesselRegressor
from tessel import _params
from tessel._tessel_cpp import (
    CppTesselClassifier,
    CppTesselMulticlassClassifier,
    CppTesselRegressor,
)

CONFIG_FIELDS = [name for name, v in vars(TesselConfig).items() if isinstance(v, property)]
ESTIMATORS = [TesselRegressor, TesselClassifier]


@pytest.fixture
def data():
    """Integer-valued features (exact in every numeric dtype) and a learnable target."""
    rng = np.random.default_rng(3)
    X = rng.integers(-20, 21, size=(60, 4)).astype(np.float64)
    y = 0.5 * X[:, 0] + np.sin(X[:, 1]) + rng.normal(scale=0.3, size=60)
    return X, y


def labels_of(X, n_classes):
    """Class codes 0 .. n_classes - 1 by quantiles of the first two features."""
    score = X[:, 0] + 0.5 * X[:, 1]
    return np.searchsorted(np.quantile(score, np.linspace(0, 1, n_classes + 1)[1:-1]), score)


def assert_raises_exactly(exc_type, pattern, call, *args):
    with pytest.raises(exc_type, match=pattern) as info:
        call(*args)
    assert info.type is exc_type


# The geometry path whitens, partitions, reduces and expands rows, counting rows as rows:
# a row of weight 3 is one row there, three repeated rows are three. A weight of 0 still
# equals dropping the row, and test_sample_weight measures how close integer weights
# come to repetition.
GEOMETRY_WEIGHT_FAILURES = {
    "check_sample_weight_equivalence_on_dense_data": (
        "the geometry path resamples rows, not weights: integer weights only approximate "
        "repeated rows"
    ),
}
# The check trains on three classes; the plain classifier keeps the default leaf
# minimum, which counts rows, so three repeated rows fill a leaf that one row of weight
# 3 does not (test_sample_weight runs the check on three classes with one row a leaf).
MULTICLASS_WEIGHT_FAILURES = {
    "check_sample_weight_equivalence_on_dense_data": (
        "the leaf minimum counts rows: repeated rows fill leaves that weighted rows do not"
    ),
}

# Both paths, forced: the geometry path at any row count, and the plain path for any
# column count. Few rounds keep the checks fast. The classifier gets 100: one check
# trains with extreme class weights on very noisy blobs, where 20 rounds are too few
# for the weights to show. The plain regressor grows 30 stumps with one row a leaf
# allowed, where integer weights equal repeated rows on the checks' data: the leaf
# minimum counts rows, not weight. Where two columns split a node's rows alike, their
# gains tie but for rounding, which differs between weights and repetitions; the split
# search takes such gains as equal and keeps the first column, so the check's unseen
# rows of weight 0 fall alike in both fits.
# The classifiers stop early as by default: the held-out log-loss weighs its rows by
# their class weights, so extreme class weights show before it stops.
GEOMETRY_ESTIMATORS = [
    TesselRegressor(n_rounds=20, geometry_below_rows=None),
    TesselClassifier(n_rounds=100, geometry_below_rows=None),
]
PLAIN_ESTIMATORS = [
    TesselRegressor(n_rounds=30, d_geom_threshold=10_000, min_samples_leaf=1, max_depth=1,
                    l2_regularization=0.0),
    TesselClassifier(n_rounds=100, d_geom_threshold=10_000),
]


def expected_failures(estimator):
    if estimator.d_geom_threshold == 0:
        return GEOMETRY_WEIGHT_FAILURES
    return MULTICLASS_WEIGHT_FAILURES if isinstance(estimator, TesselClassifier) else {}


@parametrize_with_checks(
    GEOMETRY_ESTIMATORS + PLAIN_ESTIMATORS, expected_failed_checks=expected_failures
)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_every_config_field_is_a_keyword_with_the_engine_default(cls):
    params = cls().get_params()
    expected = {name: getattr(TesselConfig(), name) for name in CONFIG_FIELDS}
    expected.update(
        monotonic_cst=None, interaction_cst=None,
        early_stopping="auto", scoring="loss", validation_fraction=0.1, n_iter_no_change=10,
        tol=1e-7, n_jobs=None, verbose=0, categorical_features="from_dtype",
    )  # fmt: skip
    # The estimators' own defaults, chosen on the real-data suite.
    expected.update(learning_rate=0.05, geometry_below_rows=1000, l2_regularization=5.0,
                    max_depth="auto", reduce_ratio=1.0, expand_ratio="auto",
                    shrink_synthetic_labels=True, noise_guard=False)
    if cls is TesselClassifier:
        expected.update(class_weight=None, learning_rate="auto", geometry_below_rows=1,
                        l2_regularization=3.0, validation_fraction=0.2, n_iter_no_change=30,
                        max_depth=TesselConfig().max_depth, noise_guard=True)
    assert params == expected
    assert {n: type(v) for n, v in params.items()} == {n: type(v) for n, v in expected.items()}


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_every_parameter_reaches_the_engine_config(cls):
    # A distinct non-default value per field shows a field dropped or swapped.
    other_names = {
        "loss": "absolute_error", "partitioner": "marn", "reduce_method": "stratified",
        "generation_strategy": "copula", "leaf_values": "newton", "importance_type": "split",
    }  # fmt: skip
    changed = {}
    for i, name in enumerate(CONFIG_FIELDS):
        default = getattr(TesselConfig(), name)
        if isinstance(default, bool):
            changed[name] = not default
        elif isinstance(default, str):
            changed[name] = other_names[name]
        else:
            changed[name] = default + i + 1
    cfg = _params.engine_config(cls(**changed))
    assert {name: getattr(cfg, name) for name in CONFIG_FIELDS} == changed


@pytest.mark.parametrize(
    "cls, n_rows, n_classes, learning_rate, plain",
    [
        (TesselRegressor, 999, None, 0.05, False),
        (TesselRegressor, 1000, None, 0.05, True),
        (TesselClassifier, 299, 2, 0.05, True),
        (TesselClassifier, 300, 2, 0.2, True),
        (TesselClassifier, 299, 3, 0.2, True),  # the small-set rate is for two classes
    ],
)  # fmt: skip
def test_the_estimators_defaults_train_as_documented(
    cls, n_rows, n_classes, learning_rate, plain, engine_config
):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(n_rows, 4))
    y = X[:, 0] + rng.normal(size=n_rows)
    cfg = engine_config(n_rounds=15, learning_rate=learning_rate, d_geom_threshold=4 * plain)
    if n_classes is None:
        cfg.l2_regularization = 5.0  # the regressor's own penalty and geometry path
        cfg.reduce_ratio, cfg.shrink_synthetic_labels, cfg.noise_guard = 1.0, True, False
        cfg.expand_ratio = _params.auto_expand_ratio(n_rows)
        expected = CppTesselRegressor(cfg).fit(X, y).predict(X)
        got = cls(n_rounds=15).fit(X, y).predict(X)
    else:
        codes = np.searchsorted(np.quantile(y, [1 / 3, 2 / 3][: n_classes - 1]), y)
        if n_classes == 2:
            expected = CppTesselClassifier(cfg).fit(X, codes * 1.0).predict_proba(X)
        else:
            engine = CppTesselMulticlassClassifier(cfg)
            expected = engine.fit(X, np.eye(3)[codes], np.ones(3)).predict_proba(X)
        # Without the rows early stopping holds out, it trains on what the engine does.
        got = cls(n_rounds=15, early_stopping=False).fit(X, codes).predict_proba(X)
    assert_array_equal(got, expected)


def assert_same_state(est, engine):
    assert_array_equal(est.feature_importances_, engine.feature_importances())
    assert_array_equal(est.X_z_, engine.X_z())
    assert_array_equal(est.partition_ids_, engine.partition_ids())
    assert est.convergence_round_ == engine.convergence_round()
    assert est.noise_modulation_ == engine.last_noise_modulation()
    assert est.init_noise_modulation_ == engine.init_noise_modulation()
    assert est.n_init_reduced_ == engine.n_init_reduced()
    if hasattr(engine, "rho_trace"):
        assert_array_equal(est.rho_trace_, engine.rho_trace())
        assert_array_equal(est.yw_eff_trace_, engine.yw_eff_trace())
        assert_array_equal(est.train_predictions_, engine.train_predictions())
    else:
        assert_array_equal(est.train_predictions_, engine.train_predictions_multi())


def assert_same_geometry(est, engine, X):
    assert_array_equal(est.transform(X), engine.to_z(X))
    assert_array_equal(est.apply(X), engine.apply(X))


SETTINGS = [
    {},  # geometry path with refits every 20 rounds
    {"refit_interval": 5, "sample_block_n": 25, "loss": "absolute_error"},  # blocks, more refits
    {"refit_interval": 5, "convergence_tol": 0.3, "zelm_n_partitions": 4},  # stops early
    {"d_geom_threshold": 4},  # plain path: 4 columns, a geometry fitted once at the end
]
GEOMETRY_SETTINGS = [settings for settings in SETTINGS if "d_geom_threshold" not in settings]


@pytest.mark.parametrize("settings", SETTINGS)
def test_regressor_answers_what_the_engine_answers(settings, data, engine_config):
    X, y = data
    fields = {"n_rounds": 40, **settings}
    est = TesselRegressor(**{**AS_ENGINE, **fields}).fit(X, y)
    engine = CppTesselRegressor(engine_config(**fields)).fit(X, y)
    assert_array_equal(est.predict(X), engine.predict(X))
    assert_same_state(est, engine)
    assert_same_geometry(est, engine, X)


@pytest.mark.parametrize("settings", SETTINGS)
def test_binary_classifier_answers_what_the_engine_answers(settings, data, engine_config):
    X, _ = data
    labels = np.array(["no", "yes"])[labels_of(X, 2)]
    fields = {"n_rounds": 40, **settings}
    est = TesselClassifier(**{**AS_ENGINE, **fields}).fit(X, labels)
    # Sorted labels: "yes" is the positive class.
    engine = CppTesselClassifier(engine_config(**fields)).fit(X, (labels == "yes") * 1.0)
    assert_array_equal(est.classes_, ["no", "yes"])
    assert_array_equal(est.predict(X), est.classes_[engine.predict(X)])
    assert_array_equal(est.predict_proba(X), engine.predict_proba(X))
    assert_same_state(est, engine)
    assert_same_geometry(est, engine, X)


@pytest.mark.parametrize("settings", GEOMETRY_SETTINGS)
def test_multiclass_classifier_answers_what_the_engine_answers(settings, data, engine_config):
    X, _ = data
    codes = labels_of(X, 3)
    fields = {"n_rounds": 20, **settings}
    est = TesselClassifier(**{**AS_ENGINE, **fields}).fit(X, np.array([30, 10, 20])[codes])
    # Sorted labels 10, 20, 30 are engine classes 0, 1, 2.
    sorted_codes = np.array([2, 0, 1])[codes]
    engine = CppTesselMulticlassClassifier(engine_config(**fields))
    engine.fit(X, np.eye(3)[sorted_codes], np.ones(3))
    assert_array_equal(est.classes_, [10, 20, 30])
    assert_array_equal(est.predict(X), est.classes_[engine.predict(X)])
    assert_array_equal(est.predict_proba(X), engine.predict_proba(X))
    assert_array_equal(est.decision_function(X), engine.predict_raw(X))
    assert_same_state(est, engine)
    assert_same_geometry(est, engine, X)


def test_binary_decision_function_is_the_log_odds(data):
    X, _ = data
    y = labels_of(X, 2)
    est = TesselClassifier(**AS_ENGINE, n_rounds=40).fit(X, y)
    scores = est.decision_function(X)
    assert scores.shape == (60,)
    assert_array_equal(scores > 0, est.predict(X) == 1)
    assert_allclose(1 / (1 + np.exp(-scores)), est.predict_proba(X)[:, 1], rtol=1e-12)
    # On the geometry path the engine keeps the raw scores of the training rows.
    assert_allclose(scores, est.train_predictions_, rtol=1e-9, atol=1e-12)


def test_multiclass_has_no_refit_traces(data):
    X, _ = data
    est = TesselClassifier(n_rounds=20).fit(X, labels_of(X, 3))
    for name in ("rho_trace_", "yw_eff_trace_"):
        assert not hasattr(est, name)
        with pytest.raises(AttributeError, match=rf"^{name} is not recorded by the multiclass "):
            getattr(est, name)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_the_plain_path_transforms_and_applies_as_the_geometry_path_does(cls):
    # The regressor's defaults take the plain path from 1 000 rows on.
    rng = np.random.default_rng(8)
    X = rng.normal(loc=[0, 5, -3], scale=[1, 10, 0.1], size=(1200, 3))
    y = X[:, 0] + rng.normal(size=1200)
    y = y if cls is TesselRegressor else y > 0
    # Every row trains (none held out), so the whitening is that of all of X.
    plain = cls(n_rounds=30, d_geom_threshold=3, early_stopping=False)
    Z = plain.fit_transform(X, y)
    # The training rows whitened by their own means and population deviations.
    assert_allclose(Z, (X - X.mean(axis=0)) / X.std(axis=0), rtol=1e-12, atol=1e-12)
    ids = plain.apply(X)
    assert ids.dtype == np.int32 and 1 < len(np.unique(ids)) and ids.min() == 0
    # Nothing as large as the rows is kept: these would be Z and ids.
    assert plain.X_z_.size == 0 and plain.partition_ids_.size == 0
    assert_array_equal(plain.transform(X[::7]), Z[::7])  # row by row
    assert_array_equal(plain.apply(X[::7]), ids[::7])
    if cls is TesselRegressor:
        default = TesselRegressor(n_rounds=30).fit(X, y)
        assert_array_equal(default.transform(X), Z)
        assert_array_equal(default.apply(X), ids)


@pytest.mark.parametrize(
    "labels",
    [
        ["spam", "ham"],  # strings, two classes
        [7, -3],  # integers that are not 0 and 1
        [True, False],  # booleans
        ["b", "c", "a"],  # strings, three classes
        [10, 0, 5, 7],  # integers, four classes
    ],
)
def test_classifier_takes_any_labels(labels, data):
    X, _ = data
    labels = np.array(labels)
    y = labels[labels_of(X, len(labels))]
    est = TesselClassifier(n_rounds=30).fit(X, y)
    assert_array_equal(est.classes_, np.sort(labels))
    predicted = est.predict(X)
    assert predicted.dtype == labels.dtype
    assert np.mean(predicted == y) > 0.75  # a label mix-up would fall near chance
    assert est.predict_proba(X).shape == (60, len(labels))
    assert est.score(X, y) == np.mean(predicted == y)


@pytest.mark.parametrize(
    "label, shown",
    [("a", "'a'"), (3, "3"), (True, "True"), (1.0, "1.0")],  # str, int, bool, float
)
def test_a_single_class_is_rejected_by_name(label, shown, data):
    X, _ = data
    message = (
        "TesselClassifier needs samples of at least two classes, but y contains only one "
        f"class: {shown}."
    )
    assert_raises_exactly(
        ValueError, f"^{re.escape(message)}$", TesselClassifier().fit, X, np.full(60, label)
    )


def test_two_class_weights_scale_the_positive_class_by_their_ratio(data, engine_config):
    X, _ = data
    y = np.array(["neg", "pos"])[labels_of(X, 2)]
    est = TesselClassifier(
        **AS_ENGINE, n_rounds=20, pos_class_weight=0.5, class_weight={"neg": 2, "pos": 6}
    )
    engine = CppTesselClassifier(engine_config(n_rounds=20, pos_class_weight=1.5))
    est.fit(X, y)
    engine.fit(X, (y == "pos") * 1.0)
    assert_array_equal(est.predict_proba(X), engine.predict_proba(X))


def test_balanced_two_class_weights(data, engine_config):
    X, _ = data
    y = (X[:, 0] > 8).astype(int)  # about one row in three is positive
    weights = compute_class_weight("balanced", classes=np.array([0, 1]), y=y)
    est = TesselClassifier(**AS_ENGINE, n_rounds=20, class_weight="balanced").fit(X, y)
    assert weights[1] / weights[0] > 1.5
    cfg = engine_config(n_rounds=20, pos_class_weight=weights[1] / weights[0])
    engine = CppTesselClassifier(cfg).fit(X, y * 1.0)
    assert_array_equal(est.predict_proba(X), engine.predict_proba(X))


def test_multiclass_weights_follow_the_sorted_classes(data, engine_config):
    X, _ = data
    y = np.array(["c", "a", "b"])[labels_of(X, 3)]
    # "b" is left out of the dict and weighs 1.
    est = TesselClassifier(**AS_ENGINE, n_rounds=20, class_weight={"c": 4.0, "a": 0.5}).fit(X, y)
    engine = CppTesselMulticlassClassifier(engine_config(n_rounds=20))
    engine.fit(X, (y[:, None] == np.array(["a", "b", "c"])) * 1.0, np.array([0.5, 1.0, 4.0]))
    assert_array_equal(est.predict_proba(X), engine.predict_proba(X))


CLASS_WEIGHT_TYPE = (
    "The 'class_weight' parameter of TesselClassifier must be an instance of 'dict', a str "
    "among {'balanced'} or None. "
)


@pytest.mark.parametrize(
    "class_weight, exc_type, message",
    [
        # unknown text
        ("even", InvalidParameterError, CLASS_WEIGHT_TYPE + "Got 'even' instead."),
        # not a dict
        ([1, 2], InvalidParameterError, CLASS_WEIGHT_TYPE + "Got [1, 2] instead."),
        # no weight for either label
        ({"x": 1.0}, ValueError, "The classes, ['neg', 'pos'], are not in class_weight"),
        # nothing to divide the positive weight by
        (
            {"neg": 0.0, "pos": 1.0},
            ValueError,
            "The class_weight of the negative class 'neg' must be positive with two classes. "
            "Got 0.0.",
        ),
    ],
)
def test_bad_class_weights(class_weight, exc_type, message, data):
    X, _ = data
    y = np.array(["neg", "pos"])[labels_of(X, 2)]
    est = TesselClassifier(class_weight=class_weight)
    assert_raises_exactly(exc_type, f"^{re.escape(message)}$", est.fit, X, y)


INT32 = "an int in the range [-2147483648, 2147483647]"
ROUNDS = "an int in the range [0, 2147483647]"
LEARNING_RATE = "a float in the range (0.0, 1000.0] or a str among {'auto'}"
BOOL = "an instance of 'bool' or an instance of 'numpy.bool'"
SEED = INT32 + ", an instance of 'numpy.random.mtrand.RandomState' or None"
PARTITIONERS = "a str among {'zelm', 'marn', 'fastzelm', 'fastmarn', 'pyramid_marn'}"
REDUCE_METHODS = (
    "a str among {'variance', 'variance_ordered', 'VarianceOrdered', 'centroid_fps', "
    "'CentroidFPS', 'medoid_fps', 'MedoidFPS', 'stratified', 'Stratified', "
    "'orthant_stratified'}"
)
STRATEGIES = (
    "a str among {'epanechnikov', 'Epanechnikov', 'multivariate_kde', 'MultivariateKDE', "
    "'bootstrap', 'BootstrapNoise', 'copula', 'UnivariateCopula', 'simplex_mixup', "
    "'SimplexMixup', 'laplace', 'Laplace', 'auto', 'Auto'}"
)
LOSSES = ("a str among {'squared_error', 'absolute_error', 'quantile', 'huber', 'poisson', "
          "'gamma', 'tweedie'}")


@pytest.mark.parametrize(
    "params, expected, shown",
    [
        ({"n_rounds": -5}, ROUNDS, "-5"),  # the engine would fail on a vector size
        ({"n_rounds": 2.0}, ROUNDS, "2.0"),  # float for an int
        ({"n_rounds": 2**31}, ROUNDS, "2147483648"),  # beyond 32 bits
        ({"refit_interval": -(2**31) - 1}, INT32, "-2147483649"),  # below 32 bits
        ({"learning_rate": "0.1"}, LEARNING_RATE, "'0.1'"),  # text for a float
        ({"learning_rate": np.nan}, LEARNING_RATE, "nan"),  # not a number
        ({"geometry_below_rows": 0}, "an int in the range [1, inf) or None", "0"),
        ({"auto_noise": 1}, BOOL, "1"),  # int for a bool
        ({"random_state": 2**31}, SEED, "2147483648"),  # a seed the engine cannot hold
        ({"random_state": "42"}, SEED, "'42'"),  # text for a seed
        ({"verbose": -1}, "an int in the range [0, inf)", "-1"),
        # Texts the engine's resampling would silently run as its default.
        ({"loss": "l1"}, LOSSES, "'l1'"),
        ({"loss": None}, LOSSES, "None"),
        ({"partitioner": "other"}, PARTITIONERS, "'other'"),
        ({"partitioner": ""}, PARTITIONERS, "''"),
        ({"generation_strategy": "unknown"}, STRATEGIES, "'unknown'"),
        ({"generation_strategy": ""}, STRATEGIES, "''"),
        ({"reduce_method": ""}, REDUCE_METHODS, "''"),
        ({"reduce_method": "OrthantStratified"}, REDUCE_METHODS, "'OrthantStratified'"),
        ({"reduce_method": "no-such-method"}, REDUCE_METHODS, "'no-such-method'"),
    ],
)
@pytest.mark.parametrize("cls", ESTIMATORS)
def test_invalid_parameters_are_refused_at_fit(cls, params, expected, shown, data):
    X, y = data
    (name,) = params
    message = f"The {name!r} parameter of {cls.__name__} must be {expected}. Got {shown} instead."
    est = cls(**params)
    assert_raises_exactly(
        InvalidParameterError, f"^{re.escape(message)}$", est.fit, X, labels_of(X, 2)
    )
    assert not hasattr(est, "n_features_in_")


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_an_unknown_keyword_names_the_public_class(cls):
    message = f"{cls.__name__}.__init__() got an unexpected keyword argument 'n_round'"
    assert_raises_exactly(TypeError, f"^{re.escape(message)}", lambda: cls(n_round=10))


def test_a_random_state_generator_draws_one_seed_per_fit(data):
    X, y = data
    seed = np.random.RandomState(5).randint(2**31 - 1)
    by_seed = TesselRegressor(n_rounds=20, random_state=seed).fit(X, y).predict(X)
    generator = np.random.RandomState(5)
    est = TesselRegressor(n_rounds=20, random_state=generator)
    assert_array_equal(est.fit(X, y).predict(X), by_seed)
    # The same generator, now advanced, gives the next fit another seed.
    assert not np.array_equal(est.fit(X, y).predict(X), by_seed)
    assert est.random_state is generator
    assert TesselRegressor(n_rounds=20, random_state=None).fit(X, y).predict(X).shape == (60,)


def test_numpy_scalar_parameters_equal_python_ones(data):
    X, y = data
    numpy_params = {"n_rounds": np.int32(15), "learning_rate": np.float32(0.25),
                    "auto_noise": np.bool_(False), "random_state": np.int64(-5)}
    python_params = {name: value.item() for name, value in numpy_params.items()}
    assert_array_equal(
        TesselRegressor(**numpy_params).fit(X, y).predict(X),
        TesselRegressor(**python_params).fit(X, y).predict(X),
    )


def readonly(X):
    X = X.copy()
    X.flags.writeable = False
    return X


INPUT_FORMS = {
    "int64": lambda X: X.astype(np.int64),
    "int32": lambda X: X.astype(np.int32),
    "float32": lambda X: X.astype(np.float32),
    "fortran": np.asfortranarray,
    "read-only": readonly,
    "list": lambda X: X.tolist(),
    "dataframe": lambda X: pd.DataFrame(X, columns=["a", "b", "c", "d"]),
}


@pytest.mark.parametrize("form", INPUT_FORMS)
@pytest.mark.parametrize("cls", ESTIMATORS)
def test_input_forms_give_identical_results(cls, form, data):
    X, y = data
    y = labels_of(X, 3) if cls is TesselClassifier else y
    convert = INPUT_FORMS[form]
    base = cls(n_rounds=20).fit(X, y)
    est = cls(n_rounds=20).fit(convert(X), y)
    assert_array_equal(est.predict(convert(X)), base.predict(X))
    assert_array_equal(est.transform(convert(X)), base.transform(X))
    assert_array_equal(est.feature_importances_, base.feature_importances_)


def test_dataframe_feature_names(data):
    X, y = data
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    est = TesselRegressor(n_rounds=10).fit(frame, y)
    assert_array_equal(est.feature_names_in_, ["a", "b", "c", "d"])
    assert_raises_exactly(
        ValueError, "^The feature names should match those that were passed during fit",
        est.predict, frame[["b", "a", "c", "d"]],
    )
    with pytest.warns(UserWarning, match="X does not have valid feature names"):
        est.predict(X)
    assert not hasattr(TesselRegressor(n_rounds=10).fit(X, y), "feature_names_in_")


def with_value(a, index, value):
    a = a.astype(np.float64)
    a[index] = value
    return a


MINIMUM = r"while a minimum of 1 is required by {name}\.$"
INFINITY = r"^X contains infinite values \(row 0, column 0\); a missing value must be NaN$"
BAD_FIT_INPUTS = [
    # infinity: the engine's own check, before it trains
    (lambda X, y: (with_value(X, (0, 0), np.inf), y), ValueError, INFINITY),
    # no rows
    (lambda X, y: (X[:0], y[:0]), ValueError, r"^Found array with 0 sample\(s\) .* " + MINIMUM),
    # no columns
    (lambda X, y: (X[:, :0], y), ValueError, r"^Found array with 0 feature\(s\) .* " + MINIMUM),
    # 1-D X
    (lambda X, y: (X[:, 0], y), ValueError, r"^Expected 2D array, got 1D array instead"),
    # complex
    (lambda X, y: (X + 1j, y), ValueError, r"^Complex data not supported"),
    # text
    # text in an array, which carries no column types: the column and the remedy are named
    (lambda X, y: (X.astype(str).astype(object) + "x", y), ValueError,
     r"^Column 0 of X holds text .* categorical_features=\[0\]"),
    # sparse
    (lambda X, y: (scipy.sparse.csr_matrix(X), y), TypeError, r"^Sparse data was passed for X"),
    # y too short
    (lambda X, y: (X, y[:-1]), ValueError, r"inconsistent numbers of samples: \[60, 59\]$"),
    # missing label
    (lambda X, y: (X, with_value(y, 5, np.nan)), ValueError, r"^Input y contains NaN\.$"),
]


@pytest.mark.parametrize("make, exc_type, pattern", BAD_FIT_INPUTS)
@pytest.mark.parametrize("cls", ESTIMATORS)
def test_bad_fit_input_is_rejected_before_the_engine(cls, make, exc_type, pattern, data):
    X, _ = data
    X_bad, y_bad = make(X, labels_of(X, 2))
    est = cls()
    assert_raises_exactly(exc_type, pattern.format(name=cls.__name__), est.fit, X_bad, y_bad)
    assert not hasattr(est, "n_features_in_")


def test_one_row_is_enough_only_without_geometry(data):
    X, y = data
    message = (
        "Found array with 1 sample(s) (shape=(1, 4)) while a minimum of 2 is required by "
        "TesselRegressor to build its geometry."
    )
    assert_raises_exactly(
        ValueError, f"^{re.escape(message)}$", TesselRegressor().fit, X[:1], y[:1]
    )
    plain = TesselRegressor(d_geom_threshold=4, n_rounds=3).fit(X[:1], y[:1])
    assert plain.predict(X).shape == (60,)
    # One row has no spread to whiten: the fit keeps no geometry.
    for query in (plain.transform, plain.apply):
        assert_raises_exactly(RuntimeError, r"^No geometry state: re-fit the model\.$", query, X)


def query_methods(est):
    names = ["predict", "transform", "apply"]
    if isinstance(est, TesselClassifier):
        names += ["predict_proba", "decision_function"]
    return [getattr(est, name) for name in names]


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_queries_check_their_input(cls, data):
    X, _ = data
    est = cls(n_rounds=10).fit(X, labels_of(X, 2))
    inf_X = X.copy()
    inf_X[0, 0] = -np.inf
    column_error = rf"^X has 3 features, but {cls.__name__} is expecting 4 features as input\.$"
    for method in query_methods(est):
        assert_raises_exactly(ValueError, column_error, method, X[:, :3])
        assert_raises_exactly(ValueError, INFINITY, method, inf_X)
        assert_raises_exactly(ValueError, r"^Expected 2D array, got 1D array", method, X[0])
        assert_raises_exactly(
            ValueError, r"^Found array with 0 sample\(s\) .* " + MINIMUM.format(name=cls.__name__),
            method, X[:0],
        )


FITTED_ATTRIBUTES = [
    "feature_importances_", "convergence_round_", "noise_modulation_", "init_noise_modulation_",
    "n_init_reduced_", "X_z_", "partition_ids_", "rho_trace_", "yw_eff_trace_",
    "train_predictions_",
]


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_unfitted_estimator_raises_not_fitted(cls, data):
    X, _ = data
    est = cls()
    for method in query_methods(est):
        with pytest.raises(NotFittedError, match=f"^This {cls.__name__} instance is not fitted"):
            method(X)
    for name in FITTED_ATTRIBUTES:
        assert not hasattr(est, name), name


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_failed_fit_keeps_the_previous_model(cls, data):
    X, _ = data
    y = labels_of(X, 2)
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    est = cls(n_rounds=10).fit(frame, y)
    before = est.predict(frame)
    # The engine weighs the synthetic rows asked for against the data, so it refuses
    # them only after the new input passed validation.
    est.set_params(expand_ratio=1e9)
    assert_raises_exactly(ValueError, "^expand_ratio asks for ", est.fit, np.c_[X, X], y)
    assert est.n_features_in_ == 4
    assert_array_equal(est.feature_names_in_, ["a", "b", "c", "d"])
    assert_array_equal(est.predict(frame), before)


def test_failed_first_fit_leaves_the_estimator_unfitted(data):
    X, y = data
    est = TesselRegressor(expand_ratio=1e9)
    assert_raises_exactly(ValueError, "^expand_ratio asks for ", est.fit, X, y)
    assert not hasattr(est, "n_features_in_")
    with pytest.raises(NotFittedError):
        est.predict(X)


def test_readme_quickstart_runs(capsys):
    readme = (Path(__file__).parents[2] / "README.md").read_text()
    code = re.search(r"## Quickstart\n.*?```python\n(.*?)```", readme, re.S).group(1)
    exec(code, {})
    assert capsys.readouterr().out.startswith("accuracy ")


@pytest.mark.parametrize("n_classes", [2, 3])
def test_log_probabilities_are_the_logs_of_the_probabilities(n_classes, data):
    X, _ = data
    est = TesselClassifier(n_rounds=30).fit(X, labels_of(X, n_classes))
    log_proba = est.predict_log_proba(X)
    assert log_proba.shape == (60, n_classes)
    assert_allclose(log_proba, np.log(est.predict_proba(X)), rtol=1e-12)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_transform_output_names_and_containers(cls, data):
    X, _ = data
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"], index=np.arange(100, 160))
    est = cls(n_rounds=10)
    with pytest.raises(NotFittedError):
        est.get_feature_names_out()
    est.fit(frame, labels_of(X, 2))
    names = [f"{cls.__name__.lower()}{i}" for i in range(4)]
    assert_array_equal(est.get_feature_names_out(), names)
    as_array = est.transform(frame)
    out = est.set_output(transform="pandas").transform(frame)
    assert isinstance(out, pd.DataFrame)
    assert list(out.columns) == names and out.index.equals(frame.index)
    assert out.to_numpy().tobytes() == as_array.tobytes()
    assert_array_equal(est.fit_transform(frame, labels_of(X, 2)), out)
