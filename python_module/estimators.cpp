#include "python_module/estimators.hpp"

void register_estimators(pybind11::module_& /*m*/) {}
