/*
 * Runs detection jobs on a set of worker threads, each bound to a slot that carries one job at a
 * time. A single thread hands out work: Brenn_WaitJob returns a free slot with its mutex held, the
 * caller fills in the job, Brenn_LaunchJob posts it, and Brenn_WaitThreads waits until all workers
 * are free. A slot's mutex guards its state and result, while the pool mutex and condition tell
 * waiters that some slot changed. Locks are nested pool first, slot second, so a worker releases
 * its slot before it signals. A failed job makes the pool report failure until its workers are
 * stopped.
 */
#include "planar/pool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "planar/labelling.h"
#include "planar/segmentation.h"
#include "toolkit/regions/labelling.h"
#include "toolkit/base/error.h"

namespace orbel {

// Workers occupy slots 0 to brenn_n_threads - 1, because starting fills the lowest free slots and
// stopping goes from the highest down. slot_capacity, the number allocated, may be larger.
int32_t brenn_n_threads = 0;
WorkerSlot* brenn_workers_data = nullptr;

namespace {

pthread_mutex_t main_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t main_cond = PTHREAD_COND_INITIALIZER;
int32_t slot_capacity = 0;

// Waiters hold main_mutex from their check of the slots until they sleep, so taking it here keeps
// the broadcast from falling between the two and being lost.
void SignalPool() {
    pthread_mutex_lock(&main_mutex);
    pthread_cond_broadcast(&main_cond);
    pthread_mutex_unlock(&main_mutex);
}

// Only segmentation and JOB_CALL can report a failure. A null call or an unlisted job ends with
// result 0.
int32_t RunJob(WorkerSlot* s) {
    switch (s->job) {
        case JOB_SEGMENTATION:
            return MT_LocalSegmentation(s);
        case JOB_LABELLING:
            MT_RegionLabeling(s);
            return 0;
        case JOB_INTEGRAL:
            MT_Integral(s);
            return 0;
        case JOB_APPLY_LUT:
            Morva_Reglabel_ApplyLut(s->labels, s->width, s->height, 0, s->box);
            return 0;
        case JOB_CALL:
            return s->call ? s->call(s->call_arg) : 0;
        default:
            return 0;
    }
}

void* Worker(void* arg) {
    WorkerSlot* s = static_cast<WorkerSlot*>(arg);
    pthread_mutex_lock(&s->mutex);
    s->state = SLOT_AVAILABLE;
    pthread_mutex_unlock(&s->mutex);
    for (;;) {
        // The first pass tells Brenn_UpdateThreadNumber that the thread is up; later passes tell
        // the waiters that the slot is free again.
        SignalPool();
        // The state is tested before waiting, so a job posted while this thread was still
        // signalling is not missed.
        pthread_mutex_lock(&s->mutex);
        while (!(s->state & (SLOT_POSTED | SLOT_STOP))) pthread_cond_wait(&s->cond, &s->mutex);
        // Stop wins over a posted job, which is then not run. A stop that arrives during a job
        // takes effect after it.
        if (s->state & SLOT_STOP) {
            pthread_mutex_unlock(&s->mutex);
            return nullptr;
        }
        // Without SLOT_IDLE the slot is not handed out, so the job can read its fields without
        // holding the mutex.
        s->state &= ~(SLOT_IDLE | SLOT_POSTED);
        pthread_mutex_unlock(&s->mutex);

        const int32_t r = RunJob(s);

        pthread_mutex_lock(&s->mutex);
        if (r < 0) {
            // The slot stays busy (never available again) with the failure
            // code; the waiters are woken so that they see it.
            s->result = MORVA_THREAD_FAILURE;
            pthread_mutex_unlock(&s->mutex);
            SignalPool();
            return reinterpret_cast<void*>(static_cast<intptr_t>(MORVA_THREAD_FAILURE));
        }
        s->result = r;
        s->state |= SLOT_IDLE;
        pthread_mutex_unlock(&s->mutex);
    }
}

// The slot's state and result, read under its mutex.
void ReadSlot(WorkerSlot* s, uint32_t* state, int32_t* result) {
    pthread_mutex_lock(&s->mutex);
    *state = s->state;
    *result = s->result;
    pthread_mutex_unlock(&s->mutex);
}

// Also true for a worker that ended after a failed job: its SLOT_RUNNING is not cleared, so it
// still gets joined.
bool Running(WorkerSlot* s) {
    uint32_t st;
    int32_t r;
    ReadSlot(s, &st, &r);
    return (st & SLOT_RUNNING) != 0;
}

int32_t FirstFailure(WorkerSlot* slots) {
    for (int32_t i = 0; i < slot_capacity; ++i) {
        uint32_t st;
        int32_t r;
        ReadSlot(&slots[i], &st, &r);
        if (r < 0) return r;
    }
    return 0;
}

// Stops and joins the worker of a slot with a thread, then clears the slot.
// The slot's failure code, or 0.
int32_t StopWorker(WorkerSlot* s) {
    pthread_mutex_lock(&s->mutex);
    s->state |= SLOT_STOP;
    pthread_cond_signal(&s->cond);
    pthread_mutex_unlock(&s->mutex);
    void* exit_value = nullptr;
    // Waits for a job in progress to end. The mutex and condition may be destroyed only after
    // that.
    pthread_join(s->thread, &exit_value);
    const int32_t r = s->result;  // the thread has ended
    pthread_cond_destroy(&s->cond);
    pthread_mutex_destroy(&s->mutex);
    // Clearing the state drops SLOT_RUNNING. With a new mutex and condition the slot can take
    // another worker, or be released by Brenn_DestroyThreads.
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    pthread_mutex_init(&s->mutex, nullptr);
    pthread_cond_init(&s->cond, nullptr);
    if (r < 0) return r;
    const intptr_t ev = reinterpret_cast<intptr_t>(exit_value);
    return ev < 0 ? static_cast<int32_t>(ev) : 0;
}

}  // namespace

void Brenn_InitDetectionMutex() {
    pthread_mutex_init(&main_mutex, nullptr);
    pthread_cond_init(&main_cond, nullptr);
}

void Brenn_DestroyDetectionMutex() {
    pthread_cond_destroy(&main_cond);
    pthread_mutex_destroy(&main_mutex);
}

// The first call fixes the capacity. After a call with 4, a call with 2 stops two workers and 4
// can be asked for again, but 5 is refused until Brenn_DestroyThreads. If the workers cannot be
// brought to count, the whole pool is torn down.
int32_t Brenn_SetupThreads(int32_t count) {
    if (count < 1 || count > kMaxPanelWorkers) return MORVA_INVALID_ARGUMENT;
    if (brenn_workers_data && count > slot_capacity) return MORVA_INVALID_ARGUMENT;
    if (!brenn_workers_data) {
        Brenn_InitDetectionMutex();
        auto* slots = static_cast<WorkerSlot*>(std::calloc(count, sizeof(WorkerSlot)));
        if (!slots) return Morva_SystemError(errno);
        for (int32_t i = 0; i < count; ++i) {
            pthread_mutex_init(&slots[i].mutex, nullptr);
            pthread_cond_init(&slots[i].cond, nullptr);
        }
        brenn_workers_data = slots;
        slot_capacity = count;
    }
    brenn_n_threads = count;
    const int32_t r = Brenn_UpdateThreadNumber(brenn_workers_data, static_cast<uint32_t>(count));
    if (r != 0) Brenn_DestroyThreads();
    return r;
}

int32_t Brenn_UpdateThreadNumber(WorkerSlot* slots, uint32_t count) {
    if (!slots) return 0;
    if (count > static_cast<uint32_t>(slot_capacity)) return MORVA_INVALID_ARGUMENT;
    // A poisoned pool only reports, unless asked to stop: then every worker,
    // the failed one too, is joined.
    const int32_t failed = FirstFailure(slots);
    if (failed != 0 && count != 0) return failed;
    uint32_t alive = 0;
    for (int32_t i = 0; i < slot_capacity; ++i) alive += Running(&slots[i]) ? 1 : 0;

    // Start: hold the pool mutex from the creation until the new worker has
    // signalled that it waits for jobs.
    for (int32_t i = 0; i < slot_capacity && alive < count && failed == 0; ++i) {
        WorkerSlot* s = &slots[i];
        if (Running(s)) continue;
        pthread_mutex_lock(&main_mutex);
        s->result = 0;
        s->index = i;
        const int err = pthread_create(&s->thread, nullptr, Worker, s);
        // pthread_create returns its error code instead of reporting it through errno.
        if (err != 0) {
            pthread_mutex_unlock(&main_mutex);
            brenn_n_threads = static_cast<int32_t>(alive);
            return Morva_SystemError(err);
        }
        // The wait releases main_mutex, which lets the worker get through its first signal. The
        // state is read again after every wakeup, since a wakeup alone proves nothing.
        for (;;) {
            uint32_t st;
            int32_t r;
            ReadSlot(s, &st, &r);
            if (st & SLOT_RUNNING) break;
            pthread_cond_wait(&main_cond, &main_mutex);
        }
        pthread_mutex_unlock(&main_mutex);
        ++alive;
    }
    int32_t result = failed;
    // Going from 4 workers to 2 stops slots 3 and 2, which keeps the running ones at the front,
    // where the scans up to brenn_n_threads look.
    for (int32_t i = slot_capacity - 1; i >= 0 && alive > count; --i) {
        if (!Running(&slots[i])) continue;
        const int32_t r = StopWorker(&slots[i]);
        // The first failure is the one returned; the remaining workers are stopped all the same.
        if (r < 0 && result == 0) result = r;
        --alive;
    }
    return result;
}

int32_t Brenn_DestroyThreads() {
    if (!brenn_workers_data) return MORVA_INVALID_ARGUMENT;
    const int32_t r = Brenn_UpdateThreadNumber(brenn_workers_data, 0);
    // The workers are joined by now, and StopWorker left a fresh mutex and condition in each slot
    // it cleared, so every slot has a pair to destroy.
    for (int32_t i = 0; i < slot_capacity; ++i) {
        pthread_cond_destroy(&brenn_workers_data[i].cond);
        pthread_mutex_destroy(&brenn_workers_data[i].mutex);
    }
    std::free(brenn_workers_data);
    brenn_workers_data = nullptr;
    slot_capacity = 0;
    brenn_n_threads = 0;
    Brenn_DestroyDetectionMutex();
    return r;
}

// Returns 0 with *index at -1 when all workers are busy. The scan goes on after a hit so that a
// failure in a later slot is still reported.
int32_t Brenn_FindAvailableThread(WorkerSlot* slots, int32_t* index) {
    *index = -1;
    for (int32_t i = 0; i < brenn_n_threads; ++i) {
        uint32_t st;
        int32_t r;
        ReadSlot(&slots[i], &st, &r);
        if (r < 0) return r;
        // An equality, not a bit test: any further bit set among the low four makes the slot
        // unavailable.
        if ((st & 0xF) == SLOT_AVAILABLE && *index < 0) *index = i;
    }
    return 0;
}

int32_t Brenn_CountAvailableThreads(WorkerSlot* slots, int32_t* count) {
    *count = 0;
    for (int32_t i = 0; i < brenn_n_threads; ++i) {
        uint32_t st;
        int32_t r;
        ReadSlot(&slots[i], &st, &r);
        if (r < 0) return r;
        if ((st & 0xF) == SLOT_AVAILABLE) ++*count;
    }
    return 0;
}

// Blocks until a worker is free or one has failed. On success the slot comes back locked, and the
// caller must pass it to Brenn_LaunchJob before calling anything that scans the slots, which would
// block on the same mutex.
int32_t Brenn_WaitJob(WorkerSlot** out) {
    if (!brenn_workers_data || !out) return MORVA_INVALID_ARGUMENT;
    int32_t index = -1;
    pthread_mutex_lock(&main_mutex);
    for (;;) {
        const int32_t r = Brenn_FindAvailableThread(brenn_workers_data, &index);
        if (r < 0) {
            pthread_mutex_unlock(&main_mutex);
            return r;
        }
        if (index >= 0) break;
        pthread_cond_wait(&main_cond, &main_mutex);
    }
    pthread_mutex_unlock(&main_mutex);
    // Only this thread hands out jobs, so the slot stays available.
    WorkerSlot* s = &brenn_workers_data[index];
    pthread_mutex_lock(&s->mutex);
    *out = s;
    return 0;
}

// Expects slot->mutex to be held, as Brenn_WaitJob leaves it. The worker can wake fully only after
// the unlock, so it sees the complete job.
void Brenn_LaunchJob(WorkerSlot* slot) {
    slot->state |= SLOT_POSTED;
    pthread_cond_signal(&slot->cond);
    pthread_mutex_unlock(&slot->mutex);
}

// Returns at the first failure seen, even with other jobs still running: a failed slot never
// becomes available, so the full count would not be reached.
int32_t Brenn_WaitThreads() {
    if (!brenn_workers_data) return MORVA_INVALID_ARGUMENT;
    pthread_mutex_lock(&main_mutex);
    int32_t r;
    for (;;) {
        int32_t count = 0;
        r = Brenn_CountAvailableThreads(brenn_workers_data, &count);
        if (r < 0 || count == brenn_n_threads) break;
        pthread_cond_wait(&main_cond, &main_mutex);
    }
    pthread_mutex_unlock(&main_mutex);
    return r;
}

}  // namespace orbel
