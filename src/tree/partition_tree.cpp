#include "tree/partition_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "common/mmix_stream.hpp"
#include "common/parallel_for.hpp"

namespace zelm {

namespace {

// The rows of one node: a piece of the tree's row order, read in order.
struct RowSpan {
  const int* first;
  size_t count;
  const int* begin() const { return first; }
  const int* end() const { return first + count; }
  size_t size() const { return count; }
};

RowSpan span_of(const std::vector<int>& rows) { return {rows.data(), rows.size()}; }

// Row count, total weight (the count itself when rows are unweighted), and the
// weighted sum and sum of squares of the target.
struct NodeTotals {
  int64_t n = 0;
  double weight = 0.0;
  double sum = 0.0;
  double sum_sq = 0.0;
};

// Decrease of the (weighted) sum of squared deviations when nl rows of weight
// wl, sum sl and sum of squares ql go left. Unweighted rows pass their counts
// as weights, exact in a double, so the arithmetic is that of plain counts.
double split_gain(const NodeTotals& t, int64_t nl, double wl, double sl, double ql) {
  if (nl == 0 || nl == t.n) return 0.0;
  const double n = t.weight;
  const double n_left = wl;
  const double n_right = t.weight - wl;
  return (t.sum_sq - t.sum * t.sum / n) - (ql - sl * sl / n_left) -
         ((t.sum_sq - ql) - (t.sum - sl) * (t.sum - sl) / n_right);
}

// The search starts below every finite gain, so any valid candidate is found,
// even one whose gain rounds slightly below zero. A fixed start such as -1
// would have units: gains scale with the square of the target's.
SplitResult unfound_split() {
  SplitResult s;
  s.gain = -std::numeric_limits<double>::infinity();
  return s;
}

// A search that found nothing reports the default result.
SplitResult finished(const SplitResult& best) { return best.found ? best : SplitResult(); }

uint64_t node_seed(int node, int depth, int32_t random_state) {
  const uint64_t a = static_cast<uint64_t>(static_cast<int64_t>(node)) * 2654435761ULL;
  const uint64_t b = static_cast<uint64_t>(static_cast<int64_t>(depth)) * 40503ULL;
  return a ^ b ^ static_cast<uint64_t>(static_cast<int64_t>(random_state));
}

// One histogram slot: {sum, sum of squares, count, weight}, filled by adding
// {g, g^2, 1, 0} (or {w g, w g^2, 1, w} for a row of weight w) as one
// four-lane vector, each lane a plain double addition in row order (counts
// stay exact below 2^53). Where the processor has 256-bit vectors the whole
// update is one load, one add and one store.
using Lanes = double __attribute__((vector_size(32), aligned(32)));
struct Slot {
  Lanes lanes;
  double sum() const { return lanes[0]; }
  double sum_sq() const { return lanes[1]; }
  int64_t count() const { return static_cast<int64_t>(lanes[2]); }
  double weight() const { return lanes[3]; }
};

// ThreadSanitizer instruments the resolver that picks a clone, and the resolver
// runs at load time, before the sanitizer's runtime is ready: those builds take
// the portable version only (the same arithmetic).
#if defined(__SANITIZE_THREAD__)
#define ZELM_VECTOR_CLONES
#else
#define ZELM_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// Adds every row's {g, g^2, 1, 0} to the slot of its code in each position's
// histogram and to the node's own {sum, sum of squares}, rows in the order
// given. Cloned for 256-bit vectors and picked at load time.
ZELM_VECTOR_CLONES void add_rows(const int* rows, size_t n_rows, const uint8_t* codes,
                                 Eigen::Index row_stride, const double* target, size_t n_positions,
                                 size_t slots, Slot* first_histogram, double& sum, double& sum_sq) {
  for (size_t i = 0; i < n_rows; ++i) {
    const int r = rows[i];
    const uint8_t* code = codes + r * row_stride;
    const uint8_t* const end = code + n_positions;
    const double g = target[r];
    const Lanes update = {g, g * g, 1.0, 0.0};
    sum += update[0];
    sum_sq += update[1];
    for (Slot* histogram = first_histogram; code != end; ++code, histogram += slots) {
      histogram[*code].lanes += update;
    }
  }
}

// A node's histograms are filled on several threads only from this many
// row x position cells on: bench/parallel_bench.cpp on idle cores found two
// threads slower at 50 000 and 60 000 cells (5 000 x 10, 2 000 x 30) and faster
// from 150 000 (5 000 x 30, 20 000 x 10).
constexpr size_t kParallelHistogramCells = size_t{1} << 17;

// add_rows for weighted rows: each row adds {w g, w g^2, 1, w}, and the node
// totals take w g, w g^2 and w.
ZELM_VECTOR_CLONES void add_weighted_rows(const int* rows, size_t n_rows, const uint8_t* codes,
                                          Eigen::Index row_stride, const double* target,
                                          const double* weights, size_t n_positions, size_t slots,
                                          Slot* first_histogram, double& sum, double& sum_sq,
                                          double& weight) {
  for (size_t i = 0; i < n_rows; ++i) {
    const int r = rows[i];
    const uint8_t* code = codes + r * row_stride;
    const uint8_t* const end = code + n_positions;
    const double w = weights[r];
    const double wg = w * target[r];
    const Lanes update = {wg, wg * target[r], 1.0, w};
    sum += update[0];
    sum_sq += update[1];
    weight += w;
    for (Slot* histogram = first_histogram; code != end; ++code, histogram += slots) {
      histogram[*code].lanes += update;
    }
  }
}

// Count, sum and sum of squares of the target per (position, code), kept in one
// flat array that a tree reuses for every node. Every code of the matrix and
// every candidate index has a slot, so no input can write out of bounds.
class Histograms {
 public:
  Histograms(size_t n_positions, int slots_per_position)
      : n_positions_(n_positions),
        slots_(static_cast<size_t>(slots_per_position)),
        slots_data_(n_positions * slots_) {}

  // Slots for codes up to max_code, for n_bins + 1 codes, for both sides of every
  // cut and for the missing code one above them.
  static int slots_needed(int n_bins, int max_code, const std::vector<Eigen::VectorXd>& edges,
                          size_t n_positions) {
    Eigen::Index slots = std::max(n_bins + 1, max_code + 1);
    for (size_t k = 0; k < n_positions; ++k) slots = std::max(slots, edges[k].size() + 2);
    return static_cast<int>(slots);
  }

  // One pass over the node's rows in index order, each row's codes read
  // contiguously; weights: one per row of Xb, or null for unit weights. With
  // several threads each takes a run of positions and makes that pass over its
  // own histograms only: every slot still sums its rows in index order, so the
  // sums are the same bits at any thread count.
  NodeTotals fill(RowSpan rows, const Eigen::Ref<const BinnedMatrix>& Xb,
                  const Eigen::Ref<const Eigen::VectorXd>& y, const double* weights,
                  int n_threads = 1) {
    weighted_ = weights != nullptr;
    const bool large = rows.size() * n_positions_ >= kParallelHistogramCells;
    const int parts =
        large ? static_cast<int>(std::min<size_t>(std::max(n_threads, 1), n_positions_)) : 1;
    const EvenSplit positions{static_cast<long>(n_positions_), parts};
    double sum = 0.0;
    double sum_sq = 0.0;
    double weight = 0.0;
    parallel_for(parts, n_threads, [&](int part) {
      const size_t first = static_cast<size_t>(positions.begin(part));
      const size_t count = static_cast<size_t>(positions.begin(part + 1)) - first;
      Slot* const histograms = slots_data_.data() + first * slots_;
      std::fill(histograms, histograms + count * slots_, Slot{});
      // Every part sums the node's targets alike; the first part's sums are kept.
      double part_sum = 0.0;
      double part_sum_sq = 0.0;
      double part_weight = 0.0;
      if (weights) {
        add_weighted_rows(rows.begin(), rows.size(), Xb.data() + first, Xb.outerStride(), y.data(),
                          weights, count, slots_, histograms, part_sum, part_sum_sq, part_weight);
      } else {
        add_rows(rows.begin(), rows.size(), Xb.data() + first, Xb.outerStride(), y.data(), count,
                 slots_, histograms, part_sum, part_sum_sq);
      }
      if (part == 0) {
        sum = part_sum;
        sum_sq = part_sum_sq;
        weight = part_weight;
      }
    });
    const int64_t n = static_cast<int64_t>(rows.size());
    return {n, weights ? weight : static_cast<double>(n), sum, sum_sq};
  }

  SplitResult choose(const NodeTotals& totals, const std::vector<int>& features,
                     const std::vector<Eigen::VectorXd>& edges, int min_leaf,
                     SplitStrategy strategy, uint64_t seed) const {
    SplitResult best = unfound_split();
    uint64_t state = seed | 1;
    for (size_t k = 0; k < n_positions_; ++k) {
      const Slot* const histogram = slots_data_.data() + k * slots_;
      const Eigen::Index n_cuts = edges[k].size();
      const Slot& holes = histogram[Binner::missing_code(edges[k])];
      if (holes.count() == 0) {
        choose_complete(totals, features[k], edges[k], histogram, min_leaf, strategy, state, best);
      } else {
        choose_with_holes(totals, features[k], edges[k], histogram, holes, n_cuts, min_leaf,
                          strategy, state, best);
      }
    }
    return finished(best);
  }

 private:
  static void consider(SplitResult& best, double gain, int feature, double threshold,
                       Eigen::Index j, bool missing_left) {
    if (gain > best.gain) {
      best.found = true;
      best.feature = feature;
      best.threshold = threshold;
      best.is_binary = false;
      best.gain = gain;
      best.bin = static_cast<int32_t>(j);
      best.missing_left = missing_left;
    }
  }

  // A position whose rows have no holes.
  void choose_complete(const NodeTotals& totals, int feature, const Eigen::VectorXd& cuts,
                       const Slot* histogram, int min_leaf, SplitStrategy strategy, uint64_t& state,
                       SplitResult& best) const {
    const Eigen::Index last_candidate = cuts.size() - 1;
    // nl only grows with j, so the valid candidates form one run [first, last].
    Eigen::Index first = -1;
    Eigen::Index last = -1;
    int64_t nl = 0;
    for (Eigen::Index j = 0; j <= last_candidate; ++j) {
      nl += histogram[j].count();
      if (totals.n - nl < min_leaf) break;  // and so for every later candidate
      if (nl >= min_leaf) {
        if (first < 0) first = j;
        last = j;
      }
    }
    if (first < 0) return;
    if (strategy == SplitStrategy::Random) {
      first +=
          static_cast<Eigen::Index>(mmix_draw(state) % static_cast<uint64_t>(last - first + 1));
      last = first;
    }

    nl = 0;
    double wl = 0.0;
    double sl = 0.0;
    double ql = 0.0;
    for (Eigen::Index j = 0; j <= last; ++j) {
      nl += histogram[j].count();
      if (weighted_) wl += histogram[j].weight();
      sl += histogram[j].sum();
      ql += histogram[j].sum_sq();
      if (j < first) continue;
      const double gain = split_gain(totals, nl, weighted_ ? wl : static_cast<double>(nl), sl, ql);
      consider(best, gain, feature, cuts[j], j, false);
    }
  }

  // A position whose rows have holes. Candidates 0 .. n_cuts - 1 are the cuts,
  // each scored with the holes right, then left (so ties keep them right);
  // candidate n_cuts keeps every present value left and the holes right. A
  // candidate is valid when either side choice leaves min_leaf rows a side;
  // Random draws among the valid ones in ascending order. The holes' own weight
  // moves with them, as their count and sums do.
  void choose_with_holes(const NodeTotals& totals, int feature, const Eigen::VectorXd& cuts,
                         const Slot* histogram, const Slot& holes, Eigen::Index n_cuts,
                         int min_leaf, SplitStrategy strategy, uint64_t& state,
                         SplitResult& best) const {
    const int64_t m = holes.count();
    const auto fits = [&](int64_t left) { return left >= min_leaf && totals.n - left >= min_leaf; };
    const auto valid = [&](Eigen::Index j, int64_t nl_present) {
      return j < n_cuts ? fits(nl_present) || fits(nl_present + m) : fits(nl_present);
    };

    int64_t n_valid = 0;
    int64_t nl = 0;
    for (Eigen::Index j = 0; j <= n_cuts; ++j) {
      nl += histogram[j].count();
      n_valid += valid(j, nl) ? 1 : 0;
    }
    if (n_valid == 0) return;
    int64_t chosen = -1;  // every valid candidate
    if (strategy == SplitStrategy::Random) {
      chosen = static_cast<int64_t>(mmix_draw(state) % static_cast<uint64_t>(n_valid));
    }

    const double wm = weighted_ ? holes.weight() : static_cast<double>(m);
    nl = 0;
    double wl = 0.0;
    double sl = 0.0;
    double ql = 0.0;
    int64_t index = 0;
    for (Eigen::Index j = 0; j <= n_cuts; ++j) {
      nl += histogram[j].count();
      if (weighted_) wl += histogram[j].weight();
      sl += histogram[j].sum();
      ql += histogram[j].sum_sq();
      if (!valid(j, nl)) continue;
      if (chosen >= 0 && index++ != chosen) continue;
      const double threshold = j < n_cuts ? cuts[j] : std::numeric_limits<double>::infinity();
      const double w_present = weighted_ ? wl : static_cast<double>(nl);
      if (fits(nl)) {
        consider(best, split_gain(totals, nl, w_present, sl, ql), feature, threshold, j, false);
      }
      if (j < n_cuts && fits(nl + m)) {
        consider(best,
                 split_gain(totals, nl + m, w_present + wm, sl + holes.sum(), ql + holes.sum_sq()),
                 feature, threshold, j, true);
      }
    }
  }

  size_t n_positions_;
  size_t slots_;
  std::vector<Slot> slots_data_;
  bool weighted_ = false;
};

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

// Largest code anywhere in Xb; one cheap pass that lets the histograms stay
// as small as the codes allow. Every tree makes it, so a large matrix is
// scanned by blocks of rows on the tree's threads (a maximum in any order).
int largest_code(const Eigen::Ref<const BinnedMatrix>& Xb, int n_threads = 1) {
  const int parts =
      Xb.size() >= static_cast<Eigen::Index>(kParallelHistogramCells) ? std::max(n_threads, 1) : 1;
  const EvenSplit rows{static_cast<long>(Xb.rows()), parts};
  std::vector<uint8_t> tops(static_cast<size_t>(parts), 0);
  parallel_for(parts, n_threads, [&](int p) {
    tops[p] = largest_code_of_rows(Xb, rows.begin(p), rows.begin(p + 1) - rows.begin(p));
  });
  return *std::max_element(tops.begin(), tops.end());
}

// Room for every node growth can append, so children never reallocate: 2 x max
// leaves, but no more than the other limits allow. Leaves hold at least min_leaf
// rows (so at most n of them when min_leaf >= 1) and a tree of depth D has at
// most 2^D leaves; L leaves take 2 L - 1 nodes. Without these bounds a large
// budget reserves gigabytes for a tree of a few nodes. A negative budget still
// wraps to a huge request and fails as a length error.
size_t node_capacity(int max_leaves, int min_leaf, int max_depth, Eigen::Index n) {
  const int64_t budget = 2 * static_cast<int64_t>(max_leaves);
  if (budget < 0) return static_cast<size_t>(budget);
  int64_t most = budget;
  if (min_leaf >= 1) most = std::min<int64_t>(most, 2 * std::max<int64_t>(n, 1));
  if (max_depth < 0) most = 1;
  if (max_depth >= 0 && max_depth < 62) most = std::min<int64_t>(most, int64_t{2} << max_depth);
  return static_cast<size_t>(std::max<int64_t>(most, 1));
}

// A node waiting to be split or finalised: its rows are order[begin, end).
struct WorkItem {
  int node;
  size_t begin;
  size_t end;
  int depth;
};

double mean_of(RowSpan rows, const Eigen::Ref<const Eigen::VectorXd>& y, const double* weights) {
  if (rows.size() == 0) return 0.0;
  double sum = 0.0;
  if (!weights) {
    for (const int r : rows) sum += y[r];
    return sum / static_cast<double>(rows.size());
  }
  double weight = 0.0;
  for (const int r : rows) {
    sum += weights[r] * y[r];
    weight += weights[r];
  }
  return sum / weight;
}

// Sorts rows by their side of the split on the raw values into `spare`, in one
// pass, and returns how many go left; `holes` counts the rows whose value is NaN:
//
//   spare: [ left rows in order ... | ... right rows, last first ]
//           0 ->                l     back               <- size
//
// Each row is written at both cursors and only the matching one moves, so no
// branch mispredicts; the spare write lands in the gap and is overwritten.
size_t sort_part(RowSpan rows, const double* x, double threshold, bool missing_left, int* spare,
                 size_t& holes) {
  size_t l = 0;
  size_t back = rows.size();
  size_t nan_count = 0;
  for (const int r : rows) {
    const bool left = goes_left(x[r], threshold, missing_left);
    nan_count += x[r] != x[r] ? 1 : 0;
    spare[l] = r;
    spare[back - 1] = r;
    l += left ? 1 : 0;
    back -= left ? 0 : 1;
  }
  holes = nan_count;
  return l;
}

// A node's rows are sorted to their sides in parts on several threads only from
// this many rows on: an estimate (some tens of microseconds of work, about what
// waking a thread costs), like the histograms' threshold.
constexpr size_t kParallelSideRows = size_t{1} << 15;

// The rows of a node sorted to their sides by sort_sides: each part of the rows
// lies in `spare` at the part's own place, laid out as sort_part leaves it.
struct Sides {
  zelm::EvenSplit parts;
  std::vector<size_t> part_left;  // rows of each part that go left
  size_t n_left = 0;
  size_t holes = 0;
};

Sides sort_sides(RowSpan rows, const Eigen::Ref<const Eigen::MatrixXd>& X, int feature,
                 double threshold, bool missing_left, int* spare, int n_threads) {
  const int n_parts = rows.size() >= kParallelSideRows ? std::max(n_threads, 1) : 1;
  Sides sides{zelm::EvenSplit{static_cast<long>(rows.size()), n_parts},
              std::vector<size_t>(static_cast<size_t>(n_parts)), 0, 0};
  std::vector<size_t> holes(static_cast<size_t>(n_parts));
  const double* const x = X.col(feature).data();
  parallel_for(n_parts, n_threads, [&](int p) {
    const size_t first = static_cast<size_t>(sides.parts.begin(p));
    const size_t count = static_cast<size_t>(sides.parts.begin(p + 1)) - first;
    sides.part_left[p] = sort_part(RowSpan{rows.begin() + first, count}, x, threshold, missing_left,
                                   spare + first, holes[p]);
  });
  for (int p = 0; p < n_parts; ++p) {
    sides.n_left += sides.part_left[p];
    sides.holes += holes[p];
  }
  return sides;
}

// Writes the sides sort_sides left in `spare` back over rows: the left rows of
// every part in order, then the right rows of every part in order, so the new
// order is the same at any thread count.
void keep_sides(int* rows, const Sides& sides, const int* spare, int n_threads) {
  const int n_parts = static_cast<int>(sides.part_left.size());
  std::vector<size_t> left_at(static_cast<size_t>(n_parts));
  std::vector<size_t> right_at(static_cast<size_t>(n_parts));
  size_t left = 0;
  size_t right = sides.n_left;
  for (int p = 0; p < n_parts; ++p) {
    left_at[p] = left;
    right_at[p] = right;
    left += sides.part_left[p];
    right +=
        static_cast<size_t>(sides.parts.begin(p + 1) - sides.parts.begin(p)) - sides.part_left[p];
  }
  parallel_for(n_parts, n_threads, [&](int p) {
    const int* const first = spare + sides.parts.begin(p);
    const int* const end = spare + sides.parts.begin(p + 1);
    std::copy(first, first + sides.part_left[p], rows + left_at[p]);
    std::reverse_copy(first + sides.part_left[p], end, rows + right_at[p]);
  });
}

const TreeNode& leaf_of(const std::vector<TreeNode>& nodes,
                        const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::Index row) {
  const TreeNode* node = &nodes[0];
  while (!node->is_leaf) {
    node =
        &nodes[goes_left(X(row, node->feature), node->threshold, node->missing_left) ? node->left
                                                                                     : node->right];
  }
  return *node;
}

}  // namespace

namespace {

// A leaf holds about 80/3 (27) rows per column, so the per-partition spread
// that expansion estimates in d whitened columns rests on enough rows.
constexpr int kLeafRowsPerColumnTimes3 = 80;
// The smallest leaf when 80 * d does not exceed this (no columns at all).
constexpr int kScaledLeafFloorBelow = 17;
constexpr int kSmallestScaledLeaf = 5;
// Leaves of min_leaf rows number at most n / min_leaf; a budget 3/2 of that
// lets the minimum leaf size, not the budget, stop growth.
constexpr int64_t kBudgetSlackNumerator = 3;
constexpr int64_t kBudgetSlackDenominator = 2;
// Enough partitions to stratify even a small set, and few enough that the
// per-partition work of reduction and expansion stays bounded on large ones.
constexpr int64_t kFewestAutoLeaves = 30;
constexpr int64_t kMostAutoLeaves = 1500;

}  // namespace

std::pair<int, int> PartitionTree::auto_tune_params(int n, int d, bool dimension_scaled) {
  int min_leaf = 0;
  if (dimension_scaled) {
    min_leaf = kLeafRowsPerColumnTimes3 * d > kScaledLeafFloorBelow
                   ? kLeafRowsPerColumnTimes3 * d / 3
                   : kSmallestScaledLeaf;
  } else {
    min_leaf = d + 2;
    const int root = static_cast<int>(std::sqrt(static_cast<double>(n)));
    if (root > d + 2) min_leaf = root;
  }
  // 3 * n overflows 32 bits past about 715 million rows.
  const int64_t max_leaves = kBudgetSlackNumerator * static_cast<int64_t>(n) /
                             (kBudgetSlackDenominator * static_cast<int64_t>(min_leaf));
  return {static_cast<int>(std::clamp<int64_t>(max_leaves, kFewestAutoLeaves, kMostAutoLeaves)),
          min_leaf};
}

SplitResult PartitionTree::evaluate_continuous_splits(const std::vector<int>& indices,
                                                      const Eigen::Ref<const BinnedMatrix>& Xb,
                                                      const std::vector<int>& continuous_features,
                                                      const Eigen::Ref<const Eigen::VectorXd>& y,
                                                      const std::vector<Eigen::VectorXd>& bin_edges,
                                                      int n_bins, int min_samples_leaf,
                                                      SplitStrategy strategy, uint64_t seed) {
  if (continuous_features.empty()) return SplitResult();
  const size_t positions = continuous_features.size();
  Histograms hist(positions,
                  Histograms::slots_needed(n_bins, largest_code(Xb), bin_edges, positions));
  const NodeTotals totals = hist.fill(span_of(indices), Xb, y, nullptr);
  return hist.choose(totals, continuous_features, bin_edges, min_samples_leaf, strategy, seed);
}

namespace {

// Weight of row r: its entry of weights, or 1 when weights is null.
double weight_of(const double* weights, int r) { return weights ? weights[r] : 1.0; }

SplitResult best_binary_split(RowSpan indices, const Eigen::Ref<const Eigen::MatrixXd>& X,
                              const std::vector<int>& binary_features,
                              const Eigen::Ref<const Eigen::VectorXd>& y, const double* weights) {
  SplitResult best = unfound_split();
  if (binary_features.empty()) return finished(best);
  const int64_t n = static_cast<int64_t>(indices.size());
  NodeTotals totals{n, static_cast<double>(n), 0.0, 0.0};
  if (weights) totals.weight = 0.0;
  for (const int r : indices) {
    const double w = weight_of(weights, r);
    if (weights) totals.weight += w;
    totals.sum += w * y[r];
    totals.sum_sq += w * y[r] * y[r];
  }
  for (const int f : binary_features) {
    const double* const x = X.col(f).data();
    int64_t nl = 0;
    double wl = 0.0;
    double sl = 0.0;
    double ql = 0.0;
    for (const int r : indices) {
      if (x[r] <= 0.0) {
        const double w = weight_of(weights, r);
        nl += 1;
        wl += w;
        sl += w * y[r];
        ql += w * y[r] * y[r];
      }
    }
    const double gain = split_gain(totals, nl, wl, sl, ql);
    if (gain > best.gain) {
      best.found = true;
      best.feature = f;
      best.threshold = 0.0;
      best.is_binary = true;
      best.gain = gain;
      best.bin = -1;
    }
  }
  return finished(best);
}

}  // namespace

SplitResult PartitionTree::evaluate_binary_splits(
    const std::vector<int>& indices, const Eigen::Ref<const Eigen::MatrixXd>& X,
    const std::vector<int>& binary_features, const Eigen::Ref<const Eigen::VectorXd>& y) const {
  return best_binary_split(span_of(indices), X, binary_features, y, nullptr);
}

namespace {

// Cuts of every continuous position, as a Binner with n_bins would make them.
std::vector<Eigen::VectorXd> cut_columns(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                         const std::vector<int>& features, int n_bins) {
  std::vector<Eigen::VectorXd> edges;
  edges.reserve(features.size());
  for (const int f : features) {
    bool binary = false;
    edges.push_back(quantile_cuts(sorted_copy(X.col(f)), n_bins, binary));
  }
  return edges;
}

// Breadth-first growth of one tree. Every node's rows are a piece of one row
// order, split in place; nodes wait in a first-in first-out list that never
// gives back its room. The new nodes grow beside the tree's old ones, which
// stay usable if growth throws.
class TreeGrower {
 public:
  // nodes: empty, with room for every node growth may append.
  TreeGrower(std::vector<TreeNode> nodes, const Eigen::Ref<const Eigen::MatrixXd>& X,
             const Eigen::Ref<const BinnedMatrix>& Xb, const std::vector<int>& continuous,
             const std::vector<int>& binary, const std::vector<Eigen::VectorXd>& edges,
             const Eigen::Ref<const Eigen::VectorXd>& y, const double* weights,
             const ZelmConfig& config, int max_leaves, int min_leaf)
      : X_(X),
        Xb_(Xb),
        continuous_(continuous),
        binary_(binary),
        edges_(edges),
        y_(y),
        weights_(weights),
        config_(config),
        max_leaves_(max_leaves),
        min_leaf_(min_leaf),
        hist_(continuous.size(),
              continuous.empty()
                  ? 0
                  : Histograms::slots_needed(config.n_bins, largest_code(Xb, config.n_threads),
                                             edges, continuous.size())),
        nodes_(std::move(nodes)),
        gains_(static_cast<size_t>(X.cols()), 0.0),
        leaf_of_row_(Eigen::VectorXi::Constant(X.rows(), -1)),
        order_(static_cast<size_t>(X.rows())),
        spare_(static_cast<size_t>(X.rows())) {
    std::iota(order_.begin(), order_.end(), 0);
    queue_.reserve(nodes_.capacity());
  }

  void grow() {
    nodes_.emplace_back();
    queue_.push_back({0, 0, order_.size(), 0});
    while (next_ < queue_.size()) {
      const WorkItem item = queue_[next_++];
      if (!may_split(item) || !try_split(item)) make_leaf(item);
    }
  }

  // Each position's share of the total gain (all 0 when nothing split).
  std::vector<double> importances() {
    if (total_gain_ > 0.0) {
      for (double& g : gains_) g /= total_gain_;
    }
    return std::move(gains_);
  }
  std::vector<TreeNode> nodes() { return std::move(nodes_); }
  Eigen::VectorXi leaf_of_row() { return std::move(leaf_of_row_); }
  int32_t leaves() const { return leaves_; }

 private:
  RowSpan rows_of(const WorkItem& item) const {
    return RowSpan{order_.data() + item.begin, item.end - item.begin};
  }

  // Splitting turns this item into two: the leaves so far, the queued items and
  // both children must stay within the budget.
  bool may_split(const WorkItem& item) const {
    const int64_t waiting = static_cast<int64_t>(queue_.size() - next_);
    return static_cast<int64_t>(item.end - item.begin) >= 2 * int64_t{min_leaf_} &&
           item.depth < config_.max_depth && leaves_ + waiting + 1 < max_leaves_;
  }

  SplitResult choose_split(const WorkItem& item) {
    const uint64_t seed = node_seed(item.node, item.depth, config_.random_state);
    const RowSpan rows = rows_of(item);
    const SplitResult a =
        continuous_.empty()
            ? SplitResult()
            : hist_.choose(hist_.fill(rows, Xb_, y_, weights_, config_.n_threads), continuous_,
                           edges_, min_leaf_, config_.split_strategy, seed);
    const SplitResult b = best_binary_split(rows, X_, binary_, y_, weights_);
    return a.found && (!b.found || a.gain >= b.gain) ? a : b;  // ties go to the continuous split
  }

  // Splits the node when the raw-value partition leaves min_leaf rows a side.
  bool try_split(const WorkItem& item) {
    const SplitResult split = choose_split(item);
    if (!split.found) return false;
    const RowSpan rows = rows_of(item);
    const Sides sides = sort_sides(rows, X_, split.feature, split.threshold, split.missing_left,
                                   spare_.data(), config_.n_threads);
    const size_t n_left = sides.n_left;
    const size_t holes = sides.holes;
    if (static_cast<int64_t>(n_left) < min_leaf_ ||
        static_cast<int64_t>(rows.size() - n_left) < min_leaf_) {
      return false;
    }
    keep_sides(order_.data() + item.begin, sides, spare_.data(), config_.n_threads);
    const int left = static_cast<int>(nodes_.size());
    TreeNode& node = nodes_[item.node];
    node.feature = split.feature;
    node.threshold = split.threshold;
    node.is_binary_split = split.is_binary;
    // With no hole here to learn from, a NaN at prediction follows the majority.
    node.missing_left = holes > 0 ? split.missing_left : n_left > rows.size() - n_left;
    node.left = left;
    node.right = left + 1;
    gains_[split.feature] += split.gain;
    total_gain_ += split.gain;
    nodes_.emplace_back();
    nodes_.emplace_back();
    const size_t middle = item.begin + n_left;
    queue_.push_back({left, item.begin, middle, item.depth + 1});
    queue_.push_back({left + 1, middle, item.end, item.depth + 1});
    return true;
  }

  void make_leaf(const WorkItem& item) {
    TreeNode& leaf = nodes_[item.node];
    leaf.is_leaf = true;
    leaf.leaf_id = leaves_++;
    leaf.value = mean_of(rows_of(item), y_, weights_);
    for (const int r : rows_of(item)) leaf_of_row_[r] = leaf.leaf_id;
  }

  const Eigen::Ref<const Eigen::MatrixXd>& X_;
  const Eigen::Ref<const BinnedMatrix>& Xb_;
  const std::vector<int>& continuous_;
  const std::vector<int>& binary_;
  const std::vector<Eigen::VectorXd>& edges_;
  const Eigen::Ref<const Eigen::VectorXd>& y_;
  const double* const weights_;  // one per row, or null for unit weights
  const ZelmConfig& config_;
  const int max_leaves_;
  const int min_leaf_;
  Histograms hist_;
  std::vector<TreeNode> nodes_;
  std::vector<double> gains_;
  double total_gain_ = 0.0;
  int32_t leaves_ = 0;
  Eigen::VectorXi leaf_of_row_;
  std::vector<int> order_;
  std::vector<int> spare_;
  std::vector<WorkItem> queue_;
  size_t next_ = 0;
};

}  // namespace

Eigen::VectorXi PartitionTree::build(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                     const Eigen::Ref<const BinnedMatrix>& Xb,
                                     const std::vector<int>& continuous_features,
                                     const std::vector<int>& binary_list,
                                     const Eigen::Ref<const Eigen::VectorXd>& y,
                                     const ZelmConfig& config) {
  return grow(X, Xb, continuous_features, binary_list, y, nullptr, config);
}

Eigen::VectorXi PartitionTree::build(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                     const Eigen::Ref<const BinnedMatrix>& Xb,
                                     const std::vector<int>& continuous_features,
                                     const std::vector<int>& binary_list,
                                     const Eigen::Ref<const Eigen::VectorXd>& y,
                                     const Eigen::Ref<const Eigen::VectorXd>& weights,
                                     const ZelmConfig& config) {
  if (weights.size() != X.rows()) {
    throw std::invalid_argument("PartitionTree: weights must have one entry per row of X");
  }
  return grow(X, Xb, continuous_features, binary_list, y, weights.data(), config);
}

Eigen::VectorXi PartitionTree::grow(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                    const Eigen::Ref<const BinnedMatrix>& Xb,
                                    const std::vector<int>& continuous_features,
                                    const std::vector<int>& binary_list,
                                    const Eigen::Ref<const Eigen::VectorXd>& y,
                                    const double* weights, const ZelmConfig& config) {
  const auto [max_leaves, min_leaf] =
      config.auto_tune
          ? auto_tune_params(static_cast<int>(X.rows()), static_cast<int>(X.cols()), true)
          : std::pair<int, int>(config.n_partitions, config.min_samples_leaf);

  // Reserved first: a budget too large to hold fails here, before any state changes.
  std::vector<TreeNode> grown;
  grown.reserve(node_capacity(max_leaves, min_leaf, config.max_depth, X.rows()));

  if (!bin_edges_ready || continuous_features != bin_edges_features) {
    bin_edges = cut_columns(X, continuous_features, config.n_bins);
    bin_edges_features = continuous_features;
    bin_edges_ready = true;
  }

  TreeGrower grower(std::move(grown), X, Xb, continuous_features, binary_list, bin_edges, y,
                    weights, config, max_leaves, min_leaf);
  grower.grow();

  nodes = grower.nodes();
  feature_importances = grower.importances();
  n_features = static_cast<int32_t>(X.cols());
  n_leaves = grower.leaves();
  binary_features = binary_list;
  n_bins = config.n_bins;
  fitted = true;
  return grower.leaf_of_row();
}

Eigen::VectorXi PartitionTree::apply(const Eigen::Ref<const Eigen::MatrixXd>& X) const {
  if (!fitted) throw std::runtime_error("PartitionTree not fitted");
  Eigen::VectorXi ids(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) ids[i] = leaf_of(nodes, X, i).leaf_id;
  return ids;
}

void PartitionTree::predict_into(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                 Eigen::VectorXd& out) const {
  if (!fitted) throw std::runtime_error("PartitionTree not fitted");
  if (out.size() != X.rows()) out.resize(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) out[i] = leaf_of(nodes, X, i).value;
}

Eigen::VectorXd PartitionTree::predict(const Eigen::Ref<const Eigen::MatrixXd>& X) const {
  Eigen::VectorXd out;
  predict_into(X, out);
  return out;
}

}  // namespace zelm
