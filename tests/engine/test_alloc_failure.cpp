// Allocation failures inside a frame stay inside the C boundary: a failure
// in the merges (std::vector growth on the calling thread), in a job's hit
// buffer, in a worker's scan or anywhere in a worker's job makes
// orbel_detect return -12 with
// an empty list and every lock released, the next frame works, and (under
// AddressSanitizer) nothing leaks.
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/hits_to_items.h"
#include "engine/orbel.h"
#include "engine/vob.h"
#include "engine/worker_pool.h"

#include "tests/common/failing_new.h"

namespace {

using namespace orbel;

class AllocationFailure : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(orbel_init(), 0);
        for (int pose : {10, 13}) ASSERT_EQ(orbel_register(pose, ORI_0 | ORI_0_MIRRORED, 1), 0);
        // Small windows too, so that the scan has raw hits to merge.
        ASSERT_EQ(orbel_set_search_size_factor(0.1f), 0);
        grey_.create(240, 320, CV_8UC1);
        cv::RNG rng(7);
        rng.fill(grey_, cv::RNG::UNIFORM, 0, 255);
        cv::GaussianBlur(grey_, grey_, cv::Size(0, 0), 1.5);
    }
    void TearDown() override {
        fail_at = -1;
        SetJobRunnerForTesting(nullptr);
        FailJobHitBuffersForTesting(0);
        orbel_unload();
    }
    int32_t Frame() {
        FrameInput frame;
        std::memset(&frame, 0, sizeof(frame));
        frame.timestamp = (time_ += 33333);
        frame.width = static_cast<uint16_t>(grey_.cols);
        frame.height = static_cast<uint16_t>(grey_.rows);
        frame.pixels = grey_.data;
        std::memset(&list_, 0xab, sizeof(list_));
        const int32_t rc = orbel_detect(&frame, &list_);
        return rc;
    }
    void ExpectFailedFrameThenRecovery(const char* what) {
        EXPECT_EQ(list_.count, 0u) << what;
        EXPECT_EQ(list_.events, nullptr) << what;
        // Both locks are free again.
        ASSERT_EQ(pthread_mutex_trylock(&reg_mutex), 0) << what;
        pthread_mutex_unlock(&reg_mutex);
        ASSERT_EQ(pthread_mutex_trylock(&proc_mutex), 0) << what;
        pthread_mutex_unlock(&proc_mutex);
        EXPECT_EQ(Frame(), global_vob->slot_count) << what << ": the next frame";
        orbel_free_events(&list_);
    }
    cv::Mat grey_;
    EventList list_;
    uint64_t time_ = 1000000;
};

TEST_F(AllocationFailure, InTheMergesEveryAllocationFailsCleanly) {
    fail_at = -1;
    allocations = 0;
    ASSERT_GT(Frame(), 0);
    orbel_free_events(&list_);
    ASSERT_GT(Frame(), 0);
    orbel_free_events(&list_);
    // The allocations one frame makes on the calling thread.
    allocations = 0;
    fail_at = 1L << 40;
    ASSERT_GT(Frame(), 0);
    orbel_free_events(&list_);
    const long made = allocations;
    ASSERT_GT(made, 0) << "the frame allocates nothing through new: nothing to fail";
    // Each of them fails in turn (at most 24 of them, spread over the frame:
    // a frame takes a second or so under AddressSanitizer).
    // Later frames need not allocate as often (their items differ): a frame
    // that never reaches the failing allocation simply succeeds.
    const long stride = made > 24 ? made / 24 : 1;
    int reached = 0;
    for (long k = 0; k < made; k += stride) {
        allocations = 0;
        failed = false;
        fail_at = k;
        const int32_t rc = Frame();
        fail_at = -1;
        if (!failed) {
            EXPECT_GT(rc, 0) << "allocation " << k << " of " << made << " not reached";
            orbel_free_events(&list_);
            continue;
        }
        ++reached;
        EXPECT_EQ(rc, -12) << "allocation " << k << " of " << made;
        ExpectFailedFrameThenRecovery("merges");
    }
    EXPECT_GE(reached, 12) << "too few of the frame's allocations failed";
}

TEST_F(AllocationFailure, InAJobsHitBuffer) {
    ASSERT_GT(Frame(), 0);
    orbel_free_events(&list_);
    FailJobHitBuffersForTesting(1);
    EXPECT_EQ(Frame(), -12);
    FailJobHitBuffersForTesting(0);
    ExpectFailedFrameThenRecovery("hit buffer");
}

int32_t ThrowingRunner(WorkerData*) {
    throw std::bad_alloc();
}

TEST_F(AllocationFailure, InAWorkersJob) {
    SetJobRunnerForTesting(ThrowingRunner);
    EXPECT_EQ(Frame(), -12);
    SetJobRunnerForTesting(nullptr);
    ExpectFailedFrameThenRecovery("worker");
}

// The real job on the worker, run twice: once to size the worker's integral
// buffer for it (OpenCV's matrix allocator loses its block when its
// bookkeeping allocation fails), then with this worker's first allocation
// from operator new failing, which falls inside the scan (the evaluator's
// clone).
std::atomic<int> failed_scans{0};
int32_t ScanFailingRunner(WorkerData* self) {
    SingleResVobDetect(self);
    allocations = 0;
    failed = false;
    fail_at = 0;
    const int32_t rc = SingleResVobDetect(self);
    if (failed) failed_scans.fetch_add(1);
    fail_at = -1;
    return rc;
}

TEST_F(AllocationFailure, InAWorkersScan) {
    ASSERT_GT(Frame(), 0);
    orbel_free_events(&list_);
    failed_scans = 0;
    SetJobRunnerForTesting(ScanFailingRunner);
    EXPECT_EQ(Frame(), -12);
    SetJobRunnerForTesting(nullptr);
    EXPECT_GT(failed_scans.load(), 0) << "no scan reached the failing allocation";
    ExpectFailedFrameThenRecovery("scan");
}

}  // namespace
