// tessel::SmallestFirst: the positions of the `count` smallest of a stream of
// values in ascending order, placed exactly as std::partial_sort over the
// positions 0 .. n-1 (compared by value) places them, ties included. Values
// are offered in position order into a max-heap of `count` entries, with the
// heap steps of this standard library's partial_sort, so no n-long array is
// needed and a value is looked at twice only when it beats the largest kept one.
#pragma once

#include <Eigen/Core>
#include <vector>

namespace tessel {

class SmallestFirst {
 public:
  // Requires count >= 1 and at least count values offered before finish().
  explicit SmallestFirst(Eigen::Index count);

  // Forgets every value offered so far.
  void restart();
  // Offers values[0 .. len) as the next len positions.
  void offer(const double* values, Eigen::Index len);
  // The kept positions, smallest value first.
  const std::vector<Eigen::Index>& finish();

 private:
  struct Entry {
    double value;
    Eigen::Index position;
  };
  void replace_top(Entry entry);

  Eigen::Index count_;
  Eigen::Index offered_ = 0;
  std::vector<Entry> heap_;
  std::vector<Eigen::Index> kept_;
};

}  // namespace tessel
