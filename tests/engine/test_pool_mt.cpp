// The detection worker pool: every queued job runs exactly once on a worker
// thread (never on the host), pool sizing and resizing with the joins it
// implies, dispatch by learned cost, the cost protocol, capacity growth of
// the job list, and thread-creation failures. Runs under ThreadSanitizer.
#include <pthread.h>
#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <vector>

#include "cascade/detect_job.h"
#include "engine/hits_to_items.h"
#include "engine/pose_detect.h"
#include "test_pose_detect_fixture.h"

namespace {

using namespace orbel;
using namespace detect_test;

// One started engine for the whole suite (starting one builds every model
// instance, slow under ThreadSanitizer); each test restarts its state.
Engine& Shared() {
    static Engine engine;
    engine.Restart();
    return engine;
}

// Registers poses so that a pass queues jobs in every orientation.
void RegisterSeveral(Engine& e) {
    for (int pose : {7, 10, 11, 12, 13}) {
        for (int k = 0; k < 6; ++k) e.reg(pose).counts[k] = 1;
        e.reg(pose).forced = ORI_ALL;
    }
}

void ExpectEveryJobRanOnceOffHost(pthread_t host) {
    ASSERT_NE(joblist, nullptr);
    std::map<const Job*, int> runs;
    for (const RanJob& r : recorder().jobs) {
        ++runs[r.entry];
        EXPECT_FALSE(pthread_equal(r.thread, host)) << "a job ran on the host thread";
    }
    EXPECT_EQ(static_cast<int32_t>(recorder().jobs.size()), joblist->count);
    for (int32_t i = 0; i < joblist->count; ++i)
        EXPECT_EQ(runs[&joblist->items[i]], 1) << "job " << i;
    // One thread per worker index.
    std::map<int32_t, pthread_t> thread_of;
    for (const RanJob& r : recorder().jobs) {
        auto it = thread_of.emplace(r.worker, r.thread).first;
        EXPECT_TRUE(pthread_equal(it->second, r.thread)) << "worker " << r.worker;
    }
}

TEST(Pool, EveryJobRunsOnceOnWorkersSizedBySettings) {
    Engine& e = Shared();
    ASSERT_NE(e.vob, nullptr);
    const int32_t cpus = e.vob->cpu_count;
    struct Row {
        bool multithreading;
        int32_t thread_count;
        int32_t expected_threads;
    } rows[] = {
        {false, 4, 1}, {true, 0, cpus}, {true, 3, std::min(3, cpus)}, {true, 1000, cpus},
        {false, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.multithreading << " " << row.thread_count);
        RegisterSeveral(e);
        if (row.multithreading)
            e.vob->flags |= VOB_FLAG_MULTITHREADING;
        else
            e.vob->flags &= ~VOB_FLAG_MULTITHREADING;
        e.vob->thread_count = row.thread_count;
        recorder().jobs.clear();
        recorder().sleep_us = 100;
        ASSERT_GE(MultiVobDetect(e.vob), 0);
        EXPECT_EQ(e.vob->thread_count, row.expected_threads);
        ASSERT_GT(joblist->count, 20);
        ExpectEveryJobRanOnceOffHost(pthread_self());
        for (int32_t w : WorkersUsed()) EXPECT_LT(w, row.expected_threads);
        // Exactly the wanted records run.
        for (int32_t i = 0; i < workers_count; ++i)
            EXPECT_EQ((workers_data[i].state & WORKER_STARTED) != 0, i < row.expected_threads)
                << i;
    }
}

TEST(Pool, LearnedCostProtocol) {
    Engine& e = Shared();
    ASSERT_NE(e.vob, nullptr);
    noctil_pyramid_t* p = e.vob->pyramid;
    const struct {
        float stored;
        int64_t measured;
        float expected;
    } rows[] = {
        {0.0f, 700, 700.0f},      // never measured: the measurement
        {1000.0f, 2000, 1200.0f},  // (4 old + new) / 5
        {-0.5f, 300, 300.0f},     // below -0.01: taken as unknown
        {500.0f, 0, 400.0f},
    };
    for (const auto& row : rows) {
        ASSERT_EQ(vantiroSetJobCost(p, 1, 2, row.stored), 0);
        UpdateJobCost(p, 1, 2, row.measured);
        EXPECT_FLOAT_EQ(vantiroGetJobCost(p, 1, 2), row.expected) << row.stored;
    }
    // Without a cost table nothing is stored and nothing breaks.
    UpdateJobCost(p, GetPyramidDepth(p) + 3, 0, 100);
    UpdateJobCost(nullptr, 0, 0, 100);

    // A pass measures every job it runs: each (level, slot) that ran holds
    // at least the sleep of the fake runner.
    RegisterSeveral(e);
    e.vob->flags |= VOB_FLAG_MULTITHREADING;
    e.vob->thread_count = 4;
    recorder().sleep_us = 300;
    ASSERT_GE(MultiVobDetect(e.vob), 0);
    ASSERT_FALSE(recorder().jobs.empty());
    for (const RanJob& r : recorder().jobs)
        EXPECT_GE(vantiroGetJobCost(p, r.level, r.slot), 250.0f) << r.level << " " << r.slot;
    // The next pass queues the learned costs.
    ASSERT_GE(MultiVobDetect(e.vob), 0);
    for (int32_t i = 0; i < joblist->count; ++i)
        EXPECT_GE(joblist->items[i].expected_cost, 250.0f);
}

TEST(Pool, DispatchFollowsDescendingCostKeepingQueueOrder) {
    Engine& e = Shared();
    ASSERT_NE(e.vob, nullptr);
    e.vob->flags &= ~VOB_FLAG_MULTITHREADING;  // one worker: run order = dispatch order
    ASSERT_EQ(AllocateWorkers(e.vob), 0);
    ASSERT_EQ(SetupThreads(e.vob), 1u);
    ResetJobList();
    ASSERT_EQ(QueueJob(e.vob, nullptr, e.slot(10), ORI_0, nullptr, 0, 0), 0);
    ASSERT_GE(joblist->count, 5);
    joblist->count = 5;
    const float costs[5] = {0, 5, -1, 5, 3};
    int32_t level_of[5];
    for (int i = 0; i < 5; ++i) {
        joblist->items[i].expected_cost = costs[i];
        level_of[i] = joblist->items[i].level;
    }
    ASSERT_EQ(ProcessJobs(), 0);
    WaitThreads(1);
    ASSERT_EQ(recorder().jobs.size(), 5u);
    const int expected_order[5] = {1, 3, 4, 0, 2};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(recorder().jobs[i].expected_cost, costs[expected_order[i]]) << i;
        EXPECT_EQ(recorder().jobs[i].level, level_of[expected_order[i]]) << i;
    }
}

TEST(Pool, JobListDoublesItsCapacityKeepingEarlierJobs) {
    Engine& e = Shared();
    ASSERT_NE(e.vob, nullptr);
    ResetJobList();
    struct Key {
        int32_t slot, level;
        uint32_t o;
    };
    std::vector<Key> before;
    const int32_t slot = e.slot(10);
    while (!joblist || joblist->count <= kInitialJobCapacity) {
        if (joblist) {
            EXPECT_EQ(joblist->capacity, kInitialJobCapacity);
            before.clear();
            for (int32_t i = 0; i < joblist->count; ++i)
                before.push_back({joblist->items[i].slot, joblist->items[i].level,
                                  joblist->items[i].orientation});
        }
        ASSERT_EQ(QueueJob(e.vob, nullptr, slot, ORI_0, nullptr, 0, 0), 0);
    }
    EXPECT_EQ(joblist->capacity, 2 * kInitialJobCapacity);
    ASSERT_LE(before.size(), static_cast<size_t>(joblist->count));
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(joblist->items[i].slot, before[i].slot);
        EXPECT_EQ(joblist->items[i].level, before[i].level);
        EXPECT_EQ(joblist->items[i].orientation, before[i].o);
    }
    // A refused slot queues nothing.
    const int32_t count = joblist->count;
    EXPECT_EQ(QueueJob(e.vob, nullptr, 1, ORI_0, nullptr, 0, 0), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(joblist->count, count);
    ResetJobList();
    EXPECT_EQ(joblist->count, 0);
    EXPECT_EQ(joblist->capacity, 2 * kInitialJobCapacity);  // storage kept
}

TEST(Pool, ResizingJoinsTheStoppedWorkersAndResetJoinsAll) {
    Engine& e = Shared();
    ASSERT_NE(e.vob, nullptr);
    if (e.vob->cpu_count < 4) GTEST_SKIP() << "needs four processors";
    RegisterSeveral(e);
    e.vob->flags |= VOB_FLAG_MULTITHREADING;
    e.vob->thread_count = 4;
    recorder().sleep_us = 200;
    const int64_t joined0 = JoinedThreadCountForTesting();
    ASSERT_GE(MultiVobDetect(e.vob), 0);
    EXPECT_EQ(JoinedThreadCountForTesting(), joined0);
    pthread_t kept[2] = {workers_data[0].thread, workers_data[1].thread};

    e.vob->thread_count = 2;
    recorder().jobs.clear();
    ASSERT_GE(MultiVobDetect(e.vob), 0);
    EXPECT_EQ(JoinedThreadCountForTesting(), joined0 + 2);
    for (int32_t w : WorkersUsed()) EXPECT_LT(w, 2);
    ExpectEveryJobRanOnceOffHost(pthread_self());
    EXPECT_TRUE(pthread_equal(workers_data[0].thread, kept[0]));
    EXPECT_TRUE(pthread_equal(workers_data[1].thread, kept[1]));
    EXPECT_EQ(workers_data[2].state, 0u);
    EXPECT_EQ(workers_data[3].state, 0u);

    // The reset joins the two still running and frees the pool.
    ASSERT_EQ(Pellan_Reset(), 0);
    EXPECT_EQ(JoinedThreadCountForTesting(), joined0 + 4);
    EXPECT_EQ(workers_data, nullptr);
    EXPECT_EQ(joblist, nullptr);

    // The next pass rebuilds the pool.
    e.vob->image = cvCreateImage(cvSize(320, 240), IPL_DEPTH_8U, 1);
    cvSet(e.vob->image, cvScalar(90));
    if (!e.vob->pyramid) e.vob->pyramid = vantiroPyramidCalloc();
    ASSERT_EQ(vantiroBuildPyramid(e.vob->image, 1.2, e.vob->slot_count, 0, e.vob->pyramid), 0);
    RegisterSeveral(e);
    recorder().jobs.clear();
    ASSERT_GE(MultiVobDetect(e.vob), 0);
    ASSERT_NE(workers_data, nullptr);
    ExpectEveryJobRanOnceOffHost(pthread_self());
}

int created_calls = 0;
int failing_index = -1;  // -2: every creation fails
int FailingCreator(pthread_t* t, const pthread_attr_t* a, void* (*body)(void*), void* arg) {
    ++created_calls;
    const int index = static_cast<WorkerData*>(arg)->index;
    if (failing_index == -2 || index == failing_index) return EAGAIN;
    return pthread_create(t, a, body, arg);
}

TEST(Pool, ThreadCreationFailures) {
    Engine& e = Shared();
    ASSERT_NE(e.vob, nullptr);
    if (e.vob->cpu_count < 3) GTEST_SKIP() << "needs three processors";
    // With a parent seen and a child registered, child jobs with regions
    // are queued too (they must not leak when nothing runs).
    RegisterSeveral(e);
    e.reg(8).counts[0] = 1;
    e.reg(33).counts[0] = 1;
    e.reg(33).parent = 8;
    const float region[4] = {0.25f, 0.0f, 0.5f, 0.5f};
    std::memcpy(e.reg(33).region, region, sizeof(region));
    e.AddHistory(8, ORI_0, 100, 60, 199, 159);
    e.vob->flags |= VOB_FLAG_MULTITHREADING;
    e.vob->thread_count = 3;

    // No worker at all: the pass reports it and nothing waits or runs.
    failing_index = -2;
    created_calls = 0;
    SetThreadCreatorForTesting(FailingCreator);
    EXPECT_EQ(MultiVobDetect(e.vob), MORVA_THREAD_FAILURE);
    EXPECT_EQ(created_calls, 3);
    EXPECT_TRUE(recorder().jobs.empty());
    EXPECT_EQ(e.vob->current.count, 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(workers_data[i].state, 0u);

    // Worker 1 cannot start: the pool runs with workers 0 and 2.
    failing_index = 1;
    ASSERT_GE(MultiVobDetect(e.vob), 0);
    ExpectEveryJobRanOnceOffHost(pthread_self());
    EXPECT_EQ(WorkersUsed().count(1), 0u);
    EXPECT_EQ(workers_data[1].state, 0u);
    bool child_ran = false;
    for (const RanJob& r : recorder().jobs) child_ran |= r.parent != nullptr;
    EXPECT_TRUE(child_ran);

    // Creation works again: the missing worker starts on the next pass.
    SetThreadCreatorForTesting(nullptr);
    recorder().jobs.clear();
    ASSERT_GE(MultiVobDetect(e.vob), 0);
    EXPECT_NE(workers_data[1].state & WORKER_STARTED, 0u);
    ExpectEveryJobRanOnceOffHost(pthread_self());
}

TEST(Pool, FailedRegionAllocationDiscardsTheQueuedJobs) {
    Engine& e = Shared();
    ASSERT_NE(e.vob, nullptr);
    e.reg(8).counts[0] = 1;
    e.reg(33).counts[0] = 1;
    e.reg(33).parent = 8;
    const float region[4] = {0.25f, 0.0f, 0.5f, 0.5f};
    std::memcpy(e.reg(33).region, region, sizeof(region));
    e.AddHistory(8, ORI_0, 100, 60, 199, 159);
    e.AddHistory(8, ORI_0, 20, 20, 119, 119);
    // The first child job of the first parent gets its region, the next fails.
    FailJobRegionAllocationsForTesting(0);
    ASSERT_GE(MultiVobDetect(e.vob), 0);
    int children = 0;
    for (const RanJob& r : recorder().jobs) children += r.parent != nullptr;
    ASSERT_GE(children, 2);
    recorder().jobs.clear();
    FailJobRegionAllocationsForTesting(1);
    EXPECT_EQ(MultiVobDetect(e.vob), -ENOMEM);
    EXPECT_TRUE(recorder().jobs.empty());
    EXPECT_EQ(joblist->count, 0);
    FailJobRegionAllocationsForTesting(0);
}

}  // namespace

namespace {

using namespace orbel;
using namespace detect_test;

std::atomic<int64_t> scanned_hits{0};

// The real scan on every worker's own instance, then two synthetic hits per
// job added to the job's own items, as the real runner keeps them.
int32_t ScanAndAppend(WorkerData* self) {
    Job* job = self->job;
    const int32_t origin[2] = {job->roi_x, job->roi_y};
    const int32_t slot = job->slot, level = job->level;
    scanned_hits += SingleResVobDetect(self);
    CvSeq* hits = cvCreateSeq(0, sizeof(CvSeq), sizeof(noctil_hit_t), self->storage);
    for (int i = 0; i < 2; ++i) {
        const noctil_hit_t h = {10 + level, 10 + 20 * i, 24, 24, 1.0f, 5};
        cvSeqPush(hits, &h);
    }
    VobItem* grown = static_cast<VobItem*>(
        std::realloc(job->hits, (job->hit_count + 2) * sizeof(VobItem)));
    if (!grown) return 0;
    job->hits = grown;
    job->hit_count += HitsToItems(job->vob, hits, origin, job->orientation, nullptr,
                                  ScoreSlotOf(job->vob, slot), slot, level, 0,
                                  job->hits + job->hit_count, 2);
    return 2;
}

TEST(Pool, RealScansJoinedInQueueOrder) {
    Engine& e = Shared();
    ASSERT_NE(e.vob, nullptr);
    for (int pose : {10, 12}) e.reg(pose).counts[0] = e.reg(pose).counts[1] = 1;
    e.reg(10).forced = e.reg(12).forced = ORI_0 | ORI_0_MIRRORED;
    e.vob->flags |= VOB_FLAG_MULTITHREADING;
    e.vob->thread_count = 0;
    SetJobRunnerForTesting(ScanAndAppend);
    ASSERT_GE(MultiVobDetect(e.vob), 0);
    ASSERT_GT(joblist->count, 4);
    ASSERT_LT(joblist->count, 512);
    // The post-processing may merge; count the raw items through a second
    // pass that stops at the join.
    e.vob->current.count = 0;
    ResetJobList();
    for (int32_t j = 0; j < e.vob->slot_count; ++j) {
        if (j != e.slot(10) && j != e.slot(12)) continue;
        ASSERT_EQ(QueueJob(e.vob, nullptr, j, ORI_0, nullptr, 0, 0), 0);
        ASSERT_EQ(QueueJob(e.vob, nullptr, j, ORI_0_MIRRORED, nullptr, 0, 0), 0);
    }
    // What each job was, in queue order, before the dispatch reorders it.
    std::vector<std::array<int32_t, 3>> queued;
    for (int32_t i = 0; i < joblist->count; ++i)
        queued.push_back({joblist->items[i].slot, static_cast<int32_t>(joblist->items[i].orientation),
                          joblist->items[i].level});
    // Costs that reverse the queue, so dispatch order and queue order differ.
    for (int32_t i = 0; i < joblist->count; ++i) joblist->items[i].expected_cost = float(i);
    vantiroUpdatePyramidLevels(e.vob->image, e.vob->pyramid);
    const uint32_t n = SetupThreads(e.vob);
    scanned_hits = 0;
    ASSERT_EQ(ProcessJobs(), 0);
    WaitThreads(n);
    ASSERT_EQ(JoinJobHits(e.vob), 0);
    // Trained models add their own hits (placeholder models none).
    const int64_t expected = std::min<int64_t>(kCurrentItemCapacity,
                                               scanned_hits.load() + 2 * joblist->count);
    EXPECT_EQ(e.vob->current.count, static_cast<uint32_t>(expected));
    // The items run through the jobs in queue order.
    size_t job = 0;
    for (uint32_t i = 0; i < e.vob->current.count; ++i) {
        const VobItem& it = e.vob->current.items[i];
        EXPECT_NE(it.flags & ITEM_DETECTED, 0u);
        while (job < queued.size() &&
               !(static_cast<int32_t>(it.flags & kOrientationMask) == queued[job][1] &&
                 it.level_min == queued[job][2] && it.pose == e.vob->slots[queued[job][0]].pose))
            ++job;
        ASSERT_LT(job, queued.size()) << "item " << i << " is out of queue order";
    }
    for (int32_t i = 0; i < joblist->count; ++i) EXPECT_EQ(joblist->items[i].hits, nullptr);
}

}  // namespace
