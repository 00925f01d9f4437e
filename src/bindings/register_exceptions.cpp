// pybind11 already maps invalid_argument, length_error and domain_error to
// ValueError, out_of_range to IndexError and bad_alloc to MemoryError. The
// remaining standard errors it would map elsewhere must reach Python as
// RuntimeError with the engine's message.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "bindings/register.hpp"

namespace py = pybind11;

namespace tessel::bindings {

void register_exceptions(py::module_& /*m*/) {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const std::range_error& e) {
      py::set_error(PyExc_RuntimeError, e.what());
    } catch (const std::overflow_error& e) {
      py::set_error(PyExc_RuntimeError, e.what());
    } catch (const std::underflow_error& e) {
      py::set_error(PyExc_RuntimeError, e.what());
    }
  });
}

}  // namespace tessel::bindings
