/*
 * Checks the samplers that draw synthetic rows from a single fitted partition. Most tests fit a
 * small matrix through `Expander::fit_partition`, draw a large block with a fixed-seed engine, and
 * compare its range or moments with values worked out here. Others look at the fitted record
 * itself: kernel factors, Laplace parameters and copula tables. Sampling advances the engine it is
 * given, so exact comparisons start from two engines in the same state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "geometry/expansion/bootstrap_noise.hpp"
#include "geometry/expansion/epanechnikov.hpp"
#include "geometry/expansion/expander.hpp"
#include "geometry/expansion/gaussian_copula.hpp"
#include "geometry/expansion/gaussian_kernel.hpp"
#include "geometry/expansion/laplace.hpp"
#include "geometry/expansion/partition_engine.hpp"
#include "geometry/expansion/simplex_mixup.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using zelm::GenerationStrategy;
using zelm::PartitionEngine;
using zelm::PartitionKDEParams;

// The seed fixes the rows within one standard library, but `std::normal_distribution` may give
// other values in another. Tests should therefore derive expectations from the returned matrix,
// not from literal numbers.
MatrixXd gaussian_rows(int n, int q, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  MatrixXd X(n, q);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < q; ++k) X(i, k) = normal(gen);
  }
  return X;
}

// The categorical matrix has no columns but must carry the same row count as the continuous one.
PartitionKDEParams fit(const MatrixXd& Xc, GenerationStrategy strategy) {
  return zelm::Expander().fit_partition(Xc, MatrixXd(Xc.rows(), 0), 0, strategy);
}

// Each call returns a fresh engine in the same starting state, so two calls give identical
// streams.
PartitionEngine engine() { return zelm::partition_engine(7, 3); }

// Sample covariance with divisor n - 1, the plain double loop.
MatrixXd naive_covariance(const MatrixXd& X, double divisor) {
  const int n = static_cast<int>(X.rows());
  const int q = static_cast<int>(X.cols());
  std::vector<double> mean(q, 0.0);
  for (int k = 0; k < q; ++k) {
    for (int i = 0; i < n; ++i) mean[k] += X(i, k);
    mean[k] /= n;
  }
  MatrixXd C = MatrixXd::Zero(q, q);
  for (int a = 0; a < q; ++a) {
    for (int b = 0; b < q; ++b) {
      for (int i = 0; i < n; ++i) C(a, b) += (X(i, a) - mean[a]) * (X(i, b) - mean[b]);
      // The caller chooses the divisor: for 30 rows, 29 gives the sample covariance and 30 the
      // population one. The means above divide by n in either case.
      C(a, b) /= divisor;
    }
  }
  return C;
}

// The divisor cancels in the ratio, so its choice does not matter. A constant column would give
// 0/0, so pass columns that vary.
double correlation(const MatrixXd& X, int a, int b) {
  const MatrixXd C = naive_covariance(X, static_cast<double>(X.rows()));
  return C(a, b) / std::sqrt(C(a, a) * C(b, b));
}

// Compares with exact zero, so rounding residue above the diagonal fails the check. A one-column
// matrix passes because nothing lies above its diagonal.
bool lower_triangular(const MatrixXd& L) {
  for (int j = 1; j < L.cols(); ++j) {
    for (int i = 0; i < j; ++i) {
      if (L(i, j) != 0.0) return false;
    }
  }
  return true;
}

TEST(PartitionEngine, SeedIsSignExtendedAndStridedByPartition) {
  EXPECT_TRUE(zelm::partition_engine(-1, 0) == pcg64(UINT64_MAX));
  const uint64_t stride = 6364136223846793005ULL;
  // Unsigned arithmetic wraps modulo 2^64, so this seed equals 2 * stride - 1.
  EXPECT_TRUE(zelm::partition_engine(-1, 2) == pcg64(UINT64_MAX + 2 * stride));
  EXPECT_TRUE(zelm::partition_engine(42, 1) == pcg64(42 + stride));

  PartitionEngine a = zelm::partition_engine(5, 0);
  PartitionEngine b = a;
  // The copy holds the same state, so `b()` yields the raw 64-bit word that `canonical` consumes
  // from `a`. This ties the result to that word times 2^-64.
  EXPECT_EQ(zelm::canonical(a), static_cast<double>(b()) * 0x1p-64);
  for (int i = 0; i < 1000; ++i) {
    const double u = zelm::uniform_symmetric(a);
    ASSERT_GE(u, -1.0);
    ASSERT_LT(u, 1.0);
  }
}

// One row, so every offset is the kernel draw itself: support [-s, s], variance s^2 / 5.
TEST(Epanechnikov, OffsetsFollowTheKernel) {
  // Filling the record by hand keeps the fit out of the test and makes the half-widths known: 0.5
  // * 2 = 1 for column 0 and 0.5 * 1 = 0.5 for column 1.
  PartitionKDEParams P;
  P.n_rows = 1;
  P.data = MatrixXd{{3.0, -1.0}};
  P.bandwidth = 0.5;
  P.column_std = {2.0, 1.0};
  PartitionEngine rng = engine();
  const int b = 40000;
  const MatrixXd block = zelm::sample_epanechnikov(P, b, rng);
  ASSERT_EQ(block.rows(), b);
  ASSERT_EQ(block.cols(), 2);
  for (int k = 0; k < 2; ++k) {
    const double s = P.bandwidth * P.column_std[k];
    const VectorXd e = block.col(k).array() - P.data(0, k);
    EXPECT_LE(e.cwiseAbs().maxCoeff(), s);
    EXPECT_NEAR(e.mean(), 0.0, 0.01 * s);
    // The targets are 1/5 = 0.2 and 0.25/5 = 0.05. With 40000 draws the standard error is about
    // 0.5% of the target, well inside the 3% tolerance.
    EXPECT_NEAR(e.squaredNorm() / b, s * s / 5.0, 0.03 * s * s / 5.0);
  }
}

TEST(Epanechnikov, IdenticalRowsStayWithinTheFlooredSpread) {
  const MatrixXd X = MatrixXd::Constant(6, 3, 2.5);
  const PartitionKDEParams P = fit(X, GenerationStrategy::Epanechnikov);
  // Zero variance leaves just the 1e-8 added under the square root, hence sqrt(1e-8) = 1e-4.
  for (double s : P.column_std) EXPECT_DOUBLE_EQ(s, 1e-4);
  PartitionEngine rng = engine();
  const MatrixXd block = zelm::sample_epanechnikov(P, 500, rng);
  EXPECT_LE((block.array() - 2.5).abs().maxCoeff(), P.bandwidth * 1e-4);
}

TEST(GaussianKernel, FactorReproducesTheScaledCovariance) {
  // The mixing matrix correlates the columns and leaves one narrow direction. That direction must
  // still have a scaled variance above the 1e-6 eigenvalue floor, or the plain h^2 * covariance
  // below would no longer match.
  const MatrixXd X = gaussian_rows(30, 3, 11) * MatrixXd{{1, 0, 0}, {0.8, 0.6, 0}, {0, 2, 0.1}};
  const PartitionKDEParams P = fit(X, GenerationStrategy::MultivariateKDE);
  const MatrixXd& L = P.kde_cholesky;
  ASSERT_EQ(L.rows(), 3);
  EXPECT_TRUE(lower_triangular(L));
  const double h = P.bandwidth;
  const MatrixXd expected = naive_covariance(X, 29.0) * (h * h);
  EXPECT_LT((L * L.transpose() - expected).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(GaussianKernel, DegenerateSpreadIsFloored) {
  // Identical rows: zero covariance, every eigenvalue lifted to 1e-6, L = 1e-3 I.
  const PartitionKDEParams same =
      fit(MatrixXd::Constant(20, 3, -4.0), GenerationStrategy::MultivariateKDE);
  EXPECT_LT((same.kde_cholesky - 1e-3 * MatrixXd::Identity(3, 3)).cwiseAbs().maxCoeff(), 1e-15);

  // One column: L is sqrt(max(h^2 var, 1e-6)), for a wide and a nearly constant column.
  for (double spread : {3.0, 1e-5}) {
    MatrixXd X(5, 1);
    X << 0, 1, 2, 3, 4;
    X *= spread;
    const PartitionKDEParams P = fit(X, GenerationStrategy::MultivariateKDE);
    // For spread 3 the variance is 2.5 * 9 = 22.5 and the floor plays no part. For 1e-5 it is
    // 2.5e-10, so the floor wins and the factor is 1e-3.
    const double var = naive_covariance(X, 4.0)(0, 0);
    const double h = P.bandwidth;
    EXPECT_NEAR(P.kde_cholesky(0, 0), std::sqrt(std::max(h * h * var, 1e-6)), 1e-12) << spread;
  }
}

TEST(GaussianKernel, SampleCovarianceIsDataPlusKernel) {
  const MatrixXd X = gaussian_rows(50, 2, 3) * MatrixXd{{1.0, 0.5}, {0.0, 0.7}};
  const PartitionKDEParams P = fit(X, GenerationStrategy::MultivariateKDE);
  PartitionEngine rng = engine();
  const MatrixXd block = zelm::sample_gaussian_kernel(P, 60000, rng);
  // Picking one of the 50 rows at random has the covariance with divisor 50, not 49. The
  // independent kernel noise then adds its own covariance L * L^T.
  const MatrixXd expected = naive_covariance(X, 50.0) + P.kde_cholesky * P.kde_cholesky.transpose();
  const MatrixXd observed = naive_covariance(block, 60000.0);
  EXPECT_LT((observed - expected).norm(), 0.03 * expected.norm());
}

// Families that cannot fit a partition draw exactly what the Epanechnikov rule draws.
TEST(Fallbacks, UnfittablePartitionsSampleWithEpanechnikov) {
  struct Case {
    GenerationStrategy strategy;
    int n_rows;
  };
  for (const Case c :
       {Case{GenerationStrategy::MultivariateKDE, 1}, Case{GenerationStrategy::SimplexMixup, 1},
        Case{GenerationStrategy::UnivariateCopula, 2}}) {
    const PartitionKDEParams P = fit(gaussian_rows(c.n_rows, 3, 5), c.strategy);
    // Both engines start alike, one for the family's sampler and one for Epanechnikov. Exact
    // equality below also shows that the fallback takes no extra draw first, since that would
    // shift the stream.
    PartitionEngine a = engine();
    PartitionEngine b = engine();
    MatrixXd sampled;
    if (c.strategy == GenerationStrategy::MultivariateKDE) {
      EXPECT_EQ(P.kde_cholesky.size(), 0);
      sampled = zelm::sample_gaussian_kernel(P, 50, a);
    } else if (c.strategy == GenerationStrategy::SimplexMixup) {
      sampled = zelm::sample_simplex_mixup(P, 50, a);
    } else {
      EXPECT_TRUE(P.copula_levels.empty());
      sampled = zelm::sample_gaussian_copula(P, 50, a);
    }
    EXPECT_TRUE(sampled == zelm::sample_epanechnikov(P, 50, b)) << static_cast<int>(c.strategy);
  }
}

TEST(BootstrapNoise, ConstantColumnGetsTinyNoise) {
  MatrixXd X(8, 2);
  X.col(0).setConstant(1.5);
  X.col(1) = VectorXd::LinSpaced(8, -3.0, 4.0);
  const PartitionKDEParams P = fit(X, GenerationStrategy::BootstrapNoise);
  PartitionEngine rng = engine();
  const int b = 20000;
  const MatrixXd block = zelm::sample_bootstrap_noise(P, b, rng);
  const VectorXd noise = block.col(0).array() - 1.5;
  const double sd = std::sqrt(noise.squaredNorm() / b);
  // The constant column has the floored spread 1e-4, and the noise is a tenth of it, so the
  // expected deviation is 1e-5.
  EXPECT_NEAR(sd, 0.1 * 1e-4, 0.03 * 0.1 * 1e-4);
  EXPECT_LT(noise.cwiseAbs().maxCoeff(), 6.0 * 0.1 * 1e-4);
  // The other column centres on its rows with noise of 0.1 * its spread.
  const double spread = P.column_std[1];
  for (int i = 0; i < b; ++i) {
    // A draw does not record its source row, so the distance is taken to the nearest one, which
    // can't exceed the distance to the source.
    const double nearest = (X.col(1).array() - block(i, 1)).abs().minCoeff();
    ASSERT_LT(nearest, 6.0 * 0.1 * spread);
  }
}

TEST(SimplexMixup, RowsLieOnTheSegmentBetweenTwoRows) {
  // One row is the origin and the other has 1 in column 0, so a draw's first coordinate is the
  // fraction t itself. For t = 0.25 the draw must be (0.25, 0.5, -1).
  const MatrixXd X{{0.0, 0.0, 0.0}, {1.0, 2.0, -4.0}};
  const PartitionKDEParams P = fit(X, GenerationStrategy::SimplexMixup);
  PartitionEngine rng = engine();
  const MatrixXd block = zelm::sample_simplex_mixup(P, 2000, rng);
  for (int i = 0; i < block.rows(); ++i) {
    // Every coordinate is the same fraction t of the way from one row to the other.
    const double t = block(i, 0);
    ASSERT_GE(t, 0.0);
    ASSERT_LE(t, 1.0);
    EXPECT_NEAR(block(i, 1), 2.0 * t, 1e-12);
    EXPECT_NEAR(block(i, 2), -4.0 * t, 1e-12);
  }
}

TEST(Laplace, FitsMeanAndScaledUpperMedianDeviation) {
  MatrixXd X(4, 2);
  // Column 1 has more than half of its values at the median, so its deviation is 0.
  X << 1, 5, 2, 5, 3, 5, 10, 9;
  const PartitionKDEParams P = fit(X, GenerationStrategy::Laplace);
  ASSERT_EQ(P.laplace_location.size(), 2);
  EXPECT_DOUBLE_EQ(P.laplace_location[0], 4.0);
  // The upper median of 1, 2, 3, 10 is 3. The deviations 2, 1, 0, 7 have upper median 2, which is
  // then scaled by 1.4826.
  EXPECT_DOUBLE_EQ(P.laplace_scale[0], 2.0 * 1.4826);
  EXPECT_DOUBLE_EQ(P.laplace_location[1], 6.0);
  // The deviations 0, 0, 0, 4 have upper median 0, and the fit stores 1e-8 in its place so the
  // scale stays positive.
  EXPECT_EQ(P.laplace_scale[1], 1e-8);

  PartitionEngine rng = engine();
  const int b = 40000;
  const MatrixXd block = zelm::sample_laplace(P, b, rng);
  // The bound matches a logarithm whose argument goes no lower than 1e-15: -ln(1e-15) is about
  // 34.5, giving an offset of at most about 3.45e-7.
  EXPECT_LE((block.col(1).array() - 6.0).abs().maxCoeff(), 1e-8 * -std::log(1e-15));
  // A Laplace draw's median is its location and its mean absolute deviation its scale.
  std::vector<double> v(block.col(0).data(), block.col(0).data() + b);
  // Puts just the middle element in its sorted place, which is enough for the median. It reorders
  // `v`, a copy, so `block` stays intact for the next check.
  std::nth_element(v.begin(), v.begin() + b / 2, v.end());
  EXPECT_NEAR(v[b / 2], 4.0, 0.05);
  EXPECT_NEAR((block.col(0).array() - 4.0).abs().mean(), 2.0 * 1.4826, 0.03 * 2.0 * 1.4826);
}

TEST(GaussianCopula, NormalScoreApproximatesTheNormalQuantile) {
  EXPECT_EQ(zelm::copula_normal_score(0.5), 0.0);
  struct Case {
    double u;
    double quantile;
  };
  for (const Case c :
       {Case{0.975, 1.959964}, Case{0.8413447, 1.0}, Case{0.1, -1.281552}, Case{1e-6, -4.753424}}) {
    EXPECT_NEAR(zelm::copula_normal_score(c.u), c.quantile, 1e-2) << c.u;
    // The score must be odd around 0.5: swapping u for 1 - u flips the sign.
    EXPECT_NEAR(zelm::copula_normal_score(1.0 - c.u), -c.quantile, 1e-2) << c.u;
  }
  // Beyond 1e-12 of either end the score stops at its value there.
  EXPECT_NEAR(zelm::copula_normal_score(0.0), -7.04077624, 1e-8);
  // The true quantile at 1 - 1e-12 is about 7.0345, so this tight tolerance pins the
  // approximation's own value, not the exact quantile.
  EXPECT_NEAR(zelm::copula_normal_score(1.0), 7.04077624, 1e-8);
  // This input lies just inside the cut-off, so the score must meet the held value without a jump.
  EXPECT_NEAR(zelm::copula_normal_score(1.0000001e-12), zelm::copula_normal_score(0.0), 1e-6);
}

TEST(GaussianCopula, QuantileTableOfAnEvenlySpreadColumn) {
  MatrixXd X(2000, 1);
  // Rows in descending order, so the table must sort them.
  for (int i = 0; i < 2000; ++i) X(i, 0) = 1999 - i;
  const PartitionKDEParams P = fit(X, GenerationStrategy::UnivariateCopula);
  ASSERT_EQ(P.copula_values.size(), 1u);
  ASSERT_EQ(P.copula_values[0].size(), 2000u);
  ASSERT_EQ(P.copula_levels[0].size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    // With 2000 rows and 2000 levels, level i/1999 lands on sorted row i, whose value is i. The
    // tolerance allows for interpolation rounding, while the levels are compared exactly.
    EXPECT_NEAR(P.copula_values[0][i], i, 1e-9);
    EXPECT_EQ(P.copula_levels[0][i], i / 1999.0);
  }
  EXPECT_EQ(P.copula_values[0].back(), 1999.0);
  // A single column correlates just with itself, so the factor is exactly 1.
  EXPECT_TRUE(P.copula_cholesky == MatrixXd::Identity(1, 1));
}

TEST(GaussianCopula, TablesRunFromMinimumToMaximum) {
  // The exponential makes the columns skewed and positive, so the tables can't rely on a symmetric
  // shape.
  const MatrixXd X = gaussian_rows(37, 3, 9).array().exp();
  const PartitionKDEParams P = fit(X, GenerationStrategy::UnivariateCopula);
  ASSERT_EQ(P.copula_values.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    const std::vector<double>& v = P.copula_values[k];
    EXPECT_EQ(v.front(), X.col(k).minCoeff());
    EXPECT_EQ(v.back(), X.col(k).maxCoeff());
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << k;
  }
  EXPECT_TRUE(lower_triangular(P.copula_cholesky));
}

// Draws keep each column's range and the sign and strength of the dependence; a constant
// column stays constant and leaves a valid factor.
TEST(GaussianCopula, SamplesKeepMarginsAndDependence) {
  const int n = 200;
  const MatrixXd base = gaussian_rows(n, 2, 21);
  MatrixXd X(n, 4);
  X.col(0) = base.col(0);
  X.col(1) = (base.col(0) + 0.1 * base.col(1)).array().exp();
  // An exact mirror of column 0 makes the correlation matrix singular, and the constant column
  // below has no correlation at all. The factor must still come out finite with a positive
  // diagonal.
  X.col(2) = -base.col(0);
  X.col(3).setConstant(0.25);
  const PartitionKDEParams P = fit(X, GenerationStrategy::UnivariateCopula);
  const MatrixXd& L = P.copula_cholesky;
  EXPECT_TRUE(L.allFinite());
  EXPECT_TRUE(lower_triangular(L));
  EXPECT_GT(L.diagonal().minCoeff(), 0.0);

  PartitionEngine rng = engine();
  const MatrixXd block = zelm::sample_gaussian_copula(P, 5000, rng);
  for (int k = 0; k < 3; ++k) {
    EXPECT_GE(block.col(k).minCoeff(), X.col(k).minCoeff());
    EXPECT_LE(block.col(k).maxCoeff(), X.col(k).maxCoeff());
  }
  // Exact equality requires interpolation between equal table values to return that value without
  // rounding error.
  EXPECT_TRUE((block.col(3).array() == 0.25).all());
  MatrixXd normal_and_log(block.rows(), 2);
  normal_and_log.col(0) = block.col(0);
  // Undoes the exponential so that the linear correlation measures the dependence. The logarithm
  // is finite because draws stay at or above the column's positive minimum.
  normal_and_log.col(1) = block.col(1).array().log();
  EXPECT_GT(correlation(normal_and_log, 0, 1), 0.9);
  EXPECT_LT(correlation(block, 0, 2), -0.95);
}

}  // namespace
