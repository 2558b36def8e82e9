// The worker pool: batches of plain tasks complete exactly once each, a
// failing task poisons the pool with a thread failure that every call then
// reports, and start and stop keep their counts.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "planar/pool.h"
#include "toolkit/base/error.h"

using namespace orbel;

namespace {

struct Counter {
    int value = 0;  // written by exactly one worker per batch
    int fail = 0;   // return this instead of counting
};

int32_t Count(void* arg) {
    Counter* c = static_cast<Counter*>(arg);
    if (c->fail) return c->fail;
    ++c->value;
    return 0;
}

int32_t Post(Counter* c) {
    WorkerSlot* s = nullptr;
    const int32_t rc = Brenn_WaitJob(&s);
    if (rc != 0) return rc;
    s->job = JOB_CALL;
    s->call = Count;
    s->call_arg = c;
    Brenn_LaunchJob(s);
    return 0;
}

}  // namespace

TEST(PanelPool, BatchesCompleteExactlyOnce) {
    ASSERT_EQ(Brenn_SetupThreads(4), 0);
    std::vector<Counter> jobs(40);
    uint64_t state = 12345;
    int bad = 0;
    for (int batch = 0; batch < 10000; ++batch) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const int n = 1 + static_cast<int>((state >> 33) % 40);
        for (int i = 0; i < n; ++i) jobs[i].value = 0;
        for (int i = 0; i < n; ++i) ASSERT_EQ(Post(&jobs[i]), 0);
        ASSERT_EQ(Brenn_WaitThreads(), 0);
        // The wait is the batch's end: every counter reads exactly 1.
        for (int i = 0; i < n; ++i) bad += jobs[i].value != 1;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(Brenn_DestroyThreads(), 0);
}

TEST(PanelPool, FailingJobPoisonsThePool) {
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        ASSERT_EQ(Brenn_SetupThreads(workers), 0);
        std::vector<Counter> jobs(12);
        jobs[5].fail = -12;
        int32_t rc = 0;
        for (int i = 0; i < 12 && rc == 0; ++i) rc = Post(&jobs[i]);
        const int32_t wait = Brenn_WaitThreads();
        // Either a later hand-out or the wait sees the failure.
        EXPECT_EQ(rc != 0 ? rc : wait, MORVA_THREAD_FAILURE);
        EXPECT_EQ(Brenn_WaitThreads(), MORVA_THREAD_FAILURE);
        WorkerSlot* s = nullptr;
        EXPECT_EQ(Brenn_WaitJob(&s), MORVA_THREAD_FAILURE);
        EXPECT_EQ(Brenn_UpdateThreadNumber(brenn_workers_data, workers), MORVA_THREAD_FAILURE);
        // Stopping joins every worker, the failed one too, and frees the pool.
        EXPECT_EQ(Brenn_DestroyThreads(), MORVA_THREAD_FAILURE);
        EXPECT_EQ(brenn_workers_data, nullptr);
    }
    // A new pool works.
    ASSERT_EQ(Brenn_SetupThreads(2), 0);
    Counter c;
    ASSERT_EQ(Post(&c), 0);
    EXPECT_EQ(Brenn_WaitThreads(), 0);
    EXPECT_EQ(c.value, 1);
    EXPECT_EQ(Brenn_DestroyThreads(), 0);
}

TEST(PanelPool, StartAndStop) {
    EXPECT_EQ(Brenn_DestroyThreads(), MORVA_INVALID_ARGUMENT);  // no pool
    EXPECT_EQ(Brenn_SetupThreads(0), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Brenn_SetupThreads(kMaxPanelWorkers + 1), MORVA_INVALID_ARGUMENT);
    WorkerSlot* s = nullptr;
    EXPECT_EQ(Brenn_WaitJob(&s), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Brenn_WaitThreads(), MORVA_INVALID_ARGUMENT);

    ASSERT_EQ(Brenn_SetupThreads(4), 0);
    int32_t available = 0;
    ASSERT_EQ(Brenn_CountAvailableThreads(brenn_workers_data, &available), 0);
    EXPECT_EQ(available, 4);
    EXPECT_EQ(Brenn_UpdateThreadNumber(brenn_workers_data, 4), 0);  // unchanged
    int32_t index = -2;
    ASSERT_EQ(Brenn_FindAvailableThread(brenn_workers_data, &index), 0);
    EXPECT_EQ(index, 0);
    // More jobs than workers: the hand-out waits for idle workers.
    std::vector<Counter> jobs(64);
    for (Counter& c : jobs) ASSERT_EQ(Post(&c), 0);
    ASSERT_EQ(Brenn_WaitThreads(), 0);
    for (const Counter& c : jobs) EXPECT_EQ(c.value, 1);
    EXPECT_EQ(Brenn_DestroyThreads(), 0);
    EXPECT_EQ(Brenn_DestroyThreads(), MORVA_INVALID_ARGUMENT);  // twice
}
