#include "tree/tree_node.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace zelm {
namespace {

// The one rule every reader of a split follows: x <= threshold goes left, and a
// NaN goes where the split learnt, whatever the threshold.
TEST(LeftSide, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, threshold;
    bool missing_left;
    int32_t want;
  };
  const std::vector<Case> cases = {
      {1.0, 1.0, false, 1},   // equal to the cut: left
      {1.5, 1.0, true, 0},    // above: right, whatever NaN does
      {-0.0, 0.0, false, 1},  // -0 equals 0
      {0.0, -0.0, false, 1},  //
      {inf, inf, false, 1},   // the "present or missing" split sends every value left
      {nan, inf, false, 0},   // and the holes right
      {nan, inf, true, 1},    //
      {nan, -inf, true, 1},   // NaN compares with nothing: only missing_left moves it
      {nan, 0.0, false, 0},   //
      {-inf, -inf, false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(left_side(c.x, c.threshold, c.missing_left ? 1 : 0), c.want)
        << c.x << " vs " << c.threshold << ", missing left " << c.missing_left;
    EXPECT_EQ(goes_left(c.x, c.threshold, c.missing_left), c.want == 1);
  }
}

}  // namespace
}  // namespace zelm
