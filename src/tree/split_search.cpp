#include "tree/split_search.hpp"

#include <cmath>
#include <limits>

#include "common/mmix_stream.hpp"
#include "tree/binner.hpp"
#include "tree/categorical_split.hpp"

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

// A search that found nothing reports the default result. Under an L2 penalty a
// split can lose: the penalty weighs more on two small sides than on their
// union, so a candidate that gains nothing is no split at all.
SplitResult finished(const SplitResult& best, double l2) {
  const bool loses = l2 > 0.0 && !(best.gain > 0.0);
  return best.found && !loses ? best : SplitResult();
}

// Whether rows with these totals may form one side of a split.
bool side_fits(int64_t n, double hessian, const SplitRules& rules) {
  return n >= rules.min_leaf && !(rules.min_hessian > 0.0 && hessian < rules.min_hessian);
}

double candidate_gain(const NodeTotals& totals, const NodeTotals& left, const SplitRules& rules);

void consider(SplitResult& best, double gain, int feature, double threshold, Eigen::Index j,
              bool missing_left) {
  if (beats(gain, best)) {
    best.found = true;
    best.feature = feature;
    best.threshold = threshold;
    best.is_binary = false;
    best.gain = gain;
    best.bin = static_cast<int32_t>(j);
    best.missing_left = missing_left;
    best.left_categories.clear();
    best.seen_categories.clear();
  }
}

// A position whose rows have no holes.
void choose_complete(const NodeTotals& totals, int feature, const Eigen::VectorXd& cuts,
                     const Slot* histogram, const SplitRules& rules, uint64_t& state,
                     SplitResult& best) {
  const Eigen::Index last_candidate = cuts.size() - 1;
  // The left side's count and hessian only grow with j, the right side's only
  // shrink, so the valid candidates form one run [first, last].
  Eigen::Index first = -1;
  Eigen::Index last = -1;
  NodeTotals left;
  for (Eigen::Index j = 0; j <= last_candidate; ++j) {
    left = with(left, histogram[j]);
    // A right side too small here is too small for every later candidate.
    if (!side_fits(totals.n - left.n, totals.hessian - left.hessian, rules)) break;
    if (side_fits(left.n, left.hessian, rules)) {
      if (first < 0) first = j;
      last = j;
    }
  }
  if (first < 0) return;
  if (rules.strategy == SplitStrategy::Random) {
    first += static_cast<Eigen::Index>(mmix_draw(state) % static_cast<uint64_t>(last - first + 1));
    last = first;
  }

  left = NodeTotals();
  for (Eigen::Index j = 0; j <= last; ++j) {
    left = with(left, histogram[j]);
    if (j >= first) consider(best, candidate_gain(totals, left, rules), feature, cuts[j], j, false);
  }
}

// A position whose rows have holes. Candidates 0 .. n_cuts - 1 are the cuts,
// each scored with the holes right, then left (so ties keep them right);
// candidate n_cuts keeps every present value left and the holes right. A
// candidate is valid when either side choice leaves min_leaf rows a side;
// Random draws among the valid ones in ascending order. The holes' own weight
// moves with them, as their count and sums do.
void choose_with_holes(const NodeTotals& totals, int feature, const Eigen::VectorXd& cuts,
                       const Slot* histogram, const Slot& holes, const SplitRules& rules,
                       uint64_t& state, SplitResult& best) {
  const Eigen::Index n_cuts = cuts.size();
  // left: the present rows left of candidate j.
  const auto valid = [&](Eigen::Index j, const NodeTotals& left) {
    return j < n_cuts ? fits(totals, left, rules) || fits(totals, with(left, holes), rules)
                      : fits(totals, left, rules);
  };

  int64_t n_valid = 0;
  NodeTotals left;
  for (Eigen::Index j = 0; j <= n_cuts; ++j) {
    left = with(left, histogram[j]);
    n_valid += valid(j, left) ? 1 : 0;
  }
  if (n_valid == 0) return;
  int64_t chosen = -1;  // every valid candidate
  if (rules.strategy == SplitStrategy::Random) {
    chosen = static_cast<int64_t>(mmix_draw(state) % static_cast<uint64_t>(n_valid));
  }

  left = NodeTotals();
  int64_t index = 0;
  for (Eigen::Index j = 0; j <= n_cuts; ++j) {
    left = with(left, histogram[j]);
    if (!valid(j, left)) continue;
    if (chosen >= 0 && index++ != chosen) continue;
    const double threshold = j < n_cuts ? cuts[j] : std::numeric_limits<double>::infinity();
    if (fits(totals, left, rules)) {
      consider(best, candidate_gain(totals, left, rules), feature, threshold, j, false);
    }
    const NodeTotals with_holes = with(left, holes);
    if (j < n_cuts && fits(totals, with_holes, rules)) {
      consider(best, candidate_gain(totals, with_holes, rules), feature, threshold, j, true);
    }
  }
}

}  // namespace

// Gains this close to the best so far are taken as equal: two candidates that
// cut the node's rows into the same two sides (one of them mirrored, or through
// another column) have the same gain but for rounding, and rounding differs
// between weighted rows and repeated ones. The first such candidate is kept.
constexpr double kGainTieShare = 1e-12;

NodeTotals with(NodeTotals left, const Slot& slot) {
  left.n += slot.count();
  left.weight += slot.weight();
  left.sum += slot.sum();
  left.hessian += slot.hessian();
  return left;
}

bool fits(const NodeTotals& totals, const NodeTotals& left, const SplitRules& rules) {
  return side_fits(left.n, left.hessian, rules) &&
         side_fits(totals.n - left.n, totals.hessian - left.hessian, rules);
}

bool beats(double gain, const SplitResult& best) {
  return !best.found ? gain > best.gain : gain > best.gain + kGainTieShare * std::abs(best.gain);
}

SplitRules split_rules(const TreeConfig& config) {
  return {config.min_samples_leaf, config.min_hessian_in_leaf, config.l2_regularization,
          config.split_strategy};
}

namespace {

// G^2 / (H + l2) of one side; 0 for a side with nothing to divide by, whose
// rows are all certain already.
double side_score(double sum, double hessian, double l2) {
  const double denominator = hessian + l2;
  return denominator > 0.0 ? sum * sum / denominator : 0.0;
}

}  // namespace

namespace {

double side_objective(double sum, double hessian, double l2, double value) {
  return 2.0 * sum * value - (hessian + l2) * value * value;
}

double candidate_gain(const NodeTotals& totals, const NodeTotals& left, const SplitRules& rules) {
  if (rules.limits == nullptr) return split_gain(totals, left, rules.l2);
  return bounded_gain(totals, left, rules.l2, rules.direction, rules.limits->lower,
                      rules.limits->upper);
}

}  // namespace

double bounded_gain(const NodeTotals& t, const NodeTotals& left, double l2, int8_t direction,
                    double lower, double upper) {
  if (left.n == 0 || left.n == t.n) return 0.0;
  const double right_sum = t.sum - left.sum;
  const double right_hessian = t.hessian - left.hessian;
  const double v_left = bounded_value(left.sum, left.hessian, l2, lower, upper);
  const double v_right = bounded_value(right_sum, right_hessian, l2, lower, upper);
  if ((direction > 0 && v_left > v_right) || (direction < 0 && v_left < v_right)) {
    return -std::numeric_limits<double>::infinity();
  }
  const double v_node = bounded_value(t.sum, t.hessian, l2, lower, upper);
  return side_objective(left.sum, left.hessian, l2, v_left) +
         side_objective(right_sum, right_hessian, l2, v_right) -
         side_objective(t.sum, t.hessian, l2, v_node);
}

double split_gain(const NodeTotals& t, const NodeTotals& left, double l2) {
  if (left.n == 0 || left.n == t.n) return 0.0;
  return side_score(left.sum, left.hessian, l2) +
         side_score(t.sum - left.sum, t.hessian - left.hessian, l2) -
         side_score(t.sum, t.hessian, l2);
}

uint64_t node_seed(int node, int depth, int32_t random_state) {
  const uint64_t a = static_cast<uint64_t>(static_cast<int64_t>(node)) * 2654435761ULL;
  const uint64_t b = static_cast<uint64_t>(static_cast<int64_t>(depth)) * 40503ULL;
  return a ^ b ^ static_cast<uint64_t>(static_cast<int64_t>(random_state));
}

SplitResult choose_continuous_split(const Histograms& histograms, const NodeTotals& totals,
                                    const std::vector<int>& features,
                                    const std::vector<Eigen::VectorXd>& edges,
                                    const SplitRules& rules, uint64_t seed,
                                    const std::vector<int32_t>& categories) {
  SplitResult best = unfound_split();
  uint64_t state = seed | 1;
  SplitRules position_rules = rules;
  for (std::size_t k = 0; k < histograms.positions(); ++k) {
    if (rules.limits != nullptr) {
      if (!rules.limits->allows(k)) continue;
      position_rules.direction = rules.limits->direction_of(k);
    }
    const Slot* const histogram = histograms.position(k);
    if (!categories.empty() && categories[k] > 0) {
      choose_categorical_split(totals, features[k], categories[k], histogram, rules, state, best);
      continue;
    }
    const Slot& holes = histogram[Binner::missing_code(edges[k])];
    if (holes.count() == 0) {
      choose_complete(totals, features[k], edges[k], histogram, position_rules, state, best);
    } else {
      choose_with_holes(totals, features[k], edges[k], histogram, holes, position_rules, state,
                        best);
    }
  }
  return finished(best, rules.l2);
}

SplitResult best_binary_split(RowSpan rows, const Eigen::Ref<const Eigen::MatrixXd>& X,
                              const std::vector<int>& binary_features,
                              const Eigen::Ref<const Eigen::VectorXd>& y, const double* weights,
                              const double* hessians, double l2) {
  SplitResult best = unfound_split();
  if (binary_features.empty()) return finished(best, l2);
  const auto add = [&](NodeTotals& t, int r) {
    const double w = weights ? weights[r] : 1.0;
    t.n += 1;
    t.weight += w;
    t.sum += w * y[r];
    t.hessian += hessians ? w * hessians[r] : w;
  };
  NodeTotals totals;
  for (const int r : rows) add(totals, r);
  for (const int f : binary_features) {
    const double* const x = X.col(f).data();
    NodeTotals left;
    for (const int r : rows) {
      if (x[r] <= 0.0) add(left, r);
    }
    const double gain = split_gain(totals, left, l2);
    if (beats(gain, best)) {
      best.found = true;
      best.feature = f;
      best.threshold = 0.0;
      best.is_binary = true;
      best.gain = gain;
      best.bin = -1;
    }
  }
  return finished(best, l2);
}

}  // namespace zelm
