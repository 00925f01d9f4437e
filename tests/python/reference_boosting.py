"""A small, slow, independent NumPy model of plain-path boosting.

Used only by the tests, to check the engine's binner, its random-split trees
and the boosting update against a second reading of the same rules.
"""

import math

import numpy as np

MASK64 = (1 << 64) - 1
MMIX_MUL = 6364136223846793005
MMIX_INC = 1442695040888963407


def round_half_away(x: float) -> int:
    return int(math.floor(x + 0.5)) if x >= 0 else -int(math.floor(-x + 0.5))


def cut_between(a: float, b: float) -> float:
    t = a * 0.5 + b * 0.5
    return t if a <= t < b else a


def fit_binner(X: np.ndarray, n_bins: int) -> tuple[list[np.ndarray], list[bool]]:
    """Cut values per column: one cut between each pair of neighbouring distinct values
    when they fit in n_bins bins, else one just below each quantile that opens a bin."""
    n = X.shape[0]
    cuts, binary = [], []
    for j in range(X.shape[1]):
        col = np.sort(X[:, j])
        uniq = np.unique(col)
        binary.append(bool(uniq.size <= 2))
        if uniq.size <= n_bins:
            cuts.append(np.array([cut_between(a, b) for a, b in zip(uniq[:-1], uniq[1:])]))
            continue
        kept = []
        for k in range(1, n_bins):
            q = col[min(max(round_half_away(k / n_bins * (n - 1)), 0), n - 1)]
            below = uniq[uniq < q]
            if below.size and (not kept or cut_between(below[-1], q) > kept[-1]):
                kept.append(cut_between(below[-1], q))
        cuts.append(np.array(kept))
    return cuts, binary


def transform(X: np.ndarray, cuts: list[np.ndarray], binary: list[bool]) -> np.ndarray:
    """A value's code is the number of cuts below it."""
    codes = np.zeros(X.shape, dtype=np.int64)
    for j, c in enumerate(cuts):
        codes[:, j] = np.searchsorted(c, X[:, j], side="left")
    return codes


def _side(s, h, l2):
    return s * s / (h + l2) if h + l2 > 0 else 0.0


def _gain(n, s, h, nl, sl, hl, l2):
    """The regularised second-order gain: G_L^2 / (H_L + l2) + G_R^2 / (H_R + l2) - G^2 / (H + l2)."""
    if nl == 0 or nl == n:
        return 0.0
    return _side(sl, hl, l2) + _side(s - sl, h - hl, l2) - _side(s, h, l2)


class Tree:
    def __init__(self):
        self.nodes = []  # dicts: feature, threshold, left, right, value, leaf

    def predict(self, X: np.ndarray) -> np.ndarray:
        out = np.empty(X.shape[0])
        for i, x in enumerate(X):
            node = self.nodes[0]
            while not node["leaf"]:
                node = self.nodes[node["left"] if x[node["feature"]] <= node["threshold"] else node["right"]]
            out[i] = node["value"]
        return out


def build_random_tree(X, codes, edges, g, max_depth, min_leaf, n_bins, seed_base, h=None, l2=0.0,
                      min_hessian=0.0):
    h = np.ones(X.shape[0]) if h is None else h
    max_leaves = 2 << max_depth
    tree = Tree()
    tree.nodes.append({"leaf": False})
    queue = [(0, list(range(X.shape[0])), 0)]
    leaves = 0
    while queue:
        node_i, rows, depth = queue.pop(0)
        node = tree.nodes[node_i]
        split = None
        if len(rows) >= 2 * min_leaf and depth < max_depth and leaves + len(queue) + 1 < max_leaves:
            seed = ((node_i * 2654435761) ^ (depth * 40503) ^ seed_base) & MASK64
            split = _random_split(rows, codes, edges, g, h, min_leaf, n_bins, seed, l2, min_hessian)
        if split is not None:
            f, thr = split
            left = [r for r in rows if X[r, f] <= thr]
            right = [r for r in rows if not X[r, f] <= thr]
            fits = [len(side) >= min_leaf and not (min_hessian > 0 and h[side].sum() < min_hessian)
                    for side in (left, right)]
            if all(fits):
                node.update(feature=f, threshold=thr, left=len(tree.nodes), right=len(tree.nodes) + 1)
                tree.nodes.append({"leaf": False})
                tree.nodes.append({"leaf": False})
                queue.append((node["left"], left, depth + 1))
                queue.append((node["right"], right, depth + 1))
                continue
        denominator = float(np.sum(h[rows])) + l2
        node.update(leaf=True, value=float(np.sum(g[rows])) / denominator if denominator > 0 else 0.0)
        leaves += 1
    return tree


def _random_split(rows, codes, edges, g, h, min_leaf, n_bins, seed, l2, min_hessian):
    y = g[rows]
    hr = h[rows]
    n, s, hs = len(rows), float(np.sum(y)), float(np.sum(hr))
    state = seed | 1
    # Under an L2 penalty a split can lose; only a positive gain splits.
    best_gain, best = (0.0 if l2 > 0 else -1.0), None
    for k, e in enumerate(edges):
        c = codes[rows, k]
        cnt = np.bincount(c, minlength=n_bins + 1)
        sy = np.bincount(c, weights=y, minlength=n_bins + 1)
        sh = np.bincount(c, weights=hr, minlength=n_bins + 1)
        valid = []
        for j in range(e.size):
            nl = int(cnt[: j + 1].sum())
            hl = float(sh[: j + 1].sum())
            held = min_hessian <= 0 or (hl >= min_hessian and hs - hl >= min_hessian)
            if nl >= min_leaf and n - nl >= min_leaf and held:
                valid.append(j)
        if not valid:
            continue
        state = (state * MMIX_MUL + MMIX_INC) & MASK64
        j = valid[(state >> 33) % len(valid)]
        gain = _gain(n, s, hs, int(cnt[: j + 1].sum()), float(sy[: j + 1].sum()),
                     float(sh[: j + 1].sum()), l2)
        if gain > best_gain:
            best_gain, best = gain, (k, float(e[j]))
    return best


def fit_plain_boosting(X, y, *, n_rounds, learning_rate, max_depth, min_leaf, n_bins, random_state,
                       loss="squared", l2=0.0, min_hessian=0.0, newton=True):
    """Returns (base score, trees, training predictions) of the plain path: Newton leaves
    for the logistic loss unless newton is False (then the mean of the gradients)."""
    edges, binary = fit_binner(X, n_bins)
    codes = transform(X, edges, binary)
    if loss == "logistic":
        p = min(max(float(np.mean(y)), 1e-7), 0.9999999)
        base = math.log(p / (1 - p))
    else:
        base = float(np.mean(y))
    pred = np.full(X.shape[0], base)
    trees = []
    for r in range(n_rounds):
        p = 1 / (np.exp(-pred) + 1)
        g = y - (p if loss == "logistic" else pred)
        h = p * (1 - p) if loss == "logistic" and newton else None
        tree = build_random_tree(X, codes, edges, g, max_depth, min_leaf, n_bins, random_state + r,
                                 h, l2, min_hessian)
        pred = pred + learning_rate * tree.predict(X)
        trees.append(tree)
    return base, trees, pred
