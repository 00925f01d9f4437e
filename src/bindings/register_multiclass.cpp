/*
 * Exposes the multiclass engine to Python, with targets and scores held as matrices of one column
 * per class. A fit checks the validation arguments, trains a copy through the shared transactional
 * helper and hands back the same Python object. Predictions and most accessors come from the
 * templates the other estimators use; the fit, the printed form and the matrix-valued members are
 * defined here.
 */
#include <string>

#include "bindings/estimator_accessors.hpp"
#include "bindings/register.hpp"

namespace tessel::bindings {

namespace {

// Unlike fit_and_return_self, the targets are already matrices, so Y_val goes to the
// early-stopping check without conversion from a vector. The class weights pass to the engine as
// given.
py::object fit_multiclass(py::object self, const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y,
                          const Eigen::VectorXd& class_weights, const py::object& progress,
                          bool early_stopping, const std::optional<Eigen::MatrixXd>& X_val,
                          const std::optional<Eigen::MatrixXd>& Y_val, int32_t n_iter_no_change,
                          double tol, const std::optional<Eigen::VectorXd>& sample_weight,
                          const std::optional<Eigen::VectorXd>& sample_weight_val, int n_jobs) {
  // Built before the engine is copied, so mismatched validation arguments, such as X_val without
  // Y_val, raise before any training starts.
  const EarlyStopping stopping =
      early_stopping_from(early_stopping, X_val, Y_val, n_iter_no_change, tol, sample_weight_val);
  // Absent weights become a zero-length vector, which is how the engine is told that none were
  // given.
  const Eigen::VectorXd w = sample_weight.value_or(Eigen::VectorXd());
  // Capturing by reference is sound because the helper runs the lambda before it returns, while
  // the arguments and locals here are still alive.
  fit_transactionally(
      self.cast<TesselMulticlassClassifier&>(), progress, n_jobs,
      [&](TesselMulticlassClassifier& trial) { trial.fit(X, Y, class_weights, stopping, w); });
  return self;
}

// A fitted three-class model prints as <CppTesselMulticlassClassifier fitted=True K=3>.
std::string multiclass_repr(const TesselMulticlassClassifier& e) {
  return std::string("<CppTesselMulticlassClassifier fitted=") + (e.is_fitted ? "True" : "False") +
         " K=" + std::to_string(e.n_classes) + ">";
}

}  // namespace

void register_multiclass(py::module_& m) {
  using Engine = TesselMulticlassClassifier;
  py::class_<Engine> cls(m, "CppTesselMulticlassClassifier");
  cls.def(py::init<TesselConfig>(), py::arg("cfg") = TesselConfig())
      .def("fit", &fit_multiclass, py::arg("X"), py::arg("Y"), py::arg("class_weights"),
           py::kw_only(), py::arg("progress") = py::none(), py::arg("early_stopping") = false,
           py::arg("X_val") = py::none(), py::arg("Y_val") = py::none(),
           py::arg("n_iter_no_change") = 10, py::arg("tol") = 1e-7,
           py::arg("sample_weight") = py::none(), py::arg("sample_weight_val") = py::none(),
           py::arg("n_jobs") = 1,
           "Fit multiclass classifier. Y: (n, K) one-hot, class_weights: (K,).")
      .def("predict", prediction<Engine>(&Engine::predict_multi), py::arg("X"), py::kw_only(),
           py::arg("n_jobs") = 1, "Argmax class labels. Returns ndarray (n,) int.")
      .def("predict_proba", prediction<Engine>(&Engine::predict_proba_multi), py::arg("X"),
           py::kw_only(), py::arg("n_jobs") = 1, "Softmax probabilities. Returns ndarray (n, K).")
      .def("predict_raw", prediction<Engine>(&Engine::predict_raw_multi), py::arg("X"),
           py::kw_only(), py::arg("n_jobs") = 1, "Raw logits. Returns ndarray (n, K).")
      .def(
          "proba_from_raw",
          [](const Engine&, const Eigen::MatrixXd& raw) { return softmax_rows(raw); },
          py::arg("raw"), "predict_proba's answer for raw scores (n, K).")
      .def(
          "labels_from_raw",
          [](const Engine&, const Eigen::MatrixXd& raw) { return argmax_rows(softmax_rows(raw)); },
          py::arg("raw"), "predict's answer for raw scores (n, K).");
  // The shared groups are added one by one, not through add_shared_binary_members, because this
  // engine has its own importance methods, training predictions and printed form. The traces are
  // not registered for this class.
  add_state_accessors_head<Engine>(cls);
  cls.def("n_classes", [](const Engine& e) { return e.n_classes; });
  add_geometry_accessors<Engine>(cls);
  add_geometry_queries<Engine>(cls);
  add_importances<Engine>(cls, [](const Engine& e, const std::optional<std::string>& type) {
    return type ? e.feature_importances_multi(*type) : e.feature_importances_multi();
  });
  cls.def("train_predictions_multi",
          [](const Engine& e) { return Eigen::MatrixXd(e.train_predictions_multi); });
  add_state_accessors_tail<Engine>(cls);
  add_staged_members<Engine>(cls);
  cls.def("__repr__", &multiclass_repr);
  add_pickling<Engine>(cls);
}

}  // namespace tessel::bindings
