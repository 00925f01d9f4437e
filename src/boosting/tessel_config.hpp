// Settings of the boosting engine. A plain value record: every estimator copies
// it at construction, so later edits of the caller's record never reach a model.
#pragma once

#include <cstdint>
#include <string>

namespace tessel {

struct TesselConfig {
  int32_t n_rounds = 1000;
  double learning_rate = 0.2;
  int32_t max_depth = 3;
  int32_t min_samples_leaf = 5;
  double reduce_ratio = 0.7;
  double expand_ratio = 0.0;
  double y_weight = 0.2;
  bool adaptive_y_weight = true;
  int32_t refit_interval = 20;
  bool auto_noise = true;
  bool noise_guard = true;
  double refit_noise_floor = 0.05;
  bool auto_expand = true;
  int32_t min_train_samples = 5000;
  double bandwidth = -1.0;
  bool selective_target = false;
  int32_t selective_k_pairs = -1;
  int32_t d_geom_threshold = 0;
  double residual_correct_lambda = 0.0;
  bool blend_cross_term = false;
  bool syn_partition_correct = false;
  double y_geom_coupling = 0.0;
  int32_t zelm_min_samples_leaf = -1;
  int32_t zelm_n_partitions = -1;
  int32_t n_bins = 64;
  std::string partitioner = "zelm";
  std::string reduce_method = "variance";
  std::string generation_strategy = "epanechnikov";
  bool adaptive_reduce_ratio = false;
  int32_t sample_block_n = -1;
  bool leave_last_block_out = false;
  std::string loss = "squared_error";
  double convergence_tol = 0.0;
  double pos_class_weight = 1.0;
  int32_t random_state = 42;
  bool variance_weighted = true;
};

}  // namespace tessel
