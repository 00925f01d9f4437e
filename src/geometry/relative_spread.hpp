// When a quantity's spread counts as none at all. The test is relative to the
// largest magnitude among the values, never an absolute constant, so that
// multiplying the values by a power of two changes no decision: both sides of
// the comparison scale by the same exact factor.
#pragma once

namespace zelm {

// Spreads at or below this fraction of the largest |value| are rounding noise
// of a constant: summing n equal values for a mean errs by about sqrt(n) ulps,
// some 1e-13 of the value at a million rows, while real data whose offset is a
// billion times its spread is still told apart from a constant.
constexpr double kRelativeSpreadFloor = 1e-9;

// spread: a standard deviation, range or similar (>= 0, same units as the
// values); magnitude: the largest |value|. Zero spread is always negligible;
// NaN never is, so it propagates as before.
inline bool negligible_spread(double spread, double magnitude) {
  return spread <= kRelativeSpreadFloor * magnitude;
}

}  // namespace zelm
