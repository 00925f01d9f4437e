"""Writes the settings of `TesselConfig` into the compiled module's stub.

The properties of `TesselConfig` come from the engine's settings table, so the stub
lists them from the same table, in the order the binding registers them. The rest of
the stub is written by hand. Run after adding a setting:

    .venv/bin/python scripts/generate_stub.py          # rewrite the stub
    .venv/bin/python scripts/generate_stub.py --check  # exit 1 when it is stale
"""

import pathlib
import re
import sys

STUB = pathlib.Path(__file__).parents[1] / "python" / "tessel" / "_tessel_cpp.pyi"
_CONFIG_BLOCK = re.compile(r"(class TesselConfig:\n)(.*?)(    def __init__)", re.DOTALL)


def settings_block(table):
    rows = sorted(table, key=lambda row: row["position"])
    return "".join(f"    {row['name']}: {row['type']}\n" for row in rows)


def generated_stub(text, table):
    """`text` with the attributes of the TesselConfig class replaced by `table`'s."""
    if not _CONFIG_BLOCK.search(text):
        raise ValueError("the stub has no TesselConfig class with an __init__")
    return _CONFIG_BLOCK.sub(
        lambda m: m.group(1) + settings_block(table) + m.group(3), text, count=1
    )


def main(argv):
    from tessel._tessel_cpp import _settings_table

    current = STUB.read_text()
    wanted = generated_stub(current, _settings_table())
    if argv == ["--check"]:
        if wanted != current:
            sys.exit(f"{STUB} is stale: run scripts/generate_stub.py")
        return
    if argv:
        sys.exit(__doc__)
    STUB.write_text(wanted)


if __name__ == "__main__":
    main(sys.argv[1:])
