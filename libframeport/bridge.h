// Internals of the bridge that its tests reach.
#pragma once

#include <cstdint>

namespace orbel {
namespace frameport {

// Microseconds from 1601-01-01 to 1970-01-01 UTC.
constexpr int64_t kEpochOffsetMicroseconds = 11644473600000000;

// 100-ns ticks since 1601-01-01 UTC to microseconds since 1970-01-01 UTC
// (the ticks divided by 10, truncated toward zero, then shifted).
int64_t TicksToUnixMicroseconds(int64_t ticks);

// Back to the state at load: no group, not initialised, not started, no
// frame exposed, last timestamp 0. Completions of earlier actions that are
// still on their way change nothing afterwards.
void ResetBridge();

}  // namespace frameport
}  // namespace orbel
