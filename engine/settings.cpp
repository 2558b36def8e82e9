// The engine's on/off options, the worker count, the camera frame-rate
// clamp, standby and the swipe distances: the exported setters that need a
// running engine. Each checks its argument before it touches anything, so a
// refused call (1) changes nothing.
#include <algorithm>
#include <cmath>

#include "engine/export_guard.h"
#include "engine/orbel.h"
#include "engine/settings.h"
#include "engine/swipes.h"
#include "engine/vob.h"

namespace orbel {

int32_t Pellan_SetStandbyMode(Vob* vob, uint64_t interval, uint64_t idle_time) {
    if (!vob) return 1;
    vob->standby_interval = interval;
    vob->standby_idle_time = idle_time;
    return 0;
}

int32_t SetEngineFlag(Vob* vob, uint32_t flag, int32_t on) {
    if (!vob) return 1;
    vob->flags = on ? (vob->flags | flag) : (vob->flags & ~flag);
    return 0;
}

int32_t SetMultithreading(Vob* vob, int32_t n) {
    if (!vob) return 1;
    if (n == 1) return SetEngineFlag(vob, VOB_FLAG_MULTITHREADING, 0);
    vob->flags |= VOB_FLAG_MULTITHREADING;
    // Unsigned, so that a negative request means "as many as there are".
    const uint32_t wanted = static_cast<uint32_t>(n);
    const uint32_t cpus = static_cast<uint32_t>(std::max(vob->cpu_count, 0));
    vob->thread_count = static_cast<int32_t>(std::min(wanted, cpus));
    return 0;
}

int32_t SetMaxCameraFps(Vob* vob, float fps) {
    if (!vob) return 1;
    if (fps != 0.0f && !(fps >= kMinCameraFps && fps <= kMaxCameraFps)) return 1;
    vob->max_camera_fps = fps;
    return 0;
}

}  // namespace orbel

using orbel::global_vob;

namespace {

// The shape of every setter here: the engine must run, the guard holds the
// registration and frame locks for the call.
template <class F>
int32_t WithEngine(F&& set) {
    return orbel::GuardedCall(1, [&] {
        orbel::ExportGuard guard;
        if (!global_vob) return 1;
        return set(global_vob);
    });
}

}  // namespace

extern "C" {

int32_t orbel_set_filtering(int32_t on) {
    return WithEngine(
        [&](orbel::Vob* v) { return SetEngineFlag(v, orbel::VOB_FLAG_FILTERING, on); });
}

int32_t orbel_set_tracking(int32_t on) {
    return WithEngine(
        [&](orbel::Vob* v) { return SetEngineFlag(v, orbel::VOB_FLAG_TRACKING, on); });
}

int32_t orbel_set_restricted_tracking(int32_t on) {
    return WithEngine(
        [&](orbel::Vob* v) { return SetEngineFlag(v, orbel::VOB_FLAG_RESTRICTED_TRACKING, on); });
}

int32_t orbel_set_parent_stabilization(int32_t on) {
    return WithEngine(
        [&](orbel::Vob* v) { return SetEngineFlag(v, orbel::VOB_FLAG_PARENT_STABILIZATION, on); });
}

int32_t orbel_set_multithreading(int32_t threads) {
    return WithEngine([&](orbel::Vob* v) { return orbel::SetMultithreading(v, threads); });
}

int32_t orbel_set_max_camera_fps(float fps) {
    return WithEngine([&](orbel::Vob* v) { return orbel::SetMaxCameraFps(v, fps); });
}

int32_t orbel_set_standby_mode(uint64_t interval_us, uint64_t idle_us) {
    return WithEngine(
        [&](orbel::Vob* v) { return orbel::Pellan_SetStandbyMode(v, interval_us, idle_us); });
}

int32_t orbel_set_swipe_sensitivity(float horizontal, float vertical) {
    return WithEngine(
        [&](orbel::Vob*) { return orbel::SetSwipeSensitivity(horizontal, vertical) == 0 ? 0 : 1; });
}

}  // extern "C"
