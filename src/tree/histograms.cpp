#include "tree/histograms.hpp"

#include <algorithm>
#include <vector>

#include "common/parallel_blocks.hpp"
#include "common/parallel_for.hpp"

namespace zelm {

namespace {

// ThreadSanitizer instruments the resolver that picks a clone, and the resolver
// runs at load time, before the sanitizer's runtime is ready: those builds take
// the portable version only (the same arithmetic).
#if defined(__SANITIZE_THREAD__)
#define ZELM_VECTOR_CLONES
#else
#define ZELM_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// Adds every row's {w g, w h, 1, w} to the slot of its code in each position's
// histogram and to the node's own totals, rows in the order given; weights null
// means w = 1 and hessians null h = 1, both of which multiply exactly. Cloned for 256-bit vectors
// and picked at load time.
ZELM_VECTOR_CLONES void add_rows(const int* rows, std::size_t n_rows, const uint8_t* codes,
                                 Eigen::Index row_stride, const double* target,
                                 const double* weights, const double* hessians,
                                 std::size_t n_positions, std::size_t slots, Slot* first_histogram,
                                 double& sum, double& hessian, double& weight) {
  for (std::size_t i = 0; i < n_rows; ++i) {
    const int r = rows[i];
    const uint8_t* code = codes + r * row_stride;
    const uint8_t* const end = code + n_positions;
    const double w = weights ? weights[r] : 1.0;
    const double wh = hessians ? w * hessians[r] : w;
    const Lanes update = {w * target[r], wh, 1.0, w};
    sum += update[0];
    hessian += update[1];
    weight += w;
    for (Slot* histogram = first_histogram; code != end; ++code, histogram += slots) {
      histogram[*code].lanes += update;
    }
  }
}

// Unit slots a thread keeps between fills: 4 MiB, hundreds of columns at 256 bins.
constexpr std::size_t kKeptUnitSlots = std::size_t{1} << 18;

// What a unit row (no weight, unit hessian) adds: {g, 1}, its hessian and weight
// being its count. Half the bytes of a slot, so a block's histograms stay in the
// first level of cache while they fill.
using UnitLanes = double __attribute__((vector_size(16), aligned(16)));
struct UnitSlot {
  UnitLanes lanes;
};

ZELM_VECTOR_CLONES void add_unit_rows(const int* rows, std::size_t n_rows, const uint8_t* codes,
                                      Eigen::Index row_stride, const double* target,
                                      std::size_t n_positions, std::size_t slots,
                                      UnitSlot* first_histogram, double& sum) {
  for (std::size_t i = 0; i < n_rows; ++i) {
    const int r = rows[i];
    const uint8_t* code = codes + r * row_stride;
    const uint8_t* const end = code + n_positions;
    const UnitLanes update = {target[r], 1.0};
    sum += update[0];
    for (UnitSlot* histogram = first_histogram; code != end; ++code, histogram += slots) {
      histogram[*code].lanes += update;
    }
  }
}

// Fills the n_positions x slots slots at `histograms` from the rows alone and
// returns the rows' totals. Unit rows are summed in two lanes and widened after:
// 1 g is g, and n ones add up to n exactly, so every bit is what four lanes give.
NodeTotals fill_block(const int* rows, std::size_t n_rows, const uint8_t* codes,
                      Eigen::Index row_stride, const double* target, const double* weights,
                      const double* hessians, std::size_t n_positions, std::size_t slots,
                      Slot* histograms) {
  NodeTotals t;
  t.n = static_cast<int64_t>(n_rows);
  const std::size_t size = n_positions * slots;
  if (weights || hessians) {
    std::fill(histograms, histograms + size, Slot{});
    add_rows(rows, n_rows, codes, row_stride, target, weights, hessians, n_positions, slots,
             histograms, t.sum, t.hessian, t.weight);
    return t;
  }
  thread_local std::vector<UnitSlot> unit;
  unit.assign(size, UnitSlot{});
  add_unit_rows(rows, n_rows, codes, row_stride, target, n_positions, slots, unit.data(), t.sum);
  t.hessian = static_cast<double>(n_rows);
  t.weight = t.hessian;
  for (std::size_t i = 0; i < size; ++i) {
    const UnitLanes u = unit[i].lanes;
    histograms[i].lanes = Lanes{u[0], u[1], u[1], u[1]};
  }
  // A wide matrix's scratch is not kept by every thread for the life of the process.
  if (unit.capacity() > kKeptUnitSlots) std::vector<UnitSlot>().swap(unit);
  return t;
}

// A node's histograms are filled on several threads only from two blocks of
// this many row x position cells on: bench/parallel_bench.cpp on idle cores
// found two threads slower at 50 000 and 60 000 cells (5 000 x 10, 2 000 x 30)
// and faster from 150 000 (5 000 x 30, 20 000 x 10).
constexpr int64_t kCellsPerHistogramBlock = int64_t{1} << 16;

// Tasks per thread a large node's fill is cut into, at least: with fewer, the
// thread that takes the short last chunk, or wakes late, waits for the others.
constexpr int64_t kTasksPerThread = 3;

// Largest code of rows [first, first + count) of Xb.
uint8_t largest_code_of_rows(const Eigen::Ref<const BinnedMatrix>& Xb, Eigen::Index first,
                             Eigen::Index count) {
  uint8_t top = 0;
  const bool packed = Xb.outerStride() == Xb.cols();
  const Eigen::Index row_length = packed ? count * Xb.cols() : Xb.cols();
  const Eigen::Index n_runs = packed ? 1 : count;
  for (Eigen::Index run = 0; run < n_runs; ++run) {
    const uint8_t* const codes = Xb.data() + (first + run) * Xb.outerStride();
    for (Eigen::Index i = 0; i < row_length; ++i) top = std::max(top, codes[i]);
  }
  return top;
}

}  // namespace

Histograms::Histograms(std::size_t n_positions, int slots_per_position)
    : n_positions_(n_positions),
      slots_(static_cast<std::size_t>(slots_per_position)),
      slots_data_(n_positions * slots_) {}

int Histograms::slots_needed(int n_bins, int max_code, const std::vector<Eigen::VectorXd>& edges,
                             std::size_t n_positions) {
  Eigen::Index slots = std::max(n_bins + 1, max_code + 1);
  for (std::size_t k = 0; k < n_positions; ++k) slots = std::max(slots, edges[k].size() + 2);
  return static_cast<int>(slots);
}

NodeTotals Histograms::fill(RowSpan rows, const Eigen::Ref<const BinnedMatrix>& Xb,
                            const Eigen::Ref<const Eigen::VectorXd>& y, const double* weights,
                            const double* hessians, int n_threads) {
  if (rows.size() > kRowsPerChunk) return fill_by_chunks(rows, Xb, y, weights, hessians, n_threads);
  const int64_t positions = static_cast<int64_t>(n_positions_);
  const EvenSplit blocks = split_for(positions, static_cast<int64_t>(rows.size()) * positions,
                                     kCellsPerHistogramBlock, n_threads);
  NodeTotals totals;
  parallel_blocks(blocks, n_threads, [&](int b, long first, long count) {
    Slot* const histograms = slots_data_.data() + static_cast<std::size_t>(first) * slots_;
    // Every block sums the node's targets alike; the first block's sums are kept.
    const NodeTotals t =
        fill_block(rows.begin(), rows.size(), Xb.data() + first, Xb.outerStride(), y.data(),
                   weights, hessians, static_cast<std::size_t>(count), slots_, histograms);
    if (b == 0) totals = t;
  });
  return totals;
}

NodeTotals totals_of(RowSpan rows, const Eigen::Ref<const Eigen::VectorXd>& y,
                     const double* weights, const double* hessians) {
  NodeTotals totals;
  totals.n = static_cast<int64_t>(rows.size());
  for (const int r : rows) {
    const double w = weights ? weights[r] : 1.0;
    totals.sum += w * y[r];
    totals.hessian += hessians ? w * hessians[r] : w;
    totals.weight += w;
  }
  return totals;
}

// Chunk 0 fills the node's own slots, every other chunk a slot array of its own;
// then each slot adds the chunks' in chunk order:
//
//   rows:   [ chunk 0 | chunk 1 | chunk 2 | ... ]      (any thread, any order)
//   slot  = ((chunk 0 + chunk 1) + chunk 2) + ...      (one position per thread)
//
// A node of a few chunks (the last one often short) would leave threads idle, so
// each chunk's positions are cut into blocks, one task each: a slot still adds
// its chunk's rows in row order, so the cut changes no bit.
NodeTotals Histograms::fill_by_chunks(RowSpan rows, const Eigen::Ref<const BinnedMatrix>& Xb,
                                      const Eigen::Ref<const Eigen::VectorXd>& y,
                                      const double* weights, const double* hessians,
                                      int n_threads) {
  const std::size_t n_chunks = (rows.size() + kRowsPerChunk - 1) / kRowsPerChunk;
  const std::size_t set_size = n_positions_ * slots_;
  chunk_slots_.resize((n_chunks - 1) * set_size);
  std::vector<NodeTotals> chunk_totals(n_chunks);
  const int64_t positions = static_cast<int64_t>(n_positions_);
  const int64_t chunks = static_cast<int64_t>(n_chunks);
  const int64_t wanted = n_threads > 1 ? kTasksPerThread * n_threads : 1;  // one thread: no cut
  const EvenSplit position_blocks{
      static_cast<long>(positions),
      static_cast<int>(
          std::clamp<int64_t>((wanted + chunks - 1) / chunks, 1, std::max<int64_t>(positions, 1)))};
  const int64_t n_blocks = position_blocks.parts;
  parallel_for(static_cast<int>(chunks * n_blocks), n_threads, [&](int task) {
    const std::size_t c = static_cast<std::size_t>(task / n_blocks);
    const int b = static_cast<int>(task % n_blocks);
    const std::size_t first = static_cast<std::size_t>(position_blocks.begin(b));
    const std::size_t count = static_cast<std::size_t>(position_blocks.size(b));
    Slot* const chunk = c == 0 ? slots_data_.data() : chunk_slots_.data() + (c - 1) * set_size;
    const std::size_t begin = c * kRowsPerChunk;
    const std::size_t length = std::min(kRowsPerChunk, rows.size() - begin);
    // Every block of a chunk sums its targets alike; the first block's sums are kept.
    const NodeTotals t =
        fill_block(rows.begin() + begin, length, Xb.data() + first, Xb.outerStride(), y.data(),
                   weights, hessians, count, slots_, chunk + first * slots_);
    if (b == 0) chunk_totals[c] = t;
  });
  parallel_blocks(positions, positions * static_cast<int64_t>(n_chunks * slots_),
                  kCellsPerHistogramBlock, n_threads, [&](int, long first, long count) {
                    const std::size_t begin = static_cast<std::size_t>(first) * slots_;
                    const std::size_t end = begin + static_cast<std::size_t>(count) * slots_;
                    for (std::size_t c = 1; c < n_chunks; ++c) {
                      const Slot* const chunk = chunk_slots_.data() + (c - 1) * set_size;
                      for (std::size_t i = begin; i < end; ++i) {
                        slots_data_[i].lanes += chunk[i].lanes;
                      }
                    }
                  });
  NodeTotals totals = chunk_totals[0];
  for (std::size_t c = 1; c < n_chunks; ++c) {
    totals.n += chunk_totals[c].n;
    totals.sum += chunk_totals[c].sum;
    totals.hessian += chunk_totals[c].hessian;
    totals.weight += chunk_totals[c].weight;
  }
  return totals;
}

void Histograms::subtract(const Histograms& child) {
  const Slot* c = child.slots_data_.data();
  for (Slot& slot : slots_data_) {
    Lanes rest = slot.lanes - (c++)->lanes;
    if (rest[2] == 0.0) {
      rest = Lanes{0.0, 0.0, 0.0, 0.0};
    } else {
      rest[1] = std::max(rest[1], 0.0);
      rest[3] = std::max(rest[3], 0.0);
    }
    slot.lanes = rest;
  }
}

int largest_code(const Eigen::Ref<const BinnedMatrix>& Xb, int n_threads) {
  const EvenSplit blocks = split_for(Xb.rows(), Xb.size(), kCellsPerHistogramBlock, n_threads);
  std::vector<uint8_t> tops(static_cast<std::size_t>(blocks.parts), 0);
  parallel_blocks(blocks, n_threads, [&](int b, long first, long count) {
    tops[b] = largest_code_of_rows(Xb, first, count);
  });
  return *std::max_element(tops.begin(), tops.end());
}

}  // namespace zelm
