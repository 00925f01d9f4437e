#include "tree/split_search.hpp"

#include <limits>

#include "common/mmix_stream.hpp"
#include "tree/binner.hpp"

namespace zelm {

namespace {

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

// The totals of a node's rows with one more slot's rows added, lane by lane.
NodeTotals with(NodeTotals left, const Slot& slot) {
  left.n += slot.count();
  left.weight += slot.weight();
  left.sum += slot.sum();
  left.sum_sq += slot.sum_sq();
  return left;
}

double gain_of(const NodeTotals& totals, const NodeTotals& left) {
  return split_gain(totals, left.n, left.weight, left.sum, left.sum_sq);
}

void consider(SplitResult& best, double gain, int feature, double threshold, Eigen::Index j,
              bool missing_left) {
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
                     SplitResult& best) {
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
    first += static_cast<Eigen::Index>(mmix_draw(state) % static_cast<uint64_t>(last - first + 1));
    last = first;
  }

  NodeTotals left;
  for (Eigen::Index j = 0; j <= last; ++j) {
    left = with(left, histogram[j]);
    if (j >= first) consider(best, gain_of(totals, left), feature, cuts[j], j, false);
  }
}

// A position whose rows have holes. Candidates 0 .. n_cuts - 1 are the cuts,
// each scored with the holes right, then left (so ties keep them right);
// candidate n_cuts keeps every present value left and the holes right. A
// candidate is valid when either side choice leaves min_leaf rows a side;
// Random draws among the valid ones in ascending order. The holes' own weight
// moves with them, as their count and sums do.
void choose_with_holes(const NodeTotals& totals, int feature, const Eigen::VectorXd& cuts,
                       const Slot* histogram, const Slot& holes, int min_leaf,
                       SplitStrategy strategy, uint64_t& state, SplitResult& best) {
  const Eigen::Index n_cuts = cuts.size();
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

  NodeTotals left;  // the present rows left of candidate j
  int64_t index = 0;
  for (Eigen::Index j = 0; j <= n_cuts; ++j) {
    left = with(left, histogram[j]);
    if (!valid(j, left.n)) continue;
    if (chosen >= 0 && index++ != chosen) continue;
    const double threshold = j < n_cuts ? cuts[j] : std::numeric_limits<double>::infinity();
    if (fits(left.n)) consider(best, gain_of(totals, left), feature, threshold, j, false);
    if (j < n_cuts && fits(left.n + m)) {
      consider(best, gain_of(totals, with(left, holes)), feature, threshold, j, true);
    }
  }
}

}  // namespace

double split_gain(const NodeTotals& t, int64_t nl, double wl, double sl, double ql) {
  if (nl == 0 || nl == t.n) return 0.0;
  const double n = t.weight;
  const double n_left = wl;
  const double n_right = t.weight - wl;
  return (t.sum_sq - t.sum * t.sum / n) - (ql - sl * sl / n_left) -
         ((t.sum_sq - ql) - (t.sum - sl) * (t.sum - sl) / n_right);
}

uint64_t node_seed(int node, int depth, int32_t random_state) {
  const uint64_t a = static_cast<uint64_t>(static_cast<int64_t>(node)) * 2654435761ULL;
  const uint64_t b = static_cast<uint64_t>(static_cast<int64_t>(depth)) * 40503ULL;
  return a ^ b ^ static_cast<uint64_t>(static_cast<int64_t>(random_state));
}

SplitResult choose_continuous_split(const Histograms& histograms, const NodeTotals& totals,
                                    const std::vector<int>& features,
                                    const std::vector<Eigen::VectorXd>& edges, int min_leaf,
                                    SplitStrategy strategy, uint64_t seed) {
  SplitResult best = unfound_split();
  uint64_t state = seed | 1;
  for (std::size_t k = 0; k < histograms.positions(); ++k) {
    const Slot* const histogram = histograms.position(k);
    const Slot& holes = histogram[Binner::missing_code(edges[k])];
    if (holes.count() == 0) {
      choose_complete(totals, features[k], edges[k], histogram, min_leaf, strategy, state, best);
    } else {
      choose_with_holes(totals, features[k], edges[k], histogram, holes, min_leaf, strategy, state,
                        best);
    }
  }
  return finished(best);
}

SplitResult best_binary_split(RowSpan rows, const Eigen::Ref<const Eigen::MatrixXd>& X,
                              const std::vector<int>& binary_features,
                              const Eigen::Ref<const Eigen::VectorXd>& y, const double* weights) {
  SplitResult best = unfound_split();
  if (binary_features.empty()) return finished(best);
  const auto weight_of = [weights](int r) { return weights ? weights[r] : 1.0; };
  NodeTotals totals;
  totals.n = static_cast<int64_t>(rows.size());
  for (const int r : rows) {
    const double w = weight_of(r);
    totals.weight += w;
    totals.sum += w * y[r];
    totals.sum_sq += w * y[r] * y[r];
  }
  for (const int f : binary_features) {
    const double* const x = X.col(f).data();
    int64_t nl = 0;
    double wl = 0.0;
    double sl = 0.0;
    double ql = 0.0;
    for (const int r : rows) {
      if (x[r] <= 0.0) {
        const double w = weight_of(r);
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

}  // namespace zelm
