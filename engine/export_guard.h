// What every exported call that reads or changes engine state runs under.
//
// `ExportGuard` takes the registration lock, then the frame lock (the order
// of engine/vob.h), and releases both on every exit, exceptions included.
// A setter or a registration made on a second thread therefore waits for the
// frame in progress instead of racing with it. Both locks are recursive, so
// an export may call the internals of another export that take them again.
//
// `GuardedCall` keeps C++ exceptions from crossing the C boundary: an
// allocation failure (std::bad_alloc, or OpenCV's out-of-memory error)
// becomes -12 (out of memory), anything else `fallback`. `GuardedVoid` is
// the same for the calls that return nothing.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <new>

#include <opencv2/core.hpp>

#include "engine/vob.h"

namespace orbel {

class ExportGuard {
public:
    ExportGuard() {
        pthread_mutex_lock(&reg_mutex);
        pthread_mutex_lock(&proc_mutex);
    }
    ~ExportGuard() {
        pthread_mutex_unlock(&proc_mutex);
        pthread_mutex_unlock(&reg_mutex);
    }
    ExportGuard(const ExportGuard&) = delete;
    ExportGuard& operator=(const ExportGuard&) = delete;
};

// One lock, scoped (for the internals that need only one of the two).
class ScopedLock {
public:
    explicit ScopedLock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~ScopedLock() { pthread_mutex_unlock(m_); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    pthread_mutex_t* m_;
};

constexpr int32_t kExportOutOfMemory = -12;

template <class F>
int32_t GuardedCall(int32_t fallback, F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return kExportOutOfMemory;
    } catch (const cv::Exception& e) {
        return e.code == cv::Error::StsNoMem ? kExportOutOfMemory : fallback;
    } catch (...) {
        return fallback;
    }
}

template <class F>
void GuardedVoid(F&& body) noexcept {
    try {
        body();
    } catch (...) {
        // Nothing to report through a call without a result.
    }
}

}  // namespace orbel
