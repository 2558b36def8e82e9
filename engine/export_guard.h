// What every exported call that reads or changes engine state runs under.
//
// `ExportGuard` takes the registration lock, then the frame lock (the order
// of engine/vob.h), and releases both on every exit, so a setter or a
// registration made on a second thread waits for the frame in progress
// instead of racing with it.
//
// `GuardedCall` keeps C++ exceptions from crossing the C boundary: an
// allocation failure becomes -12 (out of memory), anything else `fallback`.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <new>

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

constexpr int32_t kExportOutOfMemory = -12;

template <class F>
int32_t GuardedCall(int32_t fallback, F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return kExportOutOfMemory;
    } catch (...) {
        return fallback;
    }
}

}  // namespace orbel
