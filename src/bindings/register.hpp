// One registration function per exposed concept; module.cpp calls them in the
// order the classes must appear in the module.
#pragma once

#include <pybind11/pybind11.h>

namespace tessel::bindings {

void register_timing(pybind11::module_& m);
void register_config(pybind11::module_& m);
void register_exceptions(pybind11::module_& m);
void register_regressor(pybind11::module_& m);
void register_classifier(pybind11::module_& m);
void register_multiclass(pybind11::module_& m);
void register_block_fit(pybind11::module_& m);

}  // namespace tessel::bindings
