// The depth finger library behind the public interface: format-5 frames with
// the depth-fingertip detector registered reach the library through the
// engine's adapter (lazy start, restart at a new size, millimetres into
// tenths, the mode from the tracking setting) and come back as events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/items.h"
#include "engine/orbel.h"
#include "engine/vob.h"
#include "tof/tof.h"
#include "tools/depthgen/depthgen.h"

using namespace orbel;

namespace {

class DepthFingers : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(orbel_init(), 0);
        ASSERT_EQ(orbel_register_cond(33, 0, 0, 0, 0, 0, 1), 0);  // the depth fingertip
    }
    void TearDown() override {
        orbel_free_events(&list);
        orbel_unload();
    }
    int32_t Detect(const cv::Mat& mm, uint64_t timestamp, const depthgen::Camera& c) {
        FrameInput f;
        std::memset(&f, 0, sizeof(f));
        f.timestamp = timestamp;
        f.width = uint16_t(mm.cols);
        f.height = uint16_t(mm.rows);
        f.fx = c.fx, f.fy = c.fy, f.cx = c.cx, f.cy = c.cy;
        f.format = ORBEL_FORMAT_DEPTH16;
        f.pixels = mm.ptr<uint16_t>();
        orbel_free_events(&list);
        return orbel_detect(&f, &list);
    }
    int32_t Detect(const depthgen::Frame& fr) { return Detect(fr.depth, fr.timestamp, cam); }
    static Vob* vob() { return global_vob; }
    depthgen::Camera cam;
    EventList list{};
};

}  // namespace

// The first depth frame starts the library and is analysed at once; the
// sensor's millimetres arrive as tenths, near depths raised to 190 mm and
// far ones dropped.
TEST_F(DepthFingers, FirstFrameStartsTheLibrary) {
    EXPECT_EQ(vob()->tof_frame, nullptr);
    cv::Mat mm = depthgen::Render(depthgen::Scene(), cam, 1).depth;
    mm.at<uint16_t>(225, 30) = 120;  // too near: 190 mm
    mm.at<uint16_t>(225, 31) = 700;  // too far: none
    mm.at<uint16_t>(225, 32) = 650;
    ASSERT_GE(Detect(mm, 1000000, cam), 0);
    const TofFrame* f = vob()->tof_frame;
    ASSERT_NE(f, nullptr);
    ASSERT_NE(vob()->tof_work_frame, nullptr);
    EXPECT_EQ(f->width, 448);
    EXPECT_EQ(f->height, 450);
    EXPECT_EQ(f->timestamp, 1000000u);
    EXPECT_EQ(f->calibration.K[0], 180);
    EXPECT_EQ(f->depth[225 * 448 + 30], 1900);
    EXPECT_EQ(f->depth[225 * 448 + 31], 0);
    EXPECT_EQ(f->depth[225 * 448 + 32], 6500);
    const int i = 300 * 448 + 224;  // on the arm
    EXPECT_EQ(f->depth[i], mm.at<uint16_t>(300, 224) * 10);
    EXPECT_GT(f->hand.area, 0);
}

// A new image size closes and restarts the library in the same call; the
// uid counter is not reset.
TEST_F(DepthFingers, SizeChangeRestarts) {
    ASSERT_GE(Detect(depthgen::Render(depthgen::Scene(), cam, 1).depth, 1000000, cam), 0);
    const TofFrame* before = vob()->tof_frame;
    ASSERT_NE(before, nullptr);
    next_uid = 500;
    depthgen::Camera small = cam;
    small.width = 224, small.height = 225, small.fx = small.fy = 90, small.cx = 112,
    small.cy = 112.5, small.valid_radius = 107;
    depthgen::Frame f = depthgen::Render(depthgen::Scene(), small, 2);
    ASSERT_GE(Detect(f.depth, 2000000, small), 0);
    ASSERT_NE(vob()->tof_frame, nullptr);
    EXPECT_EQ(vob()->tof_frame->width, 224);
    EXPECT_EQ(vob()->tof_work_frame->height, 225);
    EXPECT_EQ(vob()->tof_frame->timestamp, 2000000u);
    EXPECT_GE(next_uid, 500);
    // And back.
    ASSERT_GE(Detect(depthgen::Render(depthgen::Scene(), cam, 3).depth, 3000000, cam), 0);
    EXPECT_EQ(vob()->tof_frame->width, 448);
}

// The engine's reset closes the library; the next depth frame starts it.
TEST_F(DepthFingers, ResetClosesTheLibrary) {
    ASSERT_GE(Detect(depthgen::Render(depthgen::Scene(), cam, 1)), 0);
    ASSERT_NE(vob()->tof_frame, nullptr);
    ASSERT_EQ(orbel_init(), 0);
    EXPECT_EQ(vob()->tof_frame, nullptr);
    EXPECT_EQ(Hallik_CloseDetection(), MORVA_UNINITIALIZED);
    ASSERT_EQ(orbel_register_cond(33, 0, 0, 0, 0, 0, 1), 0);
    ASSERT_GE(Detect(depthgen::Render(depthgen::Scene(), cam, 2)), 0);
    EXPECT_NE(vob()->tof_frame, nullptr);
}

namespace {

// The object events of depth fingertips in the current list.
std::vector<const Event*> Tips(const EventList& list) {
    std::vector<const Event*> tips;
    for (uint32_t i = 0; i < list.count; ++i)
        if (list.events[i].type == EVENT_OBJECT && list.events[i].item.pose == ORBEL_POSE_FINGERTIP)
            tips.push_back(&list.events[i]);
    return tips;
}

}  // namespace

// The translation through orbel_detect: four fingertip events a frame with
// ids uid x 256 that stay, camera-space positions in millimetres at the
// generated tips, and the frame's time.
TEST_F(DepthFingers, FingertipEventsThroughDetect) {
    const std::vector<depthgen::Frame> frames =
        depthgen::RenderSequence(depthgen::MakeSequence("translation", cam), cam, 31);
    std::vector<int32_t> first_ids;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_GE(Detect(frames[i]), 0);
        const std::vector<const Event*> tips = Tips(list);
        ASSERT_EQ(tips.size(), 4u) << i;
        std::vector<int32_t> ids;
        for (const Event* e : tips) {
            const EventItem& it = e->item;
            EXPECT_EQ(it.id % 256, 0);
            EXPECT_GT(it.id, 0);
            ids.push_back(it.id);
            EXPECT_EQ(it.last_seen, frames[i].timestamp);
            // The nearest generated tip in camera space.
            double best = 1e9;
            for (const depthgen::TipTruth& t : frames[i].tips)
                best = std::min(
                    best, cv::norm(cv::Point3d(it.position[0], it.position[1], it.position[2]) -
                                   t.camera));
            EXPECT_LT(best, 12) << i;  // within the fingertip's radius and noise
        }
        std::sort(ids.begin(), ids.end());
        if (first_ids.empty()) first_ids = ids;
        EXPECT_EQ(ids, first_ids) << i;
        // Every reported tip of the newest frame is one the checks kept.
        const TofFrame* f = vob()->tof_frame;
        int kept = 0;
        for (int k = 0; k < f->finger_count; ++k)
            kept += !(f->fingers[k].flags & TOF_FINGER_REJECTED);
        EXPECT_EQ(kept, 4);
    }
}

// Tracking off: mode 19, no ids and no clicks.
TEST_F(DepthFingers, TrackingOffGivesNoIds) {
    // The engine's tracking bit (the exported setter flips this bit).
    vob()->flags &= ~uint32_t(VOB_FLAG_TRACKING);
    const std::vector<depthgen::Frame> frames =
        depthgen::RenderSequence(depthgen::MakeSequence("click", cam), cam, 32);
    for (const depthgen::Frame& f : frames) {
        ASSERT_GE(Detect(f), 0);
        const std::vector<const Event*> tips = Tips(list);
        ASSERT_EQ(tips.size(), 1u);
        EXPECT_EQ(tips[0]->item.id, 0);
        EXPECT_FALSE(vob()->tof_frame->fingers[0].flags & TOF_FINGER_CLICK);
    }
}

// Tips rejected after tracking (the fisheye edge) keep their place in the
// newest frame and are not reported.
TEST_F(DepthFingers, RejectedTipsAreNotReported) {
    depthgen::Scene s;
    s.hand.extended = {{false, true, false, false, false}};
    s.hand.u = 224;
    s.hand.v = 200;
    depthgen::Frame f = depthgen::Render(s, cam, 33);
    f.timestamp = 1000000;
    ASSERT_GE(Detect(f), 0);
    ASSERT_EQ(Tips(list).size(), 1u);
    TofFrame* newest = vob()->tof_frame;
    ASSERT_EQ(newest->finger_count, 1);
    // Mark it as a check after tracking would, then convert again.
    newest->fingers[0].flags |= TOF_FINGER_REJECTED;
    DepthFingerSource src;
    ASSERT_EQ(GetDepthFingerSource(vob(), 0, &src), 0);
    EXPECT_NE(src.rejected, 0u);
    EXPECT_EQ(GetDepthFingerSource(vob(), 1, &src), 1);
}
