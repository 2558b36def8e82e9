// The panel library's worker pool: a few joinable threads that run the
// segmentation and labelling jobs of one calling thread.
//
// The caller hands out a batch one job at a time (Brenn_WaitJob returns an
// available slot with its mutex held; the caller fills the job and
// Brenn_LaunchJob posts it) and then waits for the whole batch
// (Brenn_WaitThreads). It never runs a job itself.
//
// Slot states (bits of WorkerSlot::state, changed only under the slot's
// mutex): 0x1 idle, 0x2 job posted, 0x4 stop requested, 0x8 thread running.
// A slot is available at exactly 0x9. Every time a worker becomes idle it
// signals the pool condition under the pool mutex, so a waiter that tests
// the states under that mutex never misses it.
//
// A job that fails poisons the pool: its worker stores MORVA_THREAD_FAILURE
// in its slot, signals the pool and ends; from then on every pool call
// reports that code. Stopping the pool joins every thread, a poisoned one
// included, and reports the code.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "toolkit/base/types.h"

namespace orbel {

enum : int32_t {
    JOB_SEGMENTATION = 156,  // local-threshold segmentation of a band or box
    JOB_LABELLING = 157,     // first labelling pass of a band or box
    JOB_INTEGRAL = 158,      // integral image band
    JOB_CALL = 159,          // run `call(call_arg)`: a plain task (tests)
    JOB_APPLY_LUT = 160,     // relabel the box through the labelling look-up table
};

enum : uint32_t {
    SLOT_IDLE = 0x1,
    SLOT_POSTED = 0x2,
    SLOT_STOP = 0x4,
    SLOT_RUNNING = 0x8,
    SLOT_AVAILABLE = SLOT_RUNNING | SLOT_IDLE,
};

// Largest worker count of a pool.
enum : int32_t { kMaxPanelWorkers = 64 };

struct WorkerSlot {
    pthread_mutex_t mutex;  // guards state, result and the hand-over
    pthread_cond_t cond;    // a job or a stop request was posted
    pthread_t thread;
    int32_t index;
    uint32_t state;  // SLOT_*
    int32_t job;     // JOB_*
    const uint8_t* image;  // grey image (156, 158) or 0/1 image (157)
    uint8_t* bitmap;       // 156: the 0/1 output
    int32_t* labels;       // 157: the label output
    int32_t next_label;    // 157: first label the job did not use
    int32_t first_label;   // 157: first provisional label of the job
    uint32_t* integral;    // 156: input; 158: output
    const uint32_t* row_sums;  // 158: second pass input
    int32_t* label_range;      // 157: {first, last} of this job (caller's array)
    int32_t width;
    int32_t height;     // image height (156, 158), band rows (157)
    int32_t first_row;  // band of 156 and 158
    int32_t end_row;
    int32_t min_area, max_area;  // box jobs of 157
    float factor;                // 156: threshold factor
    const Morva_Rect* box;       // box of a box job; null for a band
    int32_t polarity;            // 156
    int32_t result;              // last job's result; MORVA_THREAD_FAILURE after a failure
    int32_t (*call)(void* arg);  // JOB_CALL; a negative result fails the job
    void* call_arg;
};

// Process-wide pool.
extern int32_t brenn_n_threads;
extern WorkerSlot* brenn_workers_data;

// Creates the pool with `count` workers (1 .. kMaxPanelWorkers). 0;
// MORVA_INVALID_ARGUMENT for another count, or for a pool that exists with
// fewer slots than asked for; a negative code when the slots or a thread
// cannot be had (the workers started are stopped again).
int32_t Brenn_SetupThreads(int32_t count);
// Starts or stops workers until `count` run. 0, or the pool's failure code
// (a poisoned pool changes only when count is 0: every worker is joined).
int32_t Brenn_UpdateThreadNumber(WorkerSlot* slots, uint32_t count);
// Stops and joins every worker and frees the pool. 1026 without a pool;
// otherwise 0 or the failure code a poisoned worker left (the pool is freed
// all the same).
int32_t Brenn_DestroyThreads();
void Brenn_InitDetectionMutex();
void Brenn_DestroyDetectionMutex();

// Waits for an available slot and returns it with its mutex held. 0, a
// failure code of the pool, or 1026 without a pool.
int32_t Brenn_WaitJob(WorkerSlot** out);
// Posts the job of a slot from Brenn_WaitJob and releases the slot's mutex.
void Brenn_LaunchJob(WorkerSlot* slot);
// Waits until every worker is available. 0, a failure code, or 1026 without
// a pool.
int32_t Brenn_WaitThreads();
int32_t Brenn_FindAvailableThread(WorkerSlot* slots, int32_t* index);
int32_t Brenn_CountAvailableThreads(WorkerSlot* slots, int32_t* count);

}  // namespace orbel
