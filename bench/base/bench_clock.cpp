// Cost of one reading of the monotonic clock, against std::chrono's steady
// clock, which reads the same source.
#include <benchmark/benchmark.h>

#include <chrono>

#include "toolkit/base/timer.h"

static void BM_GetTimeInMicroSec(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(orbel::Morva_GetTimeInMicroSec());
}
BENCHMARK(BM_GetTimeInMicroSec);

static void BM_SteadyClockPeer(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClockPeer);
