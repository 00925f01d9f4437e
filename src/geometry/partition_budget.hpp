// How large the geometry model's partitions are: the settings of the tree that
// partitions the whitened rows. With auto_tune the leaf budget and the minimum
// leaf size follow the data's shape (auto_tune_params); otherwise they are
// n_partitions and min_samples_leaf as given.
#pragma once

#include <Eigen/Dense>
#include <utility>

#include "geometry/zelm_config.hpp"
#include "tree/tree_config.hpp"

namespace zelm {

// (max leaves, min leaf size) for n rows and d columns.
std::pair<int, int> auto_tune_params(int n, int d, bool dimension_scaled);

// The partition tree's settings for n rows of d columns.
TreeConfig partition_tree_config(const ZelmConfig& config, Eigen::Index n, Eigen::Index d);

}  // namespace zelm
