/*
 * Checks how NaN cells are handled, from the parts to the whole. Column medians are taken over the
 * values present, plain or weighted, and fill_missing puts them into the holes. The model tests
 * then fit one model on a matrix with holes and a twin on the filled matrix, and require the same
 * results from both. Queries are filled with the medians learned at fit, not with their own.
 */
#include "geometry/missing_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "fixtures.hpp"
#include "geometry/geometry_model.hpp"

namespace {

using Eigen::MatrixXd;
using fixtures::values_of;

// Marks a hole. NaN is unequal to itself, so the checks use isnan and hasNaN instead of ==.
const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(MissingValues, ColumnMediansTable) {
  struct Case {
    const char* what;
    std::vector<double> column;
    double median;
  };
  // In the last case the plain sum 2.5e308 is above the largest double, about 1.8e308, so adding
  // the middle two before halving would give infinity.
  const std::vector<Case> cases = {
      {"odd count", {5.0, 1.0, 3.0}, 3.0},
      {"even count: mean of the middle two", {4.0, 1.0, 3.0, 10.0}, 3.5},
      {"holes are left out", {nan, 2.0, nan, 8.0, 6.0}, 6.0},
      {"nothing present: 0", {nan, nan, nan}, 0.0},
      {"one value", {nan, -7.0}, -7.0},
      {"huge values do not overflow", {1e308, 1.5e308}, 1.25e308},
  };
  for (const Case& c : cases) {
    const MatrixXd X = Eigen::Map<const Eigen::VectorXd>(
        c.column.data(), static_cast<Eigen::Index>(c.column.size()));
    EXPECT_EQ(zelm::column_medians(X)[0], c.median) << c.what;
  }
}

TEST(MissingValues, WeightedMediansAreThoseOfRepeatedRows) {
  struct Case {
    const char* what;
    std::vector<double> column;
    std::vector<int> counts;
  };
  // The weight half can fall inside a value or between two. Counts (1, 1, 2) for (4, 1, 3) repeat
  // to 1, 3, 3, 4 with median 3; (1, 2, 1, 2) for (4, 1, 3, 10) repeat to 1, 1, 3, 4, 10, 10 with
  // median 3.5.
  const std::vector<Case> cases = {
      {"odd total", {5.0, 1.0, 3.0}, {1, 3, 1}},
      {"even total, middle inside one value", {4.0, 1.0, 3.0}, {1, 1, 2}},
      {"even total, half between two values", {4.0, 1.0, 3.0, 10.0}, {1, 2, 1, 2}},
      {"holes are left out", {nan, 2.0, 8.0, nan, 6.0}, {5, 1, 1, 1, 2}},
      {"nothing present", {nan, nan}, {2, 1}},
      {"one row", {-7.0}, {3}},
  };
  for (const Case& c : cases) {
    const auto n = static_cast<Eigen::Index>(c.column.size());
    const MatrixXd X = Eigen::Map<const Eigen::VectorXd>(c.column.data(), n);
    Eigen::VectorXd w(n);
    std::vector<int> rows;
    for (Eigen::Index i = 0; i < n; ++i) {
      // Weights need not be whole or sum to 1. The factor 0.125 is a power of two, so sums of
      // weights stay exact and ties at the half are real ties.
      w[i] = 0.125 * c.counts[i];
      rows.insert(rows.end(), c.counts[i], static_cast<int>(i));
    }
    EXPECT_EQ(zelm::column_medians(X, w)[0], zelm::column_medians(X(rows, Eigen::all))[0])
        << c.what;
  }
  // Two weights for three rows: the lengths must agree.
  EXPECT_THROW(zelm::column_medians(MatrixXd::Zero(3, 1), Eigen::VectorXd::Ones(2)),
               std::invalid_argument);
}

TEST(MissingValues, FillReplacesOnlyTheHoles) {
  MatrixXd X = fixtures::wavy(6, 3);
  const MatrixXd complete = X;
  // Column 1 has no hole, so its fill value 20 must not appear anywhere.
  X(1, 0) = X(4, 2) = X(5, 2) = nan;
  const Eigen::Vector3d fill(10.0, 20.0, 30.0);
  const MatrixXd filled = zelm::fill_missing(X, fill);
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
      EXPECT_EQ(filled(i, j), std::isnan(X(i, j)) ? fill[j] : complete(i, j));
    }
  }
}

// The geometry model sees a matrix with holes exactly as the same matrix with
// each hole replaced by its column's median, at fit and in every query.
TEST(MissingValues, GeometryModelWorksOnTheFilledRows) {
  MatrixXd X = fixtures::wavy(240, 4);
  for (Eigen::Index i = 0; i < X.rows(); i += 3) X(i, 1) = nan;
  for (Eigen::Index i = 0; i < X.rows(); i += 11) X(i, 3) = nan;
  // Row 7 is in neither pattern above. Holding no value, it leaves the medians alone and turns
  // into the median row when filled.
  X.row(7).setConstant(nan);  // a row of holes only
  const Eigen::VectorXd medians = zelm::column_medians(X);
  const MatrixXd filled = zelm::fill_missing(X, medians);

  zelm::Zelm with_holes{zelm::ZelmConfig()};
  with_holes.fit(X);
  zelm::Zelm complete{zelm::ZelmConfig()};
  complete.fit(filled);

  EXPECT_EQ(values_of(with_holes.medians), values_of(medians));
  // A tolerance of 0 demands equal values and fails on NaN, so this is stricter than the usual
  // isApprox.
  EXPECT_TRUE(with_holes.X_z.isApprox(complete.X_z, 0.0));
  EXPECT_EQ(with_holes.partition_ids, complete.partition_ids);
  EXPECT_TRUE(with_holes.X_train.hasNaN());  // the rows as given
  MatrixXd queries = fixtures::wavy(20, 4);
  queries(0, 0) = queries(3, 1) = nan;
  queries.row(5).setConstant(nan);
  // Uses the training medians; medians of these 20 rows would give other fill values.
  const MatrixXd queries_filled = zelm::fill_missing(queries, medians);
  EXPECT_TRUE(with_holes.to_z(queries).isApprox(complete.to_z(queries_filled), 0.0));
  EXPECT_FALSE(with_holes.to_z(queries).hasNaN());
  EXPECT_EQ(with_holes.apply(queries), complete.apply(queries_filled));
  EXPECT_EQ(values_of(with_holes.compute_novelty(queries)),
            values_of(complete.compute_novelty(queries_filled)));
}

TEST(MissingValues, AColumnWithoutAnyValueWhitensToZero) {
  MatrixXd X = fixtures::wavy(120, 3);
  X.col(2).setConstant(nan);
  zelm::Zelm model{zelm::ZelmConfig()};
  model.fit(X);
  // With nothing present the median is 0, so the filled column is constant and whitening leaves
  // only zeros.
  EXPECT_EQ(model.medians[2], 0.0);
  EXPECT_TRUE(model.X_z.col(2).isZero(0.0));
  EXPECT_FALSE(model.X_z.hasNaN());
  EXPECT_FALSE(model.expand(50, false).hasNaN());  // synthetic rows are complete
}

}  // namespace
