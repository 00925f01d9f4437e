// The random stream of one partition and the draws every sampler is built from.
// Partition i is seeded with seed + i * 6364136223846793005 (mod 2^64), so its rows
// depend only on the seed and its own budget, never on other partitions or threads.
#pragma once

#include <cstdint>
#include <pcg_random.hpp>
#include <random>

namespace zelm {

using PartitionEngine = pcg64;

inline PartitionEngine partition_engine(int32_t seed, int64_t partition) {
  // Sign extension first: seed -1 must become 2^64 - 1, not 2^32 - 1.
  const uint64_t base = static_cast<uint64_t>(static_cast<int64_t>(seed));
  const uint64_t stride = 6364136223846793005ULL;
  return PartitionEngine(base + static_cast<uint64_t>(partition) * stride);
}

// One 64-bit output scaled by 2^-64; a value that rounds up to 1 becomes the
// largest double below 1.
inline double canonical(PartitionEngine& rng) { return std::generate_canonical<double, 64>(rng); }

// Uniform integer in [0, n - 1].
inline int uniform_index(PartitionEngine& rng, int n) {
  return std::uniform_int_distribution<int>(0, n - 1)(rng);
}

// Uniform real in [-1, 1).
inline double uniform_symmetric(PartitionEngine& rng) { return 2.0 * canonical(rng) - 1.0; }

}  // namespace zelm
