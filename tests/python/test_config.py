import pytest

from tessel import _tessel_cpp
from tessel._tessel_cpp import TesselConfig

# (name, default) in the order the properties were registered before the settings table.
PROPERTIES = [
    ("n_rounds", 1000),
    ("learning_rate", 0.2),
    ("max_depth", 3),
    ("min_samples_leaf", 5),
    ("reduce_ratio", 0.7),
    ("expand_ratio", 0.0),
    ("y_weight", 0.2),
    ("refit_interval", 20),
    ("auto_noise", True),
    ("noise_guard", True),
    ("refit_noise_floor", 0.05),
    ("auto_expand", True),
    ("min_train_samples", 5000),
    ("bandwidth", -1.0),
    ("zelm_min_samples_leaf", -1),
    ("zelm_n_partitions", -1),
    ("n_bins", 64),
    ("random_state", 42),
    ("variance_weighted", True),
    ("adaptive_y_weight", True),
    ("blend_cross_term", False),
    ("syn_partition_correct", False),
    ("y_geom_coupling", 0.0),
    ("selective_target", False),
    ("selective_k_pairs", -1),
    ("d_geom_threshold", 0),
    ("residual_correct_lambda", 0.0),
    ("partitioner", "zelm"),
    ("reduce_method", "variance"),
    ("generation_strategy", "epanechnikov"),
    ("adaptive_reduce_ratio", False),
    ("sample_block_n", -1),
    ("leave_last_block_out", False),
    ("loss", "squared_error"),
    ("convergence_tol", 0.0),
    ("pos_class_weight", 1.0),
]


def test_properties_registered_in_order_between_init_and_repr():
    names = [k for k in TesselConfig.__dict__ if not k.startswith("__") or k in ("__init__", "__repr__")]
    names = [k for k in names if k in ("__init__", "__repr__") or isinstance(TesselConfig.__dict__[k], property)]
    table = sorted(_tessel_cpp._settings_table(), key=lambda row: row["position"])
    assert names == ["__init__"] + [row["name"] for row in table] + ["__repr__"]
    # The order users knew before the settings table; later settings come after it.
    assert names[1 : len(PROPERTIES) + 1] == [p for p, _ in PROPERTIES]


@pytest.mark.parametrize("name, default", PROPERTIES)
def test_default_value_and_type(name, default):
    value = getattr(TesselConfig(), name)
    assert type(value) is type(default)
    assert value == default


# A value of the right type per property kind, and one of the wrong type.
@pytest.mark.parametrize("name, default", PROPERTIES)
def test_round_trip_and_type_errors(name, default):
    cfg = TesselConfig()
    new = {bool: not default, int: 7, float: 0.125, str: "other"}[type(default)]
    setattr(cfg, name, new)
    assert getattr(cfg, name) == new
    with pytest.raises(TypeError):
        setattr(cfg, name, object())
    assert getattr(cfg, name) == new


def test_int_property_rejects_values_outside_32_bits():
    cfg = TesselConfig()
    with pytest.raises(TypeError):
        cfg.n_rounds = 2**31
    assert cfg.n_rounds == 1000


@pytest.mark.parametrize(
    "n_rounds, lr, depth, text",
    [
        (1000, 0.2, 3, "<TesselConfig n_rounds=1000 lr=0.200000 max_depth=3>"),  # defaults
        (5, 0.5, 2, "<TesselConfig n_rounds=5 lr=0.500000 max_depth=2>"),
        (-1, 1e-9, 0, "<TesselConfig n_rounds=-1 lr=0.000000 max_depth=0>"),  # rounds to zero
        (1, 1234.5678915, 1, "<TesselConfig n_rounds=1 lr=1234.567892 max_depth=1>"),
    ],
)
def test_repr(n_rounds, lr, depth, text):
    cfg = TesselConfig()
    cfg.n_rounds, cfg.learning_rate, cfg.max_depth = n_rounds, lr, depth
    assert repr(cfg) == text


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        TesselConfig(5)


def test_reading_a_string_property_returns_a_copy():
    cfg = TesselConfig()
    text = cfg.loss
    cfg.loss = "absolute_error"
    assert text == "squared_error"


def test_module_doc_and_timing_switch():
    doc = _tessel_cpp.__doc__
    assert doc.startswith("Tessel") and "\u2014 geometry-aware gradient boosting" in doc
    assert "\n" not in doc
    fn = _tessel_cpp.variance_ordered_enable_timing
    assert fn.__doc__.strip().endswith("Enable/disable per-call timing prints inside variance_ordered().")
    assert fn(True) is None
    assert fn(enable=False) is None
    with pytest.raises(TypeError):
        fn("yes")
