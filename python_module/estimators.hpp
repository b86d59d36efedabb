#pragma once

#include <pybind11/pybind11.h>

// Registers CppTarnelRegressor, CppTarnelClassifier and
// CppTarnelMulticlassClassifier in m, in that order. TarnelConfig must already
// be registered: the default cfg arguments are instances of it.
void register_estimators(pybind11::module_& m);
