/*
 * Pins down which configurations and training matrices the library's checks accept, which they
 * refuse with std::invalid_argument, and the exact wording of many refusals. The configuration
 * tests edit one field of a default TesselConfig and turn the outcome into a string, empty for
 * accepted, so a plain comparison covers both results. The settings table is checked for
 * consistency with itself and with those defaults. The data tests change a few entries or one
 * ratio between calls, so the order of their statements matters.
 */
#include "boosting/config_checks.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tessel::TesselConfig;

// NaN compares false with every number, so a check written as "below the minimum or above the
// maximum" would let it through. The cases using it catch that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();

// Gives the text of the refusal, or an empty string when the config is accepted. Only
// std::invalid_argument counts as a refusal; another exception type escapes and fails the calling
// test.
std::string refusal(const TesselConfig& c) {
  try {
    tessel::check_config(c);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// Starts from the defaults, so a refusal can be blamed on the edited field alone. This holds only
// while the defaults themselves pass, which the SettingsTable test asserts.
TesselConfig with(const std::function<void(TesselConfig&)>& edit) {
  TesselConfig c;
  edit(c);
  return c;
}

// The whole message is compared, so changing a bound, an alias list or the number formatting means
// updating the expected text here. Several cases sit just past a limit: depth 30 against a maximum
// of 29, or quantile 1.0 where the end is excluded.
TEST(CheckConfig, RefusesByNameWithTheValueAndTheRange) {
  const struct {
    TesselConfig cfg;
    const char* message;
  } cases[] = {
      {with([](TesselConfig& c) { c.max_depth = 30; }),  // 2 << 30 leaves no longer fit
       "max_depth must be between 1 and 29; got 30"},
      {with([](TesselConfig& c) { c.max_depth = 0; }),  // a constant model
       "max_depth must be between 1 and 29; got 0"},
      {with([](TesselConfig& c) { c.max_depth = kIntMax; }),
       "max_depth must be between 1 and 29; got 2147483647"},
      {with([](TesselConfig& c) { c.min_samples_leaf = kIntMin; }),
       "min_samples_leaf must be at least 1; got -2147483648"},
      {with([](TesselConfig& c) { c.n_rounds = -1; }), "n_rounds must be at least 0; got -1"},
      {with([](TesselConfig& c) { c.learning_rate = 0.0; }),
       "learning_rate must be greater than 0 and at most 1000; got 0"},
      {with([](TesselConfig& c) { c.learning_rate = kNaN; }),
       "learning_rate must be greater than 0 and at most 1000; got nan"},
      {with([](TesselConfig& c) { c.learning_rate = 1000.5; }),
       "learning_rate must be greater than 0 and at most 1000; got 1000.5"},
      {with([](TesselConfig& c) { c.reduce_ratio = -1.0; }),
       "reduce_ratio must be between 0 and 1; got -1"},
      {with([](TesselConfig& c) { c.reduce_ratio = 5.0; }),
       "reduce_ratio must be between 0 and 1; got 5"},
      {with([](TesselConfig& c) { c.expand_ratio = kNaN; }),
       "expand_ratio must be a number; got nan"},
      {with([](TesselConfig& c) { c.pos_class_weight = 1e101; }),
       "pos_class_weight must be between 0 and 1e+100 or NaN; got 1e+101"},
      {with([](TesselConfig& c) { c.y_weight = kInf; }),  // beyond single precision
       "y_weight must be between 0 and 3.4028234663852886e+38 or NaN; got inf"},
      {with([](TesselConfig& c) { c.refit_noise_floor = kNaN; }),
       "refit_noise_floor must be a number; got nan"},
      {with([](TesselConfig& c) { c.n_bins = 1; }), "n_bins must be between 2 and 256; got 1"},
      // Names outside the table were run as the default method before.
      {with([](TesselConfig& c) { c.loss = "hinge"; }),
       "loss must be one of \"squared_error\", \"absolute_error\", \"quantile\", \"huber\", "
       "\"poisson\", \"gamma\", \"tweedie\"; got \"hinge\""},
      {with([](TesselConfig& c) { c.quantile = 1.0; }),
       "quantile must be greater than 0 and less than 1; got 1"},
      {with([](TesselConfig& c) { c.partitioner = ""; }),
       "partitioner must be one of \"zelm\", \"marn\", \"fastzelm\" (or \"fastmarn\"), "
       "\"pyramid_marn\"; got \"\""},
      {with([](TesselConfig& c) { c.reduce_method = "OrthantStratified"; }),
       "reduce_method must be one of \"variance\" (or \"variance_ordered\", "
       "\"VarianceOrdered\"), \"centroid_fps\" (or \"CentroidFPS\"), \"medoid_fps\" (or "
       "\"MedoidFPS\"), \"stratified\" (or \"Stratified\"), \"orthant_stratified\"; got "
       "\"OrthantStratified\""},
      {with([](TesselConfig& c) { c.generation_strategy = "AUTO"; }),
       "generation_strategy must be one of \"epanechnikov\" (or \"Epanechnikov\"), "
       "\"multivariate_kde\" (or \"MultivariateKDE\"), \"bootstrap\" (or \"BootstrapNoise\"), "
       "\"copula\" (or \"UnivariateCopula\"), \"simplex_mixup\" (or \"SimplexMixup\"), "
       "\"laplace\" (or \"Laplace\"), \"auto\" (or \"Auto\"); got \"AUTO\""},
  };
  // A mismatch is recorded without stopping the loop, so one run reports every wrong message.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.cfg), c.message);
}

// The counterpart of the refusals: values at the closed ends of a range (depth 1 and 29,
// reduce_ratio 0 and 1) and odd values that must stay usable. NaN is field by field: fine for
// bandwidth, refused for learning_rate.
TEST(CheckConfig, KeepsEveryOtherValueWithItsDocumentedMeaning) {
  const TesselConfig accepted[] = {
      TesselConfig(),
      with([](TesselConfig& c) { c.refit_interval = -5; }),  // never refit
      with([](TesselConfig& c) { c.bandwidth = kNaN; }),     // automatic
      with([](TesselConfig& c) { c.max_depth = 1; }),
      with([](TesselConfig& c) { c.max_depth = 29; }),
      with([](TesselConfig& c) { c.learning_rate = 1e-300; }),
      with([](TesselConfig& c) { c.learning_rate = 1000.0; }),
      with([](TesselConfig& c) { c.reduce_ratio = 0.0; }),  // the floor of 10 rows
      with([](TesselConfig& c) { c.reduce_ratio = 1.0; }),
      with([](TesselConfig& c) { c.pos_class_weight = kNaN; }),  // a zeroed round
      with([](TesselConfig& c) { c.pos_class_weight = 0.0; }),
      with([](TesselConfig& c) { c.y_weight = FLT_MAX; }),    // exact in single precision
      with([](TesselConfig& c) { c.y_weight = kNaN; }),       // blends nothing
      with([](TesselConfig& c) { c.expand_ratio = 1e300; }),  // judged against the data
      with([](TesselConfig& c) { c.expand_ratio = -1.0; }),   // no synthetic rows at all
      with([](TesselConfig& c) { c.zelm_n_partitions = kIntMax; }),
      with([](TesselConfig& c) { c.min_train_samples = kIntMax; }),
      with([](TesselConfig& c) { c.selective_k_pairs = kIntMax; }),
      with([](TesselConfig& c) { c.sample_block_n = kIntMin; }),
      with([](TesselConfig& c) { c.random_state = kIntMin; }),
      with([](TesselConfig& c) { c.reduce_method = "VarianceOrdered"; }),  // an alias
      with([](TesselConfig& c) { c.partitioner = "fastmarn"; }),
  };
  for (const TesselConfig& c : accepted) EXPECT_EQ(refusal(c), "");
}

// With count rows, each position inside 0 to count - 1 and none repeated, the positions use every
// slot exactly once.
TEST(SettingsTable, EveryDefaultIsWithinItsRangeAndPositionsAreDistinct) {
  int count = 0;
  const tessel::SettingInfo* rows = tessel::config_settings(count);
  EXPECT_EQ(refusal(TesselConfig()), "");
  std::vector<bool> taken(static_cast<std::size_t>(count), false);
  for (int i = 0; i < count; ++i) {
    // These two bounds must be ASSERTs: the position indexes taken below, and going on with a bad
    // one would access memory outside the vector.
    ASSERT_GE(rows[i].position, 0) << rows[i].name;
    ASSERT_LT(rows[i].position, count) << rows[i].name;
    EXPECT_FALSE(taken[rows[i].position]) << rows[i].name;
    taken[rows[i].position] = true;
  }
  // An alias resolves to its canonical spelling, while an unknown name throws instead of falling
  // back to a default.
  EXPECT_EQ(tessel::canonical_choice("reduce_method", "CentroidFPS"), "centroid_fps");
  EXPECT_THROW(tessel::canonical_choice("loss", "l1"), std::invalid_argument);
}

TEST(CheckTrainingInputs, MagnitudesOfDataAndTargets) {
  const TesselConfig c;
  Eigen::MatrixXd X = Eigen::MatrixXd::Ones(4, 2);
  Eigen::MatrixXd Y = Eigen::MatrixXd::Zero(4, 1);
  EXPECT_NO_THROW(tessel::check_training_inputs(c, X, Y));
  X(2, 1) = -1e100;  // the bound itself is accepted
  Y(3, 0) = 1e100;
  EXPECT_NO_THROW(tessel::check_training_inputs(c, X, Y));

  // Y still holds only accepted values, so the refusal must come from X. The message has to quote
  // this entry, not the -1e100 left at (2, 1), which is within the bound.
  X(1, 0) = -1e300;
  try {
    tessel::check_training_inputs(c, X, Y);
    // Without this line a call that throws nothing would skip the catch block and the test would
    // pass.
    ADD_FAILURE() << "X was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "X has values of magnitude above 1e+100 (for example -1e+300); rescale it");
  }
  // Puts X back within the bound, so that the next throw can only be caused by Y.
  X(1, 0) = 0.0;
  Y(0, 0) = 2e100;
  EXPECT_THROW(tessel::check_training_inputs(c, X, Y), std::invalid_argument);
  // Infinity counts as a magnitude above the bound, and the name passed as second argument opens
  // the message.
  const Eigen::MatrixXd Y3 = Eigen::MatrixXd::Constant(4, 3, kInf);
  try {
    tessel::check_magnitudes(Y3, "Y");
    ADD_FAILURE() << "Y was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Y has values of magnitude above 1e+100 (for example inf); rescale it");
  }
  // NaN has no magnitude to exceed the bound, so even a matrix of nothing else passes.
  EXPECT_NO_THROW(tessel::check_magnitudes(Eigen::MatrixXd::Constant(2, 2, kNaN), "w"));
}

// The limit is on ratio x rows x columns, so the same ratio may pass on small data and fail on
// large.
TEST(CheckTrainingInputs, ExpandRatioAgainstTheRowsItMultiplies) {
  const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(1000, 4);
  const Eigen::MatrixXd y = Eigen::MatrixXd::Zero(1000, 1);
  TesselConfig c;
  // NaN passes here although check_config refuses it for this field: this check judges only the
  // size asked for.
  for (double ratio : {0.0, -1e300, kNaN, 50.0, 16777.0}) {  // 16777 x 1000 x 4 < 2^26
    c.expand_ratio = ratio;
    EXPECT_NO_THROW(tessel::check_training_inputs(c, X, y)) << ratio;
  }
  // 16778 x 1000 x 4 = 67112000 is just over 67108864, making it the first whole ratio refused for
  // this shape. The other two give products no integer type can hold and must still end in the
  // exception.
  for (double ratio : {16778.0, 1e300, kInf}) {
    c.expand_ratio = ratio;
    EXPECT_THROW(tessel::check_training_inputs(c, X, y), std::invalid_argument) << ratio;
  }
  // Two rows of one column: 1e9 synthetic rows would still be 8 GB.
  c.expand_ratio = 1e9;
  // 1e9 x 2 rows = 2000000000 still fits a 32-bit int, so it is the size limit that must refuse
  // it, not an overflow. The count is printed in full digits, not as 2e+09.
  try {
    tessel::check_training_inputs(c, X.topRows(2).leftCols(1), y.topRows(2));
    ADD_FAILURE() << "expand_ratio was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "expand_ratio asks for 2000000000 synthetic rows of 1 columns; rows times "
                 "columns must stay at most 67108864");
  }
}

}  // namespace
