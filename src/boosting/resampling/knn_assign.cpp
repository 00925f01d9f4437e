#include "boosting/resampling/knn_assign.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "geometry/mmix_stream.hpp"

namespace tessel {

namespace {

constexpr int kMaxNeighbours = 3;
constexpr Eigen::Index kMaxReferenceRows = 5000;
// Queries are labelled in blocks of this many rows (the last block takes the
// remainder, up to twice as many), so the distance scratch stays below
// 2 x 64 x 5000 doubles (5 MiB) however many synthetic rows there are, and a
// block's distances stay in cache while its labels are found. Blocks start at
// multiples of 8, a multiple of every column panel of Eigen's product (the
// queries are its columns), and no block falls to the single-row path, so each
// block's product rounds its entries exactly as one product over all queries.
constexpr Eigen::Index kQueryBlock = 64;
// Keeps the weight of a reference row that coincides with the query finite.
constexpr double kWeightOffset = 1e-10;
constexpr double kEmptySlotDistance = 1e300;

void validate_knn_inputs(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R,
                         const Eigen::VectorXd& y_R) {
  if (R.rows() == 0) {
    throw std::invalid_argument("knn_assign_y: the reference set R has no rows");
  }
  if (Q.cols() != R.cols()) {
    throw std::invalid_argument("knn_assign_y: Q has " + std::to_string(Q.cols()) +
                                " columns but R has " + std::to_string(R.cols()));
  }
  if (y_R.size() < R.rows()) {
    throw std::invalid_argument("knn_assign_y: R has " + std::to_string(R.rows()) +
                                " rows but y_R has only " + std::to_string(y_R.size()) +
                                " entries");
  }
}

// The first kMaxReferenceRows entries of a partial Fisher-Yates shuffle of
// 0 .. r-1. The seed is the 32-bit row count sign-extended, with its low bit set.
std::vector<Eigen::Index> reference_subsample(Eigen::Index r) {
  std::vector<Eigen::Index> idx(static_cast<std::size_t>(r));
  std::iota(idx.begin(), idx.end(), Eigen::Index{0});
  uint64_t state = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(r))) | 1ULL;
  const uint64_t n = static_cast<uint64_t>(r);
  for (uint64_t i = 0; i < static_cast<uint64_t>(kMaxReferenceRows); ++i) {
    const uint64_t j = i + zelm::mmix_draw(state) % (n - i);
    std::swap(idx[i], idx[j]);
  }
  idx.resize(static_cast<std::size_t>(kMaxReferenceRows));
  return idx;
}

// D(i, j) = |Q_i|^2 + |R_j|^2 - 2 Q_i.R_j from one blocked product; rounding
// can leave tiny negatives, which are cut to 0.
void squared_distances(const Eigen::Ref<const Eigen::MatrixXd>& Q, const Eigen::MatrixXd& R,
                       RowMajorMatrixXd& D) {
  D.resize(Q.rows(), R.rows());  // keeps the storage when the size is unchanged
  D.noalias() = -2.0 * Q * R.transpose();
  D.colwise() += Q.rowwise().squaredNorm();
  D.rowwise() += R.rowwise().squaredNorm().transpose();
  double* d = D.data();
  const Eigen::Index size = D.size();
  for (Eigen::Index e = 0; e < size; ++e) {
    if (d[e] < 0.0) d[e] = 0.0;
  }
}

// Labels of one block of queries from their squared distances D (rows x r) to
// the reference rows. With reference weights w_R (else null) a neighbour counts
// by its inverse distance times its weight, and `weights` receives each query's
// inverse-distance mean of its neighbours' weights.
void label_block(const RowMajorMatrixXd& D, const Eigen::VectorXd& y_R, const double* w_R, int k,
                 Eigen::Ref<Eigen::VectorXd> labels, Eigen::Ref<Eigen::VectorXd> weights) {
  const Eigen::Index r = D.cols();
  for (Eigen::Index i = 0; i < D.rows(); ++i) {
    const double* row = D.data() + i * r;
    std::array<double, kMaxNeighbours> dist;
    std::array<Eigen::Index, kMaxNeighbours> index;
    dist.fill(kEmptySlotDistance);
    index.fill(-1);
    // Insertion into a sorted list of k slots; a candidate moves only past
    // strictly farther slots, so among equidistant rows the smaller index wins.
    for (Eigen::Index j = 0; j < r; ++j) {
      const double dj = row[j];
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
    double weighted_sum = 0.0;
    double weight_sum = 0.0;
    if (!w_R) {
      for (int s = 0; s < k; ++s) {
        if (index[s] < 0) continue;
        const double w = 1.0 / (std::sqrt(dist[s]) + kWeightOffset);
        weighted_sum += w * y_R[index[s]];
        weight_sum += w;
      }
      labels[i] = weighted_sum / weight_sum;
      continue;
    }
    double closeness_sum = 0.0;
    for (int s = 0; s < k; ++s) {
      if (index[s] < 0) continue;
      const double closeness = 1.0 / (std::sqrt(dist[s]) + kWeightOffset);
      const double w = closeness * w_R[index[s]];
      weighted_sum += w * y_R[index[s]];
      weight_sum += w;
      closeness_sum += closeness;
    }
    labels[i] = weighted_sum / weight_sum;
    weights[i] = weight_sum / closeness_sum;
  }
}

// knn_labels, and with w_R (else empty) the weights of the queries too.
Eigen::VectorXd label_queries(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R,
                              const Eigen::VectorXd& y_R, const Eigen::VectorXd& w_R,
                              RowMajorMatrixXd& scratch, Eigen::VectorXd& query_weights) {
  validate_knn_inputs(Q, R, y_R);
  const Eigen::Index r = R.rows();
  const bool weighted = w_R.size() > 0;
  if (weighted && w_R.size() < r) {
    throw std::invalid_argument("knn_assign_y: R has " + std::to_string(r) +
                                " rows but w_R has only " + std::to_string(w_R.size()) +
                                " entries");
  }
  if (r > kMaxReferenceRows) {
    const std::vector<Eigen::Index> idx = reference_subsample(r);
    const Eigen::VectorXd w_sub = weighted ? Eigen::VectorXd(w_R(idx)) : Eigen::VectorXd();
    return label_queries(Q, R(idx, Eigen::all), y_R(idx), w_sub, scratch, query_weights);
  }

  const Eigen::Index q = Q.rows();
  Eigen::VectorXd labels(q);
  query_weights.resize(weighted ? q : 0);
  const int k = static_cast<int>(std::min<Eigen::Index>(kMaxNeighbours, r));
  for (Eigen::Index first = 0; first < q;) {
    const Eigen::Index rows = q - first < 2 * kQueryBlock ? q - first : kQueryBlock;
    squared_distances(Q.middleRows(first, rows), R, scratch);
    label_block(scratch, y_R, weighted ? w_R.data() : nullptr, k, labels.segment(first, rows),
                weighted ? query_weights.segment(first, rows) : query_weights.segment(0, 0));
    first += rows;
  }
  return labels;
}

}  // namespace

Eigen::VectorXd knn_labels(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R,
                           const Eigen::VectorXd& y_R, RowMajorMatrixXd& scratch) {
  Eigen::VectorXd unused;
  return label_queries(Q, R, y_R, Eigen::VectorXd(), scratch, unused);
}

WeightedLabels knn_weighted_labels(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R,
                                   const Eigen::VectorXd& y_R, const Eigen::VectorXd& w_R,
                                   RowMajorMatrixXd& scratch) {
  if (w_R.size() == 0) throw std::invalid_argument("knn_assign_y: w_R is empty");
  WeightedLabels out;
  out.labels = label_queries(Q, R, y_R, w_R, scratch, out.weights);
  return out;
}

}  // namespace tessel
