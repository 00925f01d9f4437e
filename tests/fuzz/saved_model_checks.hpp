// What any bytes handed to the saved-model loader must lead to: a refusal with
// std::invalid_argument, or a model that answers every query without fault and
// saves back to bytes that load into the same model. Shared by the fuzzer and
// the C++ test that replays its corpus.
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "boosting/saved_models/saved_model.hpp"
#include "boosting/tessel_base.hpp"

namespace tessel::fuzz {

// A few rows in the model's own column count: zeros, values of both signs and
// magnitudes, and missing values, which take every split's learnt side.
inline Eigen::MatrixXd query_rows(Eigen::Index d) {
  Eigen::MatrixXd X(4, d);
  for (Eigen::Index j = 0; j < d; ++j) {
    X(0, j) = 0.0;
    X(1, j) = -1.5 - static_cast<double>(j);
    X(2, j) = 1e6;
    X(3, j) = std::numeric_limits<double>::quiet_NaN();
  }
  return X;
}

// Queries that may refuse a loaded model with these two (not fitted, no geometry)
// and nothing else.
template <class Query>
void refused_or_answered(Query&& query) {
  try {
    query();
  } catch (const std::runtime_error&) {
  } catch (const std::invalid_argument&) {
  }
}

inline void use_any(const TesselBase& e, const Eigen::MatrixXd& X) {
  refused_or_answered([&] { e.apply(X); });
  refused_or_answered([&] { e.to_z(X); });
  refused_or_answered([&] { e.require_training_data("X_z"); });
  e.feature_importances();
  if (e.rounds_kept() > 0) {
    refused_or_answered([&] {
      Eigen::MatrixXd scores(X.rows(), e.outputs());
      scores.setZero();
      e.add_round_outputs(X, e.rounds_kept() - 1, scores);
    });
  }
}

inline void use(const TesselRegressor& e, const Eigen::MatrixXd& X) {
  use_any(e, X);
  refused_or_answered([&] { e.predict_raw(X, 2); });
}

inline void use(const TesselClassifier& e, const Eigen::MatrixXd& X) {
  use_any(e, X);
  refused_or_answered([&] { e.predict_proba(X); });
  refused_or_answered([&] { e.predict_labels(X, 2); });
}

inline void use(const TesselMulticlassClassifier& e, const Eigen::MatrixXd& X) {
  use_any(e, X);
  refused_or_answered([&] { e.predict_proba_multi(X, 2); });
  refused_or_answered([&] { e.predict_multi(X); });
  e.feature_importances_multi();
}

// Returns true when `bytes` loaded into an Engine; throws std::logic_error when
// a loaded model does not survive saving and loading again unchanged.
template <class Engine>
bool load_and_use(std::string_view bytes) {
  Engine e;
  try {
    load_model(bytes, e);
  } catch (const std::invalid_argument&) {
    return false;
  }
  use(e, query_rows(static_cast<Eigen::Index>(e.feature_indices.size())));
  const std::string saved = save_model(e);
  Engine again;
  load_model(saved, again);
  if (save_model(again) != saved) throw std::logic_error("a loaded model saved differently");
  return true;
}

// Every engine's loader over `bytes`: at most one of them accepts them.
inline int load_as_every_engine(std::string_view bytes) {
  return static_cast<int>(load_and_use<TesselRegressor>(bytes)) +
         static_cast<int>(load_and_use<TesselClassifier>(bytes)) +
         static_cast<int>(load_and_use<TesselMulticlassClassifier>(bytes));
}

}  // namespace tessel::fuzz
