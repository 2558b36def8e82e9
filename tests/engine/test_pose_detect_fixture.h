// Shared set-up of the detection-pass tests: a started engine with the
// built-in slots, a noise frame with its pyramid, and a fake job runner that
// records every job it is handed (thread, worker, job fields) instead of
// scanning.
#pragma once

#include <pthread.h>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>

#include "cascade/detect_job.h"
#include "cascade/pyramid.h"
#include "engine/jobs.h"
#include "engine/orbel.h"
#include "engine/pose_tables.h"
#include "engine/vob.h"
#include "engine/worker_pool.h"

namespace detect_test {

using namespace orbel;

struct RanJob {
    pthread_t thread;
    int32_t worker;
    const Job* entry;  // list entry handed out
    int32_t slot;
    uint32_t orientation;
    int32_t level;
    float expected_cost;
    const VobItem* parent;
    int32_t roi_x, roi_y;
    CvRect roi;  // level pixels; width 0 without a region
};

struct Recorder {
    std::mutex mutex;
    std::vector<RanJob> jobs;
    int sleep_us = 0;
};
inline Recorder& recorder() {
    static Recorder r;
    return r;
}

// Records the job and releases its region as the real runner does.
inline int32_t RecordingRunner(WorkerData* self) {
    Job* job = self->job;
    RanJob r{};
    r.thread = pthread_self();
    r.worker = self->index;
    r.entry = job;
    r.slot = job->slot;
    r.orientation = job->orientation;
    r.level = job->level;
    r.expected_cost = job->expected_cost;
    r.parent = job->parent;
    r.roi_x = job->roi_x;
    r.roi_y = job->roi_y;
    if (job->image.roi)
        r.roi = cvRect(job->image.roi->xOffset, job->image.roi->yOffset, job->image.roi->width,
                       job->image.roi->height);
    ReleaseJobRegion(job);
    if (recorder().sleep_us > 0) {
        struct timespec ts = {0, recorder().sleep_us * 1000L};
        nanosleep(&ts, nullptr);
    }
    std::lock_guard<std::mutex> lock(recorder().mutex);
    recorder().jobs.push_back(r);
    return 0;
}

// A started engine over a w x h noise frame with its pyramid built.
class Engine {
  public:
    Engine(int w = 320, int h = 240, float angle = 0.0f) {
        EXPECT_EQ(orbel_init(), 0);
        vob = global_vob;
        if (!vob) return;
        vob->image = cvCreateImage(cvSize(w, h), IPL_DEPTH_8U, 1);
        cv::Mat m = cv::cvarrToMat(vob->image);
        cv::randu(m, 0, 255);
        if (!vob->pyramid) vob->pyramid = vantiroPyramidCalloc();
        EXPECT_EQ(vantiroBuildPyramid(vob->image, vob->scale_step, vob->slot_count, angle,
                                      vob->pyramid),
                  0);
        recorder().jobs.clear();
        recorder().sleep_us = 0;
        SetJobRunnerForTesting(RecordingRunner);
    }
    ~Engine() {
        SetJobRunnerForTesting(nullptr);
        SetThreadCreatorForTesting(nullptr);
        orbel_unload();
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Back to a fresh start's registrations, items, flags and minimum sizes,
    // so that table rows can share one engine (starting one builds every
    // model instance, slow under the sanitizers).
    void Clear() {
        std::memset(vob->registrations, 0, sizeof(vob->registrations));
        vob->history.count = 0;
        vob->current.count = 0;
        vob->flags = kDefaultEngineFlags;
        for (int32_t i = 0; i < vob->slot_count; ++i)
            if (vob->slots[i].flags & DET_CASCADE) vob->slots[i].min_size = -1;
        recorder().jobs.clear();
    }

    // Clear, and also the pool, the job list, the test seams, a missing frame
    // (after a reset) and a new pyramid, as a fresh start would have them.
    void Restart() {
        StopDetectionWorkers(vob);
        FreeJobList();
        Clear();
        recorder().sleep_us = 0;
        SetJobRunnerForTesting(RecordingRunner);
        SetThreadCreatorForTesting(nullptr);
        FailJobRegionAllocationsForTesting(0);
        vob->thread_count = 0;
        if (!vob->image) {
            vob->image = cvCreateImage(cvSize(320, 240), IPL_DEPTH_8U, 1);
            cv::Mat m = cv::cvarrToMat(vob->image);
            cv::randu(m, 0, 255);
        }
        vantiroPyramidFree(&vob->pyramid);  // learned costs start again from 0
        vob->pyramid = vantiroPyramidCalloc();
        EXPECT_EQ(vantiroBuildPyramid(vob->image, vob->scale_step, vob->slot_count,
                                      vob->base_angle, vob->pyramid),
                  0);
    }

    PoseRegistration& reg(int pose) { return vob->registrations[pose - kFirstPoseCode]; }
    // Slot of a pose with exactly the given variant flags (DET_PARENT/DET_OBLIQUE).
    int32_t slot(int pose, uint32_t variant = 0) const {
        for (int32_t i = 0; i < vob->slot_count; ++i)
            if (vob->slots[i].pose == pose && (vob->slots[i].flags & DET_CASCADE) &&
                (vob->slots[i].flags & (DET_PARENT | DET_OBLIQUE)) == variant)
                return i;
        return -1;
    }
    // A previous-frame pose item.
    VobItem& AddHistory(int pose, uint32_t orientation, int x0, int y0, int x1, int y1,
                        uint32_t extra_flags = 0) {
        VobItem& it = vob->history.items[vob->history.count++];
        std::memset(&it, 0, sizeof(it));
        it.pose = pose;
        it.flags = ITEM_DETECTED | orientation | extra_flags;
        it.box[0] = x0, it.box[1] = y0, it.box[2] = x1, it.box[3] = y1;
        for (int k = 0; k < 4; ++k) it.box_f[k] = static_cast<float>(it.box[k]);
        it.uid = 100 + vob->history.count;
        it.best_slot = slot(pose);
        if (it.best_slot >= 0) it.scores[it.best_slot] = 1.0f;
        return it;
    }

    Vob* vob = nullptr;
};

// Distinct workers and threads of the recorded jobs.
inline std::set<int32_t> WorkersUsed() {
    std::set<int32_t> s;
    for (const RanJob& r : recorder().jobs) s.insert(r.worker);
    return s;
}

}  // namespace detect_test
