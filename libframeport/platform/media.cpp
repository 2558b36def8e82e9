/*
 * Simulates the media platform in one process: a pool thread completes asynchronous actions,
 * groups keep one latest frame per sensor, and a shared registry holds the completion mode,
 * injected failures and counters. A frame goes from Inject through Deliver into a group's slot,
 * leaves by GetLatestSensorFrame, and is read through lock, reference, byte access and GetBuffer.
 * A group takes frames of a sensor once EnableSensor and a successful start have both happened, in
 * either order. Tasks and replaced frames are released outside the locks, and the registry should
 * be built before the pool so that it outlives the pool's tasks.
 */
#include "libframeport/platform/media.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>

#include "libframeport/platform/control.h"

namespace orbel {
namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// The platform's thread pool: one thread that runs tasks at their due time.
// Once shut down (at the latest when the library unloads) it drops what has
// not run and what is posted later.
class Pool;
// Lets ShutdownPlatform find an existing pool without calling ThePool, which would start a thread
// just to stop it.
std::atomic<Pool*> live_pool{nullptr};

class Pool {
public:
    Pool() : thread_([this] { Run(); }) { live_pool = this; }
    ~Pool() {
        Shutdown();
        live_pool = nullptr;
    }

    void Shutdown() {
        // Declared outside the locked scope, so the dropped tasks and the groups they capture are
        // destroyed after the join, with the mutex free.
        decltype(tasks_) dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A second call, such as the destructor's after ShutdownPlatform, ends here instead of
            // joining the thread twice.
            if (stop_) return;
            stop_ = true;
            dropped.swap(tasks_);
        }
        wake_.notify_all();
        idle_.notify_all();
        thread_.join();
    }

    void Post(std::function<void()> task, Clock::duration delay = Clock::duration::zero()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The caller is not told that the task was discarded; an action that depended on it
            // stays unfinished.
            if (stop_) return;
            tasks_.emplace(std::make_pair(Clock::now() + delay, sequence_++), std::move(task));
        }
        wake_.notify_all();
    }

    // Delayed tasks count as work because they sit in the map until due, and running_ covers the
    // one already taken out. A pool task must not call this, as it would wait for itself.
    void WaitIdle() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return stop_ || (tasks_.empty() && !running_); });
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stop_) return;
            if (tasks_.empty()) {
                idle_.notify_all();
                wake_.wait(lock);
                continue;
            }
            auto first = tasks_.begin();
            if (first->first.first > Clock::now()) {
                // Post can wake this wait early, and the loop then looks at the first entry again.
                // With one task due in 50 ms and another posted without delay, the second runs
                // first.
                wake_.wait_until(lock, first->first.first);
                continue;
            }
            std::function<void()> task = std::move(first->second);
            tasks_.erase(first);
            running_ = true;
            // The task runs unlocked because it may call Post itself, for example when a
            // continuation starts another action.
            lock.unlock();
            task();
            task = nullptr;  // its captures die outside the lock as well
            lock.lock();
            running_ = false;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    // Keyed by due time, then by order of posting.
    std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> tasks_;
    uint64_t sequence_ = 0;
    bool running_ = false;
    bool stop_ = false;
    // Declared last: the thread enters Run at once and needs the mutex, conditions, map and flags
    // above already built.
    std::thread thread_;
};

Pool& ThePool() {
    static Pool pool;
    return pool;
}

// What the test control sets and counts.
struct Registry {
    // Members die in reverse order of declaration, so without these explicit clears the counters
    // would end before the groups held by pending.
    ~Registry() {
        // What these hold counts itself out here, while the counters live.
        pending.clear();
        groups.clear();
        newest.reset();
    }

    std::mutex mutex;
    control::Completion completion = control::Completion::kImmediate;
    Clock::duration delay{};
    // Indexed by control::Step; the zero-initialised value is kOk, meaning no failure is injected.
    HResult failures[control::kStepCount] = {};
    std::vector<std::function<void(bool)>> pending;  // manual completions
    // Weak references, so being listed for injection does not keep a group alive.
    std::vector<std::weak_ptr<MediaFrameSourceGroup>> groups;
    std::weak_ptr<MediaFrameSourceGroup> newest;

    std::atomic<int64_t> groups_created{0}, groups_alive{0}, starts{0}, stops{0};
    std::atomic<int64_t> bitmaps{0}, buffers{0}, references{0}, accesses{0};
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

HResult InjectedFailure(control::Step step) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.failures[static_cast<int>(step)];
}

// Runs `finish(succeeded)` as the platform would complete an action.
void Complete(std::function<void(bool)> finish) {
    Registry& r = TheRegistry();
    std::unique_lock<std::mutex> lock(r.mutex);
    // The mode is read when the action is requested; a later SetCompletion does not change actions
    // already queued or pending.
    switch (r.completion) {
    case control::Completion::kImmediate:
        // Unlocked before posting, so the registry's mutex is not held while the pool's is taken.
        lock.unlock();
        ThePool().Post([finish] { finish(true); });
        break;
    case control::Completion::kDelayed: {
        Clock::duration delay = r.delay;
        lock.unlock();
        ThePool().Post([finish] { finish(true); }, delay);
        break;
    }
    case control::Completion::kManual:
        r.pending.push_back(std::move(finish));
        break;
    case control::Completion::kFailing:
        lock.unlock();
        ThePool().Post([finish] { finish(false); });
        break;
    }
}

}  // namespace

// Building the registry is enough: function-local statics are destroyed in reverse order of
// construction, so it outlives statics completed later. The pool thread is not started here.
void InitPlatform() { TheRegistry(); }

void ShutdownPlatform() {
    if (Pool* pool = live_pool.load()) pool->Shutdown();  // none started, nothing to stop
}

// ---- the byte-access chain ----

SoftwareBitmap::SoftwareBitmap(int32_t width, int32_t height, int32_t format, int32_t alpha,
                               std::vector<uint8_t> bytes)
    : width_(width), height_(height), format_(format), alpha_(alpha), bytes_(std::move(bytes)) {
    ++TheRegistry().bitmaps;
}

SoftwareBitmap::~SoftwareBitmap() { --TheRegistry().bitmaps; }

// First step of the chain. The bitmap must be owned by a shared_ptr, since shared_from_this hands
// a share to the buffer. The output is cleared first, so a failed step leaves null and not a stale
// object.
HResult SoftwareBitmap::LockBufferForRead(std::shared_ptr<BitmapBuffer>* buffer) {
    if (!buffer) return kPointer;
    buffer->reset();
    HResult hr = InjectedFailure(control::Step::kLockBuffer);
    // Only negative codes count as failure; an injected positive value passes and the step still
    // answers kOk.
    if (!Succeeded(hr)) return hr;
    *buffer = std::make_shared<BitmapBuffer>(shared_from_this());
    return kOk;
}

BitmapBuffer::BitmapBuffer(std::shared_ptr<SoftwareBitmap> bitmap) : bitmap_(std::move(bitmap)) {
    ++TheRegistry().buffers;
}

BitmapBuffer::~BitmapBuffer() { --TheRegistry().buffers; }

// The reference gets its own share of the bitmap, so it stays usable after the buffer object is
// gone. QueryByteAccess does the same for the next step.
HResult BitmapBuffer::CreateReference(std::shared_ptr<MemoryBufferReference>* reference) {
    if (!reference) return kPointer;
    reference->reset();
    HResult hr = InjectedFailure(control::Step::kCreateReference);
    if (!Succeeded(hr)) return hr;
    *reference = std::make_shared<MemoryBufferReference>(bitmap_);
    return kOk;
}

MemoryBufferReference::MemoryBufferReference(std::shared_ptr<SoftwareBitmap> bitmap)
    : bitmap_(std::move(bitmap)) {
    ++TheRegistry().references;
}

MemoryBufferReference::~MemoryBufferReference() { --TheRegistry().references; }

HResult MemoryBufferReference::QueryByteAccess(std::shared_ptr<MemoryBufferByteAccess>* access) {
    if (!access) return kPointer;
    access->reset();
    HResult hr = InjectedFailure(control::Step::kQueryByteAccess);
    if (!Succeeded(hr)) return hr;
    *access = std::make_shared<MemoryBufferByteAccess>(bitmap_);
    return kOk;
}

MemoryBufferByteAccess::MemoryBufferByteAccess(std::shared_ptr<SoftwareBitmap> bitmap)
    : bitmap_(std::move(bitmap)) {
    ++TheRegistry().accesses;
}

MemoryBufferByteAccess::~MemoryBufferByteAccess() { --TheRegistry().accesses; }

// Lends a pointer into the bitmap's own storage, not a copy. It stays valid while this object, or
// another owner, keeps the bitmap alive.
HResult MemoryBufferByteAccess::GetBuffer(uint8_t** value, uint32_t* capacity) {
    // If either pointer is null, neither output is written; beyond this check a failure leaves
    // null and 0.
    if (!value || !capacity) return kPointer;
    *value = nullptr;
    *capacity = 0;
    HResult hr = InjectedFailure(control::Step::kGetBuffer);
    if (!Succeeded(hr)) return hr;
    *value = bitmap_->bytes_.data();
    *capacity = static_cast<uint32_t>(bitmap_->bytes_.size());
    return kOk;
}

// ---- asynchronous actions ----

void AsyncAction::OnSuccess(std::function<void()> continuation) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_) {
        // There is one slot, so attaching again before completion replaces the earlier
        // continuation.
        continuation_ = std::move(continuation);
        return;
    }
    bool succeeded = succeeded_;
    lock.unlock();
    // Posted, not called directly, so the continuation does not run inside the caller's own
    // OnSuccess. After a failed action it is discarded.
    if (succeeded) ThePool().Post(std::move(continuation));
}

void AsyncAction::Finish(bool succeeded) {
    std::function<void()> continuation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        succeeded_ = succeeded;
        // Taken out under the lock but run outside it, so the continuation may use this action
        // again without deadlock. Emptying the slot also breaks a cycle if the continuation
        // captured the action, even on failure.
        continuation.swap(continuation_);
    }
    if (succeeded && continuation) continuation();
}

// ---- frame source groups ----

std::shared_ptr<MediaFrameSourceGroup> MediaFrameSourceGroup::Create(GroupType type) {
    // The constructor is private, which make_shared cannot reach, hence the plain new.
    std::shared_ptr<MediaFrameSourceGroup> group(new MediaFrameSourceGroup(type));
    Registry& r = TheRegistry();
    ++r.groups_created;
    ++r.groups_alive;
    std::lock_guard<std::mutex> lock(r.mutex);
    r.groups.erase(std::remove_if(r.groups.begin(), r.groups.end(),
                                  [](const std::weak_ptr<MediaFrameSourceGroup>& g) { return g.expired(); }),
                   r.groups.end());
    r.groups.push_back(group);
    r.newest = group;
    return group;
}

MediaFrameSourceGroup::~MediaFrameSourceGroup() { --TheRegistry().groups_alive; }

bool MediaFrameSourceGroup::EnableSensor(SensorType sensor) {
    int s = static_cast<int>(sensor);
    if (s < 0 || s >= kSensorTypeCount) return false;
    bool photo_video = sensor == SensorType::kPhotoVideo;
    // The sensor and the group must be of the same kind: sensor 3 on a photo-video group compares
    // false with true and is refused.
    if (photo_video != (type_ == GroupType::kPhotoVideo)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_[s] = true;
    return true;
}

bool MediaFrameSourceGroup::IsEnabled(SensorType sensor) const {
    int s = static_cast<int>(sensor);
    if (s < 0 || s >= kSensorTypeCount) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_[s];
}

void MediaFrameSourceGroup::SetReaders(bool open) {
    // Declared before the lock so that it is destroyed after the unlock; the frames, and any
    // bitmaps that die with them, are freed without blocking readers.
    std::shared_ptr<SensorFrame> dropped[kSensorTypeCount];
    std::lock_guard<std::mutex> lock(mutex_);
    reading_ = open;
    if (!open) {
        for (int s = 0; s < kSensorTypeCount; ++s) dropped[s].swap(latest_[s]);
    }
}

std::shared_ptr<AsyncAction> MediaFrameSourceGroup::StartAsync() {
    ++TheRegistry().starts;
    auto action = std::make_shared<AsyncAction>();
    auto self = shared_from_this();
    // Capturing self keeps the group alive until completion. Readers open before Finish, so a
    // continuation already finds them open; a failed start leaves the state as it was.
    Complete([self, action](bool succeeded) {
        if (succeeded) self->SetReaders(true);
        action->Finish(succeeded);
    });
    return action;
}

std::shared_ptr<AsyncAction> MediaFrameSourceGroup::StopAsync() {
    ++TheRegistry().stops;
    auto action = std::make_shared<AsyncAction>();
    auto self = shared_from_this();
    // A failed stop leaves the readers open and the latest frames in place.
    Complete([self, action](bool succeeded) {
        if (succeeded) self->SetReaders(false);
        action->Finish(succeeded);
    });
    return action;
}

// Returns a share of the frame, so the caller can keep reading it after Deliver replaces it. The
// slot is not emptied: calling again before the next arrival gives the same frame.
std::shared_ptr<SensorFrame> MediaFrameSourceGroup::GetLatestSensorFrame(SensorType sensor) {
    int s = static_cast<int>(sensor);
    if (s < 0 || s >= kSensorTypeCount) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reading_ || !enabled_[s]) return nullptr;
    return latest_[s];
}

bool MediaFrameSourceGroup::Deliver(SensorType sensor, const std::shared_ptr<SensorFrame>& frame) {
    int s = static_cast<int>(sensor);
    if (s < 0 || s >= kSensorTypeCount) return false;
    std::shared_ptr<SensorFrame> previous = frame;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reading_ || !enabled_[s]) return false;
    latest_[s].swap(previous);  // the previous frame dies after the unlock
    return true;
}

// ---- test control ----

namespace control {

void SetCompletion(Completion mode, std::chrono::milliseconds delay) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.completion = mode;
    r.delay = delay;
}

// The actions are only queued on return; call WaitIdle to be sure they have finished.
int CompletePending(bool succeeded) {
    std::vector<std::function<void(bool)>> pending;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        pending.swap(r.pending);
    }
    for (auto& finish : pending) ThePool().Post([finish, succeeded] { finish(succeeded); });
    return static_cast<int>(pending.size());
}

void WaitIdle() { ThePool().WaitIdle(); }

void FailStep(Step step, HResult result) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.failures[static_cast<int>(step)] = result;
}

// The counters are read one after another without a lock, so call this when the platform is idle
// if they must agree with each other.
Counters Get() {
    Registry& r = TheRegistry();
    Counters c;
    c.groups_created = r.groups_created;
    c.groups_alive = r.groups_alive;
    c.starts = r.starts;
    c.stops = r.stops;
    c.bitmaps_alive = r.bitmaps;
    c.buffers_alive = r.buffers;
    c.references_alive = r.references;
    c.accesses_alive = r.accesses;
    return c;
}

std::shared_ptr<MediaFrameSourceGroup> NewestGroup() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.newest.lock();
}

int Inject(SensorType sensor, int64_t ticks, int32_t width, int32_t height, int32_t format,
           int32_t alpha, std::vector<uint8_t> bytes) {
    auto frame = std::make_shared<SensorFrame>(
        ticks, std::make_shared<SoftwareBitmap>(width, height, format, alpha, std::move(bytes)));
    // Strong references are collected under the registry's lock and used after it, so no group's
    // mutex is taken inside it and no group dies during delivery.
    std::vector<std::shared_ptr<MediaFrameSourceGroup>> groups;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto& g : r.groups)
            if (auto live = g.lock()) groups.push_back(std::move(live));
    }
    int taken = 0;
    for (auto& g : groups) taken += g->Deliver(sensor, frame) ? 1 : 0;
    return taken;
}

void Reset() {
    Registry& r = TheRegistry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.completion = Completion::kImmediate;
        r.delay = {};
        for (HResult& f : r.failures) f = kOk;
    }
    // Comes after the mode is back to immediate, so new requests no longer join the pending list.
    // Ending the waiting actions as failed keeps their continuations from running.
    CompletePending(false);
    WaitIdle();
}

namespace {
// Bytes for a tightly packed frame, without row padding. A 640 x 480 Nv12 frame has 307200 pixels
// and takes 460800 bytes; formats not listed count as 4 bytes a pixel.
size_t FrameBytes(int32_t format, int32_t width, int32_t height) {
    size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    switch (format) {
    case kFormatGray8: return pixels;
    case kFormatGray16: return pixels * 2;
    case kFormatNv12: return pixels * 3 / 2;
    case kFormatYuy2: return pixels * 2;
    case kFormatP010: return pixels * 3;
    case kFormatRgba16: return pixels * 8;
    default: return pixels * 4;
    }
}
}  // namespace

Arrival::Arrival(SensorType sensor, int hz, int32_t width, int32_t height, int32_t format) {
    // A rate of 0 or less is treated as 1, which avoids dividing by zero. At 30 Hz the period is
    // 333333 ticks, the fraction being cut off.
    const int64_t period_ticks = 10000000 / std::max(hz, 1);
    const auto period = std::chrono::nanoseconds(1000000000 / std::max(hz, 1));
    thread_ = std::thread([this, sensor, period_ticks, period, width, height, format] {
        const int64_t first_ticks = 131800000000000000;
        auto due = Clock::now();
        for (int64_t n = 1; !stop_.load(); ++n) {
            // Advancing a fixed schedule, not sleeping for a period, keeps the time spent
            // injecting from adding up as drift.
            due += period;
            std::this_thread::sleep_until(due);
            // The fill value is the low byte of the frame number, so frame 255 holds 255, frame
            // 256 holds 0 and frame 257 holds 1.
            std::vector<uint8_t> bytes(FrameBytes(format, width, height), static_cast<uint8_t>(n));
            Inject(sensor, first_ticks + n * period_ticks, width, height, format, kAlphaIgnore,
                   std::move(bytes));
            // Counts injected frames, whether or not a group took them.
            ++delivered_;
        }
    });
}

// The flag is tested once per round, so this can block for up to about a period while one last
// frame is still injected.
Arrival::~Arrival() {
    stop_ = true;
    thread_.join();
}

}  // namespace control
}  // namespace platform
}  // namespace orbel
