"""Categorical columns: which columns hold categories, and their encoding.

The encoding is learnt at fit from the training rows: the distinct values of each
categorical column, sorted, are its categories, and category ``c`` gets code ``c``.
The engine receives the codes as float64 and keeps the categories, so saved models and
pickles carry them. At prediction values are matched to the categories by value, never
by a DataFrame's category codes, so a ``category`` column whose categories are ordered
differently, or include others, gives the same predictions. A missing value, and a
value the training rows did not have, becomes NaN: each split sends it where it sends
missing values.
"""

import sys
from numbers import Integral, Real

import numpy as np

# Categories a column may have: the engine's codes are 8-bit, with one kept for missing.
MOST_CATEGORIES = 255

# The engine's kinds of labels, which say how a label reads back.
_TEXT, _INTEGER, _FLOAT, _BOOLEAN = range(4)


def _pandas():
    return sys.modules.get("pandas")


def _is_frame(X):
    pd = _pandas()
    return pd is not None and isinstance(X, pd.DataFrame)


def _column(X, j):
    return X.iloc[:, j] if _is_frame(X) else X[:, j]


def _holds_text(values):
    return any(isinstance(v, (str, bytes)) for v in values)


def _is_text_dtype(dtype, column):
    pd = _pandas()
    if isinstance(dtype, pd.StringDtype):
        return True
    # An object column is text when it holds text; one of numbers and pd.NA stays numeric.
    return dtype == object and _holds_text(column.dropna().unique())


def _from_dtype(X):
    pd = _pandas()
    if not _is_frame(X):
        return None
    mask = np.array(
        [
            isinstance(dtype, pd.CategoricalDtype) or _is_text_dtype(dtype, X.iloc[:, j])
            for j, dtype in enumerate(X.dtypes)
        ],
        dtype=bool,
    )
    return mask if mask.any() else None


def categorical_mask(categorical_features, X):
    """Boolean mask over the columns of X, or None when no column is categorical."""
    n_features = X.shape[1]
    if categorical_features is None:
        return None
    if isinstance(categorical_features, str):  # "from_dtype": the constraints allow no other
        return _from_dtype(X)
    given = np.asarray(categorical_features)
    if given.size == 0:
        return None
    if given.ndim != 1:
        raise ValueError(
            "categorical_features must be a 1-D list of column indices, column names or a "
            f"boolean mask, got an array of shape {given.shape}."
        )
    if given.dtype == bool:
        if given.shape[0] != n_features:
            raise ValueError(
                f"categorical_features as a boolean mask must have one entry per column of X "
                f"({n_features}), got {given.shape[0]}."
            )
        return given if given.any() else None
    mask = np.zeros(n_features, dtype=bool)
    if given.dtype.kind in "OUS" and all(isinstance(v, str) for v in given):
        if not _is_frame(X):
            raise ValueError(
                "categorical_features names columns, which only a pandas DataFrame has; "
                "give column indices for an array."
            )
        names = [str(c) for c in X.columns]
        for name in given.tolist():
            if name not in names:
                raise ValueError(
                    f"categorical_features names the column {str(name)!r}, which X does not have."
                )
            mask[names.index(name)] = True
        return mask
    if not all(isinstance(v, Integral) and not isinstance(v, bool) for v in given.tolist()):
        raise ValueError(
            "categorical_features must hold column indices, column names or booleans, got "
            f"{categorical_features!r}."
        )
    for j in given.tolist():
        if not -n_features <= j < n_features:
            raise ValueError(
                f"categorical_features holds the column index {j}, but X has {n_features} "
                "columns."
            )
        mask[j] = True
    return mask


def _name(X, j):
    return repr(X.columns[j]) if _is_frame(X) else str(j)


def refuse_text(X, mask):
    """Raise ValueError naming the first column outside `mask` that holds text."""
    dtype_kind = getattr(getattr(X, "dtype", None), "kind", None)
    if not _is_frame(X) and dtype_kind not in ("O", "U", "S"):
        return
    for j in range(X.shape[1]):
        if mask is not None and mask[j]:
            continue
        column = _column(X, j)
        if _is_frame(X) and column.dtype != object and not _is_text_dtype(column.dtype, column):
            continue
        values = column.dropna().unique() if _is_frame(X) else np.asarray(column)
        for value in values:
            if isinstance(value, (str, bytes)):
                try:
                    float(value)
                except ValueError:
                    index = j if not _is_frame(X) else repr(str(X.columns[j]))
                    raise ValueError(
                        f"Column {_name(X, j)} of X holds text ({str(value)!r}), which is no "
                        "number. Declare it categorical with "
                        f"categorical_features=[{index}], or pass a pandas DataFrame whose "
                        "column has the 'category' or a string dtype."
                    ) from None


def _values(column):
    """The column's values as objects, and which of them are missing."""
    pd = _pandas()
    if pd is not None and isinstance(column, pd.Series):
        values = column.astype(object).to_numpy()
        return values, column.isna().to_numpy()
    values = np.asarray(column, dtype=object)
    missing = pd.isna(values) if pd is not None else np.array(
        [v is None or (isinstance(v, float) and v != v) for v in values], dtype=bool
    )
    return values, np.asarray(missing, dtype=bool)


def _kind(categories, name):
    if all(isinstance(v, (bool, np.bool_)) for v in categories):
        return _BOOLEAN
    if all(isinstance(v, str) for v in categories):
        return _TEXT
    numbers = [v for v in categories if isinstance(v, Real) and not isinstance(v, (bool, np.bool_))]
    if len(numbers) == len(categories):
        integral = all(isinstance(v, Integral) for v in numbers)
        return _INTEGER if integral else _FLOAT
    kinds = sorted({type(v).__name__ for v in categories})
    raise ValueError(
        f"Categorical column {name} mixes kinds of values ({', '.join(kinds)}); its "
        "categories must all be text, all numbers or all booleans."
    )


def _label(value, kind):
    if kind == _BOOLEAN:
        return "True" if value else "False"
    if kind == _INTEGER:
        return str(int(value))
    if kind == _FLOAT:
        return repr(float(value))
    return value


def _from_label(label, kind):
    if kind == _BOOLEAN:
        return label == "True"
    if kind == _INTEGER:
        return int(label)
    if kind == _FLOAT:
        return float(label)
    return label


def learn(X, mask):
    """The encoding of X's categorical columns: (column, kind, labels) for the engine.

    The categories of a column are its distinct present values, sorted."""
    encoding = []
    for j in np.flatnonzero(mask):
        values, missing = _values(_column(X, j))
        present = values[~missing]
        kind = _kind(list(dict.fromkeys(present.tolist())), _name(X, j))
        if kind == _FLOAT or kind == _INTEGER:
            categories = np.unique(present.astype(np.float64 if kind == _FLOAT else np.int64))
        else:
            categories = np.unique(present.astype(str if kind == _TEXT else bool))
        if len(categories) == 0:
            raise ValueError(
                f"Categorical column {_name(X, j)} has no value in the training rows."
            )
        if len(categories) > MOST_CATEGORIES:
            raise ValueError(
                f"Categorical column {_name(X, j)} has {len(categories)} categories in the "
                f"training rows; a categorical column may have at most {MOST_CATEGORIES}. "
                "Group its rare categories, or leave it out of categorical_features to use "
                "it as numbers."
            )
        encoding.append((int(j), kind, [_label(v, kind) for v in categories.tolist()]))
    return encoding


def categories_of(encoding):
    """The categories of each encoded column, as the values they were learnt from."""
    return [[_from_label(label, kind) for label in labels] for _, kind, labels in encoding]


def encode(X, encoding):
    """X with every encoded column replaced by its codes (float64, NaN where missing or
    unseen); the other columns as they are."""
    if not encoding:
        return X
    pd = _pandas()
    if _is_frame(X):
        X = X.copy(deep=False)
    else:
        X = np.array(X, dtype=object)
        if X.ndim != 2:
            return X  # validation refuses the shape, with scikit-learn's message
    for (j, kind, labels), categories in zip(encoding, categories_of(encoding)):
        if j >= X.shape[1]:
            return X  # validation refuses the column count
        values, missing = _values(_column(X, j))
        codes = np.full(len(values), np.nan)
        present = ~missing
        if kind == _TEXT:
            index = pd.Index(categories, dtype=object) if pd is not None else None
            wanted = values[present]
        else:
            wanted = values[present]
            index = pd.Index(categories) if pd is not None else None
        if index is not None:
            found = index.get_indexer(pd.Index(wanted, dtype=object))
        else:
            lookup = {v: c for c, v in enumerate(categories)}
            found = np.array([lookup.get(v, -1) for v in wanted])
        found = np.where(found >= 0, found, np.nan).astype(np.float64)
        codes[present] = found
        if _is_frame(X):
            X.isetitem(j, codes)
        else:
            X[:, j] = codes
    return X
