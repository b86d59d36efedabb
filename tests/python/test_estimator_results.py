"""What fitted estimators answer: the two-class probability and label rule, result types and copies,
errors from the engine, and fits that learn and repeat, in this process and in a fresh one."""

import math
import os
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import numpy as np
import pytest

import _tarnel_cpp
from _tarnel_cpp import CppTarnelClassifier, CppTarnelMulticlassClassifier, CppTarnelRegressor
from estimator_fixtures import (CLASSES, KINDS, UNFITTED_REPR, X_METHODS, assert_same_outputs, fitted, make_cfg,
                                make_data, outputs, quick_cfg, targets)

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
    from estimator_fixtures import KINDS, fitted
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
