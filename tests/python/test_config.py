import decimal
import math
import pathlib
import re

import numpy as np
import pytest

import _tarnel_cpp
from _tarnel_cpp import TarnelConfig

# Registration order of the properties, with the default each reads back.
DEFAULTS = [
    ("n_rounds", 1000),
    ("learning_rate", 0.2),
    ("max_depth", 3),
    ("min_samples_leaf", 5),
    ("reduce_ratio", 0.7),
    ("expand_ratio", 0.0),
    ("y_weight", 0.2),
    ("refit_interval", 20),
    ("auto_noise", True),
    ("noise_guard", True),
    ("refit_noise_floor", 0.05),
    ("auto_expand", True),
    ("min_train_samples", 5000),
    ("bandwidth", -1.0),
    ("kolp_min_samples_leaf", -1),
    ("kolp_n_partitions", -1),
    ("n_bins", 64),
    ("random_state", 42),
    ("variance_weighted", True),
    ("adaptive_y_weight", True),
    ("blend_cross_term", False),
    ("syn_partition_correct", False),
    ("y_geom_coupling", 0.0),
    ("selective_target", False),
    ("selective_k_pairs", -1),
    ("d_geom_threshold", 0),
    ("residual_correct_lambda", 0.0),
    ("partitioner", "kolp"),
    ("reduce_method", "variance"),
    ("generation_strategy", "epanechnikov"),
    ("adaptive_reduce_ratio", False),
    ("sample_block_n", -1),
    ("leave_last_block_out", False),
    ("loss", "squared_error"),
    ("convergence_tol", 0.0),
    ("pos_class_weight", 1.0),
]
NAMES = [name for name, _ in DEFAULTS]
INT_FIELDS = [n for n, v in DEFAULTS if type(v) is int]
FLOAT_FIELDS = [n for n, v in DEFAULTS if type(v) is float]


def snapshot(cfg):
    return {name: getattr(cfg, name) for name in NAMES}


def assert_defaults_except(cfg, changed):
    for name, default in DEFAULTS:
        if name != changed:
            value = getattr(cfg, name)
            assert type(value) is type(default) and value == default, name


# The record's fields as its header declares them, with the Python type of each C++ type.
RECORD_HEADER = pathlib.Path(__file__).resolve().parents[2] / "boosting" / "tarnel_config.hpp"
PYTHON_TYPES = {"int": int, "double": float, "bool": bool, "std::string": str}


def test_every_field_of_the_record_is_bound_with_its_type():
    declared = re.findall(r"^\s*(int|double|bool|std::string)\s+(\w+)\s*=", RECORD_HEADER.read_text(), re.M)
    cfg = TarnelConfig()
    bound = {name: type(getattr(cfg, name)) for name, member in vars(TarnelConfig).items()
             if isinstance(member, property)}
    # A field added to the record and left out of the binding shows here.
    assert {name: PYTHON_TYPES[kind] for kind, name in declared} == bound
    assert len(declared) == len(bound)


def test_fresh_object_reads_every_default():
    assert_defaults_except(TarnelConfig(), changed=None)


def non_default(default):
    if type(default) is bool:
        return not default
    if type(default) is int:
        return default + 7
    if type(default) is float:
        return default + 0.375
    return default + "_x"


@pytest.mark.parametrize("name", NAMES)
def test_each_property_reaches_its_own_field_only(name):
    cfg = TarnelConfig()
    value = non_default(getattr(cfg, name))
    setattr(cfg, name, value)
    read = getattr(cfg, name)
    assert type(read) is type(value) and read == value
    assert_defaults_except(cfg, changed=name)


@pytest.mark.parametrize("name", INT_FIELDS)
def test_int_fields_hold_32_bit_range(name):
    cfg = TarnelConfig()
    for value in (2**31 - 1, -(2**31), 0):
        setattr(cfg, name, value)
        assert getattr(cfg, name) == value
    for value in (2**31, -(2**31) - 1, 2**40):
        with pytest.raises(TypeError):
            setattr(cfg, name, value)
        assert getattr(cfg, name) == 0


@pytest.mark.parametrize("name", FLOAT_FIELDS)
def test_float_fields_round_trip_exactly(name):
    cfg = TarnelConfig()
    for value in (1e-300, -3.5, 0.1, math.inf):
        setattr(cfg, name, value)
        assert getattr(cfg, name) == value
    setattr(cfg, name, math.nan)
    assert math.isnan(getattr(cfg, name))


class Indexable:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


# (field, value given, value read back); a read-back of TypeError means refused.
CONVERSIONS = [
    # int field
    ("n_rounds", True, 1),
    ("n_rounds", False, 0),
    ("n_rounds", np.int64(7), 7),
    ("n_rounds", np.int32(-9), -9),
    ("n_rounds", Indexable(11), 11),
    ("n_rounds", decimal.Decimal("2.7"), 2),  # number protocol: int(value)
    ("n_rounds", 2.0, TypeError),
    ("n_rounds", np.float64(2.0), TypeError),
    ("n_rounds", 2**31, TypeError),
    ("n_rounds", "3", TypeError),
    ("n_rounds", None, TypeError),
    ("n_rounds", [3], TypeError),
    # double field
    ("learning_rate", 1, 1.0),
    ("learning_rate", True, 1.0),
    ("learning_rate", np.float32(0.5), 0.5),
    ("learning_rate", np.int64(3), 3.0),
    ("learning_rate", Indexable(4), 4.0),
    ("learning_rate", decimal.Decimal("0.25"), 0.25),
    ("learning_rate", "0.1", TypeError),
    ("learning_rate", None, TypeError),
    ("learning_rate", 2**1100, TypeError),
    # bool field
    ("auto_noise", None, False),
    ("auto_noise", 0, False),
    ("auto_noise", 2, True),
    ("auto_noise", 0.0, False),
    ("auto_noise", 0.5, True),
    ("auto_noise", np.bool_(False), False),
    ("auto_noise", np.int64(0), False),
    ("auto_noise", np.float64(3.0), True),
    ("auto_noise", "yes", TypeError),
    ("auto_noise", "", TypeError),
    ("auto_noise", [1], TypeError),
    ("auto_noise", np.array([1, 2]), TypeError),
    # text field
    ("loss", b"absolute_error", "absolute_error"),
    ("loss", bytearray(b"abc"), "abc"),
    ("loss", "Absolute_Error", "Absolute_Error"),
    ("loss", "\u00fcber \u2014 \U0001f600", "\u00fcber \u2014 \U0001f600"),
    ("loss", "", ""),
    ("loss", 5, TypeError),
    ("loss", None, TypeError),
    ("loss", 1.5, TypeError),
]


@pytest.mark.parametrize(("name", "given", "expected"), CONVERSIONS)
def test_property_conversions(name, given, expected):
    cfg = TarnelConfig()
    # Start from a value that differs from every outcome above, so a refused
    # assignment that changed the field would show.
    start = {"n_rounds": 123, "learning_rate": 0.125, "auto_noise": True, "loss": "start"}[name]
    if expected is TypeError and name == "auto_noise":
        start = False
    setattr(cfg, name, start)
    if expected is TypeError:
        with pytest.raises(TypeError):
            setattr(cfg, name, given)
        assert getattr(cfg, name) == start
    else:
        setattr(cfg, name, given)
        read = getattr(cfg, name)
        assert type(read) is type(expected) and read == expected


def test_text_field_with_invalid_utf8_keeps_its_bytes():
    cfg = TarnelConfig()
    cfg.partitioner = b"\xffkolp"
    with pytest.raises(UnicodeDecodeError):
        cfg.partitioner
    with pytest.raises(UnicodeDecodeError):
        cfg.partitioner
    cfg.partitioner = "bexo"
    assert cfg.partitioner == "bexo"


@pytest.mark.parametrize(
    ("changes", "text"),
    [
        ({}, "<TarnelConfig n_rounds=1000 lr=0.200000 max_depth=3>"),
        ({"learning_rate": 0.05}, "<TarnelConfig n_rounds=1000 lr=0.050000 max_depth=3>"),
        ({"learning_rate": 1e-7}, "<TarnelConfig n_rounds=1000 lr=0.000000 max_depth=3>"),
        ({"n_rounds": -5}, "<TarnelConfig n_rounds=-5 lr=0.200000 max_depth=3>"),
        ({"max_depth": -2147483648, "learning_rate": -1.5},
         "<TarnelConfig n_rounds=1000 lr=-1.500000 max_depth=-2147483648>"),
        ({"learning_rate": 1e20}, "<TarnelConfig n_rounds=1000 lr=100000000000000000000.000000 max_depth=3>"),
        ({"learning_rate": 0.9999996}, "<TarnelConfig n_rounds=1000 lr=1.000000 max_depth=3>"),
        # Fields outside the three never show.
        ({"loss": "absolute_error", "n_bins": 2, "random_state": 0},
         "<TarnelConfig n_rounds=1000 lr=0.200000 max_depth=3>"),
    ],
)
def test_repr(changes, text):
    cfg = TarnelConfig()
    for name, value in changes.items():
        setattr(cfg, name, value)
    assert repr(cfg) == text
    assert str(cfg) == text


def test_no_instance_dictionary():
    cfg = TarnelConfig()
    assert not hasattr(cfg, "__dict__")
    with pytest.raises(AttributeError):
        cfg.n_round = 5  # a misspelt field must not be taken silently
    with pytest.raises(AttributeError):
        cfg.n_round
    assert cfg.n_rounds == 1000


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        TarnelConfig(5)
    with pytest.raises(TypeError):
        TarnelConfig(n_rounds=5)


def test_objects_are_independent():
    a, b = TarnelConfig(), TarnelConfig()
    a.loss = "absolute_error"
    a.n_rounds = 1
    assert (b.loss, b.n_rounds) == ("squared_error", 1000)


def test_class_namespace_order():
    added_by_binding = {"__doc__", "__module__", "_pybind11_conduit_v1_"}
    own = [k for k in vars(TarnelConfig) if k not in added_by_binding]
    assert own == ["__init__", *NAMES, "__repr__", "__reduce__", "__reduce_ex__"]
    assert all(isinstance(vars(TarnelConfig)[n], property) for n in NAMES)


def test_class_identity():
    assert TarnelConfig.__module__ == "_tarnel_cpp"
    assert TarnelConfig.__name__ == "TarnelConfig"
    assert TarnelConfig.__doc__ is None
    assert TarnelConfig is _tarnel_cpp.TarnelConfig


def test_python_subclass_works():
    class Tuned(TarnelConfig):
        pass

    cfg = Tuned()
    cfg.n_rounds = 10
    assert isinstance(cfg, TarnelConfig)
    assert repr(cfg) == "<TarnelConfig n_rounds=10 lr=0.200000 max_depth=3>"
    assert snapshot(cfg) == {**dict(DEFAULTS), "n_rounds": 10}
