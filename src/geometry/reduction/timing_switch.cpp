/*
 * Keeps one atomic flag; relaxed order is enough because no other data is published through it.
 */
#include "geometry/reduction/timing_switch.hpp"

#include <atomic>

namespace zelm {
namespace {
std::atomic<bool> g_timing_enabled{false};
}  // namespace

void variance_ordered_enable_timing(bool enable) {
  g_timing_enabled.store(enable, std::memory_order_relaxed);
}

bool variance_ordered_timing_enabled() { return g_timing_enabled.load(std::memory_order_relaxed); }

}  // namespace zelm
