// Module entry. pybind11 performs the interpreter version check before this
// body runs and sets up multi-phase initialisation; here we only register.
#include <pybind11/pybind11.h>

#include "bindings/register.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_tessel_cpp, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Tessel compiled backend \u2014 geometry-aware gradient boosting";
  tessel::bindings::register_timing(m);
  tessel::bindings::register_config(m);
  tessel::bindings::register_exceptions(m);
  tessel::bindings::register_regressor(m);
  tessel::bindings::register_classifier(m);
  tessel::bindings::register_multiclass(m);
  tessel::bindings::register_block_fit(m);
}
