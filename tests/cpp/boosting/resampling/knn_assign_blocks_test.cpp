// knn_assign_y labels large query sets block by block to bound its distance
// scratch; the labels must be bit-identical to one pass over a single distance
// matrix, the computation kept here as the plain twin.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>

#include "boosting/tessel_base.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The whole distance matrix at once, then the three-nearest inverse-distance
// weights (r <= 5000, so no reference subsample).
VectorXd one_pass_labels(const MatrixXd& Q, const MatrixXd& R, const VectorXd& y) {
  RowMajor D(Q.rows(), R.rows());
  D.noalias() = -2.0 * Q * R.transpose();
  D.colwise() += Q.rowwise().squaredNorm();
  D.rowwise() += R.rowwise().squaredNorm().transpose();
  D = D.cwiseMax(0.0);
  const Eigen::Index r = R.rows();
  const int k = static_cast<int>(std::min<Eigen::Index>(3, r));
  VectorXd labels(Q.rows());
  for (Eigen::Index i = 0; i < Q.rows(); ++i) {
    std::array<double, 3> dist{1e300, 1e300, 1e300};
    std::array<Eigen::Index, 3> index{-1, -1, -1};
    for (Eigen::Index j = 0; j < r; ++j) {
      const double dj = D(i, j);
      if (!(dj < dist[k - 1])) continue;
      int s = k - 1;
      while (s > 0 && dist[s - 1] > dj) {
        dist[s] = dist[s - 1];
        index[s] = index[s - 1];
        --s;
      }
      dist[s] = dj;
      index[s] = j;
    }
    double weighted = 0.0;
    double total = 0.0;
    for (int s = 0; s < k; ++s) {
      const double w = 1.0 / (std::sqrt(dist[s]) + 1e-10);
      weighted += w * y[index[s]];
      total += w;
    }
    labels[i] = weighted / total;
  }
  return labels;
}

TEST(KnnAssignBlocks, LabelsMatchOnePassAcrossBlockBoundaries) {
  std::mt19937 gen(11);
  std::normal_distribution<double> normal;
  tessel::RowMajorMatrixXd scratch;
  // Query counts around one block (64), two blocks and a remainder; reference
  // sets small enough for Eigen's small-product paths and large enough for its
  // blocked one; column counts around the product's packet widths.
  for (int q : {63, 127, 128, 129, 193, 3850}) {
    for (int r : {1, 2, 4, 19, 300}) {
      for (int d : {1, 3, 17}) {
        SCOPED_TRACE(std::to_string(q) + " queries, " + std::to_string(r) + " references, " +
                     std::to_string(d) + " columns");
        MatrixXd Q(q, d), R(r, d);
        VectorXd y(r);
        for (Eigen::Index i = 0; i < Q.size(); ++i) Q.data()[i] = normal(gen);
        for (Eigen::Index i = 0; i < R.size(); ++i) R.data()[i] = normal(gen);
        for (int i = 0; i < r; ++i) y[i] = normal(gen);
        const VectorXd got = tessel::knn_labels(Q, R, y, scratch);
        const VectorXd want = one_pass_labels(Q, R, y);
        ASSERT_EQ(got.size(), q);
        int differing = 0;
        for (int i = 0; i < q; ++i) differing += got[i] != want[i] ? 1 : 0;
        EXPECT_EQ(differing, 0);
        EXPECT_LT(scratch.rows(), 2 * 64);
        EXPECT_EQ(scratch.cols(), r);
      }
    }
  }
}

}  // namespace
