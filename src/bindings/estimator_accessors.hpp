// Accessors shared by the estimator classes. Each returns a copy, so arrays
// handed to Python own their data and never alias the engine's state.
#pragma once

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "boosting/tessel_base.hpp"
#include "common/parallel_blocks.hpp"

namespace tessel::bindings {

namespace py = pybind11;

// Reports every round to the optional Python callable, and checks for a
// pending interrupt (Ctrl-C) between rounds. A Python exception raised by
// either is thrown through the engine, which stops the fit. Fits run without
// the interpreter lock: the report takes it for its own call only. The callable
// is held through a shared pointer, so copies of the reporter made without the
// lock never touch its reference count.
inline TesselBase::ProgressCallback progress_reporter(const py::object& callback_object) {
  auto held = std::make_shared<py::object>(callback_object);
  return [held](const TesselBase::FitProgress& p) {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    const py::object& callback = *held;
    if (callback.is_none()) return;
    // The watched loss comes as a keyword, and only when early stopping is on,
    // so callbacks written for the five positional values keep working.
    if (std::isnan(p.validation_loss)) {
      callback(p.trees_built, p.n_rounds, p.noise_modulation, p.training_rows, p.refit);
    } else {
      callback(p.trees_built, p.n_rounds, p.noise_modulation, p.training_rows, p.refit,
               py::arg("validation_loss") = p.validation_loss);
    }
  };
}

// The held-out rows of a fit: both or neither of X_val and Y_val, and their
// weights only with them.
inline EarlyStopping early_stopping_from(bool enabled, const std::optional<Eigen::MatrixXd>& X_val,
                                         const std::optional<Eigen::MatrixXd>& Y_val,
                                         int32_t n_iter_no_change, double tol,
                                         const std::optional<Eigen::VectorXd>& weights_val) {
  if (X_val.has_value() != Y_val.has_value()) {
    throw std::invalid_argument("X_val and y_val must be given together");
  }
  if (weights_val && !X_val) {
    throw std::invalid_argument("sample_weight_val is given without X_val and y_val");
  }
  if (X_val && !enabled) {
    throw std::invalid_argument("X_val and y_val are given but early_stopping is False");
  }
  EarlyStopping s;
  s.enabled = enabled;
  if (X_val) {
    s.X = *X_val;
    s.Y = *Y_val;
  }
  if (weights_val) s.weights = *weights_val;
  s.n_iter_no_change = n_iter_no_change;
  s.tol = tol;
  return s;
}

// Thread count of a call; the estimators resolve None and negative counts.
inline int thread_count(int n_jobs) {
  if (n_jobs < 1) throw std::invalid_argument("n_jobs must be >= 1, got " + std::to_string(n_jobs));
  return n_jobs;
}

// Runs a query of the fitted state without the interpreter lock, so other
// Python threads run meanwhile; the state lock keeps a concurrent fit of the
// same object from replacing the state under it.
template <class Engine, class Query>
auto query_without_gil(const Engine& engine, Query&& query) {
  py::gil_scoped_release nogil;
  std::shared_lock<std::shared_mutex> lock(engine.state_lock.mutex);
  return query();
}

// Query rows read in place, however NumPy lays them out: C or Fortran order, a
// view with negative, zero or unaligned strides. Strides are in bytes from row 0,
// column 0, as NumPy keeps them (a view need not step by whole doubles).
struct QueryRows {
  const unsigned char* data = nullptr;
  Eigen::Index rows = 0;
  Eigen::Index cols = 0;
  Eigen::Index row_stride = 0;
  Eigen::Index col_stride = 0;
};

}  // namespace tessel::bindings

namespace pybind11::detail {

// Takes a float64 array of one or two dimensions as it is, strides and all (a
// 1-D array is one column, as Eigen's own caster reads it); converts anything
// else to one first, with the interpreter lock held. Eigen's reference refuses
// negative strides and rounds strides to whole doubles, which reads the wrong
// values of a view that does not step by them.
template <>
struct type_caster<tessel::bindings::QueryRows> {
  PYBIND11_TYPE_CASTER(tessel::bindings::QueryRows,
                       io_name("numpy.typing.ArrayLike", "numpy.typing.NDArray[numpy.float64]"));

  bool load(handle src, bool convert) {
    using Float64Array = array_t<double, array::forcecast>;
    if (!convert && !isinstance<Float64Array>(src)) return false;
    Float64Array rows = Float64Array::ensure(src);
    if (!rows || rows.ndim() < 1 || rows.ndim() > 2) return false;
    const bool matrix = rows.ndim() == 2;
    value.data = reinterpret_cast<const unsigned char*>(rows.data());
    value.rows = rows.shape(0);
    value.cols = matrix ? rows.shape(1) : 1;
    value.row_stride = rows.strides(0);
    value.col_stride = matrix ? rows.strides(1) : 0;
    held_ = std::move(rows);  // keeps a converted copy alive through the call
    return true;
  }

 private:
  object held_;
};

}  // namespace pybind11::detail

namespace tessel::bindings {

// The engine's column-major copy of the query rows: the one copy a query makes,
// by blocks of rows on the call's threads, since a copy of a large X on one
// thread was the serial part that kept a parallel prediction from scaling.
// Values are copied byte-wise: loading a misaligned double is undefined, and
// NumPy arrays need not be aligned (Dask hands rows over in unaligned frames).
inline Eigen::MatrixXd column_major(const QueryRows& X, int threads) {
  constexpr Eigen::Index kRowsPerBlock = 8192;
  // Rows copied column by column within a tile small enough to stay in cache,
  // so that C-ordered rows are read from memory once.
  constexpr Eigen::Index kRowsPerTile = 64;
  constexpr Eigen::Index kBytes = sizeof(double);
  Eigen::MatrixXd copy(X.rows, X.cols);
  zelm::parallel_blocks(X.rows, X.rows, kRowsPerBlock, threads, [&](int, long first, long count) {
    const Eigen::Index end = first + count;
    if (X.row_stride == kBytes) {  // Fortran-ordered columns: one block copy each
      for (Eigen::Index j = 0; j < X.cols && end > first; ++j) {
        std::memcpy(&copy(first, j), X.data + j * X.col_stride + first * kBytes,
                    static_cast<std::size_t>((end - first) * kBytes));
      }
      return;
    }
    for (Eigen::Index tile = first; tile < end; tile += kRowsPerTile) {
      const Eigen::Index tile_end = std::min(end, tile + kRowsPerTile);
      for (Eigen::Index j = 0; j < X.cols; ++j) {
        const unsigned char* const column = X.data + j * X.col_stride;
        for (Eigen::Index i = tile; i < tile_end; ++i) {
          std::memcpy(&copy(i, j), column + i * X.row_stride, sizeof(double));
        }
      }
    }
  });
  return copy;
}

// The binding of a prediction member (X, threads) of Engine: it takes the rows
// as NumPy holds them and n_jobs, and runs without the interpreter lock.
template <class Engine, class Member>
auto prediction(Member member) {
  return [member](const Engine& e, const QueryRows& X, int n_jobs) {
    const int threads = thread_count(n_jobs);
    return query_without_gil(e, [&] { return (e.*member)(column_major(X, threads), threads); });
  };
}

// Trains a copy, without the interpreter lock, and keeps it only when the fit
// completes, so a failed or interrupted fit leaves the estimator exactly as it
// was. The copy replaces the state once no query reads it; the interpreter lock
// is held again by then, so accessors never see a half-replaced state.
template <class Engine, class Fit>
void fit_transactionally(Engine& engine, const py::object& callback, int n_jobs, Fit&& fit) {
  Engine trial = engine;
  trial.progress = progress_reporter(callback);
  trial.n_threads = thread_count(n_jobs);
  {
    py::gil_scoped_release nogil;
    fit(trial);
  }
  trial.progress = nullptr;
  trial.n_threads = 1;
  std::unique_lock<std::shared_mutex> lock(engine.state_lock.mutex, std::defer_lock);
  {
    py::gil_scoped_release nogil;  // a running query finishes without it
    lock.lock();
  }
  engine = std::move(trial);
}

template <class Engine>
py::object fit_and_return_self(py::object self, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                               const py::object& progress, bool early_stopping,
                               const std::optional<Eigen::MatrixXd>& X_val,
                               const std::optional<Eigen::VectorXd>& y_val,
                               int32_t n_iter_no_change, double tol,
                               const std::optional<Eigen::VectorXd>& sample_weight,
                               const std::optional<Eigen::VectorXd>& sample_weight_val,
                               int n_jobs) {
  std::optional<Eigen::MatrixXd> Y_val;
  if (y_val) Y_val.emplace(*y_val);
  const EarlyStopping stopping =
      early_stopping_from(early_stopping, X_val, Y_val, n_iter_no_change, tol, sample_weight_val);
  const Eigen::VectorXd w = sample_weight.value_or(Eigen::VectorXd());
  fit_transactionally(self.cast<Engine&>(), progress, n_jobs,
                      [&](Engine& trial) { trial.fit_boosting(X, y, stopping, w); });
  return self;
}

// Early-stopping state and the round-by-round access staged predictions use.
template <class Engine, class PyClass>
void add_staged_members(PyClass& cls) {
  cls.def("n_iter", [](const Engine& e) { return e.rounds_kept(); })
      .def("train_score",
           [](const Engine& e) {
             e.require_training_data("train_score");
             return e.train_score;
           })
      .def("validation_score",
           [](const Engine& e) {
             e.require_training_data("validation_score");
             return e.validation_score;
           })
      .def("start_scores", [](const Engine& e) { return Eigen::RowVectorXd(e.start_scores()); })
      // scores must be a writable, Fortran-ordered float64 array of shape (n, outputs).
      // Staged predictions call this once per round: other Python threads run meanwhile.
      .def(
          "add_round_outputs",
          [](const Engine& e, const QueryRows& X, int r, Eigen::Ref<Eigen::MatrixXd> scores) {
            query_without_gil(e, [&] { e.add_round_outputs(column_major(X, 1), r, scores); });
          },
          py::arg("X"), py::arg("round"), py::arg("scores").noconvert());
}

// State accessors common to every estimator, in their registration order.
template <class Engine, class PyClass>
void add_state_accessors_head(PyClass& cls) {
  cls.def(
         "set_constraints",
         [](Engine& e, const std::vector<int>& monotonic,
            const std::vector<std::vector<int>>& interaction) {
           auto c = std::make_shared<zelm::TreeConstraints>();
           for (const int m : monotonic) {
             if (m < -1 || m > 1) {
               throw std::invalid_argument("monotonic_cst must hold -1, 0 or 1; got " +
                                           std::to_string(m));
             }
             c->monotonic.push_back(static_cast<int8_t>(m));
           }
           c->interaction_groups = interaction;
           e.tree_constraints = std::move(c);
         },
         py::arg("monotonic_cst"), py::arg("interaction_cst"),
         "Constraints of the trees of the next fits: -1/0/1 per column (empty: none) and "
         "groups of columns that may interact (empty: any).")
      .def(
          "set_scorer",
          [](Engine& e, const py::object& scorer) {
            if (scorer.is_none()) {
              e.stopping_scorer = nullptr;
              return;
            }
            // Held as the progress callable is: fits copy it without the lock.
            auto held = std::make_shared<py::object>(scorer);
            e.stopping_scorer = [held](bool validation, const Eigen::MatrixXd& scores) {
              py::gil_scoped_acquire gil;
              return (*held)(validation, scores).cast<double>();
            };
          },
          py::arg("scorer"),
          "What early stopping of the next fits watches: scorer(validation, raw_scores) -> "
          "float, higher is better; None: the loss.")
      .def("is_fitted", [](const Engine& e) { return e.is_fitted; })
      .def("convergence_round", [](const Engine& e) { return e.convergence_round; })
      .def("last_noise_modulation", [](const Engine& e) { return e.last_noise_modulation; });
}

// The training state's accessors refuse on a model loaded without it (see
// TesselBase::has_training_data) rather than answer with empty arrays.
template <class Engine, class PyClass>
void add_traces(PyClass& cls) {
  cls.def(
         "rho_trace",
         [](const Engine& e) {
           e.require_training_data("rho_trace");
           return e.rho_trace;
         },
         "Per-refit |\u03c1(geom, residuals)| trace. Empty if adaptive_y_weight=False.")
      .def(
          "yw_eff_trace",
          [](const Engine& e) {
            e.require_training_data("yw_eff_trace");
            return e.yw_eff_trace;
          },
          "Per-refit effective y_weight trace (= y_weight * |\u03c1|).");
}

template <class Engine, class PyClass>
void add_geometry_accessors(PyClass& cls) {
  cls.def("X_z",
          [](const Engine& e) {
            e.require_training_data("X_z");
            return Eigen::MatrixXd(e.X_z);
          })
      .def("partition_ids", [](const Engine& e) {
        e.require_training_data("partition_ids");
        return Eigen::VectorXi(e.partition_ids);
      });
}

template <class Engine, class PyClass>
void add_geometry_queries(PyClass& cls) {
  // Positional only: the argument has no keyword name.
  cls.def("to_z",
          [](const Engine& e, const QueryRows& X) {
            return query_without_gil(e, [&] { return e.to_z(column_major(X, 1)); });
          })
      .def("apply", [](const Engine& e, const QueryRows& X) {
        return query_without_gil(e, [&] { return e.apply(column_major(X, 1)); });
      });
}

// The trees of output k as arrays, one dict per tree in round order, for
// explainers that read a model as its arrays: per node its children (-1 at a
// leaf), the child a missing value takes, the column and threshold it splits on
// (x <= threshold goes left), its value scaled by the tree's learning rate (0 at
// a split), its training cover and its split gain (0 at a leaf).
template <class Engine>
py::list tree_arrays(const Engine& e, int k) {
  if (k < 0 || k >= e.outputs()) {
    throw std::out_of_range("output " + std::to_string(k) + " of " + std::to_string(e.outputs()));
  }
  py::list trees;
  for (const TesselBase::WeakLearner& learner : e.output_trees_of(k)) {
    const std::vector<zelm::TreeNode>& nodes = learner.tree.nodes;
    const auto n = static_cast<Eigen::Index>(nodes.size());
    Eigen::VectorXi left(n), right(n), missing(n), feature(n);
    Eigen::VectorXd threshold(n), value(n), cover(n), gain(n);
    for (Eigen::Index i = 0; i < n; ++i) {
      const zelm::TreeNode& node = nodes[static_cast<std::size_t>(i)];
      left[i] = node.is_leaf ? -1 : node.left;
      right[i] = node.is_leaf ? -1 : node.right;
      missing[i] = node.is_leaf ? -1 : (node.missing_left ? node.left : node.right);
      feature[i] = node.is_leaf ? -1 : node.feature;
      threshold[i] = node.is_leaf ? 0.0 : node.threshold;
      value[i] = node.is_leaf ? learner.learning_rate * node.value : 0.0;
      cover[i] = node.cover;
      gain[i] = node.gain;
    }
    py::dict tree;
    tree["children_left"] = left;
    tree["children_right"] = right;
    tree["children_default"] = missing;
    tree["features"] = feature;
    tree["thresholds"] = threshold;
    tree["values"] = value;
    tree["node_sample_weight"] = cover;
    tree["split_gain"] = gain;
    trees.append(tree);
  }
  return trees;
}

// feature_importances, of the model's own importance_type unless one is given;
// then contributions, a query of the same layout for every engine.
template <class Engine, class PyClass, class Importances>
void add_importances(PyClass& cls, Importances importances) {
  cls.def("feature_importances", importances, py::arg("importance_type") = py::none(),
          "Each column's share of the gains or splits of every tree (importance_type: "
          "\"gain\" or \"split\"; None: the model's own).")
      .def("contributions", prediction<Engine>(&Engine::contributions), py::arg("X"), py::kw_only(),
           py::arg("n_jobs") = 1,
           "SHAP contributions of every column to every raw score, then the expected raw "
           "score, per output: ndarray (n, outputs * (d + 1)).")
      .def("tree_arrays", &tree_arrays<Engine>, py::arg("output") = 0,
           "The trees of one output as arrays: one dict per tree.");
}

// A categorical column as Python sees it: (column, kind of label, labels).
using CategoricalColumn = std::tuple<int32_t, int, std::vector<std::string>>;

template <class Engine, class PyClass>
void add_state_accessors_tail(PyClass& cls) {
  cls.def("init_noise_modulation", [](const Engine& e) { return e.init_noise_modulation; })
      .def("n_train", [](const Engine& e) { return e.n_train; })
      .def("n_init_reduced", [](const Engine& e) { return e.n_init_reduced; })
      .def("has_training_data", [](const Engine& e) { return e.has_training_data; })
      .def(
          "set_categorical_features",
          [](Engine& e, const std::vector<CategoricalColumn>& columns) {
            std::vector<CategoricalFeature> features;
            for (const auto& [column, kind, labels] : columns) {
              if (kind < 0 || kind > static_cast<int>(CategoryKind::Boolean)) {
                throw std::invalid_argument("unknown kind of category label " +
                                            std::to_string(kind));
              }
              features.push_back({column, static_cast<CategoryKind>(kind), labels});
            }
            check_categorical_features(features);
            e.categorical_features = std::move(features);
          },
          py::arg("columns"),
          "Declare the columns that hold category codes before fit: (column, kind, labels) "
          "each, code c standing for labels[c]; kind 0 text, 1 integer, 2 float, 3 bool.")
      .def("categorical_features", [](const Engine& e) {
        std::vector<CategoricalColumn> columns;
        for (const CategoricalFeature& f : e.categorical_features) {
          columns.emplace_back(f.column, static_cast<int>(f.kind), f.labels);
        }
        return columns;
      });
}

// One tree as a table of its nodes, one array per field, for model dumps.
inline py::dict node_table(const zelm::PartitionTree& tree) {
  const auto n = static_cast<Eigen::Index>(tree.nodes.size());
  Eigen::VectorXi feature(n), left(n), right(n), leaf_id(n);
  Eigen::VectorXd threshold(n), value(n);
  Eigen::Matrix<bool, Eigen::Dynamic, 1> is_leaf(n), missing_left(n);
  // Per node the category codes its split sends left (empty for a threshold).
  py::list left_categories;
  for (Eigen::Index i = 0; i < n; ++i) {
    const zelm::TreeNode& node = tree.nodes[static_cast<std::size_t>(i)];
    feature[i] = node.feature;
    threshold[i] = node.threshold;
    left[i] = node.left;
    right[i] = node.right;
    is_leaf[i] = node.is_leaf;
    leaf_id[i] = node.leaf_id;
    value[i] = node.value;
    missing_left[i] = node.missing_left;
    std::vector<int> codes;
    for (std::size_t c = 0; c < 32 * node.left_categories.size(); ++c) {
      if ((node.left_categories[c >> 5] >> (c & 31)) & 1u) codes.push_back(static_cast<int>(c));
    }
    left_categories.append(py::cast(codes));
  }
  py::dict table;
  table["feature"] = feature;
  table["threshold"] = threshold;
  table["missing_left"] = missing_left;
  table["left"] = left;
  table["right"] = right;
  table["is_leaf"] = is_leaf;
  table["leaf_id"] = leaf_id;
  table["value"] = value;
  table["left_categories"] = left_categories;
  table["n_leaves"] = tree.n_leaves;
  return table;
}

// The trees of every output, (learning rate, node table) per round, and the kept
// geometry model's whitening and partition tree (None without one): what a model
// dump shows.
template <class Engine, class PyClass>
void add_model_tables(PyClass& cls) {
  cls.def("_tree_tables",
          [](const Engine& e) {
            std::vector<const std::vector<TesselBase::WeakLearner>*> outputs;
            if constexpr (std::is_same_v<Engine, TesselMulticlassClassifier>) {
              for (const auto& list : e.class_trees) outputs.push_back(&list);
            } else {
              outputs.push_back(&e.trees);
            }
            py::list per_output;
            for (const auto* list : outputs) {
              py::list rounds;
              for (const TesselBase::WeakLearner& l : *list) {
                rounds.append(py::make_tuple(l.learning_rate, node_table(l.tree)));
              }
              per_output.append(rounds);
            }
            return per_output;
          })
      .def("_geometry_table", [](const Engine& e) -> py::object {
        if (!e.geometry || !e.geometry->fitted) return py::none();
        const zelm::Zelm& g = *e.geometry;
        py::dict table;
        table["mean"] = Eigen::VectorXd(g.whitener.mean);
        table["scale"] = Eigen::VectorXd(g.whitener.scale);
        table["medians"] = Eigen::VectorXd(g.medians);
        table["tree"] = node_table(g.tree);
        return table;
      });
}

// Pickling goes through the engine's own binary format; loading validates the
// payload completely before the new object exists. A copy in the process keeps
// everything, the training state included, as the engine it copies.
template <class Engine, class PyClass>
void add_pickling(PyClass& cls) {
  cls.def(py::pickle([](const Engine& e) { return py::bytes(save_model(e)); },
                     [](const py::bytes& state) {
                       auto e = std::make_unique<Engine>();
                       load_model(std::string_view(state), *e);
                       return e;
                     }));
  cls.def("__copy__",
          [](const Engine& e) { return query_without_gil(e, [&] { return Engine(e); }); })
      .def(
          "__deepcopy__",
          [](const Engine& e, const py::object& /*memo*/) {
            return query_without_gil(e, [&] { return Engine(e); });
          },
          py::arg("memo"));
  add_model_tables<Engine>(cls);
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
  cls.def("train_predictions", [](const Engine& e) {
    e.require_training_data("train_predictions");
    return Eigen::VectorXd(e.train_predictions);
  });
  add_geometry_queries<Engine>(cls);
  add_importances<Engine>(cls, [](const Engine& e, const std::optional<std::string>& type) {
    return type ? e.feature_importances(*type) : e.feature_importances();
  });
  add_state_accessors_tail<Engine>(cls);
  add_staged_members<Engine>(cls);
  cls.def("__repr__",
          [class_name](const Engine& e) { return fitted_repr(class_name, e.is_fitted); });
  add_pickling<Engine>(cls);
}

}  // namespace tessel::bindings
