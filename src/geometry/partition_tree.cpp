/*
 * Grows a regression tree that splits rows on the largest decrease in squared deviation of a
 * target, then routes new rows to its leaves. build settles the size limits and bin edges, then
 * takes nodes from a first-in, first-out queue. For a node it fills one shared histogram from the
 * bin codes, scores continuous and binary candidates, and divides the rows on their raw values. A
 * node that cannot be divided becomes a leaf holding the mean target. apply and predict walk the
 * stored nodes with the same raw-value test and throw until a build has finished.
 */
#include "geometry/partition_tree.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>
#include <stdexcept>

namespace zelm {

namespace {

// Knuth's MMIX linear congruential generator, the stream of the Random strategy.
constexpr uint64_t kLcgMultiplier = 6364136223846793005ULL;
constexpr uint64_t kLcgIncrement = 1442695040888963407ULL;

// Totals over a node's rows. The right side of a candidate is derived by subtracting the left sums
// from these, so only left sums are accumulated during a scan.
struct NodeTotals {
  int64_t n = 0;
  double sum = 0.0;
  double sum_sq = 0.0;
};

// Decrease of the sum of squared deviations when (nl, sl, ql) of the rows go left.
double split_gain(const NodeTotals& t, int64_t nl, double sl, double ql) {
  // An empty side would divide by zero below, and it separates nothing, so its gain is zero.
  if (nl == 0 || nl == t.n) return 0.0;
  const double n = static_cast<double>(t.n);
  const double n_left = static_cast<double>(nl);
  const double n_right = static_cast<double>(t.n - nl);
  // Parent deviation minus left minus right. For targets 1, 1, 5, 5 split in the middle: the
  // parent has 52 - 144/4 = 16, the left 2 - 4/2 = 0 and the right 50 - 100/2 = 0, so the gain is
  // 16.
  return (t.sum_sq - t.sum * t.sum / n) - (ql - sl * sl / n_left) -
         ((t.sum_sq - ql) - (t.sum - sl) * (t.sum - sl) / n_right);
}

// Depends only on the node's index, its depth and random_state, so a node's draws do not depend on
// how many were made for other nodes. The products wrap as unsigned arithmetic, and a negative
// random_state is sign-extended first. For the root both products are 0, which leaves random_state
// itself.
uint64_t node_seed(int node, int depth, int32_t random_state) {
  const uint64_t a = static_cast<uint64_t>(static_cast<int64_t>(node)) * 2654435761ULL;
  const uint64_t b = static_cast<uint64_t>(static_cast<int64_t>(depth)) * 40503ULL;
  return a ^ b ^ static_cast<uint64_t>(static_cast<int64_t>(random_state));
}

// Adjacent sum and sum of squares let the compiler update both with one vector
// add; each lane is still a plain double addition in row order.
struct Moments {
  double sum = 0.0;
  double sum_sq = 0.0;
};

// Count, sum and sum of squares of the target per (position, code) slot, kept
// in flat arrays that one tree reuses for every node. Every code of the matrix
// and every candidate index has a slot, so no input can write out of bounds.
class Histograms {
 public:
  Histograms(size_t n_positions, int slots_per_position)
      : n_positions_(n_positions),
        slots_(slots_per_position),
        count_(n_positions * static_cast<size_t>(slots_per_position)),
        moments_(count_.size()) {}

  // Slots needed for codes up to max_code, n_bins + 1 codes and every candidate.
  static int slots_needed(int n_bins, int max_code, const std::vector<Eigen::VectorXd>& edges,
                          size_t n_positions) {
    // A position with e edges has e - 2 candidates, so 5 edges need slots 0 to 2 even if no row
    // carries those codes; choose reads the counts up to its last candidate.
    Eigen::Index slots = std::max(n_bins + 1, max_code + 1);
    for (size_t k = 0; k < n_positions; ++k) slots = std::max(slots, edges[k].size() - 2);
    return static_cast<int>(slots);
  }

  // One row-major pass over the node's rows, in index order.
  NodeTotals fill(const std::vector<int>& rows, const Eigen::Ref<const BinnedMatrix>& Xb,
                  const Eigen::Ref<const Eigen::VectorXd>& y) {
    // The arrays still hold the previous node's counts, so they are cleared before the pass.
    std::fill(count_.begin(), count_.end(), 0);
    std::fill(moments_.begin(), moments_.end(), Moments{});
    const uint8_t* const codes = Xb.data();
    const Eigen::Index row_stride = Xb.outerStride();
    const double* const target = y.data();
    const size_t n_positions = n_positions_;
    const size_t slots = static_cast<size_t>(slots_);
    int32_t* const count = count_.data();
    Moments* const moments = moments_.data();

    double sum = 0.0;
    double sum_sq = 0.0;
    for (const int r : rows) {
      const uint8_t* const row = codes + r * row_stride;
      const double g = target[r];
      const double g2 = g * g;
      sum += g;
      sum_sq += g2;
      for (size_t k = 0; k < n_positions; ++k) {
        // Column k of Xb belongs to the k-th continuous feature, not to column k of X; choose
        // relies on the same alignment for edges[k] and features[k].
        const size_t slot = k * slots + row[k];
        count[slot] += 1;
        moments[slot].sum += g;
        moments[slot].sum_sq += g2;
      }
    }
    return {static_cast<int64_t>(rows.size()), sum, sum_sq};
  }

  // Needs the histogram filled for the same node that totals describes. Candidate j sends codes 0
  // to j left and has the threshold edges[k][j + 1]. A first scan over the counts finds the
  // candidates that leave min_leaf rows on both sides; a second accumulates the sums and scores
  // them.
  SplitResult choose(const NodeTotals& totals, const std::vector<int>& features,
                     const std::vector<Eigen::VectorXd>& edges, int min_leaf,
                     SplitStrategy strategy, uint64_t seed) const {
    SplitResult best;
    uint64_t state = seed | 1;
    for (size_t k = 0; k < n_positions_; ++k) {
      // The first and last edges are not candidates. With fewer than three edges this is negative,
      // both scans are skipped and the feature offers no split.
      const Eigen::Index last_candidate = edges[k].size() - 3;
      const int32_t* const count = count_.data() + k * static_cast<size_t>(slots_);
      const Moments* const moments = moments_.data() + k * static_cast<size_t>(slots_);

      // nl only grows with j, so the valid candidates form one run [first, last].
      Eigen::Index first = -1;
      Eigen::Index last = -1;
      int64_t nl = 0;
      for (Eigen::Index j = 0; j <= last_candidate; ++j) {
        nl += count[j];
        if (nl >= min_leaf && totals.n - nl >= min_leaf) {
          if (first < 0) first = j;
          last = j;
        }
      }
      if (first < 0) continue;
      if (strategy == SplitStrategy::Random) {
        // The state advances only for features that have a valid candidate, so the order and
        // validity of earlier features affect later draws.
        state = state * kLcgMultiplier + kLcgIncrement;
        // The upper bits are used because the low bits of a power-of-two generator repeat with
        // short periods. With first = 2 and last = 5 the run has 4 candidates, and a remainder of
        // 3 picks candidate 5.
        first += static_cast<Eigen::Index>((state >> 33) % static_cast<uint64_t>(last - first + 1));
        last = first;
      }

      // The sums restart at code 0, since the left side of the first valid candidate also includes
      // the codes below it.
      nl = 0;
      double sl = 0.0;
      double ql = 0.0;
      for (Eigen::Index j = 0; j <= last; ++j) {
        nl += count[j];
        sl += moments[j].sum;
        ql += moments[j].sum_sq;
        if (j < first) continue;
        const double gain = split_gain(totals, nl, sl, ql);
        // The strict comparison keeps the earlier feature, and within a feature the lower
        // threshold index, when gains are equal. A NaN gain is not accepted.
        if (gain > best.gain) {
          best.found = true;
          best.feature = features[k];
          best.threshold = edges[k][j + 1];
          best.is_binary = false;
          best.gain = gain;
          best.bin = static_cast<int32_t>(j);
        }
      }
    }
    return best;
  }

 private:
  size_t n_positions_;
  int slots_;
  // Must stay declared before moments_, whose constructor argument reads count_.size(); members
  // are initialised in declaration order.
  std::vector<int32_t> count_;
  std::vector<Moments> moments_;
};

// Honours the row stride, and gives 0 when there are no rows.
int max_code_of_rows(const Eigen::Ref<const BinnedMatrix>& Xb, const std::vector<int>& rows) {
  uint8_t top = 0;
  for (const int r : rows) {
    const uint8_t* const row = Xb.data() + r * Xb.outerStride();
    for (Eigen::Index k = 0; k < Xb.cols(); ++k) top = std::max(top, row[k]);
  }
  return top;
}

int max_code_of_matrix(const Eigen::Ref<const BinnedMatrix>& Xb) {
  // With a stride wider than the columns there are gaps between rows, and the flat scan below
  // would read them as codes; such a matrix goes through the row-wise version.
  if (Xb.outerStride() != Xb.cols()) {
    std::vector<int> all(static_cast<size_t>(Xb.rows()));
    std::iota(all.begin(), all.end(), 0);
    return max_code_of_rows(Xb, all);
  }
  const uint8_t* const codes = Xb.data();
  const Eigen::Index size = Xb.size();
  uint8_t top = 0;
  for (Eigen::Index i = 0; i < size; ++i) top = std::max(top, codes[i]);
  return top;
}

// Edges U[round(i / m * (u - 1))], i = 0..m, over the u distinct values U of a
// column with m = min(u, n_bins); an empty column gets no edges.
Eigen::VectorXd distinct_value_edges(const Eigen::Ref<const Eigen::VectorXd>& column, int n_bins) {
  // Values 1, 2, 2, 7, 9 with n_bins = 2 give U = 1, 2, 7, 9 and m = 2. The positions are 0,
  // round(1.5) = 2 and 3, so the edges are 1, 7, 9 and the single candidate threshold is 7.
  std::vector<double> distinct = sorted_copy(column);
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const int64_t u = static_cast<int64_t>(distinct.size());
  if (u == 0) return Eigen::VectorXd();
  const int64_t m = std::max<int64_t>(0, std::min<int64_t>(u, n_bins));
  Eigen::VectorXd edges(m + 1);
  edges[0] = distinct[0];
  for (int64_t i = 1; i <= m; ++i) {
    const double pos =
        std::round(static_cast<double>(i) / static_cast<double>(m) * static_cast<double>(u - 1));
    edges[i] =
        distinct[static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>(pos), 0, u - 1))];
  }
  return edges;
}

// A node waiting to be processed. It owns its row list, which is moved in and out of the queue
// rather than copied.
struct WorkItem {
  int node;
  std::vector<int> rows;
  int depth;
};

double mean_of(const std::vector<int>& rows, const Eigen::Ref<const Eigen::VectorXd>& y) {
  // Reached when a tree is built from no rows: the root becomes a leaf with value 0 instead of
  // NaN.
  if (rows.empty()) return 0.0;
  double sum = 0.0;
  for (const int r : rows) sum += y[r];
  return sum / static_cast<double>(rows.size());
}

// Splits rows in order by x <= threshold on the raw values.
void partition_rows(const std::vector<int>& rows, const Eigen::Ref<const Eigen::MatrixXd>& X,
                    int feature, double threshold, std::vector<int>& left,
                    std::vector<int>& right) {
  const double* const x = X.col(feature).data();
  size_t n_left = 0;
  // This test must stay the same as the one in leaf_of, or rows would be routed to other leaves
  // than they were trained in. A NaN compares false and goes right in both.
  for (const int r : rows) n_left += x[r] <= threshold ? 1 : 0;
  // Each row is written to both sides and only the matching cursor advances:
  // no branch to mispredict, at the price of one spare slot per side.
  left.resize(n_left + 1);
  right.resize(rows.size() - n_left + 1);
  int* const to_left = left.data();
  int* const to_right = right.data();
  size_t l = 0;
  size_t r_pos = 0;
  // For rows 4, 7, 9 where only 7 goes left, 4 is first written to both sides and then overwritten
  // by 7 on the left; 9 lands in the left's spare slot. Trimming leaves 7 on the left and 4, 9 on
  // the right, still in order.
  for (const int r : rows) {
    const bool goes_left = x[r] <= threshold;
    to_left[l] = r;
    to_right[r_pos] = r;
    l += goes_left ? 1 : 0;
    r_pos += goes_left ? 0 : 1;
  }
  left.resize(n_left);
  right.resize(rows.size() - n_left);
}

// Needs at least the root in nodes, which the callers ensure by checking fitted. The walk ends
// because children are stored at higher indices than their parent.
const TreeNode& leaf_of(const std::vector<TreeNode>& nodes,
                        const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::Index row) {
  const TreeNode* node = &nodes[0];
  while (!node->is_leaf) {
    node = &nodes[X(row, node->feature) <= node->threshold ? node->left : node->right];
  }
  return *node;
}

}  // namespace

std::pair<int, int> PartitionTree::auto_tune_params(int n, int d, bool dimension_scaled) {
  int min_leaf = 0;
  if (dimension_scaled) {
    // For d of at least 1 the first form applies and gives 26 or more; 5 covers d = 0, where the
    // divisor below would otherwise be zero. With n = 10000 and d = 10 the minimum is 800 / 3 =
    // 266 and the budget 30000 / 532 = 56.
    min_leaf = 80 * d > 17 ? 80 * d / 3 : 5;
  } else {
    // The larger of d + 2 and the whole part of sqrt(n): n = 10000 and d = 10 give 100, hence a
    // budget of 30000 / 200 = 150.
    min_leaf = d + 2;
    const int root = static_cast<int>(std::sqrt(static_cast<double>(n)));
    if (root > d + 2) min_leaf = root;
  }
  // 3 * n overflows 32 bits past about 715 million rows.
  const int64_t max_leaves = 3 * static_cast<int64_t>(n) / (2 * static_cast<int64_t>(min_leaf));
  // The lower bound can exceed what the rows allow: n = 100 and d = 1 give 300 / 52 = 5, raised to
  // 30. The minimum leaf size then limits the tree instead.
  return {static_cast<int>(std::clamp<int64_t>(max_leaves, 30, 1500)), min_leaf};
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
  // Allocates its own histogram, sized for the codes of these rows only, whereas build sizes one
  // for the whole matrix and reuses it across nodes.
  Histograms hist(positions, Histograms::slots_needed(n_bins, max_code_of_rows(Xb, indices),
                                                      bin_edges, positions));
  const NodeTotals totals = hist.fill(indices, Xb, y);
  return hist.choose(totals, continuous_features, bin_edges, min_samples_leaf, strategy, seed);
}

// Values at or below 0 go left. No minimum leaf size is applied here; build checks the sizes after
// dividing the rows. A feature with all rows on one side scores 0, and equal gains keep the
// earlier feature.
SplitResult PartitionTree::evaluate_binary_splits(
    const std::vector<int>& indices, const Eigen::Ref<const Eigen::MatrixXd>& X,
    const std::vector<int>& binary_features, const Eigen::Ref<const Eigen::VectorXd>& y) const {
  SplitResult best;
  if (binary_features.empty()) return best;
  NodeTotals totals{static_cast<int64_t>(indices.size()), 0.0, 0.0};
  for (const int r : indices) {
    totals.sum += y[r];
    totals.sum_sq += y[r] * y[r];
  }
  for (const int f : binary_features) {
    const double* const x = X.col(f).data();
    int64_t nl = 0;
    double sl = 0.0;
    double ql = 0.0;
    for (const int r : indices) {
      if (x[r] <= 0.0) {
        nl += 1;
        sl += y[r];
        ql += y[r] * y[r];
      }
    }
    const double gain = split_gain(totals, nl, sl, ql);
    if (gain > best.gain) {
      best.found = true;
      best.feature = f;
      best.threshold = 0.0;
      best.is_binary = true;
      best.gain = gain;
      // No histogram slot stands behind a binary split.
      best.bin = -1;
    }
  }
  return best;
}

// Replaces the nodes and importances of any earlier build and returns the leaf id of each training
// row, the same id apply gives for that row.
Eigen::VectorXi PartitionTree::build(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                     const Eigen::Ref<const BinnedMatrix>& Xb,
                                     const std::vector<int>& continuous_features,
                                     const std::vector<int>& binary_list,
                                     const Eigen::Ref<const Eigen::VectorXd>& y,
                                     const ZelmConfig& config) {
  const auto [max_leaves, min_leaf] =
      config.auto_tune
          ? auto_tune_params(static_cast<int>(X.rows()), static_cast<int>(X.cols()), true)
          : std::pair<int, int>(config.n_partitions, config.min_samples_leaf);

  // Edges already present are reused when the feature list matches; neither the values of X nor
  // n_bins are compared. To derive them afresh for the same features, bin_edges_ready must be
  // false.
  if (!bin_edges_ready || continuous_features != bin_edges_features) {
    std::vector<Eigen::VectorXd> edges;
    edges.reserve(continuous_features.size());
    for (const int f : continuous_features) {
      edges.push_back(distinct_value_edges(X.col(f), config.n_bins));
    }
    bin_edges = std::move(edges);
    bin_edges_features = continuous_features;
    bin_edges_ready = true;
  }
  n_bins = config.n_bins;

  const Eigen::Index n = X.rows();
  n_features = static_cast<int32_t>(X.cols());
  binary_features = binary_list;
  feature_importances.assign(static_cast<size_t>(X.cols()), 0.0);
  nodes.clear();
  // A negative leaf budget wraps to a huge request and fails with length_error.
  nodes.reserve(static_cast<size_t>(2 * static_cast<int64_t>(max_leaves)));
  // The root is node 0, where the queue and leaf_of both start.
  nodes.emplace_back();
  Eigen::VectorXi leaf_of_row = Eigen::VectorXi::Constant(n, -1);

  const size_t positions = continuous_features.size();
  Histograms hist(positions, positions == 0
                                 ? 0
                                 : Histograms::slots_needed(config.n_bins, max_code_of_matrix(Xb),
                                                            bin_edges, positions));

  std::deque<WorkItem> queue;
  std::vector<int> all_rows(static_cast<size_t>(n));
  std::iota(all_rows.begin(), all_rows.end(), 0);
  queue.push_back({0, std::move(all_rows), 0});
  int32_t leaves = 0;
  double total_gain = 0.0;

  while (!queue.empty()) {
    WorkItem item = std::move(queue.front());
    queue.pop_front();
    const int64_t n_rows = static_cast<int64_t>(item.rows.size());
    // Fewer than twice min_leaf rows cannot fill two sides. The budget counts finished leaves,
    // waiting nodes and this one, as each will yield at least one leaf, and a split adds one more.
    // With max_leaves = 4, one leaf and one waiting node give 3, so a split is allowed; with two
    // waiting the node becomes a leaf.
    const bool may_split = n_rows >= 2 * static_cast<int64_t>(min_leaf) &&
                           item.depth < config.max_depth &&
                           leaves + static_cast<int64_t>(queue.size()) + 1 < max_leaves;
    if (may_split) {
      const uint64_t seed = node_seed(item.node, item.depth, config.random_state);
      const SplitResult a = positions == 0
                                ? SplitResult()
                                : hist.choose(hist.fill(item.rows, Xb, y), continuous_features,
                                              bin_edges, min_leaf, config.split_strategy, seed);
      const SplitResult b = evaluate_binary_splits(item.rows, X, binary_features, y);
      // Ties go to the continuous split.
      const SplitResult& split = a.found && (!b.found || a.gain >= b.gain) ? a : b;
      if (split.found) {
        std::vector<int> left_rows;
        std::vector<int> right_rows;
        partition_rows(item.rows, X, split.feature, split.threshold, left_rows, right_rows);
        // The minimum was tested on bin codes for continuous splits and not at all for binary
        // ones, while the rows were divided on raw values, so the actual sizes decide. If a side
        // is too small the node becomes a leaf; the other kind of split is not tried.
        if (static_cast<int64_t>(left_rows.size()) >= min_leaf &&
            static_cast<int64_t>(right_rows.size()) >= min_leaf) {
          const int left = static_cast<int>(nodes.size());
          // The writes through this reference come before the two emplace_back calls, which would
          // invalidate it if the vector had to grow. The left index is likewise taken before the
          // children exist.
          TreeNode& node = nodes[item.node];
          node.feature = split.feature;
          node.threshold = split.threshold;
          node.is_binary_split = split.is_binary;
          node.left = left;
          node.right = left + 1;
          feature_importances[split.feature] += split.gain;
          total_gain += split.gain;
          nodes.emplace_back();
          nodes.emplace_back();
          queue.push_back({left, std::move(left_rows), item.depth + 1});
          queue.push_back({left + 1, std::move(right_rows), item.depth + 1});
          continue;
        }
      }
    }
    // Ids are handed out in the order nodes leave the queue, so they run from 0 without gaps and
    // serve directly as indices.
    TreeNode& leaf = nodes[item.node];
    leaf.is_leaf = true;
    leaf.leaf_id = leaves++;
    leaf.value = mean_of(item.rows, y);
    for (const int r : item.rows) leaf_of_row[r] = leaf.leaf_id;
  }

  n_leaves = leaves;
  // Importances become shares of the total gain. A tree with a single leaf has no gain, and its
  // importances stay 0 rather than turning into NaN.
  if (total_gain > 0.0) {
    for (double& v : feature_importances) v /= total_gain;
  }
  fitted = true;
  return leaf_of_row;
}

// Uses raw values only, so new rows need no binning, but the columns must be in the same order as
// in build.
Eigen::VectorXi PartitionTree::apply(const Eigen::Ref<const Eigen::MatrixXd>& X) const {
  if (!fitted) throw std::runtime_error("PartitionTree not fitted");
  Eigen::VectorXi ids(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) ids[i] = leaf_of(nodes, X, i).leaf_id;
  return ids;
}

void PartitionTree::predict_into(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                 Eigen::VectorXd& out) const {
  if (!fitted) throw std::runtime_error("PartitionTree not fitted");
  // A vector of the right length keeps its storage, so repeated calls can share one buffer.
  if (out.size() != X.rows()) out.resize(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) out[i] = leaf_of(nodes, X, i).value;
}

Eigen::VectorXd PartitionTree::predict(const Eigen::Ref<const Eigen::MatrixXd>& X) const {
  Eigen::VectorXd out;
  predict_into(X, out);
  return out;
}

}  // namespace zelm
