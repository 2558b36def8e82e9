// Stopwatch and plain readings of the monotonic clock. Time elsewhere in the
// gesture library is an unsigned 64-bit count of microseconds.
#pragma once

#include <cstdint>

namespace orbel {

// A stopwatch, owned by the caller. Valid once Morva_ResetTimer has run; the
// lapse calls overwrite `now` on every call and `start` only on a restart.
struct Morva_Timer {
    int32_t now_sec;    // monotonic seconds at the last reading
    int32_t now_nsec;   // nanoseconds within that second
    int32_t start_sec;  // monotonic seconds at the start
    int32_t start_nsec;
};

// Sets the start to now. Returns 0, or -1 when the clock cannot be read (the
// timer is then unchanged).
int32_t Morva_ResetTimer(Morva_Timer* timer);

// Seconds since the start; restart > 0 makes now the new start.
double Morva_GetTimeLapseSec(Morva_Timer* timer, int32_t restart);

// Whole microseconds since the start; restart > 0 makes now the new start.
uint64_t Morva_GetTimeLapseUSec(Morva_Timer* timer, int32_t restart);

// The monotonic clock in microseconds.
uint64_t Morva_GetTimeInMicroSec();

// Microseconds within the current second of the monotonic clock, 0..999999.
int32_t Morva_GetuSec();

}  // namespace orbel
