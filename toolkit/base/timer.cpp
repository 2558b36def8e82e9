/*
 * Measures lapses as the difference between two readings of the monotonic clock kept in the
 * caller's timer. A lapse call refreshes the current reading, computes the difference and only
 * then moves the start if asked. The plain readings use no timer and return 0 when the clock
 * fails.
 */
#include "toolkit/base/timer.h"

#include "toolkit/base/platform.h"

namespace orbel {

namespace {

// Reads the clock into a timer's `now` fields; on failure they stay.
void ReadNow(Morva_Timer* timer) {
    platform::ClockReading r;
    if (platform::ReadMonotonicClock(&r) != 0) return;
    timer->now_sec = static_cast<int32_t>(r.seconds);
    timer->now_nsec = r.nanoseconds;
}

void RestartIfAsked(Morva_Timer* timer, int32_t restart) {
    if (restart > 0) {
        timer->start_sec = timer->now_sec;
        timer->start_nsec = timer->now_nsec;
    }
}

}  // namespace

int32_t Morva_ResetTimer(Morva_Timer* timer) {
    // Reading into a local first keeps the timer intact on failure.
    platform::ClockReading r;
    if (!timer || platform::ReadMonotonicClock(&r) != 0) return -1;
    timer->start_sec = static_cast<int32_t>(r.seconds);
    timer->start_nsec = r.nanoseconds;
    return 0;
}

double Morva_GetTimeLapseSec(Morva_Timer* timer, int32_t restart) {
    if (!timer) return 0.0;
    ReadNow(timer);
    // Differences in integers, their sum in floating point.
    const int64_t ds = static_cast<int64_t>(timer->now_sec) - timer->start_sec;
    // This may be negative, and the sum still comes out right: from 5 s 900000000 ns to 7 s
    // 100000000 ns, ds is 2 and dns is -800000000, giving 1.2 s.
    const int64_t dns = static_cast<int64_t>(timer->now_nsec) - timer->start_nsec;
    const double lapse = static_cast<double>(ds) + static_cast<double>(dns) / 1000000000.0;
    // Must follow the computation, since it overwrites the start the lapse is measured from.
    RestartIfAsked(timer, restart);
    return lapse;
}

uint64_t Morva_GetTimeLapseUSec(Morva_Timer* timer, int32_t restart) {
    if (!timer) return 0;
    ReadNow(timer);
    const int64_t ds = static_cast<int64_t>(timer->now_sec) - timer->start_sec;
    const int64_t dns = static_cast<int64_t>(timer->now_nsec) - timer->start_nsec;
    // Seconds are joined with nanoseconds before dividing, so a negative dns borrows correctly and
    // the fraction is cut only once.
    const uint64_t lapse = static_cast<uint64_t>((ds * 1000000000 + dns) / 1000);
    RestartIfAsked(timer, restart);
    return lapse;
}

uint64_t Morva_GetTimeInMicroSec() {
    platform::ClockReading r;
    if (platform::ReadMonotonicClock(&r) != 0) return 0;
    return static_cast<uint64_t>(r.seconds) * 1000000u + static_cast<uint64_t>(r.nanoseconds) / 1000u;
}

int32_t Morva_GetuSec() {
    platform::ClockReading r;
    if (platform::ReadMonotonicClock(&r) != 0) return 0;
    return r.nanoseconds / 1000;
}

}  // namespace orbel
