"""A fitted estimator's trees in the form ``shap.TreeExplainer`` reads a model given as
its arrays, so that shap's own algorithms (and plots) work on Tessel models without
shap knowing Tessel. Nothing here imports shap.
"""

import numpy as np
from sklearn.utils.validation import check_is_fitted

from tessel import _tessel_cpp

# shap's names of what a tree's leaves hold and of the loss, by engine and loss.
_OUTPUTS = {
    "squared_error": ("raw_value", "squared_error"),
    "absolute_error": ("raw_value", "absolute_error"),
    "log_loss": ("log_odds", "binary_crossentropy"),
}


def shap_model(estimator):
    """The trees of a fitted `TesselRegressor` or `TesselClassifier` as ``shap`` takes them.

    ``shap.TreeExplainer(shap_model(model))`` explains the raw scores of `model` (the
    predictions of a regressor, the log-odds or per-class logits of a classifier) with
    shap's own algorithms: its exact path-dependent values equal
    ``model.predict(X, pred_contrib=True)`` up to rounding. Missing values take the side
    each split learnt for them. With three or more classes every tree contributes to its
    own class's output only.

    Parameters
    ----------
    estimator : TesselRegressor or TesselClassifier
        A fitted estimator.

    Returns
    -------
    model : dict
        ``trees``: one dict of node arrays per tree (``children_left``,
        ``children_right``, ``children_default``, ``features``, ``thresholds``,
        ``values`` of shape (n_nodes, n_outputs), ``node_sample_weight``: the training
        cover of each node); ``base_offset``: the start score of each output; float64
        ``input_dtype`` and ``internal_dtype``; and, with one output, ``tree_output``
        and ``objective`` in shap's names.

    Raises
    ------
    RuntimeError
        When the model keeps no training covers (it was saved by an earlier version).
    ValueError
        When the model has categorical columns: shap's trees split on thresholds only.
    """
    check_is_fitted(estimator)
    engine = estimator._engine
    if engine.categorical_features():
        raise ValueError(
            "This model splits categorical columns on sets of categories, which shap's "
            "trees cannot describe; predict(X, pred_contrib=True) gives its exact SHAP "
            "values."
        )
    start = np.asarray(engine.start_scores(), dtype=np.float64).ravel()
    n_outputs = start.size
    trees = []
    for k in range(n_outputs):
        for tree in engine.tree_arrays(k):
            if not (tree["node_sample_weight"] > 0).all():
                raise RuntimeError(
                    "This model keeps no training covers (it was saved by an earlier "
                    "version): refit it to explain it."
                )
            del tree["split_gain"]  # shap reads no gains
            values = np.zeros((tree["values"].size, n_outputs), dtype=np.float64)
            values[:, k] = tree["values"]
            trees.append({**tree, "values": values})
    model = {
        "trees": trees,
        "base_offset": start,
        "input_dtype": np.float64,
        "internal_dtype": np.float64,
    }
    if n_outputs == 1:
        loss = "log_loss" if isinstance(engine, _tessel_cpp.CppTesselClassifier) else None
        model["tree_output"], model["objective"] = _OUTPUTS[loss or estimator.loss]
    return model
