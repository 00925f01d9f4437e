#include "tree/grower.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace zelm {

namespace {

// A leaf's value: sum(w g) / (sum(w h) + l2), summed in row order. Null weights
// and hessians are unit ones, whose products and totals are exact, so without
// l2 it is the plain mean of the targets. A leaf with nothing to divide by (no
// rows, or only rows whose hessian is 0 and no l2) stays at 0.
double leaf_value(RowSpan rows, const Eigen::Ref<const Eigen::VectorXd>& y, const double* weights,
                  const double* hessians, double l2) {
  double sum = 0.0;
  double hessian = 0.0;
  for (const int r : rows) {
    const double w = weights ? weights[r] : 1.0;
    sum += w * y[r];
    hessian += hessians ? w * hessians[r] : w;
  }
  const double denominator = hessian + l2;
  return denominator > 0.0 ? sum / denominator : 0.0;
}

double weight_of(RowSpan rows, const double* weights) {
  if (!weights) return static_cast<double>(rows.size());
  double weight = 0.0;
  for (const int r : rows) weight += weights[r];
  return weight;
}

// Histogram sets kept for queued nodes stop growing at this many bytes: a node
// left without one fills its own from its rows when its turn comes. Depth-limited
// trees keep a few; only wide trees (a leaf budget of hundreds on many columns)
// come near it.
constexpr std::size_t kKeptHistogramBytes = std::size_t{64} << 20;

}  // namespace

// Leaves hold at least min_leaf rows (so at most n of them when min_leaf >= 1)
// and a tree of depth D has at most 2^D leaves; L leaves take 2 L - 1 nodes.
// Without these bounds a large budget reserves gigabytes for a tree of a few
// nodes.
std::size_t node_capacity(int max_leaves, int min_leaf, int max_depth, Eigen::Index n) {
  const int64_t budget = 2 * static_cast<int64_t>(max_leaves);
  if (budget < 0) return static_cast<std::size_t>(budget);
  int64_t most = budget;
  if (min_leaf >= 1) most = std::min<int64_t>(most, 2 * std::max<int64_t>(n, 1));
  if (max_depth < 0) most = 1;
  if (max_depth >= 0 && max_depth < 62) most = std::min<int64_t>(most, int64_t{2} << max_depth);
  return static_cast<std::size_t>(std::max<int64_t>(most, 1));
}

TreeGrower::TreeGrower(std::vector<TreeNode> nodes, const Eigen::Ref<const Eigen::MatrixXd>& X,
                       const Eigen::Ref<const BinnedMatrix>& Xb, const std::vector<int>& continuous,
                       const std::vector<int>& binary, const std::vector<Eigen::VectorXd>& edges,
                       const Eigen::Ref<const Eigen::VectorXd>& y, const double* weights,
                       const double* hessians, const TreeConfig& config,
                       const std::vector<int32_t>& categories)
    : X_(X),
      Xb_(Xb),
      continuous_(continuous),
      binary_(binary),
      edges_(edges),
      y_(y),
      weights_(weights),
      hessians_(hessians),
      config_(config),
      categories_(categories),
      slots_(continuous.empty()
                 ? 0
                 : Histograms::slots_needed(config.n_bins, largest_code(Xb, config.n_threads),
                                            edges, continuous.size())),
      max_sets_(std::max<std::size_t>(
          2, kKeptHistogramBytes /
                 std::max<std::size_t>(
                     1, continuous.size() * static_cast<std::size_t>(slots_) * sizeof(Slot)))),
      nodes_(std::move(nodes)),
      gains_(static_cast<std::size_t>(X.cols()), 0.0),
      leaf_of_row_(Eigen::VectorXi::Constant(X.rows(), -1)),
      order_(static_cast<std::size_t>(X.rows())),
      spare_(static_cast<std::size_t>(X.rows())),
      constraints_(config.constraints.get(), continuous, X.cols(), nodes_.capacity()) {
  std::iota(order_.begin(), order_.end(), 0);
  queue_.reserve(nodes_.capacity());
}

void TreeGrower::grow() {
  nodes_.emplace_back();
  queue_.push_back({0, 0, order_.size(), 0});
  while (next_ < queue_.size()) {
    WorkItem item = queue_[next_++];
    if (!may_split(item) || !try_split(item)) make_leaf(item);
    give_back(item.histograms);
  }
  // Children follow their parents in the node list, so one backward pass gives
  // every split the cover of its two children.
  for (std::size_t i = nodes_.size(); i-- > 0;) {
    TreeNode& node = nodes_[i];
    if (!node.is_leaf) node.cover = nodes_[node.left].cover + nodes_[node.right].cover;
  }
}

std::vector<double> TreeGrower::importances() {
  if (total_gain_ > 0.0) {
    for (double& g : gains_) g /= total_gain_;
  }
  return std::move(gains_);
}

// Splitting turns this item into two: the leaves so far, the queued items and
// both children must stay within the budget.
bool TreeGrower::may_split(const WorkItem& item) const {
  const int64_t waiting = static_cast<int64_t>(queue_.size() - next_);
  return static_cast<int64_t>(item.end - item.begin) >= 2 * int64_t{config_.min_samples_leaf} &&
         item.depth < config_.max_depth && leaves_ + waiting + 1 < config_.max_leaves;
}

bool TreeGrower::sides_hold_hessian(RowSpan rows, const Sides& sides,
                                    const SplitResult& split) const {
  if (!weights_ && !hessians_) {
    // Every row adds exactly 1, so each side's sum is its row count.
    const double n_left = static_cast<double>(sides.n_left);
    const double n_right = static_cast<double>(rows.size() - sides.n_left);
    return n_left >= config_.min_hessian_in_leaf && n_right >= config_.min_hessian_in_leaf;
  }
  double left = 0.0;
  double right = 0.0;
  const double* const x = X_.col(split.feature).data();
  for (const int r : rows) {
    const double w = weights_ ? weights_[r] : 1.0;
    const double wh = hessians_ ? w * hessians_[r] : w;
    const bool goes = split.is_categorical()
                          ? category_goes_left(x[r], split.left_categories.data(),
                                               split.left_categories.size(), split.missing_left)
                          : goes_left(x[r], split.threshold, split.missing_left);
    (goes ? left : right) += wh;
  }
  return left >= config_.min_hessian_in_leaf && right >= config_.min_hessian_in_leaf;
}

bool TreeGrower::may_split_later(const WorkItem& child) const {
  // Leaves plus queued items never shrink as growth goes on, and a queued item
  // may split only while they stay below the leaf budget.
  const int64_t waiting = static_cast<int64_t>(queue_.size() - next_);
  return static_cast<int64_t>(child.end - child.begin) >= 2 * int64_t{config_.min_samples_leaf} &&
         child.depth < config_.max_depth && leaves_ + waiting < config_.max_leaves;
}

int TreeGrower::take_set(bool needed_now) {
  if (!free_sets_.empty()) {
    const int set = free_sets_.back();
    free_sets_.pop_back();
    return set;
  }
  if (!needed_now && sets_.size() >= max_sets_) return -1;
  sets_.push_back({Histograms(continuous_.size(), slots_), NodeTotals()});
  return static_cast<int>(sets_.size() - 1);
}

void TreeGrower::give_back(int& set) {
  if (set >= 0) free_sets_.push_back(set);
  set = -1;
}

TreeGrower::HistogramSet& TreeGrower::histograms_of(WorkItem& item) {
  if (item.histograms < 0) {
    item.histograms = take_set(true);
    HistogramSet& set = sets_[static_cast<std::size_t>(item.histograms)];
    set.totals =
        set.histograms.fill(rows_of(item), Xb_, y_, weights_, hessians_, config_.n_threads);
  }
  return sets_[static_cast<std::size_t>(item.histograms)];
}

void TreeGrower::pass_histograms(int& parent, WorkItem& left, WorkItem& right) {
  const bool left_smaller = left.end - left.begin <= right.end - right.begin;
  WorkItem& small = left_smaller ? left : right;
  WorkItem& large = left_smaller ? right : left;
  const bool small_splits = may_split_later(small);
  if (!may_split_later(large)) {
    // A set taken beyond the budget (a node that had to fill its own) is not kept,
    // so no more than one set ever lies beyond it.
    if (small_splits && sets_.size() <= max_sets_) {
      HistogramSet& set = sets_[static_cast<std::size_t>(parent)];
      set.totals =
          set.histograms.fill(rows_of(small), Xb_, y_, weights_, hessians_, config_.n_threads);
      small.histograms = parent;
      parent = -1;
    }
    return;
  }
  int filled = take_set(false);
  if (filled < 0) return;  // both children fill their own
  HistogramSet& set = sets_[static_cast<std::size_t>(filled)];
  set.totals = set.histograms.fill(rows_of(small), Xb_, y_, weights_, hessians_, config_.n_threads);
  HistogramSet& rest = sets_[static_cast<std::size_t>(parent)];
  rest.histograms.subtract(set.histograms);
  rest.totals = totals_of(rows_of(large), y_, weights_, hessians_);
  large.histograms = parent;
  parent = -1;
  if (small_splits) {
    small.histograms = filled;
  } else {
    give_back(filled);
  }
}

SplitResult TreeGrower::choose_split(WorkItem& item) {
  const uint64_t seed = node_seed(item.node, item.depth, config_.random_state);
  const RowSpan rows = rows_of(item);
  SplitRules rules = split_rules(config_);
  rules.limits = constraints_.limits(item.node);
  SplitResult a;
  if (!continuous_.empty()) {
    const HistogramSet& set = histograms_of(item);
    a = choose_continuous_split(set.histograms, set.totals, continuous_, edges_, rules, seed,
                                categories_);
  }
  // The raw-value splits of binary columns know no constraints: a constrained
  // tree (the boosting engine's, which lists none) takes none.
  const SplitResult b = constraints_.active()
                            ? SplitResult()
                            : best_binary_split(rows, X_, binary_, y_, weights_, hessians_,
                                                config_.l2_regularization);
  return a.found && (!b.found || !beats(b.gain, a)) ? a : b;  // ties go to the continuous split
}

// Splits the node when the raw-value partition leaves min_leaf rows, and the
// minimum hessian, a side.
bool TreeGrower::try_split(WorkItem& item) {
  const SplitResult split = choose_split(item);
  if (!split.found) return false;
  const RowSpan rows = rows_of(item);
  const Sides sides = sort_sides(rows, X_, split.feature, split.threshold, split.missing_left,
                                 spare_.data(), config_.n_threads, split.left_categories);
  const std::size_t n_left = sides.n_left;
  const int64_t min_leaf = config_.min_samples_leaf;
  if (static_cast<int64_t>(n_left) < min_leaf ||
      static_cast<int64_t>(rows.size() - n_left) < min_leaf) {
    return false;
  }
  if (config_.min_hessian_in_leaf > 0.0 && !sides_hold_hessian(rows, sides, split)) return false;
  keep_sides(order_.data() + item.begin, sides, spare_.data(), config_.n_threads);
  const int left = static_cast<int>(nodes_.size());
  TreeNode& node = nodes_[item.node];
  node.feature = split.feature;
  node.threshold = split.threshold;
  node.is_binary_split = split.is_binary;
  // With no hole here to learn from, a NaN at prediction follows the majority.
  node.missing_left = sides.holes > 0 ? split.missing_left : n_left > rows.size() - n_left;
  if (split.is_categorical()) {
    // Categories the node's rows lack, and codes past the last, go with the missing values.
    node.left_categories = split.left_categories;
    for (std::size_t w = 0; w < node.left_categories.size(); ++w) {
      if (node.missing_left) node.left_categories[w] |= ~split.seen_categories[w];
    }
  }
  node.left = left;
  node.right = left + 1;
  node.gain = split.gain;
  gains_[split.feature] += split.gain;
  total_gain_ += split.gain;
  nodes_.emplace_back();
  nodes_.emplace_back();
  const std::size_t middle = item.begin + n_left;
  if (constraints_.active()) {
    const auto [v_left, v_right] = constraints_.direction_of_column(split.feature) != 0
                                       ? side_values(item, middle)
                                       : std::pair<double, double>(0.0, 0.0);
    constraints_.split(item.node, split.feature, left, v_left, v_right);
  }
  queue_.push_back({left, item.begin, middle, item.depth + 1});
  queue_.push_back({left + 1, middle, item.end, item.depth + 1});
  if (item.histograms >= 0) pass_histograms(item.histograms, queue_.end()[-2], queue_.end()[-1]);
  return true;
}

void TreeGrower::make_leaf(const WorkItem& item) {
  TreeNode& leaf = nodes_[item.node];
  leaf.is_leaf = true;
  leaf.leaf_id = leaves_++;
  leaf.value = constraints_.clip(
      item.node, leaf_value(rows_of(item), y_, weights_, hessians_, config_.l2_regularization));
  leaf.cover = weight_of(rows_of(item), weights_);
  for (const int r : rows_of(item)) leaf_of_row_[r] = leaf.leaf_id;
}

std::pair<double, double> TreeGrower::side_values(const WorkItem& item, std::size_t middle) const {
  const auto value = [&](std::size_t begin, std::size_t end) {
    double sum = 0.0;
    double hessian = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
      const int r = order_[i];
      const double w = weights_ ? weights_[r] : 1.0;
      sum += w * y_[r];
      hessian += hessians_ ? w * hessians_[r] : w;
    }
    return bounded_value(sum, hessian, config_.l2_regularization, constraints_.lower(item.node),
                         constraints_.upper(item.node));
  };
  return {value(item.begin, middle), value(middle, item.end)};
}

}  // namespace zelm
