// The setters behind the exported engine options: each returns 0, or 1 for
// a null context or a refused value (nothing changed then).
#pragma once

#include <cstdint>

namespace orbel {

struct Vob;

// Accepted frame-rate clamp (frames per second); 0 switches it off.
constexpr float kMinCameraFps = 0.1f;
constexpr float kMaxCameraFps = 240.0f;

// Standby: at most one frame per `interval` (us; 0 = off) once nothing has
// been seen for longer than `idle_time` (us).
int32_t Pellan_SetStandbyMode(Vob* vob, uint64_t interval, uint64_t idle_time);
// Sets (on != 0) or clears one VOB_FLAG_* bit.
int32_t SetEngineFlag(Vob* vob, uint32_t flag, int32_t on);
// 1: one worker (the flag cleared); otherwise the flag set and
// min(n, cpu_count) workers, compared unsigned, 0 meaning one per processor.
int32_t SetMultithreading(Vob* vob, int32_t n);
// 0, or a finite rate within [kMinCameraFps, kMaxCameraFps].
int32_t SetMaxCameraFps(Vob* vob, float fps);

}  // namespace orbel
