/*
 * Refuses settings and data a fit could not handle, by throwing std::invalid_argument.
 * check_config tests the settings by themselves, while check_training_inputs tests them against
 * the data: magnitudes first, then the size of the requested expansion. The matrix scans walk
 * column by column, the storage order of Eigen's default matrices, and stop at the first bad
 * entry.
 */
#include "boosting/config_checks.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tessel {

void check_config(const TesselConfig& cfg) {
// Each table row becomes one check_setting call on its field, so a row added to the table is
// checked without an edit here.
#define TESSEL_CHECK_SETTING(type, name, default_value, valid, position, doc) \
  check_setting(#name, valid, cfg.name);
  TESSEL_CONFIG_SETTINGS(TESSEL_CHECK_SETTING)
#undef TESSEL_CHECK_SETTING
}

void check_magnitudes(const Eigen::Ref<const Eigen::MatrixXd>& M, const char* name) {
  for (Eigen::Index j = 0; j < M.cols(); ++j) {
    for (Eigen::Index i = 0; i < M.rows(); ++i) {
      // A NaN compares false and passes; an infinity is refused.
      if (std::abs(M(i, j)) > kMaxMagnitude) {
        throw std::invalid_argument(std::string(name) +
                                    " has values of magnitude above 1e+100 (for example " +
                                    number_text(M(i, j)) + "); rescale it");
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
    // The products are taken in double, where no integer can overflow: ratio 10 on 100000 rows of
    // 100 columns gives 1e8 values, above the limit of 67108864.
    const double rows = cfg.expand_ratio * static_cast<double>(X.rows());
    const double values = rows * static_cast<double>(X.cols());
    // Negated so that a NaN product is refused too.
    if (!(values <= kMaxSyntheticValues)) {
      throw std::invalid_argument("expand_ratio asks for " + number_text(std::floor(rows)) +
                                  " synthetic rows of " + std::to_string(X.cols()) +
                                  " columns; rows times columns must stay at most " +
                                  number_text(kMaxSyntheticValues));
    }
  }
}

}  // namespace tessel
