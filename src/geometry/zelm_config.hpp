// Settings of the geometry engine, copied by value into every owner. Note that
// y_weight is single precision: the blend in Zelm::fit sees the float value.
#pragma once

#include <cstdint>
#include <string>

#include "tree/tree_config.hpp"

namespace zelm {

enum class GenerationStrategy : int32_t {
  Epanechnikov = 0,
  MultivariateKDE = 1,
  BootstrapNoise = 2,
  UnivariateCopula = 3,
  Auto = 4,
  SimplexMixup = 5,
  Laplace = 6,
};

struct ZelmConfig {
  int32_t n_partitions = 50;
  int32_t min_samples_leaf = 20;
  int32_t max_depth = 10;
  int32_t n_bins = 32;
  int32_t n_threads = 4;
  int32_t random_state = 42;
  float y_weight = 0.0f;
  bool blend_cross_term = false;
  bool auto_tune = true;
  std::string bandwidth = "auto";
  SplitStrategy split_strategy = SplitStrategy::Best;
  int32_t partitioner = 0;
  GenerationStrategy generation_strategy = GenerationStrategy::Epanechnikov;
};

}  // namespace zelm
