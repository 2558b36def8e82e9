// A small engine context for the swipe and transition tests, and a scripted
// frame clock: each Frame() moves the previous frame's items into the
// history as the frame driver does, puts the new items in the current list
// at the frame's time, updates the frame-rate estimate and runs a detector
// over the result, returning its events.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/core_c.h>

#include "engine/driver.h"
#include "engine/hooks.h"
#include "engine/items.h"
#include "engine/orbel.h"
#include "engine/vob.h"

namespace gesture_test {

using namespace orbel;

// Slot order of the context: pose codes 10, 11, 12, then 35 and 37.
constexpr int32_t kPoseA = 10, kPoseB = 11, kPoseC = 12;
constexpr int32_t kSlotA = 0, kSlotB = 1, kSlotC = 2;

// An item with the float and integer box {x0, y0, x1, y1}.
inline VobItem Item(int32_t pose, int32_t slot, float x0, float y0, float x1, float y1,
                    uint32_t flags = ITEM_DETECTED | ORI_0, uint32_t uid = 7) {
    VobItem it;
    std::memset(&it, 0, sizeof(it));
    it.box_f[0] = x0, it.box_f[1] = y0, it.box_f[2] = x1, it.box_f[3] = y1;
    for (int k = 0; k < 4; ++k) it.box[k] = static_cast<int32_t>(it.box_f[k] + 0.5f);
    it.area = (x1 - x0 + 1) * (y1 - y0 + 1);
    it.pose = pose;
    it.best_slot = slot;
    if (slot >= 0) it.scores[slot] = 6.0f;
    it.flags = flags;
    it.uid = uid;
    it.stages = 1, it.level = 1, it.direction = 1;
    return it;
}

// A square pose item of side `side` centred at (cx, cy).
inline VobItem Square(int32_t pose, int32_t slot, float cx, float cy, float side,
                      uint32_t flags = ITEM_DETECTED | ORI_0, uint32_t uid = 7) {
    const float h = side * 0.5f;
    return Item(pose, slot, cx - h, cy - h, cx + h, cy + h, flags, uid);
}

using Detector = void (*)(Vob*, VobItemList*, CvSeq**);

class Context {
  public:
    explicit Context(int width = 320, int height = 240)
        : current_(kCurrentItemCapacity), history_(kHistoryItemCapacity) {
        vob = static_cast<Vob*>(std::calloc(1, sizeof(Vob)));
        const int32_t poses[5] = {kPoseA, kPoseB, kPoseC, 35, 37};
        vob->slot_count = 5;
        for (int s = 0; s < 5; ++s) {
            vob->slots[s].pose = poses[s];
            vob->slots[s].flags = s < 3 ? static_cast<uint32_t>(DET_CASCADE) : 0u;
            vob->slots[s].min_score = 5;
        }
        vob->flags = kDefaultEngineFlags;
        vob->current.items = current_.data();
        vob->history.items = history_.data();
        vob->image = cvCreateImage(cvSize(width, height), IPL_DEPTH_8U, 1);
        vob->prev_image = cvCreateImage(cvSize(width, height), IPL_DEPTH_8U, 1);
        ResetFrameRateEstimator();
        EXPECT_EQ(ResetStorage(), 0);
    }
    ~Context() {
        cvReleaseImage(&vob->image);
        cvReleaseImage(&vob->prev_image);
        std::free(vob);
        FreeStorage();
        ResetFrameRateEstimator();
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // One frame at `t` (us) holding `items`; the detector's events.
    std::vector<Event> Frame(uint64_t t, const std::vector<VobItem>& items, Detector detect) {
        UpdateHistory(vob);
        vob->current.timestamp = t;
        EstimateFPS(t);
        for (const VobItem& it : items) {
            VobItem& c = current_[vob->current.count++];
            c = it;
            c.last_seen = t;
            if (c.first_seen == 0) c.first_seen = t;
        }
        EXPECT_EQ(ResetStorage(), 0);
        CvSeq* seq = nullptr;
        detect(vob, &vob->current, &seq);
        std::vector<Event> events;
        if (seq) {
            EXPECT_EQ(seq->elem_size, static_cast<int>(sizeof(Event)));
            events.resize(static_cast<size_t>(seq->total));
            if (seq->total > 0) cvCvtSeqToArray(seq, events.data());
        }
        return events;
    }

    SwipeRegistration& AddSwipe(int32_t pose, uint32_t orientations) {
        SwipeRegistration& r = vob->swipes[vob->swipe_count++];
        std::memset(&r, 0, sizeof(r));
        r.pose = pose;
        for (int k = 0; k < 6; ++k)
            if (orientations & (0x10000u << k)) r.counts[k] = 1;
        return r;
    }
    TransitionRegistration& AddTransition(int32_t from, uint32_t from_ori, int32_t to,
                                          uint32_t to_ori) {
        TransitionRegistration& r = vob->transitions[vob->transition_count++];
        std::memset(&r, 0, sizeof(r));
        r.from_pose = from, r.to_pose = to;
        for (int k = 0; k < 6; ++k) {
            if (from_ori & (0x10000u << k)) r.from_counts[k] = 1;
            if (to_ori & (0x10000u << k)) r.to_counts[k] = 1;
        }
        return r;
    }

    Vob* vob = nullptr;

  private:
    std::vector<VobItem> current_, history_;
};

inline int Count(const std::vector<Event>& events, int32_t type, int32_t kind = 0) {
    int n = 0;
    for (const Event& e : events)
        if (e.type == type && (kind == 0 || e.swipe_kind == kind)) ++n;
    return n;
}

}  // namespace gesture_test
