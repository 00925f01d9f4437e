/*
 * Binds the geometry code's timing switch as a plain module function, so it belongs to no
 * estimator object.
 */
#include <pybind11/pybind11.h>

#include "bindings/register.hpp"
#include "geometry/zelm.hpp"

namespace py = pybind11;

namespace tessel::bindings {

void register_timing(py::module_& m) {
  m.def("variance_ordered_enable_timing", &zelm::variance_ordered_enable_timing, py::arg("enable"),
        "Enable/disable per-call timing prints inside variance_ordered().");
}

}  // namespace tessel::bindings
