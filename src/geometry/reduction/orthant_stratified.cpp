#include "geometry/reduction/orthant_stratified.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zelm {
namespace {

// Even counts take the mean of the two middle values.
std::vector<double> column_medians(const Eigen::Ref<const Eigen::MatrixXd>& X) {
  const int n = static_cast<int>(X.rows());
  const int d = static_cast<int>(X.cols());
  const int half = n / 2;
  std::vector<double> medians(static_cast<std::size_t>(d));
  std::vector<double> values(static_cast<std::size_t>(n));
  for (int t = 0; t < d; ++t) {
    for (int i = 0; i < n; ++i) values[i] = X(i, t);
    std::nth_element(values.begin(), values.begin() + half, values.end());
    const double upper = values[half];
    if (n % 2 == 1) {
      medians[t] = upper;
    } else {
      const double lower = *std::max_element(values.begin(), values.begin() + half);
      medians[t] = (lower + upper) / 2.0;
    }
  }
  return medians;
}

// The standard library's uniform draw of {0, 1} from a 64-bit engine, written out so the
// signs do not depend on which standard library is used: reject the top two values, then
// split the rest in two halves of 2^63 - 1.
int8_t random_sign(pcg64& engine) {
  constexpr uint64_t scaling = (~uint64_t{0}) / 2;  // 2^63 - 1
  constexpr uint64_t past = 2 * scaling;            // 2^64 - 2
  uint64_t x;
  do {
    x = engine();
  } while (x >= past);
  return x >= scaling ? int8_t{1} : int8_t{-1};
}

// The order statistic at floor(s / 2): for even sizes the upper middle, not a mean.
double upper_median(std::vector<double>& values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Median absolute deviation of the members' targets.
double target_mad(const std::vector<int>& members, const Eigen::Ref<const Eigen::VectorXd>& y) {
  std::vector<double> values(members.size());
  for (std::size_t r = 0; r < members.size(); ++r) values[r] = y[members[r]];
  const double ymed = upper_median(values);
  for (double& v : values) v = std::abs(v - ymed);
  return upper_median(values);
}

// Size times (MAD + floor) per orthant. The floor, 1e-12 of the largest MAD, keeps
// orthants with constant targets in the proportional split (ranked by size for the
// remainder) and scales with the targets, so their units change no share. When no
// orthant's targets spread at all, the shares follow the sizes alone.
std::vector<double> orthant_weights(const Orthants& groups,
                                    const Eigen::Ref<const Eigen::VectorXd>& y) {
  std::vector<double> mads;
  for (const auto& entry : groups) mads.push_back(target_mad(entry.second, y));
  const double largest = mads.empty() ? 0.0 : *std::max_element(mads.begin(), mads.end());
  const double floor = largest > 0.0 ? 1e-12 * largest : 1.0;
  std::vector<double> weights;
  std::size_t g = 0;
  for (const auto& entry : groups) {
    weights.push_back(static_cast<double>(entry.second.size()) * (mads[g++] + floor));
  }
  return weights;
}

// Members ordered by L1 distance from their centroid, farthest first; `a` of them taken at
// evenly spaced positions of that order, first and last included.
void take_spread(const Eigen::Ref<const Eigen::MatrixXd>& X, const std::vector<int>& members, int a,
                 std::vector<int>& out) {
  const int s = static_cast<int>(members.size());
  const int d = static_cast<int>(X.cols());
  Eigen::VectorXd centroid = Eigen::VectorXd::Zero(d);
  for (int row : members) {
    for (int c = 0; c < d; ++c) centroid[c] += X(row, c);
  }
  centroid /= static_cast<double>(s);

  std::vector<double> dist(static_cast<std::size_t>(s), 0.0);
  for (int r = 0; r < s; ++r) {
    for (int c = 0; c < d; ++c) dist[r] += std::abs(X(members[r], c) - centroid[c]);
  }
  std::vector<int> order(static_cast<std::size_t>(s));
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int p, int q) { return dist[p] > dist[q]; });

  if (a == 1) {
    out.push_back(members[order[0]]);
    return;
  }
  for (int j = 0; j < a; ++j) {
    const double exact = static_cast<double>(static_cast<int64_t>(j) * (s - 1)) / (a - 1);
    out.push_back(members[order[static_cast<int>(std::round(exact))]]);
  }
}

}  // namespace

pcg64 orthant_engine(int seed) {
  return pcg64(static_cast<pcg_extras::pcg128_t>(static_cast<int64_t>(seed)));
}

Orthants orthant_groups(const Eigen::Ref<const Eigen::MatrixXd>& X, pcg64& engine) {
  const int n = static_cast<int>(X.rows());
  const int d = static_cast<int>(X.cols());
  const std::vector<double> medians = column_medians(X);
  Orthants groups;
  OrthantKey key(static_cast<std::size_t>(d));
  for (int i = 0; i < n; ++i) {
    for (int t = 0; t < d; ++t) {
      const double diff = X(i, t) - medians[t];
      if (std::abs(diff) < 1e-10) {
        key[t] = random_sign(engine);
      } else {
        key[t] = diff > 0 ? int8_t{1} : int8_t{-1};
      }
    }
    groups[key].push_back(i);
  }
  return groups;
}

std::vector<int> orthant_allocation(const std::vector<int>& sizes,
                                    const std::vector<double>& weights, int target) {
  const int G = static_cast<int>(sizes.size());
  const double W = std::accumulate(weights.begin(), weights.end(), 0.0);
  std::vector<int> alloc(static_cast<std::size_t>(G));
  std::vector<double> frac(static_cast<std::size_t>(G));
  int assigned = 0;
  for (int g = 0; g < G; ++g) {
    // Weights carry the units of the targets, so any positive total is a real one.
    const double ideal = W > 0.0 ? weights[g] / W * target : static_cast<double>(target) / G;
    const double whole = std::floor(ideal);
    alloc[g] = std::min(static_cast<int>(whole), sizes[g]);
    frac[g] = ideal - whole;
    assigned += alloc[g];
  }
  const int remainder = target - assigned;
  if (remainder >= 1) {
    const int passes = std::min(remainder, G);
    std::vector<int> order(static_cast<std::size_t>(G));
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + passes, order.end(),
                      [&](int a, int b) { return frac[a] > frac[b]; });
    for (int p = 0; p < passes; ++p) {
      const int g = order[p];
      if (alloc[g] < sizes[g]) ++alloc[g];
    }
  }
  return alloc;
}

std::vector<int> orthant_stratified(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                    const Eigen::Ref<const Eigen::VectorXd>& y, int n_target,
                                    int seed) {
  const int n = static_cast<int>(X.rows());
  if (n < 1 || X.cols() < 1) return {};
  const int target = n_target > 0 ? std::min(n_target, n) : 1;

  pcg64 engine = orthant_engine(seed);
  const Orthants groups = orthant_groups(X, engine);

  std::vector<int> sizes;
  for (const auto& entry : groups) sizes.push_back(static_cast<int>(entry.second.size()));
  const std::vector<double> weights = orthant_weights(groups, y);
  const std::vector<int> alloc = orthant_allocation(sizes, weights, target);

  std::vector<int> chosen;
  chosen.reserve(static_cast<std::size_t>(target));
  std::size_t g = 0;
  for (const auto& entry : groups) {
    const std::vector<int>& members = entry.second;
    const int a = alloc[g];
    const int s = sizes[g];
    ++g;
    if (a >= s) {
      chosen.insert(chosen.end(), members.begin(), members.end());
    } else if (a > 0) {
      take_spread(X, members, a, chosen);
    }
  }
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

}  // namespace zelm
