// Test control of the media platform stand-in: frame injection (one frame,
// or an arrival thread at a fixed rate), how asynchronous actions complete,
// failures at each step of the byte-access chain, and counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <atomic>
#include <vector>

#include "libframeport/platform/media.h"

namespace orbel {
namespace platform {
namespace control {

enum class Completion {
    kImmediate,  // completes on the pool as soon as it can
    kDelayed,    // completes on the pool after the set delay
    kManual,     // waits for CompletePending
    kFailing,    // completes on the pool, unsuccessfully
};
void SetCompletion(Completion mode, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
// Completes every action waiting in manual mode (on the pool); returns how many.
int CompletePending(bool succeeded);
// Returns once every queued completion, delayed ones included, has run.
void WaitIdle();

enum class Step {
    kLockBuffer,       // SoftwareBitmap::LockBufferForRead
    kCreateReference,  // BitmapBuffer::CreateReference
    kQueryByteAccess,  // MemoryBufferReference::QueryByteAccess
    kGetBuffer,        // MemoryBufferByteAccess::GetBuffer
};
constexpr int kStepCount = 4;
// The step answers `result` (a failure code; kOk clears) from now on.
void FailStep(Step step, HResult result);

struct Counters {
    int64_t groups_created = 0;
    int64_t groups_alive = 0;
    int64_t starts = 0;  // start requests
    int64_t stops = 0;   // stop requests
    int64_t bitmaps_alive = 0;
    int64_t buffers_alive = 0;     // locked bitmap buffers
    int64_t references_alive = 0;  // memory-buffer references
    int64_t accesses_alive = 0;    // byte-access interfaces
};
Counters Get();

// The group created last (null when it is gone).
std::shared_ptr<MediaFrameSourceGroup> NewestGroup();

// Hands a frame to every live group with a reader for the sensor; returns
// how many took it. The bitmap's capacity is bytes.size().
int Inject(SensorType sensor, int64_t ticks, int32_t width, int32_t height, int32_t format,
           int32_t alpha, std::vector<uint8_t> bytes);

// Back to the state at load: completion immediate, no failures, every
// queued completion finished first. Counters of live objects stay true.
void Reset();

// A thread that injects a frame of the sensor `hz` times a second, with
// timestamps one period apart; its bytes are filled with the frame number.
class Arrival {
public:
    Arrival(SensorType sensor, int hz, int32_t width, int32_t height, int32_t format);
    ~Arrival();
    Arrival(const Arrival&) = delete;
    Arrival& operator=(const Arrival&) = delete;
    int64_t Delivered() const { return delivered_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> delivered_{0};
    std::thread thread_;
};

}  // namespace control
}  // namespace platform
}  // namespace orbel
