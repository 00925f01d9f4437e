/*
 * Saves small fitted regressors to bytes, loads them back and checks what survives. Predictions
 * and leaf lookups must match exactly, while the training state returns only if keep_training_data
 * was set. Some tests edit the bytes in place, so they depend on the layout that setting_key
 * spells out. Others check that a loaded geometry model refuses work that needs its training rows.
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

// The fit does not depend on the flag, which matters when saving. Tests rely on this when they
// compare a model fitted with true to another fitted with false.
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

// Loads into a default-constructed engine, so every setting the tests read afterwards comes from
// the bytes or from a default.
tessel::TesselRegressor loaded(const std::string& bytes) {
  tessel::TesselRegressor e;
  tessel::load_model(bytes, e);
  return e;
}

// The bytes of the setting `name` as the format stores it: name length, name, type tag.
std::string setting_key(const std::string& name, uint8_t tag) {
  // The length takes eight bytes with the lowest first. Only that byte is set, so the name must be
  // shorter than 256 characters.
  std::string key(8, '\0');
  key[0] = static_cast<char>(name.size());
  return key + name + static_cast<char>(tag);
}

TEST(SavedModel, LeavesTheTrainingStateBehindUnlessAsked) {
  const tessel::TesselRegressor fitted = fitted_regressor(false);
  // The fitted engine still holds its 80 training rows although the flag is false; they are left
  // out on saving, not after the fit.
  ASSERT_EQ(fitted.X_z.rows(), 80);
  const tessel::TesselRegressor compact = loaded(tessel::save_model(fitted));
  EXPECT_FALSE(compact.has_training_data);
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
  EXPECT_EQ(kept.X_z, fitted.X_z);
  EXPECT_EQ(kept.partition_ids, fitted.partition_ids);
  EXPECT_EQ(kept.train_predictions, fitted.train_predictions);
  EXPECT_EQ(kept.rho_trace, fitted.rho_trace);
}

TEST(SavedModel, ASettingLeftOutLoadsWithItsDefault) {
  tessel::TesselRegressor fitted = fitted_regressor(true);
  std::string bytes = tessel::save_model(fitted);
  // Cut the entry of keep_training_data (its key and a bool) and count one setting fewer.
  const std::string key = setting_key("keep_training_data", 3);
  const std::size_t at = bytes.find(key);
  ASSERT_NE(at, std::string::npos);
  // The key already ends with the type tag, so one more byte, the bool itself, completes the
  // entry. Cutting too much or too little would shift everything read after it.
  bytes.erase(at, key.size() + 1);
  // This lowers just the low byte of the count, which works as long as that byte is not zero.
  bytes[13] = static_cast<char>(bytes[13] - 1);  // the count follows the 13-byte header
  const tessel::TesselRegressor e = loaded(bytes);
  // The fitted value was true, so false can only come from the default.
  EXPECT_FALSE(e.config.keep_training_data);
  EXPECT_EQ(e.config.n_rounds, 8);
  EXPECT_TRUE(e.has_training_data);  // the state was saved; only the setting went
}

TEST(SavedModel, RejectedPayloadsLeaveTheTargetAsItWas) {
  const std::string good = tessel::save_model(fitted_regressor(false));
  tessel::TesselRegressor target = fitted_regressor(true);
  const VectorXd before = target.predict_raw(fixtures::wavy(5, 3));
  std::string unknown = good;
  const std::size_t at = unknown.find(setting_key("n_rounds", 1));
  // Skips the 8 length bytes and the first 7 letters to reach the final s. The length stays the
  // same, so the entry still parses and only the name is unknown.
  unknown[at + 8 + 7] = 'z';  // n_roundz
  fixtures::expect_throw_with<std::invalid_argument>(
      [&] { tessel::load_model(unknown, target); },
      "Saved model has the setting \"n_roundz\", which this build does not know");
  // The payload was saved without training data, so this flag would turn false if a failed load
  // had already begun to overwrite the target.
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
  ASSERT_TRUE(e.geometry && e.geometry->fitted && !e.geometry->has_training_rows());
  const zelm::Zelm& z = *e.geometry;
  const MatrixXd Q = fixtures::wavy(6, 3);
  EXPECT_EQ(z.to_z(Q), fitted.geometry->to_z(Q));
  // Each name is the one the error reports, which need not be the method called: augment reports
  // expand and reduce_indices reports reduce. refit goes through e.geometry because z is a const
  // reference.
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
  // Passing a filled pointer makes do_resample take the refit path; an empty one would have it fit
  // a new model from the given rows.
  std::shared_ptr<zelm::Zelm> model = engine.geometry;
  EXPECT_THROW(engine.do_resample(fixtures::wavy(80, 3), VectorXd::Zero(80), 4, model),
               std::runtime_error);
}

TEST(SavedModel, RefitLabelsMustMatchTheTrainingRows) {
  const tessel::TesselRegressor fitted = fitted_regressor(false);
  fixtures::expect_throw_with<std::invalid_argument>(
      [&] { fitted.geometry->refit(VectorXd::Zero(79), -1); },
      "refit labels have 79 entries but the model was fitted on 80 rows");
}

}  // namespace
