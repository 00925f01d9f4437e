// Process-wide switch for the per-call timing line of variance_ordered().
// Set between engine calls and read without a lock; atomic so that a read on a
// worker thread is never a data race.
#pragma once

namespace zelm {

void variance_ordered_enable_timing(bool enable);
bool variance_ordered_timing_enabled();

}  // namespace zelm
