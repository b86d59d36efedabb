"""Settings that cannot work are refused at fit, naming the setting; the others train soundly."""
import re

import numpy as np
import pytest

from estimator_fixtures import CLASSES, KINDS, assert_same_outputs, outputs
from test_fit_failures import data, quick

WHERE = {"regressor": "fit_boosting", "classifier": "fit_boosting", "multiclass": "fit"}
STRATEGIES = ("'epanechnikov', 'Epanechnikov', 'multivariate_kde', 'MultivariateKDE', 'bootstrap', "
              "'BootstrapNoise', 'copula', 'UnivariateCopula', 'auto', 'Auto', 'simplex_mixup', "
              "'SimplexMixup', 'laplace', 'Laplace'")
PARTITIONERS = "'kolp', 'bexo', 'fastkolp', 'fastbexo', 'pyramid_bexo'"
# 60 rows grow to a training set of min_train_samples (400) rows.
LIMIT_OF_400 = "a value of magnitude above 8.3e+150, too large for a training set of 400 rows (their squares overflow)"


def scaled_targets(factor):
    def change(args):
        return [args[0], args[1] * factor]
    return change


def class_weights(w):
    def change(args):
        return args[:2] + [np.asarray(w, dtype=float)]
    return change


# (id, kinds, fields, change of the data or None, exception, exact message with {where}; "re:" a pattern)
REFUSED = [
    ("loss unknown", ["regressor"], {"loss": "absolute"}, None, ValueError,
     "{where}: loss is 'absolute', must be one of 'squared_error', 'absolute_error'"),
    ("loss empty", ["regressor"], {"loss": ""}, None, ValueError,
     "{where}: loss is '', must be one of 'squared_error', 'absolute_error'"),
    ("partitioner in another case", KINDS, {"partitioner": "Bexo"}, None, ValueError,
     "{where}: partitioner is 'Bexo', must be one of " + PARTITIONERS),
    ("partitioner empty", KINDS, {"partitioner": ""}, None, ValueError,
     "{where}: partitioner is '', must be one of " + PARTITIONERS),
    ("generation_strategy unknown", KINDS, {"generation_strategy": "absolute"}, None, ValueError,
     "{where}: generation_strategy is 'absolute', must be one of " + STRATEGIES),
    ("generation_strategy empty", KINDS, {"generation_strategy": ""}, None, ValueError,
     "{where}: generation_strategy is '', must be one of " + STRATEGIES),
    ("pos_class_weight nan", ["classifier"], {"pos_class_weight": float("nan")}, None, ValueError,
     "{where}: pos_class_weight is nan, must be finite and > 0"),
    ("pos_class_weight inf", ["classifier"], {"pos_class_weight": float("inf")}, None, ValueError,
     "{where}: pos_class_weight is inf, must be finite and > 0"),
    ("pos_class_weight 0", ["classifier"], {"pos_class_weight": 0.0}, None, ValueError,
     "{where}: pos_class_weight is 0, must be finite and > 0"),
    ("pos_class_weight negative", ["classifier"], {"pos_class_weight": -1.5}, None, ValueError,
     "{where}: pos_class_weight is -1.5, must be finite and > 0"),
    ("class weight negative", ["multiclass"], {}, class_weights([1.0, -1.0, 1.0]), ValueError,
     "Input class_weights contains a negative weight at row 1 (-1)"),
    ("class weights of another length", ["multiclass"], {}, class_weights([1.0, 1.0]), ValueError,
     "fit: class_weights has 2 entries, Y has 3 columns"),
    ("learning_rate diverging", ["regressor"], {"learning_rate": 5.0, "n_rounds": 1000}, None, ValueError,
     "re:fit_boosting: learning_rate is 5, too large: the split gains are no longer finite after round \\d+"),
    ("learning_rate far too large", ["regressor"], {"learning_rate": 1e9, "n_rounds": 200}, None, ValueError,
     "re:fit_boosting: learning_rate is 1e\\+09, too large: the split gains are no longer finite after round \\d+"),
    ("learning_rate diverging on large targets", ["regressor"], {"learning_rate": 2.5, "n_rounds": 100},
     scaled_targets(1e148), ValueError, "re:fit_boosting: learning_rate is 2.5, too large: the split gains are no longer finite after "
     "round \\d+"),
    ("learning_rate so large the scores overflow", ["classifier"], {"learning_rate": 1e308}, None, ValueError,
     "re:fit_boosting: learning_rate is 1e\\+308, too large: the scores are no longer finite after round \\d+"),
    ("learning_rate negative", KINDS, {"learning_rate": -0.2}, None, ValueError,
     "{where}: learning_rate is -0.2, must be >= 0"),
    ("learning_rate nan", KINDS, {"learning_rate": float("nan")}, None, ValueError,
     "{where}: learning_rate is nan, must be finite"),
    ("n_rounds negative", KINDS, {"n_rounds": -1}, None, ValueError, "{where}: n_rounds is -1, must be >= 0"),
    ("targets whose squares overflow", ["regressor"], {}, scaled_targets(1e155), ValueError,
     "re:Input y contains " + re.escape(LIMIT_OF_400) + " at row 0 \\(\\S+\\)"),
    ("targets whose squares overflow on the synthetic rows", ["regressor"], {}, scaled_targets(2e151), ValueError,
     "re:Input y contains " + re.escape(LIMIT_OF_400) + " at row \\d+ \\(\\S+\\)"),
    ("pos_class_weight whose gradients' squares overflow", ["classifier"], {"pos_class_weight": 1e300}, None,
     ValueError, "{where}: pos_class_weight is 1e+300, too large for a training set of 400 rows (the squares of "
     "its gradients overflow): must be at most 8.3e+150"),
    ("class weights whose gradients' squares overflow", ["multiclass"], {}, class_weights([1.0, 1.7e308, 1.0]),
     ValueError, "Input class_weights contains " + LIMIT_OF_400 + " at row 1 (1.7e+308)"),
    ("expand_ratio beyond the int range", KINDS, {"expand_ratio": 1e9}, None, MemoryError,
     "re:expand_ratio is 1e\\+09: \\S+ synthetic rows asked, at most 2147483647 can be stored"),
    ("expand_ratio infinite", KINDS, {"expand_ratio": float("inf")}, None, MemoryError,
     "expand_ratio is inf: inf synthetic rows asked, at most 2147483647 can be stored"),
    ("blocks of one row", KINDS, {"sample_block_n": 1}, None, ValueError,
     "{where}: sample_block_n is 1, must be >= 2 (or <= 0 for no blocks)"),
]
REFUSED_CASES = [pytest.param(kind, fields, change, error, message, id=f"{name}-{kind}")
                 for name, kinds, fields, change, error, message in REFUSED for kind in kinds]


def assert_message(err, kind, message):
    if message.startswith("re:"):
        assert re.fullmatch(message[3:], str(err.value)), str(err.value)
    else:
        assert str(err.value) == message.format(where=WHERE[kind])


@pytest.mark.parametrize(("kind", "fields", "change", "error", "message"), REFUSED_CASES)
def test_a_refused_setting_changes_nothing(kind, fields, change, error, message):
    args = data(kind)
    if change is None:
        # A configuration is the model's own: a new model meets it and stays new.
        model = CLASSES[kind](quick(**fields))
        with pytest.raises(error) as err:
            model.fit(*args)
        assert_message(err, kind, message)
        assert not model.is_fitted()
        assert repr(model) == repr(CLASSES[kind]())
        assert model.n_train() == 0 and model.feature_importances() == []
    else:
        model = CLASSES[kind](quick(**fields)).fit(*args)
        X_query = args[0][:7]
        before = outputs(model, X_query)
        with pytest.raises(error) as err:
            model.fit(*change(args))
        assert_message(err, kind, message)
        assert_same_outputs(outputs(model, X_query), before)


def state(model, X):
    out = outputs(model, X)
    out.pop("repr")
    return out


# (id, kinds, fields, change of the data, fields or change of the model it must equal)
SAME_AS = [
    ("min_samples_leaf 0 is 1", KINDS, {"min_samples_leaf": 0, "max_depth": 24}, None,
     ({"min_samples_leaf": 1, "max_depth": 24}, None)),
    ("min_samples_leaf negative is 1", KINDS, {"min_samples_leaf": -4, "max_depth": 24}, None,
     ({"min_samples_leaf": 1, "max_depth": 24}, None)),
    ("empty class_weights are ones", ["multiclass"], {}, class_weights([]), ({}, None)),
]
SAME_AS_CASES = [pytest.param(kind, fields, change, reference, id=f"{name}-{kind}")
                 for name, kinds, fields, change, reference in SAME_AS for kind in kinds]


@pytest.mark.parametrize(("kind", "fields", "change", "reference"), SAME_AS_CASES)
def test_a_setting_that_acts_as_another(kind, fields, change, reference):
    args = data(kind, n=500)
    ref_fields, ref_change = reference
    got = CLASSES[kind](quick(**fields)).fit(*(change(args) if change else args))
    want = CLASSES[kind](quick(**ref_fields)).fit(*(ref_change(args) if ref_change else args))
    assert_same_outputs(state(got, args[0][:9]), state(want, args[0][:9]))


@pytest.mark.parametrize("kind", KINDS)
def test_an_early_stop_in_block_mode_keeps_the_last_geometry(kind):
    args = data(kind, n=200)
    model = CLASSES[kind](quick(convergence_tol=1e9, sample_block_n=40)).fit(*args)
    assert model.is_fitted() and model.convergence_round() > 0
    assert model.X_z().shape == (40, 3)
    assert model.partition_ids().shape == (40,)
    assert model.to_z(args[0]).shape == (200, 3)
    assert model.apply(args[0]).shape == (200,)


@pytest.mark.parametrize("kind", KINDS)
def test_no_rounds_give_one_zero_importance_per_column(kind):
    model = CLASSES[kind](quick(n_rounds=0)).fit(*data(kind))
    assert model.feature_importances() == [0.0, 0.0, 0.0]


def test_large_targets_below_the_limit_train():
    X, y = data("regressor", n=500)
    model = CLASSES["regressor"](quick(n_rounds=50)).fit(X, y * 1e150)
    assert np.corrcoef(model.predict(X), y)[0, 1] > 0.9
    assert sum(model.feature_importances()) == pytest.approx(1.0)


@pytest.mark.parametrize("seed", range(20))
def test_targets_near_the_limit_are_refused_or_give_finite_importances(seed):
    # 20 rows grow to 1000 with synthetic rows: targets that 20 rows would take overflow their gains.
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(20, 2))
    limit = 3.3e150  # of a training set of 1000 rows
    for y in (rng.uniform(-1.5e152, 1.5e152, size=20), rng.uniform(-limit, limit, size=20)):
        model = CLASSES["regressor"]()
        try:
            model.fit(X, y)
        except ValueError as err:
            assert np.abs(y).max() > limit
            assert "too large for a training set of 1000 rows" in str(err)
            continue
        importances = np.array(model.feature_importances())
        assert np.isfinite(importances).all()
        assert importances.sum() == pytest.approx(1.0) or not importances.any()
