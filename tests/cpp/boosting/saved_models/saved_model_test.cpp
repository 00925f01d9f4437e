/*
 * Checks what survives a trip through save_model and load_model, and which payloads are refused.
 * Two builders fit small regressors, one on numeric columns and one with a categorical column; the
 * tests save them, load the bytes into a default-constructed regressor and compare predictions and
 * state without a tolerance. To provoke a refusal, a test either edits the saved bytes, which ties
 * it to the layout of the settings, or damages a copy of the fitted regressor before saving it.
 * The geometry tests cover calls that depend on the training rows.
 */
#include "boosting/saved_models/saved_model.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "boosting/tessel_base.hpp"
#include "fixtures.hpp"
#include "geometry/geometry_model.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Fits 80 rows of 3 columns. Two calls that differ in keep_training_data must still give the same
// fit, because the first test compares the arrays of one with those of the other for equality.
tessel::TesselRegressor fitted_regressor(bool keep_training_data) {
  tessel::TesselConfig c;
  c.n_rounds = 8;
  c.refit_interval = 4;
  c.keep_training_data = keep_training_data;
  tessel::TesselRegressor e(c);
  const MatrixXd X = fixtures::wavy(80, 3);
  e.fit_boosting(X, X.col(0).array().sin().matrix() + X.col(2));
  return e;
}

tessel::TesselRegressor loaded(const std::string& bytes) {
  tessel::TesselRegressor e;
  tessel::load_model(bytes, e);
  return e;
}

// The bytes of the setting `name` as the format stores it: name length, name, type tag.
std::string setting_key(const std::string& name, uint8_t tag) {
  // The length takes 8 bytes, lowest first, and just the first is set, so names must stay under
  // 256 characters. For n_rounds with tag 1 the key is 8, seven zero bytes, the 8 letters and a 1:
  // 17 bytes. Searching for length and tag along with the name avoids a hit on the same letters
  // elsewhere.
  std::string key(8, '\0');
  key[0] = static_cast<char>(name.size());
  return key + name + static_cast<char>(tag);
}

TEST(SavedModel, LeavesTheTrainingStateBehindUnlessAsked) {
  const tessel::TesselRegressor fitted = fitted_regressor(false);
  ASSERT_EQ(fitted.X_z.rows(), 80);
  const tessel::TesselRegressor compact = loaded(tessel::save_model(fitted));
  EXPECT_FALSE(compact.has_training_data);
  // Sizes are not negative, so a sum of zero means that all three arrays are empty.
  EXPECT_EQ(compact.X_z.size() + compact.partition_ids.size() + compact.train_predictions.size(),
            0);
  EXPECT_TRUE(compact.rho_trace.empty() && compact.convergence_trace.empty());
  fixtures::expect_throw_with<std::runtime_error>(
      [&] { compact.require_training_data("X_z"); },
      "X_z is not available: the model was saved without its training data. Fit it again, or "
      "save it with keep_training_data=True, to keep it.");
  const MatrixXd Q = fixtures::wavy(30, 3);
  EXPECT_EQ(compact.predict_raw(Q), fitted.predict_raw(Q));
  EXPECT_EQ(compact.apply(Q), fitted.apply(Q));

  const tessel::TesselRegressor kept = loaded(tessel::save_model(fitted_regressor(true)));
  EXPECT_TRUE(kept.has_training_data);
  // kept comes from a second fit, not from fitted, so these comparisons rely on training being
  // repeatable as well as on the saved state.
  EXPECT_EQ(kept.X_z, fitted.X_z);
  EXPECT_EQ(kept.partition_ids, fitted.partition_ids);
  EXPECT_EQ(kept.train_predictions, fitted.train_predictions);
  EXPECT_EQ(kept.rho_trace, fitted.rho_trace);
}

TEST(SavedModel, ASettingLeftOutLoadsWithItsDefault) {
  // Fitted with true, the opposite of the default, so that the false found after loading cannot
  // have come from the saved model.
  tessel::TesselRegressor fitted = fitted_regressor(true);
  std::string bytes = tessel::save_model(fitted);
  // Cut the entry of keep_training_data (its key and a bool) and count one setting fewer.
  const std::string key = setting_key("keep_training_data", 3);
  const std::size_t at = bytes.find(key);
  ASSERT_NE(at, std::string::npos);
  // Removes 8 + 18 + 1 bytes of key and the one-byte value, 28 in all.
  bytes.erase(at, key.size() + 1);
  // Only the lowest byte of the count is lowered, with no borrow from the next, which is right as
  // long as that byte is not zero.
  bytes[13] = static_cast<char>(bytes[13] - 1);  // the count follows the 13-byte header
  const tessel::TesselRegressor e = loaded(bytes);
  EXPECT_FALSE(e.config.keep_training_data);
  EXPECT_EQ(e.config.n_rounds, 8);
  EXPECT_TRUE(e.has_training_data);  // the state was saved; only the setting went
}

// The target has training data and the payload has none, so a load that failed halfway could show
// in has_training_data as well as in the predictions.
TEST(SavedModel, RejectedPayloadsLeaveTheTargetAsItWas) {
  const std::string good = tessel::save_model(fitted_regressor(false));
  tessel::TesselRegressor target = fitted_regressor(true);
  const VectorXd before = target.predict_raw(fixtures::wavy(5, 3));
  std::string unknown = good;
  const std::size_t at = unknown.find(setting_key("n_rounds", 1));
  // Skips the 8 length bytes and the 7 letters of n_round to reach the final s. The name keeps its
  // length, so the length in front of it still fits and the name alone is at fault.
  unknown[at + 8 + 7] = 'z';  // n_roundz
  fixtures::expect_throw_with<std::invalid_argument>(
      [&] { tessel::load_model(unknown, target); },
      "Saved model has the setting \"n_roundz\", which this build does not know");
  EXPECT_TRUE(target.has_training_data);
  EXPECT_EQ(target.predict_raw(fixtures::wavy(5, 3)), before);
}

// A loaded geometry model keeps its medians, whitening and partition tree: apply
// and to_z answer, and every query that reads the training rows refuses, where it
// would otherwise read past empty arrays.
TEST(SavedModel, LoadedGeometryRefusesQueriesOfItsTrainingRows) {
  const tessel::TesselRegressor fitted = fitted_regressor(false);
  const tessel::TesselRegressor e = loaded(tessel::save_model(fitted));
  ASSERT_TRUE(fitted.geometry->has_training_rows());
  // An ASSERT, because the next line dereferences the pointer and a failed ASSERT leaves the test
  // first.
  ASSERT_TRUE(e.geometry && e.geometry->fitted && !e.geometry->has_training_rows());
  const zelm::Zelm& z = *e.geometry;
  const MatrixXd Q = fixtures::wavy(6, 3);
  EXPECT_EQ(z.to_z(Q), fitted.geometry->to_z(Q));
  // The string is the method name expected in the message, which is not always the method called:
  // augment reports expand, and reduce_indices reports reduce.
  const std::vector<std::pair<std::string, std::function<void()>>> queries = {
      {"expand", [&] { z.expand(4, true); }},
      {"expand", [&] { z.augment(4, true); }},
      {"reduce", [&] { z.reduce_indices(4, {}, "variance", true); }},
      {"reduce", [&] { z.reduce(4, {}, "variance", true); }},
      {"get_partitions", [&] { z.get_partitions(); }},
      {"unique_partitions", [&] { z.unique_partitions(); }},
      {"compute_novelty", [&] { z.compute_novelty(Q); }},
      {"refit", [&] { e.geometry->refit(std::nullopt, -1); }},
  };
  for (const auto& [name, query] : queries) {
    fixtures::expect_throw_with<std::runtime_error>(
        query, "Zelm::" + name +
                   " reads the rows the model was fitted on, which this model does not keep (a "
                   "loaded model keeps only what apply and to_z read)");
  }
  // Resampling with it would refit it on the rows given: refused before anything is read.
  tessel::TesselRegressor engine = e;
  // Shares the geometry object held by engine, so do_resample is handed a model that has no
  // training rows to start from.
  std::shared_ptr<zelm::Zelm> model = engine.geometry;
  EXPECT_THROW(engine.do_resample(fixtures::wavy(80, 3), VectorXd::Zero(80), 4, model),
               std::runtime_error);
}

// Uses the regressor as fitted, not a loaded one: without training rows refit would refuse for
// that reason before the label count could matter.
TEST(SavedModel, RefitLabelsMustMatchTheTrainingRows) {
  const tessel::TesselRegressor fitted = fitted_regressor(false);
  fixtures::expect_throw_with<std::invalid_argument>(
      [&] { fitted.geometry->refit(VectorXd::Zero(79), -1); },
      "refit labels have 79 entries but the model was fitted on 80 rows");
}

// Column 0 holds one of five category codes (some missing), column 1 is numeric.
tessel::TesselRegressor categorical_regressor(int n_rows, int d_geom_threshold = 10) {
  tessel::TesselConfig c;
  c.d_geom_threshold = d_geom_threshold;
  c.n_rounds = 6;
  c.refit_interval = 3;
  tessel::TesselRegressor e(c);
  // Must be set before fit_boosting, so that column 0 is split by sets of codes. Codes 0 to 4
  // index the labels, so code 2 is "c".
  e.categorical_features = {{0, tessel::CategoryKind::Text, {"a", "b", "c", "d", "e"}}};
  MatrixXd X = fixtures::wavy(n_rows, 2);
  VectorXd y(n_rows);
  for (int i = 0; i < n_rows; ++i) {
    // Rows 0, 11, 22 and so on are missing; the others cycle through the codes, as in row 1 with 3
    // and row 2 with 6 % 5 = 1.
    X(i, 0) = i % 11 == 0 ? std::nan("") : (i * 3) % 5;
    // Codes 0, 1, 3 and 4 add 0, 0.5, 1.5 and 2, but code 2 adds 4 and a missing value adds 1. The
    // target does not rise steadily with the code, which gives the trees a reason to single out
    // categories.
    y[i] = (std::isnan(X(i, 0)) ? 1.0 : X(i, 0) == 2 ? 4.0 : 0.5 * X(i, 0)) + X(i, 1);
  }
  e.fit_boosting(X, y);
  return e;
}

TEST(SavedModel, CategoricalModelsLoadBitForBit) {
  // The plain path, then the geometry path.
  for (const int threshold : {10, 0}) {
    const tessel::TesselRegressor e = categorical_regressor(120, threshold);
    const MatrixXd X = fixtures::wavy(30, 2);
    MatrixXd q = X;
    // Codes 0 to 4 were seen in training; 5 (at i = 5) and 9 (at i = 7) were not, so the loaded
    // copy must treat unknown categories as the original does.
    for (int i = 0; i < 30; ++i) q(i, 0) = i % 7 == 0 ? 9.0 : i % 6;  // unseen codes too
    const tessel::TesselRegressor copy = loaded(tessel::save_model(e));
    EXPECT_EQ(copy.predict_raw(q), e.predict_raw(q));
    ASSERT_EQ(copy.categorical_features.size(), 1u);
    EXPECT_EQ(copy.categorical_features[0].labels, e.categorical_features[0].labels);
  }
}

TEST(SavedModel, MalformedCategoryDataIsRefused) {
  const tessel::TesselRegressor fitted = categorical_regressor(120);
  // Returns a reference into the regressor passed in, so the caller's change lands in that tree.
  // If no split uses column 0 it throws, and the cases that need one cannot pass unnoticed.
  const auto first_split = [](tessel::TesselRegressor& e) -> zelm::TreeNode& {
    for (auto& l : e.trees) {
      for (auto& n : l.tree.nodes) {
        if (!n.is_leaf && n.feature == 0) return n;
      }
    }
    throw std::logic_error("no split on the categorical column");
  };
  struct Case {
    std::function<void(tessel::TesselRegressor&)> damage;
    std::string message;
  };
  // Five categories fit in one word, so 9 and 2 words are both wrong but meet different checks:
  // the general limit of 8, and the need of this column. Moving the categorical entry to column 1
  // makes column 0 numeric, and its split, still holding one word, should then have none.
  const std::vector<Case> cases = {
      {[&](tessel::TesselRegressor& e) { first_split(e).left_categories.assign(9, 1u); },
       "Saved model is corrupted: a category split has 9 words, at most 8 are possible"},
      {[&](tessel::TesselRegressor& e) { first_split(e).left_categories.assign(2, 1u); },
       "Saved model is corrupted: a split on column 0 has 2 category words, expected 1"},
      {[](tessel::TesselRegressor& e) { e.categorical_features[0].column = 1; },
       "Saved model is corrupted: a split on column 0 has 1 category words, expected 0"},
      {[](tessel::TesselRegressor& e) { e.categorical_features[0].column = 5; },
       "Saved model is corrupted: categorical column 5 is out of range for X with 2 columns"},
      {[](tessel::TesselRegressor& e) { e.categorical_features[0].labels[1] = "a"; },
       "Saved model is corrupted: categorical column 0 has a category twice"},
      {[](tessel::TesselRegressor& e) { e.categorical_features[0].labels.clear(); },
       "Saved model is corrupted: categorical column 0 has 0 categories; 1 to 255 are supported"},
      {[](tessel::TesselRegressor& e) {
         e.categorical_features[0].kind = static_cast<tessel::CategoryKind>(9);
       },
       "Saved model is corrupted: categorical column has label kind 9"},
  };
  for (const Case& c : cases) {
    // Starts again from the intact model, so the damage of one case does not carry over into the
    // next.
    tessel::TesselRegressor damaged = fitted;
    c.damage(damaged);
    fixtures::expect_throw_with<std::invalid_argument>([&] { loaded(tessel::save_model(damaged)); },
                                                       c.message);
  }
}

}  // namespace
