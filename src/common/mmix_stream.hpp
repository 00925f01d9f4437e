// Knuth's MMIX 64-bit linear congruential step: the one cheap stream used where
// a draw must come out the same on every platform and at every thread count
// (the tree's Random split strategy, block-mode row shuffles, the kNN reference
// subset, variance-ordered selection). A draw is the state's top 31 bits: the
// low bits of a power-of-two-modulus generator repeat with short periods.
#pragma once

#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace zelm {

constexpr uint64_t kMmixMultiplier = 6364136223846793005ULL;
constexpr uint64_t kMmixIncrement = 1442695040888963407ULL;

// The state after one step (arithmetic modulo 2^64).
inline uint64_t mmix_step(uint64_t state) { return state * kMmixMultiplier + kMmixIncrement; }

// Advances state by one step and returns the draw.
inline uint64_t mmix_draw(uint64_t& state) {
  state = mmix_step(state);
  return state >> 33;
}

// 0 .. n-1 after the first `steps` swaps of a Fisher-Yates shuffle drawn from
// `state`: its first `steps` entries are a sample without replacement, the rest
// the untouched remainder. Index is the caller's integer type; the draws do not
// depend on it.
template <class Index>
std::vector<Index> partial_shuffle(Index n, Index steps, uint64_t state) {
  std::vector<Index> idx(static_cast<std::size_t>(n));
  std::iota(idx.begin(), idx.end(), Index{0});
  for (Index i = 0; i < steps; ++i) {
    const auto j = i + static_cast<Index>(mmix_draw(state) % static_cast<uint64_t>(n - i));
    std::swap(idx[static_cast<std::size_t>(i)], idx[static_cast<std::size_t>(j)]);
  }
  return idx;
}

}  // namespace zelm
