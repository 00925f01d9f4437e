"""Tessel compiled backend \u2014 geometry-aware gradient boosting"""

from collections.abc import Callable, Sequence
from typing import Any, Self

import numpy as np
from numpy.typing import ArrayLike, NDArray

# Called after every round and refit point with (trees built, rounds, noise
# modulation, training rows, is a refit point), and with early stopping on also the
# keyword validation_loss; an exception it raises stops the fit. It runs on the
# thread that called fit, holding the interpreter lock, which the fit itself
# releases. n_jobs is the number of threads a call may use (1: the calling thread).
ProgressCallback = Callable[..., object]

def _classifier_raw_scores(
    model: CppTesselClassifier, X: ArrayLike, *, n_jobs: int = 1
) -> NDArray[np.float64]: ...
def variance_ordered_enable_timing(enable: bool) -> None: ...
def _settings_table() -> list[dict[str, object]]: ...

class TesselConfig:
    n_rounds: int
    learning_rate: float
    max_depth: int
    min_samples_leaf: int
    reduce_ratio: float
    expand_ratio: float
    y_weight: float
    refit_interval: int
    auto_noise: bool
    noise_guard: bool
    refit_noise_floor: float
    auto_expand: bool
    min_train_samples: int
    bandwidth: float
    zelm_min_samples_leaf: int
    zelm_n_partitions: int
    n_bins: int
    random_state: int
    variance_weighted: bool
    adaptive_y_weight: bool
    blend_cross_term: bool
    syn_partition_correct: bool
    y_geom_coupling: float
    selective_target: bool
    selective_k_pairs: int
    d_geom_threshold: int
    residual_correct_lambda: float
    partitioner: str
    reduce_method: str
    generation_strategy: str
    adaptive_reduce_ratio: bool
    sample_block_n: int
    leave_last_block_out: bool
    loss: str
    convergence_tol: float
    pos_class_weight: float
    leaf_values: str
    l2_regularization: float
    min_hessian_in_leaf: float
    importance_type: str
    keep_training_data: bool
    quantile: float
    alpha: float
    power: float
    bagging_temperature: float
    shrink_synthetic_labels: bool
    def __init__(self) -> None: ...

# The engine classes are unrelated at run time, each binding its own copy of the
# methods below; these two bases exist in the stub alone, so that each shared method
# is declared once.
class _Engine:
    def __init__(self, cfg: TesselConfig = ...) -> None: ...
    def set_constraints(
        self, monotonic_cst: Sequence[int], interaction_cst: Sequence[Sequence[int]]
    ) -> None: ...
    def set_scorer(self, scorer: Callable[[bool, NDArray[np.float64]], float] | None) -> None: ...
    def is_fitted(self) -> bool: ...
    def convergence_round(self) -> int: ...
    def last_noise_modulation(self) -> float: ...
    def X_z(self) -> NDArray[np.float64]: ...
    def partition_ids(self) -> NDArray[np.int32]: ...
    def to_z(self, X: ArrayLike, /) -> NDArray[np.float64]: ...
    def apply(self, X: ArrayLike, /) -> NDArray[np.int32]: ...
    def feature_importances(self, importance_type: str | None = None) -> list[float]: ...
    def contributions(self, X: ArrayLike, *, n_jobs: int = 1) -> NDArray[np.float64]: ...
    def tree_arrays(self, output: int = 0) -> list[dict[str, NDArray[Any]]]: ...
    def init_noise_modulation(self) -> float: ...
    def n_train(self) -> int: ...
    def n_init_reduced(self) -> int: ...
    # False on a model loaded from a payload saved without keep_training_data: X_z,
    # partition_ids, the training predictions and the traces then raise RuntimeError.
    def has_training_data(self) -> bool: ...
    def set_categorical_features(self, columns: list[tuple[int, int, list[str]]]) -> None: ...
    def categorical_features(self) -> list[tuple[int, int, list[str]]]: ...
    def n_iter(self) -> int: ...
    def train_score(self) -> list[float]: ...
    def validation_score(self) -> list[float]: ...
    def start_scores(self) -> NDArray[np.float64]: ...
    def add_round_outputs(self, X: ArrayLike, round: int, scores: NDArray[np.float64]) -> None: ...
    # Copies keep everything, the training state included, as the engine copied; the
    # private _tree_tables and _geometry_table give the trees and the geometry as tables
    # of nodes, for the estimators' dump_model.

# The regressor and the binary classifier: one ensemble fitted on a 1-D target.
class _OneOutputEngine(_Engine):
    def fit(
        self,
        X: ArrayLike,
        y: ArrayLike,
        *,
        progress: ProgressCallback | None = None,
        early_stopping: bool = False,
        X_val: ArrayLike | None = None,
        y_val: ArrayLike | None = None,
        n_iter_no_change: int = 10,
        tol: float = 1e-7,
        sample_weight: ArrayLike | None = None,
        sample_weight_val: ArrayLike | None = None,
        n_jobs: int = 1,
    ) -> Self: ...
    def rho_trace(self) -> list[float]: ...
    def yw_eff_trace(self) -> list[float]: ...
    def train_predictions(self) -> NDArray[np.float64]: ...

class CppTesselRegressor(_OneOutputEngine):
    def predict(self, X: ArrayLike, *, n_jobs: int = 1) -> NDArray[np.float64]: ...
    def means_of(self, raw: ArrayLike) -> NDArray[np.float64]: ...
    def check_targets(self, y: ArrayLike, name: str = "y") -> None: ...

class CppTesselClassifier(_OneOutputEngine):
    def predict(self, X: ArrayLike, *, n_jobs: int = 1) -> NDArray[np.int32]: ...
    def predict_proba(self, X: ArrayLike, *, n_jobs: int = 1) -> NDArray[np.float64]: ...
    def proba_from_raw(self, raw: ArrayLike) -> NDArray[np.float64]: ...
    def labels_from_raw(self, raw: ArrayLike) -> NDArray[np.int32]: ...

class CppTesselMulticlassClassifier(_Engine):
    def fit(
        self,
        X: ArrayLike,
        Y: ArrayLike,
        class_weights: ArrayLike,
        *,
        progress: ProgressCallback | None = None,
        early_stopping: bool = False,
        X_val: ArrayLike | None = None,
        Y_val: ArrayLike | None = None,
        n_iter_no_change: int = 10,
        tol: float = 1e-7,
        sample_weight: ArrayLike | None = None,
        sample_weight_val: ArrayLike | None = None,
        n_jobs: int = 1,
    ) -> Self: ...
    def predict(self, X: ArrayLike, *, n_jobs: int = 1) -> NDArray[np.int32]: ...
    def predict_proba(self, X: ArrayLike, *, n_jobs: int = 1) -> NDArray[np.float64]: ...
    def predict_raw(self, X: ArrayLike, *, n_jobs: int = 1) -> NDArray[np.float64]: ...
    def proba_from_raw(self, raw: ArrayLike) -> NDArray[np.float64]: ...
    def labels_from_raw(self, raw: ArrayLike) -> NDArray[np.int32]: ...
    def n_classes(self) -> int: ...
    def train_predictions_multi(self) -> NDArray[np.float64]: ...
