#include "boosting/config_checks.hpp"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tessel {

namespace {

// The leaf budget of a boosting tree is 2 << max_depth, a 32-bit int.
constexpr int32_t kMaxDepth = 29;
// Far beyond any useful shrinkage, and small enough that one round cannot
// carry predictions out of the double range.
constexpr double kMaxLearningRate = 1000.0;

// Shortest text that reads back as v, so messages show the value as it was set.
std::string number(double v) {
  char text[64];
  if (std::abs(v) < 1e16 && v == std::trunc(v)) {
    std::snprintf(text, sizeof(text), "%.0f", v);
    return text;
  }
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof(text), "%.*g", digits, v);
    if (!std::isfinite(v) || std::strtod(text, nullptr) == v) break;
  }
  return text;
}

[[noreturn]] void refuse(const std::string& setting, const std::string& accepted,
                         const std::string& got) {
  throw std::invalid_argument(setting + " must be " + accepted + "; got " + got);
}

}  // namespace

void check_config(const TesselConfig& cfg) {
  // A negative count would ask the tree lists for an impossible length, and
  // the container's own message names no setting.
  if (cfg.n_rounds < 0) refuse("n_rounds", "at least 0", std::to_string(cfg.n_rounds));
  if (cfg.max_depth < 0 || cfg.max_depth > kMaxDepth) {
    refuse("max_depth", "between 0 and " + std::to_string(kMaxDepth),
           std::to_string(cfg.max_depth));
  }
  // With no minimum, empty nodes keep splitting: a tree of 2^max_depth leaves.
  if (cfg.min_samples_leaf < 1) {
    refuse("min_samples_leaf", "at least 1", std::to_string(cfg.min_samples_leaf));
  }
  // NaN or infinite shrinkage turns every prediction non-finite; a negative one
  // pushes predictions away from the targets until they overflow.
  if (!(cfg.learning_rate >= 0.0 && cfg.learning_rate <= kMaxLearningRate)) {
    refuse("learning_rate", "a finite number between 0 and " + number(kMaxLearningRate),
           number(cfg.learning_rate));
  }
  // NaN passes: its residuals are zeroed like any other non-finite round.
  if (std::abs(cfg.pos_class_weight) > kMaxMagnitude) {
    refuse("pos_class_weight", "between -1e+100 and 1e+100", number(cfg.pos_class_weight));
  }
  // The geometry model keeps y_weight in single precision; converting a finite
  // double beyond the float range is undefined.
  if (std::isfinite(cfg.y_weight) && std::abs(cfg.y_weight) > FLT_MAX) {
    refuse("y_weight", "within the single-precision range", number(cfg.y_weight));
  }
}

void check_magnitudes(const Eigen::Ref<const Eigen::MatrixXd>& M, const char* name) {
  for (Eigen::Index j = 0; j < M.cols(); ++j) {
    for (Eigen::Index i = 0; i < M.rows(); ++i) {
      if (std::abs(M(i, j)) > kMaxMagnitude) {
        throw std::invalid_argument(std::string(name) +
                                    " has values of magnitude above 1e+100 (for example " +
                                    number(M(i, j)) + "); rescale it");
      }
    }
  }
}

void check_no_infinity(const Eigen::Ref<const Eigen::MatrixXd>& M, const char* name) {
  for (Eigen::Index j = 0; j < M.cols(); ++j) {
    for (Eigen::Index i = 0; i < M.rows(); ++i) {
      if (std::isinf(M(i, j))) {
        throw std::invalid_argument(std::string(name) + " contains infinite values (row " +
                                    std::to_string(i) + ", column " + std::to_string(j) +
                                    "); a missing value must be NaN");
      }
    }
  }
}

void check_training_inputs(const TesselConfig& cfg, const Eigen::Ref<const Eigen::MatrixXd>& X,
                           const Eigen::Ref<const Eigen::MatrixXd>& Y) {
  check_magnitudes(X, "X");
  check_magnitudes(Y, Y.cols() == 1 ? "y" : "Y");
  // The explicit ratio is the only unbounded source of synthetic rows (the
  // automatic one stops at max(5 n, 1000) rows); the noise factor never raises it.
  if (cfg.expand_ratio > 0) {
    const double rows = cfg.expand_ratio * static_cast<double>(X.rows());
    const double values = rows * static_cast<double>(X.cols());
    if (!(values <= kMaxSyntheticValues)) {
      throw std::invalid_argument("expand_ratio asks for " + number(std::floor(rows)) +
                                  " synthetic rows of " + std::to_string(X.cols()) +
                                  " columns; rows times columns must stay at most " +
                                  number(kMaxSyntheticValues));
    }
  }
}

}  // namespace tessel
