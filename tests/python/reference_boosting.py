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


def fit_binner(X: np.ndarray, n_bins: int) -> tuple[list[np.ndarray], list[bool]]:
    n = X.shape[0]
    edges, binary = [], []
    for j in range(X.shape[1]):
        col = np.sort(X[:, j])
        uniq = np.unique(col)
        binary.append(bool(uniq.size <= 2))
        if uniq.size <= 2:
            edges.append(np.array([uniq[0], uniq[-1]]))
            continue
        m = min(n_bins, uniq.size)
        kept = []
        for k in range(m + 1):
            p = min(max(round_half_away(k / m * (n - 1)), 0), n - 1)
            q = col[p]
            if not kept or q > kept[-1] + 1e-15:
                kept.append(q)
        if len(kept) < 2:
            kept = [uniq[0], uniq[-1]]
        edges.append(np.array(kept))
    return edges, binary


def transform(X: np.ndarray, edges: list[np.ndarray], binary: list[bool]) -> np.ndarray:
    codes = np.zeros(X.shape, dtype=np.int64)
    for j, e in enumerate(edges):
        if binary[j]:
            codes[:, j] = (X[:, j] > (e[0] + e[1]) * 0.5).astype(np.int64)
        else:
            b = np.searchsorted(e, X[:, j], side="right")
            codes[:, j] = np.where(b == 0, 0, np.minimum(b - 1, e.size - 2))
    return codes


def _gain(n, s, q, nl, sl, ql):
    if nl == 0 or nl == n:
        return 0.0
    return (q - s * s / n) - (ql - sl * sl / nl) - ((q - ql) - (s - sl) ** 2 / (n - nl))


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


def build_random_tree(X, codes, edges, g, max_depth, min_leaf, n_bins, seed_base):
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
            split = _random_split(rows, codes, edges, g, min_leaf, n_bins, seed)
        if split is not None:
            f, thr = split
            left = [r for r in rows if X[r, f] <= thr]
            right = [r for r in rows if not X[r, f] <= thr]
            if len(left) >= min_leaf and len(right) >= min_leaf:
                node.update(feature=f, threshold=thr, left=len(tree.nodes), right=len(tree.nodes) + 1)
                tree.nodes.append({"leaf": False})
                tree.nodes.append({"leaf": False})
                queue.append((node["left"], left, depth + 1))
                queue.append((node["right"], right, depth + 1))
                continue
        node.update(leaf=True, value=float(np.mean(g[rows])) if rows else 0.0)
        leaves += 1
    return tree


def _random_split(rows, codes, edges, g, min_leaf, n_bins, seed):
    y = g[rows]
    n, s, q = len(rows), float(np.sum(y)), float(np.sum(y * y))
    state = seed | 1
    best_gain, best = -1.0, None
    for k, e in enumerate(edges):
        c = codes[rows, k]
        cnt = np.bincount(c, minlength=n_bins + 1)
        sy = np.bincount(c, weights=y, minlength=n_bins + 1)
        syy = np.bincount(c, weights=y * y, minlength=n_bins + 1)
        valid = []
        for j in range(e.size - 2):
            nl = int(cnt[: j + 1].sum())
            if nl >= min_leaf and n - nl >= min_leaf:
                valid.append(j)
        if not valid:
            continue
        state = (state * MMIX_MUL + MMIX_INC) & MASK64
        j = valid[(state >> 33) % len(valid)]
        gain = _gain(n, s, q, int(cnt[: j + 1].sum()), float(sy[: j + 1].sum()), float(syy[: j + 1].sum()))
        if gain > best_gain:
            best_gain, best = gain, (k, float(e[j + 1]))
    return best


def fit_plain_boosting(X, y, *, n_rounds, learning_rate, max_depth, min_leaf, n_bins, random_state,
                       loss="squared"):
    """Returns (base score, trees, training predictions) of the plain path."""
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
        g = y - (1 / (np.exp(-pred) + 1) if loss == "logistic" else pred)
        tree = build_random_tree(X, codes, edges, g, max_depth, min_leaf, n_bins, random_state + r)
        pred = pred + learning_rate * tree.predict(X)
        trees.append(tree)
    return base, trees, pred
