#include "tree/categorical_split.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "common/mmix_stream.hpp"

namespace zelm {

namespace {

struct CategoryStats {
  int32_t code;
  double key;
  const Slot* slot;
};

// Ascending smoothed step, then the statistics themselves: categories equal in
// all of them add the same values whichever comes first.
bool before(const CategoryStats& a, const CategoryStats& b) {
  if (a.key != b.key) return a.key < b.key;
  const Slot& x = *a.slot;
  const Slot& y = *b.slot;
  if (x.sum() != y.sum()) return x.sum() < y.sum();
  if (x.hessian() != y.hessian()) return x.hessian() < y.hessian();
  if (x.count() != y.count()) return x.count() < y.count();
  return x.weight() < y.weight();
}

std::vector<uint32_t> bit_set(std::size_t n_words, const CategoryStats* first, std::size_t count) {
  std::vector<uint32_t> words(n_words, 0u);
  for (std::size_t i = 0; i < count; ++i) {
    const auto code = static_cast<uint32_t>(first[i].code);
    words[code >> 5] |= 1u << (code & 31u);
  }
  return words;
}

}  // namespace

void choose_categorical_split(const NodeTotals& totals, int feature, int32_t n_categories,
                              const Slot* histogram, const SplitRules& rules, uint64_t& state,
                              SplitResult& best) {
  const Slot& holes = histogram[n_categories];
  // The node's step, and the hessian its categories are shrunk by.
  const double node_step = totals.hessian > 0.0 ? totals.sum / totals.hessian : 0.0;
  const double smoothing =
      totals.n > 0 ? kCategorySmoothingRows * totals.hessian / static_cast<double>(totals.n) : 0.0;
  std::vector<CategoryStats> present;
  for (int32_t c = 0; c < n_categories; ++c) {
    const Slot& slot = histogram[c];
    if (slot.count() == 0) continue;
    const double denominator = slot.hessian() + smoothing;
    const double key =
        denominator > 0.0 ? (slot.sum() + smoothing * node_step) / denominator : node_step;
    present.push_back({c, key, &slot});
  }
  const std::size_t m = present.size();
  // Nothing to split: one category and no holes, or none.
  if (m == 0 || (m == 1 && holes.count() == 0)) return;
  std::sort(present.begin(), present.end(), before);

  const std::size_t n_words = (static_cast<std::size_t>(n_categories) + 31) / 32;
  // Prefixes 1 .. m - 1; with holes also m (every present category left, holes
  // right). Each with the holes right, then left (ties keep them right).
  const std::size_t last = holes.count() > 0 ? m : m - 1;
  // Random scores one valid prefix, drawn as a threshold of a numeric column is.
  const auto valid = [&](std::size_t p, const NodeTotals& left) {
    return fits(totals, left, rules) ||
           (holes.count() > 0 && p < m && fits(totals, with(left, holes), rules));
  };
  std::size_t chosen = 0;  // 0: every prefix
  if (rules.strategy == SplitStrategy::Random) {
    std::vector<std::size_t> candidates;
    NodeTotals left;
    for (std::size_t p = 1; p <= last; ++p) {
      left = with(left, *present[p - 1].slot);
      if (valid(p, left)) candidates.push_back(p);
    }
    if (candidates.empty()) return;
    chosen = candidates[mmix_draw(state) % candidates.size()];
  }
  NodeTotals left;
  for (std::size_t p = 1; p <= last; ++p) {
    left = with(left, *present[p - 1].slot);
    if (chosen != 0 && p != chosen) continue;
    for (const bool holes_left : {false, true}) {
      if (holes_left && (holes.count() == 0 || p == m)) continue;
      const NodeTotals side = holes_left ? with(left, holes) : left;
      if (!fits(totals, side, rules)) continue;
      const double gain = split_gain(totals, side, rules.l2);
      if (!beats(gain, best)) continue;
      best.found = true;
      best.feature = feature;
      best.threshold = 0.0;
      best.is_binary = false;
      best.gain = gain;
      best.bin = static_cast<int32_t>(p);
      best.missing_left = holes_left;
      best.left_categories = bit_set(n_words, present.data(), p);
      best.seen_categories = bit_set(n_words, present.data(), m);
    }
  }
}

}  // namespace zelm
