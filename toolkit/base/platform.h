// The little the gesture library needs of the platform: a monotonic clock and
// the processor count. Tests replace the clock through SetClockForTesting.
#pragma once

#include <cstdint>

namespace orbel {
namespace platform {

// One reading of the monotonic clock.
struct ClockReading {
    int64_t seconds;
    int32_t nanoseconds;  // 0 .. 999999999
};

// Reads the monotonic clock; returns 0, or -1 when the clock cannot be read
// (the reading is then left as it was).
int ReadMonotonicClock(ClockReading* out);

// A replacement clock with ReadMonotonicClock's contract; nullptr restores
// the system clock. Not thread-safe: set it before the code under test runs.
typedef int (*ClockSource)(ClockReading* out);
void SetClockForTesting(ClockSource source);

// Processors this process may run on, 1 to 255 (the cap keeps 8-bit instance
// counts from wrapping).
int ProcessorCount();

}  // namespace platform
}  // namespace orbel
