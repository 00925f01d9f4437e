// The steps of a fit over rows held apart in blocks (tessel.dask): the driver
// and the blocks call these with the engine they share by pickle.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "bindings/register.hpp"
#include "boosting/tessel_base.hpp"

namespace py = pybind11;

namespace tessel::bindings {

namespace {

using Codes = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;
// Aligned too: an array unpickled from a byte stream may start at any byte, and numpy
// then hands over an aligned copy rather than the array as it is.
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast |
                                        py::detail::npy_api::NPY_ARRAY_ALIGNED_>;

// Views the array's own memory without copying it, so the map is valid only while codes is alive.
// The c_style flag of Codes guarantees contiguous rows, which is why a pointer and two extents are
// enough to describe it.
Eigen::Map<const zelm::BinnedMatrix> codes_of(const Codes& codes) {
  if (codes.ndim() != 2) throw std::invalid_argument("codes must be a 2-dimensional array");
  return {codes.data(), codes.shape(0), codes.shape(1)};
}

// A null pointer stands for values that were not given. Otherwise the pointer borrows from the
// array inside values, which must outlive its use. The length is checked here because a bare
// pointer carries none; an (n, 1) array is refused as well, since only one dimension is accepted.
const double* optional_rows(const std::optional<Doubles>& values, Eigen::Index n,
                            const char* name) {
  if (!values) return nullptr;
  if (values->ndim() != 1 || values->shape(0) != n) {
    throw std::invalid_argument(std::string(name) + " must hold one value per row");
  }
  return values->data();
}

// A missing key is reported by name as an invalid argument. A value of the wrong type makes the
// cast throw instead, and the result is a copy independent of the dict.
template <class T>
T field(const py::dict& tree, const char* name) {
  if (!tree.contains(name)) throw std::invalid_argument(std::string("a tree lacks ") + name);
  return tree[name].cast<T>();
}

// Rebuilds a tree's nodes from parallel arrays, one entry per node. There is no array of right
// children or leaf flags: a negative left marks a leaf, and a right child always sits directly
// after its left sibling. So left = [1, -1, -1] gives a root with children 1 and 2, both leaves.
std::vector<zelm::TreeNode> nodes_of(const py::dict& tree) {
  const auto feature = field<std::vector<int32_t>>(tree, "feature");
  const auto threshold = field<std::vector<double>>(tree, "threshold");
  const auto left = field<std::vector<int32_t>>(tree, "left");
  const auto leaf_id = field<std::vector<int32_t>>(tree, "leaf_id");
  const auto value = field<std::vector<double>>(tree, "value");
  const auto missing_left = field<std::vector<bool>>(tree, "missing_left");
  const auto cover = field<std::vector<double>>(tree, "cover");
  const auto gain = field<std::vector<double>>(tree, "gain");
  const std::size_t n = feature.size();
  // The loop below indexes every array by the same i, so all lengths must equal that of feature
  // before any node is read.
  for (const std::size_t size : {threshold.size(), left.size(), leaf_id.size(), value.size(),
                                 missing_left.size(), cover.size(), gain.size()}) {
    if (size != n) throw std::invalid_argument("a tree's node fields differ in length");
  }
  std::vector<zelm::TreeNode> nodes(n);
  for (std::size_t i = 0; i < n; ++i) {
    zelm::TreeNode& node = nodes[i];
    // Leaf or split is decided first, because the fields that follow depend on it. Those without
    // meaning for the node's kind get a neutral value (-1, 0 or false), whatever the dict held
    // there; only cover is taken as given for both kinds.
    node.is_leaf = left[i] < 0;
    node.feature = node.is_leaf ? -1 : feature[i];
    node.threshold = node.is_leaf ? 0.0 : threshold[i];
    node.left = node.is_leaf ? -1 : left[i];
    node.right = node.is_leaf ? -1 : left[i] + 1;
    node.leaf_id = node.is_leaf ? leaf_id[i] : -1;
    node.value = node.is_leaf ? value[i] : 0.0;
    node.missing_left = !node.is_leaf && missing_left[i];
    node.cover = cover[i];
    node.gain = node.is_leaf ? 0.0 : gain[i];
  }
  return nodes;
}

// Called once per engine class with the same Python names, so pybind11 keeps the versions as
// overloads and picks one by the type of the engine argument. Only the starting and finishing
// steps take the engine by mutable reference and can change the caller's object; the steps between
// them read it as const.
template <class Engine>
void register_engine_steps(py::module_& m) {
  m.def(
      "_start_block_fit",
      [](Engine& e, const Eigen::MatrixXd& X_sample, const std::optional<Eigen::VectorXd>& w,
         int32_t n_train, double row_weight_unit) {
        start_block_fit(e, X_sample, w.value_or(Eigen::VectorXd()), n_train, row_weight_unit);
      },
      py::arg("engine"), py::arg("X_sample"), py::arg("w_sample"), py::arg("n_train"),
      py::arg("row_weight_unit"));
  m.def(
      "_block_gradients",
      [](const Engine& e, const Eigen::VectorXd& y, const Eigen::VectorXd& raw,
         const std::optional<Eigen::VectorXd>& w) -> py::tuple {
        BlockGradients g = block_gradients(e, y, raw, w.value_or(Eigen::VectorXd()));
        // An empty hessian vector becomes None, the form _block_histograms accepts for absent
        // hessians. The casts copy, so the returned arrays outlive g.
        py::object h = g.hessians.size() > 0 ? py::cast(g.hessians) : py::none();
        return py::make_tuple(py::cast(g.gradients), h);
      },
      py::arg("engine"), py::arg("y"), py::arg("raw"), py::arg("w"));
  m.def(
      "_block_start_score",
      [](const Engine& e, const Eigen::VectorXd& y, const Eigen::VectorXd& w) {
        // The loss takes targets as a matrix, so y becomes its single column, and [0] picks the
        // one start score that results.
        const Eigen::MatrixXd Y = y;
        return e.loss()->start_scores(Y, w)[0];
      },
      py::arg("engine"), py::arg("y"), py::arg("w"),
      "The loss's start score of rows y weighted by w.");
  m.def(
      "_block_mean_loss",
      [](const Engine& e, const Eigen::VectorXd& y, const Eigen::VectorXd& raw,
         const std::optional<Eigen::VectorXd>& w) {
        const Eigen::MatrixXd Y = y;
        const Eigen::MatrixXd S = raw;
        return e.loss()->mean_loss(Y, S, w.value_or(Eigen::VectorXd()));
      },
      py::arg("engine"), py::arg("y"), py::arg("raw"), py::arg("w"));
  m.def(
      "_block_fit_traits",
      [](const Engine& e) {
        py::dict out;
        out["newton"] = takes_newton_steps(e);
        out["keeps_tree_leaves"] = keeps_tree_leaves(e);
        // _split_of_histograms computes the slot count by this same call, so histograms must be
        // built with this value to be accepted there.
        out["slots"] = zelm::block_slots(e.config.n_bins, e.bin_edges);
        std::vector<int> cuts;
        for (const Eigen::VectorXd& c : e.bin_edges) cuts.push_back(static_cast<int>(c.size()));
        out["cuts"] = cuts;
        out["edges"] = e.bin_edges;
        return out;
      },
      py::arg("engine"));
  m.def(
      "_split_of_histograms",
      [](const Engine& e, const Doubles& histograms, const std::vector<double>& totals, int node,
         int depth, int round) -> py::object {
        const std::size_t positions = e.bin_edges.size();
        const int slots = zelm::block_slots(e.config.n_bins, e.bin_edges);
        // Only the total size is compared, since the data is read through a bare pointer: 3
        // positions with 10 slots need 3 * 10 * 4 = 120 values, in any shape. Widening positions
        // to ssize_t first keeps the product out of int arithmetic.
        if (histograms.size() != static_cast<py::ssize_t>(positions) * slots * 4 ||
            totals.size() != 4) {
          throw std::invalid_argument("histograms or totals of the wrong shape");
        }
        zelm::NodeTotals t;
        // The row count travels as a double beside the other totals, which is exact up to 2^53.
        t.n = static_cast<int64_t>(totals[0]);
        t.weight = totals[1];
        t.sum = totals[2];
        t.hessian = totals[3];
        const zelm::TreeConfig config = e.tree_config(round);
        const zelm::SplitResult s = zelm::split_of_slots(
            histograms.data(), positions, slots, t, e.feature_indices, e.bin_edges,
            zelm::split_rules(config), zelm::node_seed(node, depth, config.random_state));
        // None tells the caller that the node has no split to make.
        if (!s.found) return py::none();
        py::dict out;
        out["feature"] = s.feature;
        out["bin"] = s.bin;
        out["threshold"] = s.threshold;
        out["missing_left"] = s.missing_left;
        out["gain"] = s.gain;
        return out;
      },
      py::arg("engine"), py::arg("histograms"), py::arg("totals"), py::arg("node"),
      py::arg("depth"), py::arg("round"));
  m.def(
      "_tree_settings",
      [](const Engine& e, int round) {
        const zelm::TreeConfig c = e.tree_config(round);
        py::dict out;
        out["max_leaves"] = c.max_leaves;
        out["min_samples_leaf"] = c.min_samples_leaf;
        out["max_depth"] = c.max_depth;
        out["l2_regularization"] = c.l2_regularization;
        out["min_hessian_in_leaf"] = c.min_hessian_in_leaf;
        // Read from the engine's own config, unlike the other settings, which come from the config
        // of the given round.
        out["learning_rate"] = e.config.learning_rate;
        return out;
      },
      py::arg("engine"), py::arg("round"));
  m.def(
      "_finish_block_fit",
      [](Engine& e, double start_score, const std::vector<py::dict>& trees,
         const Eigen::MatrixXd& X_sample, const Eigen::VectorXd& y_sample,
         const std::optional<Eigen::VectorXd>& w_sample, std::vector<double> train_score,
         std::vector<double> validation_score) {
        std::vector<std::vector<zelm::TreeNode>> nodes;
        nodes.reserve(trees.size());
        // Every tree is converted before the engine is touched, so a malformed dict throws while
        // the engine is still unchanged.
        for (const py::dict& tree : trees) nodes.push_back(nodes_of(tree));
        finish_block_fit(e, start_score, std::move(nodes), X_sample, y_sample,
                         w_sample.value_or(Eigen::VectorXd()), std::move(train_score),
                         std::move(validation_score));
      },
      py::arg("engine"), py::arg("start_score"), py::arg("trees"), py::arg("X_sample"),
      py::arg("y_sample"), py::arg("w_sample"), py::arg("train_score") = std::vector<double>(),
      py::arg("validation_score") = std::vector<double>());
}

}  // namespace

// The steps that need no engine are registered here directly: they take the cuts, or the codes and
// gradients, as plain arguments.
void register_block_fit(py::module_& m) {
  m.def(
      "_block_codes",
      [](const std::vector<Eigen::VectorXd>& edges, const Eigen::MatrixXd& X) {
        const zelm::BinnedMatrix codes = block_codes(edges, X);
        py::array_t<uint8_t> out({codes.rows(), codes.cols()});
        // A flat copy keeps each code in its place only if both sides share one layout. The array
        // is in C order, so BinnedMatrix must store row by row too, as codes_of also assumes.
        std::copy(codes.data(), codes.data() + codes.size(), out.mutable_data());
        return out;
      },
      py::arg("edges"), py::arg("X"), "The codes of a block's rows under the given cuts.");
  register_engine_steps<TesselRegressor>(m);
  register_engine_steps<TesselClassifier>(m);
  m.def(
      "_block_histograms",
      [](const Codes& codes, const Eigen::VectorXd& g, const std::optional<Doubles>& h,
         const std::optional<Doubles>& w, const Eigen::VectorXi& node_of_row,
         const std::vector<int>& nodes, const std::vector<bool>& with_histograms, int slots) {
        const auto Xb = codes_of(codes);
        const Eigen::Index n = Xb.rows();
        // These checks come before the fill, which receives weights, hessians and both outputs as
        // pointers without lengths.
        if (g.size() != n || node_of_row.size() != n) {
          throw std::invalid_argument("gradients and nodes must hold one value per row");
        }
        if (with_histograms.size() != nodes.size() || slots < 1) {
          throw std::invalid_argument("one histogram flag per node, and slots >= 1");
        }
        const double* hessians = optional_rows(h, n, "hessians");
        const double* weights = optional_rows(w, n, "weights");
        // std::vector<bool> packs its flags into bits, so they are spread out to one char each for
        // the fill.
        const std::vector<char> wanted(with_histograms.begin(), with_histograms.end());
        const py::ssize_t m_nodes = static_cast<py::ssize_t>(nodes.size());
        // NumPy memory allocated this way is not zeroed, so the contents of both arrays are
        // whatever fill_block_histograms writes. With 2 nodes, 3 positions and 10 slots,
        // histograms holds 2 * 3 * 10 * 4 = 240 values, and one node's part is the 120 that
        // _split_of_histograms expects.
        py::array_t<double> histograms({m_nodes, static_cast<py::ssize_t>(Xb.cols()),
                                        static_cast<py::ssize_t>(slots), py::ssize_t{4}});
        py::array_t<double> totals({m_nodes, py::ssize_t{4}});
        zelm::fill_block_histograms(Xb, g, weights, hessians, node_of_row, nodes, wanted, slots,
                                    histograms.mutable_data(), totals.mutable_data());
        return py::make_tuple(histograms, totals);
      },
      py::arg("codes"), py::arg("g"), py::arg("h"), py::arg("w"), py::arg("node_of_row"),
      py::arg("nodes"), py::arg("with_histograms"), py::arg("slots"),
      "Per-node histograms (nodes x positions x slots x 4) and totals (nodes x 4) of a block.");
}

}  // namespace tessel::bindings
