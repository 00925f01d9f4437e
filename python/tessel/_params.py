"""Constructor parameters of the estimators: one per engine configuration field.

The engine's own default configuration is the source of every parameter's type and
default; this module checks estimator parameters against those types and turns them
into a `TesselConfig`, and writes the shared part of the estimators' docstrings.
"""

import numbers
import textwrap

import numpy as np

from tessel._tessel_cpp import TesselConfig

_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1

# Engine configuration fields in declaration order, with their user documentation.
FIELD_DOCS = {
    "n_rounds": "Number of boosting rounds: one tree per round, or one tree per class "
    "and round with three or more classes.",
    "learning_rate": "Shrinkage factor applied to every tree's output.",
    "max_depth": "Depth limit of each boosting tree.",
    "min_samples_leaf": "Minimum number of rows per leaf of each boosting tree.",
    "reduce_ratio": "Base share of the real rows kept at each resampling; raised for "
    "noisy labels.",
    "expand_ratio": "Synthetic rows per real row at each resampling; 0 leaves "
    "expansion to ``auto_expand``.",
    "y_weight": "Weight of the labels when the geometry model is refitted.",
    "adaptive_y_weight": "Scale ``y_weight`` at each refit by the absolute correlation "
    "between the labels and the geometry target, recording ``rho_trace_`` and "
    "``yw_eff_trace_``.",
    "refit_interval": "Rounds between two refits of the geometry model; 0 or less never "
    "refits.",
    "auto_noise": "Estimate the noise modulation at each resampling.",
    "noise_guard": "On small data, skip or reject refits whose noise modulation is "
    "below ``refit_noise_floor``.",
    "refit_noise_floor": "Noise-modulation floor of ``noise_guard``.",
    "auto_expand": "Expand small data with synthetic rows automatically.",
    "min_train_samples": "Row count below which data counts as small.",
    "bandwidth": "Bandwidth of the synthetic-row generators; 0 or less chooses it "
    "automatically.",
    "selective_target": "Replace the geometry target by the selective target at refits.",
    "selective_k_pairs": "Pair-count argument of the selective target.",
    "d_geom_threshold": "When positive and the number of features is at most this "
    "value, the regressor and the two-class classifier grow their trees on the raw "
    "rows without any geometry, and ``transform`` and ``apply`` have nothing to "
    "answer from. Not read with three or more classes.",
    "residual_correct_lambda": "Shrinkage of the per-partition correction of synthetic "
    "labels at refits; 0 or less switches it off.",
    "blend_cross_term": "Cross-term switch of the geometry model.",
    "syn_partition_correct": "Shift synthetic labels so that each partition keeps the "
    "mean label of its real rows.",
    "y_geom_coupling": "Mix of the geometry target into the refit labels; 0 or less "
    "switches it off.",
    "zelm_min_samples_leaf": "Minimum partition size of the geometry model; 0 or less "
    "uses its default.",
    "zelm_n_partitions": "Partition count of the geometry model; 0 or less uses its "
    "default with automatic tuning.",
    "n_bins": "Number of bins of the feature binner of the boosting trees (at most 256): a "
    "column with at most this many distinct values gets a bin per value, one with more is "
    "cut at quantiles; splits fall halfway between neighbouring training values.",
    "partitioner": 'Geometry target of the partitioner: "zelm", "marn", "fastzelm", '
    '"fastmarn" or "pyramid_marn"; other text selects "zelm".',
    "reduce_method": 'Method that selects the real rows kept in each partition, such '
    'as "variance" or "orthant_stratified".',
    "generation_strategy": 'Generator of the synthetic rows, such as "epanechnikov", '
    '"multivariate_kde", "bootstrap", "copula", "simplex_mixup", "laplace" or "auto".',
    "adaptive_reduce_ratio": "Keep more rows when the labels are heavy-tailed.",
    "sample_block_n": "When positive and below the number of samples, train on "
    "shuffled blocks of this many rows, moving to the next block at each refit.",
    "leave_last_block_out": "Use one block fewer per pass over the blocks.",
    "loss": 'Regression loss: "absolute_error" (trees grown on the signs of the residuals, '
    "each leaf the median residual of its rows), or squared error for any other text. "
    "Not read by the classifier.",
    "convergence_tol": "Early-stopping tolerance on the relative decrease of the mean "
    "gradient size between refits; 0 or less switches it off.",
    "pos_class_weight": "Weight of the residuals of the positive class with two "
    "classes. Not read by the regressor or with three or more classes.",
    "random_state": "Base seed of every random stream of the engine, a 32-bit signed "
    "integer.",
    "variance_weighted": "Flag handed to the reduction and expansion of the geometry "
    "model.",
}
CONFIG_NAMES = tuple(FIELD_DOCS)

_ENGINE_DEFAULTS = TesselConfig()
_EXPECTED = {
    int: "an int in the range [-2147483648, 2147483647]",
    float: "a float",
    bool: "a bool",
    str: "a str",
}


def _converted(kind, value):
    """`value` as a plain `kind`, or None when it is not one."""
    is_bool = isinstance(value, (bool, np.bool_))
    if kind is bool:
        return bool(value) if is_bool else None
    if kind is int:
        if isinstance(value, numbers.Integral) and not is_bool:
            if _INT32_MIN <= value <= _INT32_MAX:
                return int(value)
        return None
    if kind is float:
        return float(value) if isinstance(value, numbers.Real) and not is_bool else None
    return str(value) if isinstance(value, str) else None


def parameter_error(estimator, name, expected, value):
    return (
        f"The {name!r} parameter of {type(estimator).__name__} must be {expected}. "
        f"Got {value!r} instead."
    )


def checked_config(estimator):
    """A `TesselConfig` holding the estimator's parameters, each checked against its type.

    A wrong type raises `TypeError`; an int outside the 32-bit range raises `ValueError`.
    """
    cfg = TesselConfig()
    for name in CONFIG_NAMES:
        value = getattr(estimator, name)
        kind = type(getattr(_ENGINE_DEFAULTS, name))
        converted = _converted(kind, value)
        if converted is None:
            out_of_range = kind is int and isinstance(value, numbers.Integral)
            error = ValueError if out_of_range and not isinstance(value, bool) else TypeError
            raise error(parameter_error(estimator, name, _EXPECTED[kind], value))
        setattr(cfg, name, converted)
    return cfg


def _default_text(value):
    return f'"{value}"' if isinstance(value, str) else repr(value)


def parameters_doc(extra=""):
    """The numpydoc Parameters section of the configuration parameters, plus `extra`."""
    lines = ["Parameters", "----------"]
    for name, text in FIELD_DOCS.items():
        default = getattr(_ENGINE_DEFAULTS, name)
        lines.append(f"{name} : {type(default).__name__}, default={_default_text(default)}")
        lines.append(textwrap.fill(text, 80, initial_indent="    ", subsequent_indent="    "))
    lines.append("verbose : int, default=0")
    lines.append(
        "    0 trains silently; 1 draws a progress bar over the rounds with the current noise\n"
        "    modulation and training-set size; 2 also prints one line per refit point."
    )
    return "\n".join(lines) + "\n" + extra
