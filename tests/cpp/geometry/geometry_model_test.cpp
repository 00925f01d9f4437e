/*
 * Runs the whole Zelm model on small deterministic matrices and checks both its answers and the
 * state that fitting leaves behind. A fit whitens the rows into X_z, sorts the columns into
 * continuous and two-valued ones, bins the continuous ones, grows a partition tree and prepares
 * one generator per partition. The tests then compare public members such as partition_ids,
 * binner, tree and expander with values recomputed separately, often by exact equality. Queries
 * need a completed fit, while refit reuses the model that fit built. Each test creates its own
 * models, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "geometry/partition_targets.hpp"
#include "geometry/zelm.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using zelm::Zelm;
using zelm::ZelmConfig;

using fixtures::wavy;

// A fixed single partition keeps the tests that look only at targets or row counts independent of
// how the tree splits.
ZelmConfig single_partition() {
  ZelmConfig c;
  c.auto_tune = false;
  c.n_partitions = 1;
  return c;
}

// Returns the empty string when nothing is thrown, so comparing the result with a non-empty
// message also fails if the call succeeds. Exceptions not derived from std::exception pass through
// to the test framework.
template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Zelm, FitRejectsTooFewRowsBeforeColumns) {
  Zelm z{ZelmConfig()};
  EXPECT_THROW(z.fit(MatrixXd(1, 0)), std::invalid_argument);
  // A 1x0 matrix breaks both rules, so its message shows that rows are checked first; 2x0 passes
  // that check and reaches the one for columns.
  EXPECT_EQ(error_text([&] { z.fit(MatrixXd(1, 0)); }), "Need at least 2 samples");
  EXPECT_EQ(error_text([&] { z.fit(MatrixXd(2, 0)); }), "Need at least 1 feature");
  EXPECT_FALSE(z.fitted);
}

TEST(Zelm, QueriesBeforeFitThrow) {
  const Zelm z{ZelmConfig()};
  const MatrixXd X = wavy(4, 2);
  // Wrapping the calls in std::function lets one loop demand the same message from queries with
  // different return types.
  for (auto query : std::vector<std::function<void()>>{
           [&] { z.apply(X); }, [&] { z.to_z(X); }, [&] { z.expand(3, true); },
           [&] { z.augment(3, true); }, [&] { z.reduce_indices(2, {}, "variance", true); },
           [&] { z.reduce(2, {}, "variance", true); }, [&] { z.get_partitions(); },
           [&] { z.compute_novelty(X); }}) {
    EXPECT_EQ(error_text(query), "Zelm not fitted");
  }
  Zelm fresh{ZelmConfig()};
  EXPECT_EQ(error_text([&] { fresh.refit(std::nullopt, -1); }),
            "Zelm::refit() called before fit()");
  // Unlike the queries above, this one answers an unfitted model with an empty result instead of
  // throwing.
  EXPECT_TRUE(z.unique_partitions().empty());
}

TEST(Zelm, NameParsersAcceptExactNamesOnly) {
  using zelm::GenerationStrategy;
  using zelm::ReductionMethod;
  const std::vector<std::pair<std::string, ReductionMethod>> methods = {
      {"centroid_fps", ReductionMethod::CentroidFPS},
      {"CentroidFPS", ReductionMethod::CentroidFPS},
      {"medoid_fps", ReductionMethod::MedoidFPS},
      {"MedoidFPS", ReductionMethod::MedoidFPS},
      {"variance", ReductionMethod::VarianceOrdered},
      {"VarianceOrdered", ReductionMethod::VarianceOrdered},
      {"variance_ordered", ReductionMethod::VarianceOrdered},
      {"stratified", ReductionMethod::Stratified},
      {"Stratified", ReductionMethod::Stratified},
      {"orthant_stratified", ReductionMethod::OrthantStratified},
      {"OrthantStratified", ReductionMethod::OrthantStratified}};
  for (const auto& [name, value] : methods) EXPECT_EQ(Zelm::parse_reduction_method(name), value);
  const std::vector<std::pair<std::string, GenerationStrategy>> strategies = {
      {"auto", GenerationStrategy::Auto},
      {"Auto", GenerationStrategy::Auto},
      {"epanechnikov", GenerationStrategy::Epanechnikov},
      {"Epanechnikov", GenerationStrategy::Epanechnikov},
      {"multivariate_kde", GenerationStrategy::MultivariateKDE},
      {"MultivariateKDE", GenerationStrategy::MultivariateKDE},
      {"bootstrap", GenerationStrategy::BootstrapNoise},
      {"BootstrapNoise", GenerationStrategy::BootstrapNoise},
      {"copula", GenerationStrategy::UnivariateCopula},
      {"UnivariateCopula", GenerationStrategy::UnivariateCopula},
      {"simplex_mixup", GenerationStrategy::SimplexMixup},
      {"SimplexMixup", GenerationStrategy::SimplexMixup},
      {"laplace", GenerationStrategy::Laplace},
      {"Laplace", GenerationStrategy::Laplace}};
  for (const auto& [name, value] : strategies) {
    EXPECT_EQ(Zelm::parse_generation_strategy(name), value);
  }
  // Matching is case-sensitive: "variance" and "VarianceOrdered" are accepted, but the mixed form
  // "Variance" is not. The rejected name is repeated in the message.
  EXPECT_EQ(error_text([] { Zelm::parse_reduction_method("Variance"); }),
            "Unknown reduction method: Variance");
  EXPECT_EQ(error_text([] { Zelm::parse_generation_strategy("AUTO"); }),
            "Unknown generation strategy: AUTO");
  EXPECT_THROW(Zelm::parse_generation_strategy(""), std::invalid_argument);
}

TEST(Zelm, FitWhitensPartitionsAndPreparesEveryPartition) {
  Zelm z{ZelmConfig()};
  const MatrixXd X = wavy(300, 3);
  z.fit(X);
  ASSERT_TRUE(z.fitted);
  // Whitening the training rows again may differ by rounding, hence isApprox; the partition ids on
  // the next line must still match exactly.
  EXPECT_TRUE(z.to_z(X).isApprox(z.X_z));
  EXPECT_EQ(z.apply(X), z.partition_ids);
  EXPECT_EQ(z.X_train, X);
  EXPECT_EQ(z.continuous_features, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(z.geometry_target, zelm::compute_pairwise_target(z.X_z));
  // The highest id plus one equals the number of distinct ids only when ids run from 0 without
  // gaps. The expander relies on the same numbering, holding one record per id.
  const int K = z.partition_ids.maxCoeff() + 1;
  EXPECT_EQ(static_cast<int>(z.unique_partitions().size()), K);
  EXPECT_EQ(static_cast<int>(z.expander.params.size()), K);
  EXPECT_EQ(z.compute_novelty(X), VectorXd::Zero(300));
}

TEST(Zelm, DefaultPartitionerSwitchesToTheSumTargetAbove50Columns) {
  // 50 and 51 sit on either side of the switch: 50 columns still use the pairwise target, 51 the
  // sum target.
  for (int d : {50, 51}) {
    Zelm z{single_partition()};
    z.fit(wavy(40, d));
    const VectorXd expected =
        d <= 50 ? zelm::compute_pairwise_target(z.X_z) : zelm::compute_sum_target(z.X_z);
    EXPECT_EQ(z.geometry_target, expected) << d;
  }
}

TEST(Zelm, TwoValuedColumnsSplitOnlyByTheSignTest) {
  MatrixXd X(80, 2);
  for (int i = 0; i < 80; ++i) {
    X(i, 0) = i % 2 ? 3.0 : -1.0;
    X(i, 1) = 5.0;  // constant: whitened to zeros, never split
  }
  ZelmConfig c;
  c.auto_tune = false;
  // Each value of column 0 covers 40 of the 80 rows, so a split on it leaves both sides well above
  // this minimum.
  c.min_samples_leaf = 5;
  Zelm z{c};
  z.fit(X);
  EXPECT_TRUE(z.continuous_features.empty());
  EXPECT_EQ(z.binary_features, (std::vector<int>{0, 1}));
  EXPECT_EQ(z.X_binned.cols(), 0);
  // Even rows must share row 0's partition and odd rows row 1's; the next check then requires
  // those two partitions to differ.
  for (int i = 0; i < 80; ++i) EXPECT_EQ(z.partition_ids[i], z.partition_ids[i % 2]);
  EXPECT_NE(z.partition_ids[0], z.partition_ids[1]);
}

TEST(Zelm, BinnerIsFittedOnlyWhenSomeWhitenedColumnIsContinuous) {
  // A refit of the same model on two-valued and constant columns must not keep
  // the binner of the earlier, continuous fit.
  Zelm z{ZelmConfig{}};
  z.fit(wavy(120, 3));
  EXPECT_TRUE(z.binner.fitted);
  MatrixXd two_valued(120, 3);
  // Column 0 alternates 0 and 1, column 1 is 7 on every third row and 2 elsewhere, and column 2 is
  // constant, so nothing is left to bin.
  for (int i = 0; i < 120; ++i) two_valued.row(i) << i % 2, i % 3 ? 2.0 : 7.0, 4.0;
  z.fit(two_valued);
  EXPECT_TRUE(z.continuous_features.empty());
  EXPECT_FALSE(z.binner.fitted);
  EXPECT_TRUE(z.binner.edges.empty());
  EXPECT_EQ(z.X_binned.cols(), 0);
  EXPECT_EQ(error_text([&] { z.binner.transform(z.X_z); }), "Binner not fitted");
}

TEST(Zelm, BinsAndThresholdsMatchSeparateFitsOfTheContinuousColumns) {
  // Two-valued columns among continuous ones: the binner and the tree's candidate
  // thresholds cover the continuous columns only, as fits on those columns give.
  MatrixXd X = wavy(120, 5);
  for (int i = 0; i < 120; ++i) X(i, 1) = i % 3 ? 2.0 : 7.0;
  // Flooring leaves only whole numbers from -4 to 8. That is few values but more than two, so the
  // column must still count as continuous, unlike column 1.
  for (int i = 0; i < 120; ++i) X(i, 3) = std::floor(X(i, 3) * 4.0);
  Zelm z{ZelmConfig{}};
  z.fit(X);
  ASSERT_EQ(z.continuous_features, (std::vector<int>{0, 2, 3, 4}));
  MatrixXd Zc(120, 4);
  // Binner column k stands for input column continuous_features[k], so the separate fit needs the
  // columns gathered in that order.
  for (int k = 0; k < 4; ++k) Zc.col(k) = z.X_z.col(z.continuous_features[k]);
  zelm::Binner separate;
  separate.fit(Zc, z.config.n_bins);
  EXPECT_EQ(z.binner.is_binary, separate.is_binary);
  ASSERT_EQ(z.binner.edges.size(), separate.edges.size());
  ASSERT_EQ(z.tree.bin_edges.size(), 4u);
  zelm::PartitionTree fresh;  // computes its own thresholds
  // Column 0 of X_z serves as the target here instead of the model's own, so equal edges also show
  // that thresholds do not depend on the target.
  fresh.build(z.X_z, z.X_binned, z.continuous_features, z.binary_features, z.X_z.col(0),
              zelm::partition_tree_config(z.config, z.X_z.rows(), z.X_z.cols()));
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(z.binner.edges[k], separate.edges[k]);
    EXPECT_EQ(z.tree.bin_edges[k], fresh.bin_edges[k]);
  }
  EXPECT_EQ(z.X_binned, separate.transform(Zc));
  EXPECT_EQ(z.tree.bin_edges_features, z.continuous_features);
}

TEST(Zelm, ReduceIndicesCountRules) {
  struct Case {
    int rows;
    std::optional<int> n;
    std::optional<double> ratio;
    int expected;
  };
  // In the last case 1e300 times 10 rows is far beyond the int range, yet the count must still
  // come out as 10.
  const std::vector<Case> cases = {
      {101, std::nullopt, std::nullopt, 50},  // half, by integer division
      {10, std::nullopt, 0.25, 3},            // round(2.5) away from zero
      {10, 0, std::nullopt, 1},               // at least one row
      {100, 500, std::nullopt, 100},          // at most every row
      {10, std::nullopt, std::nan(""), 1},    // an undefined ratio asks for one row
      {10, std::nullopt, 1e300, 10},
  };
  for (const Case& c : cases) {
    Zelm z{single_partition()};
    z.fit(wavy(c.rows, 2));
    const std::vector<int> idx = z.reduce_indices(c.n, c.ratio, "centroid_fps", false);
    EXPECT_EQ(static_cast<int>(idx.size()), c.expected) << c.rows;
    const MatrixXd R = z.reduce(c.n, c.ratio, "centroid_fps", false);
    // The reduced rows are raw training rows, not whitened ones, in the same order as the indices.
    for (int i = 0; i < R.rows(); ++i) EXPECT_EQ(R.row(i), z.X_train.row(idx[i]));
  }
}

TEST(Zelm, RefitWithUnchangedIdsKeepsTheGenerators) {
  Zelm z{ZelmConfig()};
  const MatrixXd X = wavy(200, 2);
  z.fit(X);
  // A copy, because refit may overwrite partition_ids in place.
  const Eigen::VectorXi ids = z.partition_ids;
  z.expander.params[0].bandwidth = -123.0;  // a marker that a new prepare would overwrite
  z.refit(std::nullopt, 0.5);
  EXPECT_EQ(z.partition_ids, ids);
  EXPECT_EQ(z.expander.params[0].bandwidth, -123.0);

  VectorXd y(200);
  // Puts 50 on 29 of the 200 rows, a strong signal that may move the partitions.
  for (int i = 0; i < 200; ++i) y[i] = i % 7 == 0 ? 50.0 : 0.0;
  z.refit(y, 5.0);
  // Both outcomes are allowed: if the ids stay the same nothing is checked, but if they move, the
  // generators must have been prepared again and the marker is gone.
  if (!(z.partition_ids == ids)) {
    EXPECT_NE(z.expander.params[0].bandwidth, -123.0);
  }
}

TEST(Zelm, ExpandIsRepeatableAndInRawCoordinates) {
  Zelm z{ZelmConfig()};
  MatrixXd X = wavy(250, 3);
  // Raw values in this column lie between 49000 and about 53500, so output left in whitened units
  // could not reach the mean of 4e4 checked below.
  X.col(2) = X.col(2) * 1000.0 + VectorXd::Constant(250, 5e4);
  z.fit(X);
  const MatrixXd a = z.expand(120, true);
  // Spells out the trailing arguments that the call above leaves to their defaults, so this
  // equality ties those defaults down as well as repeatability.
  const MatrixXd b = z.expand(120, true, 0.5f, "laplace", true, 3);
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.cols(), 3);
  EXPECT_GT(a.rows(), 0);
  EXPECT_GT(a.col(2).mean(), 4e4);  // back in the raw scale of that column
  const MatrixXd aug = z.augment(120, true);
  // Augmenting keeps the training rows first and unchanged, then appends the same rows that expand
  // returns.
  EXPECT_EQ(aug.topRows(250), X);
  EXPECT_EQ(aug.bottomRows(a.rows()), a);
}

TEST(Zelm, CategoricalColumnsCarryNoGeometryAndSyntheticRowsDrawRealCategories) {
  // Column 1 holds codes 3, 5 and 8 (and holes) that must neither move z space nor be
  // split on; relabelling them changes no partition.
  MatrixXd X = wavy(200, 3);
  for (int i = 0; i < 200; ++i)
    X(i, 1) = i % 13 == 0 ? std::nan("") : std::vector<double>{3, 5, 8}[i % 3];
  std::vector<double> codes;
  for (int i = 0; i < 200; ++i) {
    if (!std::isnan(X(i, 1))) codes.push_back(X(i, 1));
  }
  Zelm model{ZelmConfig()};
  // Must be set before fit, which reads it to keep the column out of the geometry.
  model.categorical_columns = {1};
  model.fit(X);
  EXPECT_TRUE(model.X_z.col(1).isZero(0.0));
  MatrixXd relabelled = X;
  // Maps 3, 5 and 8 to 22, 36 and 57, while NaN stays NaN, so the holes remain in the same rows.
  relabelled.col(1) = (X.col(1).array() * 7.0 + 1.0).matrix();
  Zelm other{ZelmConfig()};
  other.categorical_columns = {1};
  other.fit(relabelled);
  EXPECT_EQ(other.partition_ids, model.partition_ids);
  const MatrixXd S = model.expand(500, false);
  for (Eigen::Index i = 0; i < S.rows(); ++i) {
    // NaN equals nothing, itself included, so a synthetic row with a hole would fail here too.
    EXPECT_NE(std::find(codes.begin(), codes.end(), S(i, 1)), codes.end()) << S(i, 1);
  }
}

TEST(Zelm, PartitionSummaries) {
  Zelm z{ZelmConfig()};
  z.fit(wavy(200, 2));
  const std::vector<zelm::PartitionInfo> info = z.get_partitions();
  ASSERT_EQ(static_cast<int>(info.size()), z.partition_ids.maxCoeff() + 1);
  int total = 0;
  for (std::size_t p = 0; p < info.size(); ++p) {
    EXPECT_EQ(info[p].id, static_cast<int>(p));
    total += info[p].size;
    double abs_sum = 0.0;
    for (int i = 0; i < 200; ++i) {
      // Dividing by the 2 columns gives each row's mean absolute value; dividing by the partition
      // size below averages that over its rows.
      if (z.partition_ids[i] == static_cast<int>(p)) abs_sum += z.X_z.row(i).cwiseAbs().sum() / 2;
    }
    EXPECT_NEAR(info[p].mean_abs_z, abs_sum / info[p].size, 1e-12);
    // The small negative bound leaves room for rounding when the variance is zero.
    EXPECT_GE(info[p].norm_variance, -1e-12);
  }
  EXPECT_EQ(total, 200);
  EXPECT_EQ(Zelm::recommend_params(wavy(1000, 5)), std::make_pair(30, 133));
}

}  // namespace
