// A small engine context for the post-processing tests: four cascade slots
// (poses 7, 8, 7 again, and the child pose 33), item buffers, grey images and
// an intrinsic block, all released by the destructor.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include <opencv2/core/core_c.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/calibration_block.h"
#include "engine/items.h"
#include "engine/vob.h"

namespace orbel_test {

using namespace orbel;

// The corners are inclusive pixel coordinates, and slot indexes scores directly, so it must be a
// valid slot number. Only that one score is set.
inline VobItem MakeItem(float x0, float y0, float x1, float y1, float score, int32_t slot,
                        int32_t pose, uint32_t flags = ITEM_DETECTED | ORI_0) {
    VobItem item;
    // Fields not set below stay zero, so a new item has uid 0, age 0 and no parent until a test
    // fills them in.
    std::memset(&item, 0, sizeof(item));
    item.box_f[0] = x0, item.box_f[1] = y0, item.box_f[2] = x1, item.box_f[3] = y1;
    // Adding 0.5 and truncating rounds to nearest for coordinates from zero up: 100.4 gives 100
    // and 100.5 gives 101.
    for (int i = 0; i < 4; ++i) item.box[i] = static_cast<int32_t>(item.box_f[i] + 0.5f);
    // Inclusive edges add one to each side: 100, 60, 179, 149 covers 80 x 90 = 7200 pixels.
    item.area = (x1 - x0 + 1) * (y1 - y0 + 1);
    item.scores[slot] = score;
    item.best_slot = slot;
    item.pose = pose;
    item.flags = flags;
    item.stages = 1, item.level = 1, item.direction = 1;
    item.weight = score;
    return item;
}

struct Engine {
    Vob* vob;
    std::vector<VobItem> current, history;

    explicit Engine(int width = 320, int height = 240)
        : current(kCurrentItemCapacity), history(kHistoryItemCapacity) {
        // Zeroed memory makes both item counts start at 0 and leaves every registration empty.
        vob = static_cast<Vob*>(std::calloc(1, sizeof(Vob)));
        const int32_t poses[4] = {7, 8, 7, 33};
        vob->slot_count = 4;
        for (int s = 0; s < 4; ++s) {
            vob->slots[s].pose = poses[s];
            vob->slots[s].flags = DET_CASCADE;
            vob->slots[s].min_score = 5;
            vob->slots[s].max_size = kDefaultMaxSize;
        }
        vob->flags = kDefaultEngineFlags;
        // The lists point into the two vectors, which must therefore never be resized while the
        // engine lives.
        vob->current.items = current.data();
        vob->history.items = history.data();
        vob->current.calibration = NewCalibrationBlock();
        vob->history.calibration = NewCalibrationBlock();
        float* K = const_cast<float*>(CalibrationK(vob->current.calibration));
        K[0] = 500, K[2] = width * 0.5f, K[4] = 500, K[5] = height * 0.5f, K[8] = 1;
        vob->image = cvCreateImage(cvSize(width, height), IPL_DEPTH_8U, 1);
        vob->prev_image = cvCreateImage(cvSize(width, height), IPL_DEPTH_8U, 1);
        cvZero(vob->image);
        cvZero(vob->prev_image);
    }
    ~Engine() {
        // cvReleaseImage nulls the pointer and accepts an image already released, so a test may
        // drop prev_image early to rule out block matching.
        cvReleaseImage(&vob->image);
        cvReleaseImage(&vob->prev_image);
        FreeCalibrationBlock(vob->current.calibration);
        FreeCalibrationBlock(vob->history.calibration);
        std::free(vob);
    }
    // A copy would share vob and free it twice.
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The caller keeps the count below kCurrentItemCapacity. The reference is to the stored copy,
    // so edits through it reach the engine.
    VobItem& Add(const VobItem& item) {
        current[vob->current.count] = item;
        return current[vob->current.count++];
    }
    VobItem& AddPrevious(const VobItem& item) {
        history[vob->history.count] = item;
        vob->history.total = ++vob->history.count;
        return history[vob->history.count - 1];
    }
    // Registers `child` as a sub-pose of `parent` in the upright orientation.
    void RegisterChild(int32_t child, int32_t parent, float x, float y, float w, float h) {
        // Registrations are indexed from pose 7, so child pose 33 uses entry 26.
        PoseRegistration& r = vob->registrations[child - 7];
        r.counts[0] = 1;
        r.parent = parent;
        r.region[0] = x, r.region[1] = y, r.region[2] = w, r.region[3] = h;
        vob->registrations[parent - 7].counts[0] = 1;
    }
    // The current frame becomes the previous one (items and image) at time t.
    void NextFrame(uint64_t t) {
        const uint32_t n =
            vob->current.count < kHistoryItemCapacity ? vob->current.count : kHistoryItemCapacity;
        // Items and timestamp are saved before the current ones are reset. The image stays in
        // place, so both frames look the same until a test redraws it.
        for (uint32_t i = 0; i < n; ++i) history[i] = current[i];
        vob->history.count = vob->history.total = n;
        vob->history.timestamp = vob->current.timestamp;
        vob->current.count = 0;
        vob->current.timestamp = t;
        cvCopy(vob->image, vob->prev_image);
    }
};

// Fills an 8-bit image with smooth random texture (fixed seed).
inline void Texture(IplImage* image, unsigned seed) {
    // The matrix is a header over the image's own pixels. The final blur matches its size and
    // type, so it writes there without reallocating.
    cv::Mat m = cv::cvarrToMat(image);
    cv::RNG rng(seed);
    // Quarter-size noise, 81 x 61 for a 320 x 240 image, is enlarged into blobs a few pixels wide.
    cv::Mat noise(m.rows / 4 + 1, m.cols / 4 + 1, CV_8U);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat big;
    cv::resize(noise, big, m.size(), 0, 0, cv::INTER_CUBIC);
    cv::GaussianBlur(big, m, cv::Size(5, 5), 1.5);
}

}  // namespace orbel_test
