#include "boosting/row_blocks.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "boosting/seeds.hpp"

namespace tessel {

namespace {
constexpr uint64_t kMmixMultiplier = 6364136223846793005ULL;
constexpr uint64_t kMmixIncrement = 1442695040888963407ULL;
}  // namespace

void shuffle_rows(std::vector<int>& perm, int32_t seed) {
  const uint64_t n = perm.size();
  uint64_t state =
      static_cast<uint64_t>(static_cast<int64_t>(seed)) * kMmixMultiplier + kMmixIncrement;
  for (uint64_t i = 0; i + 1 < n; ++i) {
    state = state * kMmixMultiplier + kMmixIncrement;
    const uint64_t v = state >> 33;
    const uint64_t j = i + v % (n - i);
    std::swap(perm[i], perm[j]);
  }
}

int blocks_per_pass(int n, int b, bool leave_last_block_out) {
  return std::max(1, n / b - (leave_last_block_out ? 1 : 0));
}

RowBlocks::RowBlocks(int n, const TesselConfig& cfg)
    : block_mode_(cfg.sample_block_n > 0 && cfg.sample_block_n < n),
      random_state_(cfg.random_state) {
  block_size = block_mode_ ? cfg.sample_block_n : n;
  per_pass = block_mode_ ? blocks_per_pass(n, block_size, cfg.leave_last_block_out) : 1;
  if (block_mode_) {
    perm.resize(n);
    reshuffle(random_state_);
  }
}

void RowBlocks::reshuffle(int32_t seed) {
  std::iota(perm.begin(), perm.end(), 0);
  shuffle_rows(perm, seed);
}

ActiveRows RowBlocks::load(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) const {
  if (!block_mode_) return {X, y};
  ActiveRows active{Eigen::MatrixXd(block_size, X.cols()), Eigen::VectorXd(block_size)};
  const int first = block * block_size;
  for (int i = 0; i < block_size; ++i) {
    active.X.row(i) = X.row(perm[first + i]);
    active.y[i] = y[perm[first + i]];
  }
  return active;
}

void RowBlocks::advance() {
  if (!block_mode_) return;
  if (++block < per_pass) return;
  block = 0;
  ++pass;
  reshuffle(offset_seed(random_state_, pass));
}

}  // namespace tessel
