/*
 * Deals out rows in equal blocks cut from a shuffled permutation, or all rows at once when the
 * configured block size is not between 1 and n - 1. load copies out the block that the public
 * counter points at; advance moves that counter and redraws the permutation under a new seed when
 * a pass ends.
 */
#include "boosting/row_blocks.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "boosting/seeds.hpp"
#include "common/mmix_stream.hpp"

namespace tessel {

void shuffle_rows(std::vector<int>& perm, int32_t seed) {
  const uint64_t n = perm.size();
  // The seed itself is stepped once before the first draw.
  uint64_t state = zelm::mmix_step(static_cast<uint64_t>(static_cast<int64_t>(seed)));
  // Written as i + 1 < n because n - 1 would wrap around for an empty perm.
  for (uint64_t i = 0; i + 1 < n; ++i) {
    const uint64_t j = i + zelm::mmix_draw(state) % (n - i);
    std::swap(perm[i], perm[j]);
  }
}

// Rows that do not fill a block are left over: 10 rows in blocks of 3 give 3 blocks, or 2 without
// the last, but never fewer than 1.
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
  // Restarting from 0 .. n - 1 makes the order depend on the seed alone, not on earlier passes.
  std::iota(perm.begin(), perm.end(), 0);
  shuffle_rows(perm, seed);
}

Eigen::VectorXi RowBlocks::current_rows() const {
  return Eigen::Map<const Eigen::VectorXi>(
      perm.data() + static_cast<std::size_t>(block) * block_size, block_size);
}

ActiveRows RowBlocks::load(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) const {
  if (!block_mode_) return {X, y};
  const Eigen::VectorXi rows = current_rows();
  return {X(rows, Eigen::all), y(rows)};
}

void RowBlocks::advance() {
  if (!block_mode_) return;
  if (++block < per_pass) return;
  block = 0;
  ++pass;
  reshuffle(offset_seed(random_state_, pass));
}

}  // namespace tessel
