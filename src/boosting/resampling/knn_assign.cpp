#include "boosting/resampling/knn_assign.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/mmix_stream.hpp"
#include "common/parallel_blocks.hpp"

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
// Query x reference pairs per thread: an estimate (some tens of microseconds of
// work, about what waking a thread costs) that bench/parallel_bench.cpp checks on
// idle cores.
constexpr Eigen::Index kPairsPerThread = Eigen::Index{1} << 18;

void validate_knn_inputs(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R,
                         const Eigen::MatrixXd& y_R) {
  if (R.rows() == 0) {
    throw std::invalid_argument("knn_assign_y: the reference set R has no rows");
  }
  if (Q.cols() != R.cols()) {
    throw std::invalid_argument("knn_assign_y: Q has " + std::to_string(Q.cols()) +
                                " columns but R has " + std::to_string(R.cols()));
  }
  if (y_R.rows() < R.rows()) {
    throw std::invalid_argument("knn_assign_y: R has " + std::to_string(R.rows()) +
                                " rows but y_R has only " + std::to_string(y_R.rows()) +
                                " entries");
  }
}

// The first kMaxReferenceRows entries of a partial Fisher-Yates shuffle of
// 0 .. r-1. The seed is the 32-bit row count sign-extended, with its low bit set.
std::vector<Eigen::Index> reference_subsample(Eigen::Index r) {
  const uint64_t state =
      static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(r))) | 1ULL;
  std::vector<Eigen::Index> idx = zelm::partial_shuffle<Eigen::Index>(r, kMaxReferenceRows, state);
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

// The k nearest of the r reference rows of one query from its squared
// distances `row`, nearest first; unfilled slots keep index -1. Insertion into a
// sorted list of k slots: a candidate moves only past strictly farther slots, so
// among equidistant rows the smaller index wins.
void nearest_rows(const double* row, Eigen::Index r, int k,
                  std::array<double, kMaxNeighbours>& dist,
                  std::array<Eigen::Index, kMaxNeighbours>& index) {
  dist.fill(kEmptySlotDistance);
  index.fill(-1);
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
}

// Labels of one block of queries from their squared distances D (rows x r) to
// the reference rows, one column of labels per column of Y_R. A neighbour counts
// by its inverse distance times its weight in w_R (empty: unit weights, which
// leave the inverse distance as it is); `weights`, when not null, receives each
// query's inverse-distance mean of its neighbours' weights.
void label_block(const RowMajorMatrixXd& D, const Eigen::Ref<const Eigen::MatrixXd>& Y_R,
                 const Eigen::VectorXd& w_R, int k, Eigen::Ref<Eigen::MatrixXd> labels,
                 double* weights) {
  const Eigen::Index r = D.cols();
  for (Eigen::Index i = 0; i < D.rows(); ++i) {
    std::array<double, kMaxNeighbours> dist;
    std::array<Eigen::Index, kMaxNeighbours> index;
    nearest_rows(D.data() + i * r, r, k, dist, index);
    std::array<double, kMaxNeighbours> weight{};
    double weight_sum = 0.0;
    double closeness_sum = 0.0;
    for (int s = 0; s < k; ++s) {
      if (index[s] < 0) continue;
      const double closeness = 1.0 / (std::sqrt(dist[s]) + kWeightOffset);
      weight[s] = w_R.size() == 0 ? closeness : closeness * w_R[index[s]];
      weight_sum += weight[s];
      closeness_sum += closeness;
    }
    for (Eigen::Index c = 0; c < Y_R.cols(); ++c) {
      double weighted_sum = 0.0;
      for (int s = 0; s < k; ++s) {
        if (index[s] >= 0) weighted_sum += weight[s] * Y_R(index[s], c);
      }
      labels(i, c) = weighted_sum / weight_sum;
    }
    if (weights) weights[i] = weight_sum / closeness_sum;
  }
}

// Hands label(D, first, rows) the squared distances D of every block of query
// rows [first, first + rows) to R. The blocks are shared out in runs of whole
// blocks, one run per thread where the query x reference pairs are worth it;
// runs start at block boundaries, so every block, and each of its labels, is
// what a single thread computes. The first run uses the caller's scratch.
void for_query_blocks(
    const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R, int n_threads, RowMajorMatrixXd& scratch,
    const std::function<void(const RowMajorMatrixXd&, Eigen::Index, Eigen::Index)>& label) {
  const Eigen::Index q = Q.rows();
  const Eigen::Index n_blocks = std::max<Eigen::Index>(q / kQueryBlock, 1);
  const zelm::EvenSplit runs = zelm::split_for(n_blocks, q * R.rows(), kPairsPerThread, n_threads);
  zelm::parallel_blocks(runs, n_threads, [&](int part, long first_block, long count) {
    Eigen::Index first = first_block * kQueryBlock;
    const Eigen::Index end = part + 1 == runs.parts ? q : (first_block + count) * kQueryBlock;
    RowMajorMatrixXd own;
    RowMajorMatrixXd& D = part == 0 ? scratch : own;
    while (first < end) {
      const Eigen::Index rows = end - first < 2 * kQueryBlock ? end - first : kQueryBlock;
      squared_distances(Q.middleRows(first, rows), R, D);
      label(D, first, rows);
      first += rows;
    }
  });
}

}  // namespace

Eigen::MatrixXd knn_label_columns(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R,
                                  const Eigen::MatrixXd& Y_R, RowMajorMatrixXd& scratch,
                                  int n_threads) {
  validate_knn_inputs(Q, R, Y_R);
  const Eigen::Index r = R.rows();
  if (r > kMaxReferenceRows) {
    const std::vector<Eigen::Index> idx = reference_subsample(r);
    return knn_label_columns(Q, R(idx, Eigen::all), Y_R(idx, Eigen::all), scratch, n_threads);
  }

  const Eigen::Index q = Q.rows();
  Eigen::MatrixXd labels(q, Y_R.cols());
  const int k = static_cast<int>(std::min<Eigen::Index>(kMaxNeighbours, r));
  for_query_blocks(Q, R, n_threads, scratch,
                   [&](const RowMajorMatrixXd& D, Eigen::Index first, Eigen::Index rows) {
                     label_block(D, Y_R, Eigen::VectorXd(), k, labels.middleRows(first, rows),
                                 nullptr);
                   });
  return labels;
}

Eigen::VectorXd knn_labels(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R,
                           const Eigen::VectorXd& y_R, RowMajorMatrixXd& scratch, int n_threads) {
  return knn_label_columns(Q, R, y_R, scratch, n_threads).col(0);
}

WeightedLabels knn_weighted_labels(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R,
                                   const Eigen::VectorXd& y_R, const Eigen::VectorXd& w_R,
                                   RowMajorMatrixXd& scratch, int n_threads) {
  if (w_R.size() == 0) throw std::invalid_argument("knn_assign_y: w_R is empty");
  validate_knn_inputs(Q, R, y_R);
  const Eigen::Index r = R.rows();
  if (w_R.size() < r) {
    throw std::invalid_argument("knn_assign_y: R has " + std::to_string(r) +
                                " rows but w_R has only " + std::to_string(w_R.size()) +
                                " entries");
  }
  if (r > kMaxReferenceRows) {
    const std::vector<Eigen::Index> idx = reference_subsample(r);
    return knn_weighted_labels(Q, R(idx, Eigen::all), y_R(idx), Eigen::VectorXd(w_R(idx)), scratch,
                               n_threads);
  }
  const Eigen::Index q = Q.rows();
  WeightedLabels out;
  out.labels.resize(q);
  out.weights.resize(q);
  const int k = static_cast<int>(std::min<Eigen::Index>(kMaxNeighbours, r));
  for_query_blocks(Q, R, n_threads, scratch,
                   [&](const RowMajorMatrixXd& D, Eigen::Index first, Eigen::Index rows) {
                     label_block(D, y_R, w_R, k, out.labels.segment(first, rows),
                                 out.weights.data() + first);
                   });
  return out;
}

}  // namespace tessel
