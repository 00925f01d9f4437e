#include "boosting/resampling/noise_estimate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "boosting/resampling/smallest_first.hpp"
#include "common/parallel_blocks.hpp"
#include "geometry/relative_spread.hpp"

namespace tessel {

namespace {

using RowMajorMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// At most 500 query rows, so the cost stays linear in n.
constexpr Eigen::Index kMaxQueries = 500;
// Small sets get at most 3 neighbours; larger ones one per 30 rows.
constexpr Eigen::Index kSmallSetRows = 120;
constexpr Eigen::Index kSmallSetNeighbours = 3;
constexpr Eigen::Index kRowsPerNeighbour = 30;
// Variance ratios at or below 0.15 map to 0, at or above 0.6 to 1.
constexpr double kRatioFloor = 0.15;
constexpr double kRatioSpan = 0.45;
// Query x row pairs per thread: an estimate (some tens of microseconds of work,
// about what waking a thread costs) that bench/parallel_bench.cpp checks on idle
// cores.
constexpr Eigen::Index kPairsPerThread = Eigen::Index{1} << 18;

double population_variance(const Eigen::VectorXd& v) {
  const Eigen::Index size = v.size();
  double sum = 0.0;
  for (Eigen::Index i = 0; i < size; ++i) sum += v[i];
  const double mean = sum / static_cast<double>(size);
  double squares = 0.0;
  for (Eigen::Index i = 0; i < size; ++i) {
    const double centred = v[i] - mean;
    squares += centred * centred;
  }
  return squares / static_cast<double>(size);
}

// Population variance of v weighted by w (null: unit weights), accumulated in row order.
double weighted_population_variance(const Eigen::VectorXd& v, const double* w) {
  if (!w) return population_variance(v);
  double sum = 0.0;
  double weight = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    sum += w[i] * v[i];
    weight += w[i];
  }
  const double mean = sum / weight;
  double squares = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    const double centred = v[i] - mean;
    squares += w[i] * centred * centred;
  }
  return squares / weight;
}

std::vector<Eigen::Index> query_rows(Eigen::Index n, int32_t seed) {
  std::vector<Eigen::Index> rows(static_cast<std::size_t>(n));
  std::iota(rows.begin(), rows.end(), Eigen::Index{0});
  if (n <= kMaxQueries) return rows;
  std::mt19937 gen(static_cast<uint32_t>(seed));
  std::shuffle(rows.begin(), rows.end(), gen);
  rows.resize(static_cast<std::size_t>(kMaxQueries));
  return rows;
}

// Distances of one query to a piece of the rows are made a chunk at a time, in
// a buffer that stays in the first-level cache, and offered straight to the
// selection.
constexpr Eigen::Index kChunk = 256;

// The pieces of 0 .. total-1 of `size` entries each, the last one taking the
// remainder (up to twice as many), passed to f(first, count) in order.
template <class F>
void for_each_piece(Eigen::Index total, Eigen::Index size, F f) {
  for (Eigen::Index first = 0; first < total;) {
    const Eigen::Index count = total - first < 2 * size ? total - first : size;
    f(first, count);
    first += count;
  }
}

// The pieces for_each_piece visits, as (first, count) pairs.
std::vector<std::pair<Eigen::Index, Eigen::Index>> pieces(Eigen::Index total, Eigen::Index size) {
  std::vector<std::pair<Eigen::Index, Eigen::Index>> list;
  for_each_piece(total, size,
                 [&](Eigen::Index first, Eigen::Index count) { list.emplace_back(first, count); });
  return list;
}

// Offers max(0, |Q_j|^2 + |X_i|^2 - 2 Q_j.X_i) for len consecutive rows i, from
// p = their products -2 Q_j.X_i and x_norms = their |X_i|^2, added in that order.
void offer_distances(const double* p, double q_norm, const double* x_norms, Eigen::Index len,
                     SmallestFirst& nearest) {
  std::array<double, kChunk> chunk;
  for (Eigen::Index c = 0; c < len; c += kChunk) {
    const Eigen::Index count = std::min(kChunk, len - c);
    for (Eigen::Index t = 0; t < count; ++t) {
      const double e = (p[c + t] + q_norm) + x_norms[c + t];
      chunk[t] = e < 0.0 ? 0.0 : e;
    }
    nearest.offer(chunk.data(), count);
  }
}

}  // namespace

double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int32_t k,
                                 int32_t seed, const NoiseBlocks& blocks, int n_threads) {
  return estimate_noise_modulation(X, y, Eigen::VectorXd(), k, seed, blocks, n_threads);
}

double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                 const Eigen::VectorXd& w, int32_t k, int32_t seed,
                                 const NoiseBlocks& blocks, int n_threads) {
  if (blocks.queries < 1 || blocks.rows < 1) {
    throw std::invalid_argument("estimate_noise_modulation: block sizes must be positive");
  }
  const Eigen::Index n = X.rows();
  if (y.size() < n) {
    throw std::invalid_argument("estimate_noise_modulation: X has " + std::to_string(n) +
                                " rows but y has only " + std::to_string(y.size()) + " entries");
  }
  if (w.size() > 0 && w.size() != y.size()) {
    throw std::invalid_argument("estimate_noise_modulation: y has " + std::to_string(y.size()) +
                                " entries but w has " + std::to_string(w.size()));
  }
  const double* const weights = w.size() > 0 ? w.data() : nullptr;
  // No targets means no variance; without this the mean would be 0/0.
  if (y.size() == 0) return 0.0;
  const double var_y = weighted_population_variance(y, weights);
  // Constant targets leave nothing to smooth. Judged against y's own magnitude, so
  // y in other units gives the same modulation.
  if (zelm::negligible_spread(std::sqrt(var_y), y.cwiseAbs().maxCoeff())) return 0.0;

  const Eigen::Index cap = n < kSmallSetRows ? kSmallSetNeighbours : n / kRowsPerNeighbour;
  const Eigen::Index k_eff = std::min({static_cast<Eigen::Index>(k), n - 1, cap});
  if (k_eff < 1) return 1.0;

  const std::vector<Eigen::Index> queries = query_rows(n, seed);
  const Eigen::Index m = static_cast<Eigen::Index>(queries.size());
  Eigen::MatrixXd Q(m, X.cols());
  for (Eigen::Index j = 0; j < m; ++j) Q.row(j) = X.row(queries[j]);
  // The norms as one expression each, evaluated once: the same values a single
  // broadcast over the whole distance matrix adds.
  const Eigen::VectorXd q_norms = Q.rowwise().squaredNorm();
  const Eigen::VectorXd x_norms = X.rowwise().squaredNorm();

  // Each query keeps its own selection while the rows stream past in pieces.
  // Threads take runs of whole query blocks, each with its own working data.
  const auto query_blocks = pieces(m, blocks.queries);
  const int n_blocks = static_cast<int>(query_blocks.size());
  const zelm::EvenSplit runs = zelm::split_for(n_blocks, m * n, kPairsPerThread, n_threads);
  Eigen::VectorXd smoothed(m);
  Eigen::VectorXd query_weights(weights ? m : 0);
  zelm::parallel_blocks(runs, n_threads, [&](int, long first_block, long count) {
    std::vector<SmallestFirst> nearest(static_cast<std::size_t>(2 * blocks.queries),
                                       SmallestFirst(k_eff + 1));
    RowMajorMatrixXd P;
    for (long q_block = first_block; q_block < first_block + count; ++q_block) {
      // Named copies, not a structured binding: C++17 lets no lambda capture one.
      const Eigen::Index first_query = query_blocks[static_cast<std::size_t>(q_block)].first;
      const Eigen::Index n_queries = query_blocks[static_cast<std::size_t>(q_block)].second;
      for (Eigen::Index b = 0; b < n_queries; ++b) nearest[b].restart();
      for_each_piece(n, blocks.rows, [&](Eigen::Index first_row, Eigen::Index n_rows) {
        P.resize(n_queries, n_rows);  // keeps the storage while the size is unchanged
        P.noalias() = -2.0 * Q.middleRows(first_query, n_queries) *
                      X.middleRows(first_row, n_rows).transpose();
        for (Eigen::Index b = 0; b < n_queries; ++b) {
          offer_distances(P.data() + b * n_rows, q_norms[first_query + b],
                          x_norms.data() + first_row, n_rows, nearest[b]);
        }
      });
      for (Eigen::Index b = 0; b < n_queries; ++b) {
        const Eigen::Index j = first_query + b;
        const Eigen::Index self = queries[j];
        const std::vector<Eigen::Index>& order = nearest[b].finish();
        double sum = 0.0;
        double weight = 0.0;
        Eigen::Index added = 0;
        // Skip the query's own row by number: its exact duplicates are neighbours.
        for (Eigen::Index p = 0; p <= k_eff && added < k_eff; ++p) {
          if (order[p] == self) continue;
          if (weights) {
            sum += weights[order[p]] * y[order[p]];
            weight += weights[order[p]];
          } else {
            sum += y[order[p]];
          }
          ++added;
        }
        if (weights) {
          // A neighbour of weight k smooths as k copies of it would.
          smoothed[j] = added > 0 ? sum / weight : y[self];
          query_weights[j] = weights[self];
        } else {
          smoothed[j] = added > 0 ? sum / static_cast<double>(added) : y[self];
        }
      }
    }
  });

  const double var_s =
      weighted_population_variance(smoothed, weights ? query_weights.data() : nullptr);
  const double t = (var_s / var_y - kRatioFloor) / kRatioSpan;
  return std::clamp(t, 0.0, 1.0);
}

}  // namespace tessel
