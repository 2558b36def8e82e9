// Worker pool of the detection pass: start, resize and stop of the workers,
// dispatch of the sorted jobs, the wait for idle workers and the learned
// job costs.
#include "engine/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <opencv2/core/core_c.h>

#include "cascade/detect_job.h"
#include "engine/hits_to_items.h"
#include "engine/jobs.h"
#include "engine/vob.h"
#include "toolkit/base/platform.h"

namespace orbel {

WorkerData* workers_data = nullptr;
int32_t workers_count = 0;

// Created once per process and never re-initialised: a reset only stops the
// workers, so no thread can be waiting on a lock that is being re-made.
pthread_mutex_t main_cond_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t main_cond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t cost_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr int32_t kJobOutOfMemory = -12;

JobRunner job_runner = SingleResVobDetect;
ThreadCreator thread_creator = pthread_create;
std::atomic<int64_t> joined_threads{0};
int32_t active_records = 0;  // records the dispatcher and the wait scan

uint32_t LoadState(const WorkerData* w) {
    return __atomic_load_n(&w->state, __ATOMIC_SEQ_CST);
}
void OrState(WorkerData* w, uint32_t bits) {
    __atomic_fetch_or(&w->state, bits, __ATOMIC_SEQ_CST);
}
void AndState(WorkerData* w, uint32_t bits) {
    __atomic_fetch_and(&w->state, bits, __ATOMIC_SEQ_CST);
}

int64_t Nanoseconds(const platform::ClockReading& t) {
    return t.seconds * 1000000000LL + t.nanoseconds;
}

// The sorted jobs of the dispatch in progress. The host sets them before its
// first hand-over and changes them only once every worker is idle again;
// the host and the workers that finish a job take the next one by index, so
// that a worker goes on without waiting for the host between two jobs.
Job* dispatch_jobs = nullptr;
int32_t dispatch_count = 0;
std::atomic<int32_t> dispatch_next{0};

bool Runnable(const Job* job) {
    return job->vob && job->slot >= 0 && job->slot < job->vob->slot_count &&
           (job->vob->slots[job->slot].flags & DET_CASCADE);
}

// The next job of the dispatch that can run (the regions of those that
// cannot are released on the way), or null once every job is taken.
Job* TakeJob() {
    for (;;) {
        const int32_t j = dispatch_next.fetch_add(1);
        if (j >= dispatch_count) return nullptr;
        Job* job = &dispatch_jobs[j];
        if (Runnable(job)) return job;
        ReleaseJobRegion(job);
    }
}

void RunJob(WorkerData* self, Job* job) {
    platform::ClockReading t0{0, 0}, t1{0, 0};
    platform::ReadMonotonicClock(&t0);
    try {
        job_runner(self);
    } catch (...) {
        // Nothing may leave a worker thread; the frame reports the job.
        if (job) {
            ReleaseJobRegion(job);
            ReleaseJobHits(job);
            job->hit_error = kJobOutOfMemory;
        }
    }
    platform::ReadMonotonicClock(&t1);
    if (job && job->vob && job->vob->pyramid) {
        // A strip stands for its share of the level's job.
        const int64_t us = (Nanoseconds(t1) - Nanoseconds(t0)) / 1000;
        const float share = job->cost_share > 0 ? job->cost_share : 1.0f;
        UpdateJobCost(job->vob->pyramid, job->level, job->slot,
                      static_cast<int64_t>(static_cast<double>(us) / share));
    }
}

void* VobWorker(void* arg) {
    WorkerData* self = static_cast<WorkerData*>(arg);
    try {
        self->storage = cvCreateMemStorage(0);
    } catch (...) {
        self->storage = nullptr;  // jobs then yield nothing
    }
    pthread_mutex_lock(&self->mutex);
    __atomic_store_n(&self->state, kWorkerAvailable, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&self->mutex);

    for (;;) {
        // Readiness the first time, availability afterwards.
        pthread_mutex_lock(&main_cond_mutex);
        pthread_cond_broadcast(&main_cond);
        pthread_mutex_unlock(&main_cond_mutex);

        pthread_mutex_lock(&self->mutex);
        while (!(LoadState(self) & (WORKER_JOB | WORKER_EXIT)))
            pthread_cond_wait(&self->cond, &self->mutex);
        if (LoadState(self) & WORKER_EXIT) {
            pthread_mutex_unlock(&self->mutex);
            break;
        }
        Job* job = self->job;
        AndState(self, ~(WORKER_JOB | WORKER_IDLE));
        pthread_mutex_unlock(&self->mutex);

        while (job) {
            RunJob(self, job);
            job = TakeJob();
            if (job) {
                pthread_mutex_lock(&self->mutex);
                self->job = job;
                pthread_mutex_unlock(&self->mutex);
            }
        }

        pthread_mutex_lock(&self->mutex);
        OrState(self, WORKER_IDLE);
        pthread_mutex_unlock(&self->mutex);
    }
    // The stopper joins this thread and then clears the record; the thread
    // only returns what it created itself.
    if (self->storage) cvReleaseMemStorage(&self->storage);
    return nullptr;
}

bool StartWorker(WorkerData* w, int32_t index) {
    pthread_mutex_lock(&main_cond_mutex);
    std::memset(w, 0, sizeof(*w));
    w->index = index;
    bool started = false;
    if (pthread_mutex_init(&w->mutex, nullptr) == 0) {
        if (pthread_cond_init(&w->cond, nullptr) == 0) {
            if (thread_creator(&w->thread, nullptr, VobWorker, w) == 0) {
                while (!(LoadState(w) & WORKER_STARTED))
                    pthread_cond_wait(&main_cond, &main_cond_mutex);
                started = true;
            } else {
                pthread_cond_destroy(&w->cond);
                pthread_mutex_destroy(&w->mutex);
            }
        } else {
            pthread_mutex_destroy(&w->mutex);
        }
    }
    if (!started) std::memset(w, 0, sizeof(*w));  // never started: nothing waits for it
    pthread_mutex_unlock(&main_cond_mutex);
    return started;
}

void StopWorker(WorkerData* w) {
    pthread_mutex_lock(&w->mutex);
    OrState(w, WORKER_EXIT);
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->mutex);
    const pthread_t thread = w->thread;  // ours to join; the worker leaves the record alone
    pthread_join(thread, nullptr);
    joined_threads.fetch_add(1);
    pthread_cond_destroy(&w->cond);
    pthread_mutex_destroy(&w->mutex);
    std::memset(w, 0, sizeof(*w));
}

}  // namespace

int32_t GetNoCores() {
    return platform::ProcessorCount();
}

int32_t AllocateWorkers(Vob* vob) {
    if (workers_data) return 0;
    const int32_t n = std::max(vob ? vob->cpu_count : 1, 1);
    errno = 0;
    WorkerData* w = static_cast<WorkerData*>(std::calloc(static_cast<size_t>(n), sizeof(WorkerData)));
    if (!w) return errno ? -errno : -12;
    workers_data = w;
    workers_count = n;
    active_records = 0;
    return 0;
}

uint32_t UpdateThreadNumber(WorkerData* workers, uint32_t wanted) {
    if (!workers) return 0;
    const uint32_t records = static_cast<uint32_t>(std::max(workers_count, 0));
    wanted = std::min(wanted, records);
    uint32_t running = 0;
    for (uint32_t i = 0; i < wanted; ++i) {
        if (!(LoadState(&workers[i]) & WORKER_STARTED))
            StartWorker(&workers[i], static_cast<int32_t>(i));
        if (LoadState(&workers[i]) & WORKER_STARTED) ++running;
    }
    for (uint32_t i = wanted; i < records; ++i)
        if (LoadState(&workers[i]) & WORKER_STARTED) StopWorker(&workers[i]);
    return running;
}

uint32_t SetupThreads(Vob* vob) {
    if (!vob) return 0;
    if (!(vob->flags & VOB_FLAG_MULTITHREADING))
        vob->thread_count = 1;
    else if (vob->thread_count == 0)
        vob->thread_count = vob->cpu_count;
    if (vob->thread_count > vob->cpu_count) vob->thread_count = vob->cpu_count;
    if (vob->thread_count < 1) vob->thread_count = 1;
    if (!workers_data) {
        active_records = 0;
        return 0;
    }
    active_records = std::min(vob->thread_count, workers_count);
    return UpdateThreadNumber(workers_data, static_cast<uint32_t>(active_records));
}

int32_t FindAvailableThread(const WorkerData* workers, int32_t n) {
    if (!workers) return -1;
    for (int32_t i = 0; i < n; ++i)
        if ((LoadState(&workers[i]) & 0xF) == kWorkerAvailable) return i;
    return -1;
}

int32_t CountAvailableThreads(const WorkerData* workers, int32_t n) {
    if (!workers) return 0;
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i)
        if ((LoadState(&workers[i]) & 0xF) == kWorkerAvailable) ++count;
    return count;
}

int32_t ProcessJobs() {
    if (!JobListNotEmpty()) return 0;
    int32_t running = 0;
    for (int32_t i = 0; workers_data && i < active_records; ++i)
        if (LoadState(&workers_data[i]) & WORKER_STARTED) ++running;
    if (running == 0) return MORVA_THREAD_FAILURE;  // nobody would ever take a job
    SortJobs();
    // Every worker is idle here (the previous dispatch was waited for).
    dispatch_jobs = joblist->items;
    dispatch_count = joblist->count;
    dispatch_next.store(0);
    for (;;) {
        // A worker first, then the job: a job the host holds while it waits
        // would run after later ones that the busy workers take.
        pthread_mutex_lock(&main_cond_mutex);
        int32_t index;
        while ((index = FindAvailableThread(workers_data, active_records)) < 0)
            pthread_cond_wait(&main_cond, &main_cond_mutex);
        pthread_mutex_unlock(&main_cond_mutex);
        Job* job = TakeJob();
        if (!job) break;

        WorkerData* w = &workers_data[index];
        pthread_mutex_lock(&w->mutex);
        w->job = job;
        OrState(w, WORKER_JOB);
        pthread_cond_signal(&w->cond);
        pthread_mutex_unlock(&w->mutex);
    }
    return 0;
}

void WaitThreads(uint32_t n) {
    pthread_mutex_lock(&main_cond_mutex);
    while (CountAvailableThreads(workers_data, active_records) < static_cast<int32_t>(n))
        pthread_cond_wait(&main_cond, &main_cond_mutex);
    pthread_mutex_unlock(&main_cond_mutex);
}

void UpdateJobCost(noctil_pyramid_t* pyramid, int32_t level, int32_t slot, int64_t measured_us) {
    pthread_mutex_lock(&cost_mutex);
    const float old = vantiroGetJobCost(pyramid, level, slot);
    const float measured = static_cast<float>(measured_us);
    const float cost = (old == 0.0f || old < -0.01f) ? measured : (4.0f * old + measured) / 5.0f;
    vantiroSetJobCost(pyramid, level, slot, cost);
    pthread_mutex_unlock(&cost_mutex);
}

void StopDetectionWorkers(Vob*) {
    if (workers_data) {
        UpdateThreadNumber(workers_data, 0);
        std::free(workers_data);
        workers_data = nullptr;
        workers_count = 0;
        active_records = 0;
    }
}

void SetJobRunnerForTesting(JobRunner runner) {
    job_runner = runner ? runner : SingleResVobDetect;
}

void SetThreadCreatorForTesting(ThreadCreator creator) {
    thread_creator = creator ? creator : pthread_create;
}

int64_t JoinedThreadCountForTesting() {
    return joined_threads.load();
}

}  // namespace orbel
