// Seeds derived as random_state + offset wrap around in 32 bits instead of
// overflowing, so any random_state gives a defined, reproducible stream.
#pragma once

#include <cstdint>

namespace tessel {

inline int32_t offset_seed(int32_t base, int64_t offset) {
  return static_cast<int32_t>(static_cast<uint32_t>(base) + static_cast<uint32_t>(offset));
}

}  // namespace tessel
