// The headset's media platform as the bridge sees it: frame source groups,
// their latest sensor frames, software bitmaps and the byte-access chain of a
// bitmap's buffer, and asynchronous actions whose completions run on a pool
// thread. Linux has no such platform; this is a small stand-in of our own
// that offers exactly these operations (tests drive it through control.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace orbel {
namespace platform {

// Result codes of the byte-access chain, in the platform's style: negative
// values are failures.
using HResult = int32_t;
constexpr HResult kOk = 0;
constexpr HResult kFail = static_cast<HResult>(0x80004005u);
constexpr HResult kPointer = static_cast<HResult>(0x80004003u);
constexpr HResult kNoInterface = static_cast<HResult>(0x80004002u);
inline bool Succeeded(HResult hr) { return hr >= 0; }

// Pixel-format codes of a software bitmap (the platform's values).
enum BitmapPixelFormat : int32_t {
    kFormatUnknown = 0,
    kFormatRgba16 = 12,
    kFormatRgba8 = 30,
    kFormatGray16 = 57,
    kFormatGray8 = 62,
    kFormatBgra8 = 87,
    kFormatNv12 = 103,
    kFormatP010 = 104,
    kFormatYuy2 = 107,
};

enum BitmapAlphaMode : int32_t {
    kAlphaPremultiplied = 0,
    kAlphaStraight = 1,
    kAlphaIgnore = 2,
};

// The sensor streams; the values are the bridge's sensor ids.
enum class SensorType : int32_t {
    kPhotoVideo = 0,
    kShortThrowToFDepth = 1,
    kShortThrowToFReflectivity = 2,
    kLongThrowToFDepth = 3,
    kLongThrowToFReflectivity = 4,
    kVisibleLightLeftLeft = 5,
    kVisibleLightLeftFront = 6,
    kVisibleLightRightFront = 7,
    kVisibleLightRightRight = 8,
};
constexpr int kSensorTypeCount = 9;

// Frame source groups: one for the photo-video camera, one for the
// research-mode sensors (ids 1 to 8).
enum class GroupType : int32_t {
    kPhotoVideo = 0,
    kResearchMode = 1,
};

// Sets up the platform's process-wide state. A component that holds
// platform objects in its own process-wide state calls it first, so that the
// platform outlives that state when the library unloads.
void InitPlatform();
// Stops the platform's thread pool: completions not yet run, and any asked
// for later, are dropped. Called before such a component lets go of its
// platform objects at unload.
void ShutdownPlatform();

class SoftwareBitmap;

// Final step of the chain: the bytes and their capacity.
class MemoryBufferByteAccess {
public:
    explicit MemoryBufferByteAccess(std::shared_ptr<SoftwareBitmap> bitmap);
    ~MemoryBufferByteAccess();
    HResult GetBuffer(uint8_t** value, uint32_t* capacity);

private:
    std::shared_ptr<SoftwareBitmap> bitmap_;
};

// The memory-buffer reference opened on a locked buffer.
class MemoryBufferReference {
public:
    explicit MemoryBufferReference(std::shared_ptr<SoftwareBitmap> bitmap);
    ~MemoryBufferReference();
    HResult QueryByteAccess(std::shared_ptr<MemoryBufferByteAccess>* access);

private:
    std::shared_ptr<SoftwareBitmap> bitmap_;
};

// A bitmap's buffer, locked for reading while this object lives.
class BitmapBuffer {
public:
    explicit BitmapBuffer(std::shared_ptr<SoftwareBitmap> bitmap);
    ~BitmapBuffer();
    HResult CreateReference(std::shared_ptr<MemoryBufferReference>* reference);

private:
    std::shared_ptr<SoftwareBitmap> bitmap_;
};

// Pixels with their size and format; the bytes live as long as the bitmap.
class SoftwareBitmap : public std::enable_shared_from_this<SoftwareBitmap> {
public:
    SoftwareBitmap(int32_t width, int32_t height, int32_t format, int32_t alpha,
                   std::vector<uint8_t> bytes);
    ~SoftwareBitmap();
    SoftwareBitmap(const SoftwareBitmap&) = delete;
    SoftwareBitmap& operator=(const SoftwareBitmap&) = delete;

    int32_t PixelWidth() const { return width_; }
    int32_t PixelHeight() const { return height_; }
    int32_t PixelFormat() const { return format_; }
    int32_t AlphaMode() const { return alpha_; }
    HResult LockBufferForRead(std::shared_ptr<BitmapBuffer>* buffer);

private:
    friend class MemoryBufferByteAccess;
    int32_t width_, height_, format_, alpha_;
    std::vector<uint8_t> bytes_;
};

// One frame of one sensor: its timestamp (100-ns ticks since 1601-01-01 UTC)
// and its bitmap.
class SensorFrame {
public:
    SensorFrame(int64_t ticks, std::shared_ptr<SoftwareBitmap> bitmap)
        : ticks_(ticks), bitmap_(std::move(bitmap)) {}
    int64_t Timestamp() const { return ticks_; }
    const std::shared_ptr<SoftwareBitmap>& Bitmap() const { return bitmap_; }

private:
    int64_t ticks_;
    std::shared_ptr<SoftwareBitmap> bitmap_;
};

// An asynchronous action. Its continuation runs on a pool thread, only when
// the action succeeds; one attached after completion still runs (on the pool).
class AsyncAction : public std::enable_shared_from_this<AsyncAction> {
public:
    void OnSuccess(std::function<void()> continuation);
    // Called by the platform (on a pool thread) when the action ends.
    void Finish(bool succeeded);

private:
    std::mutex mutex_;
    bool done_ = false;
    bool succeeded_ = false;
    std::function<void()> continuation_;
};

class MediaFrameSourceGroup : public std::enable_shared_from_this<MediaFrameSourceGroup> {
public:
    static std::shared_ptr<MediaFrameSourceGroup> Create(GroupType type);
    ~MediaFrameSourceGroup();
    MediaFrameSourceGroup(const MediaFrameSourceGroup&) = delete;
    MediaFrameSourceGroup& operator=(const MediaFrameSourceGroup&) = delete;

    GroupType Type() const { return type_; }
    // Enables one sensor of the group; false when the group does not offer it.
    bool EnableSensor(SensorType sensor);
    bool IsEnabled(SensorType sensor) const;
    // Starting opens a reader for every enabled sensor when the action
    // completes; stopping closes them and drops their latest frames.
    std::shared_ptr<AsyncAction> StartAsync();
    std::shared_ptr<AsyncAction> StopAsync();
    // The latest frame of a sensor; null before its first frame or while the
    // group has no reader for it. Safe against the frame-arrival threads.
    std::shared_ptr<SensorFrame> GetLatestSensorFrame(SensorType sensor);

    // Frame arrival: replaces the sensor's latest frame when it has a reader.
    bool Deliver(SensorType sensor, const std::shared_ptr<SensorFrame>& frame);

private:
    explicit MediaFrameSourceGroup(GroupType type) : type_(type) {}
    void SetReaders(bool open);

    const GroupType type_;
    mutable std::mutex mutex_;  // the kit's lock over the slots below
    bool enabled_[kSensorTypeCount] = {};
    bool reading_ = false;
    std::shared_ptr<SensorFrame> latest_[kSensorTypeCount];
};

}  // namespace platform
}  // namespace orbel
