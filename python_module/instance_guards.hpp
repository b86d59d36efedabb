#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <typeinfo>

// What every class of the module needs at the edge of Python: an object made by __new__ alone holds
// no native object, and pickling by the old protocols would try to make one from nothing.

namespace pybind11 {
namespace detail {

// The argument caster of a bound class whose objects are always made by its __init__. pybind11 hands
// an object whose __init__ never ran to a method as freshly allocated, unconstructed memory; this
// caster refuses it instead.
template <class T>
class initialised_caster : public type_caster_base<T> {
 public:
  bool load(handle src, bool convert) {
    const type_info* info = get_type_info(typeid(T));
    if (info && src && PyObject_TypeCheck(src.ptr(), info->type)) {
      const value_and_holder v_h = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info, false);
      if (v_h.inst && !v_h.holder_constructed()) {
        throw type_error(std::string(Py_TYPE(src.ptr())->tp_name) + ".__init__() was never called on this object");
      }
    }
    return type_caster_base<T>::load(src, convert);
  }
};

}  // namespace detail
}  // namespace pybind11

// Adds __reduce__ and __reduce_ex__, which raise the TypeError that pickling by protocol 2 and
// later raises: the default ones of protocols 0 and 1 abort the interpreter on a bound class.
template <class Class>
void refuse_pickling(Class& cls) {
  namespace py = pybind11;
  const auto refuse = [](py::handle self) {
    throw py::type_error("cannot pickle '" + std::string(Py_TYPE(self.ptr())->tp_name) + "' object");
  };
  cls.def("__reduce__", [refuse](py::handle self) { refuse(self); });
  cls.def("__reduce_ex__", [refuse](py::handle self, py::handle) { refuse(self); });
}
