#include "geometry/whitener.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace zelm {

namespace {

void check_ready(const Whitener& w, Eigen::Index cols) {
  if (!w.fitted) throw std::runtime_error("Whitener not fitted");
  // A different column count would read past the fitted statistics.
  if (cols != w.mean.size()) {
    throw std::invalid_argument("Whitener: input column count does not match the fitted one");
  }
}

// Mean and population deviation of x, summed as x * 2^-exponent and scaled
// back: exact for any exponent short of underflow, and exponent 0 is the plain
// computation. Plain ascending sums: the rounding then depends on the values
// only, not on the SIMD width or on where the column happens to sit in memory.
// Rows weighted by w (empty: unit weights) count as that many repetitions; unit
// weights are 1.0 times each term and a count of n, the plain sums bit for bit.
struct ColumnMoments {
  double mean;
  double sd;
};

template <class Column>
ColumnMoments column_moments(const Column& x, int exponent, const Eigen::VectorXd& w) {
  const double factor = std::ldexp(1.0, -exponent);
  const auto weight = [&](Eigen::Index i) { return w.size() > 0 ? w[i] : 1.0; };
  double count = 0.0;
  for (Eigen::Index i = 0; i < x.size(); ++i) count += weight(i);
  double sum = 0.0;
  for (Eigen::Index i = 0; i < x.size(); ++i) sum += weight(i) * (x[i] * factor);
  const double m = sum / count;
  double ss = 0.0;
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    const double dev = x[i] * factor - m;
    ss += weight(i) * (dev * dev);
  }
  return {std::ldexp(m, exponent), std::ldexp(std::sqrt(ss / count), exponent)};
}

}  // namespace

namespace {

bool is_categorical(const std::vector<bool>& mask, Eigen::Index j) {
  return static_cast<std::size_t>(j) < mask.size() && mask[static_cast<std::size_t>(j)];
}

}  // namespace

Whitener& Whitener::fit(const Eigen::Ref<const Eigen::MatrixXd>& X, const std::vector<bool>& mask,
                        const Eigen::VectorXd& weights) {
  if (static_cast<Eigen::Index>(mask.size()) != X.cols()) {
    throw std::invalid_argument("cat_mask size must match X columns");
  }
  const Eigen::Index n = X.rows();
  const Eigen::Index d = X.cols();
  if (weights.size() > 0 &&
      (weights.size() != n || !(weights.array() > 0.0).all() || !weights.allFinite())) {
    throw std::invalid_argument("Whitener: weights must hold one positive, finite weight per row");
  }
  Eigen::VectorXd new_mean = Eigen::VectorXd::Zero(d);
  Eigen::VectorXd new_scale = Eigen::VectorXd::Ones(d);
  std::vector<bool> new_constant(static_cast<std::size_t>(d), n > 0);
  // With no rows the statistics are undefined; the identity map (mean 0, scale 1) keeps
  // every later transform finite.
  if (n > 0) {
    for (Eigen::Index j = 0; j < d; ++j) {
      if (mask[static_cast<std::size_t>(j)]) {
        new_constant[j] = false;
        continue;
      }
      // Equality, not a spread threshold: any threshold would have units.
      if ((X.col(j).array() == X(0, j)).all()) {
        new_mean[j] = X(0, j);
        continue;
      }
      new_constant[j] = false;
      ColumnMoments c = column_moments(X.col(j), 0, weights);
      // Squared deviations past the double range (values beyond about 1e154):
      // again on the column scaled by a power of two, which moves no bit, so
      // the column is still divided by its own deviation.
      const double largest = X.col(j).cwiseAbs().maxCoeff();
      if (std::isinf(c.sd) && std::isfinite(largest)) {
        int exponent = 0;
        std::frexp(largest, &exponent);
        c = column_moments(X.col(j), exponent, weights);
      }
      new_mean[j] = c.mean;
      // Squares of distinct values can underflow to a zero spread; the largest
      // magnitude is then the column's own scale.
      new_scale[j] = c.sd > 0.0 ? c.sd : largest;
    }
  }
  mean = std::move(new_mean);
  scale = std::move(new_scale);
  cat_mask = mask;
  constant = std::move(new_constant);
  fitted = true;
  return *this;
}

Eigen::MatrixXd Whitener::transform(const Eigen::Ref<const Eigen::MatrixXd>& X) const {
  check_ready(*this, X.cols());
  Eigen::MatrixXd Z(X.rows(), X.cols());
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    if (is_categorical(cat_mask, j)) {
      Z.col(j).setZero();
    } else {
      Z.col(j) = (X.col(j).array() - mean[j]) / scale[j];
    }
  }
  return Z;
}

Eigen::MatrixXd Whitener::inverse_transform(const Eigen::Ref<const Eigen::MatrixXd>& Z) const {
  check_ready(*this, Z.cols());
  Eigen::MatrixXd X(Z.rows(), Z.cols());
  for (Eigen::Index j = 0; j < Z.cols(); ++j) {
    if (is_categorical(cat_mask, j)) {
      X.col(j) = Z.col(j);
    } else if (static_cast<std::size_t>(j) < constant.size() && constant[j]) {
      X.col(j).setConstant(mean[j]);
    } else {
      X.col(j) = Z.col(j).array() * scale[j] + mean[j];
    }
  }
  return X;
}

}  // namespace zelm
