/*
 * Checks how a training set is thinned and then refilled with synthetic rows. The early tests pin
 * the pure helpers that turn a config into counts, seeds, codes and coupled labels. The DoResample
 * tests then run the whole step on an engine, which fills a caller-held geometry model on the
 * first call and reuses it afterwards. Results stack the kept real rows over the synthetic ones,
 * so reduced_indices describes the top block and n_synthetic the bottom one. The last tests cover
 * the label corrections by partition and show that decisions do not depend on the labels' units.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "boosting/resampling/knn_assign.hpp"
#include "boosting/resampling/resample_plan.hpp"
#include "boosting/tessel_base.hpp"
#include "fixtures.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using tessel::TesselConfig;

using fixtures::wavy;

// Noise-free labels built from the first two columns alone, so X needs at least two columns and a
// third one carries no signal.
VectorXd smooth_labels(const MatrixXd& X) {
  return (X.col(0).array() * 2.0).sin().matrix() + X.col(1);
}

// At 1000 rows the default ratio gives 0.7 * 1000 = 700. At 12 rows it would give 8.4, so the
// floor of ten decides. Ratios above 1 and NaN both end at the full row count, never beyond it.
// The label vector stays empty because these cases do not need a tail measure.
TEST(KeepCount, ReduceRatioAndNoiseBump) {
  TesselConfig c;  // reduce_ratio 0.7
  const VectorXd unused;
  EXPECT_EQ(tessel::keep_count(c, 1000, 0.0, unused), 700);
  EXPECT_EQ(tessel::keep_count(c, 12, 0.0, unused), 10);      // never fewer than ten
  EXPECT_EQ(tessel::keep_count(c, 1000, 1.0, unused), 1000);  // pure noise keeps everything
  c.reduce_ratio = 1.5;
  EXPECT_EQ(tessel::keep_count(c, 1000, 0.0, unused), 1000);
  c.reduce_ratio = std::nan("");
  EXPECT_EQ(tessel::keep_count(c, 1000, 0.0, unused), 1000);
}

TEST(KeepCount, HeavyTailsKeepUpToFifteenPointsMore) {
  TesselConfig c;
  c.adaptive_reduce_ratio = true;
  // 20 labels: |y| has median (position 10) 1 and p90 (position 18) = top.
  auto labels = [](double top) {
    VectorXd y(20);
    // Sorted by size, ten values of 0.5 fill positions 0 to 9, eight of 1 fill 10 to 17 and two of
    // top fill 18 and 19. The -1.0 entries make the test fail if signed values were ranked instead
    // of magnitudes.
    for (int i = 0; i < 20; ++i) y[i] = i < 10 ? 0.5 : (i < 18 ? -1.0 : top);
    return y;
  };
  // The bonus is added to the ratio before it meets the row count: (0.7 + 0.055) * 20 = 15.1 gives
  // 15, and the largest bonus gives 0.85 * 20 = 17.
  EXPECT_EQ(tessel::keep_count(c, 20, 0.0, labels(2.6)), 15);  // tau 0.055
  EXPECT_EQ(tessel::keep_count(c, 20, 0.0, labels(6.0)), 17);  // tau clamped to 0.15
  EXPECT_EQ(tessel::keep_count(c, 20, 0.0, labels(1.2)), 14);  // negative tau clamped to 0
  c.adaptive_reduce_ratio = false;
  // The same heavy-tailed labels fall back to 0.7 * 20 = 14, so the tail counts only while the
  // switch is on.
  EXPECT_EQ(tessel::keep_count(c, 20, 0.0, labels(6.0)), 14);
}

TEST(ExpansionCount, AutomaticAndExplicit) {
  TesselConfig c;  // auto_expand, min_train_samples 5000, expand_ratio 0
  // The 860 new rows bring the 140 kept ones to 1000. The last argument scales that gap, so its
  // floor of 0.1 gives 86 below.
  EXPECT_EQ(tessel::expansion_count(c, 200, 140, 1.0), 860);
  EXPECT_EQ(tessel::expansion_count(c, 200, 140, 0.05), 86);  // factor floored at 0.1
  EXPECT_EQ(tessel::expansion_count(c, 6000, 4200, 1.0), 0);  // not small
  c.expand_ratio = 0.5;  // explicit ratio turns the automatic branch off
  // An explicit ratio applies to the original row count, not the kept one, and is still scaled by
  // the last argument: 200 * 0.5 * 0.5 = 50.
  EXPECT_EQ(tessel::expansion_count(c, 200, 140, 0.5), 50);
  c.expand_ratio = 1e300;  // absurd ratios saturate instead of overflowing
  EXPECT_EQ(tessel::expansion_count(c, 200, 140, 1.0), 2147483647);
  c.expand_ratio = 0.0;
  c.auto_expand = false;
  EXPECT_EQ(tessel::expansion_count(c, 200, 140, 1.0), 0);
}

TEST(GeometryConfig, SettingsOfANewModel) {
  TesselConfig c;
  zelm::ZelmConfig z = tessel::geometry_config(c, 3);
  EXPECT_EQ(z.n_partitions, 50);
  EXPECT_EQ(z.min_samples_leaf, 20);
  EXPECT_EQ(z.n_bins, 16);
  EXPECT_EQ(z.random_state, 45);
  // The float literal matters if the field is a float: 0.2f and the double 0.2 are different
  // values, and this comparison is exact.
  EXPECT_EQ(z.y_weight, 0.2f);
  EXPECT_TRUE(z.auto_tune);
  EXPECT_EQ(z.bandwidth, "auto");
  EXPECT_EQ(z.split_strategy, zelm::SplitStrategy::Best);
  EXPECT_EQ(z.partitioner, 0);
  EXPECT_EQ(z.generation_strategy, zelm::GenerationStrategy::Epanechnikov);
  EXPECT_EQ(z.n_threads, 1);  // the engine's thread count, handed down
  EXPECT_EQ(tessel::geometry_config(c, 3, 2).n_threads, 2);

  c.zelm_n_partitions = 12;
  c.zelm_min_samples_leaf = 7;
  c.bandwidth = 0.5;
  // The second argument of geometry_config is added to this seed, so adding 1 to the largest int
  // must land on the smallest.
  c.random_state = 2147483647;  // wraps instead of overflowing
  z = tessel::geometry_config(c, 1);
  EXPECT_EQ(z.n_partitions, 12);
  EXPECT_EQ(z.min_samples_leaf, 7);
  EXPECT_FALSE(z.auto_tune);
  EXPECT_EQ(z.bandwidth, "0.500000");
  // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
  // would not be an int expression.
  EXPECT_EQ(z.random_state, -2147483647 - 1);
}

TEST(GeometryConfig, NameCodes) {
  // Lookup is by exact spelling, including case: "marn" is known while "MARN" is refused below.
  // Two names may share a code, as both fast variants do.
  EXPECT_EQ(tessel::partitioner_code("marn"), 1);
  EXPECT_EQ(tessel::partitioner_code("fastzelm"), 2);
  EXPECT_EQ(tessel::partitioner_code("fastmarn"), 2);
  EXPECT_EQ(tessel::partitioner_code("pyramid_marn"), 3);
  EXPECT_EQ(tessel::partitioner_code("zelm"), 0);
  using zelm::GenerationStrategy;
  EXPECT_EQ(tessel::generation_strategy_code("Laplace"), GenerationStrategy::Laplace);
  EXPECT_EQ(tessel::generation_strategy_code("copula"), GenerationStrategy::UnivariateCopula);
  // A name outside the table is refused, not run as the default.
  EXPECT_THROW(tessel::partitioner_code("MARN"), std::invalid_argument);
  EXPECT_THROW(tessel::generation_strategy_code(""), std::invalid_argument);
  EXPECT_THROW(tessel::generation_strategy_code("AUTO"), std::invalid_argument);
}

// Full coupling maps the target t onto the labels' scale. The mean of y is 3, so row 2 with t = 0
// becomes 3 and row 1 with t = -1 lands one standard deviation below it. A coupling of 0.5 is the
// midpoint between that and y. Constant labels must come back exactly.
TEST(CoupledLabels, FullCouplingRescalesTheGeometryTarget) {
  const VectorXd y = (VectorXd(4) << 1, 2, 3, 6).finished();
  const VectorXd t = (VectorXd(4) << 0.5, -1, 0, 0.5).finished();
  const tessel::LabelMoments m = tessel::label_moments(y);
  const VectorXd full = tessel::coupled_labels(y, t, 1.0);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(full[i], m.mean + std::sqrt(m.variance) * t[i], 1e-12);
  const VectorXd half = tessel::coupled_labels(y, t, 0.5);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(half[i], 0.5 * (full[i] + y[i]), 1e-12);
  const VectorXd constant = VectorXd::Constant(4, 3.0);
  EXPECT_EQ(tessel::coupled_labels(constant, t, 1.0), constant);
}

struct Resampled {
  tessel::TesselBase::ResampleResult result;
  std::shared_ptr<zelm::Zelm> model;
};

// Runs one first-iteration resample on a fresh engine, so no traces or model leak between cases.
// The model pointer starts null and is filled by do_resample; returning it as a shared_ptr keeps
// the model usable after the engine is gone.
Resampled resample(TesselConfig c, const MatrixXd& X, const VectorXd& y) {
  tessel::TesselRegressor engine(c);
  Resampled r;
  r.result = engine.do_resample(X, y, 0, r.model);
  return r;
}

TEST(DoResample, FirstCallFitsAModelAndStacksRealOverSyntheticRows) {
  const MatrixXd X = wavy(300, 3);
  const VectorXd y = smooth_labels(X);
  const Resampled r = resample(TesselConfig(), X, y);
  ASSERT_TRUE(r.model && r.model->fitted);
  const auto& res = r.result;
  const Eigen::Index k = res.reduced_indices.size();
  EXPECT_GT(res.n_synthetic, 0);  // small data is expanded automatically
  EXPECT_EQ(res.X.rows(), k + res.n_synthetic);
  EXPECT_EQ(res.y.size(), res.X.rows());
  // Kept rows must be exact copies in the order of reduced_indices. Other tests rely on this
  // pairing to map a row of the top block back to its source.
  for (Eigen::Index i = 0; i < k; ++i) {
    EXPECT_EQ(res.X.row(i), X.row(res.reduced_indices[i]));
    EXPECT_EQ(res.y[i], y[res.reduced_indices[i]]);
  }
  EXPECT_TRUE(res.X.allFinite() && res.y.allFinite());
  EXPECT_GE(res.noise_modulation, 0.0);
  EXPECT_LE(res.noise_modulation, 1.0);
}

TEST(DoResample, SyntheticRowsTakeTheCategoriesOfTheirNearestKeptRow) {
  MatrixXd X = wavy(300, 3);
  for (int i = 0; i < 300; ++i) X(i, 1) = (i * 7) % 4;  // codes 0 .. 3
  const VectorXd y = smooth_labels(X);
  tessel::TesselRegressor engine{TesselConfig()};
  engine.categorical_features = {{1, tessel::CategoryKind::Integer, {"0", "1", "2", "3"}}};
  std::shared_ptr<zelm::Zelm> model;
  const auto res = engine.do_resample(X, y, 0, model);
  ASSERT_GT(res.n_synthetic, 0);
  const Eigen::Index k = res.reduced_indices.size();
  const MatrixXd Z_kept = model->X_z(res.reduced_indices, Eigen::all);
  // Kept rows are all exactly zero in this column of the model's space, so it adds the same amount
  // to every distance and the category cannot influence which row is nearest.
  EXPECT_TRUE(model->X_z.col(1).isZero(0.0));
  for (Eigen::Index i = k; i < res.X.rows(); ++i) {
    // The nearest row is found again by brute force in the model's space, not in the raw columns,
    // because raw distances would weigh the features differently and could name another neighbour.
    const MatrixXd z = model->to_z(res.X.row(i));
    Eigen::Index nearest = 0;
    (Z_kept.rowwise() - z.row(0)).rowwise().squaredNorm().minCoeff(&nearest);
    EXPECT_EQ(res.X(i, 1), X(res.reduced_indices[nearest], 1)) << "synthetic row " << i;
  }
}

// Carried columns share the labels' neighbour search and change nothing else:
// the labels are those of a draw without them, and each carried column is what
// labelling the synthetic rows from it alone gives.
TEST(DoResample, CarriedColumnsAreLabelledFromTheSameNeighbours) {
  const MatrixXd X = wavy(300, 3);
  const VectorXd y = smooth_labels(X);
  MatrixXd carry(X.rows(), 2);
  carry.col(0) = X.col(1).array().square();
  carry.col(1) = y;
  const Resampled plain = resample(TesselConfig(), X, y);
  tessel::TesselRegressor engine{TesselConfig()};
  std::shared_ptr<zelm::Zelm> model;
  const auto res = engine.do_resample(X, y, VectorXd(), 0, model, carry);
  ASSERT_GT(res.n_synthetic, 0);
  // Exact equality with the plain run shows that carrying columns uses up no random draws and
  // leaves the synthetic rows where they were.
  EXPECT_EQ(res.X, plain.result.X);
  EXPECT_EQ(res.y, plain.result.y);
  ASSERT_EQ(res.carried.rows(), res.n_synthetic);
  ASSERT_EQ(res.carried.cols(), 2);
  EXPECT_EQ(plain.result.carried.size(), 0);
  const MatrixXd Z_syn = model->to_z(res.X.bottomRows(res.n_synthetic));
  const MatrixXd Z_kept = model->X_z(res.reduced_indices, Eigen::all);
  tessel::RowMajorMatrixXd scratch;
  // Repeats the search separately for each column, with the synthetic rows as queries and the kept
  // rows as references, both in the model's space. The comparison is bit for bit, so both paths
  // must do the same arithmetic.
  for (int c = 0; c < 2; ++c) {
    const VectorXd kept = carry.col(c)(res.reduced_indices);
    EXPECT_EQ(VectorXd(res.carried.col(c)), tessel::knn_labels(Z_syn, Z_kept, kept, scratch));
  }
  // Its own labels, carried, equal the drawn ones (no correction is on here).
  EXPECT_EQ(VectorXd(res.carried.col(1)), VectorXd(res.y.tail(res.n_synthetic)));
}

TEST(DoResample, KeepCountWithoutNoiseEstimate) {
  const MatrixXd X = wavy(1000, 2);
  TesselConfig c;
  c.auto_noise = false;
  c.auto_expand = false;
  c.variance_weighted = false;  // budgets by row count, so none is cut to its partition's size
  const Resampled r = resample(c, X, smooth_labels(X));
  // Modulation runs opposite to the noise argument of keep_count: 1.0 here means pure signal, so
  // 1000 rows are cut to 700, while a noise of 1.0 there keeps all of them.
  EXPECT_EQ(r.result.noise_modulation, 1.0);
  EXPECT_EQ(r.result.n_synthetic, 0);
  EXPECT_EQ(r.result.reduced_indices.size(), 700);
}

TEST(DoResample, MethodNamesRouteAsDocumented) {
  const MatrixXd X = wavy(400, 3);
  const VectorXd y = smooth_labels(X);
  TesselConfig c;
  c.auto_expand = false;
  // Each method name is set on a copy of the config, so calls differ in nothing but the name and
  // equal index vectors mean equal routing.
  auto kept = [&](const char* method) {
    TesselConfig m = c;
    m.reduce_method = method;
    return resample(m, X, y).result.reduced_indices;
  };
  const Eigen::VectorXi variance = kept("variance");
  EXPECT_EQ(kept("VarianceOrdered"), variance);     // an alias
  EXPECT_NE(kept("orthant_stratified"), variance);  // the direct orthant selection
  // Texts outside the table, which once ran as the variance method, are refused.
  for (const char* unknown : {"", "OrthantStratified", "nearest"}) {
    TesselConfig bad = c;
    bad.reduce_method = unknown;
    EXPECT_THROW(resample(bad, X, y), std::invalid_argument) << unknown;
  }
}

TEST(DoResample, StrategyAliasMatchesItsName) {
  const MatrixXd X = wavy(300, 2);
  const VectorXd y = smooth_labels(X);
  TesselConfig alias;
  alias.generation_strategy = "Epanechnikov";
  const Resampled a = resample(alias, X, y);
  const Resampled b = resample(TesselConfig(), X, y);
  EXPECT_EQ(a.model->config.generation_strategy, zelm::GenerationStrategy::Epanechnikov);
  // Both runs start from fresh engines with the same default seed, so the synthetic rows can agree
  // exactly only if the alias selects the default strategy.
  EXPECT_EQ(a.result.X, b.result.X);
  EXPECT_EQ(a.result.y, b.result.y);
  alias.generation_strategy = "";
  EXPECT_THROW(resample(alias, X, y), std::invalid_argument);
}

TEST(DoResample, RefitGrowsTracesAndKeepsTheModel) {
  const MatrixXd X = wavy(300, 3);
  const VectorXd y = smooth_labels(X);
  tessel::TesselRegressor engine{TesselConfig()};
  std::shared_ptr<zelm::Zelm> model;
  engine.do_resample(X, y, 0, model);
  // Kept only to compare addresses: later calls must update this same model object rather than
  // replace it.
  const zelm::Zelm* first = model.get();
  EXPECT_TRUE(engine.rho_trace.empty());
  engine.do_resample(X, y * 0.5, 5, model);
  EXPECT_EQ(model.get(), first);
  // The first call has no entry because it fits the model; each later call adds one unless the
  // labels are constant. The 0.2 matches the default y_weight checked in GeometryConfig.
  ASSERT_EQ(engine.rho_trace.size(), 1u);
  EXPECT_DOUBLE_EQ(engine.yw_eff_trace[0], engine.rho_trace[0] * 0.2);
  engine.do_resample(X, VectorXd::Constant(300, 1.0), 10, model);  // constant labels
  EXPECT_EQ(engine.rho_trace.size(), 1u);
}

// Rows 1 to 3 go left and 4 to 6 go right. With one pseudo-row each, the sums 3 and 15 are divided
// by 3 + 1. Five rows are too few for a split, and the stump is then marked as not present.
TEST(PartitionStumps, SixRowsGiveExactlyOneSplitPerFeature) {
  MatrixXd Z(6, 1);
  Z << 1, 2, 3, 4, 5, 6;
  const VectorXd y = (VectorXd(6) << 1, 1, 1, 5, 5, 5).finished();
  const Eigen::VectorXi ids = Eigen::VectorXi::Zero(6);
  const auto stumps = tessel::fit_partition_stumps(Z, y, ids, 1.0);
  ASSERT_EQ(stumps.size(), 1u);
  ASSERT_TRUE(stumps[0].present);
  EXPECT_EQ(stumps[0].threshold, 3.0);
  EXPECT_DOUBLE_EQ(stumps[0].left, 3.0 / 4.0);  // shrunk by one pseudo-row
  EXPECT_DOUBLE_EQ(stumps[0].right, 15.0 / 4.0);
  const auto none = tessel::fit_partition_stumps(Z.topRows(5), y.head(5), ids.head(5), 1.0);
  EXPECT_FALSE(none[0].present);

  MatrixXd Zs(2, 1);
  // A value equal to the threshold belongs to the left side: 3.0 gets 0.75 and 3.5 gets 3.75.
  // Starting ys at zero lets the stump's output be read directly.
  Zs << 3.0, 3.5;
  VectorXd ys = VectorXd::Zero(2);
  tessel::apply_partition_stumps(stumps, Zs, Eigen::VectorXi::Zero(2), ys);
  EXPECT_DOUBLE_EQ(ys[0], 0.75);
  EXPECT_DOUBLE_EQ(ys[1], 3.75);
}

// Each synthetic label in a partition moves by the same shift, real mean minus synthetic mean,
// here 2 - 0.5 = 1.5, so differences within the partition survive. Partition 1 has a real row but
// no synthetic ones, so its label of 10 must affect nothing.
TEST(PartitionMeanCorrection, SyntheticRowsTakeTheRealMean) {
  const VectorXd y_real = (VectorXd(3) << 1, 3, 10).finished();
  const Eigen::VectorXi real_ids = (Eigen::VectorXi(3) << 0, 0, 1).finished();
  const Eigen::VectorXi syn_ids = (Eigen::VectorXi(3) << 0, 0, 2).finished();
  VectorXd y_syn = (VectorXd(3) << 0, 1, 7).finished();
  tessel::partition_mean_correction(y_real, real_ids, syn_ids, y_syn);
  EXPECT_DOUBLE_EQ(y_syn[0], 1.5);  // partition 0: real mean 2, synthetic mean 0.5
  EXPECT_DOUBLE_EQ(y_syn[1], 2.5);
  EXPECT_DOUBLE_EQ(y_syn[2], 7.0);  // partition 2 has no kept real rows
}

}  // namespace

namespace {

// Multiplying by a power of two changes only the exponent within the normal double range, which is
// why the tests below can demand exact equality instead of a tolerance.
VectorXd scaled(const VectorXd& v, int k) { return v * std::ldexp(1.0, k); }

}  // namespace

TEST(LabelUnits, PowerOfTwoUnitsChangeNoDecision) {
  // Labels of unit spread: at 2^-40 their variance (~1e-24) was under every old
  // absolute floor, which silently turned off coupling and the tail adjustment.
  VectorXd y(20);
  for (int i = 0; i < 20; ++i) y[i] = i < 10 ? 0.5 : (i < 18 ? -1.0 : 2.6);
  VectorXd t(20);
  for (int i = 0; i < 20; ++i) t[i] = std::cos(0.7 * i);
  TesselConfig c;
  c.adaptive_reduce_ratio = true;
  const VectorXd coupled = tessel::coupled_labels(y, t, 0.6);
  // Guards the loop below: if coupling did nothing, the scaled comparisons would pass without
  // testing it.
  ASSERT_NE(coupled, y);
  for (int k : {-70, -40, -1, 1, 40, 70}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(tessel::coupled_labels(scaled(y, k), t, 0.6), scaled(coupled, k));
    EXPECT_EQ(tessel::keep_count(c, 20, 0.0, scaled(y, k)), 15);
    EXPECT_FALSE(tessel::label_moments(scaled(y, k)).degenerate());
  }
  // This value has no exact binary form, so its computed mean may be slightly off and leave a tiny
  // non-zero variance. Degeneracy therefore has to be judged relative to the labels' size, not
  // against zero.
  EXPECT_TRUE(tessel::label_moments(VectorXd::Constant(9, 1e12 / 3)).degenerate());
  EXPECT_TRUE(tessel::label_moments(VectorXd::Constant(1, 2.0)).degenerate());
}

TEST(KeepCount, AllZeroLabelsHaveNoTail) {
  TesselConfig c;
  c.adaptive_reduce_ratio = true;
  EXPECT_EQ(tessel::keep_count(c, 20, 0.0, VectorXd::Zero(20)), 14);
  // A zero median under a non-zero p90 is the heaviest tail.
  VectorXd y = VectorXd::Zero(20);
  // Five tiny values fill sorted positions 15 to 19, so the median at position 10 is 0 while p90
  // at position 18 is 1e-30. That earns the full bonus, 0.85 * 20 = 17, however small the values
  // are.
  y.tail(5).setConstant(1e-30);
  EXPECT_EQ(tessel::keep_count(c, 20, 0.0, y), 17);
}
