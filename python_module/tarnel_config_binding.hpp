#pragma once

#include <pybind11/pybind11.h>

#include "boosting/tarnel_config.hpp"
#include "python_module/instance_guards.hpp"

// Every translation unit that converts a TarnelConfig argument includes this header, so that all of
// them refuse an object whose __init__ never ran.
namespace pybind11 {
namespace detail {
template <>
class type_caster<tarnel::TarnelConfig> : public initialised_caster<tarnel::TarnelConfig> {};
}  // namespace detail
}  // namespace pybind11

// Registers the class TarnelConfig in m: __init__(), the 36 fields as
// read-write properties, __repr__.
void register_tarnel_config(pybind11::module_& m);
