// Per-(column, code) sums of a node's rows, the input of the split search:
// count, weight, and the weighted sums of the gradient and of the hessian, in one
// flat array per node that a tree reuses from node to node. Every code of the
// matrix and every candidate index has a slot, so no input can write out of
// bounds. Each slot adds its rows in row order (a large node's in fixed chunks
// of rows, then the chunks in order) whatever the thread count, so the sums are
// the same bits at any count; a row of weight 1 adds exactly what an unweighted
// row would, so counts double as weights.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/binner.hpp"
#include "tree/row_partition.hpp"

namespace zelm {

// Row count, total weight (the count itself when rows are unweighted), and the
// weighted sums of the gradient and of the hessian (the weight itself when the
// hessians are unit).
struct NodeTotals {
  int64_t n = 0;
  double weight = 0.0;
  double sum = 0.0;
  double hessian = 0.0;
};

// One histogram slot: {sum, hessian, count, weight}, filled by adding
// {w g, w h, 1, w} for a row of weight w (1 when unweighted) as one four-lane
// vector, each lane a plain double addition in row order (counts and unit
// weights stay exact below 2^53). Where the processor has 256-bit vectors the
// whole update is one load, one add and one store.
using Lanes = double __attribute__((vector_size(32), aligned(32)));
struct Slot {
  Lanes lanes;
  double sum() const { return lanes[0]; }
  double hessian() const { return lanes[1]; }
  int64_t count() const { return static_cast<int64_t>(lanes[2]); }
  double weight() const { return lanes[3]; }
};

class Histograms {
 public:
  Histograms(std::size_t n_positions, int slots_per_position);

  // Slots for codes up to max_code, for n_bins + 1 codes, for both sides of every
  // cut and for the missing code one above them.
  static int slots_needed(int n_bins, int max_code, const std::vector<Eigen::VectorXd>& edges,
                          std::size_t n_positions);

  // Rows of a node are summed in chunks of this many, chunk by chunk, so that
  // threads can share out the rows of a large node; the chunks are fixed by the
  // row count alone, so the sums are the same bits at any thread count.
  static constexpr std::size_t kRowsPerChunk = std::size_t{1} << 14;

  // One pass over the node's rows in index order, each row's codes read
  // contiguously; weights and hessians: one per row of Xb, or null for unit
  // ones (a unit hessian adds the row's weight, exactly). Up to kRowsPerChunk
  // rows, several threads each take a block of positions and make that pass
  // over their own histograms only; above, the node's chunks are filled on
  // their own and added in chunk order, as are the totals.
  NodeTotals fill(RowSpan rows, const Eigen::Ref<const BinnedMatrix>& Xb,
                  const Eigen::Ref<const Eigen::VectorXd>& y, const double* weights,
                  const double* hessians, int n_threads = 1);

  // Turns a node's histograms into those of one of its children, given the
  // other child's: slot by slot, this minus child. Counts are whole numbers and
  // subtract exactly; a slot left without rows is exactly empty, and the weight
  // and hessian lanes, sums of non-negative terms, never fall below 0 through
  // rounding. Both must have the same shape.
  void subtract(const Histograms& child);

  std::size_t positions() const { return n_positions_; }
  // The slots of position k, indexed by code.
  const Slot* position(std::size_t k) const { return slots_data_.data() + k * slots_; }

 private:
  NodeTotals fill_by_chunks(RowSpan rows, const Eigen::Ref<const BinnedMatrix>& Xb,
                            const Eigen::Ref<const Eigen::VectorXd>& y, const double* weights,
                            const double* hessians, int n_threads);

  std::size_t n_positions_;
  std::size_t slots_;
  std::vector<Slot> slots_data_;
  std::vector<Slot> chunk_slots_;  // every chunk's but the first, kept between fills
};

// The totals fill gives for these rows, without the histograms: the same sums
// in the same order, so the same bits.
NodeTotals totals_of(RowSpan rows, const Eigen::Ref<const Eigen::VectorXd>& y,
                     const double* weights, const double* hessians);

// Largest code anywhere in Xb; one cheap pass that lets the histograms stay as
// small as the codes allow. A large matrix is scanned by blocks of rows on
// n_threads threads (a maximum in any order).
int largest_code(const Eigen::Ref<const BinnedMatrix>& Xb, int n_threads = 1);

}  // namespace zelm
