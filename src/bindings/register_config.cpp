#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <string>

#include "bindings/register.hpp"
#include "boosting/tessel_base.hpp"

namespace py = pybind11;

namespace tessel::bindings {

namespace {

std::string config_repr(const TesselConfig& c) {
  char lr[64];
  std::snprintf(lr, sizeof(lr), "%f", c.learning_rate);
  return "<TesselConfig n_rounds=" + std::to_string(c.n_rounds) + " lr=" + lr +
         " max_depth=" + std::to_string(c.max_depth) + ">";
}

}  // namespace

void register_config(py::module_& m) {
  // Properties are registered in the order users see in the class dictionary.
  py::class_<TesselConfig>(m, "TesselConfig")
      .def(py::init<>())
      .def_readwrite("n_rounds", &TesselConfig::n_rounds)
      .def_readwrite("learning_rate", &TesselConfig::learning_rate)
      .def_readwrite("max_depth", &TesselConfig::max_depth)
      .def_readwrite("min_samples_leaf", &TesselConfig::min_samples_leaf)
      .def_readwrite("reduce_ratio", &TesselConfig::reduce_ratio)
      .def_readwrite("expand_ratio", &TesselConfig::expand_ratio)
      .def_readwrite("y_weight", &TesselConfig::y_weight)
      .def_readwrite("refit_interval", &TesselConfig::refit_interval)
      .def_readwrite("auto_noise", &TesselConfig::auto_noise)
      .def_readwrite("noise_guard", &TesselConfig::noise_guard)
      .def_readwrite("refit_noise_floor", &TesselConfig::refit_noise_floor)
      .def_readwrite("auto_expand", &TesselConfig::auto_expand)
      .def_readwrite("min_train_samples", &TesselConfig::min_train_samples)
      .def_readwrite("bandwidth", &TesselConfig::bandwidth)
      .def_readwrite("zelm_min_samples_leaf", &TesselConfig::zelm_min_samples_leaf)
      .def_readwrite("zelm_n_partitions", &TesselConfig::zelm_n_partitions)
      .def_readwrite("n_bins", &TesselConfig::n_bins)
      .def_readwrite("random_state", &TesselConfig::random_state)
      .def_readwrite("variance_weighted", &TesselConfig::variance_weighted)
      .def_readwrite("adaptive_y_weight", &TesselConfig::adaptive_y_weight)
      .def_readwrite("blend_cross_term", &TesselConfig::blend_cross_term)
      .def_readwrite("syn_partition_correct", &TesselConfig::syn_partition_correct)
      .def_readwrite("y_geom_coupling", &TesselConfig::y_geom_coupling)
      .def_readwrite("selective_target", &TesselConfig::selective_target)
      .def_readwrite("selective_k_pairs", &TesselConfig::selective_k_pairs)
      .def_readwrite("d_geom_threshold", &TesselConfig::d_geom_threshold)
      .def_readwrite("residual_correct_lambda", &TesselConfig::residual_correct_lambda)
      .def_readwrite("partitioner", &TesselConfig::partitioner)
      .def_readwrite("reduce_method", &TesselConfig::reduce_method)
      .def_readwrite("generation_strategy", &TesselConfig::generation_strategy)
      .def_readwrite("adaptive_reduce_ratio", &TesselConfig::adaptive_reduce_ratio)
      .def_readwrite("sample_block_n", &TesselConfig::sample_block_n)
      .def_readwrite("leave_last_block_out", &TesselConfig::leave_last_block_out)
      .def_readwrite("loss", &TesselConfig::loss)
      .def_readwrite("convergence_tol", &TesselConfig::convergence_tol)
      .def_readwrite("pos_class_weight", &TesselConfig::pos_class_weight)
      .def("__repr__", &config_repr);
}

}  // namespace tessel::bindings
