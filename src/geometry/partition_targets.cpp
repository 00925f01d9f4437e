#include "geometry/partition_targets.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "geometry/relative_spread.hpp"

namespace zelm {

namespace {

// Sums use four interleaved partial sums combined in a fixed order: the rounding then
// depends on the values only, not on the SIMD width or on the address of the data, and the
// loop is not bound by the latency of one chain of additions.
template <typename Term>
double lane_sum(Eigen::Index n, Term term) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  Eigen::Index i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += term(i);
    s1 += term(i + 1);
    s2 += term(i + 2);
    s3 += term(i + 3);
  }
  for (; i < n; ++i) s0 += term(i);
  return (s0 + s1) + (s2 + s3);
}

// Largest |x_i|; 0 for no entries (where Eigen's maxCoeff would be undefined).
double max_abs(const double* x, Eigen::Index n) {
  double m = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) m = std::max(m, std::abs(x[i]));
  return m;
}

struct Moments {
  double mean;
  double sd;  // population form, already replaced by 1 when negligible
};

// zscore() and every target take their moments here, so their roundings agree.
Moments moments_of(const Eigen::VectorXd& v) {
  const Eigen::Index n = v.size();
  const double count = static_cast<double>(n);
  const double* x = v.data();
  const double mean = lane_sum(n, [x](Eigen::Index i) { return x[i]; }) / count;
  const double ss = lane_sum(n, [x, mean](Eigen::Index i) {
    const double dev = x[i] - mean;
    return dev * dev;
  });
  double sd = std::sqrt(ss / count);
  // Judged against the values' own magnitude, so a vector in other units (y, say)
  // gives the same z-scores bit for bit.
  if (negligible_spread(sd, max_abs(x, n))) sd = 1.0;
  return {mean, sd};
}

void standardise(Eigen::VectorXd& v) {
  if (v.size() == 0) return;
  const Moments m = moments_of(v);
  v = (v.array() - m.mean) / m.sd;
}

// Fills product with Z_a * Z_b (its storage is reused across pairs) and returns the moments
// that standardise it; callers apply them on the fly instead of rewriting the buffer.
Moments pair_product(const Eigen::Ref<const Eigen::MatrixXd>& Z, Eigen::Index a, Eigen::Index b,
                     Eigen::VectorXd& product) {
  product = Z.col(a).cwiseProduct(Z.col(b));
  return moments_of(product);
}

void add_standardised(const Eigen::VectorXd& product, const Moments& m, Eigen::VectorXd& sum) {
  sum.array() += (product.array() - m.mean) / m.sd;
}

struct ScoredPair {
  double score;
  Eigen::Index order;  // position in the a-ascending, b-ascending enumeration
  Eigen::Index a;
  Eigen::Index b;
};

// Higher score first; among equal scores the earlier pair. A total order, so the kept set
// and its summation order do not depend on the heap's internals.
bool ranks_higher(const ScoredPair& x, const ScoredPair& y) {
  if (x.score != y.score) return x.score > y.score;
  return x.order < y.order;
}

// Row sums accumulate column by column: ascending j within every row.
Eigen::VectorXd row_sum(const Eigen::Ref<const Eigen::MatrixXd>& Z) {
  Eigen::VectorXd r = Eigen::VectorXd::Zero(Z.rows());
  for (Eigen::Index j = 0; j < Z.cols(); ++j) r += Z.col(j);
  return r;
}

Eigen::VectorXd row_abs_sum(const Eigen::Ref<const Eigen::MatrixXd>& Z) {
  Eigen::VectorXd r = Eigen::VectorXd::Zero(Z.rows());
  for (Eigen::Index j = 0; j < Z.cols(); ++j) r += Z.col(j).cwiseAbs();
  return r;
}

}  // namespace

Eigen::VectorXd zscore(const Eigen::Ref<const Eigen::VectorXd>& v) {
  Eigen::VectorXd out = v;
  standardise(out);
  return out;
}

Eigen::VectorXd compute_pairwise_target(const Eigen::Ref<const Eigen::MatrixXd>& Z) {
  const Eigen::Index d = Z.cols();
  Eigen::VectorXd target = Eigen::VectorXd::Zero(Z.rows());
  Eigen::VectorXd product(Z.rows());
  for (Eigen::Index a = 0; a + 1 < d; ++a) {
    for (Eigen::Index b = a + 1; b < d; ++b) {
      const Moments m = pair_product(Z, a, b, product);
      add_standardised(product, m, target);
    }
  }
  standardise(target);
  return target;
}

Eigen::VectorXd compute_sum_target(const Eigen::Ref<const Eigen::MatrixXd>& Z) {
  Eigen::VectorXd target = row_sum(Z);
  standardise(target);
  return target;
}

Eigen::VectorXd compute_marn_target(const Eigen::Ref<const Eigen::MatrixXd>& Z) {
  // (sum |z|)^2 - sum z^2 = 2 * sum over pairs a < b of |z_a z_b|.
  const Eigen::VectorXd abs_sum = row_abs_sum(Z);
  Eigen::VectorXd sq_sum = Eigen::VectorXd::Zero(Z.rows());
  for (Eigen::Index j = 0; j < Z.cols(); ++j) sq_sum += Z.col(j).cwiseAbs2();
  Eigen::VectorXd target = (abs_sum.cwiseAbs2() - sq_sum) * 0.5;
  standardise(target);
  return target;
}

Eigen::VectorXd compute_pyramid_target(const Eigen::Ref<const Eigen::MatrixXd>& Z) {
  Eigen::VectorXd target = row_sum(Z).cwiseAbs() - row_abs_sum(Z);
  standardise(target);
  return target;
}

Eigen::VectorXd blend_target(const Eigen::Ref<const Eigen::VectorXd>& t,
                             const Eigen::Ref<const Eigen::VectorXd>& y, double w,
                             bool blend_cross_term) {
  if (t.size() != y.size()) {
    throw std::invalid_argument("blend_target: t and y must have the same length");
  }
  const Eigen::Index n = y.size();
  // No rows: there is no minimum, maximum or median to take.
  if (n == 0) return Eigen::VectorXd(0);

  const double y_min = y.minCoeff();
  const double range = y.maxCoeff() - y_min;
  Eigen::VectorXd y_norm = Eigen::VectorXd::Zero(n);
  // Relative to y's own magnitude, so y in other units normalises to the same values.
  if (!negligible_spread(range, max_abs(y.data(), n))) y_norm = (y.array() - y_min) / range;

  std::vector<double> sorted(y_norm.data(), y_norm.data() + n);
  const auto upper = sorted.begin() + n / 2;
  std::nth_element(sorted.begin(), upper, sorted.end());
  double median = *upper;
  if (n % 2 == 0) {
    // nth_element leaves the lower half in front, so its maximum is the other middle value.
    const double lower = *std::max_element(sorted.begin(), upper);
    median = (lower + median) / 2.0;
  }

  Eigen::VectorXd dev_z = (y_norm.array() - median).abs();
  standardise(dev_z);
  Eigen::VectorXd geom_z = t;
  standardise(geom_z);

  Eigen::VectorXd blended = (1.0 - w) * geom_z + w * dev_z;
  if (blend_cross_term) {
    Eigen::VectorXd cross = dev_z.cwiseProduct(geom_z);
    standardise(cross);
    blended += w * cross;
  }
  standardise(blended);
  return blended;
}

Eigen::VectorXd compute_selective_target(const Eigen::Ref<const Eigen::MatrixXd>& Z,
                                         const Eigen::Ref<const Eigen::VectorXd>& y, int k) {
  const Eigen::Index n = Z.rows();
  const Eigen::Index d = Z.cols();
  if (y.size() != n) {
    throw std::invalid_argument("compute_selective_target: y must have one entry per row of Z");
  }
  if (n < 3 || d < 2) return zscore(y);

  const std::int64_t twice_pairs = static_cast<std::int64_t>(d) * (d - 1);
  std::int64_t keep = k;
  if (keep < 1) keep = twice_pairs > 39 ? twice_pairs / 8 : 5;
  if (twice_pairs / 2 <= keep) return compute_pairwise_target(Z);

  const Eigen::VectorXd y_z = zscore(y);
  const double corr_divisor = static_cast<double>(n - 1);
  Eigen::VectorXd product(n);

  // Min-heap under ranks_higher: the front is the weakest kept pair.
  std::vector<ScoredPair> kept;
  kept.reserve(static_cast<std::size_t>(keep));
  Eigen::Index order = 0;
  for (Eigen::Index a = 0; a + 1 < d; ++a) {
    for (Eigen::Index b = a + 1; b < d; ++b, ++order) {
      const Moments m = pair_product(Z, a, b, product);
      const double* p = product.data();
      const double* q = y_z.data();
      const double dot =
          lane_sum(n, [p, q, m](Eigen::Index i) { return (p[i] - m.mean) / m.sd * q[i]; });
      const double r = dot / corr_divisor;
      // Also maps a NaN correlation to the top score.
      const double score = (r > -1.0 && r < 1.0) ? std::abs(r) : 1.0;
      const ScoredPair pair{score, order, a, b};
      if (static_cast<std::int64_t>(kept.size()) < keep) {
        kept.push_back(pair);
        std::push_heap(kept.begin(), kept.end(), ranks_higher);
      } else if (score > kept.front().score) {
        std::pop_heap(kept.begin(), kept.end(), ranks_higher);
        kept.back() = pair;
        std::push_heap(kept.begin(), kept.end(), ranks_higher);
      }
    }
  }
  std::sort(kept.begin(), kept.end(), ranks_higher);

  Eigen::VectorXd target = Eigen::VectorXd::Zero(n);
  for (const ScoredPair& pair : kept) {
    const Moments m = pair_product(Z, pair.a, pair.b, product);
    add_standardised(product, m, target);
  }
  standardise(target);
  return target;
}

}  // namespace zelm
