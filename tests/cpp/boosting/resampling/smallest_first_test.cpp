#include "boosting/resampling/smallest_first.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using Index = Eigen::Index;

// The plain twin: partial_sort of every position by value.
std::vector<Index> partial_sorted(const std::vector<double>& values, Index count) {
  std::vector<Index> order(values.size());
  std::iota(order.begin(), order.end(), Index{0});
  std::partial_sort(order.begin(), order.begin() + count, order.end(),
                    [&](Index a, Index b) { return values[a] < values[b]; });
  order.resize(static_cast<std::size_t>(count));
  return order;
}

TEST(SmallestFirst, PlacesTiesExactlyAsPartialSort) {
  std::mt19937 gen(5);
  // Few distinct values make ties everywhere, many make them rare; counts run
  // from one to every position, including even and odd heap sizes.
  for (int distinct : {1, 2, 3, 10, 1000000}) {
    std::uniform_int_distribution<int> draw(0, distinct - 1);
    for (int n : {1, 2, 5, 12, 37, 200}) {
      for (Index count : {Index{1}, Index{2}, Index{3}, Index{4}, Index{11}, Index{n}}) {
        if (count > n) continue;
        for (int repeat = 0; repeat < 20; ++repeat) {
          std::vector<double> values(static_cast<std::size_t>(n));
          for (double& v : values) v = draw(gen);
          const std::vector<Index> want = partial_sorted(values, count);
          tessel::SmallestFirst selector(count);
          selector.offer(values.data(), n);
          ASSERT_EQ(selector.finish(), want)
              << n << " values of " << distinct << " kinds, count " << count;
          // The same values offered in pieces of 1 to 7, after a restart.
          selector.restart();
          for (int first = 0; first < n;) {
            const int len = std::min(n - first, 1 + (first * 5 + repeat) % 7);
            selector.offer(values.data() + first, len);
            first += len;
          }
          ASSERT_EQ(selector.finish(), want) << "in pieces";
        }
      }
    }
  }
}

}  // namespace
