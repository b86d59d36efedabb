#pragma once

#include <pybind11/pybind11.h>

// Registers the class TarnelConfig in m: __init__(), the 36 fields as
// read-write properties, __repr__.
void register_tarnel_config(pybind11::module_& m);
