"""The estimator classes' face: members, docstrings and default configurations, construction and the
configuration copy, argument conversion, unfitted models and reprs."""

import pydoc

import numpy as np
import pytest

from _tarnel_cpp import CppTarnelMulticlassClassifier, CppTarnelRegressor, TarnelConfig
from estimator_fixtures import (CLASSES, KINDS, MEMBERS, UNFITTED_REPR, X_METHODS, assert_same_outputs, fitted,
                                make_data, outputs, quick_cfg, targets)

DEFAULT_REPR = "<TarnelConfig n_rounds=1000 lr=0.200000 max_depth=3>"
NOT_FITTED = "Model not fitted"
NO_GEOMETRY = "No geometry state: re-fit the model."

# Each class's registration order, by member number.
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
# What the binding library puts into every class it binds.
LIBRARY_NAMES = {"__doc__", "__module__", "_pybind11_conduit_v1_"}
# Last in every class: pickling refused by every protocol.
PICKLING_NAMES = ["__reduce__", "__reduce_ex__"]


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
