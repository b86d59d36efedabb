"""What configuration values do to a fitted model, seen through its predictions.

Every comparison is exact: two settings that must act alike give bit-identical
models, and each table carries a control setting that does change the model,
so that an "identical" result cannot come from a field that is never read.
"""

import math

import numpy as np
import pytest

from _tarnel_cpp import (CppTarnelClassifier, CppTarnelMulticlassClassifier, CppTarnelRegressor,
                         TarnelConfig)

NO_GEOMETRY = "No geometry state: re-fit the model."
CLASSES = {
    "regressor": CppTarnelRegressor,
    "classifier": CppTarnelClassifier,
    "multiclass": CppTarnelMulticlassClassifier,
}
KINDS = list(CLASSES)
N, D = 200, 3


def make_cfg(**fields):
    # Three refits, and fewer rows than min_train_samples, so every fit
    # reduces, expands and refits.
    cfg = TarnelConfig()
    for name, value in {"n_rounds": 14, "refit_interval": 4, "min_train_samples": 400,
                        **fields}.items():
        setattr(cfg, name, value)
    return cfg


def make_data(n=N, d=D, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    s = X[:, 0] + 0.5 * X[:, 1]
    label = np.digitize(s, np.quantile(s, [1 / 3, 2 / 3]))
    return {
        "X": X,
        "X_new": rng.normal(size=(40, d)),
        "regressor": (np.sin(2 * X[:, 0]) + X[:, 1] ** 2 + 0.2 * rng.normal(size=n),),
        "classifier": ((s + 0.4 * rng.normal(size=n) > 0).astype(float),),
        "multiclass": (np.eye(3)[label], np.ones(3)),
    }


DATA = make_data()


def fit(kind, data=DATA, **fields):
    return CLASSES[kind](make_cfg(**fields)).fit(data["X"], *data[kind])


def raw(model, X):
    """The model's raw scores, the most sensitive of its predictions."""
    if isinstance(model, CppTarnelClassifier):
        return model.predict_proba(X)[:, 1]
    if isinstance(model, CppTarnelMulticlassClassifier):
        return model.predict_raw(X)
    return model.predict(X)


def state(model, data=DATA):
    """Everything that tells two fitted models apart."""
    return {
        "train": raw(model, data["X"]),
        "new": raw(model, data["X_new"]),
        "X_z": model.X_z(),
        "partition_ids": model.partition_ids(),
        "n_init_reduced": model.n_init_reduced(),
        "noise": (model.init_noise_modulation(), model.last_noise_modulation()),
        "convergence_round": model.convergence_round(),
    }


def same(a, b):
    return all(np.array_equal(a[k], b[k]) for k in a)


# --- settings that must give the same model as a reference setting ----------------------------
#
# (id, kinds, reference fields, fields that must give the same model, control fields that must not)

EQUIVALENCES = [
    ("bandwidth", KINDS, {"bandwidth": -1.0},
     [{"bandwidth": 0.5}, {"bandwidth": 3.0}, {"bandwidth": 0.0}],
     None),
    # Leaf size is read only with auto-tuning off; the control turns it off.
    ("kolp_min_samples_leaf", KINDS, {},
     [{"kolp_min_samples_leaf": 3}, {"kolp_min_samples_leaf": 60}],
     {"kolp_n_partitions": 8, "kolp_min_samples_leaf": 60}),
    ("sample_block_n", KINDS, {"sample_block_n": -1},
     [{"sample_block_n": N}, {"sample_block_n": N + 1}, {"sample_block_n": 10 ** 6},
      {"sample_block_n": 0}, {"sample_block_n": -7}],
     {"sample_block_n": N // 2}),
    # Texts outside these tables are refused (test_settings.py).
    ("loss", ["regressor"], {"loss": "squared_error"}, [], {"loss": "absolute_error"}),
    ("partitioner", KINDS, {"partitioner": "fastkolp"}, [{"partitioner": "fastbexo"}],
     {"partitioner": "bexo"}),
    ("generation_strategy", KINDS, {"generation_strategy": "epanechnikov"},
     [{"generation_strategy": "Epanechnikov"}], {"generation_strategy": "laplace"}),
    # Inside the per-partition reduction "OrthantStratified" is a second name
    # of the variance order; only the exact text "orthant_stratified" selects
    # the global procedure.
    ("reduce_method", KINDS, {"reduce_method": "variance"},
     [{"reduce_method": ""}, {"reduce_method": "variance_ordered"},
      {"reduce_method": "VarianceOrdered"}, {"reduce_method": "OrthantStratified"}],
     {"reduce_method": "orthant_stratified"}),
    # With the noise guard off, auto_expand has no other effect than the
    # automatic expansion, so a model without synthetic rows is the reference.
    ("expand_ratio", KINDS, {"noise_guard": False, "auto_expand": False},
     [{"noise_guard": False, "expand_ratio": -1.0},
      {"noise_guard": False, "expand_ratio": -0.25},
      {"noise_guard": False, "expand_ratio": math.nan},
      {"noise_guard": False, "expand_ratio": -1.0, "auto_expand": False}],
     {"noise_guard": False}),
]
EQUIVALENCE_CASES = [
    pytest.param(kind, ref, alike, control, id=f"{name}-{kind}")
    for name, kinds, ref, alike, control in EQUIVALENCES for kind in kinds
]


@pytest.mark.parametrize(("kind", "ref", "alike", "control"), EQUIVALENCE_CASES)
def test_settings_that_give_the_reference_model(kind, ref, alike, control):
    want = state(fit(kind, **ref))
    for fields in alike:
        assert same(state(fit(kind, **fields)), want), fields
    if control is not None:
        assert not np.array_equal(state(fit(kind, **control))["train"], want["train"]), control


def test_orthant_stratified_texts_select_different_procedures():
    a = state(fit("regressor", reduce_method="orthant_stratified"))
    b = state(fit("regressor", reduce_method="OrthantStratified"))
    assert not np.array_equal(a["train"], b["train"])


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("text", ["Orthant_stratified", "ORTHANT_STRATIFIED", "orthant_Stratified"])
def test_orthant_stratified_in_another_case_is_unknown(kind, text):
    model = CLASSES[kind](make_cfg(reduce_method=text))
    with pytest.raises(ValueError) as err:
        model.fit(DATA["X"], *DATA[kind])
    assert str(err.value) == "Unknown reduction method: " + text
    assert not model.is_fitted()


# --- refit schedule and convergence -------------------------------------------------------------

@pytest.mark.parametrize("kind", KINDS)
def test_no_refit_rounds_means_no_convergence_stop(kind):
    # A tolerance of 10 stops at the third refit round whatever the gradients
    # do, since the relative fall of a mean absolute value is at most 1.
    stopped = fit(kind, refit_interval=4, convergence_tol=10.0)
    assert stopped.convergence_round() == 12
    want = state(fit(kind, refit_interval=0))
    assert want["convergence_round"] == -1
    for interval in (0, -1, -20):
        model = fit(kind, refit_interval=interval, convergence_tol=10.0)
        assert model.convergence_round() == -1
        assert same(state(model), want), interval
    assert not np.array_equal(want["train"], state(fit(kind))["train"])


# --- n_rounds 0 ----------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", KINDS)
def test_zero_rounds_predict_the_starting_score(kind):
    model = fit(kind, n_rounds=0)
    assert model.is_fitted()
    for X in (DATA["X"], DATA["X_new"]):
        r = raw(model, X)
        assert np.array_equal(r, np.broadcast_to(r[0], r.shape))
    # The first re-sampling step still ran and its partitioner is kept.
    assert model.X_z().shape == (N, D)
    assert model.to_z(DATA["X_new"]).shape == (40, D)
    if kind == "regressor":
        assert np.array_equal(model.train_predictions(), model.predict(DATA["X"]))
    elif kind == "classifier":
        scores = model.train_predictions()
        assert np.array_equal(scores, np.broadcast_to(scores[0], (N,)))
        p = model.predict_proba(DATA["X"])[0, 1]
        assert p == pytest.approx(1 / (math.exp(-scores[0]) + 1), rel=1e-15)
    else:
        assert np.array_equal(model.train_predictions_multi(),
                              np.broadcast_to(model.predict_raw(DATA["X"][:1]), (N, 3)))


def test_zero_rounds_start_at_the_mean_of_the_kept_targets():
    # Every row kept (row-count budgets equal the partitions' sizes) and none
    # added: the start is the mean of y.
    model = fit("regressor", n_rounds=0, reduce_ratio=1.0, auto_expand=False,
                variance_weighted=False)
    assert model.n_init_reduced() == N
    y = DATA["regressor"][0]
    assert model.predict(DATA["X_new"][:1])[0] == pytest.approx(y.mean(), rel=0, abs=1e-12)


# --- block of one row ------------------------------------------------------------------------------

PREFIX = {"regressor": "fit_boosting: ", "classifier": "fit_boosting: ", "multiclass": "fit: "}


@pytest.mark.parametrize("kind", KINDS)
def test_block_of_one_row_cannot_be_resampled(kind):
    model = CLASSES[kind](make_cfg(sample_block_n=1))
    with pytest.raises(ValueError) as err:
        model.fit(DATA["X"], *DATA[kind])
    assert str(err.value) == PREFIX[kind] + "sample_block_n is 1, must be >= 2 (or <= 0 for no blocks)"
    assert not model.is_fitted()


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_block_of_one_row_trains_by_plain_boosting(kind):
    model = fit(kind, sample_block_n=1, d_geom_threshold=D)
    assert model.is_fitted()
    assert np.isfinite(raw(model, DATA["X_new"])).all()


# --- d_geom_threshold ----------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["regressor", "classifier"])
@pytest.mark.parametrize("threshold", [D, D + 5])
def test_few_columns_mean_plain_boosting(kind, threshold):
    model = fit(kind, d_geom_threshold=threshold)
    assert model.is_fitted()
    with pytest.raises(RuntimeError) as err:
        model.to_z(DATA["X"])
    assert str(err.value) == NO_GEOMETRY
    with pytest.raises(RuntimeError) as err:
        model.apply(DATA["X"])
    assert str(err.value) == NO_GEOMETRY
    assert model.X_z().shape == (0, 0)
    assert model.partition_ids().shape == (0,)
    assert model.train_predictions().shape == (0,)
    assert model.n_init_reduced() == 0
    assert model.init_noise_modulation() == model.last_noise_modulation() == 1.0
    assert model.rho_trace() == [] and model.yw_eff_trace() == []
    # One column fewer than the threshold: re-sampling again.
    assert fit(kind, d_geom_threshold=D - 1).X_z().shape == (N, D)


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_plain_boosting_keeps_the_geometry_of_an_earlier_fit(kind):
    # One threshold, two data widths: the wider data re-samples, the narrower
    # one is boosted plainly and must leave the first fit's geometry in place.
    wide = make_data(d=D + 1)
    model = fit(kind, data=wide, d_geom_threshold=D)
    before = {"X_z": model.X_z(), "ids": model.partition_ids(), "train": model.train_predictions(),
              "to_z": model.to_z(wide["X_new"]), "apply": model.apply(wide["X_new"]),
              "noise": (model.init_noise_modulation(), model.last_noise_modulation()),
              "n_init_reduced": model.n_init_reduced()}
    assert before["X_z"].shape == (N, D + 1)
    model.fit(DATA["X"], *DATA[kind])
    after = {"X_z": model.X_z(), "ids": model.partition_ids(), "train": model.train_predictions(),
             "to_z": model.to_z(wide["X_new"]), "apply": model.apply(wide["X_new"]),
             "noise": (model.init_noise_modulation(), model.last_noise_modulation()),
             "n_init_reduced": model.n_init_reduced()}
    assert same(after, before)
    # The predictions are those of the plain fit.
    plain = fit(kind, d_geom_threshold=D)
    assert np.array_equal(raw(model, DATA["X_new"]), raw(plain, DATA["X_new"]))


@pytest.mark.parametrize("threshold", [D, D + 5])
def test_multiclass_ignores_d_geom_threshold(threshold):
    want = state(fit("multiclass"))
    model = fit("multiclass", d_geom_threshold=threshold)
    assert model.X_z().shape == (N, D)
    assert model.to_z(DATA["X_new"]).shape == (40, D)
    assert same(state(model), want)


# --- apply against the partition ids of the fit ------------------------------------------------

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("fields", [{}, {"refit_interval": 0}, {"n_rounds": 0}],
                         ids=["refits", "first_step_only", "no_rounds"])
def test_apply_on_the_training_rows_gives_the_partition_ids(kind, fields):
    model = fit(kind, **fields)
    ids = model.apply(DATA["X"])
    assert ids.dtype == np.int32 and ids.shape == (N,)
    assert np.array_equal(ids, model.partition_ids())
