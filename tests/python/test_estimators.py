import math
import os
import pydoc
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import numpy as np
import pytest

import _tarnel_cpp
from _tarnel_cpp import (CppTarnelClassifier, CppTarnelMulticlassClassifier, CppTarnelRegressor,
                         TarnelConfig)

DEFAULT_REPR = "<TarnelConfig n_rounds=1000 lr=0.200000 max_depth=3>"
NOT_FITTED = "Model not fitted"
NO_GEOMETRY = "No geometry state: re-fit the model."

# Members by number, and each class's registration order.
MEMBERS = {
    1: "__init__", 2: "fit", 3: "predict", 4: "predict_proba", 5: "predict_raw", 6: "is_fitted",
    7: "convergence_round", 8: "last_noise_modulation", 9: "n_classes", 10: "rho_trace",
    11: "yw_eff_trace", 12: "X_z", 13: "partition_ids", 14: "train_predictions", 15: "to_z",
    16: "apply", 17: "feature_importances", 18: "train_predictions_multi",
    19: "init_noise_modulation", 20: "n_train", 21: "n_init_reduced", 22: "__repr__",
}
ORDER = {
    "regressor": [1, 2, 3, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20, 21, 22],
    "classifier": [1, 2, 3, 4, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20, 21, 22],
    "multiclass": [1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 15, 16, 17, 18, 19, 20, 21, 22],
}
RHO_DOC = "Per-refit |\u03c1(geom, residuals)| trace. Empty if adaptive_y_weight=False."
YW_DOC = "Per-refit effective y_weight trace (= y_weight * |\u03c1|)."
DOCS = {
    "regressor": {
        "fit": "Fit the regressor. X: (n, d) float64, y: (n,) float64",
        "predict": "Predict continuous values. Returns ndarray (n,).",
        "rho_trace": RHO_DOC, "yw_eff_trace": YW_DOC,
    },
    "classifier": {
        "fit": "Fit the classifier. y must be float-encoded 0/1.",
        "predict": "Hard class labels (0 or 1). Returns ndarray (n,) int.",
        "predict_proba": "Class probabilities. Returns ndarray (n, 2) with [P(0), P(1)].",
        "rho_trace": RHO_DOC, "yw_eff_trace": YW_DOC,
    },
    "multiclass": {
        "fit": "Fit multiclass classifier. Y: (n, K) one-hot, class_weights: (K,).",
        "predict": "Argmax class labels. Returns ndarray (n,) int.",
        "predict_proba": "Softmax probabilities. Returns ndarray (n, K).",
        "predict_raw": "Raw logits. Returns ndarray (n, K).",
    },
}
CLASSES = {
    "regressor": CppTarnelRegressor,
    "classifier": CppTarnelClassifier,
    "multiclass": CppTarnelMulticlassClassifier,
}
KINDS = list(CLASSES)
# What the binding library puts into every class it binds.
LIBRARY_NAMES = {"__doc__", "__module__", "_pybind11_conduit_v1_"}
# Last in every class: pickling refused by every protocol.
PICKLING_NAMES = ["__reduce__", "__reduce_ex__"]
X_METHODS = ("predict", "predict_proba", "predict_raw", "to_z", "apply")
STATE_METHODS = [MEMBERS[i] for i in range(6, 22) if MEMBERS[i] not in X_METHODS]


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


def own_doc(member):
    """A member's docstring without the signature line the binding library puts first."""
    _, _, rest = member.__doc__.partition("\n")
    return rest.strip("\n") or None


# --- classes, members, docstrings, default configurations ------------------------------------

@pytest.mark.parametrize("kind", KINDS)
def test_members_in_registration_order(kind):
    cls = CLASSES[kind]
    names = list(vars(cls))
    assert LIBRARY_NAMES <= set(names)
    assert [n for n in names if n not in LIBRARY_NAMES] == [MEMBERS[i] for i in ORDER[kind]] + PICKLING_NAMES
    assert cls.__module__ == "_tarnel_cpp"
    assert cls.__doc__ is None


@pytest.mark.parametrize("kind", KINDS)
def test_docstrings(kind):
    cls = CLASSES[kind]
    for number in ORDER[kind]:
        name = MEMBERS[number]
        assert own_doc(getattr(cls, name)) == DOCS[kind].get(name), name
    if kind != "multiclass":
        assert "\u03c1" in cls.rho_trace.__doc__
        assert cls.rho_trace.__doc__.encode("utf-8").count(b"\xcf\x81") == 1


@pytest.mark.parametrize("kind", KINDS)
def test_help_shows_the_default_configuration(kind):
    cls = CLASSES[kind]
    signature = cls.__init__.__doc__.splitlines()[0]
    assert "cfg" in signature and signature.count(DEFAULT_REPR) == 1
    assert DEFAULT_REPR in pydoc.plain(pydoc.render_doc(cls))


@pytest.mark.parametrize("kind", KINDS)
def test_instances_take_no_new_attributes_and_classes_subclass(kind):
    model = CLASSES[kind](quick_cfg())
    with pytest.raises(AttributeError):
        model.extra = 1

    class Sub(CLASSES[kind]):
        pass

    data = make_data()
    sub = Sub(quick_cfg())
    assert sub.fit(data.X, *targets(kind, data)) is sub
    assert_same_outputs(outputs(sub, data.X), outputs(fitted(kind)[0], data.X))


def test_default_configuration_equals_a_fresh_one_and_survives_fits():
    # The default n_rounds is 1000: a dozen rows of noise keep these fits short.
    rng = np.random.default_rng(1)
    X = rng.normal(size=(12, 1))
    labels = np.tile([0, 1], 6)
    args = {
        "regressor": (rng.normal(size=12),),
        "classifier": (labels.astype(float),),
        "multiclass": (np.eye(2)[labels], np.ones(2)),
    }
    for kind in KINDS:
        cls = CLASSES[kind]
        default = outputs(cls().fit(X, *args[kind]), X)
        assert_same_outputs(default, outputs(cls(TarnelConfig()).fit(X, *args[kind]), X))
    # After fits of default models of every class, the default still trains as a fresh one.
    assert_same_outputs(outputs(CppTarnelRegressor().fit(X, *args["regressor"]), X),
                        outputs(CppTarnelRegressor(TarnelConfig()).fit(X, *args["regressor"]), X))


# --- construction and the configuration copy -------------------------------------------------

@pytest.mark.parametrize("kind", KINDS)
def test_fit_returns_the_same_object(kind):
    model = CLASSES[kind](quick_cfg())
    data = make_data()
    assert model.fit(data.X, *targets(kind, data)) is model
    assert model.fit(data.X, *targets(kind, data)) is model


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("cfg", [None, {"n_rounds": 5}, 5, "cfg", TarnelConfig],
                         ids=["None", "dict", "int", "str", "class"])
def test_cfg_of_another_type_is_rejected(kind, cfg):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        CLASSES[kind](cfg)
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        CLASSES[kind](cfg=cfg)


@pytest.mark.parametrize("kind", KINDS)
def test_wrong_constructor_arguments(kind):
    cls = CLASSES[kind]
    with pytest.raises(TypeError):
        cls(quick_cfg(), quick_cfg())
    with pytest.raises(TypeError):
        cls(config=quick_cfg())
    with pytest.raises(TypeError):
        cls(quick_cfg(), cfg=quick_cfg())


@pytest.mark.parametrize("kind", KINDS)
def test_cfg_subclass_is_accepted(kind):
    class MyConfig(TarnelConfig):
        pass

    data = make_data()
    cfg = quick_cfg(MyConfig, learning_rate=0.35)
    model = CLASSES[kind](cfg=cfg).fit(data.X, *targets(kind, data))
    reference, _ = fitted(kind, quick_cfg(learning_rate=0.35), data)
    assert_same_outputs(outputs(model, data.X), outputs(reference, data.X))


@pytest.mark.parametrize("kind", KINDS)
def test_cfg_is_copied_at_construction(kind):
    data = make_data()
    cfg = quick_cfg()
    model = CLASSES[kind](cfg)
    for name, value in [("n_rounds", 1), ("learning_rate", 0.9), ("n_bins", 1),
                        ("reduce_method", "bogus"), ("random_state", 7), ("max_depth", 1)]:
        setattr(cfg, name, value)
    model.fit(data.X, *targets(kind, data))
    reference, _ = fitted(kind, quick_cfg(), data)
    assert_same_outputs(outputs(model, data.X), outputs(reference, data.X))


@pytest.mark.parametrize("kind", KINDS)
def test_second_init_changes_nothing(kind):
    data = make_data()
    other = quick_cfg(n_rounds=1, learning_rate=0.9, n_bins=1, random_state=3)
    model = CLASSES[kind](quick_cfg())
    assert model.__init__(other) is None
    assert repr(model) == UNFITTED_REPR[kind]
    model.fit(data.X, *targets(kind, data))
    reference, _ = fitted(kind, quick_cfg(), data)
    assert_same_outputs(outputs(model, data.X), outputs(reference, data.X))
    # On a fitted model: state and configuration stay, a refit trains as before.
    assert model.__init__(other) is None
    assert_same_outputs(outputs(model, data.X), outputs(reference, data.X))
    model.fit(data.X, *targets(kind, data))
    assert_same_outputs(outputs(model, data.X), outputs(reference, data.X))


# --- argument conversion ---------------------------------------------------------------------

class MyArray(np.ndarray):
    pass


LAYOUTS = {
    "C": np.ascontiguousarray,
    "F": np.asfortranarray,
    "int64": lambda a: a.astype(np.int64),
    "list": lambda a: a.tolist(),
    "strided": lambda a: np.repeat(a, 2, axis=-1)[..., ::2],
    "reversed": lambda a: np.ascontiguousarray(a[::-1])[::-1],
    "subclass": lambda a: np.asfortranarray(a).view(MyArray),
}


@pytest.mark.parametrize("kind", KINDS)
def test_input_layouts_give_identical_results(kind):
    data = make_data(integer=True)
    reference = None
    for layout, convert in LAYOUTS.items():
        model = CLASSES[kind](quick_cfg())
        model.fit(convert(data.X), *[convert(t) for t in targets(kind, data)])
        if reference is None:
            reference = outputs(model, data.X)
        assert_same_outputs(outputs(model, data.X), reference)
        assert_same_outputs(outputs(model, convert(data.X)), reference)


def unaligned(a):
    raw = np.zeros(a.size * 8 + 1, dtype=np.uint8)
    out = np.frombuffer(raw.data, dtype=np.float64, offset=1, count=a.size).reshape(a.shape)
    out[...] = a
    return out


# Large enough to be copied in several stretches of rows; every entry arrives as it was.
@pytest.mark.parametrize("layout", [*LAYOUTS, "unaligned"])
def test_large_matrices_arrive_bit_for_bit(layout):
    model, _ = fitted("regressor")
    X = np.random.default_rng(4).normal(size=(5000, 3)) * 1e3
    X[::97, 1] = np.nan
    convert = unaligned if layout == "unaligned" else LAYOUTS[layout]
    if layout == "int64":
        X = np.round(np.nan_to_num(X))
    expected = model.to_z(np.ascontiguousarray(X))
    assert model.to_z(convert(X)).tobytes() == expected.tobytes()
    assert np.asarray(model.apply(convert(X))).tobytes() == np.asarray(model.apply(X)).tobytes()


@pytest.mark.parametrize("kind", KINDS)
def test_one_dimensional_X_is_a_column(kind):
    data = make_data(d=1)
    x = data.X[:, 0].copy()
    model = CLASSES[kind](quick_cfg()).fit(x, *targets(kind, data))
    reference, _ = fitted(kind, quick_cfg(), data)
    assert_same_outputs(outputs(model, x), outputs(reference, data.X))
    assert model.X_z().shape[1] == 1
    assert model.to_z(x).shape == (len(x), 1)


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_vector_shapes(kind):
    data = make_data()
    (y,) = targets(kind, data)
    model = CLASSES[kind](quick_cfg()).fit(data.X, y.reshape(-1, 1))
    reference, _ = fitted(kind, quick_cfg(), data)
    assert_same_outputs(outputs(model, data.X), outputs(reference, data.X))
    fresh = CLASSES[kind](quick_cfg())
    # Small arrays: the binding library's message shows the arguments.
    X, y = data.X[:4], y[:4]
    for bad in (y.reshape(1, -1), y.reshape(-1, 1, 1), y.reshape(-1, 2), None, "y"):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            fresh.fit(X, bad)
    assert not fresh.is_fitted()


def test_multiclass_argument_shapes():
    data = make_data()
    model = CppTarnelMulticlassClassifier(quick_cfg())
    model.fit(data.X, data.Y, np.ones((3, 1)))
    reference, _ = fitted("multiclass", quick_cfg(), data)
    assert_same_outputs(outputs(model, data.X), outputs(reference, data.X))
    fresh = CppTarnelMulticlassClassifier(quick_cfg())
    X, Y = data.X[:4], data.Y[:4]
    for Y, w in [(Y, np.ones((1, 3))), (Y[..., None], np.ones(3)), (Y, None), (None, np.ones(3))]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            fresh.fit(X, Y, w)
    assert not fresh.is_fitted()
    # A weight vector of another length than Y's columns is an error, not a silent replacement.
    with pytest.raises(ValueError, match="class_weights has 2 entries, Y has 3 columns"):
        fresh.fit(data.X, data.Y, np.array([5.0, 5.0]))
    assert not fresh.is_fitted()


@pytest.mark.parametrize("kind", KINDS)
def test_matrices_of_other_dimensions_are_rejected(kind):
    model, data = fitted(kind)
    before = outputs(model, data.X)
    X = data.X[:4]
    first, *rest = targets(kind, data)
    for bad in (X[None], X[..., None], np.float64(1.0), None, "X", [[1.0, 2.0], [3.0]]):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            model.fit(bad, first[:4], *rest)
        for name in X_METHODS:
            if hasattr(model, name):
                with pytest.raises(TypeError, match="incompatible function arguments"):
                    getattr(model, name)(bad)
    assert_same_outputs(outputs(model, data.X), before)


@pytest.mark.parametrize("kind", KINDS)
def test_argument_names(kind):
    model, data = fitted(kind)
    reference = outputs(model, data.X)
    names = ["X", "y"] if kind != "multiclass" else ["X", "Y", "class_weights"]
    args = [data.X, *targets(kind, data)]
    fresh = CLASSES[kind](quick_cfg())
    assert fresh.fit(**dict(zip(names, args))) is fresh
    assert_same_outputs(outputs(fresh, data.X), reference)
    assert fresh.fit(data.X, **dict(zip(names[1:], args[1:]))) is fresh
    assert_same_outputs(outputs(fresh, data.X), reference)
    for name in ("predict", "predict_proba", "predict_raw"):
        if hasattr(fresh, name):
            assert np.array_equal(getattr(fresh, name)(X=data.X), reference[name])
    small = [a[:4] for a in args[:2]] + args[2:]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fresh.fit(x=small[0], **dict(zip(names[1:], small[1:])))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fresh.fit(*small, X=small[0])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fresh.fit(small[0])


@pytest.mark.parametrize("kind", KINDS)
def test_to_z_and_apply_take_their_matrix_by_position_only(kind):
    model, data = fitted(kind)
    assert model.to_z(data.X).shape == data.X.shape
    assert model.apply(data.X).shape == (len(data.X),)
    X = data.X[:4]
    for name in ("to_z", "apply"):
        for keyword in ("X", "arg0", "x"):
            with pytest.raises(TypeError, match="incompatible function arguments"):
                getattr(model, name)(**{keyword: X})
        with pytest.raises(TypeError, match="incompatible function arguments"):
            getattr(model, name)()
        with pytest.raises(TypeError, match="incompatible function arguments"):
            getattr(model, name)(X, X)


# --- unfitted models and reprs ---------------------------------------------------------------

UNFITTED = {
    "is_fitted": False, "convergence_round": -1, "last_noise_modulation": 1.0,
    "init_noise_modulation": 1.0, "n_train": 0, "n_init_reduced": 0, "n_classes": 0,
    "rho_trace": [], "yw_eff_trace": [], "feature_importances": [],
}
UNFITTED_ARRAYS = {
    "X_z": (np.float64, (0, 0)), "partition_ids": (np.int32, (0,)),
    "train_predictions": (np.float64, (0,)), "train_predictions_multi": (np.float64, (0, 0)),
}
UNFITTED_REPR = {
    "regressor": "<CppTarnelRegressor fitted=False>",
    "classifier": "<CppTarnelClassifier fitted=False>",
    "multiclass": "<CppTarnelMulticlassClassifier fitted=False K=0>",
}


@pytest.mark.parametrize("kind", KINDS)
def test_unfitted_model(kind):
    model = CLASSES[kind](quick_cfg())
    X = make_data().X
    for name in ("predict", "predict_proba", "predict_raw"):
        if hasattr(model, name):
            with pytest.raises(RuntimeError) as err:
                getattr(model, name)(X)
            assert str(err.value) == NOT_FITTED
    for name in ("to_z", "apply"):
        with pytest.raises(RuntimeError) as err:
            getattr(model, name)(X)
        assert str(err.value) == NO_GEOMETRY
    for name, value in UNFITTED.items():
        if hasattr(model, name):
            got = getattr(model, name)()
            assert got == value and type(got) is type(value), name
    for name, (dtype, shape) in UNFITTED_ARRAYS.items():
        if hasattr(model, name):
            got = getattr(model, name)()
            assert isinstance(got, np.ndarray) and got.dtype == dtype and got.shape == shape, name
    assert repr(model) == UNFITTED_REPR[kind]


def test_reprs_after_a_fit():
    assert repr(fitted("regressor")[0]) == "<CppTarnelRegressor fitted=True>"
    assert repr(fitted("classifier")[0]) == "<CppTarnelClassifier fitted=True>"
    model, data = fitted("multiclass")
    assert repr(model) == "<CppTarnelMulticlassClassifier fitted=True K=3>"
    assert model.n_classes() == 3
    # The class count follows the last fit.
    model.fit(data.X, data.Y[:, :2], np.ones(2))
    assert repr(model) == "<CppTarnelMulticlassClassifier fitted=True K=2>"
    assert model.n_classes() == 2


# --- the two-class probability and label rule ------------------------------------------------

def plain_cfg(**fields):
    """One column and d_geom_threshold above it: plain boosting on every row."""
    return make_cfg(d_geom_threshold=5, **fields)


def two_groups():
    """Label 0 at one value, label 1 at another: the column's one candidate makes pure leaves."""
    x = np.r_[np.full(30, -2.5), np.full(30, 2.5)]
    return x, (x > 0).astype(float)


def one_round_raw_scores(x, y, learning_rate):
    """Raw scores of a one-round two-class fit on balanced 0/1 labels, from a regressor.

    The classifier starts at ln(0.5 / 0.5) = 0 and grows its tree on y - 0.5; a regressor on
    y - 0.5 starts at the mean 0 and grows the same tree on the same values."""
    assert y.sum() * 2 == len(y)
    reg = CppTarnelRegressor(plain_cfg(n_rounds=1, learning_rate=learning_rate))
    return reg.fit(x, y - 0.5).predict(x)


def test_two_class_rule_at_scores_minus_1000_and_plus_1000():
    x, y = two_groups()
    # Leaf values -0.5 and 0.5 times the weight 2000.
    raw = one_round_raw_scores(x, y, 2000.0)
    assert (raw == np.where(y == 1, 1000.0, -1000.0)).all()
    clf = CppTarnelClassifier(plain_cfg(n_rounds=1, learning_rate=2000.0)).fit(x, y)
    proba = clf.predict_proba(x)
    assert (proba[y == 0] == [1.0, 0.0]).all() and (proba[y == 1] == [0.0, 1.0]).all()
    assert (clf.predict(x) == y).all()


def test_two_class_rule_at_score_0():
    x = np.linspace(-1.0, 1.0, 30)
    balanced = np.tile([0.0, 1.0], 15)
    # Every row kept, so that the starting score is ln(0.5 / 0.5) = 0 on both paths.
    for cfg in (plain_cfg(n_rounds=0), make_cfg(n_rounds=0, auto_noise=False, auto_expand=False, reduce_ratio=1.0)):
        clf = CppTarnelClassifier(cfg).fit(x, balanced)
        assert clf.predict(x).tolist() == [1] * 30
        assert (clf.predict_proba(x) == 0.5).all()


def test_two_class_scores_are_never_nan():
    # A NaN learning rate was the one way to NaN scores; it is now rejected before the fit.
    x, y = two_groups()
    clf = CppTarnelClassifier(plain_cfg(n_rounds=1, learning_rate=math.nan))
    with pytest.raises(ValueError, match="learning_rate is nan, must be finite"):
        clf.fit(x, y)
    assert not clf.is_fitted()


def test_two_class_probabilities_follow_the_raw_scores():
    rng = np.random.default_rng(3)
    x = rng.normal(size=200)
    rank = np.argsort(np.argsort(x + rng.normal(scale=0.8, size=200)))
    y = (rank >= 100).astype(float)
    x_new = np.linspace(-4, 4, 81)
    for lr in (0.3, 7.0, 300.0):
        raw = one_round_raw_scores(x, y, lr)
        raw_new = CppTarnelRegressor(plain_cfg(n_rounds=1, learning_rate=lr)).fit(x, y - 0.5).predict(x_new)
        clf = CppTarnelClassifier(plain_cfg(n_rounds=1, learning_rate=lr)).fit(x, y)
        for X, r in ((x, raw), (x_new, raw_new)):
            proba = clf.predict_proba(X)
            np.testing.assert_allclose(proba[:, 1], 1.0 / (np.exp(-r) + 1.0), rtol=1e-15, atol=0)
            assert (proba[:, 0] == 1.0 - proba[:, 1]).all()
            assert (clf.predict(X) == (r >= 0)).all()
            assert (clf.predict(X) == (proba[:, 1] >= 0.5)).all()


def test_probability_rows_sum_to_one():
    for kind in ("classifier", "multiclass"):
        model, data = fitted(kind)
        proba = model.predict_proba(np.vstack([data.X, 10 * data.X]))
        np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-15)
        assert ((proba >= 0) & (proba <= 1)).all()


# --- results ---------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", KINDS)
def test_result_types_and_shapes(kind):
    model, data = fitted(kind)
    n, d = data.X.shape
    Xq = data.X[:25]
    expected = {
        "predict": (np.float64 if kind == "regressor" else np.int32, (25,)),
        "predict_proba": (np.float64, (25, 2 if kind == "classifier" else 3)),
        "predict_raw": (np.float64, (25, 3)),
        "to_z": (np.float64, (25, d)),
        "apply": (np.int32, (25,)),
    }
    for name, (dtype, shape) in expected.items():
        if hasattr(model, name):
            got = getattr(model, name)(Xq)
            assert type(got) is np.ndarray and got.dtype == dtype and got.shape == shape, name
            assert got.flags.writeable and (got.ndim == 1 or got.flags.f_contiguous), name
    rows = model.X_z().shape[0]
    assert rows > 0 and model.X_z().shape == (rows, d) and model.X_z().flags.f_contiguous
    assert model.partition_ids().dtype == np.int32 and model.partition_ids().shape == (rows,)
    assert set(model.apply(data.X)) <= set(model.partition_ids())
    if kind == "multiclass":
        assert model.train_predictions_multi().dtype == np.float64
        assert model.train_predictions_multi().shape == (n, 3)
    else:
        assert model.train_predictions().dtype == np.float64
        assert model.train_predictions().shape == (n,)
        for name in ("rho_trace", "yw_eff_trace"):
            trace = getattr(model, name)()
            assert type(trace) is list and len(trace) == 2 and all(type(v) is float for v in trace)
    importances = model.feature_importances()
    assert type(importances) is list and len(importances) == d
    assert all(type(v) is float for v in importances)
    assert type(model.is_fitted()) is bool and model.is_fitted()
    assert type(model.convergence_round()) is int
    for name in ("last_noise_modulation", "init_noise_modulation"):
        assert type(getattr(model, name)()) is float
    assert type(model.n_train()) is int and model.n_train() == n
    assert type(model.n_init_reduced()) is int and 0 < model.n_init_reduced() <= n


@pytest.mark.parametrize("kind", KINDS)
def test_training_scores_agree_with_predictions(kind):
    model, data = fitted(kind)
    if kind == "regressor":
        assert np.array_equal(model.train_predictions(), model.predict(data.X))
    elif kind == "classifier":
        raw = model.train_predictions()
        np.testing.assert_allclose(model.predict_proba(data.X)[:, 1], 1.0 / (np.exp(-raw) + 1.0),
                                   rtol=1e-15, atol=0)
        assert (model.predict(data.X) == (raw >= 0)).all()
    else:
        assert np.array_equal(model.train_predictions_multi(), model.predict_raw(data.X))


@pytest.mark.parametrize("kind", KINDS)
def test_returned_objects_are_copies(kind):
    model, data = fitted(kind)
    before = outputs(model, data.X)
    for name, value in outputs(model, data.X).items():
        if isinstance(value, np.ndarray):
            value[...] = 7
        elif isinstance(value, list):
            value.append(7.0)
    assert_same_outputs(outputs(model, data.X), before)
    # Results never alias an argument that was viewed in place.
    Xf = np.asfortranarray(data.X)
    z = model.to_z(Xf)
    z[...] = 0.0
    assert np.array_equal(Xf, data.X)
    # Nor does the model refer to its training arrays after the fit.
    X, args = data.X.copy(order="F"), [np.array(t, order="F") for t in targets(kind, data)]
    other = CLASSES[kind](quick_cfg()).fit(X, *args)
    X[...] = 0.0
    for a in args:
        a[...] = 0.0
    assert_same_outputs(outputs(other, data.X), before)


# --- errors from the engine ------------------------------------------------------------------

ENGINE_ERRORS = [
    ({"n_bins": 1}, 50, 3, "n_bins must be >= 2"),
    ({"reduce_method": "bogus"}, 50, 3, "Unknown reduction method: bogus"),
    ({}, 1, 3, "Need at least 2 samples"),
    ({}, 6, 0, "Need at least 1 feature"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(("fields", "n", "d", "message"), ENGINE_ERRORS,
                         ids=["n_bins", "reduce_method", "one_row", "no_column"])
def test_fit_errors(kind, fields, n, d, message):
    data = make_data(n=max(n, 2))
    X = np.asfortranarray(data.X[:n, :d]) if d else np.zeros((n, 0))
    first, *rest = targets(kind, data)
    model = CLASSES[kind](quick_cfg(**fields))
    with pytest.raises(ValueError) as err:
        model.fit(X, first[:n], *rest)
    assert str(err.value) == message
    assert not model.is_fitted()
    expected = UNFITTED_REPR[kind]
    if kind == "multiclass":
        # The multiclass fit takes its class count before it fails.
        expected = expected.replace("K=0", f"K={model.n_classes()}")
    assert repr(model) == expected


@pytest.mark.parametrize("kind", KINDS)
def test_mismatched_shapes_are_value_errors(kind):
    model, data = fitted(kind)
    before = outputs(model, data.X)
    first, *rest = targets(kind, data)
    with pytest.raises(ValueError):
        model.fit(data.X, first[:-1], *rest)
    with pytest.raises(ValueError):
        model.fit(data.X[:-1], first, *rest)
    for name in X_METHODS:
        if hasattr(model, name):
            with pytest.raises(ValueError):
                getattr(model, name)(data.X[:, :2])
    assert_same_outputs(outputs(model, data.X), before)


def test_multiclass_target_without_columns_is_a_value_error():
    data = make_data()
    model = CppTarnelMulticlassClassifier(quick_cfg())
    with pytest.raises(ValueError):
        model.fit(data.X, np.zeros((len(data.X), 0)), np.ones(0))
    assert not model.is_fitted()


# --- end to end ------------------------------------------------------------------------------

def split(data, n_train):
    train = SimpleNamespace(**{k: v[:n_train] for k, v in vars(data).items()})
    test = SimpleNamespace(**{k: v[n_train:] for k, v in vars(data).items()})
    return train, test


@pytest.mark.parametrize("kind", KINDS)
def test_fits_learn(kind):
    train, test = split(make_data(n=300, d=2, seed=11), 200)
    model = CLASSES[kind](quick_cfg(n_rounds=20)).fit(train.X, *targets(kind, train))
    if kind == "regressor":
        mse = np.mean((model.predict(test.X) - test.y_reg) ** 2)
        assert mse < 0.5 * np.var(test.y_reg)
    elif kind == "classifier":
        accuracy = np.mean(model.predict(test.X) == test.y_bin)
        assert accuracy > 0.8 > max(test.y_bin.mean(), 1 - test.y_bin.mean())
    else:
        labels = model.predict(test.X)
        assert np.mean(labels == test.label) > 0.7
        assert (labels == np.argmax(model.predict_proba(test.X), axis=1)).all()


@pytest.mark.parametrize("kind", KINDS)
def test_fits_are_reproducible(kind):
    model, data = fitted(kind)
    first = outputs(model, data.X)
    assert_same_outputs(outputs(fitted(kind, data=data)[0], data.X), first)
    # Another fit in between does not leak into the next one.
    first_target, *rest = targets(kind, data)
    model.fit(2 * data.X[:100], first_target[:100], *rest)
    model.fit(data.X, *targets(kind, data))
    assert_same_outputs(outputs(model, data.X), first)


FRESH_PROCESS = """
    import sys
    import numpy as np
    sys.path.insert(0, {test_dir!r})
    from test_estimators import KINDS, fitted
    out = {{}}
    for kind in KINDS:
        model, data = fitted(kind)
        for name in ("predict", "predict_proba", "predict_raw", "to_z", "apply"):
            if hasattr(model, name):
                out[kind + "." + name] = getattr(model, name)(data.X)
    np.savez({path!r}, **out)
"""


def test_fresh_process_gives_the_same_predictions(tmp_path):
    path = tmp_path / "predictions.npz"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [os.path.dirname(_tarnel_cpp.__file__), env.get("PYTHONPATH")]))
    code = textwrap.dedent(FRESH_PROCESS.format(test_dir=os.path.dirname(__file__), path=str(path)))
    res = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == 0, res.stderr
    saved = np.load(path)
    checked = 0
    for kind in KINDS:
        model, data = fitted(kind)
        for name in X_METHODS:
            if hasattr(model, name):
                got = getattr(model, name)(data.X)
                assert got.dtype == saved[kind + "." + name].dtype
                assert np.array_equal(got, saved[kind + "." + name]), (kind, name)
                checked += 1
    assert checked == len(saved.files) == 12
