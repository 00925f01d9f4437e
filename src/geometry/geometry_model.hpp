// zelm::Zelm, the geometry model: whitens the training rows, partitions them
// with a tree grown on a geometry target, and reduces or expands them
// partition by partition. Every query checks `fitted`; `fitted` is set only
// once the generators are prepared, so a failed fit never looks usable.
//
// Missing values (NaN) are filled with the training column medians before
// whitening, at fit and in every query, so all geometry works on complete rows;
// X_train keeps the rows as given. Only apply and to_z answer without the rows
// (see has_training_rows).
#pragma once

#include <Eigen/Dense>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "geometry/expansion/expander.hpp"
#include "geometry/reduction/reduce.hpp"
#include "geometry/whitener.hpp"
#include "geometry/zelm_config.hpp"
#include "tree/binner.hpp"
#include "tree/partition_tree.hpp"

namespace zelm {

struct PartitionInfo {
  int32_t id = 0;
  int32_t size = 0;
  double mean_abs_z = 0.0;
  double norm_variance = 0.0;
};

class Zelm {
 public:
  using MatrixXd = Eigen::MatrixXd;
  using VectorXd = Eigen::VectorXd;
  using VectorXi = Eigen::VectorXi;

  explicit Zelm(ZelmConfig cfg) : config(std::move(cfg)) {}

  // The list of strings is accepted for callers' convenience and ignored.
  // row_weights: one positive weight per row (empty: unit weights). They weigh z space
  // itself, the fill medians and the whitening, as rows repeated that often would;
  // binning, partitioning and the generators count rows.
  Zelm& fit(const MatrixXd& X, const std::optional<VectorXd>& y = std::nullopt,
            const std::optional<std::vector<std::string>>& names = std::nullopt,
            const VectorXd& row_weights = VectorXd());
  // A negative weight stands for config.y_weight.
  Zelm& refit(const std::optional<VectorXd>& y, double y_weight);
  // Throws unless the model holds its training rows and y (when given) has one
  // label per row: what refit checks before it reads anything.
  void check_refit_labels(const std::optional<VectorXd>& y) const;
  // True while the model holds the rows it was fitted on. A model rebuilt from a
  // saved one keeps only its fill medians, whitening and partition tree: apply
  // and to_z answer from those, and every query that reads the rows refuses.
  bool has_training_rows() const;

  VectorXi apply(const MatrixXd& X) const;
  MatrixXd to_z(const MatrixXd& X) const;
  // The four trailing arguments are accepted and ignored.
  MatrixXd expand(int n, bool variance_weighted, std::optional<float> bandwidth = std::nullopt,
                  const std::string& strategy = "auto", bool flag = false,
                  std::optional<int> seed = std::nullopt) const;
  MatrixXd augment(int n, bool variance_weighted, std::optional<int> seed = std::nullopt) const;
  // row_weights: one positive weight per training row (empty: unit weights),
  // weighing the per-partition budgets.
  std::vector<int> reduce_indices(std::optional<int> n, std::optional<double> ratio,
                                  const std::string& method, bool variance_weighted,
                                  std::optional<int> partition_cap = std::nullopt,
                                  const VectorXd& row_weights = VectorXd()) const;
  MatrixXd reduce(std::optional<int> n, std::optional<double> ratio, const std::string& method,
                  bool variance_weighted, std::optional<int> partition_cap = std::nullopt) const;
  std::vector<PartitionInfo> get_partitions() const;
  std::vector<int> unique_partitions() const;
  VectorXd compute_novelty(const MatrixXd& X) const;

  static std::pair<int, int> recommend_params(const MatrixXd& X);
  static ReductionMethod parse_reduction_method(const std::string& name);
  static GenerationStrategy parse_generation_strategy(const std::string& name);

  ZelmConfig config;
  // Per column: the value a missing entry takes before whitening.
  VectorXd medians;
  Whitener whitener;
  Binner binner;
  PartitionTree tree;
  Expander expander;
  MatrixXd X_z;
  MatrixXd X_train;
  VectorXi partition_ids;
  bool fitted = false;
  BinnedMatrix X_binned;
  std::vector<int> continuous_features;
  std::vector<int> binary_features;
  VectorXd geometry_target;
  // Columns that hold category codes, ascending; set before fit. They map to 0 in z
  // space (see Whitener), so distances, the geometry target, partitions and
  // reduction never read them, and expand draws each from the categories of the
  // partition's rows.
  std::vector<int> categorical_columns;

 private:
  void require_fitted() const;
  // Throws std::runtime_error naming `query` unless has_training_rows().
  void require_training_rows(const char* query) const;
  // Whitened rows of X, its holes filled first.
  MatrixXd whiten(const MatrixXd& X) const;
  // Splits the columns of X_z into continuous and binary ones, bins the
  // continuous ones and preloads the tree's candidate thresholds.
  void bin_columns();
  VectorXd compute_geometry_target() const;
  void prepare_generators();
};

}  // namespace zelm
