import json

import pytest

from golden_fits import CASES, GOLDEN_FILE, outputs


@pytest.fixture(scope="module")
def golden():
    return json.loads(GOLDEN_FILE.read_text())


# The same bits on one thread, on as many as this machine has, and on more.
@pytest.mark.parametrize("n_jobs", [1, 2, 3, 8])
@pytest.mark.parametrize("case", CASES, ids=[case[0] for case in CASES])
def test_fits_reproduce_the_recorded_values_bit_for_bit(case, n_jobs, golden):
    recorded = golden[case[0]]
    computed = outputs(case, n_jobs)
    assert computed.keys() == recorded.keys()
    for name, values in computed.items():
        mismatches = [i for i, (a, b) in enumerate(zip(values, recorded[name])) if a != b]
        assert len(values) == len(recorded[name]) and not mismatches, (
            f"{name}: {len(mismatches)} of {len(values)} values differ, first at {mismatches[:5]}"
        )
