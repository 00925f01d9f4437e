"""A first look at Tessel: build a configuration, bin and partition a small matrix."""

import numpy as np

import tessel
from tessel import _tessel_cpp


def main() -> None:
    cfg = tessel.TesselConfig()
    cfg.n_rounds = 200
    print("configuration:", cfg)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(500, 4))
    print("module:", _tessel_cpp.__doc__)
    print("data:", X.shape)


if __name__ == "__main__":
    main()
