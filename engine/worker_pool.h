// The engine's pool of joinable detection workers. Each worker owns one
// classifier instance per slot (instance number = worker index) and one
// result storage, runs one job at a time, measures it and keeps the learned
// cost per (level, slot) in the pyramid. The host thread dispatches and
// waits; it never runs a job itself. A worker that finishes a job takes the
// next one of the dispatch itself (the host and the workers take jobs by
// one atomic index), so a pass of many short jobs does not wait for the
// host between two of them.
//
// Locks: main_cond_mutex guards every wait on main_cond and every
// availability scan; a worker's mutex guards its job hand-over; cost_mutex
// makes each learned-cost update atomic. Hits go to each job's own buffer,
// so no lock guards the item list. No thread holds two of them, except that pool
// start-up holds main_cond_mutex while it creates a worker and waits for it.
#pragma once

#include <pthread.h>
#include <cstdint>

#include <opencv2/core/types_c.h>

struct CvMemStorage;

namespace orbel {

struct Job;
struct Vob;
struct noctil_pyramid_t;

enum : uint32_t {
    WORKER_IDLE = 1,
    WORKER_JOB = 2,
    WORKER_EXIT = 4,
    WORKER_STARTED = 8,
};
constexpr uint32_t kWorkerAvailable = WORKER_STARTED | WORKER_IDLE;  // (state & 0xF) == 9

struct WorkerData {
    pthread_mutex_t mutex;  // guards job and the job/exit bits; cond wakes the worker
    pthread_cond_t cond;
    pthread_t thread;
    int32_t index;   // position in the array; classifier instance number
    uint32_t state;  // WORKER_*; read and written atomically
    Job* job;        // handed over by the dispatcher
    CvMemStorage* storage;  // the worker's result storage, cleared before every job
};

// One record per processor; null until the first detection pass.
extern WorkerData* workers_data;
// Records in workers_data (the Vob's cpu_count when it was allocated).
extern int32_t workers_count;

extern pthread_mutex_t main_cond_mutex;
extern pthread_cond_t main_cond;
extern pthread_mutex_t cost_mutex;

int32_t GetNoCores();

// Allocates workers_data (one zeroed record per processor) when missing:
// 0 or a negative system error.
int32_t AllocateWorkers(Vob* vob);

// Decides the worker count (thread_count), resizes the pool and returns the
// number of workers running among records 0 .. thread_count - 1, which is
// below thread_count when a thread could not be created.
uint32_t SetupThreads(Vob* vob);

// Starts records 0 .. wanted - 1 that are not running and stops (joins) the
// running records from wanted on; returns the running count below wanted.
uint32_t UpdateThreadNumber(WorkerData* workers, uint32_t wanted);

// Lowest index below n of an available worker, or -1; their count.
int32_t FindAvailableThread(const WorkerData* workers, int32_t n);
int32_t CountAvailableThreads(const WorkerData* workers, int32_t n);

// Sorts the job list and hands the jobs, in that order, to the available
// workers among the records SetupThreads last sized, while the workers that
// finish one take the next themselves. Every worker must be idle (the
// previous dispatch waited for). MORVA_THREAD_FAILURE when jobs are
// queued but no worker runs (nothing is dispatched); else 0.
int32_t ProcessJobs();
// Waits until n workers among those records are available again.
void WaitThreads(uint32_t n);

// Learned-cost update of one (level, slot) from a measurement in us:
// the measurement when no cost is known (0 or below -0.01), else
// (4 old + new) / 5. Takes cost_mutex.
void UpdateJobCost(noctil_pyramid_t* pyramid, int32_t level, int32_t slot, int64_t measured_us);

// Engine reset: stop and join every worker and free the worker records. The
// pool's locks are static and live as long as the process.
void StopDetectionWorkers(Vob* vob);

// Test seams. The job runner replaces the worker's single-scale detection;
// the thread creator replaces pthread_create (nullptr restores either).
// Set them only while no worker runs.
typedef int32_t (*JobRunner)(WorkerData* self);
void SetJobRunnerForTesting(JobRunner runner);
typedef int (*ThreadCreator)(pthread_t* thread, const pthread_attr_t* attr,
                             void* (*body)(void*), void* arg);
void SetThreadCreatorForTesting(ThreadCreator creator);
// Threads joined by the pool since the library loaded.
int64_t JoinedThreadCountForTesting();

}  // namespace orbel
