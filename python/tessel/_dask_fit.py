"""Plain-path fits on a Dask cluster, where the partitions live.

The client (the driver) holds the engine and grows the trees; the rows stay on the
workers. The rows are cut into blocks of ``block_rows`` rows in their order (the same
blocks whatever partitions the caller's collection had), and every block's state is a
chain of tasks: its codes under the bins, its raw scores round by round, the node of
each of its rows level by level. Per tree level each block sums its rows' gradients
and hessians per node of the frontier into histograms, with the engine's own
histogram code; the blocks' histograms are added pairwise in a fixed tree over the
block indices (never in the order they finish), and the engine's own split search
picks every split from the sums. Leaves take the engine's own formula on the summed
statistics. So the model is the same bits on any cluster size and any worker order,
and a block lost with its worker is recomputed by the scheduler from its chain.

The bins are cut on a sample of the rows (at most ``bin_sample_rows``, drawn block by
block from a seeded stream), by the engine's own binner; with no more rows than that
the sample is every row and the cuts are those of a local fit. The geometry that
``transform`` and ``apply`` answer from is fitted on the same sample at the end.
"""

import math
import operator
import uuid

import numpy as np
import pandas as pd

import dask
import dask.dataframe as dd

from tessel import _tessel_cpp
from tessel._params import engine_config, fit_config

# Rows per block of a distributed fit: a block is the unit that the scheduler places,
# recomputes after a lost worker, and sums on its own; each level costs one task per
# block, so fewer, larger blocks cost less scheduling.
BLOCK_ROWS = 1 << 18
# Rows of the sample the bins are cut on (LightGBM's bin_construct_sample_cnt is the
# same size).
BIN_SAMPLE_ROWS = 200_000

# Losses whose leaves, start value or gradients need a statistic of all the rows.
_ROWS_TOGETHER_MESSAGE = (
    "loss={loss!r} takes a median or a quantile of all the rows (in its start value, "
    "its gradients or its leaves), which a fit over partitions cannot make from sums; "
    "fit it on one machine, or use a loss whose leaves are Newton steps "
    "('squared_error', 'poisson', 'gamma', 'tweedie')."
)


class _Shape:
    """What fit_config reads of a training matrix: its shape."""

    def __init__(self, n_rows, n_columns):
        self.shape = (n_rows, n_columns)


# ---------------------------------------------------------------- block tasks


def _block_summary(y, w, classify):
    """Counts and sums of one block, for the checks and the start value."""
    y = np.asarray(y)
    if w is None:
        w = np.ones(y.shape[0])
    w = np.asarray(w, dtype=np.float64)
    if w.shape[0] != y.shape[0]:
        raise ValueError("sample_weight must hold one weight per row of X.")
    if not np.all(np.isfinite(w)) or np.any(w < 0):
        raise ValueError("sample_weight must be finite and non-negative.")
    kept = w > 0
    summary = {
        "rows": int(y.shape[0]),
        "kept": int(kept.sum()),
        "w_max": float(w.max()) if kept.any() else 0.0,
        "w_min": float(w[kept].min()) if kept.any() else math.inf,
    }
    if classify:
        summary["classes"] = np.unique(y[kept])
    return summary


def _check_block(X, engine, y, classes):
    X = np.asarray(X, dtype=np.float64)
    if np.isinf(X).any():
        row, column = np.argwhere(np.isinf(X))[0]
        raise ValueError(
            f"X holds an infinite value (in column {column}); missing values are NaN."
        )
    if classes is None:
        y = np.asarray(y, dtype=np.float64)
        if not np.all(np.isfinite(y)):
            raise ValueError("y holds a NaN or infinite value; targets must be finite.")
        engine.check_targets(y)
    return X


def _targets(y, classes):
    if classes is None:
        return np.asarray(y, dtype=np.float64)
    return (np.asarray(y) == classes[1]).astype(np.float64)


def _prepare_block(engine, edges, X, y, w, classes, scale, start):
    """The block's codes, targets, relative weights (None: unit), the node of each
    row at the root (-1 for rows of weight 0, which no sum sees) and its raw scores."""
    X = _check_block(X, engine, y, classes)
    codes = _tessel_cpp._block_codes(edges, X)
    targets = _targets(y, classes)
    if w is None:
        active = np.ones(targets.shape[0], dtype=bool)
        weights = None
    else:
        w = np.asarray(w, dtype=np.float64)
        active = w > 0
        weights = None if scale is None else np.ldexp(w, scale)
    nodes = np.where(active, 0, -1).astype(np.int32)
    raw = np.full(targets.shape[0], start)
    return {"codes": codes, "y": targets, "w": weights, "root": nodes, "raw": raw}


def _start_sums(block):
    """Weighted sums of the block's targets and weights, for the start value."""
    w = block["w"]
    active = block["root"] >= 0
    y = block["y"][active]
    if w is None:
        return np.array([y.sum(), float(y.shape[0])])
    w = w[active]
    return np.array([(w * y).sum(), w.sum()])


def _weight_sum(block):
    w = block["w"]
    active = block["root"] >= 0
    return float(active.sum()) if w is None else float(w[active].sum())


def _sample_rows(block_index, n_block, n_total, sample_rows, seed):
    if n_total <= sample_rows:
        return np.arange(n_block)
    k = int(n_block * sample_rows // n_total)
    stream = np.random.default_rng([seed, block_index])
    return np.sort(stream.choice(n_block, size=k, replace=False))


def _block_sample(X, y, w, classes, block_index, n_total, sample_rows, seed):
    """Rows of the block drawn for cutting the bins (rows of weight 0 never)."""
    X = np.asarray(X, dtype=np.float64)
    rows = _sample_rows(block_index, X.shape[0], n_total, sample_rows, seed)
    X, y = X[rows], _targets(np.asarray(y)[rows], classes)
    if w is None:
        return X, y, None
    w = np.asarray(w, dtype=np.float64)[rows]
    kept = w > 0
    return X[kept], y[kept], w[kept]


def _round_gradients(engine, block, raw, zero_gradients, unit_hessians):
    g, h = _tessel_cpp._block_gradients(engine, block["y"], raw, block["w"])
    if zero_gradients:
        g = np.zeros_like(g)
    if unit_hessians:
        h = None
    return g, h


def _new_raw(block, raw, level, scaled_values):
    """Raw scores after a tree: each row adds its leaf's scaled value."""
    nodes = level[0]
    active = nodes >= 0
    out = raw.copy()
    out[active] += scaled_values[nodes[active]]
    return out


def _apply_splits(block, nodes, splits):
    """The node of every row one level down. splits holds, per node id of the tree so
    far, the split's column, bin, missing_left, left child (-1: not split at this
    level) and the column's missing code: a code at most bin goes left, the missing
    code (one above the largest present code) goes where the split sends holes."""
    column, bin_, missing_left, left, missing_code = splits
    out = nodes.copy()
    rows = np.flatnonzero(nodes >= 0)
    at = nodes[rows]
    moving = left[at] >= 0
    rows, at = rows[moving], at[moving]
    codes = block["codes"][rows, column[at]]
    goes_left = np.where(codes == missing_code[at], missing_left[at], codes <= bin_[at])
    out[rows] = np.where(goes_left, left[at], left[at] + 1)
    return out


def _level(block, gradients, previous, splits, frontier, with_histograms, slots):
    """Applies the last level's splits to the block's rows, then sums the rows of
    every frontier node: (nodes, histograms of the nodes with_histograms, totals)."""
    nodes = block["root"] if previous is None else _apply_splits(block, previous[0], splits)
    g, h = gradients
    histograms, totals = _tessel_cpp._block_histograms(
        block["codes"], g, h, block["w"], nodes, frontier, with_histograms, slots
    )
    return nodes, histograms[np.asarray(with_histograms, dtype=bool)], totals


def _subtract(parent, child):
    """A sibling's histograms from its parent's and its brother's, slot by slot, as the
    engine's own subtraction makes them: a slot left without rows is exactly empty, and
    the hessian and weight lanes do not fall below 0 through rounding."""
    rest = parent - child
    rest[..., 1] = np.maximum(rest[..., 1], 0.0)
    rest[..., 3] = np.maximum(rest[..., 3], 0.0)
    rest[rest[..., 2] == 0.0] = 0.0
    return rest


def _sums_of(value):
    # A level is (nodes, histograms, totals); its sums are the last two. A level
    # carried up the sum tree unpaired (an odd count) meets sums at the next step.
    return value[1:] if isinstance(value, tuple) and len(value) == 3 else value


def _add_sums(a, b):
    a, b = _sums_of(a), _sums_of(b)
    if isinstance(a, tuple):
        return tuple(x + z for x, z in zip(a, b))
    return a + b


def _route(codes, tree, missing_codes):
    """Node ids of the leaves the rows reach, routed on their codes (as the splits
    were applied to the training rows)."""
    nodes = np.zeros(codes.shape[0], dtype=np.int64)
    left = tree["left"]
    while True:
        inner = left[nodes] >= 0
        if not inner.any():
            return nodes
        rows = np.flatnonzero(inner)
        at = nodes[rows]
        column = tree["feature"][at]
        c = codes[rows, column]
        goes_left = np.where(
            c == missing_codes[column], tree["missing_left"][at], c <= tree["bin"][at]
        )
        nodes[rows] = np.where(goes_left, left[at], left[at] + 1)


def _prepare_validation(engine, edges, X, y, w, classes, start):
    if classes is not None:
        unseen = np.setdiff1d(np.asarray(y), classes)
        if unseen.size:
            raise ValueError(
                f"y_val holds labels that y does not: {unseen[:5].tolist()}; every "
                f"held-out label must be one of the classes {classes.tolist()}."
            )
    X = _check_block(X, engine, y, classes)
    targets = _targets(y, classes)
    weights = None if w is None else np.asarray(w, dtype=np.float64)
    codes = _tessel_cpp._block_codes(edges, X)
    return {"codes": codes, "y": targets, "w": weights, "raw": np.full(targets.shape[0], start)}


def _validation_step(block, raw, tree, scaled_values, missing_codes):
    if block["codes"].shape[0] == 0:
        return raw
    return raw + scaled_values[_route(block["codes"], tree, missing_codes)]


def _block_loss(engine, block, raw):
    """(weighted loss sum, weight) of a block: its mean loss times its weight."""
    n = block["y"].shape[0]
    if n == 0:
        return np.zeros(2)
    w = block["w"]
    if "root" in block:
        active = block["root"] >= 0
        y, raw, w = block["y"][active], raw[active], None if w is None else w[active]
    else:
        y = block["y"]
    weight = float(y.shape[0]) if w is None else float(w.sum())
    if weight == 0.0:
        return np.zeros(2)
    return np.array([_tessel_cpp._block_mean_loss(engine, y, raw, w) * weight, weight])


# ---------------------------------------------------------------- the driver


def _as_blocks(data, block_rows, n_rows):
    """The collection as a Dask array cut into blocks of block_rows rows, in order."""
    if isinstance(data, dd.Series) and isinstance(data.dtype, pd.api.extensions.ExtensionDtype):
        data = data.astype(object)  # labels as text: plain objects in every block
    if isinstance(data, (dd.DataFrame, dd.Series)):
        data = data.to_dask_array(lengths=True)
    if math.isnan(data.shape[0]):
        data = data.compute_chunk_sizes()
    if data.shape[0] != n_rows:
        raise ValueError(
            f"Found input variables with inconsistent numbers of samples: [{n_rows}, "
            f"{data.shape[0]}]"
        )
    chunks = (block_rows,) if data.ndim == 1 else (block_rows, -1)
    return data.rechunk(chunks)


def _rows_of(X):
    if isinstance(X, dd.DataFrame):
        X = X.to_dask_array(lengths=True)
    if math.isnan(X.shape[0]):
        X = X.compute_chunk_sizes()
    return X


def _tree_sum(client, futures, prefix):
    """Sum of the futures' results, added pairwise in a fixed tree over their indices."""
    level = 0
    while len(futures) > 1:
        paired = []
        for i in range(0, len(futures) - 1, 2):
            paired.append(
                client.submit(
                    _add_sums, futures[i], futures[i + 1], key=f"{prefix}-sum{level}-{i}"
                )
            )
        if len(futures) % 2:
            paired.append(futures[-1])
        futures = paired
        level += 1
    return _sums_of(futures[0].result())


def _no_recent_improvement(scores, n_iter_no_change, tol):
    # The engine's rule: the last n_iter_no_change scores do not beat, by more than
    # tol, the score n_iter_no_change rounds before them.
    if n_iter_no_change < 1 or len(scores) < n_iter_no_change + 1:
        return False
    reference = scores[len(scores) - n_iter_no_change - 1] + tol
    return not any(s > reference for s in scores[len(scores) - n_iter_no_change :])


def _best_round(scores):
    best = 0
    for i in range(1, len(scores)):
        if scores[i] > scores[best] or math.isnan(scores[best]):
            best = i
    return best


class BlockFit:
    """One distributed fit of a regressor or binary classifier."""

    def __init__(self, estimator, client, classify, block_rows, bin_sample_rows):
        self.estimator = estimator
        self.client = client
        self.classify = classify
        self.block_rows = block_rows
        self.bin_sample_rows = bin_sample_rows
        self.prefix = f"tessel-fit-{uuid.uuid4().hex[:12]}"

    def fit(self, X, y, sample_weight=None, X_val=None, y_val=None, sample_weight_val=None):
        est, client = self.estimator, self.client
        for name, value in (("monotonic_cst", est.monotonic_cst),
                            ("interaction_cst", est.interaction_cst)):
            if value is not None:
                raise ValueError(
                    f"{name} is not supported by the fit over a cluster's partitions; fit "
                    "on one machine to use it."
                )
        if getattr(est, "class_weight", None) is not None:
            raise ValueError(
                "class_weight is not supported by the fit over a cluster's partitions; "
                "weigh the rows with sample_weight instead."
            )
        if getattr(est, "bagging_temperature", 0.0):
            raise ValueError(
                "bagging_temperature is not supported by the fit over a cluster's "
                "partitions: its bootstrap weighs every row from one stream."
            )
        if not (isinstance(est.scoring, str) and est.scoring == "loss"):
            raise ValueError(
                "The fit over a cluster's partitions stops early on the loss only: set "
                "scoring='loss'."
            )
        if est.sample_block_n and est.sample_block_n > 0:
            raise ValueError(
                "sample_block_n is not supported by the fit over a cluster's partitions."
            )
        feature_names = None
        if isinstance(X, dd.DataFrame):
            dtypes = X.dtypes
            numeric = [pd.api.types.is_numeric_dtype(t) and not isinstance(
                t, pd.CategoricalDtype) for t in dtypes]
            if not all(numeric):
                column = X.columns[numeric.index(False)]
                raise ValueError(
                    f"Column {column!r} is not numeric: the fit over a cluster's partitions "
                    "takes numeric columns only (categorical columns need their categories "
                    "together)."
                )
            feature_names = np.asarray(X.columns, dtype=object)
        X = _rows_of(X)
        if X.ndim != 2:
            raise ValueError(f"Expected a 2-dimensional X, got {X.ndim} dimension(s).")
        n_rows, d = X.shape
        if d < 1:
            raise ValueError("X has no columns: at least 1 feature is needed.")
        X = _as_blocks(X, self.block_rows, n_rows)
        y = _as_blocks(y, self.block_rows, n_rows)
        w = None if sample_weight is None else _as_blocks(sample_weight, self.block_rows, n_rows)
        X_blocks = list(X.to_delayed().ravel())
        y_blocks = list(y.to_delayed().ravel())
        w_blocks = [None] * len(X_blocks) if w is None else list(w.to_delayed().ravel())
        n_blocks = len(X_blocks)

        # Counts, weights and classes, block by block.
        summaries = dask.compute(
            *[dask.delayed(_block_summary)(yb, wb, self.classify)
              for yb, wb in zip(y_blocks, w_blocks)]
        )
        kept = sum(s["kept"] for s in summaries)
        if kept < 2:
            raise ValueError(
                "Need at least 2 samples of positive weight to fit, got "
                f"{kept}."
            )
        w_max = max(s["w_max"] for s in summaries)
        w_min = min(s["w_min"] for s in summaries)
        classes = None
        if self.classify:
            classes = np.unique(np.concatenate([s["classes"] for s in summaries]))
            if len(classes) < 2:
                raise ValueError(
                    "The training rows hold a single class; a classifier needs at least 2."
                )
            if len(classes) > 2:
                raise ValueError(
                    f"The training rows hold {len(classes)} classes: the fit over a "
                    "cluster's partitions trains binary classifiers only. Fit the "
                    "multiclass model on one machine."
                )
        # Weights as a fit takes them: none when all kept ones are equal, else scaled by
        # the power of two that brings the largest into [0.5, 1).
        scale = None
        if w is not None and w_min != w_max:
            scale = -math.frexp(w_max)[1]

        # The engine and its settings for n_rows rows, on the plain path.
        cfg = engine_config(est)
        cfg = fit_config(est, cfg, _Shape(kept, d), n_classes=2 if self.classify else None,
                         rows_given=kept)
        cfg.d_geom_threshold = max(cfg.d_geom_threshold, d)
        engine_class = (
            _tessel_cpp.CppTesselClassifier if self.classify else _tessel_cpp.CppTesselRegressor
        )
        engine = engine_class(cfg)
        self._check_loss(engine)
        enabled = self._early_stopping(X_val, y_val, sample_weight_val)

        # The sample the bins are cut on.
        seed = int(cfg.random_state) % 2**32
        sample_rows = int(self.bin_sample_rows)
        parts = dask.compute(
            *[dask.delayed(_block_sample)(xb, yb, wb, classes, i, n_rows, sample_rows, seed)
              for i, (xb, yb, wb) in enumerate(zip(X_blocks, y_blocks, w_blocks))]
        )
        X_sample = np.concatenate([p[0] for p in parts])
        y_sample = np.concatenate([p[1] for p in parts])
        w_sample = None if w is None else np.concatenate([p[2] for p in parts])
        w_sample_rel = None if (w_sample is None or scale is None) else np.ldexp(w_sample, scale)
        del parts
        if X_sample.shape[0] < 1:
            raise ValueError("The sample of rows to cut the bins on is empty.")

        # The unit in which l2 counts rows: 1 until the weights' mean is known.
        unit = 1.0
        _tessel_cpp._start_block_fit(engine, X_sample, w_sample_rel, kept, unit)
        traits = _tessel_cpp._block_fit_traits(engine)
        slots = traits["slots"]
        missing_codes = np.asarray(traits["cuts"], dtype=np.int64) + 1
        edges = self.edges = traits["edges"]

        prepared_delayed = [
            dask.delayed(_prepare_block, pure=True)(engine, edges, xb, yb, wb, classes, scale, 0.0)
            for xb, yb, wb in zip(X_blocks, y_blocks, w_blocks)
        ]
        blocks = client.compute(prepared_delayed)
        start_sums = [client.submit(_start_sums, b, pure=False) for b in blocks]
        sums = _tree_sum(client, start_sums, f"{self.prefix}-start")
        if scale is not None:
            weight_total = _tree_sum(
                client, [client.submit(_weight_sum, b, pure=False) for b in blocks],
                f"{self.prefix}-weight",
            )
            unit = weight_total / kept
            _tessel_cpp._start_block_fit(engine, X_sample, w_sample_rel, kept, unit)
        if self.classify:
            start_y, start_w = np.array([1.0, 0.0]), np.array([sums[0], sums[1] - sums[0]])
            start_y, start_w = start_y[start_w > 0], start_w[start_w > 0]
        else:
            start_y, start_w = np.array([sums[0] / sums[1]]), np.array([1.0])
        start = _tessel_cpp._block_start_score(engine, start_y, start_w)
        raws = [client.submit(operator.getitem, b, "raw", pure=False) for b in blocks]
        raws = [client.submit(np.add, r, start, pure=False) for r in raws]

        validation = None
        if enabled and X_val is not None:
            validation = self._validation_blocks(engine, X_val, y_val, sample_weight_val,
                                                 classes, start, d)
        settings = _tessel_cpp._tree_settings(engine, 0)
        lr = settings["learning_rate"]
        trees = []
        train_scores, val_scores = [], []

        def record(raw_futures, validation_raws):
            train = _tree_sum(
                client,
                [client.submit(_block_loss, engine, b, r, pure=False)
                 for b, r in zip(blocks, raw_futures)],
                f"{self.prefix}-loss{len(train_scores)}",
            )
            train_scores.append(-train[0] / train[1] if train[1] > 0 else math.nan)
            if validation is not None:
                val = _tree_sum(
                    client,
                    [client.submit(_block_loss, engine, b, r, pure=False)
                     for b, r in zip(validation[0], validation_raws)],
                    f"{self.prefix}-val{len(val_scores)}",
                )
                val_scores.append(-val[0] / val[1] if val[1] > 0 else math.nan)

        val_raws = None if validation is None else validation[1]
        if enabled:
            record(raws, val_raws)
        for r in range(int(cfg.n_rounds)):
            tree, raws, val_raws = self._grow_round(
                engine, blocks, raws, r, slots, missing_codes, validation, val_raws, lr
            )
            trees.append(tree)
            if enabled:
                record(raws, val_raws)
                watched = val_scores if validation is not None else train_scores
                if _no_recent_improvement(watched, est.n_iter_no_change, float(est.tol)):
                    break
        if enabled:
            watched = val_scores if validation is not None else train_scores
            trees = trees[: _best_round(watched)]
        _tessel_cpp._finish_block_fit(
            engine, start, [self._node_fields(t) for t in trees], X_sample, y_sample,
            w_sample_rel, train_scores, val_scores,
        )
        est._engine = engine
        est.n_features_in_ = d
        if feature_names is not None:
            est.feature_names_in_ = feature_names
        est.do_early_stopping_ = enabled
        if self.classify:
            est.classes_ = classes
        return est

    def _check_loss(self, engine):
        traits = _tessel_cpp._block_fit_traits(engine)
        if not traits["keeps_tree_leaves"]:
            loss = getattr(self.estimator, "loss", "log_loss")
            raise ValueError(_ROWS_TOGETHER_MESSAGE.format(loss=loss))

    def _early_stopping(self, X_val, y_val, sample_weight_val):
        est = self.estimator
        given = X_val is not None or y_val is not None
        if given and (X_val is None or y_val is None):
            raise ValueError("X_val and y_val must be given together.")
        if sample_weight_val is not None and X_val is None:
            raise ValueError(
                "sample_weight_val is given but X_val and y_val are not: it weighs the "
                "rows of X_val."
            )
        if est.early_stopping == "auto":
            return given
        if est.early_stopping and not given:
            raise ValueError(
                "early_stopping=True on the fit over a cluster's partitions watches a "
                "validation set: give X_val and y_val (Dask collections), or set "
                "early_stopping='auto' or False. Rows are not held out of Dask data."
            )
        if given and not est.early_stopping:
            raise ValueError(
                "X_val and y_val are given while early_stopping is False; set "
                "early_stopping to 'auto' or True to stop on them."
            )
        return bool(est.early_stopping)

    def _validation_blocks(self, engine, X_val, y_val, w_val, classes, start, d):
        X_val = _rows_of(X_val)
        if X_val.ndim != 2 or X_val.shape[1] != d:
            raise ValueError(
                f"X_val has {X_val.shape[1] if X_val.ndim == 2 else 'no'} columns, but the "
                f"training rows have {d}."
            )
        n_val = X_val.shape[0]
        X_val = _as_blocks(X_val, self.block_rows, n_val)
        y_val = _as_blocks(y_val, self.block_rows, n_val)
        xs = list(X_val.to_delayed().ravel())
        ys = list(y_val.to_delayed().ravel())
        ws = [None] * len(xs) if w_val is None else list(
            _as_blocks(w_val, self.block_rows, n_val).to_delayed().ravel())
        blocks = self.client.compute([
            dask.delayed(_prepare_validation, pure=True)(engine, self.edges, xb, yb, wb, classes, start)
            for xb, yb, wb in zip(xs, ys, ws)
        ])
        raws = [self.client.submit(operator.getitem, b, "raw", pure=False) for b in blocks]
        return blocks, raws

    def _grow_round(self, engine, blocks, raws, r, slots, missing_codes, validation,
                    val_raws, lr):
        client = self.client
        settings = _tessel_cpp._tree_settings(engine, r)
        min_leaf = settings["min_samples_leaf"]
        max_depth = settings["max_depth"]
        max_leaves = settings["max_leaves"]
        l2 = settings["l2_regularization"]
        min_hessian = settings["min_hessian_in_leaf"]

        def gradients_of(zero, unit):
            return [
                client.submit(_round_gradients, engine, b, raw, zero, unit, pure=False)
                for b, raw in zip(blocks, raws)
            ]

        # The tree grows breadth first: queue entries (node, depth, rows), as the
        # engine's grower visits them.
        feature, threshold, left, missing_left, gain, bin_ = [-1], [0.0], [-1], [False], [0.0], [-1]
        value, cover, leaf_id = [0.0], [0.0], [-1]
        leaves = 0
        frontier = [0]
        depth_of = {0: 0}
        count_of = {0: 2 * min_leaf}
        parent_of = {}
        hist_of = {}  # summed histograms of the nodes split at the last level
        splits = None
        levels = None
        gradients = gradients_of(False, False)
        first = True
        while frontier:
            depth = depth_of[frontier[0]]
            # A node that may split needs its histograms, the others only totals; of two
            # children, as in the engine's grower, the one with fewer rows (ties: left)
            # sums its own, and its sibling's are the parent's minus those.
            needs = {node: depth < max_depth and count_of[node] >= 2 * min_leaf
                     for node in frontier}
            summed, derived = set(), {}
            for node in frontier:
                if node == 0:
                    if needs[node]:
                        summed.add(node)
                    continue
                if node % 2 == 0:
                    continue  # a right child: settled with its left sibling
                right = node + 1
                small, large = (node, right) if count_of[node] <= count_of[right] else (right, node)
                if needs[large]:
                    summed.add(small)
                    derived[large] = small
                elif needs[small]:
                    summed.add(small)
            with_hist = [node in summed for node in frontier]
            key = f"r{r}-d{depth}"
            new_levels = [
                client.submit(_level, b, g, None if levels is None else lv, splits, frontier,
                              with_hist, slots, pure=False)
                for b, g, lv in zip(blocks, gradients, levels or [None] * len(blocks))
            ]
            sums, totals = _tree_sum(client, new_levels, f"{self.prefix}-{key}")
            if first:
                first = False
                zero = not math.isfinite(totals[0][2])
                unit = not math.isfinite(totals[0][3])
                if zero or unit:
                    # A non-finite gradient (hessian) anywhere: the round fits zeros
                    # (takes unit hessians), as the engine's sanitising does.
                    gradients = gradients_of(zero, unit)
                    continue
            levels = new_levels
            hist = dict(zip([node for node in frontier if node in summed], sums))
            for large, small in derived.items():
                hist[large] = _subtract(hist_of[parent_of[large]], hist[small])
            hist_of = {}
            split_rows = {}
            next_frontier = []
            for i, node in enumerate(frontier):
                n = int(totals[i][0])
                waiting = len(frontier) - i - 1 + len(next_frontier)
                split = None
                if (n >= 2 * min_leaf and depth < max_depth
                        and leaves + waiting + 1 < max_leaves):
                    split = _tessel_cpp._split_of_histograms(
                        engine, hist[node], list(totals[i]), node, depth, r
                    )
                if split is not None:
                    split = self._checked_split(split, hist[node], n, missing_codes, min_leaf,
                                                min_hessian)
                if split is None:
                    node_sums = totals[i]
                    denominator = node_sums[3] + l2
                    value[node] = node_sums[2] / denominator if denominator > 0.0 else 0.0
                    cover[node] = node_sums[1]
                    leaf_id[node] = leaves
                    leaves += 1
                    continue
                column, b, miss_left, g_, cut, n_left = split
                child = len(feature)
                feature[node], bin_[node], missing_left[node] = column, b, miss_left
                threshold[node] = cut
                left[node], gain[node] = child, g_
                for _ in range(2):
                    feature.append(-1)
                    threshold.append(0.0)
                    left.append(-1)
                    missing_left.append(False)
                    gain.append(0.0)
                    bin_.append(-1)
                    value.append(0.0)
                    cover.append(0.0)
                    leaf_id.append(-1)
                depth_of[child] = depth_of[child + 1] = depth + 1
                count_of[child], count_of[child + 1] = n_left, n - n_left
                parent_of[child] = parent_of[child + 1] = node
                hist_of[node] = hist[node]
                next_frontier += [child, child + 1]
                split_rows[node] = (column, b, miss_left, child, int(missing_codes[column]))
            splits = self._split_table(split_rows, len(feature))
            frontier = next_frontier
        # A split's cover is its children's, as the engine's grower records it.
        for i in range(len(feature) - 1, -1, -1):
            if left[i] >= 0:
                cover[i] = cover[left[i]] + cover[left[i] + 1]
        tree = {
            "feature": np.asarray(feature, dtype=np.int32),
            "threshold": np.asarray(threshold),
            "left": np.asarray(left, dtype=np.int32),
            "leaf_id": np.asarray(leaf_id, dtype=np.int32),
            "value": np.asarray(value),
            "missing_left": np.asarray(missing_left, dtype=bool),
            "cover": np.asarray(cover),
            "gain": np.asarray(gain),
            "bin": np.asarray(bin_, dtype=np.int64),
        }
        scaled = lr * tree["value"]
        new_raws = [
            client.submit(_new_raw, b, raw, lv, scaled, pure=False)
            for b, raw, lv in zip(blocks, raws, levels)
        ]
        if validation is not None:
            val_raws = [
                client.submit(_validation_step, b, raw, tree, scaled, missing_codes, pure=False)
                for b, raw in zip(validation[0], val_raws)
            ]
        return tree, new_raws, val_raws

    def _checked_split(self, split, hist, n, missing_codes, min_leaf, min_hessian):
        """(column, bin, missing_left, gain) of a split the rows allow, or None: each side
        keeps min_leaf rows and the minimum hessian, counted from the summed histograms
        (the codes the rows are split on), and a split whose node saw no hole sends
        NaN to the child that received more rows (ties: right)."""
        column, b = split["feature"], split["bin"]
        codes = hist[column]
        missing = int(missing_codes[column])
        holes = codes[missing, 2]
        n_left = codes[: b + 1, 2].sum() + (holes if split["missing_left"] else 0.0)
        if n_left < min_leaf or n - n_left < min_leaf:
            return None
        if min_hessian > 0.0:
            h_left = codes[: b + 1, 1].sum() + (codes[missing, 1] if split["missing_left"] else 0.0)
            h_right = codes[:, 1].sum() - h_left
            if h_left < min_hessian or h_right < min_hessian:
                return None
        missing_left = split["missing_left"] if holes > 0 else n_left > n - n_left
        return column, b, bool(missing_left), split["gain"], split["threshold"], int(n_left)

    @staticmethod
    def _split_table(split_rows, n_nodes):
        """The level's splits as arrays over the node ids, which the blocks apply."""
        column = np.zeros(n_nodes, dtype=np.int64)
        bin_ = np.zeros(n_nodes, dtype=np.int64)
        missing_left = np.zeros(n_nodes, dtype=bool)
        left = np.full(n_nodes, -1, dtype=np.int32)
        missing_code = np.zeros(n_nodes, dtype=np.int64)
        for node, (c, b, m, child, code) in split_rows.items():
            column[node], bin_[node], missing_left[node] = c, b, m
            left[node], missing_code[node] = child, code
        return column, bin_, missing_left, left, missing_code

    @staticmethod
    def _node_fields(tree):
        return {name: tree[name] for name in (
            "feature", "threshold", "left", "leaf_id", "value", "missing_left", "cover", "gain")}
