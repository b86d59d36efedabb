/*
 * Exposes the boosting configuration to Python as a plain mutable object that is built with
 * defaults and then adjusted one property at a time. Property reads and writes go straight to the
 * fields of the C++ struct held by the Python object, so no second copy has to be kept in step.
 */
#include "python_module/tarnel_config_binding.hpp"

#include <string>

#include "boosting/tarnel_config.hpp"

namespace py = pybind11;

// Call it once per module: pybind11 throws when the same C++ type is registered a second time.
void register_tarnel_config(py::module_& m) {
  using tarnel::TarnelConfig;
  // Property order is part of the class's public face; it is not the field
  // declaration order.
  py::class_<TarnelConfig> cls(m, "TarnelConfig");
  // The constructor takes no arguments, so TarnelConfig(n_rounds=6) raises TypeError; create the
  // object first, then assign. A setter only converts to the field's type, and a value that does
  // not convert raises TypeError and leaves the field as it was. A new struct field stays
  // invisible to Python until it gets a line here.
  cls.def(py::init<>())
      .def_readwrite("n_rounds", &TarnelConfig::n_rounds)
      .def_readwrite("learning_rate", &TarnelConfig::learning_rate)
      .def_readwrite("max_depth", &TarnelConfig::max_depth)
      .def_readwrite("min_samples_leaf", &TarnelConfig::min_samples_leaf)
      .def_readwrite("reduce_ratio", &TarnelConfig::reduce_ratio)
      .def_readwrite("expand_ratio", &TarnelConfig::expand_ratio)
      .def_readwrite("y_weight", &TarnelConfig::y_weight)
      .def_readwrite("refit_interval", &TarnelConfig::refit_interval)
      .def_readwrite("auto_noise", &TarnelConfig::auto_noise)
      .def_readwrite("noise_guard", &TarnelConfig::noise_guard)
      .def_readwrite("refit_noise_floor", &TarnelConfig::refit_noise_floor)
      .def_readwrite("auto_expand", &TarnelConfig::auto_expand)
      .def_readwrite("min_train_samples", &TarnelConfig::min_train_samples)
      .def_readwrite("bandwidth", &TarnelConfig::bandwidth)
      .def_readwrite("kolp_min_samples_leaf", &TarnelConfig::kolp_min_samples_leaf)
      .def_readwrite("kolp_n_partitions", &TarnelConfig::kolp_n_partitions)
      .def_readwrite("n_bins", &TarnelConfig::n_bins)
      .def_readwrite("random_state", &TarnelConfig::random_state)
      .def_readwrite("variance_weighted", &TarnelConfig::variance_weighted)
      .def_readwrite("adaptive_y_weight", &TarnelConfig::adaptive_y_weight)
      .def_readwrite("blend_cross_term", &TarnelConfig::blend_cross_term)
      .def_readwrite("syn_partition_correct", &TarnelConfig::syn_partition_correct)
      .def_readwrite("y_geom_coupling", &TarnelConfig::y_geom_coupling)
      .def_readwrite("selective_target", &TarnelConfig::selective_target)
      .def_readwrite("selective_k_pairs", &TarnelConfig::selective_k_pairs)
      .def_readwrite("d_geom_threshold", &TarnelConfig::d_geom_threshold)
      .def_readwrite("residual_correct_lambda", &TarnelConfig::residual_correct_lambda)
      .def_readwrite("partitioner", &TarnelConfig::partitioner)
      .def_readwrite("reduce_method", &TarnelConfig::reduce_method)
      .def_readwrite("generation_strategy", &TarnelConfig::generation_strategy)
      .def_readwrite("adaptive_reduce_ratio", &TarnelConfig::adaptive_reduce_ratio)
      .def_readwrite("sample_block_n", &TarnelConfig::sample_block_n)
      .def_readwrite("leave_last_block_out", &TarnelConfig::leave_last_block_out)
      .def_readwrite("loss", &TarnelConfig::loss)
      .def_readwrite("convergence_tol", &TarnelConfig::convergence_tol)
      .def_readwrite("pos_class_weight", &TarnelConfig::pos_class_weight)
      .def("__repr__", [](const TarnelConfig& c) {
        // std::to_string prints floating-point values with six decimals: a rate of 0.1 shows as
        // lr=0.100000 and 1e-7 as lr=0.000000, so read the property for the exact value.
        return "<TarnelConfig n_rounds=" + std::to_string(c.n_rounds) +
               " lr=" + std::to_string(c.learning_rate) +
               " max_depth=" + std::to_string(c.max_depth) + ">";
      });
  // Python's copy.copy and copy.deepcopy fall back on __reduce_ex__, so they raise the same
  // TypeError; duplicate a configuration by assigning its properties to a new object.
  refuse_pickling(cls);
}
