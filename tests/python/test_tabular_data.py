"""Real tabular data: flags, small integers, factor codes, missing cells, and input the fit must refuse."""
import math

import numpy as np
import pytest

from _tarnel_cpp import CppTarnelClassifier, CppTarnelMulticlassClassifier, CppTarnelRegressor
from estimator_fixtures import CLASSES, KINDS, assert_same_outputs, make_cfg, outputs


def quick(**fields):
    return make_cfg(**{"n_rounds": 60, "refit_interval": 20, "min_train_samples": 600, **fields})


def fit_kind(kind, X, y, cfg=None):
    """Fits kind on a real-valued target y: as is, thresholded at 0, or as three bands."""
    cfg = cfg if cfg is not None else quick()
    if kind == "regressor":
        return CppTarnelRegressor(cfg).fit(X, y)
    if kind == "classifier":
        return CppTarnelClassifier(cfg).fit(X, (y > 0).astype(float))
    return CppTarnelMulticlassClassifier(cfg).fit(X, np.eye(3)[bands(y)], np.ones(3))


def bands(y):
    return np.digitize(y, [-0.5, 0.5])


def error(kind, model, X, y):
    """RMSE for the regressor, the share of wrong labels for the classifiers."""
    if kind == "regressor":
        return float(np.sqrt(np.mean((model.predict(X) - y) ** 2)))
    truth = (y > 0).astype(int) if kind == "classifier" else bands(y)
    return float(np.mean(model.predict(X) != truth))


def r_squared(pred, y):
    return 1.0 - np.sum((pred - y) ** 2) / np.sum((y - y.mean()) ** 2)


# --- columns of few values ------------------------------------------------------------------------

def one_column_cases():
    rng = np.random.default_rng(5)
    n = 900
    flag = rng.integers(0, 2, n).astype(float)
    level = rng.integers(0, 3, n).astype(float)
    noise = rng.normal(size=(n, 2))
    return {
        # y a function of a yes/no flag; the other columns are noise
        "binary": (np.c_[flag, noise], 2.0 * flag - 1.0),
        # only level 0 differs: the split {0} | {1, 2} must be the one applied
        "three-valued": (np.c_[level, noise], np.where(level == 0, 2.0, -1.0)),
    }


@pytest.mark.parametrize("case", ["binary", "three-valued"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_function_of_a_few_valued_column_is_learned(kind, case):
    X, signal = one_column_cases()[case]
    rng = np.random.default_rng(6)
    y = signal + 0.05 * rng.normal(size=len(signal))
    model = fit_kind(kind, X, y, quick(n_rounds=100))
    if kind == "regressor":
        assert r_squared(model.predict(X), y) >= 0.95
    else:
        assert error(kind, model, X, signal) == 0.0


# Columns of factor codes, counts and ratings: every level must be learned on its own.
LEVEL_COLUMNS = {
    "three-valued": lambda rng, n: rng.integers(0, 3, n).astype(float),
    "skewed five-level": lambda rng, n: rng.choice(5, size=n, p=[0.03, 0.09, 0.22, 0.25, 0.41]).astype(float),
    "twelve-valued": lambda rng, n: 10.0 * rng.integers(1, 13, n),
}


@pytest.mark.parametrize("column", list(LEVEL_COLUMNS))
@pytest.mark.parametrize("kind", KINDS)
def test_each_level_of_a_discrete_column_is_learned(kind, column):
    rng = np.random.default_rng(11)
    n, n_train = 2000, 1500
    t = LEVEL_COLUMNS[column](rng, n)
    X = np.c_[t, rng.normal(size=n)]
    levels = np.unique(t)
    cfg = make_cfg(n_rounds=200)
    if kind == "multiclass":
        labels = np.searchsorted(levels, t)
        Y = np.eye(len(levels))[labels]
        model = CppTarnelMulticlassClassifier(cfg).fit(X[:n_train], Y[:n_train], np.ones(len(levels)))
        assert np.mean(model.predict(X[n_train:]) != labels[n_train:]) <= 0.005
        return
    for level in levels:
        effect = (t == level).astype(float)
        if kind == "regressor":
            y = 5.0 * effect + 0.1 * rng.normal(size=n)
            model = CppTarnelRegressor(cfg).fit(X[:n_train], y[:n_train])
            assert r_squared(model.predict(X[n_train:]), y[n_train:]) >= 0.9, level
        else:
            model = CppTarnelClassifier(cfg).fit(X[:n_train], effect[:n_train])
            assert np.mean(model.predict(X[n_train:]) != effect[n_train:]) <= 0.005, level


@pytest.mark.parametrize("kind", ["rounded", "counts", "ratings"])
def test_the_partitioner_partitions_discrete_data_as_continuous_data(kind):
    rng = np.random.default_rng(2)
    Z = rng.normal(size=(1500, 5))
    X = {"rounded": np.round(2.0 * Z), "counts": rng.poisson(3.0, size=Z.shape).astype(float),
         "ratings": np.clip(np.round(Z + 3.0), 1, 5)}[kind]
    y = np.sin(X[:, 0]) + X[:, 1]
    partitions = {name: len(np.unique(CppTarnelRegressor(quick()).fit(data, y).partition_ids()))
                  for name, data in (("continuous", Z), (kind, X))}
    assert partitions[kind] >= max(4, partitions["continuous"] // 2), partitions


@pytest.mark.parametrize("scale", [1e-20, 1e-300, 1e20])
def test_columns_at_any_scale_are_split(scale):
    X, y = smooth_data(800, 3)
    model = CppTarnelRegressor(quick()).fit(X * scale, y)
    assert r_squared(model.predict(X * scale), y) >= 0.9
    assert min(model.feature_importances()[:2]) > 0.05


# --- missing cells ----------------------------------------------------------------------------------

def smooth_data(n, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    y = np.sin(1.5 * X[:, 0]) + 0.8 * X[:, 1] + 0.1 * rng.normal(size=n)
    return X, y


def with_missing(X, how, seed):
    rng = np.random.default_rng(seed)
    X = X.copy()
    if how == "1% random":
        X[rng.random(X.shape) < 0.01] = np.nan
    elif how == "10% random":
        X[rng.random(X.shape) < 0.10] = np.nan
    elif how == "a whole column":
        X[:, 3] = np.nan  # a column the target does not use
    elif how == "one row":
        X[7, :] = np.nan
    return X


# How much worse than on complete data a fit may do: missing cells hide real information.
MISSING_CASES = {"1% random": 1.35, "10% random": 2.1, "a whole column": 1.15, "one row": 1.25}


@pytest.mark.parametrize("how", list(MISSING_CASES))
@pytest.mark.parametrize("kind", KINDS)
def test_missing_cells_give_finite_predictions_and_errors_close_to_complete_data(kind, how):
    X, y = smooth_data(1200, 1)
    X_test, y_test = smooth_data(800, 2)
    complete = error(kind, fit_kind(kind, X, y), X_test, y_test)
    model = fit_kind(kind, with_missing(X, how, 3), y)
    X_query = with_missing(X_test, how, 4)
    for name in ("predict", "predict_proba", "predict_raw"):
        if hasattr(model, name):
            assert np.isfinite(getattr(model, name)(X_query)).all(), name
    assert np.isfinite(model.X_z()).all()
    assert np.isfinite(model.to_z(X_query)).all()
    assert error(kind, model, X_query, y_test) <= MISSING_CASES[how] * complete + (0.0 if kind == "regressor" else 0.02)


def side_data(n, seed):
    """A step in column 0 whose missing cells behave like its negative values."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = 2.0 * (X[:, 0] > 0) + 0.5 * X[:, 1] + 0.05 * rng.normal(size=n)
    missing = rng.random(n) < 0.2
    X[missing, 0] = np.nan
    y[missing] = 0.5 * X[missing, 1]
    return X, y, missing


# Error on the held-out rows with a missing cell: they must take the side of the values they resemble,
# not that of the largest values.
SIDE_LIMITS = {"regressor": 0.12, "classifier": 0.03, "multiclass": 0.04}


@pytest.mark.parametrize("kind", KINDS)
def test_missing_cells_go_to_the_side_they_resemble(kind):
    X, y, _ = side_data(1500, 1)
    X_test, y_test, missing = side_data(1000, 2)
    cfg = make_cfg(n_rounds=200)
    if kind == "regressor":
        pred = CppTarnelRegressor(cfg).fit(X, y).predict(X_test)
        assert np.sqrt(np.mean((pred[missing] - y_test[missing]) ** 2)) <= SIDE_LIMITS[kind]
        return
    if kind == "classifier":
        model = CppTarnelClassifier(cfg).fit(X, (y > 1).astype(float))
        truth = y_test > 1
    else:
        model = CppTarnelMulticlassClassifier(cfg).fit(X, np.eye(3)[np.digitize(y, [-0.3, 1.0])], np.ones(3))
        truth = np.digitize(y_test, [-0.3, 1.0])
    assert np.mean(model.predict(X_test)[missing] != truth[missing]) <= SIDE_LIMITS[kind]


def test_missing_cells_stay_in_the_kept_rows_only():
    X, y = smooth_data(400, 1)
    X = with_missing(X, "10% random", 3)
    model = CppTarnelRegressor(quick()).fit(X, y)
    # The standardised rows put a missing cell at the column mean, 0.
    Z = model.X_z()
    assert (Z[np.isnan(X)] == 0.0).all()
    assert model.n_init_reduced() > 0 and np.isfinite(model.train_predictions()).all()


# --- input the fit refuses ---------------------------------------------------------------------------

def good_input(kind):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 3))
    if kind == "regressor":
        return [X, X[:, 0] + 0.1 * rng.normal(size=60)]
    if kind == "classifier":
        return [X, (X[:, 0] > 0).astype(float)]
    return [X, np.eye(3)[bands(X[:, 0])], np.ones(3)]


def setting(position, index, value):
    def change(args):
        args[position] = args[position].copy()
        args[position][index] = value
        return args
    return change


BAD_INPUT = [
    ("regressor", "+inf in X", setting(0, (5, 2), math.inf), {}, r"Input X contains infinity at row 5, column 2 \(inf\)"),
    ("classifier", "-inf in X", setting(0, (0, 1), -math.inf), {}, r"Input X contains infinity at row 0, column 1 \(-inf\)"),
    ("multiclass", "+inf in X", setting(0, (9, 0), math.inf), {}, r"Input X contains infinity at row 9, column 0 \(inf\)"),
    ("regressor", "NaN in y", setting(1, 4, math.nan), {}, r"Input y contains a non-finite value at row 4 \(nan\)"),
    ("regressor", "inf in y", setting(1, 2, math.inf), {}, r"Input y contains a non-finite value at row 2 \(inf\)"),
    ("classifier", "NaN in y", setting(1, 3, math.nan), {}, r"Input y contains a label other than 0 and 1 at row 3 \(nan\)"),
    ("classifier", "label 0.5", setting(1, 8, 0.5), {}, r"Input y contains a label other than 0 and 1 at row 8 \(0.5\)"),
    ("classifier", "label 2", setting(1, 1, 2.0), {}, r"Input y contains a label other than 0 and 1 at row 1 \(2\)"),
    ("multiclass", "NaN in Y", setting(1, (6, 2), math.nan), {}, r"Input Y contains a non-finite value at row 6, column 2 \(nan\)"),
    ("multiclass", "Y above 1", setting(1, (3, 1), 1.5), {}, r"Input Y contains a value outside \[0, 1\] at row 3, column 1 \(1.5\)"),
    ("multiclass", "Y below 0", setting(1, (2, 0), -0.25), {}, r"Input Y contains a value outside \[0, 1\] at row 2, column 0 \(-0.25\)"),
    ("multiclass", "NaN weight", setting(2, 1, math.nan), {}, r"Input class_weights contains a non-finite value at row 1 \(nan\)"),
    ("multiclass", "short weights", lambda a: [a[0], a[1], np.ones(2)], {}, "class_weights has 2 entries, Y has 3 columns"),
    ("regressor", "NaN learning rate", None, {"learning_rate": math.nan}, "learning_rate is nan, must be finite"),
    ("classifier", "inf learning rate", None, {"learning_rate": math.inf}, "learning_rate is inf, must be finite"),
    ("multiclass", "NaN learning rate", None, {"learning_rate": math.nan}, "learning_rate is nan, must be finite"),
    ("regressor", "negative n_rounds", None, {"n_rounds": -1}, "n_rounds is -1, must be >= 0"),
    ("multiclass", "negative n_rounds", None, {"n_rounds": -1}, "n_rounds is -1, must be >= 0"),
]


@pytest.mark.parametrize("kind, what, change, fields, message", BAD_INPUT, ids=[f"{c[0]}: {c[1]}" for c in BAD_INPUT])
def test_impossible_input_is_rejected_and_the_model_kept(kind, what, change, fields, message):
    args = good_input(kind)
    model = CLASSES[kind](quick(n_rounds=8))
    model.fit(*args)
    before = outputs(model, args[0])
    bad_args = change([a for a in args]) if change else args
    if fields:
        model = CLASSES[kind](quick(**{"n_rounds": 8, **fields}))
        with pytest.raises(ValueError, match=message):
            model.fit(*bad_args)
        assert not model.is_fitted()
        return
    with pytest.raises(ValueError, match=message):
        model.fit(*bad_args)
    assert_same_outputs(outputs(model, args[0]), before)


@pytest.mark.parametrize("kind", KINDS)
def test_queries_accept_nan_and_infinity(kind):
    args = good_input(kind)
    model = CLASSES[kind](quick(n_rounds=8)).fit(*args)
    X = args[0][:4].copy()
    X[0, 0], X[1, 1], X[2, 2] = math.nan, math.inf, -math.inf
    assert np.isfinite(model.predict(X).astype(float)).all()
    assert model.apply(X).shape == (4,)


@pytest.mark.parametrize("kind", KINDS)
def test_huge_finite_values_do_not_overflow(kind):
    args = good_input(kind)
    args[0] = args[0] * 1e307
    model = CLASSES[kind](quick(n_rounds=8)).fit(*args)
    assert np.isfinite(model.X_z()).all()
    assert np.isfinite(model.predict(args[0]).astype(float)).all()
    assert np.isfinite(model.to_z(args[0])).all()
