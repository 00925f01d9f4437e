"""Property-based fuzzing of the compiled estimators over settings and degenerate data.

Every example runs in a child process with a time and address-space limit (see
fuzz_cases.py), so a crash, hang or runaway allocation is a failing example with a
reproducible report, not a dead test run. `make test` runs a short, derandomised
smoke part; `make fuzz` and `make fuzz-long` raise the example count through
TESSEL_FUZZ_EXAMPLES and draw new examples on every run.
"""

import collections
import json
import os
import re

import pytest
from hypothesis import HealthCheck, given, note, settings
from hypothesis import strategies as st

import fuzz_cases as fc

SMOKE_EXAMPLES = 25
EXAMPLES = int(os.environ.get("TESSEL_FUZZ_EXAMPLES", SMOKE_EXAMPLES))
# Sanitized interpreters run the same examples several times slower.
TIMEOUT = 240.0 if fc.sanitized() else 60.0
REPORT = os.environ.get("TESSEL_FUZZ_REPORT")

OK_OUTCOMES = ("trained", "refused")


def field(values):
    # Half the draws come from the first three (typical) values, so that most
    # examples get far enough to train; the rest cover zero, negative, huge and NaN.
    return st.one_of(st.sampled_from(values[:3]), st.sampled_from(values))


def cases():
    always = ("n_rounds", "refit_interval")
    config = st.fixed_dictionaries(
        {name: field(fc.FIELD_VALUES[name]) for name in always},
        optional={
            name: field(values) for name, values in fc.FIELD_VALUES.items() if name not in always
        },
    )
    data = st.fixed_dictionaries(
        {name: field(values) for name, values in fc.DATA_CHOICES.items()}
        | {"seed": st.integers(0, 2**32 - 1)}
    )
    return st.fixed_dictionaries(
        {"estimator": st.sampled_from(fc.ESTIMATORS), "config": config, "data": data}
    )


@pytest.fixture(scope="module")
def tally():
    counts = collections.Counter()
    refusals = collections.Counter()
    yield counts, refusals
    if REPORT:
        with open(REPORT, "w") as out:
            json.dump({"examples": sum(counts.values()), "outcomes": counts,
                       "refusals": refusals.most_common()}, out, indent=1)


def check(case, tally=None):
    result = fc.run_case(case, timeout=TIMEOUT)
    if tally is not None:
        tally[0][result["outcome"]] += 1
        if result["outcome"] == "refused":
            # One entry per kind of refusal, not per refused value.
            tally[1][re.sub(r"-?(\d[\d.e+-]*|\binf\b|\bnan\b)", "N", result["message"])] += 1
        note(f"outcome: {result}")
    assert result["outcome"] in OK_OUTCOMES, (
        f"{result['outcome']}: {result['message']}\n"
        f"reproduce with: python tests/python/fuzz_cases.py '{fc.describe(case)}'"
    )
    return result


@pytest.mark.fuzz
@settings(
    max_examples=EXAMPLES,
    deadline=None,
    database=None,
    derandomize=EXAMPLES <= SMOKE_EXAMPLES,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(case=cases())
def test_every_estimator_trains_or_refuses_clearly(case, tally):
    check(case, tally)


def case(estimator="regressor", data=None, **config):
    out = fc.default_case(estimator)
    out["config"].update(config)
    out["data"].update(data or {})
    return out


# Settings and data the fuzzer found to crash, overflow or over-allocate, each
# now refused before a fit changes anything.
REFUSED = [
    (case(n_rounds=-1), "^n_rounds must be at least 0; got -1$"),  # was a bare "vector::reserve"
    (case("multiclass", n_rounds=-2**31), "^n_rounds must be at least 0; got -2147483648$"),
    (case(max_depth=31), "max_depth must be between 1 and 29; got 31"),  # shift overflow
    (case("classifier", max_depth=29 + 1), "max_depth must be between 1 and 29"),
    (case("multiclass", max_depth=-1), "max_depth must be between 1 and 29; got -1"),
    (case(min_samples_leaf=0, max_depth=20), "min_samples_leaf must be at least 1; got 0"),
    (case("classifier", learning_rate=fc.NAN), "^learning_rate must be greater than 0 and at"),
    (case(learning_rate=1e300), "learning_rate must be greater than 0 and at most 1000"),
    (case("multiclass", learning_rate=-fc.INF), "^learning_rate must be greater than 0"),
    (case("classifier", pos_class_weight=1e300), "pos_class_weight must be between"),
    (case(y_weight=1e300), "^y_weight must be between 0 and 3.4028234663852886e\\+38 or NaN"),
    # Trained without a word before: a constant model, or the default method run
    # under another name.
    (case(learning_rate=0.0), "^learning_rate must be greater than 0 and at most 1000; got 0$"),
    (case("classifier", max_depth=0), "^max_depth must be between 1 and 29; got 0$"),
    (case(reduce_ratio=2.0), "^reduce_ratio must be between 0 and 1; got 2$"),
    (case(loss="hinge"),
     '^loss must be one of "squared_error", "absolute_error", "quantile", "huber", "poisson", '
     '"gamma", "tweedie"; got "hinge"$'),
    (case("multiclass", partitioner=""), '^partitioner must be one of .*; got ""$'),
    (case(reduce_method="OrthantStratified"), '^reduce_method must be .*"OrthantStratified"$'),
    (case(expand_ratio=fc.INF), "expand_ratio asks for inf synthetic rows"),
    (case("multiclass", expand_ratio=1e9), "expand_ratio asks for 5000000000 synthetic rows"),
    # 2e9 rows of one column passed a bound of 2^31 values and ran out of memory.
    (case(expand_ratio=1e9, data={"n": 2, "d": 1}), "rows times columns must stay at most"),
    (case(data={"scale": "neg_huge"}), r"X has values of magnitude above 1e\+100"),
    (case("classifier", data={"scale": "wild"}), "X has values of magnitude above"),
    (case(data={"target": "huge"}), r"^y has values of magnitude above 1e\+100"),
    (case("multiclass", data={"class_weights": "huge"}), "^class_weights has values of magnitude"),
    # Weights the engine must refuse whoever calls it.
    (case(data={"sample_weight": "all_zero"}), "^sample_weight must hold at least one positive"),
    (case("classifier", data={"sample_weight": "nan"}), "^sample_weight contains NaN or inf"),
    (case("multiclass", data={"sample_weight": "negative"}), "^sample_weight contains negative"),
    (case(data={"sample_weight": "wrong_length"}), "^sample_weight has 6 entries but X has 5"),
]

# Settings that once crashed or over-allocated and now train.
TRAINED = [
    case(zelm_n_partitions=2**31 - 1),  # the partition tree reserved 2^32 nodes
    case("multiclass", zelm_n_partitions=100000, max_depth=29),
    case("classifier", data={"scale": "tiny", "rows": "duplicated"}),
    case(data={"scale": "mixed", "columns": "mixed", "d": 60}),
    case(data={"scale": "1e-150", "target": "tiny", "n": 2}),
    case("multiclass", data={"class_weights": "nan", "n": 3}),
    # Weights spanning the double range, and a fit left with a single row.
    case(data={"sample_weight": "tiny"}),
    case("multiclass", data={"sample_weight": "huge"}),
    case("classifier", d_geom_threshold=5, data={"sample_weight": "one_positive"}),
    # Holes on rows with weights, some of them 0, on both paths.
    case(data={"holes": "signal_column", "sample_weight": "some_zero", "n": 20}),
    case("classifier", d_geom_threshold=5, data={"holes": "random", "sample_weight": "integers"}),
    case("multiclass", data={"holes": "first_row", "sample_weight": "random", "n": 20}),
]


@pytest.mark.parametrize("example, message", REFUSED)
def test_found_faults_are_refused(example, message):
    result = check(example)
    assert result["outcome"] == "refused"
    assert re.search(message, result["message"]), result["message"]


@pytest.mark.parametrize("example", TRAINED)
def test_found_faults_now_train(example):
    assert check(example)["outcome"] == "trained"
