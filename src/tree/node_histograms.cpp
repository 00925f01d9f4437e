/*
 * Turns one block's rows into flat arrays of doubles, a histogram and a totals record per listed
 * node, and loads such arrays back into a Histograms for the split search. Rows are first grouped
 * by node; each group is then summed through one Histograms object that is refilled from node to
 * node and copied out. The slot count must be the same on the writing and the reading side, since
 * the flat offsets are computed from it.
 */
#include "tree/node_histograms.hpp"

#include <algorithm>
#include <stdexcept>

namespace zelm {

int block_slots(int n_bins, const std::vector<Eigen::VectorXd>& edges) {
  int max_code = 0;
  // The missing code lies above a position's other codes, so the largest one over all positions
  // bounds them all.
  for (const Eigen::VectorXd& cuts : edges)
    max_code = std::max(max_code, Binner::missing_code(cuts));
  return Histograms::slots_needed(n_bins, max_code, edges, edges.size());
}

std::vector<std::vector<int>> rows_of_nodes(const Eigen::Ref<const Eigen::VectorXi>& node_of_row,
                                            const std::vector<int>& nodes) {
  int top = -1;
  for (const int node : nodes) top = std::max(top, node);
  // Maps a node id back to its place in nodes, -1 for ids not listed: nodes {5, 2} give top 5 and
  // the table {-1, -1, 1, -1, -1, 0}. An id listed twice keeps only its last place, and its
  // earlier list stays empty.
  std::vector<int> list_of_node(static_cast<std::size_t>(top + 1), -1);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i] < 0) throw std::invalid_argument("node ids must be non-negative");
    list_of_node[static_cast<std::size_t>(nodes[i])] = static_cast<int>(i);
  }
  std::vector<std::vector<int>> rows(nodes.size());
  for (Eigen::Index r = 0; r < node_of_row.size(); ++r) {
    const int node = node_of_row[r];
    // Tested before the table is read, as such a node would index outside it. With no nodes listed
    // top is -1 and every row stops here.
    if (node < 0 || node > top) continue;
    const int list = list_of_node[static_cast<std::size_t>(node)];
    if (list >= 0) rows[static_cast<std::size_t>(list)].push_back(static_cast<int>(r));
  }
  return rows;
}

void fill_block_histograms(const Eigen::Ref<const BinnedMatrix>& Xb,
                           const Eigen::Ref<const Eigen::VectorXd>& y, const double* weights,
                           const double* hessians,
                           const Eigen::Ref<const Eigen::VectorXi>& node_of_row,
                           const std::vector<int>& nodes, const std::vector<char>& with_histograms,
                           int slots, double* histograms, double* totals) {
  const std::size_t positions = static_cast<std::size_t>(Xb.cols());
  const std::size_t node_doubles = positions * static_cast<std::size_t>(slots) * 4;
  const std::vector<std::vector<int>> rows = rows_of_nodes(node_of_row, nodes);
  Histograms h(positions, slots);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const RowSpan span = span_of(rows[i]);
    NodeTotals t;
    double* const out = histograms + i * node_doubles;
    if (with_histograms[i] && span.size() > 0) {
      t = h.fill(span, Xb, y, weights, hessians);
      for (std::size_t k = 0; k < positions; ++k) {
        const Slot* const slot = h.position(k);
        for (int c = 0; c < slots; ++c) {
          for (int lane = 0; lane < 4; ++lane) {
            // With 10 slots, lane 3 of code 2 at position 1 lands at (1 * 10 + 2) * 4 + 3 = 51.
            out[(k * static_cast<std::size_t>(slots) + static_cast<std::size_t>(c)) * 4 +
                static_cast<std::size_t>(lane)] = slot[c].lanes[lane];
          }
        }
      }
    } else {
      // The node's stretch is zeroed even when no histogram was asked for, so the caller need not
      // clear the buffer and adding this block to others changes no sum.
      t = totals_of(span, y, weights, hessians);
      std::fill(out, out + node_doubles, 0.0);
    }
    totals[4 * i] = static_cast<double>(t.n);
    totals[4 * i + 1] = t.weight;
    totals[4 * i + 2] = t.sum;
    totals[4 * i + 3] = t.hessian;
  }
}

SplitResult split_of_slots(const double* histograms, std::size_t positions, int slots,
                           const NodeTotals& totals, const std::vector<int>& features,
                           const std::vector<Eigen::VectorXd>& edges, const SplitRules& rules,
                           uint64_t seed) {
  Histograms h(positions, slots);
  for (std::size_t k = 0; k < positions; ++k) {
    // The histograms own their slots and are no constant object: position()
    // only hands them out read-only, and these are written before any read.
    Slot* const slot = const_cast<Slot*>(h.position(k));
    for (int c = 0; c < slots; ++c) {
      for (int lane = 0; lane < 4; ++lane) {
        slot[c].lanes[lane] =
            histograms[(k * static_cast<std::size_t>(slots) + static_cast<std::size_t>(c)) * 4 +
                       static_cast<std::size_t>(lane)];
      }
    }
  }
  // The search reads each position's missing-code slot, so slots must exceed the missing code of
  // every entry of edges.
  return choose_continuous_split(h, totals, features, edges, rules, seed);
}

}  // namespace zelm
