// Row blocks of block mode. Permutations come from Knuth's MMIX linear
// congruential stream seeded with random_state (+ the pass number), so the
// same blocks come out whatever the thread count.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "boosting/tessel_config.hpp"

namespace tessel {

// Fisher-Yates shuffle of perm (in place) driven by the MMIX stream of seed.
void shuffle_rows(std::vector<int>& perm, int32_t seed);

// Blocks per pass of n rows in blocks of b rows.
int blocks_per_pass(int n, int b, bool leave_last_block_out);

// The rows a fit currently treats as real.
struct ActiveRows {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
};

// Outside block mode there is one block holding every row, and it never moves.
class RowBlocks {
 public:
  RowBlocks(int n, const TesselConfig& cfg);

  bool block_mode() const { return block_mode_; }
  // Indices of the current block's rows, in permutation order (block mode only).
  Eigen::VectorXi current_rows() const;
  // The rows of the current block, in permutation order.
  ActiveRows load(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) const;
  // Moves to the next block; after the last block of a pass, reshuffles for a new pass.
  void advance();

  int block_size = 0;
  int per_pass = 1;
  int block = 0;
  int pass = 0;
  std::vector<int> perm;

 private:
  void reshuffle(int32_t seed);

  bool block_mode_ = false;
  int32_t random_state_ = 0;
};

}  // namespace tessel
