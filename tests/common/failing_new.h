// Replaces the global operator new and delete of a test program so that one
// chosen allocation fails. Include it in exactly one source file of the
// program (each tests/<module>/test_*.cpp is a program of its own).
//
// Allocations through operator new on the calling thread are counted in
// `allocations`; the one numbered `fail_at` (from 0) throws std::bad_alloc and
// sets `failed`. fail_at = -1: none fails.
#pragma once

#include <cstdlib>
#include <new>

namespace {

thread_local long fail_at = -1;
thread_local long allocations = 0;
thread_local bool failed = false;  // the allocation fail_at was reached

}  // namespace

void* operator new(std::size_t size) {
    if (fail_at >= 0 && allocations++ == fail_at) {
        failed = true;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
// Callers of the nothrow forms (std::stable_sort's buffer) cope with a null
// result by design: not counted, never failed.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size ? size : 1);
}
// The replacements pair malloc with free; GCC's check does not see that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
