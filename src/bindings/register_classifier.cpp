/*
 * Exposes the binary classifier engine to Python. Fitting trains a copy that replaces the engine's
 * state only on success, while predictions copy the query rows and run without the interpreter
 * lock. The raw-score converters turn scores a caller already holds, such as staged sums, into
 * probabilities or labels without walking the trees again.
 */
#include "bindings/estimator_accessors.hpp"
#include "bindings/register.hpp"

namespace tessel::bindings {

void register_classifier(py::module_& m) {
  using Engine = TesselClassifier;
  py::class_<Engine> cls(m, "CppTesselClassifier");
  cls.def(py::init<TesselConfig>(), py::arg("cfg") = TesselConfig())
      .def("fit", &fit_and_return_self<Engine>, py::arg("X"), py::arg("y"), py::kw_only(),
           py::arg("progress") = py::none(), py::arg("early_stopping") = false,
           py::arg("X_val") = py::none(), py::arg("y_val") = py::none(),
           py::arg("n_iter_no_change") = 10, py::arg("tol") = 1e-7,
           py::arg("sample_weight") = py::none(), py::arg("sample_weight_val") = py::none(),
           py::arg("n_jobs") = 1, "Fit the classifier. y must be float-encoded 0/1.")
      .def("predict", prediction<Engine>(&Engine::predict_labels), py::arg("X"), py::kw_only(),
           py::arg("n_jobs") = 1, "Hard class labels (0 or 1). Returns ndarray (n,) int.")
      .def("predict_proba", prediction<Engine>(&Engine::predict_proba), py::arg("X"), py::kw_only(),
           py::arg("n_jobs") = 1, "Class probabilities. Returns ndarray (n, 2) with [P(0), P(1)].");
  // Both converters ignore the engine argument and call the free functions that predict_proba and
  // predict_labels end in, so the answers agree. They read no fitted state and therefore take no
  // state lock.
  cls.def(
         "proba_from_raw",
         [](const Engine&, const Eigen::VectorXd& raw) { return binary_probabilities(raw); },
         py::arg("raw"), "predict_proba's answer for raw scores (n,).")
      .def(
          "labels_from_raw",
          [](const Engine&, const Eigen::VectorXd& raw) { return binary_labels(raw); },
          py::arg("raw"), "predict's answer for raw scores (n,).");
  // The printed form keeps this name as a bare pointer, so it must outlive the class; a string
  // literal does.
  add_shared_binary_members<Engine>(cls, "CppTesselClassifier");
  // Raw log-odds for the scikit-learn layer's decision_function; recovering them
  // from probabilities would lose precision on confident rows.
  m.def("_classifier_raw_scores", prediction<Engine>(&Engine::predict_raw), py::arg("model"),
        py::arg("X"), py::kw_only(), py::arg("n_jobs") = 1);
}

}  // namespace tessel::bindings
