// The geometry engine's parallel steps give the same bits at any thread count.
// Sizes are chosen above the thresholds where the steps go parallel.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <vector>

#include "fixtures.hpp"
#include "geometry/geometry_model.hpp"

namespace zelm {
namespace {

const std::vector<int> kThreadCounts = {2, 3, 8};

// Large enough (144 000 cells) that the per-partition steps go parallel too.
TEST(GeometryThreads, GeometryModelDoesNotDependOnTheThreadCount) {
  const Eigen::MatrixXd X = fixtures::wavy_bounded(24000, 6);
  ZelmConfig config;
  config.n_threads = 1;
  Zelm reference(config);
  reference.fit(X);
  const Eigen::MatrixXd expanded =
      reference.expand(800, true, std::nullopt, "epanechnikov", false, std::nullopt);
  const Eigen::MatrixXd reduced =
      reference.reduce(std::nullopt, 0.3, "variance", true, std::nullopt);
  for (const int threads : kThreadCounts) {
    config.n_threads = threads;
    Zelm model(config);
    model.fit(X);
    EXPECT_TRUE(model.partition_ids == reference.partition_ids);
    EXPECT_TRUE(model.X_binned == reference.X_binned);
    EXPECT_TRUE(model.expand(800, true, std::nullopt, "epanechnikov", false, std::nullopt) ==
                expanded);
    EXPECT_TRUE(model.reduce(std::nullopt, 0.3, "variance", true, std::nullopt) == reduced);
  }
}

}  // namespace
}  // namespace zelm
