/*
 * Exposes the regression engine to Python as CppTesselRegressor: construction from a config,
 * fitting, prediction and target checks, with the remaining members added by a shared helper.
 */
#include "bindings/estimator_accessors.hpp"
#include "bindings/register.hpp"

namespace tessel::bindings {

void register_regressor(py::module_& m) {
  using Engine = TesselRegressor;
  py::class_<Engine> cls(m, "CppTesselRegressor");
  // pybind11 converts the default TesselConfig() to a Python object while this line runs, so
  // register_config must already have registered that type on the module.
  cls.def(py::init<TesselConfig>(), py::arg("cfg") = TesselConfig())
      .def("fit", &fit_and_return_self<Engine>, py::arg("X"), py::arg("y"), py::kw_only(),
           py::arg("progress") = py::none(), py::arg("early_stopping") = false,
           py::arg("X_val") = py::none(), py::arg("y_val") = py::none(),
           py::arg("n_iter_no_change") = 10, py::arg("tol") = 1e-7,
           py::arg("sample_weight") = py::none(), py::arg("sample_weight_val") = py::none(),
           py::arg("n_jobs") = 1, "Fit the regressor. X: (n, d) float64, y: (n,) float64")
      .def("predict", prediction<Engine>(&Engine::predict), py::arg("X"), py::kw_only(),
           py::arg("n_jobs") = 1, "Predict continuous values. Returns ndarray (n,).")
      .def("means_of", &Engine::means_of, py::arg("raw"),
           "The means that raw scores stand for under the model's loss.")
      .def(
          "check_targets",
          [](const Engine& e, const Eigen::VectorXd& y, const std::string& name) {
            // The loss takes targets as a matrix with one column per output, so the vector is
            // copied into an n-by-1 matrix first.
            const Eigen::MatrixXd Y = y;
            e.loss()->check_targets(Y, name.c_str());
          },
          py::arg("y"), py::arg("name") = "y",
          "Raises ValueError when a target lies outside the domain of the loss.");
  // Works on the same class object, so these members join the ones defined above.
  add_shared_binary_members<Engine>(cls, "CppTesselRegressor");
}

}  // namespace tessel::bindings
