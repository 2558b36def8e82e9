// A reset waits for a frame or a registration in progress: it takes the
// registration lock and then the frame lock.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine/orbel.h"
#include "engine/vob.h"

namespace {

using namespace orbel;

void ResetWaitsFor(pthread_mutex_t* held) {
    ASSERT_EQ(orbel_init(), 0);
    global_vob->scale_step = 1.7;
    pthread_mutex_lock(held);  // a frame (or a registration) in progress
    std::atomic<bool> done{false};
    std::thread reset([&] {
        orbel_init();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    EXPECT_DOUBLE_EQ(global_vob->scale_step, 1.7);  // nothing cleared yet
    pthread_mutex_unlock(held);
    reset.join();
    EXPECT_TRUE(done.load());
    EXPECT_DOUBLE_EQ(global_vob->scale_step, 1.2);
    EXPECT_EQ(orbel_unload(), 0);
}

TEST(LifecycleLocks, ResetWaitsForTheFrameLock) {
    ResetWaitsFor(&proc_mutex);
}

TEST(LifecycleLocks, ResetWaitsForTheRegistrationLock) {
    ResetWaitsFor(&reg_mutex);
}

}  // namespace
