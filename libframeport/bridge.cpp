// The bridge's state and its six exports over the media platform.
#include "libframeport/bridge.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "libframeport/names.h"
#include "libframeport/platform/media.h"
#include "libframeport/platform/trace.h"
#include "libframeport/vantsensors.h"

namespace orbel {
namespace frameport {
namespace {

using platform::BitmapBuffer;
using platform::HResult;
using platform::MediaFrameSourceGroup;
using platform::MemoryBufferByteAccess;
using platform::MemoryBufferReference;
using platform::SensorFrame;
using platform::SensorType;
using platform::Trace;

// The bytes handed to the host with everything that keeps them alive and
// describes them. Width, height and format are taken from the same bitmap
// as the bytes, so the getters never pair one frame's size with another's
// bytes.
struct ExposedFrame {
    std::shared_ptr<SensorFrame> frame;
    std::shared_ptr<BitmapBuffer> buffer;  // locked for reading
    std::shared_ptr<MemoryBufferReference> reference;
    std::shared_ptr<MemoryBufferByteAccess> access;
    uint8_t* bytes = nullptr;
    uint32_t count = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t format = 0;
    int32_t alpha = 0;
    int64_t ticks = 0;
};

struct Bridge {
    Bridge() { platform::InitPlatform(); }
    // At unload: no completion runs any more, and the frames, the exposed
    // bytes and the group are let go (the group is not stopped first).
    ~Bridge() {
        platform::ShutdownPlatform();
        std::lock_guard<std::mutex> frame_lock(lock);
        std::lock_guard<std::mutex> control_lock(control);
        exposed = ExposedFrame();
        current.reset();
        group.reset();
    }

    // Guards the current frame, the exposed frame and the last timestamp;
    // the poll and the two getters hold it for their whole run.
    std::mutex lock;
    std::shared_ptr<SensorFrame> current;
    ExposedFrame exposed;
    int64_t last_ticks = 0;
    int32_t sensor_id = 0;

    std::atomic<bool> initialized{false};
    std::atomic<bool> started{false};

    // Guards the group and its generation. A completion writes the started
    // flag only while its group is still the bridge's group, so that a
    // replaced group's late start or stop cannot speak for the new one.
    std::mutex control;
    std::shared_ptr<MediaFrameSourceGroup> group;
    uint64_t generation = 0;
};

Bridge& TheBridge() {
    static Bridge bridge;
    return bridge;
}

// The continuation of a start or stop: sets the started flag to `value`
// when the action's group is still current.
void OnCompleted(const std::shared_ptr<platform::AsyncAction>& action, uint64_t generation,
                 bool value) {
    action->OnSuccess([generation, value] {
        Bridge& b = TheBridge();
        std::lock_guard<std::mutex> lock(b.control);
        if (b.generation == generation) b.started.exchange(value);
    });
}

#define FRAMEPORT_CHECK(call)                                                                   \
    do {                                                                                        \
        HResult hr_ = (call);                                                                   \
        if (!platform::Succeeded(hr_)) {                                                        \
            Trace(L"ERROR: %S:%i: ASSERT_SUCCEEDED(%S) check failed with HRESULT 0x%08x",      \
                  "libframeport", __LINE__, #call, static_cast<unsigned>(hr_));                \
            return false;                                                                       \
        }                                                                                       \
    } while (0)

// Locks the frame's bitmap buffer for reading and walks the byte-access
// chain, all into `out`; on failure `out` holds nothing the caller keeps.
bool AcquireFrameBytes(const std::shared_ptr<SensorFrame>& frame, ExposedFrame* out) {
    const std::shared_ptr<platform::SoftwareBitmap>& bitmap = frame->Bitmap();
    if (!bitmap) {
        Trace(L"ERROR: %S:%i: ASSERT_SUCCEEDED(%S) check failed with HRESULT 0x%08x",
              "libframeport", __LINE__, "frame->Bitmap()", static_cast<unsigned>(platform::kPointer));
        return false;
    }
    FRAMEPORT_CHECK(bitmap->LockBufferForRead(&out->buffer));
    FRAMEPORT_CHECK(out->buffer->CreateReference(&out->reference));
    FRAMEPORT_CHECK(out->reference->QueryByteAccess(&out->access));
    FRAMEPORT_CHECK(out->access->GetBuffer(&out->bytes, &out->count));
    out->frame = frame;
    out->width = bitmap->PixelWidth();
    out->height = bitmap->PixelHeight();
    out->format = bitmap->PixelFormat();
    out->alpha = bitmap->AlphaMode();
    out->ticks = frame->Timestamp();
    return true;
}

int32_t Init(int32_t sensor_id) {
    Trace(L"sensorId: %d is type: %s\n", sensor_id, SensorShortName(sensor_id));
    if (sensor_id < kFirstSensorId || sensor_id > kLastSensorId) {
        Trace(L"sensorId: %d out of range [ %d - %d ]\n", sensor_id, kFirstSensorId, kLastSensorId);
        return 1;
    }
    Trace(L"sensorId check passed!\n");

    SensorType sensor = static_cast<SensorType>(sensor_id);
    auto group = MediaFrameSourceGroup::Create(sensor == SensorType::kPhotoVideo
                                                   ? platform::GroupType::kPhotoVideo
                                                   : platform::GroupType::kResearchMode);
    if (!group->EnableSensor(sensor)) return 1;

    Bridge& b = TheBridge();
    std::shared_ptr<MediaFrameSourceGroup> previous;
    {
        std::lock_guard<std::mutex> frame_lock(b.lock);
        std::lock_guard<std::mutex> lock(b.control);
        previous.swap(b.group);
        b.group = group;
        ++b.generation;
        b.sensor_id = sensor_id;
        // A running group is stopped rather than left running unowned, and
        // the new group starts out not started.
        if (b.started.exchange(false) && previous) previous->StopAsync();
    }
    Trace(L"sensorId %d is enabled\n", sensor_id);
    b.initialized.exchange(true);
    return 0;
}

int32_t Start() {
    Bridge& b = TheBridge();
    if (!b.initialized.load()) {
        Trace(L"Not yet initialized...");
        return 1;
    }
    if (b.started.load()) {
        Trace(L"Already started...");
        return 0;
    }
    std::lock_guard<std::mutex> lock(b.control);
    if (!b.group) return 1;
    OnCompleted(b.group->StartAsync(), b.generation, true);
    return 0;
}

int32_t Stop() {
    Bridge& b = TheBridge();
    if (!b.started.load()) return 1;
    std::lock_guard<std::mutex> lock(b.control);
    if (!b.group) return 1;
    OnCompleted(b.group->StopAsync(), b.generation, false);
    return 0;
}

int32_t IsUpdatedFrame() {
    Bridge& b = TheBridge();
    std::lock_guard<std::mutex> lock(b.lock);
    if (!b.started.load()) {
        Trace(L"Not playing or no buffer allocated?");
        return 1;
    }
    std::shared_ptr<MediaFrameSourceGroup> group;
    {
        std::lock_guard<std::mutex> control(b.control);
        group = b.group;
    }
    b.current = group ? group->GetLatestSensorFrame(static_cast<SensorType>(b.sensor_id)) : nullptr;
    if (!b.current) {
        b.exposed = ExposedFrame();
        Trace(L"No camera frames received yet");
        return 1;
    }
    if (b.current->Timestamp() == b.last_ticks) {
        Trace(L"No new camera frame received");
        if (!b.exposed.bytes) Trace(L"No camera frames received still");
        return 1;
    }
    Trace(L"New camera frame received");
    // The new bytes are in hand before the old ones are let go; a failure
    // exposes nothing and keeps the last timestamp, so the next poll tries
    // this frame again.
    ExposedFrame next;
    if (!AcquireFrameBytes(b.current, &next)) {
        b.exposed = ExposedFrame();
        return 1;
    }
    b.last_ticks = next.ticks;
    b.exposed = std::move(next);
    return 0;
}

int32_t GetFrameSize(int32_t* width, int32_t* height) {
    Bridge& b = TheBridge();
    std::lock_guard<std::mutex> lock(b.lock);
    const ExposedFrame& e = b.exposed;
    if (!e.bytes || e.count == 0) {  // as the byte array: no bytes, no frame
        if (width) *width = 0;
        if (height) *height = 0;
        return 1;
    }
    if (width) *width = e.width;
    if (height) *height = e.height;
    Trace(L"Frame out               has: [%d x %d]", e.width, e.height);
    Trace(L"Frame has BitmapPixelFormat: %d", e.format);
    Trace(L"Frame has   BitmapAlphaMode: %d", e.alpha);
    return 0;
}

uint8_t* GetFrameByteArray(int32_t* width, int32_t* height, int32_t* byte_count,
                           int32_t* pixel_format, int64_t* timestamp) {
    Bridge& b = TheBridge();
    std::lock_guard<std::mutex> lock(b.lock);
    const ExposedFrame& e = b.exposed;
    const bool exposed = e.bytes && e.count > 0;
    const int32_t w = exposed ? e.width : 0;
    const int32_t h = exposed ? e.height : 0;
    const int32_t count = exposed ? static_cast<int32_t>(e.count) : 0;
    const int32_t format = exposed ? e.format : 0;
    const int64_t stamp = exposed ? TicksToUnixMicroseconds(e.ticks) : 0;
    if (width) *width = w;
    if (height) *height = h;
    if (byte_count) *byte_count = count;
    if (pixel_format) *pixel_format = format;
    if (timestamp) *timestamp = stamp;
    Trace(L"Frame out         has: [%d x %d]", w, h);
    Trace(L"Frame buffer size  is: %I32d", count);
    Trace(L"Frame has pixelFormat: %s", PixelFormatName(format));
    Trace(L"DateTime in epoch    : %I64d", kEpochOffsetMicroseconds);
    Trace(L"Frame has   timestamp: %I64d", stamp);
    return exposed ? e.bytes : nullptr;
}

}  // namespace

int64_t TicksToUnixMicroseconds(int64_t ticks) { return ticks / 10 - kEpochOffsetMicroseconds; }

void ResetBridge() {
    Bridge& b = TheBridge();
    std::lock_guard<std::mutex> frame_lock(b.lock);
    std::lock_guard<std::mutex> lock(b.control);
    b.exposed = ExposedFrame();
    b.current.reset();
    b.last_ticks = 0;
    b.sensor_id = 0;
    b.group.reset();
    ++b.generation;
    b.initialized.exchange(false);
    b.started.exchange(false);
}

}  // namespace frameport
}  // namespace orbel

// The exports keep every exception (an allocation failure) inside.
extern "C" {

int32_t vantsensors_init(int32_t sensor_id) {
    try {
        return orbel::frameport::Init(sensor_id);
    } catch (...) {
        return 1;
    }
}

int32_t vantsensors_start(void) {
    try {
        return orbel::frameport::Start();
    } catch (...) {
        return 1;
    }
}

int32_t vantsensors_stop(void) {
    try {
        return orbel::frameport::Stop();
    } catch (...) {
        return 1;
    }
}

int32_t vantsensors_is_updated_frame(void) {
    try {
        return orbel::frameport::IsUpdatedFrame();
    } catch (...) {
        return 1;
    }
}

int32_t vantsensors_get_frame_size(int32_t* width, int32_t* height) {
    try {
        return orbel::frameport::GetFrameSize(width, height);
    } catch (...) {
        return 1;
    }
}

uint8_t* vantsensors_get_frame_byteArray(int32_t* width, int32_t* height, int32_t* byte_count,
                                         int32_t* pixel_format, int64_t* timestamp) {
    try {
        return orbel::frameport::GetFrameByteArray(width, height, byte_count, pixel_format,
                                                   timestamp);
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"
