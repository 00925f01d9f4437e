// The loss objects on their own: the name table, hessians and links. Their
// start values, residuals and leaves are pinned through the engines in
// boosting/losses_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boosting/tessel_base.hpp"

namespace tessel {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

TEST(RegressionLossTable, MapsExactNamesAndFallsBackToSquaredError) {
  struct Case {
    std::string name;
    bool absolute;
  };
  const Case cases[] = {
      {"squared_error", false},
      {"absolute_error", true},
      {"absolute", false},
      {"Absolute_Error", false},
      {"", false},
      {"absolute_error ", false},
  };
  for (const Case& c : cases) {
    TesselConfig cfg;
    cfg.loss = c.name;
    const std::shared_ptr<const Loss> loss = regression_loss(cfg);
    EXPECT_EQ(dynamic_cast<const AbsoluteError*>(loss.get()) != nullptr, c.absolute) << c.name;
    EXPECT_EQ(loss->outputs(), 1);
  }
}

TEST(LossObjects, HessiansFollowTheResidualWeights) {
  // Two rows, positive then negative, at raw score 0 (p = 0.5, p (1 - p) = 0.25).
  MatrixXd Y(2, 2);
  Y << 1, 0, 0, 1;
  const MatrixXd S = MatrixXd::Zero(2, 2);
  struct Case {
    const char* what;
    std::shared_ptr<const Loss> loss;
    int k;
    std::vector<double> hessians;
  };
  const Case cases[] = {
      {"squared error", std::make_shared<SquaredError>(), 0, {1, 1}},
      {"absolute error", std::make_shared<AbsoluteError>(), 0, {1, 1}},
      {"binary", std::make_shared<BinaryLogLoss>(1.0), 0, {0.25, 0.25}},
      {"binary, positive weight 3", std::make_shared<BinaryLogLoss>(3.0), 0, {0.75, 0.25}},
      {"class 0 of 2, weights (1, 2)",
       std::make_shared<MulticlassLogLoss>(Eigen::Vector2d(1, 2)),
       0,
       {0.25, 0.25}},
      {"class 1 of 2, weights (1, 2)",
       std::make_shared<MulticlassLogLoss>(Eigen::Vector2d(1, 2)),
       1,
       {0.25, 0.5}},
  };
  for (const Case& c : cases) {
    const VectorXd h = c.loss->hessians(c.k, Y, S);
    EXPECT_EQ(std::vector<double>(h.data(), h.data() + h.size()), c.hessians) << c.what;
  }
}

// A soft target (a synthetic row's) floors the hessian at y (1 - y), so that
// the Newton step of a row the confident scores around it cannot fit stays
// bounded; hard targets keep p (1 - p).
TEST(LossObjects, SoftTargetsFloorTheLogisticHessian) {
  MatrixXd Y(4, 1);
  Y << 0.5, 0.1, 1.0, 0.0;
  const MatrixXd S = MatrixXd::Constant(4, 1, 30.0);  // p (1 - p) below 1e-13
  const double tiny = 1.0 / (std::exp(-30.0) + 1.0) * (1.0 - 1.0 / (std::exp(-30.0) + 1.0));
  for (const std::shared_ptr<const Loss>& loss :
       {std::shared_ptr<const Loss>(std::make_shared<BinaryLogLoss>(1.0)),
        std::shared_ptr<const Loss>(std::make_shared<MulticlassLogLoss>(VectorXd::Ones(1)))}) {
    const VectorXd h = loss->hessians(0, Y, S);
    EXPECT_EQ(h[0], 0.25);
    EXPECT_EQ(h[1], 0.1 * (1.0 - 0.1));
    EXPECT_EQ(h[2], tiny);
    EXPECT_EQ(h[3], tiny);
  }
}

TEST(LossObjects, LinksInvertEachOtherAndTargetsAddTheMean) {
  const std::shared_ptr<const Loss> losses[] = {
      std::make_shared<SquaredError>(), std::make_shared<AbsoluteError>(),
      std::make_shared<BinaryLogLoss>(2.0),
      std::make_shared<MulticlassLogLoss>(Eigen::Vector3d(1, 1, 1))};
  for (const auto& loss : losses) {
    for (const double mean : {0.1, 0.5, 0.8}) {
      EXPECT_NEAR(loss->inverse_link(loss->link(mean)), mean, 1e-15);
    }
    const int K = loss->outputs();
    const MatrixXd values = MatrixXd::Constant(3, K, 0.25);
    const MatrixXd scores = MatrixXd::Constant(3, K, -1.5);
    const MatrixXd targets = loss->targets_from_values(values, scores);
    for (Eigen::Index i = 0; i < targets.size(); ++i) {
      EXPECT_EQ(targets.data()[i], 0.25 + loss->inverse_link(-1.5));
    }
  }
  // The log-losses' link is clipped: a share of 0 or 1 still starts finite.
  EXPECT_TRUE(std::isfinite(BinaryLogLoss(1.0).link(0.0)));
  EXPECT_TRUE(std::isfinite(BinaryLogLoss(1.0).link(1.0)));
}

TEST(LossObjects, OnlyTheClassLossStartsOnTheRealRowsAndResamplesRowNorms) {
  EXPECT_FALSE(SquaredError().starts_on_real_rows());
  EXPECT_FALSE(BinaryLogLoss(1.0).starts_on_real_rows());
  const MulticlassLogLoss classes(Eigen::Vector2d(1, 1));
  EXPECT_TRUE(classes.starts_on_real_rows());
  MatrixXd G(2, 2);
  G << 3, 4, -0.5, 0;
  EXPECT_EQ(classes.resample_labels(G), Eigen::Vector2d(5, 0.5));
  EXPECT_EQ(SquaredError().resample_labels(G.leftCols(1)), Eigen::Vector2d(3, -0.5));
}

}  // namespace
}  // namespace tessel
