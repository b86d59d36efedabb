"""Fixtures of the estimator tests: the classes, small configurations and data, and everything a
model answers, for comparing two models."""

from types import SimpleNamespace

import numpy as np

from _tarnel_cpp import (CppTarnelClassifier, CppTarnelMulticlassClassifier, CppTarnelRegressor,
                         TarnelConfig)

# Members by number; each class's registration order lists them (test_estimators).
MEMBERS = {
    1: "__init__", 2: "fit", 3: "predict", 4: "predict_proba", 5: "predict_raw", 6: "is_fitted",
    7: "convergence_round", 8: "last_noise_modulation", 9: "n_classes", 10: "rho_trace",
    11: "yw_eff_trace", 12: "X_z", 13: "partition_ids", 14: "train_predictions", 15: "to_z",
    16: "apply", 17: "feature_importances", 18: "train_predictions_multi",
    19: "init_noise_modulation", 20: "n_train", 21: "n_init_reduced", 22: "__repr__",
}
CLASSES = {
    "regressor": CppTarnelRegressor,
    "classifier": CppTarnelClassifier,
    "multiclass": CppTarnelMulticlassClassifier,
}
KINDS = list(CLASSES)
X_METHODS = ("predict", "predict_proba", "predict_raw", "to_z", "apply")
STATE_METHODS = [MEMBERS[i] for i in range(6, 22) if MEMBERS[i] not in X_METHODS]
UNFITTED_REPR = {
    "regressor": "<CppTarnelRegressor fitted=False>",
    "classifier": "<CppTarnelClassifier fitted=False>",
    "multiclass": "<CppTarnelMulticlassClassifier fitted=False K=0>",
}


def make_cfg(base=TarnelConfig, **fields):
    cfg = base()
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def quick_cfg(base=TarnelConfig, **fields):
    """Few rounds with two refits, a small expansion target: a fit takes milliseconds."""
    return make_cfg(base, **{"n_rounds": 12, "refit_interval": 4, "min_train_samples": 400, **fields})


def make_data(n=160, d=3, seed=0, integer=False):
    rng = np.random.default_rng(seed)
    X = rng.integers(-6, 7, size=(n, d)).astype(float) / (3.0 if not integer else 1.0)
    if not integer:
        X = X + rng.normal(scale=0.2, size=(n, d))
    second = X[:, min(1, d - 1)]
    s = X[:, 0] + 0.5 * second
    label = np.digitize(s, np.quantile(s, [1 / 3, 2 / 3]))
    y_reg = np.sin(X[:, 0]) + 0.3 * second ** 2 + 0.1 * rng.normal(size=n)
    return SimpleNamespace(
        X=X,
        # Integer-valued data keeps its values in every input type.
        y_reg=np.round(4 * y_reg) if integer else y_reg,
        y_bin=(s + 0.3 * rng.normal(size=n) > np.median(s)).astype(float),
        Y=np.eye(3)[label],
        label=label,
    )


def targets(kind, data):
    """The fit arguments after X."""
    if kind == "regressor":
        return (data.y_reg,)
    if kind == "classifier":
        return (data.y_bin,)
    return (data.Y, np.ones(3))


def fitted(kind, cfg=None, data=None):
    data = data if data is not None else make_data()
    model = CLASSES[kind](cfg if cfg is not None else quick_cfg())
    return model.fit(data.X, *targets(kind, data)), data


def outputs(model, X):
    """Everything a model answers, for comparing two models."""
    out = {name: getattr(model, name)() for name in STATE_METHODS if hasattr(model, name)}
    out.update({name: getattr(model, name)(X) for name in X_METHODS if hasattr(model, name)})
    out["repr"] = repr(model)
    return out


def assert_same_outputs(a, b):
    assert a.keys() == b.keys()
    for name in a:
        assert type(a[name]) is type(b[name]), name
        if isinstance(a[name], np.ndarray):
            assert a[name].dtype == b[name].dtype and a[name].shape == b[name].shape, name
        if isinstance(a[name], (np.ndarray, list, float)):
            assert np.array_equal(a[name], b[name], equal_nan=True), name
        else:
            assert a[name] == b[name], name
