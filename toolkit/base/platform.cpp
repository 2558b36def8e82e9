/*
 * Reads the monotonic clock through a replaceable function pointer and counts the processors open
 * to the process. The pointer is the only shared state and starts at the system clock, so no setup
 * call is needed.
 */
#include "toolkit/base/platform.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace orbel {
namespace platform {

namespace {

int SystemClock(ClockReading* out) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
    out->seconds = ts.tv_sec;
    out->nanoseconds = static_cast<int32_t>(ts.tv_nsec);
    return 0;
}

std::atomic<ClockSource> g_clock{&SystemClock};

}  // namespace

int ReadMonotonicClock(ClockReading* out) {
    if (!out) return -1;
    return g_clock.load(std::memory_order_relaxed)(out);
}

void SetClockForTesting(ClockSource source) {
    // Relaxed order makes only the pointer itself atomic; data that a replacement clock uses is
    // not published with it.
    g_clock.store(source ? source : &SystemClock, std::memory_order_relaxed);
}

int ProcessorCount() {
    long n = 0;
    cpu_set_t set;
    // The affinity mask comes first because it may allow fewer processors than are online.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
    if (n <= 0) n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) n = 1;
    return n > 255 ? 255 : static_cast<int>(n);
}

}  // namespace platform
}  // namespace orbel
