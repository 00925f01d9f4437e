// Accessors shared by the estimator classes. Each returns a copy, so arrays
// handed to Python own their data and never alias the engine's state.
#pragma once

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <string_view>

#include "boosting/tessel_base.hpp"

namespace tessel::bindings {

namespace py = pybind11;

// Reports every round to the optional Python callable, and checks for a
// pending interrupt (Ctrl-C) between rounds. A Python exception raised by
// either is thrown through the engine, which stops the fit.
inline TesselBase::ProgressCallback progress_reporter(const py::object& callback) {
  return [callback](const TesselBase::FitProgress& p) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (!callback.is_none()) {
      callback(p.trees_built, p.n_rounds, p.noise_modulation, p.training_rows, p.refit);
    }
  };
}

// Trains a copy and keeps it only when the fit completes, so a failed or
// interrupted fit leaves the estimator exactly as it was.
template <class Engine, class Fit>
void fit_transactionally(Engine& engine, const py::object& callback, Fit&& fit) {
  Engine trial = engine;
  trial.progress = progress_reporter(callback);
  fit(trial);
  trial.progress = nullptr;
  engine = std::move(trial);
}

template <class Engine>
py::object fit_and_return_self(py::object self, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                               const py::object& progress) {
  fit_transactionally(self.cast<Engine&>(), progress,
                      [&](Engine& trial) { trial.fit_boosting(X, y); });
  return self;
}

// State accessors common to every estimator, in their registration order.
template <class Engine, class PyClass>
void add_state_accessors_head(PyClass& cls) {
  cls.def("is_fitted", [](const Engine& e) { return e.is_fitted; })
      .def("convergence_round", [](const Engine& e) { return e.convergence_round; })
      .def("last_noise_modulation", [](const Engine& e) { return e.last_noise_modulation; });
}

template <class Engine, class PyClass>
void add_traces(PyClass& cls) {
  cls.def(
         "rho_trace", [](const Engine& e) { return e.rho_trace; },
         "Per-refit |\u03c1(geom, residuals)| trace. Empty if adaptive_y_weight=False.")
      .def(
          "yw_eff_trace", [](const Engine& e) { return e.yw_eff_trace; },
          "Per-refit effective y_weight trace (= y_weight * |\u03c1|).");
}

template <class Engine, class PyClass>
void add_geometry_accessors(PyClass& cls) {
  cls.def("X_z", [](const Engine& e) { return Eigen::MatrixXd(e.X_z); })
      .def("partition_ids", [](const Engine& e) { return Eigen::VectorXi(e.partition_ids); });
}

template <class Engine, class PyClass>
void add_geometry_queries(PyClass& cls) {
  // Positional only: the argument has no keyword name.
  cls.def("to_z", [](const Engine& e, const Eigen::MatrixXd& X) { return e.to_z(X); })
      .def("apply", [](const Engine& e, const Eigen::MatrixXd& X) { return e.apply(X); });
}

template <class Engine, class PyClass>
void add_state_accessors_tail(PyClass& cls) {
  cls.def("init_noise_modulation", [](const Engine& e) { return e.init_noise_modulation; })
      .def("n_train", [](const Engine& e) { return e.n_train; })
      .def("n_init_reduced", [](const Engine& e) { return e.n_init_reduced; });
}

// Pickling goes through the engine's own binary format; loading validates the
// payload completely before the new object exists.
template <class Engine, class PyClass>
void add_pickling(PyClass& cls) {
  cls.def(py::pickle([](const Engine& e) { return py::bytes(save_model(e)); },
                     [](const py::bytes& state) {
                       auto e = std::make_unique<Engine>();
                       load_model(std::string_view(state), *e);
                       return e;
                     }));
}

inline std::string fitted_repr(const char* class_name, bool fitted) {
  return std::string("<") + class_name + " fitted=" + (fitted ? "True" : "False") + ">";
}

// Every member the regressor and the binary classifier share after their own
// fit/predict members, in registration order, ending with the printed form.
template <class Engine, class PyClass>
void add_shared_binary_members(PyClass& cls, const char* class_name) {
  add_state_accessors_head<Engine>(cls);
  add_traces<Engine>(cls);
  add_geometry_accessors<Engine>(cls);
  cls.def("train_predictions",
          [](const Engine& e) { return Eigen::VectorXd(e.train_predictions); });
  add_geometry_queries<Engine>(cls);
  cls.def("feature_importances", [](const Engine& e) { return e.feature_importances(); });
  add_state_accessors_tail<Engine>(cls);
  cls.def("__repr__",
          [class_name](const Engine& e) { return fitted_repr(class_name, e.is_fitted); });
  add_pickling<Engine>(cls);
}

}  // namespace tessel::bindings
