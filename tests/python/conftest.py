import importlib

import pytest

ESTIMATOR_NAMES = ("CppTarnelRegressor", "CppTarnelClassifier", "CppTarnelMulticlassClassifier")


@pytest.fixture(scope="session")
def tc():
    """The installed extension module."""
    return importlib.import_module("_tarnel_cpp")


@pytest.fixture
def timing_off(tc):
    """Leaves the process-wide timing switch off whatever the test did."""
    yield
    tc.variance_ordered_enable_timing(False)
