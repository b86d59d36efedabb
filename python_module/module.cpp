#include <pybind11/pybind11.h>

#include "partitioning/selection/point_selection.hpp"
#include "python_module/estimators.hpp"
#include "python_module/tarnel_config_binding.hpp"

namespace py = pybind11;

// Entry point PyInit__tarnel_cpp: version check, multi-phase definition and an
// exec step that runs the body once per interpreter (later imports get the
// cached module). Sub-interpreters are refused.
PYBIND11_MODULE(_tarnel_cpp, m, py::multiple_interpreters::not_supported()) {
  // Explicit UTF-8 bytes of the em dash, independent of the source charset.
  m.doc() = "Tarnel C++ backend \xE2\x80\x94"
            " geometry-aware gradient boosting";
  m.def("variance_ordered_enable_timing", &kolp::variance_ordered_enable_timing,
        py::arg("enable"),
        "Enable/disable per-call timing prints inside variance_ordered().");
  // TarnelConfig first: the estimators' default cfg objects are instances of it.
  register_tarnel_config(m);
  register_estimators(m);
}
